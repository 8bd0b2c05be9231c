// The EFTP frame on the framed link.
#include "proxy/link/eftp_link.h"

#include <cstdio>
#include <cstring>

#include "log/slogger.h"
#include "proxy/eftp/body.h"
#include "proxy/eftp/header.h"

namespace {

tByte mbAck[] = {0x06};
tByte mbEnq[] = {0x05};
tByte mbNak[] = {0x15};
tByte mbDleStx[] = {0x10, 0x02};
tByte mbDleEtx[] = {0x10, 0x03};
tByte mbEot[] = {0x04};
tByte mbSi[] = {0x0F};
tByte mbSo[] = {0x0E};

const tByte kEOT = 0x04;

void Note(ptPortSEtx poSelf, const char* pcText) {
  ptPortWork w = &poSelf->oPortWork;
  if (w->WriteLog != nullptr)
    w->WriteLog(w, reinterpret_cast<const tByte*>(pcText), std::strlen(pcText), nullptr);
}

// The note of a check: the computed and the received byte, or "{error}" when nothing was
// computed.
void NoteCheck(ptPortSEtx poSelf, const char* pcWhat, bool fComputed, tByte oMine,
               tByte oTheirs) {
  if (poSelf->oPortWork.WriteLog == nullptr) return;
  char text[48];
  if (fComputed)
    std::snprintf(text, sizeof text, "%s%02X|%02X", pcWhat, oMine, oTheirs);
  else
    std::snprintf(text, sizeof text, "%s{error}", pcWhat);
  Note(poSelf, text);
}

tByte XorOf(const tByte* p, tLen from, tLen to) {
  tByte x = 0;
  for (tLen i = from; i < to; ++i) x ^= p[i];
  return x;
}

tEFTPCmdBuf BufOf(ptPortSEtx poSelf) {
  tEFTPCmdBuf b;
  b.pbCmd = poSelf->pbCmd;
  b.lCmdMax = poSelf->lCmdMax;
  b.lCmdBeg = poSelf->lCmdBeg;
  b.lCmdEnd = poSelf->lCmdEnd;
  b.lCmdSign = poSelf->lCmdSign;
  b.pbBeg = poSelf->lCmdBeg != 0 ? poSelf->GetCmd(poSelf, ePCISEstx, nullptr) : nullptr;
  b.pbEnd = poSelf->lCmdEnd != 0 ? poSelf->GetCmd(poSelf, ePCISEetx, nullptr) : nullptr;
  return b;
}

// Reads exactly lLen bytes into pbCmd at lAt; false when fewer came within the period.
bool ReadExact(ptPortSEtx poSelf, tLen lAt, tLen lLen) {
  if (lLen == 0) return true;
  if (lAt > poSelf->lCmdMax || lLen > poSelf->lCmdMax - lAt) return false;
  tPromptResult pr = ePRnone;
  ptPortCmds c = &poSelf->oPortCmds;
  return c->Recv(c, poSelf->pbCmd + lAt, lLen, ePCInone, 0, &pr) == lLen;
}

}  // namespace

tPortCmd moEFTPCmdDefs[ePCISEnum] = {
    {0, nullptr},          {0, nullptr},          {sizeof mbAck, mbAck},
    {sizeof mbEnq, mbEnq}, {sizeof mbNak, mbNak}, {sizeof mbDleStx, mbDleStx},
    {sizeof mbDleEtx, mbDleEtx}, {sizeof mbEot, mbEot}, {sizeof mbSi, mbSi},
    {sizeof mbSo, mbSo},
};

tBool EFTPWorkInit(ptPortSEtx poSelf, ptHandle poHandle, ptPortCmd poPC, procSELSet procSELS,
                   tBool fLow) {
  if (!PortSEtxInit(poSelf, poHandle, poPC != nullptr ? poPC : moEFTPCmdDefs, procSELS))
    return 0;
  if (fLow) {
    poSelf->lCmdBeg = 2;
    poSelf->lCmdEnd = 2;
    poSelf->lCmdSign = 1;
    poSelf->fUseAK = 1;
    poSelf->fDirtyAK = 1;
    poSelf->oMaxSend = 3;
    poSelf->oMaxRecv = 3;
    poSelf->SomeEot = EFTPmEot;
  } else {
    poSelf->lCmdBeg = 0;
    poSelf->lCmdEnd = 0;
    poSelf->lCmdSign = 0;
    poSelf->fUseAK = 0;
    poSelf->fDirtyAK = 0;
    poSelf->oMaxSend = 1;
    poSelf->oMaxRecv = 1;
    poSelf->SomeEot = PortSElcSomeEotStub;
  }
  poSelf->MakeCmd = EFTPLinkMakeCmd;
  poSelf->ParsCmd = EFTPLinkParsCmd;
  poSelf->SecureDat = EFTPSecureDat;
  poSelf->RecvDat = EFTPRecvDat;
  tTicks period = 15000 / static_cast<tTicks>(poSelf->oMaxRecv);
  poSelf->oPortWork.TimePeriod(&poSelf->oPortWork, &period);
  if (poSelf->lCmdMax < kSEtxCmdMax) {
    KIV_LOG(300, "[EFTPWorkInit] %d < %d", static_cast<int>(poSelf->lCmdMax),
            static_cast<int>(kSEtxCmdMax));
    return 0;
  }
  return 1;
}

tBool EFTPSecureDat(ptPortSEtx poSelf, ptByte pbCmd, ptLen plLen, tLen lMax, tBool fSet,
                    tLen lOfs) {
  if (poSelf == nullptr || pbCmd == nullptr || plLen == nullptr) return 0;
  const tLen sign = poSelf->lCmdSign;
  if (sign == 0) {
    Note(poSelf, "[LRC]{skip}");
    return 1;
  }
  const tLen room = lMax < poSelf->lCmdMax ? lMax : poSelf->lCmdMax;
  const tLen end = poSelf->lCmdEnd;
  if (fSet) {
    const bool fits = lOfs < *plLen && *plLen + sign <= room && *plLen >= end + lOfs;
    if (!fits) {
      NoteCheck(poSelf, "[LRC]{set}", false, 0, 0);
      return 0;
    }
    const tByte x = XorOf(pbCmd, lOfs, *plLen - end);
    pbCmd[*plLen] = x;
    *plLen += sign;
    NoteCheck(poSelf, "[LRC]{set}", true, x, 0);
    return 1;
  }
  // The check byte sits after the end marker, which must lie inside the buffer.
  const bool fits = lOfs + sign < *plLen && *plLen + end < room;
  if (!fits) {
    NoteCheck(poSelf, "[LRC]{cmp}", false, 0, 0);
    return 0;
  }
  const tByte x = XorOf(pbCmd, lOfs, *plLen);
  const tByte theirs = pbCmd[*plLen + end];
  NoteCheck(poSelf, "[LRC]{cmp}", true, x, theirs);
  return x == theirs ? 1 : 0;
}

tLen EFTPRecvDat(ptPortSEtx poSelf, tSEtxCmdId) {
  if (poSelf == nullptr || poSelf->pbCmd == nullptr) return 0;
  ptPortCmds c = &poSelf->oPortCmds;
  const tLen beg = poSelf->lCmdBeg;
  if (beg != 0) {
    tPromptResult pr = ePRnone;
    tLen n = c->Recv(c, poSelf->pbCmd, poSelf->lCmdMax, ePCISEstx, 0, &pr);
    if ((pr & ePRis) == 0 || n < beg) return 0;
    if (n > beg) {
      KIV_LOG(150, "[EFTPRecvDat] recd %d bytes before packet", static_cast<int>(n - beg));
      std::memmove(poSelf->pbCmd, poSelf->pbCmd + n - beg, beg);
    }
  }
  if (!ReadExact(poSelf, beg, kEFTPHeaderLen)) return 0;
  char found = 0;
  const tLen dlen = EFTPParsDLen(poSelf->pbCmd + beg + kEFTPHeaderLen - 2, 2, &found);
  if (!found) return 0;
  const tLen tail = poSelf->lCmdEnd + poSelf->lCmdSign;
  if (dlen != 0) {
    if (beg + kEFTPHeaderLen + dlen + tail > poSelf->lCmdMax) {
      KIV_LOG(150, "[EFTPRecvDat] len value is too long: %d", static_cast<int>(dlen));
      return 0;
    }
    if (!ReadExact(poSelf, beg + kEFTPHeaderLen, dlen)) return 0;
  }
  tLen len = beg + kEFTPHeaderLen + dlen;
  if (beg != 0) {
    if (!ReadExact(poSelf, len, tail)) return 0;
    tLen data = len;
    if (!poSelf->SecureDat(poSelf, poSelf->pbCmd, &data, poSelf->lCmdMax, 0, beg)) return 0;
    len += tail;
  }
  return len;
}

tBool EFTPmEot(ptPortSEtx poSelf, tBool fSend) {
  if (poSelf == nullptr) return 0;
  ptPortCmds c = &poSelf->oPortCmds;
  tByte b = kEOT;
  if (fSend) {
    c->Send(c, &b, 1, ePCInone);
    return 1;
  }
  tPromptResult pr = ePRnone;
  if (c->Recv(c, &b, 1, ePCInone, 0, &pr) != 1) return 0;
  if (b == kEOT) return 1;
  poSelf->oPortWork.iPreReaded = b;
  return 0;
}

tLen EFTPLinkMakeCmd(ptPortSEtx poSelf, void* poSEWCD) {
  if (poSelf == nullptr) return 0;
  return EFTPMakeCmd(BufOf(poSelf), poSEWCD);
}

tBool EFTPLinkParsCmd(ptPortSEtx poSelf, void* poSEWCD, tLen lLen, ptSEtxCmdId poPPCI) {
  if (poPPCI != nullptr) *poPPCI = ePCISEetx;
  if (poSelf == nullptr) return 0;
  return EFTPParsCmd(BufOf(poSelf), poSEWCD, lLen);
}

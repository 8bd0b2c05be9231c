// The EFTP frame on the framed link.
#include "proxy/link/eftp_link.h"

#include <cstdio>
#include <cstring>

#include "log/slogger.h"
#include "units/eftp/body.h"
#include "units/eftp/header.h"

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

// Reads until the start marker (lBeg bytes) has come and the frame's header after it, with
// the marker moved to the start of pbCmd. Bytes before the marker are dropped (logged); a frame
// has more bytes than marker and header, so no read goes past it. False when the marker and
// header did not come within the period, or only noise came for a whole buffer.
bool FindStart(ptPortSEtx poSelf, const tByte* marker, tLen lBeg) {
  const tLen head = lBeg + kEFTPHeaderLen;
  ptByte buf = poSelf->pbCmd;
  tLen have = 0;
  tLen dropped = 0;
  // The search is one wait of one period, as a prompt wait is: each read below has a period
  // of its own, so a line that drips noise could otherwise hold it read after read.
  ptPortWork w = &poSelf->oPortWork;
  tTicks period = w->TimePeriod(w, nullptr);
  tTicks start = 0;
  if (w->TimeStart != nullptr) w->TimeStart(w, &start);
  for (;;) {
    if (!ReadExact(poSelf, have, head - have)) return false;
    have = head;
    tLen at = 0;
    while (at + lBeg <= have && std::memcmp(buf + at, marker, lBeg) != 0) ++at;
    if (at + lBeg <= have) {
      dropped += at;
      std::memmove(buf, buf + at, have - at);
      have -= at;
      break;
    }
    // Keep the longest tail that may begin the marker.
    tLen keep = lBeg - 1 < have ? lBeg - 1 : have;
    while (keep > 0 && std::memcmp(buf + have - keep, marker, keep) != 0) --keep;
    dropped += have - keep;
    std::memmove(buf, buf + have - keep, keep);
    have = keep;
    if (dropped >= poSelf->lCmdMax) return false;
    if (period != 0 && w->TimeEnd != nullptr && w->TimeEnd(w, start, &period)) return false;
  }
  if (dropped != 0)
    KIV_LOG(kLogNormal, "[EFTPRecvDat] recd %d bytes before packet", static_cast<int>(dropped));
  return ReadExact(poSelf, have, head - have);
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
    KIV_LOG(kLogError, "[EFTPWorkInit] %d < %d", static_cast<int>(poSelf->lCmdMax),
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
  const tLen beg = poSelf->lCmdBeg;
  const tLen head = beg + kEFTPHeaderLen;
  if (beg != 0) {
    const tByte* marker = poSelf->GetCmd(poSelf, ePCISEstx, nullptr);
    tLen mlen = 0;
    poSelf->GetCmd(poSelf, ePCISEstx, &mlen);
    if (marker == nullptr || mlen != beg) return 0;
    if (!FindStart(poSelf, marker, beg)) return 0;
  } else if (!ReadExact(poSelf, 0, head)) {
    return 0;
  }
  char found = 0;
  const tLen dlen = EFTPParsDLen(poSelf->pbCmd + head - 2, 2, &found);
  if (!found) return 0;
  const tLen tail = poSelf->lCmdEnd + poSelf->lCmdSign;
  if (head + dlen + tail > poSelf->lCmdMax) {
    KIV_LOG(kLogNormal, "[EFTPRecvDat] len value is too long: %d", static_cast<int>(dlen));
    return 0;
  }
  // The data, the end marker and the check byte all belong to this frame: one read.
  if (!ReadExact(poSelf, head, dlen + tail)) return 0;
  tLen len = head + dlen;
  if (beg != 0) {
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

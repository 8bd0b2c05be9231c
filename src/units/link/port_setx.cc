// The framed link's defaults and frame receivers.
#include "units/link/port_setx.h"

#include <cstring>

namespace {

// Byte storage for the entries of moSEtxCmdDefs; the table holds pointers into these arrays, so
// they must live as long as the table is used.
tByte mbAck[] = {0x06};
tByte mbNak[] = {0x15};
tByte mbStx[] = {0x02};
tByte mbEtx[] = {0x03};
tByte mbEot[] = {0x04};
tByte mbSi[] = {0x0F};
tByte mbSo[] = {0x0E};

// The first byte of entry oPPCI, or oDefault when the table has none.
tByte FirstByte(ptPortSEtx poSelf, tSEtxCmdId oPPCI, tByte oDefault) {
  // An index outside 0..9 or an empty entry makes GetCmd return null, so callers fall back to
  // oDefault. For example, a table without a NAK entry still gets 0x15.
  ptByte p = poSelf->GetCmd(poSelf, oPPCI, nullptr);
  return p != nullptr ? p[0] : oDefault;
}

// 0 means "no marker" to the receivers. It is the result for -1 and for the empty entries 0, 1 and
// 3.
tLen EntryLen(ptPortSEtx poSelf, tSEtxCmdId oPPCI) {
  tLen n = 0;
  return poSelf->GetCmd(poSelf, oPPCI, &n) != nullptr ? n : 0;
}

// Waits for the start marker oPPCIs, dropping what comes before it, and puts it at the start
// of pbCmd. False when it did not come within the period.
bool AwaitStart(ptPortSEtx poSelf, tSEtxCmdId oPPCIs, tLen lStart) {
  // Recv gets no buffer, so it only consumes input up to the marker. Success needs the ePRis bit
  // and no time-out set on the port during the wait.
  tPromptResult pr = ePRnone;
  poSelf->oPortCmds.Recv(&poSelf->oPortCmds, nullptr, 0, oPPCIs, 0, &pr);
  if ((pr & ePRis) == 0 || poSelf->oPortWork.oTimeOut) return false;
  // The marker was consumed without being stored, so its bytes are copied from the table. Callers
  // have already checked that lStart is below lCmdMax.
  std::memcpy(poSelf->pbCmd, poSelf->GetCmd(poSelf, oPPCIs, nullptr), lStart);
  return true;
}

// Reads after lHave bytes of pbCmd until the end marker oPPCI; the bytes read, 0 for none.
tLen ReadToEnd(ptPortSEtx poSelf, tSEtxCmdId oPPCI, tLen lHave) {
  // A full buffer yields 0, which every receiver treats as "no frame".
  if (lHave >= poSelf->lCmdMax) return 0;
  tPromptResult pr = ePRnone;
  return poSelf->oPortCmds.Recv(&poSelf->oPortCmds, poSelf->pbCmd + lHave,
                                poSelf->lCmdMax - lHave, oPPCI, 0, &pr);
}

}  // namespace

// Position equals the tSEtxCmdId value: 2 ACK, 4 NAK, 5 STX, 6 ETX, 7 EOT, 8 SI, 9 SO. Entries 0,
// 1 and 3 have length 0 and no bytes.
tPortCmd moSEtxCmdDefs[ePCISEnum] = {
    {0, nullptr},     {0, nullptr}, {1, mbAck}, {0, nullptr}, {1, mbNak},
    {1, mbStx},       {1, mbEtx},   {1, mbEot}, {1, mbSi},    {1, mbSo},
};

// The defaults are written before procSELS is checked, so a failed init still leaves the default
// operations in place.
tBool PortSEtxInit(ptPortSEtx poSelf, ptHandle poHandle, ptPortCmd poPC, procSELSet procSELS) {
  if (poSelf == nullptr) return 0;
  poSelf->lCmdSign = 1;
  poSelf->lCmdBeg = 1;
  poSelf->lCmdEnd = 1;
  poSelf->oMaxRecv = 3;
  poSelf->oMaxSend = 3;
  poSelf->fUseAK = 1;
  poSelf->fDirtyAK = 0;
  poSelf->fEnqSended = 0;
  poSelf->fAck60 = 0;
  poSelf->pbCmd = poSelf->mbCmd;
  poSelf->pbCmdSave = poSelf->mbCmdSave;
  poSelf->lCmdMax = kSEtxCmdMax;
  poSelf->oType = 0;
  poSelf->oPCISEAdd = ePCInone;
  poSelf->SecureDat = PortSEtxSecureDat;
  poSelf->GetCmd = PortSEtxGetCmd;
  poSelf->WorkCmd = PortSEtxWorkCmd;
  poSelf->SendCmd = PortSEtxSendCmd;
  poSelf->SendDat = PortSEtxSendDat;
  poSelf->WorkAck = PortSEtxWorkAck;
  poSelf->RecvCmd = PortSEtxRecvCmd;
  poSelf->RecvDat = PortSEtxRecvDat;
  poSelf->ParsCmdOnly = PortSEtxParsCmdOnly;
  poSelf->SomeEot = PortSEtxSomeEot;
  poSelf->Done = PortSEtxDone;
  poSelf->MakeCmd = nullptr;
  poSelf->ParsCmd = nullptr;
  poSelf->pvExtra = nullptr;
  if (procSELS == nullptr) return 0;
  // The period is set only after procSELS has bound oPortWork, whose TimePeriod member it calls.
  if (!procSELS(poSelf, poHandle, poPC != nullptr ? poPC : moSEtxCmdDefs)) return 0;
  tTicks period = 1000;
  poSelf->oPortWork.TimePeriod(&poSelf->oPortWork, &period);
  return 1;
}

ptByte PortSEtxGetCmd(ptPortSEtx poSelf, tSEtxCmdId oPPCI, ptLen poLen) {
  // ePCISEso (9) is the last valid index; -1 and anything above 9 give null.
  if (poSelf == nullptr || oPPCI < 0 || oPPCI > ePCISEso) return nullptr;
  const tPortCmd* e = PortCmdEntry(&poSelf->oPortCmds, oPPCI);
  if (e == nullptr) return nullptr;
  if (poLen != nullptr) *poLen = e->oLen;
  return e->poByte;
}

tBool PortSEtxSecureDat(ptPortSEtx poSelf, ptByte pbCmd, ptLen plLen, tLen lMax, tBool fSet,
                        tLen lOfs) {
  if (poSelf == nullptr || pbCmd == nullptr || plLen == nullptr) return 0;
  const tLen sign = poSelf->lCmdSign;
  // Without a check byte the frame is accepted as it is and its length is unchanged.
  if (sign == 0) return 1;
  const tLen room = lMax < poSelf->lCmdMax ? lMax : poSelf->lCmdMax;
  if (fSet) {
    // There must be at least one byte to cover after lOfs, and room for the check byte within
    // min(lMax, lCmdMax). Example: STX 'A' 'B' ETX with lOfs 1 and length 4 gives 0x41^0x42^0x03 =
    // 0x00, stored at index 4; the length becomes 5.
    if (!(lOfs < *plLen && *plLen + sign <= room)) return 0;
    tByte x = 0;
    for (tLen i = lOfs; i < *plLen; ++i) x ^= pbCmd[i];
    pbCmd[*plLen] = x;
    *plLen += sign;
    return 1;
  }
  // The check mode reverses the example above. Length 5 becomes 4, bytes 1..3 are XORed and the
  // result is compared with byte 4.
  if (!(lOfs + sign < *plLen) || *plLen > room) return 0;
  *plLen -= sign;
  tByte x = 0;
  for (tLen i = lOfs; i < *plLen; ++i) x ^= pbCmd[i];
  return x == pbCmd[*plLen] ? 1 : 0;
}

tBool PortSEtxSendDat(ptPortSEtx poSelf, tLen lLen) {
  if (poSelf == nullptr) return 0;
  // lLen is a local copy. SecureDat grows it by the check byte written into pbCmd, and that larger
  // length is what gets sent.
  if (!poSelf->SecureDat(poSelf, poSelf->pbCmd, &lLen, poSelf->lCmdMax, 1, poSelf->lCmdBeg))
    return 0;
  return poSelf->oPortCmds.Send(&poSelf->oPortCmds, poSelf->pbCmd, lLen, poSelf->oPCISEAdd) != 0;
}

tBool PortSEtxSendCmd(ptPortSEtx poSelf, tLen lLen) {
  if (poSelf == nullptr) return 0;
  ptPortWork w = &poSelf->oPortWork;
  ptPortCmds c = &poSelf->oPortCmds;
  // The table's bytes are used when present, otherwise the usual control codes.
  const tByte ack = FirstByte(poSelf, ePCISEack, 0x06);
  const tByte nak = FirstByte(poSelf, ePCISEnack, 0x15);
  tSEtxInt tries = 0;
  tByte answer = nak;
  for (;;) {
    tTicks period = 0;
    tTicks start = 0;
    // The period's start is taken before sending, so the wait for an answer counts from the send.
    if (poSelf->fDirtyAK) {
      period = w->TimePeriod(w, nullptr);
      if (w->TimeStart != nullptr) w->TimeStart(w, &start);
    }
    if (!poSelf->SendDat(poSelf, lLen)) {
      answer = nak;
    } else if (poSelf->fUseAK) {
      tByte b = 0;
      tPromptResult pr = ePRnone;
      // A failed read gives nak^ack, which differs from both when nak is not 0. Without fDirtyAK,
      // that value or any other stray byte counts as one failed try and the frame is sent again.
      answer = c->Recv(c, &b, 1, ePCInone, 0, &pr) == 1 ? b : static_cast<tByte>(nak ^ ack);
      if (poSelf->fDirtyAK) {
        // Stray bytes may come first: the answer is the first ACK or NAK within the period.
        while (answer != ack && answer != nak && w->TimeEnd != nullptr &&
               !w->TimeEnd(w, start, &period)) {
          if (c->Recv(c, &b, 1, ePCInone, 0, &pr) == 1) {
            answer = b;
          } else if (w->fReadFailed) {
            break;  // the channel has ended: no answer can come, however long we read
          }
        }
      }
    } else {
      answer = ack;
    }
    if (answer == ack) break;
    // With oMaxSend 3 the frame is sent at most three times. A value of 0 or below still allows
    // one send.
    if (++tries >= poSelf->oMaxSend) break;
  }
  if (answer == ack) return 1;
  // After the last failed try the peer gets EOT and the pending input is drained.
  poSelf->SomeEot(poSelf, 1);
  return 0;
}

tLen PortSEtxRecvCmd(ptPortSEtx poSelf, tSEtxCmdId oPPCI, procParsCmdOnly procPCO,
                     void* poSEWCD) {
  if (poSelf == nullptr) return 0;
  const tByte ack = FirstByte(poSelf, ePCISEack, 0x06);
  const tByte nak = FirstByte(poSelf, ePCISEnack, 0x15);
  tSEtxInt tries = 0;
  tLen len = 0;
  tByte answer = nak;
  for (;;) {
    len = poSelf->RecvDat(poSelf, oPPCI);
    answer = len != 0 ? ack : nak;
    if (poSelf->fUseAK) {
      tByte b = answer;
      // A failed write of the answer ends the exchange at once, without further tries.
      if (poSelf->oPortCmds.Send(&poSelf->oPortCmds, &b, 1, ePCInone) == 0) {
        answer = nak;
        break;
      }
    }
    if (answer == ack) break;
    if (++tries >= poSelf->oMaxRecv) break;
  }
  if (answer != ack) {
    poSelf->SomeEot(poSelf, 1);
    return 0;
  }
  // procPCO sees the frame only after it has been acknowledged. Its result does not change the
  // returned length.
  if (procPCO != nullptr) procPCO(poSelf, poSEWCD, len);
  return len;
}

tBool PortSEtxWorkCmd(ptPortSEtx poSelf, void* poSEWCD) {
  if (poSelf == nullptr) return 0;
  // Without MakeCmd the length is 0. SecureDat then refuses the frame, every try fails, and EOT is
  // written.
  tLen len = poSelf->MakeCmd != nullptr ? poSelf->MakeCmd(poSelf, poSEWCD) : 0;
  if (poSelf->SendCmd(poSelf, len)) {
    // The frame sent is kept in pbCmdSave before WorkAck reuses pbCmd for the reply.
    ClearCmd(poSelf, 1);
    return poSelf->WorkAck(poSelf, poSEWCD);
  }
  ClearCmd(poSelf, 0);
  return 0;
}

tBool PortSEtxWorkAck(ptPortSEtx poSelf, void* poSEWCD) {
  if (poSelf == nullptr) return 0;
  tBool ok = 1;
  tSEtxCmdId marker = ePCISEetx;
  // ParsCmd with lLen 0 may replace the end marker to wait for (ETX by default) and report a
  // message already in hand.
  bool inHand =
      poSelf->ParsCmd != nullptr && poSelf->ParsCmd(poSelf, poSEWCD, 0, &marker) != 0;
  if (!inHand && poSelf->RecvCmd(poSelf, marker, poSelf->ParsCmdOnly, poSEWCD) == 0) ok = 0;
  // This clears both buffers, including the copy saved by WorkCmd.
  ClearCmd(poSelf, 0);
  return ok;
}

tBool PortSEtxParsCmdOnly(ptPortSEtx poSelf, void* poSEWCD, tLen lLen) {
  if (poSelf == nullptr || poSelf->ParsCmd == nullptr) return 0;
  return poSelf->ParsCmd(poSelf, poSEWCD, lLen, nullptr);
}

tBool PortSEtxSomeEot(ptPortSEtx poSelf, tBool fSend) {
  if (poSelf == nullptr) return 0;
  tByte eot = FirstByte(poSelf, ePCISEeot, 0x04);
  ptPortCmds c = &poSelf->oPortCmds;
  if (fSend) {
    // The result of the write is ignored: fSend always returns true.
    c->Send(c, &eot, 1, ePCInone);
    if (poSelf->oPortWork.ClearIn != nullptr) poSelf->oPortWork.ClearIn(&poSelf->oPortWork);
    return 1;
  }
  tByte b = 0;
  tPromptResult pr = ePRnone;
  return c->Recv(c, &b, 1, ePCInone, 0, &pr) == 1 && b == eot;
}

void PortSEtxDone(ptPortSEtx poSelf) {
  // Everything is zeroed, including the operation pointers and pbCmd, so PortSEtxInit must run
  // again before any other call.
  if (poSelf != nullptr) std::memset(static_cast<void*>(poSelf), 0, sizeof *poSelf);
}

void ClearCmd(ptPortSEtx poSelf, tBool fSave) {
  if (poSelf == nullptr || poSelf->pbCmd == nullptr || poSelf->pbCmdSave == nullptr) return;
  // The buffers are kSEtxCmdMax bytes, so a larger lCmdMax is not followed.
  const tLen n = poSelf->lCmdMax < kSEtxCmdMax ? poSelf->lCmdMax : kSEtxCmdMax;
  if (fSave)
    std::memcpy(poSelf->pbCmdSave, poSelf->pbCmd, n);
  else
    std::memset(poSelf->pbCmdSave, 0, n);
  std::memset(poSelf->pbCmd, 0, n);
}

void ParsCmdCpy(ptSEWDPtr poSEWDP, const void* pvcSrc, tLen lSLen) {
  if (poSEWDP == nullptr) return;
  poSEWDP->lNeed = lSLen;
  // lNeed keeps the full length so the caller can see a cut. For example, lMax 8 and lSLen 12 give
  // lReal 8 and lNeed 12.
  poSEWDP->lReal = poSEWDP->lMax < lSLen ? poSEWDP->lMax : lSLen;
  if (poSEWDP->pvMem != nullptr && pvcSrc != nullptr && poSEWDP->lReal != 0)
    std::memcpy(poSEWDP->pvMem, pvcSrc, poSEWDP->lReal);
}

tBool PortSElcSomeEotStub(ptPortSEtx, tBool) { return 1; }

// ---------------------------------------------------------------------------- receivers

tLen PortSEtxRecvDat(ptPortSEtx poSelf, tSEtxCmdId oPPCI) {
  if (poSelf == nullptr) return 0;
  tSEtxCmdId start = static_cast<tSEtxCmdId>(ePCInone);
  // The start marker follows from the end marker: ETX pairs with STX and SO with SI. Any other end
  // marker is read with no start marker.
  if (oPPCI == ePCISEetx) start = ePCISEstx;
  if (oPPCI == ePCISEso) start = ePCISEsi;
  return PortSElcRecvDatEasyDo(poSelf, oPPCI, start);
}

tBool PortSElcRecvSign(ptPortSEtx poSelf, ptLen plDatLen) {
  if (poSelf == nullptr || plDatLen == nullptr) return 0;
  const tLen sign = poSelf->lCmdSign;
  if (sign == 0) return 1;
  // There is no room for the check byte after the data.
  if (*plDatLen + sign > poSelf->lCmdMax) {
    *plDatLen = 0;
    return 0;
  }
  tPromptResult pr = ePRnone;
  tLen got = poSelf->oPortCmds.Recv(&poSelf->oPortCmds, poSelf->pbCmd + *plDatLen, sign,
                                    ePCInone, 0, &pr);
  if (got != sign) {
    *plDatLen = 0;
    return 0;
  }
  *plDatLen += sign;
  // The check starts at lCmdBeg, past the start marker. SecureDat takes the check byte back out of
  // the length.
  if (!poSelf->SecureDat(poSelf, poSelf->pbCmd, plDatLen, poSelf->lCmdMax, 0, poSelf->lCmdBeg))
    *plDatLen = 0;
  return *plDatLen != 0;
}

tLen PortSElcRecvDatEasyDo(ptPortSEtx poSelf, tSEtxCmdId oPPCI, tSEtxCmdId oPPCIs) {
  if (poSelf == nullptr) return 0;
  const tLen lStart = EntryLen(poSelf, oPPCIs);
  // A start marker that fills the whole buffer leaves no room for a message.
  if (lStart >= poSelf->lCmdMax) return 0;
  if (lStart != 0 && !AwaitStart(poSelf, oPPCIs, lStart)) return 0;
  tLen n = ReadToEnd(poSelf, oPPCI, lStart);
  if (n == 0) return 0;
  tLen len = lStart + n;
  // On a failed read or check the length becomes 0, which is then the result.
  PortSElcRecvSign(poSelf, &len);
  return len;
}

tLen PortSElcRecvDatEasy(ptPortSEtx poSelf, tSEtxCmdId oPPCI) {
  return PortSElcRecvDatEasyDo(poSelf, oPPCI, ePCInone);
}

tLen PortSElcRecvDatDoP(ptPortSEtx poSelf, tSEtxCmdId oPPCI, tSEtxCmdId oPPCIs, tLen lDatLen,
                        tBool fHL) {
  if (poSelf == nullptr) return 0;
  const tLen lStart = EntryLen(poSelf, oPPCIs);
  // This receiver needs a start marker and room for the marker plus the length field.
  if (lStart == 0 || lStart + lDatLen >= poSelf->lCmdMax) return 0;
  // lCmdBeg stays set on the object, so later SendDat and PortSElcRecvSign calls also begin their
  // check after the length field.
  poSelf->lCmdBeg = lStart + lDatLen;
  poSelf->lCmdEnd = EntryLen(poSelf, oPPCI);
  if (!AwaitStart(poSelf, oPPCIs, lStart)) return 0;
  ptPortCmds c = &poSelf->oPortCmds;
  tPromptResult pr = ePRnone;
  tLen len = 0;
  if (lDatLen != 0) {
    // The length field needs two bytes to hold a length.
    if (lDatLen < 2) return 0;
    if (c->Recv(c, poSelf->pbCmd + lStart, lDatLen, ePCInone, 0, &pr) != lDatLen) return 0;
    const tByte* f = poSelf->pbCmd + lStart;
    uint16_t raw;
    std::memcpy(&raw, f, sizeof raw);
    // Only the first two bytes of the field are used. With fHL, bytes 0x01 0x02 give 258.
    const tLen dlen = fHL ? static_cast<tLen>(f[0]) * 256 + f[1] : raw;
    // The check rejects a declared length that would overrun the buffer before any data is read.
    if (lStart + dlen + lDatLen > poSelf->lCmdMax) return 0;
    if (dlen != 0 &&
        c->Recv(c, poSelf->pbCmd + lStart + lDatLen, dlen, ePCInone, 0, &pr) != dlen)
      return 0;
    len = lStart + lDatLen + dlen;
  } else {
    tLen n = ReadToEnd(poSelf, oPPCI, lStart);
    if (n == 0) return 0;
    len = lStart + n;
  }
  const bool checked = PortSElcRecvSign(poSelf, &len);
  // Frames without a length field already ended at their marker in ReadToEnd. A failed check
  // returns 0 here.
  if (lDatLen == 0 || !checked) return len;
  const tLen lEnd = poSelf->lCmdEnd;
  if (lEnd == 0) return len;
  // The end marker follows the check byte.
  const tLen at = len + poSelf->lCmdSign;
  if (at + lEnd > poSelf->lCmdMax) return 0;
  pr = ePRnone;
  tLen got = c->Recv(c, poSelf->pbCmd + at, lEnd, oPPCI, 0, &pr);
  if (got != lEnd || (pr & ePRis) == 0) return 0;
  return len + lEnd;
}

tLen PortSElcRecvDatDo(ptPortSEtx poSelf, tSEtxCmdId oPPCI, tSEtxCmdId oPPCIs, tLen lDatLen) {
  // The length field is read high byte first.
  return PortSElcRecvDatDoP(poSelf, oPPCI, oPPCIs, lDatLen, 1);
}

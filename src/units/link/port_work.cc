// Generic waits and the command layer of the port engine.
#include "units/link/port_work.h"

#include <cstring>
#include <vector>

#include "units/base/numbers.h"

// The one byte log queue that the header's extern names, shared by every port.
tLogBase oGLBase;

namespace {

// Not const because tPortCmd holds a ptByte. As arrays, sizeof gives each entry's length in the
// table below.
tByte mbCR[] = {0x0D};
tByte mbCRLF[] = {0x0D, 0x0A};
tByte mbOK[] = {'I', '/', 'O', 'K', 0x0D, 0x0A};
tByte mbOnline[] = {'I', '/', 'O', 'N', 'L', 'I', 'N', 'E', 0x0D, 0x0A};
// Has no line end, so ItConsist matches it as a prefix of an error answer, whatever follows it.
tByte mbError[] = {'I', '/', 'E', 'R', 'R', 'O', 'R'};

// Longest proper prefix of the prompt that is also a suffix of its first i + 1 bytes, for
// every i: lets the prompt wait resume a partial match instead of dropping it.
std::vector<tLen> PromptFallbacks(const tByte* poPrompt, tLen oPLen) {
  // fall[0] stays 0 because a one-byte match has no shorter proper prefix. For the prompt "AAB"
  // the table is 0, 1, 0.
  std::vector<tLen> fall(oPLen, 0);
  tLen k = 0;
  for (tLen i = 1; i < oPLen; ++i) {
    while (k > 0 && poPrompt[i] != poPrompt[k]) k = fall[k - 1];
    if (poPrompt[i] == poPrompt[k]) ++k;
    fall[i] = k;
  }
  return fall;
}

}  // namespace

// Entries are found by index, so this order must follow the ePCI ids: ePCIoe first through ePCIber
// last.
tPortCmd moPortCmdDefs[ePCInum] = {
    {sizeof mbCR, mbCR},         {sizeof mbCRLF, mbCRLF},   {sizeof mbOK, mbOK},
    {sizeof mbOnline, mbOnline}, {sizeof mbError, mbError},
};

// ---------------------------------------------------------------------------- set-up

tBool PortWorkInit(ptPortWork poSelf, ptHandle poHandle) {
  if (poSelf == nullptr) return 0;
  poSelf->poHandle = poHandle;
  poSelf->poHLog = nullptr;
  // The byte and time members stay null until a binding sets them. Until then ReadW and WriteW
  // hand WaitRW a null ProcRW and get 0, and waits use PClock with no time limit.
  poSelf->Read = nullptr;
  poSelf->Write = nullptr;
  poSelf->TimeStart = nullptr;
  poSelf->TimeEnd = nullptr;
  poSelf->ClearIn = nullptr;
  poSelf->ClearOut = nullptr;
  poSelf->Escape = nullptr;
  poSelf->Reset = nullptr;
  poSelf->WriteLog = nullptr;
  poSelf->FlowDetect = nullptr;
  poSelf->FlowError = nullptr;
  poSelf->Process = nullptr;
  poSelf->GetDataTime = nullptr;
  poSelf->ReadW = ReadW;
  poSelf->ReadWP = ReadWP;
  poSelf->WriteW = WriteW;
  poSelf->WriteWP = WriteWP;
  poSelf->WaitRW = WaitRW;
  poSelf->WaitRWPrompt = WaitRWPrompt;
  poSelf->TimeOut = TimeOut;
  poSelf->TimePeriod = TimePeriod;
  poSelf->ProcDispCnt = ProcDispCnt;
  poSelf->oTimeOut = 0;
  poSelf->oTimePeriod = 0;
  poSelf->oFBRead = tFlowBlock{eFSis, eFDoff};
  poSelf->oFBWrite = tFlowBlock{eFSis, eFDoff};
  // With no callback this only clears the progress record.
  ProcDispCnt(poSelf, nullptr, nullptr);
  // -1 means no held byte, so the first Read takes nothing from iPreReaded.
  poSelf->iPreReaded = -1;
  poSelf->fReadFailed = 0;
  return 1;
}

tBool PortCmdsInit(ptPortCmds poSelf, ptPortWork poPortWork, ptPortCmd poPC) {
  if (poSelf == nullptr) return 0;
  poSelf->poPC = poPC != nullptr ? poPC : moPortCmdDefs;
  // A caller's table is read up to index kPortCmdTableMax - 1, so it must hold at least that many
  // entries.
  poSelf->oPCNum = poSelf->poPC == moPortCmdDefs ? ePCInum : kPortCmdTableMax;
  poSelf->poPortWork = poPortWork;
  poSelf->Send = PortCmdSend;
  poSelf->SendStd = PortCmdSendStd;
  poSelf->SendRecv = PortCmdSendRecv;
  poSelf->SendRecvStd = PortCmdSendRecvStd;
  poSelf->SendRecvAck = PortCmdSendRecvAck;
  poSelf->SendRecvAckStd = PortCmdSendRecvAckStd;
  poSelf->SendCmdStd = PortCmdSendCmdStd;
  poSelf->SendCmdAckStd = PortCmdSendCmdAckStd;
  poSelf->Recv = PortCmdRecv;
  poSelf->RecvStd = PortCmdRecvStd;
  poSelf->RecvMore = PortCmdRecvMore;
  poSelf->RecvMoreStd = PortCmdRecvMoreStd;
  poSelf->GetNumberDec = PortCmdGetNumberDec;
  poSelf->ItConsist = PortCmdItConsist;
  // The members are set even without a port; only the result reports that the port is missing.
  return poPortWork != nullptr;
}

// ---------------------------------------------------------------------------- waits

namespace {

tTicks StartWait(ptPortWork poSelf) {
  // A binding's TimeStart also clears the time-out flag. The bare clock fallback leaves that flag
  // as it was.
  return poSelf->TimeStart != nullptr ? poSelf->TimeStart(poSelf, nullptr) : PClock();
}

// A member wait without an end test never runs out by time.
bool WaitIsOver(ptPortWork poSelf, tTicks oTS) {
  // TimeEnd gets no explicit span, so it measures against the port's own period.
  return poSelf->TimeEnd != nullptr && poSelf->TimeEnd(poSelf, oTS, nullptr) != 0;
}

}  // namespace

tLen WaitRW(ptPortWork poSelf, ptByte poByte, tLen oLen, procRW ProcRW) {
  if (poSelf == nullptr || ProcRW == nullptr) return 0;
  tTicks oTS = StartWait(poSelf);
  if (poByte != nullptr) {
    tLen moved = 0;
    while (moved < oLen) {
      tLen n = ProcRW(poSelf, poByte + moved, oLen - moved);
      // Clamped so a ProcRW that reports more than it was offered cannot push moved past oLen.
      // Example: oLen 8, moved 5, n 4 gives moved 8.
      moved += n < oLen - moved ? n : oLen - moved;
      // Everything moved is success even when the period ended with the last byte.
      if (moved < oLen && WaitIsOver(poSelf, oTS)) break;
    }
    return moved;
  }
  // Without a buffer each call moves one scratch byte. A call that moves nothing adds nothing, and
  // the loop goes on until the bytes are done or time ends.
  tLen moved = 0;
  while (moved < oLen) {
    tByte scratch = 0;
    moved += ProcRW(poSelf, &scratch, 1) != 0 ? 1 : 0;
    if (moved < oLen && WaitIsOver(poSelf, oTS)) break;
  }
  return oLen;
}

tLen WaitRWPrompt(ptPortWork poSelf, ptByte poByte, tLen oLen, ptByte poPrompt, tLen oPLen,
                  tLen oELen, ptPromptResult poPR, procRW ProcRW) {
  if (poSelf == nullptr || ProcRW == nullptr) return 0;
  // An empty prompt makes this a plain wait, with the prompt result cleared.
  if (poPrompt == nullptr || oPLen == 0) {
    if (poPR != nullptr) *poPR = ePRnone;
    return WaitRW(poSelf, poByte, oLen, ProcRW);
  }
  // This early return leaves *poPR untouched.
  if (oLen != 0 && oLen < oPLen) return 0;
  if (poPR != nullptr) *poPR = ePRnone;
  // A buffer of no bytes has no room: the bytes are only matched.
  ptByte poBuf = oLen != 0 ? poByte : nullptr;
  const std::vector<tLen> fall = PromptFallbacks(poPrompt, oPLen);
  // echo starts true and is cleared by the first differing byte that counts under oELen.
  bool echo = true;
  tTicks oTS = StartWait(poSelf);
  tLen count = 0;
  tLen matched = 0;
  while (matched < oPLen) {
    // b is preloaded with the buffer byte. A write procedure sends that byte, and a read procedure
    // overwrites it.
    tByte b = poBuf != nullptr ? poBuf[count] : 0;
    if (ProcRW(poSelf, &b, 1) != 0) {
      while (matched > 0 && b != poPrompt[matched]) matched = fall[matched - 1];
      if (b == poPrompt[matched]) ++matched;
      if (poBuf != nullptr) {
        if (b != poBuf[count]) {
          poBuf[count] = b;
          // Differences past the first oELen bytes leave echo alone; an oELen of 0 makes every
          // byte count.
          if (count < oELen || oELen == 0) echo = false;
        }
        ++count;
        // A full buffer ends the wait even if the prompt has not come.
        if (count >= oLen) break;
      }
    }
    // Time is tested only while the prompt is still incomplete.
    if (matched < oPLen && WaitIsOver(poSelf, oTS)) break;
  }
  if (poPR != nullptr) {
    if (matched == oPLen) *poPR |= ePRis;
    // Without a buffer echo never clears, so ePRecho is always reported then.
    if (echo) *poPR |= ePRecho;
  }
  // Without a buffer this returns 0 even when the prompt was found. Callers read *poPR instead.
  return poBuf != nullptr ? count : 0;
}

// These four pick the port's Read or Write member as the byte procedure. A null member makes the
// wait return 0.
tLen ReadW(ptPortWork poSelf, ptByte poByte, tLen oLen) {
  if (poSelf == nullptr) return 0;
  return WaitRW(poSelf, poByte, oLen, poSelf->Read);
}

tLen WriteW(ptPortWork poSelf, ptByte poByte, tLen oLen) {
  if (poSelf == nullptr) return 0;
  return WaitRW(poSelf, poByte, oLen, poSelf->Write);
}

tLen ReadWP(ptPortWork poSelf, ptByte poByte, tLen oLen, ptByte poPrompt, tLen oPLen,
            tLen oELen, ptPromptResult poPR) {
  if (poSelf == nullptr) return 0;
  return WaitRWPrompt(poSelf, poByte, oLen, poPrompt, oPLen, oELen, poPR, poSelf->Read);
}

tLen WriteWP(ptPortWork poSelf, ptByte poByte, tLen oLen, ptByte poPrompt, tLen oPLen,
             tLen oELen, ptPromptResult poPR) {
  if (poSelf == nullptr) return 0;
  return WaitRWPrompt(poSelf, poByte, oLen, poPrompt, oPLen, oELen, poPR, poSelf->Write);
}

// A null poTP only reads the period. The same pattern serves TimeOut with its flag.
tTicks TimePeriod(ptPortWork poSelf, ptTicks poTP) {
  if (poSelf == nullptr) return 0;
  tTicks old = poSelf->oTimePeriod;
  if (poTP != nullptr) poSelf->oTimePeriod = *poTP;
  return old;
}

tBool TimeOut(ptPortWork poSelf, ptBool poTO) {
  if (poSelf == nullptr) return 0;
  tBool old = poSelf->oTimeOut;
  if (poTO != nullptr) poSelf->oTimeOut = *poTO;
  return old;
}

void ProcDispCnt(ptPortWork poSelf, procProcDisp procDisp, void* pvOther) {
  if (poSelf == nullptr) return;
  tProcDispPack& pack = poSelf->oPDP;
  pack.procDisp = procDisp;
  pack.pvOther = pvOther;
  pack.oPD.oLenMax = 0;
  pack.oPD.oLenCur = 0;
  pack.oPD.oWorkCur = ePSDone;
  // Every message slot is reset, so a callback sees no stale text.
  for (tProcDispMsg& m : pack.oPD.moMsg) m = tProcDispMsg{nullptr, 0, 0, 0, 0};
  if (procDisp != nullptr) procDisp(&pack.oPD, pvOther);
}

// ---------------------------------------------------------------------------- commands

const tPortCmd* PortCmdEntry(const tPortCmds* poSelf, tPortCmdId oPCI) {
  // A negative id, which includes ePCInone, or one at or past oPCNum counts as no entry.
  if (poSelf == nullptr || poSelf->poPC == nullptr || oPCI < 0 || oPCI >= poSelf->oPCNum)
    return nullptr;
  const tPortCmd* e = &poSelf->poPC[oPCI];
  // An empty entry also counts as none, so Send adds no terminator and Recv falls back to a plain
  // read.
  return e->poByte != nullptr && e->oLen != 0 ? e : nullptr;
}

namespace {

void ClearFlow(ptPortWork w) {
  tFlowError fe = eFEnone;
  // Passing a record makes the binding clear both flow statuses and fReadFailed. The returned
  // error is ignored.
  if (w->FlowError != nullptr) w->FlowError(w, &fe);
}

}  // namespace

tLen PortCmdSend(ptPortCmds poSelf, ptByte poByte, tLen oLen, tPortCmdId oPCI) {
  if (poSelf == nullptr || poSelf->poPortWork == nullptr) return 0;
  ptPortWork w = poSelf->poPortWork;
  ClearFlow(w);
  // A short write or a set time-out flag fails the whole send. A payload cut short gets no
  // terminator.
  if (w->WriteW(w, poByte, oLen) < oLen || w->oTimeOut) return 0;
  const tPortCmd* e = PortCmdEntry(poSelf, oPCI);
  if (e == nullptr) return oLen;
  if (w->WriteW(w, e->poByte, e->oLen) < e->oLen || w->oTimeOut) return 0;
  // Example: "AT" (2 bytes) with ePCIoe, a 1-byte entry in the default table, returns 3.
  return oLen + e->oLen;
}

tLen PortCmdRecv(ptPortCmds poSelf, ptByte poByte, tLen oMax, tPortCmdId oPCIin, tLen oELen,
                 ptPromptResult poPR) {
  if (poSelf == nullptr || poSelf->poPortWork == nullptr) return 0;
  ptPortWork w = poSelf->poPortWork;
  ClearFlow(w);
  const tPortCmd* e = PortCmdEntry(poSelf, oPCIin);
  tLen n = e != nullptr ? w->ReadWP(w, poByte, oMax, e->poByte, e->oLen, oELen, poPR)
                        : w->ReadW(w, poByte, oMax);
  // A time-out discards whatever was read.
  return w->oTimeOut ? 0 : n;
}

tLen PortCmdSendRecv(ptPortCmds poSelf, ptByte poByte, tLen oLen, tLen oMax,
                     tPortCmdId oPCIout, tPortCmdId oPCIin) {
  if (poSelf == nullptr) return 0;
  if (poSelf->Send(poSelf, poByte, oLen, oPCIout) == 0) return 0;
  tPromptResult pr = ePRnone;
  // oLen as oELen limits the echo test to the command bytes still in the buffer.
  tLen n = poSelf->Recv(poSelf, poByte, oMax, oPCIin, oLen, &pr);
  if (n == 0) return 0;
  const tPortCmd* in = PortCmdEntry(poSelf, oPCIin);
  // Example: command "AT" and the default ePCIie (2 bytes). An answer of 4 bytes beginning "AT" is
  // the device's echo, so the real answer is read next, over the same buffer.
  if (n == oLen + (in != nullptr ? in->oLen : 0) && (pr & ePRecho) != 0) {
    pr = ePRnone;
    n = poSelf->Recv(poSelf, poByte, oMax, oPCIin, 0, &pr);
  }
  return (pr & ePRis) != 0 ? n : 0;
}

tLen PortCmdSendRecvAck(ptPortCmds poSelf, ptByte poByte, tLen oLen, tLen oMax,
                        tPortCmdId oPCIout, tPortCmdId oPCIin, tPortCmdId oPCIack,
                        ptBool poAck) {
  if (poSelf == nullptr) return 0;
  tLen n = poSelf->SendRecv(poSelf, poByte, oLen, oMax, oPCIout, oPCIin);
  // With an ack entry, an empty answer is shorter than the entry, so ItConsist returns 0 and ack
  // is false.
  bool ack = oPCIack == ePCInone ? n == 0 : poSelf->ItConsist(poSelf, poByte, n, oPCIack) != 0;
  if (poAck != nullptr) *poAck = ack ? 1 : 0;
  return n;
}

namespace {

tLen AnswerOfCmd(ptPortCmds poSelf, ptByte poByte, tLen n, ptLen poCode) {
  tBool found = 0;
  tLen code = poSelf->GetNumberDec(poByte, n, &found, nullptr);
  if (found && poCode != nullptr) *poCode = code;
  // *poCode may already be set when the answer turns out to be an error reply.
  return poSelf->ItConsist(poSelf, poByte, n, ePCIber) != 0 ? 0 : n;
}

}  // namespace

tLen PortCmdSendCmdStd(ptPortCmds poSelf, ptByte poPrm, tLen oLCmd, tLen oLMax, ptLen poCode) {
  if (poSelf == nullptr || poPrm == nullptr || oLCmd == 0) return 0;
  tLen n = poSelf->SendRecvStd(poSelf, poPrm, oLCmd, oLMax);
  if (n == 0) return 0;
  return AnswerOfCmd(poSelf, poPrm, n, poCode);
}

tLen PortCmdSendCmdAckStd(ptPortCmds poSelf, ptByte poPrm, tLen oLCmd, tLen oLMax,
                          ptLen poCode) {
  if (poSelf == nullptr || poPrm == nullptr || oLCmd == 0) return 0;
  tBool ack = 0;
  tLen n = poSelf->SendRecvAckStd(poSelf, poPrm, oLCmd, oLMax, &ack);
  // The ack answer occupies the buffer; the real answer is then read over it with every byte
  // counting for echo.
  if (n == 0 || !ack) return 0;
  tPromptResult pr = ePRnone;
  n = poSelf->RecvStd(poSelf, poPrm, oLMax, 0, &pr);
  if (n == 0) return 0;
  return AnswerOfCmd(poSelf, poPrm, n, poCode);
}

tLen PortCmdRecvMore(ptPortCmds poSelf, ptByte poByte, tLen oMax, tPortCmdId oPCIidle) {
  if (poSelf == nullptr || poSelf->poPortWork == nullptr || poByte == nullptr) return 0;
  ptPortWork w = poSelf->poPortWork;
  const tPortCmd* e = PortCmdEntry(poSelf, oPCIidle);
  tLen got = 0;
  bool success = false;
  while (got < oMax) {
    tLen n = w->ReadW(w, poByte + got, oMax - got);
    got += n;
    // Only the tail of what has arrived so far is tested, after each read.
    if (e != nullptr && got >= e->oLen &&
        std::memcmp(poByte + got - e->oLen, e->poByte, e->oLen) == 0) {
      // Seeing the idle entry is success, so a time-out raised while waiting for it is dropped.
      w->oTimeOut = 0;
      got -= e->oLen;
      success = true;
      break;
    }
    // Ends once the period ran out and the last read brought nothing.
    if (w->oTimeOut && n == 0) break;
  }
  // With an idle entry, a full buffer or a time-out without it gives 0.
  if (e != nullptr && !success) return 0;
  return got;
}

// The Std forms fix the ids ePCIoe, ePCIie, ePCIack and ePCIidle. Their bytes come from whichever
// table the layer holds.
tLen PortCmdSendStd(ptPortCmds poSelf, ptByte poByte, tLen oLen) {
  return poSelf != nullptr ? poSelf->Send(poSelf, poByte, oLen, ePCIoe) : 0;
}

tLen PortCmdRecvStd(ptPortCmds poSelf, ptByte poByte, tLen oMax, tLen oELen,
                    ptPromptResult poPR) {
  return poSelf != nullptr ? poSelf->Recv(poSelf, poByte, oMax, ePCIie, oELen, poPR) : 0;
}

tLen PortCmdSendRecvStd(ptPortCmds poSelf, ptByte poByte, tLen oLen, tLen oMax) {
  return poSelf != nullptr ? poSelf->SendRecv(poSelf, poByte, oLen, oMax, ePCIoe, ePCIie) : 0;
}

tLen PortCmdSendRecvAckStd(ptPortCmds poSelf, ptByte poByte, tLen oLen, tLen oMax,
                           ptBool poAck) {
  return poSelf != nullptr
             ? poSelf->SendRecvAck(poSelf, poByte, oLen, oMax, ePCIoe, ePCIie, ePCIack, poAck)
             : 0;
}

tLen PortCmdRecvMoreStd(ptPortCmds poSelf, ptByte poByte, tLen oMax) {
  return poSelf != nullptr ? poSelf->RecvMore(poSelf, poByte, oMax, ePCIidle) : 0;
}

tLen PortCmdGetNumberDec(ptByte poByte, tLen oLen, ptBool poFind, ptByte poSign) {
  char found = 0;
  // The digits are read in base 10, and GetNumbers' char flag is narrowed to a tBool for the
  // caller.
  tLen n = GetNumbers(poByte, static_cast<unsigned long>(oLen), nullptr, 10, &found, poSign);
  if (poFind != nullptr) *poFind = found ? 1 : 0;
  return n;
}

tLen PortCmdItConsist(ptPortCmds poSelf, ptByte poByte, tLen oLen, tPortCmdId oPCI) {
  const tPortCmd* e = PortCmdEntry(poSelf, oPCI);
  if (e == nullptr || poByte == nullptr || oLen < e->oLen) return 0;
  // Returning the entry's length lets 0 double as no match.
  return std::memcmp(poByte, e->poByte, e->oLen) == 0 ? e->oLen : 0;
}

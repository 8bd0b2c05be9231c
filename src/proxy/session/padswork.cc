#include "proxy/session/padswork.h"

#include <cstring>

#include "log/slogger.h"
#include "units/eftp/header.h"
#include "units/base/ticks.h"
#include "units/ppp/ppp.h"
#include "units/tree/abis.h"
#include "units/tree/tree_text.h"

const char kPadsRefusedRequest[] = "XEVNTN0001;Request does not fit - not processed";
const char kPadsRefusedAnswer[] = "XEVNTN0001;Answer does not fit - not sent";

namespace {

// The PPP endpoint's pause between its cycles: short while the terminal's answer is awaited,
// so that it is taken at once, longer once a message is coming.
constexpr int kPppPauseWaitingMs = 1;
constexpr int kPppPauseFlowingMs = 50;

// Bytes of the ENQ answer read by PadsWorkSendENQ and of the input before an ENQ.
constexpr tLen kEnqReadMax = 77;
// The last stretch of an answer wait in which a hold goes to the cash desk before a service
// block is sent, so that the cash desk keeps waiting.
constexpr tTicks kHoldMarginMs = 5000;
// The answer wait polls without a pause this long, then waits up to 1 ms per pass.
constexpr int64_t kBusyPollMs = 20;

// A frame is taken three times at most: a byte where its EOT was awaited is the start of a
// later frame, which replaces it.
constexpr int kFrameTries = 3;

// The longest the session waits for the DUZed thread to make room in pipeRW2 for a request.
constexpr int64_t kForkPutWaitMs = 500;

// How a wait for the terminal's input ended.
enum class tInputWait { eInput, eNothing };

// The next block for the terminal into mbTemp: first an error answer owed to it, then a
// block of pipeRW1. A block of pipeRW1 that cannot go into a "70" message is answered with
// an error in its place, so the terminal is never left waiting for nothing.
void ForkTake(tPadsFork* poPF) {
  if (!poPF->oRefused.empty()) {
    const tString& o = poPF->oRefused.front();
    std::memcpy(poPF->mbTemp, o.data(), o.size());
    poPF->lMsg = o.size();
    poPF->oRefused.pop_front();
    return;
  }
  const int n = poPF->pipeRW1.ReadBlock(reinterpret_cast<char*>(poPF->mbTemp),
                                  static_cast<short>(kPadsForkBlockMax));
  if (n == 0) return;
  if (n < 0 || static_cast<tLen>(n) > kPadsForkMsgMax) {
    KIV_LOG(kLogError, "[PadsWorkRecv] [oUPWork] block too long for the terminal, refused");
    const size_t l = sizeof(kPadsRefusedAnswer) - 1;
    std::memcpy(poPF->mbTemp, kPadsRefusedAnswer, l);
    poPF->lMsg = l;
    return;
  }
  poPF->lMsg = static_cast<tLen>(n);
}

// A terminal request for the DUZed thread. pipeRW2 makes room again only once the DUZed
// thread (one block per millisecond) has read every block, so a terminal that sends its
// pieces back to back can find it full for a moment: the request waits for the reader, within
// a bound, and is refused (with an error answer to the terminal) only when no room came.
void ForkPut(tPadsFork* poPF, const tString& oBlock) {
  int iRes = -1;
  if (oBlock.size() <= 0x7FFF) {
    const int64_t llEnd = MonotonicMs() + kForkPutWaitMs;
    while ((iRes = poPF->pipeRW2.WriteBlock(oBlock.data(), oBlock.size())) < 0 &&
           MonotonicMs() < llEnd)
      SleepMS(1);
  }
  KIV_LOG(kLogDetail, "[PadsWorkRecv] Fld:%d[%d]", iRes, static_cast<int>(oBlock.size()));
  if (iRes < 0) {
    KIV_LOG(kLogError, "[PadsWorkRecv] service request of %d bytes does not fit, refused",
            static_cast<int>(oBlock.size()));
    poPF->oRefused.emplace_back(kPadsRefusedRequest);
  }
}

// ENQ and its answer, iTries + 1 times at most, into mb (kEnqReadMax + 3 bytes, cleared by
// the caller): the bytes received up to the ACK, 0 when no ACK came.
tLen SendEnq(ptPortSEtx poSelf, tPadsWorkTimeType oTT, tBool fOne, int iTries, tByte* mb) {
  tLen lLimit = kEnqReadMax;
  if (fOne) {
    tLen lAck = 1;
    poSelf->GetCmd(poSelf, ePCISEack, &lAck);
    lLimit = lAck;
  }
  for (int i = 0; i <= iTries; ++i) {
    PadsWorkSetTO(poSelf, oTT);
    const tLen n =
        poSelf->oPortCmds.SendRecv(&poSelf->oPortCmds, mb, 0, lLimit, kEFTPEnqCmd, ePCISEack);
    if (n != 0) return n;
  }
  return 0;
}

// The service block's ENQ: one try whose first byte must be ACK. When that byte is the
// terminal's own ENQ (both sides began at once), it stays held in the port: the wait pass
// then takes it as the terminal's input and answers it at once, instead of leaving the
// terminal to wait out its ACK time and ask again, where the next service ENQ could meet it
// once more.
bool ForkEnq(ptPortSEtx poSelf) {
  tByte mb[kEnqReadMax + 3] = {};
  if (SendEnq(poSelf, ePWTTena, 1, 0, mb) != 0) return true;
  tLen lEnq = 0;
  const ptByte pbEnq = poSelf->GetCmd(poSelf, kEFTPEnqCmd, &lEnq);
  if (pbEnq != nullptr && lEnq == 1 && mb[0] == pbEnq[0] && poSelf->oPortWork.iPreReaded < 0)
    poSelf->oPortWork.iPreReaded = mb[0];
  return false;
}

// Sends the block waiting in mbTemp in a "70" message. Returns the earliest time of the next
// block.
int64_t ForkSend(ptPortSEtx poSelf, tPadsFork* poPF, const tSessionWaits& oWaits) {
  SqueezeT oST(32, 512);
  TreePutText(oST, abisTMtid, poPF->oTId);
  TreePutText(oST, abisFKuni, poPF->mbTemp, poPF->lMsg);
  tPadsData oRec;
  oRec.poSTin = &oST;
  oRec.oPWI = eEFTPwidForkUni;
  if (poSelf->fUseAK) {
    if (!ForkEnq(poSelf)) {
      KIV_LOG(kLogDetail, "[PadsWorkRecv] Collision");
      return MonotonicMs() + static_cast<int64_t>(oWaits.msForkCollision);
    }
    poSelf->fEnqSended = 1;
    PadsWorkSend(poSelf, &oRec, ePWTTdta, nullptr, nullptr);
    poSelf->fEnqSended = 0;
  } else {
    PadsWorkSend(poSelf, &oRec, ePWTTdta, nullptr, nullptr);
  }
  // Once its ENQ was answered (or, bare, once written) the block is gone, through or not.
  poPF->lMsg = 0;
  return MonotonicMs() + static_cast<int64_t>(oWaits.msForkPace);
}

// The hold of the service stream: keeps the cash desk waiting while blocks are exchanged.
void ForkHold(tPadsFork* poPF, const tPadsSession& oSes) {
  if (oSes.fnHold == nullptr) return;
  SqueezeT oST(32, 512);
  TreePutText(oST, abisTMtid, poPF->oTId);
  tPadsData oRec;
  oRec.poSTout = &oST;
  oRec.oPWI = eEFTPwidRhldrq;
  oSes.fnHold(oSes.pv, &oRec);
}

// The "61" confirmation of a result: a frame of its own, without ENQ before it or EOT after.
void ConfirmResult(ptPortSEtx poSelf, tPadsData* poPD) {
  tString oTid;
  if ((poPD->poSTin == nullptr || !TreeGetText(*poPD->poSTin, abisTMtid, oTid) || oTid.empty()) &&
      poPD->poSTout != nullptr)
    TreeGetText(*poPD->poSTout, abisTMtid, oTid);
  if (oTid.size() > kEFTPTidLen) oTid.erase(0, oTid.size() - kEFTPTidLen);
  tString oMsg;
  if (EFTPMakeHeader(oMsg, eEFTPwidRespAck, &oTid, nullptr) == 0) return;
  tLen lLen = 0;
  if (poSelf->lCmdBeg != 0) {
    const ptByte pb = poSelf->GetCmd(poSelf, ePCISEstx, nullptr);
    if (pb == nullptr) return;
    std::memcpy(poSelf->pbCmd, pb, poSelf->lCmdBeg);
    lLen = poSelf->lCmdBeg;
  }
  std::memcpy(poSelf->pbCmd + lLen, oMsg.data(), oMsg.size());
  lLen += oMsg.size();
  if (poSelf->lCmdEnd != 0) {
    const ptByte pb = poSelf->GetCmd(poSelf, ePCISEetx, nullptr);
    if (pb == nullptr) return;
    std::memcpy(poSelf->pbCmd + lLen, pb, poSelf->lCmdEnd);
    lLen += poSelf->lCmdEnd;
  }
  poSelf->SendCmd(poSelf, lLen);
  KIV_LOG(kLogNormal, "[PadsWorkRecv] Sended packet 6-1");
}

// The wait for the terminal's input within the period P from llStart: meanwhile service
// blocks go to the terminal (a hold first when the wait is near its end, which restarts it)
// and the session's poll may give the wait up. eNothing: the period passed, the poll gave up
// or the channel ended.
tInputWait WaitForInput(ptPortSEtx poSelf, tPadsData* poPD, tTicks P, int64_t& llStart,
                        const tPadsSession& oSes) {
  tPadsFork* const poPF = poPD->poPF;
  ptPortWork const w = &poSelf->oPortWork;
  int64_t llNext = MonotonicMs();
  for (;;) {
    if (poPF != nullptr && poPF->lMsg == 0) ForkTake(poPF);
    // Input waits on the channel, or the terminal's ENQ that met a service ENQ is held.
    if (w->iPreReaded >= 0 ||
        (w->FlowError(w, nullptr) & (eFEpnd | eFEflwR)) == (eFEpnd | eFEflwR)) {
      // The terminal waits for its ENQ's ACK and then for the frame's: from here on no line
      // waits (the terminal gives a message up that is not acknowledged in time).
      if (oSes.poAnswerSpan != nullptr) oSes.poAnswerSpan->Open(poGSLog);
      KIV_LOG(kLogDetail, "[PadsWorkRecv] Flow detected.");
      return tInputWait::eInput;
    }
    if (oSes.fnPoll != nullptr && oSes.fnPoll(oSes.pv, poPD) != 0) {
      KIV_LOG(kLogNormal, "[PadsWorkRecv] wait given up");
      return tInputWait::eNothing;
    }
    const int64_t llNow = MonotonicMs();
    if (llNow - llStart > static_cast<int64_t>(P)) {
      KIV_LOG(kLogDetail, "[PadsWorkRecv] Any is absend (%d,%d)", static_cast<int>(llStart),
              static_cast<int>(P));
      return tInputWait::eNothing;
    }
    if (poPF != nullptr && poPF->lMsg != 0 && llNow >= llNext) {
      KIV_LOG(kLogDetail, "[PadsWorkRecv] [oUPWork] R:%lu", static_cast<unsigned long>(poPF->lMsg));
      if (P > kHoldMarginMs && llNow - llStart > static_cast<int64_t>(P - kHoldMarginMs)) {
        ForkHold(poPF, oSes);
        llStart = MonotonicMs();
      }
      llNext = ForkSend(poSelf, poPF, oSes.oWaits);
    }
    // The pause of a pass waits on the channel itself: input ends it at once, and a
    // terminal that has closed or hung up ends the whole wait, which nothing could end
    // otherwise but its period.
    const tTicks oPauseMs = MonotonicMs() - llStart >= kBusyPollMs ? 1 : 0;
    if (PortASICWaitIn(w, oPauseMs) < 0) {
      KIV_LOG(kLogNormal, "[PadsWorkRecv] the terminal's channel has ended");
      return tInputWait::eNothing;
    }
  }
}

// On a port that uses ACK: the terminal's ENQ (within the period still set), answered with
// ACK. False when no ENQ came.
bool TakeEnq(ptPortSEtx poSelf) {
  if (!poSelf->fUseAK) {
    KIV_LOG(kLogDetail, "[PadsWorkRecv] Not use Ack");
    return true;
  }
  KIV_LOG(kLogDetail, "[PadsWorkRecv] Use Ack");
  tByte mb[kEnqReadMax + 3] = {};
  tPromptResult oPR = ePRnone;
  poSelf->oPortCmds.Recv(&poSelf->oPortCmds, mb, kEnqReadMax, kEFTPEnqCmd, 0, &oPR);
  PadsWorkSetTO(poSelf, ePWTTena);
  if ((oPR & ePRis) == 0) return false;
  tByte b = 0;
  poSelf->oPortCmds.Send(&poSelf->oPortCmds, &b, 0, ePCISEack);
  return true;
}

// The frame and its EOT, kFrameTries times at most: a byte where the EOT was awaited is the
// start of a later frame, which replaces this one. True when a frame came with its EOT.
bool ReceiveFrame(ptPortSEtx poSelf, tPadsData* poPD) {
  ptPortWork const w = &poSelf->oPortWork;
  tBool fRes = 0;
  tBool fEot = 0;
  tPadsWorkTimeType oCls = ePWTTdta;
  for (int iTry = 0; iTry < kFrameTries; ++iTry) {
    poPD->oPWI = eEFTPwidNone;
    if (iTry > 0 && poPD->poSTout != nullptr) poPD->poSTout->Clear();
    PadsWorkSetTO(poSelf, oCls);
    fRes = poSelf->WorkAck(poSelf, poPD);
    PadsWorkSetTO(poSelf, ePWTTeot);
    fEot = poSelf->SomeEot(poSelf, 0);
    if (fRes && !fEot && w->iPreReaded == -1) {
      // A missing EOT is accepted after a second wait that brings nothing at all.
      PadsWorkSetTO(poSelf, ePWTTeot);
      fEot = poSelf->SomeEot(poSelf, 0);
      if (!fEot && w->iPreReaded == -1) fEot = 1;
    }
    oCls = ePWTTdtal;
    const bool fLaterFrame = fRes && !fEot && w->iPreReaded != -1;
    if (!fLaterFrame) break;
  }
  w->iPreReaded = -1;
  KIV_LOG(kLogDetail, "[PadsWorkRecv] TRes %d, %d, %d", static_cast<int>(fRes),
          static_cast<int>(poPD->oPWI), static_cast<int>(fEot));
  return fRes && fEot;
}

// A "70" of the terminal: its block goes to the DUZed thread when the service runs; the
// record then stands as a hold, emptied.
void TakeServiceRequest(tPadsData* poPD) {
  tPadsFork* const poPF = poPD->poPF;
  if (poPF != nullptr && poPF->oUPWork.IsReady() && poPD->poSTout != nullptr) {
    tString oBlock;
    TreeGetText(*poPD->poSTout, abisFKuni, oBlock);
    PadsCapChannelRequest(oBlock);
    if (!oBlock.empty()) ForkPut(poPF, oBlock);
  }
  poPD->oPWI = eEFTPwidRhldrq;
  if (poPD->poSTout != nullptr) poPD->poSTout->Clear();
}

}  // namespace

tBool PortConTimeEndKB(ptPortWork poSelf, tTicks oTS, ptTicks poWMs) {
  return PortASICTimeEnd(poSelf, oTS, poWMs);
}

tBool SEtxLocalSet(ptPortSEtx poSelf, ptHandle poHandle, ptPortCmd poPC) {
  if (poSelf == nullptr) return 0;
  if (!PortWorkInitASIC(&poSelf->oPortWork, poHandle) ||
      !PortCmdsInit(&poSelf->oPortCmds, &poSelf->oPortWork, poPC))
    return 0;
  poSelf->oPortWork.TimeEnd = PortConTimeEndKB;
  PortConTimeEndKB(&poSelf->oPortWork, 0, nullptr);
  return 1;
}

tBool PadsWorkInit(tDevType oDev, ptPortSEtx poSelf, ptHandle poHandle, tBool fLow) {
  if (oDev != ePWDeftp) return 0;
  return EFTPWorkInit(poSelf, poHandle, moEFTPCmdDefs, SEtxLocalSet, fLow);
}

tTicks PadsWorkSetTO(ptPortSEtx poSelf, tPadsWorkTimeType oTT, const tSessionWaits& oWaits) {
  const bool fAck = poSelf != nullptr && poSelf->fUseAK;
  tTicks ms = 3000;
  switch (oTT) {
    case ePWTT10:
      ms = oWaits.msTerm10;
      break;
    case ePWTT30:
      ms = oWaits.msTerm30;
      break;
    case ePWTTdta:
      ms = fAck ? 8200 : 5200;
      break;
    case ePWTTdtal:
      ms = fAck ? 3200 : 200;
      break;
    default:
      break;
  }
  KIV_LOG(kLogDevice, "[PadsWork::SetTO] %d %d {%p}", static_cast<int>(oTT), static_cast<int>(ms),
          static_cast<void*>(poSelf));
  if (poSelf != nullptr) poSelf->oPortWork.TimePeriod(&poSelf->oPortWork, &ms);
  return ms;
}

tLen PadsWorkSendENQ(ptPortSEtx poSelf, tPadsWorkTimeType oTT, tBool fOne, int iTries) {
  if (poSelf == nullptr) return 0;
  tByte mb[kEnqReadMax + 3] = {};
  return SendEnq(poSelf, oTT, fOne, iTries, mb);
}

tBool PadsWorkSend(ptPortSEtx poSelf, tPadsData* poPD, tPadsWorkTimeType, tPadsPollFn, void*) {
  if (poSelf == nullptr || poPD == nullptr) return 0;
  if (poSelf->fUseAK && !poSelf->fEnqSended && PadsWorkSendENQ(poSelf, ePWTTena, 0, 2) == 0)
    return 0;
  PadsWorkSetTO(poSelf, ePWTTdta);
  const tBool fRes = poSelf->WorkCmd(poSelf, poPD);
  PadsWorkSetTO(poSelf, ePWTTeot);
  poSelf->SomeEot(poSelf, 1);
  return fRes;
}

tBool PadsWorkRecv(ptPortSEtx poSelf, tPadsData* poPD, tPadsWorkTimeType oTT,
                   const tPadsSession& oSes) {
  if (poSelf == nullptr || poPD == nullptr) return 0;
  bool fKeepStart = false;
  int64_t llStart = 0;
  for (;;) {
    // A cycle: wait for input, receive one message.
    poPD->oPWI = eEFTPwidNone;
    const tTicks P = PadsWorkSetTO(poSelf, oTT, oSes.oWaits);
    if (!fKeepStart) llStart = MonotonicMs();
    fKeepStart = false;
    KIV_LOG(kLogDetail, "[PadsWorkRecv] Try %d,%d,%d,%d,%d,%d,%d", 0, 1, 0, static_cast<int>(oTT),
            static_cast<int>(P), 0, static_cast<int>(llStart));
    LocTmPpp.store(kPppPauseWaitingMs, std::memory_order_relaxed);
    if (WaitForInput(poSelf, poPD, P, llStart, oSes) != tInputWait::eInput) return 0;
    LocTmPpp.store(kPppPauseFlowingMs, std::memory_order_relaxed);
    if (!TakeEnq(poSelf) || !ReceiveFrame(poSelf, poPD)) {
      if (oSes.poAnswerSpan != nullptr) oSes.poAnswerSpan->Close();
      return 0;
    }

    if (poSelf->fAck60 && (poPD->oPWI == eEFTPwidRespons || poPD->oPWI == eEFTPwidRespLast))
      ConfirmResult(poSelf, poPD);

    const int32_t iWire = EFTPWireId(poPD->oPWI);
    if (iWire == eEFTPwidRhldrq) {
      if (oSes.fnHold != nullptr) oSes.fnHold(oSes.pv, poPD);
      if (oSes.poAnswerSpan != nullptr) oSes.poAnswerSpan->Close();
      if (poPD->poSTout != nullptr) poPD->poSTout->Clear();
      continue;
    }
    if (iWire == eEFTPwidForkUni) {
      TakeServiceRequest(poPD);
      if (oSes.poAnswerSpan != nullptr) oSes.poAnswerSpan->Close();
      fKeepStart = true;
      continue;
    }
    return 1;
  }
}

tLen PadsCmdPaste(ptPortSEtx poSelf, const tByte* pbSrc, tLen lLen) {
  if (poSelf == nullptr || (pbSrc == nullptr && lLen != 0)) return 0;
  const tLen A = poSelf->lCmdBeg + poSelf->lCmdEnd + poSelf->lCmdSign;
  if (A > poSelf->lCmdMax || lLen > poSelf->lCmdMax - A) return 0;
  std::memset(poSelf->pbCmd, 0, lLen + A);
  if (lLen != 0) std::memcpy(poSelf->pbCmd + poSelf->lCmdBeg, pbSrc, lLen);
  return lLen + A;
}

tLen PadsCmdCopy(ptPortSEtx poSelf, ptByte pbDst, tLen lMax, tLen lLen) {
  if (poSelf == nullptr || pbDst == nullptr) return 0;
  const tLen B = poSelf->lCmdBeg + poSelf->lCmdEnd;
  if (B >= lLen || lLen - B > lMax || lLen > poSelf->lCmdMax) return 0;
  std::memset(pbDst, 0, lMax);
  std::memcpy(pbDst, poSelf->pbCmd + poSelf->lCmdBeg, lLen - B);
  return lLen - B;
}

tString PadsWorkLogLine(const tString& oEntry) {
  static const struct {
    unsigned char c;
    const char* pccName;
  } mccNamed[] = {{0x02, "{STX}"}, {0x03, "{ETX}"}, {0x04, "{EOT}"}, {0x05, "{ENQ}"},
                  {0x06, "{ACK}"}, {0x10, "{DLE}"}, {0x15, "{NAK}"}};
  static const char kHex[] = "0123456789ABCDEF";
  tString oLine;
  for (unsigned char c : oEntry) {
    const char* pccName = nullptr;
    for (const auto& n : mccNamed)
      if (n.c == c) pccName = n.pccName;
    if (pccName != nullptr) {
      oLine += pccName;
    } else if (c < 0x20 || c == 0x7F) {
      oLine += "{x";
      oLine += kHex[c >> 4];
      oLine += kHex[c & 0xF];
      oLine += '}';
    } else {
      oLine += static_cast<char>(c);
    }
  }
  return oLine;
}

void PadsWorkPopLog(char* pcText) {
  if (poGSLog != nullptr && SLogger::ItIsMe(poGSLog, 0) && poGSLog->GetLevel() <= kLogNormal) {
    for (const tString& oEntry : oGLBase) KIV_LOG(kLogError, "%s", PadsWorkLogLine(oEntry).c_str());
  }
  LogBaseClear(pcText, &oGLBase);
}

void PadsCapChannelRequest(tString& oBlock) {
  static const char kChannelRequest[] = "XCOMMC";
  static const char kCap[] = "29000";
  if (oBlock.compare(0, sizeof(kChannelRequest) - 1, kChannelRequest) != 0) return;
  const size_t first = oBlock.find(';');
  if (first == tString::npos) return;
  const size_t second = oBlock.find(';', first + 1);
  if (second == tString::npos) return;
  const size_t len = second - first - 1;
  if (len > 5 || (len == 5 && oBlock.compare(first + 1, 5, kCap) >= 0))
    oBlock.replace(first + 1, len, kCap);
}

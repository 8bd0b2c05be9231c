#include "proxy/session/padswork.h"

#include <cstring>

#include "log/slogger.h"
#include "units/eftp/header.h"
#include "proxy/session/vmproxy.h"
#include "proxy/session/waits.h"
#include "units/base/ticks.h"
#include "units/tree/abis.h"

PipeData pipeRW1;
PipeData pipeRW2;

const char kPadsRefusedRequest[] = "XEVNTN0001;Request does not fit - not processed";
const char kPadsRefusedAnswer[] = "XEVNTN0001;Answer does not fit - not sent";

namespace {

// Bytes of the ENQ answer read by PadsWorkSendENQ and of the input before an ENQ.
constexpr tLen kEnqReadMax = 77;
// The last stretch of an answer wait in which a hold goes to the cash desk before a service
// block is sent, so that the cash desk keeps waiting.
constexpr tTicks kHoldMarginMs = 5000;
// The answer wait polls without a pause this long, then waits up to 1 ms per pass.
constexpr int64_t kBusyPollMs = 20;

bool PutText(SqueezeT& oST, const char* pccPath, const void* pvData, size_t lLen) {
  return oST.PutData(pccPath, static_cast<const char*>(pvData), lLen).ss_get() != nullptr;
}

bool GetText(const SqueezeT& oST, const char* pccPath, tString& oOut) {
  oOut.clear();
  const tDataType t = oST.GetData(oST.Find(pccPath), &oOut);
  return t == eDTpdata || t == eDTpempel;
}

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
  const int n = pipeRW1.ReadBlock(reinterpret_cast<char*>(poPF->mbTemp),
                                  static_cast<short>(kPadsForkBlockMax));
  if (n == 0) return;
  if (n < 0 || static_cast<tLen>(n) > kPadsForkMsgMax) {
    KIV_LOG(300, "[PadsWorkRecv] [oUPWork] block too long for the terminal, refused");
    const size_t l = sizeof(kPadsRefusedAnswer) - 1;
    std::memcpy(poPF->mbTemp, kPadsRefusedAnswer, l);
    poPF->lMsg = l;
    return;
  }
  poPF->lMsg = static_cast<tLen>(n);
}

// A terminal request for the DUZed thread. Refused (with an error answer to the terminal)
// when pipeRW2 has no room for it.
void ForkPut(tPadsFork* poPF, const tString& oBlock) {
  int iRes = -1;
  if (oBlock.size() <= 0x7FFF)
    iRes = pipeRW2.WriteBlock(oBlock.data(), static_cast<short>(oBlock.size()));
  KIV_LOG(100, "[PadsWorkRecv] Fld:%d[%d]", iRes, static_cast<int>(oBlock.size()));
  if (iRes < 0) {
    KIV_LOG(300, "[PadsWorkRecv] service request of %d bytes does not fit, refused",
            static_cast<int>(oBlock.size()));
    poPF->oRefused.emplace_back(kPadsRefusedRequest);
  }
}

// Sends the block waiting in mbTemp in a "70" message. Returns the earliest time of the next
// block.
int64_t ForkSend(ptPortSEtx poSelf, tPadsFork* poPF) {
  SqueezeT oST(32, 512);
  PutText(oST, abisTMtid, poPF->oTId.data(), poPF->oTId.size());
  PutText(oST, abisFKuni, poPF->mbTemp, poPF->lMsg);
  tPadsData oRec;
  oRec.poSTin = &oST;
  oRec.oPWI = eEFTPwidForkUni;
  if (poSelf->fUseAK) {
    if (PadsWorkSendENQ(poSelf, ePWTTena, 1, 0) == 0) {
      KIV_LOG(100, "[PadsWorkRecv] Collision");
      return MonotonicMs() + static_cast<int64_t>(SessionWaits().msForkCollision);
    }
    poSelf->fEnqSended = 1;
    PadsWorkSend(poSelf, &oRec, ePWTTdta, nullptr, nullptr);
    poSelf->fEnqSended = 0;
  } else {
    PadsWorkSend(poSelf, &oRec, ePWTTdta, nullptr, nullptr);
  }
  // Once its ENQ was answered (or, bare, once written) the block is gone, through or not.
  poPF->lMsg = 0;
  return MonotonicMs() + static_cast<int64_t>(SessionWaits().msForkPace);
}

// The hold of the service stream: keeps the cash desk waiting while blocks are exchanged.
void ForkHold(tPadsFork* poPF, void* pv) {
  if (pv == nullptr) return;
  SqueezeT oST(32, 512);
  PutText(oST, abisTMtid, poPF->oTId.data(), poPF->oTId.size());
  tPadsData oRec;
  oRec.poSTout = &oST;
  oRec.oPWI = eEFTPwidRhldrq;
  VMproxyIfBreak(pv, &oRec);
}

// The "61" confirmation of a result: a frame of its own, without ENQ before it or EOT after.
void ConfirmResult(ptPortSEtx poSelf, tPadsData* poPD) {
  tString oTid;
  if ((poPD->poSTin == nullptr || !GetText(*poPD->poSTin, abisTMtid, oTid) || oTid.empty()) &&
      poPD->poSTout != nullptr)
    GetText(*poPD->poSTout, abisTMtid, oTid);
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
  KIV_LOG(150, "[PadsWorkRecv] Sended packet 6-1");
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

tTicks PadsWorkSetTO(ptPortSEtx poSelf, tPadsWorkTimeType oTT) {
  const bool fAck = poSelf != nullptr && poSelf->fUseAK;
  tTicks ms = 3000;
  switch (oTT) {
    case ePWTT10:
      ms = SessionWaits().msTerm10;
      break;
    case ePWTT30:
      ms = SessionWaits().msTerm30;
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
  KIV_LOG(50, "[PadsWork::SetTO] %d %d {%p}", static_cast<int>(oTT), static_cast<int>(ms),
          static_cast<void*>(poSelf));
  if (poSelf != nullptr) poSelf->oPortWork.TimePeriod(&poSelf->oPortWork, &ms);
  return ms;
}

tLen PadsWorkSendENQ(ptPortSEtx poSelf, tPadsWorkTimeType oTT, tBool fOne, int iTries) {
  if (poSelf == nullptr) return 0;
  tLen lLimit = kEnqReadMax;
  if (fOne) {
    tLen lAck = 1;
    poSelf->GetCmd(poSelf, ePCISEack, &lAck);
    lLimit = lAck;
  }
  tByte mb[kEnqReadMax + 3] = {};
  for (int i = 0; i <= iTries; ++i) {
    PadsWorkSetTO(poSelf, oTT);
    const tLen n =
        poSelf->oPortCmds.SendRecv(&poSelf->oPortCmds, mb, 0, lLimit, kEFTPEnqCmd, ePCISEack);
    if (n != 0) return n;
  }
  return 0;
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

tBool PadsWorkRecv(ptPortSEtx poSelf, tPadsData* poPD, tPadsWorkTimeType oTT, tPadsPollFn fn,
                   void* pv) {
  if (poSelf == nullptr || poPD == nullptr) return 0;
  tPadsFork* const poPF = poPD->poPF;
  ptPortWork const w = &poSelf->oPortWork;
  bool fKeepStart = false;
  int64_t llStart = 0;
  for (;;) {
    // A cycle: wait for input, receive one message.
    poPD->oPWI = eEFTPwidNone;
    const tTicks P = PadsWorkSetTO(poSelf, oTT);
    if (!fKeepStart) llStart = MonotonicMs();
    fKeepStart = false;
    int64_t llNext = MonotonicMs();
    KIV_LOG(100, "[PadsWorkRecv] Try %d,%d,%d,%d,%d,%d,%d", 0, 1, 0, static_cast<int>(oTT),
            static_cast<int>(P), 0, static_cast<int>(llStart));

    for (;;) {
      if (poPF != nullptr && poPF->lMsg == 0) ForkTake(poPF);
      if ((w->FlowError(w, nullptr) & 0x140) == 0x140) {
        KIV_LOG(100, "[PadsWorkRecv] Flow detected.");
        break;
      }
      if (fn != nullptr && fn(pv, poPD) != 0) {
        KIV_LOG(150, "[PadsWorkRecv] wait given up");
        return 0;
      }
      const int64_t llNow = MonotonicMs();
      if (llNow - llStart > static_cast<int64_t>(P)) {
        KIV_LOG(100, "[PadsWorkRecv] Any is absend (%d,%d)", static_cast<int>(llStart),
                static_cast<int>(P));
        return 0;
      }
      if (poPF != nullptr && poPF->lMsg != 0 && llNow >= llNext) {
        KIV_LOG(100, "[PadsWorkRecv] [oUPWork] R:%lu", static_cast<unsigned long>(poPF->lMsg));
        if (P > kHoldMarginMs && llNow - llStart > static_cast<int64_t>(P - kHoldMarginMs)) {
          ForkHold(poPF, pv);
          llStart = MonotonicMs();
        }
        llNext = ForkSend(poSelf, poPF);
      }
      // The pause of a pass waits on the channel itself: input ends it at once, and a
      // terminal that has closed or hung up ends the whole wait, which nothing could end
      // otherwise but its period.
      const tTicks oPauseMs = MonotonicMs() - llStart >= kBusyPollMs ? 1 : 0;
      if (PortASICWaitIn(w, oPauseMs) < 0) {
        KIV_LOG(150, "[PadsWorkRecv] the terminal's channel has ended");
        return 0;
      }
    }

    // Input waits.
    if (poSelf->fUseAK) {
      KIV_LOG(100, "[PadsWorkRecv] Use Ack");
      tByte mb[kEnqReadMax + 3] = {};
      tPromptResult oPR = ePRnone;
      poSelf->oPortCmds.Recv(&poSelf->oPortCmds, mb, kEnqReadMax, kEFTPEnqCmd, 0, &oPR);
      PadsWorkSetTO(poSelf, ePWTTena);
      if ((oPR & ePRis) == 0) return 0;
      tByte b = 0;
      poSelf->oPortCmds.Send(&poSelf->oPortCmds, &b, 0, ePCISEack);
    } else {
      KIV_LOG(100, "[PadsWorkRecv] Not use Ack");
    }

    // The frame, three times at most: a byte where the EOT was awaited is the start of a
    // later frame, which replaces this one.
    tBool fRes = 0;
    tBool fEot = 0;
    tPadsWorkTimeType oCls = ePWTTdta;
    for (int iTry = 0; iTry < 3; ++iTry) {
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
      if (!(fRes && !fEot && w->iPreReaded != -1)) break;
    }
    w->iPreReaded = -1;
    KIV_LOG(100, "[PadsWorkRecv] TRes %d, %d, %d", static_cast<int>(fRes),
            static_cast<int>(poPD->oPWI), static_cast<int>(fEot));
    if (!fRes || !fEot) return 0;

    const int32_t iWire = EFTPWireId(poPD->oPWI);
    if (poSelf->fAck60 && (poPD->oPWI == eEFTPwidRespons || poPD->oPWI == eEFTPwidRespLast))
      ConfirmResult(poSelf, poPD);

    if (iWire == eEFTPwidRhldrq) {
      if (pv != nullptr) VMproxyIfBreak(pv, poPD);
      if (poPD->poSTout != nullptr) poPD->poSTout->Clear();
      continue;
    }
    if (iWire == eEFTPwidForkUni) {
      if (poPF != nullptr && poPF->oUPWork.IsReady() && poPD->poSTout != nullptr) {
        tString oBlock;
        GetText(*poPD->poSTout, abisFKuni, oBlock);
        PadsCapChannelRequest(oBlock);
        if (!oBlock.empty()) ForkPut(poPF, oBlock);
      }
      poPD->oPWI = eEFTPwidRhldrq;
      if (poPD->poSTout != nullptr) poPD->poSTout->Clear();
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
  if (poGSLog != nullptr && SLogger::ItIsMe(poGSLog, 0) && poGSLog->GetLevel() <= 150) {
    for (const tString& oEntry : oGLBase) KIV_LOG(300, "%s", PadsWorkLogLine(oEntry).c_str());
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

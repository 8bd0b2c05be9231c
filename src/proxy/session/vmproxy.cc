#include "proxy/session/vmproxy.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "log/slogger.h"
#include "proxy/devices/chancfg.h"
#include "units/chanfactory/chanfactory.h"
#include "units/eftp/header.h"
#include "units/eftp/logtext.h"
#include "proxy/session/waits.h"
#include "units/base/ticks.h"
#include "units/proc/pipe_frame.h"
#include "units/tree/abis.h"

const char kVMpErrNoRequest[] =
    "I8The inquiry from cash desk wasn't transferred during the allocated interval of time";
const char kVMpErrBadRequest[] = "I1Incorrect an inquiry format from cash desk";
const char kVMpErrBadSequence[] = "I4Incorrect sequence of inquiries from cash desk";
const char kVMpErrNotSent[] = "I5The inquiry from cash desk isn't transferred to the terminal";
const char kVMpErrNoAnswer[] = "I6The answer from the terminal isn't received";
const char kVMpErrBadAnswerSeq[] = "I7Incorrect sequence of answers";
const char kVMpErrBadAnswer[] = "I2Incorrect format of the answer from the card";
const char kVMpErrNoTerminal[] = "M1Communication with the terminal is not";

namespace {

constexpr int kPipeBlockMax = 16384;
// Room of a request as read: any block the pipe can carry, so that one too long for the port
// is refused (I1) instead of being dropped unseen while the request wait runs on.
constexpr int kRequestReadMax = static_cast<int>(kPipeFrameMaxData);
constexpr int kBreakBlockLen = 14;  // "33", the terminal id, "00"
// How long the poll of an answer wait waits for the rest of a block that has begun: a break
// request comes whole, and a block that never completes must not hold the terminal's answer
// up for the pipe's whole block time-out.
constexpr unsigned kBreakRestMs = 100;
constexpr int kWriteTries = 10;
// The request wait reads in slices, so that a block is taken as soon as it comes while the
// wait's end is still checked now and then.
constexpr unsigned kRequestSliceMs = 100;

bool GetText(const SqueezeT& oST, const char* pccPath, tString& oOut) {
  oOut.clear();
  const tDataType t = oST.GetData(oST.Find(pccPath), &oOut);
  return t == eDTpdata || t == eDTpempel;
}

// The terminal channel of a session: destroyed when the session ends, whichever way.
class ChannelHolder {
 public:
  ChannelHolder() = default;
  ~ChannelHolder() { Reset(); }
  ChannelHolder(const ChannelHolder&) = delete;
  ChannelHolder& operator=(const ChannelHolder&) = delete;
  IChannel** Slot() { return &poChan; }
  IChannel* Get() const { return poChan; }
  void Reset() { ChanellDestroy(&poChan); }

 private:
  IChannel* poChan = nullptr;
};

// "TM.TID" of a tree when it is a usable header id, else nothing.
bool TidOf(const SqueezeT& oST, tString& oTid) {
  return GetText(oST, abisTMtid, oTid) && !oTid.empty() && oTid.size() <= kEFTPTidLen;
}

}  // namespace

VMproxy::VMproxy(tString& oHome, tString& oParams, SqueezeT& oSTin, CSimpleIniA& oCfg) {
  std::memset(&oSEtx, 0, sizeof oSEtx);
  if (LoadCfg(oHome, oParams, oSTin, oCfg) >= 0) oStatus.store(1);
}

VMproxy::~VMproxy() { DoEnd(); }

int VMproxy::LoadCfg(tString& oHome, tString& /*oParams*/, SqueezeT& oSTin, CSimpleIniA& oCfg) {
  if (!ChanellCfg(oSTin, oCfg, 4, oCC, oHome)) return -1;
  const char* pccHandles = oCfg.GetValue("TILL", "UPIPH", nullptr);
  if (!oUP.Import(pccHandles)) {
    KIV_LOG(300, "[VMDev] [TILL] UPIPH=%s names no pipes to the cash desk",
            pccHandles != nullptr ? pccHandles : "");
    return -1;
  }
  return 0;
}

void VMproxy::operator()() {
  if (!BeginWork()) return;
  if (oDoD.poSTin != nullptr) DoMonoE(*oDoD.poSTin, oDoD.oDType, nullptr, nullptr, nullptr);
  EndWork();
}

tUNum VMproxy::Export(SqueezeT&, tUNum) { return oStatus.load(); }

tUNum VMproxy::MakeRetRes(SqueezeT&, tUNum, void*) { return 0; }

bool VMproxy::WriteOnce(const void* pvData, size_t lLen) {
  return oUP.WriteBlock(pvData, static_cast<int>(lLen), UnnamedPipes::eBTver0) ==
         static_cast<int>(lLen);
}

bool VMproxy::WriteTries(const void* pvData, size_t lLen) {
  for (int i = 0; i < kWriteTries; ++i) {
    if (WriteOnce(pvData, lLen)) return true;
    if (oUP.AtEof()) return false;
    SleepMS(1);
  }
  return false;
}

void VMproxy::WriteError(const char* pccErr, const tString* poTId) {
  const tString oData(pccErr);
  tString oMsg;
  if (EFTPMakeHeader(oMsg, eEFTPwidRubad, poTId, &oData) == 0) return;
  WriteTries(oMsg.data(), oMsg.size());
}

void VMproxy::WriteClosing(int oPE) {
  tEFTPWorkId oWId = eEFTPwidEndBad;
  if (oPE == ePEdone) oWId = eEFTPwidEndOk;
  if (oPE == ePEcancel) oWId = eEFTPwidCancel;
  if (oPE == ePEnoterm) WriteError(kVMpErrNoTerminal, nullptr);
  tString oMsg;
  if (EFTPMakeHeader(oMsg, oWId, nullptr, nullptr) != 0) WriteTries(oMsg.data(), oMsg.size());
}

bool VMproxy::SessionOver() const { return llSessionEndMs != 0 && MonotonicMs() > llSessionEndMs; }

int VMproxy::ReadRequest(char* pcBuf, int iMax) {
  const tTicks msWait = SessionWaits().msRequest;
  const int64_t llBeg = MonotonicMs();
  const time_t tBeg = time(nullptr);
  // Both clocks must agree that the wait is over: neither a jump of the wall clock nor a
  // stalled tick count can end it early.
  const long lWallSec = static_cast<long>(msWait / 1000) - 1;
  for (;;) {
    const int64_t llPassed = MonotonicMs() - llBeg;
    int64_t llSlice = static_cast<int64_t>(msWait) - llPassed;
    if (llSlice > kRequestSliceMs) llSlice = kRequestSliceMs;
    if (llSlice < 1) llSlice = 1;
    oUP.SetTimeouts(0, static_cast<unsigned>(llSlice));
    const int n = oUP.ReadBlock(pcBuf, iMax, UnnamedPipes::eBTver0);
    if (n > 0) return n;
    if (oUP.AtEof()) {
      KIV_LOG(300, "[VeltaM::Proxy] the cash desk has closed the pipe");
      return -1;
    }
    if (MonotonicMs() - llBeg > static_cast<int64_t>(msWait) &&
        static_cast<long>(time(nullptr) - tBeg) > lWallSec)
      return 0;
    if (SessionOver()) return 0;
  }
}

int VMproxy::IfBreak(tPadsData* poPD) {
  if (poPD == nullptr) return 0;
  if (EFTPWireId(poPD->oPWI) == eEFTPwidRhldrq) {
    tString oTid;
    if (poPD->poSTout != nullptr) TidOf(*poPD->poSTout, oTid);
    tString oMsg;
    if (EFTPMakeHeader(oMsg, eEFTPwidRhldrq, &oTid, nullptr) != 0)
      WriteTries(oMsg.data(), oMsg.size());
    return 0;
  }
  if (oSEtx.ParsCmd == nullptr) return 0;  // no port yet: a break has nowhere to go
  char mb[kBreakBlockLen];
  oUP.SetTimeouts(kBreakRestMs, 0);
  const int n = oUP.ReadBlock(mb, kBreakBlockLen, UnnamedPipes::eBTv0cb);
  oUP.SetTimeouts(0, 0);
  if (n != kBreakBlockLen) return 0;
  KIV_LOG(25, "[VeltaM::Proxy] in IfBreak recv any: %d", n);
  const tLen l = PadsCmdPaste(&oSEtx, reinterpret_cast<const tByte*>(mb), static_cast<tLen>(n));
  if (l == 0) return 0;
  SqueezeT oST(32, 512);
  tPadsData oBrk;
  oBrk.poSTout = &oST;
  oBrk.poSTin = &oST;
  if (!oSEtx.ParsCmd(&oSEtx, &oBrk, l, nullptr) || oBrk.oPWI != eEFTPwidBrkReq) return 0;
  const tBool fSent = PadsWorkSend(&oSEtx, &oBrk, ePWTTdta, nullptr, nullptr);
  KIV_LOG(100, "[VeltaM::Proxy] in IfBreak recv snd [%d]", static_cast<int>(fSent));
  return 0;
}

int VMproxyIfBreak(void* pvSelf, tPadsData* poPD) {
  if (pvSelf == nullptr) return 0;
  return static_cast<VMproxy*>(pvSelf)->IfBreak(poPD);
}

int VMproxyPoll(void* pvSelf, tPadsData* poPD) {
  VMproxy* poSelf = static_cast<VMproxy*>(pvSelf);
  if (poSelf == nullptr) return 0;
  if (poSelf->SessionOver()) {
    KIV_LOG(300, "[VeltaM::Proxy] the session has run out of its time");
    return 1;
  }
  if (poSelf->fBreakAllowed) poSelf->IfBreak(poPD);
  return 0;
}

tPadsWorkTimeType StateToTT(tEFTPStsId oSId, tEFTPWorkId oWIdCmd) {
  switch (oSId) {
    case eEFTPsidStart:
    case eEFTPsidS2:
    case eEFTPsidS2A:
    case eEFTPsidOnLine:
    case eEFTPsidDataRp:
    case eEFTPsidDataRs:
      return ePWTT30;
    case eEFTPsidCheque:
    case eEFTPsidDataRq:
    case eEFTPsidDataRi:
      return ePWTT10;
    default:
      return (oWIdCmd == eEFTPwidFinDay || oWIdCmd == eEFTPwidFinAmount) ? ePWTT30 : ePWTT10;
  }
}

tUNum VMproxy::DoMonoE(SqueezeT& oSTin, tUNum, tVMpPCallback fnCB, void* pvSome, IVMstd* poDev) {
  KIV_LOG(100, "[VeltaM] in DoMonoE");
  int oPE = ePEbroken;
  tEFTPStsId oSId = eEFTPsidStart;
  tEFTPWorkId oWIdCmd = eEFTPwidNone;
  ChannelHolder oChan;
  SqueezeT oSTio(32, 512);
  std::unique_ptr<tPadsFork> poPF;
  bool fDuzStarted = false;
  bool fHello = false;
  int iDir = eVMpPDnone;
  llSessionEndMs = MonotonicMs() + static_cast<int64_t>(SessionWaits().msSession);
  std::vector<char> vcBuf(kRequestReadMax);
  char* const pcBuf = vcBuf.data();
  tPadsData oPD;
  oPD.poSTout = &oSTio;

  // The DUZed service, when configured, runs on its own thread for the whole session.
  if (poDev != nullptr) {
    tString oUpi;
    if (poDev->Export(oSTio, 0) == 1 && GetText(oSTio, abisFKupi, oUpi)) {
      poPF.reset(new tPadsFork());
      poPF->lMsg = 0;
      poPF->oUPWork.Import(oUpi.c_str());
      GetText(oSTin, abisTMtid, poPF->oTId);
      if (static_cast<int32_t>(poDev->DoBegin(oSTin, 0, 1)) >= 0) {
        fDuzStarted = true;
      } else {
        KIV_LOG(300, "[VeltaM::Proxy] the DUZed device did not start; no service this session");
        poPF.reset();
      }
    }
    oSTio.Clear();
  }
  oPD.poPF = poPF.get();

  do {
    if (!ChanellCreate(oChan.Slot(), oCC)) {
      KIV_LOG(150, "[VeltaM::Proxy] !ChanellCreate");
      break;
    }
    KIV_LOG(150, "[VeltaM::Proxy] Type: %d", static_cast<int>(oCC.oCT));
    const bool fBare =
        oCC.oFmtS == "H" && (oCC.oCT == eCTtcpip || oCC.oCT == eCTtcpipssl || oCC.oCT == eCTppp);
    if (!PadsWorkInit(ePWDeftp, &oSEtx, oChan.Get(), fBare ? 0 : 1)) {
      KIV_LOG(150, "[VeltaM::Proxy] !PadsWorkInit");
      break;
    }
    oSEtx.fAck60 = oCC.fEftAck ? 1 : 0;
    if (oCC.oCT != eCTnull) iDir = eVMpPDwterm;
    if (!ChanellInit(oChan.Get(), oCC, nullptr)) {
      KIV_LOG(150, "[VeltaM::Proxy] !ChanellInit");
      oPE = ePEnoterm;
      break;
    }
    static const char kHello[] = "HELLO";
    WriteOnce(kHello, sizeof(kHello) - 1);
    fHello = true;
    oPE = ePEgoon;
  } while (false);

  while (oPE == ePEgoon) {
    if (SessionOver()) {
      KIV_LOG(300, "[VeltaM::Proxy] the session has run out of its time");
      WriteError(kVMpErrNoAnswer, nullptr);
      oPE = ePEbroken;
      break;
    }
    oPE = ePEcancel;
    oSTio.Clear();
    const int oSIO = EFTPStateIODo(oSId);
    if (oSIO == eEFTPsioNone) {
      KIV_LOG(300, "[VeltaM::Proxy] IODo( oSId ) == eEFTPsioNone");
      break;
    }
    tEFTPStsId oNew = eEFTPsidErr;
    int iL = 0;
    KIV_LOG(100, "[VeltaM::Proxy] StatusId [1]: %d", static_cast<int>(oSId));

    if (oSIO & eEFTPsioResvReq) {
      const int n = ReadRequest(pcBuf, kRequestReadMax);
      if (n <= 0) {
        WriteError(kVMpErrNoRequest, nullptr);
        KIV_LOG(300, "[VeltaM::Proxy] No any request with TO=1m!");
        oPE = ePEbroken;
        break;
      }
      // Only operations of class "1" get their results confirmed.
      if (oSEtx.fAck60 && pcBuf[0] != '1') oSEtx.fAck60 = 0;
      KIV_LOG(150, "[VeltaM::Proxy] Resv request msg");
      const tLen lPasted =
          PadsCmdPaste(&oSEtx, reinterpret_cast<const tByte*>(pcBuf), static_cast<tLen>(n));
      oPD.oPWI = eEFTPwidNone;
      tBool fParsed = 0;
      if (lPasted != 0) fParsed = oSEtx.ParsCmd(&oSEtx, &oPD, lPasted, nullptr);
      if (fParsed) oNew = EFTPActionToState(oSId, EFTPWIdToWGId(oPD.oPWI, oWIdCmd));
      if (lPasted == 0 || !fParsed || oNew == eEFTPsidErr) {
        if (lPasted == 0 || !fParsed) {
          WriteError(kVMpErrBadRequest, nullptr);
        } else {
          tString oTid;
          TidOf(oSTio, oTid);
          WriteError(kVMpErrBadSequence, &oTid);
        }
        KIV_LOG(150, "[VeltaM::Proxy] SendingMsgL: %d, ParsR: %d, NewSId: %d, oPD.oPWI: %X",
                static_cast<int>(lPasted), static_cast<int>(fParsed), static_cast<int>(oNew),
                static_cast<unsigned>(oPD.oPWI));
        break;
      }
    }

    // The end code of a step that fails: the state table's time-out transition.
    const tEFTPStsId oTimOut = EFTPActionToState(oSId, eEFTPwgidTimOut);
    if (oTimOut == eEFTPsidEnd) {
      oPE = ePEbroken;
    } else if (oTimOut == eEFTPsidFinal) {
      oPE = ePEdone;
    } else {
      KIV_LOG(300, "[VeltaM::Proxy] oPE == ePEcancel");
      oPE = ePEcancel;
      break;
    }

    if (oNew != eEFTPsidErr) oSId = oNew;
    KIV_LOG(100, "[VeltaM::Proxy] StatusId [2]: %d", static_cast<int>(oSId));

    if ((oSIO & eEFTPsioSendReq) && (oSIO & eEFTPsioResvReq)) {
      oPD.poSTin = &oSTio;
      const int oVerdict = fnCB != nullptr ? fnCB(static_cast<tVMpPDirect>(iDir | eVMpPDin), oSId,
                                                  oPD.oPWI, oSTio, pvSome)
                                           : eVMpPEanother;
      if (oVerdict & eVMpPEbreak) {
        if ((oVerdict & eVMpPEfinOK) == eVMpPEfinOK) oPE = ePEdone;
        KIV_LOG(150, "[VeltaM::Proxy] oVMpPE [1]: %d[%d]", oVerdict, oPE);
        break;
      }
      if (oVerdict & eVMpPEanother) {
        if (!PadsWorkSend(&oSEtx, &oPD, ePWTTdta, nullptr, nullptr)) {
          tString oTid;
          TidOf(oSTio, oTid);
          WriteError(kVMpErrNotSent, &oTid);
          KIV_LOG(150, "[VeltaM::Proxy] Not sended recived msg");
          break;
        }
        KIV_LOG(150, "[VeltaM::Proxy] Sended recived msg");
      }
    }

    if (oSId == eEFTPsidS1 && oWIdCmd == eEFTPwidNone) {
      oWIdCmd = oPD.oPWI;
      KIV_LOG(100, "[VeltaM::Proxy] oWIdCmd set to: %X", static_cast<unsigned>(oWIdCmd));
    }

    if (oSIO & eEFTPsioResvRes) {
      oSTio.Clear();
      const int oVerdict = fnCB != nullptr ? fnCB(static_cast<tVMpPDirect>(iDir | eVMpPDout), oSId,
                                                  oPD.oPWI, oSTio, pvSome)
                                           : eVMpPEanother;
      if (oVerdict & eVMpPEbreak) {
        if ((oVerdict & eVMpPEfinOK) == eVMpPEfinOK) oPE = ePEdone;
        KIV_LOG(150, "[VeltaM::Proxy] oVMpPE [2]: %d[%d]", oVerdict, oPE);
        break;
      }
      if (oVerdict & eVMpPEanother) {
        fBreakAllowed = EFTPActionToState(oSId, eEFTPwgidBreak) != eEFTPsidErr;
        const tBool fGot = PadsWorkRecv(&oSEtx, &oPD, StateToTT(oSId, oWIdCmd), VMproxyPoll, this);
        fBreakAllowed = false;
        if (!fGot) {
          WriteError(kVMpErrNoAnswer, nullptr);
          KIV_LOG(150, "[VeltaM::Proxy] Not recived msg");
          break;
        }
      }
      oPD.poSTin = &oSTio;
      // A day report's answers are judged from S2B, so its print lines lead to Cheque.
      if (oSId == eEFTPsidS1 && oWIdCmd == eEFTPwidRepDay) oSId = eEFTPsidS2B;
      const tEFTPWorkGId oGId = EFTPWIdToWGId(oPD.oPWI, oWIdCmd);
      KIV_LOG(150, "[VeltaM::Proxy] State GId: %d", static_cast<int>(oGId));
      oNew = EFTPActionToState(oSId, oGId);
      tLen lBuilt = 0;
      tLen lCopied = 0;
      if (oNew == eEFTPsidErr) {
        char mcErr[sizeof(kVMpErrBadAnswerSeq) + 16];
        std::snprintf(mcErr, sizeof mcErr, "%s{%X}", kVMpErrBadAnswerSeq,
                      static_cast<unsigned>(oPD.oPWI));
        tString oTid;
        TidOf(oSTio, oTid);
        WriteError(mcErr, &oTid);
      } else {
        lBuilt = oSEtx.MakeCmd(&oSEtx, &oPD);
        if (lBuilt != 0)
          lCopied = PadsCmdCopy(&oSEtx, reinterpret_cast<ptByte>(pcBuf), kPipeBlockMax, lBuilt);
        if (lCopied == 0) WriteError(kVMpErrBadAnswer, nullptr);
      }
      if (oNew == eEFTPsidErr || lCopied == 0) {
        KIV_LOG(150, "[VeltaM::Proxy] NewSId: %d, RecivedMsgL: %d, ParsR: %d, oPD.oPWI: %X",
                static_cast<int>(oNew), static_cast<int>(lBuilt), static_cast<int>(lCopied),
                static_cast<unsigned>(oPD.oPWI));
        break;
      }
      iL = static_cast<int>(lCopied);
      // A terminal that refuses the first request ends the session as done.
      if (EFTPWireId(oPD.oPWI) == eEFTPwidRubad && oSId == eEFTPsidS1 && (oSIO & eEFTPsioSendRes) &&
          oNew == eEFTPsidEnd)
        oNew = eEFTPsidFinal;
    }

    if (oSIO & eEFTPsioSendRes) {
      if (iL == 0) {
        KIV_LOG(300, "[VeltaM::Proxy] (oSIO & eEFTPsioSendRes) && !iL");
        break;
      }
      WriteOnce(pcBuf, static_cast<size_t>(iL));
    }

    if (oNew != eEFTPsidErr) oSId = oNew;
    KIV_LOG(100, "[VeltaM::Proxy] StatusId [3]: %d", static_cast<int>(oSId));
    oPE = ePEgoon;
    if (oSId == eEFTPsidFinal) oPE = ePEdone;
  }

  if (!fHello) {
    static const char kHello[] = "HELLO";
    WriteOnce(kHello, sizeof(kHello) - 1);
  }
  oChan.Reset();
  WriteClosing(oPE);
  if (poPF) poPF.reset();
  if (fDuzStarted) poDev->DoEnd();
  llSessionEndMs = 0;
  return oStatus.load();
}

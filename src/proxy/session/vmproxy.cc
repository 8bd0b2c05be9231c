#include "proxy/session/vmproxy.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "log/slogger.h"
#include "proxy/devices/chancfg.h"
#include "units/chanfactory/chanfactory.h"
#include "units/eftp/header.h"
#include "units/eftp/logtext.h"
#include "units/base/ticks.h"
#include "units/proc/pipe_frame.h"
#include "units/tree/abis.h"
#include "units/tree/tree_text.h"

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
// The wall clock counts whole seconds less than the request wait: a second is the grain the
// wait has always been checked with by that clock.
constexpr tTicks kRequestWallSlackMs = 1000;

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
  return TreeGetText(oST, abisTMtid, oTid) && !oTid.empty() && oTid.size() <= kEFTPTidLen;
}

}  // namespace

// The state of one session, shared by its steps.
struct VMproxy::tRun {
  tRun(tVMpPCallback fn, void* pv)
      : fnCB(fn), pvSome(pv), vcBuf(new char[static_cast<size_t>(kRequestReadMax)]) {
    oPD.poSTout = &oSTio;
  }

  tVMpPCallback fnCB;
  void* pvSome;
  tEFTPStsId oSId = eEFTPsidStart;
  tEFTPWorkId oWIdCmd = eEFTPwidNone;  // the operation: the request that led to S1
  tEFTPStsId oNew = eEFTPsidErr;       // the state the current step leads to
  int iAnswerLen = 0;                  // the answer of the current step waiting in vcBuf
  int iDir = eVMpPDnone;
  bool fHello = false;
  ChannelHolder oChan;
  SqueezeT oSTio{32, 512};
  // Not cleared: only what a read or a copy put there is used, and clearing 64 KiB made the
  // kernel supply every page of it at each start.
  std::unique_ptr<char[]> vcBuf;
  tPadsData oPD;
  // The DUZed service: its device (started) and the fork stream that owns its buffers.
  IVMstd* poDuz = nullptr;
  std::unique_ptr<tPadsFork> poPF;
};

VMproxy::VMproxy(tString& oHome, tString& oParams, SqueezeT& oSTin, CSimpleIniA& oCfg) {
  std::memset(&oSEtx, 0, sizeof oSEtx);
  if (LoadCfg(oHome, oParams, oSTin, oCfg) >= 0) oStatus.store(1);
}

VMproxy::~VMproxy() { DoEnd(); }

int VMproxy::LoadCfg(tString& oHome, tString& /*oParams*/, SqueezeT& oSTin, CSimpleIniA& oCfg) {
  if (!ChanellCfg(oSTin, oCfg, 4, oCC, oHome)) return -1;
  const char* pccHandles = oCfg.GetValue("TILL", "UPIPH", nullptr);
  if (!oUP.Import(pccHandles)) {
    KIV_LOG(kLogError, "[VMDev] [TILL] UPIPH=%s names no pipes to the cash desk",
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
  const tTicks msWait = oWaits.msRequest;
  const int64_t llBeg = MonotonicMs();
  const TwoClockWait oWait(msWait, msWait > kRequestWallSlackMs ? msWait - kRequestWallSlackMs : 0);
  for (;;) {
    const int64_t llPassed = MonotonicMs() - llBeg;
    int64_t llSlice = static_cast<int64_t>(msWait) - llPassed;
    if (llSlice > kRequestSliceMs) llSlice = kRequestSliceMs;
    if (llSlice < 1) llSlice = 1;
    oUP.SetTimeouts(0, static_cast<unsigned>(llSlice));
    const int n = oUP.ReadBlock(pcBuf, iMax, UnnamedPipes::eBTver0);
    if (n > 0) return n;
    if (oUP.AtEof()) {
      KIV_LOG(kLogError, "[VeltaM::Proxy] the cash desk has closed the pipe");
      return -1;
    }
    if (oWait.Over()) return 0;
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
  KIV_LOG(kLogSocket, "[VeltaM::Proxy] in IfBreak recv any: %d", n);
  const tLen l = PadsCmdPaste(&oSEtx, reinterpret_cast<const tByte*>(mb), static_cast<tLen>(n));
  if (l == 0) return 0;
  SqueezeT oST(32, 512);
  tPadsData oBrk;
  oBrk.poSTout = &oST;
  oBrk.poSTin = &oST;
  if (!oSEtx.ParsCmd(&oSEtx, &oBrk, l, nullptr) || oBrk.oPWI != eEFTPwidBrkReq) return 0;
  const tBool fSent = PadsWorkSend(&oSEtx, &oBrk, ePWTTdta, nullptr, nullptr);
  KIV_LOG(kLogDetail, "[VeltaM::Proxy] in IfBreak recv snd [%d]", static_cast<int>(fSent));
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
    KIV_LOG(kLogError, "[VeltaM::Proxy] the session has run out of its time");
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
  KIV_LOG(kLogDetail, "[VeltaM] in DoMonoE");
  tRun r(fnCB, pvSome);
  llSessionEndMs = MonotonicMs() + static_cast<int64_t>(oWaits.msSession);
  StartDuzed(r, oSTin, poDev);
  tVMpPEnd oPE = Start(r);
  while (oPE == ePEgoon) oPE = Step(r);
  Close(r, oPE);
  llSessionEndMs = 0;
  return oStatus.load();
}

void VMproxy::StartDuzed(tRun& r, SqueezeT& oSTin, IVMstd* poDev) {
  if (poDev == nullptr) return;
  // The DUZed service, when configured, runs on its own thread for the whole session.
  tString oUpi;
  if (poDev->Export(r.oSTio, 0) == 1 && TreeGetText(r.oSTio, abisFKupi, oUpi)) {
    r.poPF.reset(new tPadsFork());
    r.poPF->lMsg = 0;
    r.poPF->oUPWork.Import(oUpi.c_str());
    TreeGetText(oSTin, abisTMtid, r.poPF->oTId);
    poDev->SetBlockBuffers(&r.poPF->pipeRW2, &r.poPF->pipeRW1);
    if (static_cast<int32_t>(poDev->DoBegin(oSTin, 0, 1)) >= 0) {
      r.poDuz = poDev;
    } else {
      KIV_LOG(kLogError, "[VeltaM::Proxy] the DUZed device did not start; no service this session");
      poDev->SetBlockBuffers(nullptr, nullptr);
      r.poPF.reset();
    }
  }
  r.oSTio.Clear();
  r.oPD.poPF = r.poPF.get();
}

tVMpPEnd VMproxy::Start(tRun& r) {
  if (!ChanellCreate(r.oChan.Slot(), oCC)) {
    KIV_LOG(kLogNormal, "[VeltaM::Proxy] !ChanellCreate");
    return ePEbroken;
  }
  KIV_LOG(kLogNormal, "[VeltaM::Proxy] Type: %d", static_cast<int>(oCC.oCT));
  const bool fBare =
      oCC.oFmtS == "H" && (oCC.oCT == eCTtcpip || oCC.oCT == eCTtcpipssl || oCC.oCT == eCTppp);
  if (!PadsWorkInit(ePWDeftp, &oSEtx, r.oChan.Get(), fBare ? 0 : 1)) {
    KIV_LOG(kLogNormal, "[VeltaM::Proxy] !PadsWorkInit");
    return ePEbroken;
  }
  oSEtx.fAck60 = oCC.fEftAck ? 1 : 0;
  if (oCC.oCT != eCTnull) r.iDir = eVMpPDwterm;
  if (!ChanellInit(r.oChan.Get(), oCC, nullptr)) {
    KIV_LOG(kLogNormal, "[VeltaM::Proxy] !ChanellInit");
    return ePEnoterm;
  }
  WriteOnce(kEFTPHello, kEFTPHelloLen);
  r.fHello = true;
  return ePEgoon;
}

tVMpPEnd VMproxy::Step(tRun& r) {
  if (SessionOver()) {
    KIV_LOG(kLogError, "[VeltaM::Proxy] the session has run out of its time");
    WriteError(kVMpErrNoAnswer, nullptr);
    return ePEbroken;
  }
  r.oSTio.Clear();
  const int oSIO = EFTPStateIODo(r.oSId);
  if (oSIO == eEFTPsioNone) {
    KIV_LOG(kLogError, "[VeltaM::Proxy] IODo( oSId ) == eEFTPsioNone");
    return ePEcancel;
  }
  r.oNew = eEFTPsidErr;
  r.iAnswerLen = 0;
  KIV_LOG(kLogDetail, "[VeltaM::Proxy] StatusId [1]: %d", static_cast<int>(r.oSId));

  if (oSIO & eEFTPsioResvReq) {
    const tVMpPEnd oPE = TakeRequest(r);
    if (oPE != ePEgoon) return oPE;
  }

  // The end of a later step that fails: the state table's time-out transition.
  tVMpPEnd oFail = ePEcancel;
  switch (EFTPActionToState(r.oSId, eEFTPwgidTimOut)) {
    case eEFTPsidEnd:
      oFail = ePEbroken;
      break;
    case eEFTPsidFinal:
      oFail = ePEdone;
      break;
    default:
      KIV_LOG(kLogError, "[VeltaM::Proxy] oPE == ePEcancel");
      return ePEcancel;
  }

  if (r.oNew != eEFTPsidErr) r.oSId = r.oNew;
  KIV_LOG(kLogDetail, "[VeltaM::Proxy] StatusId [2]: %d", static_cast<int>(r.oSId));

  if ((oSIO & eEFTPsioSendReq) && (oSIO & eEFTPsioResvReq)) {
    const tVMpPEnd oPE = SendRequest(r, oFail);
    if (oPE != ePEgoon) return oPE;
  }

  if (r.oSId == eEFTPsidS1 && r.oWIdCmd == eEFTPwidNone) {
    r.oWIdCmd = r.oPD.oPWI;
    KIV_LOG(kLogDetail, "[VeltaM::Proxy] oWIdCmd set to: %X", static_cast<unsigned>(r.oWIdCmd));
  }

  // From the terminal's message (acknowledged to it as it comes in) until it is with the cash
  // desk, no log line waits: a proxy ended meanwhile would lose an answer the terminal counts
  // as delivered.
  SLogger::NoWaitSpan oAnswerSpan;
  if (oSIO & eEFTPsioResvRes) {
    const tVMpPEnd oPE = TakeAnswer(r, oSIO, oFail, &oAnswerSpan);
    if (oPE != ePEgoon) return oPE;
  }

  if (oSIO & eEFTPsioSendRes) {
    if (r.iAnswerLen == 0) {
      KIV_LOG(kLogError, "[VeltaM::Proxy] (oSIO & eEFTPsioSendRes) && !iL");
      return oFail;
    }
    WriteOnce(r.vcBuf.get(), static_cast<size_t>(r.iAnswerLen));
  }
  oAnswerSpan.Close();

  if (r.oNew != eEFTPsidErr) r.oSId = r.oNew;
  KIV_LOG(kLogDetail, "[VeltaM::Proxy] StatusId [3]: %d", static_cast<int>(r.oSId));
  return r.oSId == eEFTPsidFinal ? ePEdone : ePEgoon;
}

tVMpPEnd VMproxy::TakeRequest(tRun& r) {
  char* const pcBuf = r.vcBuf.get();
  const int n = ReadRequest(pcBuf, kRequestReadMax);
  if (n <= 0) {
    WriteError(kVMpErrNoRequest, nullptr);
    KIV_LOG(kLogError, "[VeltaM::Proxy] No any request with TO=1m!");
    return ePEbroken;
  }
  // Only operations of class "1" get their results confirmed.
  if (oSEtx.fAck60 && pcBuf[0] != '1') oSEtx.fAck60 = 0;
  KIV_LOG(kLogNormal, "[VeltaM::Proxy] Resv request msg");
  const tLen lPasted =
      PadsCmdPaste(&oSEtx, reinterpret_cast<const tByte*>(pcBuf), static_cast<tLen>(n));
  r.oPD.oPWI = eEFTPwidNone;
  tBool fParsed = 0;
  if (lPasted != 0) fParsed = oSEtx.ParsCmd(&oSEtx, &r.oPD, lPasted, nullptr);
  if (fParsed) r.oNew = EFTPActionToState(r.oSId, EFTPWIdToWGId(r.oPD.oPWI, r.oWIdCmd));
  if (lPasted != 0 && fParsed && r.oNew != eEFTPsidErr) return ePEgoon;
  if (lPasted == 0 || !fParsed) {
    WriteError(kVMpErrBadRequest, nullptr);
  } else {
    tString oTid;
    TidOf(r.oSTio, oTid);
    WriteError(kVMpErrBadSequence, &oTid);
  }
  KIV_LOG(kLogNormal, "[VeltaM::Proxy] SendingMsgL: %d, ParsR: %d, NewSId: %d, oPD.oPWI: %X",
          static_cast<int>(lPasted), static_cast<int>(fParsed), static_cast<int>(r.oNew),
          static_cast<unsigned>(r.oPD.oPWI));
  return ePEcancel;
}

int VMproxy::AskCallback(tRun& r, int iWay) {
  if (r.fnCB == nullptr) return eVMpPEanother;
  return r.fnCB(static_cast<tVMpPDirect>(r.iDir | iWay), r.oSId, r.oPD.oPWI, r.oSTio, r.pvSome);
}

tVMpPEnd VMproxy::BrokenOff(int oVerdict, tVMpPEnd oFail, int iStep) {
  const tVMpPEnd oPE = (oVerdict & eVMpPEfinOK) == eVMpPEfinOK ? ePEdone : oFail;
  KIV_LOG(kLogNormal, "[VeltaM::Proxy] oVMpPE [%d]: %d[%d]", iStep, oVerdict,
          static_cast<int>(oPE));
  return oPE;
}

tVMpPEnd VMproxy::SendRequest(tRun& r, tVMpPEnd oFail) {
  r.oPD.poSTin = &r.oSTio;
  const int oVerdict = AskCallback(r, eVMpPDin);
  if (oVerdict & eVMpPEbreak) return BrokenOff(oVerdict, oFail, 1);
  if (oVerdict & eVMpPEanother) {
    if (!PadsWorkSend(&oSEtx, &r.oPD, ePWTTdta, nullptr, nullptr)) {
      tString oTid;
      TidOf(r.oSTio, oTid);
      WriteError(kVMpErrNotSent, &oTid);
      KIV_LOG(kLogNormal, "[VeltaM::Proxy] Not sended recived msg");
      return oFail;
    }
    KIV_LOG(kLogNormal, "[VeltaM::Proxy] Sended recived msg");
  }
  return ePEgoon;
}

tVMpPEnd VMproxy::TakeAnswer(tRun& r, int oSIO, tVMpPEnd oFail, SLogger::NoWaitSpan* poSpan) {
  r.oSTio.Clear();
  const int oVerdict = AskCallback(r, eVMpPDout);
  if (oVerdict & eVMpPEbreak) return BrokenOff(oVerdict, oFail, 2);
  if (oVerdict & eVMpPEanother) {
    fBreakAllowed = EFTPActionToState(r.oSId, eEFTPwgidBreak) != eEFTPsidErr;
    tPadsSession oSes;
    oSes.oWaits = oWaits;
    oSes.fnPoll = VMproxyPoll;
    oSes.fnHold = VMproxyIfBreak;
    oSes.pv = this;
    oSes.poAnswerSpan = poSpan;
    const tBool fGot = PadsWorkRecv(&oSEtx, &r.oPD, StateToTT(r.oSId, r.oWIdCmd), oSes);
    fBreakAllowed = false;
    if (!fGot) {
      WriteError(kVMpErrNoAnswer, nullptr);
      KIV_LOG(kLogNormal, "[VeltaM::Proxy] Not recived msg");
      return oFail;
    }
  }
  r.oPD.poSTin = &r.oSTio;
  // A day report's answers are judged from S2B, so its print lines lead to Cheque.
  if (r.oSId == eEFTPsidS1 && r.oWIdCmd == eEFTPwidRepDay) r.oSId = eEFTPsidS2B;
  const tEFTPWorkGId oGId = EFTPWIdToWGId(r.oPD.oPWI, r.oWIdCmd);
  KIV_LOG(kLogNormal, "[VeltaM::Proxy] State GId: %d", static_cast<int>(oGId));
  r.oNew = EFTPActionToState(r.oSId, oGId);
  tLen lBuilt = 0;
  tLen lCopied = 0;
  if (r.oNew == eEFTPsidErr) {
    char mcErr[sizeof(kVMpErrBadAnswerSeq) + 16];
    std::snprintf(mcErr, sizeof mcErr, "%s{%X}", kVMpErrBadAnswerSeq,
                  static_cast<unsigned>(r.oPD.oPWI));
    tString oTid;
    TidOf(r.oSTio, oTid);
    WriteError(mcErr, &oTid);
  } else {
    lBuilt = oSEtx.MakeCmd(&oSEtx, &r.oPD);
    if (lBuilt != 0)
      lCopied = PadsCmdCopy(&oSEtx, reinterpret_cast<ptByte>(r.vcBuf.get()), kMsgBufLen, lBuilt);
    if (lCopied == 0) WriteError(kVMpErrBadAnswer, nullptr);
  }
  if (r.oNew == eEFTPsidErr || lCopied == 0) {
    KIV_LOG(kLogNormal, "[VeltaM::Proxy] NewSId: %d, RecivedMsgL: %d, ParsR: %d, oPD.oPWI: %X",
            static_cast<int>(r.oNew), static_cast<int>(lBuilt), static_cast<int>(lCopied),
            static_cast<unsigned>(r.oPD.oPWI));
    return oFail;
  }
  r.iAnswerLen = static_cast<int>(lCopied);
  // A terminal that refuses the first request ends the session as done.
  if (EFTPWireId(r.oPD.oPWI) == eEFTPwidRubad && r.oSId == eEFTPsidS1 &&
      (oSIO & eEFTPsioSendRes) && r.oNew == eEFTPsidEnd)
    r.oNew = eEFTPsidFinal;
  return ePEgoon;
}

void VMproxy::Close(tRun& r, tVMpPEnd oPE) {
  if (!r.fHello) WriteOnce(kEFTPHello, kEFTPHelloLen);
  r.oChan.Reset();
  WriteClosing(oPE);
  // The device's thread uses the fork stream's buffers until it has stopped.
  if (r.poDuz != nullptr) {
    r.poDuz->DoEnd();
    r.poDuz->SetBlockBuffers(nullptr, nullptr);
  }
  r.oPD.poPF = nullptr;
  r.poPF.reset();
}

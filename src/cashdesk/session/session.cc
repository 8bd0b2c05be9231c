#include "cashdesk/session/session.h"

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>

#include "cashdesk/logmask/log_mask.h"
#include "cashdesk/results/results.h"
#include "cashdesk/session/setup_bound.h"
#include "log/slogger.h"
#include "units/eftp/header.h"
#include "units/base/terminal_id.h"
#include "units/base/ticks.h"
#include "units/files/file_io.h"
#include "units/files/paths.h"
#include "units/ini/ini_load.h"

namespace {

constexpr size_t kBufLen = kMsgBufLen;  // a pipe block, and the cash desk's answer buffer
constexpr size_t kHdr = kEFTPHeaderLen;
constexpr size_t kPrintLinesShown = 8;  // print lines of an end of day kept in the log
// Blocks read and discarded at most in one go: more than a pipe can hold.
constexpr int kMaxDiscardedBlocks = 8192;

// The live sessions: a handle is checked against this set before it is used, so a stale or
// made-up pointer is never dereferenced.
std::mutex& LiveLock() {
  static std::mutex oLock;
  return oLock;
}
std::set<const void*>& LiveSet() {
  static std::set<const void*> oLive;
  return oLive;
}

bool LogLive() { return poGSLog != nullptr && SLogger::ItIsMe(poGSLog, 0); }

bool Is(tEFTPWorkId oWId, tEFTPWorkId oWire) { return EFTPWireId(oWId) == oWire; }


}  // namespace

// ---------------------------------------------------------------------------- session

tVeltaSOptions VeltaSMan::DefaultOptions() { return tVeltaSOptions(); }

VeltaSMan::VeltaSMan(const char* szConfigPath, const tVeltaSOptions& oOptions)
    : pvSelfForCheck(this), oWaits(oOptions.oWaits) {
  oIPath = (szConfigPath != nullptr && *szConfigPath != '\0')
               ? tString("\"") + szConfigPath + "\""
               : tString("-");
  oOwnDir = oOptions.oOwnDir;
  fOwnDirGiven = !oOwnDir.empty();
  if (!fOwnDirGiven) DetectLocDir("[VeltaS]", oOwnDir, nullptr);
  oLDir = oOwnDir;
  ConvertLocToHome(oLDir);

  CSimpleIniA oGlob;
  tString oLevel = "M";
  const tString oGlobPath = oLDir + "veltamgl.cfg";
  int iGlobErr = 0;
  const SI_Error iGlob = IniLoadFile(oGlob, oGlobPath.c_str(), &iGlobErr);
  if (iGlob < 0) {
    // The log is named in this file: nothing of this session can be logged.
    const std::string oWhy = IniLoadFailure(iGlob, iGlobErr);
    SLogger::AppendToFLog(nullptr,
                          "[VeltaS] %s cannot be read (%s): nothing is logged and the "
                          "defaults hold",
                          oGlobPath.c_str(), oWhy.c_str());
  } else {
    const char* pccLevel = oGlob.GetValue("ENV", "LOGLEVEL", "M");
    if (pccLevel != nullptr && *pccLevel != '\0') oLevel = pccLevel;
    EftAck = oGlob.GetBoolValue("PROXY", "EFTACK", false);
    lCP = oGlob.GetLongValue("TILL", "CP", 1251);
    fCanBreak = oGlob.GetBoolValue("TILL", "BREAK", false);
    fOldRet = oGlob.GetBoolValue("TILL", "OLDRET", false);
  }
  LogPL = oLevel.find('P') != tString::npos;
  SLogger::PutGlobLogLevel(oLevel[0]);
  if (LogLive()) SLogger::SetGlobLogLevel(poGSLog);

  oCfg.Reset();
  const tString oPausePath = oLDir + "eftpos.cfg";
  int iPauseErr = 0;
  const SI_Error iPause = IniLoadFile(oCfg, oPausePath.c_str(), &iPauseErr);
  if (IniNotRegular(iPause, iPauseErr)) {
    KIV_LOG(kLogError, "[VeltaS] %s cannot be read (%s): the default pauses hold",
            oPausePath.c_str(), IniLoadFailure(iPause, iPauseErr).c_str());
  }
  oTOmg.GetCommonTO(&oCfg);

  oVSGD.oTimDms = oWaits.ulLaunchMs;
  oVSGD.oEndMs = oWaits.ulProxyEndMs;
  oVSGD.oUnpackMs = oWaits.ulUnpackMs;
  oVSGD.oTrialMs = oWaits.ulTrialMs;
  oVSGD.oInstallMs = oWaits.ulInstallMs;
  oVSGD.oCIdWaitMs = oWaits.ulTerminalLockMs;
  oVSGD.oHandOverMs = oWaits.ulHandOverMs;
  // Every wait below polls: a read gives up after a slice without a block (PollSlice), and
  // wakes at once when one comes or the proxy's end of the pipe closes.
  oUP.SetTimeouts(0, kIdlePollMs);

  std::lock_guard<std::mutex> oHold(LiveLock());
  LiveSet().insert(this);
}

VeltaSMan::~VeltaSMan() {
  {
    std::lock_guard<std::mutex> oHold(LiveLock());
    LiveSet().erase(this);
  }
  pvSelfForCheck = nullptr;
  // Our write end goes first: the proxy learns at once that the cash desk has gone. What it
  // still writes while it ends is read, so that it never blocks on a full pipe, and logged.
  // In a forked copy of the cash desk these are only its copies of the ends: the starter's
  // stay open, and the proxy goes on with it.
  oUP.CloseWrite();
  AwaitProxyEnd();
  oUP.Close();
  oPendReq.clear();
}

bool VeltaSMan::ItIsMe(void* pvSelf) {
  bool fLive = false;
  if (pvSelf != nullptr) {
    std::lock_guard<std::mutex> oHold(LiveLock());
    fLive = LiveSet().count(pvSelf) != 0 &&
            static_cast<VeltaSMan*>(pvSelf)->pvSelfForCheck == pvSelf;
  }
  if (!fLive) SLogger::AppendToFLog(nullptr, "Addr %p - is not (VeltaSMan*)", pvSelf);
  return fLive;
}

bool VeltaSMan::DeferDestroy() {
  if (iIn == 0) return false;
  {
    std::lock_guard<std::mutex> oHold(LiveLock());
    LiveSet().erase(this);
  }
  fDestroyPending = true;
  return true;
}

int VeltaSMan::Step(char* pchInBuffer, char* pchOutBuffer, FUN_IDLE pfIdle, void* pvData) {
  if (!fCanBreak && pfIdle != nullptr) {
    KIV_LOG(kLogDetail, "[eftp_do] block break func");
    pfIdle = nullptr;
  }
  if (++iIn != 1) return Finish(pchOutBuffer, eEFTEinuse, false);

  tEFTPWorkId oWId = eEFTPwidStub;
  tString oReqId;
  int iDataLen = 0;
  size_t lIn = 0;
  if (pchInBuffer != nullptr) {
    EFTePars(pchInBuffer, oWId, oReqId, &iDataLen);
    lIn = kHdr + static_cast<size_t>(iDataLen);
  }

  if (Running() && pchInBuffer != nullptr && oReqId == oId && (fGivenUp || fLateWait)) {
    // The operation was given up on: this request must not go down the old pipe, where the
    // old operation's answers would meet it. Answers waiting there are the old operation's, to
    // be collected: the request is refused. Otherwise the request starts a new operation
    // (refused by the pause or for its length, it changes nothing, an earlier "XP" included),
    // once the old proxy has been ended and has added nothing before its end.
    bool fWaits = AnswersWaitFromBefore();
    if (!fWaits) {
      if (oTOmg.Refuses()) return RefuseWithinPause(oReqId, pchOutBuffer);
      if (lIn > kBufLen) return Finish(pchOutBuffer, eEFTEwrparams, true);
      fWaits = !EndGivenUpOperation();
    }
    if (fWaits) {
      fLateWait = true;
      KIV_LOG(kLogNormal, "[VeltaS] Request refused: the operation before has answers waiting");
      return Finish(pchOutBuffer, eEFTElatewait, true);
    }
  }

  if (!Running()) {
    if (pchInBuffer == nullptr) return Finish(pchOutBuffer, eEFTEwrparams, true);
    LogBaseClear(&oPLlog);
    oWIdLst = oWId;
    if (oTOmg.Refuses()) return RefuseWithinPause(oReqId, pchOutBuffer);
    // The id names a lock file and goes on the proxy's command line.
    if (!IsValidTerminalId(oReqId.data(), oReqId.size()) || lIn > kBufLen) {
      KIV_LOG(kLogNormal, "[VeltaS] Request refused: terminal id '%s', length %zu",
              EFTLogShow(oReqId.data(), oReqId.size()).c_str(), lIn);
      return Finish(pchOutBuffer, eEFTEwrparams, true);
    }
    oTOmg.GetLocalTO(&oCfg, oWId);
    KIV_LOG(kLogNormal, "[VeltaS] %s: %ld, %ld", oTOmg.oNameT.c_str(), oTOmg.lReqTOlimWok,
            oTOmg.lReqTOlimWbad);
  } else if (pchInBuffer != nullptr && oReqId != oId) {
    return Finish(pchOutBuffer, eEFTEbusy, true);
  } else if (lIn > kBufLen) {
    return Finish(pchOutBuffer, eEFTEwrparams, true);
  } else if (pchInBuffer != nullptr && fHelloPending) {
    // The proxy has read nothing yet: this request replaces the one waiting for its "HELLO"
    // and is the operation's request from now on.
    oWIdLst = oWId;
    oTOmg.GetLocalTO(&oCfg, oWId);
    KIV_LOG(kLogNormal, "[VeltaS] %s: %ld, %ld", oTOmg.oNameT.c_str(), oTOmg.lReqTOlimWok,
            oTOmg.lReqTOlimWbad);
  }

  if (!Running()) {
    oId = oReqId;
    const int iStarted = Start();
    if (iStarted != eEFTEnone) return Finish(pchOutBuffer, iStarted, true);
  }
  return Finish(pchOutBuffer, Continue(pchInBuffer, lIn, pchOutBuffer, pfIdle, pvData), true);
}

int VeltaSMan::RefuseWithinPause(const tString& oReqId, char* pchOutBuffer) {
  if (pchOutBuffer != nullptr) {
    tString oData = "I3Timeout violation between inquiries from cash desk";
    tString oMsg;
    EFTPMakeHeader(oMsg, eEFTPwidRubad, &oReqId, &oData);
    std::memcpy(pchOutBuffer, oMsg.data(), oMsg.size());
    pchOutBuffer[oMsg.size()] = '\0';
  }
  KIV_LOG(kLogNormal, "[VeltaS] Not excerpt REQTO==%ld!", oTOmg.lReqTOlimW);
  --iIn;
  KIV_LOG(kLogDetail, "[eftp_do] skip: %d", static_cast<int>(eEFTEfiner));
  tEFTRetView oView{&oId, lCP, fOldRet};
  return changeRet(&oView, pchOutBuffer, (oSts << 16) | eEFTEfiner);
}

bool VeltaSMan::AnswersWaitFromBefore() const {
  const size_t lUnread = oUP.Unread();
  if (lUnread == 0) return false;
  KIV_LOG(kLogNormal, "[VeltaS] The operation before has %zu bytes of answers waiting: it "
          "goes on", lUnread);
  return true;
}

bool VeltaSMan::EndGivenUpOperation() {
  KIV_LOG(kLogNormal, "[VeltaS] No answer came: a new request ends the operation before");
  EndProxyNow(&oVSGD);
  // Ended and reaped, it has put all it wrote into the pipe: a whole block or none of it.
  if (AnswersWaitFromBefore()) return false;
  EndOperation(false);
  return true;
}

int VeltaSMan::Start() {
  const bool fOpen = oUP.Open();
  KIV_LOG(kLogDetail, "[VeltaS] Open UP: %d", fOpen ? 1 : 0);
  if (!fOpen) return eEFTEupip;
  tSetUpWaits oSetUp;
  oSetUp.ulConnectMs = oWaits.ulConnectMs;
  oSetUp.ulMarginMs = oWaits.ulSetUpMarginMs;
  ulSetUpMs = ProxySetUpBoundMs(oLDir, oId, oSetUp);
  // The bare tag makes the launcher take the library's own directory, as this session did.
  tString oTag = fOwnDirGiven ? oOwnDir + "[MonoS]" : tString("[MonoS]");
  tString oHandle = oUP.Export();
  char* argv[] = {&oTag[0], &oHandle[0], &oIPath[0], &oId[0], nullptr};
  const int iLaunched = MonoS(4, argv, &oVSGD);
  // The child's ends are the child's now: without them here, its end shows as end of file.
  oUP.CloseExt();
  if (!Running()) {
    oUP.Close();
    return iLaunched == kLaunchTerminalBusy ? eEFTEtidbusy : eEFTEvmabs;
  }
  fHelloPending = true;
  fHelloRanOut = false;
  llSetUpEndMs = MonotonicMs() + static_cast<int64_t>(ulSetUpMs);
  KIV_LOG(kLogDetail, "[VeltaS] HELLO awaited at least %llu ms, and %llu ms as its terminal "
          "channel's set-up may take", static_cast<unsigned long long>(oWaits.ulHelloMs),
          static_cast<unsigned long long>(ulSetUpMs));
  return eEFTEnone;
}

int VeltaSMan::Continue(const char* pcIn, size_t lIn, char* pchOutBuffer, FUN_IDLE pfIdle,
                        void* pvData) {
  if (fHelloPending) {
    // Until the proxy says "HELLO" it has read nothing: the request it gets is the last one
    // the cash desk gave.
    // A HELLO wait that runs out gives nothing up: the next call waits again.
    if (pcIn != nullptr) oPendReq.assign(pcIn, lIn);
    const int iHello = AwaitHello();
    if (iHello != eEFTEnone) return iHello;
    fHelloPending = false;
    pcIn = oPendReq.empty() ? nullptr : oPendReq.data();
    lIn = oPendReq.size();
  }
  const bool fReady = oUP.IsReady();
  KIV_LOG(kLogDetail, "[VeltaS] UP is: %d", fReady ? 1 : 0);
  if (!fReady) return eEFTEupip;
  if (pcIn != nullptr) WriteRequest(pcIn, lIn);
  oPendReq.clear();
  if (pchOutBuffer == nullptr) return eEFTEnone;
  const int iAnswer = AwaitAnswer(pchOutBuffer, pfIdle, pvData);
  fGivenUp = iAnswer == eEFTElost;
  return iAnswer;
}

bool VeltaSMan::ProxyGone() const {
  return oUP.AtEof() || !oVSGD.pvExHandle || oVSGD.pvExHandle->HasEnded();
}

void VeltaSMan::PollSlice(FUN_IDLE pfIdle) {
  oUP.SetTimeouts(0, pfIdle != nullptr ? kIdlePollMs : kQuietPollMs);
}

int VeltaSMan::AwaitHello() {
  TwoClockWait oWait(oWaits.ulHelloMs, oWaits.ulHelloWallMs);
  PollSlice(nullptr);
  for (;;) {
    // Looked at before the read, so that whatever the proxy wrote before it ended is read.
    const bool fGone = ProxyGone();
    const int iLen = oUP.ReadBlock(mucBUF, static_cast<int>(kBufLen), UnnamedPipes::eBTver0);
    if (iLen > 0) {
      if (EFTCheckAnswer(mucBUF, static_cast<size_t>(iLen)) == eEFTAhello) {
        KIV_LOG(kLogNormal, "[VeltaS] B: %s", kEFTPHello);
        return eEFTEnone;
      }
      // Dropped, and the wait's time still counts: a proxy that never stops writing such
      // blocks must not hold the cash desk.
      KIV_LOG(kLogNormal, "[VeltaS] Block before HELLO dropped: %s",
              EFTLogShow(reinterpret_cast<char*>(mucBUF), static_cast<size_t>(iLen)).c_str());
    } else if (fGone) {
      KIV_LOG(kLogNormal, "[VeltaS] Proxy ended without HELLO");
      return EndOperation(false);
    }
    // Ended only past both a whole HELLO wait and what its terminal channel's set-up may
    // take: then this proxy will never say it.
    const bool fOver = oWait.Over();
    if ((fOver && ulSetUpMs <= oWaits.ulHelloMs) ||
        ((fOver || fHelloRanOut) && MonotonicMs() >= llSetUpEndMs)) {
      KIV_LOG(kLogNormal, "[VeltaS] No HELLO within the HELLO wait and its terminal channel's "
              "set-up: proxy ended");
      EndProxyNow(&oVSGD);
      return EndOperation(false);
    }
    if (fOver) {
      KIV_LOG(kLogNormal, "[VeltaS] No HELLO response with TO=30s!");
      fHelloRanOut = true;
      return eEFTElost;
    }
  }
}

int VeltaSMan::AwaitAnswer(char* pchOutBuffer, FUN_IDLE pfIdle, void* pvData) {
  TwoClockWait oWait(oWaits.ulAnswerMs, oWaits.ulAnswerWallMs);
  PollSlice(pfIdle);
  for (;;) {
    const bool fGone = ProxyGone();
    const int iLen = oUP.ReadBlock(mucBUF, static_cast<int>(kBufLen), UnnamedPipes::eBTver0);
    if (iLen > 0) {
      // A refused block counts as no answer: the idle function and the wait's time go on.
      if (Acceptable(iLen)) return TakeAnswer(iLen, pchOutBuffer);
    } else if (fGone) {
      KIV_LOG(kLogNormal, "[VeltaS] Proxy ended without a closing message");
      return EndOperation(false);
    }
    if (pfIdle != nullptr && pfIdle(pvData) != 0) {
      char mcBreak[kHdr];
      const int iBreak = do_eft_break(mcBreak, oId);
      if (iBreak > 0) {
        const bool fSent =
            oUP.WriteBlock(mcBreak, iBreak, UnnamedPipes::eBTver0) == iBreak;
        KIV_LOG(kLogNormal, "[VeltaS] WriteBreak: %s%s", EFTLogShow(mcBreak, kHdr).c_str(),
                fSent ? "" : " (not written)");
      }
      return AwaitAfterBreak(pchOutBuffer);
    }
    if (oWait.Over()) {
      KIV_LOG(kLogNormal, "[VeltaS] No any response with TO=30s!");
      return eEFTElost;
    }
  }
}

int VeltaSMan::AwaitAfterBreak(char* pchOutBuffer) {
  // As long as for any answer: a proxy that has stopped must not hold the cash desk here
  // either. Run out, the operation stays running as after any answer wait.
  TwoClockWait oWait(oWaits.ulAnswerMs, oWaits.ulAnswerWallMs);
  PollSlice(nullptr);
  for (;;) {
    const bool fGone = ProxyGone();
    const int iLen = oUP.ReadBlock(mucBUF, static_cast<int>(kBufLen), UnnamedPipes::eBTver0);
    if (iLen > 0) {
      if (Acceptable(iLen)) return TakeAnswer(iLen, pchOutBuffer);
    } else if (fGone) {
      KIV_LOG(kLogNormal, "[VeltaS] Proxy ended without a closing message");
      return EndOperation(false);
    }
    if (oWait.Over()) {
      KIV_LOG(kLogNormal, "[VeltaS] No answer after the break request in time");
      return eEFTElost;
    }
  }
}

bool VeltaSMan::Acceptable(int iLen) const {
  switch (EFTCheckAnswer(mucBUF, static_cast<size_t>(iLen))) {
    case eEFTAok:
      return true;
    case eEFTAhello:
      KIV_LOG(kLogNormal, "[VeltaS] Late HELLO dropped");
      return false;
    case eEFTAshort:
      KIV_LOG(kLogNormal, "[VeltaS] Answer of %d bytes refused: shorter than a header: %s", iLen,
              Shown(iLen).c_str());
      return false;
    case eEFTAlength:
      break;
  }
  KIV_LOG(kLogNormal, "[VeltaS] Answer of %d bytes refused: its length field says %ld: %s", iLen,
          EFTDeclaredLength(mucBUF), Shown(iLen).c_str());
  return false;
}

int VeltaSMan::TakeAnswer(int iLen, char* pchOutBuffer) {
  const char* pcAnswer = reinterpret_cast<const char*>(mucBUF);
  tEFTPWorkId oWId;
  tString oAnsId;
  const bool fEnds = EFTePars(pcAnswer, oWId, oAnsId, nullptr) == 3;
  LogAnswer(oWId, iLen);
  if (fEnds) return EndOperation(Is(oWId, eEFTPwidEndOk));

  tString oMsg(pcAnswer, static_cast<size_t>(iLen));
  if (Is(oWId, eEFTPwidLogok)) {
    bool fFlag = false;
    oMsg = EFTAckLoginAnswer(oMsg, EftAck, &fFlag);
    SavePosLn(oAnsId, fFlag);
  }
  std::memcpy(pchOutBuffer, oMsg.data(), oMsg.size());
  if (oMsg.size() < kBufLen) pchOutBuffer[oMsg.size()] = '\0';
  if (std::memcmp(pchOutBuffer + 2, mcUncId, kEFTPTidLen) == 0 && oId.size() == kEFTPTidLen) {
    std::memcpy(pchOutBuffer + 2, oId.data(), kEFTPTidLen);
  }
  return eEFTEnone;
}

int VeltaSMan::EndOperation(bool fGood) {
  LogPrintLines();
  LogBaseClear(&oPLlog);
  AwaitProxyEnd();
  oUP.Close();
  KIV_LOG(kLogDetail, "[VeltaS] Close UP");
  fHelloPending = false;
  fGivenUp = false;
  fLateWait = false;
  oPendReq.clear();
  return fGood ? eEFTEfinok : eEFTEfiner;
}

void VeltaSMan::AwaitProxyEnd() {
  // A proxy this process did not start (it is a forked copy of the cash desk) and its answers
  // are the starter's: nothing is read or waited for here, and DoAuthE only drops the copies.
  if (oVSGD.pvExHandle && oVSGD.pvExHandle->Owned()) {
    ProxyProcess& oProxy = *oVSGD.pvExHandle;
    const int64_t llEnd = MonotonicMs() + static_cast<int64_t>(oWaits.ulProxyEndMs);
    for (;;) {
      // Looked at before the pipe is read, so that all it wrote before its end is read.
      const bool fEnded = oProxy.HasEnded();
      const int64_t llLeft = llEnd - MonotonicMs();
      if (fEnded || llLeft <= 0) {
        if (!fEnded) {
          KIV_LOG(kLogNormal, "[VeltaS] Proxy %d did not end within %llu ms: ended",
                  static_cast<int>(oProxy.Pid()),
                  static_cast<unsigned long long>(oWaits.ulProxyEndMs));
          EndProxyNow(&oVSGD);
        }
        // What it wrote before its end is all there now.
        for (int i = 0; i < kMaxDiscardedBlocks && ReadDiscarding(1, 0); ++i) {
        }
        break;
      }
      const unsigned uSlice =
          static_cast<unsigned>(std::min<int64_t>(llLeft, static_cast<int64_t>(kQuietPollMs)));
      if (ReadDiscarding(static_cast<unsigned>(std::min<int64_t>(llLeft, INT32_MAX)), uSlice)) {
        continue;
      }
      // Nothing more can come through the pipe: wait for the process only.
      if (oUP.AtEof()) oProxy.WaitFor(uSlice);
    }
  }
  DoAuthE(&oVSGD);
}

bool VeltaSMan::ReadDiscarding(unsigned uBlockMs, unsigned uStartMs) {
  oUP.SetTimeouts(uBlockMs, uStartMs);
  const int iLen = oUP.ReadBlock(mucBUF, static_cast<int>(kBufLen),
                                 uStartMs != 0 ? UnnamedPipes::eBTver0 : UnnamedPipes::eBTv0cb);
  oUP.SetTimeouts(0, kIdlePollMs);
  if (iLen <= 0) return false;
  KIV_LOG(kLogNormal, "[VeltaS] Discarded: %s", Shown(iLen).c_str());
  return true;
}

tString VeltaSMan::Shown(int iLen) const {
  return EFTLogShow(reinterpret_cast<const char*>(mucBUF), static_cast<size_t>(iLen));
}

void VeltaSMan::WriteRequest(const char* pcIn, size_t lIn) {
  tString oReq(pcIn, lIn);
  if (EftAck) oReq = EFTAckLoginRequest(oReq);
  const int iSent =
      oUP.WriteBlock(oReq.data(), static_cast<int>(oReq.size()), UnnamedPipes::eBTver0);
  KIV_LOG(kLogNormal, "[VeltaS] WriteBlock: %s%s", EFTLogShow(oReq.data(), oReq.size()).c_str(),
          iSent == static_cast<int>(oReq.size()) ? "" : " (not written)");
}

void VeltaSMan::SavePosLn(const tString& oAnsId, bool fFlag) {
  // pos.ln lies in the terminal's own directory, where the proxy keeps its store and reads
  // pos.ln back: named by the one rule both sides use. An answer id that names no such
  // directory (and so could lead anywhere else) is not followed.
  const tString oDir = TerminalDirName(oAnsId);
  if (oDir.empty()) {
    KIV_LOG(kLogNormal, "[VeltaS] save EFTACK=%d skipped: terminal id '%s'", fFlag ? 1 : 0,
            EFTLogShow(oAnsId.data(), oAnsId.size()).c_str());
    return;
  }
  // The proxy makes the directory for its store; made here too when a terminal's first login
  // finds it missing, so the flag is not lost.
  const tString oPath = oLDir + oDir;
  if (fdpresent(oPath.c_str()) != 0) fmkdir(oPath.c_str());
  CSimpleIniA oPosLn;
  oPosLn.SetBoolValue("PROXY", "EFTACK", fFlag);
  // The text SaveFile would write, put in place without truncating the file first (see
  // ReplaceContent): the same bytes, the same results.
  std::string oText;
  int iSaved = oPosLn.Save(oText, true);
  if (iSaved >= 0 && !kiv_files::ReplaceContent((oPath + "/pos.ln").c_str(), oText.data(),
                                                 oText.size())) {
    iSaved = SI_FILE;
  }
  KIV_LOG(kLogNormal, "[VeltaS] save EFTACK=%d SE=%d", fFlag ? 1 : 0, iSaved);
}

void VeltaSMan::LogAnswer(tEFTPWorkId oWId, int iLen) {
  const char* pcAnswer = reinterpret_cast<const char*>(mucBUF);
  const size_t lLen = static_cast<size_t>(iLen);
  if (Is(oWId, eEFTPwidPrLine)) {
    oPLlog.emplace_back(pcAnswer, lLen);
    if (lLen > kHdr && pcAnswer[kHdr] != '0') {
      KIV_LOG(kLogNormal, "[VeltaS] Last Print Line N: %zu", oPLlog.size());
    }
    return;
  }
  if (pcAnswer[0] == '5' && pcAnswer[1] >= '0' && pcAnswer[1] <= '5') {
    KIV_LOG(kLogNormal, "[VeltaS] ReadBlock: %c-%c", pcAnswer[0], pcAnswer[1]);
    return;
  }
  KIV_LOG(kLogNormal, "[VeltaS] ReadBlock: %s", EFTLogShow(pcAnswer, lLen).c_str());
}

void VeltaSMan::LogPrintLines() {
  const size_t lTotal = oPLlog.size();
  int iLevel;
  size_t lFirst;
  if (LogPL) {
    iLevel = kLogError;
    lFirst = 0;
  } else if (Is(oWIdLst, eEFTPwidFinDay)) {
    iLevel = kLogNormal;
    lFirst = lTotal > kPrintLinesShown ? lTotal - kPrintLinesShown : 0;
  } else {
    return;
  }
  for (size_t i = lFirst; i < lTotal; ++i) {
    KIV_LOG(iLevel, "[VeltaS] : Cheque %03zu/%03zu: %s", i + 1, lTotal,
            EFTLogShow(oPLlog[i].data(), oPLlog[i].size()).c_str());
  }
}

int VeltaSMan::Finish(char* pchOutBuffer, int iResult, bool fMsgMod) {
  if (fMsgMod) eftp_msgmod(pchOutBuffer, static_cast<tEFTErr>(iResult), lCP);
  const int iInternal = (static_cast<int>(oSts) << 16) | (iResult & 0xFFFF);
  --iIn;
  oTOmg.ModLocalTO(iResult == eEFTEfiner);
  oTOmg.SetReqTC();
  KIV_LOG(kLogDetail, "[eftp_do] out: %d", iInternal);
  tEFTRetView oView{&oId, lCP, fOldRet};
  return changeRet(&oView, pchOutBuffer, iInternal);
}

// ---------------------------------------------------------------------------- entry points

void* VeltaSCreate(const char* szConfigPath, const tVeltaSOptions& oOptions) {
  VeltaSMan* poSelf = new (std::nothrow) VeltaSMan(szConfigPath, oOptions);
  if (poSelf != nullptr) KIV_LOG(kLogDetail, "[eftp_create] ok");
  return poSelf;
}

int VeltaSDo(void* pvSelf, char* pchInBuffer, char* pchOutBuffer, FUN_IDLE pfIdle,
             void* pvData) {
  KIV_LOG(kLogDetail, "[eftp_do] in: %p %p %p %p %p", pvSelf, static_cast<void*>(pchInBuffer),
          static_cast<void*>(pchOutBuffer), reinterpret_cast<void*>(pfIdle), pvData);
  if (pchInBuffer != nullptr && LogLive() && poGSLog->Enabled(kLogDetail)) {
    poGSLog->Data(kLogDetail, "[eftp_do] ReqHdr: ", pchInBuffer, static_cast<int>(kHdr), true);
  }
  int iResult = eEFTEnone;
  if (pvSelf == nullptr) {
    iResult = eEFTEempty;
  } else if (!VeltaSMan::ItIsMe(pvSelf)) {
    iResult = eEFTEwpoint;
  }
  if (iResult != eEFTEnone) {
    KIV_LOG(kLogDetail, "[eftp_do] skip: %d", iResult);
    return changeRet(nullptr, pchOutBuffer, iResult);
  }
  VeltaSMan* poSelf = static_cast<VeltaSMan*>(pvSelf);
  const int iRet = poSelf->Step(pchInBuffer, pchOutBuffer, pfIdle, pvData);
  // The idle function may have destroyed the session while this step ran.
  if (poSelf->DestroyDue()) {
    delete poSelf;
    KIV_LOG(kLogDetail, "[eftp_destroy] ok");
  }
  return iRet;
}

void VeltaSDestroy(void* pvSelf) {
  if (pvSelf == nullptr) {
    KIV_LOG(kLogDetail, "[eftp_destroy] bad");
    return;
  }
  if (!VeltaSMan::ItIsMe(pvSelf)) {
    KIV_LOG(kLogDetail, "[eftp_destroy] skip");
    return;
  }
  VeltaSMan* poSelf = static_cast<VeltaSMan*>(pvSelf);
  // Called from the idle function of a running step: that step still uses the session.
  if (poSelf->DeferDestroy()) return;
  delete poSelf;
  KIV_LOG(kLogDetail, "[eftp_destroy] ok");
}

/*
 * Runs the DUZed manager on the device's thread and wakes it through a non-blocking eventfd.
 * Construction opens the eventfd and loads the configuration. operator() steps the manager at a 1
 * ms pace while steps find work, and otherwise waits on the eventfd for up to kIdleWaitMs. DoEnd
 * writes the eventfd to wake that wait, stops the thread, then reads the counter back.
 */
#include "proxy/devices/vmprofk.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "log/slogger.h"
#include "units/eftp/header.h"
#include "units/tree/abis.h"

VMprofk::VMprofk(tString& oHome, tString& oParams, SqueezeT& oSTin, CSimpleIniA& oCfg) {
  iWakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Every answer must fit one "70" message.
  man.SetAnswerMax(kEFTPMaxData);
  if (LoadCfg(oHome, oParams, oSTin, oCfg) >= 0) oStatus.store(1);
}

VMprofk::~VMprofk() {
  DoEnd();
  if (iWakeFd >= 0) ::close(iWakeFd);
}

int VMprofk::LoadCfg(tString&, tString&, SqueezeT&, CSimpleIniA& oCfg) {
  const char* pccUse = oCfg.GetValue("PROXY", "EEFT", "N");
  // A missing or empty value counts as 'N'. Only a leading upper-case 'Y' turns the service on.
  const char cUse = pccUse != nullptr && pccUse[0] != '\0' ? pccUse[0] : 'N';
  int iRes = 0;
  if (cUse == 'Y' && !pipes.Open()) {
    KIV_LOG(kLogError, "[VMprofk::LoadCfg] [PROXY] EEFT=%s: the service's pipes cannot be opened",
            pccUse);
    iRes = -1;
  }
  // WPATH is still read when the service is off; it is skipped only when the pipes failed.
  if (iRes == 0) {
    oWorkPath = oCfg.GetValue("EEFT", "WPATH", "./");
    man.SetWorkPath(oWorkPath);
  }
  KIV_LOG(kLogDetail, "[VMprofk::LoadCfg] ret: %d, use: %c.", iRes, cUse);
  return iRes;
}

tUNum VMprofk::Export(SqueezeT& oST, tUNum) {
  // kUnusable stays as the result when the put of the handles fails.
  oStatus.store(kUnusable);
  if (pipes.IsReady()) {
    const tString oHandles = pipes.Export();
    if (oST.PutData(abisFKupi, oHandles.data(), oHandles.size()).ss_get() != nullptr)
      oStatus.store(1);
  } else {
    oStatus.store(0);
  }
  return oStatus.load();
}

tUNum VMprofk::MakeRetRes(SqueezeT&, tUNum, void*) { return 0; }

void VMprofk::SetBlockBuffers(PipeData* poRequests, PipeData* poAnswers) {
  man.SetBlockBuffers(poRequests, poAnswers);
  fBuffers = poRequests != nullptr && poAnswers != nullptr;
}

void VMprofk::operator()() {
  using namespace DUZedFkC;
  if (!BeginWork()) return;
  // Read signed, so 0xFFFFFFFF counts as negative and skips the work.
  if (static_cast<int32_t>(oStatus.load()) > 0) {
    oStatus.store(kUnusable);
    if (!fBuffers) {
      KIV_LOG(kLogNormal, "[VMprofk] no block buffers: the service is idle");
      while (CanWork(kIdleWaitMs) == 0) {
      }
    }
    // After a wait that woke for nothing, one step at the 1 ms pace before the next wait, so
    // that a descriptor that stays readable cannot make the thread spin.
    bool fWokeIdle = false;
    while (fBuffers && CanWork(0) == 0) {
      const tRespC rc = man.Step(&pipes);
      // eRCfull alone is not logged.
      if ((rc & ~static_cast<tRespC>(eRCfull)) != 0) KIV_LOG(kLogNormal, "[VMprofk] do...; RC:%X", rc);
      // A step that did work, or one right after an idle wake, is followed by a 1 ms pause instead
      // of a wait.
      if (rc != eRCempty || fWokeIdle) {
        fWokeIdle = false;
        if (CanWork(1) != 0) break;
        continue;
      }
      fWokeIdle = man.WaitWork(iWakeFd, kIdleWaitMs);
    }
    oStatus.store(2);
  }
  EndWork();
}

void VMprofk::DoEnd() {
  uint64_t v = 1;
  if (iWakeFd >= 0 && ::write(iWakeFd, &v, sizeof v) < 0) {
    // The thread then notices the stop at its next look, within kIdleWaitMs.
  }
  IVMstd::DoEnd();
  // Clears the counter so that a later start does not wake at once.
  if (iWakeFd >= 0 && ::read(iWakeFd, &v, sizeof v) < 0) {
    // Nothing was signalled.
  }
}

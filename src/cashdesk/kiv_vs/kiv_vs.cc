// The exported functions of libkiv_vs; the work is the session's and the launcher's.
#include "cashdesk/api/kiv_vs.h"

#include <mutex>

#include "cashdesk/kiv_vs/guarded.h"
#include "cashdesk/kiv_vs/options.h"
#include "cashdesk/launcher/launcher.h"
#include "cashdesk/results/results.h"
#include "cashdesk/session/session.h"
#include "units/base/cmdline.h"
#include "units/base/export.h"

using kiv_vs::Guarded;

extern "C" {

// Each entry point answers an exception as it answers input it cannot use: eftp_create with
// no session, eftp_do with a bad status (its "5X" message in the answer buffer), the launcher
// with -1.

KIV_EXPORT void* eftp_create(char* szConfigPath) {
  return Guarded<void*>(
      "[eftp_create]", nullptr, [&] { return VeltaSCreate(szConfigPath, CashDeskOptions()); },
      [] { return static_cast<void*>(nullptr); });
}

KIV_EXPORT int eftp_do(void* pvSelf, char* pchInBuffer, char* pchOutBuffer, FUN_IDLE pfIdle,
                       void* pvData) {
  return Guarded<int>(
      "[eftp_do]", static_cast<int>(eEFTEbadsts),
      [&] { return VeltaSDo(pvSelf, pchInBuffer, pchOutBuffer, pfIdle, pvData); },
      [&] { return changeRet(nullptr, pchOutBuffer, eEFTEbadsts); });
}

KIV_EXPORT void eftp_destroy(void* pvSelf) {
  Guarded<int>(
      "[eftp_destroy]", 0,
      [&] {
        VeltaSDestroy(pvSelf);
        return 0;
      },
      [] { return 0; });
}

// The launcher run from a command line: <program path> <write fd>#<read fd>|- "<config>"|-
// <terminal id>. A program that links this library keeps its own main (the program's
// definition comes first); this one is reached through dlsym.
KIV_EXPORT int main(int argc, char** argv_e) {
  return Guarded<int>(
      "[MonoS]", -1,
      [&] {
        // Made at the first call rather than at load, so that at unload it goes before the
        // global logger and its last release is still logged. Calls from several threads
        // take turns.
        static std::mutex oGuard;
        static tVeltaSGlData oVSGD;
        std::lock_guard<std::mutex> oLock(oGuard);
        removebe(argc, argv_e);
        // One state holds one proxy: a proxy started by an earlier call is waited for and its
        // terminal's lock released before the next start.
        DoAuthE(&oVSGD);
        return MonoS(argc, argv_e, &oVSGD);
      },
      [] { return -1; });
}

}  // extern "C"

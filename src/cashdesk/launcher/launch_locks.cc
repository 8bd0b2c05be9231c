#include "cashdesk/launcher/launch_locks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "log/slogger.h"
#include "units/base/ticks.h"
#include "units/files/flock.h"

// Declared with the launcher (launcher.h); defined here, where the installer finds them too.
extern const char pccCIdLPref[] = "cid";
extern const char pccCIdLPosf[] = ".lck";

namespace {

// The result of putflockr or tryflockr as TryLock gives it, *poFault filled on a failure.
int Taken(const tString& oName, int iRc, int iWhy, tLockFault* poFault) {
  if (iRc != 0) {
    poFault->oName = oName;
    poFault->fHeld = iRc == 2;
    poFault->iWhy = iRc == 2 ? 0 : iWhy;
    return iRc == 2 ? 2 : 1;
  }
  if (iWhy != 0) {
    KIV_LOG(300, "[VeltaS] Lock %s held without its process id: %s", oName.c_str(),
            std::strerror(iWhy));
  }
  return 0;
}

// True when another holder has the lock file: it exists as a file this process could lock and
// is locked. A lock file that cannot even be opened has no holder to wait for; taking it fails,
// and that failure is bounded by the window.
bool HeldByAnother(const tString& oName) {
  if (!isflock(oName.c_str())) return false;
  struct stat st;
  return stat(oName.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         access(oName.c_str(), R_OK | W_OK) == 0;
}

}  // namespace

int TryLock(const tString& oName, tLockFault* poFault) {
  int iWhy = 0;
  const int iRc = tryflockr(oName.c_str(), &iWhy);
  return Taken(oName, iRc, iWhy, poFault);
}

bool TakeWithin(const tString& oName, tTicks oTimS, tTicks oTimDms, tLockFault* poFault,
                tTicks ulAtLeastMs) {
  const int64_t llFrom = MonotonicMs();
  for (;;) {
    const int iRc = TryLock(oName, poFault);
    if (iRc == 0) return true;
    if (TicksEnd(oTimS, oTimDms) &&
        MonotonicMs() - llFrom >= static_cast<int64_t>(ulAtLeastMs)) {
      return false;
    }
    if (iRc == 2) {
      SleepMS(kHeldLockPollMs);
    } else {
      YieldMS(1);
    }
  }
}

bool WaitWhileHeld(const tString& oName, const std::function<bool()>& fGiveUp) {
  for (;;) {
    if (!HeldByAnother(oName)) return true;
    if (fGiveUp()) return false;
    SleepMS(kHeldLockPollMs);
  }
}

void Release(const tString& oName) {
  remflock(oName.c_str());
  KIV_LOG(100, "[VeltaS] Rem lock: %s", oName.c_str());
}

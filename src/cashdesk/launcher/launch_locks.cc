#include "cashdesk/launcher/launch_locks.h"

#include <cstring>

#include "log/slogger.h"
#include "units/base/ticks.h"
#include "units/files/flock.h"

// Declared with the launcher (launcher.h); defined here, where the installer finds them too.
extern const char pccCIdLPref[] = "cid";
extern const char pccCIdLPosf[] = ".lck";

bool PutLock(const tString& oName, tLockFault* poFault) {
  int iWhy = 0;
  if (putflockr(oName.c_str(), &iWhy) != 0) {
    poFault->oName = oName;
    poFault->iWhy = iWhy;
    return false;
  }
  if (iWhy != 0) {
    KIV_LOG(300, "[VeltaS] Lock %s held without its process id: %s", oName.c_str(),
            std::strerror(iWhy));
  }
  return true;
}

bool TakeWithRetries(const tString& oName, tTicks oTimS, tTicks oTimDms, tLockFault* poFault) {
  for (;;) {
    if (PutLock(oName, poFault)) return true;
    if (TicksEnd(oTimS, oTimDms)) return false;
    YieldMS(1);
  }
}

void Release(const tString& oName) {
  remflock(oName.c_str());
  KIV_LOG(100, "[VeltaS] Rem lock: %s", oName.c_str());
}

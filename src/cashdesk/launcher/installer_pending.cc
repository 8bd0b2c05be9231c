// Until the update installer lands: no package waits.
#include "cashdesk/launcher/installer.h"

#include "log/slogger.h"
#include "units/files/flock.h"

// Always 0 with fUpdPck cleared, logged as a skipped search.
int FindUpdate(ptVeltaSGlData poVSGD) {
  KIV_LOG(100, "[VeltaS] Update in");
  KIV_LOG(100, "[VeltaS] Update skip");
  poVSGD->fUpdPck = false;
  return 0;
}

// No terminal lock file counted or removed.
int GetNumCId(ptVeltaSGlData) { return 0; }

// Releases updtlock.lck, as Unpack must, and answers -2.
int Unpack(ptVeltaSGlData poVSGD) {
  remflock(poVSGD->oUpdtLck.c_str());
  KIV_LOG(100, "[VeltaS] Rem lock: %s", poVSGD->oUpdtLck.c_str());
  return -2;
}

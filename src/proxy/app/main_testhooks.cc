// The test variant of kiv_vm: the program itself, with the session's waits shortened from
// KIV_TEST_WAITS (units/base/test_waits.h). Built with the tests only, never installed.
#include "proxy/app/veltam.h"
#include "proxy/session/waits.h"
#include "units/base/test_waits.h"

int main(int argc, char** argv) {
  tSessionWaits oWaits;
  TestWaitMsFromEnv("request", oWaits.msRequest);
  TestWaitMsFromEnv("t10", oWaits.msTerm10);
  TestWaitMsFromEnv("t30", oWaits.msTerm30);
  TestWaitMsFromEnv("session", oWaits.msSession);
  TestWaitMsFromEnv("pace", oWaits.msForkPace);
  TestWaitMsFromEnv("collision", oWaits.msForkCollision);
  TestWaitMsFromEnv("host", oWaits.msHost);
  TestWaitMsFromEnv("update", oWaits.msUpdate);
  TestWaitMsFromEnv("stall", oWaits.msUpdateStall);
  TestWaitMsFromEnv("connect", oWaits.msConnect);
  return VeltaMMain(argc, argv, oWaits);
}

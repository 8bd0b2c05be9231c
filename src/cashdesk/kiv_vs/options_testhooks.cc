// The test variant's session options: the waits KIV_TEST_WAITS names (units/base/test_waits.h)
// replace the system's. "hello" and "answer" set both clocks of their wait.
#include "cashdesk/kiv_vs/options.h"
#include "units/base/test_waits.h"

tVeltaSOptions CashDeskOptions() {
  tVeltaSOptions oOptions = VeltaSMan::DefaultOptions();
  tVeltaSWaits& oWaits = oOptions.oWaits;
  if (TestWaitMsFromEnv("hello", oWaits.ulHelloMs)) oWaits.ulHelloWallMs = oWaits.ulHelloMs;
  if (TestWaitMsFromEnv("answer", oWaits.ulAnswerMs)) oWaits.ulAnswerWallMs = oWaits.ulAnswerMs;
  TestWaitMsFromEnv("launch", oWaits.ulLaunchMs);
  TestWaitMsFromEnv("end", oWaits.ulProxyEndMs);
  // "connect" is kiv_vm's key too: both sides then bound a terminal connect alike.
  TestWaitMsFromEnv("connect", oWaits.ulConnectMs);
  TestWaitMsFromEnv("setup", oWaits.ulSetUpMarginMs);
  TestWaitMsFromEnv("unpack", oWaits.ulUnpackMs);
  TestWaitMsFromEnv("trial", oWaits.ulTrialMs);
  TestWaitMsFromEnv("install", oWaits.ulInstallMs);
  TestWaitMsFromEnv("handover", oWaits.ulHandOverMs);
  TestWaitMsFromEnv("cidlock", oWaits.ulTerminalLockMs);
  return oOptions;
}

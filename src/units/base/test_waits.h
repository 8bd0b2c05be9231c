// Shortened waits for the test variants of the deliverables.
//
// The system waits 7 to 60 s in places (the proxy's request wait, the terminal's answer, the
// library's HELLO and answer waits, the launcher's window). The test variants of kiv_vm and
// libkiv_vs, built only with the tests and never installed, take shorter values from the
// environment variable KIV_TEST_WAITS, a comma-separated list of key=milliseconds:
//   KIV_TEST_WAITS="request=300,t10=500,t30=800,session=4000,hello=2000,answer=400"
// Keys of kiv_vm: request, t10, t30, session, pace, collision, host, update, stall, connect
// (proxy/session/waits.h); of libkiv_vs: hello, answer, launch, end (a proxy's end), connect
// and setup (a proxy's set-up before "HELLO"), cidlock (the wait for the terminal's own lock),
// and the updater's time limits unpack, trial, install, handover (cashdesk/session/session.h).
// The deliverables do not link this module and never look at the variable.
//
// Threads: the functions keep no state; the environment must not change while they run.
#pragma once

#include "units/base/types.h"

// The value of pccKey in a KIV_TEST_WAITS text: true and oMs set when the key is there with a
// whole number of 1 to 9 digits greater than 0 (the last such entry wins); false otherwise,
// oMs unchanged. Malformed entries are skipped.
bool TestWaitMs(const char* pccText, const char* pccKey, tTicks& oMs);

// TestWaitMs on the environment variable KIV_TEST_WAITS (false when it is not set).
bool TestWaitMsFromEnv(const char* pccKey, tTicks& oMs);

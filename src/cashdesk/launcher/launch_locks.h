// Taking and releasing the launcher's lock files, shared by the launcher and the update
// installer.
//
// Nothing here blocks in flock: a lock another holder has is looked at again now and then,
// within a bound. mainlock.lck and updtlock.lck may be held for minutes (an installation), and
// a cash desk must not freeze behind them. Any thread; no state.
#pragma once

#include <functional>

#include "units/base/types.h"

// How often a lock another holder has is looked at again while it is waited for.
constexpr unsigned kHeldLockPollMs = 5;

// The lock file whose taking failed last and why (errno), for the line that gives up.
struct tLockFault {
  tString oName;
  int iWhy = 0;         // errno of a failure to take it; 0 when it was held
  bool fHeld = false;   // another holder had it when the window closed
};

// Takes a lock file within the window that began at oTimS (clock ticks) and lasts oTimDms
// milliseconds, and for at least ulAtLeastMs from the call: a lock another holder has is
// looked at again every few milliseconds, a failure to take it is retried 1 ms apart; one try
// at least. true when taken; false with *poFault filled once both have passed.
bool TakeWithin(const tString& oName, tTicks oTimS, tTicks oTimDms, tLockFault* poFault,
                tTicks ulAtLeastMs = 0);
// One try that never waits: 0 taken; 2 another holder has it (*poFault says so); 1 it could
// not be taken (*poFault says why).
int TryLock(const tString& oName, tLockFault* poFault);
// Looks at a lock file every kHeldLockPollMs while another holder has it (a file this process
// could lock, and locked), asking fGiveUp before each pause. true once it is free; false when
// fGiveUp said so while it was still held. Takes nothing.
bool WaitWhileHeld(const tString& oName, const std::function<bool()>& fGiveUp);
// Releases a lock file and logs "[VeltaS] Rem lock: <name>".
void Release(const tString& oName);

// Taking and releasing the launcher's lock files, shared by the launcher and the update
// installer.
//
// putflock waits without a time limit while another holder has a lock; only failures to take
// a lock (a file that cannot be made or locked) are retried, and those retries end with the
// launch window. Any thread; no state.
#pragma once

#include "units/base/types.h"

// The lock file whose taking failed last and why (errno), for the line that gives up.
struct tLockFault {
  tString oName;
  int iWhy = 0;
};

// Takes a lock file once (putflock waits while another holder has it). A lock taken without
// its text (the disk is full) is a lock all the same, and the log says so. true when taken;
// false with *poFault filled.
bool PutLock(const tString& oName, tLockFault* poFault);
// Takes a lock file, retrying 1 ms apart while taking it fails and the window that began at
// oTimS (clock ticks) and lasts oTimDms milliseconds is open; one try at least. true when
// taken.
bool TakeWithRetries(const tString& oName, tTicks oTimS, tTicks oTimDms, tLockFault* poFault);
// Releases a lock file and logs "[VeltaS] Rem lock: <name>".
void Release(const tString& oName);

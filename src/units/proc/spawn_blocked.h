// Starting a program from the cash desk's process with every signal blocked until its exec.
//
// posix_spawn's child shares the desk's memory until it execs, so glibc makes sure no handler
// of the desk can run there: on every start it looks at and resets the disposition of each of
// the 64 signals, about 120 system calls (a fifth of a millisecond on a virtual machine). Here
// the child keeps every signal blocked from before it exists until its exec instead, so no
// handler can run in it at all, and the kernel resets the desk's handlers at the exec. The
// started program therefore begins with every signal blocked and unblocks them itself as it
// starts (kiv_vm does so first thing).
//
// Thread-safe: only the calling thread's signal mask is touched, and restored before return.
#pragma once

#include <sys/types.h>

#include <cstddef>

struct tSpawnPlan {
  // A descriptor of the desk that becomes a descriptor of the child (dup2, so that it loses
  // close-on-exec there), or with iFrom -1, a descriptor number closed in the child. Applied in
  // order, so parking moves come first.
  struct Move {
    int iFrom;
    int iTo;
  };
  const char* pccPath = nullptr;  // run as is: no search of PATH
  char* const* ppcArgv = nullptr;
  char* const* ppcEnvp = nullptr;
  const Move* poMoves = nullptr;
  size_t nMoves = 0;
  // Every descriptor from this number up is closed in the child once the moves are done.
  int iCloseFrom = 3;
  // This signal's disposition becomes the default in the child (0: none); others keep theirs,
  // handlers of the desk becoming the default at the exec as always.
  int iDefaultSignal = 0;
  // The child becomes the leader of a process group of its own (setpgid before its exec), so
  // that it and whatever it starts can be ended together.
  bool fOwnGroup = false;
};

// Starts the program. Returns its process id, or -1 with errno: the process could not be made,
// or the program could not be run (its exec's errno; that child has then been reaped).
pid_t SpawnWithSignalsBlocked(const tSpawnPlan& oPlan);

// Unblocks every signal of the calling thread: what a program started by
// SpawnWithSignalsBlocked does first.
void UnblockStartSignals();

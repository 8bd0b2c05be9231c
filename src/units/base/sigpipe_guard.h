// SigPipeGuard: keeps SIGPIPE from ending the process while this thread writes to a pipe,
// FIFO or socket whose reader may be gone. A library cannot change the process's handling of
// the signal (the cash desk may rely on its own), so the signal is blocked for this thread
// only, and one that the guarded write raised is taken back before the old mask returns; a
// SIGPIPE that was pending before stays pending. The write then fails with EPIPE instead.
//
// Use: construct before the write, call NoteBrokenPipe() when it failed with EPIPE, let the
// guard go out of scope. Threads: an object belongs to the thread that made it.
#pragma once

#include <signal.h>

class SigPipeGuard {
 public:
  // needed false: a guard that does nothing (a write that cannot raise SIGPIPE).
  explicit SigPipeGuard(bool needed);
  ~SigPipeGuard();
  SigPipeGuard(const SigPipeGuard&) = delete;
  SigPipeGuard& operator=(const SigPipeGuard&) = delete;
  // The guarded write failed with EPIPE: the SIGPIPE it raised is to be taken back.
  void NoteBrokenPipe() { raised_ = true; }

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool blocked_ = false;
  bool was_pending_ = false;
  bool raised_ = false;
};

#include "units/base/own_pid.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<pid_t> oOwnPid{0};

void ForgetOwnPid() { oOwnPid.store(0, std::memory_order_relaxed); }

// Registered as the program or library loads, on the thread that loads it: registered on a
// first use, a fork on another thread meanwhile could leave the child with its parent's id or
// waiting on a half-made guard.
[[maybe_unused]] const bool kForgetAtFork = pthread_atfork(nullptr, nullptr, ForgetOwnPid) == 0;

}  // namespace

pid_t OwnPid() {
  pid_t pid = oOwnPid.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = getpid();
    oOwnPid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

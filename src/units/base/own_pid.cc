#include "units/base/own_pid.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<pid_t> oOwnPid{0};

void ForgetOwnPid() { oOwnPid.store(0, std::memory_order_relaxed); }

}  // namespace

pid_t OwnPid() {
  pid_t pid = oOwnPid.load(std::memory_order_relaxed);
  if (pid == 0) {
    static const bool fForget = pthread_atfork(nullptr, nullptr, ForgetOwnPid) == 0;
    (void)fForget;
    pid = getpid();
    oOwnPid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

// A thread that holds a ForkMutex while it is blocked: what a fork meets when another thread
// stopped while it held one of the process's fork-safe mutexes.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "testutil/wait_until.h"
#include "units/base/fork_mutex.h"

namespace kiv_test {

// A thread that takes a mutex and then blocks reading a pipe, as a thread stopped while it
// holds one: it lets go only once Release writes to the pipe.
class BlockedHolder {
 public:
  explicit BlockedHolder(ForkMutex& m) : m_(m) {
    if (pipe2(wake_, O_CLOEXEC) != 0) return;
    thread_ = std::thread([this] {
      m_.lock();
      held_ = true;
      char c;
      while (read(wake_[0], &c, 1) < 0 && errno == EINTR) {
      }
      m_.unlock();
      held_ = false;
    });
  }
  ~BlockedHolder() {
    Release();
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
  }
  BlockedHolder(const BlockedHolder&) = delete;
  BlockedHolder& operator=(const BlockedHolder&) = delete;

  bool Holding() { return kiv_test::WaitUntil([&] { return held_.load(); }, 10000); }
  // Wakes the thread (it lets the mutex go) and waits for it to end.
  void Release() {
    if (!thread_.joinable()) return;
    if (write(wake_[1], "x", 1) != 1) std::abort();
    thread_.join();
  }

 private:
  ForkMutex& m_;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::atomic<bool> held_{false};
};

}  // namespace kiv_test

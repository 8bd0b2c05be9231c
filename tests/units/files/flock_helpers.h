// Outside holders of lock files for the tests: flock(1) and forked processes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "units/base/ticks.h"
#include "units/files/flock.h"

// Runs `flock -x <path> cat` with cat reading from a pipe we hold: the lock is held from
// Start until Release closes the pipe.
class OutsideFlock {
 public:
  static constexpr const char* kFlock = "/usr/bin/flock";
  static bool Available() { return access(kFlock, X_OK) == 0; }

  // Starts flock(1) and waits (bounded) until it holds the lock.
  bool Start(const std::string& path) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[0], 0);
      close(fds[0]);
      close(fds[1]);
      execl(kFlock, "flock", "-x", path.c_str(), "/bin/cat", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[0]);
    feed_ = fds[1];
    for (int i = 0; i < 2000; ++i) {  // up to 20 s on a loaded machine
      if (isflock(path.c_str())) return true;
      SleepMS(10);
    }
    return false;
  }
  // Lets cat end, which ends flock(1) and its lock.
  void Release() {
    if (feed_ >= 0) close(feed_);
    feed_ = -1;
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  ~OutsideFlock() { Release(); }

 private:
  pid_t pid_ = -1;
  int feed_ = -1;
};

// True when fd becomes readable within ms.
inline bool ReadableWithin(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

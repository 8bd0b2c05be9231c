// Outside holders of lock files for the tests: flock(1) and forked processes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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

// Runs body (returning an exit status) in a forked child and gives back its exit status, or
// -1 when it has not ended within ms: it is killed then. For calls that must not wait for
// another process, which a hang of the child would otherwise turn into a hung test.
template <typename Body>
int ExitStatusWithin(int ms, Body body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  if (pid < 0) return -2;
  const int64_t start = MonotonicMs();
  for (;;) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (MonotonicMs() - start > ms) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return -1;
    }
    SleepMS(10);
  }
}

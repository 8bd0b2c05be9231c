// Small helpers of the benchmark programs that start the library, kiv_vm and peers.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace kiv_bench {

// The environment variable's value, or fallback when it is unset or empty.
inline std::string Env(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

// CPU seconds of this process and of the children it reaped so far (the library reaps kiv_vm
// at the end of each operation). A loaded machine inflates them far less than the real time.
inline double CpuSeconds() {
  rusage self, children;
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
  return s(self.ru_utime) + s(self.ru_stime) + s(children.ru_utime) + s(children.ru_stime);
}

// Waits for a child at most ms milliseconds, then kills it: no wait of the bench is unbounded.
inline void Reap(pid_t pid, int ms) {
  for (int waited = 0; waited < ms; waited += 10) {
    if (waitpid(pid, nullptr, WNOHANG) != 0) return;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace kiv_bench

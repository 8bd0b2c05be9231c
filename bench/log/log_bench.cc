// The logger's costs: a call below the level (no lock, no system call: a few nanoseconds),
// whole lines per second for one process and for two processes sharing one log, and what a
// line spends on making sure its descriptor is still the one the log made (one fcntl and one
// statx) beside the lock-file cycle every line makes anyway.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "benchmark/benchmark.h"
#include "log/slogger.h"
#include "units/files/flock.h"

namespace {

std::string TempLog() {
  char pattern[] = "/tmp/kivlogbench.XXXXXX";
  char* dir = mkdtemp(pattern);
  return std::string(dir != nullptr ? dir : "/tmp") + "/kiv_comm.log";
}

void Cleanup(const std::string& log) {
  unlink(log.c_str());
  std::string dir = log.substr(0, log.rfind('/'));
  rmdir(dir.c_str());
}

// KIV_LOG through the global pointer, as every module calls it, below the level.
void BM_LogCallBelowLevel(benchmark::State& state) {
  const std::string path = TempLog();
  SLogger log(path.c_str(), true);
  log.SetLevel(150);
  SLogger* saved = poGSLog;
  poGSLog = &log;
  for (auto _ : state) {
    KIV_LOG(100, "[Bench] detail %d %s", 42, "text");
  }
  poGSLog = saved;
  Cleanup(path);
}

void BM_LogLineOneProcess(benchmark::State& state) {
  const std::string path = TempLog();
  SLogger log(path.c_str(), true);
  log.SetLevel(150);
  for (auto _ : state) log.Write(150, "[Bench] normal line %d with some text", 7);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  Cleanup(path);
}

// A second process writes the same log as fast as it can while this one is measured.
void BM_LogLineTwoProcesses(benchmark::State& state) {
  const std::string path = TempLog();
  pid_t other = fork();
  if (other == 0) {
    SLogger log(path.c_str(), false);
    log.SetLevel(150);
    for (;;) log.Write(150, "[Bench] other process line %d with some text", 8);
  }
  SLogger log(path.c_str(), false);
  log.SetLevel(150);
  for (auto _ : state) log.Write(150, "[Bench] normal line %d with some text", 7);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
  std::string lock = path + ".lck";
  unlink(lock.c_str());
  Cleanup(path);
}

// Standard output is a file of the benchmark's own while a body runs; the benchmark's report
// goes to the real one before and after.
class StdoutIntoFile {
 public:
  explicit StdoutIntoFile(const std::string& path) {
    std::cout.flush();
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (file != nullptr) {
      dup2(fileno(file), STDOUT_FILENO);
      std::fclose(file);
    }
  }
  ~StdoutIntoFile() {
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }
  StdoutIntoFile(const StdoutIntoFile&) = delete;
  StdoutIntoFile& operator=(const StdoutIntoFile&) = delete;

 private:
  int saved_ = -1;
};

// The check a line makes of its descriptor (what the log set on it and the object it names,
// against the descriptor the log made), made here through the descriptor a started process
// would get, which is the same check.
void BM_LineDescriptorCheck(benchmark::State& state) {
  const std::string path = TempLog();
  {
    StdoutIntoFile into(path);
    SLogger log("stdout", false);
    int fd = -1;
    for (auto _ : state) {
      log.StdoutForChild(&fd);
      benchmark::DoNotOptimize(fd);
    }
    if (fd < 0) state.SkipWithError("the log lost its descriptor");
  }
  Cleanup(path);
}

// The lock file every line takes and lets go (made, locked, written, removed, closed).
void BM_LineLockFileCycle(benchmark::State& state) {
  const std::string path = TempLog();
  const std::string lock = path + ".lck";
  for (auto _ : state) {
    int why = 0;
    if (tryflockr(lock.c_str(), &why) != 0) {
      state.SkipWithError("the lock file could not be taken");
      break;
    }
    remflock(lock.c_str());
  }
  Cleanup(path);
}

// A whole line on standard output that is a file: the line checks the log's descriptor and
// descriptor 1 (whether the program's buffered output may go first).
void BM_LogLineStdoutFile(benchmark::State& state) {
  const std::string path = TempLog();
  {
    StdoutIntoFile into(path);
    SLogger log("stdout", false);
    log.SetLevel(150);
    for (auto _ : state) log.Write(150, "[Bench] normal line %d with some text", 7);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  Cleanup(path);
}

BENCHMARK(BM_LogCallBelowLevel);
BENCHMARK(BM_LineDescriptorCheck);
BENCHMARK(BM_LineLockFileCycle)->UseRealTime();
BENCHMARK(BM_LogLineStdoutFile)->UseRealTime();
BENCHMARK(BM_LogLineOneProcess)->UseRealTime();
BENCHMARK(BM_LogLineTwoProcesses)->UseRealTime();

}  // namespace

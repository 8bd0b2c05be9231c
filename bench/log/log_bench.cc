// The logger's costs: a call below the level (no lock, no system call: a few nanoseconds),
// and whole lines per second for one process and for two processes sharing one log.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "benchmark/benchmark.h"
#include "log/slogger.h"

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

BENCHMARK(BM_LogCallBelowLevel);
BENCHMARK(BM_LogLineOneProcess)->UseRealTime();
BENCHMARK(BM_LogLineTwoProcesses)->UseRealTime();

}  // namespace

// Several processes, each with several threads, write one log at once: every line arrives
// whole and none is lost, also lines written inside a span without waits on a loaded machine.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <set>

#include "gtest/gtest.h"
#include "log/log_test_util.h"
#include "testutil/wait_until.h"
#include "units/files/paths.h"

namespace {

// Checks one storm line by hand (std::regex is slow on thousands of long lines) and gives
// back its writer's pid from the prefix and from the text, and the line's key.
bool ParseStormLine(const std::string& line, unsigned* prefix_pid, unsigned* text_pid, std::string* key) {
  // "YYYY-MM-DD HH.MM.SS {XXXXXXXX} : [Probe] p=<n> t=<n> i=<n> " then 900 "x".
  if (line.size() < 20 || line[4] != '-' || line[7] != '-' || line[10] != ' ' || line[13] != '.' ||
      line[16] != '.') {
    return false;
  }
  int t = -1, i = -1, used = 0;
  if (std::sscanf(line.c_str() + 19, " {%8X} : [Probe] p=%u t=%d i=%d %n", prefix_pid, text_pid, &t, &i,
                  &used) != 4) {
    return false;
  }
  std::string rest = line.substr(19 + static_cast<size_t>(used));
  if (rest != std::string(900, 'x')) return false;
  *key = std::to_string(*text_pid) + "/" + std::to_string(t) + "/" + std::to_string(i);
  return true;
}

TEST(SharedLogFileTest, ProcessesAndThreadsKeepEveryLineWhole) {
  TempDir home;
  ASSERT_EQ(mkdir((home / "bin").c_str(), 0755), 0);
  const std::string probe = home / "bin/probe";
  ASSERT_EQ(fcopy(KIV_LOG_PROBE, probe.c_str()), 0);
  ASSERT_EQ(chmod(probe.c_str(), 0755), 0);
  WriteFile(home / "veltamgl.cfg", "[ENV]\nLOGFILE=" + (home / "shared.log") + "\n");

  constexpr int kProcesses = 3;
  constexpr int kThreads = 4;
  constexpr int kLines = 150;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = fork();
    if (pid == 0) {
      execl(probe.c_str(), probe.c_str(), "storm", std::to_string(kThreads).c_str(),
            std::to_string(kLines).c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  std::vector<std::string> lines = LogLines(ReadFile(home / "shared.log"));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kProcesses * kThreads * kLines));
  std::set<std::string> seen;
  std::string previous_stamp;
  for (const std::string& line : lines) {
    unsigned prefix_pid = 0, text_pid = 0;
    std::string key;
    ASSERT_TRUE(ParseStormLine(line, &prefix_pid, &text_pid, &key)) << line.substr(0, 200);
    EXPECT_EQ(prefix_pid, text_pid);
    seen.insert(key);
    // The log never goes back in time.
    EXPECT_GE(line.substr(0, 19), previous_stamp) << line.substr(0, 60);
    previous_stamp = line.substr(0, 19);
  }
  EXPECT_EQ(seen.size(), lines.size());
  EXPECT_FALSE(Exists(home / "shared.log.lck"));
}

// A home with the probe installed and its log at <home>/shared.log.
std::string InstallProbe(const TempDir& home) {
  EXPECT_EQ(mkdir((home / "bin").c_str(), 0755), 0);
  const std::string probe = home / "bin/probe";
  EXPECT_EQ(fcopy(KIV_LOG_PROBE, probe.c_str()), 0);
  EXPECT_EQ(chmod(probe.c_str(), 0755), 0);
  WriteFile(home / "veltamgl.cfg", "[ENV]\nLOGFILE=" + (home / "shared.log") + "\n");
  return probe;
}

// Starts the probe with args in dir, level M; its process id.
pid_t StartProbe(const std::string& probe, const std::string& dir,
                 const std::vector<std::string>& args) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    unsetenv("KIV_L_LEVEL");
    std::vector<char*> argv{const_cast<char*>(probe.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(probe.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

// A process that keeps a processor busy until it is ended.
pid_t BusyLoop() {
  const pid_t pid = fork();
  if (pid == 0) {
    for (volatile unsigned long n = 0;; n = n + 1) {
    }
  }
  return pid;
}

// kiv_vm writes the lines around a terminal's answer inside a span without waits. On a loaded
// machine a writer holding the shared log's lock may be off the processor for longer than a
// moment: the span's lines that cannot go at once are kept and go, in order, once it closes.
// None is lost while the log is not stalled. Eight writers share the log beside eight busy loops.
TEST(SharedLogFileTest, SpanLinesBesideBusyWritersOnALoadedMachineAreAllLoggedInOrder) {
  TempDir home;
  const std::string probe = InstallProbe(home);
  constexpr int kWriters = 8;
  constexpr int kBusy = 8;
  constexpr int kSpanLines = 400;
  std::vector<pid_t> busy;
  for (int i = 0; i < kBusy; ++i) busy.push_back(BusyLoop());
  std::vector<pid_t> writers;
  for (int i = 0; i < kWriters; ++i) writers.push_back(StartProbe(probe, home.path(), {"storm", "1", "300"}));
  // The span begins while the writers write.
  EXPECT_TRUE(kiv_test::WaitUntil([&] { return ReadFile(home / "shared.log").size() > 10000; }, 120000));
  const pid_t span = StartProbe(probe, home.path(), {"span", std::to_string(kSpanLines)});
  int status = 0;
  ASSERT_EQ(waitpid(span, &status, 0), span);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (const pid_t pid : writers) {
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (const pid_t pid : busy) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  int next = 0;
  size_t storm = 0;
  for (const std::string& line : LogLines(ReadFile(home / "shared.log"))) {
    const size_t at = line.find(" : [Probe] span i=");
    if (at == std::string::npos) {
      ++storm;
      continue;
    }
    ASSERT_EQ(line.substr(at + 18), std::to_string(next)) << "the span's lines out of order";
    ++next;
  }
  EXPECT_EQ(next, kSpanLines) << "span lines lost: " << ReadFile(home / "kiv_expt.log");
  EXPECT_EQ(storm, static_cast<size_t>(kWriters * 300));
  EXPECT_EQ(ReadFile(home / "kiv_expt.log"), "");
}

}  // namespace

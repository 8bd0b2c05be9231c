// Several processes, each with several threads, write one log at once: every line arrives
// whole and none is lost.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <set>

#include "gtest/gtest.h"
#include "log/log_test_util.h"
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

}  // namespace

// The global logger as a deliverable gets it: a real program installed as <home>/bin/, its
// configuration in <home>/veltamgl.cfg and its level in KIV_L_LEVEL.
#include <sys/stat.h>

#include "gtest/gtest.h"
#include "log/log_test_util.h"
#include "log/run_program.h"
#include "units/files/dirwalk.h"
#include "units/files/paths.h"

namespace {

class GlobalLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir((home_ / "bin").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((home_ / "work").c_str(), 0755), 0);
    Install(KIV_LOG_PROBE);
  }
  void Install(const char* program) {
    probe_ = home_ / "bin/probe";
    std::remove(probe_.c_str());
    ASSERT_EQ(fcopy(program, probe_.c_str()), 0);
    ASSERT_EQ(chmod(probe_.c_str(), 0755), 0);
  }
  ProgramResult Run(const std::vector<std::string>& args, const char* level = nullptr) {
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> unset;
    if (level != nullptr) {
      env.emplace_back("KIV_L_LEVEL", level);
    } else {
      unset.push_back("KIV_L_LEVEL");
    }
    ProgramResult r = RunProgram(probe_, args, home_ / "work", env, unset);
    EXPECT_EQ(r.status, 0);
    return r;
  }
  void Config(const std::string& env_section) { WriteFile(home_ / "veltamgl.cfg", "[ENV]\n" + env_section); }
  std::string DefaultLog() { return home_ / "bin/kiv_comm.log"; }

  TempDir home_;
  std::string probe_;
};

TEST_F(GlobalLoggerTest, WithoutConfigurationNothingIsCreated) {
  ProgramResult r = Run({"info"});
  EXPECT_EQ(r.out, "live=1 open=0 level=0 logpl=0 max=15728640\n");
  Run({"levels"});
  std::vector<std::string> found;
  tFSysMpScData walk;
  walk.pccPathIn = home_.path().c_str();
  walk.pvExtra = &found;
  FSysMpSc(&walk, [](ptFSysMpScData d) {
    if (d->fBefore) static_cast<std::vector<std::string>*>(d->pvExtra)->push_back(d->pccName);
    return eFSMSCgood;
  }, false, 0);
  EXPECT_EQ(found.size(), 3u);  // bin, bin/probe, work
}

TEST_F(GlobalLoggerTest, DefaultFileInOwnDirectoryAtLevelFromEnvironment) {
  Config("");
  Run({"levels"});
  std::vector<std::string> lines = LogLines(ReadFile(DefaultLog()));
  ASSERT_EQ(lines.size(), 4u) << ReadFile(DefaultLog());
  const char* expected[] = {"150", "199", "200", "300"};
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(StampAnyPidThen(lines[i], std::string(" : [Probe] at ") + expected[i])) << lines[i];
  }
  EXPECT_FALSE(Exists(DefaultLog() + ".lck"));
}

TEST_F(GlobalLoggerTest, LevelLetters) {
  Config("");
  struct Case {
    const char* letter;
    const char* info;
  } cases[] = {
      {"L", "level=200 logpl=0"}, {"H", "level=100 logpl=0"}, {"P", "level=100 logpl=1"},
      {"M", "level=150 logpl=0"}, {nullptr, "level=150 logpl=0"},
  };
  for (const Case& c : cases) {
    ProgramResult r = Run({"info"}, c.letter);
    EXPECT_NE(r.out.find(c.info), std::string::npos) << (c.letter ? c.letter : "unset") << ": " << r.out;
  }
}

TEST_F(GlobalLoggerTest, RelativeLogFileIsTakenFromWorkingDirectory) {
  Config("LOGFILE=mine.log\n");
  Run({"info"});
  EXPECT_NE(ReadFile(home_ / "work/mine.log").find("[Probe] hello\r\n"), std::string::npos);
  EXPECT_FALSE(Exists(DefaultLog()));
}

// The log cannot say that it cannot be opened: the emergency log in the working directory
// names the setting. Nothing else changes: the logger stays silent.
TEST_F(GlobalLoggerTest, LogFileInMissingDirectoryIsReportedInTheEmergencyLog) {
  const std::string missing = home_ / "no/such/dir/kiv.log";
  Config("LOGFILE=" + missing + "\n");
  ProgramResult r = Run({"info"});
  EXPECT_NE(r.out.find("open=0"), std::string::npos) << r.out;
  EXPECT_FALSE(Exists(missing));
  // After the size check's own complaint (its lock file cannot be made there either).
  const std::vector<std::string> lines = LogLines(ReadFile(home_ / "work/kiv_expt.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(StampAnyPidThen(lines[0], " : Can`t lock '" + missing + ".lck' - skip log checksize"))
      << lines[0];
  EXPECT_TRUE(StampAnyPidThen(lines[1], " : [GSLog] [ENV] LOGFILE '" + missing + "' in " +
                                            (home_ / "veltamgl.cfg") +
                                            ": the log cannot be opened (No such file or "
                                            "directory); nothing is logged"))
      << lines[1];
}

// LOGFILE=stdout in a program started with standard output closed: no log, and the emergency
// log says why, once. The file the program then opens becomes descriptor 1 and gets no line.
TEST_F(GlobalLoggerTest, StdoutClosedAtLoadMeansNoLogNotedOnce) {
  Config("LOGFILE=stdout\n");
  const std::string journal = home_ / "work/journal.txt";
  ProgramResult r = RunProgram(probe_, {"journal", journal}, home_ / "work", {}, {}, true);
  EXPECT_EQ(r.status, 0) << "the journal did not become descriptor 1";
  EXPECT_EQ(ReadFile(journal), "");
  const std::vector<std::string> lines = LogLines(ReadFile(home_ / "work/kiv_expt.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(StampAnyPidThen(lines[0], " : [GSLog] [ENV] LOGFILE 'stdout' in " +
                                            (home_ / "veltamgl.cfg") +
                                            ": the log cannot be opened (standard output is "
                                            "closed); nothing is logged"))
      << lines[0];
}

TEST_F(GlobalLoggerTest, OpenedLogLeavesNoEmergencyLine) {
  Config("LOGFILE=mine.log\n");
  Run({"info"});
  EXPECT_FALSE(Exists(home_ / "work/kiv_expt.log"));
}

TEST_F(GlobalLoggerTest, SizeLimitIsLogMegSizeModuloEleven) {
  struct Case {
    const char* setting;
    unsigned long megs;
  } cases[] = {{"", 4}, {"LOGMEGSIZE=14\n", 3}, {"LOGMEGSIZE=10\n", 10}, {"LOGMEGSIZE=11\n", 0},
               {"LOGMEGSIZE=0\n", 0}, {"LOGMEGSIZE=-3\n", 4}};
  for (const Case& c : cases) {
    Config(c.setting);
    ProgramResult r = Run({"info"});
    EXPECT_NE(r.out.find("max=" + std::to_string(c.megs * 1048576UL) + "\n"), std::string::npos)
        << c.setting << r.out;
  }
}

TEST_F(GlobalLoggerTest, LogOverLimitAtLoadIsRotated) {
  Config("");
  const std::string big(4 * 1048576 + 1, 'a');
  WriteFile(DefaultLog(), big);
  WriteFile(home_ / "bin/kiv_com2.log", "older");
  Run({"info"});
  EXPECT_EQ(fgetsize((home_ / "bin/kiv_com2.log").c_str()), big.size());
  EXPECT_EQ(LogLines(ReadFile(DefaultLog())).size(), 1u);
}

TEST_F(GlobalLoggerTest, LogAtLimitAtLoadIsKept) {
  Config("");
  WriteFile(DefaultLog(), std::string(4 * 1048576, 'a'));
  Run({"info"});
  EXPECT_FALSE(Exists(home_ / "bin/kiv_com2.log"));
  EXPECT_GT(fgetsize(DefaultLog().c_str()), 4UL * 1048576);
}

TEST_F(GlobalLoggerTest, ProxyFlavourNeverRotates) {
  Install(KIV_LOG_PROBE_PROXY);
  Config("LOGMEGSIZE=0\n");
  WriteFile(DefaultLog(), "earlier line\r\n");
  Run({"info"});
  EXPECT_FALSE(Exists(home_ / "bin/kiv_com2.log"));
  EXPECT_EQ(LogLines(ReadFile(DefaultLog())).size(), 2u);
}

}  // namespace

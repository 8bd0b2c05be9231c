#include "log/slogger.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "gtest/gtest.h"
#include "log/log_test_util.h"
#include "units/base/ticks.h"
#include "units/files/flock.h"

namespace {

class SLoggerTest : public ::testing::Test {
 protected:
  std::string Text() { return ReadFile(log_); }
  TempDir dir_;
  std::string log_ = dir_ / "stdout.txt";
};

TEST_F(SLoggerTest, NamedLoggerWritesLongFormAtLevelZero) {
  {
    SLogger log(log_.c_str(), false);
    EXPECT_EQ(log.GetLevel(), 0);
    log.Write(300, "KIV_DT: %s=%d", "answer", 42);
  }
  EXPECT_TRUE(StampThen(Text(), " " + PidTag() + " L[0:300] : KIV_DT: answer=42\r\n")) << Text();
}

TEST_F(SLoggerTest, LevelDecidesFormAndWhatIsWritten) {
  struct Case {
    int logger;
    int line;
    const char* writer;  // empty: nothing written
  } cases[] = {
      {150, 150, " : "},         {150, 149, ""},        {150, 300, " : "},
      {50, 50, " L[50:50] : "}, {51, 60, " : "},     {0, -5, ""},
      {0, 0, " L[0:0] : "},
  };
  for (const Case& c : cases) {
    std::remove(log_.c_str());
    {
      SLogger log(log_.c_str(), true);
      log.SetLevel(c.logger);
      log.Write(c.line, "x");
    }
    if (*c.writer == '\0') {
      EXPECT_EQ(Text(), "") << c.logger << " " << c.line;
    } else {
      EXPECT_TRUE(StampThen(Text(), " " + PidTag() + c.writer + "x\r\n")) << c.logger << " " << c.line << ": " << Text();
    }
  }
}

TEST_F(SLoggerTest, DataInHexRawAndEmpty) {
  struct Case {
    const char* msg;
    std::string data;
    bool hex;
    const char* text;  // nullptr: no line
  } cases[] = {
      {"RQ: ", std::string("\x1B\x41", 2), true, "RQ: 1B41"},
      {"RQ: ", "", true, nullptr},
      {"PL: ", "100%s%d", false, "PL: 100%s%d"},                       // no format expansion
      {"B: ", std::string("A\x1B" "B\r\n", 5), false, R"(B: A\x1BB\x0D\x0A)"},  // escaped
      {"Z: ", std::string("a\0b", 3), false, R"(Z: a\x00b)"},           // nothing lost after NUL
      {"H: ", std::string("\x00\xFF", 2), true, "H: 00FF"},
  };
  for (const Case& c : cases) {
    std::remove(log_.c_str());
    {
      SLogger log(log_.c_str(), true);
      log.Data(300, c.msg, c.data.data(), static_cast<int>(c.data.size()), c.hex);
    }
    if (c.text == nullptr) {
      EXPECT_EQ(Text(), "");
    } else {
      std::string t = Text();
      ASSERT_GE(t.size(), 2u);
      EXPECT_EQ(t.substr(t.find(" : ") + 3), std::string(c.text) + "\r\n");
    }
  }
}

TEST_F(SLoggerTest, ControlBytesCannotForgeALine) {
  {
    SLogger log(log_.c_str(), true);
    log.Write(300, "user=%s", "x\r\n2026-01-01 00.00.00 {00000001} : forged");
  }
  std::vector<std::string> lines = LogLines(Text());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"(user=x\x0D\x0A2026-01-01)"), std::string::npos) << lines[0];
}

TEST_F(SLoggerTest, LongLineIsWrittenWhole) {
  std::string big(100000, 'q');
  {
    SLogger log(log_.c_str(), true);
    log.Write(300, "%s", big.c_str());
  }
  std::vector<std::string> lines = LogLines(Text());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(lines[0].size() - big.size()), big);
}

TEST_F(SLoggerTest, AppendKeepsAndClearTruncates) {
  WriteFile(log_, "old line\r\n");
  { SLogger(log_.c_str(), false).Write(1, "new"); }
  EXPECT_EQ(LogLines(Text()).size(), 2u);
  { SLogger(log_.c_str(), true).Write(1, "only"); }
  EXPECT_EQ(LogLines(Text()).size(), 1u);
}

TEST_F(SLoggerTest, UnopenableFileLeavesLoggerSilentAndTouchesNoLock) {
  std::string bad = dir_ / "no/such/dir/x.log";
  SLogger log(bad.c_str(), false);
  EXPECT_FALSE(log.Enabled(1000));
  log.Write(300, "lost");
  log.Data(300, "D", "ab", 2, true);
  EXPECT_FALSE(Exists(bad + ".lck"));
}

TEST_F(SLoggerTest, LineWaitsForTheLockFileAndLeavesNoneBehind) {
  std::string lck = log_ + ".lck";
  SLogger log(log_.c_str(), true);
  ASSERT_EQ(putflock(lck.c_str()), 0);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    log.Write(300, "after the lock");
    done = true;
  });
  SleepMS(200);
  EXPECT_FALSE(done.load()) << "wrote without the lock";
  EXPECT_EQ(Text(), "");
  EXPECT_EQ(remflock(lck.c_str()), 0);
  writer.join();
  EXPECT_NE(Text().find("after the lock"), std::string::npos);
  EXPECT_FALSE(Exists(lck));
}

TEST_F(SLoggerTest, LockThatCannotBeMadeIsReportedAndLineStillWritten) {
  InDir here(dir_.path());
  ASSERT_TRUE(here.ok());
  std::string lck = log_ + ".lck";
  ASSERT_EQ(mkdir(lck.c_str(), 0755), 0);  // a lock file can never be made there
  SLogger log((dir_ / "other.log").c_str(), true);
  log.SetLockWaits(30, 30);
  log.open(log_.c_str(), true);
  log.Write(300, "written anyway");
  EXPECT_NE(Text().find("written anyway\r\n"), std::string::npos);
  std::vector<std::string> emergency = LogLines(ReadFile(dir_ / "kiv_expt.log"));
  ASSERT_EQ(emergency.size(), 2u);  // the size check at open, then the line
  EXPECT_NE(emergency[0].find("Can`t lock '" + lck + "' - skip log checksize"), std::string::npos);
  EXPECT_TRUE(StampThen(emergency[1], " " + PidTag() + " : Can`t lock '" + lck + "' - skip block log"))
      << emergency[1];
}

TEST_F(SLoggerTest, StdoutLoggerUsesStdoutLckAndLeavesStdoutOpen) {
  std::string captured = dir_ / "captured";
  pid_t child = fork();
  if (child == 0) {
    if (chdir(dir_.path().c_str()) != 0 || freopen(captured.c_str(), "wb", stdout) == nullptr) _exit(3);
    {
      SLogger log("stdout", false);
      log.Write(7, "to stdout");
      if (Exists("stdout.lck")) _exit(4);
    }
    std::printf("still open\n");
    std::fflush(stdout);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string out = ReadFile(captured);
  EXPECT_TRUE(StampThen(out, " " + PidTag(child) + " L[0:7] : to stdout\r\nstill open\n")) << out;
}

TEST_F(SLoggerTest, ItIsMeKnowsLiveLoggersAndReportsOthers) {
  InDir here(dir_.path());
  ASSERT_TRUE(here.ok());
  alignas(SLogger) unsigned char storage[sizeof(SLogger)];
  SLogger* log = new (storage) SLogger(log_.c_str(), false);
  EXPECT_TRUE(SLogger::ItIsMe(log, 0));
  log->~SLogger();
  EXPECT_FALSE(SLogger::ItIsMe(log, 0));
  EXPECT_FALSE(SLogger::ItIsMe(nullptr, 0));
  std::vector<std::string> emergency = LogLines(ReadFile(dir_ / "kiv_expt.log"));
  ASSERT_EQ(emergency.size(), 2u);
  EXPECT_NE(emergency[0].find(" : Addr 0x"), std::string::npos) << emergency[0];
  EXPECT_NE(emergency[0].find(" - is not (SLogger*)"), std::string::npos);
}

TEST_F(SLoggerTest, LevelLettersFromEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    char letter;
    int level;
    bool print_lines;
  } cases[] = {
      {"L", 'L', 200, false}, {"H", 'H', 100, false}, {"P", 'P', 100, true},
      {"M", 'M', 150, false}, {"Q", 'Q', 150, false}, {nullptr, 'M', 150, false},
      {"Lx", 'L', 200, false},
  };
  SLogger log(log_.c_str(), false);
  for (const Case& c : cases) {
    if (c.value == nullptr) {
      unsetenv("KIV_L_LEVEL");
    } else {
      setenv("KIV_L_LEVEL", c.value, 1);
    }
    log.LogPL = true;
    EXPECT_EQ(SLogger::GetGlobLogLevel(), c.letter);
    SLogger::SetGlobLogLevel(&log);
    EXPECT_EQ(log.GetLevel(), c.level) << (c.value ? c.value : "unset");
    EXPECT_EQ(log.LogPL, c.print_lines);
  }
  SLogger::PutGlobLogLevel('H');
  EXPECT_STREQ(std::getenv("KIV_L_LEVEL"), "H");
  unsetenv("KIV_L_LEVEL");
}

TEST_F(SLoggerTest, EmergencyLineFormatAndFailure) {
  std::string file = dir_ / "emergency.log";
  EXPECT_TRUE(SLogger::AppendToFLog(file.c_str(), "code %d", 7));
  EXPECT_TRUE(SLogger::AppendToFLog(file.c_str(), "again"));
  std::vector<std::string> lines = LogLines(ReadFile(file));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(StampThen(lines[0], " " + PidTag() + " : code 7")) << lines[0];
  EXPECT_TRUE(StampThen(lines[1], " " + PidTag() + " : again")) << lines[1];
  EXPECT_EQ(ReadFile(file).substr(ReadFile(file).size() - 2), "\r\n");
  EXPECT_FALSE(SLogger::AppendToFLog((dir_ / "no/dir/e.log").c_str(), "x"));
}

// Rotation at open (this flavour).
class RotationTest : public SLoggerTest {
 protected:
  void Open(const std::string& name, unsigned long limit) {
    SLogger log((dir_ / "unused.log").c_str(), false);
    log.SetMaxSize(limit);
    log.SetLockWaits(30, 30);
    log.open(name.c_str(), false);
    log.Write(1, "fresh");
  }
};

TEST_F(RotationTest, OneByteOverLimitRotatesReplacingOlderRotation) {
  std::string live = dir_ / "kiv_comm.log";
  std::string rotated = dir_ / "kiv_com2.log";
  WriteFile(live, std::string(101, 'a'));
  WriteFile(rotated, "older rotation");
  Open(live, 100);
  EXPECT_EQ(ReadFile(rotated), std::string(101, 'a'));
  EXPECT_EQ(LogLines(ReadFile(live)).size(), 1u);
  EXPECT_FALSE(Exists(live + ".lck"));
}

TEST_F(RotationTest, ExactlyTheLimitIsKept) {
  std::string live = dir_ / "kiv_comm.log";
  WriteFile(live, std::string(100, 'a'));
  Open(live, 100);
  EXPECT_FALSE(Exists(dir_ / "kiv_com2.log"));
  EXPECT_EQ(ReadFile(live).substr(0, 100), std::string(100, 'a'));
}

TEST_F(RotationTest, ZeroLimitRotatesAnyNonEmptyLog) {
  std::string live = dir_ / "kiv_comm.log";
  Open(live, 0);  // empty: kept
  EXPECT_FALSE(Exists(dir_ / "kiv_com2.log"));
  Open(live, 0);  // one line now: rotated
  EXPECT_TRUE(Exists(dir_ / "kiv_com2.log"));
}

TEST_F(RotationTest, LogWhoseRotationNameIsItselfIsNeverDeleted) {
  std::string live = dir_ / "kiv_com2.log";  // fifth character from the end is already "2"
  WriteFile(live, std::string(500, 'a'));
  Open(live, 100);
  EXPECT_EQ(ReadFile(live).substr(0, 500), std::string(500, 'a'));
  EXPECT_EQ(LogLines(ReadFile(live).substr(500)).size(), 1u);
}

TEST_F(RotationTest, NameTooShortOrEndingInDirectoryIsNotRotated) {
  for (const char* name : {"a.l", "x/.log"}) {
    std::string sub = dir_ / "x";
    mkdir(sub.c_str(), 0755);
    std::string live = dir_ / name;
    WriteFile(live, std::string(500, 'a'));
    Open(live, 100);
    EXPECT_EQ(ReadFile(live).substr(0, 500), std::string(500, 'a')) << name;
  }
  EXPECT_FALSE(Exists(dir_ / "2.log"));
}

TEST_F(RotationTest, UnlockableSizeCheckIsSkippedAndReported) {
  InDir here(dir_.path());
  ASSERT_TRUE(here.ok());
  std::string live = dir_ / "kiv_comm.log";
  WriteFile(live, std::string(500, 'a'));
  ASSERT_EQ(mkdir((live + ".lck").c_str(), 0755), 0);
  Open(live, 100);
  EXPECT_FALSE(Exists(dir_ / "kiv_com2.log"));
  EXPECT_NE(ReadFile(dir_ / "kiv_expt.log").find("Can`t lock '" + live + ".lck' - skip log checksize"),
            std::string::npos);
}

}  // namespace

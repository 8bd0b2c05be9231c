// The global logger as a deliverable gets it: a real program installed as <home>/bin/, its
// configuration in <home>/veltamgl.cfg and its level in KIV_L_LEVEL.
#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "gtest/gtest.h"
#include "log/log_test_util.h"
#include "log/run_program.h"
#include "log/slogger.h"
#include "units/base/ticks.h"
#include "units/files/dirwalk.h"
#include "units/files/flock_helpers.h"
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

// LOGFILE=stdout in a program whose standard output is open for reading only (a supervisor's
// stdout=open(os.devnull)): every line would fail, so there is no log, and the emergency log says
// why, once.
TEST_F(GlobalLoggerTest, StdoutOpenForReadingOnlyMeansNoLogNotedOnce) {
  Config("LOGFILE=stdout\n");
  const std::string work = home_ / "work";
  const int status = ExitStatusWithin(30000, [&] {
    const int null = open("/dev/null", O_RDONLY);
    if (null < 0 || dup2(null, STDOUT_FILENO) < 0 || chdir(work.c_str()) != 0) return 2;
    unsetenv("KIV_L_LEVEL");
    execl(probe_.c_str(), probe_.c_str(), "levels", static_cast<char*>(nullptr));
    return 127;
  });
  EXPECT_EQ(status, 0);
  const std::vector<std::string> lines = LogLines(ReadFile(home_ / "work/kiv_expt.log"));
  ASSERT_EQ(lines.size(), 1u) << ReadFile(home_ / "work/kiv_expt.log");
  EXPECT_TRUE(StampAnyPidThen(lines[0], " : [GSLog] [ENV] LOGFILE 'stdout' in " +
                                            (home_ / "veltamgl.cfg") +
                                            ": the log cannot be opened (standard output is not "
                                            "open for writing); nothing is logged"))
      << lines[0];
}

// A program that closes every descriptor from 3 up first thing in main, as daemons do, and
// then opens its journal, which takes the log's number (the log opened before main). The
// journal gets the program's own line alone; the log goes on (opened again by its name, or
// standard output taken again), and the emergency log says so once.
TEST_F(GlobalLoggerTest, DaemonThatClosesTheLogsDescriptorKeepsItsJournalToItself) {
  struct Case {
    const char* setting;
    const char* log;  // where the lines go: "" for standard output
    const char* note;  // the note, up to the descriptor numbers and after them
    const char* how;
  } cases[] = {
      {"LOGFILE=stdout\n", "", " : Log 'stdout': descriptor ",
       " is no longer the log's; took standard output again as "},
      {"LOGFILE=mine.log\n", "work/mine.log", " : Log 'mine.log': descriptor ",
       " is no longer the log's; opened again as "},
  };
  for (const Case& c : cases) {
    Config(c.setting);
    const std::string journal = home_ / "work/journal.txt";
    std::remove(journal.c_str());
    std::remove((home_ / "work/kiv_expt.log").c_str());
    ProgramResult r = Run({"daemon", journal});
    EXPECT_EQ(ReadFile(journal), "journal line\n") << c.setting;
    const std::string log = *c.log != '\0' ? ReadFile(home_ / c.log) : r.out;
    EXPECT_NE(log.find(" : [Probe] after the close\r\n"), std::string::npos) << c.setting << log;
    const std::vector<std::string> notes = LogLines(ReadFile(home_ / "work/kiv_expt.log"));
    ASSERT_EQ(notes.size(), 1u) << c.setting;
    EXPECT_TRUE(StampAnyPidThen(notes[0].substr(0, 30 + std::strlen(c.note)), c.note))
        << notes[0];
    EXPECT_NE(notes[0].find(c.how), std::string::npos) << notes[0];
  }
}

// LOGFILE=stdout on a terminal the program cannot open again (root's, and the program runs as
// another user): a write on its blocking description could wait for as long as the terminal's
// output is stopped, so there is no log, and the emergency log says why, once.
TEST_F(GlobalLoggerTest, StdoutTerminalThatCannotBeOpenedAgainMeansNoLogNotedOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can run the program as another user";
  constexpr uid_t kOther = 65534;
  Config("LOGFILE=stdout\n");
  ASSERT_EQ(chmod(home_.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod((home_ / "work").c_str(), 0777), 0);
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string terminal = ptsname(master);
  const std::string work = home_ / "work";
  const pid_t child = fork();
  if (child == 0) {
    const int fd = open(terminal.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0 || chdir(work.c_str()) != 0) _exit(125);
    if (setgroups(0, nullptr) != 0 || setgid(kOther) != 0 || setuid(kOther) != 0) _exit(126);
    unsetenv("KIV_L_LEVEL");
    execl(probe_.c_str(), probe_.c_str(), "info", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  std::string out(4096, '\0');
  const ssize_t n = read(master, &out[0], out.size());
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  close(master);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(out.find("open=0"), std::string::npos) << out;
  const std::vector<std::string> lines = LogLines(ReadFile(home_ / "work/kiv_expt.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(StampAnyPidThen(lines[0], " : [GSLog] [ENV] LOGFILE 'stdout' in " +
                                            (home_ / "veltamgl.cfg") +
                                            ": the log cannot be opened (standard output is a "
                                            "terminal that cannot be opened again: Permission "
                                            "denied); nothing is logged"))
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

// kiv_vm started by a cash desk whose log is stalled (its lock file held by a stopped process,
// its standard output a pipe nobody reads) is told so by the desk and begins with that stall:
// its lines do not wait for what the desk waited for in vain, and it notes nothing of what the
// desk has noted. Told of a held lock whose holder has let go meanwhile while the output has
// no room, its first line does not wait either: the stall holds until one of its lines goes
// through. Not told, it finds the stall out with a wait of its own, and notes it.
TEST_F(GlobalLoggerTest, ProxyToldOfTheDesksStalledLogBeginsWithoutWaitsOrNotes) {
  if (!OutsideFlock::Available()) GTEST_SKIP() << "flock(1) missing";
  Install(KIV_LOG_PROBE_PROXY);
  const struct {
    const char* name;
    const char* told;  // the variable's value; nullptr: not set
    bool held;         // the log file's lock held by a stopped process (else standard output)
    bool full;         // standard output a pipe nobody reads (else a file)
  } cases[] = {
      {"LockTold", "lock", true, false},
      {"LockNotTold", nullptr, true, false},
      {"OutputTold", "output", false, true},
      {"OutputNotTold", nullptr, false, true},
      {"LockToldLetGoOutputFull", "lock", false, true},
  };
  for (const auto& c : cases) {
    const std::string work = home_ / c.name;
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    const std::string log = work + "/x.log";
    Config(c.held ? "LOGFILE=" + log + "\n" : "LOGFILE=stdout\n");
    const int64_t start = MonotonicMs();
    OutsideFlock holder;
    if (c.held) {
      ASSERT_TRUE(holder.Start(log + ".lck"));
    }
    const int status = ExitStatusWithin(60000, [&] {
      int ends[2];
      if (chdir(work.c_str()) != 0 || pipe(ends) != 0) return 2;
      if (c.full) {
        // Filled, and nobody reads it: its reader end stays open in this process only.
        fcntl(ends[1], F_SETFL, O_NONBLOCK);
        static const char kChunk[4096] = {};
        while (::write(ends[1], kChunk, sizeof kChunk) > 0) {
        }
        fcntl(ends[1], F_SETFL, 0);
        if (dup2(ends[1], STDOUT_FILENO) < 0) return 3;
      }
      unsetenv("KIV_L_LEVEL");
      if (c.told != nullptr) {
        setenv(SLogger::kStalledEnv, c.told, 1);
      } else {
        unsetenv(SLogger::kStalledEnv);
      }
      execl(probe_.c_str(), probe_.c_str(), "levels", static_cast<char*>(nullptr));
      return 127;
    });
    const int64_t took = MonotonicMs() - start;
    holder.Release();
    EXPECT_EQ(status, 0) << c.name;
    const std::string notes = ReadFile(work + "/kiv_expt.log");
    if (c.told != nullptr) {
      EXPECT_LT(took, static_cast<int64_t>(SLogger::kHeldLockWaitMs)) << c.name;
      EXPECT_EQ(notes, "") << c.name;
    } else {
      EXPECT_GE(took, static_cast<int64_t>(SLogger::kHeldLockWaitMs)) << c.name;
      EXPECT_NE(notes.find(" line not logged: level 150 [Probe]"), std::string::npos)
          << c.name << ": " << notes;
    }
  }
}

}  // namespace

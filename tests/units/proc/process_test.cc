#include "units/proc/process.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "testutil/proc_children.h"
#include "units/files/temp_dir.h"

namespace {

std::vector<std::string> Split(const char* line, int dim = kSysCallArgMax) {
  std::vector<char*> argv(static_cast<size_t>(dim), nullptr);
  int n = ParsCdmLine(line, argv.data(), dim);
  std::vector<std::string> words;
  for (int i = 0; i < n; ++i) words.push_back(argv[static_cast<size_t>(i)]);
  EXPECT_EQ(argv[static_cast<size_t>(n)], nullptr);
  FreeArgV(argv.data(), dim);
  return words;
}

TEST(ParsCdmLineTest, Words) {
  using W = std::vector<std::string>;
  struct Case {
    const char* line;
    W words;
  } cases[] = {
      {"a  \"b c\" 'd", W{"a", "\"b c\"", "'d'"}},
      {"/opt/kiv/bin/kiv_vm 8#5 \"/my cfg/x.cfg\" 0000123456",
       W{"/opt/kiv/bin/kiv_vm", "8#5", "\"/my cfg/x.cfg\"", "0000123456"}},
      {"/x - 1", W{"/x", "-", "1"}},
      {"   lead  and   trail   ", W{"lead", "and", "trail"}},
      {"x\"y z\"", W{"x\"y", "z\""}},            // a quote inside a word is ordinary
      {"\"  spaced  \"", W{"\"  spaced  \""}},   // blanks kept inside quotes
      {"'it''s'", W{"'it'", "'s'"}},
      {"\"unterminated word", W{"\"unterminated word\""}},
      {"", W{}},
      {"     ", W{}},
  };
  for (const Case& c : cases) EXPECT_EQ(Split(c.line), c.words) << c.line;
}

TEST(ParsCdmLineTest, AtMostNineWordsAndRoomForFewer) {
  std::vector<std::string> words = Split("1 2 3 4 5 6 7 8 9 10 11");
  ASSERT_EQ(words.size(), 9u);
  EXPECT_EQ(words.back(), "9");
  EXPECT_EQ(Split("a b c", 2), std::vector<std::string>{"a"});
  EXPECT_EQ(ParsCdmLine("a", nullptr, 10), 0);
}

TEST(MakeCmdTwoHalfTest, FirstWordAndRest) {
  struct Case {
    const char* line;
    const char* first;
    const char* rest;
  } cases[] = {
      {"prog arg1 arg2", "prog", "arg1 arg2"},
      {"\"/my dir/prog\" x", "/my dir/prog", "x"},
      {"prog", "prog", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    tCmdTwoHalf halves;
    ASSERT_TRUE(MakeCmdTwoHalf(c.line, &halves));
    EXPECT_STREQ(halves.pcFirst, c.first) << c.line;
    EXPECT_STREQ(halves.pcSecond, c.rest) << c.line;
    FreeCmdTwoHalf(&halves);
    EXPECT_EQ(halves.pcFirst, nullptr);
  }
}

TEST(StraddTest, Joins) {
  char* s = stradd("ab", "cd");
  EXPECT_STREQ(s, "abcd");
  std::free(s);
  s = stradd(nullptr, "x");
  EXPECT_STREQ(s, "x");
  std::free(s);
}

TEST(SysCallTest, ExitCodesAsSignedBytes) {
  struct Case {
    const char* cmd;
    int result;
  } cases[] = {
      {"/bin/sh -c 'exit 2'", 2},
      {"/bin/sh -c 'exit 255'", -1},
      {"/bin/sh -c 'exit 130'", -126},
      {"/bin/true", 0},
      {"/no/such/program", -1},
      {"", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(SysCall(c.cmd, nullptr), c.result) << c.cmd;
}

TEST(SysCallTest, KilledBySignalIsAFailure) {
  int raw = 0;
  EXPECT_EQ(SysCall("/bin/sh -c 'kill -9 $$'", &raw), -1);
  EXPECT_TRUE(WIFSIGNALED(raw));
  EXPECT_EQ(WTERMSIG(raw), SIGKILL);
}

TEST(SysCallTest, NoShellInterpretsTheLine) {
  TempDir dir;
  std::string out = dir / "args";
  std::string marker = dir / "marker";
  std::string cmd = std::string(KIV_PROC_CHILD) + " argv " + out + " \"a b\" ;touch " + marker + " $HOME";
  EXPECT_EQ(SysCall(cmd.c_str(), nullptr), 0);
  EXPECT_FALSE(Exists(marker));
  EXPECT_EQ(ReadFile(out), std::string(KIV_PROC_CHILD) + "\nargv\n" + out + "\na b\n;touch\n" + marker + "\n$HOME\n");
}

TEST(SysExecTest, MakesExecutableAndRuns) {
  TempDir dir;
  std::string script = dir / "new_updater";
  WriteFile(script, "#!/bin/sh\nexit 3\n");
  ASSERT_EQ(chmod(script.c_str(), 0600), 0);
  EXPECT_EQ(SysExec(script.c_str(), nullptr), 3);
  struct stat st;
  ASSERT_EQ(stat(script.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);  // runnable by all, writable only by its owner
  EXPECT_EQ(SysExec((dir / "missing").c_str(), nullptr), -1);
}

// Runs argv through SysCallLimited.
int Limited(std::vector<std::string> words, unsigned long limit_ms, int* raw = nullptr) {
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  return SysCallLimited(argv.data(), limit_ms, raw);
}

TEST(SysCallLimitedTest, ExitCodesAsSysCallGivesThem) {
  struct Case {
    std::vector<std::string> argv;
    int result;
  } cases[] = {
      {{"/bin/sh", "-c", "exit 2"}, 2},
      {{"/bin/sh", "-c", "exit 3"}, 3},
      {{"/bin/sh", "-c", "exit 255"}, -1},
      {{"/bin/true"}, 0},
      {{"/no/such/program"}, -1},
      {{"true"}, -1},  // no search of PATH
  };
  for (const Case& c : cases) EXPECT_EQ(Limited(c.argv, 60000), c.result) << c.argv[0];
  char* none[] = {nullptr};
  EXPECT_EQ(SysCallLimited(none, 1000, nullptr), -1);
  EXPECT_EQ(SysCallLimited(nullptr, 1000, nullptr), -1);
}

TEST(SysCallLimitedTest, CrashIsAFailure) {
  int raw = 0;
  EXPECT_EQ(Limited({"/bin/sh", "-c", "kill -SEGV $$"}, 60000, &raw), -1);
  EXPECT_TRUE(WIFSIGNALED(raw));
}

TEST(SysCallLimitedTest, HangingProgramIsEndedWithWhatItStartedAtTheLimit) {
  TempDir dir;
  const std::string pids = dir / "pids";
  // The shell notes its own and its child's process ids, then waits for good.
  const std::string script = "sleep 600 & echo $$ $! > " + pids + "; wait";
  const auto start = std::chrono::steady_clock::now();
  // Long enough for the shell to note the ids on a loaded machine.
  EXPECT_EQ(Limited({"/bin/sh", "-c", script}, 1500), kSysCallTimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  std::istringstream in(ReadFile(pids));
  pid_t shell = 0;
  pid_t sleeper = 0;
  ASSERT_TRUE(in >> shell >> sleeper) << ReadFile(pids);
  EXPECT_NE(kill(shell, 0), 0) << "the program is gone (and reaped)";
  // The sleeper went to another reaper: dead means gone, or a zombie until that one runs.
  const auto dead = [sleeper] {
    const char state = kiv_test::ProcState(sleeper);
    return state == '?' || state == 'Z';
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!dead() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(dead()) << "what the program started in its group is ended too";
}

TEST(SysCallLimitedTest, ProgramGetsNoDescriptorOfThisProcessAndAGroupOfItsOwn) {
  TempDir dir;
  const std::string out = dir / "fds";
  // An inheritable descriptor, as a launcher keeps the proxy's pipe ends.
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  EXPECT_EQ(Limited({KIV_PROC_CHILD, "fds", out}, 60000), 0);
  close(ends[0]);
  close(ends[1]);
  const std::string text = ReadFile(out);
  ASSERT_EQ(text.compare(0, 5, "pgid "), 0) << "no descriptor above 2: " << text;
  EXPECT_NE(std::atoi(text.c_str() + 5), static_cast<int>(getpgrp())) << text;
}

// A cash desk's SIGCHLD disposition, set for one test and put back.
class SigchldDisposition {
 public:
  explicit SigchldDisposition(const struct sigaction& action) {
    sigaction(SIGCHLD, &action, &old_);
  }
  ~SigchldDisposition() { sigaction(SIGCHLD, &old_, nullptr); }
  SigchldDisposition(const SigchldDisposition&) = delete;
  SigchldDisposition& operator=(const SigchldDisposition&) = delete;

 private:
  struct sigaction old_ = {};
};

// A daemon's reaper: every child that ends is waited for at once.
void ReapEveryChild(int) {
  const int saved = errno;
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  errno = saved;
}

// Whatever the caller does with SIGCHLD (ignores it, asks for no zombies, or reaps every child
// in a handler), the program's exit status is had, and the program itself starts with SIGCHLD
// at its default.
TEST(SysCallLimitedTest, ExitStatusWhateverTheCallersSigchldDisposition) {
  struct Case {
    const char* name;
    void (*handler)(int);
    int flags;
  } cases[] = {
      {"Default", SIG_DFL, 0},
      {"Ignored", SIG_IGN, 0},
      {"NoZombies", SIG_DFL, SA_NOCLDWAIT},
      {"HandlerReapsEveryChild", ReapEveryChild, SA_RESTART},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct sigaction action = {};
    action.sa_handler = c.handler;
    action.sa_flags = c.flags;
    sigemptyset(&action.sa_mask);
    SigchldDisposition set(action);
    int raw = -1;
    EXPECT_EQ(Limited({"/bin/sh", "-c", "exit 2"}, 60000, &raw), 2);
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 2) << raw;
    EXPECT_EQ(Limited({"/bin/sh", "-c", "exit 3"}, 60000), 3);
    TempDir dir;
    const std::string out = dir / "signals";
    ASSERT_EQ(Limited({KIV_PROC_CHILD, "signals", out}, 60000), 0);
    const std::string text = ReadFile(out);
    EXPECT_NE(text.find("\nsigchld default\n"), std::string::npos) << text;
    EXPECT_NE(text.find("blocked\n"), std::string::npos) << "no signal blocked: " << text;
  }
}

// A limit that passes while the program is being started (here 1 ms, again and again): the
// program never outlives the call, however far its start had got.
TEST(SysCallLimitedTest, ProgramEndedAtALimitThatPassesDuringItsStartNeverOutlivesTheCall) {
  TempDir dir;
  const std::string pids = dir / "pids";
  const std::string script = "echo $$ >> " + pids + "; exec sleep 120";
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(Limited({"/bin/sh", "-c", script}, 1), kSysCallTimedOut) << i;
  }
  std::istringstream started(ReadFile(pids));
  int n = 0;
  for (pid_t pid; started >> pid; ++n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    char state = kiv_test::ProcState(pid);
    while (state != '?' && state != 'Z' && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      state = kiv_test::ProcState(pid);
    }
    EXPECT_TRUE(state == '?' || state == 'Z') << "program " << pid << " lives on";
    if (state != '?' && state != 'Z') kill(pid, SIGKILL);
  }
  RecordProperty("programs_that_ran", n);
}

// The process that waits for the program is ended by someone else: the program's status is
// lost, and the call says so instead of taking it for a failure or a success.
TEST(SysCallLimitedTest, StatusIsLostWhenItsWaiterIsEndedElsewhere) {
  TempDir dir;
  const std::string go = dir / "go";
  const std::string pids = dir / "pid";
  // It also ends once the directory is gone: it outlives the test's process otherwise, and
  // keeps the test's output open.
  const std::string script = "echo $$ > " + pids + "; while [ ! -e " + go + " ] && [ -d " +
                             dir.Path() + " ]; do sleep 0.01; done; exit 2";
  auto call = std::async(std::launch::async,
                         [&] { return Limited({"/bin/sh", "-c", script}, 120000); });
  // Whatever happens, the program ends when the test does (before the call is waited for).
  struct Go {
    std::string path;
    ~Go() { WriteFile(path, ""); }
  } go_at_end{go};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::vector<pid_t> keepers;
  while ((keepers = kiv_test::CallKeepers()).empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(keepers.size(), 1u);
  while (ReadFile(pids).empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(kill(keepers[0], SIGKILL), 0);
  ASSERT_EQ(call.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(call.get(), kSysCallStatusLost);
  // The program lives on by itself; let it end.
  WriteFile(go, "");
  const pid_t program = static_cast<pid_t>(std::atoi(ReadFile(pids).c_str()));
  EXPECT_GT(program, 0);
  EXPECT_TRUE(kiv_test::CallKeepers().empty()) << "the keeper was reaped";
  // Seen to end before the directory goes (no longer this process's to wait for): gone, or a
  // zombie until its new reaper runs.
  const auto ended = [program] {
    const char state = kiv_test::ProcState(program);
    return state == '?' || state == 'Z';
  };
  const auto end_by = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (program > 0 && !ended() && std::chrono::steady_clock::now() < end_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(program > 0 && ended()) << "the program ends once told to";
}

TEST(SysCallBeginTest, ChildKeepsQuotedWordsAndIsWaitedFor) {
  TempDir dir;
  std::string out = dir / "args";
  std::string cmd = std::string(KIV_PROC_CHILD) + " argv " + out + " 8#5 \"/my cfg/x.cfg\" 0000123456";
  void* handle = SysCallBegin(cmd.c_str());
  ASSERT_NE(handle, nullptr);
  EXPECT_GT(static_cast<tSysCallH*>(handle)->iHandle, 0);
  EXPECT_EQ(static_cast<tSysCallH*>(handle)->iArgVn, 6);
  EXPECT_EQ(SysCallEnd(handle), 0);
  EXPECT_EQ(ReadFile(out), std::string(KIV_PROC_CHILD) + "\nargv\n" + out + "\n8#5\n\"/my cfg/x.cfg\"\n0000123456\n");
}

TEST(SysCallBeginTest, MissingProgramAndEmptyLine) {
  void* handle = SysCallBegin("/no/such/kiv_vm 1#2");
  ASSERT_NE(handle, nullptr);
  int pid = static_cast<tSysCallH*>(handle)->iHandle;
  EXPECT_EQ(SysCallEnd(handle), 0);
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);  // already reaped
  EXPECT_EQ(SysCallBegin(""), nullptr);
  EXPECT_EQ(SysCallBegin(nullptr), nullptr);
  EXPECT_EQ(SysCallEnd(nullptr), -1);
}

TEST(ProcessIdTest, BothArePid) {
  EXPECT_EQ(GetPId(), static_cast<int>(getpid()));
  EXPECT_EQ(GetTId(), static_cast<int>(getpid()));
}

}  // namespace

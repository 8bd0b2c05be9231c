#include "units/proc/spawn_blocked.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "units/files/temp_dir.h"

extern char** environ;

namespace {

// Runs proc_child with the words given and the moves given, waits for it, and returns its exit
// status (-1 when it could not be started, errno kept; -3 when it did not end within a minute).
int RunChild(std::vector<std::string> words, const std::vector<tSpawnPlan::Move>& moves = {},
             int default_signal = 0, int close_from = 3, bool own_group = false,
             pid_t* started = nullptr) {
  words.insert(words.begin(), KIV_PROC_CHILD);
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(&word[0]);
  argv.push_back(nullptr);
  tSpawnPlan plan;
  plan.pccPath = KIV_PROC_CHILD;
  plan.ppcArgv = argv.data();
  plan.ppcEnvp = environ;
  plan.poMoves = moves.data();
  plan.nMoves = moves.size();
  plan.iCloseFrom = close_from;
  plan.iDefaultSignal = default_signal;
  plan.fOwnGroup = own_group;
  const pid_t pid = SpawnWithSignalsBlocked(plan);
  if (pid < 0) return -1;
  if (started != nullptr) *started = pid;
  // It ends at once; the bound only keeps a broken start from hanging the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  pid_t got;
  while ((got = waitpid(pid, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    usleep(1000);
  }
  if (got == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -3;
  }
  if (got != pid || !WIFEXITED(status)) return -2;
  return WEXITSTATUS(status);
}

// Keeps this thread's signal mask and SIGPIPE's disposition as they were.
class SignalsKept {
 public:
  SignalsKept() {
    pthread_sigmask(SIG_SETMASK, nullptr, &mask_);
    sigaction(SIGPIPE, nullptr, &pipe_);
  }
  ~SignalsKept() {
    sigaction(SIGPIPE, &pipe_, nullptr);
    pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
  }

 private:
  sigset_t mask_;
  struct sigaction pipe_;
};

void Handler(int) {}

TEST(SpawnBlocked, TheProgramStartsWithEverySignalBlockedAndTheCallersMaskIsKept) {
  SignalsKept kept;
  sigset_t mine;
  sigemptyset(&mine);
  sigaddset(&mine, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &mine, nullptr), 0);
  TempDir dir;
  const std::string out = dir.File("signals.txt");
  ASSERT_EQ(RunChild({"signals", out}), 0);
  std::istringstream report(ReadFile(out));
  std::string word;
  report >> word;
  ASSERT_EQ(word, "blocked");
  std::vector<int> blocked;
  int sig;
  while (report >> sig) blocked.push_back(sig);
  // Every signal that can be blocked, the real-time ones included; SIGKILL and SIGSTOP cannot.
  std::vector<int> expected;
  for (int s = 1; s < 32; ++s) {
    if (s != SIGKILL && s != SIGSTOP) expected.push_back(s);
  }
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) expected.push_back(s);
  EXPECT_EQ(blocked, expected);

  sigset_t after;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
  EXPECT_EQ(sigismember(&after, SIGUSR1), 1);
  EXPECT_EQ(sigismember(&after, SIGUSR2), 0);
  EXPECT_EQ(sigismember(&after, SIGTERM), 0);
}

struct DispositionCase {
  const char* name;
  void (*parent)(int);  // SIGPIPE's disposition in the caller
  int default_signal;
  const char* child;  // what the child finds
};

class SpawnDisposition : public ::testing::TestWithParam<DispositionCase> {};

TEST_P(SpawnDisposition, SigpipeInTheProgram) {
  const DispositionCase& c = GetParam();
  SignalsKept kept;
  struct sigaction action = {};
  action.sa_handler = c.parent;
  ASSERT_EQ(sigaction(SIGPIPE, &action, nullptr), 0);
  TempDir dir;
  const std::string out = dir.File("signals.txt");
  ASSERT_EQ(RunChild({"signals", out}, {}, c.default_signal), 0);
  const std::string text = ReadFile(out);
  EXPECT_NE(text.find(std::string("\nsigpipe ") + c.child + "\n"), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SpawnDisposition,
    ::testing::Values(DispositionCase{"IgnoredMadeDefault", SIG_IGN, SIGPIPE, "default"},
                      DispositionCase{"IgnoredStaysIgnoredWhenNotNamed", SIG_IGN, 0, "ignored"},
                      DispositionCase{"HandlerBecomesDefaultAtTheExec", Handler, 0, "default"}),
    [](const ::testing::TestParamInfo<DispositionCase>& info) { return info.param.name; });

TEST(SpawnBlocked, OnlyTheMovedDescriptorsReachTheProgram) {
  TempDir dir;
  const std::string out = dir.File("fds.txt");
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null_fd, 0);
  // Two descriptors without close-on-exec, far above the ones moved to.
  const int a = fcntl(null_fd, F_DUPFD, 100);
  const int b = fcntl(null_fd, F_DUPFD, 110);
  close(null_fd);
  ASSERT_GE(a, 100);
  ASSERT_GE(b, 110);
  // b becomes 4 and is closed again; a becomes 3; from 5 up (a and b themselves) all is closed.
  EXPECT_EQ(RunChild({"fds", out}, {{b, 4}, {a, 3}, {-1, 4}}, 0, 5), 0);
  close(a);
  close(b);
  const std::string text = ReadFile(out);
  EXPECT_EQ(text.substr(0, text.find("pgid")), "3\n");
}

TEST(SpawnBlocked, OwnGroupMakesTheProgramTheLeaderOfANewProcessGroup) {
  TempDir dir;
  for (const bool own : {false, true}) {
    const std::string out = dir.File(own ? "own.txt" : "shared.txt");
    pid_t pid = 0;
    ASSERT_EQ(RunChild({"fds", out}, {}, 0, 3, own, &pid), 0);
    const std::string text = ReadFile(out);
    const int pgid = std::stoi(text.substr(text.find("pgid ") + 5));
    EXPECT_EQ(pgid, own ? static_cast<int>(pid) : static_cast<int>(getpgrp())) << own;
  }
}

struct FailureCase {
  const char* name;
  const char* path;  // relative to a temporary directory; "" for proc_child
  mode_t mode;       // of a file made at path (0: none)
  int bad_move;      // a descriptor moved from that is not open (-1: none)
  int error;
};

class SpawnFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(SpawnFailure, GivesTheReasonAndLeavesNoChild) {
  const FailureCase& c = GetParam();
  TempDir dir;
  std::string path = *c.path == '\0' ? std::string(KIV_PROC_CHILD) : dir.File(c.path);
  if (c.mode != 0) {
    std::ofstream(path) << "#!/bin/sh\nexit 0\n";
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
  }
  char* argv[] = {&path[0], nullptr};
  std::vector<tSpawnPlan::Move> moves;
  if (c.bad_move >= 0) moves.push_back({c.bad_move, 3});
  tSpawnPlan plan;
  plan.pccPath = path.c_str();
  plan.ppcArgv = argv;
  plan.ppcEnvp = environ;
  plan.poMoves = moves.data();
  plan.nMoves = moves.size();
  errno = 0;
  EXPECT_EQ(SpawnWithSignalsBlocked(plan), -1);
  EXPECT_EQ(errno, c.error);
  // The child that could not run the program has been reaped.
  EXPECT_LE(waitpid(-1, nullptr, WNOHANG), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SpawnFailure,
    ::testing::Values(FailureCase{"Missing", "absent", 0, -1, ENOENT},
                      FailureCase{"NotExecutable", "plain", 0644, -1, EACCES},
                      FailureCase{"MoveFromAClosedDescriptor", "", 0, 987, EBADF}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST(SpawnBlocked, APlanWithoutProgramOrArgumentsStartsNothing) {
  char* argv[] = {nullptr};
  tSpawnPlan plan;
  plan.ppcArgv = argv;
  plan.ppcEnvp = environ;
  errno = 0;
  EXPECT_EQ(SpawnWithSignalsBlocked(plan), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST(UnblockStartSignals, LeavesNothingBlocked) {
  SignalsKept kept;
  sigset_t all;
  sigfillset(&all);
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &all, nullptr), 0);
  UnblockStartSignals();
  sigset_t now;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &now), 0);
  for (int s = 1; s < NSIG; ++s) EXPECT_EQ(sigismember(&now, s), 0) << s;
}

}  // namespace

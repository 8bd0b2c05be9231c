// The logger and the lock files across a fork made while other threads hold their locks.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "log/log_test_util.h"
#include "log/slogger.h"
#include "testutil/wait_until.h"
#include "units/base/blocked_holder.h"
#include "units/base/fork_mutex.h"
#include "units/base/ticks.h"
#include "units/files/flock.h"

namespace {

using kiv_test::BlockedHolder;
using kiv_test::WaitUntil;

// In the child: a line and a lock file of its own; 0 when both went, else which failed.
int ChildLogsAndLocks(SLogger* log, const std::string& lock) {
  log->Write(300, "[Child] line");
  if (putflock(lock.c_str()) != 0) return 2;
  if (!ownflock(lock.c_str())) return 3;
  if (remflock(lock.c_str()) != 0) return 4;
  if (access(lock.c_str(), F_OK) == 0) return 5;
  return 0;
}

// Every fork-safe mutex of the process (the logger's, the lock files' table's, the stamp's,
// the global logger's) held by a thread that is blocked: the fork waits for them once, the
// bound in all (one handler for all, not one bound per part), and the child logs a line that
// reaches the log file and takes and releases a lock file. The parent's threads then let go
// and the parent logs on. (The child ends with _exit: a sanitizer's exit would check the
// whole process for leaks.)
TEST(ForkSafetyTest, ForkWhileEveryEnlistedMutexIsHeldEndsWithinTheBoundAndTheChildLogs) {
  TempDir dir;
  InDir here(dir.path());
  ASSERT_TRUE(here.ok());
  const std::string log_path = dir / "x.log";
  SLogger log(log_path.c_str(), false);
  // The stamp's mutex and the lock files' table come with the first line.
  log.Write(300, "[Parent] before");
  ASSERT_EQ(putflock((dir / "p.lck").c_str()), 0);
  ASSERT_EQ(remflock((dir / "p.lck").c_str()), 0);
  std::vector<ForkMutex*> all;
  ForkMutex::ForEachEnlisted(
      [](ForkMutex& m, void* arg) { static_cast<std::vector<ForkMutex*>*>(arg)->push_back(&m); },
      &all);
  // At least the log output's, the stall policy's, the table's and the stamp's.
  ASSERT_GE(all.size(), 4u);
  std::vector<std::unique_ptr<BlockedHolder>> holders;
  for (ForkMutex* m : all) {
    holders.push_back(std::make_unique<BlockedHolder>(*m));
    ASSERT_TRUE(holders.back()->Holding());
  }
  const std::string child_lock = dir / "c.lck";
  const int64_t before = MonotonicMs();
  const pid_t child = fork();
  if (child == 0) _exit(ChildLogsAndLocks(&log, child_lock));
  const int64_t took = MonotonicMs() - before;
  ASSERT_GT(child, 0);
  EXPECT_LT(took, 3500) << "the fork waited more than its one bound";
  int status = -1;
  pid_t got = 0;
  // The child's line and lock wait for nothing: well within a line's bound.
  WaitUntil([&] { return (got = waitpid(child, &status, WNOHANG)) != 0; }, 30000);
  if (got != child) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  ASSERT_EQ(got, child) << "the child hung on a lock held at the fork";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent's threads still hold theirs until they let go.
  for (ForkMutex* m : all) EXPECT_FALSE(m->try_lock());
  for (auto& h : holders) h->Release();
  log.Write(300, "[Parent] after");
  ASSERT_EQ(putflock((dir / "p.lck").c_str()), 0);
  EXPECT_EQ(remflock((dir / "p.lck").c_str()), 0);
  const std::vector<std::string> lines = LogLines(ReadFile(log_path));
  ASSERT_EQ(lines.size(), 3u) << ReadFile(log_path);
  EXPECT_TRUE(StampThen(lines[0], " " + PidTag() + " L[0:300] : [Parent] before")) << lines[0];
  EXPECT_TRUE(StampThen(lines[1], " " + PidTag(child) + " L[0:300] : [Child] line")) << lines[1];
  EXPECT_TRUE(StampThen(lines[2], " " + PidTag() + " L[0:300] : [Parent] after")) << lines[2];
  // Nothing was noted: no line waited or was left out.
  EXPECT_EQ(ReadFile(dir / "kiv_expt.log"), "");
}

}  // namespace

// Lock files under contention: processes and threads that take and release one lock file
// as fast as they can never hold it together and never lose an update of what it guards.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "units/files/flock.h"
#include "units/files/temp_dir.h"

namespace {

// Read, increment and rewrite the counter file under the lock.
bool Increment(const std::string& lck, const std::string& counter) {
  // A false result covers both a failed take and a failed release, and the caller only counts it;
  // the read-add-write between them is right only if no other process or thread holds the lock at
  // the same time.
  if (putflock(lck.c_str()) != 0) return false;
  long value = std::atol(ReadFile(counter).c_str());
  WriteFile(counter, std::to_string(value + 1));
  return remflock(lck.c_str()) == 0;
}

TEST(FlockStressTest, ThreeProcessesWithTwoThreadsEachLoseNoIncrement) {
  TempDir dir;
  const std::string lck = dir / "counter.lck";
  const std::string counter = dir / "counter";
  WriteFile(counter, "0");
  constexpr int kProcesses = 3;
  constexpr int kThreads = 2;
  constexpr int kRounds = 150;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    // Each child runs its own threads against the same two files and ends with _exit, which skips
    // atexit handlers and static destructors in the forked copy of the test process.
    pid_t pid = fork();
    if (pid == 0) {
      std::atomic<int> failures{0};
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
          for (int i = 0; i < kRounds; ++i) {
            if (!Increment(lck, counter)) ++failures;
          }
        });
      }
      for (auto& t : threads) t.join();
      _exit(failures == 0 ? 0 : 1);
    }
    // Only the parent gets here, since a child never returns from its branch.
    ASSERT_GT(pid, 0);
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Any lost update shows as a lower count: here 3 × 2 × 150 = 900.
  EXPECT_EQ(ReadFile(counter), std::to_string(kProcesses * kThreads * kRounds));
  // Every successful release removes the lock file, so none is left.
  EXPECT_FALSE(Exists(lck));
}

TEST(FlockStressTest, RemoveBeforeUnlockNeverLetsTwoHoldersCoexist) {
  TempDir dir;
  const std::string lck = dir / "cid1.lck";
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (putflock(lck.c_str()) != 0) {
          ++failures;
          continue;
        }
        // A nonzero previous count means another thread is still between its take and its release.
        if (inside.fetch_add(1) != 0) ++overlaps;
        std::this_thread::yield();
        // The count drops before the release, so the next holder cannot see it still at 1 and
        // report a false overlap.
        inside.fetch_sub(1);
        if (remflock(lck.c_str()) != 0) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace

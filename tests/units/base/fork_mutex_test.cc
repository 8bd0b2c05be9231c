#include "units/base/fork_mutex.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testutil/wait_until.h"
#include "units/base/blocked_holder.h"
#include "units/base/ticks.h"

namespace {

using kiv_test::BlockedHolder;
using kiv_test::WaitUntil;

// The exit status of child once it has ended, within ms (it is killed then: -1).
int ChildStatusWithin(pid_t child, int ms) {
  int status = 0;
  pid_t got = 0;
  WaitUntil([&] { return (got = waitpid(child, &status, WNOHANG)) != 0; }, ms, 1);
  if (got != child) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// In a child: takes every enlisted mutex at once without waiting; the number not had.
int EnlistedNotHad() {
  struct Walk {
    std::vector<ForkMutex*> had;
    int missed = 0;
  } walk;
  ForkMutex::ForEachEnlisted(
      [](ForkMutex& m, void* arg) {
        Walk* w = static_cast<Walk*>(arg);
        if (m.try_lock()) {
          w->had.push_back(&m);
        } else {
          ++w->missed;
        }
      },
      &walk);
  for (ForkMutex* m : walk.had) m->unlock();
  return walk.missed;
}

std::set<const ForkMutex*> EnlistedNow() {
  std::set<const ForkMutex*> all;
  ForkMutex::ForEachEnlisted(
      [](ForkMutex& m, void* arg) { static_cast<std::set<const ForkMutex*>*>(arg)->insert(&m); },
      &all);
  return all;
}

// A fork while threads hold enlisted mutexes and are blocked: however many they hold, the
// fork waits for them once, the bound in all; the child can take every enlisted mutex; in the
// parent the held ones are still their holders' and the free ones free. (Children end with
// _exit: a sanitizer's exit would check the whole process for leaks.)
TEST(ForkMutexTest, ForkWhileBlockedThreadsHoldMutexesWaitsTheBoundOnceAndFreesThemInTheChild) {
  const struct {
    const char* name;
    size_t held;
    size_t free;
  } cases[] = {
      {"OneHeld", 1, 0},
      {"OneHeldAmongFree", 1, 3},
      {"SeveralHeldAmongFree", 4, 2},
      {"ManyHeld", 16, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<ForkMutex>> held;
    std::vector<std::unique_ptr<ForkMutex>> free;
    // Held and free ones interleaved in the registry's list.
    for (size_t i = 0; i < std::max(c.held, c.free); ++i) {
      if (i < c.held) held.push_back(std::make_unique<ForkMutex>());
      if (i < c.free) free.push_back(std::make_unique<ForkMutex>());
    }
    std::vector<std::unique_ptr<BlockedHolder>> holders;
    for (auto& m : held) {
      holders.push_back(std::make_unique<BlockedHolder>(*m));
      ASSERT_TRUE(holders.back()->Holding());
    }
    const size_t enlisted = ForkMutex::Enlisted();
    const int64_t before = MonotonicMs();
    const pid_t child = fork();
    if (child == 0) {
      const int missed = EnlistedNotHad();
      if (ForkMutex::Enlisted() != enlisted) _exit(2);
      _exit(missed == 0 ? 0 : 10 + std::min(missed, 100));
    }
    const int64_t took = MonotonicMs() - before;
    ASSERT_GT(child, 0);
    EXPECT_LT(took, 3500) << "the fork waited for each held mutex";
    // A held mutex is waited for until the bound: once, however many are held.
    EXPECT_GE(took, ForkMutex::kForkWaitMs);
    const int status = ChildStatusWithin(child, 30000);
    EXPECT_EQ(status, 0) << (status >= 10 ? "enlisted mutexes still held in the child: " +
                                                std::to_string(status - 10)
                                          : "");
    for (auto& m : held) EXPECT_FALSE(m->try_lock()) << "a blocked thread's mutex was freed";
    for (auto& m : free) {
      EXPECT_TRUE(m->try_lock()) << "a free mutex was left held";
      m->unlock();
    }
    for (auto& h : holders) h->Release();
    // Their holders had them, and let them go.
    for (auto& m : held) {
      EXPECT_TRUE(m->try_lock());
      m->unlock();
    }
  }
}

// The syscall thread tid of this process waits in now, as /proc shows it; -1 when unknown.
long SyscallOf(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  if (!(in >> number)) return -1;
  return number;
}

bool InPause(long syscall_number) {
#ifdef SYS_nanosleep
  if (syscall_number == SYS_nanosleep) return true;
#endif
  return syscall_number == SYS_clock_nanosleep;
}

// A thread holds one mutex and, while a fork waits for it, wants another one that the fork's
// handler takes first. The handler takes them all at once or lets go what it took: the thread
// gets the second, lets both go, and the fork goes on at once instead of at the end of its
// bound.
TEST(ForkMutexTest, HolderWantingAnotherMutexDoesNotHoldTheForkUp) {
  ForkMutex first;
  ForkMutex second;  // enlisted last: the handler tries it before first
  const pid_t forker = static_cast<pid_t>(syscall(SYS_gettid));
  std::atomic<bool> forking{false};
  std::atomic<bool> held{false};
  std::atomic<bool> both{false};
  std::atomic<bool> seen_pausing{false};
  std::atomic<bool> forked{false};
  std::thread holder([&] {
    first.lock();
    held = true;
    // Until the forking thread pauses in the handler, having failed on first (where /proc
    // cannot tell, as soon as it forks).
    WaitUntil(
        [&] {
          if (!forking) return false;
          const long call = SyscallOf(forker);
          if (InPause(call)) seen_pausing = true;
          return call < 0 || seen_pausing;
        },
        10000, 1);
    second.lock();
    both = true;
    second.unlock();
    first.unlock();
    // Alive until the fork is over: a thread that ended unjoined before a fork is a leak to
    // ThreadSanitizer in the child.
    WaitUntil([&] { return forked.load(); }, 30000, 1);
  });
  ASSERT_TRUE(WaitUntil([&] { return held.load(); }, 10000));
  forking = true;
  const int64_t before = MonotonicMs();
  const pid_t child = fork();
  if (child == 0) _exit(EnlistedNotHad() == 0 ? 0 : 1);
  const int64_t took = MonotonicMs() - before;
  forked = true;
  holder.join();
  ASSERT_GT(child, 0);
  EXPECT_EQ(ChildStatusWithin(child, 30000), 0);
  EXPECT_TRUE(both.load());
  EXPECT_LT(took, ForkMutex::kForkWaitMs) << "the handler held second while it waited for first";
  if (!seen_pausing.load()) std::printf("the fork's pause was not seen in /proc\n");
}

// Holds the parent side of one fork back until another fork is over, as the fork of a big
// process or a desk's own handler registered earlier may. Registered at static
// initialisation, before the registry's handlers (this program makes no ForkMutex before
// main), so that it runs before them in the parent.
std::atomic<long> g_held_back_forker{0};
std::atomic<bool> g_other_fork_over{false};
void HoldBackParentSide() {
  if (syscall(SYS_gettid) == g_held_back_forker.load()) {
    WaitUntil([] { return g_other_fork_over.load(); }, 20000, 1);
  }
}
const int g_held_back = pthread_atfork(nullptr, &HoldBackParentSide, nullptr);

// Two threads fork at once while a stopped thread holds a mutex: the first fork waits for it
// until its bound, and the second begins meanwhile and cannot have the registry's list in its
// own bound. Neither may leave a mutex it took, or the list, held for good in the parent: the
// process's next log line (or next ForkMutex) would wait for ever. Run in a child of its own,
// which reports what is left held: 0 nothing, 1 the free mutex, 2 the list. Both children can
// take every mutex.
TEST(ForkMutexTest, TwoForksAtOnceWhileAMutexIsHeldLeaveNothingHeld) {
  ASSERT_EQ(g_held_back, 0);
  const pid_t runner = fork();
  if (runner == 0) {
    // Never destroyed here: with a mutex or the list left held, that would wait for good.
    ForkMutex* stuck = new ForkMutex();
    ForkMutex* other = new ForkMutex();
    BlockedHolder* holder = new BlockedHolder(*stuck);
    if (!holder->Holding()) _exit(10);
    std::atomic<long> first_tid{0};
    std::atomic<pid_t> first_child{-1};
    std::thread first([&] {
      first_tid = syscall(SYS_gettid);
      g_held_back_forker = first_tid.load();
      const pid_t child = fork();
      if (child == 0) _exit(EnlistedNotHad() == 0 ? 0 : 3);
      first_child = child;
    });
    // The second fork begins while the first one waits in its handler.
    WaitUntil([&] { return first_tid != 0 && InPause(SyscallOf(static_cast<pid_t>(first_tid))); },
              10000, 1);
    const int64_t before = MonotonicMs();
    const pid_t second_child = fork();
    if (second_child == 0) _exit(EnlistedNotHad() == 0 ? 0 : 3);
    // The second fork waits no longer than one bound either.
    if (MonotonicMs() - before >= 3500) _exit(12);
    g_other_fork_over = true;
    first.join();
    if (ChildStatusWithin(first_child, 30000) != 0 || ChildStatusWithin(second_child, 30000) != 0) {
      _exit(11);
    }
    if (!other->try_lock()) _exit(1);
    other->unlock();
    std::atomic<bool> counted{false};
    std::thread count([&] {
      ForkMutex::Enlisted();
      counted = true;
    });
    if (!WaitUntil([&] { return counted.load(); }, 5000)) _exit(2);
    count.join();
    holder->Release();
    _exit(0);
  }
  ASSERT_GT(runner, 0);
  const int status = ChildStatusWithin(runner, 60000);
  EXPECT_EQ(status, 0) << (status == 1   ? "a mutex the first fork took is held for good"
                           : status == 2 ? "the registry's list is held for good"
                                         : "");
}

TEST(ForkMutexTest, EnlistedCountsConstructionAndDestruction) {
  const size_t base = ForkMutex::Enlisted();
  const std::set<const ForkMutex*> before = EnlistedNow();
  ASSERT_EQ(before.size(), base);
  {
    ForkMutex one;
    EXPECT_EQ(ForkMutex::Enlisted(), base + 1);
    std::vector<std::unique_ptr<ForkMutex>> more;
    for (int i = 0; i < 5; ++i) more.push_back(std::make_unique<ForkMutex>());
    EXPECT_EQ(ForkMutex::Enlisted(), base + 6);
    std::set<const ForkMutex*> expected = before;
    expected.insert(&one);
    for (const auto& m : more) expected.insert(m.get());
    EXPECT_EQ(EnlistedNow(), expected);
    // Out of the middle, the head (the newest) and the tail of the list.
    for (size_t i : {size_t{2}, size_t{4}, size_t{0}}) {
      expected.erase(more[i].get());
      more[i].reset();
      EXPECT_EQ(EnlistedNow(), expected);
      EXPECT_EQ(ForkMutex::Enlisted(), expected.size());
    }
  }
  EXPECT_EQ(ForkMutex::Enlisted(), base);
  EXPECT_EQ(EnlistedNow(), before);
}

// Threads make and destroy mutexes while the process forks: each child finds the registry's
// list whole (as many as it counts, every one free to take), and at the end the count is as
// before.
TEST(ForkMutexTest, ForksWhileThreadsMakeAndDestroyMutexesFindTheListWhole) {
  const size_t base = ForkMutex::Enlisted();
  std::atomic<bool> done{false};
  std::vector<std::thread> makers;
  for (int t = 0; t < 3; ++t) {
    makers.emplace_back([&] {
      std::vector<std::unique_ptr<ForkMutex>> mine;
      for (unsigned i = 0; !done; ++i) {
        if (mine.size() < 8) {
          mine.push_back(std::make_unique<ForkMutex>());
          std::lock_guard<ForkMutex> use(*mine.back());
        } else {
          mine.erase(mine.begin() + static_cast<std::ptrdiff_t>(i % mine.size()));
        }
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    const int64_t before = MonotonicMs();
    const pid_t child = fork();
    if (child == 0) {
      const size_t counted = EnlistedNow().size();
      _exit(counted == ForkMutex::Enlisted() && EnlistedNotHad() == 0 ? 0 : 1);
    }
    const int64_t took = MonotonicMs() - before;
    ASSERT_GT(child, 0);
    EXPECT_EQ(ChildStatusWithin(child, 30000), 0) << "fork " << i;
    // A holder keeps a mutex for a moment: no fork waits out its bound.
    EXPECT_LT(took, ForkMutex::kForkWaitMs) << "fork " << i;
  }
  done = true;
  for (std::thread& t : makers) t.join();
  EXPECT_EQ(ForkMutex::Enlisted(), base);
}

}  // namespace

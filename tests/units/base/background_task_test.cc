#include "units/base/background_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Generous bound for "promptly": the point is that no test waits out a long sleep.
constexpr auto kPrompt = std::chrono::seconds(5);

// Counts its steps; optionally sleeps inside a step as a device's long work would.
class Counter : public CBackgroundTask {
 public:
  explicit Counter(unsigned innerSleepMs = 0) : innerSleepMs_(innerSleepMs) {}
  ~Counter() override { stop(); }

  void operator()() override {
    steps.fetch_add(1);
    if (innerSleepMs_ != 0) {
      const bool timedOut = sleep(innerSleepMs_);
      innerResult.store(timedOut ? 1 : 0);
    }
  }

  bool WaitForSteps(int n) {
    const auto deadline = Clock::now() + kPrompt;
    while (steps.load() < n) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  std::atomic<int> steps{0};
  std::atomic<int> innerResult{-1};

 private:
  unsigned innerSleepMs_;
};

}  // namespace

TEST(BackgroundTask, StopWithoutStartAndTwiceDoesNothing) {
  Counter t;
  t.stop();
  t.stop();
  EXPECT_EQ(t.steps.load(), 0);
}

TEST(BackgroundTask, RunsStepsRepeatedlyUntilStopped) {
  Counter t;
  ASSERT_TRUE(t.start());
  ASSERT_TRUE(t.WaitForSteps(5));
  t.stop();
  const int after = t.steps.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(t.steps.load(), after);  // no step after stop returned
  t.stop();                          // second stop: nothing
}

TEST(BackgroundTask, StartOnRunningTaskIsRefused) {
  Counter t;
  ASSERT_TRUE(t.start());
  EXPECT_FALSE(t.start());
  ASSERT_TRUE(t.WaitForSteps(2));  // still running
  t.stop();
}

TEST(BackgroundTask, StopWakesAStepSleepingInside) {
  Counter t(10000);
  ASSERT_TRUE(t.start());
  ASSERT_TRUE(t.WaitForSteps(1));
  const auto begin = Clock::now();
  t.stop();
  EXPECT_LT(Clock::now() - begin, kPrompt);
  EXPECT_EQ(t.innerResult.load(), 0);  // the inner sleep ended by the stop, not by time
  EXPECT_EQ(t.steps.load(), 1);
}

TEST(BackgroundTask, RestartDoesNotSeeTheOldStop) {
  Counter t;
  ASSERT_TRUE(t.start());
  ASSERT_TRUE(t.WaitForSteps(1));
  t.stop();
  const int first = t.steps.load();
  ASSERT_TRUE(t.start());
  ASSERT_TRUE(t.WaitForSteps(first + 3));  // several steps: the exit flag was cleared
  t.stop();
}

TEST(BackgroundTask, StepRunsAtLeastOnceEvenWhenStoppedAtOnce) {
  for (int i = 0; i < 20; ++i) {
    Counter t;
    ASSERT_TRUE(t.start());
    t.stop();
    EXPECT_GE(t.steps.load(), 1);
  }
}

TEST(BackgroundTask, SleepTimesOutWhenNotStopped) {
  Counter t;  // idle: sleep is a plain bounded wait
  const auto begin = Clock::now();
  EXPECT_TRUE(t.sleep(30));
  EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(25));
  EXPECT_TRUE(t.sleep(0));
  // A 700 ms wait usually carries its nanoseconds into the next second; an ill-formed deadline
  // would end the wait at once instead of after its time.
  for (int i = 0; i < 2; ++i) {
    const auto start = Clock::now();
    EXPECT_TRUE(t.sleep(700));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(690));
  }
}

TEST(BackgroundTask, SleepAfterStopReturnsAtOnce) {
  Counter t;
  ASSERT_TRUE(t.start());
  t.stop();
  const auto begin = Clock::now();
  EXPECT_FALSE(t.sleep(10000));
  EXPECT_LT(Clock::now() - begin, kPrompt);
}

TEST(BackgroundTask, ConcurrentStartAndStopAreSerialised) {
  Counter t;
  std::atomic<int> started{0};
  std::thread a([&] {
    for (int i = 0; i < 50; ++i) {
      if (t.start()) started.fetch_add(1);
      t.stop();
    }
  });
  std::thread b([&] {
    for (int i = 0; i < 50; ++i) {
      if (t.start()) started.fetch_add(1);
      t.stop();
    }
  });
  a.join();
  b.join();
  EXPECT_GE(started.load(), 1);
  EXPECT_GE(t.steps.load(), started.load());
}

TEST(BackgroundTask, DestructorStopsARunningThread) {
  auto t = std::make_unique<Counter>(10000);
  ASSERT_TRUE(t->start());
  ASSERT_TRUE(t->WaitForSteps(1));
  const auto begin = Clock::now();
  t.reset();  // ~Counter stops before its parts go
  EXPECT_LT(Clock::now() - begin, kPrompt);
}

// The device base: one run of the work per start, on the device's thread or in the caller's,
// and no wait without a bound.
#include "proxy/devices/ivmstd.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// A device whose work puts a mark into its tree and counts its runs. It can also wait for its
// stop (long work) or never begin its work at all (a broken device).
class TestDevice : public IVMstd {
 public:
  enum Mode { kQuick, kUntilStopped, kNeverBegins };
  explicit TestDevice(Mode m = kQuick) : oMode(m) { oStatus.store(1); }
  ~TestDevice() override { DoEnd(); }

  void operator()() override {
    if (oMode == kNeverBegins) return;
    if (!BeginWork()) return;
    oWorker = std::this_thread::get_id();
    ++iRuns;
    oDoD.poSTin->PutLong("DEV.KIND", oDoD.oDType);
    if (oMode == kUntilStopped) {
      while (CanWork(60000) == 0) {
      }
      fSawStop = true;
    }
    EndWork();
  }
  tUNum Export(SqueezeT&, tUNum) override { return oStatus.load(); }
  tUNum MakeRetRes(SqueezeT&, tUNum, void*) override { return 0; }

  std::atomic<int> iRuns{0};
  std::atomic<bool> fSawStop{false};
  std::thread::id oWorker;
  SqueezeT& Own() { return oDoD.oSTin; }

 private:
  Mode oMode;
};

long Kind(const SqueezeT& t) {
  long v = -1;
  t.GetLong(t.Find("DEV.KIND"), v);
  return v;
}

TEST(Device, BeginAndEndRunTheWorkOnceOnItsThread) {
  TestDevice d;
  SqueezeT t;
  EXPECT_EQ(d.InWork(), 0);
  ASSERT_EQ(d.DoBegin(t, 7, false), 0u);
  EXPECT_NE(d.InWork(), 0);
  d.DoEnd();
  EXPECT_EQ(d.InWork(), IVMstd::kWorkEnded);
  EXPECT_EQ(d.iRuns.load(), 1);
  EXPECT_NE(d.oWorker, std::this_thread::get_id());
  EXPECT_EQ(Kind(t), 7);
}

TEST(Device, DoWithACopyLeavesTheGivenTreeAlone) {
  TestDevice d;
  SqueezeT t;
  t.PutLong("IN.VAL", 3);
  d.Do(t, 9, true);
  EXPECT_EQ(d.iRuns.load(), 1);
  EXPECT_EQ(Kind(t), -1);
  EXPECT_EQ(Kind(d.Own()), 9);
  long v = 0;
  EXPECT_EQ(d.Own().GetLong(d.Own().Find("IN.VAL"), v), eDTlong);
  EXPECT_EQ(v, 3);
  d.Do(t, 4, false);  // a device can be started again
  EXPECT_EQ(d.iRuns.load(), 2);
  EXPECT_EQ(Kind(t), 4);
}

TEST(Device, DoMonoRunsInTheCallersThread) {
  TestDevice d;
  SqueezeT t;
  EXPECT_EQ(d.DoMono(t, 5), 1u);
  EXPECT_EQ(d.oWorker, std::this_thread::get_id());
  EXPECT_EQ(Kind(t), 5);
  EXPECT_EQ(d.GetStatus(0), 1u);
  EXPECT_EQ(d.GetStatus(99), 1u);
}

TEST(Device, StopEndsLongWorkAtOnce) {
  TestDevice d(TestDevice::kUntilStopped);
  SqueezeT t;
  ASSERT_EQ(d.DoBegin(t, 1, false), 0u);
  EXPECT_EQ(d.InWork(), IVMstd::kWorkBegun);
  const auto start = std::chrono::steady_clock::now();
  d.DoEnd();
  // Far below the work's own 60 s wait: the stop woke it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_TRUE(d.fSawStop.load());
  EXPECT_EQ(d.InWork(), IVMstd::kWorkEnded);
}

TEST(Device, WorkThatNeverBeginsIsReportedAfterTheStartWait) {
  TestDevice d(TestDevice::kNeverBegins);
  d.SetStartWaitMs(50);
  SqueezeT t;
  EXPECT_EQ(d.DoBegin(t, 1, false), IVMstd::kUnusable);
  EXPECT_LT(static_cast<int32_t>(d.GetStatus(0)), 0);
  d.Do(t, 1, false);  // returns without waiting for an end
  EXPECT_EQ(d.InWork(), 0);
}

TEST(Device, CanWorkAnswersZeroWhileNotStopped) {
  TestDevice d;
  EXPECT_EQ(d.CanWork(1), 0u);
}

}  // namespace

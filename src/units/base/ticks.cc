#include "units/base/ticks.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

// The same count times(2) returns (real time in ticks from an arbitrary origin), read from the
// monotonic clock: that is a vDSO call instead of a system call, and the field tree reads the
// clock on every change.
tTicks PClock() {
  timespec now;
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return static_cast<tTicks>(-1);
  const tTicks rate = PCperS();
  return static_cast<tTicks>(now.tv_sec) * rate +
         static_cast<tTicks>(now.tv_nsec) / (1000000000ull / rate);
}

tTicks PCperS() {
  static const tTicks rate = [] {
    long r = sysconf(_SC_CLK_TCK);
    return r > 0 ? static_cast<tTicks>(r) : tTicks{100};
  }();
  return rate;
}

tTicks TicksGet() { return PClock(); }

int64_t MonotonicMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

tTicks TicksDiff(tTicks oTck) {
  tTicks now = PClock();
  if (now == static_cast<tTicks>(-1)) return 0;
  return now - oTck;
}

tTicks TicksFromMs(tTicks iMs) {
  return static_cast<tTicks>((static_cast<double>(PCperS()) / 1000.0) * static_cast<double>(iMs));
}

bool TicksEnd(tTicks oBeg, tTicks iMsWait) {
  if (iMsWait == 0) return true;
  return TicksDiff(oBeg) > TicksFromMs(iMsWait);
}

void YieldMS(unsigned iMs) {
  if (iMs == 0) {
    sched_yield();
    return;
  }
  SleepMS(iMs);
}

void SleepMS(unsigned iMs) {
  timespec want{static_cast<time_t>(iMs / 1000), static_cast<long>(iMs % 1000) * 1000000L};
  timespec rest{};
  while (nanosleep(&want, &rest) != 0 && errno == EINTR) want = rest;
}

int64_t WallMs() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

TwoClockWait::TwoClockWait(tTicks ulTicks, tTicks ulWall)
    : oTicks(TicksGet()), lWall(WallMs()), ulTicksMs(ulTicks), ulWallMs(ulWall) {}

bool TwoClockWait::Over() const {
  return TicksEnd(oTicks, ulTicksMs) && WallMs() - lWall > static_cast<int64_t>(ulWallMs);
}

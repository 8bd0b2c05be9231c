#include "units/base/ticks.h"

#include <sched.h>
#include <sys/times.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

tTicks PClock() {
  tms unused;
  clock_t now = times(&unused);
  return static_cast<tTicks>(now);
}

tTicks PCperS() {
  static const tTicks rate = [] {
    long r = sysconf(_SC_CLK_TCK);
    return r > 0 ? static_cast<tTicks>(r) : tTicks{100};
  }();
  return rate;
}

tTicks TicksGet() { return PClock(); }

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

// Clock ticks and time-outs.
//
// The clock is the monotonic clock counted at PCperS() ticks per second (usually 100, as
// times(2) counts), so every wait is measured in steps of 1/PCperS() seconds. All functions
// are thread-safe.
#pragma once

#include <cstdint>

#include "units/base/types.h"

// The current tick count: real time at PCperS() per second from an arbitrary origin
// ((tTicks)-1 when the clock cannot be read).
tTicks PClock();
// Ticks per second, asked of the system once and kept.
tTicks PCperS();
// The current tick count.
tTicks TicksGet();
// Ticks elapsed since oTck; 0 when the clock cannot be read, so no time-out ends then.
tTicks TicksDiff(tTicks oTck);
// iMs milliseconds in ticks, truncated.
tTicks TicksFromMs(tTicks iMs);
// True at once when iMsWait is 0; otherwise true once strictly more than
// TicksFromMs(iMsWait) ticks have passed since oBeg.
bool TicksEnd(tTicks oBeg, tTicks iMsWait);

// Milliseconds of the monotonic clock from an arbitrary origin, for waits finer than a tick.
int64_t MonotonicMs();

// Gives up the processor for about iMs milliseconds (0: just yields).
void YieldMS(unsigned iMs);
// Sleeps iMs milliseconds with nanosleep, resuming after signals.
void SleepMS(unsigned iMs);

// Milliseconds of the wall clock (CLOCK_REALTIME) since the epoch.
int64_t WallMs();

// A wait that is over only when both the tick count and the wall clock say so: neither a jump
// of the wall clock nor a stalled tick count can end it early. Started at construction.
class TwoClockWait {
 public:
  // Over once more than ulTicksMs have passed by TicksEnd and strictly more than ulWallMs by
  // the wall clock.
  TwoClockWait(tTicks ulTicksMs, tTicks ulWallMs);
  bool Over() const;

 private:
  tTicks oTicks;
  int64_t lWall;
  tTicks ulTicksMs;
  tTicks ulWallMs;
};

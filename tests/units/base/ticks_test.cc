#include "units/base/ticks.h"

#include <gtest/gtest.h>

TEST(Ticks, ZeroWaitEndsAtOnce) {
  // Even a start value from the far future must not matter for a wait of 0.
  EXPECT_TRUE(TicksEnd(TicksGet() + 1000000, 0));
}

TEST(Ticks, RateIsPositiveAndStable) {
  EXPECT_GT(PCperS(), 0u);
  EXPECT_EQ(PCperS(), PCperS());
}

TEST(Ticks, ConversionTruncates) {
  const tTicks rate = PCperS();
  EXPECT_EQ(TicksFromMs(1000), rate);
  EXPECT_EQ(TicksFromMs(0), 0u);
  if (rate == 100) {
    EXPECT_EQ(TicksFromMs(9), 0u);
    EXPECT_EQ(TicksFromMs(15), 1u);
  }
}

TEST(Ticks, EndsOnlyAfterStrictlyMoreTicks) {
  const tTicks now = TicksGet();
  const tTicks wait = TicksFromMs(1000);
  // A start well inside the window is not over; one tick more than the window is.
  EXPECT_FALSE(TicksEnd(now - wait + 20, 1000));
  EXPECT_FALSE(TicksEnd(now, 1000));
  EXPECT_TRUE(TicksEnd(now - wait - 1, 1000));
}

TEST(Ticks, DiffGrowsWithSleep) {
  const tTicks start = TicksGet();
  SleepMS(50);
  EXPECT_GE(TicksDiff(start), TicksFromMs(30));
}

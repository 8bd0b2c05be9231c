/*
 * Times repeated TicksEnd calls against one start tick taken before the loop.
 */
#include <benchmark/benchmark.h>

#include "units/base/ticks.h"

static void BM_TicksEnd(benchmark::State& state) {
  const tTicks start = TicksGet();
  for (auto _ : state) benchmark::DoNotOptimize(TicksEnd(start, 60000));
}
BENCHMARK(BM_TicksEnd);

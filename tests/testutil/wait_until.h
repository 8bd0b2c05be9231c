// Bounded waits for the tests: a condition is polled until it holds or the bound runs out,
// never waited for with a fixed sleep.
#pragma once

#include <cstdint>

#include "units/base/ticks.h"

namespace kiv_test {

// Polls cond every pause_ms until it holds or more than ms pass; its last value.
template <typename Cond>
bool WaitUntil(Cond cond, int ms, unsigned pause_ms = 10) {
  const int64_t start = MonotonicMs();
  while (!cond()) {
    if (MonotonicMs() - start > ms) return cond();
    SleepMS(pause_ms);
  }
  return true;
}

}  // namespace kiv_test

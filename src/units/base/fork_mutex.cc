#include "units/base/fork_mutex.h"

#include <time.h>

#include "units/base/ticks.h"

bool ForkMutex::LockWithin(long long llDeadlineMs) {
  long pause_us = 20;
  for (;;) {
    if (try_lock()) return true;
    if (MonotonicMs() >= llDeadlineMs) return false;
    struct timespec pause = {0, pause_us * 1000};
    nanosleep(&pause, nullptr);
    if (pause_us < 1000) pause_us *= 2;
  }
}

void ForkMutex::AfterForkInChild(bool fHeld) {
  if (fHeld) {
    unlock();
  } else {
    pthread_mutex_init(&mutex_, nullptr);
  }
}

// ForkMutex: a mutex that a fork made while another thread holds it cannot leave held for
// good in the child.
//
// A child made by fork() has only the thread that forked. A mutex some other thread held at
// that moment stays locked in the child, and the child's first lock waits for ever. The owner
// of a ForkMutex therefore takes it in a fork handler before the fork (LockWithin, bounded so
// that the fork never waits long for it), and afterwards lets it go in the parent (unlock) and
// in the child (AfterForkInChild), which also makes new a mutex that could not be had in time:
// no thread of the child holds it.
//
// Meets the BasicLockable requirements (std::lock_guard). Threads: any, as a mutex.
#pragma once

#include <pthread.h>

class ForkMutex {
 public:
  ForkMutex() { pthread_mutex_init(&mutex_, nullptr); }
  ~ForkMutex() { pthread_mutex_destroy(&mutex_); }
  ForkMutex(const ForkMutex&) = delete;
  ForkMutex& operator=(const ForkMutex&) = delete;

  void lock() { pthread_mutex_lock(&mutex_); }
  void unlock() { pthread_mutex_unlock(&mutex_); }
  bool try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }

  // Takes the mutex unless llDeadlineMs (MonotonicMs) has passed first: true when held. Polled,
  // since holders keep it for microseconds: a long hold is a thread that stopped in between.
  bool LockWithin(long long llDeadlineMs);

  // In the child after a fork: unlocks it when the fork handler had it (fHeld), else makes it
  // new, unlocked (the thread that held it is not in the child).
  void AfterForkInChild(bool fHeld);

 private:
  pthread_mutex_t mutex_;
};

// ForkMutex: a mutex that no fork leaves held for good in the child.
//
// A child made by fork() has only the thread that forked. A mutex some other thread held at
// that moment stays locked in the child, and the child's first lock waits for ever. So every
// ForkMutex of the process is enlisted, from its construction to its destruction, in one
// registry, and one set of fork handlers (registered once, with the first ForkMutex) looks
// after all of them:
//  - before the fork they take every enlisted mutex, and the registry's own list, waiting for
//    them kForkWaitMs at most in all, however many there are and whoever holds them (a
//    thread stopped while it held one costs the fork that bound once, not once per mutex);
//  - after it, in the parent, they let go what they took;
//  - in the child they let go what they took and make new (unlocked) each one not had in
//    time: no thread of the child holds it. Its data is as the holder left it: each owner
//    keeps what it guards consistent at every moment it could be stopped (a holder keeps a
//    mutex for a moment, never across a wait).
// Mutexes are taken all at once or not at all until the bound: a thread that holds one and
// wants another never waits on a fork that holds the second and waits for the first. Threads
// that fork at once take turns within the same bound; a fork that gets no turn in time takes
// nothing, and its child makes every mutex new (the fork under way holds them for a thread
// the child has not).
//
// Meets the BasicLockable requirements (std::lock_guard). Threads: any, as a mutex. A
// ForkMutex in static storage that is never destroyed stays enlisted for the life of the
// process (or of the library it lives in: the handlers go with the library when it is
// unloaded).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>

class ForkMutex {
 public:
  // How long a fork waits in all for the enlisted mutexes: no longer than a log line waits
  // for a held lock file.
  static constexpr long long kForkWaitMs = 3000;

  ForkMutex();
  ~ForkMutex();
  ForkMutex(const ForkMutex&) = delete;
  ForkMutex& operator=(const ForkMutex&) = delete;

  void lock() { pthread_mutex_lock(&mutex_); }
  void unlock() { pthread_mutex_unlock(&mutex_); }
  bool try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }

  // Calls fn(mutex, arg) for every enlisted mutex, under the registry's lock (fn must not make
  // or destroy a ForkMutex). For diagnostics and tests: it shows what a fork will wait for.
  static void ForEachEnlisted(void (*fn)(ForkMutex&, void*), void* arg);
  // The number of enlisted mutexes.
  static size_t Enlisted();

 private:
  friend class ForkRegistry;
  pthread_mutex_t mutex_;
  // The registry's list: next_ is read without its lock only when a fork could not have that
  // lock in time (its holder stopped, so no one changes the list meanwhile).
  std::atomic<ForkMutex*> next_{nullptr};
  ForkMutex* prev_ = nullptr;
  // Written by the fork that has the registry's turn only, between its handlers.
  bool heldAtFork_ = false;
};

#include "units/base/fork_mutex.h"

#include <time.h>

#include <algorithm>
#include <new>

#include "units/base/ticks.h"

namespace {

void PauseUs(long us) {
  struct timespec pause = {0, us * 1000};
  nanosleep(&pause, nullptr);  // an interrupted pause only comes back sooner
}

// This thread's fork has the registry's turn (see BeforeFork): it alone writes what was taken
// at the fork and lets it go after.
thread_local bool tForkHasTurn = false;

// Takes mutex unless llDeadlineMs (MonotonicMs) passes first. Polled, since holders keep it
// for microseconds: a long hold is a thread that stopped in between.
bool LockRawWithin(pthread_mutex_t* mutex, long long llDeadlineMs) {
  long pause_us = 20;
  for (;;) {
    if (pthread_mutex_trylock(mutex) == 0) return true;
    if (MonotonicMs() >= llDeadlineMs) return false;
    PauseUs(pause_us);
    pause_us = std::min(pause_us * 2, 1000L);
  }
}

}  // namespace

// The list of every live ForkMutex and the one set of fork handlers.
class ForkRegistry {
 public:
  static ForkRegistry& Get() {
    // Never destroyed: mutexes in static storage may be destroyed after any other static
    // object, and a library unloaded and loaded again gets a registry of its own.
    alignas(ForkRegistry) static unsigned char storage[sizeof(ForkRegistry)];
    static ForkRegistry* registry = [] {
      ForkRegistry* made = new (storage) ForkRegistry();
      pthread_atfork(&BeforeFork, &AfterForkInParent, &AfterForkInChild);
      return made;
    }();
    return *registry;
  }

  void Enlist(ForkMutex* m) {
    pthread_mutex_lock(&list_);
    ForkMutex* head = head_.load(std::memory_order_relaxed);
    m->next_.store(head, std::memory_order_relaxed);
    m->prev_ = nullptr;
    if (head != nullptr) head->prev_ = m;
    head_.store(m, std::memory_order_release);
    ++count_;
    pthread_mutex_unlock(&list_);
  }

  void Delist(ForkMutex* m) {
    pthread_mutex_lock(&list_);
    ForkMutex* next = m->next_.load(std::memory_order_relaxed);
    if (m->prev_ != nullptr) {
      m->prev_->next_.store(next, std::memory_order_release);
    } else {
      head_.store(next, std::memory_order_release);
    }
    if (next != nullptr) next->prev_ = m->prev_;
    --count_;
    pthread_mutex_unlock(&list_);
  }

  void ForEach(void (*fn)(ForkMutex&, void*), void* arg) {
    pthread_mutex_lock(&list_);
    for (ForkMutex* m = First(); m != nullptr; m = Next(m)) fn(*m, arg);
    pthread_mutex_unlock(&list_);
  }

  size_t Count() {
    pthread_mutex_lock(&list_);
    const size_t n = count_;
    pthread_mutex_unlock(&list_);
    return n;
  }

 private:
  ForkMutex* First() const { return head_.load(std::memory_order_acquire); }
  static ForkMutex* Next(const ForkMutex* m) { return m->next_.load(std::memory_order_acquire); }

  // Takes every mutex in one round or none; true when all were had.
  bool TakeAll() {
    bool all = true;
    for (ForkMutex* m = First(); m != nullptr; m = Next(m)) {
      m->heldAtFork_ = m->try_lock();
      all = all && m->heldAtFork_;
    }
    return all;
  }

  void LetGoTaken() {
    for (ForkMutex* m = First(); m != nullptr; m = Next(m)) {
      if (m->heldAtFork_) m->unlock();
      m->heldAtFork_ = false;
    }
  }

  static void BeforeFork() {
    ForkRegistry& r = Get();
    const long long deadline = MonotonicMs() + ForkMutex::kForkWaitMs;
    long pause_us = 20;
    // Threads that fork at once take turns: the record of what was taken belongs to one fork.
    // A fork that does not get its turn within the bound takes nothing (the one under way lets
    // go what it took), and its child makes every mutex new.
    bool free_turn = false;
    while (!r.turn_.compare_exchange_weak(free_turn, true, std::memory_order_acquire)) {
      free_turn = false;
      if (MonotonicMs() >= deadline) {
        tForkHasTurn = false;
        return;
      }
      PauseUs(pause_us);
      pause_us = std::min(pause_us * 2, 1000L);
    }
    tForkHasTurn = true;
    pause_us = 20;
    // Not had in time: its holder is stopped inside Enlist or Delist, so nobody changes the
    // list while it is walked without the lock.
    r.listHeld_ = LockRawWithin(&r.list_, deadline);
    // All at once, or none held while waiting: a thread that holds one of them and wants
    // another gets it and lets both go.
    while (!r.TakeAll() && MonotonicMs() < deadline) {
      r.LetGoTaken();
      PauseUs(pause_us);
      pause_us = std::min(pause_us * 2, 1000L);
    }
  }

  static void AfterForkInParent() {
    // Without the turn this fork took nothing: the fork that has it lets go what it took.
    if (!tForkHasTurn) return;
    ForkRegistry& r = Get();
    r.LetGoTaken();
    const bool list_held = r.listHeld_;
    tForkHasTurn = false;
    // The turn goes before the list: the next fork then has the list as soon as it is free.
    r.turn_.store(false, std::memory_order_release);
    if (list_held) pthread_mutex_unlock(&r.list_);
  }

  static void AfterForkInChild() {
    ForkRegistry& r = Get();
    // Without the turn, what the fork that has it took is held by a thread the child has not:
    // every mutex is made new. The walk needs no lock: the list's forward links are always
    // whole.
    const bool turn = tForkHasTurn;
    for (ForkMutex* m = r.First(); m != nullptr; m = Next(m)) {
      if (turn && m->heldAtFork_) {
        m->unlock();
      } else {
        pthread_mutex_init(&m->mutex_, nullptr);
      }
      m->heldAtFork_ = false;
    }
    if (turn && r.listHeld_) {
      pthread_mutex_unlock(&r.list_);
    } else {
      pthread_mutex_init(&r.list_, nullptr);
    }
    r.listHeld_ = false;
    tForkHasTurn = false;
    r.turn_.store(false, std::memory_order_relaxed);
  }

  pthread_mutex_t list_ = PTHREAD_MUTEX_INITIALIZER;
  std::atomic<ForkMutex*> head_{nullptr};
  size_t count_ = 0;  // under list_
  // Held by the fork whose handlers look after the mutexes now (see BeforeFork).
  std::atomic<bool> turn_{false};
  // Written by the fork that has the turn only, between its handlers.
  bool listHeld_ = false;
};

namespace {

// Made as the program or library loads, on the thread that loads it: a first use on a thread
// while another forks would leave the child waiting on its half-made guard for good.
[[maybe_unused]] ForkRegistry& kRegistryAtLoad = ForkRegistry::Get();

}  // namespace

ForkMutex::ForkMutex() {
  pthread_mutex_init(&mutex_, nullptr);
  ForkRegistry::Get().Enlist(this);
}

ForkMutex::~ForkMutex() {
  ForkRegistry::Get().Delist(this);
  pthread_mutex_destroy(&mutex_);
}

void ForkMutex::ForEachEnlisted(void (*fn)(ForkMutex&, void*), void* arg) {
  ForkRegistry::Get().ForEach(fn, arg);
}

size_t ForkMutex::Enlisted() { return ForkRegistry::Get().Count(); }

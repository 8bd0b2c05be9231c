/*
 * Implements CBackgroundTask's worker loop with a POSIX thread, a mutex and a condition bound to
 * CLOCK_MONOTONIC. start clears bExit and creates the thread, and actor then repeats the work step
 * with a 1 ms sleep between runs. stop sets bExit, broadcasts and joins, which cuts any sleep
 * short.
 */
#include "units/base/background_task.h"

#include <ctime>

namespace {

// Holds a POSIX mutex for one scope.
class MutexHold {
 public:
  explicit MutexHold(pthread_mutex_t& m) : m_(m) { pthread_mutex_lock(&m_); }
  ~MutexHold() { pthread_mutex_unlock(&m_); }
  MutexHold(const MutexHold&) = delete;
  MutexHold& operator=(const MutexHold&) = delete;

 private:
  pthread_mutex_t& m_;
};

}  // namespace

CBackgroundTask::CBackgroundTask() {
  // Mutex and condition live as long as the object, so sleep() is sound in any state.
  pthread_condattr_t attr;
  // On any failure bSync stays false, so start refuses and sleep returns false at once.
  if (pthread_condattr_init(&attr) != 0) return;
  const bool condOk = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 &&
                      pthread_cond_init(&hCondition, &attr) == 0;
  pthread_condattr_destroy(&attr);
  if (!condOk) return;
  if (pthread_mutex_init(&hMutex, nullptr) != 0) {
    pthread_cond_destroy(&hCondition);
    return;
  }
  bSync = true;
}

CBackgroundTask::~CBackgroundTask() {
  stop();
  if (bSync) {
    pthread_cond_destroy(&hCondition);
    pthread_mutex_destroy(&hMutex);
  }
}

bool CBackgroundTask::start() {
  std::lock_guard<std::mutex> owner(oOwnerLock);
  if (bInit || !bSync) return false;
  {
    MutexHold hold(hMutex);
    // A previous stop left bExit true; it is reset under hMutex before the new thread's first
    // sleep.
    bExit = false;
  }
  if (pthread_create(&hThread, nullptr, &CBackgroundTask::actor, this) != 0) return false;
  bInit = true;
  return true;
}

void CBackgroundTask::stop() {
  std::lock_guard<std::mutex> owner(oOwnerLock);
  if (!bInit) return;
  {
    MutexHold hold(hMutex);
    bExit = true;
    // Broadcasting while holding hMutex means a sleeper cannot miss the signal between checking
    // bExit and starting to wait.
    pthread_cond_broadcast(&hCondition);
  }
  // The join happens after hMutex is released, because the worker's sleep needs that mutex in
  // order to return.
  pthread_join(hThread, nullptr);
  bInit = false;
}

bool CBackgroundTask::sleep(unsigned int dwMilliseconds) {
  if (!bSync) return false;
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += static_cast<time_t>(dwMilliseconds / 1000);
  deadline.tv_nsec += static_cast<long>(dwMilliseconds % 1000) * 1000000L;
  // For example, 900 ms past a second plus 250 ms gives 1 150 000 000 ns, carried into one more
  // second and 150 000 000 ns.
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  MutexHold hold(hMutex);
  while (!bExit) {
    // 0 is a wake-up (a stop, or spurious): look at bExit again. Anything else is the deadline.
    if (pthread_cond_timedwait(&hCondition, &hMutex, &deadline) != 0) return !bExit;
  }
  return false;
}

void* CBackgroundTask::actor(void* pvSelf) {
  CBackgroundTask* self = static_cast<CBackgroundTask*>(pvSelf);
  do {
    (*self)();
  } while (self->sleep(1));
  return nullptr;
}

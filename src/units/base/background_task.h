// CBackgroundTask: one worker thread that runs the object's work step again and again.
//
// start() creates the thread; it calls operator()() at least once, then waits 1 ms on the
// task's condition and calls it again, until stop() tells it to end. A work step that wants to
// wait calls sleep() on its own object: that wait ends at once when the owner calls stop().
//
// Threads: start() and stop() belong to the owner (they are serialised, so a repeated or
// concurrent call is harmless, but neither may be called from the work step itself: stop()
// would wait for its own thread). sleep() may be called from any thread, also while no thread
// runs (a work step run in the caller's thread): a task never started waits out the time, a
// task stopped and not started again returns false at once. The work step runs without any
// lock of this class; whatever it shares with the owner is the derived class's to guard.
//
// Lifetime: the owner stops the thread before the derived part of the object is destroyed;
// the destructor's stop() is the last resort, and by then the work step is gone.
#pragma once

#include <pthread.h>

#include <mutex>

class CBackgroundTask {
 public:
  CBackgroundTask();
  virtual ~CBackgroundTask();
  CBackgroundTask(const CBackgroundTask&) = delete;
  CBackgroundTask& operator=(const CBackgroundTask&) = delete;

  // The work step, run on the worker thread.
  virtual void operator()() = 0;

  // Starts the worker. Returns false when a worker already runs (it goes on running) or the
  // thread cannot be created (the task stays idle and start may be tried again).
  bool start();
  // Tells the worker to end, wakes it from sleep() and waits until it has ended. A worker busy
  // in its work step finishes that step first. Does nothing when no worker runs.
  void stop();
  // Waits up to dwMilliseconds on the task's condition (measured on CLOCK_MONOTONIC, so a
  // change of the wall clock cannot stretch it). Returns true when the time ran out, false as
  // soon as the task is told to stop (also when it already was at the call).
  bool sleep(unsigned int dwMilliseconds);

 private:
  static void* actor(void* pvSelf);

  pthread_mutex_t hMutex;     // guards bExit and the waits
  pthread_cond_t hCondition;  // wakes a sleeping worker when it is told to stop
  pthread_t hThread{};
  bool bExit = false;     // the worker is told to stop
  bool bInit = false;     // a worker thread exists (written by the owner only)
  bool bSync = false;     // hMutex and hCondition were created
  std::mutex oOwnerLock;  // serialises start and stop
};

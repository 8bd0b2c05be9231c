// IVMstd: the base of the proxy's devices.
//
// A device reads its configuration when it is constructed, reports a status, runs its work
// either on a thread of its own (the CBackgroundTask base) or in the caller's thread, exports
// values into a field tree and builds its results into one.
//
// Status word (oStatus): 0xFFFFFFFF after construction, after a failed start and while a device
// is unusable; a subclass's constructor sets it (normally to 1) when its configuration loaded;
// 2 when it holds results. Callers test it as a signed number: negative means unusable.
//
// Work convention: the thread calls operator() again and again, 1 ms apart, until DoEnd stops
// it, so a device's operator() does its work once per start. It calls BeginWork() first: true
// means "do the work now" (fInWork went 0 -> 1); afterwards it calls EndWork() (fInWork 0xFF).
// Long work polls CanWork() to learn whether it has been told to stop.
//
// Threads: DoBegin, DoEnd, Do, DoMono and the destructor are called by the owner's thread only.
// InWork() may be called by any thread. With fUseCopy the device works on its own copy of the
// tree; without it the starter must not change its tree until the work has ended.
// A subclass whose operator() does work must call DoEnd() in its own destructor, so that the
// thread has stopped before the subclass's members go.
#pragma once

#include <atomic>
#include <cstdint>

#include "units/base/background_task.h"
#include "units/tree/squeezet.h"

typedef uint32_t tUNum;

class PipeData;

class IVMstd : public CBackgroundTask {
 public:
  // The work order handed to the device's work.
  struct tDoD {
    SqueezeT* poSTin = nullptr;  // the tree the work reads and writes
    SqueezeT oSTin{32, 512};     // the device's own tree, used when the starter asks for a copy
    tUNum oDType = 0;            // the kind of work; its values belong to each subclass
  };

  static constexpr tUNum kUnusable = 0xFFFFFFFFu;
  static constexpr unsigned char kWorkBegun = 1;
  static constexpr unsigned char kWorkEnded = 0xFF;
  // Bound of DoBegin's wait for the work to begin; a device that has not begun by then counts
  // as not started.
  static constexpr unsigned kStartWaitMs = 10000;

  IVMstd();
  ~IVMstd() override;
  IVMstd(const IVMstd&) = delete;
  IVMstd& operator=(const IVMstd&) = delete;

  // The device's work; the base does nothing.
  void operator()() override {}

  // Starts the work on the device's thread: with fUseCopy copies oSTin into the device's own
  // tree and works on that, else works on oSTin. Returns 0 once the work has begun; when the
  // thread cannot start or the work has not begun within the start wait, logs
  // "[IVMstd] DevNotStarted", marks the device unusable and returns 0xFFFFFFFF.
  virtual tUNum DoBegin(SqueezeT& oSTin, tUNum oDType, char fUseCopy);
  // Stops the device's thread; returns when the running call of operator() has returned.
  virtual void DoEnd();
  // DoBegin, then DoEnd when it succeeded: the work runs once on the device's thread.
  virtual void Do(SqueezeT& oSTin, tUNum oDType, char fUseCopy);
  // Runs the work once in the caller's thread on oSTin; returns the status afterwards.
  virtual tUNum DoMono(SqueezeT& oSTin, tUNum oDType);
  // The base answers the status word whatever the kind.
  virtual tUNum GetStatus(tUNum oSType);
  // Writes the device's values into oST; returns the device status.
  virtual tUNum Export(SqueezeT& oST, tUNum oType) = 0;
  // Builds the device's result; returns a kind-specific code.
  virtual tUNum MakeRetRes(SqueezeT& oST, tUNum oType, void* pvSome) = 0;

  // 0 idle, 1 working, 0xFF done.
  unsigned char InWork() const { return fInWork.load(std::memory_order_acquire); }
  // Waits up to ulMs milliseconds; 0 when the work may go on, 0xFFFFFFFF when the device has
  // been told to stop. Called from the device's own thread.
  tUNum CanWork(tUNum ulMs);

  // The in-process block buffers of a device whose work exchanges blocks with its starter
  // (the DUZed device: poRequests in, poAnswers out). Not owned: the starter keeps them until
  // it has stopped the device (DoEnd). Before DoBegin only. The base ignores them.
  virtual void SetBlockBuffers(PipeData* /*poRequests*/, PipeData* /*poAnswers*/) {}

  // Shortens DoBegin's start wait (tests).
  void SetStartWaitMs(unsigned ulMs) { ulStartWaitMs = ulMs; }

 protected:
  // For operator(): true when this call is the first of the start (fInWork 0 -> 1).
  bool BeginWork();
  // For operator(): the work of this start is over (fInWork 0xFF).
  void EndWork() { fInWork.store(kWorkEnded, std::memory_order_release); }

  std::atomic<unsigned char> fInWork{0};
  std::atomic<tUNum> oStatus{kUnusable};
  tDoD oDoD;

 private:
  bool fRunning = false;  // a thread of ours runs (owner thread only)
  unsigned ulStartWaitMs = kStartWaitMs;
};

#include "proxy/devices/ivmstd.h"

#include <chrono>
#include <thread>

#include "log/slogger.h"
#include "units/tree/ssqueeze.h"

IVMstd::IVMstd() = default;

IVMstd::~IVMstd() {
  // The last resort: subclasses with work of their own have stopped the thread already.
  if (fRunning) stop();
}

bool IVMstd::BeginWork() {
  unsigned char idle = 0;
  if (fInWork.compare_exchange_strong(idle, kWorkBegun, std::memory_order_acq_rel)) return true;
  fInWork.store(kWorkEnded, std::memory_order_release);
  return false;
}

tUNum IVMstd::DoBegin(SqueezeT& oSTin, tUNum oDType, char fUseCopy) {
  if (fUseCopy) {
    if (&oSTin != &oDoD.oSTin) oSTin.Copy(SQNull, "", &oDoD.oSTin, 0);
    oDoD.poSTin = &oDoD.oSTin;
  } else {
    oDoD.poSTin = &oSTin;
  }
  oDoD.oDType = oDType;
  fInWork.store(0, std::memory_order_release);

  if (fRunning) {
    // A thread of an earlier start that was never stopped: stop it before starting anew.
    stop();
    fRunning = false;
  }
  if (start()) {
    fRunning = true;
    // The work sets fInWork first thing; wait for that, but never without a bound.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(ulStartWaitMs);
    for (unsigned spins = 0; InWork() == 0; ++spins) {
      if (std::chrono::steady_clock::now() >= deadline) break;
      if (spins < 1000)
        std::this_thread::yield();
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (InWork() != 0) {
      KIV_LOG(kLogDevice, "[IVMstd] DevStarted");
      return 0;
    }
  }
  KIV_LOG(kLogDevice, "[IVMstd] DevNotStarted");
  oStatus.store(kUnusable);
  return kUnusable;
}

void IVMstd::DoEnd() {
  stop();
  fRunning = false;
  KIV_LOG(kLogDevice, "[IVMstd] DevStoped");
}

void IVMstd::Do(SqueezeT& oSTin, tUNum oDType, char fUseCopy) {
  if (static_cast<int32_t>(DoBegin(oSTin, oDType, fUseCopy)) >= 0) DoEnd();
}

tUNum IVMstd::DoMono(SqueezeT& oSTin, tUNum oDType) {
  oDoD.poSTin = &oSTin;
  oDoD.oDType = oDType;
  (*this)();
  return oStatus.load();
}

tUNum IVMstd::GetStatus(tUNum /*oSType*/) { return oStatus.load(); }

tUNum IVMstd::CanWork(tUNum ulMs) { return sleep(ulMs) ? 0 : kUnusable; }

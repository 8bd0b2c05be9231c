/*
 * Passes length-prefixed blocks between threads in one array guarded by oLock. WriteBlock appends
 * at PosW and ReadBlock consumes at PosR. Both call SignalReady, so the eventfd counter is 1
 * exactly while PosR < PosW.
 */
#include "units/proc/pipedata.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "log/slogger.h"

PipeData::PipeData() {
  std::memset(Data, 0, sizeof(Data));
  iReadyFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

PipeData::~PipeData() {
  if (iReadyFd >= 0) ::close(iReadyFd);
}

void PipeData::SignalReady(bool fWaiting) {
  if (iReadyFd < 0 || fWaiting == fSignalled) return;
  uint64_t v = 1;
  // The counter only moves between 0 and 1 here, so neither call can block or overflow.
  const ssize_t r = fWaiting ? ::write(iReadyFd, &v, sizeof v) : ::read(iReadyFd, &v, sizeof v);
  // fSignalled changes only when the call succeeded, so a failed write or read is tried again on
  // the next call.
  if (r == static_cast<ssize_t>(sizeof v)) fSignalled = fWaiting;
}

int PipeData::WriteBlock(const char* sData, size_t Len) {
  if (sData == nullptr && Len > 0) return -1;
  if (Len > kBlockMax) return -1;
  std::lock_guard<std::mutex> guard(oLock);
  // Rewinds only when something was read and all of it was; room the reader has freed is not
  // reused before that.
  if (PosR > 0 && PosR == PosW) PosR = PosW = 0;
  if (static_cast<size_t>(PosW) + sizeof(uint16_t) + Len > static_cast<size_t>(kSize)) return -1;
  const uint16_t l = static_cast<uint16_t>(Len);
  std::memcpy(Data + PosW, &l, sizeof l);
  if (Len > 0) std::memcpy(Data + PosW + sizeof l, sData, Len);
  PosW += static_cast<int>(sizeof l + Len);
  SignalReady(true);
  return static_cast<int>(Len);
}

int PipeData::ReadBlock(char* rData, size_t Size) {
  std::lock_guard<std::mutex> guard(oLock);
  if (PosW - PosR < 1) return 0;
  uint16_t len;
  std::memcpy(&len, Data + PosR, sizeof len);
  // PosR moves past the block before the size check, so a block too large for the caller is
  // dropped instead of stopping every later read.
  PosR += static_cast<int>(sizeof len) + len;
  SignalReady(PosR < PosW);
  if (len > Size || (rData == nullptr && len > 0)) {
    KIV_LOG(kLogError, "[PipeData] Block of %d bytes does not fit %d, dropped", static_cast<int>(len),
            static_cast<int>(Size > static_cast<size_t>(kSize) ? kSize : Size));
    return -1;
  }
  if (len > 0) std::memcpy(rData, Data + PosR - len, len);
  return static_cast<int>(len);
}

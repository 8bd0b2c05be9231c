#include "units/chan/rs232chan.h"

#include <poll.h>

#include "units/chan/chanparse.h"
#include "units/chan/fdwait.h"

bool CRs232::ioctl(E_CMD cmd, void* pvArg) {
  long* pl = static_cast<long*>(pvArg);
  if (!bInit || pl == nullptr) return false;
  switch (cmd) {
    case SET_TO:
      if (*pl < 0) return false;
      ulTO = static_cast<unsigned long>(*pl);
      SetSerialTimeouts(*pl, *pl);
      return true;
    case GET_TO:
      *pl = static_cast<long>(ulTO);
      return true;
    default:
      return false;
  }
}

size_t CRs232::get(char* buf, size_t len) {
  if (!bInit || (buf == nullptr && len > 0)) return kFail;
  long r = ReadSerial(reinterpret_cast<unsigned char*>(buf), len < kMaxIo ? len : kMaxIo);
  // Every failure is kFail, whatever code the port layer used.
  return countin(r < 0 ? -1 : static_cast<int>(r));
}

IChannel::E_IN CRs232::waitin(long lMs) {
  if (!bInit || !IsOpen()) return IN_GONE;
  if (PendingBytes() > 0) return IN_READY;
  const int w = kivchan::PollFd(Handle(), POLLIN, kivchan::Deadline::AfterMs(lMs, false));
  if (w == 0) return IN_NONE;
  // A raw line is readable only with bytes waiting or at a hang-up (end of file, error).
  return w > 0 && PendingBytes() > 0 ? IN_READY : IN_GONE;
}

bool CRs232::put(const char* buf, size_t len) {
  if (!bInit || (buf == nullptr && len > 0)) return false;
  long r = WriteSerial(reinterpret_cast<const unsigned char*>(buf), len, 1);
  return r >= 0 && static_cast<size_t>(r) == len;
}

bool CRs232::init(const char* pcParams, int port) {
  // A re-init keeps the device name, which the new open still needs.
  CloseKeepName();
  bInit = false;
  if (OpenSerial(port) != 0) return false;
  long speed = 0;
  int bits = 0, parity = 0, stops = 0;
  if (pcParams != nullptr && kivchan::ParseSerialParams(pcParams, speed, bits, parity, stops) &&
      SetSerialParams(speed, bits, parity, stops, -1) == 0) {
    bInit = true;
  } else {
    // Keep the device free for others (detection tries several ports in turn).
    CloseKeepName();
  }
  return bInit;
}

void CRs232::close() {
  if (bInit) CloseSerial();
  bInit = false;
}

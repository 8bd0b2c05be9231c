/*
 * Implements the byte channel over the TCP socket it inherits from. bInit, set by init and cleared
 * by shutdown, gates all I/O. get and getnow cap each receive at kMaxIo bytes and pass the count
 * through countin, with kFail passed as -1. waitin looks at bytes already queued before polling
 * the socket.
 */
#include "units/chan/tcpchan.h"

#include <poll.h>

#include "units/chan/fdwait.h"

// Joins the seconds and milliseconds parts in long arithmetic: 70 s and 500 ms give 70500.
long CRsViaIp::TimeoutWordMs() const { return static_cast<long>(m_to_sec) * 1000 + m_to_msec; }

bool CRsViaIp::ioctl(E_CMD cmd, void* pvArg) {
  long* pl = static_cast<long*>(pvArg);
  if (pl == nullptr) return false;
  switch (cmd) {
    case SET_TO:
      // Plain milliseconds, so that time-outs of 65536 ms and more keep their value.
      if (*pl < 0 || *pl / 1000 > INT_MAX) return false;
      // Splits plain milliseconds into the two parts, so 65536 becomes 65 s and 536 ms.
      set_timeout(static_cast<int>(*pl / 1000), static_cast<int>(*pl % 1000));
      return true;
    case GET_TO:
      *pl = TimeoutWordMs();
      return true;
    case GET_ERR_NET:
      *pl = Err;
      return true;
    default:
      return false;
  }
}

size_t CRsViaIp::get(char* buf, size_t len) {
  // A null buffer is accepted only with a length of 0.
  if (!bInit || (buf == nullptr && len > 0)) return kFail;
  size_t r = read(buf, len < kMaxIo ? len : kMaxIo);
  return countin(r == kFail ? -1 : static_cast<int>(r));
}

size_t CRsViaIp::getnow(char* buf, size_t len) {
  if (!bInit || (buf == nullptr && len > 0)) return kFail;
  // A zero length returns 0 without touching the socket.
  if (len == 0) return 0;
  const size_t r = read_now(buf, len < kMaxIo ? len : kMaxIo);
  return countin(r == kFail ? -1 : static_cast<int>(r));
}

IChannel::E_IN CRsViaIp::waitin(long lMs) {
  if (!bInit || sock_ < 0 || (state() != CONNECTED && state() != ACCEPTED)) return IN_GONE;
  // Bytes already queued answer at once, without waiting.
  if (ready_for_read() > 0) return IN_READY;
  const int w = kivchan::PollFd(sock_, POLLIN, kivchan::Deadline::AfterMs(lMs, false));
  // A zero from PollFd means the wait ended with the socket not readable.
  if (w == 0) return IN_NONE;
  // Readable with nothing to read is the end of the stream (or a reset): the peer is gone.
  return w > 0 && ready_for_read() > 0 ? IN_READY : IN_GONE;
}

bool CRsViaIp::put(const char* buf, size_t len) {
  if (!bInit || (buf == nullptr && len > 0)) return false;
  return write(buf, len);
}

bool CRsViaIp::init(const char* _ip, int _port, ConnectWait eWait) {
  // set_nodelay runs only after a successful connect.
  bInit = connect(_ip, _port, false, eWait) && set_nodelay();
  if (!bInit) close();
  return bInit;
}

void CRsViaIp::shutdown() {
  if (bInit) close();
  bInit = false;
}

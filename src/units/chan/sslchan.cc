#include "units/chan/sslchan.h"

#include <poll.h>

// clang-format off
// options.h first: it tells the library headers how the library was built.
#include <wolfssl/options.h>
#include <wolfssl/ssl.h>
// clang-format on

#include "log/slogger.h"
#include "units/chan/fdwait.h"

using kivchan::Deadline;
using kivchan::PollFd;

CRsViaIpSSL::~CRsViaIpSSL() {
  // Tell the peer the stream ended on purpose; the socket closes with the base.
  if (bInit && !fPeerGone) oSSLcl.Shutdown();
}

long CRsViaIpSSL::IoBoundMs() const {
  long ms = TimeoutWordMs();
  return ms > 0 ? ms : kZeroTimeoutBoundMs;
}

bool CRsViaIpSSL::init(const char* _ip, int _port, bool, const char* pcCA, const char* pcCert,
                       const char* pcKey, const char* pcPswd) {
  oSSLcl.SetCA(pcCA);
  oSSLcl.SetCert(pcCert);
  oSSLcl.SetKey(pcKey);
  oSSLcl.SetPassword(pcPswd);
  bInit = connect(_ip, _port);
  oSSLcl.SetPassword(nullptr);
  return bInit;
}

bool CRsViaIpSSL::connect(const char* address, int port) {
  oSSLcl.Reset();
  close();
  bInit = false;
  fPeerGone = false;
  // The connection is bounded even when the time-out is 0 ("no limit" for plain TCP).
  const int keepSec = m_to_sec, keepMsec = m_to_msec;
  const long bound = IoBoundMs();
  set_timeout(static_cast<int>(bound / 1000), static_cast<int>(bound % 1000));
  bool ok = CTcpSocket::connect(address, port, false) && set_nodelay();
  set_timeout(keepSec, keepMsec);
  int tls = 0;
  int fd = -1;
  if (ok && get_handle(fd)) {
    oSSLcl.SetHost(address);
    tls = oSSLcl.Connect(fd, bound);
    ok = (tls == 1);
  }
  KIV_LOG(kLogNormal, "[CRsViaIpSSL] connect = %d", tls);
  if (!ok) close();  // the session stays for GET_ERR_PRE
  return ok;
}

bool CRsViaIpSSL::ioctl(E_CMD cmd, void* pvArg) {
  if (cmd != GET_ERR_PRE) return CRsViaIp::ioctl(cmd, pvArg);
  long* pl = static_cast<long*>(pvArg);
  if (pl == nullptr) return false;
  *pl = oSSLcl.GetError();
  return true;
}

size_t CRsViaIpSSL::get(char* buf, size_t len) {
  if (!bInit || (buf == nullptr && len > 0)) return kFail;
  return getit(buf, len);
}

size_t CRsViaIpSSL::getnow(char* buf, size_t len) {
  if (!bInit || (buf == nullptr && len > 0)) return kFail;
  return collect(buf, len, Deadline::Now());
}

size_t CRsViaIpSSL::getit(char* buf, size_t len) {
  // Time-out 0: take what is readable now and return.
  return collect(buf, len, Deadline::AfterMs(TimeoutWordMs(), false));
}

size_t CRsViaIpSSL::collect(char* buf, size_t len, const Deadline& dl) {
  if (len > kMaxIo) len = kMaxIo;
  size_t got = 0;
  while (got < len && !fPeerGone) {
    int r = oSSLcl.Read(buf + got, static_cast<int>(len - got));
    if (r > 0) {
      got += countin(r);
      continue;
    }
    const int e = oSSLcl.GetError();
    short ev = e == WOLFSSL_ERROR_WANT_READ ? POLLIN : e == WOLFSSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (ev == 0) {
      // The peer closed (with or without its closing alert) or the session failed: no more
      // bytes will come, so there is nothing to wait for.
      fPeerGone = true;
      break;
    }
    const int w = PollFd(sock_, ev, dl);
    if (w == 0) break;
    if (w < 0) {
      fPeerGone = true;
      break;
    }
  }
  if (got == 0 && fPeerGone) return countin(-1);
  return got;
}

bool CRsViaIpSSL::put(const char* buf, size_t len) {
  if (!bInit || fPeerGone || (buf == nullptr && len > 0)) return false;
  size_t done = 0;
  while (done < len) {
    // A write the library could not finish must be repeated with the same bytes and length.
    const size_t rest = len - done;
    const int chunk = static_cast<int>(rest < kMaxIo ? rest : kMaxIo);
    int r = oSSLcl.Write(buf + done, chunk);
    if (r > 0) {
      done += static_cast<size_t>(r);
      continue;
    }
    const int e = oSSLcl.GetError();
    short ev = e == WOLFSSL_ERROR_WANT_WRITE ? POLLOUT : e == WOLFSSL_ERROR_WANT_READ ? POLLIN : 0;
    // Each wait for the peer is bounded by the time-out, as with plain TCP.
    if (ev == 0 || PollFd(sock_, ev, Deadline::AfterMs(IoBoundMs(), false)) <= 0) return false;
  }
  return true;
}

size_t CRsViaIpSSL::maybeget() {
  if (!bInit) return 0;
  size_t held = static_cast<size_t>(oSSLcl.Pending());
  size_t onSocket = ready_for_read();
  if (held == 0 && onSocket > 0 && !fPeerGone) {
    // Decrypt what has arrived (without waiting), so the count includes those bytes.
    char one;
    oSSLcl.Peek(&one, 1);
    held = static_cast<size_t>(oSSLcl.Pending());
    onSocket = ready_for_read();
  }
  return held + onSocket;
}

IChannel::E_IN CRsViaIpSSL::waitin(long lMs) {
  if (!bInit || fPeerGone || sock_ < 0) return IN_GONE;
  const Deadline dl = Deadline::AfterMs(lMs, false);
  for (;;) {
    if (oSSLcl.Pending() > 0) return IN_READY;
    // Let the library take in what the socket holds, without waiting and without consuming.
    char one;
    if (oSSLcl.Peek(&one, 1) > 0) return IN_READY;
    const int e = oSSLcl.GetError();
    short ev = e == WOLFSSL_ERROR_WANT_READ ? POLLIN : e == WOLFSSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (ev == 0) {
      // The closing alert, a closed socket or a broken session: get will say so.
      fPeerGone = true;
      return IN_GONE;
    }
    if (dl.Expired()) return IN_NONE;
    const int w = PollFd(sock_, ev, dl);
    if (w == 0) return IN_NONE;
    if (w < 0) {
      fPeerGone = true;
      return IN_GONE;
    }
  }
}

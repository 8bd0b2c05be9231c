/*
 * Implements CTcpSocket on POSIX sockets and poll: connect makes up to two connectuntil attempts
 * against a Deadline, listen and accept make server sockets, and read, read_now and write move
 * bytes over non-blocking descriptors, each wait going through PollFd with a deadline taken from
 * the time-out. The state goes from CLOSED to CONNECTED, LISTENING or ACCEPTED, and back to CLOSED
 * by close, abort, or a read that meets end of stream or an error. Err keeps the last progress
 * code of a connection attempt.
 */
#include "units/chan/csocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log/slogger.h"
#include "units/chan/fdwait.h"

using kivchan::Deadline;
using kivchan::PollFd;

std::atomic<bool> CTcpSocket::bInitialized{false};

bool CTcpSocket::init() {
  bInitialized = true;
  return true;
}

void CTcpSocket::shutdown() { bInitialized = false; }

long long CTcpSocket::TimeoutMs() const {
  // For example, 2 s and 500 ms give 2500. Negative parts can make the sum negative, and it is
  // then clamped to 0, as with -3 s and 500 ms.
  long long ms = static_cast<long long>(m_to_sec) * 1000 + m_to_msec;
  return ms < 0 ? 0 : ms;
}

int CTcpSocket::wait(short event) {
  KIV_LOG(kLogSocket, "[CTcpSocket::wait] %d %d %d", m_to_sec, m_to_msec, event);
  short ev = 0;
  // Bit 1 maps to POLLIN and bit 2 to POLLOUT, so event 3 waits for either.
  if (event & 1) ev |= POLLIN;
  if (event & 2) ev |= POLLOUT;
  return PollFd(sock_, ev, Deadline::AfterMs(TimeoutMs(), true));
}

void CTcpSocket::make_sock_unblocked(int& s) {
  int fl = ::fcntl(s, F_GETFL, 0);
  if (fl >= 0 && (fl & O_NONBLOCK) == 0) ::fcntl(s, F_SETFL, fl | O_NONBLOCK);
}

Deadline CTcpSocket::ConnectDeadline() const {
  const long long ms = TimeoutMs();
  // For example, a time-out of 0 with the default bound gives a deadline 20000 ms away, while a
  // time-out of 1500 gives 1500 whatever the bound.
  return Deadline::AfterMs(ms > 0 ? ms : m_connect_bound_ms, false);
}

bool CTcpSocket::connect(const char* address, int port, bool block, ConnectWait eWait) {
  Deadline dl = ConnectDeadline();
  // There are at most two tries. With kShared the second try keeps the first deadline, and the
  // loop ends if it has expired; with kEach the second try gets a fresh one.
  for (int i = 0; i < 2; ++i) {
    if (i > 0) {
      if (eWait == ConnectWait::kEach) {
        dl = ConnectDeadline();
      } else if (dl.Expired()) {
        break;
      }
    }
    if (connectuntil(address, port, block, dl)) return true;
  }
  return false;
}

bool CTcpSocket::connectone(const char* address, int port, bool block) {
  return connectuntil(address, port, block, ConnectDeadline());
}

bool CTcpSocket::connectuntil(const char* address, int port, bool block, const Deadline& oDl) {
  KIV_LOG(kLogDevice, "[CTcpSocket::connect] sockstate_= %d, %s:%d (%d)", sockstate_,
          address != nullptr ? address : "", port, block);
  int code = kErrNotClosed;
  bool done = false;
  int fd = -1;
  // Nothing is done unless the socket is CLOSED and address is not null, and Err then stays
  // kErrNotClosed.
  if (sockstate_ == CLOSED && address != nullptr) {
    code = kErrSocket;
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      if (!block) {
        make_sock_unblocked(fd);
      } else {
        // The kernel's own bound of a blocking connect is minutes: keep to the attempt's.
        const int ms = oDl.PollMs();
        timeval tv{};
        // For example, PollMs 2500 gives 2 s and 500000 µs.
        tv.tv_sec = ms / 1000;
        tv.tv_usec = (ms % 1000) * 1000;
        if (ms == 0) tv.tv_usec = 1;  // 0 would mean no limit
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      }
      code = kErrResolve;
      if (make_ip_addr(address, port, sockaddress_)) {
        code = kErrConnectCalled;
        int r = ::connect(fd, reinterpret_cast<sockaddr*>(&sockaddress_), sizeof sockaddress_);
        bool pending = false;
        if (r == 0) {
          done = true;
        } else if (block && errno != EINTR) {
          code = kErrBlockingConnect;
        } else {
          // An interrupted blocking connect goes on in the background, as a non-blocking one.
          code = (block || errno == EINTR) ? EINPROGRESS : errno;
          // For a non-blocking connect EINPROGRESS is the normal answer. Any other errno is kept
          // as Err and ends the attempt.
          pending = (code == EINPROGRESS);
        }
        if (pending) {
          code = kErrWaitConnect;
          // Writability marks the end of the handshake whether it worked or not, and SO_ERROR then
          // tells which: 0 for connected, else the errno of the failure.
          if (PollFd(fd, POLLOUT, oDl) > 0) {
            code = kErrSoError;
            int soerr = 0;
            socklen_t sl = sizeof soerr;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl) == 0) {
              code = soerr;
              done = (soerr == 0);
            }
          }
        }
      }
    }
  }
  if (done) {
    // The descriptor becomes non-blocking in both modes, so later reads and writes bound their
    // waits with poll.
    make_sock_unblocked(fd);
    sock_ = fd;
    sockstate_ = CONNECTED;
  } else if (fd >= 0) {
    ::close(fd);
  }
  KIV_LOG(kLogDevice, "[CTcpSocket::connect] iSock= %d, bDone= %d, err= %d", done ? sock_ : fd, done, code);
  Err = code;
  return done;
}

bool CTcpSocket::listen(int port, int backlog) {
  if (sockstate_ != CLOSED || port < 0 || port > 65535) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return false;
  }
  make_sock_unblocked(fd);
  sock_ = fd;
  sockaddress_ = sockaddr_in{};
  sockstate_ = LISTENING;
  return true;
}

int CTcpSocket::accept(CTcpSocket& sock) {
  KIV_LOG(kLogDevice, "[CTcpSocket::accept] sockstate_= %d", sockstate_);
  // The method refuses to accept into itself or into a socket that is already in use.
  if (sockstate_ != LISTENING || sock.sockstate_ != CLOSED || &sock == this) return -1;
  sock.sockaddress_ = sockaddr_in{};
  Deadline dl = Deadline::AfterMs(TimeoutMs(), true);
  for (;;) {
    int w = PollFd(sock_, POLLIN, dl);
    // A result of 0 is the time-out and -1 is an error; both are returned as accept's own results.
    if (w <= 0) return w;
    socklen_t sl = sizeof sock.sockaddress_;
    // accept4 makes the new descriptor close-on-exec and non-blocking in one call.
    int fd = ::accept4(sock_, reinterpret_cast<sockaddr*>(&sock.sockaddress_), &sl,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      sock.sock_ = fd;
      sock.sockstate_ = ACCEPTED;
      return 1;
    }
    // The connection may have gone between the wait and the accept: wait for the next one.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
      return -1;
  }
}

size_t CTcpSocket::read(void* buf, size_t len) {
  const size_t kFail = static_cast<size_t>(-1);
  if (!connected()) return kFail;
  Deadline dl = Deadline::AfterMs(TimeoutMs(), true);
  for (;;) {
    KIV_LOG(kLogSocket, "[CTcpSocket::wait] %d %d %d", m_to_sec, m_to_msec, 1);
    int w = PollFd(sock_, POLLIN, dl);
    // A time-out gives 0; a poll error gives kFail without closing the socket.
    if (w <= 0) return w == 0 ? 0 : kFail;
    // With len 0 the method returns only after the poll, so it can still wait up to the time-out.
    if (len == 0) return 0;
    ssize_t r = ::recv(sock_, buf, len, 0);
    // recv returning 0 is the peer's orderly close; closing here makes later calls see CLOSED.
    if (r == 0) {
      close();
      return kFail;
    }
    if (r < 0) {
      // After a spurious wake-up or a signal the loop polls again with the same deadline, so the
      // total wait stays bounded.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      // A reset or otherwise broken connection is as gone as a closed one.
      close();
      return kFail;
    }
    // The received bytes themselves are not logged: they may carry card data.
    KIV_LOG(kLogSocket, "[CTcpSocket::read] {%d:%d:%d}", w, static_cast<int>(r), 0);
    return static_cast<size_t>(r);
  }
}

size_t CTcpSocket::read_now(void* buf, size_t len) {
  const size_t kFail = static_cast<size_t>(-1);
  if (!connected()) return kFail;
  if (len == 0) return 0;
  for (;;) {
    // MSG_DONTWAIT keeps this recv from waiting, whatever the descriptor's mode.
    const ssize_t r = ::recv(sock_, buf, len, MSG_DONTWAIT);
    if (r > 0) return static_cast<size_t>(r);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    // Reached when r is 0 (the peer closed with nothing left) or on any other error.
    close();
    return kFail;
  }
}

bool CTcpSocket::write(const void* buf, size_t len) {
  if (!connected()) return false;
  const char* p = static_cast<const char*>(buf);
  size_t left = len;
  ssize_t last = 0;
  bool ok = true;
  while (left > 0) {
    // Each send first waits for writability. On a time-out or error the loop stops with ok false,
    // and part of the data may already have gone out.
    if (wait(2) <= 0) {
      ok = false;
      break;
    }
    // MSG_NOSIGNAL turns a send to a gone peer into an errno instead of SIGPIPE. send may take
    // fewer bytes than left, so the loop advances by r.
    ssize_t r = ::send(sock_, p, left, MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      ok = false;
      break;
    }
    last = r;
    p += r;
    left -= static_cast<size_t>(r);
  }
  // Only the size of the last send is logged, not the total.
  if (last != 0) KIV_LOG(kLogSocket, "[CTcpSocket::writed] %d", static_cast<int>(last));
  return ok;
}

size_t CTcpSocket::ready_for_read() {
  if (sock_ < 0) return 0;
  int n = 0;
  // A failed FIONREAD or a negative count reads as 0.
  if (::ioctl(sock_, FIONREAD, &n) != 0 || n < 0) return 0;
  return static_cast<size_t>(n);
}

bool CTcpSocket::mayreadnow() {
  if (sock_ < 0) return false;
  return PollFd(sock_, POLLIN, Deadline::Now()) > 0;
}

bool CTcpSocket::maybeclosed() {
  // Waiting bytes mean the connection is not closed. A readable socket with none waiting means end
  // of stream or an error.
  if (ready_for_read() != 0) return false;
  return !connected() || mayreadnow();
}

void CTcpSocket::close() {
  if (sock_ >= 0) {
    ::shutdown(sock_, SHUT_RDWR);
    ::close(sock_);
    sock_ = -1;
  }
  sockstate_ = CLOSED;
}

void CTcpSocket::abort() {
  if (sock_ >= 0) {
    linger lg{};
    lg.l_onoff = 1;
    // l_onoff with l_linger 0 makes close send a reset and drop any unsent data.
    lg.l_linger = 0;
    ::setsockopt(sock_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(sock_);
    sock_ = -1;
  }
  sockstate_ = CLOSED;
}

bool CTcpSocket::set_rcvto(long ms) {
  if (!connected() || ms < 0) return false;
  timeval tv{};
  tv.tv_sec = ms / 1000;
  // For example, 1500 ms gives 1 s and 500000 µs.
  tv.tv_usec = (ms % 1000) * 1000;
  return ::setsockopt(sock_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

bool CTcpSocket::set_nodelay() {
  if (!connected()) return false;
  int one = 1;
  return ::setsockopt(sock_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
}

bool CTcpSocket::address(std::string& _strAddress) {
  _strAddress.clear();
  KIV_LOG(kLogDevice, "[CTcpSocket::address] sockstate_= %d", sockstate_);
  if (!connected()) return false;
  char txt[INET_ADDRSTRLEN] = {};
  // sockaddress_ holds the peer filled in by connect or accept; INET_ADDRSTRLEN fits any dotted
  // IPv4 text.
  if (::inet_ntop(AF_INET, &sockaddress_.sin_addr, txt, sizeof txt) == nullptr) return false;
  _strAddress = txt;
  return true;
}

bool CTcpSocket::port(int& _nPort) {
  _nPort = -1;
  KIV_LOG(kLogDevice, "[CTcpSocket::port] sockstate_= %d", sockstate_);
  if (!connected()) return false;
  _nPort = ntohs(sockaddress_.sin_port);
  return true;
}

bool CTcpSocket::get_handle(int& _socket) {
  _socket = -1;
  KIV_LOG(kLogDevice, "[CTcpSocket::get_handle] sockstate_= %d", sockstate_);
  if (!connected()) return false;
  _socket = sock_;
  return true;
}

bool CTcpSocket::local_port(int& _nPort) {
  _nPort = -1;
  if (sock_ < 0) return false;
  sockaddr_in sa{};
  socklen_t sl = sizeof sa;
  // getsockname reports the bound port, which for a listener on port 0 is the port the system
  // picked.
  if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&sa), &sl) != 0) return false;
  _nPort = ntohs(sa.sin_port);
  return true;
}

bool make_ip_addr(const std::string& host, int port, sockaddr_in& addr) {
  if (host.empty() || port < 0 || port > 65535) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // Only the first result is used; the AF_INET hint limits the results to IPv4.
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return false;
  bool ok = false;
  // The length check keeps the copy of sizeof(sockaddr_in) bytes inside the returned address.
  if (res->ai_addr != nullptr && res->ai_addrlen >= sizeof(sockaddr_in)) {
    std::memcpy(&addr, res->ai_addr, sizeof addr);
    addr.sin_family = AF_INET;
    // The port is set here because getaddrinfo was given no service.
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ok = true;
  }
  ::freeaddrinfo(res);
  return ok;
}

// CTcpSocket: the IPv4 TCP socket under the TCP and TLS channels and the PPP relay.
//
// A socket connects (two tries), or listens and accepts, and reads and writes with every wait
// bounded by one time-out (seconds and milliseconds, both 0: no limit). A connection attempt is
// the one wait that always has a bound: the time-out, or the connect bound (20 s unless set)
// when the time-out is 0; both tries share it unless the caller gives each its own. Waits
// use poll, so descriptors of any number work, and resume after signals. Writes never raise
// SIGPIPE.
// Connected and accepted sockets are non-blocking underneath, so that a write, too, never
// waits longer than the time-out for the peer to take bytes.
//
// Thread safety: one socket is used by one thread at a time. init/shutdown and make_ip_addr
// may run on any thread.
//
// Progress codes left in Err by a connection attempt (each step overwrites the last):
//   11990 the socket was not CLOSED; nothing was done
//   11993 creating the socket failed
//   11994 resolving the host failed
//   11995 connect was called (and the final code of a connect that succeeded at once)
//   11996 a blocking connect failed
//   11991 a non-blocking connect is in progress and the wait failed or timed out
//   11992 reading the socket's pending error failed
//   other the errno of a failed non-blocking connect or the pending error (0: connected)
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <string>

namespace kivchan {
class Deadline;
}

class CTcpSocket {
 public:
  enum sockstate_type { CLOSED = 0, LISTENING = 1, ACCEPTED = 2, CONNECTED = 3 };

  enum : int {
    kErrNotClosed = 11990,
    kErrWaitConnect = 11991,
    kErrSoError = 11992,
    kErrSocket = 11993,
    kErrResolve = 11994,
    kErrConnectCalled = 11995,
    kErrBlockingConnect = 11996,
  };

  CTcpSocket() = default;
  ~CTcpSocket() { close(); }
  CTcpSocket(const CTcpSocket&) = delete;
  CTcpSocket& operator=(const CTcpSocket&) = delete;

  // Start-up of the socket layer; always true. shutdown() undoes it. Neither is required.
  static bool init();
  static void shutdown();

  // A connection attempt when the time-out is 0 (no limit) is bounded by this many ms.
  static constexpr long kConnectBoundMs = 20000;

  // How the two tries of connect spend the bound (the time-out, or the connect bound when
  // the time-out is 0).
  enum class ConnectWait {
    kShared,  // one bound for both: a host that never answers costs it once
    kEach,    // a bound of its own for each: a lost first SYN is answered at the second try
  };

  // Up to two connection attempts; true at the first that succeeds (state CONNECTED). A
  // failed try closes its socket before the next. With kShared (the default) the second try
  // runs only while some of the one bound is left (after a quick failure such as a refusal);
  // with kEach it always runs and waits the whole bound again. With block true the try's
  // bound limits the blocking connect (SO_SNDTIMEO).
  bool connect(const char* address, int port, bool block,
               ConnectWait eWait = ConnectWait::kShared);
  // One attempt, bounded as a try of connect; see the progress codes above. False at once (Err
  // 11990) unless CLOSED.
  bool connectone(const char* address, int port, bool block);
  // The bound of a connection attempt when the time-out is 0; ms <= 0: kConnectBoundMs.
  void set_connect_bound(long ms) { m_connect_bound_ms = ms > 0 ? ms : kConnectBoundMs; }
  long connect_bound_ms() const { return m_connect_bound_ms; }

  // From CLOSED only: binds any local address and port (0: one the system picks), listens
  // with backlog, enters LISTENING. False when not CLOSED or a step failed (state CLOSED).
  bool listen(int port, int backlog);
  // On a LISTENING socket into a CLOSED sock (else -1): waits for a connection with this
  // socket's time-out; returns 0 on time-out, -1 on failure, 1 when sock is ACCEPTED.
  int accept(CTcpSocket& sock);

  // Waits (time-out) for bytes and receives up to len of them. Returns the count, 0 when the
  // wait timed out, (size_t)-1 when not CONNECTED/ACCEPTED, on error, or when the peer has
  // closed (the socket is then CLOSED).
  size_t read(void* buf, size_t len);
  // Receives up to len bytes that wait now, never waiting whatever the time-out: the count, 0
  // when none waits (or len is 0), (size_t)-1 as read gives it (then also when the peer has
  // closed with nothing left to read).
  size_t read_now(void* buf, size_t len);
  // Sends all len bytes, each wait bounded by the time-out. True when all went out (also for
  // len 0); false when not connected, on time-out or when the peer is gone.
  bool write(const void* buf, size_t len);

  // Bytes waiting to be read now (FIONREAD); 0 when that cannot be asked.
  size_t ready_for_read();
  // True when the socket is readable at once (data, end of stream or error).
  bool mayreadnow();
  // True when nothing waits and either the socket is not connected or it is readable (a
  // readable socket without bytes means the peer closed).
  bool maybeclosed();

  // Shuts down and closes the descriptor; CLOSED in every case. Time-out and Err survive.
  void close();
  // Closes the descriptor with a reset instead of an orderly end (SO_LINGER 0, no shutdown),
  // so that the peer learns the connection broke; CLOSED in every case.
  void abort();

  void set_timeout(int _to_sec, int _to_msec) {
    m_to_sec = _to_sec;
    m_to_msec = _to_msec;
  }
  int timeout_sec() const { return m_to_sec; }
  int timeout_msec() const { return m_to_msec; }
  // CONNECTED or ACCEPTED only: SO_RCVTIMEO of ms milliseconds; true when set.
  bool set_rcvto(long ms);
  // CONNECTED or ACCEPTED only: TCP_NODELAY; true when set.
  bool set_nodelay();
  // Sets O_NONBLOCK on the descriptor (keeping its other flags).
  static void make_sock_unblocked(int& s);

  sockstate_type state() const { return sockstate_; }
  int error_code() const { return Err; }

  // Peer address, peer port (host order) and descriptor; outputs "", -1, -1 and false unless
  // CONNECTED or ACCEPTED.
  bool address(std::string& _strAddress);
  bool port(int& _nPort);
  bool get_handle(int& _socket);
  // The local port of a LISTENING, CONNECTED or ACCEPTED socket (for a listener on port 0).
  bool local_port(int& _nPort);

  // Waits for event bits 1 (read) and/or 2 (write) with the time-out: 1 ready (also when the
  // socket reports an error or hang-up, which the next call then meets), 0 time-out, -1 error.
  int wait(short event);

 protected:
  int Err = 0;
  int m_to_sec = 0;
  int m_to_msec = 0;
  long m_connect_bound_ms = kConnectBoundMs;
  int sock_ = -1;
  sockaddr_in sockaddress_{};
  sockstate_type sockstate_ = CLOSED;
  static std::atomic<bool> bInitialized;  // set by init from any thread

 private:
  long long TimeoutMs() const;
  // When a connection attempt begun now must end: the time-out, or the connect bound.
  kivchan::Deadline ConnectDeadline() const;
  bool connectuntil(const char* address, int port, bool block, const kivchan::Deadline& oDl);
  bool connected() const { return sockstate_ == CONNECTED || sockstate_ == ACCEPTED; }
};

// Resolves host (name or dotted address) to its first IPv4 address with port (host order).
// False when it does not resolve or port is outside 0..65535. Thread-safe (getaddrinfo).
bool make_ip_addr(const std::string& host, int port, sockaddr_in& addr);

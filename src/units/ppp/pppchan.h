// IpViaPpp: the proxy's channel to the terminal's own TCP port, carried over the PPP endpoint.
//
// The channel is two byte queues: put appends to Out, which the endpoint's thread drains
// (exget) into TCP segments for the terminal; the endpoint appends what the terminal sends to
// In (exput), which get takes from without waiting. init queues a connection request for the
// endpoint (toOpen) and waits until the terminal has accepted it or the wait is over; a
// request whose wait ended unanswered is withdrawn, so the endpoint never uses a channel that
// the caller may destroy afterwards.
//
// Thread safety: the session thread uses get/put/maybeget/waitin/init; the endpoint's thread
// uses exget/exput/Bind/Ended. Each queue has its own mutex; toOpen and toOpening share one
// lock (OpenLock). The endpoint must be stopped before a channel it has bound is destroyed
// (ChanellDestroy does so).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>

#include "units/chan/channel.h"

// Process-wide wake-up of the PPP endpoint: a descriptor (an eventfd) that becomes readable
// when a PPP channel has bytes or a connection request for the endpoint, or the endpoint is
// told to stop, so that an idle endpoint can sleep until there is work instead of polling.
// -1 when it could not be made (the endpoint then polls). Thread-safe.
int PppWakeFd();
void PppWake();
// Empties the wake-up descriptor (the endpoint's thread, after waking).
void PppWakeDrain();

// A connection request's destination: IPv4 address in host order and port.
struct OpenAddr {
  uint32_t addr = 0;
  uint32_t port = 0;
  bool operator<(const OpenAddr& o) const {
    return port != o.port ? port < o.port : addr < o.addr;
  }
};
typedef OpenAddr tOpenAddr;

class IPpp;

struct OpenPpp {
  IPpp* poPpp = nullptr;  // not owned
  tOpenAddr oAddr;
};
typedef OpenPpp tOpenPpp;

// The endpoint's view of a PPP channel.
class IPpp : public IChannel {
 public:
  // The endpoint's side: takes up to len bytes the user put (-1 in the base: nothing to give).
  virtual size_t exget(char* buf, size_t len);
  // The endpoint's side: hands bytes from the terminal to the user (false in the base).
  virtual bool exput(const char* buf, size_t len);
  // The endpoint has taken up this channel's connection (the terminal accepted it).
  virtual void Bind() = 0;
  // The connection is over (the terminal closed or it was reset): once the queued input is
  // read, get fails and waitin says IN_GONE.
  virtual void Ended() = 0;

  std::atomic<bool> bOpen{false};  // the endpoint has taken up the connection
};

class IpViaPpp : public IPpp {
 public:
  IpViaPpp() = default;
  // Withdraws any request of this channel still queued.
  ~IpViaPpp() override;

  // GET_TO gives 0 (reads never wait, so readers bound their waits with waitin); every
  // other command is refused.
  bool ioctl(E_CMD cmd, void* pvArg) override;
  bool clear() override { return true; }
  // Not set up: kFail. Otherwise up to len bytes of In at once (0 when none), or kFail when
  // the connection is over and In is empty.
  size_t get(char* buf, size_t len) override;
  // Appends to Out; true (also before set-up; the bytes wait for the connection).
  bool put(const char* buf, size_t len) override;
  // The bytes in In.
  size_t maybeget() override;
  // Waits on In itself: IN_READY as soon as the endpoint delivers, IN_GONE when not set up or
  // the connection is over and In is empty.
  E_IN waitin(long lMs) override;

  size_t exget(char* buf, size_t len) override;
  bool exput(const char* buf, size_t len) override;
  void Bind() override;
  void Ended() override;

  // Parses _ip ("a.b.c.d"; "0.0.0.0" stands for the terminal's own address), queues the
  // request on toOpen and, with wait >= 1, polls every 10 ms up to wait ms until the endpoint
  // has bound the channel; a request still unanswered then is withdrawn. With wait < 1 the
  // request stays queued and the channel becomes usable whenever the endpoint binds it.
  // Returns bInit (false for an address or port that does not parse). sync is not used.
  bool init(const char* _ip, int _port, int wait, bool sync);
  void shutdown() {}

  // Process-wide: requests waiting for the endpoint, and those sent to the terminal whose
  // answer is awaited. Both only under OpenLock(); neither owns the channels.
  static std::deque<tOpenPpp> toOpen;
  static std::map<tOpenAddr, IPpp*> toOpening;
  static std::mutex& OpenLock();

 private:
  // Set up: by init, or bound later after an init that did not wait.
  bool Up() const { return bInit || fUp.load(); }
  // Removes every entry of this channel from toOpen and toOpening; true when one was found.
  bool Withdraw();

  std::deque<char> In, Out;
  std::mutex LIn, LOut;
  std::condition_variable oInCv;  // signalled (under LIn) when In grows or the connection ends
  std::atomic<bool> fUp{false};   // bound by the endpoint: what init turns into bInit
  bool fEnded = false;            // under LIn
};

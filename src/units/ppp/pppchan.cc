/*
 * Connects a channel to the PPP endpoint thread through two locked byte queues: put fills Out and
 * wakes the endpoint, which drains it with exget, and exput fills In, which get, maybeget and
 * waitin read. An eventfd cuts short the endpoint's pause whenever a channel has work. Open
 * requests go into toOpen under OpenLock; init queues one, waits for bOpen, then withdraws
 * whatever is left. Ended marks the end of input, so readers see IN_GONE or an end once In is
 * empty.
 */
#include "units/ppp/pppchan.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "units/base/ticks.h"

namespace {

// Moves up to len bytes from the front of q into buf under m; returns how many.
size_t qget(std::deque<char>& q, char* buf, size_t len, std::mutex& m) {
  std::lock_guard<std::mutex> lock(m);
  // n is the smaller of len and the queue size, so a short queue gives fewer bytes and len 0 moves
  // nothing.
  size_t n = len < q.size() ? len : q.size();
  for (size_t i = 0; i < n; ++i) buf[i] = q[i];
  q.erase(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(n));
  return n;
}

// Appends len bytes to q under m.
bool qput(std::deque<char>& q, const char* buf, size_t len, std::mutex& m) {
  std::lock_guard<std::mutex> lock(m);
  q.insert(q.end(), buf, buf + len);
  return true;
}

}  // namespace

int PppWakeFd() {
  // Never closed: the endpoint's thread may still wait on it while the process ends.
  static const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return fd;
}

void PppWake() {
  const int fd = PppWakeFd();
  // Without an eventfd there is nothing to signal; WaitForWork then falls back to a plain sleep.
  if (fd < 0) return;
  const uint64_t one = 1;
  // A full counter already wakes the endpoint; nothing to do about a failed write.
  if (::write(fd, &one, sizeof one) < 0) return;
}

void PppWakeDrain() {
  const int fd = PppWakeFd();
  uint64_t n = 0;
  // One read returns the eventfd counter and resets it to zero, so any number of wakes is drained
  // at once.
  if (fd >= 0 && ::read(fd, &n, sizeof n) < 0) return;
}

std::deque<tOpenPpp> IpViaPpp::toOpen;
std::map<tOpenAddr, IPpp*> IpViaPpp::toOpening;

std::mutex& IpViaPpp::OpenLock() {
  static std::mutex m;
  return m;
}

size_t IPpp::exget(char*, size_t) { return kFail; }
bool IPpp::exput(const char*, size_t) { return false; }

IpViaPpp::~IpViaPpp() { Withdraw(); }

bool IpViaPpp::ioctl(E_CMD cmd, void* pvArg) {
  // Only GET_TO is answered, and it always reports 0.
  if (cmd != GET_TO || pvArg == nullptr) return false;
  *static_cast<long*>(pvArg) = 0;
  return true;
}

size_t IpViaPpp::get(char* buf, size_t len) {
  if (!Up() || (buf == nullptr && len > 0)) return kFail;
  if (len > kMaxIo) len = kMaxIo;
  std::lock_guard<std::mutex> lock(LIn);
  // Bytes still queued are delivered first; only an empty queue after Ended reports the end
  // through countin(-1).
  if (In.empty() && fEnded) return countin(-1);
  size_t n = len < In.size() ? len : In.size();
  for (size_t i = 0; i < n; ++i) buf[i] = In[i];
  In.erase(In.begin(), In.begin() + static_cast<std::ptrdiff_t>(n));
  return countin(static_cast<int>(n));
}

bool IpViaPpp::put(const char* buf, size_t len) {
  // A null buffer counts as success only for zero bytes.
  if (buf == nullptr) return len == 0;
  qput(Out, buf, len, LOut);
  PppWake();
  return true;
}

size_t IpViaPpp::maybeget() {
  std::lock_guard<std::mutex> lock(LIn);
  return In.size();
}

IChannel::E_IN IpViaPpp::waitin(long lMs) {
  if (!Up()) return IN_GONE;
  std::unique_lock<std::mutex> lock(LIn);
  auto ready = [this] { return !In.empty() || fEnded; };
  // An lMs of 0 or less only checks the queue and does not wait.
  if (!ready() && lMs > 0) oInCv.wait_for(lock, std::chrono::milliseconds(lMs), ready);
  if (!In.empty()) return IN_READY;
  return fEnded ? IN_GONE : IN_NONE;
}

size_t IpViaPpp::exget(char* buf, size_t len) {
  if (buf == nullptr) return 0;
  return qget(Out, buf, len, LOut);
}

bool IpViaPpp::exput(const char* buf, size_t len) {
  if (buf == nullptr) return len == 0;
  qput(In, buf, len, LIn);
  oInCv.notify_all();
  return true;
}

void IpViaPpp::Bind() {
  fUp = true;
  bOpen = true;
}

void IpViaPpp::Ended() {
  {
    std::lock_guard<std::mutex> lock(LIn);
    fEnded = true;
  }
  oInCv.notify_all();
}

bool IpViaPpp::Withdraw() {
  std::lock_guard<std::mutex> lock(OpenLock());
  bool found = false;
  // Both queues are cleared of this channel under OpenLock, so the endpoint can no longer take up
  // its request.
  for (auto it = toOpen.begin(); it != toOpen.end();) {
    if (it->poPpp == this) {
      it = toOpen.erase(it);
      found = true;
    } else {
      ++it;
    }
  }
  for (auto it = toOpening.begin(); it != toOpening.end();) {
    if (it->second == this) {
      it = toOpening.erase(it);
      found = true;
    } else {
      ++it;
    }
  }
  return found;
}

bool IpViaPpp::init(const char* _ip, int _port, int wait, bool /*sync*/) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  char tail = 0;
  if (_ip == nullptr || std::sscanf(_ip, "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4 ||
      a > 255 || b > 255 || c > 255 || d > 255 || _port <= 0 || _port > 65535)
    return false;
  OpenPpp req;
  req.poPpp = this;
  req.oAddr.addr = a << 24 | b << 16 | c << 8 | d;
  req.oAddr.port = static_cast<uint32_t>(_port);
  {
    std::lock_guard<std::mutex> lock(OpenLock());
    toOpen.push_back(req);
  }
  PppWake();
  // When wait is below 1, init does not wait and the request stays queued.
  if (wait >= 1) {
    const int64_t start = MonotonicMs();
    while (!bOpen && MonotonicMs() - start < wait) YieldMS(10);
    // The endpoint binds the channel under OpenLock while it takes the entry out of
    // toOpening, so after the withdrawal the outcome cannot change any more.
    Withdraw();
  }
  bInit = fUp.load();
  return bInit;
}

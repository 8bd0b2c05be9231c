// The DUZed device measured where the session meets it: the bench writes the terminal's
// service blocks into the request buffer and reads the answers from the answer buffer, as
// the session does, while the device's thread relays to an echo host on loopback.
//
// Figures, each with its baseline measured interleaved in the same run:
//   relay     bytes per second terminal -> host -> terminal through the device, in requests
//             and answers no longer than a "70" message, against the same bytes echoed
//             straight over a loopback socket in the same pieces;
//   ceiling   the session sends one service block per pacing interval (2 s): the relay's
//             rate against the most the pacing lets through, and a paced run (the reader
//             takes one block per shortened interval) against its own ceiling;
//   idle      CPU of the device's thread while nothing flows, with no and with 16 open
//             connections, against a thread that steps the manager every millisecond.
// Options: --quick (shorter runs), --pace-ms N (the shortened interval, default 20).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "proxy/devices/vmprofk.h"
#include "units/eftp/header.h"
#include "units/duzed/eepfcman.h"
#include "units/proc/pipedata.h"

namespace {

using Clock = std::chrono::steady_clock;

double Secs(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// ---------------------------------------------------------------- echo host

class EchoHost {
 public:
  EchoHost() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l) != 0) {
      std::fprintf(stderr, "echo host: cannot listen\n");
      std::exit(1);
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~EchoHost() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    std::lock_guard<std::mutex> g(m_);
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    for (std::thread& t : workers_) t.join();
  }
  int port() const { return port_; }

 private:
  void Accept() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard<std::mutex> g(m_);
      conns_.push_back(c);
      workers_.emplace_back([c] {
        std::vector<char> buf(65536);
        for (;;) {
          const ssize_t n = ::read(c, buf.data(), buf.size());
          if (n <= 0) break;
          for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(c, buf.data() + done, static_cast<size_t>(n - done));
            if (w <= 0) break;
            done += w;
          }
        }
        ::close(c);
      });
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex m_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
};

// ---------------------------------------------------------------- the session's side

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  unsigned x = 12345;
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((x = x * 1103515245u + 12345u) >> 16);
  return s;
}

class Terminal {
 public:
  Terminal() : buf_(PipeData::kBlockMax, '\0') {}
  void Send(const std::string& b) {
    while (req.WriteBlock(b.data(), b.size()) < 0) std::this_thread::yield();
  }
  bool TrySend(const std::string& b) { return req.WriteBlock(b.data(), b.size()) >= 0; }
  // The next answer, waiting at most ms.
  bool Next(std::string& a, int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      const int n = ans.ReadBlock(&buf_[0], buf_.size());
      if (n > 0) {
        a.assign(buf_, 0, static_cast<size_t>(n));
        return true;
      }
      if (Clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  std::string Ask(const std::string& b) {
    Send(b);
    std::string a;
    if (!Next(a, 20000)) {
      std::fprintf(stderr, "no answer to %.20s\n", b.c_str());
      std::exit(1);
    }
    return a;
  }
  PipeData req, ans;

 private:
  std::string buf_;
};

struct Service {
  explicit Service(Terminal& t) {
    cfg.SetValue("PROXY", "EEFT", "Y");
    cfg.SetValue("EEFT", "WPATH", "/nonexistent/");
    dev = std::make_unique<VMprofk>(home, params, tree, cfg);
    dev->SetBlockBuffers(&t.req, &t.ans);
    SqueezeT x(32, 512);
    if (dev->Export(x, 0) != 1 || dev->DoBegin(tree, 0, 1) != 0) {
      std::fprintf(stderr, "device did not start\n");
      std::exit(1);
    }
  }
  ~Service() { dev->DoEnd(); }
  tString home = "./", params;
  CSimpleIniA cfg{false, false, false};
  SqueezeT tree{32, 512};
  std::unique_ptr<VMprofk> dev;
};

std::string Open(Terminal& t, int port) {
  const std::string a = t.Ask("XCOMMC127.0.0.1:" + std::to_string(port) + ";20000;0");
  if (a.rfind("XEVNTA", 0) != 0) {
    std::fprintf(stderr, "open failed: %s\n", a.c_str());
    std::exit(1);
  }
  return a.substr(6);
}

// The largest request data so that the request fits a "70" message.
size_t RequestPiece(const std::string& h) { return kEFTPMaxData - (6 + h.size() + 1); }

// Sends total bytes through the device and reads them back; bytes per second.
double RelayThroughDevice(Terminal& t, const std::string& h, const std::string& data) {
  const size_t piece = RequestPiece(h);
  const std::string head = "XDATAP" + h + ";";
  const auto start = Clock::now();
  size_t sent = 0, got = 0;
  std::string a;
  while (got < data.size()) {
    // Keep a few requests ahead of the answers, as a terminal streaming its data would.
    while (sent < data.size() && sent < got + 4 * piece) {
      const size_t n = std::min(piece, data.size() - sent);
      t.Send("XDATAP" + h + ";" + data.substr(sent, n));
      sent += n;
    }
    if (!t.Next(a, 20000)) {
      std::fprintf(stderr, "relay stalled at %zu of %zu\n", got, data.size());
      std::exit(1);
    }
    if (a.rfind(head, 0) == 0) got += a.size() - head.size();
  }
  return static_cast<double>(data.size()) / Secs(start, Clock::now());
}

// The same bytes echoed straight over a loopback socket in the same pieces.
double RelayDirect(int port, const std::string& data, size_t piece) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::exit(1);
  int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::vector<char> buf(65536);
  const auto start = Clock::now();
  size_t sent = 0, got = 0;
  while (got < data.size()) {
    while (sent < data.size() && sent < got + 4 * piece) {
      const size_t n = std::min(piece, data.size() - sent);
      if (::write(s, data.data() + sent, n) != static_cast<ssize_t>(n)) std::exit(1);
      sent += n;
    }
    const ssize_t r = ::read(s, buf.data(), std::min(buf.size(), piece));
    if (r <= 0) std::exit(1);
    got += static_cast<size_t>(r);
  }
  const double rate = static_cast<double>(data.size()) / Secs(start, Clock::now());
  ::close(s);
  return rate;
}

// Host data relayed to a reader that takes at most one block per interval; bytes per second.
double PacedRelay(Terminal& t, const std::string& h, int paceMs, double seconds) {
  const std::string head = "XDATAP" + h + ";";
  const std::string data = Pattern(kEFTPMaxData);
  // A host that always has more: keep the echo fed from the terminal's side.
  const size_t piece = RequestPiece(h);
  std::string a;
  size_t got = 0;
  const auto start = Clock::now();
  auto next = start;
  size_t inFlight = 0;
  while (Secs(start, Clock::now()) < seconds) {
    // Never wait on a full request buffer: the device takes requests only while its answers
    // can go out, and this reader takes those only at its pace.
    while (inFlight < 3 * piece && t.TrySend("XDATAP" + h + ";" + data.substr(0, piece)))
      inFlight += piece;
    std::this_thread::sleep_until(next);
    next += std::chrono::milliseconds(paceMs);
    if (t.Next(a, paceMs) && a.rfind(head, 0) == 0) {
      got += a.size() - head.size();
      inFlight -= std::min(inFlight, a.size() - head.size());
    }
  }
  const double rate = static_cast<double>(got) / Secs(start, Clock::now());
  // Drain what is left so the next run starts clean.
  while (t.Next(a, 200)) {
  }
  return rate;
}

// Nanoseconds the thread tid has run.
long long ThreadCpuNs(const std::string& tid) {
  std::ifstream f("/proc/self/task/" + tid + "/schedstat");
  long long ns = 0;
  f >> ns;
  return ns;
}

std::set<std::string> Tasks() {
  std::set<std::string> s;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') s.insert(e->d_name);
    ::closedir(d);
  }
  return s;
}

// CPU share of one core of the threads that appeared while start ran, over seconds.
template <class Start>
double IdleCpu(Start start, double seconds) {
  const std::set<std::string> before = Tasks();
  auto keep = start();
  std::vector<std::string> mine;
  for (const std::string& t : Tasks())
    if (!before.count(t)) mine.push_back(t);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let it settle
  long long cpu0 = 0;
  for (const std::string& t : mine) cpu0 += ThreadCpuNs(t);
  const auto w0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  long long cpu1 = 0;
  for (const std::string& t : mine) cpu1 += ThreadCpuNs(t);
  const double share = static_cast<double>(cpu1 - cpu0) / 1e9 / Secs(w0, Clock::now());
  keep.reset();
  return share;
}

// The manager stepped every millisecond on a thread of its own, with n idle connections.
struct MsStepper {
  MsStepper(int port, int n) : man(VMprofk::kBlockLen) {
    man.SetBlockBuffers(&t.req, &t.ans);
    man.SetAnswerMax(kEFTPMaxData);
    for (int i = 0; i < n; ++i) {
      const std::string b = "XCOMMC127.0.0.1:" + std::to_string(port) + ";20000;0";
      t.req.WriteBlock(b.data(), b.size());
      man.Step(nullptr);
      std::string a;
      t.Next(a, 1000);
    }
    th = std::thread([this] {
      std::unique_lock<std::mutex> l(m);
      while (!cv.wait_for(l, std::chrono::milliseconds(1), [this] { return stop; })) man.Step(nullptr);
    });
  }
  ~MsStepper() {
    {
      std::lock_guard<std::mutex> g(m);
      stop = true;
    }
    cv.notify_all();
    th.join();
  }
  Terminal t;
  DUZedFkC::EEPFCMan man;
  std::mutex m;
  std::condition_variable cv;
  bool stop = false;
  std::thread th;
};

struct DeviceWithConns {
  DeviceWithConns(int port, int n) : s(t) {
    for (int i = 0; i < n; ++i) Open(t, port);
  }
  Terminal t;
  Service s;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  int paceMs = 20;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) quick = true;
    if (std::strcmp(argv[i], "--pace-ms") == 0 && i + 1 < argc) paceMs = std::atoi(argv[++i]);
  }
  EchoHost host;
  const int rounds = quick ? 3 : 7;
  const std::string data = Pattern(quick ? 2000000 : 8000000);

  // Relay through the device against the plain socket, interleaved.
  std::vector<double> dev, direct;
  {
    Terminal t;
    Service s(t);
    const std::string h = Open(t, host.port());
    for (int r = 0; r < rounds; ++r) {
      dev.push_back(RelayThroughDevice(t, h, data));
      direct.push_back(RelayDirect(host.port(), data, RequestPiece(h)));
    }
  }
  const double relay = Median(dev), raw = Median(direct);
  // The pacing: one answer block per 2 s, each at most a "70" message's room less its head.
  const double blockData = static_cast<double>(kEFTPMaxData - DUZedFkC::EEPFCMan::kDataAnswerHead);
  const double ceiling = blockData / 2.0;
  std::printf("relay through the device   %10.0f B/s   direct socket %10.0f B/s   ratio %.3f\n",
              relay, raw, relay / raw);
  std::printf("pacing ceiling (1 block/2s) %9.0f B/s   relay / ceiling %.0fx\n", ceiling,
              relay / ceiling);

  // A reader paced at paceMs: what share of its ceiling arrives.
  {
    Terminal t;
    Service s(t);
    const std::string h = Open(t, host.port());
    const double paced = PacedRelay(t, h, paceMs, quick ? 2.0 : 5.0);
    const double pacedCeiling = blockData * 1000.0 / paceMs;
    std::printf("paced at %d ms             %10.0f B/s   its ceiling   %10.0f B/s   ratio %.3f\n",
                paceMs, paced, pacedCeiling, paced / pacedCeiling);
  }

  // Idle CPU of the thread, against stepping every millisecond; interleaved.
  const double idleSecs = quick ? 1.5 : 4.0;
  for (int conns : {0, 16}) {
    std::vector<double> waits, steps;
    for (int r = 0; r < (quick ? 1 : 3); ++r) {
      waits.push_back(IdleCpu([&] { return std::make_unique<DeviceWithConns>(host.port(), conns); },
                              idleSecs));
      steps.push_back(
          IdleCpu([&] { return std::make_unique<MsStepper>(host.port(), conns); }, idleSecs));
    }
    const double w = Median(waits), s = Median(steps);
    std::printf("idle, %2d connections       %8.4f %% of a core   1 ms stepping %8.4f %%   ratio %.3f\n",
                conns, 100 * w, 100 * s, s > 0 ? w / s : 0.0);
  }
  return 0;
}

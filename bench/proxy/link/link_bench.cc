// A 12 KiB EFTP message received as a frame (DLE STX, message, DLE ETX, check byte, answered
// by ACK) over TCP loopback and over a pseudo-terminal, against a raw read of the same bytes
// answered the same way. The counter gets_per_frame shows how many channel reads one frame
// costs: it must stay far below the frame's size (no read per byte).
//
// Compare BM_Framed* with BM_Raw* of the same transport, measured interleaved (random
// interleaving with repetitions, as scripts/bench.sh runs them); the target is within 2x.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "proxy/link/eftp_link.h"
#include "units/chan/channel.h"
#include "units/chanfactory/chanfactory.h"

namespace {

// A message of 12 KiB: the 14-byte header and its data (a two-byte length stays below
// 12288, the largest that cannot be mistaken for a text length).
constexpr size_t kData = 12 * 1024 - 14;

// A writer whose reader has gone gets EPIPE, not a signal.
const bool kNoSigpipe = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

std::string Frame() {
  std::string msg = "70" + std::string("0000000001");
  msg.push_back(static_cast<char>(kData >> 8));
  msg.push_back(static_cast<char>(kData & 0xFF));
  for (size_t i = 0; i < kData; ++i) msg.push_back(static_cast<char>('A' + i % 26));
  unsigned char x = 0;
  for (unsigned char b : msg) x ^= b;
  return std::string("\x10\x02", 2) + msg + std::string("\x10\x03", 2) +
         std::string(1, static_cast<char>(x));
}

// Every wait of the bench is bounded: a peer that is gone ends a benchmark with an error
// instead of hanging it.
constexpr int kWaitMs = 5000;

// Waits up to ms for fd to be ready for events; false on time-out, error or when stop is set
// (checked every 10 ms).
bool WaitFor(int fd, short events, int ms, const std::atomic<bool>* stop) {
  for (int waited = 0; waited < ms; waited += 10) {
    if (stop != nullptr && stop->load()) return false;
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, 10);
    if (r > 0) return (p.revents & events) != 0 || (p.revents & (POLLHUP | POLLERR)) == 0;
    if (r < 0 && errno != EINTR) return false;
  }
  return false;
}

// Writes and reads on a non-blocking descriptor, each wait bounded as above.
bool WriteAll(int fd, const std::string& s, const std::atomic<bool>* stop = nullptr) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (!WaitFor(fd, POLLOUT, kWaitMs, stop)) return false;
  }
  return true;
}

bool ReadAll(int fd, char* buf, size_t n, const std::atomic<bool>* stop = nullptr) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::read(fd, buf + done, n - done);
    if (r > 0) {
      done += static_cast<size_t>(r);
      continue;
    }
    if (r == 0 || (errno != EAGAIN && errno != EINTR)) return false;
    if (!WaitFor(fd, POLLIN, kWaitMs, stop)) return false;
  }
  return true;
}

void NonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// The terminal's side: writes the frame, waits for the one-byte answer, until stopped. Its
// descriptor is non-blocking and every wait checks the stop flag: on a pseudo-terminal a
// blocking write() stays blocked after the other side closed, and shutdown() does nothing
// there.
class Writer {
 public:
  Writer(int fd, std::string frame) : fd_(fd), frame_(std::move(frame)) {
    NonBlocking(fd_);
    thread_ = std::thread([this] {
      char answer;
      while (!stop_ && WriteAll(fd_, frame_, &stop_) && ReadAll(fd_, &answer, 1, &stop_)) {
      }
    });
  }
  ~Writer() {
    stop_ = true;
    thread_.join();
  }

 private:
  int fd_;
  std::string frame_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Counts the reads that reach the channel.
class CountingChannel : public IChannel {
 public:
  explicit CountingChannel(IChannel* inner) : inner_(inner) { bInit = true; }
  bool ioctl(E_CMD c, void* a) override { return inner_->ioctl(c, a); }
  bool clear() override { return inner_->clear(); }
  size_t get(char* b, size_t n) override {
    ++gets;
    return inner_->get(b, n);
  }
  // The link takes what has come with getnow after waiting on the channel with waitin: both
  // go to the channel measured (the base versions would poll it every millisecond instead).
  size_t getnow(char* b, size_t n) override {
    ++gets;
    return inner_->getnow(b, n);
  }
  E_IN waitin(long ms) override { return inner_->waitin(ms); }
  bool put(const char* b, size_t n) override { return inner_->put(b, n); }
  size_t maybeget() override { return inner_->maybeget(); }
  size_t gets = 0;

 private:
  IChannel* inner_;
};

struct Destroy {
  void operator()(IChannel* p) const {
    IChannel* q = p;
    ChanellDestroy(&q);
  }
};
using ChannelPtr = std::unique_ptr<IChannel, Destroy>;

ChannelPtr Open(tChanellType type, const std::string& addr) {
  tChanellCfg cfg(type);
  cfg.oInitS = addr;
  cfg.oParamS = "2000";
  IChannel* ch = nullptr;
  if (!ChanellCreate(&ch, cfg)) return nullptr;
  ChannelPtr owned(ch);
  if (!ChanellInit(ch, cfg, nullptr)) return nullptr;
  return owned;
}

tBool Setup(ptPortSEtx p, ptHandle h, ptPortCmd pc) {
  return PortWorkInitASIC(&p->oPortWork, h) && PortCmdsInit(&p->oPortCmds, &p->oPortWork, pc);
}

int Listen(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 1);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

void NoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Receives frames through the link on the channel while a writer plays the terminal.
void RunFramed(benchmark::State& state, IChannel* chan) {
  CountingChannel counting(chan);
  std::unique_ptr<tPortSEtx> port(new tPortSEtx);
  std::memset(static_cast<void*>(port.get()), 0, sizeof *port);
  if (!EFTPWorkInit(port.get(), &counting, nullptr, Setup, 1)) {
    state.SkipWithError("port set-up failed");
    return;
  }
  size_t frames = 0;
  for (auto _ : state) {
    tLen n = port->RecvCmd(port.get(), ePCISEetx, nullptr, nullptr);
    if (n != kData + 19) {
      state.SkipWithError("frame not received");
      return;
    }
    ++frames;
  }
  state.SetBytesProcessed(static_cast<int64_t>(frames * (kData + 19)));
  state.counters["gets_per_frame"] =
      frames != 0 ? static_cast<double>(counting.gets) / static_cast<double>(frames) : 0;
}

// Reads the same bytes with plain blocking reads and answers the same way. The caller bounds
// the reads of fd (kWaitMs without a byte ends them).
void RunRaw(benchmark::State& state, int fd) {
  const size_t size = kData + 19;
  std::string buf(size, '\0');
  const std::string ack(1, '\x06');
  size_t frames = 0;
  for (auto _ : state) {
    if (!ReadAll(fd, &buf[0], size) || !WriteAll(fd, ack)) {
      state.SkipWithError("raw read failed");
      return;
    }
    ++frames;
  }
  state.SetBytesProcessed(static_cast<int64_t>(frames * size));
}

void BM_FramedTcp(benchmark::State& state) {
  int port = 0;
  int lfd = Listen(&port);
  ChannelPtr chan = Open(eCTtcpip, "127.0.0.1:" + std::to_string(port));
  int peer = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(lfd);
  if (!chan || peer < 0) {
    state.SkipWithError("no connection");
    return;
  }
  NoDelay(peer);
  {
    Writer writer(peer, Frame());
    RunFramed(state, chan.get());
    chan.reset();
  }
  ::close(peer);
}

void BM_RawTcp(benchmark::State& state) {
  int port = 0;
  int lfd = Listen(&port);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    state.SkipWithError("no connection");
    return;
  }
  int peer = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(lfd);
  NoDelay(fd);
  NoDelay(peer);
  const timeval bound{kWaitMs / 1000, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  {
    Writer writer(peer, Frame());
    RunRaw(state, fd);
    ::shutdown(fd, SHUT_RDWR);
  }
  ::close(fd);
  ::close(peer);
}

int OpenMaster(std::string* slave) {
  int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m < 0 || ::grantpt(m) != 0 || ::unlockpt(m) != 0) return -1;
  *slave = ::ptsname(m);
  termios t{};
  ::tcgetattr(m, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(m, TCSANOW, &t);
  return m;
}

void BM_FramedPty(benchmark::State& state) {
  std::string slave;
  int master = OpenMaster(&slave);
  ChannelPtr chan = master >= 0 ? Open(eCTrs232, slave) : nullptr;
  if (!chan) {
    state.SkipWithError("no pseudo-terminal");
    return;
  }
  {
    Writer writer(master, Frame());
    RunFramed(state, chan.get());
    chan.reset();  // closing the slave ends the writer's reads
  }
  ::close(master);
}

void BM_RawPty(benchmark::State& state) {
  std::string slave;
  int master = OpenMaster(&slave);
  int fd = master >= 0 ? ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
  if (fd < 0) {
    state.SkipWithError("no pseudo-terminal");
    return;
  }
  termios t{};
  ::tcgetattr(fd, &t);
  ::cfmakeraw(&t);
  // A read returns what has come, or 0 after kWaitMs without a byte.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = kWaitMs / 100;
  ::tcsetattr(fd, TCSANOW, &t);
  {
    Writer writer(master, Frame());
    RunRaw(state, fd);
    ::close(fd);
  }
  ::close(master);
}

// Frames per repetition, the same in every one: with a time goal the count would be fixed by
// the first repetition alone, and a frame's time varies up to twentyfold (a pseudo-terminal
// most), so that a quick first repetition made the later ones many times too long.
constexpr benchmark::IterationCount kFrames = 100;

// CPU time of the whole process: the writer thread's work counts too.
BENCHMARK(BM_RawTcp)->Iterations(kFrames)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_FramedTcp)->Iterations(kFrames)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_RawPty)->Iterations(kFrames)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_FramedPty)->Iterations(kFrames)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

// A payment terminal for the benchmarks that answers at once: the terminal's side of the framed
// link over TCP, in plain system calls, so that a round trip measures the cash desk's side and
// not the peer. The Python terminal simulator (tests/peers/terminal_sim.py) is the peer the
// tests trust; this one knows only what a benchmark's scripted answers need, and is written on
// its own from what the link is, not from the proxy's code.
//
//   bench_instant_terminal SCRIPT
//
// Listens on 127.0.0.1 on a port the system picks and writes the port as the first line on
// standard output; serves one connection after another until SIGTERM or SIGINT (exit 0).
// SCRIPT holds one answer per line: the request's work id, a space, the answer's work id, and
// optionally a space and the answer's data (bytes as they are, up to the end of the line).
// Lines of one request are sent in order; the answers carry the request's terminal id.
//
// The link: every message goes as ENQ (answered by ACK), DLE STX, the message, DLE ETX and the
// XOR of the message bytes (answered by ACK, or NAK: sent again, three sends at most), then
// EOT. A message is a 14-byte header (work id, terminal id, length: two upper-case hex digits
// up to 254, else two bytes high first) and its data. A frame that comes without ENQ is taken
// like any other. Every wait is bounded (kWaitMs): a silent peer loses its connection, it
// never hangs this program.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "units/files/file_io.h"

namespace {

constexpr unsigned char kEnq = 0x05, kAck = 0x06, kNak = 0x15, kEot = 0x04;
constexpr unsigned char kDle = 0x10, kStx = 0x02, kEtx = 0x03;
constexpr size_t kHeaderLen = 14;
constexpr int kWaitMs = 10000;
constexpr int kSends = 3;
// The most data a header's two length bytes can carry.
constexpr size_t kMaxData = 0xFFFF;

volatile sig_atomic_t g_stop = 0;

void OnStop(int) { g_stop = 1; }

struct Answer {
  std::string work_id;
  std::string data;
};

using Script = std::map<std::string, std::vector<Answer>>;

bool LoadScript(const char* path, Script* script) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line.size() < 5 || line[2] != ' ' || (line.size() > 5 && line[5] != ' ') ||
        line.size() > 6 + kMaxData) {
      return false;
    }
    (*script)[line.substr(0, 2)].push_back(
        {line.substr(3, 2), line.size() > 6 ? line.substr(6) : ""});
  }
  return true;
}

std::string Length(size_t n) {
  char field[3] = {0, 0, 0};
  if (n <= 254) {
    std::snprintf(field, sizeof field, "%02X", static_cast<unsigned>(n));
  } else {
    field[0] = static_cast<char>(n >> 8);
    field[1] = static_cast<char>(n & 0xFF);
  }
  return std::string(field, 2);
}

// The data length a header's two length bytes give; -1 when they give none.
long DecodeLength(unsigned char high, unsigned char low) {
  if (high < 0x30) return high * 256L + low;
  auto hex = [](unsigned char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  const int h = hex(high), l = hex(low);
  return h < 0 || l < 0 ? -1 : h * 16 + l;
}

// One connection, read through a buffer; every read waits at most kWaitMs.
class Link {
 public:
  explicit Link(int fd) : fd_(fd) {}

  // The next byte; false when the peer closed, went silent or a stop came.
  bool Byte(unsigned char* b) {
    if (at_ == end_ && !Fill()) return false;
    *b = buf_[at_++];
    return true;
  }

  bool Write(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  bool WriteByte(unsigned char b) { return Write(std::string(1, static_cast<char>(b))); }

 private:
  bool Fill() {
    pollfd p{fd_, POLLIN, 0};
    for (;;) {
      if (g_stop) return false;
      const int r = poll(&p, 1, kWaitMs);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      const ssize_t n = recv(fd_, buf_, sizeof buf_, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      at_ = 0;
      end_ = static_cast<size_t>(n);
      return true;
    }
  }

  int fd_;
  unsigned char buf_[16384];
  size_t at_ = 0, end_ = 0;
};

unsigned char XorOf(const std::string& bytes) {
  unsigned char x = 0;
  for (char c : bytes) x ^= static_cast<unsigned char>(c);
  return x;
}

// The rest of a frame after DLE STX: the message when it is whole and its check holds.
enum class Frame { kGood, kBad, kLost };

Frame ReadFrame(Link& link, std::string* message) {
  message->clear();
  unsigned char b;
  while (message->size() < kHeaderLen) {
    if (!link.Byte(&b)) return Frame::kLost;
    message->push_back(static_cast<char>(b));
  }
  const long n = DecodeLength(static_cast<unsigned char>((*message)[12]),
                              static_cast<unsigned char>((*message)[13]));
  if (n < 0) return Frame::kBad;
  for (long i = 0; i < n; ++i) {
    if (!link.Byte(&b)) return Frame::kLost;
    message->push_back(static_cast<char>(b));
  }
  unsigned char tail[3];
  for (unsigned char& t : tail) {
    if (!link.Byte(&t)) return Frame::kLost;
  }
  return tail[0] == kDle && tail[1] == kEtx && tail[2] == XorOf(*message) ? Frame::kGood
                                                                          : Frame::kBad;
}

// A byte the peer sends in answer to one of ours (ACK, NAK); frames and EOTs that come
// meanwhile are taken and acknowledged. False when the link is lost.
bool Reply(Link& link, unsigned char* reply) {
  unsigned char b;
  while (link.Byte(&b)) {
    if (b == kAck || b == kNak) {
      *reply = b;
      return true;
    }
    if (b == kDle) {
      if (!link.Byte(&b)) return false;
      if (b != kStx) continue;
      std::string ignored;
      const Frame f = ReadFrame(link, &ignored);
      if (f == Frame::kLost || !link.WriteByte(f == Frame::kGood ? kAck : kNak)) return false;
    }
  }
  return false;
}

bool SendMessage(Link& link, const std::string& message) {
  unsigned char reply = 0;
  if (!link.WriteByte(kEnq) || !Reply(link, &reply) || reply != kAck) return false;
  std::string frame;
  frame.reserve(message.size() + 5);
  frame += static_cast<char>(kDle);
  frame += static_cast<char>(kStx);
  frame += message;
  frame += static_cast<char>(kDle);
  frame += static_cast<char>(kEtx);
  frame += static_cast<char>(XorOf(message));
  for (int send = 0; send < kSends; ++send) {
    if (!link.Write(frame) || !Reply(link, &reply)) return false;
    if (reply == kAck) return link.WriteByte(kEot);
  }
  return false;
}

void Serve(int fd, const Script& script) {
  Link link(fd);
  std::string request;
  unsigned char b;
  while (link.Byte(&b)) {
    if (b == kEnq) {
      if (!link.WriteByte(kAck)) return;
    } else if (b == kDle) {
      if (!link.Byte(&b)) return;
      if (b != kStx) continue;
      const Frame f = ReadFrame(link, &request);
      if (f == Frame::kLost || !link.WriteByte(f == Frame::kGood ? kAck : kNak)) return;
      if (f != Frame::kGood) request.clear();
    } else if (b == kEot && !request.empty()) {
      const auto found = script.find(request.substr(0, 2));
      const std::string tid = request.substr(2, 10);
      request.clear();
      if (found == script.end()) continue;
      for (const Answer& a : found->second) {
        if (!SendMessage(link, a.work_id + tid + Length(a.data.size()) + a.data)) return;
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Script script;
  if (argc != 2 || !LoadScript(argv[1], &script)) {
    std::fprintf(stderr, "usage: %s SCRIPT (lines: REQUEST-WID ANSWER-WID [DATA])\n", argv[0]);
    return 2;
  }
  struct sigaction stop = {};
  stop.sa_handler = OnStop;
  sigaction(SIGTERM, &stop, nullptr);
  sigaction(SIGINT, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const kiv_files::Fd server(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (server.get() < 0 ||
      bind(server.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(server.get(), 8) != 0 ||
      getsockname(server.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("instant_terminal: listen");
    return 1;
  }
  std::printf("%d\n", ntohs(addr.sin_port));
  std::fflush(stdout);

  while (!g_stop) {
    pollfd p{server.get(), POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    const kiv_files::Fd fd(accept4(server.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (fd.get() < 0) continue;
    const int one = 1;
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Serve(fd.get(), script);
  }
  return 0;
}

/*
 * Implements the link-test helpers: encoders for hex text and framed-link messages, a simulator
 * child started with python3 and read through a pipe, a loopback TCP listener driven byte by byte,
 * and channels built through the channel factory. The simulator's first stdout line (its port or
 * pty path) is read while it is constructed. Its record file is read again on every query, with
 * polling until enough lines appear. RawPeer must Accept before Write or Read, which use the
 * accepted socket. Channels come back in a ChannelPtr whose deleter calls ChanellDestroy.
 */
#include "units/chanfactory/chanfactory.h"
#include "units/link/link_testutil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace linktest {

namespace {

using Clock = std::chrono::steady_clock;

using chantest::MsSince;

// The pointers point into the strings of args and are valid only while args lives. The closing
// nullptr ends the array, as execvp requires.
std::vector<char*> Argv(const std::vector<std::string>& args) {
  std::vector<char*> v;
  for (const std::string& a : args) v.push_back(const_cast<char*>(a.c_str()));
  v.push_back(nullptr);
  return v;
}

// Polls waitpid every 5 ms. It returns true once the child is reaped or waitpid fails with
// anything but EINTR, and false after timeout_ms. status is filled only on a reap.
bool WaitExit(pid_t pid, int timeout_ms, int* status) {
  auto start = Clock::now();
  for (;;) {
    pid_t r = ::waitpid(pid, status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) return true;
    if (MsSince(start) > timeout_ms) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

// Truncates any existing file; the result reflects the stream state after the write.
bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// Non-hex characters are skipped, so "10 02" and "1002" both give two bytes. A trailing single
// digit is dropped: "1A 2" gives one byte 0x1A.
std::string Hex(const std::string& hex) {
  std::string out;
  int half = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (half < 0) {
      half = v;
    } else {
      out.push_back(static_cast<char>(half * 16 + v));
      half = -1;
    }
  }
  return out;
}

// The high nibble comes first, so byte 0x1A becomes "1A".
std::string ToHex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// The tid is expected to be at most ten characters. "42" becomes "0000000042", and an empty tid
// becomes ten '?'.
std::string Message(const std::string& wid, const std::string& tid, const std::string& data) {
  std::string m = wid;
  m += tid.empty() ? std::string(10, '?') : std::string(10 - tid.size(), '0') + tid;
  size_t n = data.size();
  // Up to 254 bytes, the length is two ASCII hex digits (5 → "05", 254 → "FE"). Above that, it is
  // two raw bytes, high first (300 → 0x01 0x2C).
  if (n <= 254) {
    char len[3];
    // The 3-byte buffer holds two digits and the terminating NUL.
    std::snprintf(len, sizeof len, "%02X", static_cast<unsigned>(n));
    m += len;
  } else {
    m.push_back(static_cast<char>(n >> 8));
    m.push_back(static_cast<char>(n & 0xFF));
  }
  return m + data;
}

std::string Framed(const std::string& msg) {
  unsigned char x = 0;
  // Only the message bytes enter the XOR, not DLE STX or DLE ETX: for the message 0x01 0x03 the
  // check byte is 0x02.
  for (unsigned char b : msg) x ^= b;
  return std::string("\x10\x02", 2) + msg + std::string("\x10\x03", 2) +
         std::string(1, static_cast<char>(x));
}

// ------------------------------------------------------------------------------- simulator

Sim::Sim(const TempDir& dir, const std::string& transport, const std::string& scenario,
         const std::vector<std::string>& extra) {
  record_ = dir.file("sim_record.txt");
  // The timing flags are fixed here, and the extra arguments are appended after them.
  std::vector<std::string> args{"python3",
                                std::string(KIV_SOURCE_DIR) + "/tests/peers/terminal_sim.py",
                                "--transport",
                                transport,
                                "--record",
                                record_,
                                "--wire",
                                dir.file("sim_wire.txt"),
                                "--ack-timeout-ms",
                                "2000",
                                "--frame-timeout-ms",
                                "3000",
                                "--eot-timeout-ms",
                                "1000",
                                "--turnaround-ms",
                                "150"};
  // The scenario text goes to a file in the test directory, and its path is passed on.
  if (!scenario.empty()) {
    std::string path = dir.file("scenario.json");
    WriteFile(path, scenario);
    args.push_back("--scenario");
    args.push_back(path);
  }
  for (const std::string& e : extra) args.push_back(e);
  int pipefd[2];
  // If the pipe or fork fails, pid_ stays -1, first_line_ stays empty and ok() is false.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ < 0) {
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return;
  }
  // In the child, dup2 points stdout at the pipe; the copy on fd 1 lacks close-on-exec, so it
  // survives the exec. _exit(127) stops a child whose exec failed without running the parent's
  // code.
  if (pid_ == 0) {
    ::dup2(pipefd[1], 1);
    std::vector<char*> argv = Argv(args);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  out_ = pipefd[0];
  auto start = Clock::now();
  std::string line;
  // Reads one byte at a time for up to 20 s until the first newline. End of file, a read error or
  // the time running out leaves first_line_ empty. The rest of the output stays unread in the
  // pipe.
  while (MsSince(start) < 20000) {
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char c;
    if (::read(out_, &c, 1) != 1) break;
    if (c == '\n') {
      first_line_ = line;
      break;
    }
    line.push_back(c);
  }
}

Sim::~Sim() { Stop(); }

// Returns -1 at once when no child is running. Otherwise it sends SIGTERM and waits 10 s. It gives
// the exit code on a normal exit and -1 on death by signal. After the wait runs out, it sends
// SIGKILL and reaps the child with a blocking wait.
int Sim::Stop() {
  if (pid_ <= 0) return -1;
  int status = 0;
  ::kill(pid_, SIGTERM);
  int result = -1;
  if (WaitExit(pid_, 10000, &status)) {
    result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  } else {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  // Resetting pid_ makes a later Stop, such as the destructor's, return -1 without signalling.
  pid_ = -1;
  if (out_ >= 0) ::close(out_);
  out_ = -1;
  return result;
}

// Reads the record file anew on each call; a missing file yields no lines.
std::vector<std::string> Sim::Lines() const {
  std::vector<std::string> lines;
  std::ifstream in(record_);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// A line equal to kind yields an empty record, and "kind <hex>" yields the decoded bytes. The
// required space keeps "msg" from matching "msgx …". It polls every 20 ms until count records
// exist or 10 s pass, then returns what it found; count 0 returns after the first pass.
std::vector<std::string> Sim::Records(const std::string& kind, size_t count) const {
  auto start = Clock::now();
  for (;;) {
    std::vector<std::string> out;
    for (const std::string& line : Lines()) {
      if (line == kind) {
        out.push_back("");
      } else if (line.compare(0, kind.size() + 1, kind + " ") == 0) {
        out.push_back(Hex(line.substr(kind.size() + 1)));
      }
    }
    if (out.size() >= count || MsSince(start) > 10000) return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// ------------------------------------------------------------------------------- raw peer

RawPeer::RawPeer() {
  // Port 0 in the zeroed address lets the OS pick a free port, which getsockname reads back. On
  // any failure port_ stays 0.
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_, 1) != 0 ||
      ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return;
  port_ = ntohs(a.sin_port);
}

RawPeer::~RawPeer() {
  Close();
  if (listen_ >= 0) ::close(listen_);
}

// Waits up to 10 s for a pending connection and keeps the accepted socket in conn_.
bool RawPeer::Accept() {
  pollfd p{listen_, POLLIN, 0};
  if (::poll(&p, 1, 10000) <= 0) return false;
  conn_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
  return conn_ >= 0;
}

// Loops over partial sends. MSG_NOSIGNAL turns a closed peer into a false return instead of
// SIGPIPE.
bool RawPeer::Write(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(conn_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// timeout_ms bounds the whole loop, because the remaining time is recomputed on each pass. Each
// recv takes at most 4096 bytes and never more than still wanted. A close or error ends the loop
// early, returning the bytes read so far.
std::string RawPeer::Read(size_t n, int timeout_ms) {
  std::string out;
  auto start = Clock::now();
  while (out.size() < n) {
    long left = timeout_ms - MsSince(start);
    if (left <= 0) break;
    pollfd p{conn_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[4096];
    size_t want = n - out.size() < sizeof buf ? n - out.size() : sizeof buf;
    ssize_t r = ::recv(conn_, buf, want, 0);
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

// Asks for 1 MiB, so in practice it ends on the time-out or on the peer closing.
std::string RawPeer::ReadAll(int timeout_ms) { return Read(1 << 20, timeout_ms); }

// Resetting conn_ to -1 makes repeated Close calls harmless.
void RawPeer::Close() {
  if (conn_ >= 0) ::close(conn_);
  conn_ = -1;
}

// ------------------------------------------------------------------------------- channels

void ChannelDeleter::operator()(IChannel* p) const {
  // ChanellDestroy takes the address of a pointer, so it gets a local copy rather than the
  // unique_ptr's own.
  IChannel* q = p;
  ChanellDestroy(&q);
}

namespace {

// The time-out goes both as text in oParamS and into iSSLto. Ownership is taken right after
// creation, so an Init failure destroys the channel on return. The network and protocol error
// codes are printed first.
ChannelPtr Make(tChanellType type, const std::string& addr, int to_ms, tChanellKey* key) {
  tChanellCfg cfg(type);
  cfg.oInitS = addr;
  cfg.oParamS = std::to_string(to_ms);
  cfg.iSSLto = to_ms;
  IChannel* ch = nullptr;
  if (!ChanellCreate(&ch, cfg)) return nullptr;
  ChannelPtr owned(ch);
  if (!ChanellInit(ch, cfg, key)) {
    long net = 0, pre = 0;
    ch->ioctl(IChannel::GET_ERR_NET, &net);
    ch->ioctl(IChannel::GET_ERR_PRE, &pre);
    std::fprintf(stderr, "channel %s: set-up failed (network %ld, protocol %ld)\n",
                 addr.c_str(), net, pre);
    return nullptr;
  }
  return owned;
}

}  // namespace

ChannelPtr TcpChannel(int port, int to_ms) {
  return Make(eCTtcpip, "127.0.0.1:" + std::to_string(port), to_ms, nullptr);
}

ChannelPtr PtyChannel(const std::string& path, int to_ms) {
  return Make(eCTrs232, path, to_ms, nullptr);
}

ChannelPtr TlsChannel(int port, const std::string& ca_file, int to_ms) {
  tChanellKey key;
  key.oCA = ca_file;
  // The handshake gets a generous bound of its own; reads then use to_ms.
  ChannelPtr ch = Make(eCTtcpipssl, "127.0.0.1:" + std::to_string(port), 20000, &key);
  long to = to_ms;
  if (ch && !ch->ioctl(IChannel::SET_TO, &to)) return nullptr;
  return ch;
}

// Creates the CA "ca" first, then the server certificate "server" signed by it.
bool MakeServerCert(const TempDir& dir) {
  chantest::Certs certs(dir.path());
  return certs.MakeCa("ca") && certs.MakeServer("server", "ca", true);
}

// The port work is bound to the handle first, and the command layer is set up over it. The &&
// skips the command set-up when binding fails.
tBool SetupPort(ptPortSEtx poSelf, ptHandle poHandle, ptPortCmd poPC) {
  return PortWorkInitASIC(&poSelf->oPortWork, poHandle) &&
         PortCmdsInit(&poSelf->oPortCmds, &poSelf->oPortWork, poPC);
}

std::unique_ptr<tPortSEtx> NewPort() {
  std::unique_ptr<tPortSEtx> p(new tPortSEtx);
  // Every byte is zero before any set-up call; the cast to void* lets memset cover the whole
  // object.
  std::memset(static_cast<void*>(p.get()), 0, sizeof(tPortSEtx));
  return p;
}

}  // namespace linktest

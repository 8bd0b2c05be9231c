// The DUZed manager over sequences of the terminal's requests, as the device runs it: requests
// through the request buffer, answers through the answer buffer, files in a work directory and
// connections to a host on the loopback that sends and closes as the input says.
//
// Every COMM "C" goes to this process's own addresses, whatever the request names: a plain
// connection to a listener of its own (which greets each connection with "H<nn>:", nn its
// number), a TLS one to a port that refuses, so no request reaches another host or waits.
//
// Checks, after every step:
// - every answer is one of the three the service gives, an "XDATAP" no longer than the answer
//   room allows;
// - what "XDATAP" answers carry for a handle is what one host connection sent, in order;
// - at most EEPFCMan::kMaxOpen resources are open: files being stored (their temporary files)
//   and connections the host sees open;
// - while an answer waits and the answer buffer has no room, a step takes no request and
//   reads no host;
// - nothing is written outside the work directory, only plain files in it, and no temporary
//   file outlives the manager.
//
// Input: records, each a byte o (o & 7 the record, o >> 3 its host) and its arguments:
//   0 a request of n bytes (n the next byte), 1 of n bytes (the next two, big endian);
//   2 the host sends n + 1 bytes; 3 the host closes its side; 4 the answer buffer fills up;
//   5 the answers are read; 6 the answer room becomes the next two bytes (big endian);
//   7 nothing. A step of the manager follows each record.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "units/duzed/duzedres.h"
#include "units/duzed/eepfcman.h"
#include "units/proc/pipedata.h"

#include "../input_reader.h"
#include "../scratch_dir.h"

using namespace DUZedFkC;

namespace {

const char kCanary[] = "canary";
const char kCanaryText[] = "stays as it is";

[[noreturn]] void Fail(const char* why, const std::string& what) {
  std::fprintf(stderr, "duzed manager: %s: %s\n", why, what.c_str());
  std::abort();
}

// A file being stored: "work/.<name>.<process id>.<resource>.<try>.tmp".
bool IsTemporary(const std::string& rel) {
  static const std::string pid = "." + std::to_string(getpid()) + ".";
  return rel.compare(0, 6, "work/.") == 0 && rel.size() > 4 &&
         rel.compare(rel.size() - 4, 4, ".tmp") == 0 && rel.find(pid) != std::string::npos;
}

// A socket of this process on 127.0.0.1: listening, or bound and refusing.
int LocalSocket(bool listening, int& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      (listening && listen(fd, 64) != 0) ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    Fail("no local socket", std::to_string(errno));
  port = ntohs(a.sin_port);
  return fd;
}

struct Process {
  Process() : dir("duzed") {
    listener = LocalSocket(true, listenPort);
    refusing = LocalSocket(false, refusePort);
  }
  ~Process() {
    close(listener);
    close(refusing);
  }
  fuzzing::ScratchDir dir;
  int listener = -1, listenPort = 0;
  int refusing = -1, refusePort = 0;
};

Process& Proc() {
  static Process p;
  return p;
}

// One connection as the host sees it.
struct Conn {
  int fd = -1;
  std::string sent;      // everything the host sent
  bool open = true;      // the manager has not closed it
  bool bound = false;    // a handle's data matched it
};

class Run {
  PipeData req, ans;  // before the manager, which uses them to its end
  EEPFCMan man{0xC000};

 public:
  Run() {
    man.SetBlockBuffers(&req, &ans);
    man.SetWorkPath(Proc().dir.Path() + "work/");
  }
  ~Run() {
    for (Conn& c : conns) close(c.fd);
  }

  // The request, its COMM "C" address made one of ours.
  void Request(std::string block) {
    if (block.compare(0, 6, "XCOMMC") == 0) {
      const size_t a = block.find(';', 6);
      const size_t b = a == std::string::npos ? a : block.find(';', a + 1);
      const size_t c = b == std::string::npos ? b : block.find(';', b + 1);
      const std::string kind = b == std::string::npos ? "" : block.substr(b + 1, c - b - 1);
      const int port = kind == "0" ? Proc().listenPort : Proc().refusePort;
      block = "XCOMMC127.0.0.1:" + std::to_string(port) +
              (a == std::string::npos ? std::string() : block.substr(a));
    }
    req.WriteBlock(block.data(), block.size());
  }

  void HostSends(int k, const std::string& bytes) {
    if (conns.empty()) return;
    Conn& c = conns[static_cast<size_t>(k) % conns.size()];
    const ssize_t n = send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) c.sent.append(bytes, 0, static_cast<size_t>(n));
  }
  void HostCloses(int k) {
    if (!conns.empty()) shutdown(conns[static_cast<size_t>(k) % conns.size()].fd, SHUT_WR);
  }

  // Leaves no room in the answer buffer for any answer: filler blocks (of 0xFF bytes, which
  // no answer begins with) down to one byte, so at most two bytes stay free.
  void Fill() {
    static const std::string filler(PipeData::kBlockMax, '\xFF');
    for (size_t n = PipeData::kBlockMax;;) {
      if (ans.WriteBlock(filler.data(), n) >= 0) continue;
      if (n == 1) break;
      n /= 2;
    }
    fFull = true;
  }

  void Drain() {
    std::vector<char>& buf = vBuf;
    for (int n; (n = ans.ReadBlock(buf.data(), buf.size())) > 0;)
      if (buf[0] != '\xFF') Answer(std::string(buf.data(), static_cast<size_t>(n)));
    fFull = false;
    // Answers still waiting in the manager were made under the room of their time.
    if (!fPending) lAnswerMaxSince = lAnswerMaxNow;
  }

  void AnswerMax(size_t n) {
    man.SetAnswerMax(n);
    lAnswerMaxNow = n > EEPFCMan::kDataAnswerHead ? n : EEPFCMan::kDataAnswerHead + 1;
    // Answers made before may still wait, in the buffer or in the manager.
    if (lAnswerMaxNow > lAnswerMaxSince) lAnswerMaxSince = lAnswerMaxNow;
  }

  void Step() {
    const bool blocked = fFull && fPending;
    const tRespC rc = man.Step(nullptr);
    if (blocked && (rc & (eRCrecv | eRCidle | eRCsend)) != 0)
      Fail("a step went on while its answer could not go out", std::to_string(rc));
    if (rc == eRCempty) man.WaitWork(-1, 0);
    fPending = (rc & eRCfull) != 0;
    Hosts();
    if (!fFull) Drain();
    OpenLimit();
  }

  // Steps until no answer waits and nothing happens any more.
  void Finish() {
    for (int i = 0; i < 64; ++i) {
      Drain();
      const tRespC rc = man.Step(nullptr);
      fPending = (rc & eRCfull) != 0;
      Hosts();
      OpenLimit();
      if (rc == eRCempty) break;
    }
    Drain();
    if (fPending) Fail("an answer still waits", "");
  }

 private:
  // New connections, and what the manager sent or closed.
  void Hosts() {
    for (;;) {
      const int fd = accept4(Proc().listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) break;
      Conn c;
      c.fd = fd;
      char hello[8];
      std::snprintf(hello, sizeof hello, "H%02u:", static_cast<unsigned>(conns.size() % 100));
      conns.push_back(c);
      HostSends(static_cast<int>(conns.size() - 1), hello);
    }
    char buf[4096];
    for (Conn& c : conns) {
      while (c.open) {
        const ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
          c.open = false;
        if (n <= 0) break;
      }
    }
  }

  void Answer(const std::string& a) {
    tEEPBase b;
    if (!DUZedRes::Parse(a.data(), a.size(), b) || b.oVer != eEEPVrX) Fail("not an answer", a);
    const std::string data = a.substr(6);
    if (b.oVerb == eEEPVbEvnt && b.oQual == eEEPQlAck) {
      if (data.size() != 8 || data.find_first_not_of("0123456789ABCDEF") != std::string::npos)
        Fail("an acknowledgement without a handle", a);
    } else if (b.oVerb == eEEPVbEvnt && b.oQual == eEEPQlNak) {
      if (data.size() < 5 || data.find_first_not_of("0123456789ABCDEF") < 4 || data[4] != ';')
        Fail("a refusal without its code", a);
    } else if (b.oVerb == eEEPVbData && b.oQual == eEEPQlDataPlain) {
      if (data.size() < 10 || data[8] != ';' || a.size() > lAnswerMaxSince)
        Fail("bad data answer", std::to_string(a.size()) + " bytes, room " +
                                    std::to_string(lAnswerMaxSince) + ": " + a);
      HostData(data.substr(0, 8), data.substr(9));
    } else {
      Fail("an answer the service never gives", a);
    }
  }

  // The data of a handle so far must be the start of what one connection sent: the one whose
  // greeting it begins with.
  void HostData(const std::string& handle, const std::string& bytes) {
    std::string& got = dataOf[handle];
    got += bytes;
    auto it = connOf.find(handle);
    if (it == connOf.end()) {
      if (got.size() < 4) return;
      if (got[0] != 'H' || !std::isdigit(static_cast<unsigned char>(got[1])) ||
          !std::isdigit(static_cast<unsigned char>(got[2])) || got[3] != ':')
        Fail("data of no connection", got);
      Conn* match = nullptr;
      for (size_t i = static_cast<size_t>((got[1] - '0') * 10 + (got[2] - '0')); i < conns.size();
           i += 100)
        if (!conns[i].bound && conns[i].sent.compare(0, 4, got, 0, 4) == 0) match = &conns[i];
      if (match == nullptr) Fail("data of no connection", got);
      match->bound = true;
      it = connOf.emplace(handle, match - conns.data()).first;
    }
    const Conn& c = conns[it->second];
    if (got.size() > c.sent.size() || c.sent.compare(0, got.size(), got) != 0)
      Fail("host data changed or reordered", handle);
  }

  void OpenLimit() {
    size_t open = 0;
    for (const Conn& c : conns) open += c.open ? 1 : 0;
    Proc().dir.OnlyHolds([&](const std::string& rel) {
      open += IsTemporary(rel) ? 1 : 0;
      return true;
    });
    if (open > EEPFCMan::kMaxOpen) Fail("more resources open than allowed", std::to_string(open));
  }

  std::vector<Conn> conns;
  std::vector<char> vBuf = std::vector<char>(PipeData::kBlockMax);
  std::map<std::string, std::string> dataOf;  // handle: its data so far
  std::map<std::string, size_t> connOf;       // handle: its connection
  size_t lAnswerMaxNow = EEPFCMan::kAnswerMaxDefault;
  // The largest room since every answer made under a larger one was read.
  size_t lAnswerMaxSince = EEPFCMan::kAnswerMaxDefault;
  bool fFull = false;     // the answer buffer was filled and not read since
  bool fPending = false;  // the last step left an answer waiting
};

using Reader = fuzzing::EventReader;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzzing::ScratchDir& dir = Proc().dir;
  dir.Empty();
  mkdir((dir.Path() + "work").c_str(), 0755);
  std::ofstream(dir.Path() + kCanary) << kCanaryText;
  {
    Run run;
    Reader r{data, size, 0};
    while (r.More()) {
      const int o = r.Byte();
      const int k = o >> 3;
      switch (o & 7) {
        case 0:
          run.Request(r.Bytes(static_cast<size_t>(r.Byte())));
          break;
        case 1: {
          size_t n = static_cast<size_t>(r.Byte()) << 8;
          n |= static_cast<size_t>(r.Byte());
          run.Request(r.Bytes(n));
          break;
        }
        case 2:
          run.HostSends(k, r.Bytes(static_cast<size_t>(r.Byte()) + 1));
          break;
        case 3:
          run.HostCloses(k);
          break;
        case 4:
          run.Fill();
          break;
        case 5:
          run.Drain();
          break;
        case 6: {
          size_t n = static_cast<size_t>(r.Byte()) << 8;
          n |= static_cast<size_t>(r.Byte());
          run.AnswerMax(n);
          break;
        }
        default:
          break;
      }
      run.Step();
    }
    run.Finish();
  }
  // The manager is gone: only the plain files it stored remain, all in the work directory.
  std::ifstream in(dir.Path() + kCanary);
  const std::string canary((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (canary != kCanaryText) Fail("the canary changed", canary);
  if (!dir.OnlyHolds([&](const std::string& rel) {
        struct stat st;
        if (rel == kCanary || rel == "work") return true;
        if (rel.compare(0, 5, "work/") != 0 || rel.find('/', 5) != std::string::npos) return false;
        return lstat((dir.Path() + rel).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
               !IsTemporary(rel);
      }))
    Fail("a file outside the work directory, not plain, or left behind", dir.Path());
  return 0;
}

/*
 * Supplies the DUZed tests with request blocks in text form, a loopback port nobody listens on,
 * and the terminal's side of the request and answer buffers. It also makes test certificates on
 * demand, runs an openssl s_server host and counts this process's descriptors and threads.
 * TerminalSide polls its buffers against a deadline instead of blocking, and Pki remembers each
 * name it tried so that name is made only once per process.
 */
#include "units/duzed/duzed_testutil.h"

#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace duzedtest {

std::string Addr(int port) { return "127.0.0.1:" + std::to_string(port); }

// Port 0 lets the system pick a free loopback port, getsockname reads which one, and close
// releases it. The result is -1 if bind or getsockname fails.
int ClosedPort() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t l = sizeof a;
  int port = -1;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &l) == 0)
    port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

std::string CommC(const std::string& addr, const std::string& to, const std::string& kind,
                  const std::string& files) {
  // When files is empty, both the field and its ";" are left out.
  return "XCOMMC" + addr + ";" + to + ";" + kind + (files.empty() ? "" : ";" + files);
}
std::string CommD(const std::string& dsc) { return "XCOMMD" + dsc; }
std::string Data(char q, const std::string& dsc, const std::string& data) {
  return std::string("XDATA") + q + dsc + ";" + data;
}
std::string FileS(const std::string& name) { return "XFILES" + name + ";;;"; }
std::string FileR(const std::string& name) { return "XFILER" + name + ";;;"; }

std::string HandleOf(const std::string& answer) {
  // rfind at position 0 only tests the prefix; substr(6) drops the six letters of XEVNTA.
  return answer.rfind("XEVNTA", 0) == 0 ? answer.substr(6) : std::string();
}

std::string Digits(size_t n) {
  std::string s;
  while (s.size() < n) s += "0123456789";
  return s.substr(0, n);
}

std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  // The seed is spread by a multiply so that nearby seeds differ from the first byte. Each step is
  // a linear congruential update, and bits 16 to 23 of the state become the byte.
  unsigned x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 16);
  }
  return s;
}

bool TerminalSide::Send(const std::string& block, int timeout_ms) {
  const auto start = std::chrono::steady_clock::now();
  // A negative WriteBlock is retried every millisecond until timeout_ms has passed.
  while (req_.WriteBlock(block.data(), block.size()) < 0) {
    if (chantest::MsSince(start) > timeout_ms) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool TerminalSide::Next(std::string& answer, int timeout_ms) {
  const auto start = std::chrono::steady_clock::now();
  std::string buf(PipeData::kBlockMax, '\0');
  for (;;) {
    const int n = ans_.ReadBlock(&buf[0], buf.size());
    if (n > 0) {
      answer = buf.substr(0, static_cast<size_t>(n));
      return true;
    }
    const long long left = timeout_ms - chantest::MsSince(start);
    if (left <= 0) return false;
    // Waits at most 100 ms at a time so the deadline is checked again; the loop reads again
    // whatever poll reports.
    pollfd p{ans_.ReadyFd(), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left < 100 ? left : 100));
  }
}

std::string DataOf(const std::vector<std::string>& answers, const std::string& h) {
  const std::string head = "XDATAP" + h + ";";
  std::string d;
  for (const std::string& a : answers)
    if (a.rfind(head, 0) == 0) d += a.substr(head.size());
  return d;
}

bool Pki::HasBuiltinCa() const { return !std::string(KIV_TEST_CA_DIR).empty(); }

bool Pki::Need(const std::string& name) {
  // Failures are cached as well, so a name that could not be made is not tried again.
  for (const auto& m : made_)
    if (m.first == name) return m.second;
  const bool ok = Make(name);
  made_.emplace_back(name, ok);
  return ok;
}

bool Pki::Make(const std::string& n) {
  if (n == "root") return certs_.MakeCa(n);
  if (n == "leaf") return Need("root") && certs_.MakeServer(n, "root", true);
  if (n == "client")
    return Need("root") &&
           certs_.MakeCert(n, certs_.pem("root"), certs_.key("root"), "duzed-client",
                           {"basicConstraints=CA:FALSE", "extendedKeyUsage=clientAuth"}) &&
           certs_.EncryptKey(n, kPass);
  // bi can only be made when the build provides a CA directory; any other unknown name fails.
  if (n == "bi" && HasBuiltinCa()) {
    const std::string dir = KIV_TEST_CA_DIR;
    return certs_.MakeCert(n, dir + "/kiv_test_ca.pem", dir + "/kiv_test_ca.key", "localhost",
                           {"basicConstraints=CA:FALSE", "extendedKeyUsage=serverAuth",
                            "subjectAltName=DNS:localhost,IP:127.0.0.1"});
  }
  return false;
}

Pki& pki() {
  // A function-local static, made on the first call and shared by every test in the process.
  static Pki p;
  return p;
}

int SServer::Start(const std::string& cert, const std::string& key,
                   const std::vector<std::string>& extra) {
  std::vector<std::string> argv{"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert,
                                "-key",    key,        "-rev",    "-tls1_2"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  if (!proc_.Start(argv)) return -1;
  std::string line = proc_.first_line();
  // Reads up to 20 more lines, waiting up to 30000 ms for each, until the ACCEPT line. The port is
  // the number after its last ":".
  for (int i = 0; i < 20 && line.rfind("ACCEPT ", 0) != 0; ++i)
    if (!proc_.ReadLine(line, 30000)) return -1;
  const size_t colon = line.rfind(':');
  return colon == std::string::npos ? -1 : std::atoi(line.c_str() + colon + 1);
}

int OpenFdCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n - 1;  // the directory's own descriptor
}

int ThreadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

}  // namespace duzedtest

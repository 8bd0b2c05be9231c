// Helpers of the DUZed tests: the terminal's side of the two block buffers, the request
// blocks, the hosts (tests/peers/tls_echo_server.py and openssl s_server) and their
// certificates.
#pragma once

#include <string>
#include <vector>

#include "units/chan/chan_testutil.h"
#include "units/proc/pipedata.h"

namespace duzedtest {

// "127.0.0.1:<port>"
std::string Addr(int port);
// A loopback port that nobody listens on (bound, then released).
int ClosedPort();

// Request blocks as the terminal sends them.
std::string CommC(const std::string& addr, const std::string& to, const std::string& kind,
                  const std::string& files = "");
std::string CommD(const std::string& dsc);
std::string Data(char q, const std::string& dsc, const std::string& data);
std::string FileS(const std::string& name);
std::string FileR(const std::string& name);
// The handle of an "XEVNTA" answer; empty for any other.
std::string HandleOf(const std::string& answer);
// What the host peer sends in its send modes: "0123456789" again and again, n bytes.
std::string Digits(size_t n);
// Bytes that compress badly, so a relay that loses or reorders anything shows.
std::string Pattern(size_t n, unsigned seed = 1);

// The session's side of the buffers: writes the terminal's requests, reads the answers.
class TerminalSide {
 public:
  TerminalSide(PipeData& requests, PipeData& answers) : req_(requests), ans_(answers) {}
  // Writes one request block, waiting while the buffer is full; false after timeout_ms.
  bool Send(const std::string& block, int timeout_ms = 20000);
  // The next answer within timeout_ms (waiting on the buffer's readiness); false when none.
  bool Next(std::string& answer, int timeout_ms = 20000);
  // Answers until one satisfies stop (returned in the last element) or timeout_ms passed.
  template <class F>
  std::vector<std::string> Until(F stop, int timeout_ms = 20000);

 private:
  PipeData& req_;
  PipeData& ans_;
};

// The data of "XDATAP" answers for handle h, in order, from a list of answers.
std::string DataOf(const std::vector<std::string>& answers, const std::string& h);

// Test certificates in a directory of their own, made on first use:
//   "bi"      server certificate issued by the build tree's test CA (verifies with kind 1)
//   "root"    a CA of the test; "leaf" a server certificate it issued
//   "client"  a client certificate it issued, key also as "client.enc.key" (password kPass)
class Pki {
 public:
  static constexpr const char* kPass = "Pa55:w0rd";
  bool Need(const std::string& name);
  bool HasBuiltinCa() const;
  chantest::Certs& certs() { return certs_; }

 private:
  bool Make(const std::string& name);
  chantest::TempDir dir_;
  chantest::Certs certs_{dir_.path()};
  std::vector<std::pair<std::string, bool>> made_;
};
Pki& pki();

// openssl s_server on a loopback port the system picks, echoing each line reversed (-rev).
class SServer {
 public:
  ~SServer() { proc_.Terminate(); }
  // extra: further options (client verification). Returns the port, -1 on failure.
  int Start(const std::string& cert, const std::string& key,
            const std::vector<std::string>& extra = {});

 private:
  chantest::PeerProcess proc_;
};

// Descriptors and threads of this process, to show that nothing was left behind.
int OpenFdCount();
int ThreadCount();

template <class F>
std::vector<std::string> TerminalSide::Until(F stop, int timeout_ms) {
  std::vector<std::string> got;
  std::string a;
  while (Next(a, timeout_ms)) {
    got.push_back(a);
    if (stop(a)) break;
  }
  return got;
}

}  // namespace duzedtest

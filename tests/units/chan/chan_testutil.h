// Helpers of the channel tests: temporary directories, peer processes and test certificates.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "testutil/temp_dir.h"

namespace chantest {

// A fresh directory under TMPDIR (or /tmp), removed with everything in it (testutil/temp_dir.h).
using kiv_test::TempDir;

// Changes the working directory for the life of the object.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir);
  ~ScopedCwd();

 private:
  std::string old_;
};

// A peer program started with its standard input and output on pipes. Closing its input
// tells it to end; the destructor does that, waits a little and kills it if need be.
class PeerProcess {
 public:
  PeerProcess() = default;
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // Starts argv[0] (searched in PATH) and waits up to 30 s for its first output line.
  bool Start(const std::vector<std::string>& argv);
  const std::string& first_line() const { return first_; }
  // The number after "PORT " in the first line, -1 when there is none.
  int port() const;
  // The text after "PTY " in the first line.
  std::string pty() const;
  // The next output line within timeout_ms; false at the end of output or on time-out.
  bool ReadLine(std::string& line, int timeout_ms);
  void Stop();
  // For peers that do not end when their input closes (openssl s_server): SIGTERM at once,
  // then as Stop.
  void Terminate();

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buf_;
  std::string first_;
};

// A peer script of tests/peers/ run with python3.
std::vector<std::string> PeerArgs(const std::string& script, const std::vector<std::string>& args);

// Runs a program with arguments (no shell), output discarded; true when it exits 0.
bool Run(const std::vector<std::string>& argv);

// Test certificates made with the openssl command in a directory (EC P-256 keys, 30 days).
class Certs {
 public:
  explicit Certs(const std::string& dir) : dir_(dir) {}
  // A self-signed CA <name>.pem with key <name>.key.
  bool MakeCa(const std::string& name);
  // A certificate <name>.pem (key <name>.key) issued by issuer with the given extension lines
  // (for example "extendedKeyUsage=serverAuth"), subject CN=cn.
  bool MakeCert(const std::string& name, const std::string& issuer_pem,
                const std::string& issuer_key, const std::string& cn,
                const std::vector<std::string>& extensions);
  // A server certificate for localhost and 127.0.0.1, with or without server usage.
  bool MakeServer(const std::string& name, const std::string& issuer, bool server_usage,
                  const std::string& san = "DNS:localhost,IP:127.0.0.1");
  // Writes the key of name encrypted with password as <name>.enc.key (PKCS#8, AES-256).
  bool EncryptKey(const std::string& name, const std::string& password);
  // Concatenates files into <name>.
  bool Concat(const std::string& name, const std::vector<std::string>& files);

  std::string pem(const std::string& name) const { return dir_ + "/" + name + ".pem"; }
  std::string key(const std::string& name) const { return dir_ + "/" + name + ".key"; }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
  int serial_ = 1;
};

// A pseudo-terminal pair standing in for a serial port: the test holds the terminal side
// (master), the channel opens the port side by its device path (name). Closing the master
// hangs the line up. name is empty when no pair could be made.
class Pty {
 public:
  Pty();
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  void CloseMaster();
  // Writes s to the terminal side; true when all of it went.
  bool Send(const std::string& s);
  // What the terminal side receives until n bytes came or timeout_ms passed.
  std::string Receive(size_t n, int timeout_ms = 5000);

  int master = -1;
  int slave = -1;
  std::string name;
};

// Milliseconds since start.
inline long long MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

}  // namespace chantest

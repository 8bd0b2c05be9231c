/*
 * Helpers for channel tests: running external programs through fork and exec, driving a peer
 * script whose first output line reports a port or a pty path, temporarily switching the working
 * directory, building throwaway certificates with the openssl command line, and holding a
 * pseudo-terminal pair. PeerProcess owns the peer's pid and the two pipe ends, and Stop releases
 * all three. Certs methods name files through key, pem and path, and MakeCert numbers serials from
 * a per-object counter.
 */
#include "units/chan/chan_testutil.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace chantest {

namespace {

// The pointers refer into args' strings, so args must outlive the result and stay unchanged. The
// trailing nullptr is the terminator execvp needs.
std::vector<char*> Argv(const std::vector<std::string>& args) {
  std::vector<char*> v;
  for (const std::string& a : args) v.push_back(const_cast<char*>(a.c_str()));
  v.push_back(nullptr);
  return v;
}

// Polls waitpid every 5 ms. It returns true once the child is reaped and also on any waitpid error
// but EINTR, so true does not prove a status was filled. False means the child was still running
// at the timeout.
bool WaitExit(pid_t pid, int timeout_ms, int* status) {
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    pid_t r = ::waitpid(pid, status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) return true;
    if (MsSince(start) > timeout_ms) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

// If chdir fails, old_ is cleared so the destructor leaves the directory alone.
ScopedCwd::ScopedCwd(const std::string& dir) {
  char buf[4096];
  if (::getcwd(buf, sizeof buf) != nullptr) old_ = buf;
  if (::chdir(dir.c_str()) != 0) old_.clear();
}

// A failed return to the old directory aborts the process instead of letting later tests run
// elsewhere.
ScopedCwd::~ScopedCwd() {
  if (!old_.empty() && ::chdir(old_.c_str()) != 0) std::abort();
}

PeerProcess::~PeerProcess() { Stop(); }

// Both pipes are O_CLOEXEC so the parent's ends do not reach the exec'd program. dup2 makes stdin
// and stdout without that flag, so they survive exec. The parent closes the child's ends so a read
// sees EOF once the peer exits. Success means the peer's first line arrived within 30 s.
bool PeerProcess::Start(const std::vector<std::string>& argv) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return false;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return false;
  }
  // The argv array is built before fork, so the child only calls dup2, execvp and _exit. If execvp
  // fails, the child exits with 127.
  std::vector<char*> args = Argv(argv);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  if (pid < 0) {
    ::close(in[1]);
    ::close(out[0]);
    return false;
  }
  pid_ = pid;
  in_ = in[1];
  out_ = out[0];
  return ReadLine(first_, 30000);
}

// Only a first line starting "PORT " gives a port. atoi returns 0 for a non-numeric rest.
int PeerProcess::port() const {
  if (first_.rfind("PORT ", 0) != 0) return -1;
  return std::atoi(first_.c_str() + 5);
}

std::string PeerProcess::pty() const {
  return first_.rfind("PTY ", 0) == 0 ? first_.substr(4) : std::string();
}

// Complete lines already in buf_ are returned first, even after the pipe has closed, and bytes
// after the newline stay there for the next call. The line excludes the '\n'. Each poll waits only
// the time that is left of timeout_ms.
bool PeerProcess::ReadLine(std::string& line, int timeout_ms) {
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    size_t nl = buf_.find('\n');
    if (nl != std::string::npos) {
      line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return true;
    }
    if (out_ < 0) return false;
    long long left = timeout_ms - MsSince(start);
    if (left <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char chunk[512];
    ssize_t n = ::read(out_, chunk, sizeof chunk);
    // EOF or a read error closes out_, so later calls return only lines already buffered.
    if (n <= 0) {
      ::close(out_);
      out_ = -1;
      return false;
    }
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

// Closing the peer's stdin first lets it see EOF and exit by itself. It gets 5 s before SIGKILL.
// Every field is reset to -1, so a second call, such as the one from the destructor, does nothing.
void PeerProcess::Stop() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
  if (pid_ > 0) {
    int status = 0;
    if (!WaitExit(pid_, 5000, &status)) {
      ::kill(pid_, SIGKILL);
      WaitExit(pid_, 5000, &status);
    }
    pid_ = -1;
  }
  if (out_ >= 0) ::close(out_);
  out_ = -1;
}

// SIGTERM is only a request, and Stop still falls back to SIGKILL.
void PeerProcess::Terminate() {
  if (pid_ > 0) ::kill(pid_, SIGTERM);
  Stop();
}

std::vector<std::string> PeerArgs(const std::string& script, const std::vector<std::string>& args) {
  // The system's interpreter starts fastest; version-manager shims in PATH add a second each.
  const char* python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  // The script is looked up under tests/peers of KIV_SOURCE_DIR, and the extra args follow it.
  std::vector<std::string> v{python, std::string(KIV_SOURCE_DIR) + "/tests/peers/" + script};
  v.insert(v.end(), args.begin(), args.end());
  return v;
}

// The child's stdout and stderr go to /dev/null while stdin is inherited. The result is true only
// for a normal exit with status 0, and a run longer than 60 s is killed and counts as failure.
bool Run(const std::vector<std::string>& argv) {
  std::vector<char*> args = Argv(argv);
  pid_t pid = ::fork();
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  if (pid < 0) return false;
  int status = 0;
  if (!WaitExit(pid, 60000, &status)) {
    ::kill(pid, SIGKILL);
    WaitExit(pid, 5000, &status);
    return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Makes a self-signed P-256 CA with an unencrypted key, valid for 30 days, in key(name) and
// pem(name).
bool Certs::MakeCa(const std::string& name) {
  return Run({"openssl",
              "req",
              "-x509",
              "-newkey",
              "ec",
              "-pkeyopt",
              "ec_paramgen_curve:P-256",
              "-nodes",
              "-keyout",
              key(name),
              "-out",
              pem(name),
              "-days",
              "30",
              "-subj",
              "/CN=" + name,
              "-addext",
              "basicConstraints=critical,CA:TRUE",
              "-addext",
              "keyUsage=critical,keyCertSign,cRLSign"});
}

// The extensions are written one per line to <name>.ext for -extfile. A new key and a CSR are
// made, then signed by the issuer.
bool Certs::MakeCert(const std::string& name, const std::string& issuer_pem,
                     const std::string& issuer_key, const std::string& cn,
                     const std::vector<std::string>& extensions) {
  const std::string csr = path(name + ".csr");
  const std::string ext = path(name + ".ext");
  {
    std::ofstream f(ext);
    for (const std::string& e : extensions) f << e << "\n";
  }
  if (!Run({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
            "-nodes", "-keyout", key(name), "-out", csr, "-subj", "/CN=" + cn}))
    return false;
  // serial_ advances only when this signing step is reached, so serials run 1000, 1001 and so on
  // across certificates of one object.
  return Run({"openssl", "x509", "-req", "-in", csr, "-CA", issuer_pem, "-CAkey", issuer_key,
              "-set_serial", std::to_string(1000 + serial_++), "-days", "30", "-extfile", ext,
              "-out", pem(name)});
}

// The CN is always "localhost", and the issuer's pem and key are found by its name. san is put
// after "subjectAltName=" as given.
bool Certs::MakeServer(const std::string& name, const std::string& issuer, bool server_usage,
                       const std::string& san) {
  std::vector<std::string> ext{"basicConstraints=CA:FALSE", "subjectAltName=" + san};
  if (server_usage) ext.push_back("extendedKeyUsage=serverAuth");
  return MakeCert(name, pem(issuer), key(issuer), "localhost", ext);
}

// Writes an AES-256 encrypted copy to <name>.enc.key, and the plain key stays in place.
bool Certs::EncryptKey(const std::string& name, const std::string& password) {
  return Run({"openssl", "pkey", "-in", key(name), "-aes256", "-passout", "pass:" + password,
              "-out", path(name + ".enc.key")});
}

bool Certs::Concat(const std::string& name, const std::vector<std::string>& files) {
  std::ofstream out(path(name), std::ios::binary);
  for (const std::string& f : files) {
    std::ifstream in(f, std::ios::binary);
    // An unreadable file stops the join with false and leaves a partial output file.
    if (!in) return false;
    out << in.rdbuf();
  }
  return out.good();
}

// ---------------------------------------------------------------------------- Pty

Pty::Pty() {
  // If openpty fails, name stays empty.
  char buf[256] = {};
  if (openpty(&master, &slave, buf, nullptr, nullptr) == 0) name = buf;
}

Pty::~Pty() {
  CloseMaster();
  if (slave >= 0) ::close(slave);
}

// Lets a test close the master early. Setting -1 keeps the destructor from closing it again.
void Pty::CloseMaster() {
  if (master >= 0) ::close(master);
  master = -1;
}

// True only if one write took every byte. A short write is not retried.
bool Pty::Send(const std::string& s) {
  return ::write(master, s.data(), s.size()) == static_cast<ssize_t>(s.size());
}

// Reads in 50 ms poll slices until at least n bytes or the timeout. Whole 256-byte chunks are
// kept, so the result can be longer than n, or shorter if time ran out.
std::string Pty::Receive(size_t n, int timeout_ms) {
  std::string got;
  const auto start = std::chrono::steady_clock::now();
  while (got.size() < n && MsSince(start) < timeout_ms) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {
      char buf[256];
      const ssize_t r = ::read(master, buf, sizeof buf);
      if (r > 0) got.append(buf, static_cast<size_t>(r));
    }
  }
  return got;
}

}  // namespace chantest

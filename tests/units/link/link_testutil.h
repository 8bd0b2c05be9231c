// Helpers of the link tests: the terminal simulator as a child process, a raw TCP peer the
// test drives byte by byte, channels made through the channel factory, and test certificates.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "units/chan/chan_testutil.h"
#include "units/chan/channel.h"
#include "units/link/port_setx.h"

namespace linktest {

// Shared with the channel tests: temporary directories and running a program.
using TempDir = chantest::TempDir;
using chantest::Run;

// Writes text to a file; true on success.
bool WriteFile(const std::string& path, const std::string& text);

// Bytes from hex text ("10 02" or "1002").
std::string Hex(const std::string& hex);
// Hex text of bytes, upper case, no blanks.
std::string ToHex(const std::string& bytes);
// An EFTP message: work id, terminal id padded with "0" to ten characters, length, data.
std::string Message(const std::string& wid, const std::string& tid, const std::string& data);
// The framed form of a message: DLE STX, message, DLE ETX, XOR of the message.
std::string Framed(const std::string& msg);

// The terminal simulator (tests/peers/terminal_sim.py) in a child process.
class Sim {
 public:
  // transport "tcp", "tls" or "pty"; the scenario is JSON text (empty: none); extra
  // arguments follow. Timing values are shortened for tests unless extra arguments set them.
  Sim(const TempDir& dir, const std::string& transport, const std::string& scenario,
      const std::vector<std::string>& extra = {});
  ~Sim();
  bool ok() const { return !first_line_.empty(); }
  // The port (tcp, tls) or the pty path (pty).
  const std::string& where() const { return first_line_; }
  int port() const { return std::stoi(first_line_); }
  // The record lines of one kind ("msg", "nak", ...) as bytes; waits up to 10 s for at least
  // `count` of them.
  std::vector<std::string> Records(const std::string& kind, size_t count = 0) const;
  // Every record line.
  std::vector<std::string> Lines() const;
  // Stops the simulator with SIGTERM; its exit status (-1 when it had to be killed).
  int Stop();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string record_;
  std::string first_line_;
};

// A raw TCP peer: listens on 127.0.0.1 on a port the OS picks, accepts one connection.
class RawPeer {
 public:
  RawPeer();
  ~RawPeer();
  int port() const { return port_; }
  // Accepts the pending connection (after the channel connected); false after 10 s.
  bool Accept();
  bool Write(const std::string& bytes);
  // Reads exactly n bytes, at most timeout_ms; fewer when the time ran out or the peer closed.
  std::string Read(size_t n, int timeout_ms = 10000);
  // Whatever arrives within timeout_ms.
  std::string ReadAll(int timeout_ms);
  void Close();

 private:
  int listen_ = -1;
  int conn_ = -1;
  int port_ = 0;
};

struct ChannelDeleter {
  void operator()(IChannel* p) const;
};
using ChannelPtr = std::unique_ptr<IChannel, ChannelDeleter>;

// A TCP channel connected to 127.0.0.1:port with the time-out to_ms; null on failure.
ChannelPtr TcpChannel(int port, int to_ms = 500);
// A serial channel on the device path with the time-out to_ms; null on failure.
ChannelPtr PtyChannel(const std::string& path, int to_ms = 200);
// A TLS channel to 127.0.0.1:port verifying against ca_file; null on failure.
ChannelPtr TlsChannel(int port, const std::string& ca_file, int to_ms = 2000);

// A CA and a server certificate for 127.0.0.1 (serverAuth) signed by it, in dir:
// ca.pem, server.pem, server.key. True on success.
bool MakeServerCert(const TempDir& dir);

// The test's set-up procedure of a framed-link port: the channel binding and the command layer
// over the table.
tBool SetupPort(ptPortSEtx poSelf, ptHandle poHandle, ptPortCmd poPC);

// A port object on the heap (it holds two 16 KiB buffers).
std::unique_ptr<tPortSEtx> NewPort();

}  // namespace linktest

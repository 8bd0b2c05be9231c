// Helpers of the PPP endpoint tests: an endpoint on a pseudo-terminal whose cycles the test
// runs itself, and frames and TCP/IPv4 packets as the terminal sends them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "units/chan/chan_testutil.h"
#include "units/chan/rs232chan.h"
#include "units/ppp/ppp.h"

namespace ppptest {

std::string Unhex(const std::string& hex);
std::string Hex(const std::string& bytes);

// The line bytes of one frame: flag, escaped header, info and FCS, flag.
std::string Frame(uint16_t protocol, const std::string& info);

// One TCP segment in an IPv4 packet (checksums filled in); addresses in host order.
struct Segment {
  uint32_t src = 0xAC0A0A0B;  // the terminal
  uint32_t dst = 0x7F000001;
  uint16_t sport = 40000;
  uint16_t dport = 0;
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint8_t flags = 0;
  uint16_t window = 1800;
  std::string payload;
  std::string Packet() const;
  // Parses an IPv4/TCP packet; false when it is not one.
  bool Parse(const std::string& pkt);
};

// An endpoint on a pty, online from the start (the handshake is the thread's, not run here).
class Line {
 public:
  explicit Line(const tPppTimes& times = tPppTimes());
  // Writes bytes as the terminal; returns once the endpoint's port sees them all.
  void Write(const std::string& bytes);
  // Runs cycles until the port has nothing waiting (at least one).
  void Cycle();
  // Write, then Cycle.
  void Feed(const std::string& bytes) {
    Write(bytes);
    Cycle();
  }
  // Everything the endpoint sent until quiet_ms pass without a byte.
  std::string Read(int quiet_ms = 60);
  // The frames the endpoint sent (protocol, info), good FCS only; bad ones are counted.
  std::vector<std::pair<uint16_t, std::string>> Frames(int quiet_ms = 60);
  // The TCP segments among them.
  std::vector<Segment> Segments(int quiet_ms = 60);
  // Sends a segment as the terminal and runs the cycles.
  void Send(const Segment& s) { Feed(Frame(0x0021, s.Packet())); }

  chantest::Pty pty;
  CRs232 port;
  std::unique_ptr<PppEndpoint> ep;
  int bad_frames = 0;
};

}  // namespace ppptest

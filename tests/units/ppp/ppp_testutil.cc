/*
 * Builds and takes apart the byte streams a PPP test exchanges with the endpoint over a
 * pseudo-terminal. Frame wraps a protocol number and info in escaped PPP framing with an FCS, and
 * Segment::Packet builds the IPv4/TCP packet carried in such a frame. In the other direction Read
 * gathers what the endpoint wrote, Frames unescapes and checks it, and Segments keeps the IP
 * frames that parse as TCP. Line drives the endpoint by hand: Write waits until the port holds the
 * bytes, and Cycle then runs the endpoint until it has consumed them.
 */
#include "units/ppp/ppp_testutil.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "units/ppp/pppwire.h"

using namespace pppwire;

namespace ppptest {

// Takes the text two digits at a time, so an odd last digit is ignored.
std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::strtol(hex.substr(i, 2).c_str(), nullptr, 16));
  return out;
}

// Upper-case digits, high nibble first, so the byte 0x1F gives "1F".
std::string Hex(const std::string& bytes) {
  static const char d[] = "0123456789ABCDEF";
  std::string s;
  for (unsigned char c : bytes) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

std::string Frame(uint16_t protocol, const std::string& info) {
  // Address and control bytes, then the protocol high byte first.
  std::string body = "\xFF\x03";
  body += static_cast<char>(protocol >> 8);
  body += static_cast<char>(protocol & 0xFF);
  body += info;
  // The FCS is taken over the unescaped body and complemented, then appended low byte first, which
  // is the form Frames accepts as intact.
  const uint16_t fcs = static_cast<uint16_t>(
      ~FcsRun(kFcsInit, reinterpret_cast<const unsigned char*>(body.data()),
              static_cast<int>(body.size())));
  body += static_cast<char>(fcs & 0xFF);
  body += static_cast<char>(fcs >> 8);
  std::string out(1, static_cast<char>(kFlag));
  for (unsigned char c : body) {
    unsigned char esc[2];
    // packetPack gives one or two line bytes per body byte, so a flag or escape value inside the
    // body cannot end the frame early; the two flags stay unescaped.
    out.append(reinterpret_cast<char*>(esc), static_cast<size_t>(packetPack(esc, c)));
  }
  out += static_cast<char>(kFlag);
  return out;
}

std::string Segment::Packet() const {
  // Fixed 20-byte IPv4 and 20-byte TCP headers without options; a 2-byte payload gives a total of
  // 42 and a TCP length of 22.
  const int total = 40 + static_cast<int>(payload.size());
  std::string p(static_cast<size_t>(total), '\0');
  unsigned char* b = reinterpret_cast<unsigned char*>(&p[0]);
  // Version 4 with a 5-word header; the zero-filled string keeps both checksum fields at 0 while
  // they are summed.
  b[0] = 0x45;
  Put16(b + 2, static_cast<uint16_t>(total));
  Put16(b + 4, 0x1111);
  b[6] = 0x40;
  b[8] = 64;
  b[9] = 6;
  Put32(b + 12, src);
  Put32(b + 16, dst);
  Put16(b + 10, FoldSum(SumWords(0, b, 20)));
  unsigned char* t = b + 20;
  Put16(t, sport);
  Put16(t + 2, dport);
  Put32(t + 4, seq);
  Put32(t + 8, ack);
  // Data offset of 5 words, matching the 40 bytes placed before the payload.
  t[12] = 0x50;
  t[13] = flags;
  Put16(t + 14, window);
  std::copy(payload.begin(), payload.end(), p.begin() + 40);
  // The TCP checksum covers this pseudo-header of addresses, protocol and TCP length, then the
  // header and payload.
  unsigned char pseudo[12];
  Put32(pseudo, src);
  Put32(pseudo + 4, dst);
  pseudo[8] = 0;
  pseudo[9] = 6;
  Put16(pseudo + 10, static_cast<uint16_t>(total - 20));
  Put16(t + 16, FoldSum(SumWords(SumWords(0, pseudo, 12), t, total - 20)));
  return p;
}

bool Segment::Parse(const std::string& pkt) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(pkt.data());
  if (pkt.size() < 40 || b[9] != 6) return false;
  // Header length comes from the packet, so a header with options is stepped over; the total must
  // cover it plus a minimal TCP header.
  const int ihl = (b[0] & 15) * 4;
  const int total = Get16(b + 2);
  if (total > static_cast<int>(pkt.size()) || ihl < 20 || total < ihl + 20) return false;
  // Both checksums must hold: the terminal's kernel would drop the segment otherwise.
  if (FoldSum(SumWords(0, b, ihl)) != 0) return false;
  const unsigned char* t = b + ihl;
  const int off = (t[12] >> 4) * 4;
  unsigned char pseudo[12];
  std::copy(b + 12, b + 20, pseudo);
  pseudo[8] = 0;
  pseudo[9] = 6;
  Put16(pseudo + 10, static_cast<uint16_t>(total - ihl));
  // Summed with the checksum in place, a correct segment folds to 0, so no field is zeroed first.
  if (FoldSum(SumWords(SumWords(0, pseudo, 12), t, total - ihl)) != 0) return false;
  src = Get32(b + 12);
  dst = Get32(b + 16);
  sport = Get16(t);
  dport = Get16(t + 2);
  seq = Get32(t + 4);
  ack = Get32(t + 8);
  flags = t[13];
  window = Get16(t + 14);
  // The payload begins after both headers' own lengths and ends at the IP total, so bytes of pkt
  // past that total are ignored.
  payload = pkt.substr(static_cast<size_t>(ihl + off), static_cast<size_t>(total - ihl - off));
  return true;
}

Line::Line(const tPppTimes& times) {
  EXPECT_FALSE(pty.name.empty()) << "no pseudo-terminal";
  port.SetDevName(reinterpret_cast<const unsigned char*>(pty.name.data()),
                  static_cast<int>(pty.name.size()));
  EXPECT_TRUE(port.init("115200,8,N,1", -1));
  ep.reset(new PppEndpoint(port, times));
  ep->ppp.online = 1;
}

void Line::Write(const std::string& bytes) {
  // Measured against what the port already holds, so bytes left from earlier writes do not count
  // toward this one.
  const size_t before = port.maybeget();
  ASSERT_TRUE(pty.Send(bytes));
  // The pty hands written bytes to the other side a moment later.
  const auto start = std::chrono::steady_clock::now();
  while (port.maybeget() < before + bytes.size() && chantest::MsSince(start) < 5000) usleep(200);
  // After the 5 s wait, a shortfall fails the test instead of hanging it.
  ASSERT_EQ(port.maybeget(), before + bytes.size());
}

void Line::Cycle() {
  int n = 0;
  do {
    // Runs at least once even with nothing waiting; the 1000-cycle bound ends the loop if bytes
    // keep arriving.
    ep->waitForPppFrame();
  } while (port.maybeget() > 0 && ++n < 1000);
}

std::string Line::Read(int quiet_ms) {
  std::string got;
  for (;;) {
    pollfd p{pty.master, POLLIN, 0};
    // A quiet spell of quiet_ms, or a poll error, ends the read; each chunk that arrives starts
    // the wait again.
    if (::poll(&p, 1, quiet_ms) <= 0) break;
    char buf[8192];
    const ssize_t r = ::read(pty.master, buf, sizeof buf);
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  return got;
}

std::vector<std::pair<uint16_t, std::string>> Line::Frames(int quiet_ms) {
  std::vector<std::pair<uint16_t, std::string>> out;
  const std::string line = Read(quiet_ms);
  std::string body;
  bool esc = false;
  for (unsigned char c : line) {
    if (c == kFlag) {
      // At least address, control, two protocol and two FCS bytes; a shorter stretch, such as the
      // empty one between two adjacent flags, is dropped without counting as bad.
      if (body.size() >= 6) {
        const unsigned char* b = reinterpret_cast<const unsigned char*>(body.data());
        // Run over body and received FCS together, an intact frame gives kFcsGood; info is the
        // body minus 4 header and 2 FCS bytes, so an 8-byte body gives 2 bytes.
        if (FcsRun(kFcsInit, b, static_cast<int>(body.size())) == kFcsGood)
          out.emplace_back(Get16(b + 2), body.substr(4, body.size() - 6));
        else
          ++bad_frames;
      }
      body.clear();
      esc = false;
    } else if (c == kEsc) {
      esc = true;
    } else {
      // An escaped byte is restored by XOR with kEscXor; a flag still cuts the frame even right
      // after an escape.
      body += static_cast<char>(esc ? c ^ kEscXor : c);
      esc = false;
    }
  }
  return out;
}

std::vector<Segment> Line::Segments(int quiet_ms) {
  std::vector<Segment> out;
  for (const auto& f : Frames(quiet_ms)) {
    Segment s;
    // Frames of other protocols, and IP packets that fail Parse, are skipped without notice.
    if (f.first == kProtoIp && s.Parse(f.second)) out.push_back(s);
  }
  return out;
}

}  // namespace ppptest

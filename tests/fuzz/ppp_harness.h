// The PPP targets' surroundings: an endpoint whose cycles the target runs itself, a serial port
// that keeps and checks every frame the endpoint sends, hosts that the relay dials (fed with
// bytes from the input), and the proxy's own PPP channel. Events read from the input drive the
// hosts and the session's side; the target drives the terminal's side.
//
// What is checked, after every step:
// - every frame sent is sound: flags, FCS, address and control; an IPv4 packet has a sound
//   header and a length that fits the frame; TCP and ICMP check sums are right;
// - every byte read from a host goes to the terminal at once, in one data segment from that
//   host's address and port, and the data segments of one connection carry contiguous sequence
//   numbers; the own channel's data reaches the terminal in the order the session wrote it;
// - a relayed connection that ends (the host closed, a read or write failed, the terminal
//   closed, the stop) is told to the terminal in the same step by a FIN carrying the
//   connection's next sequence number or an RST carrying one the terminal can still expect
//   (not before the first byte sent, not past the next); only a connection that the terminal
//   reset itself in that step ends without a word back;
// - the stop closes each connection in use with one FIN per cycle, then sends the LCP
//   Terminate-Request, and leaves no connection behind.
//
// Host events (one byte e, then its arguments): e & 7 is the event, e >> 3 picks the host
// (among those dialled so far) or the sub-event:
//   0 nothing; 1 the host sends n + 1 bytes (n the next byte, the bytes after it);
//   2 the host closes; 3 its writes fail; 4 its next read fails; 5 dials are refused (again
//   accepted at the next 5); 6 the host sends (n + 1) * 64 bytes of a pattern;
//   7 the session: (e >> 3) & 3: 0 asks for its own connection to the terminal's port 4001,
//     1 writes n + 1 bytes to it, 2 reads what came, 3 stops the endpoint ((e >> 5) & 1:
//     0 by the cycles, 1 at once as a stop whose thread did not end).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "input_reader.h"
#include "units/chan/rs232chan.h"
#include "units/ppp/ppp.h"
#include "units/ppp/pppchan.h"
#include "units/ppp/pppwire.h"

namespace fuzzing {

class PppHarness;

// One host the relay dialled. The record outlives its channel (which the relay owns).
struct HostRec {
  std::string key;  // "a.b.c.d:port" as dialled
  std::deque<char> in;
  bool closed = false;
  bool writeFail = false;
  bool readFail = false;
  bool seqKnown = false;  // a data segment has gone out: nextSeq is the connection's
  uint32_t firstSeq = 0;  // the sequence number of its first data byte
  uint32_t nextSeq = 0;
  std::string toHost;  // what the relay wrote
};

class HostChannel : public IChannel {
 public:
  HostChannel(PppHarness& h, HostRec& r) : oH(h), oR(r) { bInit = true; }
  ~HostChannel() override;
  bool ioctl(E_CMD, void*) override { return true; }
  bool clear() override { return true; }
  size_t get(char* buf, size_t len) override;
  bool put(const char* buf, size_t len) override {
    if (oR.writeFail) return false;
    oR.toHost.append(buf, len);
    return true;
  }
  size_t maybeget() override {
    if (oR.readFail) return oR.in.empty() ? 1 : oR.in.size();
    return oR.in.size();
  }
  E_IN waitin(long) override {
    if (!oR.in.empty() || oR.readFail) return IN_READY;
    return oR.closed ? IN_GONE : IN_NONE;
  }

 private:
  PppHarness& oH;
  HostRec& oR;
};

// The endpoint's serial port: nothing is opened, every frame sent is checked.
class CapturePort : public CRs232 {
 public:
  explicit CapturePort(PppHarness& h) : oH(h) {}
  bool put(const char* buf, size_t len) override;

 private:
  PppHarness& oH;
};

class PppHarness {
 public:
  PppHarness() {
    Current() = this;
    ep.ppp.proxy.pfDial = &PppHarness::Dial;
    ep.ppp.online = 1;
  }
  ~PppHarness() { Current() = nullptr; }
  PppHarness(const PppHarness&) = delete;
  PppHarness& operator=(const PppHarness&) = delete;

  // One decoded frame (FCS bytes included) from the terminal, then a cycle.
  void Frame(const uint8_t* f, size_t n) {
    if (n > sizeof ep.ppp.pkt.buf) n = sizeof ep.ppp.pkt.buf;
    TerminalFrame(f, n, false);
    std::memcpy(ep.ppp.pkt.buf, f, n);
    ep.ppp.pkt.len = static_cast<int>(n);
    ep.determinePacketType();
    ep.CycleSend(false);
    EndStep();
  }

  // Line bytes from the terminal (the caller puts them into the endpoint's ring): their
  // frames are found as the endpoint finds them, so that a connection the terminal resets is
  // known. Frames the endpoint drops unread (an LCP reset clears its ring) only make the
  // check more lenient.
  void LineBytes(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      uint8_t c = p[i];
      if (c == pppwire::kFlag) {
        if (!vLine.empty()) TerminalFrame(vLine.data(), vLine.size(), true);
        vLine.clear();
        fLineEsc = false;
      } else if (c == pppwire::kEsc) {
        fLineEsc = true;
      } else {
        if (fLineEsc) c ^= pppwire::kEscXor;
        fLineEsc = false;
        vLine.push_back(c);
      }
    }
  }

  // Applies one event (see the top of the file); the caller runs the cycle.
  void Event(EventReader& r) {
    const int e = r.Byte();
    const int op = e & 7;
    const int k = e >> 3;
    HostRec* h = vHosts.empty() ? nullptr : vHosts[static_cast<size_t>(k) % vHosts.size()].get();
    switch (op) {
      case 1: {
        const std::string s = r.Bytes(static_cast<size_t>(r.Byte()) + 1);
        if (h != nullptr) h->in.insert(h->in.end(), s.begin(), s.end());
        break;
      }
      case 2:
        if (h != nullptr) h->closed = true;
        break;
      case 3:
        if (h != nullptr) h->writeFail = true;
        break;
      case 4:
        if (h != nullptr) h->readFail = true;
        break;
      case 5:
        fRefuse = !fRefuse;
        break;
      case 6: {
        const int m = r.Byte();
        if (h != nullptr)
          for (int i = 0; i < (m + 1) * 64; ++i) h->in.push_back(static_cast<char>(i * 7 + m));
        break;
      }
      case 7:
        Session(k, r);
        break;
      default:
        break;
    }
  }

  // An idle cycle after an event.
  void Cycle() {
    ep.CycleSend(true);
    EndStep();
  }

  // The normal stop: one FIN per connection in use, one per cycle, then the Terminate-Request.
  void FinalStop() {
    int inUse = 0;
    for (const PSlot& s : ep.ppp.proxy.Packet.Slot) inUse += s.fProc ? 1 : 0;
    const size_t from = vSent.size();
    ep.ppp.DoEnd = 1;
    for (int i = 0; i < inUse + 2; ++i) {
      ep.CycleSend(true);
      EndStep();
    }
    if (ep.ppp.DoEnd != 3) Fail("the stop did not end");
    for (const PSlot& s : ep.ppp.proxy.Packet.Slot)
      if (s.fProc) Fail("a connection outlived the stop");
    const size_t sent = vSent.size() - from;
    if (sent != static_cast<size_t>(inUse) + 1) Fail("the stop sent other frames");
    for (size_t i = from; i + 1 < vSent.size(); ++i)
      if (vSent[i].proto != pppwire::kProtoIp || (vSent[i].flags & pppwire::kFin) == 0)
        Fail("the stop sent no FIN");
    if (vSent.back().proto != pppwire::kProtoLcp || vSent.back().code != 5)
      Fail("the stop sent no Terminate-Request");
  }

  // What every step leaves behind: nothing read from a host and not forwarded, no connection
  // ended without a word to the terminal.
  void EndStep() {
    if (poPending != nullptr) Fail("bytes read from a host were not forwarded");
    for (const std::string& key : vTerminalResets)
      for (auto it = vClosed.begin(); it != vClosed.end();)
        it = (*it)->key == key ? vClosed.erase(it) : it + 1;
    vTerminalResets.clear();
    if (!vClosed.empty()) Fail("a connection ended without a FIN or RST");
  }

  // The port's side.
  void Sent(const unsigned char* b, size_t n);
  // The channels' side.
  void Read(HostRec& r, const char* buf, size_t n) {
    if (poPending != nullptr) Fail("two host reads in one step");
    poPending = &r;
    sPending.assign(buf, n);
  }
  void Gone(HostRec& r) { vClosed.push_back(&r); }

  [[noreturn]] static void Fail(const char* why) {
    std::fprintf(stderr, "ppp harness: %s\n", why);
    std::abort();
  }

 private:
  struct SentFrame {
    uint16_t proto = 0;
    int code = 0;    // LCP and IPCP
    int flags = 0;   // TCP
  };

  static PppHarness*& Current() {
    static PppHarness* p = nullptr;
    return p;
  }

  static IChannel* Dial(const char* pcAddr, int iPort, long) {
    PppHarness* h = Current();
    if (h == nullptr || h->fRefuse) return nullptr;
    h->vHosts.push_back(std::unique_ptr<HostRec>(new HostRec()));
    HostRec& r = *h->vHosts.back();
    r.key = std::string(pcAddr) + ":" + std::to_string(iPort);
    return new HostChannel(*h, r);
  }

  void Session(int k, EventReader& r) {
    switch (k & 3) {
      case 0:
        if (!poOwn) {
          poOwn.reset(new IpViaPpp());
          poOwn->init("0.0.0.0", 4001, 0, false);
        }
        break;
      case 1: {
        const std::string s = r.Bytes(static_cast<size_t>(r.Byte()) + 1);
        if (poOwn) {
          poOwn->put(s.data(), s.size());
          sOwnPut += s;
        }
        break;
      }
      case 2:
        if (poOwn) {
          char buf[512];
          for (;;) {
            const size_t got = poOwn->get(buf, sizeof buf);
            if (got == IChannel::kFail || got == 0) break;
            if (got > sizeof buf) Fail("the own channel gave more than asked");
          }
        }
        break;
      default:
        if (((k >> 2) & 1) == 0) {
          ep.ppp.DoEnd = 1;
        } else {
          ep.Stop();
          EndStep();
        }
        break;
    }
  }

  // Checks a data segment the endpoint sent: from the host just read, or from the own channel.
  void DataSegment(const std::string& key, uint32_t seq, const unsigned char* payload, size_t n) {
    const std::string bytes(reinterpret_cast<const char*>(payload), n);
    if (poPending != nullptr) {
      HostRec& r = *poPending;
      if (key != r.key) Fail("host data sent from another address");
      if (bytes != sPending) Fail("host data changed on its way");
      if (r.seqKnown && seq != r.nextSeq) Fail("host data out of sequence");
      if (!r.seqKnown) r.firstSeq = seq;
      r.seqKnown = true;
      r.nextSeq = seq + static_cast<uint32_t>(n);
      poPending = nullptr;
      return;
    }
    sOwnSent += bytes;
    if (sOwnSent.size() > sOwnPut.size() || sOwnPut.compare(0, sOwnSent.size(), sOwnSent) != 0)
      Fail("data the session did not write");
  }

  // A FIN or RST: ends the report of a connection that went in this step.
  void Ending(const std::string& key, uint32_t seq, bool fRst) {
    for (auto it = vClosed.begin(); it != vClosed.end(); ++it) {
      if ((*it)->key != key) continue;
      const HostRec& r = **it;
      if (r.seqKnown) {
        const bool inRange = fRst ? seq - r.firstSeq <= r.nextSeq - r.firstSeq
                                  : seq == r.nextSeq;
        if (!inRange) Fail("FIN or RST out of sequence");
      }
      vClosed.erase(it);
      return;
    }
  }

  // A frame of the terminal's, FCS included (checked where the endpoint checks it, on the
  // line): an RST it sends ends that connection.
  void TerminalFrame(const uint8_t* f, size_t n, bool fCheckFcs) {
    using namespace pppwire;
    if (n < static_cast<size_t>(kIpOfs + 40 + kFcsLen)) return;
    if (fCheckFcs && FcsRun(kFcsInit, f, static_cast<int>(n)) != kFcsGood) return;
    if (f[0] != 0xFF || f[1] != 0x03 || Get16(f + 2) != kProtoIp) return;
    const uint8_t* ip = f + kIpOfs;
    const size_t H = static_cast<size_t>(ip[0] & 0x0F) * 4;
    if (ip[9] != 6 || H < 20 || kIpOfs + H + 20 + kFcsLen > n) return;
    const uint8_t* t = ip + H;
    if ((t[13] & kRst) == 0) return;
    char key[32];
    std::snprintf(key, sizeof key, "%u.%u.%u.%u:%u", ip[16], ip[17], ip[18], ip[19],
                  static_cast<unsigned>(Get16(t + 2)));
    vTerminalResets.push_back(key);
  }

  std::vector<std::unique_ptr<HostRec>> vHosts;
  std::vector<HostRec*> vClosed;  // ended in this step, not yet told to the terminal
  std::vector<std::string> vTerminalResets;  // connections the terminal reset in this step
  std::vector<uint8_t> vLine;                // the terminal's frame being collected
  bool fLineEsc = false;
  HostRec* poPending = nullptr;   // read in this step, not yet forwarded
  std::string sPending;
  bool fRefuse = false;
  std::unique_ptr<IpViaPpp> poOwn;
  std::string sOwnPut, sOwnSent;
  std::vector<SentFrame> vSent;
  CapturePort port{*this};
  // Waits the tests need not sit out; the link is usable at once after IPCP, and data left
  // unacknowledged never times out (the clock must not decide what a run does).
  static tPppTimes Times() {
    tPppTimes t;
    t.msClear = 0;
    t.msLinkSettle = -1;
    t.msStopWait = 0;
    t.msHost = 0;
    t.msUnacked = 0;
    t.msProbe = 0;
    return t;
  }

 public:
  PppEndpoint ep{port, Times()};
};

inline HostChannel::~HostChannel() { oH.Gone(oR); }

inline size_t HostChannel::get(char* buf, size_t len) {
  if (oR.readFail) {
    oR.readFail = false;
    oR.closed = true;
    oR.in.clear();
    return countin(-1);
  }
  size_t n = len < oR.in.size() ? len : oR.in.size();
  if (n == 0) return oR.closed ? countin(-1) : 0;
  for (size_t i = 0; i < n; ++i) buf[i] = oR.in[i];
  oR.in.erase(oR.in.begin(), oR.in.begin() + static_cast<std::ptrdiff_t>(n));
  oH.Read(oR, buf, n);
  return countin(static_cast<int>(n));
}

inline bool CapturePort::put(const char* buf, size_t len) {
  oH.Sent(reinterpret_cast<const unsigned char*>(buf), len);
  return true;
}

inline void PppHarness::Sent(const unsigned char* b, size_t n) {
  using namespace pppwire;
  if (n < 2 || b[0] != kFlag || b[n - 1] != kFlag) Fail("frame without flags");
  std::vector<unsigned char> f;
  for (size_t i = 1; i + 1 < n; ++i) {
    unsigned char c = b[i];
    if (c == kFlag) Fail("flag inside a frame");
    if (c == kEsc) {
      if (i + 2 >= n) Fail("escape at the end of a frame");
      c = static_cast<unsigned char>(b[++i] ^ kEscXor);
    }
    f.push_back(c);
  }
  if (f.size() < static_cast<size_t>(kHeadLen + kFcsLen)) Fail("short frame");
  if (FcsRun(kFcsInit, f.data(), static_cast<int>(f.size())) != kFcsGood) Fail("bad FCS");
  if (f[0] != 0xFF || f[1] != 0x03) Fail("bad address or control");
  SentFrame s;
  s.proto = Get16(&f[2]);
  const size_t avail = f.size() - kHeadLen - kFcsLen;
  if (s.proto == kProtoLcp || s.proto == kProtoIpcp) {
    // Echoes keep the terminal's own length field; only the head must be there.
    if (avail < 4) Fail("LCP or IPCP packet without its head");
    s.code = f[4];
  } else if (s.proto == kProtoIp) {
    const unsigned char* ip = &f[kIpOfs];
    const size_t H = static_cast<size_t>(ip[0] & 0x0F) * 4;
    const size_t L = Get16(ip + 2);
    if ((ip[0] >> 4) != 4 || H < 20 || L < H || L > avail) Fail("IPv4 header or length");
    if (FoldSum(SumWords(0, ip, static_cast<int>(H))) != 0) Fail("IPv4 header check sum");
    const unsigned char* t = ip + H;
    const size_t TL = L - H;
    if (ip[9] == 6) {
      if (TL < 20 || L != avail) Fail("TCP length");
      unsigned char pseudo[12];
      std::memcpy(pseudo, ip + 12, 8);
      pseudo[8] = 0;
      pseudo[9] = 6;
      Put16(pseudo + 10, static_cast<uint16_t>(TL));
      if (FoldSum(SumWords(SumWords(0, pseudo, 12), t, static_cast<int>(TL))) != 0)
        Fail("TCP check sum");
      const size_t T = static_cast<size_t>(t[12] >> 4) * 4;
      if (T < 20 || T > TL) Fail("TCP data offset");
      s.flags = t[13];
      char key[32];
      std::snprintf(key, sizeof key, "%u.%u.%u.%u:%u", ip[12], ip[13], ip[14], ip[15],
                    static_cast<unsigned>(Get16(t)));
      if (TL > T) DataSegment(key, Get32(t + 4), t + T, TL - T);
      if ((s.flags & (kFin | kRst)) != 0) Ending(key, Get32(t + 4), (s.flags & kRst) != 0);
    } else if (ip[9] == 1) {
      if (TL < 8 || FoldSum(SumWords(0, t, static_cast<int>(TL))) != 0) Fail("ICMP check sum");
    } else {
      Fail("an IPv4 protocol the endpoint never sends");
    }
  } else {
    Fail("a protocol the endpoint never sends");
  }
  vSent.push_back(s);
}

}  // namespace fuzzing

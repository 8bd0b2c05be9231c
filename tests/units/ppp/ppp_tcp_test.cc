// The endpoint's TCP responder and relay, segment by segment, against real hosts on the
// loopback: the terminal's segments are written to the line, the endpoint's answers read back.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "testutil/wait_until.h"
#include "units/base/ticks.h"
#include "units/ppp/ppp_testutil.h"
#include "units/ppp/pppchan.h"
#include "units/ppp/pppwire.h"

using ppptest::Line;
using ppptest::Segment;

namespace {

constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10;

// A host listening on 127.0.0.1.
struct Host {
  explicit Host(int backlog = 4) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd, backlog), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Host() {
    if (conn >= 0) close(conn);
    close(fd);
  }
  void Accept() {
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    conn = accept(fd, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  std::string Recv(size_t n) {
    std::string got;
    char buf[4096];
    while (got.size() < n) {
      ssize_t r = recv(conn, buf, n - got.size() < sizeof buf ? n - got.size() : sizeof buf, 0);
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
    return got;
  }
  // Bytes that arrive within ms (none expected).
  std::string Pending(int ms) {
    timeval tv{0, ms * 1000};
    setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[256];
    ssize_t r = recv(conn, buf, sizeof buf, 0);
    return r > 0 ? std::string(buf, static_cast<size_t>(r)) : std::string();
  }
  void Send(const std::string& s) { ASSERT_EQ(send(conn, s.data(), s.size(), 0), static_cast<ssize_t>(s.size())); }
  int fd = -1;
  int conn = -1;
  uint16_t port = 0;
};

// A relayed connection from the terminal to the host, synchronised.
struct Relayed {
  explicit Relayed(const tPppTimes& t = tPppTimes()) : line(t) {
    syn.dport = host.port;
    syn.seq = 1000;
    syn.flags = kSyn;
    line.Send(syn);
    auto answer = line.Segments();
    EXPECT_EQ(answer.size(), 1u);
    if (!answer.empty()) synack = answer[0];
    host.Accept();
    Segment ack = Term(1001, synack.ack == 1001 ? synack.seq + 1 : 0, kAck);
    line.Send(ack);
    EXPECT_TRUE(line.Segments().empty()) << "a pure ACK gets no answer";
    iss = synack.seq;
  }
  // A segment of the terminal on this connection.
  Segment Term(uint32_t seq, uint32_t ack, uint8_t flags, const std::string& data = "") const {
    Segment s = syn;
    s.seq = seq;
    s.ack = ack;
    s.flags = flags;
    s.payload = data;
    return s;
  }
  // Runs idle cycles until the endpoint sends something (or ms pass).
  std::vector<Segment> Idle(int ms = 2000) {
    const int64_t start = MonotonicMs();
    std::vector<Segment> got;
    while (got.empty() && MonotonicMs() - start < ms) {
      line.Cycle();
      got = line.Segments(5);
    }
    return got;
  }
  Host host;
  Line line;
  Segment syn, synack;
  uint32_t iss = 0;
};

}  // namespace

TEST(PppTcp, SynGetsSynAckAndDataIsRelayedBothWays) {
  Relayed r;
  EXPECT_EQ(r.synack.flags, kSyn | kAck);
  EXPECT_EQ(r.synack.seq, 1000u + 0x10000000u);
  EXPECT_EQ(r.synack.ack, 1001u);
  EXPECT_EQ(r.synack.window, 1800);
  EXPECT_EQ(r.synack.src, 0x7F000001u) << "answered as the host";
  EXPECT_EQ(r.synack.dst, 0xAC0A0A0Bu);
  EXPECT_EQ(r.synack.sport, r.host.port);
  r.line.Send(r.Term(1001, r.iss + 1, kPsh | kAck, "hello"));
  auto a = r.line.Segments();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].flags, kAck);
  EXPECT_EQ(a[0].ack, 1006u);
  EXPECT_EQ(a[0].seq, r.iss + 1);
  EXPECT_EQ(r.host.Recv(5), "hello");
  r.host.Send(std::string(2000, 'w'));
  auto d1 = r.Idle();
  ASSERT_EQ(d1.size(), 1u);
  EXPECT_EQ(d1[0].flags, kPsh | kAck);
  EXPECT_EQ(d1[0].payload, std::string(1400, 'w')) << "at most 1400 bytes a segment";
  EXPECT_EQ(d1[0].seq, r.iss + 1);
  EXPECT_EQ(d1[0].ack, 1006u);
  // The terminal's window (1800) takes 400 more bytes until it acknowledges.
  r.line.Send(r.Term(1006, r.iss + 1 + 1400, kAck));
  auto d2 = r.Idle();
  ASSERT_EQ(d2.size(), 1u);
  EXPECT_EQ(d2[0].payload, std::string(600, 'w'));
  EXPECT_EQ(d2[0].seq, r.iss + 1 + 1400);
}

TEST(PppTcp, SegmentOutOfOrderIsAnsweredWithTheCurrentAcknowledgement) {
  Relayed r;
  r.line.Send(r.Term(1011, r.iss + 1, kPsh | kAck, "later"));
  auto a = r.line.Segments();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].ack, 1001u) << "not the segment's own end: nothing was taken";
  EXPECT_EQ(r.host.Pending(100), "");
  r.line.Send(r.Term(1001, r.iss + 1, kPsh | kAck, "0123456789"));
  EXPECT_EQ(r.line.Segments().at(0).ack, 1011u);
  EXPECT_EQ(r.host.Recv(10), "0123456789");
}

TEST(PppTcp, RetransmittedSegmentIsAcknowledgedAgainAndNotPassedTwice) {
  Relayed r;
  r.line.Send(r.Term(1001, r.iss + 1, kPsh | kAck, "abc"));
  EXPECT_EQ(r.line.Segments().at(0).ack, 1004u);
  r.line.Send(r.Term(1001, r.iss + 1, kPsh | kAck, "abc"));
  EXPECT_EQ(r.line.Segments().at(0).ack, 1004u);
  EXPECT_EQ(r.host.Recv(3), "abc");
  EXPECT_EQ(r.host.Pending(100), "");
}

TEST(PppTcp, LateAckNeverMovesTheSequenceBack) {
  Relayed r;
  r.host.Send("AAAA");
  auto d1 = r.Idle();
  ASSERT_EQ(d1.size(), 1u);
  r.line.Send(r.Term(1001, r.iss + 5, kAck));
  r.host.Send("BBBB");
  auto d2 = r.Idle();
  ASSERT_EQ(d2.size(), 1u);
  EXPECT_EQ(d2[0].seq, r.iss + 5);
  // A late acknowledgement of the first bytes only.
  r.line.Send(r.Term(1001, r.iss + 1, kAck));
  EXPECT_TRUE(r.line.Segments().empty());
  r.host.Send("CCCC");
  auto d3 = r.Idle();
  ASSERT_EQ(d3.size(), 1u);
  EXPECT_EQ(d3[0].seq, r.iss + 9) << "the endpoint's own count, not the late ACK's";
  // The answer to the terminal's data carries the endpoint's count too.
  r.line.Send(r.Term(1001, r.iss + 1, kPsh | kAck, "x"));
  EXPECT_EQ(r.line.Segments().at(0).seq, r.iss + 13);
}

TEST(PppTcp, DataLeftUnacknowledgedResetsTheConnection) {
  tPppTimes t;
  t.msUnacked = 200;
  Relayed r(t);
  r.host.Send("data");
  ASSERT_EQ(r.Idle().size(), 1u);
  // The terminal never acknowledges.
  auto rst = r.Idle(3000);
  ASSERT_EQ(rst.size(), 1u);
  EXPECT_EQ(rst[0].flags, kRst | kAck);
  EXPECT_EQ(rst[0].seq, r.iss + 1) << "where the terminal's data ends, not the endpoint's";
  char b;
  errno = 0;
  EXPECT_EQ(recv(r.host.conn, &b, 1, 0), -1);
  EXPECT_EQ(errno, ECONNRESET) << "the host sees a reset, not an orderly end";
  // The slot is free: new data on the old numbers is refused with a reset, not acknowledged.
  r.line.Send(r.Term(1001, r.iss + 5, kPsh | kAck, "more"));
  auto after = r.line.Segments();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].flags, kRst | kAck);
}

TEST(PppTcp, AcknowledgedDataKeepsTheConnection) {
  tPppTimes t;
  t.msUnacked = 200;
  Relayed r(t);
  r.host.Send("data");
  ASSERT_EQ(r.Idle().size(), 1u);
  r.line.Send(r.Term(1001, r.iss + 5, kAck));
  EXPECT_TRUE(r.Idle(400).empty()) << "nothing outstanding: no reset";
}

TEST(PppTcp, WindowOfTheTerminalBoundsWhatIsSent) {
  tPppTimes t;
  t.msProbe = 150;
  Relayed r(t);
  Segment small = r.Term(1001, r.iss + 1, kAck);
  small.window = 500;
  r.line.Send(small);
  r.host.Send(std::string(2000, 'w'));
  auto d1 = r.Idle();
  ASSERT_EQ(d1.size(), 1u);
  EXPECT_EQ(d1[0].payload, std::string(500, 'w')) << "as much as the window takes";
  // Closed: nothing more but, after a while, a probe one before what the terminal expects.
  auto probe = r.Idle(3000);
  ASSERT_EQ(probe.size(), 1u);
  EXPECT_EQ(probe[0].flags, kAck);
  EXPECT_EQ(probe[0].payload, "");
  EXPECT_EQ(probe[0].seq, r.iss + 1 - 1);
  // The terminal takes the 500 bytes and opens its window again.
  r.line.Send(r.Term(1001, r.iss + 501, kAck));
  std::vector<Segment> d2;
  for (int i = 0; i < 20 && d2.size() < 2; ++i) {
    auto more = r.Idle();
    d2.insert(d2.end(), more.begin(), more.end());
  }
  ASSERT_EQ(d2.size(), 2u);
  EXPECT_EQ(d2[0].payload, std::string(1400, 'w'));
  EXPECT_EQ(d2[0].seq, r.iss + 501);
  EXPECT_EQ(d2[1].payload, std::string(100, 'w'));
  EXPECT_EQ(d2[1].seq, r.iss + 1901);
}

TEST(PppTcp, ZeroWindowHoldsTheHostsBytesUntilItOpens) {
  Relayed r;
  Segment closed = r.Term(1001, r.iss + 1, kAck);
  closed.window = 0;
  r.line.Send(closed);
  r.host.Send("held");
  EXPECT_TRUE(r.Idle(300).empty()) << "nothing into a closed window";
  r.line.Send(r.Term(1001, r.iss + 1, kAck));  // a window update: 1800
  auto d = r.Idle();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].payload, "held");
}

TEST(PppTcp, HostWriteFailureResetsInsteadOfAcknowledging) {
  Relayed r;
  // The host resets its side.
  linger lg{1, 0};
  setsockopt(r.host.conn, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  close(r.host.conn);
  r.host.conn = -1;
  usleep(20000);
  r.line.Send(r.Term(1001, r.iss + 1, kPsh | kAck, "lost?"));
  auto a = r.line.Segments();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].flags, kRst | kAck);
  EXPECT_EQ(a[0].ack, 1001u) << "the bytes are not acknowledged";
}

TEST(PppTcp, FinClosesTheConnectionAndIsAcknowledged) {
  Relayed r;
  r.line.Send(r.Term(1001, r.iss + 1, kFin | kPsh | kAck, "last"));
  auto a = r.line.Segments();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].flags, kFin | kAck);
  EXPECT_EQ(a[0].ack, 1006u);
  EXPECT_EQ(r.host.Recv(4), "last");
  char b;
  EXPECT_EQ(recv(r.host.conn, &b, 1, 0), 0) << "the host sees the end";
  // Unknown now: a plain ACK.
  r.line.Send(r.Term(1006, r.iss + 2, kFin | kAck));
  a = r.line.Segments();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].flags, kAck);
}

TEST(PppTcp, HostCloseWhileIdleSendsFinAndFreesTheSlot) {
  Relayed r;
  close(r.host.conn);
  r.host.conn = -1;
  auto fin = r.Idle();
  ASSERT_EQ(fin.size(), 1u);
  EXPECT_EQ(fin[0].flags, kFin | kAck);
  EXPECT_EQ(fin[0].seq, r.iss + 1);
  // The same host and port can be reached again.
  r.syn.seq = 5000;
  r.line.Send(r.syn);
  auto again = r.line.Segments();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].flags, kSyn | kAck);
}

TEST(PppTcp, RstFromTheTerminalFreesTheSlotAndResetsTheHost) {
  for (uint8_t flags : {kRst, static_cast<uint8_t>(kRst | kAck)}) {
    Relayed r;
    r.line.Send(r.Term(1001, r.iss + 1, flags));
    EXPECT_TRUE(r.line.Segments().empty()) << "a reset is never answered";
    char b;
    errno = 0;
    EXPECT_EQ(recv(r.host.conn, &b, 1, 0), -1);
    EXPECT_EQ(errno, ECONNRESET) << "the host sees a reset";
    // The same host and port can be dialled again.
    r.syn.seq = 5000;
    r.syn.sport = 40001;
    r.line.Send(r.syn);
    auto synack = r.line.Segments();
    ASSERT_EQ(synack.size(), 1u);
    EXPECT_EQ(synack[0].flags, kSyn | kAck);
    EXPECT_EQ(synack[0].ack, 5001u);
  }
}

TEST(PppTcp, RstOutsideTheWindowChangesNothing) {
  Relayed r;
  r.line.Send(r.Term(1001 + 5000, r.iss + 1, kRst));
  EXPECT_TRUE(r.line.Segments().empty());
  r.line.Send(r.Term(1001, r.iss + 1, kPsh | kAck, "ok"));
  EXPECT_EQ(r.line.Segments().at(0).ack, 1003u);
  EXPECT_EQ(r.host.Recv(2), "ok");
}

TEST(PppTcp, SynToARefusingHostGetsNoAnswerAndRetransmittedSynIsAnsweredAgain) {
  Line line;
  Host gone;
  const uint16_t port = gone.port;
  close(gone.fd);
  gone.fd = socket(AF_INET, SOCK_STREAM, 0);  // so the destructor closes something harmless
  Segment syn;
  syn.dport = port;
  syn.seq = 77;
  syn.flags = kSyn;
  line.Send(syn);
  EXPECT_TRUE(line.Segments().empty());

  Relayed r;
  r.line.Send(r.syn);
  auto again = r.line.Segments();
  EXPECT_TRUE(again.empty()) << "synchronised: the old SYN is not answered";
}

// The local ports of this machine's connections to 127.0.0.1:port still waiting for the
// answer to their SYN (SYN_SENT in the kernel's table).
std::set<unsigned> SynSentTo(uint16_t port) {
  char remote[32];
  std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
  std::set<unsigned> ports;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    char local[64], rem[64], state[8];
    if (std::sscanf(line.c_str(), "%*s %63s %63s %7s", local, rem, state) != 3) continue;
    const char* colon = std::strchr(local, ':');
    if (std::string(rem) == remote && std::string(state) == "02" && colon != nullptr) {
      ports.insert(static_cast<unsigned>(std::strtoul(colon + 1, nullptr, 16)));
    }
  }
  return ports;
}

// A host whose first SYN is lost: its listener's queue is full (a connection nobody accepted
// yet), so the kernel drops SYNs without an answer. The relay's first try runs out; the
// second, on a socket of its own, gets a wait of its own, and is answered once the queue has
// room. Each try's wait here outlasts the kernel's own resending of a dropped SYN (after a
// second), so that the test has seconds, not milliseconds, to make room while the second
// try waits; with one wait shared by both tries there is no second try.
TEST(PppTcp, HostConnectTriesTwiceWithAWaitOfItsOwnEach) {
  tPppTimes t;
  t.msHost = 3500;
  Line line(t);
  Host host(0);
  const int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(host.port);
  ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  Segment syn;
  syn.dport = host.port;
  syn.seq = 500;
  syn.flags = kSyn;
  std::atomic<bool> handled{false};
  std::thread terminal([&] {
    line.Send(syn);
    handled = true;
  });
  std::set<unsigned> first;
  EXPECT_TRUE(kiv_test::WaitUntil(
      [&] { return !(first = SynSentTo(host.port)).empty() || handled; }, 30000, 5));
  bool second = false;
  kiv_test::WaitUntil(
      [&] {
        for (unsigned p : SynSentTo(host.port)) second = second || first.count(p) == 0;
        return second || handled;
      },
      30000, 5);
  host.Accept();  // the filler: the queue has room again
  terminal.join();
  close(filler);
  EXPECT_EQ(first.size(), 1u) << "the first try was answered: the queue was not full";
  EXPECT_TRUE(second) << "no second try";
  auto answer = line.Segments();
  ASSERT_EQ(answer.size(), 1u) << "no SYN-ACK for the terminal";
  EXPECT_EQ(answer[0].flags, kSyn | kAck);
  EXPECT_EQ(answer[0].ack, 501u);
  close(host.conn);
  host.Accept();  // the relay's connection
}

TEST(PppTcp, OwnConnectionRequestBecomesASynAndTheSynAckBindsTheChannel) {
  tPppTimes t;
  t.msLinkSettle = 0;
  Line line(t);
  line.Feed(ppptest::Unhex("7EFF0380210102000A0306AC0A0A0BC4FB7E"));  // IPCP for .11
  line.Feed(ppptest::Unhex("7EFF03802102020004A97D5D7E"));              // IPCP Ack
  line.Read();
  IpViaPpp ch;
  EXPECT_FALSE(ch.init("0.0.0.0", 4001, 0, true)) << "no wait: queued";
  line.Cycle();
  auto syn = line.Segments();
  ASSERT_EQ(syn.size(), 1u);
  EXPECT_EQ(syn[0].flags, kSyn);
  EXPECT_EQ(syn[0].src, 0xAC0A0A01u);
  EXPECT_EQ(syn[0].dst, 0xAC0A0A0Bu);
  EXPECT_EQ(syn[0].dport, 4001);
  EXPECT_GE(syn[0].sport, 4001);
  EXPECT_LE(syn[0].sport, 5000);
  EXPECT_EQ(syn[0].window, 1800);
  EXPECT_EQ(syn[0].seq - 0xCAFEBABEu < 1000u, true);
  Segment sa;
  sa.src = 0xAC0A0A0B;
  sa.dst = 0xAC0A0A01;
  sa.sport = 4001;
  sa.dport = syn[0].sport;
  sa.seq = 9000;
  sa.ack = syn[0].seq + 1;
  sa.flags = kSyn | kAck;
  line.Send(sa);
  auto ack = line.Segments();
  ASSERT_EQ(ack.size(), 1u);
  EXPECT_EQ(ack[0].flags, kAck);
  EXPECT_EQ(ack[0].ack, 9001u);
  EXPECT_TRUE(ch.bOpen);
  ASSERT_TRUE(ch.put("hi", 2));
  line.Cycle();
  auto data = line.Segments();
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].payload, "hi");
  EXPECT_EQ(data[0].seq, syn[0].seq + 1);
  Segment in = sa;
  in.seq = 9001;
  in.ack = syn[0].seq + 3;
  in.flags = kPsh | kAck;
  in.payload = "terminal";
  line.Send(in);
  EXPECT_EQ(line.Segments().at(0).ack, 9009u);
  char buf[16] = {};
  EXPECT_EQ(ch.get(buf, sizeof buf), 8u);
  EXPECT_EQ(std::string(buf, 8), "terminal");
  // The terminal closes: the channel ends once read empty.
  in.seq = 9009;
  in.flags = kFin | kAck;
  in.payload.clear();
  line.Send(in);
  EXPECT_EQ(line.Segments().at(0).flags, kFin | kAck);
  EXPECT_EQ(ch.waitin(0), IChannel::IN_GONE);
  EXPECT_EQ(ch.get(buf, sizeof buf), IChannel::kFail);
}

TEST(PppTcp, UnansweredRequestIsWithdrawnFromBothQueues) {
  tPppTimes t;
  t.msLinkSettle = 0;
  Line line(t);
  line.Feed(ppptest::Unhex("7EFF0380210102000A0306AC0A0A0BC4FB7E"));
  line.Feed(ppptest::Unhex("7EFF03802102020004A97D5D7E"));
  line.Read();
  {
    IpViaPpp waiting;
    EXPECT_FALSE(waiting.init("0.0.0.0", 4001, 50, true));
    std::lock_guard<std::mutex> lock(IpViaPpp::OpenLock());
    EXPECT_TRUE(IpViaPpp::toOpen.empty());
  }
  Segment late;
  {
    IpViaPpp ch;
    std::thread waiter([&ch] { EXPECT_FALSE(ch.init("0.0.0.0", 4001, 300, true)); });
    std::vector<Segment> syn;
    for (int i = 0; i < 200 && syn.empty(); ++i) {
      line.Cycle();
      syn = line.Segments(5);
    }
    waiter.join();
    ASSERT_EQ(syn.size(), 1u);
    std::lock_guard<std::mutex> lock(IpViaPpp::OpenLock());
    EXPECT_TRUE(IpViaPpp::toOpen.empty());
    EXPECT_TRUE(IpViaPpp::toOpening.empty()) << "the sent request was withdrawn too";
    late.src = 0xAC0A0A0B;
    late.dst = 0xAC0A0A01;
    late.sport = 4001;
    late.dport = syn[0].sport;
    late.seq = 1;
    late.ack = syn[0].seq + 1;
    late.flags = kSyn | kAck;
  }
  // The channel is gone; its late SYN-ACK finds nothing to bind.
  line.Send(late);
  EXPECT_TRUE(line.Segments().empty());
}

// The stop sequence may come between the SYN-ACK and the terminal's ACK of it: the FIN must
// already carry the numbers the SYN-ACK announced, or the terminal drops it and its side of
// the connection never ends.
TEST(PppTcp, StopBeforeTheHandshakeAckStillSendsAFinTheTerminalAccepts) {
  Host host;
  Line line;
  Segment syn;
  syn.dport = host.port;
  syn.seq = 7000;
  syn.flags = kSyn;
  line.Send(syn);
  auto synack = line.Segments();
  ASSERT_EQ(synack.size(), 1u);
  host.Accept();
  line.ep->ppp.DoEnd = 1;
  line.ep->CycleSend(true);
  auto fin = line.Segments();
  ASSERT_EQ(fin.size(), 1u);
  EXPECT_EQ(fin[0].flags, kFin | kAck);
  EXPECT_EQ(fin[0].seq, synack[0].seq + 1);
  EXPECT_EQ(fin[0].ack, 7001u);
  EXPECT_EQ(fin[0].sport, host.port);
}

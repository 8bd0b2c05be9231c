// The TCP socket and the TCP channel against real sockets on loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "units/chan/chan_testutil.h"
#include "units/chan/channel.h"
#include "units/chan/csocket.h"
#include "units/chan/tcpchan.h"
#include "units/chanfactory/chanfactory.h"

using chantest::MsSince;
using Clock = std::chrono::steady_clock;

namespace {

// A listening socket of the test on a port the system picked.
struct Listener {
  // The listening socket that the tests accept their peers from; a connection stays queued on it
  // until a test calls accept.
  CTcpSocket sock;
  int port = -1;
  // Port 0 lets the system pick a free port, which local_port then reads back. The 10 s time-out
  // (seconds, then milliseconds) bounds each accept, so a connection that never arrives fails the
  // test instead of hanging it.
  Listener() {
    EXPECT_TRUE(sock.listen(0, 8));
    EXPECT_TRUE(sock.local_port(port));
    sock.set_timeout(10, 0);
  }
  // The "host:port" text that a channel configuration takes as its address.
  std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
};

// A port where nothing listens (bound once, then released).
int ClosedPort() {
  // The socket is destroyed on return, which releases the port, so a later connect to it is
  // refused unless something else binds the port in the meantime.
  CTcpSocket s;
  int port = -1;
  EXPECT_TRUE(s.listen(0, 1));
  EXPECT_TRUE(s.local_port(port));
  return port;
}

// A host that never answers a connection request: a listener that never accepts and whose
// queue is full drops further requests, so a connect stays in progress until its wait ends.
struct SilentHost {
  CTcpSocket l;
  std::vector<CTcpSocket> fillers;
  int port = -1;
  // The listener gets a backlog of 0 and never accepts; the two fillers exist only to occupy its
  // queue.
  SilentHost() : fillers(2) {
    EXPECT_TRUE(l.listen(0, 0));
    EXPECT_TRUE(l.local_port(port));
    for (CTcpSocket& f : fillers) {
      f.set_timeout(0, 100);
      // Each filler tries once with a 100 ms wait and its result is ignored, because only the
      // queued requests matter.
      f.connectone("127.0.0.1", port, false);
    }
  }
};

// An IP channel set up to addr with the time-out text to.
IChannel* Connect(const std::string& addr, const std::string& to, tChanellCfg& cc) {
  // A failed init destroys the channel, and ChanellDestroy resets the pointer to nullptr (another
  // test checks this), so callers only need to test the result for nullptr. cc is the caller's, so
  // it outlives the channel.
  cc.oCT = eCTtcpip;
  cc.oInitS = addr;
  cc.oParamS = to;
  IChannel* ch = nullptr;
  EXPECT_TRUE(ChanellCreate(&ch, cc));
  if (!ChanellInit(ch, cc, nullptr)) ChanellDestroy(&ch);
  return ch;
}

}  // namespace

TEST(TcpChannel, ConnectsAndCarriesBytesBothWays) {
  Listener l;
  tChanellCfg cc;
  IChannel* ch = Connect(l.addr(), "5000", cc);
  ASSERT_NE(ch, nullptr);
  CTcpSocket peer;
  ASSERT_EQ(l.sock.accept(peer), 1);
  peer.set_timeout(5, 0);

  ASSERT_TRUE(ch->put("hello", 5));
  char buf[16] = {};
  ASSERT_EQ(peer.read(buf, sizeof buf), 5u);
  EXPECT_EQ(std::string(buf, 5), "hello");

  ASSERT_TRUE(peer.write("world!", 6));
  std::string got;
  // The six bytes may arrive in more than one piece, so reading goes on until all of them have
  // come; kFail ends the test instead.
  while (got.size() < 6) {
    size_t n = ch->get(buf, sizeof buf);
    ASSERT_NE(n, IChannel::kFail);
    got.append(buf, n);
  }
  EXPECT_EQ(got, "world!");
  // iCIn counts the bytes the channel has received: here only the six of "world!".
  EXPECT_EQ(ch->iCIn, 6u);
  long err = -1;
  EXPECT_TRUE(ch->ioctl(IChannel::GET_ERR_NET, &err));
  EXPECT_EQ(err, 0);
  ChanellDestroy(&ch);
  EXPECT_EQ(ch, nullptr);
}

TEST(TcpChannel, SetsNoDelayOnConnect) {
  Listener l;
  tChanellCfg cc;
  IChannel* ch = Connect(l.addr(), "5000", cc);
  ASSERT_NE(ch, nullptr);
  int fd = -1;
  // The descriptor lets the test read TCP_NODELAY directly; a nonzero value means small writes go
  // out without waiting to be coalesced.
  ASSERT_TRUE(dynamic_cast<CRsViaIp*>(ch)->get_handle(fd));
  int v = 0;
  socklen_t sl = sizeof v;
  ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &sl), 0);
  EXPECT_NE(v, 0);
  ChanellDestroy(&ch);
}

TEST(TcpChannel, RefusedPortFailsWithTheRefusalAsNetworkError) {
  tChanellCfg cc;
  cc.oCT = eCTtcpip;
  cc.oInitS = "127.0.0.1:" + std::to_string(ClosedPort());
  cc.oParamS = "3000";
  IChannel* ch = nullptr;
  ASSERT_TRUE(ChanellCreate(&ch, cc));
  // The failed init is what records the errno of the connect, so GET_ERR_NET reports ECONNREFUSED
  // afterwards. A channel left uninitialized rejects both get and put.
  EXPECT_FALSE(ChanellInit(ch, cc, nullptr));
  EXPECT_FALSE(ch->bInit);
  long err = 0;
  EXPECT_TRUE(ch->ioctl(IChannel::GET_ERR_NET, &err));
  EXPECT_EQ(err, ECONNREFUSED);
  char b;
  EXPECT_EQ(ch->get(&b, 1), IChannel::kFail);
  EXPECT_FALSE(ch->put("x", 1));
  ChanellDestroy(&ch);
}

struct AddressCase {
  const char* name;
  const char* host;
  int port;
  bool ok;
  const char* address;  // dotted form of the result when ok
};

class TcpAddress : public ::testing::TestWithParam<AddressCase> {};

// A dotted address is taken as it stands, other numeric forms go through the resolver; both
// give the same socket address, the port in network order and nothing else set.
TEST_P(TcpAddress, GivesTheSocketAddressOrFails) {
  const AddressCase& c = GetParam();
  sockaddr_in addr;
  // Filling with 0xA5 first makes any byte that make_ip_addr leaves unset visible, above all in
  // sin_zero, which is compared against zeros at the end.
  std::memset(&addr, 0xA5, sizeof addr);
  ASSERT_EQ(make_ip_addr(c.host, c.port, addr), c.ok);
  if (!c.ok) return;
  EXPECT_EQ(addr.sin_family, AF_INET);
  EXPECT_EQ(ntohs(addr.sin_port), c.port);
  char text[INET_ADDRSTRLEN] = {};
  ASSERT_NE(inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text), nullptr);
  EXPECT_STREQ(text, c.address);
  const unsigned char zero[sizeof addr.sin_zero] = {};
  EXPECT_EQ(std::memcmp(addr.sin_zero, zero, sizeof zero), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, TcpAddress,
    ::testing::Values(AddressCase{"Dotted", "127.0.0.1", 80, true, "127.0.0.1"},
                      AddressCase{"DottedHighestPort", "10.1.2.3", 65535, true, "10.1.2.3"},
                      AddressCase{"ShortFormThroughTheResolver", "127.1", 4000, true, "127.0.0.1"},
                      AddressCase{"Empty", "", 80, false, ""},
                      AddressCase{"NegativePort", "127.0.0.1", -1, false, ""},
                      AddressCase{"PortAboveRange", "127.0.0.1", 65536, false, ""}),
    [](const ::testing::TestParamInfo<AddressCase>& info) { return std::string(info.param.name); });

TEST(TcpSocket, UnresolvableHostLeavesCode11994) {
  CTcpSocket s;
  s.set_timeout(2, 0);
  // No valid host name contains a space or "!", so resolving this one fails without waiting on a
  // connection.
  EXPECT_FALSE(s.connect("no such host!", 80, false));
  EXPECT_EQ(s.error_code(), CTcpSocket::kErrResolve);
  EXPECT_EQ(s.state(), CTcpSocket::CLOSED);
}

TEST(TcpSocket, ConnectOnAConnectedSocketFailsWith11990) {
  Listener l;
  CTcpSocket s;
  s.set_timeout(5, 0);
  ASSERT_TRUE(s.connect("127.0.0.1", l.port, false));
  EXPECT_EQ(s.error_code(), 0);
  // The rejected second connect leaves the first connection as it was: the state stays CONNECTED.
  EXPECT_FALSE(s.connect("127.0.0.1", l.port, false));
  EXPECT_EQ(s.error_code(), CTcpSocket::kErrNotClosed);
  EXPECT_EQ(s.state(), CTcpSocket::CONNECTED);
}

TEST(TcpSocket, BlockingConnectToRefusedPortLeavesCode11996) {
  CTcpSocket s;
  // The third argument asks for a blocking connect. No time-out is set, since a refusal comes back
  // at once.
  EXPECT_FALSE(s.connect("127.0.0.1", ClosedPort(), true));
  EXPECT_EQ(s.error_code(), CTcpSocket::kErrBlockingConnect);
}

TEST(TcpSocket, ConnectWaitTimesOutWith11991) {
  SilentHost h;
  CTcpSocket s;
  s.set_timeout(0, 300);
  // connectone makes a single try. Whether a full accept queue really drops requests depends on
  // the kernel, so the test is skipped when the connect succeeds.
  if (s.connectone("127.0.0.1", h.port, false)) GTEST_SKIP() << "the kernel accepted anyway";
  EXPECT_EQ(s.error_code(), CTcpSocket::kErrWaitConnect);
}

struct SilentConnectCase {
  const char* name;
  int timeout_ms;  // the socket's time-out (0: none)
  long bound_ms;   // the connect bound (0: the default)
  bool block;
  long long expected_ms;
};

class SilentHostConnect : public ::testing::TestWithParam<SilentConnectCase> {};

// A host that never answers the connection request costs one wait for both tries: the
// time-out, or the connect bound when there is none (a blocking connect as well).
TEST_P(SilentHostConnect, BothTriesEndWithinOneWait) {
  const SilentConnectCase& c = GetParam();
  SilentHost h;
  CTcpSocket s;
  // The case's milliseconds are split into seconds and milliseconds: 900 gives (0, 900), and 0
  // gives (0, 0), meaning no time-out.
  s.set_timeout(c.timeout_ms / 1000, c.timeout_ms % 1000);
  s.set_connect_bound(c.bound_ms);
  const auto start = Clock::now();
  if (s.connect("127.0.0.1", h.port, c.block)) GTEST_SKIP() << "the kernel accepted anyway";
  const long long waited = MsSince(start);
  // The 20 ms slack allows for timer granularity. For the 900 ms cases the wait must land in [880,
  // 1350), and a second full try (about 1800 ms) falls outside that range.
  EXPECT_GE(waited, c.expected_ms - 20);
  // Twice the wait (a second try as long as the first) is the fault.
  EXPECT_LT(waited, c.expected_ms * 3 / 2);
  EXPECT_EQ(s.state(), CTcpSocket::CLOSED);
}

INSTANTIATE_TEST_SUITE_P(
    Waits, SilentHostConnect,
    ::testing::Values(SilentConnectCase{"TimeOut", 900, 0, false, 900},
                      SilentConnectCase{"TimeOutBlocking", 900, 0, true, 900},
                      SilentConnectCase{"NoTimeOutTakesTheBound", 0, 700, false, 700},
                      SilentConnectCase{"NoTimeOutBlockingTakesTheBound", 0, 700, true, 700}),
    [](const ::testing::TestParamInfo<SilentConnectCase>& info) {
      return std::string(info.param.name);
    });

// Asked for, each try waits the whole time-out of its own: two waits for a silent host.
TEST(TcpSocket, EachTryWithAWaitOfItsOwnWaitsTwice) {
  SilentHost h;
  CTcpSocket s;
  s.set_timeout(0, 400);
  const auto start = Clock::now();
  // kEach gives every try its own full time-out, so the silent host costs about 2 × 400 ms here,
  // checked with the same 20 ms slack.
  if (s.connect("127.0.0.1", h.port, false, CTcpSocket::ConnectWait::kEach)) {
    GTEST_SKIP() << "the kernel accepted anyway";
  }
  EXPECT_GE(MsSince(start), 2 * 400 - 20);
  EXPECT_EQ(s.error_code(), CTcpSocket::kErrWaitConnect);
  EXPECT_EQ(s.state(), CTcpSocket::CLOSED);
}

struct FailTextCase {
  const char* name;
  const char* addr;  // "%d" stands for the port of the case's host
  const char* to;
  long bound_ms;
  const char* host;  // "silent", "closed" or "" (none)
  const char* text;  // the expected text, "%d" for the port
};

class ChannelFailText : public ::testing::TestWithParam<FailTextCase> {};

// A channel that cannot be set up says where it tried and why.
TEST_P(ChannelFailText, NamesTheAddressAndTheReason) {
  const FailTextCase& c = GetParam();
  // The silent host stays alive until the end of the test, so its queue is still full while the
  // channel tries to connect.
  std::unique_ptr<SilentHost> silent;
  int port = 0;
  if (std::string(c.host) == "silent") {
    silent.reset(new SilentHost());
    port = silent->port;
  } else if (std::string(c.host) == "closed") {
    port = ClosedPort();
  }
  auto fill = [port](const char* f) {
    char buf[256];
    // Addresses and texts without "%d" pass through unchanged; the extra port argument is simply
    // not used.
    std::snprintf(buf, sizeof buf, f, port);
    return std::string(buf);
  };
  tChanellCfg cc(eCTtcpip);
  cc.oInitS = fill(c.addr);
  cc.oParamS = c.to;
  // With an empty time-out text, this bound is the wait that the "no answer within" part of the
  // text reports (400 ms in the case that sets it).
  cc.lConnectBoundMs = c.bound_ms;
  IChannel* ch = nullptr;
  ASSERT_TRUE(ChanellCreate(&ch, cc));
  if (ChanellInit(ch, cc, nullptr)) {
    ChanellDestroy(&ch);
    GTEST_SKIP() << "the kernel accepted anyway";
  }
  // The text names the address exactly as configured, followed by the reason for the failure.
  EXPECT_EQ(ChanellFailText(ch, cc), fill(c.text));
  ChanellDestroy(&ch);
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, ChannelFailText,
    ::testing::Values(
        FailTextCase{"Refused", "127.0.0.1:%d", "3000", 0, "closed",
                     "no connection to 127.0.0.1:%d: Connection refused"},
        FailTextCase{"TimedOut", "127.0.0.1:%d", "300", 0, "silent",
                     "no connection to 127.0.0.1:%d: timed out, no answer within 300 ms"},
        FailTextCase{"TimedOutWithoutTimeOut", "127.0.0.1:%d", "", 400, "silent",
                     "no connection to 127.0.0.1:%d: timed out, no answer within 400 ms"},
        FailTextCase{"Unresolvable", "no such host!:80", "300", 0, "",
                     "no connection to no such host!:80: the host name does not resolve"},
        FailTextCase{"NoPort", "127.0.0.1", "300", 0, "",
                     "the address \"127.0.0.1\" is not <host>:<port>"},
        FailTextCase{"PortOutOfRange", "127.0.0.1:70000", "300", 0, "",
                     "the address \"127.0.0.1:70000\" is not <host>:<port>"}),
    [](const ::testing::TestParamInfo<FailTextCase>& info) {
      return std::string(info.param.name);
    });

TEST(ChannelFailText, EmptyForChannelsOtherThanTcp) {
  // A null channel has no address or connect step, so there is no failure text to give.
  tChanellCfg cc(eCTnull);
  IChannel* ch = nullptr;
  ASSERT_TRUE(ChanellCreate(&ch, cc));
  EXPECT_EQ(ChanellFailText(ch, cc), "");
  ChanellDestroy(&ch);
}

TEST(TcpChannel, ReadWithoutDataEndsAfterTheTimeOut) {
  Listener l;
  tChanellCfg cc;
  IChannel* ch = Connect(l.addr(), "300", cc);
  ASSERT_NE(ch, nullptr);
  CTcpSocket peer;
  ASSERT_EQ(l.sock.accept(peer), 1);
  char buf[4];
  auto start = Clock::now();
  // Running out of time gives 0, not kFail: the connection is still usable. The 250 ms floor
  // allows 50 ms of timer slack; the 10 s ceiling catches a read that never ends.
  EXPECT_EQ(ch->get(buf, sizeof buf), 0u);
  EXPECT_GE(MsSince(start), 250);
  EXPECT_LT(MsSince(start), 10000);
  ChanellDestroy(&ch);
}

TEST(TcpChannel, PeerCloseEndsAReadAtOnce) {
  Listener l;
  tChanellCfg cc;
  // A 60 s time-out means that any return within the 10 s checked below comes from the peer's
  // close, not from the time-out.
  IChannel* ch = Connect(l.addr(), "60000", cc);
  ASSERT_NE(ch, nullptr);
  CRsViaIp* tcp = dynamic_cast<CRsViaIp*>(ch);
  {
    CTcpSocket peer;
    ASSERT_EQ(l.sock.accept(peer), 1);
    peer.set_timeout(5, 0);
    ASSERT_TRUE(peer.write("ab", 2));
    // maybeclosed is still false while the peer's socket is open.
    EXPECT_FALSE(tcp->maybeclosed());
  }  // the peer closes
  char buf[8];
  auto start = Clock::now();
  std::string got;
  size_t n;
  while ((n = ch->get(buf, sizeof buf)) != IChannel::kFail && n > 0) got.append(buf, n);
  EXPECT_EQ(n, IChannel::kFail);
  EXPECT_EQ(got, "ab");
  EXPECT_LT(MsSince(start), 10000);
  EXPECT_EQ(tcp->state(), CTcpSocket::CLOSED);
  EXPECT_TRUE(tcp->maybeclosed());
  EXPECT_EQ(ch->get(buf, 1), IChannel::kFail);
  ChanellDestroy(&ch);
}

TEST(TcpSocket, MaybeClosedSeesAPeerThatClosed) {
  Listener l;
  CTcpSocket s;
  s.set_timeout(5, 0);
  ASSERT_TRUE(s.connect("127.0.0.1", l.port, false));
  {
    CTcpSocket peer;
    ASSERT_EQ(l.sock.accept(peer), 1);
  }
  auto start = Clock::now();
  while (!s.maybeclosed() && MsSince(start) < 10000) usleep(1000);
  EXPECT_TRUE(s.maybeclosed());
}

TEST(TcpChannel, WritesToAClosedPeerFailWithoutSigpipe) {
  // The default action of SIGPIPE would end this test program.
  struct sigaction sa {};
  // The test proves something only while SIGPIPE keeps its default action: if put raised the
  // signal, the program would end.
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &sa), 0);
  ASSERT_EQ(sa.sa_handler, SIG_DFL);
  Listener l;
  tChanellCfg cc;
  IChannel* ch = Connect(l.addr(), "2000", cc);
  ASSERT_NE(ch, nullptr);
  {
    CTcpSocket peer;
    ASSERT_EQ(l.sock.accept(peer), 1);
  }
  std::vector<char> block(65536, 'x');
  bool failed = false;
  // The first blocks may still fit into the socket buffers, so the test writes up to 200 blocks of
  // 64 KiB (about 12.5 MiB) until one fails.
  for (int i = 0; i < 200 && !failed; ++i) failed = !ch->put(block.data(), block.size());
  EXPECT_TRUE(failed);
  ChanellDestroy(&ch);
}

TEST(TcpSocket, WriteOfNothingSucceedsWithoutSending) {
  Listener l;
  CTcpSocket s;
  s.set_timeout(5, 0);
  ASSERT_TRUE(s.connect("127.0.0.1", l.port, false));
  EXPECT_TRUE(s.write("", 0));
  CTcpSocket closed;
  EXPECT_FALSE(closed.write("x", 1));
  // A socket that was never connected refuses both operations: write gives false and read gives
  // the all-ones size_t.
  EXPECT_EQ(closed.read(nullptr, 0), static_cast<size_t>(-1));
}

TEST(TcpSocket, ReceiveTimeOutOnlyOnConnectedSockets) {
  Listener l;
  CTcpSocket s;
  // Both options need a connected socket; before the connect each setter gives false.
  EXPECT_FALSE(s.set_rcvto(10000));
  EXPECT_FALSE(s.set_nodelay());
  s.set_timeout(5, 0);
  ASSERT_TRUE(s.connect("127.0.0.1", l.port, false));
  EXPECT_TRUE(s.set_rcvto(10000));
  int fd = -1;
  ASSERT_TRUE(s.get_handle(fd));
  timeval tv{};
  socklen_t sl = sizeof tv;
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &sl), 0);
  // The argument to set_rcvto is in milliseconds: 10000 becomes SO_RCVTIMEO of 10 s.
  EXPECT_EQ(tv.tv_sec, 10);
}

TEST(TcpSocket, AccessorsAnswerOnlyWhenConnected) {
  Listener l;
  CTcpSocket s;
  std::string a = "x";
  int p = 0, h = 0;
  // On an unconnected socket the accessors fail and also reset their outputs: "" for the address
  // and -1 for the port and handle.
  EXPECT_FALSE(s.address(a));
  EXPECT_EQ(a, "");
  EXPECT_FALSE(s.port(p));
  EXPECT_EQ(p, -1);
  EXPECT_FALSE(s.get_handle(h));
  EXPECT_EQ(h, -1);
  s.set_timeout(5, 0);
  ASSERT_TRUE(s.connect("localhost", l.port, false));
  EXPECT_TRUE(s.address(a));
  // "localhost" resolves to the IPv4 loopback here, and the address and port reported are those of
  // the remote end.
  EXPECT_EQ(a, "127.0.0.1");
  EXPECT_TRUE(s.port(p));
  EXPECT_EQ(p, l.port);
  EXPECT_TRUE(s.get_handle(h));
  EXPECT_GE(h, 0);
}

TEST(TcpChannel, TimeOutWordIsPlainMilliseconds) {
  CRsViaIp ch;
  struct Case {
    long set, get;
    int sec, msec;
  } cases[] = {{3000, 3000, 3, 0},      {0, 0, 0, 0},          {65535, 65535, 65, 535},
               {65536, 65536, 65, 536}, {70000, 70000, 70, 0}, {1500, 1500, 1, 500}};
  for (const Case& c : cases) {
    long v = c.set;
    EXPECT_TRUE(ch.ioctl(IChannel::SET_TO, &v));
    long got = -1;
    EXPECT_TRUE(ch.ioctl(IChannel::GET_TO, &got));
    EXPECT_EQ(got, c.get) << c.set;
    EXPECT_EQ(ch.timeout_sec(), c.sec) << c.set;
    EXPECT_EQ(ch.timeout_msec(), c.msec) << c.set;
  }
  long neg = -1;
  // A negative time-out and a null argument are both refused, and this channel does not answer
  // GET_ERR_PRE.
  EXPECT_FALSE(ch.ioctl(IChannel::SET_TO, &neg));
  EXPECT_FALSE(ch.ioctl(IChannel::GET_ERR_PRE, &neg));
  EXPECT_FALSE(ch.ioctl(IChannel::SET_TO, nullptr));
}

TEST(TcpChannel, TimeOutTextOfTheConfiguration) {
  Listener l;
  struct Case {
    const char* to;
    long ms;
  } cases[] = {{"1500", 1500}, {"", 0}, {"15x", 0}, {"70000", 70000}, {" 100", 0}};
  for (const Case& c : cases) {
    tChanellCfg cc;
    IChannel* ch = Connect(l.addr(), c.to, cc);
    ASSERT_NE(ch, nullptr) << c.to;
    long got = -1;
    EXPECT_TRUE(ch->ioctl(IChannel::GET_TO, &got));
    EXPECT_EQ(got, c.ms) << c.to;
    ChanellDestroy(&ch);
    CTcpSocket drop;
    // Accepting and dropping each connection keeps the listener's queue of 8 from filling up
    // across the cases.
    l.sock.accept(drop);
  }
}

TEST(TcpChannel, RemoveDropsWhatArrivesAndStops) {
  Listener l;
  tChanellCfg cc;
  IChannel* ch = Connect(l.addr(), "300", cc);
  ASSERT_NE(ch, nullptr);
  CTcpSocket peer;
  ASSERT_EQ(l.sock.accept(peer), 1);
  ASSERT_TRUE(peer.write("abc", 3));
  // remove drops the 3 bytes that have arrived and returns that count, rather than waiting for all
  // 5.
  EXPECT_EQ(ch->remove(5), 3u);
  ChanellDestroy(&ch);
}

TEST(TcpChannel, ServerChannelListensAndAccepts) {
  tChanellCfg cc(eCTtcpip);
  // An empty host with port 0 makes the channel listen on a port the system picks. The listening
  // channel comes back in cc.poSrv, while ch itself stays unconnected until an accept.
  cc.oInitS = ":0";
  cc.oParamS = "10000";
  IChannel* ch = nullptr;
  ASSERT_TRUE(ChanellCreate(&ch, cc));
  ASSERT_TRUE(ChanellInit(ch, cc, nullptr));
  ASSERT_NE(cc.poSrv, nullptr);
  char b;
  EXPECT_EQ(ch->get(&b, 1), IChannel::kFail);  // not connected until accepted
  EXPECT_FALSE(ch->put("x", 1));
  int port = -1;
  CRsViaIp* srv = dynamic_cast<CRsViaIp*>(cc.poSrv);
  ASSERT_TRUE(srv->local_port(port));

  CTcpSocket client;
  client.set_timeout(5, 0);
  ASSERT_TRUE(client.connect("127.0.0.1", port, false));
  ASSERT_TRUE(ChanellAccept(&ch, cc, true));
  EXPECT_EQ(srv->state(), CTcpSocket::CLOSED);  // fMono: one connection only
  // A second accept on a channel that is already connected succeeds without waiting for another
  // client.
  EXPECT_TRUE(ChanellAccept(&ch, cc, true));    // already accepted
  ASSERT_TRUE(client.write("ping", 4));
  char buf[4];
  ASSERT_EQ(ch->get(buf, 4), 4u);
  EXPECT_EQ(std::string(buf, 4), "ping");
  ChanellDestroy(&ch);
}

TEST(TcpChannel, AcceptReopensAClosedListener) {
  const int port = ClosedPort();
  tChanellCfg cc(eCTtcpip);
  cc.oInitS = ":" + std::to_string(port);
  cc.oParamS = "20000";
  IChannel* ch = nullptr;
  ASSERT_TRUE(ChanellCreate(&ch, cc));
  ASSERT_TRUE(ChanellInit(ch, cc, nullptr));
  // Closing the listener makes the following accept reopen it on the same port.
  dynamic_cast<CRsViaIp*>(cc.poSrv)->close();

  std::thread client([port] {
    CTcpSocket c;
    c.set_timeout(1, 0);
    auto start = Clock::now();
    while (!c.connect("127.0.0.1", port, false) && MsSince(start) < 15000) usleep(20000);
    c.write("z", 1);
    // The pause keeps the client's connection open for a while after its write, before c is
    // destroyed.
    usleep(200000);
  });
  EXPECT_TRUE(ChanellAccept(&ch, cc, false));
  client.join();
  // After an accept with false as the third argument the listener stays LISTENING, whereas the
  // accept with true above left it CLOSED.
  EXPECT_EQ(dynamic_cast<CRsViaIp*>(cc.poSrv)->state(), CTcpSocket::LISTENING);
  ChanellDestroy(&ch);
}

TEST(TcpChannel, AcceptWithoutClientEndsAfterTheTimeOut) {
  tChanellCfg cc(eCTtcpip);
  cc.oInitS = ":0";
  cc.oParamS = "200";
  IChannel* ch = nullptr;
  ASSERT_TRUE(ChanellCreate(&ch, cc));
  ASSERT_TRUE(ChanellInit(ch, cc, nullptr));
  auto start = Clock::now();
  // With no client, the accept ends after the 200 ms time-out (150 ms is checked, to allow timer
  // slack) and leaves the channel uninitialized.
  EXPECT_FALSE(ChanellAccept(&ch, cc, false));
  EXPECT_GE(MsSince(start), 150);
  EXPECT_FALSE(ch->bInit);
  ChanellDestroy(&ch);
}

TEST(TcpChannel, WorksOnDescriptorsAbove1024) {
  rlimit rl{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  // 1024 is the descriptor limit of select's fd_set on glibc. The soft limit is raised to 1200 so
  // the channel's socket can be pushed above it.
  if (rl.rlim_max < 1200) GTEST_SKIP() << "descriptor limit too low";
  rlimit raised = rl;
  raised.rlim_cur = 1200;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  std::vector<int> filler;
  int fd;
  while ((fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0 && fd < 1100) filler.push_back(fd);
  if (fd >= 0) filler.push_back(fd);

  Listener l;
  tChanellCfg cc;
  IChannel* ch = Connect(l.addr(), "5000", cc);
  ASSERT_NE(ch, nullptr);
  int handle = -1;
  ASSERT_TRUE(dynamic_cast<CRsViaIp*>(ch)->get_handle(handle));
  EXPECT_GT(handle, 1024);
  CTcpSocket peer;
  ASSERT_EQ(l.sock.accept(peer), 1);
  peer.set_timeout(5, 0);
  ASSERT_TRUE(peer.write("high", 4));
  char buf[4];
  EXPECT_EQ(ch->get(buf, 4), 4u);
  EXPECT_TRUE(ch->put("ok", 2));
  ChanellDestroy(&ch);
  for (int f : filler) close(f);
  // The filler descriptors are closed and the original limit restored, so later tests run under
  // the usual limit.
  setrlimit(RLIMIT_NOFILE, &rl);
}

namespace {
// SIGALRM needs a handler that does nothing, so that the signal interrupts blocking calls without
// ending the program.
void NoOp(int) {}
}  // namespace

TEST(TcpChannel, SignalsDoNotCutWaitsShort) {
  Listener l;
  tChanellCfg cc;
  IChannel* ch = Connect(l.addr(), "600", cc);
  ASSERT_NE(ch, nullptr);
  CTcpSocket peer;
  ASSERT_EQ(l.sock.accept(peer), 1);

  struct sigaction sa {
  }, old{};
  sa.sa_handler = NoOp;  // no SA_RESTART: every tick interrupts the wait
  ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
  // A 20 ms interval timer interrupts the 600 ms read about 30 times.
  itimerval tick{{0, 20000}, {0, 20000}}, off{};
  ASSERT_EQ(setitimer(ITIMER_REAL, &tick, nullptr), 0);
  char buf[4];
  auto start = Clock::now();
  size_t n = ch->get(buf, sizeof buf);
  long long waited = MsSince(start);
  // The timer and the old handler are restored before the checks, so that a failing check does not
  // leave the signals running for later tests.
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &old, nullptr);
  EXPECT_EQ(n, 0u);
  // The read must still wait out its full time-out (550 ms is checked, to allow slack) and return
  // 0, however often the signal interrupts it.
  EXPECT_GE(waited, 550);
  ChanellDestroy(&ch);
}

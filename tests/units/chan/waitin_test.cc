// IChannel::waitin over TCP, a pseudo-terminal and channels without a descriptor: input ends
// the wait at once, silence lasts the given time, and a peer that closes, resets or hangs up
// ends it at once, after which get fails without waiting. The channels have no time-out of
// their own (TO 0), the case in which a reader must bound its waits itself: it waits with
// waitin and takes what has come with getnow.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "units/chan/chan_testutil.h"
#include "units/chan/channel.h"
#include "units/chan/rs232chan.h"
#include "units/chan/tcpchan.h"
#include "units/chanfactory/chanfactory.h"

using chantest::MsSince;
using Clock = std::chrono::steady_clock;

namespace {

// Far longer than any test may take: a wait that returns well before it was ended by the
// event under test, not by its own bound.
constexpr long kLongWaitMs = 60000;
constexpr long long kPromptMs = 20000;
// When the peer acts, counted from the start of the wait.
constexpr int kActAfterMs = 200;

const char* Name(IChannel::E_IN r) {
  return r == IChannel::IN_READY ? "IN_READY" : r == IChannel::IN_NONE ? "IN_NONE" : "IN_GONE";
}

// What the other end does while the channel waits.
enum class Act { kNothing, kSend, kClose, kReset, kSendThenClose };

struct Case {
  const char* name;
  Act act;
  long wait_ms;
  IChannel::E_IN expect;
  // What get delivers afterwards: the bytes sent, or kFail.
  bool get_fails;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"SilenceLastsTheWait", Act::kNothing, 300, IChannel::IN_NONE, false},
    {"LookingOnlyReturnsAtOnce", Act::kNothing, 0, IChannel::IN_NONE, false},
    {"BytesEndTheWaitAtOnce", Act::kSend, kLongWaitMs, IChannel::IN_READY, false},
    {"ACloseEndsTheWaitAtOnce", Act::kClose, kLongWaitMs, IChannel::IN_GONE, true},
    {"AResetEndsTheWaitAtOnce", Act::kReset, kLongWaitMs, IChannel::IN_GONE, true},
    {"BytesBeforeACloseComeFirst", Act::kSendThenClose, kLongWaitMs, IChannel::IN_READY, false},
};

// The other end of a channel, acting after a delay on a thread of its own.
class Acting {
 public:
  explicit Acting(std::function<void()> fn) : t_([fn] {
    std::this_thread::sleep_for(std::chrono::milliseconds(kActAfterMs));
    fn();
  }) {}
  ~Acting() { t_.join(); }

 private:
  std::thread t_;
};

// Runs one case on a channel whose other end `act` drives (it sends "abc").
void RunCase(IChannel* ch, const Case& c, const std::function<void(Act)>& act) {
  std::unique_ptr<Acting> other;
  if (c.act != Act::kNothing) other.reset(new Acting([&act, &c] { act(c.act); }));
  auto start = Clock::now();
  IChannel::E_IN r = ch->waitin(c.wait_ms);
  long long took = MsSince(start);
  other.reset();
  EXPECT_EQ(r, c.expect) << Name(r);
  if (c.act == Act::kNothing) {
    EXPECT_GE(took, c.wait_ms - 1) << "silence lasts the whole wait";
    EXPECT_LT(took, c.wait_ms + kPromptMs);
  } else {
    EXPECT_LT(took, kPromptMs) << "ended by the peer, not by the " << c.wait_ms << " ms bound";
  }
  char buf[16];
  auto get_start = Clock::now();
  if (c.expect == IChannel::IN_READY) {
    EXPECT_GT(ch->maybeget(), 0u);
    EXPECT_EQ(ch->get(buf, sizeof buf), 3u);
    EXPECT_EQ(std::string(buf, 3), "abc");
  }
  if (c.act == Act::kSendThenClose) {
    EXPECT_EQ(ch->waitin(kLongWaitMs), IChannel::IN_GONE);
    EXPECT_EQ(ch->get(buf, sizeof buf), IChannel::kFail);
  }
  if (c.get_fails) {
    EXPECT_EQ(ch->get(buf, sizeof buf), IChannel::kFail);
  }
  if (c.expect == IChannel::IN_GONE || c.act == Act::kSendThenClose) {
    EXPECT_EQ(ch->waitin(kLongWaitMs), IChannel::IN_GONE) << "the end stays";
    EXPECT_LT(MsSince(get_start), kPromptMs);
  }
}

// ------------------------------------------------------------------------------- TCP

// A TCP channel without a time-out (its get waits without limit) in *ppoCh, connected to
// *poPeer.
void ConnectTcp(IChannel** ppoCh, CTcpSocket* poPeer) {
  CTcpSocket listener;
  int port = -1;
  ASSERT_TRUE(listener.listen(0, 1));
  ASSERT_TRUE(listener.local_port(port));
  listener.set_timeout(10, 0);
  tChanellCfg cc(eCTtcpip);
  cc.oInitS = "127.0.0.1:" + std::to_string(port);  // no TO: waits without limit
  ASSERT_TRUE(ChanellCreate(ppoCh, cc));
  ASSERT_TRUE(ChanellInit(*ppoCh, cc, nullptr));
  ASSERT_EQ(listener.accept(*poPeer), 1);
  poPeer->set_timeout(5, 0);
}

class TcpWaitIn : public ::testing::TestWithParam<Case> {};

TEST_P(TcpWaitIn, Case) {
  IChannel* ch = nullptr;
  CTcpSocket peer;
  ConnectTcp(&ch, &peer);
  if (HasFatalFailure()) return ChanellDestroy(&ch);
  RunCase(ch, GetParam(), [&peer](Act a) {
    if (a == Act::kSend || a == Act::kSendThenClose) {
      EXPECT_TRUE(peer.write("abc", 3));
    }
    if (a == Act::kReset) {
      // An abortive close: the channel meets a reset, not an end of stream.
      int fd = -1;
      ASSERT_TRUE(peer.get_handle(fd));
      linger l{1, 0};
      ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l), 0);
    }
    if (a != Act::kSend) peer.close();
  });
  ChanellDestroy(&ch);
}

INSTANTIATE_TEST_SUITE_P(Cases, TcpWaitIn, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });

// getnow takes what has come and never waits, though the channel's own get would wait
// without limit (TO 0): nothing yet is 0 at once, bytes come whole, an end is kFail.
TEST(TcpGetNow, TakesWhatHasComeAndNeverWaits) {
  IChannel* ch = nullptr;
  CTcpSocket peer;
  ConnectTcp(&ch, &peer);
  if (HasFatalFailure()) return ChanellDestroy(&ch);
  char buf[16];
  auto start = Clock::now();
  EXPECT_EQ(ch->getnow(buf, sizeof buf), 0u);
  EXPECT_LT(MsSince(start), kPromptMs);
  ASSERT_TRUE(peer.write("abc", 3));
  ASSERT_EQ(ch->waitin(kLongWaitMs), IChannel::IN_READY);
  EXPECT_EQ(ch->getnow(buf, 2), 2u);
  EXPECT_EQ(ch->getnow(buf + 2, sizeof buf - 2), 1u);
  EXPECT_EQ(std::string(buf, 3), "abc");
  peer.close();
  ASSERT_EQ(ch->waitin(kLongWaitMs), IChannel::IN_GONE);
  start = Clock::now();
  EXPECT_EQ(ch->getnow(buf, sizeof buf), IChannel::kFail);
  EXPECT_LT(MsSince(start), kPromptMs);
  ChanellDestroy(&ch);
  CEmpty none;
  EXPECT_EQ(none.getnow(buf, sizeof buf), 0u) << "the null channel has nothing, and no end";
}

// Bytes that came before the peer closed are taken and counted first; the end follows, and
// leaves the socket closed.
TEST(TcpGetNow, BytesBeforeAnEndComeFirstAndAreCounted) {
  IChannel* ch = nullptr;
  CTcpSocket peer;
  ConnectTcp(&ch, &peer);
  if (HasFatalFailure()) return ChanellDestroy(&ch);
  ch->iCIn = 0;
  ASSERT_TRUE(peer.write("xy", 2));
  peer.close();
  ASSERT_EQ(ch->waitin(kLongWaitMs), IChannel::IN_READY);
  char buf[16];
  EXPECT_EQ(ch->getnow(buf, 0), 0u) << "nothing asked, nothing taken";
  EXPECT_EQ(ch->getnow(buf, sizeof buf), 2u);
  EXPECT_EQ(std::string(buf, 2), "xy");
  EXPECT_EQ(ch->iCIn, 2u);
  EXPECT_EQ(ch->getnow(buf, sizeof buf), IChannel::kFail);
  EXPECT_EQ(dynamic_cast<CRsViaIp*>(ch)->state(), CTcpSocket::CLOSED);
  EXPECT_EQ(ch->getnow(buf, sizeof buf), IChannel::kFail);
  EXPECT_EQ(ch->iCIn, 2u);
  ChanellDestroy(&ch);
}

TEST(TcpWaitInState, AChannelNotSetUpHasEnded) {
  CRsViaIp ch;
  auto start = Clock::now();
  EXPECT_EQ(ch.waitin(kLongWaitMs), IChannel::IN_GONE);
  EXPECT_LT(MsSince(start), kPromptMs);
}

// ------------------------------------------------------------------------------- pty

class PtyWaitIn : public ::testing::TestWithParam<Case> {};

TEST_P(PtyWaitIn, Case) {
  const Case& c = GetParam();
  chantest::Pty pty;
  ASSERT_FALSE(pty.name.empty());
  tChanellCfg cc(eCTrs232);
  cc.oInitS = pty.name;  // no TO: a get returns at once with what has arrived
  IChannel* ch = nullptr;
  ASSERT_TRUE(ChanellCreate(&ch, cc));
  ASSERT_TRUE(ChanellInit(ch, cc, nullptr));
  RunCase(ch, c, [&pty](Act a) {
    if (a == Act::kSend) {
      EXPECT_TRUE(pty.Send("abc"));
    }
    if (a == Act::kClose) pty.CloseMaster();
  });
  ChanellDestroy(&ch);
}

// A line only hangs up (a reset is a socket's), and a hang-up drops what was still unread.
std::vector<Case> LineCases() {
  std::vector<Case> cases;
  for (const Case& c : kCases) {
    if (c.act != Act::kReset && c.act != Act::kSendThenClose) cases.push_back(c);
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, PtyWaitIn, ::testing::ValuesIn(LineCases()),
                         [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });

TEST(PtyWaitInState, APortNotSetUpHasEnded) {
  CRs232 ch;
  EXPECT_EQ(ch.waitin(kLongWaitMs), IChannel::IN_GONE);
}

// ------------------------------------------------------------------------------- no descriptor

// A channel without a descriptor, fed by the test: the base waitin polls maybeget.
class QueueChannel : public IChannel {
 public:
  QueueChannel() { bInit = true; }
  bool ioctl(E_CMD, void*) override { return false; }
  bool clear() override { return true; }
  size_t get(char*, size_t) override { return 0; }
  bool put(const char*, size_t) override { return true; }
  size_t maybeget() override { return waiting.load(); }
  std::atomic<size_t> waiting{0};
};

TEST(BaseWaitIn, PollsForInputWithinTheBound) {
  QueueChannel ch;
  auto start = Clock::now();
  EXPECT_EQ(ch.waitin(100), IChannel::IN_NONE);
  EXPECT_GE(MsSince(start), 99);
  {
    Acting other([&ch] { ch.waiting = 3; });
    start = Clock::now();
    EXPECT_EQ(ch.waitin(kLongWaitMs), IChannel::IN_READY);
    EXPECT_LT(MsSince(start), kPromptMs);
  }
  ch.bInit = false;
  EXPECT_EQ(ch.waitin(kLongWaitMs), IChannel::IN_GONE);
}

TEST(BaseWaitIn, TheNullChannelNeverHasInput) {
  CEmpty ch;
  EXPECT_EQ(ch.waitin(30), IChannel::IN_NONE);
  EXPECT_EQ(ch.waitin(-5), IChannel::IN_NONE) << "a negative wait only looks";
}

}  // namespace

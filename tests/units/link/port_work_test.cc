// The port engine over a real TCP channel, with the test driving the other end byte by byte.
#include "units/link/port_work.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "units/link/link_testutil.h"

namespace {

using linktest::ChannelPtr;
using linktest::RawPeer;
using Clock = std::chrono::steady_clock;

// Elapsed wall time in milliseconds, used to bound the waits of the tests below.
long MsSince(Clock::time_point t) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// The peer is driven byte by byte by the test. Work gets the ASIC defaults, and the command layer
// is bound to work with the default table. The 2000 period bounds each wait.
class PortWorkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A port of 0 would mean the peer has no listening socket.
    ASSERT_GT(peer.port(), 0);
    chan = linktest::TcpChannel(peer.port(), 200);
    ASSERT_TRUE(chan);
    ASSERT_TRUE(peer.Accept());
    ASSERT_TRUE(PortWorkInitASIC(&work, chan.get()));
    ASSERT_TRUE(PortCmdsInit(&cmds, &work, nullptr));
    SetPeriod(2000);
  }

  // Sets the member period. The return value is the old period, as PeriodAndFlagAccessors shows,
  // and is ignored here.
  void SetPeriod(tTicks ms) { work.TimePeriod(&work, &ms); }

  // Waits until the channel reports n bytes waiting.
  void AwaitInput(size_t n) {
    auto start = Clock::now();
    // The channel is polled every 2 ms for up to 10 s. The assertion after the loop fails the test
    // if the bytes never arrived.
    while (chan->maybeget() < n && MsSince(start) < 10000)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_GE(chan->maybeget(), n);
  }

  std::string Str(const tByte* p, tLen n) { return std::string(reinterpret_cast<const char*>(p), n); }

  RawPeer peer;
  ChannelPtr chan;
  // Value-initialised, so any field the init calls leave alone starts at zero.
  tPortWork work{};
  tPortCmds cmds{};
};

TEST_F(PortWorkTest, InitSetsTheDefaults) {
  tPortWork w;
  // Filling with 0xAB shows that init writes each checked field rather than inheriting zeros.
  std::memset(static_cast<void*>(&w), 0xAB, sizeof w);
  ASSERT_TRUE(PortWorkInit(&w, nullptr));
  EXPECT_EQ(w.Read, nullptr);
  EXPECT_EQ(w.ReadW, &ReadW);
  EXPECT_EQ(w.oTimePeriod, 0u);
  EXPECT_EQ(w.oTimeOut, 0);
  EXPECT_EQ(w.iPreReaded, -1);
  EXPECT_FALSE(PortWorkInit(nullptr, nullptr));
  ASSERT_TRUE(PortWorkInitASIC(&w, nullptr));
  EXPECT_EQ(w.oPDP.oPD.moMsg[ePDMIData].iMX, 21);
  EXPECT_EQ(w.oPDP.oPD.oWorkCur, ePSInit);
  tPortCmds c;
  // Init fails without a work object, but the default table is installed anyway.
  EXPECT_FALSE(PortCmdsInit(&c, nullptr, nullptr));
  EXPECT_EQ(c.poPC, moPortCmdDefs);
}

TEST_F(PortWorkTest, ReadDeliversTheHeldByteFirstAndAsksTheChannelForTheRest) {
  ASSERT_TRUE(peer.Write("abcde"));
  AwaitInput(5);
  // The held byte comes out first, so only 2 of the 5 waiting bytes are taken from the channel,
  // leaving 3. The held slot returns to -1.
  work.iPreReaded = 'Z';
  tByte buf[3];
  EXPECT_EQ(work.Read(&work, buf, 3), 3u);
  EXPECT_EQ(Str(buf, 3), "Zab");
  EXPECT_EQ(work.iPreReaded, -1);
  EXPECT_EQ(chan->maybeget(), 3u);
}

TEST_F(PortWorkTest, WritesGoOutWhole) {
  std::string text(5000, 'x');
  // 5000 bytes go out in one call, and the full count is returned.
  EXPECT_EQ(work.WriteW(&work, reinterpret_cast<ptByte>(&text[0]), text.size()), text.size());
  EXPECT_EQ(peer.Read(text.size()), text);
}

TEST_F(PortWorkTest, ExplicitAndMemberWaits) {
  tTicks zero = 0;
  tTicks start = work.TimeStart(&work, nullptr);
  EXPECT_TRUE(work.TimeEnd(&work, start, &zero)) << "an explicit wait of 0 is over at once";
  tTicks long_wait = 60000;
  EXPECT_FALSE(work.TimeEnd(&work, start, &long_wait));
  EXPECT_FALSE(work.oTimeOut) << "explicit waits leave the flag alone";

  // With a period of 0, TimeStart returns 0, and a later TimeEnd without an explicit wait never
  // ends by time, even after 30 ms.
  SetPeriod(0);
  EXPECT_EQ(work.TimeStart(&work, nullptr), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(work.TimeEnd(&work, 0, nullptr)) << "a member wait of 0 never runs out by time";

  // A 20 period against a 100 ms sleep: the member wait runs out and sets oTimeOut. The next
  // member TimeStart clears the flag again.
  SetPeriod(20);
  start = work.TimeStart(&work, nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(work.TimeEnd(&work, start, nullptr));
  EXPECT_TRUE(work.oTimeOut);
  work.TimeStart(&work, nullptr);
  EXPECT_FALSE(work.oTimeOut) << "a member wait clears the flag when it starts";

  tTicks real = 0;
  // TimeStart also writes the start value through its pointer argument.
  EXPECT_EQ(work.TimeStart(&work, &real), real);
}

TEST_F(PortWorkTest, PeriodAndFlagAccessors) {
  tTicks p = 1234;
  // Passing a value returns the previous setting (2000 from SetUp). Passing null returns the
  // current one. TimeOut behaves the same way for the flag.
  EXPECT_EQ(work.TimePeriod(&work, &p), 2000u);
  EXPECT_EQ(work.TimePeriod(&work, nullptr), 1234u);
  tBool t = 1;
  EXPECT_EQ(work.TimeOut(&work, &t), 0);
  EXPECT_EQ(work.TimeOut(&work, nullptr), 1);
}

TEST_F(PortWorkTest, SoftFlowDetectionEndsAWaitAtALoneEot) {
  tFlowDetect soft = eFDsoft;
  // Setting soft mode returns the previous mode. Afterwards, a read query answers eFDpresent and
  // eFDberr is echoed back.
  EXPECT_EQ(work.FlowDetect(&work, &soft, eFDread), eFDoff);
  EXPECT_EQ(work.FlowDetect(&work, nullptr, eFDread), eFDpresent);
  EXPECT_EQ(work.FlowDetect(&work, nullptr, eFDberr), eFDberr);
  ASSERT_TRUE(peer.Write("\x04"));
  AwaitInput(1);
  tByte b;
  // A lone EOT read in soft mode marks the read flow eFSnews. The next member wait then ends at
  // once, although the period is 2000.
  EXPECT_EQ(work.Read(&work, &b, 1), 1u);
  EXPECT_EQ(work.oFBRead.oFS, eFSnews);
  EXPECT_TRUE(work.TimeEnd(&work, work.TimeStart(&work, nullptr), nullptr));
}

// limit caps the bytes stored, found says whether ReadWP reports the prompt, and stored is what
// ends up in the buffer.
struct PromptCase {
  const char* name;
  std::string input;
  std::string prompt;
  tLen limit;
  bool found;
  std::string stored;
};

void PrintTo(const PromptCase& c, std::ostream* os) { *os << c.name; }

class PromptTest : public PortWorkTest, public ::testing::WithParamInterface<PromptCase> {};

TEST_P(PromptTest, FindsThePromptWhereverItEnds) {
  const PromptCase& c = GetParam();
  // A 300 period keeps the cases without a prompt short, since they end by time.
  SetPeriod(300);
  ASSERT_TRUE(peer.Write(c.input));
  AwaitInput(c.input.size());
  tByte buf[64] = {};
  tPromptResult pr = ePRnone;
  std::string prompt = c.prompt;
  tLen n = work.ReadWP(&work, buf, c.limit, reinterpret_cast<ptByte>(&prompt[0]), prompt.size(),
                       0, &pr);
  EXPECT_EQ((pr & ePRis) != 0, c.found);
  EXPECT_EQ(Str(buf, n), c.stored);
}

// A partial match must fall back rather than restart. In "AAAB" against "AAB", the third A keeps
// "AA" matched. In "ABABAC" against "ABAC", the second B after "ABA" falls back to "AB".
// BufferFullFirst stops at 3 bytes, before "EF" arrives. With a limit of 2, below the 3-byte
// prompt, nothing is stored.
INSTANTIATE_TEST_SUITE_P(
    Prompts, PromptTest,
    ::testing::Values(
        PromptCase{"Simple", "xxAB", "AB", 64, true, "xxAB"},
        PromptCase{"SecondAKeepsMatch", "AAB", "AB", 64, true, "AAB"},
        PromptCase{"OverlappingPartialMatch", "AAAB", "AAB", 64, true, "AAAB"},
        PromptCase{"PeriodicPrompt", "ABABAC", "ABAC", 64, true, "ABABAC"},
        PromptCase{"DleStxAfterDle", std::string("\x10\x10\x02", 3), std::string("\x10\x02", 2),
                   64, true, std::string("\x10\x10\x02", 3)},
        PromptCase{"Absent", "ABCD", "XY", 64, false, "ABCD"},
        PromptCase{"BufferFullFirst", "ABCDEF", "EF", 3, false, "ABC"},
        PromptCase{"LimitBelowPrompt", "ABC", "ABC", 2, false, ""}),
    [](const ::testing::TestParamInfo<PromptCase>& i) { return std::string(i.param.name); });

TEST_F(PortWorkTest, PromptWaitWithoutBufferOnlyMatches) {
  ASSERT_TRUE(peer.Write("noise\x05"));
  tByte enq = 0x05;
  tPromptResult pr = ePRnone;
  // With no buffer and a limit of 0, bytes are only matched against the prompt, never stored, so
  // the return is 0 even though the ENQ is found.
  EXPECT_EQ(work.ReadWP(&work, nullptr, 0, &enq, 1, 0, &pr), 0u);
  EXPECT_TRUE(pr & ePRis);
}

TEST_F(PortWorkTest, SendOfNoBytesWithAnEntryWritesTheEntry) {
  // Zero bytes with the ePCIie entry writes just that entry, "\r\n". SendStd appends "\r" to "AT",
  // giving 3. ePCInone adds nothing.
  EXPECT_EQ(cmds.Send(&cmds, nullptr, 0, ePCIie), 2u);
  EXPECT_EQ(peer.Read(2), "\r\n");
  std::string cmd = "AT";
  EXPECT_EQ(cmds.SendStd(&cmds, reinterpret_cast<ptByte>(&cmd[0]), 2), 3u);
  EXPECT_EQ(peer.Read(3), "AT\r");
  EXPECT_EQ(cmds.Send(&cmds, reinterpret_cast<ptByte>(&cmd[0]), 2, ePCInone), 2u);
  EXPECT_EQ(peer.Read(2), "AT");
}

TEST_F(PortWorkTest, RecvReadsToTheTerminatorAndFailsOnSilence) {
  SetPeriod(300);
  ASSERT_TRUE(peer.Write("I/OK\r\nrest"));
  tByte buf[32] = {};
  tPromptResult pr = ePRnone;
  // This reads up to and including "\r\n", 6 bytes, and leaves "rest" waiting. "rest" has no
  // terminator, so the second call runs out its 300 period and returns 0.
  EXPECT_EQ(cmds.RecvStd(&cmds, buf, sizeof buf, 0, &pr), 6u);
  EXPECT_EQ(Str(buf, 6), "I/OK\r\n");
  EXPECT_EQ(cmds.RecvStd(&cmds, buf, sizeof buf, 0, &pr), 0u) << "no terminator: time-out";
  EXPECT_TRUE(work.oTimeOut);
}

TEST_F(PortWorkTest, SendRecvReadsPastAnEcho) {
  std::thread device([&] {
    // The 4 bytes are "ATZ" plus the "\r" that the send appends.
    peer.Read(4);
    peer.Write("ATZ\r\n");  // the device echoes the command
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    peer.Write("I/OK 42\r\n");
  });
  tByte buf[32] = {'A', 'T', 'Z'};
  tLen n = cmds.SendRecvStd(&cmds, buf, 3, sizeof buf);
  device.join();
  // Only the reply after the echoed command is left in buf.
  EXPECT_EQ(Str(buf, n), "I/OK 42\r\n");
}

TEST_F(PortWorkTest, SendCmdStdReadsTheCodeAndRefusesErrorReplies) {
  struct Case {
    std::string answer;
    tLen result_len;
    tLen code;
  } cases[] = {{"I/OK 42\r\n", 9, 42}, {"I/ERROR 7\r\n", 0, 7}};
  for (const Case& c : cases) {
    std::thread device([&] {
      peer.Read(4);
      peer.Write(c.answer);
    });
    tByte buf[32] = {'A', 'T', 'I'};
    tLen code = 0;
    EXPECT_EQ(cmds.SendCmdStd(&cmds, buf, 3, sizeof buf, &code), c.result_len) << c.answer;
    EXPECT_EQ(code, c.code);
    device.join();
  }
  tLen code = 0;
  // No command bytes, so 0 is returned.
  EXPECT_EQ(cmds.SendCmdStd(&cmds, nullptr, 0, 10, &code), 0u);
}

TEST_F(PortWorkTest, SendCmdAckStdTakesTheSecondAnswer) {
  std::thread device([&] {
    peer.Read(5);
    peer.Write("I/OK\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    peer.Write("VALUE 17\r\n");
  });
  tByte buf[32] = {'A', 'T', 'V', 'V'};
  tLen code = 0;
  // The I/OK is passed over. The result is the second answer, "VALUE 17\r\n": 10 bytes and code
  // 17.
  EXPECT_EQ(cmds.SendCmdAckStd(&cmds, buf, 4, sizeof buf, &code), 10u);
  EXPECT_EQ(code, 17u);
  device.join();
}

TEST_F(PortWorkTest, RecvMoreStopsAtTheIdleReply) {
  SetPeriod(300);
  ASSERT_TRUE(peer.Write("line 1\r\nline 2\r\nI/ONLINE\r\n"));
  tByte buf[64] = {};
  tLen n = cmds.RecvMoreStd(&cmds, buf, sizeof buf);
  // Lines are collected until I/ONLINE, which is not stored, and the wait ends without a time-out.
  EXPECT_EQ(Str(buf, n), "line 1\r\nline 2\r\n");
  EXPECT_FALSE(work.oTimeOut);
  ASSERT_TRUE(peer.Write("no idle reply"));
  EXPECT_EQ(cmds.RecvMoreStd(&cmds, buf, sizeof buf), 0u);
}

TEST_F(PortWorkTest, ItConsistNeedsTheWholeEntry) {
  tByte ok[] = {'I', '/', 'O', 'K', '\r', '\n', 'x'};
  // The buffer must begin with the whole "I/OK\r\n" entry; the result is its length, 6.
  EXPECT_EQ(cmds.ItConsist(&cmds, ok, sizeof ok, ePCIack), 6u);
  EXPECT_EQ(cmds.ItConsist(&cmds, ok, 5, ePCIack), 0u) << "shorter than the entry";
  EXPECT_EQ(cmds.ItConsist(&cmds, ok, sizeof ok, ePCInone), 0u);
  EXPECT_EQ(cmds.ItConsist(&cmds, ok, sizeof ok, ePCInum), 0u) << "beyond the default table";
  tBool found = 0;
  tByte sign = 0;
  tByte text[] = {'x', '-', '2', '5', 'y'};
  // The first number in the text is found, and the '-' ahead of it comes back as sign.
  EXPECT_EQ(cmds.GetNumberDec(text, sizeof text, &found, &sign), 25u);
  EXPECT_TRUE(found);
  EXPECT_EQ(sign, '-');
}

TEST_F(PortWorkTest, FlowErrorTellsWaitingInput) {
  EXPECT_EQ(work.FlowError(&work, nullptr), eFEnone);
  ASSERT_TRUE(peer.Write("x"));
  AwaitInput(1);
  // With a byte waiting, the result carries eFEpnd and eFEflwR.
  EXPECT_EQ(work.FlowError(&work, nullptr), eFEpnd | eFEflwR);
  tFlowError fe = 0;
  work.oFBRead.oFS = eFSnews;
  // Given a pointer, FlowError returns eFEnone here and moves the read flow from eFSnews to eFSis.
  EXPECT_EQ(work.FlowError(&work, &fe), eFEnone);
  EXPECT_EQ(work.oFBRead.oFS, eFSis);
}

TEST_F(PortWorkTest, ClearInDrainsAndReturns) {
  ASSERT_TRUE(peer.Write(std::string(300, 'n')));
  AwaitInput(300);
  // All 300 waiting bytes are discarded, and the channel reports none left.
  work.ClearIn(&work);
  EXPECT_EQ(chan->maybeget(), 0u);
}

TEST_F(PortWorkTest, ClearInIsBoundedUnderAFlood) {
  SetPeriod(300);
  std::atomic<bool> stop{false};
  // New bytes arrive every 5 ms, so the input is never empty. ClearIn must still return, and 20 s
  // is the bound the test allows.
  std::thread flood([&] {
    while (!stop) {
      if (!peer.Write(std::string(64, 'f'))) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto start = Clock::now();
  work.ClearIn(&work);
  long took = MsSince(start);
  stop = true;
  flood.join();
  EXPECT_LT(took, 20000) << "the drain must end although bytes keep coming";
}

TEST_F(PortWorkTest, ADeadPeerEndsAWaitAtOnce) {
  SetPeriod(30000);
  // The 30000 period would otherwise hold ReadW for 30 s. Closing the peer must end the read short
  // and set oTimeOut.
  peer.Close();
  tByte buf[16];
  auto start = Clock::now();
  EXPECT_LT(work.ReadW(&work, buf, sizeof buf), sizeof buf);
  EXPECT_TRUE(work.oTimeOut);
  EXPECT_LT(MsSince(start), 15000) << "far below the 30 s period";
}

TEST_F(PortWorkTest, EscapeWritesPlusSigns) {
  work.Escape(&work, nullptr, 0);
  EXPECT_EQ(peer.Read(3), "+++");
}

TEST_F(PortWorkTest, ProgressDisplayCallbackIsCalled) {
  int calls = 0;
  // The callback gets the other pointer back, and it is called once with oLenMax 0.
  auto cb = [](tProcDisp* pd, void* other) {
    ++*static_cast<int*>(other);
    EXPECT_EQ(pd->oLenMax, 0u);
  };
  work.ProcDispCnt(&work, cb, &calls);
  EXPECT_EQ(calls, 1);
  tByte stamp[15];
  EXPECT_FALSE(work.GetDataTime(&work, stamp));
  oGLBase.push_back("x");
  // LogBaseClear empties the list it is given.
  LogBaseClear("note", &oGLBase);
  EXPECT_TRUE(oGLBase.empty());
}

// A byte held from a read ahead (a stray byte where an EOT was awaited), then a terminal that
// sends nothing more: the read hands out the held byte and the wait ends with its period,
// whatever time-out the channel has of its own: none on TCP, where the channel's get would
// wait without limit, and a long one on TLS and on a serial line.
class HeldByteThenSilence : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    const std::string& kind = GetParam();
    // TCP gets a channel time-out of 0. The other two kinds reach a Sim, over TLS with a generated
    // server certificate or over a pty, each with kLongTimeOutMs.
    if (kind == "tcp_without_time_out") {
      raw.reset(new RawPeer());
      ASSERT_GT(raw->port(), 0);
      chan = linktest::TcpChannel(raw->port(), 0);
      ASSERT_TRUE(chan);
      ASSERT_TRUE(raw->Accept());
    } else if (kind == "tls_with_a_long_time_out") {
      ASSERT_TRUE(linktest::MakeServerCert(dir));
      const std::vector<std::string> files{"--cert", dir.file("server.pem"), "--key",
                                           dir.file("server.key")};
      sim.reset(new linktest::Sim(dir, "tls", "", files));
      ASSERT_TRUE(sim->ok());
      chan = linktest::TlsChannel(sim->port(), dir.file("ca.pem"), kLongTimeOutMs);
      ASSERT_TRUE(chan);
    } else {
      sim.reset(new linktest::Sim(dir, "pty", ""));
      ASSERT_TRUE(sim->ok());
      chan = linktest::PtyChannel(sim->where(), kLongTimeOutMs);
      ASSERT_TRUE(chan);
    }
    ASSERT_TRUE(PortWorkInitASIC(&work, chan.get()));
  }

  // Ends whatever holds the read up: the peer goes, and with it the channel.
  void DropThePeer() {
    // Either peer's departure ends a read that is stuck in the channel, so the future can be
    // collected.
    if (raw) raw->Close();
    if (sim) sim->Stop();
  }

  // 600000 ms, far beyond the 20 s the test waits for the read.
  static constexpr int kLongTimeOutMs = 600000;
  linktest::TempDir dir;
  std::unique_ptr<RawPeer> raw;
  std::unique_ptr<linktest::Sim> sim;
  ChannelPtr chan;
  tPortWork work{};
};

TEST_P(HeldByteThenSilence, TheReadEndsWithItsPeriod) {
  tTicks period = 300;
  work.TimePeriod(&work, &period);
  work.iPreReaded = 'A';
  tByte buf[16] = {};
  const auto start = Clock::now();
  // The read runs on its own thread so wait_for can bound it, keeping the test from hanging.
  auto read = std::async(std::launch::async, [&] { return work.ReadW(&work, buf, sizeof buf); });
  if (read.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    DropThePeer();
    // get() waits for the thread before the test leaves, because the lambda holds work and buf by
    // reference.
    read.get();
    FAIL() << "the read held on past its period until the peer went";
  }
  // Only the held byte comes back. The held slot is emptied, and the read ends by its 300 period
  // rather than by the channel's own time-out.
  EXPECT_EQ(read.get(), 1u);
  EXPECT_EQ(buf[0], 'A');
  EXPECT_EQ(work.iPreReaded, -1);
  EXPECT_TRUE(work.oTimeOut);
  EXPECT_LT(MsSince(start), 10000) << "within its 300 ms period, with room for a loaded machine";
}

INSTANTIATE_TEST_SUITE_P(Channels, HeldByteThenSilence,
                         ::testing::Values("tcp_without_time_out", "tls_with_a_long_time_out",
                                           "pty_with_a_long_time_out"),
                         [](const ::testing::TestParamInfo<std::string>& i) { return i.param; });

}  // namespace

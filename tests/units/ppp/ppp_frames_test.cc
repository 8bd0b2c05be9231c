// The endpoint's link layer on a pseudo-terminal: received frames and the exact bytes that
// answer them, frames split across reads, malformed lengths, the receive ring's limits, and
// the handshake.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "proxy/common/log_capture.h"
#include "units/ppp/ppp_testutil.h"
#include "units/ppp/pppwire.h"

using ppptest::Frame;
using ppptest::Hex;
using ppptest::Line;
using ppptest::Unhex;

namespace {

// Received frame -> the exact bytes of the answer, in order on one endpoint (IPCP first,
// so the terminal's address is known; LCP termination last).
struct Row {
  const char* name;
  const char* rx;
  const char* tx;
};
const Row kTable[] = {
    {"IpcpRequestFor0000GetsNakOffering11",
     "7EFF0380210101000A03060000000013287E",
     "7EFF0380210301000A0306AC0A0A0B8D757E"},
    {"IpcpRequestFor11GetsAckAndOwnEmptyRequest",
     "7EFF0380210102000A0306AC0A0A0BC4FB7E",
     "7EFF0380210202000A0306AC0A0A0BAD8F7E7EFF0380210102000464587E"},
    {"IpcpAckSetsLinkWithoutAnswer", "7EFF03802102020004A97D5D7E", ""},
    {"LcpRequestWithMruAndMagicGetsFixedReject",
     "7EFF03C02101010014010405DC0506123456780206000000004F727E",
     "7EFF03C0210401000E010405E205064053564B66F57E"},
    {"LcpRequestWithAccm0GetsAckAndOwnRequest",
     "7EFF03C0210102000A0206000000005FAD7E",
     "7EFF03C0210202000A02060000000036D97E7EFF03C0210102000A0206000000005FAD7E"},
    {"LcpEchoComesBackEscaped",
     "7EFF03C0210903000B7D5E7D5D00017D5E7D5E7D5DA94D7E",
     "7EFF03C0210A03000B7D5E7D5D00017D5E7D5E7D5D1AB37E"},
    {"LcpConfigureAckHasNoAnswer", "7EFF03C0210204000A020600000000297D5D7E", ""},
    {"LcpOtherCodeHasNoAnswer", "7EFF03C0210C05000861626364CC567E", ""},
    {"BadFcsIsDropped", "7EFF03C021090600080000000076377E", ""},
    {"UnknownProtocolIsDropped",
     "7EFF03005760000000000000000000000000000000000000000000000000000000000000000000000000000000"
     "F0B07E",
     ""},
    {"WrongAddressIsDropped", "7EFE03C0210907000800000000F62C7E", ""},
    {"IcmpEchoRequestGetsReplySameSizeTtlLower",
     "7EFF03002145000054123440004001BC54AC0A0A0BAC0A0A010800BEA942420001000102030405060708090A"
     "0B0C0D0E0F101112131415161718191A1B1C1D1E1F202122232425262728292A2B2C2D2E2F30313233343536"
     "3747287E",
     "7EFF03002145000054123440003F01BD54AC0A0A01AC0A0A0B0000C6A942420001000102030405060708090A"
     "0B0C0D0E0F101112131415161718191A1B1C1D1E1F202122232425262728292A2B2C2D2E2F30313233343536"
     "37567C7E"},
    {"IcmpOtherTypeHasNoAnswer",
     "7EFF03002145000054123440004001BC54AC0A0A0BAC0A0A010D00B9A942420001000102030405060708090A"
     "0B0C0D0E0F101112131415161718191A1B1C1D1E1F202122232425262728292A2B2C2D2E2F30313233343536"
     "371D947E",
     ""},
    {"LcpTerminateRequestGetsTerminateAck", "7EFF03C02105090004FF017E",
     "7EFF03C0210609000432247E"},
};

// An LCP Echo-Request whose magic number and data need escaping, and its answer.
const char kEcho[] = "7EFF03C0210903000B7D5E7D5D00017D5E7D5E7D5DA94D7E";
const char kEchoReply[] = "7EFF03C0210A03000B7D5E7D5D00017D5E7D5E7D5D1AB37E";

}  // namespace

TEST(PppFrames, TableOfReceivedFramesAndExactAnswers) {
  Line line;
  for (const Row& r : kTable) {
    line.Feed(Unhex(r.rx));
    EXPECT_EQ(Hex(line.Read()), r.tx) << r.name;
  }
  EXPECT_EQ(line.ep->ppp.hostIP, 0xAC0A0A0Bu);
  EXPECT_EQ(line.ep->connectedPpp(), 0) << "the Terminate-Request ended the link";
  EXPECT_FALSE(line.ep->ppp.link) << "and reset the state";
}

TEST(PppFrames, IpcpAckSetsLinkAndTheTerminalKeepsItsAddress) {
  Line line;
  line.Feed(Unhex(kTable[1].rx));
  line.Read();
  EXPECT_FALSE(line.ep->ppp.link);
  line.Feed(Unhex(kTable[2].rx));
  EXPECT_TRUE(line.ep->ppp.link);
  line.ep->pppInitStruct();
  EXPECT_EQ(line.ep->ppp.hostIP, 0xAC0A0A0Bu) << "kept across resets";
}

TEST(PppFrames, SplitAtEveryPointTheFrameIsDecodedOnce) {
  const std::string frame = Unhex(kEcho);
  for (size_t k = 1; k < frame.size(); ++k) {
    Line line;
    line.Feed(frame.substr(0, k));
    EXPECT_EQ(line.Read(5), "") << "split at " << k;
    line.Feed(frame.substr(k));
    EXPECT_EQ(Hex(line.Read()), kEchoReply) << "split at " << k;
  }
}

TEST(PppFrames, BackToBackFramesSharingFlagsSplitAnywhere) {
  // "7E f1 7E f2 7E": the closing flag of one frame opens the next.
  const std::string two = Unhex(kEcho) + Unhex(kEcho).substr(1);
  for (size_t k = 1; k < two.size(); ++k) {
    Line line;
    line.Feed(two.substr(0, k));
    line.Feed(two.substr(k));
    EXPECT_EQ(Hex(line.Read()), std::string(kEchoReply) + kEchoReply) << "split at " << k;
  }
}

TEST(PppFrames, NoiseBeforeTheFirstFlagIsIgnored) {
  Line line;
  line.Feed("noise\x01\x02" + Unhex(kEcho));
  EXPECT_EQ(Hex(line.Read()), kEchoReply);
}

// Each row is a packet whose lengths claim more (or less) than arrived; each is dropped
// without an answer, and the endpoint goes on answering.
TEST(PppFrames, LengthsThatDoNotFitWhatArrivedAreDropped) {
  const std::string icmp = Unhex(kTable[11].rx);
  struct Case {
    const char* fault;
    uint16_t protocol;
    std::string info;
  };
  // The IPv4 packet of the echo request, unescaped (no escapes in it).
  const std::string ip = icmp.substr(5, icmp.size() - 8);
  auto with = [&ip](size_t at, const std::string& bytes) {
    std::string p = ip;
    p.replace(at, bytes.size(), bytes);
    return p;
  };
  ppptest::Segment tcp;
  tcp.dport = 9;
  tcp.flags = 0x18;
  tcp.payload = "card";
  const std::string seg = tcp.Packet();
  const Case cases[] = {
      {"Ipv4TotalLengthBeyondFrame", 0x0021, with(2, std::string("\x01\x00", 2))},
      {"Ipv4HeaderLengthBelowFive", 0x0021, with(0, "\x44")},
      {"Ipv4VersionFive", 0x0021, with(0, "\x55")},
      {"TcpInVersionSix", 0x0021, [&] { std::string s = seg; s[0] = 0x65; return s; }()},
      {"Ipv4HeaderLongerThanTotal", 0x0021, with(0, "\x4F") .substr(0, 40)},
      {"Ipv4ShorterThanItsHeader", 0x0021, ip.substr(0, 12)},
      {"IcmpShorterThanItsHeader", 0x0021, with(2, std::string("\x00\x18", 2)).substr(0, 24)},
      {"TcpDataOffsetBelowFive", 0x0021, [&] { std::string s = seg; s[32] = 0x40; return s; }()},
      {"TcpDataOffsetBeyondTotal", 0x0021, [&] { std::string s = seg; s[32] = '\xF0'; return s; }()},
      {"TcpHeaderCutShort", 0x0021, [&] { std::string s = seg.substr(0, 30); s[3] = 30; return s; }()},
      {"IpcpLengthBeyondFrame", 0x8021, std::string("\x01\x07\x00\x40\x03\x06\x00\x00\x00\x00", 10)},
      {"IpcpLengthBelowFour", 0x8021, std::string("\x01\x07\x00\x02", 4)},
      {"IpcpShorterThanItsHeader", 0x8021, std::string("\x01\x07", 2)},
      {"LcpShorterThanItsHeader", 0xC021, std::string("\x09\x07\x00", 3)},
      {"LcpRequestLengthTenCutShort", 0xC021, std::string("\x01\x07\x00\x0A\x02\x06", 6)},
  };
  for (const Case& c : cases) {
    Line line;
    const int before = line.ep->DroppedFrames();
    line.Feed(Frame(c.protocol, c.info));
    if (std::string(c.fault) == "LcpRequestLengthTenCutShort") {
      // Not an ACCM-only request as it claims: the fixed reject, nothing read beyond it.
      auto frames = line.Frames();
      ASSERT_EQ(frames.size(), 1u) << c.fault;
      EXPECT_EQ(frames[0].second[0], 4) << c.fault;
    } else {
      EXPECT_EQ(Hex(line.Read()), "") << c.fault;
      EXPECT_EQ(line.ep->DroppedFrames(), before + 1) << c.fault;
    }
    line.Feed(icmp);
    EXPECT_EQ(Hex(line.Read()), kTable[11].tx) << c.fault << ": the next frame is answered";
  }
}

TEST(PppFrames, BadFcsFrameIsLoggedByLengthOnly) {
  kiv_test::LogCapture log;
  Line line;
  ppptest::Segment s;
  s.dport = 4001;
  s.flags = 0x18;
  s.payload = "4111111111111111=2512";
  std::string frame = Frame(0x0021, s.Packet());
  frame[frame.size() - 2] ^= 1;
  line.Feed(frame);
  EXPECT_EQ(line.Read(), "");
  EXPECT_EQ(log.Count("FCS(crc) error"), 1) << log.Text();
  EXPECT_EQ(log.Text().find("4111"), std::string::npos) << log.Text();
  EXPECT_EQ(log.Text().find("34 31 31 31"), std::string::npos) << log.Text();
  EXPECT_EQ(log.Text().find("34313131"), std::string::npos) << log.Text();
}

// A frame as long as the ring can hold, opened by the closing flag of the frame before it, so
// that it begins at position 0 after the ring was reset: the whole ring up to its last byte.
TEST(PppFrames, FrameFillingTheWholeRingIsDecodedWithoutOverwritingUnreadBytes) {
  Line line;
  line.Feed(Unhex(kEcho));
  ASSERT_EQ(Hex(line.Read()), kEchoReply);
  // An echo whose escaped body (without its opening flag) is 4094 bytes, plus the closing
  // flag: 4095 bytes, one less than the ring.
  std::string body;
  for (uint16_t id = 0; body.size() != 4094; ++id) {
    std::string data(4094 - 4 - 8 - 2, 'a');
    std::string info = std::string("\x09\x01", 2);
    info += static_cast<char>((data.size() + 8) >> 8);
    info += static_cast<char>((data.size() + 8) & 0xFF);
    info += static_cast<char>(id >> 8);
    info += static_cast<char>(id & 0xFF);
    info += std::string("\x00\x00", 2) + data;
    const std::string f = Frame(0xC021, info);
    body = f.substr(1);
    body.pop_back();
    ASSERT_LT(id, 1000);
  }
  line.Feed(body + "\x7E");
  auto frames = line.Frames(200);
  ASSERT_EQ(frames.size(), 1u) << "dropped frames: " << line.ep->DroppedFrames();
  EXPECT_EQ(frames[0].second[0], 10) << "the echo reply";
  EXPECT_EQ(frames[0].second.size(), 4094u - 6);
}

TEST(PppFrames, FullRingWithoutAFrameEndIsEmptiedInsteadOfStalling) {
  Line line;
  line.Feed("\x7E");
  // More than the ring holds, in pieces the line takes.
  for (int i = 0; i < 5; ++i) line.Feed(std::string(1000, 'x'));
  EXPECT_GE(line.ep->DroppedFrames(), 1) << "the frame that can never end was dropped";
  // The rest of it runs up to the next flag, which opens the next frame again.
  line.Feed(Unhex(kEcho));
  EXPECT_EQ(Hex(line.Read()), kEchoReply);
}

TEST(PppFrames, ClientAmidNoiseIsAnsweredOnceThenPppRuns) {
  tPppTimes t;
  t.msClear = 20;
  t.msStopWait = 200;
  chantest::Pty pty;
  ASSERT_FALSE(pty.name.empty());
  CRs232 port;
  PppEndpoint ep(port, t);
  port.SetDevName(reinterpret_cast<const unsigned char*>(pty.name.data()),
                  static_cast<int>(pty.name.size()));
  ASSERT_TRUE(ep.Start(-1, nullptr));
  EXPECT_FALSE(ep.Start(-1, nullptr)) << "one start per endpoint";
  // Sent until the endpoint has finished discarding its first input.
  std::string got;
  for (int i = 0; i < 100 && got.empty(); ++i) {
    ASSERT_TRUE(pty.Send("\x01\x02zzCLIENT\xFF\x13noise"));
    got = pty.Receive(12, 50);
  }
  EXPECT_EQ(got, "CLIENTSERVER");
  EXPECT_EQ(pty.Receive(1, 100), "") << "answered once";
  EXPECT_EQ(ep.connectedPpp(), 1);
  ASSERT_TRUE(pty.Send(Unhex(kEcho)));
  EXPECT_EQ(Hex(pty.Receive(Unhex(kEchoReply).size(), 5000)), kEchoReply);
  // No Terminate-Ack comes: the stop gives up its wait, sends a second Terminate-Request
  // itself, and the thread is joined.
  ep.Stop();
  EXPECT_EQ(ep.ppp.WStatus, 2);
  const std::string term = Hex(pty.Receive(100, 1000));
  EXPECT_EQ(term.substr(0, 14), "7EFF03C0210504") << term;
  const size_t second = term.find("7EFF03C02105", 2);
  ASSERT_NE(second, std::string::npos) << term;
  EXPECT_EQ(term.substr(second, 14), "7EFF03C0210505") << term;
  EXPECT_FALSE(ep.Start(-1, nullptr)) << "not started again";
}

TEST(PppFrames, StopOfAnEndpointNeverStartedDoesNotHang) {
  CRs232 port;
  tPppTimes t;
  t.msStopWait = 100;
  PppEndpoint ep(port, t);
  ep.Stop();
  ep.Stop();
  EXPECT_EQ(ep.ppp.WStatus, 0);
}

// The framed link's defaults (STX/ETX frame, XOR check byte over message and end marker) over
// a real TCP channel, the test playing the other end.
#include "units/link/port_setx.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "units/link/link_testutil.h"

namespace {

using linktest::ChannelPtr;
using linktest::Hex;
using linktest::RawPeer;

// One-byte control strings, built with an explicit length of 1; the expectations below compare
// peer traffic against them and against their concatenations.
const std::string kAck("\x06", 1), kNak("\x15", 1), kEot("\x04", 1);

// The test plays the terminal through a RawPeer. The port's own channel connects to the peer's
// listening port, and the peer then accepts that connection.
class FramedLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chan = linktest::TcpChannel(peer.port(), 200);
    ASSERT_TRUE(chan);
    ASSERT_TRUE(peer.Accept());
    ASSERT_TRUE(PortSEtxInit(port.get(), chan.get(), nullptr, linktest::SetupPort));
    // PortSEtxInit leaves the period at 1000 (InitSetsTheDefaults checks this on a fresh port).
    // Lowering it to 400 keeps the silent cases below short.
    tTicks ms = 400;
    port->oPortWork.TimePeriod(&port->oPortWork, &ms);
  }

  // Puts a message between the default markers in the command buffer; its length.
  tLen Build(const std::string& msg) {
    // The buffer gets only the start marker, the message and the end marker, with no check byte.
    // For "AB" that is 02 41 42 03 and a return of 4. SendDat appends the check, so the peer sees
    // 5 bytes.
    port->pbCmd[0] = 0x02;
    std::memcpy(port->pbCmd + 1, msg.data(), msg.size());
    port->pbCmd[1 + msg.size()] = 0x03;
    return msg.size() + 2;
  }

  // Members are destroyed in reverse order: the port goes first, then the channel, and the peer
  // last.
  RawPeer peer;
  ChannelPtr chan;
  std::unique_ptr<tPortSEtx> port = linktest::NewPort();
};

TEST_F(FramedLinkTest, InitSetsTheDefaults) {
  EXPECT_EQ(port->lCmdMax, 16384u);
  EXPECT_EQ(port->lCmdBeg, 1u);
  EXPECT_EQ(port->lCmdSign, 1u);
  EXPECT_EQ(port->oMaxSend, 3);
  EXPECT_TRUE(port->fUseAK);
  EXPECT_FALSE(port->fDirtyAK);
  EXPECT_EQ(port->oPCISEAdd, ePCInone);
  EXPECT_EQ(port->pbCmd, port->mbCmd);
  EXPECT_EQ(port->MakeCmd, nullptr);
  // A fresh port is used because the fixture's port had its period changed to 400 in SetUp.
  auto fresh = linktest::NewPort();
  EXPECT_TRUE(PortSEtxInit(fresh.get(), chan.get(), nullptr, linktest::SetupPort));
  EXPECT_EQ(fresh->oPortWork.oTimePeriod, 1000u);
  // A null setup callback makes init fail, and so does a setup callback that returns 0.
  EXPECT_FALSE(PortSEtxInit(fresh.get(), chan.get(), nullptr, nullptr));
  auto failing = [](ptPortSEtx, ptHandle, ptPortCmd) -> tBool { return 0; };
  EXPECT_FALSE(PortSEtxInit(fresh.get(), chan.get(), nullptr, failing));
}

// A valid entry yields its bytes and writes its length into n. Indices outside the table, and an
// empty entry, yield nullptr and leave n at 99 after all three calls.
TEST_F(FramedLinkTest, GetCmdBounds) {
  tLen n = 99;
  EXPECT_EQ(port->GetCmd(port.get(), ePCISEstx, &n)[0], 0x02);
  EXPECT_EQ(n, 1u);
  n = 99;
  EXPECT_EQ(port->GetCmd(port.get(), -1, &n), nullptr);
  EXPECT_EQ(port->GetCmd(port.get(), 10, &n), nullptr);
  EXPECT_EQ(port->GetCmd(port.get(), 0, &n), nullptr) << "an empty entry";
  EXPECT_EQ(n, 99u);
}

TEST_F(FramedLinkTest, SendDatFramesTwoBytesWithTheirCheck) {
  // len is 4. The check byte is XORed from 'A', 'B' and the end marker only; the start marker is
  // left out.
  tLen len = Build("AB");
  ASSERT_TRUE(port->SendDat(port.get(), len));
  // 0x41 ^ 0x42 ^ 0x03 = 0x00: the check covers the message and the end marker.
  EXPECT_EQ(peer.Read(5), Hex("02 41 42 03 00"));
}

TEST_F(FramedLinkTest, AFrameWithoutRoomForItsCheckByteIsNotSent) {
  // At lCmdMax (16384) the frame fills the whole buffer, so the appended check byte has no room.
  tLen len = port->lCmdMax;
  EXPECT_FALSE(port->SendDat(port.get(), len));
  EXPECT_EQ(peer.ReadAll(100), "");
}

// One row per exchange. answers holds one answer per frame the peer expects to read, sends is how
// many frames it actually read, and eot says whether a lone EOT must follow.
struct SendCase {
  const char* name;
  bool dirty;
  std::vector<std::string> answers;  // what the peer answers to each send
  bool ok;
  int sends;
  bool eot;
};

// Makes gtest print the row's name instead of a byte dump of the struct.
void PrintTo(const SendCase& c, std::ostream* os) { *os << c.name; }

class SendCmdTest : public FramedLinkTest, public ::testing::WithParamInterface<SendCase> {};

TEST_P(SendCmdTest, AnswersDecide) {
  const SendCase& c = GetParam();
  port->fDirtyAK = c.dirty;
  tLen len = Build("AB");
  std::string frame = Hex("02 41 42 03 00");
  int sends = 0;
  // The peer thread reads a frame before each answer. It stops counting at the first frame that
  // differs, so sends counts only well-formed frames.
  std::thread terminal([&] {
    for (const std::string& a : c.answers) {
      if (peer.Read(frame.size()) != frame) return;
      ++sends;
      peer.Write(a);
    }
  });
  EXPECT_EQ(port->SendCmd(port.get(), len) != 0, c.ok);
  terminal.join();
  EXPECT_EQ(sends, c.sends);
  // After the exchange, only an EOT or nothing may remain. With three NAKs the third refusal
  // exhausts oMaxSend (3), and the port gives up with an EOT.
  EXPECT_EQ(peer.ReadAll(300), c.eot ? kEot : "");
}

// An empty answer writes nothing, so each wait runs out its 400 period. Without fDirtyAK, the
// stray "x" ahead of the ACK already decides the answer and a resend follows; with it, "xyz" is
// skipped and the ACK accepted.
INSTANTIATE_TEST_SUITE_P(
    Answers, SendCmdTest,
    ::testing::Values(
        SendCase{"AckAtOnce", false, {kAck}, true, 1, false},
        SendCase{"NakThenAck", false, {kNak, kAck}, true, 2, false},
        SendCase{"ThreeNaksThenEot", false, {kNak, kNak, kNak}, false, 3, true},
        SendCase{"SilenceCountsAsNeither", false, {"", "", ""}, false, 3, true},
        SendCase{"StrayByteDecidesWithoutDirtyAck", false, {"x" + kAck, kAck}, true, 2, false},
        SendCase{"DirtyAckSkipsStrayBytes", true, {"xyz" + kAck}, true, 1, false}),
    [](const ::testing::TestParamInfo<SendCase>& i) { return std::string(i.param.name); });

TEST_F(FramedLinkTest, WithoutAcknowledgementNothingIsRead) {
  port->fUseAK = 0;
  ASSERT_TRUE(peer.Write("\x15"));  // a NAK that must stay unread
  // This waits up to 1000 × 5 ms until the NAK is visible on the channel. Without that wait, the
  // check after SendCmd could pass only because the byte had not arrived yet.
  for (int i = 0; i < 1000 && chan->maybeget() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  tLen len = Build("AB");
  EXPECT_TRUE(port->SendCmd(port.get(), len));
  EXPECT_EQ(chan->maybeget(), 1u);
}

TEST_F(FramedLinkTest, RecvCmdAnswersEachFrame) {
  // The FF ahead of the start marker is skipped. The frame's check byte is 0x41 ^ 0x42 ^ 0x03 =
  // 0x00.
  ASSERT_TRUE(peer.Write(Hex("FF 02 41 42 03 00")));
  tLen n = port->RecvCmd(port.get(), ePCISEetx, nullptr, nullptr);
  EXPECT_EQ(n, 4u) << "markers and message, the check byte left out";
  EXPECT_EQ(std::string(reinterpret_cast<char*>(port->pbCmd), 4), Hex("02 41 42 03"));
  EXPECT_EQ(peer.Read(1), kAck);
}

TEST_F(FramedLinkTest, ThreeBadFramesAreNakedThenEot) {
  // Each frame carries 07 where 00 is due, so each is refused in turn.
  ASSERT_TRUE(peer.Write(Hex("02 41 42 03 07 02 41 42 03 07 02 41 42 03 07")));
  EXPECT_EQ(port->RecvCmd(port.get(), ePCISEetx, nullptr, nullptr), 0u);
  EXPECT_EQ(peer.Read(4), kNak + kNak + kNak + kEot);
}

TEST_F(FramedLinkTest, RecvSignRefusesAWrongCheckByte) {
  ASSERT_TRUE(peer.Write(Hex("07")));
  std::memcpy(port->pbCmd, Hex("02 41 42 03").data(), 4);
  tLen len = 4;
  // The check byte is read from the channel. On a mismatch len drops to 0; on a match it stays 4.
  EXPECT_FALSE(PortSElcRecvSign(port.get(), &len));
  EXPECT_EQ(len, 0u);
  ASSERT_TRUE(peer.Write(Hex("00")));
  len = 4;
  EXPECT_TRUE(PortSElcRecvSign(port.get(), &len));
  EXPECT_EQ(len, 4u);
}

TEST_F(FramedLinkTest, AnOversizedFrameIsRefusedWithoutOverrun) {
  // A start marker and more bytes than the buffer holds, never an end marker.
  std::string flood = Hex("02") + std::string(20000, 'A');
  // The write runs on its own thread because it may not complete before the port starts reading.
  std::thread writer([&] { peer.Write(flood); });
  EXPECT_EQ(port->RecvDat(port.get(), ePCISEetx), 0u);
  writer.join();
}

TEST_F(FramedLinkTest, WorkAckWithAMessageInHandReceivesNothing) {
  // A ParsCmd that returns 1 means the message is already in hand, so WorkAck neither sends nor
  // reads.
  port->ParsCmd = [](ptPortSEtx, void*, tLen, ptSEtxCmdId) -> tBool { return 1; };
  port->pbCmd[0] = 0x55;
  EXPECT_TRUE(port->WorkAck(port.get(), nullptr));
  EXPECT_EQ(port->pbCmd[0], 0) << "the buffer is cleared after every exchange";
  EXPECT_EQ(peer.ReadAll(100), "");
}

TEST_F(FramedLinkTest, WorkCmdSendsTheBuiltFrameAndReceivesTheAnswer) {
  struct Seen {
    tLen len = 0;
    std::string frame;
  } seen;
  // 4 bytes are built here. With the appended check (0x41 ^ 0x42 ^ 0x03 = 0x00), the peer reads 5.
  port->MakeCmd = [](ptPortSEtx p, void*) -> tLen {
    std::memcpy(p->pbCmd, "\x02" "AB" "\x03", 4);
    return 4;
  };
  // This is called with l == 0 before anything is received; returning 0 there lets WorkCmd go on
  // to send and receive. The answer frame 02 43 03 40 carries 0x43 ^ 0x03 = 0x40 as its check.
  port->ParsCmd = [](ptPortSEtx p, void* v, tLen l, ptSEtxCmdId id) -> tBool {
    if (id != nullptr) *id = ePCISEetx;
    if (l == 0) return 0;
    auto* s = static_cast<Seen*>(v);
    s->len = l;
    s->frame.assign(reinterpret_cast<char*>(p->pbCmd), l);
    return 1;
  };
  std::thread terminal([&] {
    peer.Read(5);
    peer.Write(kAck + Hex("02 43 03 40"));
  });
  EXPECT_TRUE(port->WorkCmd(port.get(), &seen));
  terminal.join();
  EXPECT_EQ(seen.frame, Hex("02 43 03"));
  EXPECT_EQ(peer.Read(1), kAck);
  EXPECT_EQ(port->pbCmd[0], 0) << "cleared after the exchange";
}

TEST_F(FramedLinkTest, SomeEotSendsAndChecks) {
  // With 1, SomeEot sends an EOT. With 0, it reads one byte and succeeds only if that byte is an
  // EOT: first the EOT, then the "x".
  EXPECT_TRUE(port->SomeEot(port.get(), 1));
  EXPECT_EQ(peer.Read(1), kEot);
  ASSERT_TRUE(peer.Write(kEot + "x"));
  EXPECT_TRUE(port->SomeEot(port.get(), 0));
  EXPECT_FALSE(port->SomeEot(port.get(), 0));
  EXPECT_TRUE(PortSElcSomeEotStub(port.get(), 0));
}

TEST_F(FramedLinkTest, LengthFieldFrames) {
  // Start marker, two-byte length high byte first, data, check byte, end marker.
  ASSERT_TRUE(peer.Write(Hex("02 00 03 61 62 63") + std::string(1, 'a' ^ 'b' ^ 'c') + Hex("03")));
  tLen n = PortSElcRecvDatDo(port.get(), ePCISEetx, ePCISEstx, 2);
  // 7 = 1 marker + 2 length bytes + 3 data bytes + 1 end marker. lCmdBeg of 3 points past the
  // marker and the length field, at the data.
  EXPECT_EQ(n, 7u) << "marker, length field, data and end marker";
  EXPECT_EQ(port->lCmdBeg, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(port->pbCmd) + 3, 3), "abc");
  // A length that would not fit is refused before any data is read.
  ASSERT_TRUE(peer.Write(Hex("02 7F FF")));
  EXPECT_EQ(PortSElcRecvDatDo(port.get(), ePCISEetx, ePCISEstx, 2), 0u);
  EXPECT_EQ(PortSElcRecvDatDoP(port.get(), ePCISEetx, ePCInone, 2, 1), 0u) << "no start marker";
}

TEST_F(FramedLinkTest, EasyFramesWithoutStartMarker) {
  ASSERT_TRUE(peer.Write(Hex("41 03 03")));
  // The first end marker closes the frame, so the count covers the message byte and that marker.
  EXPECT_EQ(PortSElcRecvDatEasy(port.get(), ePCISEetx), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(port->pbCmd), 2), Hex("41 03"));
}

TEST_F(FramedLinkTest, BufferHelpers) {
  port->pbCmd[0] = 7;
  // With 1, the buffer is copied to pbCmdSave before it is zeroed. With 0, the save buffer's first
  // byte ends up 0 as well.
  ClearCmd(port.get(), 1);
  EXPECT_EQ(port->pbCmdSave[0], 7);
  EXPECT_EQ(port->pbCmd[0], 0);
  ClearCmd(port.get(), 0);
  EXPECT_EQ(port->pbCmdSave[0], 0);

  char out[4] = {};
  tSEWDPtr target{out, sizeof out, 0, 0};
  // lNeed reports the full 6 bytes offered. lReal and the copy stop at the 4-byte capacity.
  ParsCmdCpy(&target, "abcdef", 6);
  EXPECT_EQ(target.lNeed, 6u);
  EXPECT_EQ(target.lReal, 4u);
  EXPECT_EQ(std::string(out, 4), "abcd");

  port->Done(port.get());
  EXPECT_EQ(port->pbCmd, nullptr);
  EXPECT_EQ(port->lCmdMax, 0u);
}

TEST_F(FramedLinkTest, DefaultSecureDat) {
  tByte frame[8] = {0x02, 'A', 'B', 0x03};
  tLen len = 4;
  // Adding appends the XOR of 'A', 'B' and 0x03, which is 0x00, so len goes from 4 to 5. Checking
  // verifies that byte and strips it again, back to 4.
  EXPECT_TRUE(port->SecureDat(port.get(), frame, &len, sizeof frame, 1, 1));
  EXPECT_EQ(len, 5u);
  EXPECT_EQ(frame[4], 0x00);
  EXPECT_TRUE(port->SecureDat(port.get(), frame, &len, sizeof frame, 0, 1));
  EXPECT_EQ(len, 4u);
  frame[4] = 0x01;
  len = 5;
  EXPECT_FALSE(port->SecureDat(port.get(), frame, &len, sizeof frame, 0, 1));
  // A lone start marker leaves nothing to check. With lCmdSign 0, the same call succeeds.
  len = 1;
  EXPECT_FALSE(port->SecureDat(port.get(), frame, &len, sizeof frame, 1, 1)) << "nothing to check";
  port->lCmdSign = 0;
  EXPECT_TRUE(port->SecureDat(port.get(), frame, &len, sizeof frame, 1, 1));
}

}  // namespace

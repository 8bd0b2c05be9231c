// The EFTP link binding: its frame byte for byte against a raw TCP peer, then whole exchanges
// with the terminal simulator over TCP, a pseudo-terminal and TLS, under a table of faults.
#include "proxy/link/eftp_link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "units/eftp/body.h"
#include "units/link/link_testutil.h"

namespace {

using linktest::ChannelPtr;
using linktest::Framed;
using linktest::Hex;
using linktest::Message;
using linktest::RawPeer;
using linktest::Sim;
using linktest::TempDir;

// ACK, NAK, EOT and ENQ as one-byte strings, compared with what the raw peer reads. kTid is the
// TM.TID value each Outgoing writes and each answer is checked for.
const std::string kAck("\x06", 1), kNak("\x15", 1), kEot("\x04", 1), kEnq("\x05", 1);
const std::string kTid = "0000000001";

// Looks up the node at path in a parsed tree and returns its data as a string.
std::string Text(const SqueezeT& st, const std::string& path) {
  std::string v;
  st.GetData(st.Find(path), &v);
  return v;
}

// A message to send: its work id and the fields of its tree.
struct Outgoing {
  // pd holds pointers into this struct's own tree, so an Outgoing must stay where it was built; a
  // copy's pd would still point at the original's tree.
  SqueezeT tree;
  tPadsData pd;
  // TM.TID is put first, then the given fields; wid is the work id that chooses which message
  // MakeCmd builds.
  Outgoing(tEFTPWorkId wid, std::vector<std::pair<std::string, std::string>> fields) {
    tree.PutData("TM.TID", kTid.data(), kTid.size());
    for (auto& f : fields) tree.PutData(f.first, f.second.data(), f.second.size());
    pd.poSTin = &tree;
    pd.oPWI = wid;
  }
};

// A message received: the tree it is parsed into.
struct Incoming {
  SqueezeT tree;
  tPadsData pd;
  // oPWI starts at none so the work id seen after receiving comes only from the parsed message.
  Incoming() {
    pd.poSTout = &tree;
    pd.oPWI = eEFTPwidNone;
  }
};

// TimePeriod takes the period by pointer; every wait of the port's work layer is bounded by it.
void SetPeriod(ptPortSEtx port, tTicks ms) { port->oPortWork.TimePeriod(&port->oPortWork, &ms); }

// The cash desk's side of the link as the terminal work layer drives it: ENQ and its ACK
// (framed), the frame, EOT.
bool SendRequest(ptPortSEtx port, tPadsData* pd) {
  // Only framed ports open with ENQ and wait for its ACK; a zero result from SendRecv means no ACK
  // came.
  if (port->fUseAK) {
    tByte buf[80] = {};
    if (port->oPortCmds.SendRecv(&port->oPortCmds, buf, 0, 77, kEFTPEnqCmd, ePCISEack) == 0)
      return false;
  }
  // EOT is sent whether or not the frame was taken, so the terminal is never left waiting for the
  // end of the exchange.
  bool ok = port->WorkCmd(port, pd) != 0;
  port->SomeEot(port, 1);
  return ok;
}

// Waits for the terminal's ENQ (framed) and answers ACK, then receives one frame. *eot tells
// whether the EOT came after it.
bool RecvAnswer(ptPortSEtx port, tPadsData* pd, bool* eot) {
  *eot = false;
  // On a framed port the terminal's ENQ must be received and acknowledged before the frame itself
  // arrives.
  if (port->fUseAK) {
    tByte buf[80] = {};
    tPromptResult pr = ePRnone;
    if (port->oPortCmds.Recv(&port->oPortCmds, buf, 77, kEFTPEnqCmd, 0, &pr) == 0) return false;
    port->oPortCmds.Send(&port->oPortCmds, nullptr, 0, ePCISEack);
  }
  pd->oPWI = eEFTPwidNone;
  // WorkAck reads and parses one frame. SomeEot with 0 then waits for EOT; on a bare port the stub
  // reports it as seen, as BarePortWritesAndReadsTheMessageAlone expects.
  bool ok = port->WorkAck(port, pd) != 0;
  *eot = port->SomeEot(port, 0) != 0;
  return ok;
}

// ---------------------------------------------------------------------------- raw peer

class EftpLinkTest : public ::testing::Test {
 protected:
  // The channel is opened before Accept so the raw peer has a connection to accept; the period is
  // then cut to 1500 ms to keep failing cases short.
  void Open(bool framed) {
    chan = linktest::TcpChannel(peer.port(), 200);
    ASSERT_TRUE(chan);
    ASSERT_TRUE(peer.Accept());
    ASSERT_TRUE(EFTPWorkInit(port.get(), chan.get(), nullptr, linktest::SetupPort, framed));
    SetPeriod(port.get(), 1500);
  }

  RawPeer peer;
  ChannelPtr chan;
  std::unique_ptr<tPortSEtx> port = linktest::NewPort();
};

// Framed and bare ports differ in markers, ACK use, retries, EOT handling and default period (5000
// against 15000 ms) but share the four frame functions. Init fails without a setup function.
TEST_F(EftpLinkTest, FramedAndBareSettings) {
  Open(true);
  auto framed = linktest::NewPort();
  ASSERT_TRUE(EFTPWorkInit(framed.get(), chan.get(), nullptr, linktest::SetupPort, 1));
  EXPECT_EQ(framed->lCmdBeg, 2u);
  EXPECT_EQ(framed->lCmdEnd, 2u);
  EXPECT_EQ(framed->lCmdSign, 1u);
  EXPECT_TRUE(framed->fUseAK);
  EXPECT_TRUE(framed->fDirtyAK);
  EXPECT_EQ(framed->oMaxSend, 3);
  EXPECT_EQ(framed->SomeEot, &EFTPmEot);
  EXPECT_EQ(framed->oPortWork.oTimePeriod, 5000u);
  EXPECT_EQ(framed->oPortCmds.poPC, moEFTPCmdDefs);

  auto bare = linktest::NewPort();
  ASSERT_TRUE(EFTPWorkInit(bare.get(), chan.get(), nullptr, linktest::SetupPort, 0));
  EXPECT_EQ(bare->lCmdBeg + bare->lCmdEnd + bare->lCmdSign, 0u);
  EXPECT_FALSE(bare->fUseAK);
  EXPECT_EQ(bare->oMaxRecv, 1);
  EXPECT_EQ(bare->SomeEot, &PortSElcSomeEotStub);
  EXPECT_EQ(bare->oPortWork.oTimePeriod, 15000u);
  for (auto* p : {framed.get(), bare.get()}) {
    EXPECT_EQ(p->MakeCmd, &EFTPLinkMakeCmd);
    EXPECT_EQ(p->ParsCmd, &EFTPLinkParsCmd);
    EXPECT_EQ(p->SecureDat, &EFTPSecureDat);
    EXPECT_EQ(p->RecvDat, &EFTPRecvDat);
  }
  EXPECT_FALSE(EFTPWorkInit(bare.get(), chan.get(), nullptr, nullptr, 1));
}

TEST_F(EftpLinkTest, EndOfDayFrameByteForByte) {
  Open(true);
  Outgoing out(eEFTPwidFinDay, {});
  // The frame is 19 bytes: DLE STX, a 14-byte message (2-byte code, the 10-byte TID, a 2-byte
  // length), DLE ETX and one check byte.
  const std::string want = Hex("10 02 3231 30303030303030303031 3030 10 03 02");
  // The peer runs on its own thread because SendRequest blocks until each ACK arrives.
  std::thread terminal([&] {
    EXPECT_EQ(peer.Read(1), kEnq);
    peer.Write(kAck);
    EXPECT_EQ(peer.Read(want.size()), want);
    peer.Write(kAck);
    EXPECT_EQ(peer.Read(1), kEot);
  });
  EXPECT_TRUE(SendRequest(port.get(), &out.pd));
  terminal.join();
}

TEST_F(EftpLinkTest, BarePortWritesAndReadsTheMessageAlone) {
  Open(false);
  Outgoing out(eEFTPwidSale, {{"TR.AMT", "1500"}});
  EXPECT_TRUE(SendRequest(port.get(), &out.pd));
  // A bare message is 2 + 10 + 2 + 12 = 26 bytes here, with no markers, check byte or ENQ before
  // it.
  EXPECT_EQ(peer.Read(26), Message("10", kTid, "000000001500"));
  EXPECT_EQ(peer.ReadAll(200), "");

  ASSERT_TRUE(peer.Write(Message("50", kTid, "")));
  Incoming in;
  bool eot = false;
  EXPECT_TRUE(RecvAnswer(port.get(), &in.pd, &eot));
  EXPECT_TRUE(eot) << "bare ports have no EOT to wait for";
  EXPECT_EQ(in.pd.oPWI, eEFTPwidRfok);
  EXPECT_EQ(Text(in.tree, "TM.TID"), kTid);
  EXPECT_EQ(peer.ReadAll(200), "") << "no ACK on a bare port";
}

struct FrameCase {
  const char* name;
  // Comment on the field rather than the type, so it stays on one line.
  std::string wire;  // what the terminal sends after the ENQ/ACK
  bool good;
  std::string message;
};

void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

class RecvDatTest : public EftpLinkTest, public ::testing::WithParamInterface<FrameCase> {};

// A good frame yields the message length plus 5 (two start bytes, two end bytes, one check byte),
// and the message starts two bytes into pbCmd.
TEST_P(RecvDatTest, ReadsByTheLengthField) {
  const FrameCase& c = GetParam();
  Open(true);
  ASSERT_TRUE(peer.Write(c.wire));
  tLen n = EFTPRecvDat(port.get(), ePCISEetx);
  EXPECT_EQ(n != 0, c.good);
  if (c.good) {
    ASSERT_EQ(n, c.message.size() + 5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(port->pbCmd) + 2, c.message.size()),
              c.message);
  }
}

// The data holds DLE ETX twice, so the reader must stop by the length field and not at the first
// end marker.
const std::string kWithDleEtx = Message("70", kTid, std::string("A\x10\x03\x10\x03Z", 6));
const std::string kLong = Message("70", kTid, std::string(300, 'L'));

// WrongCheckByte keeps the first 18 of the 19 frame bytes and replaces the check byte. CutShort
// ends at byte 20, inside the data, of a 24-byte frame.
INSTANTIATE_TEST_SUITE_P(
    Frames, RecvDatTest,
    ::testing::Values(
        FrameCase{"Plain", Framed(Message("50", kTid, "")), true, Message("50", kTid, "")},
        FrameCase{"NoiseBefore", Hex("00 FF 10") + Framed(Message("50", kTid, "")), true,
                  Message("50", kTid, "")},
        FrameCase{"DleEtxInsideTheData", Framed(kWithDleEtx), true, kWithDleEtx},
        FrameCase{"BinaryLength", Framed(kLong), true, kLong},
        FrameCase{"WrongCheckByte",
                  Framed(Message("50", kTid, "")).substr(0, 18) + Hex("77"), false, ""},
        FrameCase{"LengthNotHex", Hex("10 02") + "50" + kTid + "ZZ" + Hex("10 03 00"), false,
                  ""},
        FrameCase{"CutShort", Framed(Message("50", kTid, "12345")).substr(0, 20), false, ""},
        FrameCase{"NoStartMarker", Message("50", kTid, ""), false, ""}),
    [](const ::testing::TestParamInfo<FrameCase>& i) { return std::string(i.param.name); });

// 20000 bytes of noise come before any start marker. The writer has its own thread because a write
// that large may block until it is read.
TEST_F(EftpLinkTest, NoiseLongerThanTheBufferIsRefusedWithoutOverrun) {
  Open(true);
  std::string flood(20000, 'N');
  std::thread writer([&] { peer.Write(flood + Framed(Message("50", kTid, ""))); });
  EXPECT_EQ(EFTPRecvDat(port.get(), ePCISEetx), 0u) << "no DLE STX within the buffer";
  writer.join();
}

// A line that keeps dripping noise, never DLE STX, must not hold the reader past its period:
// the search for the start marker is one wait, however many reads it takes.
TEST_F(EftpLinkTest, SlowNoiseWithoutStartMarkerEndsWithinThePeriod) {
  // One byte every 10 ms against a 300 ms period. The 4 s limit stays below the writer's 8 s run,
  // so a reader restarting its wait on each byte would fail.
  Open(true);
  SetPeriod(port.get(), 300);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while (!stop && std::chrono::steady_clock::now() < end) {
      if (!peer.Write("N")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(EFTPRecvDat(port.get(), ePCISEetx), 0u);
  const auto took = std::chrono::steady_clock::now() - start;
  stop = true;
  writer.join();
  EXPECT_LT(took, std::chrono::seconds(4)) << "the noise kept the reader waiting";
}

// A terminal that hangs up while its ACK is awaited cannot answer any more: the send fails
// at once instead of reading a dead channel until each try's period has passed.
TEST_F(EftpLinkTest, ClosedTerminalEndsTheWaitForTheAckAtOnce) {
  Open(true);
  SetPeriod(port.get(), 4000);
  Outgoing out(eEFTPwidFinDay, {});
  // MakeCmd only builds the frame; SendCmd then sends it and waits for the ACK on the
  // already-closed peer.
  const tLen len = port->MakeCmd(port.get(), &out.pd);
  ASSERT_NE(len, 0u);
  peer.Close();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(port->SendCmd(port.get(), len));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3))
      << "the dead channel was read until the period ran out";
}

// Each bad frame is NAKed. After the third, WorkAck gives up, sends EOT and writes nothing more.
TEST_F(EftpLinkTest, ThreeBadFramesAreNakedThenEot) {
  Open(true);
  std::string bad = Framed(Message("50", kTid, "")).substr(0, 18) + Hex("77");
  ASSERT_TRUE(peer.Write(bad + bad + bad));
  Incoming in;
  EXPECT_FALSE(port->WorkAck(port.get(), &in.pd));
  EXPECT_EQ(peer.Read(4), kNak + kNak + kNak + kEot);
}

TEST_F(EftpLinkTest, AStrayByteWhereEotIsAwaitedIsHeldForTheNextFrame) {
  Open(true);
  // A good frame, then at once the next frame without EOT or ENQ.
  ASSERT_TRUE(peer.Write(Framed(Message("50", kTid, "")) +
                         Framed(Message("32", kTid, "1LAST"))));
  Incoming first;
  ASSERT_TRUE(port->WorkAck(port.get(), &first.pd));
  // A DLE arrives where EOT is awaited, so it is kept in iPreReaded and the second WorkAck begins
  // its frame from it.
  EXPECT_FALSE(EFTPmEot(port.get(), 0));
  EXPECT_EQ(port->oPortWork.iPreReaded, 0x10);
  Incoming second;
  ASSERT_TRUE(port->WorkAck(port.get(), &second.pd));
  EXPECT_EQ(second.pd.oPWI, eEFTPwidPrLast);
  // Both frames get their ACK only after the second one is parsed.
  EXPECT_EQ(peer.Read(2), kAck + kAck);

  ASSERT_TRUE(peer.Write(kEot));
  EXPECT_TRUE(EFTPmEot(port.get(), 0));
  // iPreReaded of -1 means no byte is held.
  EXPECT_FALSE(EFTPmEot(port.get(), 0)) << "nothing came";
  EXPECT_EQ(port->oPortWork.iPreReaded, -1);
  // SomeEot with 1 sends EOT, the same call SendRequest ends with.
  EXPECT_TRUE(EFTPmEot(port.get(), 1));
  EXPECT_EQ(peer.Read(1), kEot);
}

TEST_F(EftpLinkTest, SecureDat) {
  Open(true);
  tByte frame[32];
  std::string f = Hex("10 02") + Message("21", kTid, "") + Hex("10 03");
  std::memcpy(frame, f.data(), f.size());
  tLen len = f.size();
  // With 1 the check byte is appended, making the frame one byte longer than its 18-byte header,
  // message and end marker.
  ASSERT_TRUE(EFTPSecureDat(port.get(), frame, &len, sizeof frame, 1, 2));
  EXPECT_EQ(len, f.size() + 1);
  EXPECT_EQ(frame[f.size()], 0x02) << "the XOR of the header alone";
  // With 0 the byte after len is verified. 16 is the start marker plus the 14-byte message, and
  // frame[18] is the appended byte, so flipping it makes the check fail.
  len = 16;  // up to the end of the data
  EXPECT_TRUE(EFTPSecureDat(port.get(), frame, &len, sizeof frame, 0, 2));
  EXPECT_EQ(len, 16u);
  frame[18] ^= 1;
  EXPECT_FALSE(EFTPSecureDat(port.get(), frame, &len, sizeof frame, 0, 2));
  len = 2;
  EXPECT_FALSE(EFTPSecureDat(port.get(), frame, &len, sizeof frame, 0, 2)) << "nothing to check";
  len = sizeof frame;
  EXPECT_FALSE(EFTPSecureDat(port.get(), frame, &len, sizeof frame, 1, 2)) << "no room";
  // Without a check byte (lCmdSign 0) nothing is written, so even a full buffer is accepted.
  port->lCmdSign = 0;
  EXPECT_TRUE(EFTPSecureDat(port.get(), frame, &len, sizeof frame, 1, 2));
}

TEST_F(EftpLinkTest, ParserAlwaysAsksForTheEndMarker) {
  Open(true);
  Incoming in;
  tSEtxCmdId marker = ePCISEack;
  // With length 0 the parse fails but still sets the marker to ETX.
  EXPECT_FALSE(EFTPLinkParsCmd(port.get(), &in.pd, 0, &marker)) << "no message in hand";
  EXPECT_EQ(marker, ePCISEetx);
}

// ---------------------------------------------------------------------------- simulator

struct FaultCase {
  const char* name;
  const char* fault;   // the simulator's --fault, "" for none
  bool bare;
  bool request_ok;     // the request reaches the terminal
  int naks;            // requests the terminal refused
  bool answer_ok;      // the answer "50" is received
  bool eot;            // and its EOT
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

// naks counts the NAKs the simulator sent. Bare cases never see an EOT failure, because the stub
// reports one.
const FaultCase kFaults[] = {
    {"Clean", "", false, true, 0, true, true},
    {"NakOnce", "nak:1", false, true, 1, true, true},
    {"NakThreeTimesThenEot", "nak", false, false, 3, false, false},
    {"BadCheckByteOnce", "bad_check:1", false, true, 0, true, true},
    {"BadCheckByteAlways", "bad_check", false, true, 0, false, false},
    {"Silence", "silence", false, true, 0, false, false},
    {"NoiseBeforeTheFrame", "noise", false, true, 0, true, true},
    {"MissingEot", "no_eot", false, true, 0, true, false},
    {"SingleBytesWithDelays", "split", false, true, 0, true, true},
    {"DisconnectInTheMiddle", "disconnect", false, true, 0, false, false},
    {"BareClean", "", true, true, 0, true, true},
    {"BareSingleBytes", "split", true, true, 0, true, true},
    {"BareSilence", "silence", true, true, 0, false, true},
    {"BareDisconnect", "disconnect", true, true, 0, false, true},
};

// The simulator answers request "10" with "50".
const char kScenario[] = R"({"scripts": {"10": [{"send": "50"}]}})";

// Test certificates for the TLS cases, made once per process.
const TempDir& Certs() {
  // The directory is allocated once and never freed, so its files outlive every test. A local
  // static is initialised once even when tests share it.
  static TempDir* dir = [] {
    auto* d = new TempDir;
    if (!linktest::MakeServerCert(*d)) ADD_FAILURE() << "cannot make test certificates";
    return d;
  }();
  return *dir;
}

class SimFaultTest : public ::testing::TestWithParam<std::tuple<std::string, FaultCase>> {
 protected:
  // Any transport other than tcp or pty is TLS, checked against the CA made by Certs.
  ChannelPtr Connect(const std::string& transport, Sim& sim) {
    if (transport == "tcp") return linktest::TcpChannel(sim.port(), 300);
    if (transport == "pty") return linktest::PtyChannel(sim.where(), 300);
    return linktest::TlsChannel(sim.port(), Certs().file("ca.pem"), 300);
  }
};

TEST_P(SimFaultTest, RequestAndAnswer) {
  const std::string& transport = std::get<0>(GetParam());
  const FaultCase& c = std::get<1>(GetParam());
  TempDir dir;
  std::vector<std::string> extra;
  if (*c.fault) extra = {"--fault", c.fault};
  if (c.bare) extra.push_back("--format=bare");
  if (transport == "tls") {
    extra.push_back("--cert=" + Certs().file("server.pem"));
    extra.push_back("--key=" + Certs().file("server.key"));
  }
  Sim sim(dir, transport, kScenario, extra);
  ASSERT_TRUE(sim.ok());
  ChannelPtr chan = Connect(transport, sim);
  ASSERT_TRUE(chan);
  auto port = linktest::NewPort();
  // The framed flag is the inverse of the case's bare flag.
  ASSERT_TRUE(EFTPWorkInit(port.get(), chan.get(), nullptr, linktest::SetupPort, !c.bare));
  SetPeriod(port.get(), 3000);

  Outgoing out(eEFTPwidSale, {{"TR.AMT", "1500"}});
  const std::string request = Message("10", kTid, "000000001500");
  EXPECT_EQ(SendRequest(port.get(), &out.pd), c.request_ok);
  // Checks that the simulator logged exactly as many NAK records as the case expects.
  EXPECT_EQ(sim.Records("nak", c.naks).size(), static_cast<size_t>(c.naks));
  // When the request is refused, the simulator must have logged no message, and no answer is
  // awaited.
  if (!c.request_ok) {
    EXPECT_TRUE(sim.Records("msg").empty());
    return;
  }
  EXPECT_EQ(sim.Records("msg", 1), std::vector<std::string>{request});

  Incoming in;
  bool eot = false;
  EXPECT_EQ(RecvAnswer(port.get(), &in.pd, &eot), c.answer_ok);
  if (c.answer_ok) {
    EXPECT_EQ(in.pd.oPWI, eEFTPwidRfok);
    EXPECT_EQ(Text(in.tree, "TM.TID"), kTid);
    EXPECT_EQ(eot, c.eot);
    // After a good answer no byte may be held over for a later frame.
    EXPECT_EQ(port->oPortWork.iPreReaded, -1);
  }
}

std::string CaseName(const ::testing::TestParamInfo<std::tuple<std::string, FaultCase>>& i) {
  return std::get<0>(i.param) + "_" + std::get<1>(i.param).name;
}

// 2 transports times 14 cases make 28 instances.
INSTANTIATE_TEST_SUITE_P(Faults, SimFaultTest,
                         ::testing::Combine(::testing::Values("tcp", "tls"),
                                            ::testing::ValuesIn(kFaults)),
                         CaseName);
// The bare format is for TCP, TLS and PPP; a serial line is always framed.
INSTANTIATE_TEST_SUITE_P(SerialFaults, SimFaultTest,
                         ::testing::Combine(::testing::Values("pty"),
                                            ::testing::ValuesIn(kFaults, kFaults + 10)),
                         CaseName);

// The first answer has no EOT and the second arrives without ENQ. The DLE where EOT was awaited
// must start the second frame.
TEST(SimLinkTest, AnAnswerWithoutEnqAfterAMissingEotIsTaken) {
  TempDir dir;
  Sim sim(dir, "tcp", R"({"scripts": {"10": [
      {"send": "50", "fault": "no_eot"},
      {"send": "32", "data": "1THANK YOU", "fault": "no_enq"}]}})");
  ASSERT_TRUE(sim.ok());
  ChannelPtr chan = linktest::TcpChannel(sim.port(), 300);
  ASSERT_TRUE(chan);
  auto port = linktest::NewPort();
  ASSERT_TRUE(EFTPWorkInit(port.get(), chan.get(), nullptr, linktest::SetupPort, 1));
  Outgoing out(eEFTPwidSale, {{"TR.AMT", "1500"}});
  ASSERT_TRUE(SendRequest(port.get(), &out.pd));
  Incoming first;
  bool eot = true;
  ASSERT_TRUE(RecvAnswer(port.get(), &first.pd, &eot));
  EXPECT_EQ(first.pd.oPWI, eEFTPwidRfok);
  EXPECT_FALSE(eot);
  EXPECT_EQ(port->oPortWork.iPreReaded, 0x10) << "the next frame's DLE is held";
  Incoming second;
  ASSERT_TRUE(port->WorkAck(port.get(), &second.pd));
  EXPECT_EQ(second.pd.oPWI, eEFTPwidPrLast);
  EXPECT_EQ(Text(second.tree, "EF.PLN"), "THANK YOU");
  EXPECT_TRUE(port->SomeEot(port.get(), 0));
  // Both frames the simulator sent were received.
  EXPECT_EQ(sim.Records("sent", 2).size(), 2u);
}

}  // namespace

// The terminal work layer on a real link: a TCP channel to the terminal simulator. Each test
// sends a login "30" and waits for the terminal's answer while the terminal holds, sends
// service blocks in "70" messages or misbehaves on command.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "proxy/common/test_files.h"
#include "units/chanfactory/chanfactory.h"
#include "units/eftp/header.h"
#include "proxy/session/padswork.h"
#include "proxy/session/sim_process.h"
#include "proxy/session/vmproxy.h"
#include "proxy/session/waits.h"
#include "units/link/link_testutil.h"
#include "units/ppp/ppp.h"
#include "units/tree/abis.h"

namespace {

const char kTid[] = "0000000001";

std::string Msg(const std::string& wid, const std::string& data) {
  tString o;
  const tString tid = kTid;
  EFTPMakeHeader(o, EFTPWorkIdOf(wid[0], wid[1]), &tid, &data);
  return o;
}

// The waits of the system with the service stream's pauses short, so that no test sits them
// out; each test starts from these.
tSessionWaits ShortWaits() {
  tSessionWaits w;
  w.msForkPace = 100;
  w.msForkCollision = 300;
  return w;
}

class PadsLinkTest : public ::testing::Test {
 protected:
  void TearDown() override { ChanellDestroy(&poChan); }

  // Starts the simulator with the scripts and connects a framed port to it.
  void Connect(const std::string& oScripts, const std::vector<std::string>& voArgs = {}) {
    poSim.reset(new kiv_test::SimProcess(oDir.Path(), "{\"scripts\": {" + oScripts + "}}", voArgs));
    ASSERT_FALSE(poSim->Address().empty());
    oCC.oCT = eCTtcpip;
    oCC.oInitS = "127.0.0.1:" + poSim->Address();
    ASSERT_TRUE(ChanellCreate(&poChan, oCC));
    ASSERT_TRUE(ChanellInit(poChan, oCC, nullptr));
    ASSERT_TRUE(PadsWorkInit(ePWDeftp, poPort.get(), poChan, 1));
  }

  // Sends the login request.
  void SendLogin() {
    SqueezeT oReq(32, 512);
    oReq.PutData(abisTMtid, kTid, 10);
    tPadsData oPD;
    oPD.poSTin = &oReq;
    oPD.oPWI = eEFTPwidLogin;
    ASSERT_TRUE(PadsWorkSend(poPort.get(), &oPD, ePWTTdta, nullptr, nullptr));
  }

  // A fork stream whose DUZed pipe pair is ready.
  std::unique_ptr<tPadsFork> MakeFork() {
    std::unique_ptr<tPadsFork> f(new tPadsFork());
    EXPECT_TRUE(f->oUPWork.Open());
    f->oTId = kTid;
    return f;
  }

  // Waits for the answer; poVM (when given) is the session whose hold handler takes holds.
  tBool Recv(tPadsFork* poPF, VMproxy* poVM = nullptr) {
    oOut.Clear();
    oAns.poSTout = &oOut;
    oAns.poSTin = &oOut;
    oAns.poPF = poPF;
    tPadsSession oSes;
    oSes.oWaits = oWaits;
    if (poVM != nullptr) {
      oSes.fnHold = VMproxyIfBreak;
      oSes.pv = poVM;
    }
    return PadsWorkRecv(poPort.get(), &oAns, ePWTT10, oSes);
  }

  tSessionWaits oWaits = ShortWaits();

  kiv_test::TempDir oDir;
  std::unique_ptr<kiv_test::SimProcess> poSim;
  tChanellCfg oCC;
  IChannel* poChan = nullptr;
  std::unique_ptr<tPortSEtx> poPort{new tPortSEtx()};
  SqueezeT oOut{32, 512};
  tPadsData oAns;
};

TEST_F(PadsLinkTest, TerminalChannelRequestGoesCappedToTheDuzedThread) {
  Connect(R"("30": [{"send": "70", "data": "XCOMMC10.0.0.1:7;60000;2"}, {"send": "31"}])");
  auto fork = MakeFork();
  SendLogin();
  ASSERT_TRUE(Recv(fork.get()));
  EXPECT_EQ(oAns.oPWI, eEFTPwidLogok);
  char mb[64] = {};
  const int n = fork->pipeRW2.ReadBlock(mb, sizeof mb);
  EXPECT_EQ(std::string(mb, n > 0 ? n : 0), "XCOMMC10.0.0.1:7;29000;2");
  EXPECT_EQ(fork->pipeRW2.ReadBlock(mb, sizeof mb), 0);
}

TEST_F(PadsLinkTest, ServiceRequestWithoutDuzedServiceIsDropped) {
  Connect(R"("30": [{"send": "70", "data": "XCOMMC10.0.0.1:7;60000;2"}, {"send": "31"}])");
  SendLogin();
  ASSERT_TRUE(Recv(nullptr));
  EXPECT_EQ(oAns.oPWI, eEFTPwidLogok);
}

TEST_F(PadsLinkTest, ServiceRequestForAStreamWhoseDuzedPipesAreNotReadyIsDropped) {
  Connect(R"("30": [{"send": "70", "data": "XCOMMC10.0.0.1:7;60000;2"}, {"send": "31"}])");
  std::unique_ptr<tPadsFork> fork(new tPadsFork());
  SendLogin();
  ASSERT_TRUE(Recv(fork.get()));
  EXPECT_EQ(oAns.oPWI, eEFTPwidLogok);
  char mb[64];
  EXPECT_EQ(fork->pipeRW2.ReadBlock(mb, sizeof mb), 0);
}

TEST_F(PadsLinkTest, DuzedAnswerGoesToTheTerminalInA70) {
  Connect(R"("30": [{"expect": "70", "timeout_ms": 8000}, {"send": "31"}])");
  auto fork = MakeFork();
  SendLogin();
  const std::string block = "XEVNTA0000BEEF";
  ASSERT_EQ(fork->pipeRW1.WriteBlock(block.data(), static_cast<short>(block.size())),
            static_cast<int>(block.size()));
  ASSERT_TRUE(Recv(fork.get()));
  EXPECT_EQ(oAns.oPWI, eEFTPwidLogok);
  const auto got = poSim->Received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], Msg("70", block));
  EXPECT_EQ(fork->lMsg, 0u);
}

TEST_F(PadsLinkTest, DuzedAnswersTooLongForAMessageAreReplacedByAnError) {
  Connect(R"("30": [{"expect": "70", "timeout_ms": 8000}, {"expect": "70", "timeout_ms": 8000},
                    {"send": "31"}])");
  auto fork = MakeFork();
  SendLogin();
  // One longer than a "70" message carries, one longer than the block room itself.
  for (size_t n : {static_cast<size_t>(kPadsForkMsgMax + 1), static_cast<size_t>(20000)}) {
    const std::string block(n, 'D');
    ASSERT_EQ(fork->pipeRW1.WriteBlock(block.data(), static_cast<short>(block.size())),
              static_cast<int>(block.size()));
  }
  ASSERT_TRUE(Recv(fork.get()));
  const auto got = poSim->Received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1], Msg("70", kPadsRefusedAnswer));
  EXPECT_EQ(got[2], Msg("70", kPadsRefusedAnswer));
}

TEST_F(PadsLinkTest, TerminalRequestThatDoesNotFitIsAnsweredWithAnError) {
  Connect(R"("30": [{"send": "70", "data": "XFILES;a.bin;;;"}, {"expect": "70", "timeout_ms": 8000},
                    {"send": "31"}])");
  auto fork = MakeFork();
  // The DUZed thread has fallen behind: pipeRW2 is full.
  const std::string filler(4000, 'F');
  for (short n = 4000; n > 0; n /= 2)
    while (fork->pipeRW2.WriteBlock(filler.data(), n) > 0) {
    }
  SendLogin();
  ASSERT_TRUE(Recv(fork.get()));
  EXPECT_EQ(oAns.oPWI, eEFTPwidLogok);
  const auto got = poSim->Received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], Msg("70", kPadsRefusedRequest));
}

// pipeRW2 makes room only once every block in it was read: a request that finds it full while
// the DUZed thread is still reading waits for it instead of being refused.
TEST_F(PadsLinkTest, FullRequestBufferThatTheDuzedThreadDrainsTakesTheRequest) {
  Connect(R"("30": [{"send": "70", "data": "XFILESa.bin;;;"}, {"send": "31"}])");
  auto fork = MakeFork();
  const std::string filler(12000, 'F');
  int iFillers = 0;
  for (size_t n = filler.size(); n > 0; n /= 2)
    while (fork->pipeRW2.WriteBlock(filler.data(), n) > 0) ++iFillers;
  ASSERT_GT(iFillers, 0);
  // The DUZed thread, a little behind: it begins reading only once the terminal's request
  // has gone through the link (the short pause puts the session at the full buffer first).
  std::promise<std::vector<std::string>> oRead;
  std::thread oReader([&] {
    std::vector<std::string> v;
    std::vector<char> mb(PipeData::kBlockMax);
    poSim->WaitRecord("sent 3730", 10000);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (v.size() < static_cast<size_t>(iFillers) + 1 && std::chrono::steady_clock::now() < end) {
      const int n = fork->pipeRW2.ReadBlock(mb.data(), mb.size());
      if (n > 0)
        v.emplace_back(mb.data(), n);
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    oRead.set_value(v);
  });
  SendLogin();
  const tBool fGot = Recv(fork.get());
  oReader.join();
  ASSERT_TRUE(fGot);
  EXPECT_EQ(oAns.oPWI, eEFTPwidLogok);
  const auto v = oRead.get_future().get();
  ASSERT_EQ(v.size(), static_cast<size_t>(iFillers) + 1);
  EXPECT_EQ(v.back(), "XFILESa.bin;;;");
  // Nothing was refused: the terminal got no "70" at all.
  EXPECT_EQ(poSim->Received().size(), 1u);
}

TEST_F(PadsLinkTest, MissingEotIsAcceptedAfterASecondWait) {
  Connect(R"("30": [{"send": "31", "fault": "no_eot"}])");
  SendLogin();
  ASSERT_TRUE(Recv(nullptr));
  EXPECT_EQ(oAns.oPWI, eEFTPwidLogok);
}

TEST_F(PadsLinkTest, FrameWhereEotWasAwaitedReplacesTheFirst) {
  Connect(R"("30": [{"send": "50", "fault": "no_eot"}, {"send": "31", "fault": "no_enq"}])");
  SendLogin();
  ASSERT_TRUE(Recv(nullptr));
  EXPECT_EQ(oAns.oPWI, eEFTPwidLogok);
  tString tid;
  oOut.GetData(oOut.Find(abisTMtid), &tid);
  EXPECT_EQ(tid, kTid);
}

// The PPP endpoint polls its line every millisecond while the answer is awaited and every
// 50 ms once a message is coming; a wait that ends without one leaves the short pause.
TEST_F(PadsLinkTest, PppPauseIsShortWhileWaitingAndLongOnceAMessageComes) {
  Connect(R"("30": [{"send": "31"}])");
  SendLogin();
  LocTmPpp = 7;
  ASSERT_TRUE(Recv(nullptr));
  EXPECT_EQ(LocTmPpp.load(), 50);
  oWaits.msTerm10 = 300;
  EXPECT_FALSE(Recv(nullptr));
  EXPECT_EQ(LocTmPpp.load(), 1);
  LocTmPpp = 1;
}

TEST_F(PadsLinkTest, NothingWithinThePeriodFails) {
  oWaits.msTerm10 = 400;
  Connect(R"("30": [])");
  SendLogin();
  EXPECT_FALSE(Recv(nullptr));
}

// The service stream's pauses, seen by a terminal that the test plays byte by byte: a block
// whose ENQ the terminal does not answer with ACK (a collision) waits the collision pause and
// goes again, and the next block waits the pace after the one before.
TEST_F(PadsLinkTest, ServiceBlocksKeepTheirPausesAsTimes) {
  oWaits.msForkPace = 700;
  oWaits.msForkCollision = 1500;
  linktest::RawPeer peer;
  ASSERT_GT(peer.port(), 0);
  oCC.oCT = eCTtcpip;
  oCC.oInitS = "127.0.0.1:" + std::to_string(peer.port());
  ASSERT_TRUE(ChanellCreate(&poChan, oCC));
  ASSERT_TRUE(ChanellInit(poChan, oCC, nullptr));
  ASSERT_TRUE(peer.Accept());
  ASSERT_TRUE(PadsWorkInit(ePWDeftp, poPort.get(), poChan, 1));
  auto fork = MakeFork();
  const std::string first = "XEVNTA0000BEEF;1";
  const std::string second = "XEVNTA0000BEEF;2";
  for (const std::string& b : {first, second})
    ASSERT_EQ(fork->pipeRW1.WriteBlock(b.data(), static_cast<short>(b.size())),
              static_cast<int>(b.size()));
  auto recv = std::async(std::launch::async, [&] { return Recv(fork.get()); });
  using Clock = std::chrono::steady_clock;
  const auto ms = [](Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
  };
  const std::string ENQ = "\x05", ACK = "\x06", NAK = "\x15", EOT = "\x04";
  // Takes one service block after its ENQ was answered. Returns the time just before the
  // frame's ACK: the proxy counts the pace from after it (from its EOT), so a pace measured
  // from here is never short, however late this thread sees the EOT.
  const auto take = [&](const std::string& block) {
    peer.Write(ACK);
    const std::string frame = linktest::Framed(Msg("70", block));
    EXPECT_EQ(linktest::ToHex(peer.Read(frame.size())), linktest::ToHex(frame));
    const auto acked = Clock::now();
    peer.Write(ACK);
    EXPECT_EQ(peer.Read(1), EOT);
    return acked;
  };

  ASSERT_EQ(peer.Read(1), ENQ);
  const auto collided = Clock::now();
  peer.Write(NAK);
  ASSERT_EQ(peer.Read(1), ENQ);
  EXPECT_GE(ms(collided), 1500 - 2) << "the block waits the collision pause";
  const auto sent = take(first);
  ASSERT_EQ(peer.Read(1), ENQ);
  EXPECT_GE(ms(sent), 700 - 2) << "the next block waits the pace";
  take(second);

  // The terminal's answer ends the wait.
  peer.Write(ENQ);
  ASSERT_EQ(peer.Read(1), ACK);
  peer.Write(linktest::Framed(Msg("31", "")));
  ASSERT_EQ(peer.Read(1), ACK);
  peer.Write(EOT);
  ASSERT_EQ(recv.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(recv.get());
  EXPECT_EQ(oAns.oPWI, eEFTPwidLogok);
}

// The hold relay needs the session device and the library's end of its pipes.
class PadsHoldTest : public PadsLinkTest {
 protected:
  void SetUp() override {
    PadsLinkTest::SetUp();
    ASSERT_TRUE(oLib.Open());
    oCfg.SetValue("PROXY", "TYPE", "IP");
    oCfg.SetValue("PROXY", "ADDR", "127.0.0.1:9");
    oCfg.SetValue("TILL", "UPIPH", oLib.Export());
    tString home = oDir.Path();
    tString params;
    poVM.reset(new VMproxy(home, params, oTree, oCfg));
    ASSERT_EQ(poVM->GetStatus(0), 1u);
  }
  // The next block the proxy wrote to the library, within ms.
  std::string LibRead(unsigned ms) {
    oLib.SetTimeouts(0, ms);
    char mb[64];
    const int n = oLib.ReadBlock(mb, sizeof mb, UnnamedPipes::eBTver0);
    return std::string(mb, n > 0 ? n : 0);
  }

  UnnamedPipes oLib;
  CSimpleIniA oCfg{false, false, false};
  SqueezeT oTree{32, 512};
  std::unique_ptr<VMproxy> poVM;
};

TEST_F(PadsHoldTest, TerminalHoldGoesToTheCashDeskAndRestartsTheWait) {
  oWaits.msTerm10 = 4000;
  // The answer comes 5 s after the hold and 7 s after the request: only a restarted wait
  // of 4 s lasts until then.
  Connect(R"("30": [{"send": "55", "delay_ms": 2500}, {"send": "31", "delay_ms": 2500}])");
  SendLogin();
  ASSERT_TRUE(Recv(nullptr, poVM.get()));
  EXPECT_EQ(oAns.oPWI, eEFTPwidLogok);
  EXPECT_EQ(LibRead(1000), Msg("55", ""));
}

TEST_F(PadsHoldTest, LateServiceBlockSendsAHoldFirst) {
  oWaits.msTerm10 = 5300;  // a block after the first 300 ms lies in the last 5 s
  Connect(R"("30": [{"expect": "70", "timeout_ms": 15000}, {"send": "31"}])");
  auto fork = MakeFork();
  SendLogin();
  std::thread writer([&fork] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const std::string block = "XDATAP0000BEEF;payload";
    fork->pipeRW1.WriteBlock(block.data(), static_cast<short>(block.size()));
  });
  const tBool fGot = Recv(fork.get(), poVM.get());
  writer.join();
  ASSERT_TRUE(fGot);
  EXPECT_EQ(oAns.oPWI, eEFTPwidLogok);
  EXPECT_EQ(LibRead(1000), Msg("55", ""));
  const auto got = poSim->Received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], Msg("70", "XDATAP0000BEEF;payload"));
}

TEST_F(PadsHoldTest, BreakPollDropsBlocksThatAreNotABreak) {
  // A request of another length and a 14-byte block that is no break: both are dropped.
  const std::string longer = Msg("10", "000000001500");
  const std::string other = Msg("30", "");
  ASSERT_EQ(other.size(), 14u);
  ASSERT_TRUE(PadsWorkInit(ePWDeftp, &poVM->Port(), nullptr, 1));
  ASSERT_EQ(oLib.WriteBlock(longer.data(), static_cast<int>(longer.size()), UnnamedPipes::eBTver0),
            static_cast<int>(longer.size()));
  ASSERT_EQ(oLib.WriteBlock(other.data(), 14, UnnamedPipes::eBTver0), 14);
  tPadsData oPoll;
  for (int i = 0; i < 50; ++i) EXPECT_EQ(VMproxyIfBreak(poVM.get(), &oPoll), 0);
  char mb[64];
  EXPECT_EQ(poVM->Pipes().ReadBlock(mb, sizeof mb, UnnamedPipes::eBTv0cb), 0);
}

TEST_F(PadsHoldTest, HoldRecordIsWrittenWithItsTerminalId) {
  SqueezeT oST(32, 512);
  oST.PutData(abisTMtid, "0000000042", 10);
  tPadsData oHold;
  oHold.poSTout = &oST;
  oHold.oPWI = eEFTPwidRhldrq;
  EXPECT_EQ(VMproxyIfBreak(poVM.get(), &oHold), 0);
  tString o;
  const tString tid = "0000000042";
  EFTPMakeHeader(o, eEFTPwidRhldrq, &tid, nullptr);
  EXPECT_EQ(LibRead(1000), o);
}

}  // namespace

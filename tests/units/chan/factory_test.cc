// The factory, the configuration records, the null channel and serial port detection with
// its memory files, probing simulated terminals on pseudo-terminals.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "units/chan/chan_testutil.h"
#include "units/chan/channel.h"
#include "units/chanfactory/chanfactory.h"
#include "units/ppp/pppchan.h"
#include "units/chan/rs232chan.h"
#include "units/chan/sslchan.h"
#include "units/chan/tcpchan.h"
#include "units/files/flock_helpers.h"

using chantest::PeerArgs;
using chantest::PeerProcess;

// Only the exact upper-case names map to a type. Lower case, a trailing space, empty text, other
// names and a null pointer all give eCTnone.
TEST(ChanellTypeAssign, ExactCaseSensitiveNames) {
  struct Case {
    const char* text;
    tChanellType type;
  } cases[] = {{"IP", eCTtcpip},  {"IPS", eCTtcpipssl}, {"RS", eCTrs232}, {"PPP", eCTppp},
               {"NULL", eCTnull}, {"ip", eCTnone},      {"IP ", eCTnone}, {"", eCTnone},
               {"TCP", eCTnone},  {nullptr, eCTnone}};
  for (const Case& c : cases)
    EXPECT_EQ(ChanellTypeAssign(c.text), c.type) << (c.text ? c.text : "null");
}

// The same pointer is reused across all four types. TCP and serial channels come back not set up,
// while the null channel is ready as soon as it is made. The TCP channel is checked not to be the
// TLS class.
TEST(ChanellCreate, MakesTheClassOfTheType) {
  tChanellCfg cc;
  IChannel* ch = nullptr;
  cc.oCT = eCTtcpip;
  ASSERT_TRUE(ChanellCreate(&ch, cc));
  EXPECT_NE(dynamic_cast<CRsViaIp*>(ch), nullptr);
  EXPECT_EQ(dynamic_cast<CRsViaIpSSL*>(ch), nullptr);
  EXPECT_FALSE(ch->bInit);
  cc.oCT = eCTtcpipssl;
  ASSERT_TRUE(ChanellCreate(&ch, cc));  // replaces (and frees) the previous channel
  EXPECT_NE(dynamic_cast<CRsViaIpSSL*>(ch), nullptr);
  cc.oCT = eCTrs232;
  ASSERT_TRUE(ChanellCreate(&ch, cc));
  EXPECT_NE(dynamic_cast<CRs232*>(ch), nullptr);
  EXPECT_FALSE(ch->bInit);
  cc.oCT = eCTnull;
  ASSERT_TRUE(ChanellCreate(&ch, cc));
  EXPECT_NE(dynamic_cast<CEmpty*>(ch), nullptr);
  EXPECT_TRUE(ch->bInit);
  // Destroy leaves the caller's pointer null, which makes the second call and the null argument
  // below harmless.
  ChanellDestroy(&ch);
  EXPECT_EQ(ch, nullptr);
  ChanellDestroy(&ch);  // nothing to do
  ChanellDestroy(nullptr);
}

TEST(ChanellCreate, RefusesUnknownTypes) {
  // Type 6 lies outside the enumerators used here, so like eCTnone it makes Create fail. The
  // CEmpty already in ch is freed and the pointer is set to null in either case.
  for (tChanellType t : {eCTnone, static_cast<tChanellType>(6)}) {
    tChanellCfg cc(t);
    IChannel* ch = new CEmpty();
    EXPECT_FALSE(ChanellCreate(&ch, cc)) << t;
    EXPECT_EQ(ch, nullptr) << "the old channel is gone all the same";
  }
  // A lower-case name maps to eCTnone, so creating from it fails. A null output pointer fails as
  // well.
  tChanellCfg lower(ChanellTypeAssign("ip"));
  IChannel* ch = nullptr;
  EXPECT_FALSE(ChanellCreate(&ch, lower));
  EXPECT_FALSE(ChanellCreate(nullptr, lower));
}

// The null channel reads 0 bytes, accepts every write, answers each ioctl shown with true, removes
// nothing and counts no input.
TEST(NullChannel, ReadsNothingAcceptsEverything) {
  tChanellCfg cc(eCTnull);
  IChannel* ch = nullptr;
  ASSERT_TRUE(ChanellCreate(&ch, cc));
  EXPECT_TRUE(ChanellInit(ch, cc, nullptr));
  char buf[4];
  EXPECT_EQ(ch->get(buf, 4), 0u);
  EXPECT_TRUE(ch->put("abc", 3));
  EXPECT_EQ(ch->maybeget(), 0u);
  EXPECT_TRUE(ch->clear());
  long v = 0;
  for (auto cmd :
       {IChannel::SET_TO, IChannel::GET_TO, IChannel::GET_ERR_NET, IChannel::GET_ERR_PRE})
    EXPECT_TRUE(ch->ioctl(cmd, &v));
  EXPECT_EQ(ch->remove(5), 0u);
  EXPECT_EQ(ch->iCIn, 0u);
  ChanellDestroy(&ch);
}

// countin adds a positive count to iCIn and returns it, and zero returns 0. A negative count comes
// back as kFail and is not added, so the total stays 5.
TEST(ChannelCount, CountinAddsPositiveCountsAndWidensTheSign) {
  CEmpty ch;
  EXPECT_EQ(ch.countin(5), 5u);
  EXPECT_EQ(ch.countin(0), 0u);
  EXPECT_EQ(ch.countin(-1), IChannel::kFail);
  EXPECT_EQ(ch.iCIn, 5u);
}

TEST(ChannelConfig, ConstructorDefaultsAndOwnershipOfTheListener) {
  tChanellCfg cc(eCTrs232);
  EXPECT_EQ(cc.oCT, eCTrs232);
  EXPECT_TRUE(cc.fPSync);
  EXPECT_FALSE(cc.fAutoNone);
  EXPECT_FALSE(cc.fEftAck);
  EXPECT_EQ(cc.iPPort, 0);
  EXPECT_EQ(cc.iAutoName, 0);
  EXPECT_EQ(cc.iSSLto, 0);
  EXPECT_TRUE(cc.oParamS.empty() && cc.oInitS.empty() && cc.oFmtS.empty());
  EXPECT_EQ(cc.poSrv, nullptr);

  // The record deletes its listener (the leak checker would see it otherwise); moving hands
  // it on.
  cc.poSrv = new CRsViaIp();
  // After the move only `moved` holds the listener, so it is deleted once. Move assignment then
  // hands it on to `other`, whose destructor frees it when the test ends.
  tChanellCfg moved(std::move(cc));
  EXPECT_EQ(cc.poSrv, nullptr);
  EXPECT_NE(moved.poSrv, nullptr);
  tChanellCfg other;
  other = std::move(moved);
  EXPECT_NE(other.poSrv, nullptr);
}

TEST(ChannelKey, ClearEmptiesAllFour) {
  tChanellKey k;
  EXPECT_TRUE(k.oCA.empty() && k.oCert.empty() && k.oKey.empty() && k.oPassword.empty());
  k.oCA = "ca.pem";
  k.oCert = "c.pem";
  k.oKey = "k.pem";
  k.oPassword = "secret";
  k.Clear();
  EXPECT_TRUE(k.oCA.empty() && k.oCert.empty() && k.oKey.empty() && k.oPassword.empty());
}

// Before setup the PPP channel fails reads but accepts a write. It reports a time-out of 0 that
// SET_TO cannot change, and waitin reports IN_GONE at once.
TEST(ChanellCreate, PppMakesThePppChannelWhoseReadsNeverWait) {
  tChanellCfg cc(eCTppp);
  IChannel* ch = nullptr;
  ASSERT_TRUE(ChanellCreate(&ch, cc));
  ASSERT_NE(dynamic_cast<IpViaPpp*>(ch), nullptr);
  EXPECT_FALSE(ch->bInit);
  char b;
  EXPECT_EQ(ch->get(&b, 1), IChannel::kFail) << "not set up";
  EXPECT_TRUE(ch->put("x", 1)) << "kept for the connection";
  long to = -1;
  EXPECT_TRUE(ch->ioctl(IChannel::GET_TO, &to));
  EXPECT_EQ(to, 0);
  EXPECT_FALSE(ch->ioctl(IChannel::SET_TO, &to));
  EXPECT_EQ(ch->waitin(10), IChannel::IN_GONE);
  ChanellDestroy(&ch);
  EXPECT_EQ(ch, nullptr);
}

// A null channel pointer fails, and a CEmpty cannot be set up for PPP or for eCTnone.
TEST(ChanellInit, RefusesNullChannelsAndTypesItCannotSetUp) {
  tChanellCfg cc(eCTtcpip);
  EXPECT_FALSE(ChanellInit(nullptr, cc, nullptr));
  CEmpty e;
  cc.oCT = eCTppp;
  EXPECT_FALSE(ChanellInit(&e, cc, nullptr));
  cc.oCT = eCTnone;
  EXPECT_FALSE(ChanellInit(&e, cc, nullptr));
  // A record of one type never sets up a channel of another class.
  cc.oCT = eCTtcpip;
  cc.oInitS = "127.0.0.1:1";
  EXPECT_FALSE(ChanellInit(&e, cc, nullptr));
  CRsViaIpSSL tls;
  // ChanellInitTcpIp also refuses the TLS class, even though the address is well formed.
  EXPECT_FALSE(ChanellInitTcpIp(&tls, cc, nullptr));
}

// The bad addresses are: a port that is empty, has a letter or is missing; a server address for
// TLS; port 99999, beyond 65535; a numbered serial port with no number ("COM:") or no text before
// the colon; and PPP on "COM:" or on port 999.
TEST(ChanellInit, BadAddressesFail) {
  struct Case {
    tChanellType type;
    const char* addr;
  } cases[] = {{eCTtcpip, "127.0.0.1:"},      {eCTtcpip, "127.0.0.1:80a"},
               {eCTtcpip, "127.0.0.1"},       {eCTtcpipssl, ":4443"},
               {eCTtcpip, "127.0.0.1:99999"}, {eCTrs232, "COM:9600,8,N,1"},
               {eCTrs232, ":9600,8,N,1"}, {eCTppp, "COM:9600,8,N,1"},
               {eCTppp, "999:9600,8,N,1"}};
  for (const Case& c : cases) {
    tChanellCfg cc(c.type);
    cc.oInitS = c.addr;
    cc.oParamS = "500";
    IChannel* ch = nullptr;
    ASSERT_TRUE(ChanellCreate(&ch, cc));
    EXPECT_FALSE(ChanellInit(ch, cc, nullptr)) << c.addr;
    // poSrv stays null, so a failed setup leaves no listener for the record to own.
    EXPECT_EQ(cc.poSrv, nullptr) << c.addr;
    ChanellDestroy(&ch);
  }
}

// For TLS, iSSLto (10000) replaces the time-out in oParamS (1500). It is already in place after
// the connection to port 1 has failed.
TEST(ChanellInit, TlsTakesItsTimeOutFromSslto) {
  tChanellCfg cc(eCTtcpipssl);
  cc.oInitS = "127.0.0.1:1";
  cc.oParamS = "1500";
  cc.iSSLto = 10000;
  IChannel* ch = nullptr;
  ASSERT_TRUE(ChanellCreate(&ch, cc));
  EXPECT_FALSE(ChanellInit(ch, cc, nullptr));  // nothing listens on port 1
  long to = 0;
  EXPECT_TRUE(ch->ioctl(IChannel::GET_TO, &to));
  EXPECT_EQ(to, 10000);
  ChanellDestroy(&ch);
}

// ChanellTest creates a channel from a type name, an address and parameter text, sets it up and
// destroys it. It fails for an unknown name, for PPP (which Init cannot set up) and for a closed
// TCP port.
TEST(ChanellTest, SetsUpAndReleases) {
  EXPECT_TRUE(ChanellTest("NULL", "", ""));
  EXPECT_FALSE(ChanellTest("XX", "", ""));
  EXPECT_FALSE(ChanellTest("PPP", "/dev/null", ""));
  EXPECT_FALSE(ChanellTest("IP", "127.0.0.1:1", "500"));
}

// Serial port detection. Each test runs in a directory of its own (the memory files live in
// the working directory) and names numbered ports <dir>/tty<n-1>, served by probe terminals.
class PortDetection : public ::testing::Test {
 protected:
  // The numbered-port format is static, so TearDown has to put /dev/ttyS%d back; otherwise the
  // temporary format would carry over into later tests.
  void SetUp() override {
    cwd_ = std::make_unique<chantest::ScopedCwd>(dir_.path());
    ASSERT_TRUE(RS232Interface::SetNumberedPortFormat(dir_.file("tty%d")));
  }
  // The terminals are stopped before the old working directory is restored. dir_, declared first,
  // is destroyed last, after everything that used it.
  void TearDown() override {
    RS232Interface::SetNumberedPortFormat("/dev/ttyS%d");
    terminals_.clear();
    cwd_.reset();
  }
  // A probe terminal answering with answer; linked as numbered port n when n > 0.
  PeerProcess& Terminal(const std::string& answer, int n = 0) {
    // Terminals are held through unique_ptr, so the returned reference stays valid as more are
    // added. Start succeeds only once the terminal has written its first line.
    terminals_.push_back(std::make_unique<PeerProcess>());
    std::vector<std::string> args{"--answer", answer};
    if (n > 0) {
      args.push_back("--link");
      args.push_back(dir_.file("tty" + std::to_string(n - 1)));
    }
    EXPECT_TRUE(terminals_.back()->Start(PeerArgs("probe_terminal.py", args)));
    return *terminals_.back();
  }
  static std::string ReadFile(const char* name) {
    std::ifstream in(name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  static void WriteFile(const char* name, const std::string& bytes) {
    std::ofstream(name, std::ios::binary) << bytes;
  }
  // The lines a terminal reported, up to and including the first EOT.
  static std::vector<std::string> ProbeSeen(PeerProcess& t) {
    std::vector<std::string> lines;
    std::string line;
    // Each line is given 5 s. Reading stops at EOT, at the end of output or on a time-out, so a
    // missing EOT shortens the list instead of hanging the test.
    while (t.ReadLine(line, 5000)) {
      lines.push_back(line);
      if (line == "EOT") break;
    }
    return lines;
  }
  // Create must succeed; the caller gets Init's result and still has to destroy the channel Create
  // put into ch.
  static bool Init(tChanellCfg& cc, IChannel** ch) {
    EXPECT_TRUE(ChanellCreate(ch, cc));
    return ChanellInit(*ch, cc, nullptr);
  }

  chantest::TempDir dir_;
  std::unique_ptr<chantest::ScopedCwd> cwd_;
  std::vector<std::unique_ptr<PeerProcess>> terminals_;
};

// A nonzero iAutoName turns detection on and gives the probe wait in ms; the default 0 leaves it
// off. With no memory file, the configured device is probed with ENQ followed by EOT. On the ack,
// proxyrsp.cfg is created holding one zero byte.
TEST_F(PortDetection, MissingMemoryIsCreatedAndTheConfiguredPortProbed) {
  PeerProcess& t = Terminal("ack");
  tChanellCfg cc(eCTrs232);
  cc.oInitS = t.pty();
  cc.oParamS = "1000";
  cc.iAutoName = 500;
  IChannel* ch = nullptr;
  EXPECT_TRUE(Init(cc, &ch));
  EXPECT_EQ(ReadFile("proxyrsp.cfg"), std::string(1, '\0'));
  EXPECT_EQ(ProbeSeen(t), (std::vector<std::string>{"ENQ", "EOT"}));
  long to = 0;
  EXPECT_TRUE(ch->ioctl(IChannel::GET_TO, &to));
  EXPECT_EQ(to, 1000) << "after the probe the channel's own time-out applies";
  ChanellDestroy(&ch);
}

// A NAK makes Init fail, yet EOT still follows the ENQ.
TEST_F(PortDetection, NakFailsTheProbeAndEotIsSentAllTheSame) {
  PeerProcess& t = Terminal("nak");
  tChanellCfg cc(eCTrs232);
  cc.oInitS = t.pty();
  cc.iAutoName = 300;
  IChannel* ch = nullptr;
  EXPECT_FALSE(Init(cc, &ch));  // and no candidate file
  EXPECT_EQ(ProbeSeen(t), (std::vector<std::string>{"ENQ", "EOT"}));
  ChanellDestroy(&ch);
}

// The memory names port 3, which stays silent; port 5 answers NAK and port 7 answers ack. Each of
// them gets ENQ then EOT, and the memory ends up naming port 7. The channel stays open on port 7,
// so the 'Z' written afterwards reaches that terminal, which reports it as "BYTE 5a".
TEST_F(PortDetection, RememberedPortFirstThenCandidatesInOrder) {
  PeerProcess& silent = Terminal("none", 3);
  PeerProcess& nak = Terminal("nak", 5);
  PeerProcess& ack = Terminal("ack", 7);
  WriteFile("proxyrsp.cfg", "\x03");
  WriteFile("proxyrsd.cfg", std::string("\x00\x05\x07\x09", 4));
  tChanellCfg cc(eCTrs232);
  cc.oInitS = "1:9600,8,N,1";
  cc.iAutoName = 200;
  IChannel* ch = nullptr;
  EXPECT_TRUE(Init(cc, &ch));
  EXPECT_EQ(ReadFile("proxyrsp.cfg"), "\x07");
  EXPECT_EQ(ProbeSeen(silent), (std::vector<std::string>{"ENQ", "EOT"}));
  EXPECT_EQ(ProbeSeen(nak), (std::vector<std::string>{"ENQ", "EOT"}));
  EXPECT_EQ(ProbeSeen(ack), (std::vector<std::string>{"ENQ", "EOT"}));
  // The channel is the port that answered.
  ASSERT_TRUE(ch->put("Z", 1));
  std::string line;
  ASSERT_TRUE(ack.ReadLine(line, 5000));
  EXPECT_EQ(line, "BYTE 5a");
  ChanellDestroy(&ch);
}

// The device path does not exist, yet Init succeeds because remembered port 2 answers.
TEST_F(PortDetection, DevicePathIsOverriddenByTheRememberedPort) {
  PeerProcess& ack = Terminal("ack", 2);
  WriteFile("proxyrsp.cfg", "\x02");
  tChanellCfg cc(eCTrs232);
  cc.oInitS = "/dev/this-device-does-not-exist";
  cc.iAutoName = 300;
  IChannel* ch = nullptr;
  EXPECT_TRUE(Init(cc, &ch));
  EXPECT_EQ(ProbeSeen(ack), (std::vector<std::string>{"ENQ", "EOT"}));
  ChanellDestroy(&ch);
}

// Port 4 answers NAK and port 6 has no device. With no success the memory still names port 4, and
// the channel is left unset, so get fails.
TEST_F(PortDetection, AllCandidatesFailingKeepsTheMemory) {
  Terminal("nak", 4);
  WriteFile("proxyrsp.cfg", "\x04");
  WriteFile("proxyrsd.cfg", std::string("\x04\x06", 2));  // port 6 does not exist
  tChanellCfg cc(eCTrs232);
  cc.oInitS = "1:9600,8,N,1";
  cc.iAutoName = 200;
  IChannel* ch = nullptr;
  EXPECT_FALSE(Init(cc, &ch));
  EXPECT_EQ(ReadFile("proxyrsp.cfg"), "\x04");
  char b;
  EXPECT_EQ(ch->get(&b, 1), IChannel::kFail);
  ChanellDestroy(&ch);
}

// FIFOs in the place of both port files, with no writer ever: detection goes on as without
// them and leaves them alone. In a child, so that a wait shows as a failure.
TEST_F(PortDetection, FifosInPlaceOfThePortFilesAreNotWaitedFor) {
  PeerProcess& t = Terminal("nak");
  ASSERT_EQ(mkfifo("proxyrsp.cfg", 0644), 0);
  ASSERT_EQ(mkfifo("proxyrsd.cfg", 0644), 0);
  tChanellCfg cc(eCTrs232);
  cc.oInitS = t.pty();
  cc.iAutoName = 300;
  // The lambda's result is the child's exit status. It returns 0 here because the NAK fails
  // detection; the failure message reads -1 as the child having waited for a FIFO writer.
  const int status = ExitStatusWithin(60000, [&] {
    IChannel* ch = nullptr;
    const bool ok = ChanellCreate(&ch, cc) && ChanellInit(ch, cc, nullptr);
    ChanellDestroy(&ch);
    return ok ? 1 : 0;  // the configured port answers NAK and no candidate is read
  });
  EXPECT_EQ(status, 0) << (status == -1 ? "detection waited for a writer" : "");
  EXPECT_EQ(ProbeSeen(t), (std::vector<std::string>{"ENQ", "EOT"}));
  // lstat is used, so the checks see the FIFOs themselves. Both must still be FIFOs and must not
  // have been replaced by regular files.
  for (const char* name : {"proxyrsp.cfg", "proxyrsd.cfg"}) {
    struct stat st;
    ASSERT_EQ(lstat(name, &st), 0) << name;
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << name;
  }
}

// Without iAutoName no memory file is created and the terminal gets no ENQ.
TEST_F(PortDetection, OffLeavesTheFilesAlone) {
  PeerProcess& t = Terminal("ack");
  tChanellCfg cc(eCTrs232);
  cc.oInitS = t.pty();
  IChannel* ch = nullptr;
  EXPECT_TRUE(Init(cc, &ch));
  EXPECT_NE(access("proxyrsp.cfg", F_OK), 0);
  ChanellDestroy(&ch);
  std::string line;
  EXPECT_FALSE(t.ReadLine(line, 200)) << "no probe was sent";
}

// rs232enq needs a channel that is set up: both a null pointer and a fresh CRs232 fail.
TEST_F(PortDetection, ProbeWithoutAChannelFails) {
  EXPECT_FALSE(rs232enq(nullptr, 100));
  CRs232 unset;
  EXPECT_FALSE(rs232enq(&unset, 100));
}

// iAutoName -1 gives a 300 ms probe wait. With a silent terminal, Init takes at least 250 ms
// (slack for timer granularity) and stays far below 10 s.
TEST_F(PortDetection, NegativeWaitProbesFor300Ms) {
  PeerProcess& t = Terminal("none");
  tChanellCfg cc(eCTrs232);
  cc.oInitS = t.pty();
  cc.iAutoName = -1;
  IChannel* ch = nullptr;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Init(cc, &ch));
  EXPECT_GE(chantest::MsSince(start), 250);
  EXPECT_LT(chantest::MsSince(start), 10000);
  EXPECT_EQ(ProbeSeen(t), (std::vector<std::string>{"ENQ", "EOT"}));
  ChanellDestroy(&ch);
}

// Accept returns true for serial, null and PPP records that hold a listener. It fails for eCTnone,
// for a TCP record without poSrv, for a null pointer-to-pointer and for a null channel.
TEST(ChanellAccept, OnlyTcpChannelsAccept) {
  IChannel* ch = new CEmpty();
  for (tChanellType t : {eCTrs232, eCTnull, eCTppp}) {
    tChanellCfg cc(t);
    cc.poSrv = new CEmpty();
    EXPECT_TRUE(ChanellAccept(&ch, cc, true)) << t;
  }
  tChanellCfg none(eCTnone);
  none.poSrv = new CEmpty();
  EXPECT_FALSE(ChanellAccept(&ch, none, false));
  tChanellCfg noListener(eCTtcpip);
  EXPECT_FALSE(ChanellAccept(&ch, noListener, false));
  EXPECT_FALSE(ChanellAccept(nullptr, none, false));
  IChannel* empty = nullptr;
  EXPECT_FALSE(ChanellAccept(&empty, none, false));
  ChanellDestroy(&ch);
}

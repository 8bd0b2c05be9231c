// The A7 host device against the A7 host simulator (tests/peers/a7_host_sim.py) on loopback:
// authorisations over TCP and TLS, exports, X/Z reports and slip reports, and the faults the
// simulator injects on command.
#include "proxy/a7/a7online.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "proxy/a7/a7_testutil.h"
#include "proxy/a7/a7msg.h"
#include "proxy/common/log_capture.h"
#include "proxy/slip/ep_chq.h"
#include "units/chan/chan_testutil.h"

namespace {

using a7test::Blanks;
using a7test::kStamp;
using a7test::Long;
using a7test::Put;
using a7test::Text;
using a7test::Unhex;

// Both card numbers are checked against the captured log: only the last four digits may appear
// there, after twelve asterisks, as in "************1111" for kPan and "CN=************0004" for
// kLtPan.
const char kPan[] = "4111111111111111";
const char kLtPan[] = "5500000000000004";

// The device returns statuses as tUNum, so a status of -1 compares as -1 only after this cast to a
// signed 32-bit value.
int32_t Signed(tUNum u) { return static_cast<int32_t>(u); }

// The server certificate of the simulator, issued by the build tree's test CA (the built-in
// CA set the device's TLS channel trusts). Made once per test program.
class HostCert {
 public:
  // The function-local static makes the certificate on the first call only, so every TLS test in
  // one program run shares the same pem and key.
  static HostCert& Get() {
    static HostCert c;
    return c;
  }
  // Stays false when KIV_TEST_CA_DIR is empty or MakeCert fails; the TLS tests then skip instead
  // of failing.
  bool ok = false;
  std::string pem, key;

 private:
  HostCert() {
    const std::string ca = KIV_TEST_CA_DIR;
    if (ca.empty()) return;
    ok = certs.MakeCert("a7host", ca + "/kiv_test_ca.pem", ca + "/kiv_test_ca.key", "localhost",
                        {"basicConstraints=CA:FALSE", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                         "extendedKeyUsage=serverAuth"});
    pem = certs.pem("a7host");
    key = certs.key("a7host");
  }
  // Members are built in the order they are declared, so dir must come before certs, whose
  // initializer calls dir.path().
  chantest::TempDir dir;
  chantest::Certs certs{dir.path()};
};

// Each test first calls Serve, or calls Make directly, before it uses dev. seen keeps every
// simulator event line that Next has read, including the ones it skipped.
class A7Device : public ::testing::Test {
 protected:
  A7Device() : cfg(false, false, false) {}

  // Starts the simulator with one behaviour per connection and makes the device for it.
  void Serve(const std::vector<std::string>& conns, bool tls = false, const char* to = "3000") {
    // Each behaviour goes to the simulator as one JSON object after its own --conn. The
    // connections the device opens meet them in order, so the n-th exchange gets conns[n]. For
    // example, {"waits":0}, {"waits":1} and {"waits":2} serve three authorisations in turn.
    std::vector<std::string> args;
    for (const std::string& c : conns) {
      args.push_back("--conn");
      args.push_back(c);
    }
    if (tls) {
      args.insert(args.end(), {"--cert", HostCert::Get().pem, "--key", HostCert::Get().key});
    }
    ASSERT_TRUE(host.Start(chantest::PeerArgs("a7_host_sim.py", args)));
    ASSERT_GT(host.port(), 0);
    // "IPS" makes the device use TLS and "IP" makes it use plain TCP. Either way the address is
    // loopback with the port the simulator reported.
    Make(tls ? "IPS" : "IP", "127.0.0.1:" + std::to_string(host.port()), to);
  }
  void Make(const std::string& type, const std::string& addr, const char* to) {
    // The same time-out string is set for both TO and SSLTO, so TCP and TLS tests wait the same
    // length of time.
    cfg.SetValue("AUTH", "TYPE", type.c_str());
    cfg.SetValue("AUTH", "ADDR", addr.c_str());
    cfg.SetValue("AUTH", "TO", to);
    cfg.SetValue("AUTH", "SSLTO", to);
    tString home = "/nonexistent/", params;
    dev = std::make_unique<A7online>(home, params, prog, cfg);
    // A device configured this way must report 1 from GetStatus(0). An unconfigured device reports
    // a negative value, as UnconfiguredDeviceIsUnusable shows.
    ASSERT_EQ(Signed(dev->GetStatus(0)), 1);
  }

  // The next event line of the simulator beginning with prefix (others are skipped and kept in
  // seen); "" when none came in time.
  std::string Next(const std::string& prefix, int ms = 10000) {
    // Each ReadLine gets only the time still left, so the whole call is bounded by ms, not ms per
    // line. For example, if non-matching lines used up 4000 ms of the 10000, the next read waits
    // at most 6000 ms.
    std::string line;
    const auto start = std::chrono::steady_clock::now();
    while (chantest::MsSince(start) < ms &&
           host.ReadLine(line, static_cast<int>(ms - chantest::MsSince(start)))) {
      seen.push_back(line);
      if (line.compare(0, prefix.size(), prefix) == 0) return line;
    }
    return "";
  }
  // The message of a "RECV <i> <NAME> <hex>" line.
  static std::string Payload(const std::string& line) {
    // The hex text is taken after the last space. A line with no space yields "".
    const size_t sp = line.rfind(' ');
    return sp == std::string::npos ? "" : Unhex(line.substr(sp + 1));
  }
  // Seen looks only at lines Next has already gathered and reads nothing new. Clearing seen
  // therefore limits it to the lines read after the clear.
  bool Seen(const std::string& prefix) const {
    for (const std::string& l : seen)
      if (l.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
  }

  // A sale keyed by card number, transaction counter 41.
  static void Sale(SqueezeT& t, long type = eTTsale) {
    // A7.TRN is the counter before this sale: the device sends and returns 42. A7.CHN must be
    // present, or nothing is sent (see RequestWithoutChannelNumberIsNotSent).
    Put(t, "TM.TID", "12345678");
    t.PutLong("TR.TYP", type);
    Put(t, "TR.AMT", "000000001500");
    Put(t, "TR.DTT", kStamp);
    t.PutLong("TR.ENM", eEMman);
    t.PutLong("TR.CND", eTCnone);
    Put(t, "TR.S.PAN", kPan);
    Put(t, "TR.EDT", "2512");
    t.PutLong("A7.TRN", 41);
    t.PutLong("A7.CHN", 3);
  }

  // Runs one authorisation of the sale; returns DoMono's status.
  int32_t Authorise(long type = eTTsale) {
    // A new tree each call keeps one authorisation's fields out of the next.
    SqueezeT t;
    Sale(t, type);
    return Signed(dev->DoMono(t, A7online::kAuth));
  }

  chantest::PeerProcess host;
  std::vector<std::string> seen;
  CSimpleIniA cfg;
  SqueezeT prog;
  std::unique_ptr<A7online> dev;
};

// ---------------------------------------------------------------------------- authorisation

TEST_F(A7Device, ApprovalWithNoneOneOrTwoWaitMessages) {
  // Three connections for three authorisations, with zero, one and two wait messages before the
  // answer.
  Serve({R"({"waits":0})", R"({"waits":1})", R"({"waits":2})"});
  for (int waits = 0; waits <= 2; ++waits) {
    // DoMono returns 2 once an exchange has run. Its outcome comes from GetStatus(2): 1 is
    // approved, 0 is no response and -1 is refused, as the tests below show.
    ASSERT_EQ(Authorise(), 2) << waits;
    EXPECT_EQ(Signed(dev->GetStatus(2)), 1) << waits;
    SqueezeT out;
    // Export with mode 0 hands over the results. The counter is the sale's 41 plus one, and the
    // packed code and other fields are the simulator's default answer.
    EXPECT_EQ(Signed(dev->Export(out, 0)), 1);
    EXPECT_EQ(Long(out, "A7.TRN"), 42);
    EXPECT_EQ(Long(out, "A7.RCD"), 0x303000);
    EXPECT_EQ(Text(out, "TR.RFN"), "407509000042");
    EXPECT_EQ(Text(out, "A7.CTP"), "VI");
    EXPECT_EQ(Text(out, "TR.CCD"), "643");
    EXPECT_EQ(Text(out, "TR.ACD"), "A1B2C3");
    EXPECT_EQ(Text(out, "TM.MID"), "MERCHANT000001");
  }
  // The request on the wire is the record the messages build, with the next number.
  const std::string recv = Next("RECV 0 AUTH");
  SqueezeT t;
  Sale(t);
  std::string want;
  // A nullptr return means the record was built. The number 42, not 41, matches what the device
  // sent.
  ASSERT_EQ(A7MakeReq(eA7Tauth, 42, nullptr, t, want, true), nullptr);
  EXPECT_EQ(Payload(recv), want);
}

TEST_F(A7Device, ApprovalOverTls) {
  // No CA or no certificate means there is nothing the TLS channel would trust.
  if (!HostCert::Get().ok) GTEST_SKIP() << "no test CA in this build";
  Serve({R"({"waits":1})"}, true);
  ASSERT_EQ(Authorise(), 2);
  EXPECT_EQ(Signed(dev->GetStatus(2)), 1);
  // The simulator logs SENT only after writing its answer, which shows the TLS exchange got that
  // far.
  EXPECT_NE(Next("SENT 0 RESP"), "");
}

TEST_F(A7Device, SilentHostOverTlsLeavesNoResponse) {
  if (!HostCert::Get().ok) GTEST_SKIP() << "no test CA in this build";
  // With the 1500 time-out the exchange still counts as run (2), but there is no answer (0).
  Serve({R"({"fault":"silence"})"}, true, "1500");
  ASSERT_EQ(Authorise(), 2);
  EXPECT_EQ(Signed(dev->GetStatus(2)), 0);
}

TEST_F(A7Device, ReversalGoesOutAsType1024) {
  Serve({R"({})"});
  ASSERT_EQ(Authorise(eTTrevsale), 2);
  EXPECT_EQ(Signed(dev->GetStatus(2)), 1);
  // The four characters after the kA7PfxLen-byte prefix are the message type. A reversal of a sale
  // must carry "1024" there.
  EXPECT_EQ(Payload(Next("RECV 0 AUTH")).substr(kA7PfxLen, 4), "1024");
}

TEST_F(A7Device, CounterRunsFrom9999To1) {
  Serve({R"({})"});
  SqueezeT t;
  Sale(t);
  // The counter wraps after 9999 to 1, skipping 0 and 10000. Mode 0 runs the authorisation here as
  // well.
  t.PutLong("A7.TRN", 9999);
  ASSERT_EQ(Signed(dev->DoMono(t, 0)), 2);
  EXPECT_EQ(Signed(dev->GetStatus(2)), 1);
  EXPECT_EQ(Long(dev->Results(), "A7.TRN"), 1);
  // The six-digit counter field sits 52 bytes after the prefix and holds "000001" after the wrap.
  EXPECT_EQ(Payload(Next("RECV 0 AUTH")).substr(kA7PfxLen + 52, 6), "000001");
}

TEST_F(A7Device, RequestWithoutChannelNumberIsNotSent) {
  Serve({R"({})"});
  SqueezeT t;
  Sale(t);
  t.Remove("A7.CHN");
  // The request is refused before any connection is made. The later check of "RECV 0 AUTH" shows
  // connection 0 was first used by the authorisation that followed.
  EXPECT_EQ(Signed(dev->DoMono(t, 0)), -1);
  // The device stays unusable for authorisations until its errors are exported.
  EXPECT_EQ(Authorise(), -1);
  // Exporting the errors is what clears the blocked state. Without it, the next Authorise would
  // also return -1.
  dev->Export(t, A7online::kExportErrors);
  ASSERT_EQ(Authorise(), 2);
  // The first connection the host saw is the last authorisation's.
  EXPECT_NE(Next("RECV 0 AUTH"), "");
}

TEST_F(A7Device, RequestThatCannotBeBuiltIsNotSent) {
  Serve({R"({})"});
  SqueezeT t;
  Sale(t);
  t.Remove("TR.AMT");
  // Without TR.AMT the record cannot be built, so DoMono fails with -1 and nothing is sent.
  EXPECT_EQ(Signed(dev->DoMono(t, 0)), -1);
  // -999 is what Long returns here for an unset field, as it does for A7.RCD when the host is
  // silent. The counter is not stored when nothing was sent.
  EXPECT_EQ(Long(dev->Results(), "A7.TRN"), -999);
}

TEST_F(A7Device, SilentHostLeavesOnlyTheCounter) {
  // With a 300 time-out and no answer, only the incremented counter reaches the results. The code
  // and reference stay unset.
  Serve({R"({"fault":"silence"})"}, false, "300");
  ASSERT_EQ(Authorise(), 2);
  EXPECT_EQ(Signed(dev->GetStatus(2)), 0);
  SqueezeT out;
  EXPECT_EQ(Signed(dev->Export(out, 0)), 1);
  EXPECT_EQ(Long(out, "A7.TRN"), 42);
  EXPECT_EQ(Long(out, "A7.RCD"), -999);
  EXPECT_EQ(Text(out, "TR.RFN"), "<none>");
}

TEST_F(A7Device, ResponseSplitOverSeveralReadsIsTakenWhole) {
  // Cuts inside the wait-message length, at the flag byte, at the prefix end and deep inside.
  const std::vector<std::vector<int>> splits = {
      {1}, {16}, {17}, {22}, {43, 44, 45}, {44}, {100, 700, 1300}, {1421}};
  // Each cut list becomes one connection's behaviour. For example, {43, 44, 45} gives
  // {"split":[43,44,45],"split_ms":40}, which sends the pieces 40 apart.
  std::vector<std::string> conns;
  for (const auto& s : splits) {
    std::string list;
    for (int c : s) list += (list.empty() ? "" : ",") + std::to_string(c);
    conns.push_back(R"({"split":[)" + list + R"(],"split_ms":40})");
  }
  Serve(conns);
  for (size_t i = 0; i < splits.size(); ++i) {
    ASSERT_EQ(Authorise(), 2) << i;
    EXPECT_EQ(Signed(dev->GetStatus(2)), 1) << "split case " << i;
    // Each case's results are handed over before the next authorisation runs on the next
    // connection.
    dev->Export(prog, 0);
  }
}

TEST_F(A7Device, WaitMessageAndResponseInOneRead) {
  // "coalesce" makes a wait message and the response arrive in one read. The second connection
  // also puts two wait messages in front.
  Serve({R"({"coalesce":true})", R"({"coalesce":true,"waits":2})"});
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(Authorise(), 2);
    EXPECT_EQ(Signed(dev->GetStatus(2)), 1) << i;
    dev->Export(prog, 0);
  }
}

TEST_F(A7Device, HostClosingAfterTheRequestEndsTheWaitAtOnce) {
  // The 20000 time-out is far above the 15000 bound checked below, so passing shows the close
  // ended the wait, not the time-out.
  Serve({R"({"fault":"close"})"}, false, "20000");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(Authorise(), 2);
  EXPECT_EQ(Signed(dev->GetStatus(2)), 0);
  EXPECT_LT(chantest::MsSince(start), 15000);
}

TEST_F(A7Device, WrongTransactionNumberIsNoResponse) {
  kiv_test::LogCapture log;
  // An answer whose number is off by one is treated as no answer (status 0), and exactly one log
  // line says so.
  Serve({R"({"trn_delta":1})"});
  ASSERT_EQ(Authorise(), 2);
  EXPECT_EQ(Signed(dev->GetStatus(2)), 0);
  EXPECT_EQ(log.Count("[A7online] Wrong response: A7.TRN!"), 1) << log.Text();
  EXPECT_EQ(Text(dev->Results(), "A7.CTP"), "VI");  // stored before the failing check
}

TEST_F(A7Device, ResponseOfWrongLengthIsDropped) {
  // A 1400-byte answer to this request is dropped. The 400 time-out keeps the wait short.
  Serve({R"({"length":1400})"}, false, "400");
  ASSERT_EQ(Authorise(), 2);
  EXPECT_EQ(Signed(dev->GetStatus(2)), 0);
}

// A host that answers the prefixed request with the bare 1400-byte record: the answer is
// taken as it came (no card type, no currency) and at once, not after the channel's time-out.
TEST_F(A7Device, BareAnswerToAPrefixedRequestIsTaken) {
  // Three cases: a plain bare answer; a bare answer after one wait message, cut at 44 and 1399;
  // and a bare answer with refusal code "05". The 20000 time-out against the 15000 bound shows
  // none of them waits out the channel.
  Serve({R"({"bare":true})", R"({"bare":true,"waits":1,"split":[44,1399],"split_ms":40})",
         R"({"bare":true,"rcd":"05"})"},
        false, "20000");
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(Authorise(), 2) << i;
    EXPECT_LT(chantest::MsSince(start), 15000) << i;
    // The first two cases approve and the refusal gives -1. The packed code 0x303505 belongs to
    // "05", and 0x303000 is the default approval.
    EXPECT_EQ(Signed(dev->GetStatus(2)), i < 2 ? 1 : -1) << i;
    SqueezeT out;
    EXPECT_EQ(Signed(dev->Export(out, 0)), 1);
    EXPECT_EQ(Long(out, "A7.RCD"), i < 2 ? 0x303000 : 0x303505) << i;
    EXPECT_EQ(Text(out, "TR.RFN"), "407509000042") << i;
    EXPECT_EQ(Text(out, "A7.CTP"), "<none>") << i;
    EXPECT_EQ(Text(out, "TR.CCD"), "<none>") << i;
  }
  // Confirms that the third connection's answer went out in the bare form.
  EXPECT_NE(Next("SENT 2 RESP BARE"), "");
}

// The response code is read as a decimal number: "0 " approves, "5 " refuses as 5.
TEST_F(A7Device, CodeOfOneDigitAndABlankIsItsNumber) {
  Serve({R"({"rcd":"0 "})", R"({"rcd":"5 "})"});
  struct {
    const char* rcd;
    int32_t status;
    long packed;
  } const cases[] = {{"0 ", 1, 0x3000}, {"5 ", -1, 0x3505}};
  for (const auto& c : cases) {
    ASSERT_EQ(Authorise(), 2) << c.rcd;
    EXPECT_EQ(Signed(dev->GetStatus(2)), c.status) << "'" << c.rcd << "'";
    SqueezeT out;
    dev->Export(out, 0);
    EXPECT_EQ(Long(out, "A7.RCD"), c.packed) << "'" << c.rcd << "'";
  }
}

TEST_F(A7Device, EndlessWaitMessagesEndAtTheAuthorisationDeadline) {
  // Wait messages come every 50 ms with no end. The channel time-out of 2000 is never reached
  // between messages, so only the 700 ms authorisation limit can stop the exchange.
  Serve({R"({"waits_forever":true,"wait_ms":50})"}, false, "2000");
  A7online::tLimits lim;
  lim.lAuthMs = 700;
  dev->SetLimits(lim);
  ASSERT_EQ(Authorise(), 2);
  EXPECT_EQ(Signed(dev->GetStatus(2)), 0);
  EXPECT_NE(Next("SENT 0 WAIT"), "");
}

TEST_F(A7Device, RefusalAndSignedZeroCodesAreNoApproval) {
  // Each code is served on its own connection in loop order. All four count as refusals (-1),
  // including signed zeros and two blanks.
  Serve({R"({"rcd":"05"})", R"({"rcd":"+0"})", R"({"rcd":"-0"})", R"({"rcd":"  "})"});
  for (const char* rcd : {"05", "+0", "-0", "  "}) {
    ASSERT_EQ(Authorise(), 2) << rcd;
    EXPECT_EQ(Signed(dev->GetStatus(2)), -1) << "'" << rcd << "'";
    dev->Export(prog, 0);
  }
}

TEST_F(A7Device, CardNumbersNeverReachTheLog) {
  kiv_test::LogCapture log;
  // The loyalty card type LT. TR.PEX in the results keeps the full number joined to the expiry by
  // "=", while the log holds only the masked form.
  Serve({R"({"ctp":"LT"})"});
  ASSERT_EQ(Authorise(), 2);
  EXPECT_EQ(Signed(dev->GetStatus(2)), 1);
  EXPECT_EQ(Text(dev->Results(), "TR.PEX"), std::string(kPan) + "=2512");
  const std::string text = log.Text();
  EXPECT_EQ(text.find(kPan), std::string::npos) << text;
  EXPECT_NE(text.find("************1111"), std::string::npos);
}

TEST_F(A7Device, AuthorisationOnTheDeviceThread) {
  Serve({R"({"waits":1})"});
  SqueezeT t;
  Sale(t);
  // DoBegin returns 0 when the job is started on the device thread. InWork is then polled every 5
  // ms for up to 20 s until it reports kWorkEnded.
  ASSERT_EQ(dev->DoBegin(t, A7online::kAuth, 0), 0u);
  const auto start = std::chrono::steady_clock::now();
  while (dev->InWork() != IVMstd::kWorkEnded && chantest::MsSince(start) < 20000)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(dev->InWork(), IVMstd::kWorkEnded);
  // DoEnd closes the job before the status and results are read.
  dev->DoEnd();
  EXPECT_EQ(Signed(dev->GetStatus(2)), 1);
  SqueezeT out;
  EXPECT_EQ(Signed(dev->Export(out, 0)), 1);
  EXPECT_EQ(Long(out, "A7.TRN"), 42);
}

TEST_F(A7Device, UnconfiguredDeviceIsUnusable) {
  tString home, params;
  CSimpleIniA empty(false, false, false);
  // With an empty configuration and no simulator, both the status and an authorisation attempt
  // must be negative.
  A7online d(home, params, prog, empty);
  EXPECT_LT(Signed(d.GetStatus(0)), 0);
  SqueezeT t;
  Sale(t);
  EXPECT_LT(Signed(d.DoMono(t, 0)), 0);
}

// ---------------------------------------------------------------------------- export

// A stored sale as the end of day hands it over; its key has a zero byte.
std::string Digest() { return std::string("\x11\x22\x33\x44\x55", 5) + '\0' + "ABCDEFGHIJKLMN"; }

// These fields are what an export record is built from. The digest's zero byte shows the record
// copies it by length, not as a C string.
void Stored(SqueezeT& t) {
  Put(t, "TM.TID", "12345678");
  t.PutLong("TR.TYP", eTTsale);
  Put(t, "TR.AMT", "000000001500");
  Put(t, "TR.SHA", Digest());
  Put(t, "TR.RFN", "407509000042");
  Put(t, "TR.DTT", kStamp);
}

TEST_F(A7Device, ExportRecordsAreAcknowledged) {
  // DoMono modes for export: 0x20 opens the connection and marks the first record, 0x40 marks the
  // last, and 0x80 closes. Byte 17 of the record carries the marks as 0x01 and 0x02, so 0x61 gives
  // 0x03. The close call sends no record, which is why four calls give three records.
  Serve({R"({"acks":[0,0,2]})"});
  SqueezeT t;
  Stored(t);
  EXPECT_EQ(Signed(dev->DoMono(t, 0x21)), 1);
  EXPECT_EQ(Signed(dev->DoMono(t, 0x01)), 1);
  SqueezeT rev;
  Stored(rev);
  rev.PutLong("TR.TYP", eTTrevcash);
  rev.PutLong("TR.TPR", eTTcash);
  Put(rev, "TR.RAM", "000000000500");
  EXPECT_EQ(Signed(dev->DoMono(rev, 0x41)), 1);
  EXPECT_EQ(Signed(dev->DoMono(t, 0x81)), 1);
  EXPECT_NE(Next("CLOSED 0"), "");

  std::vector<std::string> recs;
  for (const std::string& l : seen)
    if (l.compare(0, 11, "RECV 0 EXPT") == 0) recs.push_back(Payload(l));
  ASSERT_EQ(recs.size(), 3u);
  // Layout: 0x02, seven blanks, the TID at 8 to 15, the type code at 16, the flag at 17, the
  // 20-byte digest at 18 to 37, the amount at 38 to 49, the date without century, then the
  // reference.
  const std::string first = std::string("\x02") + Blanks(7) + "12345678" + "0" + "\x01" +
                            Digest() + "000000001500" + "240315093000" + "407509000042";
  EXPECT_EQ(recs[0], first);
  EXPECT_EQ(recs[1][17], '\x00');
  // A partial reversal: the reversed amount and the type of the transaction it reverses.
  EXPECT_EQ(recs[2][17], '\x02');
  // For a reversal the type code comes from TR.TPR (eTTcash, "2"), and the amount field at 38
  // holds TR.RAM (500) instead of TR.AMT.
  EXPECT_EQ(recs[2].substr(16, 1), "2");
  EXPECT_EQ(recs[2].substr(38, 12), "000000000500");
}

TEST_F(A7Device, FirstAndLastTransactionInOneRecord) {
  Serve({R"({})"});
  SqueezeT t;
  Stored(t);
  EXPECT_EQ(Signed(dev->DoMono(t, 0x61)), 1);
  EXPECT_EQ(Signed(dev->DoMono(t, 0x81)), 1);
  EXPECT_EQ(Payload(Next("RECV 0 EXPT"))[17], '\x03');
}

TEST_F(A7Device, ExportAcknowledgementWithWaitFlagFailsTheStep) {
  // An acknowledgement with its wait flag set fails the record, and the closing call fails too.
  Serve({R"({"acks":[1]})"});
  SqueezeT t;
  Stored(t);
  EXPECT_EQ(Signed(dev->DoMono(t, 0x21)), -1);
  EXPECT_EQ(Signed(dev->DoMono(t, 0x81)), -1);
}

TEST_F(A7Device, ShortExportAcknowledgementFailsTheStep) {
  // A 20-byte acknowledgement is too short. The 300 time-out keeps the failed read from lasting
  // long.
  Serve({R"({"ack_len":20})"}, false, "300");
  SqueezeT t;
  Stored(t);
  EXPECT_EQ(Signed(dev->DoMono(t, 0x21)), -1);
}

TEST_F(A7Device, ExportRecordWithoutAmountReferenceOrDateIsNotSent) {
  struct Case {
    const char* name;
    void (*spoil)(SqueezeT&);
  };
  const Case cases[] = {
      {"no amount", [](SqueezeT& t) { t.Remove("TR.AMT"); }},
      {"amount of 13 digits", [](SqueezeT& t) { Put(t, "TR.AMT", "1234567890123"); }},
      {"empty amount", [](SqueezeT& t) { Put(t, "TR.AMT", ""); }},
      {"empty reversal amount", [](SqueezeT& t) { Put(t, "TR.RAM", ""); }},
      {"no reference", [](SqueezeT& t) { t.Remove("TR.RFN"); }},
      {"blank reference", [](SqueezeT& t) { Put(t, "TR.RFN", "    "); }},
      {"no date", [](SqueezeT& t) { t.Remove("TR.DTT"); }},
      {"date of 12 characters", [](SqueezeT& t) { Put(t, "TR.DTT", "240315093000"); }},
  };
  // One empty behaviour per case, so case n uses connection n.
  std::vector<std::string> conns(std::size(cases), "{}");
  Serve(conns);
  int conn = 0;
  for (const Case& c : cases) {
    SqueezeT t;
    Stored(t);
    c.spoil(t);
    // The opening call fails, but the connection was made: the simulator reports it CLOSED after
    // the 0x81 call, without any EXPT record. Exporting the errors afterwards lets the next case
    // run. The 12-character date is refused because the stamp must include the century.
    EXPECT_EQ(Signed(dev->DoMono(t, 0x21)), -1) << c.name;
    dev->DoMono(t, 0x81);
    // Clearing seen makes Seen look only at this case's lines.
    seen.clear();
    EXPECT_NE(Next("CLOSED " + std::to_string(conn)), "") << c.name;
    EXPECT_FALSE(Seen("RECV " + std::to_string(conn) + " EXPT")) << c.name;
    dev->Export(t, A7online::kExportErrors);
    ++conn;
  }
}

TEST_F(A7Device, ExportRecordCallWithoutConnectionFails) {
  Serve({R"({})"});
  SqueezeT t;
  Stored(t);
  // A record call without an opening 0x20 call has no connection to send on.
  EXPECT_EQ(Signed(dev->DoMono(t, 0x01)), -1);
}

TEST_F(A7Device, ExportToAnAbsentHostFails) {
  // A port nobody listens on: bound, then closed.
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 lets the system pick a free loopback port. Closing the socket without listening leaves
  // that port with nobody accepting connections.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n), 0);
  ::close(s);
  Make("IP", "127.0.0.1:" + std::to_string(ntohs(a.sin_port)), "1000");
  SqueezeT t;
  Stored(t);
  EXPECT_EQ(Signed(dev->DoMono(t, 0x21)), -1);
  EXPECT_EQ(Signed(dev->DoMono(t, 0x81)), -1);
  SqueezeT out;
  // The first failures leave an error to export. The report attempt then records code "09" with
  // its message.
  EXPECT_EQ(Signed(dev->Export(out, A7online::kExportErrors)), 1);
  // A report says why.
  EXPECT_EQ(Signed(dev->DoMono(t, 0x22)), -1);
  dev->Export(out, A7online::kExportErrors);
  EXPECT_EQ(Text(out, "EF.ECD"), "09");
  EXPECT_EQ(Text(out, "EF.MSG"), "Host connection error");
}

// ---------------------------------------------------------------------------- reports

// Records of totals: type code, card type, count, amount, second count and amount.
const char kTotals[] =
    R"([{"TC":"1","CT":"VI","NC":"00003","NA":"000000004500","VC":"00000","VA":"000000000000"},)"
    R"({"TC":"2","CT":"MC","NC":"  1","NA":"  250","VC":"1","VA":"100"},)"
    R"({"TC":"3","CT":"VI","NC":"00002","NA":"000000001000","VC":"00001","VA":"000000000500"}])";

// Runs a report of kind (0x02, 0x08, 0x04) to its last record; returns the statuses.
std::vector<int32_t> RunReport(A7online& d, SqueezeT& t, tUNum kind, int max = 20) {
  // The first call carries kFirst, and further calls run while the status is 1 (more records), up
  // to max. The kClose call always follows, even after a failure. For example, three records give
  // {1, 1, 2}.
  std::vector<int32_t> sts{Signed(d.DoMono(t, kind | A7online::kFirst))};
  while (sts.back() == 1 && static_cast<int>(sts.size()) < max)
    sts.push_back(Signed(d.DoMono(t, kind)));
  d.DoMono(t, kind | A7online::kClose);
  return sts;
}

SqueezeT& ReportTree(SqueezeT& t) {
  // A report request needs the terminal ID and a reference.
  Put(t, "TM.TID", "12345678");
  Put(t, "TR.RFN", "407509000042");
  return t;
}

TEST_F(A7Device, XReportCollectsTotals) {
  Serve({std::string(R"({"records":)") + kTotals + "}"});
  SqueezeT t;
  ReportTree(t);
  EXPECT_EQ(RunReport(*dev, t, A7online::kReportX), (std::vector<int32_t>{1, 1, 2}));
  SqueezeT out;
  EXPECT_EQ(Signed(dev->Export(out, 0)), 1);
  // Each record gives TC, NC and NA filled out to 1, 5 and 12 places, 18 characters in all; VC and
  // VA are left out. For example, "2", "  1" and "  250" become "2  1    250       ".
  EXPECT_EQ(Text(out, "EF.FIN"), "100003000000004500" "2  1    250       "
                                 "300002000000001000");
  // The merchant ID is kept 15 characters wide, trailing blank included.
  EXPECT_EQ(Text(out, "TM.MID"), "MERCHANT000001 ");
  // The request, the acknowledgement of the information message and of each record.
  const std::string req = Payload(Next("RECV 0 REPREQ"));
  // The X request: 0x0A, seven blanks, the TID, the digit "0" at byte 16, then the reference.
  EXPECT_EQ(req, std::string("\x0A") + Blanks(7) + "12345678" + "0" + "407509000042");
  const std::string ack = Payload(Next("RECV 0 ACK"));
  // The acknowledgement: 0x03, seven blanks, the TID, one zero byte and 27 blanks.
  EXPECT_EQ(ack, std::string("\x03") + Blanks(7) + "12345678" + std::string(1, '\0') + Blanks(27));
}

TEST_F(A7Device, ZReportAsksWithDigitFour) {
  Serve({std::string(R"({"records":)") + kTotals + "}"});
  SqueezeT t;
  ReportTree(t);
  EXPECT_EQ(RunReport(*dev, t, A7online::kReportZ).back(), 2);
  // Byte 16 of the request is the report digit: "4" for Z, against "0" for X.
  EXPECT_EQ(Payload(Next("RECV 0 REPREQ"))[16], '4');
}

// The slip report's text, item by item, as the report slip reads it.
std::vector<std::string> Items(const std::string& rep) {
  // Splits the text at each ';' and keeps the ';' on its item. Anything after the last ';' is
  // dropped, so "a;b;c" gives {"a;", "b;"}.
  std::vector<std::string> v;
  for (size_t at = 0, end; (end = rep.find(';', at)) != std::string::npos; at = end + 1)
    v.push_back(rep.substr(at, end - at + 1));
  return v;
}

// The field is read the same way the slip code reads it, so the padding checks below reflect the
// printed slip.
std::string Field(const std::string& item, const char* name) {
  tString v;
  EP_Chq_FindField(item, name, v);
  return v;
}

TEST_F(A7Device, SlipReportOfTotalsReadsAsKeyValueText) {
  Serve({std::string(R"({"records":)") + kTotals + "}", std::string(R"({"records":)") + kTotals + "}"});
  // Without TM.RTP the request asks for totals with digit '2'; TM.RTP "1" asks with '1'. Each run
  // uses its own connection.
  for (const char* rtp : {"", "1"}) {
    SqueezeT t;
    ReportTree(t);
    if (*rtp != '\0') Put(t, "TM.RTP", rtp);
    EXPECT_EQ(RunReport(*dev, t, A7online::kSlip).back(), 2);
    SqueezeT out;
    dev->Export(out, 0);
    const std::string rep = Text(out, "EF.REP");
    const std::string head =
        "TC=1,CT=VI,NA=000000004500,NC=00003,VA=000000000000,VC=00000,;TC=2,CT=MC,";
    EXPECT_EQ(rep.substr(0, head.size()), head);
    const std::vector<std::string> items = Items(rep);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(Field(items[1], "NA"), "250");
    EXPECT_EQ(Field(items[1], "NC"), "001");  // filled to three places by the slip
    EXPECT_EQ(Field(items[1], "VA"), "100");
    EXPECT_EQ(Field(items[2], "VC"), "00001");
    // A text without "AA" makes the list report.
    EP_Chq chq;
    // PrepReport takes the totals text as the list report.
    EXPECT_TRUE(chq.PrepReport(out, EP_Chq::eFmtStd, EP_Chq::eStsEmpty));
  }
  EXPECT_EQ(Payload(Next("RECV 0 REPREQ"))[16], '2');
  EXPECT_EQ(Payload(Next("RECV 1 REPREQ"))[16], '1');
}

TEST_F(A7Device, SlipReportOfTransactionsMasksAllButLoyaltyCards) {
  kiv_test::LogCapture log;
  const std::string recs =
      std::string(R"([{"TC":"0","TS":"A","CT":"VI","TT":"SAL","CM":"D","CN":")") + kPan +
      R"(","CE":"7","TA":"A1B2C3","AA":"000000001500","TU":"240315093000","TR":"407509000042"},)"
      R"({"TC":"0","TS":"A","CT":"LT","TT":"SAL","CM":"S","CN":")" +
      kLtPan + R"(","CE":"12","TA":"","AA":"000000000100","TU":"240315093100","TR":"407509000043"}])";
  // The VI card number must be masked in the report text. The LT number stays in full there, but
  // the log masks it.
  Serve({R"({"records":)" + recs + "}"});
  SqueezeT t;
  ReportTree(t);
  Put(t, "TM.RTP", "3");
  // Two records: more to come (1), then last (2).
  EXPECT_EQ(RunReport(*dev, t, A7online::kSlip), (std::vector<int32_t>{1, 2}));
  SqueezeT out;
  dev->Export(out, 0);
  const std::string rep = Text(out, "EF.REP");
  EXPECT_EQ(rep,
            "TC=0,CT=VI,TS=A,TT=SAL,CN=************1111,CM=D,CE=7,TA=A1B2C3,AA=000000001500,"
            "TU=240315093000,TR=407509000042,;"
            "TC=0,CT=LT,TS=A,TT=SAL,CN=5500000000000004,CM=S,CE=12,TA=,AA=000000000100,"
            "TU=240315093100,TR=407509000043,;");
  const std::vector<std::string> items = Items(rep);
  ASSERT_EQ(items.size(), 2u);
  // The slip fills CE to three places, so "7" reads as "007".
  EXPECT_EQ(Field(items[0], "CE"), "007");
  EXPECT_EQ(Field(items[1], "TU"), "240315093100");
  // "AA" makes the full report: four lines per transaction.
  EP_Chq chq;
  ASSERT_TRUE(chq.PrepReport(out, EP_Chq::eFmtStd, EP_Chq::eStsEmpty));
  EXPECT_EQ(chq.Report().size(), 8u);
  // 91-byte records, asked for with digit 3.
  EXPECT_EQ(Payload(Next("RECV 0 REPREQ"))[16], '3');
  const std::string text = log.Text();
  EXPECT_EQ(text.find(kPan), std::string::npos);
  EXPECT_EQ(text.find(kLtPan), std::string::npos) << text;
  EXPECT_NE(text.find("CN=************0004"), std::string::npos);
}

TEST_F(A7Device, BlankMerchantIdEndsTheReport) {
  // An empty merchant ID in the information message fails the opening call (0x24) and the closing
  // call. No EF.REP is made, and error "06" is recorded.
  Serve({std::string(R"({"info_mid":"","records":)") + kTotals + "}"});
  SqueezeT t;
  ReportTree(t);
  EXPECT_EQ(Signed(dev->DoMono(t, 0x24)), -1);
  EXPECT_EQ(Signed(dev->DoMono(t, 0x84)), -1);
  EXPECT_EQ(Text(dev->Results(), "EF.REP"), "<none>");
  SqueezeT out;
  EXPECT_EQ(Signed(dev->Export(out, A7online::kExportErrors)), 1);
  EXPECT_EQ(Text(out, "EF.ECD"), "06");
  EXPECT_EQ(Text(out, "EF.MSG"), "MID field was not received");
}

TEST_F(A7Device, InformationMessageOfWrongKindEndsTheReport) {
  // An information message with the mark 11 is not the kind expected, so the opening step fails.
  Serve({std::string(R"({"info_mark":11,"records":)") + kTotals + "}"});
  SqueezeT t;
  ReportTree(t);
  EXPECT_EQ(Signed(dev->DoMono(t, 0x22)), -1);
}

TEST_F(A7Device, ReportRecordOfWrongKindFailsTheStep) {
  // A record marked 12 fails the step. The log line gives its length and mark.
  Serve({R"({"records":[{"TC":"1","mark":12}]})"});
  SqueezeT t;
  ReportTree(t);
  kiv_test::LogCapture log;
  EXPECT_EQ(Signed(dev->DoMono(t, 0x22)), -1);
  EXPECT_EQ(log.Count("[VMONL_A7] ReportX not recived response; len: 54[54], type: 12"), 1)
      << log.Text();
}

TEST_F(A7Device, ShortReportRecordFailsTheStep) {
  // A 50-byte record is short. The 300 time-out ends the read of the rest.
  Serve({R"({"records":[{"TC":"1"}],"record_len":50})"}, false, "300");
  SqueezeT t;
  ReportTree(t);
  EXPECT_EQ(Signed(dev->DoMono(t, 0x22)), -1);
}

TEST_F(A7Device, ReportThatNeverMarksItsLastRecordEndsAfterTheRecordBound) {
  Serve({std::string(R"({"no_last":true,"records":)") + kTotals + "}"});
  A7online::tLimits lim;
  lim.ulReportRecords = 5;
  dev->SetLimits(lim);
  SqueezeT t;
  ReportTree(t);
  // The simulator never marks a last record, so with a limit of five the five calls return 1 and
  // the sixth fails.
  EXPECT_EQ(RunReport(*dev, t, A7online::kReportX), (std::vector<int32_t>{1, 1, 1, 1, 1, -1}));
}

TEST_F(A7Device, ReportThatNeverMarksItsLastRecordEndsAfterTheTimeBound) {
  Serve({std::string(R"({"no_last":true,"records":)") + kTotals + "}"});
  A7online::tLimits lim;
  lim.lReportMs = 200;
  dev->SetLimits(lim);
  SqueezeT t;
  ReportTree(t);
  // The limit of a million calls is never reached, so only the 200 ms report limit can produce the
  // final -1.
  const std::vector<int32_t> sts = RunReport(*dev, t, A7online::kReportX, 1000000);
  EXPECT_EQ(sts.back(), -1);
  EXPECT_GT(sts.size(), 1u);
}

TEST_F(A7Device, ContinuingReportCallWithoutConnectionFails) {
  Serve({R"({})"});
  SqueezeT t;
  ReportTree(t);
  // A continuing call (0x02) without an opening 0x20 call has no connection to read from.
  EXPECT_EQ(Signed(dev->DoMono(t, 0x02)), -1);
}

TEST_F(A7Device, ClosingCallWithoutRecordsLeavesTheFieldOut) {
  Serve({R"({})"});
  SqueezeT t;
  ReportTree(t);
  // A close with no records read still succeeds, but it leaves EF.FIN unset.
  EXPECT_EQ(Signed(dev->DoMono(t, 0x82)), 1);
  EXPECT_EQ(Text(dev->Results(), "EF.FIN"), "<none>");
}

}  // namespace

// The authorisation host device: the request it writes and the responses it reads, over a
// channel in memory (every split point, faults on command) and against the independent host of
// tests/peers/auth_host.py over TCP and TLS.
#include "proxy/devices/mixonline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "proxy/common/host_wire.h"
#include "proxy/common/log_capture.h"
#include "proxy/common/test_files.h"
#include "units/base/ticks.h"
#include "units/chan/chan_testutil.h"
#include "units/eftp/body.h"
#include "units/eftp/header.h"
#include "units/tree/abis.h"

using kiv_test::ChunkedResponse;
using kiv_test::Chunk;
using kiv_test::HostWire;
using kiv_test::LengthResponse;
using kiv_test::Msg;
using kiv_test::Result;
using kiv_test::ResultOf;

namespace {

const char kTid[] = "0001234567";

// Turns a work id into its two characters, high byte first, so a test can compare against text
// such as "50"; for example a wid of 0x3530 gives '5' then '0'.
std::string WidText(long wid) {
  return std::string{static_cast<char>((wid >> 8) & 0xFF), static_cast<char>(wid & 0xFF)};
}

std::string Text(const SqueezeT& t, const char* path) {
  std::string v;
  return t.GetData(t.Find(path), &v) == eDTpdata ? v : "<none>";
}

// The data an answer is built to for the cash desk; "<not built>" when it cannot be.
std::string Built(const SqueezeT& ans, long wid) {
  // EFTPMakeData works from a tPadsData, so one is filled with the answer tree and its work id;
  // the const_cast is needed because poSTin is a non-const pointer.
  tPadsData pd;
  pd.poSTin = const_cast<SqueezeT*>(&ans);
  pd.oPWI = static_cast<tEFTPWorkId>(wid);
  tString data;
  return EFTPMakeData(&pd, data) ? data : "<not built>";
}

// Holds what one Run gathers, so each test can check the status, the answers and their order, the
// final Export status and the time the exchange took.
struct Outcome {
  tUNum status = 0;               // after the work
  std::vector<std::string> wids;  // of the answers, in order ("5X:<code>" for an error answer)
  std::vector<std::string> data;  // of the answers as built for the cash desk
  // The first Export status that did not hand over an answer with an EF.WID; this is what ended
  // the loop in Run.
  tUNum after = 0;                // Export once every answer was taken
  long elapsed_ms = 0;
};

class HostDevice : public ::testing::Test {
 protected:
  std::unique_ptr<MIXonline> Device(const char* type = "IP", const std::string& addr = "127.0.0.1:1",
                                    const char* to = nullptr) {
    CSimpleIniA cfg;
    cfg.SetValue("AUTH", "TYPE", type);
    cfg.SetValue("AUTH", "ADDR", addr.c_str());
    if (to != nullptr) cfg.SetValue("AUTH", "TO", to);
    cfg.SetValue("AUTH", "SSLTO", "5000");
    tString home = tmp.Path(), params;
    return std::make_unique<MIXonline>(home, params, prog, cfg);
  }

  // A sale request in a working tree, as the callbacks start the device on.
  void Sale(SqueezeT& t) {
    // The amount is twelve digits and the terminal id ten; the request body checked later carries
    // this amount as "000000001500".
    t.PutLong(abisEFwid, eEFTPwidSale);
    t.PutData(abisTMtid, kTid, 10);
    t.PutData(abisTRamt, "000000001500", 12);
  }

  // One exchange in this thread, then every answer exported.
  Outcome Run(MIXonline& dev) {
    SqueezeT req(32, 512);
    Sale(req);
    Outcome o;
    const int64_t start = MonotonicMs();
    // DoMono runs the whole exchange in this thread, so elapsed_ms covers connecting, sending and
    // reading every response.
    o.status = dev.DoMono(req, 0);
    o.elapsed_ms = static_cast<long>(MonotonicMs() - start);
    // Export returns 2 while an answer is waiting. Any other status, or an answer without EF.WID,
    // ends the loop. The bound of 1000 keeps a device that never stops answering from hanging the
    // test.
    for (int i = 0; i < 1000; ++i) {
      SqueezeT ans(32, 512);
      const tUNum st = dev.Export(ans, 0);
      long wid = 0;
      if (st != 2 || ans.GetLong(ans.Find(abisEFwid), wid) != eDTlong) {
        o.after = st;
        break;
      }
      // Error answers carry their code as well, for example "5X:M3", so cases can tell the
      // different errors apart.
      o.wids.push_back(WidText(wid) + (WidText(wid) == "5X" ? ":" + Text(ans, abisEFecd) : ""));
      o.data.push_back(Built(ans, wid));
    }
    return o;
  }

  Outcome RunWire(HostWire& wire, long default_wait_ms = 2000) {
    auto dev = Device();
    // Each time the device asks for a channel it gets the same wire. The wire outlives dev because
    // dev is local to this call.
    dev->SetChannelSource([&wire] { return &wire; });
    dev->SetDefaultWaitMs(default_wait_ms);
    return Run(*dev);
  }

  kiv_test::TempDir tmp;
  SqueezeT prog{32, 512};
};

// The work ids a full sale gives: the 50, the 60 result, then the two 32 print lines.
const std::vector<std::string> kSale = {"50", "60", "32", "32"};

std::string SaleMessages(const std::string& sep) {
  return Msg("50") + sep + Msg("60", Result()) + sep + Msg("32", "0APPROVED") + sep +
         Msg("32", "1THANK YOU");
}

TEST_F(HostDevice, RequestIsOnePostWithTheMessageAsItsBody) {
  // Any valid answer will do here, since the test checks what the device writes.
  HostWire wire(LengthResponse(Msg("50")));
  const Outcome o = RunWire(wire);
  const std::string body = Msg("10", "000000001500");
  // The body is message 10 with the amount from Sale, and the Host header repeats the configured
  // ADDR.
  EXPECT_EQ(wire.Out(), "POST /eftpos?ver=2 HTTP/1.1\r\nHost: 127.0.0.1:1\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(o.wids, std::vector<std::string>{"50"});
  EXPECT_EQ(o.after, 1u);
  // SetTo records the read time-out the device last set on the channel.
  EXPECT_EQ(wire.SetTo(), MIXonline::kReadWaitMs) << "every read waits at most 3 s";
}

TEST_F(HostDevice, ResponseForms) {
  // At 28 bytes, two of these joined by CR LF make 28 + 2 + 28 = 58, the length named in the
  // second case.
  const std::string m28 = Msg("5X", "M3ERROR 012345");  // 28 bytes
  ASSERT_EQ(m28.size(), 28u);
  // Each case gives a whole response and the work ids expected from it. Holds (55) are dropped,
  // and a response with no usable message, such as a hold alone, an HTML page or an empty body,
  // ends as one 5X:M3 error answer.
  struct {
    const char* name;
    std::string response;
    std::vector<std::string> wids;
  } const cases[] = {
      {"one message, Content-Length 28", LengthResponse(m28), {"5X:M3"}},
      {"two messages, Content-Length 58", LengthResponse(m28 + "\r\n" + m28), {"5X:M3", "5X:M3"}},
      {"a sale with separators", LengthResponse(SaleMessages("\r\n")), kSale},
      {"trailing separator", LengthResponse(SaleMessages("\r\n") + "\r\n"), kSale},
      {"one chunk of two messages", ChunkedResponse({Msg("50") + Msg("60", Result())}),
       {"50", "60"}},
      {"one chunk per message", ChunkedResponse({Msg("50"), Msg("60", Result()), Msg("32", "1X")}),
       {"50", "60", "32"}},
      {"chunks after one with several messages",
       ChunkedResponse({Msg("50") + Msg("60", Result()), Msg("32", "0A"), Msg("32", "1B")}),
       kSale},
      {"holds are not kept", ChunkedResponse({Msg("55"), Msg("55"), Msg("50")}), {"50"}},
      {"holds in a length body", LengthResponse(Msg("55") + "\r\n" + Msg("50")), {"50"}},
      {"only a hold", LengthResponse(Msg("55")), {"5X:M3"}},
      {"only a hold, chunked", ChunkedResponse({Msg("55")}), {"5X:M3"}},
      {"lower-case header name",
       "HTTP/1.1 200 OK\r\ncontent-length: 14\r\n\r\n" + Msg("50"), {"50"}},
      {"status line and headers not looked at",
       "HTTP/1.1 202 Whatever\r\nServer: x\r\nX-A: Content-Length\r\nContent-Length:14\r\n\r\n" +
           Msg("50"),
       {"50"}},
      {"an HTML error page",
       "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/html\r\nContent-Length: 48\r\n\r\n"
       "<html><body><h1>500 Error</h1></body></html>\r\n\r\n",
       {"5X:M3"}},
      {"an HTML page whose length field reads as hex",
       LengthResponse("<html><body>0A</body>xxxxxx"), {"5X:M3"}},
      {"Content-Length 0", LengthResponse(""), {"5X:M3"}},
  };
  // Each case uses a fresh wire and device. Staying under 1500 ms, below the 2000 ms default wait,
  // shows that reading stopped at the body's end rather than on a time-out.
  for (const auto& c : cases) {
    HostWire wire(c.response);
    const Outcome o = RunWire(wire);
    EXPECT_EQ(o.wids, c.wids) << c.name;
    EXPECT_EQ(o.status, 2u) << c.name;
    EXPECT_EQ(o.after, 1u) << c.name;
    EXPECT_LT(o.elapsed_ms, 1500) << c.name << ": a whole response is read without waiting";
  }
}

TEST_F(HostDevice, EveryChunkIsReadAtEverySplitPoint) {
  // Both forms start with a hold and carry the full sale, so every split also crosses the skipping
  // of a hold.
  const std::string responses[] = {
      ChunkedResponse({Msg("55"), Msg("50") + Msg("60", Result()), Msg("32", "0A"),
                       Msg("32", "1B")}),
      LengthResponse(Msg("55") + "\r\n" + SaleMessages("\r\n")),
  };
  for (const std::string& response : responses) {
    // The wire hands the response over in two parts split at byte at, for every at from 1 to size
    // - 1; ASSERT stops at the first split that fails so one fault does not flood the log.
    for (size_t at = 1; at < response.size(); ++at) {
      HostWire wire(response);
      wire.SplitAt(at);
      const Outcome o = RunWire(wire);
      ASSERT_EQ(o.wids, kSale) << "split at " << at << " of " << response.size();
    }
  }
}

// A result whose field after the fixed ones does not fit is kept as the fields read before
// that one (what the terminal link passes on), and the print lines after it are read on; a
// field at its full width is kept as it is.
TEST_F(HostDevice, ResultWithAFieldThatDoesNotFitKeepsTheFieldsBeforeIt) {
  const std::string pex = "4111111111111111=2612";
  // 21 digits plus "=2612" make 26 characters, one more than the card field of 25 that the later
  // case keeps whole.
  const std::string card26 = std::string(21, '4') + "=2612";
  // Each pair is one at the width the device keeps and one just over it.
  const std::string text60(60, 'T'), text61(61, 'T'), rad60(60, 'R'), rad61(61, 'R');
  std::string no_esc = Result();
  no_esc.pop_back();  // the text "APPROVED" runs to the end of the message
  // For example, an authorisation code of 7 spoils the first field after the fixed ones, so every
  // later field is built empty; a card type of 17 keeps the code and card but blanks the type and
  // text.
  struct {
    const char* name;
    std::string result;  // as the host sends it
    std::string built;   // as the cash desk gets it
  } const cases[] = {
      {"text of 61", ResultOf("A1B2C3", pex, "VISA", text61), ResultOf("A1B2C3", pex, "VISA", "")},
      {"card field of 26", ResultOf("A1B2C3", card26, "VISA", "APPROVED"),
       ResultOf("A1B2C3", "", "", "")},
      {"additional data of 61", ResultOf("A1B2C3", pex, "VISA", "APPROVED", rad61), Result()},
      {"text of 61 and additional data", ResultOf("A1B2C3", pex, "VISA", text61, "R"),
       ResultOf("A1B2C3", pex, "VISA", "")},
      {"authorisation code of 7", ResultOf("A1B2C3D", pex, "VISA", "APPROVED"),
       ResultOf("", "", "", "")},
      {"card type of 17", ResultOf("A1B2C3", pex, std::string(17, 'C'), "APPROVED"),
       ResultOf("A1B2C3", pex, "", "")},
      {"text without its ESC", no_esc, ResultOf("A1B2C3", pex, "VISA", "")},
      {"text of 60", ResultOf("A1B2C3", pex, "VISA", text60),
       ResultOf("A1B2C3", pex, "VISA", text60)},
      {"card field of 25", ResultOf("A1B2C3", card26.substr(1), "VISA", "APPROVED"),
       ResultOf("A1B2C3", card26.substr(1), "VISA", "APPROVED")},
      {"additional data of 60", ResultOf("A1B2C3", pex, "VISA", "APPROVED", rad60),
       ResultOf("A1B2C3", pex, "VISA", "APPROVED", rad60)},
  };
  for (const auto& c : cases) {
    // The altered result is sent as the second of the four sale messages, in a length body, one
    // chunk per message, and one chunk holding the first three.
    const std::string body[] = {Msg("50"), Msg("60", c.result), Msg("32", "0APPROVED"),
                                Msg("32", "1THANK YOU")};
    const std::string responses[] = {
        LengthResponse(body[0] + "\r\n" + body[1] + "\r\n" + body[2] + "\r\n" + body[3]),
        ChunkedResponse({body[0], body[1], body[2], body[3]}),
        ChunkedResponse({body[0] + body[1] + body[2], body[3]}),
    };
    for (const std::string& response : responses) {
      HostWire wire(response);
      const Outcome o = RunWire(wire);
      // Only the chunked responses carry that word, in their Transfer-Encoding header.
      const bool chunked = response.find("chunked") != std::string::npos;
      ASSERT_EQ(o.wids, kSale) << c.name << (chunked ? ", chunked" : ", length body");
      // data[1] is the 60 result as built for the cash desk. data[3] being the last print line
      // shows reading went on past the bad field.
      EXPECT_EQ(o.data[1], c.built) << c.name;
      EXPECT_EQ(o.data[3], "1THANK YOU") << c.name;
    }
  }
}

TEST_F(HostDevice, UnusableContentLengthKeepsNoWrongBody) {
  // These include values with letters, a sign, an inner space, a hex prefix, a lone space and
  // six-digit lengths. Each must end as an M3 error rather than a body read to some wrong length.
  for (const char* len : {"12a", "-14", "+14", "1 4", "100000", "123456", "0x0E", " "}) {
    HostWire wire(LengthResponse(Msg("50"), len));
    const Outcome o = RunWire(wire);
    EXPECT_EQ(o.wids, std::vector<std::string>{"5X:M3"}) << "Content-Length '" << len << "'";
  }
  // Two Content-Length headers that disagree are refused the same way.
  HostWire two("HTTP/1.1 200 OK\r\nContent-Length: 14\r\nContent-Length: 28\r\n\r\n" + Msg("50"));
  EXPECT_EQ(RunWire(two).wids, std::vector<std::string>{"5X:M3"}) << "two lengths that disagree";
}

TEST_F(HostDevice, BadBodiesEndTheReadingWithTheAnswersKeptSoFar) {
  // In each case the answers parsed before the fault are kept, and the fault ends reading with no
  // error answer added after them.
  const std::string sale = SaleMessages("\r\n");
  struct {
    const char* name;
    std::string response;
    std::vector<std::string> wids;
  } const cases[] = {
      {"cut in the second message", LengthResponse(sale).substr(0, LengthResponse(sale).size() - 40),
       {"50", "60"}},
      {"a message that does not parse after the first",
       LengthResponse(Msg("50") + "\r\n" + Msg("60", "garbage") + "\r\n" + Msg("32", "1X")),
       {"50"}},
      {"a message longer than its chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunk(Msg("50")) + "10\r\n" +
           Msg("60", Result()) + "\r\n0\r\n\r\n",
       {"50"}},
      {"a chunk size line without an end",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunk(Msg("50")) +
           "000000000000000E\r\n" + Msg("32", "1X") + "\r\n0\r\n\r\n",
       {"50"}},
      {"a chunk size of five digits",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunk(Msg("50")) + "1000E\r\n" +
           Msg("32", "1X") + "\r\n0\r\n\r\n",
       {"50"}},
      {"a chunk without its CR LF", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nE\r\n" +
                                        Msg("50"),
       {"50"}},
      {"a header longer than the device takes",
       "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(MIXonline::kMaxHeader, 'p') +
           "\r\nContent-Length: 14\r\n\r\n" + Msg("50"),
       {"5X:M3"}},
  };
  // The wire closes after its data, so each case must end well under the 2000 ms default wait.
  for (const auto& c : cases) {
    HostWire wire(c.response);
    const Outcome o = RunWire(wire);
    EXPECT_EQ(o.wids, c.wids) << c.name;
    EXPECT_LT(o.elapsed_ms, 1500) << c.name << ": the end of the connection ends the wait";
  }
}

TEST_F(HostDevice, ChannelWithoutTimeOutWaitsTheDefaultNotZero) {
  // [AUTH] without TO: the channel reports none. The host answers after 300 ms.
  HostWire wire(LengthResponse(Msg("50")));
  // Without TO the device uses the default wait set on it, here 5000 ms. An answer after 300 ms
  // arrives, and at least 250 ms elapse, allowing for timer slack.
  wire.DelayAll(300);
  const Outcome o = RunWire(wire, 5000);
  EXPECT_EQ(o.wids, std::vector<std::string>{"50"});
  EXPECT_GE(o.elapsed_ms, 250);
}

TEST_F(HostDevice, ChannelTimeOutBoundsTheExchange) {
  struct {
    long to;           // the channel's own time-out
    long delay;        // when the host answers
    bool answered;
  } const cases[] = {{1500, 300, true}, {1500, 2500, false}, {4000, 800, true}};
  for (const auto& c : cases) {
    HostWire wire(LengthResponse(Msg("50")));
    wire.DelayAll(c.delay);
    wire.ReportTo(c.to);
    const Outcome o = RunWire(wire, 60000);
    EXPECT_EQ(o.wids, std::vector<std::string>{c.answered ? "50" : "5X:M3"}) << c.to << "/" << c.delay;
    if (!c.answered) {
      EXPECT_LT(o.elapsed_ms, c.to + 1000) << "the total wait is the channel's time-out";
    }
  }
}

TEST_F(HostDevice, SilentHostEndsWithM3AfterTheTotalWait) {
  HostWire wire("");
  // A silent host sends nothing and keeps the connection open, so only the 700 ms default wait can
  // end the read. The bounds 650 and 3000 show it waited that long and no longer.
  wire.Silent();
  kiv_test::LogCapture log;
  const Outcome o = RunWire(wire, 700);
  EXPECT_EQ(o.wids, std::vector<std::string>{"5X:M3"});
  EXPECT_GE(o.elapsed_ms, 650);
  EXPECT_LT(o.elapsed_ms, 3000);
  // The log line is written once for the whole wait, not once per pass of the reading loop.
  EXPECT_EQ(log.Count("[MIXonline] try recv head"), 1) << "one line per read's wait, not per pass";
}

TEST_F(HostDevice, ClosedConnectionEndsTheHeaderReadAtOnce) {
  // An empty response and a header cut inside a field name both close the connection. With a 20000
  // ms default, ending under 1000 ms and logging no wait shows the close ended the header read.
  for (const std::string& got : {std::string(""), std::string("HTTP/1.1 200 OK\r\nContent-Le")}) {
    HostWire wire(got);
    kiv_test::LogCapture log;
    const Outcome o = RunWire(wire, 20000);
    EXPECT_EQ(o.wids, std::vector<std::string>{"5X:M3"});
    EXPECT_LT(o.elapsed_ms, 1000);
    EXPECT_EQ(log.Count("[MIXonline] try recv head"), 0);
  }
}

TEST_F(HostDevice, ClosedConnectionEndsTheChunkSizeReadAtOnce) {
  // The first chunk is whole and then the connection closes after one digit of the next size, so
  // the first answer is kept and no data wait is logged.
  HostWire wire("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunk(Msg("50")) + "1");
  kiv_test::LogCapture log;
  const Outcome o = RunWire(wire, 20000);
  EXPECT_EQ(o.wids, std::vector<std::string>{"50"});
  EXPECT_LT(o.elapsed_ms, 1000);
  EXPECT_EQ(log.Count("[MIXonline] try peek data"), 0);
}

TEST_F(HostDevice, HoldsExtendTheWaitUpToTheLimit) {
  HostWire wire(ChunkedResponse({Msg("55"), Msg("55"), Msg("50")}));
  kiv_test::LogCapture log;
  auto dev = Device();
  dev->SetChannelSource([&wire] { return &wire; });
  // The first hold raises the 175000 ms wait by 10000 to 185000. The second finds it there and
  // adds nothing, so the wait stops growing at that point.
  dev->SetDefaultWaitMs(175000);
  const Outcome o = Run(*dev);
  EXPECT_EQ(o.wids, std::vector<std::string>{"50"});
  EXPECT_EQ(log.Count("[MIXonline] hold received 175000 up by 10000"), 1);
  EXPECT_EQ(log.Count("[MIXonline] hold received 185000 up by 0"), 1);
}

TEST_F(HostDevice, HeaderSendThatFailsAfterTheChannelOpenedGivesStatusOne) {
  HostWire wire(LengthResponse(Msg("50")));
  // The channel opens but its sends fail, so the exchange gives status 1, no answers, and Export
  // then reports 1.
  wire.FailPuts();
  const Outcome o = RunWire(wire);
  EXPECT_EQ(o.status, 1u);
  EXPECT_TRUE(o.wids.empty());
  EXPECT_EQ(o.after, 1u);
}

TEST_F(HostDevice, NoRequestOrNoChannelLeavesTheHostUnreached) {
  auto dev = Device();
  // With no channel the exchange gives -1. A tree without EF.WID also gives -1, and Export on that
  // device gives -1 as well.
  dev->SetChannelSource([] { return static_cast<IChannel*>(nullptr); });
  EXPECT_EQ(static_cast<int32_t>(Run(*dev).status), -1);
  auto dev2 = Device();
  SqueezeT empty(32, 512);
  EXPECT_EQ(static_cast<int32_t>(dev2->DoMono(empty, 0)), -1) << "no EF.WID";
  SqueezeT ans(32, 512);
  EXPECT_EQ(static_cast<int32_t>(dev2->Export(ans, 0)), -1);
}

TEST_F(HostDevice, UnknownAuthTypeIsUnusable) {
  // The type is matched with its case, so "ip" leaves the device unusable where "IP" works.
  auto dev = Device("ip");
  EXPECT_EQ(static_cast<int32_t>(dev->GetStatus(0)), -1);
}

// Against the independent host peer over the real channels.
class HostPeer : public HostDevice {
 protected:
  bool StartHost(const std::vector<std::string>& extra, bool tls) {
    // The host records what it receives into record.jsonl. TLS adds its certificate and key, and
    // success needs both a started process and a port it reported.
    std::vector<std::string> args{"--record", dir.file("record.jsonl")};
    if (tls) args.insert(args.end(), {"--cert", certs.pem("server"), "--key", certs.key("server")});
    args.insert(args.end(), extra.begin(), extra.end());
    return proc.Start(chantest::PeerArgs("auth_host.py", args)) && proc.port() > 0;
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(proc.port()); }
  // A server certificate issued by the test CA of the built-in CA set.
  bool MakeTestCaCert(const std::string& name, const std::string& san,
                      const std::string& cn = "127.0.0.1") {
    // The CA directory comes from the build and may be empty; callers check that before asking for
    // a certificate.
    const std::string ca = KIV_TEST_CA_DIR;
    return certs.MakeCert(name, ca + "/kiv_test_ca.pem", ca + "/kiv_test_ca.key", cn,
                          {"basicConstraints=CA:FALSE", "subjectAltName=" + san,
                           "extendedKeyUsage=serverAuth"});
  }

  chantest::TempDir dir;
  chantest::Certs certs{dir.path()};
  chantest::PeerProcess proc;
};

TEST_F(HostPeer, SaleOverTcpAndTls) {
  for (bool tls : {false, true}) {
    // The TLS leg is skipped when there is no test CA. Each encoding gets a fresh host that sends
    // one hold, and a device with a 20000 ms time-out.
    if (tls && std::string(KIV_TEST_CA_DIR).empty()) continue;
    if (tls) {
      ASSERT_TRUE(MakeTestCaCert("server", "IP:127.0.0.1"));
    }
    for (const char* enc : {"length", "chunked"}) {
      ASSERT_TRUE(StartHost({"--encoding", enc, "--holds", "1"}, tls));
      auto dev = Device(tls ? "IPS" : "IP", Addr(), "20000");
      const Outcome o = Run(*dev);
      EXPECT_EQ(o.wids, kSale) << (tls ? "TLS " : "TCP ") << enc;
      // Stopping before the next start gives each run its own host process and port.
      proc.Stop();
    }
  }
}

TEST_F(HostPeer, UnreachableHostIsANetworkError) {
  // A port nothing listens on: the host's, after it ended.
  ASSERT_TRUE(StartHost({}, false));
  // The address is taken before the host stops, so it names a port that was just in use and now
  // has nothing listening.
  const std::string addr = Addr();
  proc.Stop();
  auto dev = Device("IP", addr, "2000");
  const Outcome o = Run(*dev);
  // M4 is the error answer for a host that cannot be reached.
  ASSERT_EQ(o.wids, std::vector<std::string>{"5X:M4"});
  // A second device repeats the exchange so its error text can be read: "NETWORK ERROR[1]"
  // followed by the address.
  auto again = Device("IP", addr, "2000");
  SqueezeT req(32, 512), ans(32, 512);
  Sale(req);
  again->DoMono(req, 0);
  again->Export(ans, 0);
  EXPECT_EQ(Text(ans, abisEFmsg), "NETWORK ERROR[1]" + addr);
}

TEST_F(HostPeer, TlsWithAnotherCaOrNameIsAnSslError) {
  if (std::string(KIV_TEST_CA_DIR).empty()) GTEST_SKIP() << "no test CA in the built-in CA set";
  ASSERT_TRUE(certs.MakeCa("other"));
  ASSERT_TRUE(certs.MakeServer("foreign", "other", true, "IP:127.0.0.1"));
  ASSERT_TRUE(MakeTestCaCert("wrongname", "DNS:other.example,IP:127.0.0.2", "other.example"));
  for (const char* cert : {"foreign", "wrongname"}) {
    std::vector<std::string> args{"--cert", certs.pem(cert), "--key", certs.key(cert)};
    ASSERT_TRUE(proc.Start(chantest::PeerArgs("auth_host.py", args)));
    auto dev = Device("IPS", Addr());
    SqueezeT req(32, 512), ans(32, 512);
    Sale(req);
    // A failed handshake still gives status 2 and one answer: the M5 error with "SSL ERROR[2]"
    // followed by the address.
    EXPECT_EQ(dev->DoMono(req, 0), 2u);
    EXPECT_EQ(dev->Export(ans, 0), 2u);
    EXPECT_EQ(Text(ans, abisEFecd), "M5") << cert;
    EXPECT_EQ(Text(ans, abisEFmsg), "SSL ERROR[2]" + Addr()) << cert;
    proc.Stop();
  }
}

}  // namespace

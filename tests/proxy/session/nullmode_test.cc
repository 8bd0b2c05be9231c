// The callbacks of the NULL terminal channel: the host device run on its thread and polled,
// its answers handed out one per step, the holds while it works, "09", "M1", "M2", "10" Must do
// upload, and the end of day's update exchange with the general record. The steps are driven
// as the session loop drives them, through the state table.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "proxy/common/host_wire.h"
#include "proxy/common/log_capture.h"
#include "proxy/common/test_files.h"
#include "proxy/devices/eeppos.h"
#include "proxy/devices/mixonline.h"
#include "proxy/session/vmproxyp.h"
#include "proxy/session/waits.h"
#include "proxy/store/vmstoreh.h"
#include "units/eftp/state.h"
#include "units/tree/abis.h"

using kiv_test::ChunkedResponse;
using kiv_test::HostWire;
using kiv_test::LengthResponse;
using kiv_test::Msg;
using kiv_test::Result;
using kiv_test::ResultOf;

namespace {

std::string Text(const SqueezeT& t, const char* path) {
  std::string v;
  const tDataType d = t.GetData(t.Find(path), &v);
  return d == eDTpdata || d == eDTpempel ? v : "<none>";
}

std::string WidText(tEFTPWorkId wid) {
  const int w = EFTPWireId(wid);
  return std::string{static_cast<char>(w >> 8), static_cast<char>(w & 0xFF)};
}

// An update device whose exchange ends when the test says so, with the status it says.
class FakeUpdate : public IVMstd {
 public:
  FakeUpdate() { oStatus.store(1); }
  ~FakeUpdate() override { DoEnd(); }
  void operator()() override {
    if (!BeginWork()) return;
    ++runs;
    while (!done.load() && CanWork(1) == 0) {
    }
    oStatus.store(result);
    EndWork();
  }
  tUNum Export(SqueezeT&, tUNum) override { return oStatus.load(); }
  tUNum MakeRetRes(SqueezeT&, tUNum, void*) override { return 0; }

  std::atomic<bool> done{true};
  tUNum result = 2;
  int runs = 0;
};

class NullMode : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg.SetValue("TILL", "ID", "0001234567");
    cfg.SetValue("TILL", "PRINTER", "Y");
    cfg.SetValue("AUTH", "TYPE", "IP");
    cfg.SetValue("AUTH", "ADDR", "127.0.0.1:1");
    tString home = tmp.Path(), params;
    till.reset(new EEPpos(home, params, prog, cfg));
    host.reset(new MIXonline(home, params, prog, cfg));
    host->SetDefaultWaitMs(3000);
    prog.PutData(abisTRdtt, "20261214093000", 14);
    ctx.poVMpos = till.get();
    ctx.poVMonline = host.get();
    ctx.poVMfic = &update;
    ctx.poTId = &tid;
    ctx.poSTsup = &prog;
  }
  // The host answers with this response on a channel in memory.
  void HostAnswers(HostWire& wire) {
    host->SetChannelSource([&wire] { return &wire; });
  }
  // The working tree as VeltaM_Do_EftP makes it.
  void Start() { prog.Copy(SQNull, "", &ctx.oST); }

  // The request step of an operation, after the loop's own transition from Start.
  tVMpPErr Request(tEFTPWorkId wid, const std::string& amount = "000000001500") {
    SqueezeT req(32, 512);
    req.PutData(abisTMtid, "0001234567", 10);
    req.PutLong(abisEFwid, wid);
    if (!amount.empty()) req.PutData(abisTRamt, amount.data(), amount.size());
    sid = EFTPActionToState(eEFTPsidStart, EFTPWIdToWGId(wid, eEFTPwidNone));
    cmd = wid;
    tEFTPWorkId w = wid;
    return VeltaM_Do_EftPP(eVMpPDin, sid, w, req, &ctx);
  }

  // One answer step in state sid: "#0" or "#1" when the callback ends the session (ended),
  // else the work id given to the cash desk ("5X:<code>" for an error answer).
  std::string Step(tEFTPWorkId& wid, SqueezeT& ans, bool& ended) {
    const tVMpPErr v = VeltaM_Do_EftPP(eVMpPDout, sid, wid, ans, &ctx);
    ended = (v & eVMpPEbreak) != 0;
    if (ended) return (v & eVMpPEfinOK) == eVMpPEfinOK ? "#0" : "#1";
    const std::string w = WidText(wid);
    return w == "5X" ? w + ":" + Text(ans, abisEFecd) : w;
  }

  // Answer steps as the loop takes them, until the state table ends the session or max
  // steps: the work ids given to the cash desk ("5X:<code>" for an error answer).
  std::vector<std::string> Answers(int max = 50) {
    std::vector<std::string> out;
    for (int i = 0; i < max && sid != eEFTPsidFinal && sid != eEFTPsidEnd; ++i) {
      SqueezeT ans(32, 512);
      tEFTPWorkId wid = eEFTPwidNone;
      bool ended = false;
      const std::string w = Step(wid, ans, ended);
      if (ended) {
        out.push_back(w);
        break;
      }
      EXPECT_EQ(Text(ans, abisTMtid).size(), 10u) << w;
      out.push_back(w);
      last = Text(ans, abisEFmsg);
      const tEFTPStsId next = EFTPActionToState(sid, EFTPWIdToWGId(wid, cmd));
      EXPECT_NE(next, eEFTPsidErr) << w << " in state " << sid;
      if (next == eEFTPsidErr) break;
      sid = next;
    }
    return out;
  }

  kiv_test::TempDir tmp;
  CSimpleIniA cfg{false, false, false};
  SqueezeT prog{32, 512};
  std::unique_ptr<EEPpos> till;
  std::unique_ptr<MIXonline> host;
  FakeUpdate update;
  tString tid = "0001234567";
  tVMDEftPP ctx;
  tEFTPStsId sid = eEFTPsidStart;
  tEFTPWorkId cmd = eEFTPwidNone;
  std::string last;  // "EF.MSG" of the last answer
};

const std::vector<std::string> kSale = {"50", "60", "32", "32"};

std::string SaleBody() {
  return Msg("50") + "\r\n" + Msg("60", Result()) + "\r\n" + Msg("32", "0APPROVED") + "\r\n" +
         Msg("32", "1THANK YOU");
}

TEST_F(NullMode, SaleHandsOutTheHostsAnswersOnePerStep) {
  HostWire wire(LengthResponse(SaleBody()));
  HostAnswers(wire);
  Start();
  EXPECT_EQ(Request(eEFTPwidSale), eVMpPEnone);
  EXPECT_EQ(Answers(), kSale);
  EXPECT_EQ(sid, eEFTPsidFinal);
  EXPECT_TRUE(ctx.fCatch);
  EXPECT_EQ(host->InWork(), IVMstd::kWorkEnded);
  const std::string line = "POST /eftpos?ver=2 HTTP/1.1\r\n";
  EXPECT_EQ(wire.Out().substr(0, line.size()), line);
}

TEST_F(NullMode, HoldsGoToTheCashDeskWhileTheHostWorks) {
  tSessionWaits w = ctx.oWaits;
  w.msTerm10 = 100;  // each step looks for 50 ms at most
  ctx.oWaits = w;
  HostWire wire(LengthResponse(SaleBody()));
  wire.DelayAll(600);
  HostAnswers(wire);
  Start();
  Request(eEFTPwidSale);
  const std::vector<std::string> got = Answers();
  ASSERT_GE(got.size(), 6u);
  EXPECT_EQ(got.front(), "55");
  size_t holds = 0;
  while (holds < got.size() && got[holds] == "55") ++holds;
  EXPECT_GE(holds, 2u);
  EXPECT_EQ(std::vector<std::string>(got.begin() + static_cast<long>(holds), got.end()), kSale);
  EXPECT_EQ(sid, eEFTPsidFinal);
}

// A host answer that ends before its last print line: what the cash desk gets, and whether
// the operation still ends approved ("#0") or fails with "M2" (End, "#2").
struct EarlyEndCase {
  const char* name;
  std::string response;
  std::vector<std::string> expect;
  bool approved_end;  // "#0" with the log line that says the print lines are missing
};

// The result with the response code code.
std::string ResultWithCode(const std::string& code) {
  std::string r = Result();
  return r.replace(r.find("00A1B2C3"), 2, code);
}

std::string Declined() { return ResultWithCode("05"); }

// The response with its body cut after `keep` bytes: the header announces the whole body.
std::string CutAfter(const std::string& body, size_t keep) {
  return LengthResponse(body.substr(0, keep), std::to_string(body.size()));
}

// The response cut right after the bytes of `part`.
std::string CutAfterPart(const std::string& response, const std::string& part) {
  return response.substr(0, response.find(part) + part.size());
}

std::vector<EarlyEndCase> EarlyEndCases() {
  const std::string head = Msg("50") + "\r\n";
  const std::string approved = head + Msg("60", Result());
  const std::string slip = "\r\n" + Msg("32", "0APPROVED") + "\r\n" + Msg("32", "1THANK YOU");
  const std::string full = approved + slip;
  const std::vector<std::string> m2 = {"50", "60", "5X:M2"};
  const std::string long_text =
      ResultOf("A1B2C3", "4111111111111111=2612", "VISA", std::string(61, 'T'));
  return {
      {"ApprovedResultThenTheEnd", LengthResponse(approved), {"50", "60", "#0"}, true},
      {"ApprovedResultThenCutBeforeItsSeparator", CutAfter(full, approved.size()),
       {"50", "60", "#0"}, true},
      {"ApprovedResultThenCutInTheFirstPrintLine", CutAfter(full, approved.size() + 7),
       {"50", "60", "#0"}, true},
      {"ApprovedResultThenGarbage",
       LengthResponse(approved + "\r\n" + std::string(40, '\xff')), {"50", "60", "#0"}, true},
      {"ApprovedResultAndOnePrintLineThenCut",
       CutAfter(full, approved.size() + 2 + Msg("32", "0APPROVED").size() + 2 + 3),
       {"50", "60", "32", "#0"}, true},
      {"ApprovedResultInAChunkThenCut",
       CutAfterPart(ChunkedResponse({Msg("50"), Msg("60", Result()), Msg("32", "1THANK YOU")}),
                    Msg("60", Result())),
       {"50", "60", "#0"}, true},
      // An approved result whose text is over its width goes out with the fields before it,
      // as approved as any.
      {"ApprovedResultWithItsTextOverItsWidthThenCut",
       CutAfter(head + Msg("60", long_text) + slip, head.size() + Msg("60", long_text).size() + 9),
       {"50", "60", "#0"}, true},
      // Before the approval, or without one, the host's early end fails the operation.
      {"CutInTheResult", CutAfter(full, head.size() + 20), {"50", "5X:M2"}, false},
      {"DeclinedResultThenTheEnd", LengthResponse(head + Msg("60", Declined())), m2, false},
      // The host's own refusal after the result is an answer, passed on as it is.
      {"ApprovedResultThenTheHostsOwnError",
       LengthResponse(approved + "\r\n" + Msg("5X", "99VOID")), {"50", "60", "5X:99"}, false},
  };
}

void PrintTo(const EarlyEndCase& c, std::ostream* os) { *os << c.name; }

class NullModeEarlyEnd : public NullMode, public ::testing::WithParamInterface<EarlyEndCase> {};

TEST_P(NullModeEarlyEnd, EndsApprovedOnlyAfterAnApprovedResult) {
  kiv_test::LogCapture log;
  HostWire wire(GetParam().response);
  HostAnswers(wire);
  Start();
  Request(eEFTPwidSale);
  EXPECT_EQ(Answers(), GetParam().expect);
  const int lines = log.Count("[VeltaM] the host's answer ended after the approved result");
  if (GetParam().approved_end) {
    EXPECT_EQ(lines, 1);
    EXPECT_TRUE(ctx.fApproved);
  } else {
    EXPECT_EQ(lines, 0);
    EXPECT_EQ(sid, eEFTPsidEnd);
  }
}

INSTANTIATE_TEST_SUITE_P(HostFaults, NullModeEarlyEnd, ::testing::ValuesIn(EarlyEndCases()),
                         [](const ::testing::TestParamInfo<EarlyEndCase>& info) {
                           return std::string(info.param.name);
                         });

// A later result of the host that does not approve withdraws the approval: the host's early
// end after it fails the operation again.
struct LaterResultCase {
  const char* name;
  const char* code;  // the later result's response code
  std::vector<std::string> expect;
  bool approved;
};

void PrintTo(const LaterResultCase& c, std::ostream* os) { *os << c.name; }

class NullModeLaterResult : public NullMode,
                            public ::testing::WithParamInterface<LaterResultCase> {};

TEST_P(NullModeLaterResult, OnlyTheLatestResultCountsForTheApprovedEnd) {
  const std::string later = ResultWithCode(GetParam().code);
  const std::string body = Msg("50") + "\r\n" + Msg("60", Result()) + "\r\n" +
                           Msg("60", later) + "\r\n" + Msg("32", "1THANK YOU");
  HostWire wire(CutAfter(body, body.size() - 5));  // cut in the print line
  HostAnswers(wire);
  Start();
  Request(eEFTPwidSale);
  // The state table refuses a second result of a sale, so the steps are taken here by the
  // callback alone, each in the state that the last answer the table allows led to.
  std::vector<std::string> got;
  for (int i = 0; i < 6; ++i) {
    SqueezeT ans(32, 512);
    tEFTPWorkId wid = eEFTPwidNone;
    bool ended = false;
    got.push_back(Step(wid, ans, ended));
    if (ended || WidText(wid) == "5X") break;
    const tEFTPStsId next = EFTPActionToState(sid, EFTPWIdToWGId(wid, cmd));
    if (next != eEFTPsidErr) sid = next;
  }
  EXPECT_EQ(got, GetParam().expect);
  EXPECT_EQ(ctx.fApproved, GetParam().approved);
}

INSTANTIATE_TEST_SUITE_P(
    HostResults, NullModeLaterResult,
    ::testing::Values(LaterResultCase{"Declined", "05", {"50", "60", "60", "5X:M2"}, false},
                      LaterResultCase{"ApprovedAgain", "00", {"50", "60", "60", "#0"}, true}),
    [](const ::testing::TestParamInfo<LaterResultCase>& info) {
      return std::string(info.param.name);
    });

TEST_F(NullMode, AfterTheHostsLastAnswerNothingMore) {
  HostWire wire(LengthResponse(Msg("50")));
  HostAnswers(wire);
  Start();
  Request(eEFTPwidSale);
  EXPECT_EQ(Answers(), (std::vector<std::string>{"50", "5X:M2"}));
  EXPECT_EQ(last, "NOTHING MORE");
  EXPECT_EQ(sid, eEFTPsidEnd);
}

TEST_F(NullMode, HeaderSendThatFailsAfterTheChannelOpenedAnswers09) {
  HostWire wire(LengthResponse(SaleBody()));
  wire.FailPuts();
  HostAnswers(wire);
  Start();
  Request(eEFTPwidSale);
  EXPECT_EQ(Answers(), std::vector<std::string>{"5X:09"});
  EXPECT_EQ(last, "HOST CONNECTION ERROR");
  EXPECT_EQ(sid, eEFTPsidEnd);
}

TEST_F(NullMode, HostStatusMinusOneIsNotReachedNeverNothingMore) {
  host->SetChannelSource([] { return static_cast<IChannel*>(nullptr); });
  Start();
  Request(eEFTPwidSale);
  EXPECT_EQ(Answers(), std::vector<std::string>{"5X:M1"});
  EXPECT_EQ(last, "COMMUNICATIONS IS BROKEN");
}

TEST_F(NullMode, HostWithoutAThreadIsNotReached) {
  host->SetStartWaitMs(0);  // a work that has not begun at once counts as not started
  host->SetChannelSource([] { return static_cast<IChannel*>(nullptr); });
  Start();
  Request(eEFTPwidSale);
  const std::vector<std::string> got = Answers(3);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), "5X:M1");
}

TEST_F(NullMode, TillSetToUpdateRefusesOperationsUntilAnExchange) {
  HostWire wire(LengthResponse(SaleBody()));
  HostAnswers(wire);
  ctx.fTrans = false;  // "UP.UPD" "Y"
  Start();
  Request(eEFTPwidSale);
  EXPECT_EQ(Answers(), std::vector<std::string>{"5X:10"});
  EXPECT_EQ(last, "Must do upload");
  EXPECT_EQ(host->InWork(), 0) << "the host is not asked";
  EXPECT_EQ(update.runs, 0);
}

TEST_F(NullMode, GeneralRecordWithAnExchangeDateLetsOperationsThrough) {
  HostWire wire(LengthResponse(SaleBody()));
  HostAnswers(wire);
  ctx.fTrans = false;
  prog.PutData(abisUPdtl, "20261213080000", 14);
  Start();
  Request(eEFTPwidSale);
  EXPECT_EQ(Answers(), kSale);
  EXPECT_EQ(update.runs, 0);
}

class EndOfDay : public NullMode {
 protected:
  void SetUp() override {
    NullMode::SetUp();
    ASSERT_TRUE(store.Open(tmp.Path(), "01234567"));
    ASSERT_TRUE(store.ImportGnr(prog));
    ctx.poVMSH = &store;
    ctx.fTrans = false;
  }
  std::string StoredDtl() {
    VMStoreH again;
    SqueezeT gnr(32, 512);
    again.Open(tmp.Path(), "01234567");
    again.ImportGnr(gnr);
    return Text(gnr, abisUPdtl);
  }
  VMStoreH store;
};

const std::vector<std::string> kEndOfDay = {"22", "32", "32"};

std::string EndOfDayBody() {
  return Msg("22", "000000000001000000") + "\r\n" + Msg("32", "0END OF DAY") + "\r\n" +
         Msg("32", "1TOTALS");
}

TEST_F(EndOfDay, ExchangeRunsFirstAndIsRecorded) {
  HostWire wire(LengthResponse(EndOfDayBody()));
  HostAnswers(wire);
  Start();
  Request(eEFTPwidFinDay, "");
  EXPECT_EQ(Answers(), kEndOfDay);
  EXPECT_EQ(update.runs, 1);
  EXPECT_TRUE(ctx.fTrans);
  EXPECT_EQ(Text(prog, abisUPdtl), "20261214093000") << "the proxy's start time";
  EXPECT_EQ(StoredDtl(), "20261214093000");
}

TEST_F(EndOfDay, HoldsWhileTheExchangeRuns) {
  tSessionWaits w = ctx.oWaits;
  w.msTerm30 = 60;
  ctx.oWaits = w;
  HostWire wire(LengthResponse(EndOfDayBody()));
  HostAnswers(wire);
  update.done = false;
  Start();
  Request(eEFTPwidFinDay, "");
  EXPECT_EQ(Answers(3), (std::vector<std::string>{"55", "55", "55"}));
  EXPECT_EQ(host->InWork(), 0) << "the host waits for the exchange";
  update.done = true;
  std::vector<std::string> got = Answers();
  while (!got.empty() && got.front() == "55") got.erase(got.begin());
  EXPECT_EQ(got, kEndOfDay);
  EXPECT_EQ(update.runs, 1);
}

TEST_F(EndOfDay, FailedExchangeAnswers09AndRemovesTheDate) {
  HostWire wire(LengthResponse(EndOfDayBody()));
  HostAnswers(wire);
  prog.PutData(abisUPdtl, "20261213080000", 14);
  ASSERT_TRUE(store.ExportGnr(prog));
  update.result = IVMstd::kUnusable;
  Start();
  Request(eEFTPwidFinDay, "");
  EXPECT_EQ(Answers(), std::vector<std::string>{"5X:09"});
  EXPECT_EQ(last, "HOST CONNECTION ERROR");
  EXPECT_EQ(Text(prog, abisUPdtl), "<none>");
  EXPECT_EQ(StoredDtl(), "<none>");
  EXPECT_EQ(host->InWork(), 0) << "no host after a failed exchange";
}

TEST_F(EndOfDay, GeneralRecordThatCannotBeWrittenIsLoggedAsAnError) {
  HostWire wire(LengthResponse(EndOfDayBody()));
  HostAnswers(wire);
  store.Close();  // the general record is no longer usable
  kiv_test::LogCapture log;
  Start();
  Request(eEFTPwidFinDay, "");
  EXPECT_EQ(Answers(), kEndOfDay) << "the exchange itself succeeded";
  EXPECT_EQ(log.Count("the general record could not be written after the exchange"), 1);
  EXPECT_NE(log.Text().find(":300] : [VeltaM::Update] the general record could not be written"),
            std::string::npos)
      << log.Text();
}

}  // namespace

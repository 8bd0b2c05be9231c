// The storing handler step by step, through the session's dispatcher, with the real till
// device, the terminal's store and the A7 host device on the A7 host simulator. A small driver
// applies the state table between the steps as the session loop does.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "proxy/a7/a7_testutil.h"
#include "proxy/common/log_capture.h"
#include "proxy/devices/eeppos.h"
#include "proxy/session/storing_fixture.h"
#include "proxy/session/vmpeep.h"
#include "units/eftp/state.h"

namespace {

using storing_test::A7Host;
using storing_test::kStamp;
using storing_test::kTid;
using storing_test::kTrack2;
using storing_test::Long;
using storing_test::Put;
using storing_test::RecordingHost;
using storing_test::Rfn;
using storing_test::Signed;
using storing_test::StoreHome;
using storing_test::Text;

// These are two total records in the simulator's JSON. kFin below joins each record's TC, NC and
// NA in order: "0" "00002" "000000003000", then "A" "00001" "000000001500".
const char kTotals[] =
    R"([{"TC":"0","CT":"VI","NC":"00002","NA":"000000003000"},)"
    R"({"TC":"A","CT":"VI","NC":"00001","NA":"000000001500"}])";
// The day totals the X and Z reports compose from those records.
const char kFin[] = "000002000000003000A00001000000001500";


// A host device whose work never begins: DoBegin gives up after its start wait.
class NeverStartingHost : public RecordingHost {
 public:
  // A 50 ms start wait keeps the failing start quick in tests.
  NeverStartingHost() { SetStartWaitMs(50); }
  // The empty work body means the host's work never begins.
  void operator()() override {}
};

// One answer step as the cash desk sees it.
struct Answer {
  // Answer is copied into vectors by Steps, and io is shared, so each copy can still read its own
  // step's fields after later steps have run.
  tVMpPErr verdict;
  tEFTPWorkId wid;
  std::string Get(const char* path) const { return Text(*io, path); }
  std::shared_ptr<SqueezeT> io;
};

// The last answer "60" of a session's answers; null when there is none.
const Answer* LastResponse(const std::vector<Answer>& all) {
  // Each match overwrites res, so the last "60" wins. The pointer points into all and stays valid
  // only while all is unchanged.
  const Answer* res = nullptr;
  for (const Answer& a : all)
    if (a.wid == eEFTPwidRespons) res = &a;
  return res;
}

// A cash desk's session with the storing handler, step by step.
struct Desk {
  // The till, the context and (with conns) the A7 host on the simulator. UP.DTL of the
  // general record is dtl ("" for none); the request's date is kStamp.
  void Make(const std::vector<std::string>& conns = {"{}"}, const char* dtl = kStamp) {
    // The till is built from cfg with ID kTid and printing on, and it must report a positive
    // status before any session step.
    cfg.SetValue("TILL", "ID", kTid);
    cfg.SetValue("TILL", "PRINTER", "Y");
    tString h = home.oHome.Path(), params;
    till.reset(new EEPpos(h, params, home.oProg, cfg));
    ASSERT_GT(Signed(till->GetStatus(0)), 0);
    // An empty conns starts no simulator and leaves host null, for tests whose steps never reach
    // the host.
    if (!conns.empty()) {
      ASSERT_TRUE(a7.Start(conns));
      host = a7.poDev.get();
    }
    // UP.DTL is written before the general record is exported, so an empty dtl leaves the store
    // without an end-of-day date.
    if (*dtl != '\0') Put(home.oProg, abisUPdtl, dtl);
    ASSERT_TRUE(home.oStore.ExportGnr(home.oProg));
    Put(home.oProg, abisTRdtt, kStamp);
    // The till's Export of the program record must return 2 for the setup to go on.
    ASSERT_EQ(till->Export(home.oProg, 0), 2u);
    // The context only points at objects owned by this Desk, so the Desk must outlive every step
    // it drives.
    ctx.poVMonline = host;
    ctx.poVMpos = till.get();
    ctx.poVMSH = &home.oStore;
    ctx.poTId = &tid;
    ctx.poSTsup = &home.oProg;
    ctx.fnDecide = VeltaM_Do_EftPPeep;
    // The program record is copied into the session state last, so the state holds the UP.DTL and
    // TR.DTT written above.
    home.oProg.Copy(SQNull, "", &ctx.oST);
  }

  // The request step: the state table's move, then the callback.
  tVMpPErr Request(tEFTPWorkId wid, SqueezeT& io) {
    // As in the session loop, the state moves before the callback, and the callback then sees the
    // new state.
    sid = EFTPActionToState(sid, EFTPWIdToWGId(wid, cmd));
    EXPECT_NE(sid, eEFTPsidErr);
    tEFTPWorkId w = wid;
    const tVMpPErr v = VeltaM_Do_EftPP(eVMpPDin, sid, w, io, &ctx);
    // cmd keeps the first request taken in S1. Later moves map work ids by that command, for
    // example a day report's extra move to S2B in Next.
    if (sid == eEFTPsidS1 && cmd == eEFTPwidNone) cmd = wid;
    last = wid;
    return v;
  }
  tVMpPErr Request(tEFTPWorkId wid) {
    SqueezeT io(32, 512);
    return Request(wid, io);
  }
  // The answer step, then the state table's move (and the loop's own rules).
  Answer Next() {
    // The step's id starts as the previous one, and the callback replaces it with the id it
    // answers with.
    Answer a{eVMpPEnone, last, std::make_shared<SqueezeT>(32, 512)};
    a.verdict = VeltaM_Do_EftPP(eVMpPDout, sid, a.wid, *a.io, &ctx);
    last = a.wid;
    // A break ends the session at once and skips the state table.
    if (a.verdict & eVMpPEbreak) {
      sid = eEFTPsidErr;
      return a;
    }
    // A day report still in S1 is moved to S2B before the table's move.
    if (sid == eEFTPsidS1 && cmd == eEFTPwidRepDay) sid = eEFTPsidS2B;
    tEFTPStsId n = EFTPActionToState(sid, EFTPWIdToWGId(a.wid, cmd));
    // A refusal in S1 whose table move would be End goes to Final instead.
    if (EFTPWireId(a.wid) == eEFTPwidRubad && sid == eEFTPsidS1 && n == eEFTPsidEnd)
      n = eEFTPsidFinal;
    sid = n;
    return a;
  }
  // Answer steps until the session ends, as two-character work ids ("32L" the last print
  // line, "36I" the information message), runs of holds counted ("55x3").
  std::vector<std::string> Steps(std::vector<Answer>* all = nullptr, int max = 300) {
    std::vector<std::string> out;
    int holds = 0;
    // The loop stops at Final, End or Err, or after max steps, so a handler that never finishes
    // cannot hang the test.
    for (int i = 0; i < max && sid != eEFTPsidFinal && sid != eEFTPsidEnd && sid != eEFTPsidErr;
         ++i) {
      Answer a = Next();
      if (all != nullptr) all->push_back(a);
      std::string w;
      if (a.verdict & eVMpPEbreak) {
        // "#0" is shown only when every bit of eVMpPEfinOK is set; any other break shows "break".
        w = (a.verdict & eVMpPEfinOK) == eVMpPEfinOK ? "#0" : "break";
      } else {
        // A work id holds two ASCII characters, high byte first, so an id of 0x3535 prints as
        // "55".
        w += static_cast<char>((a.wid >> 8) & 0xFF);
        w += static_cast<char>(a.wid & 0xFF);
        if (a.wid == eEFTPwidPrLast) w += "L";
        if (a.wid == eEFTPwidRespInfo) w += "I";
      }
      // Holds in a row share one entry: the first shows "55", and the next ones rewrite it as
      // "55x2", "55x3" and so on. Any other step resets the count.
      if (w == "55") {
        ++holds;
        if (holds > 1) {
          out.back() = "55x" + std::to_string(holds);
          continue;
        }
      } else {
        holds = 0;
      }
      out.push_back(w);
    }
    return out;
  }

  // The default amount equals the one Fill and the tests store, "000000001500".
  void SaleRequest(SqueezeT& io, const std::string& amount = "000000001500") {
    Put(io, abisTRamt, amount);
    Put(io, abisTRtr2, kTrack2);
  }
  std::vector<std::string> EndOfDay(std::vector<Answer>* all = nullptr) {
    // The request must be taken, that is answer eVMpPEnone, before Steps drives the answers.
    EXPECT_EQ(Request(eEFTPwidFinDay), eVMpPEnone);
    return Steps(all);
  }
  std::vector<std::string> Report(const char* type, std::vector<Answer>* all = nullptr) {
    SqueezeT io(32, 512);
    // The report type is sent as TM.RTP of the request, for example "1" for the listing.
    Put(io, abisTMrtp, type);
    EXPECT_EQ(Request(eEFTPwidRepDay, io), eVMpPEnone);
    return Steps(all);
  }
  void Fill(int n) {
    // Store returns the number of stored records, so the i-th sale must come back as i.
    for (int i = 1; i <= n; ++i)
      ASSERT_EQ(home.Store(eTTsale, "000000001500", Rfn(i), i, eTTsale), i);
  }
  GnrFilterTree* Gnr() {
    // Each call replaces the tree, so a pointer from an earlier call is no longer valid after the
    // next one.
    gnr.reset(new GnrFilterTree());
    EXPECT_TRUE(home.oStore.ImportGnr(*gnr));
    return gnr.get();
  }
  // The message of the simulator's first event line beginning with prefix.
  std::string Payload(const std::string& prefix) {
    std::string line;
    // Each match overwrites line, so the latest seen line wins. Only when none has been seen yet
    // is a7.Next asked for one.
    for (const std::string& l : a7.oSeen)
      if (l.compare(0, prefix.size(), prefix) == 0) line = l;
    if (line.empty()) line = a7.Next(prefix);
    // The hex after the last space is decoded. Without a line the result is 32 '?' bytes, so a
    // check such as [16] fails on a wrong value and does not read out of range.
    return line.empty() ? std::string(32, '?') : a7test::Unhex(line.substr(line.rfind(' ') + 1));
  }

  StoreHome home;
  CSimpleIniA cfg{false, false, false};
  std::unique_ptr<EEPpos> till;
  A7Host a7;
  IVMstd* host = nullptr;
  tString tid = kTid;
  tVMDEftPP ctx;
  // A session starts in Start with no command. cmd is set by the first request handled in S1.
  tEFTPStsId sid = eEFTPsidStart;
  tEFTPWorkId cmd = eEFTPwidNone;
  tEFTPWorkId last = eEFTPwidNone;
  std::unique_ptr<GnrFilterTree> gnr;
};

// Peep combines the gtest fixture with Desk, so TEST_F bodies call Make, Request and Next
// directly.
class Peep : public ::testing::Test, public Desk {};
class PeepEndOfDay : public Peep {};
class PeepReport : public Peep {};

// ---------------------------------------------------------------------------- requests

TEST_F(Peep, LoginIsConfirmed) {
  // With no host, the login is answered from the till and the context alone.
  Make({});
  EXPECT_EQ(Request(eEFTPwidLogin), eVMpPEnone);
  const Answer a = Next();
  EXPECT_EQ(a.verdict, eVMpPEnone);
  EXPECT_EQ(a.wid, eEFTPwidLogok);
  EXPECT_EQ(a.Get(abisTMtid), kTid);
  EXPECT_EQ(sid, eEFTPsidFinal);
}

// Each case calls the dispatcher in S1 with a bare context of its own. A sale needs track 2 or a
// reference, and fCatch records whether the handler took the request.
TEST_F(Peep, WhichRequestsAreTaken) {
  struct Case {
    const char* name;
    tEFTPWorkId wid;
    const char* tr2;
    const char* rfn;
    tVMpPErr verdict;
  } const cases[] = {
      {"sale with track 2", eEFTPwidSale, kTrack2, nullptr, eVMpPEnone},
      {"sale with a reference", eEFTPwidSale, nullptr, "000000001234", eVMpPEnone},
      {"sale with neither", eEFTPwidSale, nullptr, nullptr, eVMpPEbreak},
      {"end of day", eEFTPwidFinDay, nullptr, nullptr, eVMpPEnone},
      {"day report", eEFTPwidRepDay, nullptr, nullptr, eVMpPEnone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tVMDEftPP fresh;
    fresh.fnDecide = VeltaM_Do_EftPPeep;
    fresh.poTId = &tid;
    SqueezeT io(32, 512);
    if (c.tr2 != nullptr) Put(io, abisTRtr2, c.tr2);
    if (c.rfn != nullptr) Put(io, abisTRrfn, c.rfn);
    tEFTPStsId s = eEFTPsidS1;
    tEFTPWorkId w = c.wid;
    EXPECT_EQ(VeltaM_Do_EftPP(eVMpPDin, s, w, io, &fresh), c.verdict);
    // fCatch is set exactly when the request is taken with the verdict eVMpPEnone.
    EXPECT_EQ(fresh.fCatch, c.verdict == eVMpPEnone);
  }
}

// ---------------------------------------------------------------------------- S1 rules

struct UploadCase {
  const char* name;
  const char* dtl;  // "UP.DTL"; "" none
  const char* dtt;  // the request's "TR.DTT"; nullptr: the start time
  bool refused;
};

// Each case gets a fresh Desk without a host. A refusal answers Rubad with code 10 and ends in
// Final; an allowed sale answers RfOk and moves to S2.
void CheckUploadRule(const std::vector<UploadCase>& cases) {
  for (const UploadCase& c : cases) {
    SCOPED_TRACE(c.name);
    Desk t;
    t.Make({}, c.dtl);
    SqueezeT io(32, 512);
    t.SaleRequest(io);
    if (c.dtt != nullptr) Put(io, abisTRdtt, c.dtt);
    ASSERT_EQ(t.Request(eEFTPwidSale, io), eVMpPEnone);
    const Answer a = t.Next();
    EXPECT_EQ(a.verdict, eVMpPEnone);
    if (c.refused) {
      EXPECT_EQ(a.wid, eEFTPwidRubad);
      EXPECT_EQ(a.Get(abisEFecd), "10");
      EXPECT_EQ(a.Get(abisEFmsg), "Must do upload");
      EXPECT_EQ(t.sid, eEFTPsidFinal);
    } else {
      EXPECT_EQ(a.wid, eEFTPwidRfok);
      EXPECT_EQ(t.sid, eEFTPsidS2);
    }
  }
}

// The bound is inclusive: the first case passes and a date one second earlier is refused. A
// missing UP.DTL is also refused.
TEST(PeepUpload, WithinTwentyEightHoursOfTheEndOfDay) {
  CheckUploadRule({
      {"exactly 28 hours", "20240314053000", nullptr, false},
      {"28 hours and 1 second", "20240314052959", nullptr, true},
      {"the same day", "20240315000000", nullptr, false},
      {"no end of day", "", nullptr, true},
  });
}

// A date that is not 14 digits refuses the operation, whether it is the end-of-day date or the
// request's date.
TEST(PeepUpload, MissingOrMalformedDateRefusesTheOperation) {
  CheckUploadRule({
      {"malformed end-of-day date", "2024031405300X", nullptr, true},
      {"short end-of-day date", "202403140530", nullptr, true},
      {"malformed request date", "20240315000000", "2024031509300Z", true},
      {"empty request date", "20240315000000", "", true},
  });
}

TEST_F(Peep, NonDigitAmountIsRefusedAsInvalid) {
  Make({});
  SqueezeT io(32, 512);
  // One letter inside the amount is enough to get code 05.
  SaleRequest(io, "000000012a40");
  ASSERT_EQ(Request(eEFTPwidSale, io), eVMpPEnone);
  const Answer a = Next();
  EXPECT_EQ(a.wid, eEFTPwidRubad);
  EXPECT_EQ(a.Get(abisEFecd), "05");
  EXPECT_EQ(a.Get(abisEFmsg), "Invalid amount");
  EXPECT_EQ(sid, eEFTPsidFinal);
}

TEST_F(Peep, TillThatCannotClassifyEndsTheSession) {
  Make({});
  SqueezeT io(32, 512);
  Put(io, abisTRamt, "000000001500");
  Put(io, abisTRtr2, "4111");  // no expiry date: the till cannot read it
  ASSERT_EQ(Request(eEFTPwidSale, io), eVMpPEnone);
  // An unreadable track 2 ends the session with a break and not with a refusal answer.
  EXPECT_EQ(Next().verdict, eVMpPEbreak);
}

// A sale numbered 42 is stored and a reversal looks its reference up. Exactly one log line must
// say how the reference was read. A full number with the stored key but another value answers
// RfnoRef.
TEST_F(Peep, ReferenceNumberShortOrFull) {
  struct Case {
    const char* rfn;
    const char* log;
    tEFTPWorkId wid;
  } const cases[] = {
      {"000000000042", "short present", eEFTPwidRfok},  // found by its last four digits
      {"407509000042", "full present", eEFTPwidRfok},
      {"407511000042", "full present", eEFTPwidRfnoRef},  // same key, other number
      {"0042", "not present", eEFTPwidRfok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rfn);
    Desk t;
    t.Make({});
    // The store is empty after Make, so this first record returns 1.
    ASSERT_EQ(t.home.Store(eTTsale, "000000001500", Rfn(42), 42, eTTsale), 1);
    kiv_test::LogCapture log;
    SqueezeT io(32, 512);
    Put(io, abisTRrfn, c.rfn);
    Put(io, abisTRamt, "000000001500");
    ASSERT_EQ(t.Request(eEFTPwidRevSale, io), eVMpPEnone);
    const Answer a = t.Next();
    EXPECT_EQ(a.wid, c.wid);
    EXPECT_EQ(log.Count(std::string("[VMproxyP] eEFTPsidS1: TR.RFN ") + c.log), 1);
  }
}

// ---------------------------------------------------------------------------- operations

TEST_F(Peep, SaleIsAuthorisedStoredAndPrinted) {
  // The host answers late enough for the first look to find it working.
  Make({R"({"delay_ms":500})"});
  SqueezeT io(32, 512);
  SaleRequest(io);
  ASSERT_EQ(Request(eEFTPwidSale, io), eVMpPEnone);
  std::vector<Answer> all;
  const std::vector<std::string> seen = Steps(&all);
  // The expected order is 50, 53, one or more holds, 60, and then the slip lines ending with the
  // last line.
  ASSERT_GE(seen.size(), 5u);
  EXPECT_EQ(seen[0], "50");
  EXPECT_EQ(seen[1], "53");
  EXPECT_EQ(seen[2].substr(0, 2), "55");
  EXPECT_EQ(seen[3], "60");
  EXPECT_EQ(seen.back(), "32L");
  EXPECT_EQ(sid, eEFTPsidFinal);
  const Answer* res = LastResponse(all);
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(res->Get(abisEFrcd), "00");
  EXPECT_EQ(res->Get(abisEFcod), "0");
  EXPECT_EQ(res->Get(abisEFctp), "VI");
  EXPECT_EQ(res->Get(abisTRrfn), "407509000001");
  // Stored with its type; the counter is kept in the general record.
  ASSERT_EQ(home.oStore.GetNStr(), 1);
  // The status holds the sale type alone, with neither the void nor the export bit.
  EXPECT_EQ(home.Status(1), tStoreHul{eTTsale});
  GnrFilterTree gnr;
  ASSERT_TRUE(home.oStore.ImportGnr(gnr));
  // A7.TRN in the general record is 1 after this first sale.
  EXPECT_EQ(Long(gnr, abisA7trn), 1);
}

TEST_F(Peep, HostRefusalAnswersWithItsCodeAndText) {
  // The simulator refuses with code 51 and a card type of ":("; the answer carries that code and
  // text, and nothing is stored.
  Make({R"({"ctp":":(","rcd":"51","msg":"NO FUNDS"})"});
  SqueezeT io(32, 512);
  SaleRequest(io);
  ASSERT_EQ(Request(eEFTPwidSale, io), eVMpPEnone);
  std::vector<Answer> all;
  const std::vector<std::string> seen = Steps(&all);
  EXPECT_EQ(seen.back(), "5X");
  EXPECT_EQ(all.back().Get(abisEFecd), "51");
  EXPECT_EQ(all.back().Get(abisEFmsg), "NO FUNDS");
  EXPECT_EQ(home.oStore.GetNStr(), 0);
}

TEST_F(Peep, SilentHostGivesTheFixedErrorAnswer) {
  Make({});
  // Make started no host, so the silent one is started here, and both ctx and host must point at
  // its device.
  ASSERT_TRUE(a7.Start({R"({"fault":"silence"})"}, "300"));
  ctx.poVMonline = host = a7.poDev.get();
  SqueezeT io(32, 512);
  SaleRequest(io);
  ASSERT_EQ(Request(eEFTPwidSale, io), eVMpPEnone);
  std::vector<Answer> all;
  Steps(&all);
  const Answer* res = LastResponse(all);
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(res->Get(abisEFrcd), "96");
  EXPECT_EQ(res->Get(abisEFmsg), "HOST CONNECTION ERROR");
  // With no host answer the reference is all zeros and nothing is stored.
  EXPECT_EQ(res->Get(abisTRrfn), "000000000000");
  EXPECT_EQ(home.oStore.GetNStr(), 0);
}

// While the host works, each look answers "55" after a pause, so the cash desk's next step
// comes no sooner; the answer follows once the host is done. Only lower bounds on time: a
// loaded machine makes every step slower, never faster.
TEST_F(Peep, HostStillWorkingHoldsWithAPauseEachLook) {
  Make({R"({"delay_ms":1000})"});
  SqueezeT io(32, 512);
  SaleRequest(io);
  ASSERT_EQ(Request(eEFTPwidSale, io), eVMpPEnone);
  ASSERT_EQ(Next().wid, eEFTPwidRfok);
  ASSERT_EQ(Next().wid, eEFTPwidRonlrq);
  ASSERT_EQ(sid, eEFTPsidOnLine);
  int holds = 0;
  Answer a{eVMpPEnone, eEFTPwidNone, nullptr};
  for (;;) {
    const auto start = std::chrono::steady_clock::now();
    a = Next();
    if (a.wid != eEFTPwidRhldrq) break;
    ++holds;
    // The bound sits 10 ms below the 300 ms pause of each look.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(290));
    EXPECT_EQ(sid, eEFTPsidOnLine);
    // This cap stops the loop if the host never answers.
    ASSERT_LE(holds, 100) << "the host never finished";
  }
  // A host one second late is looked at no more often than every 300 ms.
  EXPECT_GE(holds, 1);
  // A 1000 ms delay seen through pauses of at least 300 ms allows at most 4 holds (1000 / 300
  // rounds up to 4).
  EXPECT_LE(holds, 4);
  EXPECT_EQ(a.wid, eEFTPwidRespons);
  EXPECT_EQ(a.Get(abisEFrcd), "00");
  EXPECT_EQ(home.oStore.GetNStr(), 1);
}

TEST_F(Peep, HostThatCannotStartEndsOnLineWithAFailure) {
  Make({});
  NeverStartingHost never;
  // The context points at a local host, which lives until the end of the test.
  ctx.poVMonline = &never;
  SqueezeT io(32, 512);
  SaleRequest(io);
  ASSERT_EQ(Request(eEFTPwidSale, io), eVMpPEnone);
  ASSERT_EQ(Next().wid, eEFTPwidRfok);
  ASSERT_EQ(Next().wid, eEFTPwidRonlrq);
  ASSERT_EQ(sid, eEFTPsidOnLine);
  // No holds: the first look fails the authorisation.
  const Answer a = Next();
  EXPECT_EQ(a.wid, eEFTPwidRespons);
  EXPECT_EQ(a.Get(abisEFrcd), "96");
  // The failure still moves the session to Save, yet no record is stored.
  EXPECT_EQ(sid, eEFTPsidSave);
  EXPECT_EQ(home.oStore.GetNStr(), 0);
}

TEST_F(Peep, ReversalVoidsTheSaleAndKeepsTheCounter) {
  Make({"{}"});
  ASSERT_EQ(home.Store(eTTsale, "000000001500", Rfn(5), 5, eTTsale), 1);
  // The counter 9 goes into the program record and the session state, and is exported into the
  // store's general record.
  home.oProg.PutLong(abisA7trn, 9);
  ctx.oST.PutLong(abisA7trn, 9);
  ASSERT_TRUE(home.oStore.ExportGnr(home.oProg));
  SqueezeT io(32, 512);
  Put(io, abisTRrfn, Rfn(5));
  Put(io, abisTRamt, "000000001500");
  ASSERT_EQ(Request(eEFTPwidRevSale, io), eVMpPEnone);
  const std::vector<std::string> seen = Steps();
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0], "50");
  EXPECT_EQ(seen[1], "53");
  // The original sale gains the void bit, and the reversal is stored as a second record.
  EXPECT_EQ(home.Status(1), tStoreHul{eTTsale | eTT_void});
  ASSERT_EQ(home.oStore.GetNStr(), 2);
  EXPECT_EQ(home.Status(2), tStoreHul{eTTrevsale});
  // The reversal went out under the sale's number; the general record still says 9.
  const std::string recv = a7.Next("RECV 0 AUTH");
  ASSERT_NE(recv, "");
  GnrFilterTree gnr;
  ASSERT_TRUE(home.oStore.ImportGnr(gnr));
  EXPECT_EQ(Long(gnr, abisA7trn), 9);
}

// The stored sale is already marked exported. The duplicate answer rebuilds the fields from it and
// shows the card number masked.
TEST_F(Peep, DuplicateIsAnsweredFromTheStoredOriginal) {
  Make({});
  ASSERT_EQ(home.Store(eTTsale, "000000001500", Rfn(5), 5, eTTsale | eTT_exported), 1);
  SqueezeT io(32, 512);
  Put(io, abisTRrfn, Rfn(5));
  ASSERT_EQ(Request(eEFTPwidTransDt, io), eVMpPEnone);
  ASSERT_EQ(Next().wid, eEFTPwidRfok);
  const Answer a = Next();
  EXPECT_EQ(a.wid, eEFTPwidRespons);
  EXPECT_EQ(a.Get(abisEFrcd), "00");
  EXPECT_EQ(a.Get(abisEFcod), "0");
  EXPECT_EQ(a.Get(abisEFctp), "VI");
  EXPECT_EQ(a.Get(abisTRamt), "000000001500");
  EXPECT_EQ(a.Get(abisTRpex), "************1111=****");
  // A duplicate ends in S2B and not in Final.
  EXPECT_EQ(sid, eEFTPsidS2B);
  // Nothing changed in the store.
  EXPECT_EQ(home.oStore.GetNStr(), 1);
  EXPECT_EQ(home.Status(1), tStoreHul{eTTsale | eTT_exported});
}

// ---------------------------------------------------------------------------- end of day

TEST_F(PeepEndOfDay, ThreeRecordsPassedOnThenReports) {
  // UP.DTL starts as an old date, and after a complete day it becomes kStamp.
  Make({std::string(R"({"records":)") + kTotals + "}"}, "20240310000000");
  Fill(3);
  std::vector<Answer> all;
  const std::vector<std::string> seen = EndOfDay(&all);
  // Three exports, the closing of the export with the X report's first record, the slip
  // report, then the day's answer and the slip.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0].substr(0, 2), "55");
  EXPECT_EQ(seen[1], "22");
  EXPECT_EQ(seen.back(), "32L");
  // Each of the three records goes out once as an export, then come one X report and one slip
  // report request.
  EXPECT_EQ(a7.Count("RECV 0 EXPT"), 3);
  EXPECT_EQ(a7.Count("RECV 1 REPREQ"), 1);  // the X report
  EXPECT_EQ(a7.Count("RECV 2 REPREQ"), 1);  // the slip report
  // A complete day leaves UP.UCD at 256; the incomplete days below leave 257.
  EXPECT_EQ(Long(ctx.oST, abisUPucd), 256);
  EXPECT_FALSE(kiv_test::FileExists(home.File(".dta")));
  const GnrFilterTree& g = *Gnr();
  // The upload count moves from 0 to 1.
  EXPECT_EQ(Long(g, abisUPnum), 1);
  EXPECT_EQ(Text(g, abisUPdtl), kStamp);
  // The day's totals of the X report went to the cash desk.
  int days = 0;
  for (const Answer& a : all) {
    // Only one day answer may carry the totals, and they must equal kFin.
    if (a.wid != eEFTPwidRespDay) continue;
    ++days;
    EXPECT_EQ(a.Get(abisEFfin), kFin);
  }
  EXPECT_EQ(days, 1);
}

// With nothing stored there are no exports; two holds come before the day's answer, and only the
// slip report is requested.
TEST_F(PeepEndOfDay, EmptyStoreCountsTheUploadAndFetchesTheSlipReport) {
  Make({std::string(R"({"records":)") + kTotals + "}"});
  const std::vector<std::string> seen = EndOfDay();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0], "55x2");
  EXPECT_EQ(seen[1], "22");
  EXPECT_EQ(a7.Count("RECV 0 REPREQ"), 1);
  EXPECT_EQ(a7.Count("RECV 0 EXPT", 100), 0);
  EXPECT_EQ(Long(ctx.oST, abisUPucd), 256);
  EXPECT_EQ(Long(*Gnr(), abisUPnum), 1);
}

TEST_F(PeepEndOfDay, UploadCountAfter9999IsOne) {
  Make({std::string(R"({"records":)") + kTotals + "}"});
  // A count of 9999 wraps to 1, both in the general record and in ctx.oEofD.oUpl.
  home.oProg.PutLong(abisUPnum, 9999);
  EndOfDay();
  EXPECT_EQ(Long(*Gnr(), abisUPnum), 1);
  EXPECT_EQ(ctx.oEofD.oUpl, 1);
}

TEST_F(PeepEndOfDay, FailedExportLeavesTheDayIncomplete) {
  // Given these acks, the export fails. After Reopen both records are still in the store.
  Make({std::string(R"({"acks":[0,1],"records":)") + kTotals + "}"}, "20240310000000");
  Fill(2);
  EndOfDay();
  EXPECT_EQ(Long(ctx.oST, abisUPucd), 257);
  home.Reopen();
  EXPECT_EQ(home.oStore.GetNStr(), 2);
  // Neither the count nor the date moved.
  EXPECT_EQ(Long(*Gnr(), abisUPnum), 0);
  EXPECT_EQ(Text(*Gnr(), abisUPdtl), "20240310000000");
}

TEST_F(PeepEndOfDay, LostTransactionsMakeTheDayIncompleteOnce) {
  Make({std::string(R"({"records":)") + kTotals + "}"});
  // UP.LST of 2 makes the day incomplete (257). Afterwards it holds -999, while the upload count
  // still moves to 1.
  home.oProg.PutLong(abisUPlst, 2);
  ASSERT_TRUE(home.oStore.ExportGnr(home.oProg));
  EndOfDay();
  EXPECT_EQ(Long(ctx.oST, abisUPucd), 257);
  const GnrFilterTree& g = *Gnr();
  EXPECT_EQ(Long(g, abisUPlst), -999);
  EXPECT_EQ(Long(g, abisUPnum), 1);
}

TEST_F(PeepEndOfDay, FirstRecordWithoutReferenceIsNotTakenForDone) {
  Make({std::string(R"({"records":)") + kTotals + "}"});
  // A sale is built by hand with TR.SHA but without TR.RFN, and appended through its index field.
  SqueezeT t(32, 512);
  StoreHome::Txn(t, eTTsale, "000000001500", Rfn(1), 1);
  Put(t, abisTRsha, std::string(20, 'k'));
  t.Remove(abisTRrfn);
  tTrType type = eTTsale;
  tVMIdxField f;
  ASSERT_TRUE(PrepareVMIdxField(f, type, t));
  ASSERT_TRUE(home.oStore.AppendStr(f, t));
  EndOfDay();
  // The day stays incomplete, the record is kept and the count is not moved.
  EXPECT_EQ(Long(ctx.oST, abisUPucd), 257);
  EXPECT_EQ(home.oStore.GetNStr(), 1);
  EXPECT_EQ(Long(*Gnr(), abisUPnum), 0);
}

TEST_F(PeepEndOfDay, NoCounterAndNoRecordCrashes) {
  Make({"{}"});
  // Without A7.TRN in either record and with nothing stored, the day answers "22" at once with
  // 257, and the host is never connected.
  home.oProg.Remove(abisA7trn);
  ctx.oST.Remove(abisA7trn);
  std::vector<Answer> all;
  const std::vector<std::string> seen = EndOfDay(&all);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0], "22");
  EXPECT_EQ(Long(ctx.oST, abisUPucd), 257);
  EXPECT_EQ(a7.Count("CONN", 100), 0);
}

TEST_F(PeepEndOfDay, HostErrorIsAnsweredWithItsFields) {
  // An empty info_mid makes the host answer with error 06 and its text. The second step is "5X"
  // and the session ends in Final.
  Make({std::string(R"({"info_mid":"","records":)") + kTotals + "}"});
  std::vector<Answer> all;
  const std::vector<std::string> seen = EndOfDay(&all);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[1], "5X");
  EXPECT_EQ(all[1].Get(abisEFecd), "06");
  EXPECT_EQ(all[1].Get(abisEFmsg), "MID field was not received");
  EXPECT_EQ(sid, eEFTPsidFinal);
}

TEST_F(PeepEndOfDay, HostFailureReadAsSignedEndsTheReport) {
  // A host whose every record call fails: the stage ends at once, not after the session's bound.
  Make({});
  RecordingHost failing;
  // Read as signed, 0xFFFFFFFF is -1.
  failing.oAnswers = {0xFFFFFFFFu};
  ctx.poVMonline = &failing;
  const std::vector<std::string> seen = EndOfDay();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0], "55");
  EXPECT_EQ(seen[1], "22");
  EXPECT_EQ(Long(ctx.oST, abisUPucd), 257);
  // Only two host calls are made, of kinds 0x24 and 0x84, before the stage ends.
  EXPECT_EQ(failing.oKinds, (std::vector<tUNum>{0x24, 0x84}));
}

// ---------------------------------------------------------------------------- day reports

TEST_F(PeepReport, TypeOneListsTheStoredTransactions) {
  Make({std::string(R"({"records":)") + kTotals + "}"});
  // Record 2 is voided before the report, so the listing shows records 1 and 3, each a "60" after
  // a hold, and then the information message with the kFin totals.
  Fill(3);
  tVMIdxField f;
  SqueezeT t(32, 512);
  const tPos two = 2;
  ASSERT_TRUE(home.oStore.FindStr(f, t, &two, false));
  f.oData.ulStatus |= eTT_void;
  ASSERT_TRUE(home.oStore.ModifyStr(f));
  std::vector<Answer> all;
  // A report leaves UP.UCD unchecked here; only its steps and the simulator's events are compared.
  const std::vector<std::string> seen = Report("1", &all);
  EXPECT_EQ(seen, (std::vector<std::string>{"55", "60", "55", "60", "36I"}));
  EXPECT_EQ(a7.Count("RECV 0 REPREQ"), 1);
  EXPECT_EQ(Payload("RECV 0 REPREQ")[16], '4');  // the Z report
  EXPECT_EQ(all[1].Get(abisTRrfn), Rfn(1));
  EXPECT_EQ(all[1].Get(abisEFrcd), "00");
  EXPECT_EQ(all[1].Get(abisTRpex), "************1111=****");
  EXPECT_EQ(all[3].Get(abisTRrfn), Rfn(3));
  EXPECT_EQ(all.back().Get(abisEFitp), "11");
  EXPECT_EQ(all.back().Get(abisEFidt), kFin);
  EXPECT_EQ(sid, eEFTPsidFinal);
  // A report changes nothing in the store.
  EXPECT_EQ(home.oStore.GetNStr(), 3);
}

// Type 4 skips the listing, so the report is a single hold and the information message.
TEST_F(PeepReport, TypeFourSkipsTheListing) {
  Make({std::string(R"({"records":)") + kTotals + "}"});
  Fill(2);
  EXPECT_EQ(Report("4"), (std::vector<std::string>{"55", "36I"}));
}

// Types 2 and 3 send their own digit at byte 16 of the report request. UP.UCD ends at 512 and
// EF.REP is filled.
TEST_F(PeepReport, TypesTwoAndThreeFetchTheSlipReport) {
  for (const char* type : {"2", "3"}) {
    SCOPED_TRACE(type);
    Desk t;
    t.Make({std::string(R"({"records":)") + kTotals + "}"});
    const std::vector<std::string> seen = t.Report(type);
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0], "55");  // the second record is awaited
    EXPECT_EQ(seen[1], "32");
    EXPECT_EQ(seen.back(), "32L");
    EXPECT_EQ(t.Payload("RECV 0 REPREQ")[16], type[0] == '2' ? '2' : '3');
    EXPECT_EQ(Long(t.ctx.oST, abisUPucd), 512);
    EXPECT_NE(Text(t.ctx.oST, abisEFrep), "<none>");
  }
}

TEST_F(PeepReport, SlipReportOfManyRecordsIsFetchedWhole) {
  Make({std::string(R"({"records":)") + kTotals + "}"});
  const std::vector<std::string> seen = Report("2");
  EXPECT_EQ(seen.front(), "55");  // the second record is awaited
  // The information message and both records acknowledged.
  EXPECT_EQ(a7.Count("RECV 0 ACK"), 3);
  // EF.REP holds each record as TC, CT, NA, NC, VA and VC pairs ended by ";", with VA and VC left
  // empty.
  EXPECT_EQ(Text(ctx.oST, abisEFrep),
            "TC=0,CT=VI,NA=000000003000,NC=00002,VA=,VC=,;"
            "TC=A,CT=VI,NA=000000001500,NC=00001,VA=,VC=,;");
}

// A Z report may close the host's totals: a day report of type "5" prints its slip and asks
// the host nothing.
TEST_F(PeepReport, DayReportOfType5AsksTheHostNothing) {
  Make({std::string(R"({"records":)") + kTotals + "}"});
  const std::vector<std::string> seen = Report("5");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), "32");
  EXPECT_EQ(seen.back(), "32L");
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "55"), 0);
  EXPECT_EQ(a7.Count("CONN"), 0);
  EXPECT_EQ(a7.Count("REPORT"), 0);
  // The type 5 report leaves EF.FIN unset.
  EXPECT_EQ(Text(ctx.oST, abisEFfin), "<none>");
  EXPECT_EQ(sid, eEFTPsidFinal);
}

// ---------------------------------------------------------------------------- fields

TEST(ExtractEF, OperationCode) {
  // A sale gives code "0" and a reversal "A". A duplicate needs TR.TPR, and a credit there gives
  // "4". A day report reads TR.TYP, and a type without a code makes the call fail.
  SqueezeT in(32, 512), out(32, 512);
  EXPECT_TRUE(VeltaM_Do_ExtractEFcod(in, out, eEFTPwidSale));
  EXPECT_EQ(Text(out, abisEFcod), "0");
  EXPECT_TRUE(VeltaM_Do_ExtractEFcod(in, out, eEFTPwidRevSale));
  EXPECT_EQ(Text(out, abisEFcod), "A");
  EXPECT_FALSE(VeltaM_Do_ExtractEFcod(in, out, eEFTPwidTransDt));  // no "TR.TPR"
  in.PutLong(abisTRtypR, eTTcredit);
  EXPECT_TRUE(VeltaM_Do_ExtractEFcod(in, out, eEFTPwidTransDt));
  EXPECT_EQ(Text(out, abisEFcod), "4");
  in.PutLong(abisTRtyp, eTTsale);
  EXPECT_TRUE(VeltaM_Do_ExtractEFcod(in, out, eEFTPwidRepDay));
  EXPECT_EQ(Text(out, abisEFcod), "0");
  in.PutLong(abisTRtyp, eTTeod);  // a type without a code
  EXPECT_FALSE(VeltaM_Do_ExtractEFcod(in, out, eEFTPwidRepDay));
}

// Approved answers fill EF.RCD, and refusals, marked by a card type of ":(", fill EF.ECD. The
// upper two bytes become characters, so 0x4142FF gives "AB". extra always mirrors EF.RCD of out.
TEST(ExtractEF, HostResultFields) {
  struct Case {
    const char* name;
    long rcd;         // -1: none
    const char* ctp;  // nullptr: none
    bool ok, refused;
    const char* efrcd;
    const char* efecd;
  } const cases[] = {
      {"approved", 0x303000, "VI", true, false, "00", "<none>"},
      {"refused", 0x303500 | 5, ":(", true, true, "<none>", "05"},
      {"letters", 0x4142FF, "VI", true, false, "AB", "<none>"},
      {"one digit and a blank, refused", 0x3505, ":(", true, true, "<none>", "05"},
      {"one digit and a blank, approved", 0x3000, "VI", true, false, "00", "<none>"},
      {"no card type", 0x303000, nullptr, true, false, "<none>", "<none>"},
      {"no response code", -1, "VI", false, false, "<none>", "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SqueezeT in(32, 512), out(32, 512), extra(32, 512);
    if (c.rcd >= 0) in.PutLong(abisA7rcd, c.rcd);
    if (c.ctp != nullptr) Put(in, abisA7ctp, c.ctp);
    Put(in, abisA7msg, "TEXT");
    // refused starts as true, so each case also checks that the function sets it itself.
    bool refused = true;
    EXPECT_EQ(VeltaM_Do_ExtractEFfromA7(in, out, eEFTPwidSale, refused, &extra), c.ok);
    EXPECT_EQ(refused, c.refused);
    EXPECT_EQ(Text(out, abisEFrcd), c.efrcd);
    EXPECT_EQ(Text(out, abisEFecd), c.efecd);
    EXPECT_EQ(Text(extra, abisEFrcd), c.efrcd);
    // The text is copied only when a card type was given and the call succeeded.
    if (c.ctp != nullptr && c.ok) {
      EXPECT_EQ(Text(out, abisEFmsg), "TEXT");
      EXPECT_EQ(Text(extra, abisEFmsg), "TEXT");
    }
  }
}

TEST(RelayHandler, DayReportJumpsOtherwiseRelays) {
  // With TM.RTP "2" and a day report in S1, the relay handler jumps to S2B and returns eVMpPEjamp.
  // In S2 it returns eVMpPEanother.
  tVMDEftPP ctx;
  ctx.oWId = eEFTPwidRepDay;
  Put(ctx.oST, abisTMrtp, "2");
  SqueezeT io(32, 512);
  tEFTPStsId s = eEFTPsidS1;
  tEFTPWorkId w = eEFTPwidRepDay;
  EXPECT_EQ(VeltaM_Do_EftPPapos(static_cast<tVMpPDirect>(eVMpPDout | eVMpPDwterm), s, w, io, &ctx),
            eVMpPEjamp);
  EXPECT_EQ(s, eEFTPsidS2B);
  s = eEFTPsidS2;
  EXPECT_EQ(VeltaM_Do_EftPPapos(static_cast<tVMpPDirect>(eVMpPDout | eVMpPDwterm), s, w, io, &ctx),
            eVMpPEanother);
}

}  // namespace

// The per-message callbacks with the real till device: the day report's jump, the finish
// without a slip, the amount check, and the login answer of the NULL channel.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "proxy/common/test_files.h"
#include "proxy/devices/eeppos.h"
#include "proxy/session/vmproxyp.h"
#include "units/tree/abis.h"

namespace {

// Both constants join a direction flag with eVMpPDwterm. kIn is used for the request step and kOut
// for the answer step, and each call casts them back to tVMpPDirect.
const int kOut = eVMpPDout | eVMpPDwterm;
const int kIn = eVMpPDin | eVMpPDwterm;

std::string Text(const SqueezeT& t, const char* path) {
  std::string v;
  const tDataType d = t.GetData(t.Find(path), &v);
  return d == eDTpdata || d == eDTpempel ? v : "<none>";
}

// Put passes the string's size explicitly, so the whole value is stored.
void Put(SqueezeT& t, const char* path, const std::string& v) {
  t.PutData(path, v.data(), v.size());
}

class Callbacks : public ::testing::Test {
 protected:
  // A till device from [TILL] (and [CHQIGN]) as given, and a context around it.
  void MakeTill(const char* printer, const char* ignored = nullptr) {
    cfg.SetValue("TILL", "ID", "0000000001");
    cfg.SetValue("TILL", "PRINTER", printer);
    if (ignored != nullptr) cfg.SetValue("CHQIGN", ignored, "1");
    tString home = tmp.Path(), params;
    till.reset(new EEPpos(home, params, prog, cfg));
    // A failure here returns from MakeTill only. The test body still runs, but it is already
    // marked as failed.
    ASSERT_GT(static_cast<int32_t>(till->GetStatus(0)), 0);
    // ctx keeps raw pointers to till and tid, so both must outlive every call made through ctx; as
    // fixture members, they do.
    ctx.poVMpos = till.get();
    ctx.poTId = &tid;
  }
  // Step always passes the fixture's ctx, so what a request step stores there, such as oWId, is
  // seen by the following answer step.
  tVMpPErr Step(int dir, tEFTPStsId& sid, tEFTPWorkId& wid, SqueezeT& io) {
    return VeltaM_Do_EftPP(static_cast<tVMpPDirect>(dir), sid, wid, io, &ctx);
  }

  kiv_test::TempDir tmp;
  CSimpleIniA cfg{false, false, false};
  SqueezeT prog{32, 512};
  std::unique_ptr<EEPpos> till;
  tString tid = "00000001";
  tVMDEftPP ctx;
};

// Report types "1", "4", an absent type and an empty type all jump to SE. Types "2", "3" and "5"
// jump to S2B. All of these return eVMpPEjamp, while "7" leaves S1 and returns eVMpPEnone.
TEST(DayReportJump, StateByReportType) {
  struct {
    const char* rtp;  // nullptr: absent
    tEFTPStsId to;
    tVMpPErr verdict;
  } const cases[] = {
      {"1", eEFTPsidSE, eVMpPEjamp},     {"4", eEFTPsidSE, eVMpPEjamp},
      {nullptr, eEFTPsidSE, eVMpPEjamp}, {"", eEFTPsidSE, eVMpPEjamp},
      {"2", eEFTPsidS2B, eVMpPEjamp},    {"3", eEFTPsidS2B, eVMpPEjamp},
      {"5", eEFTPsidS2B, eVMpPEjamp},    {"7", eEFTPsidS1, eVMpPEnone},
  };
  for (const auto& c : cases) {
    SqueezeT t(32, 512);
    if (c.rtp != nullptr) Put(t, abisTMrtp, c.rtp);
    tEFTPStsId sid = eEFTPsidS1;
    EXPECT_EQ(VeltaM_Do_DJamp(static_cast<tVMpPDirect>(kOut), sid, eEFTPwidRepDay, t), c.verdict)
        << (c.rtp ? c.rtp : "absent");
    EXPECT_EQ(sid, c.to);
  }
}

// Each call changes one condition: the request direction, a sale work id, or state S2. Each
// returns eVMpPEnone and leaves sid unchanged.
TEST(DayReportJump, OnlyOnTheAnswerStepOfAReportInS1) {
  SqueezeT t(32, 512);
  Put(t, abisTMrtp, "2");
  tEFTPStsId sid = eEFTPsidS1;
  EXPECT_EQ(VeltaM_Do_DJamp(static_cast<tVMpPDirect>(kIn), sid, eEFTPwidRepDay, t), eVMpPEnone);
  EXPECT_EQ(VeltaM_Do_DJamp(static_cast<tVMpPDirect>(kOut), sid, eEFTPwidSale, t), eVMpPEnone);
  sid = eEFTPsidS2;
  EXPECT_EQ(VeltaM_Do_DJamp(static_cast<tVMpPDirect>(kOut), sid, eEFTPwidRepDay, t), eVMpPEnone);
  EXPECT_EQ(sid, eEFTPsidS2);
}

// With PRINTER "N", a response in Save and a day response in S2B finish with eVMpPEfinOK. Other
// state and work id pairs return eVMpPEnone, and an incoming eVMpPEbreak is returned as it came.
TEST_F(Callbacks, TillWithoutSlipFinishesInS2BAndSave) {
  MakeTill("N");
  ctx.oWId = eEFTPwidSale;
  EXPECT_EQ(VeltaM_Do_EftNoPrn(eVMpPEnone, eEFTPsidSave, &ctx, eEFTPwidRespons), eVMpPEfinOK);
  EXPECT_EQ(VeltaM_Do_EftNoPrn(eVMpPEnone, eEFTPsidS2B, &ctx, eEFTPwidRespDay), eVMpPEfinOK);
  EXPECT_EQ(VeltaM_Do_EftNoPrn(eVMpPEnone, eEFTPsidS2, &ctx, eEFTPwidRfok), eVMpPEnone);
  EXPECT_EQ(VeltaM_Do_EftNoPrn(eVMpPEnone, eEFTPsidSave, &ctx, eEFTPwidRubad), eVMpPEnone);
  EXPECT_EQ(VeltaM_Do_EftNoPrn(eVMpPEbreak, eEFTPsidSave, &ctx, eEFTPwidRespons), eVMpPEbreak);
}

TEST_F(Callbacks, TillWithSlipWaitsForPrintLines) {
  MakeTill("Y");
  ctx.oWId = eEFTPwidSale;
  EXPECT_EQ(VeltaM_Do_EftNoPrn(eVMpPEnone, eEFTPsidSave, &ctx, eEFTPwidRespons), eVMpPEnone);
}

// With "10" set in [CHQIGN], the sale finishes at once despite PRINTER "Y". A PreA in the same
// state still returns eVMpPEnone, as with a slip.
TEST_F(Callbacks, CommandListedInChqignPrintsNoSlip) {
  MakeTill("Y", "10");
  ctx.oWId = eEFTPwidSale;
  EXPECT_EQ(VeltaM_Do_EftNoPrn(eVMpPEnone, eEFTPsidSave, &ctx, eEFTPwidRespons), eVMpPEfinOK);
  ctx.oWId = eEFTPwidPreA;
  EXPECT_EQ(VeltaM_Do_EftNoPrn(eVMpPEnone, eEFTPsidSave, &ctx, eEFTPwidRespons), eVMpPEnone);
}

// The request step returns eVMpPEnone and oWId stays Sale. The answer step then builds the refusal
// itself: Rubad, code "05", and the context's eight-digit terminal id instead of the request's
// ten-digit one.
TEST_F(Callbacks, AmountWithANonDigitIsNeverSentAndAnswered05) {
  MakeTill("Y");
  SqueezeT req(32, 512);
  Put(req, abisTMtid, "0000000001");
  Put(req, abisTRamt, "0000000012a4");
  tEFTPStsId sid = eEFTPsidS1;
  tEFTPWorkId wid = eEFTPwidSale;
  EXPECT_EQ(Step(kIn, sid, wid, req), eVMpPEnone);  // not sent to the terminal
  EXPECT_EQ(ctx.oWId, eEFTPwidSale);
  SqueezeT ans(32, 512);
  EXPECT_EQ(Step(kOut, sid, wid, ans), eVMpPEnone);  // the callback answers itself
  EXPECT_EQ(wid, eEFTPwidRubad);
  EXPECT_EQ(Text(ans, abisEFecd), "05");
  EXPECT_EQ(Text(ans, abisEFmsg), "Invalid amount");
  EXPECT_EQ(Text(ans, abisTMtid), "00000001");
}

// Each pass builds a fresh context so that nothing stored by the first amount reaches the
// absent-amount pass. Both steps return eVMpPEanother.
TEST_F(Callbacks, DigitsOrNoAmountArePassedOn) {
  MakeTill("Y");
  for (const char* amt :
       {static_cast<const char*>("000000001500"), static_cast<const char*>(nullptr)}) {
    tVMDEftPP fresh;
    fresh.poVMpos = till.get();
    fresh.poTId = &tid;
    SqueezeT req(32, 512);
    if (amt != nullptr) Put(req, abisTRamt, amt);
    tEFTPStsId sid = eEFTPsidS1;
    tEFTPWorkId wid = eEFTPwidSale;
    EXPECT_EQ(VeltaM_Do_EftPP(static_cast<tVMpPDirect>(kIn), sid, wid, req, &fresh), eVMpPEanother);
    SqueezeT ans(32, 512);
    EXPECT_EQ(VeltaM_Do_EftPP(static_cast<tVMpPDirect>(kOut), sid, wid, ans, &fresh),
              eVMpPEanother);
  }
}

// Type "2" passes the request on. Because no slip is printed, the answer step then both jumps to
// S2B and finishes with eVMpPEfinOK.
TEST_F(Callbacks, ReportOfType2WithoutSlipJumpsToS2BAndFinishes) {
  MakeTill("N");
  SqueezeT req(32, 512);
  Put(req, abisTMrtp, "2");
  tEFTPStsId sid = eEFTPsidS1;
  tEFTPWorkId wid = eEFTPwidRepDay;
  EXPECT_EQ(Step(kIn, sid, wid, req), eVMpPEanother);
  EXPECT_EQ(ctx.oWId, eEFTPwidRepDay);
  SqueezeT ans(32, 512);
  EXPECT_EQ(Step(kOut, sid, wid, ans), eVMpPEfinOK);
  EXPECT_EQ(sid, eEFTPsidS2B);
}

// ctx has no online device here, so the login is confirmed on the answer step with Logok and the
// context's terminal id.
TEST_F(Callbacks, NullChannelConfirmsALogin) {
  MakeTill("Y");
  SqueezeT req(32, 512);
  tEFTPStsId sid = eEFTPsidReady;
  tEFTPWorkId wid = eEFTPwidLogin;
  EXPECT_EQ(Step(eVMpPDin, sid, wid, req), eVMpPEnone);
  SqueezeT ans(32, 512);
  EXPECT_EQ(Step(eVMpPDout, sid, wid, ans), eVMpPEnone);
  EXPECT_EQ(wid, eEFTPwidLogok);
  EXPECT_EQ(Text(ans, abisTMtid), "00000001");
}

// A sale in S2 is refused with eVMpPEbreak. In S1 it is accepted, but with no host the answer step
// gives Rubad, "M1" and the broken-communications text.
TEST_F(Callbacks, NullChannelRefusesARequestOutOfPlaceAndWithoutAHostAnswersM1) {
  MakeTill("Y");
  SqueezeT io(32, 512);
  tEFTPStsId sid = eEFTPsidS2;
  tEFTPWorkId wid = eEFTPwidSale;
  EXPECT_EQ(Step(eVMpPDin, sid, wid, io), eVMpPEbreak);
  sid = eEFTPsidS1;
  EXPECT_EQ(Step(eVMpPDin, sid, wid, io), eVMpPEnone);
  SqueezeT ans(32, 512);
  EXPECT_EQ(Step(eVMpPDout, sid, wid, ans), eVMpPEnone);
  EXPECT_EQ(wid, eEFTPwidRubad);
  EXPECT_EQ(Text(ans, abisEFecd), "M1");
  EXPECT_EQ(Text(ans, abisEFmsg), "COMMUNICATIONS IS BROKEN");
}

// Login has no transaction type and maps to eTTnone.
TEST(WIdToTrType, Operations) {
  EXPECT_EQ(tVMDEftPP::WIdToTrType(eEFTPwidSale), eTTsale);
  EXPECT_EQ(tVMDEftPP::WIdToTrType(eEFTPwidFinDay), eTTeod);
  EXPECT_EQ(tVMDEftPP::WIdToTrType(eEFTPwidRepDay), eTTrep);
  EXPECT_EQ(tVMDEftPP::WIdToTrType(eEFTPwidLogin), eTTnone);
}

}  // namespace

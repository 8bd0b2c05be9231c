// The built-in test host answers each step with its fixed data.
#include "proxy/testdoors/vmstub.h"

#include <gtest/gtest.h>

#include <string>

#include "units/tree/abis.h"

namespace {

std::string Text(const SqueezeT& t, const char* path) {
  std::string v;
  const tDataType d = t.GetData(t.Find(path), &v);
  return d == eDTpdata || d == eDTpempel ? v : "<none>";
}

// The stub keeps state for the whole process; the one hold in the sale test comes only once.
// Rearming in both SetUp and TearDown lets every test start, and end, with that state fresh.
class Stub : public ::testing::Test {
 protected:
  void SetUp() override { VeltaM_Do_EftPPstubRearm(); }
  void TearDown() override { VeltaM_Do_EftPPstubRearm(); }
  // The int direction is cast to tVMpPDirect, and the fixture's ctx goes with every call. wid is
  // in and out: the stub writes its answering work id back into it.
  tVMpPErr Step(int dir, tEFTPStsId sid, tEFTPWorkId& wid, SqueezeT& io) {
    return VeltaM_Do_EftPPstub(static_cast<tVMpPDirect>(dir), sid, wid, io, &ctx);
  }
  // The stub reads the terminal id through ctx.poTId, which points at this member or at a local,
  // so the string must outlive each Step.
  tString tid = "00000042";
  tVMDEftPP ctx;
};

// The inbound step hands over the request with its abisEFlet value. The outbound step then turns
// Login into Logok and answers with the context's id, the same abisEFlet and abisEFled "0".
TEST_F(Stub, LoginEchoesTheLoginType) {
  ctx.poTId = &tid;
  SqueezeT req(32, 512);
  req.PutData(abisEFlet, "1", 1);
  tEFTPWorkId wid = eEFTPwidLogin;
  EXPECT_EQ(Step(eVMpPDin, eEFTPsidReady, wid, req), eVMpPEnone);
  SqueezeT io(32, 512);
  EXPECT_EQ(Step(eVMpPDout, eEFTPsidReady, wid, io), eVMpPEnone);
  EXPECT_EQ(wid, eEFTPwidLogok);
  EXPECT_EQ(Text(io, abisTMtid), "00000042");
  EXPECT_EQ(Text(io, abisEFlet), "1");
  EXPECT_EQ(Text(io, abisEFled), "0");
}

// Only in the login answer is an id of "0" replaced by tStubData::kTid.
TEST_F(Stub, TerminalIdZeroGetsTheTestId) {
  tString zero = "0";
  ctx.poTId = &zero;
  SqueezeT io(32, 512);
  tEFTPWorkId wid = eEFTPwidLogin;
  EXPECT_EQ(Step(eVMpPDout, eEFTPsidReady, wid, io), eVMpPEnone);
  EXPECT_EQ(Text(io, abisTMtid), tStubData::kTid);
  // Elsewhere the context's id stands.
  SqueezeT s1(32, 512);
  wid = eEFTPwidSale;
  Step(eVMpPDout, eEFTPsidS2, wid, s1);
  EXPECT_EQ(Text(s1, abisTMtid), "0");
}

// The inbound step only records the operation in ctx.oWId. Each outbound step then answers
// according to the state passed in.
TEST_F(Stub, SaleHoldsOnceThenApproves) {
  ctx.poTId = &tid;
  SqueezeT req(32, 512);
  req.PutData(abisTRamt, "000000001500", 12);
  tEFTPWorkId wid = eEFTPwidSale;
  ASSERT_EQ(Step(eVMpPDin, eEFTPsidS1, wid, req), eVMpPEnone);
  EXPECT_EQ(ctx.oWId, eEFTPwidSale);
  // eEFTPsidOnLine appears twice: the first authorisation is answered with a hold request, the
  // second with the response.
  struct {
    tEFTPStsId sid;
    tEFTPWorkId want;
  } const steps[] = {{eEFTPsidS1, eEFTPwidRfok},        {eEFTPsidS2, eEFTPwidRonlrq},
                     {eEFTPsidOnLine, eEFTPwidRhldrq},  {eEFTPsidOnLine, eEFTPwidRespons},
                     {eEFTPsidSave, eEFTPwidPrLine},    {eEFTPsidCheque, eEFTPwidPrLast}};
  SqueezeT result(32, 512);
  for (const auto& s : steps) {
    SqueezeT io(32, 512);
    // Every step starts from the sale work id, so no step's answer is fed into the next one.
    tEFTPWorkId w = wid;
    EXPECT_EQ(Step(eVMpPDout, s.sid, w, io), eVMpPEnone) << s.sid;
    EXPECT_EQ(w, s.want) << s.sid;
    if (w == eEFTPwidRespons) io.Copy(SQNull, "", &result);
  }
  // The amount is the one sent in the request; the response code and card expiry are the stub's
  // fixed data.
  EXPECT_EQ(Text(result, abisTRamt), "000000001500");
  EXPECT_EQ(Text(result, abisEFrcd), tStubData::kRespCode);
  EXPECT_EQ(Text(result, abisTRpex), tStubData::kCardExp);
  // The hold came once in the process: the next authorisation is approved at once.
  SqueezeT again(32, 512);
  tEFTPWorkId w = wid;
  Step(eVMpPDout, eEFTPsidOnLine, w, again);
  EXPECT_EQ(w, eEFTPwidRespons);
}

// An operation the stub does not serve still succeeds, but is answered with Rubad. An unknown
// state or an inbound data request ends the step with eVMpPEbreak instead.
TEST_F(Stub, OtherOperationsAndStatesAreRefused) {
  ctx.poTId = &tid;
  SqueezeT io(32, 512);
  tEFTPWorkId wid = eEFTPwidCashA;
  EXPECT_EQ(Step(eVMpPDout, eEFTPsidS1, wid, io), eVMpPEnone);
  EXPECT_EQ(wid, eEFTPwidRubad);
  wid = eEFTPwidSale;
  EXPECT_EQ(Step(eVMpPDout, eEFTPsidSE, wid, io), eVMpPEbreak);
  SqueezeT req(32, 512);
  wid = eEFTPwidDtaReq;
  EXPECT_EQ(Step(eVMpPDin, eEFTPsidDataRq, wid, req), eVMpPEbreak);
}

}  // namespace

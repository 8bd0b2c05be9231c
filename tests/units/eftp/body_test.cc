/*
 * Checks the EFTP message builder and parser against each other. For every layout in a table of
 * round trips, a tree of fields is built into a message and the bytes are compared with a header
 * made by hand plus the expected data. The message is then parsed back, and the parsed tree must
 * build the same data again. Further tests probe the padding modes of EFTPAddP, the terminal id,
 * framing with start and end markers and a check byte, and the widths at which a layout is
 * refused. The fault tests feed cut, mislabelled or altered bytes and expect either a failure or a
 * parse that builds back to the very same message.
 */
#include "units/eftp/body.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// ESC ends each variable-width field in the expected data below, as the variable mode of EFTPAddP
// appends it after a value.
#define ESC "\x1B"

namespace {

typedef std::vector<std::pair<std::string, std::string>> Fields;

// Stands for a path with no value at all, which is distinct from the "" that an empty element
// reads as.
const char kAbsent[] = "<absent>";
const std::string kTid = "0000000042";

void PutFields(SqueezeT& oST, const Fields& voIn) {
  for (const auto& f : voIn) oST.PutData(f.first, f.second.data(), f.second.size());
}

// The value at oPath as text; kAbsent when there is none, "<long:N>" for a number.
std::string Get(const SqueezeT& oST, const std::string& oPath) {
  std::string oValue;
  const SSqueeze oNode = oST.Find(oPath);
  // An empty element reads as "" while a missing path or a branch falls to kAbsent, so tests can
  // tell a field parsed as empty from one never stored.
  switch (oST.GetData(oNode, &oValue)) {
    case eDTpdata:
      return oValue;
    case eDTpempel:
      return "";
    case eDTlong: {
      long l = 0;
      oST.GetLong(oNode, l);
      return "<long:" + std::to_string(l) + ">";
    }
    default:
      return kAbsent;
  }
}

// Builds the message of oWId from a tree holding "TM.TID" and voIn on a bare port; "" when
// nothing was built.
std::string Build(tEFTPWorkId oWId, const Fields& voIn, const std::string& oTid = kTid) {
  SqueezeT oST;
  // An empty oTid leaves "TM.TID" out of the tree, so a test can supply its own value through voIn
  // or none at all.
  if (!oTid.empty()) oST.PutData("TM.TID", oTid.data(), oTid.size());
  PutFields(oST, voIn);
  tPadsData oPD;
  oPD.poSTin = &oST;
  oPD.oPWI = oWId;
  // Filled with 0xEE so bytes the builder never wrote stand out; only the first l bytes are
  // returned, and l is zero when the build fails, which gives "".
  std::vector<tByte> vBuf(16384, 0xEE);
  tEFTPCmdBuf oBuf;
  oBuf.pbCmd = vBuf.data();
  oBuf.lCmdMax = vBuf.size();
  const tLen l = EFTPMakeCmd(oBuf, &oPD);
  return std::string(reinterpret_cast<const char*>(vBuf.data()), l);
}

// Parses oMsg on a bare port whose buffer is exactly as long as the message, so that any read
// past it is an AddressSanitizer report.
bool Parse(const std::string& oMsg, SqueezeT& oOut, tEFTPWorkId* poWId = nullptr) {
  std::unique_ptr<tByte[]> pb(new tByte[oMsg.size() + 1]);
  std::memcpy(pb.get(), oMsg.data(), oMsg.size());
  tEFTPCmdBuf oBuf;
  oBuf.pbCmd = pb.get();
  oBuf.lCmdMax = oMsg.size();
  tPadsData oPD;
  oPD.poSTout = &oOut;
  const bool fOk = EFTPParsCmd(oBuf, &oPD, oMsg.size());
  // The work id is copied even when the parse fails, where tests expect it to still hold the id
  // read from the header.
  if (poWId != nullptr) *poWId = oPD.oPWI;
  return fOk;
}

// Makes the expected 14-byte header: the two wire characters, the ten-character terminal id and
// the data length as two upper-case hex digits, so 12 data bytes read "0C". Only lengths below 256
// fit in those two digits.
std::string Header(const char* pcWire, size_t lData) {
  std::string o(pcWire);
  o += kTid;
  static const char kHex[] = "0123456789ABCDEF";
  o.push_back(kHex[lData >> 4]);
  o.push_back(kHex[lData & 0xF]);
  return o;
}

std::string Wire(tEFTPWorkId oWId) {
  // The two wire characters sit in the high and the low byte of the low 16 bits of the returned
  // id.
  const int32_t i = EFTPWireId(oWId);
  return std::string{static_cast<char>(i >> 8), static_cast<char>(i & 0xFF)};
}

// A message made by hand: header and data.
std::string Hand(tEFTPWorkId oWId, const std::string& oData) {
  std::string oMsg;
  // Tests use this to make messages that Build refuses, such as ids without a layout or data of
  // the wrong width, so that the parser can be probed on its own.
  EFTPMakeHeader(oMsg, oWId, &kTid, &oData);
  return oMsg;
}

// 37 characters: sixteen digits, '=', seven digits and thirteen more; a sale with one character
// added is no longer built.
const char kTrack37[] =
    "4111111111111111=2512101"
    "1234567890123";
// 36 bytes, the exact length of day totals; ParserBoundaries shows that 35 bytes fail.
const char kFin36[] =
    "AAAAAAAAAAAAAAAAAA"
    "BBBBBBBBBBBBBBBBBB";
// 18 bytes, the most that information of type 11 may carry.
const char kInfo18[] = "ABCDEFGHIJKLMNOPQR";

// The fields of an authorisation result, listed in the order in which kResultData carries them.
const Fields kResult = {
    {"EF.COD", "0"},
    {"TR.AMT", "000000001500"},
    {"TR.CCD", "643"},
    {"TR.DTT", "20240315093000"},
    {"TM.MID", "000000123456789"},
    {"TR.RFN", "REF000000042"},
    {"EF.RCD", "00"},
    {"TR.ACD", "123456"},
    {"TR.PEX", "4111111111111111=2512"},
    {"EF.CTP", "VISA"},
    {"EF.MSG", "APPROVED"},
};
// Seven fixed-width fields come first: code, amount, currency, date and time, merchant id,
// reference and response code. Then four fields each end with ESC: approval code, card field, card
// type and message.
const char kResultData[] =
    "0"
    "000000001500"
    "643"
    "20240315093000"
    "000000123456789"
    "REF000000042"
    "00"
    "123456" ESC "4111111111111111=2512" ESC "VISA" ESC "APPROVED" ESC;

// Appends voMore after the pairs of vo. The refusal tests depend on an appended value for a path
// already in kResult being the one that ends up in the tree.
Fields With(Fields vo, const Fields& voMore) {
  vo.insert(vo.end(), voMore.begin(), voMore.end());
  return vo;
}

struct RoundTrip {
  const char* pcName;
  std::vector<tEFTPWorkId> voIds;  // each built from the same fields; each parses back to itself
  Fields voIn;
  std::string oData;  // the data every one of them carries
  Fields voOut;       // what the parsed tree holds besides "TM.TID"; none: voIn
};

const std::vector<tEFTPWorkId> kSaleIds = {
    eEFTPwidSale,      eEFTPwidPreA,      eEFTPwidCashA,    eEFTPwidMailO,    eEFTPwidCredit,
    eEFTPwidEComm,     eEFTPwidRecurring, eEFTPwidSale_B,   eEFTPwidCredit_B, eEFTPwidCash_B,
    eEFTPwidVerify,    eEFTPwidCreditOn,  eEFTPwidBalanceI, eEFTPwidInfo_B,   eEFTPwidDebit_B,
    eEFTPwidRevInfo_B, eEFTPwidActiv,     eEFTPwidActivLoad};
const std::vector<tEFTPWorkId> kOfflineIds = {eEFTPwidOfSl, eEFTPwidOfCs, eEFTPwidOfSl_B};
const std::vector<tEFTPWorkId> kReversalIds = {eEFTPwidRevSale, eEFTPwidRevCredit, eEFTPwidRevCash,
                                               eEFTPwidRevSale_B, eEFTPwidRevCredit_B};
const std::vector<tEFTPWorkId> kClassEightIds = {eEFTPwidClRefSale, eEFTPwidClRefRreA,
                                                 eEFTPwidClRefCred, eEFTPwidClRefOffS};
const std::vector<tEFTPWorkId> kNoDataIds = {eEFTPwidEndOk,      eEFTPwidEndBad, eEFTPwidFinDay,
                                             eEFTPwidRespAmount, eEFTPwidBrkReq, eEFTPwidRfok,
                                             eEFTPwidRfnoLog,    eEFTPwidRpinrq, eEFTPwidRonlrq,
                                             eEFTPwidRfnoRef,    eEFTPwidRhldrq};

// Where voOut differs, it shows how the parser's tree differs from the builder's input: a missing
// optional field stays absent, an empty one comes back as "", login data without a type is neither
// built nor stored, and a result's card field is also split into "TR.S.PAN" and "TR.EDT".
const RoundTrip kRoundTrips[] = {
    {"no data", kNoDataIds, {}, "", {}},
    {"sale without track", kSaleIds, {{"TR.AMT", "000000001500"}}, "000000001500", {}},
    {"sale with a 37-character track",
     kSaleIds,
     {{"TR.AMT", "000000001500"}, {"TR.S.TR2", kTrack37}},
     std::string("000000001500") + kTrack37,
     {}},
    {"offline without track",
     kOfflineIds,
     {{"TR.AMT", "000000001500"}, {"TR.ACD", "A1B2C3"}},
     "000000001500A1B2C3",
     {}},
    {"offline with track",
     kOfflineIds,
     {{"TR.AMT", "000000001500"}, {"TR.ACD", "A1B2C3"}, {"TR.S.TR2", "4111111111111111=2512"}},
     "000000001500A1B2C34111111111111111=2512",
     {}},
    {"reference",
     {eEFTPwidVoid, eEFTPwidTransDt, eEFTPwidTransConf},
     {{"TR.RFN", "REF000000042"}},
     "REF000000042",
     {}},
    {"reversal with second amount",
     kReversalIds,
     {{"TR.RFN", "REF000000042"}, {"TR.AMT", "000000001500"}, {"TR.RAM", "000000000500"}},
     "REF000000042000000001500000000000500",
     {}},
    {"reversal without second amount",
     kReversalIds,
     {{"TR.RFN", "REF000000042"}, {"TR.AMT", "000000001500"}},
     "REF000000042000000001500",
     {{"TR.RAM", kAbsent}}},
    {"day totals", {eEFTPwidRespDay}, {{"EF.FIN", kFin36}}, kFin36, {}},
    {"day without totals", {eEFTPwidRespDay}, {}, "", {{"EF.FIN", kAbsent}}},
    {"final amount",
     {eEFTPwidFinAmount},
     {{"TR.RFN", "REF000000042"}, {"TR.AMT", "000000001500"}},
     "REF000000042000000001500",
     {}},
    {"day report", {eEFTPwidRepDay}, {{"TM.RTP", "2"}}, "2", {}},
    {"login without data", {eEFTPwidLogin, eEFTPwidLogok}, {}, "", {{"EF.LET", kAbsent}}},
    {"login of type 1", {eEFTPwidLogin}, {{"EF.LET", "1"}}, "1", {{"EF.LED", ""}}},
    {"login answer with flag", {eEFTPwidLogok}, {{"EF.LET", "1"}, {"EF.LED", "2"}}, "12", {}},
    {"login with data",
     {eEFTPwidLogin, eEFTPwidLogok},
     {{"EF.LET", "2"}, {"EF.LED", "abc"}},
     "2abc",
     {}},
    {"login data without type", {eEFTPwidLogin}, {{"EF.LED", "abc"}}, "", {{"EF.LED", kAbsent}}},
    {"print line",
     {eEFTPwidPrLine},
     {{"EF.SLN", "0"}, {"EF.PLN", "  TOTAL 15.00"}},
     "0  TOTAL 15.00",
     {}},
    {"last print line",
     {eEFTPwidPrLast},
     {{"EF.SLN", "1"}, {"EF.PLN", "THANK YOU"}},
     "1THANK YOU",
     {}},
    {"empty print line", {eEFTPwidPrLine}, {{"EF.SLN", "0"}}, "0", {{"EF.PLN", ""}}},
    {"break answer", {eEFTPwidBrkRes}, {{"EF.SBR", "1"}}, "1", {}},
    {"break now", {eEFTPwidBrkNow}, {{"EF.SBR", "0"}}, "0", {}},
    {"information", {eEFTPwidMsgInfo}, {{"EF.ITP", "01"}, {"EF.IDT", "HELLO"}}, "01HELLO", {}},
    {"information of type 11",
     {eEFTPwidRespInfo},
     {{"EF.ITP", "11"}, {"EF.IDT", kInfo18}},
     std::string("11") + kInfo18,
     {}},
    {"data parts",
     {eEFTPwidDtaReq, eEFTPwidDtaRes},
     {{"EF.DTF", "0"}, {"EF.DTT", "MV01"}, {"EF.DTD", "abc"}},
     "0MV01abc",
     {}},
    {"last data parts",
     {eEFTPwidDtaReqLst, eEFTPwidDtaResLst},
     {{"EF.DTF", "1"}, {"EF.DTT", "MV01"}},
     "1MV01",
     {{"EF.DTD", ""}}},
    {"message content", {eEFTPwidRmsgcon}, {{"EF.MCN", "PLEASE WAIT"}}, "PLEASE WAIT", {}},
    {"empty message content", {eEFTPwidRmsgcon}, {}, "", {{"EF.MCN", kAbsent}}},
    {"error answer",
     {eEFTPwidRubad},
     {{"EF.ECD", "05"}, {"EF.MSG", "Invalid amount"}},
     "05Invalid amount",
     {}},
    {"error code only", {eEFTPwidRubad}, {{"EF.ECD", "I6"}}, "I6", {{"EF.MSG", ""}}},
    {"authorisation result",
     {eEFTPwidRespons},
     kResult,
     kResultData,
     With(kResult, {{"TR.S.PAN", "4111111111111111"}, {"TR.EDT", "2512"}})},
    {"result with additional data",
     {eEFTPwidRespLast},
     With(kResult, {{"EF.RAD", "ADDITIONAL"}}),
     std::string(kResultData) + "ADDITIONAL",
     With(kResult,
          {{"EF.RAD", "ADDITIONAL"}, {"TR.S.PAN", "4111111111111111"}, {"TR.EDT", "2512"}})},
    {"result without optional fields",
     {eEFTPwidRespons},
     {{"EF.COD", "1"},
      {"TR.AMT", "000000001500"},
      {"TR.CCD", "643"},
      {"TR.DTT", "20240315093000"},
      {"TM.MID", "000000123456789"},
      {"TR.RFN", "REF000000042"},
      {"EF.RCD", "05"}},
     "1"
     "000000001500"
     "643"
     "20240315093000"
     "000000123456789"
     "REF000000042"
     "05" ESC ESC ESC ESC,
     {{"TR.ACD", kAbsent},
      {"TR.PEX", kAbsent},
      {"EF.CTP", kAbsent},
      {"EF.MSG", kAbsent},
      {"TR.S.PAN", kAbsent},
      {"EF.RAD", kAbsent}}},
    {"service block", {eEFTPwidForkUni}, {{"FK.UNI", "XEVNTA3"}}, "XEVNTA3", {}},
    {"class 8",
     kClassEightIds,
     {{"TR.AMT", "000000001500"},
      {"TR.ACD", "A1B2C3"},
      {"TR.RFN", "REF000000042"},
      {"EF.CTP", "MASTERCARD"}},
     "000000001500A1B2C3REF000000042MASTERCARD",
     {}},
    {"class 8 reversal",
     {eEFTPwidClRefRevs},
     {{"TR.RFN", "REF000000042"},
      {"TR.AMT", "000000001500"},
      {"TR.ACD", "A1B2C3"},
      {"EF.CTP", "VISA"},
      {"TR.RAM", "000000000700"}},
     "REF000000042000000001500A1B2C3VISA" ESC "000000000700",
     {}},
    {"class 8 reversal, short",
     {eEFTPwidClRefRevs},
     {{"TR.RFN", "REF000000042"}, {"TR.AMT", "000000001500"}, {"TR.ACD", "A1B2C3"}},
     "REF000000042000000001500A1B2C3" ESC,
     {{"EF.CTP", kAbsent}, {"TR.RAM", kAbsent}}},
};

}  // namespace

// Every id of every row is built from the same fields and parsed back, so each id is held to the
// same data bytes.
TEST(EFTPBody, RoundTripOverTheWholeFieldTable) {
  for (const RoundTrip& rt : kRoundTrips) {
    for (tEFTPWorkId oWId : rt.voIds) {
      SCOPED_TRACE(std::string(rt.pcName) + " " + Wire(oWId));
      const std::string oMsg = Build(oWId, rt.voIn);
      ASSERT_FALSE(oMsg.empty());
      // The built bytes must equal the hand-made header plus the row's data exactly, with no
      // padding and no bytes left over.
      EXPECT_EQ(oMsg, Header(Wire(oWId).c_str(), rt.oData.size()) + rt.oData);

      SqueezeT oOut;
      tEFTPWorkId oGot = eEFTPwidNone;
      ASSERT_TRUE(Parse(oMsg, oOut, &oGot));
      EXPECT_EQ(oGot, oWId);
      EXPECT_EQ(Get(oOut, "TM.TID"), kTid);
      // The parser stores the work id as a number under "EF.WID", which Get shows in the
      // "<long:N>" form.
      EXPECT_EQ(Get(oOut, "EF.WID"), "<long:" + std::to_string(oWId) + ">");
      for (const auto& f : rt.voOut.empty() ? rt.voIn : rt.voOut)
        EXPECT_EQ(Get(oOut, f.first), f.second) << f.first;

      // What was parsed builds the same message again.
      tPadsData oPD;
      oPD.poSTin = &oOut;
      oPD.oPWI = oGot;
      std::string oAgain;
      // Only the data part is rebuilt here. The parsed tree also holds "TM.TID", "EF.WID" and, for
      // results, the split card fields, and none of these may change the rebuilt data.
      ASSERT_TRUE(EFTPMakeData(&oPD, oAgain));
      EXPECT_EQ(oAgain, rt.oData);
    }
  }
}

TEST(EFTPBody, FramedPortKeepsMarkersAroundTheMessage) {
  const tByte kStx[] = {0x10, 0x02}, kEtx[] = {0x10, 0x03};
  SqueezeT oIn;
  oIn.PutData("TM.TID", "1", 1);
  tPadsData oPD;
  oPD.poSTin = &oIn;
  oPD.oPWI = eEFTPwidFinDay;
  tByte mb[64];
  std::memset(mb, 0xEE, sizeof mb);
  tEFTPCmdBuf oBuf;
  oBuf.pbCmd = mb;
  oBuf.lCmdMax = sizeof mb;
  // Two bytes of start marker, two of end marker and one check byte frame the message. The builder
  // writes 2 + 14 + 2 = 18 bytes and leaves the check byte's slot untouched.
  oBuf.lCmdBeg = 2;
  oBuf.lCmdEnd = 2;
  oBuf.lCmdSign = 1;
  oBuf.pbBeg = kStx;
  oBuf.pbEnd = kEtx;
  ASSERT_EQ(EFTPMakeCmd(oBuf, &oPD), 18u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(mb), 18), std::string("\x10\x02"
                                                                      "21000000000100\x10\x03",
                                                                      18));
  EXPECT_EQ(mb[18], 0xEE);  // the check byte is the link's

  // Received with a check byte after the end marker, the frame parses the same.
  mb[18] = 0x77;
  SqueezeT oOut;
  tPadsData oRecv;
  oRecv.poSTout = &oOut;
  // The length of 19 counts the check byte after the end marker; the parse still yields the work
  // id and the padded terminal id.
  EXPECT_TRUE(EFTPParsCmd(oBuf, &oRecv, 19));
  EXPECT_EQ(oRecv.oPWI, eEFTPwidFinDay);
  EXPECT_EQ(Get(oOut, "TM.TID"), "0000000001");
}

TEST(EFTPBody, FrameMustFitThePortBuffer) {
  const tByte kStx[] = {0x10, 0x02}, kEtx[] = {0x10, 0x03};
  const std::string oBlock(100, 'b');
  SqueezeT oIn;
  oIn.PutData("TM.TID", "1", 1);
  oIn.PutData("FK.UNI", oBlock.data(), oBlock.size());
  tPadsData oPD;
  oPD.poSTin = &oIn;
  oPD.oPWI = eEFTPwidForkUni;
  std::vector<tByte> vBuf(200, 0xEE);
  tEFTPCmdBuf oBuf;
  oBuf.pbCmd = vBuf.data();
  oBuf.lCmdBeg = 2;
  oBuf.lCmdEnd = 2;
  oBuf.lCmdSign = 1;
  oBuf.pbBeg = kStx;
  oBuf.pbEnd = kEtx;
  // The frame needs 2 + 14 + 100 + 2 bytes plus one for the check byte, 119 in all. With room for
  // 118 the builder returns zero and writes nothing, as vBuf[0] still holding 0xEE shows.
  oBuf.lCmdMax = 2 + 14 + 100 + 2 + 1 - 1;  // one byte short
  EXPECT_EQ(EFTPMakeCmd(oBuf, &oPD), 0u);
  EXPECT_EQ(vBuf[0], 0xEE);
  oBuf.lCmdMax += 1;
  // Once the check byte has room, the returned length of 118 still leaves that byte out.
  EXPECT_EQ(EFTPMakeCmd(oBuf, &oPD), 2u + 14 + 100 + 2);
}

TEST(EFTPBody, LargestMessageBuildsAndParses) {
  const std::string oBlock(kEFTPMaxData, 'b');
  const std::string oMsg = Build(eEFTPwidForkUni, {{"FK.UNI", oBlock}});
  // The largest message is the 14-byte header plus exactly kEFTPMaxData bytes of data, and it
  // parses back whole.
  ASSERT_EQ(oMsg.size(), kEFTPHeaderLen + kEFTPMaxData);
  SqueezeT oOut;
  ASSERT_TRUE(Parse(oMsg, oOut));
  EXPECT_EQ(Get(oOut, "FK.UNI"), oBlock);
  // One byte more cannot be carried by the length field.
  EXPECT_EQ(Build(eEFTPwidForkUni, {{"FK.UNI", oBlock + "b"}}), "");
}

TEST(EFTPBody, SaleAmountIsPaddedWithZeros) {
  // "1500" is padded with zeros on the left to the amount's twelve digits.
  EXPECT_EQ(Build(eEFTPwidSale, {{"TR.AMT", "1500"}}), Header("10", 12) + "000000001500");
  // A track of 38 characters is not built; of 37 it is.
  EXPECT_EQ(Build(eEFTPwidSale, {{"TR.AMT", "1500"}, {"TR.S.TR2", std::string(kTrack37) + "9"}}),
            "");
  EXPECT_NE(Build(eEFTPwidSale, {{"TR.AMT", "1500"}, {"TR.S.TR2", kTrack37}}), "");
  // Thirteen digits do not fit the amount's twelve.
  EXPECT_EQ(Build(eEFTPwidSale, {{"TR.AMT", "1234567890123"}}), "");
  EXPECT_EQ(Build(eEFTPwidSale, {}), "");  // the amount is required
}

TEST(EFTPBody, NumberInTheTreeGoesOutAsDigits) {
  SqueezeT oIn;
  oIn.PutData("TM.TID", kTid.data(), kTid.size());
  // PutLong stores a number rather than text, and the sale layout still writes it as twelve
  // zero-padded digits.
  oIn.PutLong("TR.AMT", 1500);
  tPadsData oPD;
  oPD.poSTin = &oIn;
  oPD.oPWI = eEFTPwidSale;
  std::string oData;
  ASSERT_TRUE(EFTPMakeData(&oPD, oData));
  EXPECT_EQ(oData, "000000001500");

  // A fixed field without a digits mode takes the digits too, never eight raw bytes.
  std::string oStr;
  // Width 6 pads the number's four digits with zeros, width 0 in the long mode writes them
  // unpadded, and width 3 is too narrow, so the call fails and appends nothing.
  EXPECT_TRUE(EFTPAddP(&oPD, &oStr, abisTRamt, 6, eEFTPppMdef));
  EXPECT_EQ(oStr, "001500");
  oStr.clear();
  EXPECT_TRUE(EFTPAddP(&oPD, &oStr, abisTRamt, 0, eEFTPppMlng));
  EXPECT_EQ(oStr, "1500");
  oStr.clear();
  EXPECT_FALSE(EFTPAddP(&oPD, &oStr, abisTRamt, 3, eEFTPppMdef));
  EXPECT_EQ(oStr, "");
}

TEST(EFTPBody, AddPModes) {
  SqueezeT oIn;
  oIn.PutData("A", "xy", 2);
  oIn.PutData("E", "", 0);
  oIn.PutData("B.C", "v", 1);
  tPadsData oPD;
  oPD.poSTin = &oIn;
  struct Case {
    const char* pcPath;
    tLen lWidth;
    int iMode;
    bool fOk;
    const char* pcOut;
  };
  // Text in the default mode is padded on the right with spaces, and in the digits mode on the
  // left with zeros. A width narrower than the value fails and appends nothing. The variable mode
  // appends ESC after the value. For an empty or missing value, the default mode fails, the opt
  // and optv modes append a lone ESC and the opta mode appends nothing.
  const Case kCases[] = {
      {"A", 0, eEFTPppMdef, true, "xy"},   {"A", 4, eEFTPppMdef, true, "xy  "},
      {"A", 4, eEFTPppMdig, true, "00xy"}, {"A", 2, eEFTPppMdef, true, "xy"},
      {"A", 1, eEFTPppMdef, false, ""},    {"A", 6, eEFTPppMvar, true, "xy" ESC},
      {"A", 1, eEFTPppMvar, false, ""},    {"A", 0, eEFTPppMvar, true, "xy" ESC},
      {"E", 3, eEFTPppMdef, false, ""},    {"E", 3, eEFTPppMopt, true, ESC},
      {"E", 3, eEFTPppMopta, true, ""},    {"Z", 3, eEFTPppMoptv, true, ESC},
      {"Z", 3, eEFTPppMopta, true, ""},    {"Z", 3, eEFTPppMdef, false, ""},
      {"B", 3, eEFTPppMdef, false, ""},  // a branch is no value
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.pcPath) + " " + std::to_string(c.lWidth) + " " +
                 std::to_string(c.iMode));
    std::string oStr;
    EXPECT_EQ(EFTPAddP(&oPD, &oStr, c.pcPath, c.lWidth, c.iMode), c.fOk);
    EXPECT_EQ(oStr, c.pcOut);
  }
  std::string oStr;
  // A null tree holder or a null output string makes the call fail.
  EXPECT_FALSE(EFTPAddP(nullptr, &oStr, "A", 0, 0));
  EXPECT_FALSE(EFTPAddP(&oPD, nullptr, "A", 0, 0));
}

TEST(EFTPBody, ValueWithNulBytesKeepsItsWidth) {
  const std::string oRfn("AB\0CD", 5);
  const std::string oMsg = Build(eEFTPwidVoid, {{"TR.RFN", oRfn}});
  // The value keeps all five bytes, its NUL included, and is padded with seven spaces to the
  // reference's width of twelve.
  EXPECT_EQ(oMsg, Header("19", 12) + oRfn + "       ");
}

TEST(EFTPBody, EscEndedValueThatWouldShiftFieldsIsRefused) {
  // Seven characters where six fit, or an ESC inside: the peer would read the wrong fields.
  EXPECT_EQ(Build(eEFTPwidRespons, With(kResult, {{"TR.ACD", "1234567"}})), "");
  EXPECT_EQ(Build(eEFTPwidRespons, With(kResult, {{"TR.PEX", "41111" ESC "2512"}})), "");
  // Sixty characters are the most a result's message may have; at 61 the build is refused.
  EXPECT_EQ(Build(eEFTPwidRespons, With(kResult, {{"EF.MSG", std::string(61, 'm')}})), "");
  EXPECT_NE(Build(eEFTPwidRespons, With(kResult, {{"EF.MSG", std::string(60, 'm')}})), "");
  // The card type of the class 8 reversal is refused at 17 characters, where ParserBoundaries
  // accepts 16.
  EXPECT_EQ(Build(eEFTPwidClRefRevs, {{"TR.RFN", "REF000000042"},
                                      {"TR.AMT", "1"},
                                      {"TR.ACD", "A1B2C3"},
                                      {"EF.CTP", std::string(17, 'c')}}),
            "");
}

TEST(EFTPBody, TerminalIdMustBeUsable) {
  EXPECT_EQ(Build(eEFTPwidFinDay, {}, ""), "");                // absent
  EXPECT_EQ(Build(eEFTPwidFinDay, {{"TM.TID", ""}}, ""), "");  // empty
  EXPECT_EQ(Build(eEFTPwidFinDay, {}, "12345678901"), "");     // longer than ten
  // "7" is padded with zeros to ten characters, and the empty data gives the length "00".
  EXPECT_EQ(Build(eEFTPwidFinDay, {}, "7"),
            "210000000007"
            "00");
  SqueezeT oIn;
  oIn.PutLong("TM.TID", 7);
  tPadsData oPD;
  oPD.poSTin = &oIn;
  oPD.oPWI = eEFTPwidFinDay;
  tByte mb[64];
  tEFTPCmdBuf oBuf;
  oBuf.pbCmd = mb;
  oBuf.lCmdMax = sizeof mb;
  EXPECT_EQ(EFTPMakeCmd(oBuf, &oPD), 0u);  // a number is no terminal id
  // A null tree holder also builds nothing.
  EXPECT_EQ(EFTPMakeCmd(oBuf, nullptr), 0u);
}

TEST(EFTPBody, WorkIdsWithoutLayout) {
  // These ids have no layout, so their messages neither build nor parse.
  const tEFTPWorkId kIds[] = {eEFTPwidCancel,  eEFTPwidStub,          EFTPWorkIdOf('3', '5'),
                              eEFTPwidRespAck, eEFTPwidOpClass,       eEFTPwidNone,
                              eEFTPwidEmpty,   EFTPWorkIdOf('A', 'A')};
  for (tEFTPWorkId oWId : kIds) {
    SCOPED_TRACE(oWId);
    EXPECT_EQ(Build(oWId, {}), "");
    SqueezeT oOut;
    tEFTPWorkId oGot = eEFTPwidNone;
    const std::string oMsg = Hand(oWId, "");
    EXPECT_FALSE(Parse(oMsg, oOut, &oGot));
    EXPECT_EQ(oGot, EFTPWireId(oWId));  // the header's work id stays
    // "EF.WID" is stored only after a parse has succeeded.
    EXPECT_EQ(Get(oOut, "EF.WID"), kAbsent);
  }
}

TEST(EFTPBody, ParserBoundaries) {
  struct Case {
    const char* pcName;
    tEFTPWorkId oWId;
    std::string oData;
    tEFTPWorkId oWant;  // eEFTPwidNone: the parse fails
  };
  const std::string kRef = "REF000000042", kAmt = "000000001500";
  const std::string k60 = "0" + kAmt +
                          "643"
                          "20240315093000"
                          "000000123456789" +
                          kRef + "00";
  // Each row sits at one edge of a layout's limits. A row may name the id the parser is expected
  // to report instead of the one sent.
  const Case kCases[] = {
      {"reversal, 11 bytes after the amount", eEFTPwidRevSale, kRef + kAmt + "00000000050",
       eEFTPwidNone},
      {"reversal, 12 bytes after the amount", eEFTPwidRevSale, kRef + kAmt + "000000000500",
       eEFTPwidRevSale},
      {"reversal, 13 bytes after the amount", eEFTPwidRevSale, kRef + kAmt + "0000000005000",
       eEFTPwidNone},
      {"reversal, none after the amount", eEFTPwidRevSale, kRef + kAmt, eEFTPwidRevSale},
      {"reversal cut in its amount", eEFTPwidRevSale, kRef + "0000", eEFTPwidNone},
      {"totals of 36 bytes", eEFTPwidRespDay, std::string(36, 't'), eEFTPwidRespDay},
      {"totals of 35 bytes", eEFTPwidRespDay, std::string(35, 't'), eEFTPwidNone},
      {"information 11, 18 bytes", eEFTPwidMsgInfo, "11" + std::string(18, 'i'), eEFTPwidRespInfo},
      {"information 11, 19 bytes", eEFTPwidMsgInfo, "11" + std::string(19, 'i'), eEFTPwidNone},
      {"information 11, none", eEFTPwidMsgInfo, "11", eEFTPwidRespInfo},
      {"information 12, 19 bytes", eEFTPwidMsgInfo, "12" + std::string(19, 'i'), eEFTPwidMsgInfo},
      {"information, one byte", eEFTPwidMsgInfo, "1", eEFTPwidNone},
      {"login answer 1 alone", eEFTPwidLogok, "1", eEFTPwidNone},
      {"login answer 1 and flag", eEFTPwidLogok, "12", eEFTPwidLogok},
      {"login answer 1 and more", eEFTPwidLogok, "123", eEFTPwidNone},
      {"login 1 alone", eEFTPwidLogin, "1", eEFTPwidLogin},
      {"login 1 and more", eEFTPwidLogin, "12", eEFTPwidNone},
      {"login of another type", eEFTPwidLogin, "4", eEFTPwidLogin},
      {"print line without data", eEFTPwidPrLine, "", eEFTPwidNone},
      {"print line flag 1", eEFTPwidPrLine, "1", eEFTPwidPrLast},
      {"break without data", eEFTPwidBrkRes, "", eEFTPwidNone},
      {"break with extra data", eEFTPwidBrkRes, "0xyz", eEFTPwidBrkNow},
      {"data part too short", eEFTPwidDtaRes, "1MV0", eEFTPwidNone},
      {"error answer, one byte", eEFTPwidRubad, "I", eEFTPwidNone},
      {"error answer, no data", eEFTPwidRubad, "", eEFTPwidNone},
      {"sale, no amount", eEFTPwidSale, "", eEFTPwidNone},
      {"sale, 38-byte track", eEFTPwidSale, kAmt + std::string(38, '1'), eEFTPwidNone},
      {"offline, 38-byte track", eEFTPwidOfSl, kAmt + "A1B2C3" + std::string(38, '1'),
       eEFTPwidNone},
      {"reference with trailing bytes", eEFTPwidVoid, kRef + "zz", eEFTPwidVoid},
      {"no-data answer with data", eEFTPwidRfok, "ignored", eEFTPwidRfok},
      {"empty service block", eEFTPwidForkUni, "", eEFTPwidForkUni},
      {"class 8, no card type", eEFTPwidClRefSale, kAmt + "A1B2C3" + kRef, eEFTPwidNone},
      {"class 8, 16-byte card type", eEFTPwidClRefSale,
       kAmt + "A1B2C3" + kRef + std::string(16, 'c'), eEFTPwidClRefSale},
      {"class 8, 17-byte card type", eEFTPwidClRefSale,
       kAmt + "A1B2C3" + kRef + std::string(17, 'c'), eEFTPwidNone},
      {"class 8 reversal, 11-byte second amount", eEFTPwidClRefRevs,
       kRef + kAmt + "A1B2C3" ESC "00000000070", eEFTPwidNone},
      {"class 8 reversal, no ESC", eEFTPwidClRefRevs, kRef + kAmt + "A1B2C3", eEFTPwidNone},
      {"result, lone ESCs", eEFTPwidRespons, k60 + ESC ESC ESC ESC, eEFTPwidRespons},
      {"result, 7-character code", eEFTPwidRespons, k60 + "1234567" ESC ESC ESC ESC, eEFTPwidNone},
      {"result, 6-character code", eEFTPwidRespons, k60 + "123456" ESC ESC ESC ESC,
       eEFTPwidRespons},
      {"result, 25-character card field", eEFTPwidRespons,
       k60 + ESC + std::string(25, '4') + ESC ESC ESC, eEFTPwidRespons},
      {"result, 26-character card field", eEFTPwidRespons,
       k60 + ESC + std::string(26, '4') + ESC ESC ESC, eEFTPwidNone},
      {"result, last ESC missing", eEFTPwidRespons, k60 + ESC ESC ESC, eEFTPwidNone},
      {"result, 60 bytes of additional data", eEFTPwidRespons,
       k60 + ESC ESC ESC ESC + std::string(60, 'r'), eEFTPwidRespLast},
      {"result, 61 bytes of additional data", eEFTPwidRespons,
       k60 + ESC ESC ESC ESC + std::string(61, 'r'), eEFTPwidNone},
      {"result cut in its fixed fields", eEFTPwidRespons, k60.substr(0, 40), eEFTPwidNone},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pcName);
    SqueezeT oOut;
    tEFTPWorkId oGot = eEFTPwidNone;
    const bool fOk = Parse(Hand(c.oWId, c.oData), oOut, &oGot);
    EXPECT_EQ(fOk, c.oWant != eEFTPwidNone);
    // On failure the work id stays the one in the header. On success the data may choose another
    // id: type 11 information comes back as RespInfo, a result with trailing data as RespLast,
    // print flag 1 as PrLast and break flag 0 as BrkNow.
    EXPECT_EQ(oGot, fOk ? c.oWant : c.oWId);
  }
}

TEST(EFTPBody, ResultWithoutCodeStoresNone) {
  const std::string k60 =
      "0000000001500643"
      "20240315093000"
      "000000123456789"
      "REF000000042"
      "00";
  SqueezeT oOut;
  // The card field holds an '=' and the approval code before it is empty.
  ASSERT_TRUE(Parse(Hand(eEFTPwidRespons, k60 + ESC "4111111111111111=2512" ESC ESC ESC), oOut));
  // An empty approval code is not stored at all, while the card field is split at '=' into card
  // number and expiry.
  EXPECT_EQ(Get(oOut, "TR.ACD"), kAbsent);
  EXPECT_EQ(Get(oOut, "TR.PEX"), "4111111111111111=2512");
  EXPECT_EQ(Get(oOut, "TR.S.PAN"), "4111111111111111");
  EXPECT_EQ(Get(oOut, "TR.EDT"), "2512");
}

// A result whose fixed fields were all read before a later field failed is taken as the
// fields read so far; one cut in its fixed fields, or any other message, is not.
TEST(EFTPBody, ResultReadSoFarIsTakenOnlyWithAllItsFixedFields) {
  const std::string k60 =
      "0000000001500643"
      "20240315093000"
      "000000123456789"
      "REF000000042"
      "00";
  struct Case {
    const char* pcName;
    tEFTPWorkId oWId;
    std::string oData;
    bool fTaken;
  };
  const Case kCases[] = {
      {"7-character code", eEFTPwidRespons, k60 + "1234567" ESC ESC ESC ESC, true},
      {"last ESC missing", eEFTPwidRespons, k60 + ESC ESC ESC, true},
      {"cut in its fixed fields", eEFTPwidRespons, k60.substr(0, 40), false},
      {"cut before its code", eEFTPwidRespons, k60.substr(0, k60.size() - 2), false},
      {"error answer of one byte", eEFTPwidRubad, "I", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pcName);
    const std::string oMsg = Hand(c.oWId, c.oData);
    std::vector<tByte> vBuf(oMsg.begin(), oMsg.end());
    tEFTPCmdBuf oBuf;
    oBuf.pbCmd = vBuf.data();
    oBuf.lCmdMax = vBuf.size();
    SqueezeT oOut;
    tPadsData oPD;
    oPD.poSTout = &oOut;
    // The parse fails in every case, so the tree holds no "EF.WID" until EFTPTakeResultReadSoFar
    // accepts what was read.
    ASSERT_FALSE(EFTPParsCmd(oBuf, &oPD, oMsg.size()));
    // Accepted only for a result whose fixed fields all arrived, here with a seven-character
    // approval code or with the last ESC missing. Dropping only the two-character response code,
    // the last fixed field, is already too short.
    EXPECT_EQ(EFTPTakeResultReadSoFar(&oPD), c.fTaken);
    EXPECT_EQ(Get(oOut, "EF.WID"),
              c.fTaken ? "<long:" + std::to_string(eEFTPwidRespons) + ">" : kAbsent);
    if (c.fTaken) {
      EXPECT_EQ(Get(oOut, "EF.RCD"), "00");
    }
  }
  tPadsData oNone;
  // A tPadsData that read nothing and a null pointer are both refused.
  EXPECT_FALSE(EFTPTakeResultReadSoFar(&oNone));
  EXPECT_FALSE(EFTPTakeResultReadSoFar(nullptr));
}

TEST(EFTPBody, CardFieldThatIsNoTrackBecomesTheCardNumber) {
  const std::string k60 =
      "0000000001500643"
      "20240315093000"
      "000000123456789"
      "REF000000042"
      "00";
  SqueezeT oOut;
  // The card field has no '=', so the whole field becomes the card number and no expiry is stored.
  ASSERT_TRUE(Parse(Hand(eEFTPwidRespons, k60 + ESC "4111-1111" ESC ESC ESC), oOut));
  EXPECT_EQ(Get(oOut, "TR.S.PAN"), "4111-1111");
  EXPECT_EQ(Get(oOut, "TR.EDT"), kAbsent);
}

TEST(EFTPBody, ZeroLengthAnswersWhetherAWorkIdIsSet) {
  SqueezeT oOut;
  tPadsData oPD;
  oPD.poSTout = &oOut;
  tEFTPCmdBuf oBuf;  // no buffer at all: nothing may be touched
  // With zero bytes the result only tells whether oPD already carries a work id: false here, true
  // once one is set.
  EXPECT_FALSE(EFTPParsCmd(oBuf, &oPD, 0));
  oPD.oPWI = eEFTPwidRfok;
  EXPECT_TRUE(EFTPParsCmd(oBuf, &oPD, 0));
  EXPECT_EQ(oOut.GetBusySize(), 32u);
  // A null tree holder fails even with zero bytes.
  EXPECT_FALSE(EFTPParsCmd(oBuf, nullptr, 0));
}

// Faults of the bytes that arrive, one test each.

TEST(EFTPParsFault, LengthFieldSaysMoreThanPresent) {
  std::string oMsg = Hand(eEFTPwidRubad, "05Invalid amount");
  // The data "05Invalid amount" is 16 bytes, so the length reads "10"; raising byte 13, its low
  // digit, to '1' claims 17 bytes.
  oMsg[13] = static_cast<char>(oMsg[13] + 1);
  SqueezeT oOut;
  tEFTPWorkId oGot = eEFTPwidNone;
  EXPECT_FALSE(Parse(oMsg, oOut, &oGot));
  EXPECT_EQ(oGot, eEFTPwidRubad);
  EXPECT_EQ(Get(oOut, "TM.TID"), kTid);  // kept from before the failure
}

TEST(EFTPParsFault, LengthFieldSaysLessThanPresent) {
  std::string oMsg = Hand(eEFTPwidRubad, "05Invalid amount");
  oMsg[13] = static_cast<char>(oMsg[13] - 1);
  SqueezeT oOut;
  EXPECT_FALSE(Parse(oMsg, oOut));
  // The error code of the data is not stored when the length disagrees with the bytes.
  EXPECT_EQ(Get(oOut, "EF.ECD"), kAbsent);
}

TEST(EFTPParsFault, LengthFieldWithoutDigits) {
  std::string oMsg = Hand(eEFTPwidFinDay, "");
  // Bytes 12 and 13 hold the two length digits, and 'G' and 'Z' are not hex digits.
  oMsg[12] = 'G';
  oMsg[13] = 'Z';
  SqueezeT oOut;
  EXPECT_FALSE(Parse(oMsg, oOut));
}

TEST(EFTPParsFault, ShorterThanAHeader) {
  const std::string oMsg = Hand(eEFTPwidFinDay, "");
  // Every prefix shorter than the 14-byte header fails, starting from a single byte.
  for (size_t l = 1; l < oMsg.size(); ++l) {
    SqueezeT oOut;
    EXPECT_FALSE(Parse(oMsg.substr(0, l), oOut)) << l;
  }
}

TEST(EFTPParsFault, FrameLongerThanThePortBuffer) {
  const std::string oMsg = Hand(eEFTPwidFinDay, "");
  std::vector<tByte> vBuf(oMsg.begin(), oMsg.end());
  tEFTPCmdBuf oBuf;
  oBuf.pbCmd = vBuf.data();
  oBuf.lCmdMax = vBuf.size();
  SqueezeT oOut;
  tPadsData oPD;
  oPD.poSTout = &oOut;
  // A length beyond lCmdMax is refused even though the bytes it covers are a whole message, while
  // the exact length parses.
  EXPECT_FALSE(EFTPParsCmd(oBuf, &oPD, vBuf.size() + 1));
  EXPECT_TRUE(EFTPParsCmd(oBuf, &oPD, vBuf.size()));
}

TEST(EFTPParsFault, CutAtEveryByte) {
  // Each cut with a length field that still claims the whole data, and each cut whose length
  // field was fixed to match: no read past the cut, and the short forms fail cleanly.
  const std::string oFull = Hand(eEFTPwidRespLast, std::string(kResultData) + "ADDITIONAL");
  for (size_t l = kEFTPHeaderLen; l < oFull.size(); ++l) {
    SqueezeT oOut;
    // The untouched header still claims the full length, so every cut is shorter than it says and
    // must fail.
    EXPECT_FALSE(Parse(oFull.substr(0, l), oOut)) << l;
    SqueezeT oOut2;
    tEFTPWorkId oGot = eEFTPwidNone;
    // The header is made anew with Respons and the cut's true length, so each cut is a well-formed
    // message with shorter data.
    const std::string oCut =
        Hand(eEFTPwidRespons, oFull.substr(kEFTPHeaderLen, l - kEFTPHeaderLen));
    if (Parse(oCut, oOut2, &oGot)) {
      // Only the forms that end after the last ESC are whole messages.
      EXPECT_GE(l, kEFTPHeaderLen + std::strlen(kResultData)) << l;
    }
  }
}

TEST(EFTPParsFault, EveryByteChangedParsesCleanlyOrNotAtAll) {
  // Whatever a changed byte does, a message that parses builds back to the same bytes.
  const std::string oFull = Hand(eEFTPwidRespLast, std::string(kResultData) + "ADDITIONAL");
  // The substitutes include NUL, ESC, the first byte of the frame markers, digits, a letter and
  // 0xFF.
  const tByte kSubst[] = {0x00, 0x1B, 0x10, '0', '1', '9', 'A', 0xFF};
  int iParsed = 0;
  for (size_t i = 0; i < oFull.size(); ++i) {
    for (tByte b : kSubst) {
      std::string oMsg = oFull;
      oMsg[i] = static_cast<char>(b);
      SqueezeT oOut;
      tEFTPWorkId oGot = eEFTPwidNone;
      if (!Parse(oMsg, oOut, &oGot)) continue;
      ++iParsed;
      tPadsData oPD;
      oPD.poSTin = &oOut;
      // The rebuild uses the parsed id, since a changed byte can turn the message into another
      // layout's.
      oPD.oPWI = oGot;
      std::vector<tByte> vBuf(16384);
      tEFTPCmdBuf oBuf;
      oBuf.pbCmd = vBuf.data();
      oBuf.lCmdMax = vBuf.size();
      const tLen l = EFTPMakeCmd(oBuf, &oPD);
      if (i == 12 || i == 13) continue;  // a lower-case length reads the same, builds upper-case
      ASSERT_EQ(std::string(reinterpret_cast<char*>(vBuf.data()), l), oMsg)
          << "byte " << i << " = " << static_cast<int>(b);
    }
  }
  // Guards against a loop in which every change is rejected, which would leave the rebuild check
  // untried.
  EXPECT_GT(iParsed, 0);
}

// The A7 host records: requests byte for byte, responses checked and read, reference numbers,
// the information field and the recognition of messages by length.
#include "proxy/a7/a7msg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxy/a7/a7_testutil.h"
#include "proxy/common/log_capture.h"

namespace {

using a7test::Blanks;
using a7test::Long;
using a7test::Place;
using a7test::Put;
using a7test::Text;

using a7test::kStamp;
// The track sale's expected reference number: stamp digits 4, 075 and 09 (year digit, day of the
// year, hour), then transaction number 1 as six digits, 000001.
const char kRef1[] = "407509000001";

// A sale read from track 2 with a PIN, as the terminal hands it over.
void TrackSale(SqueezeT& t) {
  // Every failure case in BuildFailsWithTheFieldThatCannotBeWritten starts from this tree and
  // changes a single field, so the track sale must on its own build a full record.
  Put(t, "TM.TID", "12345678");
  Put(t, "TM.MID", "MERCHANT0000001");
  t.PutLong("TR.TYP", eTTsale);
  Put(t, "TR.AMT", "000000001500");
  Put(t, "TR.DTT", kStamp);
  t.PutLong("TR.ENM", eEMmag | eEMpin);
  t.PutLong("TR.CND", eTCnone);
  // With a track present, the request writes the track into the 37-wide field at 75 and leaves the
  // 20-wide card number field and the expiry field blank, even though TR.S.PAN and TR.EDT are set.
  Put(t, "TR.S.TR2", "4111111111111111=25121010000012345");
  Put(t, "TR.S.PAN", "4111111111111111");
  Put(t, "TR.EDT", "2512");
  // A PIN block needs TR.PNM beside it; mode 1 is written as the two digits "01" in front of the
  // track.
  Put(t, "TR.PNB", "0123456789ABCDEF");
  t.PutLong("TR.PNM", 1);
}

// A mail order keyed by card number, with everything optional present.
void PanOrder(SqueezeT& t) {
  // No TM.TID and no TR.DTT: the terminal and stamp fields stay blank, and TR.RFN is written as
  // given, so the stamp that would otherwise derive the reference is not needed.
  Put(t, "TM.MID", "MERCHANT0000001");
  t.PutLong("TR.TYP", eTTmorder);
  Put(t, "TR.AMT", "000000000000");
  t.PutLong("TR.ENM", eEMman);
  t.PutLong("TR.CND", eTCmoto);
  Put(t, "TR.S.PAN", "5500000000000004");
  Put(t, "TR.EDT", "2612");
  Put(t, "TR.RFN", "ABC123456789");
  Put(t, "TR.ACD", "654321");
  Put(t, "TR.RAM", "000000000500");
  Put(t, "TR.S.CVV", "123");
  Put(t, "TR.REG", "R");
  Put(t, "3D.XID", "XID-1");
  Put(t, "3D.CAV", "CAV-1");
}

// A7MakeReq returns nullptr on success or the constant naming the field it could not write; its
// arguments are message type, transaction number, optional channel, tree, output and whether to
// prepend the prefix.
TEST(A7Request, TrackSaleWithPrefixIsByteExact) {
  SqueezeT t;
  TrackSale(t);
  std::string out;
  ASSERT_EQ(A7MakeReq(eA7Tauth, 1, nullptr, t, out, true), nullptr);
  // Prefix of 22 bytes: 0x01, terminal id right-aligned in 15, the type byte '0', five blanks. The
  // amount "000000001500" loses its leading zeros to "1500" in a 12-wide field, and kStamp
  // 20240315093000 loses its year to give "0315093000".
  const std::string want = std::string("\x01") + "       12345678" + "0" + Blanks(5) +  // prefix
                           "256 " + Blanks(20) + "000000" + "1500" + Blanks(8) + "0315093000" +
                           "000001" + Blanks(4) + "9010" + Blanks(4) + "00" + "01" +
                           "4111111111111111=25121010000012345" + Blanks(3) + kRef1 + Blanks(6) +
                           Blanks(2) + "12345678" + "MERCHANT0000001" + Blanks(25 + 48 + 16) +
                           "0123456789ABCDEF" + Blanks(120) + "42" + Blanks(8) + Blanks(12) +
                           Blanks(29) + Blanks(4) + Blanks(814) + Blanks(1) + Blanks(67) +
                           Blanks(80) + "KIV1";
  ASSERT_EQ(want.size(), kA7RecPfxLen);
  EXPECT_EQ(out, want);
}

TEST(A7Request, PanOrderWithoutPrefixIsByteExact) {
  SqueezeT t;
  PanOrder(t);
  const long chn = 7;
  std::string out;
  // Channel 7 is written right-aligned as "   7" and transaction number 42 as "000042"; the
  // reversal amount "000000000500" becomes "500" left-aligned in 12.
  ASSERT_EQ(A7MakeReq(eA7Tauth, 42, &chn, t, out, false), nullptr);
  const std::string want = std::string("256 ") + "5500000000000004" + Blanks(4) + "000000" + "0" +
                           Blanks(11) + Blanks(10) + "000042" + "2612" + "0100" + "   7" + "08" +
                           Blanks(2) + Blanks(37) + "ABC123456789" + "654321" + Blanks(2) +
                           Blanks(8) + "MERCHANT0000001" + Blanks(25 + 48 + 16) + Blanks(16) +
                           Blanks(120) + "0900000001" + "500" + Blanks(9) + Blanks(29) + "123 " +
                           Blanks(814) + "R" + Blanks(67) + "XID-1" + Blanks(35) + "CAV-1" +
                           Blanks(35) + "KIV1";
  ASSERT_EQ(want.size(), kA7RecLen);
  EXPECT_EQ(out, want);
}

TEST(A7Request, ReversalTypeIsWrittenInDecimal) {
  SqueezeT t;
  TrackSale(t);
  t.PutLong("TR.TYP", eTTrevsale);
  std::string out;
  ASSERT_EQ(A7MakeReq(eA7Trev, 3, nullptr, t, out, true), nullptr);
  // Byte 16 is the prefix's type byte: 1 leading byte plus the 15-wide terminal field.
  EXPECT_EQ(out.substr(16, 1), "A");  // internal code of the reversal of a sale
  // The message type follows the 22-byte prefix and fills its 4-wide field as "1024", where type
  // 256 leaves a trailing blank.
  EXPECT_EQ(out.substr(22, 4), "1024");
}

TEST(A7Request, TypeWithoutCodeFailsAfterThePrefixWithItsZeroByte) {
  SqueezeT t;
  TrackSale(t);
  t.PutLong("TR.TYP", eTTeod);
  std::string out;
  // A type with no code makes the prefix write a zero byte as its type byte before the build stops
  // at the type.
  EXPECT_EQ(A7MakeReq(eA7Tauth, 1, nullptr, t, out, true), abisTRtyp);
  // The fields built so far stay: the prefix (its type byte a zero byte), type and card field.
  const std::string want = std::string("\x01") + "       12345678" + std::string(1, '\0') +
                           Blanks(5) + "256 " + Blanks(20);
  EXPECT_EQ(out, want);
}

TEST(A7Request, AmountOfZerosOnlyGoesOutAsZero) {
  SqueezeT t;
  TrackSale(t);
  Put(t, "TR.AMT", "000");
  std::string out;
  ASSERT_EQ(A7MakeReq(eA7Tauth, 1, nullptr, t, out, false), nullptr);
  // "000" is stripped like any amount, but one zero is kept so the 12-wide field at 31 is not left
  // blank.
  EXPECT_EQ(out.substr(30, 12), "0" + Blanks(11));
}

TEST(A7Request, NeitherTrackNorCardNumberLeavesBothBlank) {
  SqueezeT t;
  TrackSale(t);
  // Removing the TR.S branch removes both track and card number, so neither source is left for the
  // card fields.
  t.Remove("TR.S");
  std::string out;
  ASSERT_EQ(A7MakeReq(eA7Tauth, 1, nullptr, t, out, false), nullptr);
  EXPECT_EQ(out.substr(4, 20), Blanks(20));
  // Expiry field at 59, width 4, stays blank too, since it is only filled when the card number is
  // used.
  EXPECT_EQ(out.substr(58, 4), Blanks(4));
  EXPECT_EQ(out.substr(74, 37), Blanks(37));
}

TEST(A7Request, MerchantAloneGivesABlankTerminalField) {
  SqueezeT t;
  TrackSale(t);
  t.Remove("TM.TID");
  std::string out;
  ASSERT_EQ(A7MakeReq(eA7Tauth, 1, nullptr, t, out, false), nullptr);
  // The 8-wide terminal field at 132 is blank while the merchant at 140 is written; without a
  // prefix the terminal id is optional, but with one or without a merchant it is not.
  EXPECT_EQ(out.substr(131, 8), Blanks(8));
  EXPECT_EQ(out.substr(139, 15), "MERCHANT0000001");
}

TEST(A7Request, ManualEntryWritesTheCardNotPresentCodes) {
  struct Case {
    long type;
    long mode;
    const char* inf;
  };
  // Each pair of transaction type and entry mode gives a 10-wide information field, left-aligned
  // and blank-filled.
  const Case cases[] = {
      {eTTmorder, eEMman, "0900000001"}, {eTTecomm, eEMman, "0900000007"},
      {eTTsaler, eEMman, "0900000002"},  {eTTsale, eEMman, "49        "},
      {eTTsale, eEMmag, "42        "},   {eTTecomm, eEMchp, "0         "},
  };
  for (const Case& c : cases) {
    SqueezeT t;
    t.PutLong("TR.TYP", c.type);
    t.PutLong("TR.ENM", c.mode);
    std::string inf;
    EXPECT_EQ(A7MakeInfFld(t, inf), nullptr);
    EXPECT_EQ(inf, c.inf) << c.type << " " << c.mode;
  }
  SqueezeT none;
  std::string inf = "x";
  // An empty tree still gives ten blanks, and the result replaces the earlier "x" rather than
  // being appended to it.
  A7MakeInfFld(none, inf);
  EXPECT_EQ(inf, Blanks(10));
}

// Each case changes the track sale so that the build fails with the field named.
TEST(A7Request, BuildFailsWithTheFieldThatCannotBeWritten) {
  // trn is passed as the transaction number, so the seven-digit case can fail without any change
  // to the tree.
  struct Case {
    const char* name;
    void (*change)(SqueezeT&);
    bool prefix;
    long trn;
    tABIS want;
  };
  const Case cases[] = {
      {"terminal id of 9 characters with prefix",
       [](SqueezeT& t) { Put(t, "TM.TID", "123456789"); }, true, 1, abisTMtid},
      {"no terminal id with prefix", [](SqueezeT& t) { t.Remove("TM.TID"); }, true, 1, abisTMtid},
      {"neither terminal nor merchant",
       [](SqueezeT& t) {
         t.Remove("TM.TID");
         t.Remove("TM.MID");
       },
       false, 1, abisTMtid},
      {"merchant id of 16 characters",
       [](SqueezeT& t) { Put(t, "TM.MID", "MERCHANT00000001"); }, false, 1, abisTMmid},
      {"type as text", [](SqueezeT& t) { Put(t, "TR.TYP", "257"); }, false, 1, abisTRtyp},
      {"no amount", [](SqueezeT& t) { t.Remove("TR.AMT"); }, false, 1, abisTRamt},
      {"amount of 13 digits", [](SqueezeT& t) { Put(t, "TR.AMT", "1234567890123"); }, false, 1,
       abisTRamt},
      {"stamp of 13 characters", [](SqueezeT& t) { Put(t, "TR.DTT", "2024031509300"); }, false,
       1, abisTRdtt},
      {"stamp as a long", [](SqueezeT& t) { t.PutLong("TR.DTT", 1); }, false, 1, abisTRdtt},
      {"transaction number of seven digits", [](SqueezeT&) {}, false, 1234567, abisA7trn},
      {"entry mode without code", [](SqueezeT& t) { t.PutLong("TR.ENM", eEMchp); }, false, 1,
       abisTRenm},
      {"condition without code", [](SqueezeT& t) { t.PutLong("TR.CND", 9); }, false, 1,
       abisTRcnd},
      {"PIN block without PIN mode", [](SqueezeT& t) { t.Remove("TR.PNM"); }, false, 1,
       abisTRpnm},
      {"PIN mode of three digits", [](SqueezeT& t) { t.PutLong("TR.PNM", 100); }, false, 1,
       abisTRpnm},
      {"negative PIN mode", [](SqueezeT& t) { t.PutLong("TR.PNM", -1); }, false, 1, abisTRpnm},
      {"track of 38 characters",
       [](SqueezeT& t) { Put(t, "TR.S.TR2", "4111111111111111=251210100000123456789"); }, false,
       1, abisTRtr2},
      {"card number chosen without expiry",
       [](SqueezeT& t) {
         t.Remove("TR.S.TR2");
         t.Remove("TR.EDT");
       },
       false, 1, abisTRedt},
      {"reference of 13 characters", [](SqueezeT& t) { Put(t, "TR.RFN", "1234567890123"); },
       false, 1, abisTRrfn},
      {"no reference and no stamp", [](SqueezeT& t) { t.Remove("TR.DTT"); }, false, 1,
       abisTRdtt},
      {"approval code as a long", [](SqueezeT& t) { t.PutLong("TR.ACD", 1); }, false, 1,
       abisTRacd},
      {"reversal amount as a long", [](SqueezeT& t) { t.PutLong("TR.RAM", 1); }, false, 1,
       abisTRram},
      {"CVV of 5 characters", [](SqueezeT& t) { Put(t, "TR.S.CVV", "12345"); }, false, 1,
       abisTRcvv},
      {"region of 2 characters", [](SqueezeT& t) { Put(t, "TR.REG", "RR"); }, false, 1,
       abisTRreg},
      {"3-D Secure id as a long", [](SqueezeT& t) { t.PutLong("3D.XID", 1); }, false, 1,
       abis3Dxid},
      {"3-D Secure value of 41 characters",
       [](SqueezeT& t) { Put(t, "3D.CAV", std::string(41, 'C')); }, false, 1, abis3Dcav},
  };
  for (const Case& c : cases) {
    SqueezeT t;
    TrackSale(t);
    c.change(t);
    std::string out;
    // A7MakeReq on a fresh out for each case, so a partial record from one case cannot leak into
    // the next.
    const char* got = A7MakeReq(eA7Tauth, c.trn, nullptr, t, out, c.prefix);
    // gtest compares two const char* by address, so the call must return the very abis constant,
    // not just a string equal to it.
    EXPECT_EQ(got, c.want) << c.name << ": " << (got != nullptr ? got : "none");
    // On failure the record is cut off where the build stopped, so it is always shorter than a
    // full one.
    EXPECT_LT(out.size(), c.prefix ? kA7RecPfxLen : kA7RecLen) << c.name;
  }
}

TEST(A7RefNum, IsStampDigitsAndSixDigitNumber) {
  SqueezeT t;
  Put(t, "TR.DTT", kStamp);
  std::string s;
  ASSERT_EQ(A7MakeRefNum(t, s, 1), nullptr);
  EXPECT_EQ(s, kRef1);
  s.clear();
  // Transaction number 9999 is zero-padded to six digits after the same six stamp digits.
  ASSERT_EQ(A7MakeRefNum(t, s, 9999), nullptr);
  EXPECT_EQ(s, "407509009999");
  Put(t, "TR.DTT", "20231231235959");
  s.clear();
  // For 20231231235959: year digit 3, day 365 (2023 is not a leap year), hour 23, then 123456.
  ASSERT_EQ(A7MakeRefNum(t, s, 123456), nullptr);
  EXPECT_EQ(s, "336523123456");
}

TEST(A7RefNum, FailsWithTheStampField) {
  SqueezeT t;
  std::string s;
  EXPECT_EQ(A7MakeRefNum(t, s, 1), abisTRdtt);  // no stamp
  Put(t, "TR.DTT", "2024031509300");
  s.clear();
  EXPECT_EQ(A7MakeRefNum(t, s, 1), abisTRdtt);  // 13 characters
  Put(t, "TR.DTT", "2024AB15093000");
  s.clear();
  EXPECT_EQ(A7MakeRefNum(t, s, 1), abisTRdtt);  // not a date
  Put(t, "TR.DTT", kStamp);
  s.clear();
  // 1234567 needs seven digits and the number has six, so this also fails with the stamp field.
  EXPECT_EQ(A7MakeRefNum(t, s, 1234567), abisTRdtt);  // seven digits do not fit
  s = "x";
  // A7MakeRefNum appends to s and refuses a non-empty s, which is why every earlier call clears s
  // first.
  EXPECT_EQ(A7MakeRefNum(t, s, 1), abisTRdtt);  // appended to a text that was not empty
}

TEST(A7Detect, KindFollowsFromTheLength) {
  std::string m(2000, ' ');
  tA7MsgType k = eA7MTwait;
  // Only the length decides the kind: 1400 is a bare response, 1422 one with the 22-byte prefix,
  // 44 a service message.
  EXPECT_TRUE(A7DetectMsg(m.data(), 1400, &k));
  EXPECT_EQ(k, eA7MTres);
  EXPECT_TRUE(A7DetectMsg(m.data(), 1422, &k));
  EXPECT_EQ(k, eA7MTresPfx);
  EXPECT_TRUE(A7DetectMsg(m.data(), 44, &k));
  EXPECT_EQ(k, eA7MTservice);
  // In a 44-byte message a 0x01 at byte 16 turns the service kind into the wait kind.
  m[16] = '\x01';
  EXPECT_TRUE(A7DetectMsg(m.data(), 44, &k));
  EXPECT_EQ(k, eA7MTwait);
  // Every other length, one above or below each known size, returns false and resets the kind to
  // eA7MTnone.
  for (size_t n : {0u, 43u, 45u, 1399u, 1401u, 1421u, 1423u}) {
    EXPECT_FALSE(A7DetectMsg(m.data(), n, &k)) << n;
    EXPECT_EQ(k, eA7MTnone);
  }
  EXPECT_FALSE(A7DetectMsg(nullptr, 44, &k));
  // A null kind pointer is allowed; only a null buffer makes detection fail.
  EXPECT_TRUE(A7DetectMsg(m.data(), 44, nullptr));
}

TEST(A7Detect, BareResponseBeginsWithAResponseType) {
  struct {
    std::string head;
    bool bare;
  } const cases[] = {{"272 ", true},  {"1040", true},  {"272", false}, {"256 ", false},
                     {" 272", false}, {"+272", false}, {"\x01   ", false}, {"1024", false}};
  for (const auto& c : cases) {
    const std::string m = c.head + std::string(10, ' ');
    // Heads shorter than four bytes are passed with their own length, so "272" alone is too short.
    // The response types 272 and 1040 are accepted; request types, leading blanks, signs and the
    // 0x01 prefix byte are not.
    EXPECT_EQ(A7IsBareResponse(m.data(), c.head.size() < 4 ? c.head.size() : m.size()), c.bare)
        << "'" << c.head << "'";
  }
  EXPECT_FALSE(A7IsBareResponse(nullptr, 1400));
}

TEST(A7Fields, PositionsAreKnownOnlyForTheResponseTable) {
  int pos = -1;
  // For a field in the response table the call returns its width and sets pos to its 1-based
  // start; the response code is 2 wide at 130, as Response places it.
  EXPECT_EQ(A7GetFPos(abisA7rcd, &pos), 2);
  EXPECT_EQ(pos, 130);
  EXPECT_EQ(A7GetFPos(abisTRaam, &pos), 120);
  EXPECT_EQ(pos, 260);
  // A field outside the table, here the PIN block, gives width 0 and sets pos to 0.
  EXPECT_EQ(A7GetFPos(abisTRpnb, &pos), 0);
  EXPECT_EQ(pos, 0);
  // The same text in another place is not the constant.
  static const char kOtherRcd[] = "A7.RCD";
  // Lookup compares the pointer, not the text, so an equal string in another array is unknown.
  EXPECT_EQ(A7GetFPos(kOtherRcd, nullptr), 0);
}

TEST(A7Fields, FieldIsCutAndLoggedWithTheCardNumberMasked) {
  kiv_test::LogCapture log;
  std::string rec = Blanks(100);
  Place(rec, 5, 20, "4111111111111111");
  std::string v;
  A7GetField(abisTRpan, rec, v);
  EXPECT_EQ(v, "4111111111111111");
  // The reference starts at 112, beyond the 100-byte record, so the value is empty and logged with
  // length 0.
  A7GetField(abisTRrfn, rec, v);  // position beyond the end
  EXPECT_EQ(v, "");
  const std::string text = log.Text();
  EXPECT_NE(text.find("[VeltaM] A7GetField [TR.S.PAN] - present [dL:16] '************1111'"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[VeltaM] A7GetField [TR.RFN] - present [dL:0]"), std::string::npos);
  // The full card number must not appear anywhere in the log; only its last four digits are shown.
  EXPECT_EQ(text.find("4111111111111111"), std::string::npos);
}

// ---------------------------------------------------------------------------- responses

// A valid response to an authorisation of type 256, number 1, built from the request tree's
// stamp.
std::string Response(bool prefix, const std::string& rcd = "00", const std::string& cur = "RUB",
                     const std::string& ctp = "VI") {
  // Fields are placed where A7GetFPos reports them, for example the response code at 130 with
  // width 2.
  std::string rec = Blanks(kA7RecLen);
  Place(rec, 1, 4, "272");
  Place(rec, 5, 20, "4111111111111111");
  Place(rec, 31, 12, "1500");
  Place(rec, 53, 6, "000001");
  Place(rec, 59, 4, "2512");
  // Channel 3, right-aligned, is the value ChannelNumberIsCheckedWhenGiven accepts.
  Place(rec, 67, 4, "   3");
  // kRef1 is the reference the parser derives from the request's stamp and transaction number 1.
  Place(rec, 112, 12, kRef1);
  Place(rec, 124, 6, "A1B2C3");
  Place(rec, 130, 2, rcd);
  Place(rec, 140, 15, "MERCHANT0000001");
  Place(rec, 155, 25, "ARC");
  Place(rec, 180, 48, "R48 DATA");
  Place(rec, 228, 16, "APPROVED");
  Place(rec, 260, 120, "AAM");
  if (!prefix) return rec;
  // The response prefix has currency at bytes 17 to 19 and card type at 20 to 21 where the request
  // prefix has five blanks.
  return std::string("\x01") + "       12345678" + "0" + cur.substr(0, 3) + ctp.substr(0, 2) + rec;
}

class A7Response : public ::testing::Test {
 protected:
  A7Response() { Put(req, "TR.DTT", kStamp); }
  const char* Parse(const std::string& res, bool prefix, tA7Type type = eA7Tauth, long trn = 1,
                    const long* chn = nullptr) {
    // code gets a marker value before each parse, so a value left from an earlier parse cannot
    // pass as this one's.
    code = 0xDEADBEEF;
    return A7ParsRes(type, trn, chn, req, res, out, &code, prefix);
  }
  SqueezeT req;
  SqueezeT out;
  tA7Res code = 0;
};

TEST_F(A7Response, ApprovalIsReadIntoTheResultTree) {
  ASSERT_EQ(Parse(Response(true), true), nullptr);
  // "00" packs into 0x303000: the two character codes 0x30 0x30, then the code's value 0 in the
  // low byte.
  EXPECT_EQ(code, 0x303000u);
  EXPECT_EQ(Long(out, "A7.RCD"), 0x303000);
  EXPECT_EQ(Text(out, "A7.CTP"), "VI");
  // Currency "RUB" from the prefix is stored as its ISO 4217 numeric code.
  EXPECT_EQ(Text(out, "TR.CCD"), "643");
  EXPECT_EQ(Text(out, "TR.RFN"), kRef1);
  EXPECT_EQ(Text(out, "TR.ACD"), "A1B2C3");
  EXPECT_EQ(Text(out, "A7.R48"), "R48 DATA");
  EXPECT_EQ(Text(out, "A7.MSG"), "APPROVED");
  EXPECT_EQ(Text(out, "TR.AAM"), "AAM");
  EXPECT_EQ(Text(out, "TM.MID"), "MERCHANT0000001");
  EXPECT_EQ(Text(out, "TR.S.PAN"), "4111111111111111");
  EXPECT_EQ(Text(out, "TR.EDT"), "2512");
  EXPECT_EQ(Text(out, "TR.AMT"), "1500");
  EXPECT_EQ(Text(out, "A7.ARC"), "<none>");  // read, never stored
  EXPECT_EQ(Text(out, "TR.PEX"), "<none>");  // only for "LT" cards
}

TEST_F(A7Response, WithoutPrefixNoCardTypeOrCurrencyIsStored) {
  ASSERT_EQ(Parse(Response(false), false), nullptr);
  // Card type and currency come only from the prefix, so a bare response leaves both absent.
  EXPECT_EQ(Text(out, "A7.CTP"), "<none>");
  EXPECT_EQ(Text(out, "TR.CCD"), "<none>");
  EXPECT_EQ(Long(out, "A7.RCD"), 0x303000);
}

// Response codes and what their packed form and low byte say.
TEST_F(A7Response, ResponseCodeIsPacked) {
  struct Case {
    const char* rcd;
    tA7Res want;
  };
  const Case cases[] = {
      {"00", 0x303000}, {"05", 0x303505}, {"99", 0x393963}, {"AB", 0x4142FF},
      {"  ", 0xFF},     {"+0", 0x2B30FF}, {"-0", 0x2D30FF}, {" 0", 0x2030FF},
      {"+5", 0x2B35FF}, {"5A", 0x3541FF},
      // One digit and a blank: the field read as a decimal number.
      {"0 ", 0x3000},   {"5 ", 0x3505},   {"9 ", 0x3909},
  };
  for (const Case& c : cases) {
    out.Clear();
    ASSERT_EQ(Parse(Response(true, c.rcd), true), nullptr) << c.rcd;
    EXPECT_EQ(code, c.want) << "'" << c.rcd << "'";
    EXPECT_EQ(Long(out, "A7.RCD"), static_cast<long>(c.want)) << c.rcd;
  }
}

// A signed zero gets 0xFF in the low byte, so code & 0xFF is not zero and it does not count as an
// approval.
TEST_F(A7Response, SignedZeroCodeIsNoApproval) {
  for (const char* rcd : {"+0", "-0"}) {
    ASSERT_EQ(Parse(Response(true, rcd), true), nullptr);
    EXPECT_NE(code & 0xFF, 0u) << rcd;
  }
}

TEST_F(A7Response, CurrencyOtherThanRoublesIsStoredAsZeros) {
  ASSERT_EQ(Parse(Response(true, "00", "USD"), true), nullptr);
  EXPECT_EQ(Text(out, "TR.CCD"), "000");
}

TEST_F(A7Response, LoyaltyCardStoresCardNumberAndExpiry) {
  ASSERT_EQ(Parse(Response(true, "00", "RUB", "LT"), true), nullptr);
  EXPECT_EQ(Text(out, "TR.PEX"), "4111111111111111=2512");
}

TEST_F(A7Response, WrongLengthIsRefused) {
  // A bare response must be exactly kA7RecLen long; each near miss and zero are refused by length.
  for (size_t n : {1401u, 1399u, 1421u, 0u}) {
    std::string r = Response(false);
    r.resize(n, ' ');
    EXPECT_EQ(Parse(r, false), abisERlen) << n;
  }
  // A prefixed record read as bare, or a bare one read as prefixed, fails the length check too.
  EXPECT_EQ(Parse(Response(true), false), abisERlen);
  EXPECT_EQ(Parse(Response(false), true), abisERlen);
  // Length is checked before anything is stored, so even the card type stays absent.
  EXPECT_EQ(Text(out, "A7.CTP"), "<none>");
}

TEST_F(A7Response, TypeMustAnswerTheRequest) {
  // 272 answers an authorisation; a reversal expects a different response type, so the same record
  // fails on type.
  EXPECT_EQ(Parse(Response(false), false, eA7Trev), abisA7type);
}

// Each case spoils one field of a valid response; the check fails with that field and keeps
// what was stored before it.
TEST_F(A7Response, CheckFailsOnTheFirstWrongField) {
  struct Case {
    const char* name;
    size_t pos, width;
    std::string value;
    tABIS want;
  };
  const Case cases[] = {
      {"type 1040 to 256", 1, 4, "1040", abisA7type},
      {"type as letters", 1, 4, "ABCD", abisA7type},
      {"number one more", 53, 6, "000002", abisA7trn},
      {"number blank", 53, 6, "", abisA7trn},
      {"number with a zero byte", 53, 6, std::string("00000") + '\0', abisA7trn},
      {"number signed", 53, 6, "-00001", abisA7trn},
      {"reference of another day", 112, 12, "407409000001", abisTRrfn},
      {"reference blank", 112, 12, "", abisTRrfn},
  };
  for (const Case& c : cases) {
    out.Clear();
    std::string r = Response(true);
    // Positions given for the bare record are shifted by kA7PfxLen because this response carries
    // the prefix.
    Place(r, kA7PfxLen + c.pos, c.width, c.value);
    EXPECT_EQ(Parse(r, true), c.want) << c.name;
    // Card type from the prefix is stored before the checks, while the response code is stored
    // only after they all pass.
    EXPECT_EQ(Text(out, "A7.CTP"), "VI") << c.name;
    EXPECT_EQ(Long(out, "A7.RCD"), -999) << c.name;
  }
}

TEST_F(A7Response, ReferenceOfTheRequestTreeDoesNotReplaceTheComputedOne) {
  // TR.RFN in the request tree is ignored when checking; the expected reference is always the one
  // computed from the stamp and number.
  Put(req, "TR.RFN", "ABC123456789");
  std::string r = Response(false);
  Place(r, 112, 12, "ABC123456789");
  EXPECT_EQ(Parse(r, false), abisTRrfn);
  EXPECT_EQ(Parse(Response(false), false), nullptr);
}

TEST_F(A7Response, RequestWithoutStampCannotBeChecked) {
  req.Remove("TR.DTT");
  // Without a stamp there is no reference to compare with, so the check fails on the stamp field.
  EXPECT_EQ(Parse(Response(true), true), abisTRdtt);
}

TEST_F(A7Response, ChannelNumberIsCheckedWhenGiven) {
  const long three = 3, four = 4;
  // The response carries channel 3: a pointer to 3 passes, a pointer to 4 fails; with a null
  // pointer the channel is not checked.
  EXPECT_EQ(Parse(Response(false), false, eA7Tauth, 1, &three), nullptr);
  EXPECT_EQ(Parse(Response(false), false, eA7Tauth, 1, &four), abisA7chn);
}

TEST_F(A7Response, EmptyApprovalCodeIsStoredEmpty) {
  std::string r = Response(false);
  Place(r, 124, 6, "");
  Place(r, 228, 16, "");
  ASSERT_EQ(Parse(r, false), nullptr);
  // A blank approval code is stored as an empty string, while a blank message is not stored at
  // all.
  EXPECT_EQ(Text(out, "TR.ACD"), "");
  EXPECT_EQ(Text(out, "A7.MSG"), "<none>");
}

}  // namespace

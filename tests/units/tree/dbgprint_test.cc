// The debug walks: the lines they write, and that card data never appears in them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "units/tree/squeezet.h"

namespace {

// Catches the debug lines instead of logging them.
class Captured : public SqueezeT {
 public:
  // Every line a walk passes to DbgWrite, in order; All joins them, each ending in a newline, so
  // whole outputs can be compared.
  std::vector<std::string> lines;

 protected:
  void DbgWrite(const std::string& line) override { lines.push_back(line); }
};

const char kPan[] = "4111111111111111";
const char kTrack2[] = "4111111111111111=25121010000012345678";
// Card-like values; sizeof minus one leaves out each terminating null.
const char kPex[] = "4111111111111111=2512";

void FillCardTree(Captured& t) {
  t.PutData("TR.AMT", "100", 3);
  t.PutData("TR.S.PAN", kPan, sizeof kPan - 1);
  t.PutData("TR.S.TR2", kTrack2, sizeof kTrack2 - 1);
  t.PutData("TR.S.CVV", "123", 3);
  t.PutData("TR.PEX", kPex, sizeof kPex - 1);
  t.PutData("TR.PNB", "0123456789ABCDEF", 16);
}

std::string All(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

}  // namespace

// Each expected line has one leading space per depth, then the tag and value. Text data prints as
// is and a long in decimal; a branch shows as <node> with its children indented. Binary,
// zero-length, eDTshort and unknown types each show as a marker. The expected order is A first,
// then the other entries newest first.
TEST(DebugPrint, LinesByType) {
  Captured t;
  t.PutData("A", "text", 4);
  t.PutData("B", "\x01\x02", 2);
  t.PutLong("C", -42);
  t.PutData("D", "", 0);
  t.PutDataEx("E", "\x01\x00", 2, eDTshort);
  t.PutDataEx("F", "x", 1, static_cast<tDataType>(99));
  t.PutData("G.H", "deep", 4);
  // Starting from SQNull with an empty prefix and no target, eTWdbgpr walks the whole tree into
  // DbgWrite.
  t.Copy(SQNull, "", nullptr, eTWdbgpr);
  EXPECT_EQ(All(t.lines),
            " A : text\n"
            " G : <node>\n"
            "  H : deep\n"
            " F : <error>\n"
            " E : <short>\n"
            " D : <empty>\n"
            " C : -42\n"
            " B : <binary>\n");
}

TEST(DebugPrint, CardDataIsMasked) {
  Captured t;
  FillCardTree(t);
  t.Copy(SQNull, "", nullptr, eTWdbgpr);
  const std::string out = All(t.lines);
  EXPECT_NE(out.find("  AMT : 100\n"), std::string::npos) << out;
  EXPECT_NE(out.find("   PAN : ************1111\n"), std::string::npos) << out;
  // Track 2 keeps the last four PAN digits before the separator and stars all 20 characters after
  // it; the TR.PEX value follows the same rule with its four characters.
  EXPECT_NE(out.find("   TR2 : ************1111=" + std::string(20, '*') + "\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("   CVV : ***\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  PEX : ************1111=****\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  PNB : ****************\n"), std::string::npos) << out;
  // No fragment of the PAN, the expiry, the track tail, the TR.PNB value or the CVV may appear
  // anywhere in the output.
  for (const char* secret : {"411111", "2512", "123456", "0123", "CDEF", "CVV : 1"}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret << "\n" << out;
  }
}

TEST(DebugPrint, MaskingHoldsWhenTheWalkStartsInsideTheBranch) {
  Captured t;
  FillCardTree(t);
  t.Copy(t.Find("TR.S.PAN"), "", nullptr, eTWdbgpr);
  const std::string out = All(t.lines);
  EXPECT_FALSE(out.empty());
  EXPECT_EQ(out.find("411111"), std::string::npos) << out;
  // The CVV value must not appear in clear either, even though the walk began at the PAN.
  EXPECT_EQ(out.find("123\n"), std::string::npos) << out;
}

TEST(DebugPrint, OddCardValuesAreMaskedWhole) {
  Captured t;
  t.PutData("TR.S.TR2", ";4111111111111111=2512?", 23);  // sentinel form: no "=" masking rule
  t.PutData("TR.S.PAN", "4111", 4);                      // too short to keep four
  t.PutLong("TR.S.X", 4111111111111111L);
  t.PutData("TR.S", "x", 1);
  t.PutData("TR.S.PAN", "4111", 4);
  t.Copy(SQNull, "", nullptr, eTWdbgpr);
  const std::string out = All(t.lines);
  EXPECT_EQ(out.find("4111"), std::string::npos) << out;
  // The data of TR.S itself must not print in clear either.
  EXPECT_EQ(out.find(" S : x"), std::string::npos) << out;
}

// eTWdbgexp writes one line per top-level entry, with branches as Tmp=tag{...} and values as
// Tag=tag<DATA>, so no value reaches the output, the PAN included.
TEST(DebugPrint, ExportTexts) {
  Captured t;
  t.PutData("TR.AMT", "100", 3);
  t.PutData("TR.S.PAN", kPan, sizeof kPan - 1);
  t.PutData("TM", "id", 2);
  t.Copy(SQNull, "", nullptr, eTWdbgexp);
  EXPECT_EQ(All(t.lines), "Tmp=TR{Tag=AMT<DATA>Tmp=S{Tag=PAN<DATA>}}\nTag=TM<DATA>\n");
}

TEST(DebugPrint, DbgPrWritesNothing) {
  Captured t;
  FillCardTree(t);
  t.DbgPr(SQNull);
  t.DbgPr(t.Find("TR"));
  EXPECT_TRUE(t.lines.empty());
}

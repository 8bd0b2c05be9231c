// Report slips: report text in, exact lines out, in both forms and inside a report template.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "proxy/common/log_capture.h"
#include "proxy/common/test_files.h"
#include "proxy/slip/ep_chq.h"

namespace {

using kiv_test::TempDir;
using kiv_test::WriteFile;

typedef std::vector<std::string> Lines;

// Each text ends in "|#": filling drops a message text's last character, so the lines end
// in "|".
const char kMessages[] =
    "[RUS]\n"
    "TT01=SALE\n"
    "CTVISA=Visa Card\n"
    "CHQR_Begin=BEGIN|#\n"
    "CHQR_Space=-|#\n"
    "CHQR_Title=T \\xEE05    |#\n"
    "CHQR_TypeO=O \\xEE01  \\xEE03|#\n"
    "CHQR_Itogo=I \\xEE03|#\n"
    "CHQR_Summa=S \\xEE01|#\n"
    "CHQR_InfoC=C \\xEE03 \\xEE04|#\n"
    "CHQR_FullH=H \\xEE10    |#\n"
    "CHQR_FullB=B \\x11                \\x13|#\n"
    "CHQR_FullF=F \\x24        \\xEE17|#\n";

class Report : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(tmp / "cheque.msg", kMessages);
    ASSERT_TRUE(chq.LoadB(tmp.Path().c_str()));
  }
  // A null rep leaves the tree without EF.REP. PrepReport builds the lines, and Report() hands
  // them back as a vector.
  Lines Build(const char* rep) {
    SqueezeT t;
    if (rep != nullptr) t.PutData("EF.REP", rep, std::strlen(rep));
    EXPECT_TRUE(chq.PrepReport(t, EP_Chq::eFmtStd, EP_Chq::eStsSig));
    return chq.Report();
  }
  // The template goes into RT.D as the eTypeReport slip; its \x70 line is the place where the
  // report lines come out.
  Lines Slip(const std::string& tmpl, SqueezeT& t) {
    WriteFile(tmp / "RT.D", tmpl);
    EXPECT_TRUE(chq.LoadT(tmp.Path().c_str(), EP_Chq::eTypeReport));
    Lines out;
    tString l;
    while (chq.GetNextLine(l, t, EP_Chq::eTypeReport, EP_Chq::eFmtStd, EP_Chq::eStsSig) &&
           out.size() < 100)
      out.push_back(l);
    return out;
  }

  TempDir tmp;
  EP_Chq chq;
};

// Any report text with no complete item ends as this list: the header, two separators, a zero sum
// and zero counts.
const Lines kZeroList = {"BEGIN|", "-|", "-|", "S   0.00|", "C 000    000   |"};

TEST_F(Report, WithoutReportTextAListOfZeroTotals) { EXPECT_EQ(Build(nullptr), kZeroList); }

// Items end with ";", and their fields are NAME=value pairs that end with ",". The first item
// gives the full H, B and F lines, and its AA of "000000010000" prints as "100.00". The second
// item gives the sum, and its CE=1 prints as "001".
TEST_F(Report, FullReportOfOneTransactionAndItsTotal) {
  const Lines want = {"-|",
                      "H Visa Card |",
                      "B ************1111    (D) |",
                      "F 12/12/2026  100.00|",
                      "-|",
                      "-|",
                      "S 100.00|",
                      "C 001          |"};
  EXPECT_EQ(Build("CT=VISA,AA=000000010000,TR=000000001234,CM=D,TU=261212153000,"
                  "CN=************1111,;AA=000000010000,CE=1,;"),
            want);
}

// The report text is logged with each card number masked to its last four digits, and the rest of
// the text unchanged.
TEST_F(Report, LoggedReportTextShowsNoCardNumber) {
  kiv_test::LogCapture log;
  Build("CT=LT,AA=100,CN=5500000000000004,CM=D,;CT=VI,AA=200,CN=4111111111111111;");
  const std::string text = log.Text();
  EXPECT_EQ(text.find("5500000000000004"), std::string::npos) << text;
  EXPECT_EQ(text.find("4111111111111111"), std::string::npos) << text;
  EXPECT_NE(text.find("CT=LT,AA=100,CN=************0004,CM=D,;CT=VI,AA=200,CN=************1111;"),
            std::string::npos)
      << text;
}

// A second item with the same CT does not repeat the T title; each item still gets its own O and C
// lines, and NA 100 prints as "1.00".
TEST_F(Report, ListPrintsTheTitleOnceForOneCardType) {
  const Lines want = {"BEGIN|",           "-|",
                      "T SALE      |",    "O   1.00  001   |",
                      "C 001    000   |", "O   2.00  002   |",
                      "C 002    000   |"};
  EXPECT_EQ(Build("TC=0,CT=VISA,NA=100,NC=1,;TC=0,CT=VISA,NA=200,NC=2,;"), want);
}

TEST_F(Report, ListTotalsByCardTypeWithoutTypeCodes) {
  const Lines want = {"BEGIN|", "-|",        "I 003   |",       "C 003    000   |",
                      "-|",     "I 004   |", "C 004    000   |"};
  EXPECT_EQ(Build("CT=VISA,NA=5,NC=3,;CT=MC,NA=7,NC=4,;"), want);
}

// "NC=5" has no "," after it, so its value is lost and the count prints as 000. NA=100 still gives
// "1.00".
TEST_F(Report, FieldWithoutACommaLosesItsValue) {
  const Lines want = {"BEGIN|", "-|", "-|", "S   1.00|", "C 000    000   |"};
  EXPECT_EQ(Build("NA=100,NC=5;"), want);
}

TEST_F(Report, TextWithoutAnItemEndGivesOnlyTheHeader) {
  EXPECT_EQ(Build("NA=100,NC=5,"), Lines{"BEGIN|"});
}

TEST_F(Report, EmptyReportTextBuildsNothing) {
  SqueezeT t;
  t.PutData("EF.REP", "", 0);
  EXPECT_FALSE(chq.PrepReport(t, EP_Chq::eFmtStd, EP_Chq::eStsSig));
  EXPECT_TRUE(chq.Report().empty());
}

// Leading blanks are trimmed from a value. NC and VC are padded to three digits, and give "000"
// when absent. Other names give "" when absent or when the value has no ",". "XAA=5" matches AA,
// so the first match anywhere in the text wins.
TEST(ReportField, ValuesOfOneItem) {
  const struct {
    const char* item;
    const char* name;
    const char* want;
  } cases[] = {
      {"AA=100,TR=5,", "AA", "100"}, {"AA=  100,", "AA", "100"},  {"NC=7,", "NC", "007"},
      {"NC=,", "NC", "000"},         {"VC=12,", "VC", "012"},     {"CE=1234,", "CE", "1234"},
      {"TU=123", "TU", ""},          {"AA=1,", "TR", ""},         {"", "VC", "000"},
      {"XAA=5,AA=6,", "AA", "5"},    {"CT=VISA,CM=S,", "CM", "S"}};
  for (const auto& c : cases) {
    tString v = "junk";
    EP_Chq_FindField(c.item, c.name, v);
    EXPECT_EQ(v, c.want) << c.item << " " << c.name;
  }
}

// The \x70 line becomes the whole zero list, one line each, between HEAD and FOOT.
TEST_F(Report, ReportLinesComeOutAtTheirPlaceOnePerLine) {
  SqueezeT t;
  Lines want = {"HEAD"};
  want.insert(want.end(), kZeroList.begin(), kZeroList.end());
  want.push_back("FOOT");
  want.push_back("\r");
  EXPECT_EQ(Slip("HEAD\r\n\\x70\r\nFOOT\r\n", t), want);
  // The next copy builds the report again.
  ASSERT_TRUE(chq.ResetT(EP_Chq::eTypeReport));
  Lines again;
  tString l;
  while (chq.GetNextLine(l, t, EP_Chq::eTypeReport, EP_Chq::eFmtStd, EP_Chq::eStsSig))
    again.push_back(l);
  EXPECT_EQ(again, want);
}

// A \x70 line at the very start of the template is still filled only once.
TEST_F(Report, ReportPlaceOnTheFirstLineIsFilledOnce) {
  SqueezeT t;
  Lines want = kZeroList;
  want.push_back("END");
  want.push_back("\r");
  EXPECT_EQ(Slip("\\x70\r\nEND\r\n", t), want);
}

// An empty EF.REP builds no lines, so the \x70 line is printed as its own template text.
TEST_F(Report, WithoutReportLinesThePlaceShowsItsOwnText) {
  SqueezeT t;
  t.PutData("EF.REP", "", 0);
  EXPECT_EQ(Slip("HEAD\r\n\\x70\r\nFOOT\r\n", t), (Lines{"HEAD", "\\x70", "FOOT", "\r"}));
}

}  // namespace

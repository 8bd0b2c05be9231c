// Slip templates: template and tree in, exact lines out.
#include "proxy/slip/ep_chq.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <vector>

#include "proxy/common/test_files.h"
#include "units/files/flock_helpers.h"
#include "units/tree/trtype.h"

namespace {

using kiv_test::TempDir;
using kiv_test::WriteFile;

// The size is passed explicitly, so the stored value is exactly the string's bytes, and an empty
// string stores an empty value.
void Put(SqueezeT& t, const char* path, const std::string& v) {
  t.PutData(path, v.data(), v.size());
}

// The cases below look texts up in this one section: message fields by xNN keys, transaction types
// by TTxx, card types by CT plus EF.CTP, and currencies by CC plus TR.CCD. Keys such as x02 and
// TT03 are left out on purpose, so that the missing-text behaviour can be tested.
const char kMessages[] =
    "[RUS]\n"
    "x01=Header one\n"
    "x35=Signature ____\n"
    "x38=Update done\n"
    "x45=UPD45\n"
    "x41=Update failed\n"
    "x71=Response:\n"
    "x151=R151\n"
    "x152=C152\n"
    "xfe141=F141\n"
    "TT01=SALE\n"
    "TT02=CREDIT\n"
    "TT09=VOID\n"
    "TTupl=END OF DAY\n"
    "TTrep=REPORT\n"
    "ACCPLUS=CREDIT ACC\n"
    "ACCMINUS=DEBIT ACC\n"
    "ACCANY=ANY ACC\n"
    "CTVISA=Visa Card\n"
    "CC643=RUB\n";

// A sale as the slips see it.
void FillSale(SqueezeT& t) {
  // Each value yields a distinct printed form. TR.AMT "000000012345" prints as "123.45", TR.RFN
  // prints only its last four digits "6789", and TR.PEX prints as "************1111", without the
  // part after "=".
  Put(t, "TM.TID", "12345678");
  t.PutLong("UP.NUM", 7);
  Put(t, "TM.MID", "MERCHANT01");
  Put(t, "TR.RFN", "000123456789");
  Put(t, "EF.CTP", "VISA");
  Put(t, "TR.PEX", "4111111111111111=2512");
  Put(t, "TR.EDT", "2512");
  t.PutLong("TR.ENM", 2);
  t.PutLong("TR.TYP", eTTsale);
  t.PutLong("TR.TPR", eTTcredit);
  Put(t, "TR.CCD", "643");
  Put(t, "TR.AMT", "000000012345");
  Put(t, "TR.ACD", "AB12CD");
  Put(t, "TR.DTT", "20261212153000");
  // Printed after the x71 text, as "Response:05".
  t.PutLong("A7.RCD", 5);
  Put(t, "CH.NAM", "100");
  Put(t, "CH.VAM", "000000000050");
  Put(t, "CH.NCO", "003");
  Put(t, "CH.VCO", "001");
  Put(t, "TR.MDT", "MDT");
}

class Slip : public ::testing::Test {
 protected:
  // LoadB reads the message file from the temp directory. Every Lines call then rewrites PT.D in
  // that same directory and reloads it as the eTypeStd template.
  void SetUp() override {
    WriteFile(tmp / "cheque.msg", kMessages);
    ASSERT_TRUE(chq.LoadB(tmp.Path().c_str()));
    FillSale(sale);
  }
  // Every line of a slip of template text `text`, until the template is exhausted.
  std::vector<std::string> Lines(const std::string& text, SqueezeT& t,
                                 EP_Chq::tSts sts = EP_Chq::eStsSig,
                                 EP_Chq::tFmt fmt = EP_Chq::eFmtStd) {
    WriteFile(tmp / "PT.D", text);
    EXPECT_TRUE(chq.LoadT(tmp.Path().c_str(), EP_Chq::eTypeStd));
    std::vector<std::string> out;
    // l starts as "junk", so the check after the loop proves that the final failing GetNextLine
    // cleared it. The cap of 100 turns a slip that never ends into a failure instead of a hang.
    tString l = "junk";
    while (chq.GetNextLine(l, t, EP_Chq::eTypeStd, fmt, sts) && out.size() < 100) out.push_back(l);
    EXPECT_TRUE(l.empty());
    return out;
  }
  // One template line (a CR is added, as in a file) filled against a tree.
  std::string Fill(const std::string& line, SqueezeT& t, EP_Chq::tSts sts) {
    // ReformLineStd works in place on one line against the loaded messages, and it removes the CR.
    // A line whose field drops it comes back as "".
    tString l = line + "\r";
    EP_Chq_ReformLineStd(chq.MsgB(), l, t, EP_Chq::eFmtStd, sts);
    return l;
  }

  TempDir tmp;
  EP_Chq chq;
  SqueezeT sale;
};

// A field's width is its code plus the blanks after it. "\x06" followed by 8 blanks makes 12
// characters, so "12345678" is padded to 12, and the line keeps its 13 characters without the CR.
// The lone "\r" closes the slip.
TEST_F(Slip, LinesComeOutFilledThenTheClosingCarriageReturn) {
  const std::vector<std::string> want = {"T12345678    ", "B", "\r"};
  EXPECT_EQ(Lines("T\\x06        \r\nB\r\n", sale), want);
}

// The value covers the line's CR, and its own last character is removed with it.
TEST_F(Slip, ValueRunningOverTheLineEndLosesItsLastCharacter) {
  EXPECT_EQ(Lines("A\\x06\r\n", sale), (std::vector<std::string>{"A1234567", "\r"}));
}

// "Y\r" has no "\n" after it, so it never counts as a line.
TEST_F(Slip, FileWithoutAFinalLineEndLosesItsLastLine) {
  EXPECT_EQ(Lines("X\r\nY\r", sale), (std::vector<std::string>{"X", "\r"}));
}

// Even with no template at all, the slip gives one closing "\r" and then ends. A load from a
// missing directory fails, and so does ResetT of that type.
TEST_F(Slip, EmptyOrMissingTemplateGivesOneCarriageReturn) {
  EXPECT_EQ(Lines("", sale), (std::vector<std::string>{"\r"}));
  EXPECT_FALSE(chq.LoadT((tmp / "missing/").c_str(), EP_Chq::eTypeVoid));
  tString l;
  EXPECT_FALSE(chq.ResetT(EP_Chq::eTypeVoid));
  EXPECT_TRUE(chq.GetNextLine(l, sale, EP_Chq::eTypeVoid, EP_Chq::eFmtStd, EP_Chq::eStsSig));
  EXPECT_EQ(l, "\r");
  EXPECT_FALSE(chq.GetNextLine(l, sale, EP_Chq::eTypeVoid, EP_Chq::eFmtStd, EP_Chq::eStsSig));
}

// With an empty tree, the \x14 line and the \x18 line are dropped whole, padding included, so only
// the plain lines remain.
TEST_F(Slip, DroppedLinesAreSkipped) {
  SqueezeT none;
  EXPECT_EQ(Lines("A\r\n\\x14  \r\n\\x18\r\nB\r\n", none),
            (std::vector<std::string>{"A", "B", "\r"}));
}

// With eFmtNone, each line comes back exactly as written, with its field code and its CR.
TEST_F(Slip, UnfilledFormatKeepsTheTemplateText) {
  EXPECT_EQ(Lines("A\\x06\r\nB\r\n", sale, EP_Chq::eStsSig, EP_Chq::eFmtNone),
            (std::vector<std::string>{"A\\x06\r", "B\r", "\r"}));
}

// After a full pass, ResetT returns to the first line. Type values out of range make ResetT, FreeT
// and GetNextLine fail, and GetNextLine also empties l.
TEST_F(Slip, RewindStartsTheSlipAgain) {
  Lines("A\r\nB\r\n", sale);
  ASSERT_TRUE(chq.ResetT(EP_Chq::eTypeStd));
  tString l;
  ASSERT_TRUE(chq.GetNextLine(l, sale, EP_Chq::eTypeStd, EP_Chq::eFmtStd, EP_Chq::eStsSig));
  EXPECT_EQ(l, "A");
  EXPECT_FALSE(chq.ResetT(static_cast<EP_Chq::tType>(5)));
  EXPECT_FALSE(chq.FreeT(static_cast<EP_Chq::tType>(-1)));
  EXPECT_FALSE(
      chq.GetNextLine(l, sale, static_cast<EP_Chq::tType>(7), EP_Chq::eFmtStd, EP_Chq::eStsSig));
  EXPECT_TRUE(l.empty());
}

TEST_F(Slip, TemplateLargerThanTheLimitIsRefused) {
  // One byte over kMaxFileBytes is refused, and that type's pack is left with oLineMax 0, meaning
  // nothing was loaded.
  WriteFile(tmp / "QT.D", std::string(EP_Chq::kMaxFileBytes + 1, 'x'));
  EXPECT_FALSE(chq.LoadT(tmp.Path().c_str(), EP_Chq::eTypeQVoid));
  EXPECT_EQ(chq.Pack(EP_Chq::eTypeQVoid).oLineMax, 0);
}

// FIFOs in the place of a template and of the message file, with no writer ever: refused at
// once, as files that cannot be read. In a child, so that a wait shows as a failure.
TEST_F(Slip, FifosInPlaceOfItsFilesAreRefusedAtOnce) {
  TempDir other;
  ASSERT_EQ(mkfifo((other / "QT.D").c_str(), 0644), 0);
  ASSERT_EQ(mkfifo((other / "cheque.msg").c_str(), 0644), 0);
  // The child's status packs the results: 1 if the template was read, 2 if the messages were. So 0
  // means both were refused, and -1 means the 60000 limit ran out while a load waited.
  const int status = ExitStatusWithin(60000, [&] {
    const bool template_read = chq.LoadT(other.Path().c_str(), EP_Chq::eTypeQVoid);
    const bool messages_read = chq.LoadB(other.Path().c_str());
    return (template_read ? 1 : 0) + (messages_read ? 2 : 0);
  });
  EXPECT_EQ(status, 0) << (status == -1 ? "a load waited for a writer" : "a FIFO was read");
}

struct FieldCase {
  const char* line;  // template line without its CR
  bool sig;          // the copy carries the signature lines
  const char* want;  // nullptr: the line is dropped
};

// Every case runs on the Slip fixture, so it fills against the loaded messages and the FillSale
// tree.
class SlipField : public Slip, public ::testing::WithParamInterface<FieldCase> {};

TEST_P(SlipField, FillsAsTheFieldSays) {
  const FieldCase& c = GetParam();
  // A false sig selects eStsEmpty, under which the lines that need the signature status are
  // dropped.
  const std::string got = Fill(c.line, sale, c.sig ? EP_Chq::eStsSig : EP_Chq::eStsEmpty);
  EXPECT_EQ(got, c.want ? c.want : "") << c.line;
}

// Worked examples. "|\x10" followed by ten blanks is 14 wide, and there "Visa Card" is centred as
// three blanks, the text, then two blanks, while "\xEE10" left-aligns the same text. The amount
// field right-aligns "123.45" to the field's end: "Sum:\x17" is only 4 wide, so the 6-character
// value covers the last two characters of "Sum:". A code with no text or value, or a very long
// one, gives blanks as wide as the code.
INSTANTIATE_TEST_SUITE_P(
    Fields, SlipField,
    ::testing::Values(
        FieldCase{"\\x01            |", true, "Header one      |"},
        FieldCase{"\\x02            |", true, nullptr},  // message missing: line dropped
        FieldCase{"\\x06            |", true, "12345678        |"},
        FieldCase{"\\x07            |", true, "0007            |"},
        FieldCase{"\\x08            |", true, "MERCHANT01      |"},
        FieldCase{"\\x09            |", true, "6789            |"},
        FieldCase{"\\x34            |", true, "6789            |"},
        FieldCase{"|\\x10          |", true, "|   Visa Card  |"},
        FieldCase{"\\xEE10        |", true, "Visa Card     |"},
        FieldCase{"\\xee10        |", true, "Visa Card     |"},  // digits of either case
        FieldCase{"\\x11                    |", true, "************1111        |"},
        FieldCase{"\\x12      |", true, "**/**     |"}, FieldCase{"\\x13  |", true, "(D)   |"},
        FieldCase{"|\\x14          |", true, "|     SALE     |"},
        FieldCase{"\\xEE05        |", true, "SALE          |"},
        FieldCase{"\\x16    |", true, "RUB     |"},
        FieldCase{"Sum:    \\x17|", true, "Sum:  123.45|"},
        FieldCase{"Sum:\\x17|", true, "Su123.45|"},  // the text before the field is overwritten
        FieldCase{"\\xEE17        |", true, "123.45        |"},
        FieldCase{"\\x22      |", true, "DEBIT ACC |"}, FieldCase{"\\x22      |", false, nullptr},
        FieldCase{"Code:      \\x23|", true, "Code:(X) AB12CD|"},
        FieldCase{"\\xEE23            |", true, "(X) AB12CD        |"},
        FieldCase{"\\x24          |", true, "12/12/2026    |"},
        FieldCase{"\\x25      |", true, "15:30     |"},
        FieldCase{"|\\x32          |", true, "|    CREDIT    |"},
        FieldCase{"\\x35            |", true, "Signature ____  |"},
        FieldCase{"\\x35            |", false, nullptr},
        FieldCase{"\\x38            |", true, nullptr},  // no "UP.UCD"
        FieldCase{"\\x40      |", true, "          |"}, FieldCase{"\\x40      |", false, nullptr},
        FieldCase{"\\x71            |", true, "Response:05     |"},
        FieldCase{"       \\x151|", true, "        R151|"},
        FieldCase{"|\\x152          |", true, "|      C152     |"},
        FieldCase{"\\xFE141   |", true, "F141      |"},
        FieldCase{"Total \\xEE01|", true, "Total   1.00|"},
        FieldCase{"  \\xEE02|", true, "     .50|"}, FieldCase{"\\xEE03    |", true, "003       |"},
        FieldCase{"\\xEE04    |", true, "001       |"}, FieldCase{"\\xEE06  |", true, "   (D)  |"},
        FieldCase{"\\xEE07  |", true, "   MDT  |"}, FieldCase{"\\x18  |", true, nullptr},
        FieldCase{"\\x52  |", true, nullptr}, FieldCase{"\\x67  |", true, nullptr},
        FieldCase{"\\x70  |", true, nullptr},
        FieldCase{"\\x99    |", true, "        |"},  // no such field: blank
        FieldCase{"\\xFFFFFFFFFFFFFFFFFFFF|", true, "                      |"},
        FieldCase{"a\\xz\\x|", true, "a\\xz\\x|"},  // no digits: no field
        // A value longer than its field overwrites the field after it.
        FieldCase{"\\x06\\x08                  |", true, "12345678                  |"}));

// TR.TYP selects the TT text, and the eTT_void flag turns a sale into VOID. A type with no text,
// here eTTcash, gives a blank line rather than a dropped one.
TEST_F(Slip, TransactionTypeTexts) {
  const struct {
    long type;
    const char* want;
  } cases[] = {{eTTsale, "|     SALE     |"},
               {eTTsale | eTT_void, "|     VOID     |"},
               {eTTeod, "|  END OF DAY  |"},
               {eTTrep, "|    REPORT    |"},
               {eTTcash, "|              |"}};  // TT03 missing: blank
  for (const auto& c : cases) {
    SqueezeT t;
    t.PutLong("TR.TYP", c.type);
    EXPECT_EQ(Fill("|\\x14          |", t, EP_Chq::eStsSig), c.want) << std::hex << c.type;
  }
  SqueezeT t;
  t.PutLong("TR.TPR", eTTeod);  // the original's type knows no end-of-day text
  // \x32 reads TR.TPR rather than TR.TYP.
  EXPECT_EQ(Fill("|\\x32          |", t, EP_Chq::eStsSig), "|              |");
}

// Credit gives the ACCPLUS text, sale gives ACCMINUS, and any other type gives ACCANY, each padded
// to the 10-wide field. With no TR.TYP the line is dropped.
TEST_F(Slip, AccountKindLine) {
  for (const auto& c : {std::make_pair(static_cast<long>(eTTcredit), "CREDIT ACC"),
                        std::make_pair(static_cast<long>(eTTsale), "DEBIT ACC "),
                        std::make_pair(static_cast<long>(eTTcash), "ANY ACC   ")}) {
    SqueezeT t;
    t.PutLong("TR.TYP", c.first);
    EXPECT_EQ(Fill("\\x22      |", t, EP_Chq::eStsSig), std::string(c.second) + "|");
  }
  SqueezeT none;
  EXPECT_EQ(Fill("\\x22      |", none, EP_Chq::eStsSig), "");
}

// Only code 0x100 prints the two done lines (\x38 and \x45), and only 0x101 prints the failed
// line. Every other code, or no code at all, drops all three lines.
TEST_F(Slip, UpdateLinesFollowTheUpdateCode) {
  const struct {
    bool has;
    long code;
    bool done, failed;
  } cases[] = {{false, 0, false, false},
               {true, 0x100, true, false},
               {true, 0x101, false, true},
               {true, 0x001, false, false},
               {true, 0x000, false, false}};
  for (const auto& c : cases) {
    SqueezeT t;
    if (c.has) t.PutLong("UP.UCD", c.code);
    EXPECT_EQ(Fill("|\\x38          |", t, EP_Chq::eStsSig), c.done ? "|  Update done |" : "")
        << c.code;
    EXPECT_EQ(Fill("\\x45      |", t, EP_Chq::eStsSig), c.done ? "UPD45     |" : "") << c.code;
    EXPECT_EQ(Fill("|\\x41          |", t, EP_Chq::eStsSig), c.failed ? "| Update failed|" : "")
        << c.code;
  }
}

// Both a value that is missing and one stored as empty leave the 8-wide field blank, without
// dropping the line.
TEST_F(Slip, MissingValuesLeaveTheirFieldsBlank) {
  SqueezeT none;
  for (const char* line : {"\\x06    |", "\\x07    |", "\\x11    |", "\\x17    |", "\\x24    |",
                           "\\x13    |", "\\x10    |", "\\x16    |", "\\xEE03  |", "\\xEE01  |"})
    EXPECT_EQ(Fill(line, none, EP_Chq::eStsSig), "        |") << line;
  SqueezeT empty;
  Put(empty, "TR.AMT", "");
  Put(empty, "TR.DTT", "");
  EXPECT_EQ(Fill("\\x17    |", empty, EP_Chq::eStsSig), "        |");
  EXPECT_EQ(Fill("\\x24    |", empty, EP_Chq::eStsSig), "        |");
}

// With no message file loaded, a line with a message field is dropped, while a field taken from
// the tree still fills.
TEST_F(Slip, WithoutAMessageFileOnlyTreeValuesShow) {
  EP_Chq bare;
  EXPECT_FALSE(bare.LoadB((tmp / "none/").c_str()));
  tString l = "\\x01  |\r";
  EP_Chq_ReformLineStd(bare.MsgB(), l, sale, EP_Chq::eFmtStd, EP_Chq::eStsSig);
  EXPECT_EQ(l, "");
  l = "\\x06        |\r";
  EP_Chq_ReformLineStd(bare.MsgB(), l, sale, EP_Chq::eFmtStd, EP_Chq::eStsSig);
  EXPECT_EQ(l, "12345678    |");
}

// The card number is printed masked, also when the tree holds it in clear.
TEST_F(Slip, CardNumberIsMaskedOnPaper) {
  SqueezeT t;
  Put(t, "TR.PEX", "5500000000000004");
  EXPECT_EQ(Fill("\\x11                |", t, EP_Chq::eStsSig), "************0004    |");
  Put(t, "TR.PEX", "1234=2512");
  // Here the number is printed as it stands and only the part after "=" is cut, so "1234=2512"
  // becomes "1234".
  EXPECT_EQ(Fill("\\x11    |", t, EP_Chq::eStsSig), "1234    |");
}

// The last two digits become the cents, and the leading zeros before the point go, so
// "000000000050" becomes ".50". Shorter inputs are pinned as they are: "0" gives "0.00", while "5"
// stays "5".
TEST(SlipValue, Amounts) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"000000012345", "123.45"},
               {"100", "1.00"},
               {"000000000050", ".50"},
               {"000000000000", ".00"},
               {"0", "0.00"},
               {"5", "5"},
               {"00", ".00"},
               {"10", ".10"},
               {"12345", "123.45"}};
  for (const auto& c : cases) {
    tString v = c.in;
    ReformAmount(v);
    EXPECT_EQ(v, c.out) << c.in;
  }
}

TEST(SlipValue, DateTimeAndReference) {
  // A 14-digit date and time gives "DD/MM/YYYY" and "hh:mm". A reference keeps its last four
  // digits, and a shorter one stays whole. A 13-digit string is refused and left as it was.
  tString d = "20261212153000", t = d, r = "000123456789", s = "12";
  EXPECT_TRUE(ReformDDTtoD(d));
  EXPECT_EQ(d, "12/12/2026");
  EXPECT_TRUE(ReformDDTtoT(t));
  EXPECT_EQ(t, "15:30");
  ReformRfnToChq(r);
  EXPECT_EQ(r, "6789");
  ReformRfnToChq(s);
  EXPECT_EQ(s, "12");
  tString odd = "2026121215300";
  EXPECT_FALSE(ReformDDTtoD(odd));
  EXPECT_FALSE(ReformDDTtoT(odd));
  EXPECT_EQ(odd, "2026121215300");
  tString a = "AB";
  // Type 7 puts "(X) " in front. AppendRCD then appends the text that MakeRCD makes from 0x4142FF,
  // "AB".
  InsertACType(a, 7);
  EXPECT_EQ(a, "(X) AB");
  AppendRCD(a, 0x4142FF);
  EXPECT_EQ(a, "(X) ABAB");
}

}  // namespace

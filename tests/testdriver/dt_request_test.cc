/*
 * Checks the test driver's request-building helpers. LeftPad and RightPad fit a value to a fixed
 * width. ParseDtCommand turns command-line words into a tDtCommand holding the login mode,
 * terminal id, work id, request data, break count, help flag and any error. DtRequest frames work
 * id, terminal id and data into one message. Parsing is checked field by field for each operation
 * form, by exact error text for wrong argument counts and unusable arguments, and for the help
 * options. Framing is checked for each length the header must express or refuse.
 */
#include "testdriver/dt_request.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// LeftPad keeps the last len characters of an over-long value and RightPad keeps the first:
// "123456789012" at 10 gives "3456789012" and "1234567890". A zero length yields an empty string
// either way, and an empty source gives pure fill.
TEST(PadTest, LeftAndRight) {
  struct Case {
    const char* in;
    int len;
    const char* left;
    const char* right;
  } cases[] = {{"100", 12, "000000000100", "100         "},
               {"123456789012", 10, "3456789012", "1234567890"},
               {"", 4, "0000", "    "},
               {"12", 0, "", ""},
               {"AB12", 6, "00AB12", "AB12  "}};
  for (const Case& c : cases) {
    tString left;
    LeftPad(left, c.len, '0', c.in);
    EXPECT_EQ(left, c.left) << c.in;
    tString right;
    RightPad(right, c.len, ' ', c.in);
    EXPECT_EQ(right, c.right) << c.in;
  }
  // With a null source LeftPad pads the text already in its destination, so "77" becomes "0077".
  tString kept = "77";
  LeftPad(kept, 4, '0', nullptr);
  EXPECT_EQ(kept, "0077") << "without data the text itself is padded";
}

// One command line and the tDtCommand fields it must yield. tid is the ten-character terminal id
// after left padding with zeros, and brk is the count from a trailing b<count> word.
struct FormCase {
  const char* name;
  std::vector<tString> args;
  tDtLogin login;
  const char* tid;
  const char* wid;  // nullptr: login only
  std::string data;
  int brk;
};

class FormTest : public ::testing::TestWithParam<FormCase> {};

// Work id and data are compared only when an operation is expected, since a login-only command
// leaves them unset.
TEST_P(FormTest, BuildsItsRequest) {
  const FormCase& c = GetParam();
  const tDtCommand cmd = ParseDtCommand(c.args);
  EXPECT_EQ(cmd.oError, "");
  EXPECT_EQ(cmd.oLogin, c.login);
  EXPECT_EQ(cmd.oTid, c.tid);
  EXPECT_EQ(cmd.iBreak, c.brk);
  EXPECT_EQ(cmd.fOperation, c.wid != nullptr);
  if (c.wid != nullptr) {
    // mcWid is a two-character array, not a terminated string, so exactly two characters are
    // compared.
    EXPECT_EQ(std::string(cmd.mcWid, 2), c.wid);
    EXPECT_EQ(cmd.oData, c.data);
  }
}

// Class-eight reversal data places this byte between the card type and the corrected amount.
const std::string kEsc = "\x1b";

// Amounts and reference numbers are left padded with '0' to 12, and auth or confirmation codes are
// right padded with spaces to 6, so "ABCDEFGH" becomes "ABCDEF" before "T2". A data request takes
// the flag's first character and a type left padded or cut to four: "1x", "123456" gives "1" +
// "3456". An empty argument list uses terminal 0012345678. A class-eight card number is left
// padded to 12.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, FormTest,
    ::testing::Values(
        FormCase{"LoginOnly", {"1234567"}, eDtLoginPlain, "0001234567", nullptr, "", 0},
        FormCase{"DefaultTid", {}, eDtLoginPlain, "0012345678", nullptr, "", 0},
        FormCase{"Sale", {"1234567", "0", "100"}, eDtLoginPlain, "0001234567", "10",
                 "000000000100", 0},
        FormCase{"SaleWithTrack", {"1234567", "D", "100", ";4111=2512?"}, eDtLoginPlain,
                 "0001234567", "1D", "000000000100;4111=2512?", 0},
        FormCase{"AllOperationsOfClassOne", {"1", "Q", "5"}, eDtLoginPlain, "0000000001", "1Q",
                 "000000000005", 0},
        FormCase{"OfflineSale", {"1234567", "6", "100", "12"}, eDtLoginPlain, "0001234567", "16",
                 "00000000010012    ", 0},
        FormCase{"OfflineSaleLongCode", {"1234567", "E", "100", "ABCDEFGH", "T2"},
                 eDtLoginPlain, "0001234567", "1E", "000000000100ABCDEFT2", 0},
        FormCase{"Void", {"1234567", "9", "42"}, eDtLoginPlain, "0001234567", "19",
                 "000000000042", 0},
        FormCase{"Reversal", {"1234567", "A", "42", "100"}, eDtLoginPlain, "0001234567", "1A",
                 "000000000042000000000100", 0},
        FormCase{"ReversalCorrected", {"1234567", "H", "42", "100", "50"}, eDtLoginPlain,
                 "0001234567", "1H", "000000000042000000000100000000000050", 0},
        FormCase{"EndOfDayWithoutLoginAndBreak", {"-N", "1234567", "#", "b3"}, eDtLoginNone,
                 "0001234567", "21", "", 3},
        FormCase{"EndOfDayIgnoresArguments", {"1234567", "#", "x", "y"}, eDtLoginPlain,
                 "0001234567", "21", "", 0},
        FormCase{"Report", {"1234567", "*", "XYZ"}, eDtLoginPlain, "0001234567", "25", "X", 0},
        FormCase{"FinalAmount", {"1234567", "$", "42", "100"}, eDtLoginPlain, "0001234567",
                 "23", "000000000042000000000100", 0},
        FormCase{"TransactionData", {"1234567", "?", "42"}, eDtLoginPlain, "0001234567", "20",
                 "000000000042", 0},
        FormCase{"Confirmation", {"1234567", "!", "42"}, eDtLoginPlain, "0001234567", "26",
                 "000000000042", 0},
        FormCase{"DataRequest", {"1234567", "=", "0", "12", "opt"}, eDtLoginPlain, "0001234567",
                 "37", "00012opt", 0},
        FormCase{"DataRequestLongType", {"1234567", "=", "1x", "123456"}, eDtLoginPlain,
                 "0001234567", "37", "13456", 0},
        FormCase{"ClassEight", {"1234567", ":4", "100", "77", "4111", "VISA"}, eDtLoginPlain,
                 "0001234567", "84", "00000000010077    000000004111VISA", 0},
        FormCase{"ClassEightReversal", {"1234567", ":A", "4111", "100", "77", "VISA", "50"},
                 eDtLoginPlain, "0001234567", "8A",
                 "000000004111000000000100" "77    VISA" + kEsc + "000000000050", 0},
        FormCase{"ExtendedLogin", {"-E", "0", "0", "1"}, eDtLoginExtended, "0000000000", "10",
                 "000000000001", 0},
        FormCase{"TenCharacterTid", {"-N", "A234567890"}, eDtLoginNone, "A234567890", nullptr,
                 "", 0},
        FormCase{"BreakAfterOne", {"1234567", "0", "100", "b1"}, eDtLoginPlain, "0001234567", "10",
                 "000000000100", 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Each wrong argument count gives a message naming the fields that operation accepts. oError is
// "KIV_DT: " followed by oProblem, and no operation is set. Unknown operation letters, an empty
// operation, and class-eight codes outside the known ones are refused too.
TEST(FormErrorTest, WrongArgumentCountsNameTheirFields) {
  struct Case {
    std::vector<tString> args;
    const char* error;
  } cases[] = {
      {{"1234567", "9"}, "KIV_DT: only ref num may be present"},
      {{"1234567", "0"}, "KIV_DT: only amount or tr2 may be prersent"},
      {{"1234567", "0", "1", "2", "3"}, "KIV_DT: only amount or tr2 may be prersent"},
      {{"1234567", "7", "1"}, "KIV_DT: only amount, authcode and track info may be present"},
      {{"1234567", "B", "1"}, "KIV_DT: only ref num, amount and corr amount may be present"},
      {{"1234567", "*"}, "KIV_DT: only report type may be present"},
      {{"1234567", "$", "1"}, "KIV_DT: only ref num and amount"},
      {{"1234567", "!"}, "KIV_DT: only ref num may be present"},
      {{"1234567", "=", "0"}, "KIV_DT: only flag, type, and opt data may be present"},
      {{"1234567", ":0", "1"},
       "KIV_DT: only amount, conf code, card info and card type may be present"},
      {{"1234567", ":A", "1", "2", "3"},
       "KIV_DT: only card info, amount, conf code, card type and corr amount may be present"},
      {{"1234567", ":9"}, "KIV_DT: incorrect code operation"},
      {{"1234567", ":"}, "KIV_DT: incorrect code operation"},
      {{"1234567", "Z"}, "KIV_DT: COp is unsupport"},
      {{"1234567", "x", "1"}, "KIV_DT: COp is unsupport"},
      {{"1234567", ""}, "KIV_DT: COp is unsupport"},
  };
  for (const Case& c : cases) {
    const tDtCommand cmd = ParseDtCommand(c.args);
    EXPECT_EQ(cmd.oError, c.error) << c.args[1];
    EXPECT_EQ("KIV_DT: " + cmd.oProblem, cmd.oError) << "standard error says the same";
    EXPECT_FALSE(cmd.fOperation);
  }
}

// Arguments the driver cannot use are refused before anything is sent: an operation on
// another terminal than the one named, or an option taken for "no login" that was meant as
// something else, would run a payment nobody asked for.
TEST(FormErrorTest, UnusableArgumentsAreRefusedWithTheReason) {
  // Unlike the argument-count errors, the recorded line and the reason differ in wording here, so
  // both are given.
  struct Case {
    std::vector<tString> args;
    const char* error;    // the line for stdout.txt
    const char* problem;  // the reason on standard error
  } cases[] = {
      {{"12345678901", "0", "100"}, "KIV_DT: TId is longer than 10 characters: 12345678901",
       "the terminal id \"12345678901\" is longer than 10 characters"},
      {{"-N", "123456789012"}, "KIV_DT: TId is longer than 10 characters: 123456789012",
       "the terminal id \"123456789012\" is longer than 10 characters"},
      {{"--nologin", "1234567", "0", "100"}, "KIV_DT: unknown option --nologin",
       "unknown option --nologin"},
      {{"-100", "1234567"}, "KIV_DT: unknown option -100", "unknown option -100"},
      {{"-", "1234567"}, "KIV_DT: unknown option -", "unknown option -"},
  };
  // A word starting with '-' before the terminal id is read as an option, so "-100" and a lone "-"
  // are refused rather than taken as a terminal id.
  for (const Case& c : cases) {
    const tDtCommand cmd = ParseDtCommand(c.args);
    EXPECT_EQ(cmd.oError, c.error) << c.args[0];
    EXPECT_EQ(cmd.oProblem, c.problem) << c.args[0];
    EXPECT_FALSE(cmd.fOperation) << c.args[0];
    EXPECT_FALSE(cmd.fHelp) << c.args[0];
  }
}

// Any of the three help options sets only fHelp, with no error and no operation, even when a
// complete sale follows; -N leaves fHelp unset.
TEST(FormErrorTest, HelpAsksOnlyForTheUsage) {
  for (const char* opt : {"-h", "--help", "-?"}) {
    const tDtCommand cmd = ParseDtCommand({opt, "1234567", "0", "100"});
    EXPECT_TRUE(cmd.fHelp) << opt;
    EXPECT_FALSE(cmd.fOperation) << opt;
    EXPECT_TRUE(cmd.oError.empty()) << opt;
  }
  EXPECT_FALSE(ParseDtCommand({"-N", "1234567"}).fHelp);
}

// DtRequest joins work id, terminal id, a two-byte length and the data. Twelve bytes give the text
// "0C" and no data gives "00", while 256 bytes give the raw bytes 0x01 0x00 for a 270-byte
// message. An empty result marks a length the header cannot frame: 16371 bytes plus the 14-byte
// head is 16385, over 16384, and 12288 has no header form.
TEST(DtRequestTest, HeaderForEveryLength) {
  EXPECT_EQ(DtRequest("10", "0001234567", "000000000100"), "100001234567" "0C" "000000000100");
  EXPECT_EQ(DtRequest("30", "0001234567", ""), "30000123456700");
  const tString long_data(256, 'x');
  const tString msg = DtRequest("37", "0001234567", long_data);
  ASSERT_EQ(msg.size(), 14u + 256u);
  EXPECT_EQ(msg.substr(12, 2), std::string("\x01\x00", 2));
  EXPECT_EQ(DtRequest("37", "0001234567", tString(16371, 'x')), "") << "past 16384 bytes";
  EXPECT_EQ(DtRequest("37", "0001234567", tString(12288, 'x')), "") << "no header can say it";
}

}  // namespace

// The till device's small helpers and the transaction type of a work id.
#include "proxy/slip/vmposhelp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>

#include "proxy/common/test_files.h"
#include "proxy/slip/widtrtype.h"
#include "units/eftp/workid.h"

namespace {

struct ShrinkCase {
  const char* in;
  int d;
  char c;
  const char* out;
};

class ShrinkTailCase : public ::testing::TestWithParam<ShrinkCase> {};

TEST_P(ShrinkTailCase, TrimsTheTailOnly) {
  const ShrinkCase& c = GetParam();
  tString f = c.in;
  ShrinkTail(f, c.d, c.c);
  EXPECT_EQ(f, c.out) << "\"" << c.in << "\" " << c.d;
}

INSTANTIATE_TEST_SUITE_P(
    Fields, ShrinkTailCase,
    ::testing::Values(ShrinkCase{"AB  12 3", 4, ' ', "AB  12"},  // the head keeps its blanks
                      ShrinkCase{"  12 34", -1, ' ', "12"}, ShrinkCase{"word  ", -1, ' ', "word"},
                      ShrinkCase{"word", -1, ' ', "word"}, ShrinkCase{"  ", -1, ' ', ""},
                      ShrinkCase{"", 3, ' ', ""},
                      ShrinkCase{"ab  cd", 99, ' ', "ab"},     // a tail longer than the field
                      ShrinkCase{"ab  cd", 0, ' ', "ab  cd"},  // an empty tail
                      ShrinkCase{"0001200", 3, '0', "00012"}));

TEST(Pow10, CountsFromZeroAndNeverOverflows) {
  EXPECT_EQ(pow10(0), 1);
  EXPECT_EQ(pow10(1), 10);
  EXPECT_EQ(pow10(5), 100000);
  EXPECT_EQ(pow10(18), 1000000000000000000L);
  EXPECT_EQ(pow10(19), LONG_MAX);
  EXPECT_EQ(pow10(1000), LONG_MAX);
  EXPECT_EQ(pow10(-1), 0);
}

struct RcdCase {
  long val;
  int mask;
  int bits;
  std::string out;
};

class MakeRCDCase : public ::testing::TestWithParam<RcdCase> {};

TEST_P(MakeRCDCase, GivesTheCodeText) {
  const RcdCase& c = GetParam();
  tString v = "old";
  EXPECT_TRUE(MakeRCD(v, c.val, c.mask, c.bits));
  EXPECT_EQ(v, c.out) << std::hex << c.val;
}

INSTANTIATE_TEST_SUITE_P(
    Codes, MakeRCDCase,
    ::testing::Values(RcdCase{0x4142FF, 0xFF, 8, "AB"},  // packed letters above a group of ones
                      RcdCase{5, 0xFF, 8, "05"}, RcdCase{123, 0xFF, 8, "123"},
                      RcdCase{0x1FF, 0xFF, 8, "\x01"}, RcdCase{0xFF, 0xFF, 8, ""},
                      RcdCase{0x305, 0xFF, 8, "05"},  // only the masked bits count
                      // A negative value whose low group is all ones: the shift runs out.
                      RcdCase{-1, 0xFF, 8, std::string(7, '\xFF')}, RcdCase{-2, 0xFF, 8, "254"},
                      RcdCase{0x41FF, 0xFF, 0, "255"},  // no shift width: decimal
                      RcdCase{0x41FF, 0xFF, 64, "255"}, RcdCase{7, 0, 8, "00"}));

TEST(MakeAndMake, CreatesTheDirectoryOnce) {
  kiv_test::TempDir tmp;
  EXPECT_EQ(MakeAndMake(tmp.Path(), "COMMON"), tmp.Path() + "COMMON/");
  struct stat st;
  ASSERT_EQ(stat((tmp / "COMMON").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(MakeAndMake(tmp.Path(), "COMMON"), tmp.Path() + "COMMON/");
  // A file of that name stays a file; the failure shows when something is opened inside.
  kiv_test::WriteFile(tmp / "F", "x");
  EXPECT_EQ(MakeAndMake(tmp.Path(), "F"), tmp.Path() + "F/");
  ASSERT_EQ(stat((tmp / "F").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

unsigned long Wid(const char* two) {
  return (static_cast<unsigned long>(static_cast<unsigned char>(two[0])) << 8) |
         static_cast<unsigned char>(two[1]);
}

TEST(WorkIdType, MapsTheOperationsOnly) {
  const struct {
    const char* wid;
    tTrType type;
  } cases[] = {{"10", eTTsale},     {"11", eTTprea},     {"12", eTTcash},    {"13", eTTmorder},
               {"14", eTTcredit},   {"15", eTTecomm},    {"16", eTTosale},   {"17", eTTocash},
               {"18", eTTsaler},    {"19", eTTvoid},     {"1A", eTTrevsale}, {"1B", eTTrevcred},
               {"1C", eTTrevcash},  {"1D", eTTsaleb},    {"1E", eTTosaleb},  {"1F", eTTcredb},
               {"1G", eTTrevsaleb}, {"1H", eTTrevcredb}, {"1I", eTTcashb},   {"1J", eTTverify},
               {"1K", eTTcredon},   {"1L", eTTreqb},     {"1M", eTTinfob},   {"1N", eTTcorrdebb},
               {"1O", eTTrevinfob}, {"1P", eTTactonly},  {"1Q", eTTactload}, {"20", eTTdublicate},
               {"21", eTTeod},      {"25", eTTrep},      {"1R", eTTnone},    {"1a", eTTnone},
               {"30", eTTnone},     {"60", eTTnone},     {"22", eTTnone}};
  for (const auto& c : cases) EXPECT_EQ(WIdToTrType(Wid(c.wid)), c.type) << c.wid;
  EXPECT_EQ(WIdToTrType(0x10000 | Wid("10")), eTTnone);  // variants are not operations
  // The EFTP layer's work ids are the same values.
  EXPECT_EQ(WIdToTrType(eEFTPwidSale), eTTsale);
  EXPECT_EQ(WIdToTrType(eEFTPwidActivLoad), eTTactload);
  EXPECT_EQ(WIdToTrType(eEFTPwidTransDt), eTTdublicate);
  EXPECT_EQ(WIdToTrType(eEFTPwidFinDay), eTTeod);
  EXPECT_EQ(WIdToTrType(eEFTPwidRepDay), eTTrep);
}

}  // namespace

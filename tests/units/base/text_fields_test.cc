/*
 * Tests fixed-width text helpers: bounded length, padded appends, stripping a leading character,
 * comparing amounts, a check character, and maps from 1-based indexes to strings.
 */
#include "units/base/text_fields.h"

#include <gtest/gtest.h>

// A null pointer or a negative limit gives 0. No more than the limit is ever read.
TEST(StrNLen, StopsAtTerminatorOrLimit) {
  EXPECT_EQ(StrNLen("abcdef", 4), 4);
  EXPECT_EQ(StrNLen("abc", 10), 3);
  EXPECT_EQ(StrNLen(nullptr, 10), 0);
  EXPECT_EQ(StrNLen("abc", -1), 0);
  // Only iLMax bytes are read: an unterminated buffer is fine.
  const char raw[3] = {'x', 'y', 'z'};
  EXPECT_EQ(StrNLen(raw, 3), 3);
}

TEST(AppendStrPad, FixedWidthFields) {
  struct Case {
    const char* prefix;
    const char* src;
    int width;
    char fill;
    bool left;
    const char* want;
    int result;
  };
  // AppendStrPad returns the whole length of des after the append, not the width. When the source
  // is longer than the width, or the width is negative, des is left as it was and 0 is returned. A
  // null source counts as empty and becomes all fill.
  const Case cases[] = {
      {"", "0123456789", 10, '0', false, "0123456789", 10},  // exact fit: unchanged
      {"", "123", 10, '0', false, "0000000123", 10},         // right aligned
      {"", "123", 10, ' ', true, "123       ", 10},          // left aligned
      {"ab", "123456789012", 10, '0', false, "ab", 0},       // too long: nothing, 0
      {"", nullptr, 4, ' ', true, "    ", 4},                // no text: all fill
      {"", "", 4, '*', false, "****", 4},
      {"", "", 0, ' ', true, "", 0},           // empty into empty is 0 too
      {"xy", "1", 3, '0', false, "xy001", 5},  // result is the whole length
      {"", "1", -1, '0', false, "", 0},
  };
  for (const Case& c : cases) {
    tString des = c.prefix;
    EXPECT_EQ(AppendStrPad(des, c.src, c.width, c.fill, c.left), c.result) << c.want;
    EXPECT_EQ(des, c.want);
  }
}

// The return value is the resulting length. The default replaces a result that would be empty,
// including an input that was already empty, and a null default leaves it empty.
TEST(EraseLeftChars, LeadingZerosAndDefault) {
  tString a = "000";
  EXPECT_EQ(EraseLeftChars(a, '0', "0"), 1);
  EXPECT_EQ(a, "0");
  tString b = "000120";
  EXPECT_EQ(EraseLeftChars(b, '0', "0"), 3);
  EXPECT_EQ(b, "120");
  tString c = "000";
  EXPECT_EQ(EraseLeftChars(c, '0', nullptr), 0);
  EXPECT_EQ(c, "");
  tString d = "";
  EXPECT_EQ(EraseLeftChars(d, '0', "absent"), 6);
  EXPECT_EQ(d, "absent");
}

// Amounts are compared as if padded on the left with zeros to the same width, so "0100" equals
// "100" and "" equals "0".
TEST(AmountCmp, ComparesAfterLeftPadding) {
  EXPECT_GT(AmountCmp("100", "0099"), 0);
  EXPECT_EQ(AmountCmp("0100", "100"), 0);
  EXPECT_LT(AmountCmp("99", "100"), 0);
  EXPECT_EQ(AmountCmp("", "0"), 0);
  EXPECT_EQ(AmountCmp("", ""), 0);
}

TEST(CalcStrCCh, CheckCharacter) {
  // "AB": ('A' | 0) ^ ('B' | 1) = 0x41 ^ 0x43 = 0x02 -> '2'.
  EXPECT_EQ(CalcStrCCh("AB", 2), '2');
  // Eight zero bytes: (i mod 7) for i = 0..7 is 0..6, 0, whose XOR is 7.
  const char zeros[8] = {};
  EXPECT_EQ(CalcStrCCh(zeros, 8), '7');
  EXPECT_EQ(CalcStrCCh("", 0), '0');
  // Every result lies in "0".."?".
  for (int c = 0; c < 256; ++c) {
    const char one = static_cast<char>(c);
    const char r = CalcStrCCh(&one, 1);
    EXPECT_GE(r, '0');
    EXPECT_LE(r, '?');
  }
  // AppendStrCCh appends the check character of the text and returns the new length, 3 for "AB".
  tString s = "AB";
  EXPECT_EQ(AppendStrCCh(s), 3u);
  EXPECT_EQ(s, "AB2");
}

TEST(ISM, FillAndSplit) {
  tIStringMap m;
  const char* texts[] = {"one", "two", nullptr, "four"};
  // Only the first 3 texts are taken, keyed from 1, so "four" is ignored and the null entry
  // becomes an empty string.
  ISMfill(m, texts, 3);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[1], "one");
  EXPECT_EQ(m[2], "two");
  EXPECT_EQ(m[3], "");

  tIStringMap w;
  // Runs of spaces split the words, and leading and trailing spaces make no empty entries. A blank
  // string gives an empty map.
  ISMfromStr(w, "  alpha   beta gamma ");
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[1], "alpha");
  EXPECT_EQ(w[2], "beta");
  EXPECT_EQ(w[3], "gamma");

  tIStringMap none;
  ISMfromStr(none, "    ");
  EXPECT_TRUE(none.empty());
}

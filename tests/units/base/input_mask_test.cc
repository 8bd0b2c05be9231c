/*
 * Checks three input-mask routines: one that turns a position of a mask string into class bits
 * (and, for a literal, its character), one that tests a single character against such bits, and
 * one that checks a whole buffer against a mask and rewrites it in place. Each test walks a table
 * of cases and prints the mask and the input when a case fails, so the row that broke can be
 * found.
 */
#include "units/base/input_mask.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

// Index counts mask positions, not characters: the escape in "\\0" and the prefixes "<", ">",
// ">=", "^" share a position with the class after them. So "00/00" at 2 is the '/', and "\\\\9" at
// 1 is the '9'. An index past the last position, a lone trailing backslash, a prefix with no class
// and a negative index all give eMCNone.
TEST(MaskParser, PositionClasses) {
  struct Case {
    const char* mask;
    int index;
    int want;
    char literal;
  };
  const Case cases[] = {
      {"0", 0, eMCNumber | eMCRequire, 0},
      {"9", 0, eMCNumber, 0},
      {"#", 0, eMCNumber | eMCSign, 0},
      {"L", 0, eMCAplha | eMCRequire | eMCMidl, 0},
      {"l", 0, eMCAplha | eMCMidl, 0},
      {"A", 0, eMCAplhaNum | eMCRequire | eMCMidl, 0},
      {"a", 0, eMCAplhaNum | eMCMidl, 0},
      {"H", 0, eMCHexadecimal | eMCRequire | eMCMidl, 0},
      {"h", 0, eMCHexadecimal | eMCMidl, 0},
      {"P", 0, eMCPrintable, 0},
      {"U", 0, eMCPunct, 0},
      {"*", 0, eMCAny, 0},
      {"D", 0, eMCDisplay, 0},
      {"/", 0, eMCLiteral, '/'},
      {"\\0", 0, eMCLiteral, '0'},
      {"<L", 0, eMCAplha | eMCRequire | eMCLow, 0},
      {">l", 0, eMCAplha | eMCUp, 0},
      {">=l", 0, eMCAplha | eMCMidl, 0},
      {"^9", 0, eMCNumber | eMCAlternativ, 0},
      {">LL", 1, eMCAplha | eMCRequire | eMCMidl, 0},  // a prefix changes one position only
      {"00/00", 2, eMCLiteral, '/'},
      {"\\\\9", 1, eMCNumber, 0},
      {"00", 2, eMCNone, 0},
      {"0\\", 1, eMCNone, 0},
      {"<", 0, eMCNone, 0},
      {"0", -1, eMCNone, 0},
  };
  for (const Case& c : cases) {
    // The literal slot starts at 0, and every case that is not a literal expects it still 0 after
    // the call.
    char lit = 0;
    EXPECT_EQ(oMaskParser(c.mask, c.index, &lit), c.want) << c.mask << " @" << c.index;
    EXPECT_EQ(lit, c.literal) << c.mask;
  }
  // A null mask gives eMCNone even with a null literal pointer.
  EXPECT_EQ(oMaskParser(nullptr, 0, nullptr), eMCNone);
}

TEST(MaskTestChar, Classes) {
  // OR-ing enumerators yields int, so combined bits are cast back to tMaskChar before the call.
  const auto mc = [](int v) { return static_cast<tMaskChar>(v); };
  EXPECT_TRUE(cMaskTestChar('5', eMCNumber));
  EXPECT_FALSE(cMaskTestChar('x', eMCNumber));
  EXPECT_TRUE(cMaskTestChar('-', mc(eMCNumber | eMCSign)));
  EXPECT_TRUE(cMaskTestChar('q', mc(eMCAplha | eMCMidl)));
  // Setting eMCUp or eMCLow limits a letter class to that case. With neither bit, both cases pass.
  EXPECT_FALSE(cMaskTestChar('q', mc(eMCAplha | eMCUp)));
  EXPECT_TRUE(cMaskTestChar('Q', mc(eMCAplha | eMCUp)));
  EXPECT_FALSE(cMaskTestChar('Q', mc(eMCAplha | eMCLow)));
  EXPECT_TRUE(cMaskTestChar('Q', eMCAplha));  // no case bits: both cases
  EXPECT_TRUE(cMaskTestChar('f', eMCHexadecimal));
  EXPECT_TRUE(cMaskTestChar('B', eMCHexadecimal));
  EXPECT_TRUE(cMaskTestChar('7', eMCHexadecimal));
  EXPECT_FALSE(cMaskTestChar('g', eMCHexadecimal));
  EXPECT_TRUE(cMaskTestChar('~', eMCPrintable));
  EXPECT_FALSE(cMaskTestChar('\t', eMCPrintable));
  EXPECT_TRUE(cMaskTestChar('!', eMCPunct));
  EXPECT_FALSE(cMaskTestChar('a', eMCPunct));
  EXPECT_FALSE(cMaskTestChar(' ', eMCPunct));
  EXPECT_TRUE(cMaskTestChar('\x01', eMCAny));
  EXPECT_TRUE(cMaskTestChar('x', eMCLiteral));
  // With eMCAlternativ the result of the class is inverted: the non-digit '\x01' passes and the
  // digit '5' fails.
  EXPECT_TRUE(cMaskTestChar('\x01', mc(eMCNumber | eMCAlternativ)));
  EXPECT_FALSE(cMaskTestChar('5', mc(eMCNumber | eMCAlternativ)));
  // 0xE9 and -1 are passed as ints beyond the ASCII range, and both fail, even -1 against eMCAny.
  EXPECT_FALSE(cMaskTestChar(0xE9, mc(eMCAplha | eMCMidl)));  // not an ASCII letter
  EXPECT_FALSE(cMaskTestChar(-1, eMCAny));
}

namespace {

struct Outcome {
  bool ok;
  std::string text;
  int len;
};

// The input is copied into a zeroed 64-byte buffer, so inputs must stay under 64 bytes. The result
// text is cut to the length the function wrote back, not to a terminator.
Outcome RunMask(const char* mask, const char* in, const char* space, char useLit) {
  char buf[64] = {};
  std::strcpy(buf, in);
  int len = static_cast<int>(std::strlen(in));
  const bool ok = cMaskTestString(mask, buf, &len, space, useLit);
  return {ok, std::string(buf, static_cast<size_t>(len)), len};
}

}  // namespace

// useLit 1 keeps mask literals in the output and 0 drops them ("12/34" becomes "1234"). space is
// the fill put in for a misfit, and with no fill the misfit is removed. ok is false only for a
// misfit in a required position or an input that ends before the required positions, and input
// beyond the mask is cut off.
TEST(MaskTestString, Table) {
  struct Case {
    const char* mask;
    const char* in;
    const char* space;
    char useLit;
    bool ok;
    const char* out;
  };
  const Case cases[] = {
      {"00/00", "12/34", nullptr, 1, true, "12/34"},
      {"00/00", "12/34", nullptr, 0, true, "1234"},
      {"00/00", "12-34", nullptr, 1, false, "12/34"},  // wrong literal, replaced by it
      {"00/00", "1x/34", "_", 1, false, "1_/34"},      // misfit in a required position
      {"99/99", "1x/34", "_", 1, true, "1_/34"},       // misfit in an optional one
      {"99/99", "1x/34", nullptr, 1, true, "1/34"},    // dropped without a fill
      {"00/00", "12", nullptr, 1, false, "12"},        // ends before required positions
      {"00/99", "12/", nullptr, 1, true, "12/"},       // only optional ones left
      {"00", "1234", nullptr, 1, true, "12"},          // beyond the mask: dropped
      {">LL", "Ab", nullptr, 1, true, "Ab"},           // ">" applies to the first position only
      {">LL", "ab", "?", 1, false, "?b"},
      {"D9", "#5", nullptr, 0, true, "#5"},  // display position kept as it is
      {"\\0\\0", "00", nullptr, 0, true, ""},
  };
  for (const Case& c : cases) {
    const Outcome o = RunMask(c.mask, c.in, c.space, c.useLit);
    EXPECT_EQ(o.ok, c.ok) << c.mask << " / " << c.in;
    EXPECT_EQ(o.text, c.out) << c.mask << " / " << c.in;
  }
}

// When the output is shorter than the given length, a NUL goes right after it. The bytes past the
// original length are never written.
TEST(MaskTestString, TerminatesShorterOutputAndRefusesBadArguments) {
  char buf[8] = {'1', '2', '/', '3', '4', 'X', 'X', 'X'};
  int len = 5;
  EXPECT_TRUE(cMaskTestString("00/00", buf, &len, nullptr, 0));
  EXPECT_EQ(len, 4);
  EXPECT_EQ(buf[4], '\0');
  EXPECT_EQ(buf[5], 'X');  // nothing written past the given length

  // Output as long as the input: no terminator is written.
  char full[5] = {'1', '2', '/', '3', '4'};
  len = 5;
  EXPECT_TRUE(cMaskTestString("00/00", full, &len, nullptr, 1));
  EXPECT_EQ(len, 5);

  // A negative length, a null mask and a null length pointer are each refused with false.
  int negative = -1;
  EXPECT_FALSE(cMaskTestString("0", buf, &negative, nullptr, 0));
  EXPECT_FALSE(cMaskTestString(nullptr, buf, &len, nullptr, 0));
  EXPECT_FALSE(cMaskTestString("0", buf, nullptr, nullptr, 0));
}

/*
 * Tests the number helpers: classifying one byte as a digit in a given base, scanning the first
 * number in a byte range, narrowing a range to its nth run of bytes that pass a predicate, and
 * checking the bit parity of every byte. Inputs are bounded by explicit lengths rather than
 * terminators.
 */
#include "units/base/numbers.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>

namespace {

// The helpers take unsigned bytes, so string literals are cast here.
const unsigned char* U(const char* s) { return reinterpret_cast<const unsigned char*>(s); }

}  // namespace

// A digit is 0-9 and then a letter in either case, and it is valid only if its value is below
// base. So base 0 accepts nothing, base 1 accepts only '0', and base 255 still knows only 0-9 and
// the 26 letters. '/', ':' and '@' sit just outside the digit and letter ranges.
TEST(IsTo, DigitsInABase) {
  struct Case {
    char c;
    unsigned char base;
    bool ok;
    unsigned char value;
  };
  const Case cases[] = {
      {'7', 8, true, 7},   {'8', 8, false, 0},  {'f', 16, true, 15}, {'F', 16, true, 15},
      {'g', 16, false, 0}, {'9', 10, true, 9},  {'a', 10, false, 0}, {'0', 1, true, 0},
      {'1', 1, false, 0},  {'z', 36, true, 35}, {'Z', 36, true, 35}, {'5', 0, false, 0},
      {'/', 16, false, 0}, {':', 16, false, 0}, {'@', 36, false, 0}, {'9', 255, true, 9},
  };
  for (const Case& c : cases) {
    // 0xEE marks "not written": a failed test must leave the value untouched.
    unsigned char v = 0xEE;
    EXPECT_EQ(IsTo(static_cast<unsigned char>(c.c), c.base, &v), c.ok)
        << c.c << " base " << int(c.base);
    EXPECT_EQ(v, c.ok ? c.value : 0xEE) << c.c;
  }
  // A null output pointer is allowed and only the verdict is returned.
  EXPECT_TRUE(IsTo('3', 10, nullptr));
}

// GetNumbers returns the value of the first run of digits and sets found to 1 or 0. sign gets the
// byte just before that run: ' ' in "  1F" and '-' in "x-25y". It gets 0 when the digits begin at
// the first byte or when no digits are found.
TEST(GetNumbers, ScansTheFirstNumber) {
  char found = 9;
  unsigned char sign = 9;
  EXPECT_EQ(GetNumbers(U("  1F"), 4, IsTo, 16, &found, &sign), 31u);
  EXPECT_EQ(found, 1);
  EXPECT_EQ(sign, ' ');

  EXPECT_EQ(GetNumbers(U("x-25y"), 5, IsTo, 10, &found, &sign), 25u);
  EXPECT_EQ(sign, '-');

  EXPECT_EQ(GetNumbers(U("abc"), 3, IsTo, 10, &found, &sign), 0u);
  EXPECT_EQ(found, 0);
  EXPECT_EQ(sign, 0);

  // Even with a null classifier, "42abc" still yields 42 in base 10.
  EXPECT_EQ(GetNumbers(U("42abc"), 5, nullptr, 10, &found, &sign), 42u);
  EXPECT_EQ(sign, 0);  // digits from the first byte: no sign byte

  // The length bounds the scan, not a terminator.
  EXPECT_EQ(GetNumbers(U("12345"), 3, IsTo, 10, nullptr, nullptr), 123u);
  // A zero length scans nothing and reports no number found.
  EXPECT_EQ(GetNumbers(U("12345"), 0, IsTo, 10, &found, nullptr), 0u);
  EXPECT_EQ(found, 0);
  EXPECT_EQ(GetNumbers(nullptr, 10, IsTo, 10, &found, nullptr), 0u);
  // Wraps in 64 bits without a check.
  EXPECT_EQ(GetNumbers(U("18446744073709551616"), 20, IsTo, 10, nullptr, nullptr), 0u);
}

// Runs of digits in "ab12cd345ef6" are "12" at 2, "345" at 6 and "6" at 11. n counts from 1, and
// on success p and len are narrowed to that run.
TEST(FindItem, NarrowsToTheNthRun) {
  unsigned char buf[] = "ab12cd345ef6";
  unsigned char* p = buf;
  unsigned long len = std::strlen(reinterpret_cast<char*>(buf));
  EXPECT_TRUE(FindItem(&p, &len, isdigit, 2));
  EXPECT_EQ(p, buf + 6);
  EXPECT_EQ(len, 3u);

  p = buf;
  len = 12;
  EXPECT_TRUE(FindItem(&p, &len, isdigit, 3));
  EXPECT_EQ(p, buf + 11);
  EXPECT_EQ(len, 1u);

  // Asking for a fourth run fails and leaves p and len as they were. n 0 and a null predicate fail
  // too.
  p = buf;
  len = 12;
  EXPECT_FALSE(FindItem(&p, &len, isdigit, 4));
  EXPECT_EQ(p, buf);
  EXPECT_EQ(len, 12u);
  EXPECT_FALSE(FindItem(&p, &len, isdigit, 0));
  EXPECT_FALSE(FindItem(&p, &len, nullptr, 1));
}

// The third argument picks the parity every byte must have, 1 for an odd and 0 for an even count
// of set bits, so one wrong byte fails the whole range. A zero length passes.
TEST(Parity, EveryByte) {
  const unsigned char odd[] = {0x01, 0x07, 0x80, 0xFE};
  const unsigned char even[] = {0x00, 0x03, 0xFF, 0x81};
  EXPECT_TRUE(parityok(odd, sizeof odd, 1));
  EXPECT_FALSE(parityok(odd, sizeof odd, 0));
  EXPECT_TRUE(parityok(even, sizeof even, 0));
  EXPECT_FALSE(parityok(even, sizeof even, 1));
  const unsigned char mixed[] = {0x01, 0x03};
  EXPECT_FALSE(parityok(mixed, 2, 1));
  EXPECT_TRUE(parityok(mixed, 0, 1));
}

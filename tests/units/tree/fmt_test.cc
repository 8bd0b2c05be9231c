// Number formatting: the tables of cases, and a comparison with a text stream set up the way the
// conversions are defined (fresh stream, every flag cleared, base and alignment from the flags).
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>

#include "units/tree/ssqueeze.h"

namespace {

// The stream-based definition, kept deliberately naive.
std::string StreamFormat(long in, int iPadL, tFmt f, char fill) {
  // A fresh stream with every flag cleared, so no setting such as showbase or skipws carries over.
  std::ostringstream os;
  os.flags(std::ios_base::fmtflags(0));
  os.fill(fill);
  // The width is set only when nonzero; a negative width is passed on and, like any width not
  // above the text length, pads nothing.
  if (iPadL != 0) os.width(iPadL);
  // Decimal wins when both base flags are set, and decimal is also the default when neither is.
  if (f & eFdec) {
    os.setf(std::ios::dec, std::ios::basefield);
  } else if (f & eFhex) {
    os.setf(std::ios::hex | std::ios::uppercase, std::ios::basefield | std::ios::uppercase);
  } else {
    os.setf(std::ios::dec, std::ios::basefield);
  }
  // Left wins over right. With neither, adjustfield stays empty and the stream pads before the
  // text, as right alignment does. The fill goes before a sign too, so -5 right-aligned in width 4
  // with fill 0 gives 00-5.
  if (f & eFajl) {
    os.setf(std::ios::left, std::ios::adjustfield);
  } else if (f & eFajr) {
    os.setf(std::ios::right, std::ios::adjustfield);
  }
  if ((f & eFdec) == 0 && (f & eFhex) != 0) {
    os << static_cast<unsigned long>(in);  // a stream writes hex as the unsigned pattern
  } else {
    os << in;
  }
  return os.str();
}

// Zeroed flags clear skipws, so a leading space fails. With no base flag the stream picks the base
// from the prefix: 0x1A reads 26, 017 reads 15, and 08 fails.
int StreamRead(const char* s, long& out, tFmt f) {
  out = 0;
  std::stringstream ss;
  ss.flags(std::ios_base::fmtflags(0));
  if (f & eFdec) {
    ss.setf(std::ios::dec, std::ios::basefield);
  } else if (f & eFhex) {
    ss.setf(std::ios::hex, std::ios::basefield);
  }
  ss << s;
  long v = 0;
  ss >> v;
  // Success needs one whole number. If failbit is set, by a bad or overflowing number, or if text
  // is left after it, as in 12 followed by a space, the result is 0 with out 0; otherwise the
  // result is the full string length.
  if (ss.fail() || !ss.eof()) return 0;
  out = v;
  return static_cast<int>(std::strlen(s));
}

}  // namespace

TEST(FmtLongToString, Cases) {
  struct Case {
    long in;
    int pad;
    tFmt fmt;
    char fill;
    const char* out;
  };
  const Case cases[] = {
      {7, 2, eFhexajr, '0', "07"},
      {255, 0, eFhex, ' ', "FF"},
      {-1, 0, eFhex, ' ', "FFFFFFFFFFFFFFFF"},
      {42, 5, eFdecajl, ' ', "42   "},
      {-5, 4, eFdecajr, '0', "00-5"},
      {123456, 3, eFnone, ' ', "123456"},
      {0, 0, eFdec, ' ', "0"},
      {-9223372036854775807L - 1, 0, eFdec, ' ', "-9223372036854775808"},
      {9223372036854775807L, 0, eFhex, ' ', "7FFFFFFFFFFFFFFF"},
      {5, 3, eFnone, '*', "**5"},         // neither alignment: the fill goes left
      {5, 3, eFdec | eFhex, '0', "005"},  // decimal wins
      {255, 4, eFhexajl, '.', "FF.."},
      {12, -3, eFdec, '0', "12"},  // a negative width pads nothing
      {-12, 5, eFnone, ' ', "  -12"},
  };
  for (const Case& c : cases) {
    // The preloaded junk shows that the output is replaced, not appended to.
    std::string out = "junk";
    EXPECT_EQ(SSqueeze::fmtLongToString(c.in, out, c.pad, c.fmt, c.fill),
              static_cast<int>(std::strlen(c.out)));
    EXPECT_EQ(out, c.out) << c.in << " pad " << c.pad << " fmt " << c.fmt;
  }
}

TEST(FmtGetLong, Cases) {
  struct Case {
    const char* in;
    tFmt fmt;
    int result;
    long out;
  };
  const Case cases[] = {
      {"1000", eFdec, 4, 1000},
      {"-30", eFdec, 3, -30},
      {"+30", eFdec, 3, 30},
      {"0x1A", eFnone, 4, 26},
      {"017", eFnone, 3, 15},
      {"017", eFdec, 3, 17},
      {"1A", eFhex, 2, 26},
      {"0x1A", eFhex, 4, 26},
      {"-0x1A", eFnone, 5, -26},
      {"0", eFnone, 1, 0},
      {"9223372036854775807", eFdec, 19, 9223372036854775807L},
      {"-9223372036854775808", eFdec, 20, -9223372036854775807L - 1},
      // Not wholly one number: result 0, output 0.
      {"12 ", eFdec, 0, 0},
      {" 12", eFdec, 0, 0},
      {"12ab", eFdec, 0, 0},
      {"", eFdec, 0, 0},
      {"99999999999999999999", eFdec, 0, 0},
      {"9223372036854775808", eFdec, 0, 0},
      {"FFFFFFFFFFFFFFFF", eFhex, 0, 0},
      {"08", eFnone, 0, 0},
      {"0x", eFnone, 0, 0},
      {"0x", eFhex, 0, 0},
      {"-", eFdec, 0, 0},
      {"+-1", eFdec, 0, 0},
      {"1A", eFdec, 0, 0},
      {"0x1A", eFdec, 0, 0},
  };
  for (const Case& c : cases) {
    // Setting 12345 beforehand shows that a refused input sets out to 0.
    long out = 12345;
    EXPECT_EQ(SSqueeze::fmtGetLong(c.in, out, c.fmt), c.result) << '"' << c.in << '"';
    EXPECT_EQ(out, c.out) << '"' << c.in << '"';
  }
  long out = 5;
  EXPECT_EQ(SSqueeze::fmtGetLong(nullptr, out, eFdec), 0);
  EXPECT_EQ(out, 0);
}

TEST(FmtGetLong, AgreesWithStreamDefinition) {
  // A fixed seed keeps any failing string reproducible. The alphabet favours 0 and 1 and mixes in
  // prefix letters, signs, a space and the non-hex g. Strings of up to 21 characters reach past
  // the 19 digits a long holds, so overflow is drawn too.
  std::mt19937 rng(20240611);
  const std::string alphabet = "0000111789aAfFgxX+- ";
  const tFmt fmts[] = {eFnone, eFdec, eFhex, eFdecajl, eFhexajr};
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    const int len = static_cast<int>(rng() % 22);
    for (int k = 0; k < len; ++k) s += alphabet[rng() % alphabet.size()];
    const tFmt f = fmts[rng() % 5];
    long a = 1, b = 2;
    const int ra = SSqueeze::fmtGetLong(s.c_str(), a, f);
    const int rb = StreamRead(s.c_str(), b, f);
    ASSERT_EQ(ra, rb) << '"' << s << "\" fmt " << f;
    ASSERT_EQ(a, b) << '"' << s << "\" fmt " << f;
  }
}

TEST(FmtLongToString, AgreesWithStreamDefinition) {
  std::mt19937_64 rng(7);
  const char fills[] = {' ', '0', '*', '\0'};
  for (int i = 0; i < 20000; ++i) {
    long in = static_cast<long>(rng());
    if (i % 3 == 0) in %= 100000;
    // Widths run from -2 to 22 and tFmt from 0 to 15. Every third number is cut below 100000 so
    // that padding often applies, and a null fill is drawn too.
    const int pad = static_cast<int>(rng() % 25) - 2;
    const tFmt f = static_cast<tFmt>(rng() % 16);
    const char fill = fills[rng() % 4];
    std::string out;
    const int r = SSqueeze::fmtLongToString(in, out, pad, f, fill);
    ASSERT_EQ(out, StreamFormat(in, pad, f, fill)) << in << " " << pad << " " << f;
    ASSERT_EQ(r, static_cast<int>(out.size()));
  }
}

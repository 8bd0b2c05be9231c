/*
 * Checks the track 2 helpers. ShrinkTrack2 turns sentinel, nibble and bare forms into the bare
 * "number=rest" form, or refuses them and leaves them untouched. PortionTrack2opt and
 * PortionTrack2 cut that form into number, expiry, service code and discretionary data, and the
 * mask and convert helpers hide digits or rewrite the expiry in place. Each case names its input
 * and the exact text expected after the call.
 */
#include "units/base/card_data.h"

#include <gtest/gtest.h>

namespace {

// A track 2: card number, "=", expiry 2512, service code 201, discretionary 1234567.
const char kPan[] = "4761739001010010";
// Every accepted form must shrink to this one: the sentinels, the check character and the nibble
// letters are gone, and "D" has become "=".
const char kNormal[] = "4761739001010010=25122011234567";

}  // namespace

TEST(ShrinkTrack2, AcceptedForms) {
  const char* forms[] = {
      ";4761739001010010=25122011234567?",   // sentinels
      ";4761739001010010=25122011234567?5",  // plus a check character
      "B4761739001010010D25122011234567F",   // nibble form
      "B4761739001010010D25122011234567F?",
      "4761739001010010=25122011234567",    // bare
      "4761739001010010D25122011234567",    // bare, "D" separator
      ";4761739001010010D25122011234567?",  // ";" form falls back to "D"
  };
  for (const char* form : forms) {
    tString t = form;
    // 0 means accepted, and the text itself is rewritten in place.
    EXPECT_EQ(ShrinkTrack2(t), 0) << form;
    EXPECT_EQ(t, kNormal) << form;
  }
}

TEST(ShrinkTrack2, RefusedFormsStayUnchanged) {
  const char* bad[] = {
      "123456789",                           // 9 characters
      "",                                    //
      ";47617390010100102512201123456?",     // no separator
      ";4761739001A10010=25122011234567?",   // a letter among the digits
      ";4761739001010010=25122011234567",    // no end sentinel
      ";4761739001010010=251220112345?67",   // end sentinel too early
      "B4761739001010010D2512201123456F7?",  // two characters after the sentinel
      "4761739001010010=2512=2011234567",    // second separator
      "4761739001010010 25122011234567",
  };
  for (const char* form : bad) {
    tString t = form;
    EXPECT_EQ(ShrinkTrack2(t), -1) << form;
    // A refused track gives -1 and keeps its text exactly, with no partial rewrite.
    EXPECT_EQ(t, form);
  }
}

TEST(PortionTrack2opt, SplitsAndMasksDiscretionaryData) {
  tString t = ";4761739001010010=25122011234567?";
  tString pan, exp, scode, sec;
  ASSERT_EQ(PortionTrack2opt(t, pan, exp, scode, sec), 0);
  EXPECT_EQ(pan, kPan);
  EXPECT_EQ(exp, "2512");
  EXPECT_EQ(scode, "201");
  EXPECT_EQ(sec, "1234567");
  // The track is left shrunk, with each of its seven discretionary digits turned into X.
  EXPECT_EQ(t, "4761739001010010=2512201XXXXXXX");
}

TEST(PortionTrack2opt, ShortTracksLeaveLaterPartsEmpty) {
  struct Case {
    const char* track;
    const char* exp;
    const char* scode;
    const char* after;
  };
  // Expiry needs four digits after "=", and the service code needs three after those. A shorter
  // part comes back empty: "25122" gives expiry 2512 and no service code.
  const Case cases[] = {
      {"4761739001010010=2512", "2512", "", "4761739001010010=2512"},
      {"4761739001010010=25122", "2512", "", "4761739001010010=25122"},
      {"4761739001010010=251", "", "", "4761739001010010=251"},
      {"4761739001010010=", "", "", "4761739001010010="},
      {"4761739001010010=2512201", "2512", "201", "4761739001010010=2512201"},
  };
  for (const Case& c : cases) {
    tString t = c.track;
    // Stale values show that each output is set on every call, even when it is set to empty.
    tString pan = "stale", exp = "stale", scode = "stale", sec = "stale";
    ASSERT_EQ(PortionTrack2opt(t, pan, exp, scode, sec), 0) << c.track;
    EXPECT_EQ(pan, kPan);
    EXPECT_EQ(exp, c.exp) << c.track;
    EXPECT_EQ(scode, c.scode) << c.track;
    EXPECT_EQ(sec, "");
    // With no discretionary data, nothing is masked.
    EXPECT_EQ(t, c.after);
  }
}

TEST(PortionTrack2opt, Failures) {
  tString pan, exp, scode, sec;
  tString bad = ";47617390A1010010=2512201?";
  EXPECT_EQ(PortionTrack2opt(bad, pan, exp, scode, sec), -1);
  EXPECT_EQ(bad, ";47617390A1010010=2512201?");
  // Separator first: normalised, but no card number.
  tString noPan = "=251220112345";
  EXPECT_EQ(PortionTrack2opt(noPan, pan, exp, scode, sec), -1);
  EXPECT_TRUE(pan.empty());
}

TEST(PortionTrack2, NeedsAllThreeParts) {
  tString full = ";4761739001010010=25122011234567?";
  tString pan, exp, scode;
  ASSERT_EQ(PortionTrack2(full, &pan, &exp, &scode), 0);
  EXPECT_EQ(pan, kPan);
  EXPECT_EQ(exp, "2512");
  EXPECT_EQ(scode, "201");
  tString onlyPan = "4761739001010010=2512";
  // Expiry and service code are missing, so the call is refused even though neither output was
  // asked for.
  EXPECT_EQ(PortionTrack2(onlyPan, &pan, nullptr, nullptr), -1);
  tString noOutputs = "4761739001010010=2512201";
  // Null outputs are allowed; the track is still checked.
  EXPECT_EQ(PortionTrack2(noOutputs, nullptr, nullptr, nullptr), 0);
}

TEST(MaskDigit, RangesAreCutToTheText) {
  struct Case {
    const char* text;
    int ofs;
    int len;
    const char* want;
    int count;
  };
  // A len of -1 runs to the end, and a range past the end is cut short: offset 2, length 3 covers
  // "ab3", which is one digit. An offset at or past the end, a negative offset or a zero length
  // masks nothing.
  const Case cases[] = {
      {"12ab34", 0, -1, "**ab**", 4},  {"12ab34", 2, 3, "12ab*4", 1},
      {"12ab34", 4, 100, "12ab**", 2}, {"12ab34", 6, 1, "12ab34", 0},
      {"12ab34", -1, 2, "12ab34", 0},  {"12ab34", 1, 0, "12ab34", 0},
  };
  for (const Case& c : cases) {
    tString t = c.text;
    EXPECT_EQ(MaskDigit(t, c.ofs, c.len, '*'), c.count);
    EXPECT_EQ(t, c.want);
  }
}

TEST(MaskPAN, KeepsTheLastDigits) {
  tString pan = kPan;
  EXPECT_TRUE(MaskPAN(pan, 4, '*'));
  EXPECT_EQ(pan, "************0010");
  tString four = "1234";
  // Only a number longer than the digits kept is masked, so "1234" keeping 4 is refused.
  EXPECT_FALSE(MaskPAN(four, 4, '*'));
  EXPECT_EQ(four, "1234");
  tString five = "12345";
  EXPECT_TRUE(MaskPAN(five, 4, '#'));
  EXPECT_EQ(five, "#2345");
}

TEST(MaskPEX, MasksNumberAndEverythingAfterSeparator) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The number keeps its last four digits, masked only when it is longer than four. All that
  // follows the first "=" is masked, and the "=" itself is kept.
  const Case cases[] = {
      {"4761739001010010=2512201", "************0010=*******"},
      {"4761739001010010", "************0010"},
      {"123=45", "123=**"},  // short number: only the rest is masked
      {"=2512", "=****"},
      {"4761739001010010=", "************0010="},
      {"4761=25=12", "4761=*****"},  // everything after the first "="
  };
  for (const Case& c : cases) {
    tString t = c.in;
    MaskPEX(t, 4, '*');
    EXPECT_EQ(t, c.want) << c.in;
  }
}

TEST(ConvertExpToP, MonthSlashYear) {
  tString e = "2512";
  EXPECT_TRUE(ConvertExpToP(e, '/'));
  EXPECT_EQ(e, "12/25");
  tString five = "12/25";
  // Only the four-digit YYMM form is turned into MM/YY.
  EXPECT_FALSE(ConvertExpToP(five, '/'));
  EXPECT_EQ(five, "12/25");
}

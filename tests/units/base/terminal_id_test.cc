// The one rule by which the library and the proxy name a terminal's directory.
#include "units/base/terminal_id.h"

#include <gtest/gtest.h>

namespace {

TEST(TerminalIdUsable, LettersAndDigitsUpToTen) {
  for (const char* ok : {"1", "0000000001", "AbC123", "zzzzzzzzzz"})
    EXPECT_TRUE(TerminalIdUsable(ok, std::char_traits<char>::length(ok))) << ok;
  for (const char* bad : {"", "00000000001", "../1", "a/b", "1 2", "1.cfg", "-1", "\xC0"})
    EXPECT_FALSE(TerminalIdUsable(bad, std::char_traits<char>::length(bad))) << bad;
  EXPECT_FALSE(TerminalIdUsable("12\0" "4", 4)) << "an embedded NUL";
  EXPECT_FALSE(TerminalIdUsable(nullptr, 3));
}

TEST(TerminalDirName, SignificantCharactersTheLastEightOfThem) {
  struct {
    const char* id;
    const char* dir;
  } const cases[] = {
      // A message's ten characters and the same id without its zeros name one directory.
      {"0001234567", "1234567"}, {"1234567", "1234567"},
      {"0012345678", "12345678"}, {"12345678", "12345678"},
      {"1234567890", "34567890"}, {"0123456789", "23456789"},
      {"0000000001", "1"}, {"0000000000", "0"}, {"0", "0"},
      {"00A0b", "A0b"},
      // Not a terminal id: no directory.
      {"", ""}, {"../x", ""}, {"00000000001", ""}, {"??????????", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TerminalDirName(c.id), c.dir) << c.id;
}

}  // namespace

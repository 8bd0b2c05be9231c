#include "units/base/wildcard.h"

#include <gtest/gtest.h>

TEST(StrMask, Table) {
  struct Case {
    const char* name;
    const char* mask;
    bool match;
  };
  const Case cases[] = {
      {"abc.txt", "*.txt", true},
      {"abc.txt", "a?c.*", true},
      {"abc.txt", "*", true},
      {"abc.txt", "abc", false},      // the name is longer
      {"ab.cd.txt", "*.txt", false},  // the star stops at the first dot: no backtracking
      {"abc.txt", "abc.txt", true},
      {"abc.txt", "abc.txt*", true},   // leftover stars are fine
      {"abc.txt", "abc.txt?", false},  // a leftover "?" is not
      {"abc", "a*?", false},           // after a star "?" is compared literally
      {"a?", "a*?", true},
      {"1c980d98.001", "????????.001", true},
      {"1c980d98.0011", "????????.001", false},
      {"", "*", true},
      {"", "", true},
      {"x", "", false},
      {"ab", "**", true},
      {nullptr, "*", true},
      {"abc", nullptr, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(strmask(c.name, c.mask), c.match)
        << (c.name ? c.name : "null") << " / " << (c.mask ? c.mask : "null");
}

TEST(StrLenMask, ReportsMatchedAndUsedLengths) {
  int used = -1;
  EXPECT_EQ(strlenmask("abc.txt", "abd", &used), 2);
  EXPECT_EQ(used, 2);
  EXPECT_EQ(strlenmask("abc.txt", "*.t", &used), 5);
  EXPECT_EQ(used, 3);
  EXPECT_EQ(strlenmask("abc.txt", "a*", &used), 7);
  EXPECT_EQ(used, 2);
  EXPECT_EQ(strlenmask("abc", "abc", nullptr), 3);
}

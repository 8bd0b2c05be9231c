/*
 * Checks that removebe strips one pair of enclosing double quotes from each argument in place.
 * Lone or unbalanced quotes, single quotes and the null end of argv stay as they are.
 */
#include "units/base/cmdline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(Removebe, StripsOnlyEnclosingQuotes) {
  std::vector<std::string> store = {
      "prog",    "\"/home/with blank/veltamgl.cfg\"", "\"only-leading", "trailing\"", "\"\"", "\"",
      "'single'"};
  std::vector<char*> argv;
  for (std::string& s : store) argv.push_back(&s[0]);
  argv.push_back(nullptr);
  // The count leaves out argv's terminating null.
  removebe(static_cast<int>(store.size()), argv.data());
  EXPECT_STREQ(argv[0], "prog");
  EXPECT_STREQ(argv[1], "/home/with blank/veltamgl.cfg");
  EXPECT_STREQ(argv[2], "\"only-leading");
  EXPECT_STREQ(argv[3], "trailing\"");
  EXPECT_STREQ(argv[4], "");
  EXPECT_STREQ(argv[5], "\"");  // one quote both begins and ends it, but encloses nothing
  EXPECT_STREQ(argv[6], "'single'");
  EXPECT_EQ(argv[7], nullptr);
}

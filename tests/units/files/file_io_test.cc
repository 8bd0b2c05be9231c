// Replacing a small file's content: whatever the file held before, it ends up holding exactly
// the new bytes; a file that cannot be made is a failure with errno.
#include "units/files/file_io.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "temp_dir.h"

namespace {

struct ReplaceCase {
  const char* name;
  const char* before;  // null: no file
  std::string after;
};

class ReplaceContentTest : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(ReplaceContentTest, HoldsExactlyTheNewBytes) {
  TempDir dir("kiv_replace_");
  const std::string path = dir.path() + "/pos.ln";
  if (GetParam().before != nullptr) WriteFile(path, GetParam().before);
  const std::string& after = GetParam().after;
  ASSERT_TRUE(kiv_files::ReplaceContent(path.c_str(), after.data(), after.size()));
  EXPECT_EQ(ReadFile(path), after);
}

INSTANTIATE_TEST_SUITE_P(
    Files, ReplaceContentTest,
    ::testing::Values(
        ReplaceCase{"Missing", nullptr, "[PROXY]\nEFTACK = true\n"},
        ReplaceCase{"Longer", "[PROXY]\nEFTACK = false\nAND SOME MORE\n",
                    "[PROXY]\nEFTACK = true\n"},
        ReplaceCase{"Shorter", "[P]\n", "[PROXY]\nEFTACK = false\n"},
        ReplaceCase{"Same", "[PROXY]\nEFTACK = false\n", "[PROXY]\nEFTACK = false\n"},
        ReplaceCase{"Empty", "old text", ""},
        ReplaceCase{"BinaryWithZeros", "x", std::string("a\0b\0", 4)}),
    [](const ::testing::TestParamInfo<ReplaceCase>& info) { return info.param.name; });

TEST(ReplaceContent, AFileInAMissingDirectoryFails) {
  TempDir dir("kiv_replace_");
  const std::string path = dir.path() + "/absent/pos.ln";
  errno = 0;
  EXPECT_FALSE(kiv_files::ReplaceContent(path.c_str(), "x", 1));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(Exists(path));
}

}  // namespace

// Loading the TLS library on demand: the library this build was made against
// loads whole, and a library that is missing or is not the TLS library is
// refused with the reason, leaving the table empty.
#include "units/chan/tls_library.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using yaSSL::LoadTlsLibrary;
using yaSSL::tTlsLibrary;

TEST(TlsLibrary, TheLibraryOfTheBuildLoadsWithEveryFunction) {
  tTlsLibrary api;
  std::string why = "untouched";
  ASSERT_TRUE(LoadTlsLibrary(yaSSL::kTlsLibraryName, &api, &why)) << why;
  EXPECT_EQ(why, "");
#define KIV_EXPECT_RESOLVED(name) EXPECT_NE(api.name, nullptr) << #name;
  KIV_TLS_LIBRARY_FUNCTIONS(KIV_EXPECT_RESOLVED)
#undef KIV_EXPECT_RESOLVED
}

TEST(TlsLibrary, StartedOnceForEveryCaller) {
  const tTlsLibrary* first = yaSSL::TlsLibrary();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(yaSSL::TlsLibrary(), first);
  EXPECT_NE(first->wolfSSL_CTX_new, nullptr);
}

struct RefusedCase {
  const char* name;
  const char* library;
  const char* reason;  // a part of the reason given
};

class TlsLibraryRefusedTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(TlsLibraryRefusedTest, GivesTheReasonAndFillsNothing) {
  tTlsLibrary api;
  std::string why;
  EXPECT_FALSE(LoadTlsLibrary(GetParam().library, &api, &why));
  EXPECT_NE(why.find(GetParam().reason), std::string::npos) << why;
  EXPECT_EQ(api.wolfSSL_Init, nullptr);
  EXPECT_EQ(api.wolfSSL_CTX_new, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Libraries, TlsLibraryRefusedTest,
    ::testing::Values(RefusedCase{"Missing", "libkiv_no_such_library.so.1",
                                  "libkiv_no_such_library"},
                      RefusedCase{"NotTheTlsLibrary", "libm.so.6", "lacks wolfSSL_Init"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

}  // namespace

/*
 * Checks lookup of a named wait in text made of comma-separated key=value entries, both given
 * directly and read from KIV_TEST_WAITS. The output wait is set only on success and keeps its old
 * value, 7 here, on any failure.
 */
#include "units/base/test_waits.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace {

TEST(TestWaits, KeysAreFoundAmongOthers) {
  const char* pccText = "request=300,t10=500,t30=800,session=4000,hello=2000";
  struct {
    const char* pccKey;
    tTicks ulMs;
  } const mcCases[] = {
      {"request", 300}, {"t10", 500}, {"t30", 800}, {"session", 4000}, {"hello", 2000}};
  for (const auto& c : mcCases) {
    tTicks ulMs = 7;
    EXPECT_TRUE(TestWaitMs(pccText, c.pccKey, ulMs)) << c.pccKey;
    EXPECT_EQ(ulMs, c.ulMs) << c.pccKey;
  }
}

// A key matches only as a whole word, so "t1" and "t100" are not "t10". A zero value and a
// ten-digit value are rejected like text that is not a number.
TEST(TestWaits, MalformedEntriesLeaveTheWait) {
  const char* mccTexts[] = {
      "t10=x",         // not a number
      "t10=",          // no number
      "t10=0",         // no wait at all
      "t10=1234567890",  // more digits than a wait may have
      "t10",           // no value
      "t1=5,t100=5",   // other keys that share its start
      "",
  };
  for (const char* pccText : mccTexts) {
    tTicks ulMs = 7;
    EXPECT_FALSE(TestWaitMs(pccText, "t10", ulMs)) << pccText;
    EXPECT_EQ(ulMs, 7u) << pccText;
  }
  tTicks ulMs = 7;
  EXPECT_FALSE(TestWaitMs(nullptr, "t10", ulMs));
}

// Entries are read left to right and each good one overwrites the result, while the bad one in
// between is skipped.
TEST(TestWaits, TheLastGoodEntryWins) {
  tTicks ulMs = 0;
  EXPECT_TRUE(TestWaitMs("t10=100,t10=x,t10=250", "t10", ulMs));
  EXPECT_EQ(ulMs, 250u);
}

// The old value is copied into a std::string before setenv, which may invalidate the pointer
// getenv returned. It is put back at the end so later tests see the environment unchanged.
TEST(TestWaits, ReadFromTheEnvironment) {
  const char* pccOld = getenv("KIV_TEST_WAITS");
  const std::string oOld = pccOld != nullptr ? pccOld : "";
  setenv("KIV_TEST_WAITS", "answer=400", 1);
  tTicks ulMs = 0;
  EXPECT_TRUE(TestWaitMsFromEnv("answer", ulMs));
  EXPECT_EQ(ulMs, 400u);
  unsetenv("KIV_TEST_WAITS");
  EXPECT_FALSE(TestWaitMsFromEnv("answer", ulMs));
  if (pccOld != nullptr) setenv("KIV_TEST_WAITS", oOld.c_str(), 1);
}

}  // namespace

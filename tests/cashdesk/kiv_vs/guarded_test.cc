// The guard of the exported entry points: whatever the work throws, the caller gets the entry
// point's failure result and the log says what happened.
#include "cashdesk/kiv_vs/guarded.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>

#include "proxy/common/log_capture.h"

namespace {

using kiv_vs::Guarded;

// Guarded takes a log tag, a last-resort value, the work, and a failure callable whose result
// replaces the work's when the work throws; here the work ends, so 7 comes back and 9 goes unused.
TEST(Guarded, WorkThatEndsWellGivesItsResult) {
  EXPECT_EQ(Guarded<int>("[t]", -1, [] { return 7; }, [] { return 9; }), 7);
}

TEST(Guarded, ExceptionOfTheWorkGivesTheFailureResultAndIsLogged) {
  kiv_test::LogCapture oLog;
  EXPECT_EQ(Guarded<int>("[eftp_do]", -1, []() -> int { throw std::runtime_error("boom"); },
                         [] { return 9; }),
            9);
  // The log line is the tag, then "exception: ", then the thrown exception's what().
  EXPECT_NE(oLog.Text().find("[eftp_do] exception: boom"), std::string::npos) << oLog.Text();
}

// Running out of memory is caught like any other throw, so a pointer entry point answers nullptr.
TEST(Guarded, OutOfMemoryInTheWorkGivesTheFailureResult) {
  EXPECT_EQ(Guarded<void*>("[eftp_create]", nullptr, []() -> void* { throw std::bad_alloc(); },
                           [] { return static_cast<void*>(nullptr); }),
            nullptr);
}

TEST(Guarded, ThrownValueOfNoExceptionClassIsCaughtToo) {
  kiv_test::LogCapture oLog;
  EXPECT_EQ(Guarded<int>("[MonoS]", -1, []() -> int { throw 42; }, [] { return -1; }), -1);
  // A thrown int has no what(), so "unknown" stands in the log line.
  EXPECT_NE(oLog.Text().find("[MonoS] exception: unknown"), std::string::npos) << oLog.Text();
}

// Both callables throw here, so the second argument, 9, is what comes back.
TEST(Guarded, FailureResultThatThrowsTooGivesTheLastResort) {
  EXPECT_EQ(Guarded<int>("[eftp_do]", 9, []() -> int { throw std::runtime_error("a"); },
                         []() -> int { throw std::runtime_error("b"); }),
            9);
}

}  // namespace

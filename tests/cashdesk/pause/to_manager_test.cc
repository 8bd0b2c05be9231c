/*
 * Tests tTOmanager, which holds pauses in seconds that refuse new requests after a step ends.
 * GetCommonTO reads the common limits (the C and L pairs) from the COMMON section or from
 * defaults. GetLocalTO then sets the ok and bad limits for one work id and puts the ok one into
 * lReqTOlimW, the limit in force. ModLocalTO switches lReqTOlimW between the bad and ok limits.
 * SetReqTC marks the end of a step in oReqTOcur, and Refuses is true while the limit in force has
 * not yet passed since that mark.
 */
#include "cashdesk/pause/to_manager.h"

#include <string>

#include <gtest/gtest.h>

#include "units/base/ticks.h"

namespace {

tEFTPWorkId Wid(const char* two) {
  return EFTPWorkIdOf(static_cast<unsigned char>(two[0]), static_cast<unsigned char>(two[1]));
}

// An ASSERT inside a helper ends only this helper, not the calling test, so a failed load still
// lets the caller go on with an empty config.
void Load(CSimpleIniA& cfg, const std::string& text) { ASSERT_GE(cfg.LoadData(text), 0); }

// Every limit is zero and no step is marked, so a fresh manager refuses nothing.
TEST(TOmanagerTest, StartsWithoutAnyPause) {
  tTOmanager tm;
  EXPECT_EQ(tm.lReqTOlimCok, 0);
  EXPECT_EQ(tm.lReqTOlimLok, 0);
  EXPECT_EQ(tm.lReqTOlimCbad, 0);
  EXPECT_EQ(tm.lReqTOlimLbad, 0);
  EXPECT_EQ(tm.lReqTOlimW, 0);
  EXPECT_EQ(tm.lReqTOlimWok, 0);
  EXPECT_EQ(tm.lReqTOlimWbad, 0);
  EXPECT_EQ(tm.oReqTOcur, 0u);
  EXPECT_FALSE(tm.Refuses());
}

struct PauseCase {
  // ok and bad are the expected per-work-id limits, lReqTOlimWok and lReqTOlimWbad.
  const char* config;  // the COMMON section's lines
  const char* wid;
  long ok;
  long bad;
};

class ChoosePauseTest : public ::testing::TestWithParam<PauseCase> {};

TEST_P(ChoosePauseTest, ByWorkIdAndFile) {
  const PauseCase& c = GetParam();
  CSimpleIniA cfg;
  Load(cfg, std::string("[COMMON]\n") + c.config);
  tTOmanager tm;
  tm.GetCommonTO(&cfg);
  tm.GetLocalTO(&cfg, Wid(c.wid));
  EXPECT_EQ(tm.lReqTOlimWok, c.ok);
  EXPECT_EQ(tm.lReqTOlimWbad, c.bad);
  EXPECT_EQ(tm.lReqTOlimW, c.ok) << "the good-end pause is put in force";
  // The key prefix for per-work-id limits is "TimeoutAfter-" followed by the work id.
  EXPECT_EQ(tm.oNameT, std::string("TimeoutAfter-") + c.wid);
  tm.ModLocalTO(true);
  EXPECT_EQ(tm.lReqTOlimW, c.bad);
  tm.ModLocalTO(false);
  EXPECT_EQ(tm.lReqTOlimW, c.ok);
}

// With no lines, "10" and "21" get 8 and 8, "30" gets 2 and 2, and "51" and "54" get 3 and 3. The
// Default keys move "10" to 5 and 7 but leave "30" at 2. Per-work-id keys are read regardless of
// case and change only their own side. A 0 is kept, a negative value gives 0, a non-numeric value
// leaves the default, and a huge value is capped at kTOmaxSeconds.
INSTANTIATE_TEST_SUITE_P(
    Table, ChoosePauseTest,
    ::testing::Values(PauseCase{"", "10", 8, 8}, PauseCase{"", "30", 2, 2},
                      PauseCase{"", "51", 3, 3}, PauseCase{"", "54", 3, 3},
                      PauseCase{"", "21", 8, 8},
                      PauseCase{"DefaultOkTimeout=5\nDefaultNOkTimeout=7\n", "10", 5, 7},
                      PauseCase{"DefaultOkTimeout=5\n", "30", 2, 2},
                      PauseCase{"TimeoutAfter-10-NOk=20\n", "10", 8, 20},
                      PauseCase{"timeoutafter-30-ok=1\n", "30", 1, 2},
                      PauseCase{"TimeoutAfter-54-Ok=0\n", "54", 0, 3},
                      PauseCase{"DefaultOkTimeout=0\n", "10", 0, 8},
                      PauseCase{"DefaultOkTimeout=-5\nDefaultNOkTimeout=x\n", "10", 0, 8},
                      PauseCase{"TimeoutAfter-10-Ok=-1\n", "10", 0, 8},
                      PauseCase{"TimeoutAfter-10-Ok=99999999999999\n", "10", kTOmaxSeconds, 8}));

// A null config uses the defaults: 8 and 8 for the C pair, 2 and 2 for the L pair, and 8 for a
// sale.
TEST(TOmanagerTest, WithoutAFileTheDefaultsHold) {
  tTOmanager tm;
  tm.GetCommonTO(nullptr);
  EXPECT_EQ(tm.lReqTOlimCok, 8);
  EXPECT_EQ(tm.lReqTOlimCbad, 8);
  EXPECT_EQ(tm.lReqTOlimLok, 2);
  EXPECT_EQ(tm.lReqTOlimLbad, 2);
  tm.GetLocalTO(nullptr, eEFTPwidSale);
  EXPECT_EQ(tm.lReqTOlimW, 8);
}

// This variant work id reads its keys under the "37" name.
TEST(TOmanagerTest, VariantCountsAsItsWorkId) {
  tTOmanager tm;
  tm.GetCommonTO(nullptr);
  tm.GetLocalTO(nullptr, eEFTPwidDtaReqLst);
  EXPECT_EQ(tm.oNameT, "TimeoutAfter-37");
}

TEST(TOmanagerTest, RefusesOnlyWhileThePauseRuns) {
  CSimpleIniA cfg;
  Load(cfg, "[COMMON]\nTimeoutAfter-10-Ok=1\nTimeoutAfter-10-NOk=0\n");
  tTOmanager tm;
  tm.GetCommonTO(&cfg);
  EXPECT_FALSE(tm.Refuses()) << "a new session takes its first request at once";
  tm.GetLocalTO(&cfg, eEFTPwidSale);
  EXPECT_FALSE(tm.Refuses()) << "no step has ended yet";
  // With the ok limit of 1 s in force, the mark just set starts a pause.
  tm.SetReqTC();
  EXPECT_TRUE(tm.Refuses());
  tm.ModLocalTO(true);  // the bad-end pause is 0
  // The bad limit is 0, so the same mark no longer refuses anything.
  EXPECT_FALSE(tm.Refuses());
  tm.ModLocalTO(false);
  // The pause runs from the last step; once strictly more than 1 s has passed it is over.
  const tTicks start = TicksGet();
  while (!TicksEnd(start, 1100)) YieldMS(20);
  // The wait ends only after more than 1100 ms, so the 1 s ok pause has run out.
  EXPECT_FALSE(tm.Refuses());
}

// GetCommonTO clears both the step mark and the limit in force, so a pause set earlier does not
// carry into the common limits.
TEST(TOmanagerTest, CommonPausesForgetTheLastStep) {
  tTOmanager tm;
  tm.lReqTOlimW = 5;
  tm.SetReqTC();
  EXPECT_NE(tm.oReqTOcur, 0u);
  tm.GetCommonTO(nullptr);
  EXPECT_EQ(tm.oReqTOcur, 0u);
  EXPECT_EQ(tm.lReqTOlimW, 0);
}

}  // namespace

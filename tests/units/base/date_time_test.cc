#include "units/base/date_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// Seconds of the Unix epoch and name values computed independently (Python calendar.timegm).
constexpr long kMarch15Utc = 1710495000;  // 2024-03-15 09:30:00 UTC
constexpr long kJuly15Utc = 1721046600;   // 2024-07-15 12:30:00 UTC
constexpr long kJan15Utc = 1705321800;    // 2024-01-15 12:30:00 UTC

// A zone with daylight saving that needs no zone database: UTC+2, UTC+3 from the last Sunday
// of March 03:00 to the last Sunday of October 04:00.
const char kDstZone[] = "EET-2EEST,M3.5.0/3,M10.5.0/4";

// Sets TZ for one test and restores it afterwards.
class TimeZone {
 public:
  explicit TimeZone(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TimeZone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

tDateTame Stamp(const char* s) {
  tDateTame dt;
  EXPECT_TRUE(dt.Assign(s));
  return dt;
}

std::string Get(const tDateTame& dt, tDTType t) {
  tString out = "previous";
  dt.Get(out, t);
  return out;
}

}  // namespace

TEST(DateTame, PlainFormats) {
  const tDateTame dt = Stamp("20240315093000");
  EXPECT_EQ(Get(dt, eDTTasis), "20240315093000");
  EXPECT_EQ(Get(dt, eDTTyymmddhhmmss), "240315093000");
  EXPECT_EQ(Get(dt, eDTTmmddhhmmss), "0315093000");
  EXPECT_EQ(Get(dt, eDTThhmm), "0930");
  EXPECT_EQ(Get(dt, eDTThhmmss), "093000");
  EXPECT_EQ(Get(dt, eDTTyymmdd), "240315");
  EXPECT_EQ(Get(dt, static_cast<tDTType>(42)), "20240315093000");
}

TEST(DateTame, DerivedFormatsUnderUtcAndDstZone) {
  for (const char* tz : {"UTC0", kDstZone}) {
    TimeZone zone(tz);
    const tDateTame dt = Stamp("20240315093000");
    // Last digit of the year, day 75 of a leap year, hour 09: read as local time, so the same
    // in every zone for a time that exists there.
    EXPECT_EQ(Get(dt, eDTTref), "407509") << tz;
    // (1710495000 - 1230768000) = 0x1c980d98 seconds, whatever the zone.
    EXPECT_EQ(Get(dt, eDTTvmfi), "1c980d98.001") << tz;
    EXPECT_EQ(Get(dt, eDTTvmft), "1c980d98.zip") << tz;
  }
}

TEST(DateTame, NamesDoNotJumpAcrossDaylightSavingChange) {
  // The DST zone moves its clocks on 2024-03-31 at 03:00 local time. UTC stamps two hours apart
  // around that moment must be named 7200 seconds apart; read as local time they would be 3600.
  TimeZone zone(kDstZone);
  const tString before = Get(Stamp("20240331023000"), eDTTvmfi);
  const tString after = Get(Stamp("20240331043000"), eDTTvmfi);
  ASSERT_EQ(before.size(), 12u);
  ASSERT_EQ(after.size(), 12u);
  const unsigned long a = std::stoul(before.substr(0, 8), nullptr, 16);
  const unsigned long b = std::stoul(after.substr(0, 8), nullptr, 16);
  EXPECT_EQ(b - a, 7200u);
}

TEST(DateTame, BadStampsGiveEmptyDerivedFormats) {
  for (const char* bad : {"2024031509300x", "              ", "2024-3-1509300"}) {
    const tDateTame dt = Stamp(bad);
    EXPECT_EQ(Get(dt, eDTTref), "") << bad;
    EXPECT_EQ(Get(dt, eDTTvmfi), "") << bad;
    EXPECT_EQ(Get(dt, eDTTvmft), "") << bad;
  }
  // Before the reference the count wraps to 32 bits.
  EXPECT_EQ(Get(Stamp("20081231235959"), eDTTvmfi), "ffffffff.001");
  // A new stamp holds blanks.
  EXPECT_EQ(Get(tDateTame(), eDTTasis), "              ");
}

TEST(DateTame, AssignAndConvert) {
  tDateTame dt;
  EXPECT_FALSE(dt.Assign("2024031509300"));
  EXPECT_FALSE(dt.Assign("202403150930000"));
  EXPECT_EQ(Get(dt, eDTTasis), "              ");

  tString s = "20240315093000";
  EXPECT_TRUE(dt.Convert(s, eDTTmmddhhmmss));
  EXPECT_EQ(s, "0315093000");
  tString shortText = "0315";
  EXPECT_FALSE(dt.Convert(shortText, eDTThhmm));
  EXPECT_EQ(shortText, "0315");
}

TEST(DateTame, FillGivesTheCurrentTime) {
  TimeZone zone("UTC0");
  tDateTame dt;
  const time_t before = time(nullptr);
  ASSERT_TRUE(dt.Fill(false));
  const time_t after = time(nullptr);
  const long t = MakeLocTm(nullptr, dt.mcDT, 0);
  EXPECT_GE(t, static_cast<long>(before));
  EXPECT_LE(t, static_cast<long>(after));
  // Local and UTC agree in UTC.
  tDateTame local;
  ASSERT_TRUE(local.Fill(true));
  EXPECT_LE(MakeLocTm(nullptr, local.mcDT, 1) - t, 2);
}

TEST(MakeLocTm, UtcStampsIgnoreTheZone) {
  for (const char* tz : {"UTC0", kDstZone}) {
    TimeZone zone(tz);
    EXPECT_EQ(MakeLocTm(nullptr, "20240715123000", 0), kJuly15Utc) << tz;
    EXPECT_EQ(MakeLocTm(nullptr, "20240115123000", 0), kJan15Utc) << tz;
    tm t{};
    EXPECT_EQ(MakeLocTm(&t, "20240315093000", 0), kMarch15Utc) << tz;
    EXPECT_EQ(t.tm_hour, 9);
    EXPECT_EQ(t.tm_yday, 74);
  }
}

TEST(MakeLocTm, LocalStampsFollowDaylightSaving) {
  TimeZone zone(kDstZone);
  // Summer: UTC+3; winter: UTC+2.
  EXPECT_EQ(MakeLocTm(nullptr, "20240715123000", 1), kJuly15Utc - 3 * 3600);
  EXPECT_EQ(MakeLocTm(nullptr, "20240115123000", 1), kJan15Utc - 2 * 3600);
  tm t{};
  MakeLocTm(&t, "20240715123000", 1);
  EXPECT_EQ(t.tm_hour, 12);
  EXPECT_GT(t.tm_isdst, 0);
}

TEST(MakeLocTm, RefusesWhatIsNotSixNumbers) {
  const char* bad[] = {"2024031509300x", "+024031509300 ", " 2024031509300", "2024 315093000"};
  for (const char* s : bad) EXPECT_EQ(MakeLocTm(nullptr, s, 0), -1) << s;
  EXPECT_EQ(MakeLocTm(nullptr, nullptr, 0), -1);
  // Only 14 bytes are read: a stamp without terminator is fine.
  const char raw[14] = {'2', '0', '2', '4', '0', '3', '1', '5', '0', '9', '3', '0', '0', '0'};
  EXPECT_EQ(MakeLocTm(nullptr, raw, 0), kMarch15Utc);
}

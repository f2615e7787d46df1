/*
 * Tests conversion between local date-times, counted in days from 1899-12-30, and Unix
 * milliseconds, along with calendar encoding, time differences and the replaceable clock. Expected
 * values are built from the process's own zone offset, so the tests hold in whatever zone they
 * run. Where the current time matters, a manual clock replaces it for the length of a scope.
 */
#include "foundation/ex_funcs_time.h"

#include <gtest/gtest.h>

#include <ctime>

#include "foundation/ex_funcs_process.h"
#include "support/test_clock.h"

namespace qelt {
namespace {

// Builds a local date-time from calendar fields. An invalid date fails the calling test through
// the expectation, so a bad literal cannot pass unnoticed.
TDateTime dt(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  TDateParts p;
  p.year = y, p.month = mo, p.day = d, p.hour = h, p.minute = mi, p.second = s, p.msec = ms;
  TDateTime t = -1;
  EXPECT_TRUE(encode_datetime(p, t));
  return t;
}

// The zone offset the process took must agree with the C library's view of the same moment.
TEST(Time, ZoneOffsetMatchesLibc) {
  time_t now = ::time(nullptr);
  struct tm lt;
  ::localtime_r(&now, &lt);
  // The division comes first and is integral, so the expected offset is in whole hours: 28800 s
  // gives 8 * 3600000 = 28800000 ms.
  EXPECT_EQ(os_info.tz_msec, static_cast<int32_t>(lt.tm_gmtoff / 3600 * 3'600'000));
}

TEST(Time, LocalMidnightOfEpochDayMapsThroughTheOffset) {
  // Local 1970-01-01 00:00 + the process offset is Unix 0, whatever the zone.
  TDateTime epoch_local = msec_to_datetime(0);
  EXPECT_EQ(datetime_to_msec(epoch_local), 0);
  // 25569 is the number of days from 1899-12-30 to 1970-01-01. At eight hours east the result is
  // about 25569.3333.
  EXPECT_NEAR(epoch_local, 25569.0 + os_info.tz_msec / 86'400'000.0, 1e-12);
}

TEST(Time, DateTimeRoundTripsToTheMillisecond) {
  // Includes a moment before 1970 and the last millisecond of the year 9999, where a double has
  // the least precision to spare.
  const int64_t samples[] = {0, 1, 999, 86'399'999, 1'714'979'289'010, -1'000'000'000'000,
                             253'402'300'799'999, 1'700'000'000'123};
  for (int64_t ms : samples) EXPECT_EQ(datetime_to_msec(msec_to_datetime(ms)), ms) << ms;
}

TEST(Time, DateTimeToMsecRules) {
  testing::ManualClock clock(1'234'567'890'123);
  // Negative input stands for the current time, which the manual clock makes exact.
  EXPECT_EQ(datetime_to_msec(-1), 1'234'567'890'123);
  EXPECT_EQ(datetime_to_msec(-0.5), 1'234'567'890'123);
  // Beyond 64-bit milliseconds: 0, never overflow.
  EXPECT_EQ(datetime_to_msec(1e300), 0);
  // 1e14 days are 8.64e21 ms, far above the 64-bit limit of about 9.22e18.
  EXPECT_EQ(datetime_to_msec(1e14), 0);
  EXPECT_EQ(datetime_to_msec(std::numeric_limits<double>::infinity()), 0);
  // 2024-05-06 07:08:09.010 local.
  EXPECT_EQ(datetime_to_msec(dt(2024, 5, 6, 7, 8, 9, 10)), 1'714'979'289'010 - os_info.tz_msec);
}

TEST(Time, EncodeDecodeCalendar) {
  // Weekdays count from Sunday as 0: 1994-11-06 was a Sunday, 2024-05-06 a Monday.
  struct Case {
    int y, mo, d, h, mi, s, ms, dow;
  } cases[] = {
      {1899, 12, 30, 0, 0, 0, 0, 6}, {1970, 1, 1, 0, 0, 0, 0, 4}, {1994, 11, 6, 8, 49, 37, 0, 0},
      {2000, 2, 29, 23, 59, 59, 999, 2}, {2024, 5, 6, 7, 8, 9, 10, 1}, {1899, 12, 29, 12, 0, 0, 0, 5},
      {9999, 12, 31, 23, 59, 59, 999, 5}, {1600, 3, 1, 1, 2, 3, 4, 3},
  };
  for (const auto& c : cases) {
    TDateTime t = dt(c.y, c.mo, c.d, c.h, c.mi, c.s, c.ms);
    TDateParts p = decode_datetime(t);
    EXPECT_EQ(p.year, c.y);
    EXPECT_EQ(p.month, c.mo);
    EXPECT_EQ(p.day, c.d);
    EXPECT_EQ(p.hour, c.h);
    EXPECT_EQ(p.minute, c.mi);
    EXPECT_EQ(p.second, c.s);
    EXPECT_EQ(p.msec, c.ms);
    EXPECT_EQ(p.day_of_week, c.dow) << c.y << "-" << c.mo << "-" << c.d;
  }
  // Before the base date the day number is negative, but the time of day still counts away from
  // zero: day -1 at noon is -1.5, not -0.5.
  EXPECT_DOUBLE_EQ(dt(1899, 12, 29, 12), -1.5);
  TDateParts bad;
  bad.year = 2024, bad.month = 2, bad.day = 30;
  TDateTime untouched = 7;
  EXPECT_FALSE(encode_datetime(bad, untouched));
  EXPECT_EQ(untouched, 7);
  // The day is made valid first, so the hour of 24 is the only reason left to refuse.
  bad.day = 1, bad.hour = 24;
  EXPECT_FALSE(encode_datetime(bad, untouched));
}

TEST(Time, MsecBetweenAnd2010Base) {
  EXPECT_EQ(msec_between(dt(2024, 1, 1), dt(2024, 1, 2)), 86'400'000);
  EXPECT_EQ(msec_between(dt(2024, 1, 2), dt(2024, 1, 1)), 86'400'000);
  // The distance has no sign: one second before 2010 gives 1000, not -1000.
  EXPECT_EQ(msec_since_2010(dt(2009, 12, 31, 23, 59, 59)), 1000);
  EXPECT_EQ(msec_since_2010(dt(2010, 1, 1, 0, 0, 1, 500)), 1500);
  EXPECT_EQ(abs_diff(5, 9), 4);
  EXPECT_EQ(abs_diff(9, 5), 4);
}

TEST(Time, Utc8ToGmtUsesTheProcessOffset) {
  TDateTime local = dt(2024, 5, 6, 12);
  TDateTime gmt = utc8_to_gmt(local);
  // The shift is the process's own offset, not a fixed eight hours; llabs is needed because
  // msec_between drops the sign.
  EXPECT_EQ(msec_between(local, gmt), std::llabs(os_info.tz_msec));
  // The GMT value, read back as local, is the Unix time of the local value.
  EXPECT_EQ(datetime_to_msec(gmt) + os_info.tz_msec, datetime_to_msec(local));
}

TEST(Time, ClockHookMovesTimeWithoutSleeping) {
  // Taken from the real clock before the manual one takes over. If the manual time of 6500
  // outlived its scope, the last check would fail.
  int64_t before = real_now_msec();
  {
    testing::ManualClock clock(5000);
    EXPECT_EQ(now_msec(), 5000);
    clock.advance(1500);
    EXPECT_EQ(tick_msec(), 6500);
  }
  EXPECT_GE(now_msec(), before);
}

}  // namespace
}  // namespace qelt

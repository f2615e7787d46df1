/*
 * Checks the time functions: conversion between Unix milliseconds and TDateTime, the clocks, and
 * the reading and writing of date texts. A TDateTime counts days from 1899-12-30 in local time, so
 * expected Unix values are corrected by os_info.tz_msec and the tests hold in whatever zone the
 * process runs. Tests that depend on the current moment install a ManualClock, which the time
 * functions follow until it goes out of scope. Most text tests are tables that mix accepted forms
 * with refused ones, as each parser has its own way to report failure.
 */
#include "foundation/system/ex_funcs_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "foundation/process/ex_funcs_process.h"
#include "support/test_clock.h"

namespace qelt {
namespace ex_funcs_time_test {

// Builds the local date value that the tests compare against. Because it returns a value it can't
// use ASSERT, so a date that doesn't encode marks the test as failed and the test still runs on.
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
  // The integer division comes first and drops any part of an hour: an offset of 19,800 s (5:30)
  // becomes 5, then 18,000,000 ms. The process offset is thus expected in whole hours.
  EXPECT_EQ(os_info.tz_msec, static_cast<int32_t>(lt.tm_gmtoff / 3600 * 3'600'000));
}

TEST(Time, LocalMidnightOfEpochDayMapsThroughTheOffset) {
  // Local 1970-01-01 00:00 + the process offset is Unix 0, whatever the zone.
  TDateTime epoch_local = msec_to_datetime(0);
  EXPECT_EQ(datetime_to_msec(epoch_local), 0);
  // 25569 is the number of days from 1899-12-30 to 1970-01-01. With an offset of eight hours the
  // value is 25569.333..., which is 08:00 local on that day.
  EXPECT_NEAR(epoch_local, 25569.0 + os_info.tz_msec / 86'400'000.0, 1e-12);
}

TEST(Time, DateTimeRoundTripsToTheMillisecond) {
  // The samples reach from before 1970 to the last millisecond of 9999. There the day count is
  // near 2.96 million, where neighbouring doubles lie about 0.04 ms apart, so rounding to the
  // nearest millisecond still recovers the exact count.
  const int64_t samples[] = {0, 1, 999, 86'399'999, 1'714'979'289'010, -1'000'000'000'000,
                             253'402'300'799'999, 1'700'000'000'123};
  for (int64_t ms : samples) EXPECT_EQ(datetime_to_msec(msec_to_datetime(ms)), ms) << ms;
}

TEST(Time, DateTimeToMsecRules) {
  testing::ManualClock clock(1'234'567'890'123);
  // A negative date value stands for the current moment, even one that is also a valid date before
  // 1899-12-30.
  EXPECT_EQ(datetime_to_msec(-1), 1'234'567'890'123);
  EXPECT_EQ(datetime_to_msec(-0.5), 1'234'567'890'123);
  // Beyond 64-bit milliseconds: 0, never overflow.
  EXPECT_EQ(datetime_to_msec(1e300), 0);
  // 1e14 days are 8.64e21 ms, while a signed 64-bit count ends near 9.22e18.
  EXPECT_EQ(datetime_to_msec(1e14), 0);
  EXPECT_EQ(datetime_to_msec(std::numeric_limits<double>::infinity()), 0);
  // 2024-05-06 07:08:09.010 local.
  EXPECT_EQ(datetime_to_msec(dt(2024, 5, 6, 7, 8, 9, 10)), 1'714'979'289'010 - os_info.tz_msec);
}

TEST(Time, EncodeDecodeCalendar) {
  struct Case {
    // dow counts from Sunday as 0: 1994-11-06 was a Sunday, and day zero, 1899-12-30, a Saturday,
    // gives 6.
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
  // Before day zero the time of day is added away from zero: the 29th is day -1, and noon makes it
  // -1.5 rather than -0.5. Plain subtraction of such values therefore doesn't give the elapsed
  // time.
  EXPECT_DOUBLE_EQ(dt(1899, 12, 29, 12), -1.5);
  TDateParts bad;
  bad.year = 2024, bad.month = 2, bad.day = 30;
  // A refused date must leave the caller's variable alone; 7 is there to show any write.
  TDateTime untouched = 7;
  EXPECT_FALSE(encode_datetime(bad, untouched));
  EXPECT_EQ(untouched, 7);
  bad.day = 1, bad.hour = 24;
  EXPECT_FALSE(encode_datetime(bad, untouched));
}

TEST(Time, MsecBetweenAnd2010Base) {
  EXPECT_EQ(msec_between(dt(2024, 1, 1), dt(2024, 1, 2)), 86'400'000);
  EXPECT_EQ(msec_between(dt(2024, 1, 2), dt(2024, 1, 1)), 86'400'000);
  // The distance has no sign here either: one second before 2010 gives 1000, not -1000.
  EXPECT_EQ(msec_since_2010(dt(2009, 12, 31, 23, 59, 59)), 1000);
  EXPECT_EQ(msec_since_2010(dt(2010, 1, 1, 0, 0, 1, 500)), 1500);
  EXPECT_EQ(abs_diff(5, 9), 4);
  EXPECT_EQ(abs_diff(9, 5), 4);
}

TEST(Time, Utc8ToGmtUsesTheProcessOffset) {
  // With an offset of eight hours, local noon becomes 04:00.
  TDateTime local = dt(2024, 5, 6, 12);
  TDateTime gmt = utc8_to_gmt(local);
  EXPECT_EQ(msec_between(local, gmt), std::llabs(os_info.tz_msec));
  // The GMT value, read back as local, is the Unix time of the local value.
  EXPECT_EQ(datetime_to_msec(gmt) + os_info.tz_msec, datetime_to_msec(local));
}

TEST(Time, ClockHookMovesTimeWithoutSleeping) {
  // Read before the hook is installed. The check after the block compares against it, so a hook
  // that outlived its scope would show up as a time near 6500.
  int64_t before = real_now_msec();
  {
    testing::ManualClock clock(5000);
    EXPECT_EQ(now_msec(), 5000);
    clock.advance(1500);
    EXPECT_EQ(tick_msec(), 6500);
    EXPECT_EQ(coarse_now_msec(), 6500);
    EXPECT_EQ(coarse_tick_msec(), 6500);
    // Under the hook the coarse and the exact clocks read the same value, so there is no lag to
    // allow for.
    EXPECT_EQ(coarse_tick_lag_msec(), 0);
  }
  EXPECT_GE(now_msec(), before);
}

TEST(Time, CoarseWallClockTrailsTheWallClockByATickAtMost) {
  // Never ahead of it, and behind it by no more than the kernel's tick (at most 10 ms at
  // 100 Hz; a generous bound for a loaded machine between the reads).
  for (int i = 0; i < 1000; ++i) {
    const int64_t before = real_now_msec();
    const int64_t coarse = coarse_now_msec();
    const int64_t after = real_now_msec();
    ASSERT_LE(coarse, after);
    ASSERT_GE(coarse, before - 50);
  }
}

TEST(Time, CoarseIntervalClockTrailsTheIntervalClockByItsLagAtMost) {
  // Never ahead of it; behind it by less than its lag, the kernel's tick (at most 10 ms at
  // 100 Hz), plus what a loaded machine may leave between the reads.
  const int64_t lag = coarse_tick_lag_msec();
  EXPECT_GE(lag, 1);
  EXPECT_LE(lag, 11);
  for (int i = 0; i < 1000; ++i) {
    const int64_t before = tick_msec();
    const int64_t coarse = coarse_tick_msec();
    const int64_t after = tick_msec();
    ASSERT_LE(coarse, after);
    ASSERT_GE(coarse, before - lag - 50);
  }
}

TEST(Time, IntervalClockIsMonotonicWithoutAHook) {
  // The monotonic clock counts from boot, far from the Unix epoch count of the wall clock.
  int64_t a = tick_msec();
  EXPECT_GT(std::llabs(now_msec() - a), 365LL * 24 * 3600 * 1000);
  EXPECT_GE(tick_msec(), a);
}

TEST(TimeText, DateTimeToText) {
  EXPECT_EQ(datetime_to_text(dt(2024, 5, 6, 7, 8, 9, 10), false), "2024-05-06 07:08:09");
  EXPECT_EQ(datetime_to_text(dt(2024, 5, 6, 7, 8, 9, 10), true), "2024-05-06 07:08:09.010");
  // The year is padded to four digits, which keeps the text at a fixed width.
  EXPECT_EQ(datetime_to_text(dt(999, 12, 31, 23, 59, 59, 999), true), "0999-12-31 23:59:59.999");
  EXPECT_EQ(datetime_to_text(dt(1899, 12, 29, 12), false), "1899-12-29 12:00:00");
  EXPECT_EQ(datetime_to_text(0, false), "1899-12-30 00:00:00");
}

// The day names, zero padding and calendar against node's Date.prototype.toUTCString,
// recorded by tools/gen_http_dates.js.
TEST(TimeText, HttpDateTextMatchesNodeGolden) {
  // A missing variable or data file fails the test instead of skipping it.
  const char* src = std::getenv("QELT_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  std::ifstream in(std::string(src) + "/tests/foundation/data/http_dates.txt");
  ASSERT_TRUE(in.is_open());
  std::string line;
  int rows = 0;
  while (std::getline(in, line)) {
    size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos);
    std::istringstream fields(line.substr(0, tab));
    int y, mo, d, h, mi, sec;
    fields >> y >> mo >> d >> h >> mi >> sec;
    // The fields are taken as GMT, and the text must show them unchanged: http_date_text doesn't
    // apply the zone offset, so a caller with a local value has to convert it first.
    EXPECT_EQ(http_date_text(dt(y, mo, d, h, mi, sec)).str(), line.substr(tab + 1)) << line;
    // And read back: the same instant as libc's timegm gives for the fields.
    struct tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = sec;
    EXPECT_EQ(http_date_to_msec(line.substr(tab + 1)), int64_t{timegm(&tm)} * 1000) << line;
    ++rows;
  }
  // Guards against a cut or empty data file, with which the loop would pass without checking much.
  EXPECT_GT(rows, 200);
}

// A refused text gives -1. That can't be mistaken for a date before 1970, because these texts
// carry whole seconds and their results are multiples of 1000, as the -1000 case shows.
TEST(TimeText, HttpDateToMsecForms) {
  const int64_t t1994 = 784111777000;  // 1994-11-06 08:49:37 UTC
  struct Case {
    const char* text;
    int64_t want;
  };
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", t1994},
      {"  Sun, 06 Nov 1994 08:49:37 GMT ", t1994},
      {"Sunday, 06-Nov-94 08:49:37 GMT", t1994},
      {"Sun Nov  6 08:49:37 1994", t1994},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Wed, 31 Dec 1969 23:59:59 GMT", -1000},
      {"", -1},
      {"0", -1},
      {"Sun, 06 Nov 1994 08:49:37", -1},      // no zone
      {"Sun, 06 Nov 1994 08:49:37 UTC", -1},  // only GMT is allowed
      {"Sun, 31 Feb 1994 08:49:37 GMT", -1},
      {"Sun, 06 Nov 1994 24:49:37 GMT", -1},
      {"Sun, 06 Xyz 1994 08:49:37 GMT", -1},
      {"Sun, 06 Nov 1994 08:49:37 GMT junk", -1},
      {"Someday, 06-Nov-94 08:49:37 GMT", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(http_date_to_msec(c.text), c.want) << c.text;
  // The TDateTime form reports failure as 0 instead. A good text comes back as local time, which
  // is why datetime_to_msec returns the original instant.
  EXPECT_EQ(http_date_to_datetime("nonsense"), 0);
  EXPECT_EQ(datetime_to_msec(http_date_to_datetime("Sun, 06 Nov 1994 08:49:37 GMT")), t1994);
}

TEST(TimeText, IsoTextToDateTime) {
  // The fallback is a value that no text in the table spells out, so a returned default can't pass
  // for a parsed date.
  const TDateTime def = 12345.5;
  struct Case {
    const char* text;
    TDateTime want;
  };
  // Two-digit years turn over between 70 and 71: 70 is 2070 and 71 is 1971. Number fields may also
  // be hexadecimal, so $A:0x0B:12 is 10:11:12. Fractions and zone suffixes are refused rather than
  // ignored.
  const Case cases[] = {
      {"2024-05-06T07:08:09", dt(2024, 5, 6, 7, 8, 9)},
      {"24-05-06 07:08:09", dt(2024, 5, 6, 7, 8, 9)},
      {"2024-05-06t07:08:09", dt(2024, 5, 6, 7, 8, 9)},
      {"70-01-01 00:00:00", dt(2070, 1, 1)},
      {"71-01-01 00:00:00", dt(1971, 1, 1)},
      {"2024-05-06 07:08", def},  // the seconds are missing
      {"2024-05-06 $A:0x0B:12", dt(2024, 5, 6, 10, 11, 12)},
      {"2024-02-30 10:00:00", def},
      {"2024-05-06 24:00:00", def},
      {"2024-05-06", def},
      {"2024-05-06 07:08:09.5", def},
      {"2024-05-06 07:08:09Z", def},
      {"2024-05-06T07:08:09+08:00", def},
      {"2024--06 07:08:09", def},
      {"-2024-05-06 07:08:09", def},
      {"", def},
  };
  for (const auto& c : cases) EXPECT_EQ(iso_text_to_datetime(c.text, def), c.want) << c.text;
}

TEST(TimeText, TextToDateTimeFollowsTheProcessSettings) {
  struct Case {
    const char* text;
    bool ok;
    TDateTime want;
  };
  // Seconds may be left out but minutes may not, and a time alone lands on day zero, 1899-12-30.
  const Case cases[] = {
      {"2024-05-06", true, dt(2024, 5, 6)},
      {" 2024-05-06 07:08 ", true, dt(2024, 5, 6, 7, 8)},
      {"2024-05-06 07:08:09.010", true, dt(2024, 5, 6, 7, 8, 9, 10)},
      {"07:08:09", true, dt(1899, 12, 30, 7, 8, 9)},
      {"2024-13-01", false, 0},
      {"2024-05-06 07", false, 0},
      {"2024-05-06 07:08:09 pm", false, 0},
      {"06/05/2024", false, 0},
      {"2024-05-06x", false, 0},
      {"2024-05-06 07:60", false, 0},
  };
  for (const auto& c : cases) {
    // Starts at a value no case expects, which shows that a refused text leaves the result
    // untouched.
    TDateTime t = -7;
    EXPECT_EQ(text_to_datetime(c.text, t), c.ok) << c.text;
    EXPECT_EQ(t, c.ok ? c.want : -7) << c.text;
  }
}

TEST(TimeText, TextToMsec) {
  testing::ManualClock clock(1'700'000'000'123);
  struct Case {
    const char* text;
    int64_t want;
  };
  // An empty text and the "now" forms give the clock, plain decimal or hexadecimal numbers are
  // taken as milliseconds, and a date is read as local time. A failure gives 0, which is also the
  // value of a valid text "0".
  const Case cases[] = {
      {"", 1'700'000'000'123},
      {"NOW()", 1'700'000'000'123},
      {"now", 1'700'000'000'123},
      {"12345", 12345},
      {" $ff", 255},
      {"0x10", 16},
      {"abc", 0},
      {"12a", 0},
      {"2024-13-01", 0},
      {"-5", 0},  // a '-' makes it a date text, and not a valid one
      {"2024-05-06 07:08:09", 1'714'979'289'000 - os_info.tz_msec},
  };
  for (const auto& c : cases) EXPECT_EQ(text_to_msec(c.text), c.want) << c.text;
}

TEST(TimeText, DateTextAdd) {
  struct Case {
    const char* text;
    const char* unit;
    int32_t n;
    const char* want;
  };
  // A month or year step keeps the day where it can and otherwise takes the month's last day:
  // January 31 plus one month is February 29 in 2024 but 28 in 2023. An unknown unit returns the
  // date unchanged, whereas an unreadable date or a result past 9999 gives an empty text.
  const Case cases[] = {
      {"2024-01-31 10:00:00", "m", 1, "2024-02-29 10:00:00"},
      {"2023-01-31 10:00:00", "MONTH", 1, "2023-02-28 10:00:00"},
      {"2024-01-31 10:00:00", "x", 5, "2024-01-31 10:00:00"},
      {"2024-01-31 10:00:00", "m", -2, "2023-11-30 10:00:00"},
      {"2024-02-29 00:00:00", "y", 1, "2025-02-28 00:00:00"},
      {"2024-12-31 23:59:59", "s", 1, "2025-01-01 00:00:00"},
      {"2024-03-01 00:30:00", "h", -1, "2024-02-29 23:30:00"},
      {"2024-03-01 00:30:00", "n", 90, "2024-03-01 02:00:00"},
      {"2024-03-01", "day", 365, "2025-03-01 00:00:00"},
      {"2024-03-01 00:00:00", "d", 0, "2024-03-01 00:00:00"},
      {"9999-12-31 00:00:00", "d", 1, ""},
      {"9999-12-31 00:00:00", "y", 1, ""},
      {"hello", "d", 1, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(date_text_add(c.text, c.unit, c.n), c.want) << c.text << " " << c.unit << c.n;
}

TEST(TimeText, TimeTextToSec) {
  struct Case {
    const char* text;
    int32_t want;
  };
  // Fields count from the right, so "03:25" is 3 * 60 + 25 = 205. A fraction is dropped, not
  // rounded, and a field that isn't a number counts as 0: "1:x:5" is 3600 + 0 + 5 = 3605.
  const Case cases[] = {
      {"01:02:03.9", 3723}, {"00:03:25.44", 205}, {"03:25", 205}, {"25", 25}, {"", 0},
      {"1:x:5", 3605},      {"10:00:00", 36000},  {"1.2.3", 0},   {"a:b:c", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(time_text_to_sec(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace qelt

/*
 * Converts between three views of time: Unix milliseconds in UTC, local TDateTime values that
 * count days from 1899-12-30 with the time as a fraction, and calendar parts. Calendar work passes
 * through whole day numbers, with days_from_civil and civil_from_days as inverses, and
 * os_info.tz_msec supplies the offset between local time and UTC. The current time comes from
 * now_msec, which a process-wide hook can replace.
 */
#include "foundation/ex_funcs_time.h"

#include <sys/time.h>

#include <atomic>
#include <cmath>
#include <limits>

#include "foundation/ex_funcs_process.h"

namespace qelt {

namespace {

constexpr int64_t kMsPerDay = 86'400'000;
constexpr int64_t kMsDelphiToUnix = 2'209'161'600'000;  // 25,569 days
constexpr int64_t kDaysDelphiToUnix = 25'569;

std::atomic<ClockHook> g_clock_hook{nullptr};
// Written by whichever thread meets it unset first; all writers store the same value.
std::atomic<double> g_base_2010{0.0};

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) noexcept {
  // The year is counted from March, so the leap day falls at its end, and January and February
  // belong to the year before. 2010-01-01 is taken as part of 2009 and comes out as day 14,610.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civil_from_days(int64_t z, int& y, int& m, int& d) noexcept {
  z += 719468;
  // Subtracting 146096 first makes the truncating division round down when z is negative.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

// Whole milliseconds of a date-time: day × 86,400,000 + time of day rounded to the ms.
int64_t datetime_whole_ms(TDateTime t) noexcept {
  // A negative value keeps its time of day as a distance from the whole day: -1.25 is day -1 at
  // 06:00, giving -86,400,000 - 21,600,000 = -108,000,000.
  double day = std::trunc(t);
  double frac = std::fabs(t - day);
  int64_t tod = std::llround(frac * static_cast<double>(kMsPerDay));
  int64_t d = static_cast<int64_t>(day);
  return d * kMsPerDay + (t < 0 ? -tod : tod);
}

}  // namespace

void reset_msec_since_2010_base() noexcept { g_base_2010.store(0.0); }

int64_t real_now_msec() noexcept {
  struct timeval tv;
  ::gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

int64_t now_msec() noexcept {
  // The acquire pairs with the release in set_clock_hook, so the hook sees whatever its installer
  // wrote beforehand. A null hook means the system clock.
  if (ClockHook h = g_clock_hook.load(std::memory_order_acquire)) return h();
  return real_now_msec();
}

int64_t tick_msec() noexcept { return now_msec(); }

void set_clock_hook(ClockHook hook) noexcept { g_clock_hook.store(hook, std::memory_order_release); }

int64_t datetime_to_msec(TDateTime t) noexcept {
  if (t < 0) return now_msec();
  long double r = std::nearbyintl(static_cast<long double>(t) * kMsPerDay);  // halves to even
  // Half the int64_t range leaves room for the two subtractions below.
  constexpr long double kMax = static_cast<long double>(std::numeric_limits<int64_t>::max()) / 2;
  if (!(r < kMax)) return 0;  // also refuses NaN and infinity
  // With tz_msec at 28,800,000, 40179.0 (2010-01-01 local) gives 3,471,465,600,000 -
  // 2,209,161,600,000 - 28,800,000 = 1,262,275,200,000.
  return static_cast<int64_t>(r) - kMsDelphiToUnix - os_info.tz_msec;
}

TDateTime msec_to_datetime(int64_t ms) noexcept {
  long double v = (static_cast<long double>(ms) + os_info.tz_msec) / kMsPerDay + kDaysDelphiToUnix;
  return static_cast<double>(v);
}

int64_t msec_between(TDateTime a, TDateTime b) noexcept {
  // Both sides are rounded to whole milliseconds before subtracting, so tiny fraction errors in
  // the doubles do not reach the difference.
  return abs_diff(datetime_whole_ms(a), datetime_whole_ms(b));
}

int64_t msec_since_2010(TDateTime t) noexcept {
  double base = g_base_2010.load(std::memory_order_relaxed);
  // The base is day 40,179, so anything under 100 means it is not computed yet.
  if (base < 100) {
    TDateParts p;
    p.year = 2010;
    p.month = 1;
    p.day = 1;
    encode_datetime(p, base);
    g_base_2010.store(base, std::memory_order_relaxed);
  }
  return msec_between(t, base);
}

int64_t abs_diff(int64_t a, int64_t b) noexcept { return a > b ? a - b : b - a; }

TDateTime utc8_to_gmt(TDateTime t) noexcept {
  // The offset is the one in os_info, not a fixed eight hours.
  return t - static_cast<double>(os_info.tz_msec) / static_cast<double>(kMsPerDay);
}

TDateTime now_datetime() noexcept { return msec_to_datetime(now_msec()); }

bool is_valid_date(int year, int month, int day) noexcept {
  return year >= 1 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 &&
         day <= days_in_month(year, month);
}

int days_in_month(int year, int month) noexcept {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

bool encode_datetime(const TDateParts& p, TDateTime& t) noexcept {
  if (!is_valid_date(p.year, p.month, p.day)) return false;
  if (p.hour < 0 || p.hour > 23 || p.minute < 0 || p.minute > 59 || p.second < 0 ||
      p.second > 59 || p.msec < 0 || p.msec > 999)
    return false;
  int64_t days = days_from_civil(p.year, p.month, p.day) + kDaysDelphiToUnix;
  double tod = static_cast<double>(((p.hour * 60 + p.minute) * 60 + p.second) * 1000 + p.msec) /
               static_cast<double>(kMsPerDay);
  // Before day 0 the time is subtracted, matching datetime_whole_ms: day -1 at 06:00 becomes
  // -1.25.
  t = days < 0 ? static_cast<double>(days) - tod : static_cast<double>(days) + tod;
  return true;
}

TDateParts decode_datetime(TDateTime t) noexcept {
  TDateParts p;
  int64_t whole = datetime_whole_ms(t);
  int64_t days = whole / kMsPerDay;
  int64_t tod = whole % kMsPerDay;
  if (tod < 0) tod = -tod;  // negative dates keep a positive time of day
  if (tod == kMsPerDay) {
    tod = 0;
    days += t < 0 ? -1 : 1;
  }
  civil_from_days(days - kDaysDelphiToUnix, p.year, p.month, p.day);
  p.hour = static_cast<int>(tod / 3'600'000);
  p.minute = static_cast<int>(tod / 60'000 % 60);
  p.second = static_cast<int>(tod / 1000 % 60);
  p.msec = static_cast<int>(tod % 1000);
  int64_t unix_days = days - kDaysDelphiToUnix;  // 1970-01-01 was a Thursday
  // The added 7 lifts a negative remainder, and the 4 makes Thursday 4 and Sunday 0. Day 14,610
  // leaves 1, so 12 % 7 = 5, a Friday.
  p.day_of_week = static_cast<int>(((unix_days % 7) + 7 + 4) % 7);
  return p;
}

}  // namespace qelt

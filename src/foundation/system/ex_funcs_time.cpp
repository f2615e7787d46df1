/*
 * Reads the clocks and converts between Unix milliseconds, day-count date-times, calendar fields
 * and texts. Clock reads ask the hook first, except real_now_msec. Local time is Unix time plus
 * os_info.tz_msec, so that offset has to be set before any conversion between the two. Calendar
 * work meets in encode_datetime and decode_datetime, with TDateParts as the form between numbers
 * and text. HTTP dates are read by a separate scanner that counts UTC milliseconds without the
 * zone offset.
 */
#include "foundation/system/ex_funcs_time.h"

#include <sys/time.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cmath>
#include <limits>

#include "foundation/process/ex_funcs_process.h"
#include "foundation/text/ex_funcs_text.h"

namespace qelt {

namespace {

constexpr int64_t kMsPerDay = 86'400'000;
// TDateTime counts days from 1899-12-30; Unix time starts 25,569 days later.
constexpr int64_t kMsDateTimeToUnix = 2'209'161'600'000;  // 25,569 days
constexpr int64_t kDaysDateTimeToUnix = 25'569;

// Stored with release and loaded with acquire, so a thread that sees a hook also sees what was
// written before it was installed.
std::atomic<ClockHook> g_clock_hook{nullptr};
// Written by whichever thread meets it unset first; all writers store the same value.
std::atomic<double> g_base_2010{0.0};

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) noexcept {
  // January and February count as the last months of the previous year, which puts the leap day at
  // the year's end.
  y -= m <= 2;
  // Subtracting 399 makes the truncating division round down for negative years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146,097 days, and 719,468 days lie between 0000-03-01 and 1970-01-01.
  return era * 146097 + doe - 719468;
}

// The inverse of days_from_civil. Day 0 becomes 719,468, which is era 4 and day 135,080 of it,
// then year 369 of the era and day 306 counted from March; month index 10 is January, giving
// 1970-01-01.
void civil_from_days(int64_t z, int& y, int& m, int& d) noexcept {
  z += 719468;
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
  double day = std::trunc(t);
  double frac = std::fabs(t - day);
  // Rounding can yield a full 86,400,000 ms, which the sum below carries into the neighbouring
  // day. For -1.5 the parts are -1 day and 43,200,000 ms, together -129,600,000.
  int64_t tod = std::llround(frac * static_cast<double>(kMsPerDay));
  int64_t d = static_cast<int64_t>(day);
  return d * kMsPerDay + (t < 0 ? -tod : tod);
}

}  // namespace

// A base of 0 counts as unset, so the next msec_since_2010 computes it again.
void reset_msec_since_2010_base() noexcept { g_base_2010.store(0.0); }

int64_t real_now_msec() noexcept {
  struct timeval tv;
  ::gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

int64_t now_msec() noexcept {
  if (ClockHook h = g_clock_hook.load(std::memory_order_acquire)) return h();
  return real_now_msec();
}

int64_t coarse_now_msec() noexcept {
  if (ClockHook h = g_clock_hook.load(std::memory_order_acquire)) return h();
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t coarse_tick_msec() noexcept {
  if (ClockHook h = g_clock_hook.load(std::memory_order_acquire)) return h();
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t coarse_tick_lag_msec() noexcept {
  // Tested on each call, outside the cached value, so a hook installed or removed later still
  // takes effect.
  if (g_clock_hook.load(std::memory_order_acquire)) return 0;
  // Whole milliseconds of both clocks: the truncation of each adds up to one more.
  static const int64_t lag = [] {
    struct timespec res {};
    if (::clock_getres(CLOCK_MONOTONIC_COARSE, &res) != 0) return int64_t{10};
    // Nanoseconds are rounded up to whole milliseconds before the extra one is added: a step of
    // 4,000,000 ns gives 4 + 1 = 5.
    return (static_cast<int64_t>(res.tv_sec) * 1'000'000'000 + res.tv_nsec + 999'999) / 1'000'000 + 1;
  }();
  return lag;
}

int64_t tick_msec() noexcept {
  if (ClockHook h = g_clock_hook.load(std::memory_order_acquire)) return h();
  // Intervals must not jump when the wall clock is set.
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void set_clock_hook(ClockHook hook) noexcept { g_clock_hook.store(hook, std::memory_order_release); }

bool clock_hooked() noexcept { return g_clock_hook.load(std::memory_order_acquire) != nullptr; }

int64_t datetime_to_msec(TDateTime t) noexcept {
  // Any negative value means now, and text_to_msec relies on this by passing -1. Dates before
  // 1899-12-30 therefore cannot be converted here.
  if (t < 0) return now_msec();
  long double r = std::nearbyintl(static_cast<long double>(t) * kMsPerDay);  // halves to even
  // Half the 64-bit range leaves room for the two subtractions below.
  constexpr long double kMax = static_cast<long double>(std::numeric_limits<int64_t>::max()) / 2;
  if (!(r < kMax)) return 0;  // also refuses NaN and infinity
  // Noon of 1970-01-01 is 25569.5, or 2,209,204,800,000 ms. With a zone offset of 28,800,000 the
  // result is 43,200,000 - 28,800,000 = 14,400,000, which is 04:00 UTC.
  return static_cast<int64_t>(r) - kMsDateTimeToUnix - os_info.tz_msec;
}

TDateTime msec_to_datetime(int64_t ms) noexcept {
  long double v = (static_cast<long double>(ms) + os_info.tz_msec) / kMsPerDay + kDaysDateTimeToUnix;
  return static_cast<double>(v);
}

int64_t msec_between(TDateTime a, TDateTime b) noexcept {
  // Both sides are rounded to whole milliseconds before they are subtracted, so fraction noise of
  // the doubles does not reach the result. The order of the arguments does not matter.
  return abs_diff(datetime_whole_ms(a), datetime_whole_ms(b));
}

int64_t msec_since_2010(TDateTime t) noexcept {
  double base = g_base_2010.load(std::memory_order_relaxed);
  // The real base is 40179, so a value under 100 can only mean unset.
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

// Subtracts the smaller from the larger, so the result is not negative as long as the distance
// fits 64 bits.
int64_t abs_diff(int64_t a, int64_t b) noexcept { return a > b ? a - b : b - a; }

TDateTime utc8_to_gmt(TDateTime t) noexcept {
  // Takes off the process's own zone offset, whatever it is; 28,800,000 ms is a third of a day.
  return t - static_cast<double>(os_info.tz_msec) / static_cast<double>(kMsPerDay);
}

TDateTime now_datetime() noexcept { return msec_to_datetime(now_msec()); }

bool is_valid_date(int year, int month, int day) noexcept {
  // The month is tested before the day, and days_in_month gives 0 for a bad month, so its table is
  // not read out of range.
  return year >= 1 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 &&
         day <= days_in_month(year, month);
}

int days_in_month(int year, int month) noexcept {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  // By this rule 2000 has a February 29 and 1900 has none.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

bool encode_datetime(const TDateParts& p, TDateTime& t) noexcept {
  if (!is_valid_date(p.year, p.month, p.day)) return false;
  if (p.hour < 0 || p.hour > 23 || p.minute < 0 || p.minute > 59 || p.second < 0 ||
      p.second > 59 || p.msec < 0 || p.msec > 999)
    return false;
  int64_t days = days_from_civil(p.year, p.month, p.day) + kDaysDateTimeToUnix;
  // The largest time of day is 86,399,999 ms, so the sum fits an int.
  double tod = static_cast<double>(((p.hour * 60 + p.minute) * 60 + p.second) * 1000 + p.msec) /
               static_cast<double>(kMsPerDay);
  // Before day 0 the time is subtracted: 1899-12-29 12:00 is day -1 and half a day, stored as
  // -1.5. t is written only here, after all checks have passed.
  t = days < 0 ? static_cast<double>(days) - tod : static_cast<double>(days) + tod;
  return true;
}

TDateParts decode_datetime(TDateTime t) noexcept {
  TDateParts p;
  int64_t whole = datetime_whole_ms(t);
  // Division and remainder both truncate toward zero, which matches the mirrored form of negative
  // dates: -129,600,000 gives day -1 and a remainder of -43,200,000, that is 12:00.
  int64_t days = whole / kMsPerDay;
  int64_t tod = whole % kMsPerDay;
  if (tod < 0) tod = -tod;  // negative dates keep a positive time of day
  if (tod == kMsPerDay) {
    tod = 0;
    days += t < 0 ? -1 : 1;
  }
  civil_from_days(days - kDaysDateTimeToUnix, p.year, p.month, p.day);
  p.hour = static_cast<int>(tod / 3'600'000);
  p.minute = static_cast<int>(tod / 60'000 % 60);
  p.second = static_cast<int>(tod / 1000 % 60);
  p.msec = static_cast<int>(tod % 1000);
  int64_t unix_days = days - kDaysDateTimeToUnix;  // 1970-01-01 was a Thursday
  // The 4 is Thursday with Sunday as 0, and the 7 lifts a negative remainder: day -1 gives (-1 + 7
  // + 4) % 7 = 3, a Wednesday.
  p.day_of_week = static_cast<int>(((unix_days % 7) + 7 + 4) % 7);
  return p;
}

// ---- Date and time texts ----

namespace {

// Indexed by day_of_week, so Sunday must stay first. The HTTP date reader compares against the
// same names.
constexpr std::array<const char*, 7> kDayNames = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The integer reading the date routines share: leading blanks, an optional sign, then
// decimal digits or "$"/"0x" hexadecimal, and nothing after. False when that is not the
// text or the value does not fit 64 bits.
bool read_int64(std::string_view s, int64_t& out) noexcept {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  int base = 10;
  if (i < s.size() && s[i] == '$') {
    base = 16;
    ++i;
  } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  if (i >= s.size()) return false;
  uint64_t mag = 0;
  // The sign and the hexadecimal prefix are consumed above because from_chars accepts neither for
  // an unsigned value; a second sign therefore fails here.
  auto res = std::from_chars(s.data() + i, s.data() + s.size(), mag, base);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return false;
  // The magnitude 2^63 is allowed only with a minus sign, where it is the smallest 64-bit value.
  if (neg ? mag > uint64_t{1} << 63 : mag > static_cast<uint64_t>(INT64_MAX)) return false;
  // The negation is done in unsigned arithmetic, so the smallest value causes no signed overflow.
  out = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
  return true;
}

bool read_int32(std::string_view s, int32_t& out) noexcept {
  int64_t v;
  if (!read_int64(s, v) || v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int32_t>(v);
  return true;
}

// Plain decimal digits only (the fields of a date or time text).
bool read_digits(std::string_view s, int& out) noexcept {
  // Nine digits always fit an int.
  if (s.empty() || s.size() > 9) return false;
  auto res = std::from_chars(s.data(), s.data() + s.size(), out);
  // from_chars would take a minus sign for an int, so a leading sign is refused separately.
  return res.ec == std::errc() && res.ptr == s.data() + s.size() && s[0] != '+' && s[0] != '-';
}

std::string_view trim_blanks(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits s at every sep into at most max_parts pieces; false when there are more.
template <size_t N>
bool split_fields(std::string_view s, char sep, std::array<std::string_view, N>& parts,
                  size_t& n) noexcept {
  n = 0;
  for (;;) {
    // Tested before storing, so a piece too many fails instead of running past the array. Empty
    // pieces are stored and left for read_digits to refuse.
    if (n == N) return false;
    size_t at = s.find(sep);
    parts[n++] = s.substr(0, at);
    if (at == std::string_view::npos) return true;
    s.remove_prefix(at + 1);
  }
}

int current_year() noexcept { return decode_datetime(now_datetime()).year; }

// yyyy-mm-dd, or mm-dd of the current year; a year of one or two digits falls in the
// 100 years that end 50 years after this one.
bool parse_date_part(std::string_view s, TDateParts& p) noexcept {
  std::array<std::string_view, 3> f;
  size_t n;
  if (!split_fields(s, '-', f, n) || n < 2) return false;
  int y, m, d;
  if (n == 3) {
    if (!read_digits(f[0], y) || !read_digits(f[1], m) || !read_digits(f[2], d)) return false;
    if (f[0].size() <= 2) {
      int now_year = current_year();
      y += now_year / 100 * 100;
      if (y < now_year - 50) y += 100;
    }
  } else {
    // Because the current year is filled in, 02-29 is accepted only in a leap year.
    y = current_year();
    if (!read_digits(f[0], m) || !read_digits(f[1], d)) return false;
  }
  p.year = y;
  p.month = m;
  p.day = d;
  return is_valid_date(y, m, d);
}

// hh:nn[:ss[.zzz]]
bool parse_time_part(std::string_view s, TDateParts& p) noexcept {
  std::string_view ms_text;
  size_t dot = s.find('.');
  if (dot != std::string_view::npos) {
    ms_text = s.substr(dot + 1);
    s = s.substr(0, dot);
    // The digits are a count of milliseconds, not a decimal fraction: .5 means 5 ms and .050 means
    // 50.
    if (!read_digits(ms_text, p.msec) || p.msec > 999) return false;
  }
  std::array<std::string_view, 3> f;
  size_t n;
  if (!split_fields(s, ':', f, n) || n < 2) return false;
  // Milliseconds need a seconds field, so 10:20.5 is refused.
  if (dot != std::string_view::npos && n < 3) return false;
  if (!read_digits(f[0], p.hour) || !read_digits(f[1], p.minute)) return false;
  if (n == 3 && !read_digits(f[2], p.second)) return false;
  // Upper bounds are enough, since read_digits yields no negative number. Seconds left out keep
  // the 0 of TDateParts.
  return p.hour <= 23 && p.minute <= 59 && p.second <= 59;
}

ByteString two_digits(int v) {
  // Keeps the last two digits only, so v is expected in 0 to 99.
  char b[3] = {static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10), 0};
  return ByteString(std::string_view(b, 2));
}

}  // namespace

ByteString datetime_to_text(TDateTime t, bool with_msec) {
  TDateParts p = decode_datetime(t);
  char buf[48];
  int n = with_msec ? std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", p.year,
                                    p.month, p.day, p.hour, p.minute, p.second, p.msec)
                    : std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", p.year,
                                    p.month, p.day, p.hour, p.minute, p.second);
  return ByteString(std::string_view(buf, n > 0 ? static_cast<size_t>(n) : 0));
}

TDateTime iso_text_to_datetime(std::string_view text, TDateTime def) noexcept {
  try {
    ByteString s = replace_text(ByteString(text), "T", " ", false);
    int32_t v[6];
    const char* seps[6] = {"-", "-", " ", ":", ":", ":"};
    // Each of the six fields must be there as a whole number, so a date without a time gives the
    // default, and so does a trailing Z or fraction after the seconds.
    for (int i = 0; i < 6; ++i) {
      ByteString token = fetch_token(s, seps[i]);
      if (token.empty() || !read_int32(token, v[i]) || v[i] < 0) return def;
    }
    // Years of 100 and above are kept as written.
    if (v[0] <= 70) {
      v[0] += 2000;
    } else if (v[0] <= 99) {
      v[0] += 1900;
    }
    TDateParts p;
    p.year = v[0], p.month = v[1], p.day = v[2], p.hour = v[3], p.minute = v[4], p.second = v[5];
    TDateTime t = def;
    return encode_datetime(p, t) ? t : def;
  } catch (...) {
    return def;  // out of memory while copying the text
  }
}

bool text_to_datetime(std::string_view text, TDateTime& t) noexcept {
  std::string_view s = trim_blanks(text);
  if (s.empty()) return false;
  std::string_view date_text, time_text;
  // The first blank parts date from time. Without a blank, a colon marks the text as a time and
  // anything else as a date.
  size_t blank = s.find_first_of(" \t");
  if (blank != std::string_view::npos) {
    date_text = s.substr(0, blank);
    time_text = trim_blanks(s.substr(blank));
  } else if (s.find(':') != std::string_view::npos) {
    time_text = s;
  } else {
    date_text = s;
  }
  TDateParts p;
  // Day 0 of the count, so a time alone becomes a pure fraction: 06:00 gives 0.25.
  p.year = 1899, p.month = 12, p.day = 30;
  if (!date_text.empty() && !parse_date_part(date_text, p)) return false;
  if (!time_text.empty() && !parse_time_part(time_text, p)) return false;
  return encode_datetime(p, t);
}

int64_t text_to_msec(std::string_view text) noexcept {
  if (text.empty() || same_text(text, "now") || same_text(text, "now()")) return datetime_to_msec(-1);
  // A minus sign also leads here, so a negative integer such as -5 is tried as a date and gives 0.
  if (text.find_first_of("-:") != std::string_view::npos) {
    TDateTime t;
    return text_to_datetime(text, t) ? datetime_to_msec(t) : 0;
  }
  int64_t v;
  return read_int64(text, v) ? v : 0;
}

ByteString date_text_add(std::string_view date_text, std::string_view unit, int32_t count) {
  TDateTime t;
  if (!text_to_datetime(date_text, t)) return ByteString();
  int64_t seconds = 0;
  int64_t months = 0;
  if (text_eq2(unit, "h", "hour")) {
    seconds = int64_t{count} * 3600;
  } else if (text_eq2(unit, "n", "minute")) {
    seconds = int64_t{count} * 60;
  } else if (text_eq2(unit, "s", "second")) {
    seconds = count;
  } else if (text_eq2(unit, "y", "year")) {
    months = int64_t{count} * 12;
  } else if (text_eq2(unit, "m", "month")) {
    months = count;
  } else if (text_eq2(unit, "d", "day")) {
    seconds = int64_t{count} * 86400;
  }
  if (seconds != 0) t += static_cast<double>(seconds) / 86400.0;
  if (months != 0) {
    TDateParts p = decode_datetime(t);
    // Months are counted from year 0 so that the addition carries into the year. For 2024-01-31
    // plus one month, m0 is 24,289, which gives year 2024 and month 2, and the day is cut from 31
    // to 29.
    int64_t m0 = int64_t{p.year} * 12 + (p.month - 1) + months;
    // Rounds down for negative totals, which keeps the month in 1 to 12: m0 = -1 gives year -1 and
    // month 12.
    int64_t y = m0 >= 0 ? m0 / 12 : (m0 - 11) / 12;
    // A large count of years can exceed an int; the clamped year is then refused by
    // encode_datetime.
    p.year = static_cast<int>(std::clamp<int64_t>(y, INT32_MIN, INT32_MAX));
    p.month = static_cast<int>(m0 - y * 12 + 1);
    p.day = std::min(p.day, days_in_month(p.year, p.month));
    if (!encode_datetime(p, t)) return ByteString();  // beyond year 9999
  }
  // Moves by seconds do not pass through encode_datetime, so their result is checked for the year
  // range here.
  TDateParts check = decode_datetime(t);
  if (!is_valid_date(check.year, check.month, check.day)) return ByteString();
  return datetime_to_text(t, false);
}

int32_t time_text_to_sec(std::string_view text) {
  ByteString s(text);
  int32_t dot = last_pos(".", s);
  // last_pos counts from 1, so the dot itself is cut off with the fraction.
  if (dot > 0) s.resize(static_cast<size_t>(dot - 1));
  // Fields are taken from the right, so a shorter text lacks the leading ones: 05:30 leaves the
  // hours empty and gives 5 * 60 + 30 = 330. No field is limited to 59.
  ByteString sec_text = fetch_token_last(s, ":");
  ByteString min_text = fetch_token_last(s, ":");
  int32_t h = 0, m = 0, sec = 0;
  if (!read_int32(s, h)) h = 0;
  if (!read_int32(min_text, m)) m = 0;
  if (!read_int32(sec_text, sec)) sec = 0;
  int64_t total = int64_t{h} * 3600 + int64_t{m} * 60 + sec;
  return static_cast<int32_t>(static_cast<uint32_t>(total));  // wraps as 32-bit arithmetic would
}

ByteString http_date_text(TDateTime t) {
  TDateParts p = decode_datetime(t);
  // Keeps both name table lookups below within their arrays.
  if (p.month < 1 || p.month > 12 || p.day_of_week < 0 || p.day_of_week > 6) return ByteString();
  ByteString clock = two_digits(p.hour) + ":" + two_digits(p.minute) + ":" + two_digits(p.second);
  return format_text("%s, %.2d %s %.4d %s %s", {kDayNames[static_cast<size_t>(p.day_of_week)],
                                                p.day, kMonthNames[static_cast<size_t>(p.month - 1)],
                                                p.year, clock, "GMT"});
}

namespace {

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t http_days_from_civil(int64_t y, int64_t m, int64_t d) noexcept {
  // The same steps as days_from_civil; the two must agree, or HTTP dates and local ones would
  // differ in their day count.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// A small cursor over the date text; every read fails softly.
struct HttpDateScan {
  std::string_view s;
  size_t i = 0;
  // Once false it stays false, so a caller can read a whole form and test it once at the end.
  bool ok = true;

  void lit(char c) {
    if (ok && i < s.size() && s[i] == c) {
      ++i;
    } else {
      ok = false;
    }
  }
  void blanks(size_t min) {
    // min is only a lower bound; extra blanks are skipped too, which admits the padded day in "Nov
    // 6".
    size_t n = 0;
    while (i < s.size() && s[i] == ' ') ++i, ++n;
    if (n < min) ok = false;
  }
  // Exactly min..max digits.
  int digits(size_t min, size_t max) {
    size_t n = 0;
    int v = 0;
    // Reading stops at max digits, so a longer number leaves a digit behind that makes the next
    // step fail. With at most four digits asked for, v cannot overflow.
    while (ok && n < max && i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      ++i;
      ++n;
    }
    if (n < min) ok = false;
    return v;
  }
  std::string_view word() {
    const size_t b = i;
    while (i < s.size() && ((s[i] >= 'A' && s[i] <= 'Z') || (s[i] >= 'a' && s[i] <= 'z'))) ++i;
    if (i == b) ok = false;
    return s.substr(b, i - b);
  }
  int month() {
    const std::string_view w = word();
    for (size_t k = 0; k < kMonthNames.size(); ++k) {
      // The comparison is by exact letter case, so "nov" is refused.
      if (w == kMonthNames[k]) return static_cast<int>(k) + 1;
    }
    ok = false;
    return 0;
  }
  void clock(int& h, int& mi, int& sec) {
    // Only the digit count is checked here; http_date_to_msec checks the ranges.
    h = digits(2, 2);
    lit(':');
    mi = digits(2, 2);
    lit(':');
    sec = digits(2, 2);
  }
};

bool http_day_name(std::string_view w, bool long_form) {
  static constexpr std::array<const char*, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                           "Thursday", "Friday", "Saturday"};
  const auto& names = long_form ? kLongDays : kDayNames;
  return std::find_if(names.begin(), names.end(), [&](const char* n) { return w == n; }) != names.end();
}

}  // namespace

int64_t http_date_to_msec(std::string_view text) noexcept {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  HttpDateScan c{text};
  // The day name helps choose the form but is not compared with the weekday of the date.
  const std::string_view day = c.word();
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (c.ok && c.i < text.size() && text[c.i] == ',') {
    c.lit(',');
    c.blanks(1);
    if (http_day_name(day, false)) {
      // IMF-fixdate
      d = c.digits(2, 2);
      c.blanks(1);
      mo = c.month();
      c.blanks(1);
      y = c.digits(4, 4);
    } else if (http_day_name(day, true)) {
      // obsolete RFC 850 form, two-digit year
      d = c.digits(2, 2);
      c.lit('-');
      mo = c.month();
      c.lit('-');
      y = c.digits(2, 2);
      if (c.ok) {
        const int now_year = decode_datetime(msec_to_datetime(now_msec())).year;
        // The year is first placed in the current century. If now is 2024, 94 becomes 2094, which
        // is past 2074 and so turns into 1994, while 70 stays 2070.
        y += now_year / 100 * 100;
        if (y > now_year + 50) y -= 100;
      }
    } else {
      return -1;
    }
    c.blanks(1);
    c.clock(h, mi, sec);
    c.blanks(1);
    if (c.word() != "GMT") return -1;
  } else {
    // asctime form: day month day-of-month (space padded) time year
    if (!http_day_name(day, false)) return -1;
    c.blanks(1);
    mo = c.month();
    c.blanks(1);
    d = c.digits(1, 2);
    c.blanks(1);
    c.clock(h, mi, sec);
    c.blanks(1);
    y = c.digits(4, 4);
  }
  // This one test covers each soft failure above and also refuses text left over after the date.
  if (!c.ok || c.i != text.size()) return -1;
  // Second 60 is let through for leap seconds and counted as 59 below.
  if (!is_valid_date(y, mo, d) || h > 23 || mi > 59 || sec > 60) return -1;
  const int64_t days = http_days_from_civil(y, mo, d);
  // For 1994-11-06 08:49:37 days is 9,075, and the result is 784,111,777,000.
  return ((days * 24 + h) * 60 + mi) * 60000 + int64_t{std::min(sec, 59)} * 1000;
}

TDateTime http_date_to_datetime(std::string_view text) noexcept {
  const int64_t ms = http_date_to_msec(text);
  // The failure value must be caught before the conversion, which would turn -1 into a moment just
  // before 1970.
  return ms == -1 ? 0 : msec_to_datetime(ms);
}

}  // namespace qelt

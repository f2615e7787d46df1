// Clocks and the conversions between Unix milliseconds and local date-times.
//
// A local date-time is a double counting days since 1899-12-30 00:00 local time; the
// fraction is the time of day. Dates before that day keep the whole part negative and
// the time of day as a positive fraction subtracted from it (-1.5 is 1899-12-29 12:00).
#pragma once

#include <cstdint>

namespace qelt {

using TDateTime = double;

// The system's wall clock in Unix ms. Every clock read of the system goes through the
// process clock hook, so tests move time forward without sleeping.
int64_t now_msec() noexcept;
// The interval clock: the same clock as now_msec.
int64_t tick_msec() noexcept;

using ClockHook = int64_t (*)();
// Replaces the clock behind now_msec/tick_msec; nullptr restores the real clock.
void set_clock_hook(ClockHook hook) noexcept;
// The real clock, whatever the hook says.
int64_t real_now_msec() noexcept;

// Local date-time to Unix ms; a negative argument gives now_msec; a value whose ms count
// does not fit 64 bits gives 0.
int64_t datetime_to_msec(TDateTime t) noexcept;
TDateTime msec_to_datetime(int64_t ms) noexcept;
int64_t msec_between(TDateTime a, TDateTime b) noexcept;
int64_t msec_since_2010(TDateTime t) noexcept;
int64_t abs_diff(int64_t a, int64_t b) noexcept;
// A local date-time shifted to UTC by the zone offset the process took at start.
TDateTime utc8_to_gmt(TDateTime t) noexcept;
// The current local date-time.
TDateTime now_datetime() noexcept;

// Calendar fields of a local date-time.
struct TDateParts {
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0, msec = 0;
  int day_of_week = 0;  // 0 = Sunday
};

bool is_valid_date(int year, int month, int day) noexcept;
int days_in_month(int year, int month) noexcept;
// False (and t untouched) when the fields do not form a valid date and time.
bool encode_datetime(const TDateParts& p, TDateTime& t) noexcept;
TDateParts decode_datetime(TDateTime t) noexcept;

}  // namespace qelt

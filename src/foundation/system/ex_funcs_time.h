// Clocks and the conversions between Unix milliseconds and local date-times.
//
// A local date-time is a double counting days since 1899-12-30 00:00 local time; the
// fraction is the time of day. Dates before that day keep the whole part negative and
// the time of day as a positive fraction subtracted from it (-1.5 is 1899-12-29 12:00).
#pragma once

#include <cstdint>
#include <string_view>

#include "foundation/bytes/byte_string.h"

namespace qelt {

using TDateTime = double;

// The wall clock in Unix ms. Every clock read of the client goes through the
// process clock hook, so tests move time forward without sleeping.
int64_t now_msec() noexcept;
// The interval clock: milliseconds of the monotonic clock, which setting the wall clock
// does not move; only differences mean anything. While a clock hook is set, the hook's
// time (the same as now_msec), so tests move intervals and dates together.
int64_t tick_msec() noexcept;

using ClockHook = int64_t (*)();
// Replaces the clock behind now_msec/tick_msec; nullptr restores the real clocks.
void set_clock_hook(ClockHook hook) noexcept;
// Whether a hook replaces the real clock. Waits that end at a time of the hooked clock
// look at it again every millisecond, since nothing tells them when it moves.
bool clock_hooked() noexcept;
// The real clock, whatever the hook says.
int64_t real_now_msec() noexcept;
// The wall clock as the kernel's last tick left it: a few milliseconds behind now_msec
// at most, and several times cheaper to read. For stamps and rates that span hundreds of
// milliseconds or more (transfer rates, the last traffic of a connection); never for a
// due time. Follows the clock hook as now_msec does.
int64_t coarse_now_msec() noexcept;
// The interval clock as the kernel's last tick left it: never ahead of tick_msec, behind
// it by less than coarse_tick_lag_msec, and several times cheaper to read. For time-outs
// of seconds checked at every step of a busy loop. A due time made from it for a wait on
// tick_msec adds coarse_tick_lag_msec, so that the check after the wait finds it passed.
// Follows the clock hook as tick_msec does.
int64_t coarse_tick_msec() noexcept;
// The most coarse_tick_msec trails tick_msec: the coarse clock's step, rounded up; 0 while
// a clock hook is set (both read the hook then).
int64_t coarse_tick_lag_msec() noexcept;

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

// ---- Date and time texts ----
//
// The process's date settings are fixed: dates read and print as yyyy-mm-dd, times as
// hh:nn:ss[.zzz]. None of these routines looks at the process locale.

// "yyyy-mm-dd hh:nn:ss", or "yyyy-mm-dd hh:nn:ss.zzz" with milliseconds.
ByteString datetime_to_text(TDateTime t, bool with_msec);
// "yyyy-mm-dd hh:nn:ss" with 'T' (either case) allowed for the blank; a two-digit year
// of 0..70 is 20yy, 71..99 is 19yy. The default for anything else.
TDateTime iso_text_to_datetime(std::string_view text, TDateTime def) noexcept;
// Reads text as a local date and/or time under the process date settings:
// "yyyy-mm-dd", "yyyy-mm-dd hh:nn[:ss[.zzz]]" or "hh:nn[:ss[.zzz]]" (blanks around it are
// allowed). False and t untouched when it is none of these.
bool text_to_datetime(std::string_view text, TDateTime& t) noexcept;
// "", "now" or "now()": now_msec; a text with '-' or ':' is a local date-time; anything
// else a decimal or "$"/"0x" hexadecimal integer. 0 when it is none of these.
int64_t text_to_msec(std::string_view text) noexcept;
// The date text moved by count units ("h"/"hour", "n"/"minute", "s"/"second",
// "d"/"day", "m"/"month", "y"/"year"; any other unit moves nothing), printed without
// milliseconds. Months keep the day, or the month's last day when it has fewer days.
// Empty when the text is not a date.
ByteString date_text_add(std::string_view date_text, std::string_view unit, int32_t count);
// "hh:mm:ss[.fraction]" (or "mm:ss", or "ss") to whole seconds; the fraction is dropped and
// a part that is not a number counts 0.
int32_t time_text_to_sec(std::string_view text);
// "Sun, 06 Nov 1994 08:49:37 GMT" from the date-time as given (no zone conversion).
ByteString http_date_text(TDateTime t);
// An HTTP date in any of its three forms ("Sun, 06 Nov 1994 08:49:37 GMT", "Sunday,
// 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"; all UTC) as Unix ms; -1 when the
// text is none of them (no real date gives -1: they are whole seconds). A two-digit year more than 50 years ahead of now is taken from
// the century before.
int64_t http_date_to_msec(std::string_view text) noexcept;
// The same as a local date-time; 0 when the text is not an HTTP date.
TDateTime http_date_to_datetime(std::string_view text) noexcept;

}  // namespace qelt

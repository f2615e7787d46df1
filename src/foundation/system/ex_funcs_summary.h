// Transfer counters with an overall and a windowed rate, sum-and-count averages, and the
// one-datagram debug line.
#pragma once

#include <cstdint>

#include "foundation/bytes/byte_string.h"

namespace qelt {

// A zero-filled record is valid: it starts measuring at its first update. Times are Unix
// ms from now_msec (coarse_now_msec when summary_add counts). No lock: each record belongs
// to one send or receive path.
struct TEX_Summary {
  int64_t start_msec = 0;  // 99 or less: not started
  int64_t reset_msec = 0;
  int64_t total_bytes = 0;
  uint32_t total_speed = 0;  // bytes per second since the start
  int64_t win_start_msec = 0;
  int64_t last_calc_msec = 0;
  int64_t win_bytes = 0;
  uint32_t win_speed = 0;  // bytes per second over the current window (up to 15 s)
};
using PEX_Summary = TEX_Summary*;

struct TEX_AVG_Summary {
  int64_t sum = 0;
  int64_t count = 0;
};

void summary_reset(TEX_Summary& s) noexcept;
// Counts n bytes (a negative n counts as 0); the rates are recomputed at most every 500 ms.
void summary_add(TEX_Summary& s, int32_t n) noexcept;
// Recomputes the rates now.
void summary_update(TEX_Summary& s) noexcept;
// A value of 0 or more is added and counted once; a negative one is ignored.
void avg_summary_add(TEX_AVG_Summary& s, int64_t v) noexcept;
void avg_summary_clear(TEX_AVG_Summary& s) noexcept;

inline constexpr int32_t kDebugLogPort = 23998;
// The largest payload of one IPv4 datagram; longer debug lines are cut to it.
inline constexpr int32_t kDebugLogMaxLine = 65507;

// "yy-mm-dd hh:nn:ss.zzz [tag] msg" at the current local time, cut to one datagram.
ByteString debug_log_line(const ByteString& tag, const ByteString& msg);
// Sends debug_log_line once to port 23998 of host (a dotted IPv4 address): an empty host
// means the build's debug host, and 127.0.0.1 when the build sets none. Never blocks,
// never reports. Callers never put tokens, passwords or keys in a debug line.
void debug_log(const ByteString& tag, const ByteString& msg, const ByteString& host);

}  // namespace qelt

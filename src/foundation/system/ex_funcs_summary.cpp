/*
 * Counts transferred bytes, derives an overall and a windowed rate from them, and sends single
 * debug lines by UDP. Counting adds to both byte totals at once but recalculates the rates only
 * after 500 ms, while summary_update recalculates directly; both end in calc.
 */
#include "foundation/system/ex_funcs_summary.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "foundation/system/ex_funcs_time.h"
#include "foundation/system/ex_funcs_udp.h"
#include "foundation/text/yq_encoder_utf8.h"

#ifndef QELT_DEBUG_HOST
#define QELT_DEBUG_HOST ""
#endif

namespace qelt {

namespace {

// bytes / ms * 1000, rounded to nearest (ties to even), saturated to the 32-bit field.
uint32_t rate(int64_t bytes, int64_t ms) noexcept {
  // calc calls this only with ms above 0, so the division is defined. 3,000 bytes in 1,500 ms give
  // 2,000.
  const double r = std::nearbyint(static_cast<double>(bytes) / static_cast<double>(ms) * 1000.0);
  if (!(r > 0)) return 0;
  if (r >= static_cast<double>(std::numeric_limits<uint32_t>::max()))
    return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(r);
}

void calc(TEX_Summary& s, int64_t now) noexcept {
  // The absolute difference keeps the interval positive when the wall clock is set back.
  const int64_t w = abs_diff(now, s.win_start_msec);
  if (w > 0) {
    s.last_calc_msec = now;
    s.win_speed = rate(s.win_bytes, w);
    // The finished window's speed stays in win_speed until the next calculation. A zero-filled
    // record has a window start of 0, so its first calculation lands here and opens the window
    // now.
    if (w > 15000) {
      s.win_start_msec = now;
      s.win_bytes = 0;
    }
  }
  // The first calculation of a zero-filled record only sets the start; total_speed stays 0 until a
  // later one has an interval to divide by.
  if (s.start_msec <= 99) {
    s.start_msec = now;
  } else {
    const int64_t d = abs_diff(now, s.start_msec);
    if (d > 0) s.total_speed = rate(s.total_bytes, d);
  }
}

}  // namespace

void summary_reset(TEX_Summary& s) noexcept {
  s = TEX_Summary{};
  const int64_t now = now_msec();
  s.start_msec = s.reset_msec = s.win_start_msec = s.last_calc_msec = now;
}

void summary_add(TEX_Summary& s, int32_t n) noexcept {
  const int64_t c = n < 0 ? 0 : n;
  s.total_bytes += c;
  s.win_bytes += c;
  // On every send and receive path: the cheap clock, which the 500 ms gate allows.
  const int64_t now = coarse_now_msec();
  // The bytes are already counted, so returning early loses none; they enter the next calculation.
  if (abs_diff(now, s.last_calc_msec) < 500) return;
  calc(s, now);
}

void summary_update(TEX_Summary& s) noexcept { calc(s, now_msec()); }

void avg_summary_add(TEX_AVG_Summary& s, int64_t v) noexcept {
  if (v < 0) return;
  s.sum += v;
  ++s.count;
}

void avg_summary_clear(TEX_AVG_Summary& s) noexcept { s = TEX_AVG_Summary{}; }

namespace {
// Debug lines are read in code page 936: text tagged otherwise is converted first.
std::string debug_text_936(const ByteString& s) {
  // Text without high bytes reads the same in either code page and needs no conversion.
  if (s.code_page() == CP_GBK || first_high_byte(s.view()) == s.size()) return s.str();
  return utf16_to_cp936(text_to_unicode(s));
}
}  // namespace

ByteString debug_log_line(const ByteString& tag, const ByteString& msg) {
  const TDateParts p = decode_datetime(msec_to_datetime(now_msec()));
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%02d-%02d-%02d %02d:%02d:%02d.%03d", p.year % 100,
                p.month, p.day, p.hour, p.minute, p.second, p.msec);
  std::string line;
  line.reserve(32 + tag.size() + msg.size());
  line.append(stamp).append(" [").append(debug_text_936(tag)).append("] ").append(debug_text_936(msg));
  // The limit applies to the bytes after conversion, with stamp and tag included.
  if (line.size() > static_cast<size_t>(kDebugLogMaxLine)) line.resize(kDebugLogMaxLine);
  return ByteString(std::move(line), CP_GBK);
}

void debug_log(const ByteString& tag, const ByteString& msg, const ByteString& host) {
  std::string_view h = host.view();
  if (h.empty()) h = QELT_DEBUG_HOST;
  if (h.empty()) h = "127.0.0.1";
  const ByteString line = debug_log_line(tag, msg);
  udp_send_text(h, kDebugLogPort, line.data(), line.len());
}

}  // namespace qelt

/*
 * Checks the transfer-speed records, the average records and the debug log line. The speed tests
 * run on a ManualClock, so elapsed time is exact and the rates can be worked out by hand: bytes
 * are added, the clock is moved, and the next add or update computes the speeds. The records are
 * plain structs that the calls change in place, which lets the tests read and set their fields
 * directly.
 */
#include "foundation/system/ex_funcs_summary.h"

#include <gtest/gtest.h>

#include <limits>
#include <regex>

#include "support/test_clock.h"

namespace qelt {
namespace ex_funcs_summary_test {

using testing::ManualClock;

TEST(Summary, ZeroRecordStartsAtFirstAdd) {
  ManualClock clock;
  TEX_Summary s{};
  summary_add(s, 1000);
  EXPECT_EQ(s.total_bytes, 1000);
  EXPECT_EQ(s.start_msec, clock.get());
  EXPECT_EQ(s.total_speed, 0u);  // waits for the next computation
  // 1000 bytes over the 2000 ms since the first add give 500 bytes a second.
  clock.advance(2000);
  summary_update(s);
  EXPECT_EQ(s.total_speed, 500u);
}

TEST(Summary, RatesAtMostEvery500msAndNegativeCountsIgnored) {
  ManualClock clock;
  TEX_Summary s{};
  summary_reset(s);
  clock.advance(1500);
  summary_add(s, 3000);  // computes: 3000 B over 1.5 s
  EXPECT_EQ(s.win_speed, 2000u);
  EXPECT_EQ(s.total_speed, 2000u);
  clock.advance(100);
  summary_add(s, 3000);  // 100 ms later: counted, not computed
  EXPECT_EQ(s.total_bytes, 6000);
  EXPECT_EQ(s.win_speed, 2000u);
  const TEX_Summary before = s;
  // By now 700 ms have passed since the last computation, so a negative count that was let through
  // would not be hidden by the 500 ms limit.
  clock.advance(600);
  summary_add(s, -5);
  EXPECT_EQ(s.total_bytes, before.total_bytes);
  EXPECT_EQ(s.win_bytes, before.win_bytes);
}

TEST(Summary, WindowPublishesWholeWindowThenRestarts) {
  ManualClock clock;
  TEX_Summary s{};
  summary_reset(s);
  const int64_t t0 = clock.get();
  clock.advance(16000);
  summary_add(s, 16000);
  EXPECT_EQ(s.win_speed, 1000u);
  EXPECT_EQ(s.win_bytes, 0);
  EXPECT_EQ(s.win_start_msec, t0 + 16000);
  // The new window holds 500 bytes over 1 s. Had the old one leaked in, the speed would be 16,500
  // bytes over 17 s, about 971.
  clock.advance(1000);
  summary_add(s, 500);
  EXPECT_EQ(s.win_speed, 500u);
}

TEST(Summary, RoundingAndSaturation) {
  ManualClock clock;
  struct Case {
    int64_t bytes;
    int64_t ms;
    uint32_t want;
  };
  const Case cases[] = {
      {1, 2000, 0},       // 0.5 -> 0 (ties to even)
      {3, 2000, 2},       // 1.5 -> 2
      {5, 2000, 2},       // 2.5 -> 2
      {int64_t{8} << 32, 1000, std::numeric_limits<uint32_t>::max()},  // 32 GiB/s saturates
  };
  for (const Case& c : cases) {
    TEX_Summary s{};
    summary_reset(s);
    // Setting both counts by hand puts the window and the total on the same bytes over the same
    // time, so one expected value serves both speeds.
    s.win_bytes = s.total_bytes = c.bytes;
    clock.advance(c.ms);
    summary_update(s);
    EXPECT_EQ(s.win_speed, c.want) << c.bytes << "/" << c.ms;
    EXPECT_EQ(s.total_speed, c.want) << c.bytes << "/" << c.ms;
  }
}

TEST(AvgSummary, NegativeIgnoredZeroCounted) {
  TEX_AVG_Summary a{};
  avg_summary_add(a, -1);
  EXPECT_EQ(a.sum, 0);
  EXPECT_EQ(a.count, 0);
  // Zero is a real sample: it leaves the sum alone but raises the count, which pulls the average
  // down.
  avg_summary_add(a, 0);
  avg_summary_add(a, 7);
  EXPECT_EQ(a.sum, 7);
  EXPECT_EQ(a.count, 2);
  avg_summary_clear(a);
  EXPECT_EQ(a.sum, 0);
  EXPECT_EQ(a.count, 0);
}

TEST(DebugLog, LineFormatAndCut) {
  ManualClock clock;
  const ByteString line = debug_log_line("listen-socket", "port 80");
  EXPECT_TRUE(std::regex_match(
      line.str(),
      std::regex(R"(\d\d-\d\d-\d\d \d\d:\d\d:\d\d\.\d\d\d \[listen-socket\] port 80)")))
      << line.str();
  const ByteString big = debug_log_line("t", ByteString(std::string(70000, 'x')));
  EXPECT_EQ(big.len(), kDebugLogMaxLine);
  // The line is code page 936 whatever the tag and message were tagged: U+4E2D is E4 B8 AD
  // in UTF-8 and D6 D0 in 936.
  const ByteString u = debug_log_line(ByteString(std::string("\xE4\xB8\xAD"), CP_UTF8),
                                      ByteString(std::string("a\xE4\xB8\xAD"), CP_UTF8));
  EXPECT_EQ(u.code_page(), CP_GBK);
  // The time stamp takes 21 characters and the space after it one, so the tag's bracket starts at
  // offset 22.
  EXPECT_EQ(u.view().substr(22), "[\xD6\xD0] a\xD6\xD0");
  const ByteString g = debug_log_line("t", ByteString(std::string("\xD6\xD0"), CP_GBK));
  EXPECT_EQ(g.view().substr(22), "[t] \xD6\xD0");
}

}  // namespace
}  // namespace qelt

/*
 * Checks log lines by their exact bytes: time text from fixed dates, then whole files written into
 * a temporary folder and read back.
 */
#include "foundation/system/ex_funcs_log.h"

#include <gtest/gtest.h>

#include <regex>

#include "foundation/system/ex_funcs_file.h"
#include "support/temp_tree.h"

namespace qelt {
namespace ex_funcs_log_test {

using testing::read_file;
using testing::TempDir;

TEST(Log, TimeTextHasNoLeadingZerosButThreeDigitMilliseconds) {
  TDateParts p;
  p.year = 2024, p.month = 5, p.day = 6, p.hour = 7, p.minute = 8, p.second = 9, p.msec = 10;
  TDateTime t = 0;
  ASSERT_TRUE(encode_datetime(p, t));
  EXPECT_EQ(log_time_text(t), "2024-5-6 7:8:9.010");
  p.year = 2026, p.month = 12, p.day = 31, p.hour = 23, p.minute = 59, p.second = 58, p.msec = 999;
  ASSERT_TRUE(encode_datetime(p, t));
  EXPECT_EQ(log_time_text(t), "2026-12-31 23:59:58.999");
}

TEST(Log, LineFormatAndNameNormalisation) {
  TempDir t;
  std::filesystem::create_directory(t / "logs");
  // "\" becomes "/" and then "//" becomes "/".
  log_to_file(ByteString(t.path() + "\\logs\\\\a.log"), "net", "connected");
  log_to_file(ByteString(t / "logs/a.log"), "", "second");
  log_to_file("", "net", "nowhere");
  auto text = read_file(t / "logs/a.log");
  ASSERT_TRUE(text);
  // regex_match must cover the whole file, so this pins the order of the two lines and fails if
  // the call with an empty file name had added a third here.
  std::regex line(R"(\d{4}-\d{1,2}-\d{1,2} \d{1,2}:\d{1,2}:\d{1,2}\.\d{3} \[net\] connected\r\n)"
                  R"(\d{4}-\d{1,2}-\d{1,2} \d{1,2}:\d{1,2}:\d{1,2}\.\d{3} \[\] second\r\n)");
  EXPECT_TRUE(std::regex_match(*text, line)) << *text;
}

TEST(Log, FormatPatternEscapes) {
  TempDir t;
  ByteString f(t / "f.log");
  // The pattern received is a\Tb\nc\N%d|\q: \T gives a tab, \n and \N each give CR LF, %d takes
  // 42, and the unknown \q stays as written.
  log_fmt(f, "x", "a\\Tb\\nc\\N%d|\\q", {42});
  auto text = read_file(t / "f.log");
  ASSERT_TRUE(text);
  // Only the end is compared, since the line opens with the current time.
  EXPECT_TRUE(text->ends_with("] a\tb\r\nc\r\n42|\\q\r\n")) << *text;
}

}  // namespace
}  // namespace qelt

#include "foundation/bytes/byte_string.h"

#include <gtest/gtest.h>

#include <string>

namespace qelt {
namespace byte_string_test {

TEST(ByteString, ComparesWithEveryTextTypeByBytesOnly) {
  ByteString a(std::string("ab\0c", 4), CP_UTF8);
  std::string s("ab\0c", 4);
  EXPECT_TRUE(a == s);
  EXPECT_TRUE(s == a);
  EXPECT_TRUE(a == std::string_view(s));
  EXPECT_TRUE(a == ByteString(s));  // the tag is not part of the value
  EXPECT_FALSE(a == "ab");          // a C string stops at its NUL
  EXPECT_TRUE(ByteString("x") != std::string("y"));
  EXPECT_LT(ByteString("a"), ByteString("b"));
}

TEST(ByteString, EmptyReadsAsTheDefaultPageAndKeepsTrailingNul) {
  ByteString e(std::string(), CP_UTF8);
  EXPECT_EQ(e.code_page(), CP_GBK);
  ByteString t("abc", 3, CP_UTF8);
  EXPECT_EQ(t.code_page(), CP_UTF8);
  EXPECT_EQ(t.c_str()[3], '\0');
  EXPECT_EQ(t.len(), 3);
  EXPECT_EQ(ByteString(nullptr, 5).len(), 0);
  EXPECT_EQ((ByteString("ab") + "cd").view(), "abcd");
}

}  // namespace
}  // namespace qelt

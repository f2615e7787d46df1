#include "foundation/text/ex_funcs_cp.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <cmath>
#include <limits>
#include <string>

#include "foundation/text/big5_table.h"
#include "foundation/text/yq_encoder_utf8.h"

namespace qelt {
namespace ex_funcs_cp_test {

ByteString u8text(std::string_view s) { return ByteString(s, CP_UTF8); }

TEST(ConstsToText, JoinsEachKindInOrder) {
  EXPECT_EQ(consts_to_text({ByteString("part"), u'.', 3}), "part.3");
  EXPECT_EQ(consts_to_text({}), "");
  int x = 0;
  const void* ptr = &x;
  EXPECT_EQ(consts_to_text({true, false, 'c', int64_t{-42}, std::numeric_limits<uint64_t>::max(), ptr}),
            "TrueFalsec-4218446744073709551615");
  EXPECT_EQ(consts_to_text({WideString(u"\u4E2D\u6587"), u"!"}), "\xD6\xD0\xCE\xC4!");
  struct Case { double v; const char* want; };
  const Case floats[] = {{0.1, "0.1"}, {1.5, "1.5"}, {100.0, "100"}, {-2.25, "-2.25"},
                         {1.0 / 3, "0.333333333333333"}, {123456789012345678.0, "1.23456789012346e+17"}};
  for (const Case& c : floats) EXPECT_EQ(consts_to_text({c.v}), c.want) << c.want;
}

TEST(CjkGuess, ScoresBig5AgainstGb) {
  struct Case { const char* text; int32_t want; };
  const Case cases[] = {
      {"", 0},
      {"plain ascii", 0},
      {"\xD6\xD0\xCE\xC4\xB0", 0},        // a lone high byte at the end
      {"\xA4\xA4\xA4\xE5", 1},            // Big5 "中文": no GB pattern at all
      {"\xA4\x40\xA5\x41", 1},            // Big5 with trail bytes below 0xA1
      {"\xD6\xD0\xCE\xC4", 2},            // GBK "中文": big5 2, gb 3
      {"\xB0\xA1\xB0\xA1", 2},            // big5 2, gb 4
      {"\xD6\xD0\xD6\xD0", 0},            // big5 2, gb 2: undecided
      {"\xF9\xA1\xD0\xD0", 1},            // big5 3, gb 1
      {"ab\x81\x30", 0},                  // neither pattern
  };
  for (const Case& c : cases) {
    EXPECT_EQ(guess_cjk_encoding(c.text), c.want) << c.text;
    EXPECT_EQ(is_big5_text(c.text), c.want == 1) << c.text;
  }
}

TEST(Big5, FixedRowsAndPassThrough) {
  struct Case { std::string in, out; };
  const Case cases[] = {
      {"\xA4\xA4", "\xD6\xD0"},
      {"\xC5\xE9", "\xCC\xE5"},
      {"\xB0\xEA", "\xB9\xFA"},
      {"\xA1\x41", "\xA3\xAC"},
      {"\xA1\x40", "  "},
      {"ab\xA4", "ab\xA4"},               // a lone lead at the end is copied
      {"\xA4\x20x", "\xA4\x20x"},         // not a trail byte
      {"\xFF\x40\xA0\xA1", "\xFF\x40\xA0\xA1"},  // 0xFF and 0xA0 are no leads
      {"x\xA4\xA4y", "x\xD6\xD0y"},
  };
  for (const Case& c : cases) {
    ByteString r = big5_to_gbk(c.in);
    EXPECT_EQ(r.view(), c.out);
    EXPECT_EQ(r.size(), c.in.size());
  }
}

// Every entry is two blanks or a real GB2312 character (checked by the C library).
TEST(Big5, EveryEntryIsGb2312OrBlank) {
  iconv_t h = iconv_open("UTF-8", "GB2312");
  ASSERT_NE(h, reinterpret_cast<iconv_t>(-1));
  int mapped = 0;
  for (int i = 0; i < big5::kBig5TableSize; ++i) {
    uint16_t g = big5::kBig5ToGb2312[i];
    if (g == 0x2020) continue;
    char in[2] = {static_cast<char>(g >> 8), static_cast<char>(g & 0xFF)}, out[8];
    char* ip = in;
    char* op = out;
    size_t il = 2, ol = sizeof out;
    iconv(h, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(iconv(h, &ip, &il, &op, &ol), static_cast<size_t>(-1)) << std::hex << g;
    ++mapped;
  }
  iconv_close(h);
  EXPECT_GT(mapped, 7000);
}

TEST(FullWidth, FoldsTableFormsCharacterByCharacter) {
  struct Case { std::string in, out; };
  const Case cases[] = {
      {"\xA3\xC1\xA3\xB1\xA1\xA1", "A1 "},                 // 'Ａ１' and the ideographic space
      {"\xA3\xE1", "\xA3\xE1"},                            // full-width small 'ａ' stays
      {"\xA1\xBE" "x\xA1\xBF", "(x)"},                     // lenticular brackets
      {"\xA3\xA8\xA3\xA9\xA3\xDC\xA1\xE7\xA1\xAB\xA1\xB6\xA1\xB7", "()\\$~<>"},
      {"\xA3\xA4", "\xA3\xA4"},                            // full-width '$' is not in the table
      {"\xB0\xA3\xB1\xCF", "\xB0\xA3\xB1\xCF"},            // A3 B1 across two characters
      {"a\xA3", "a\xA3"},
  };
  for (const Case& c : cases) EXPECT_EQ(fullwidth_to_ascii(c.in).view(), c.out);

  // The UTF-8 form: the same table, brackets become square, the ideographic space stays.
  std::string in = cp936_to_utf8("\xA3\xC1\xA3\xB1\xA1\xBE\xA1\xBF\xA1\xA1\xA1\xE7\xA3\xE1");
  std::string want = "A1[]" + cp936_to_utf8("\xA1\xA1") + "$" + cp936_to_utf8("\xA3\xE1");
  EXPECT_EQ(TYQ_UTF8::QuanJiao_2_BanJiao(u8text(in)).view(), want);
  EXPECT_EQ(TYQ_UTF8::QuanJiao_2_BanJiao(u8text("\xEF\xBC")).view(), "\xEF\xBC");
}

TEST(TextInList, ComparesAsUnicodeIgnoringCase) {
  // The process locale stays "C" here, in which the plain wide-character functions fold
  // ASCII only: Greek matching proves the comparison does not use it.
  const ByteString list[] = {ByteString("x"), u8text("\xCE\xB1\xCE\xB2"), ByteString("Hello")};
  struct Case { ByteString s; bool want; };
  const Case cases[] = {
      {ByteString("HELLO"), true},
      {ByteString("\xA6\xA1\xA6\xA2"), true},   // 936 "ΑΒ" against UTF-8 "αβ"
      {u8text("\xCE\x91\xCE\x92"), true},      // UTF-8 "ΑΒ"
      {ByteString("\xA6\xA1"), false},
      {ByteString("hell"), false},
      {ByteString(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(text_in_list(c.s, list), c.want) << c.s.view();
  EXPECT_TRUE(text_in_list(ByteString(), {ByteString("a"), ByteString()}));
  EXPECT_FALSE(text_in_list(ByteString("a"), {}));
  // Cyrillic in 936 against UTF-8.
  EXPECT_TRUE(text_in_list(ByteString("\xA7\xA1"), {u8text("\xD0\xB0")}));
}

}  // namespace
}  // namespace qelt

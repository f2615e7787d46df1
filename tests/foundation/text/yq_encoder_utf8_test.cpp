#include "foundation/text/yq_encoder_utf8.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "foundation/text/ex_funcs_cp.h"

namespace qelt {
namespace yq_encoder_utf8_test {

// The C library's converter, the independent reference for the 936 and GB18030 bytes.
class Iconv {
 public:
  Iconv(const char* to, const char* from) : h_(iconv_open(to, from)) {}
  ~Iconv() {
    if (ok()) iconv_close(h_);
  }
  bool ok() const { return h_ != reinterpret_cast<iconv_t>(-1); }
  // The whole input converted, or nothing when any byte does not convert.
  std::optional<std::string> operator()(std::string_view in) {
    iconv(h_, nullptr, nullptr, nullptr, nullptr);
    std::string out(in.size() * 4 + 16, '\0');
    char* ip = const_cast<char*>(in.data());
    size_t il = in.size();
    char* op = out.data();
    size_t ol = out.size();
    if (iconv(h_, &ip, &il, &op, &ol) == static_cast<size_t>(-1) || il != 0) return std::nullopt;
    out.resize(out.size() - ol);
    return out;
  }

 private:
  iconv_t h_;
};

ByteString u8text(std::string_view s) { return ByteString(s, CP_UTF8); }

std::string utf8_of(uint32_t cp) {
  std::u16string w;
  if (cp < 0x10000) {
    w.push_back(static_cast<char16_t>(cp));
  } else {
    w.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
    w.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
  }
  return utf16_to_utf8(w);
}

// Every pair the C library maps decodes to the same character, and every pair we map
// round-trips, through both the UTF-8 and the UTF-16 paths.
TEST(Cp936, EveryPairAgreesWithIconvAndRoundTrips) {
  Iconv ref("UTF-8", "CP936"), gb18030("UTF-8", "GB18030");
  ASSERT_TRUE(ref.ok() && gb18030.ok());
  int agreed = 0, ours_only = 0, from_gb18030 = 0;
  for (int lead = 0x81; lead <= 0xFE; ++lead) {
    for (int trail = 0x40; trail <= 0xFE; ++trail) {
      const char pair[2] = {static_cast<char>(lead), static_cast<char>(trail)};
      std::string_view in(pair, 2);
      std::string ours = cp936_to_utf8(in);
      std::optional<std::string> theirs = ref(in);
      bool mapped = utf8_to_utf16(ours).size() == 1;  // one character, not two code units
      if (theirs) {
        ASSERT_TRUE(mapped) << std::hex << lead << trail;
        ASSERT_EQ(ours, *theirs) << std::hex << lead << trail;
        ++agreed;
      } else if (mapped) {
        // Beyond the C library's table: the user-defined areas, all in the private-use
        // area, and characters that GB18030 writes with the same pair.
        std::u16string w = utf8_to_utf16(ours);
        if (ours == gb18030(in).value_or("none")) {
          ++from_gb18030;
        } else {
          ASSERT_TRUE(w[0] >= 0xE000 && w[0] <= 0xF8FF) << std::hex << lead << trail;
        }
        ++ours_only;
      }
      if (mapped) {
        ASSERT_EQ(utf8_to_cp936(ours), in) << std::hex << lead << trail;
        ASSERT_EQ(utf16_to_cp936(cp936_to_utf16(in)), in) << std::hex << lead << trail;
      }
    }
  }
  EXPECT_EQ(agreed, 21791);
  // AAA1..AFFE, F8A1..FEFE, A140..A7A0 and FE50..FEA0, and 174 more pairs of GB18030.
  EXPECT_EQ(ours_only, 1974 + 174);
  EXPECT_GE(from_gb18030, 174);
}

// The BMP characters without any code: GB18030 writes them in two bytes at a pair that the
// table gives to a private-use character (FE50..FEA0), or has no code for them at all.
const std::vector<uint32_t>& characters_without_code() {
  static const std::vector<uint32_t> v = [] {
    std::vector<uint32_t> r = {
        0x2E81, 0x2E84, 0x2E88, 0x2E8B, 0x2E8C, 0x2E97, 0x2EA7, 0x2EAA, 0x2EAE, 0x2EB3,
        0x2EB6, 0x2EB7, 0x2EBB, 0x2ECA, 0x3447, 0x3473, 0x359E, 0x360E, 0x361A, 0x3918,
        0x396E, 0x39CF, 0x39D0, 0x39DF, 0x3A73, 0x3B4E, 0x3C6E, 0x3CE0, 0x4056, 0x415F,
        0x4337, 0x43AC, 0x43B1, 0x43DD, 0x44D6, 0x464C, 0x4661, 0x4723, 0x4729, 0x477C,
        0x478D, 0x4947, 0x497A, 0x497D, 0x4982, 0x4983, 0x4985, 0x4986, 0x499B, 0x499F,
        0x49B6, 0x49B7, 0x4C77, 0x4C9F, 0x4CA0, 0x4CA1, 0x4CA2, 0x4CA3, 0x4D13, 0x4D14,
        0x4D15, 0x4D16, 0x4D17, 0x4D18, 0x4D19, 0x4DAE};
    for (uint32_t cp = 0x9FB4; cp <= 0x9FBB; ++cp) r.push_back(cp);
    for (uint32_t cp = 0xE78D; cp <= 0xE796; ++cp) r.push_back(cp);
    return r;
  }();
  return v;
}

// Every code point from U+0080 to U+10FFFF but those survives UTF-8 to 936 and back.
TEST(Cp936, EveryCharacterWithACodeRoundTrips) {
  const auto& none = characters_without_code();
  std::string all;
  for (uint32_t cp = 0x80; cp <= 0x10FFFF; ++cp) {
    if ((cp >= 0xD800 && cp <= 0xDFFF) || std::binary_search(none.begin(), none.end(), cp)) continue;
    all += utf8_of(cp);
  }
  EXPECT_TRUE(cp936_to_utf8(utf8_to_cp936(all)) == all);
  for (uint32_t cp : none) EXPECT_EQ(utf8_to_cp936(utf8_of(cp)), "?") << std::hex << cp;
}

// Every BMP character: 936 bytes where the C library's CP936 has them (same bytes),
// otherwise the GB18030 sequence the C library writes, which decodes back; '?' only
// where GB18030 has no four-byte form either.
TEST(Cp936, EveryBmpCharacterEncodesLikeTheReference) {
  Iconv to936("CP936", "UTF-8"), to18030("GB18030", "UTF-8");
  ASSERT_TRUE(to936.ok() && to18030.ok());
  int question = 0;
  for (uint32_t cp = 0x80; cp <= 0xFFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string u = utf8_of(cp);
    std::string ours = utf8_to_cp936(u);
    if (std::optional<std::string> ref = to936(u)) {
      ASSERT_EQ(ours, *ref) << std::hex << cp;
    } else if (ours.size() == 4) {
      ASSERT_EQ(ours, to18030(u).value_or("none")) << std::hex << cp;
      ASSERT_EQ(cp936_to_utf8(ours), u) << std::hex << cp;
    } else if (ours == "?") {
      std::optional<std::string> gb = to18030(u);
      ASSERT_TRUE(!gb || gb->size() != 4) << std::hex << cp;
      ++question;
    } else {
      // A user-defined-area character, or one that GB18030 writes with the same pair.
      ASSERT_EQ(ours.size(), 2u) << std::hex << cp;
      ASSERT_EQ(cp936_to_utf8(ours), u) << std::hex << cp;
      if (cp < 0xE000 || cp > 0xF8FF) {
        ASSERT_EQ(ours, to18030(u).value_or("none")) << std::hex << cp;
      }
    }
  }
  EXPECT_EQ(question, static_cast<int>(characters_without_code().size()));
}

TEST(Cp936, TextOutsideGbkSurvivesTheRoundTrip) {
  Iconv from18030("UTF-8", "GB18030");
  ASSERT_TRUE(from18030.ok());
  const std::string samples[] = {
      "\xF0\x9F\x98\x80",                            // U+1F600, an emoji
      "\xC2\xA2\xE4\xB8\xAD\xF0\xA0\x80\x80z",       // U+00A2, U+4E2D, U+20000
      "\xF4\x8F\xBF\xBF",                            // U+10FFFF
      "\xEF\xBF\xBD",                                // a real U+FFFD
      "\xD8\xA3\xE0\xA4\x95\xEA\xB0\x80",            // Arabic, Devanagari, Hangul
  };
  for (const std::string& s : samples) {
    std::string gbk = utf8_to_cp936(s);
    EXPECT_EQ(cp936_to_utf8(gbk), s);
    EXPECT_EQ(from18030(gbk).value_or("none"), s);  // the reference reads our bytes the same
    EXPECT_EQ(utf16_to_utf8(cp936_to_utf16(gbk)), s);
  }
  EXPECT_EQ(utf8_to_cp936("\xF0\x9F\x98\x80"), "\x94\x39\xFC\x36");  // as iconv -t GB18030 writes it
  EXPECT_EQ(utf8_to_cp936("a\xE2\x82\xAC" "b"), "a\x80" "b");  // the euro sign is one byte
}

// Long ASCII prefixes are copied in blocks, and output that outgrows its first guess
// (each 0x80 becomes three bytes) must grow without losing or moving bytes.
TEST(Cp936, LongTextsCrossBlocksAndGrowTheOutput) {
  const std::string ascii(9000, 'a');
  EXPECT_TRUE(cp936_to_utf8(ascii) == ascii);
  EXPECT_TRUE(utf8_to_cp936(ascii) == ascii);
  std::string gbk = ascii + "\xD6\xD0";
  std::string utf8 = ascii + "\xE4\xB8\xAD";
  for (int i = 0; i < 5000; ++i) {
    gbk += "\x80";
    utf8 += "\xE2\x82\xAC";
  }
  gbk += "b";
  utf8 += "b";
  EXPECT_TRUE(cp936_to_utf8(gbk) == utf8);
  EXPECT_TRUE(utf8_to_cp936(utf8) == gbk);
  // Two-byte UTF-8 characters that take four bytes in 936 grow the other direction.
  std::string cents, cents936;
  for (int i = 0; i < 3000; ++i) {
    cents += "\xC2\xA2";
    cents936 += "\x81\x30\x84\x34";  // as iconv -t GB18030 writes U+00A2
  }
  EXPECT_TRUE(utf8_to_cp936(cents) == cents936);
  EXPECT_TRUE(cp936_to_utf8(cents936) == cents);
}

// One replacement for each invalid byte of UTF-8: '?' in 936, U+FFFD in UTF-16.
TEST(Utf8, EachInvalidByteBecomesOneReplacement) {
  struct Case { std::string in, gbk; };
  const Case cases[] = {
      {"\xE4\xB8" "A", "??A"},                    // truncated sequence
      {"\xC0\xAF", "??"},                         // overlong '/'
      {"\xE0\x80\xAF", "???"},                    // overlong, three bytes
      {"\xED\xA0\x80", "???"},                    // encoded surrogate
      {"\xF4\x90\x80\x80", "????"},               // above U+10FFFF
      {"\xF8\x88\x80\x80\x80", "?????"},          // five-byte form
      {"\x80\xBF", "??"},                         // stray continuation bytes
      {"\xFF\xFE", "??"},
      {"\xE4\xB8\xAD\xE4", "\xD6\xD0?"},          // good character, then a cut one
      {"\xC3", "?"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_to_cp936(c.in), c.gbk) << c.gbk;
    std::u16string w = utf8_to_utf16(c.in);
    size_t bad = 0;
    for (char16_t ch : w) bad += ch == 0xFFFD;
    EXPECT_EQ(bad, static_cast<size_t>(std::count(c.gbk.begin(), c.gbk.end(), '?'))) << c.gbk;
    EXPECT_EQ(utf8_sanitize(c.in), utf16_to_utf8(w));
  }
}

// Bytes that are not 936 decode as the code point of the same value.
TEST(Cp936, InvalidBytesDecodeAsTheirOwnValue) {
  EXPECT_EQ(cp936_to_utf16("\xFF"), std::u16string(u"\u00FF"));
  EXPECT_EQ(cp936_to_utf16("\x81"), std::u16string(u"\u0081"));              // lead at the end
  EXPECT_EQ(cp936_to_utf16("\x81 x"), std::u16string(u"\u0081 x"));          // bad trail
  EXPECT_EQ(cp936_to_utf16("\x80"), std::u16string(u"\u20AC"));              // euro sign
  EXPECT_EQ(cp936_to_utf16("\x81\x30\x81"), std::u16string(u"\u00810\u0081"));  // cut 4-byte
  EXPECT_EQ(cp936_to_utf16("\xFE\x39\xFE\x39"), std::u16string(u"\u00FE9\u00FE9"));  // unassigned
}

TEST(Utf16, SurrogatesAndLoneHalves) {
  const std::u16string pair = u"\U0001F600";
  EXPECT_EQ(utf16_to_utf8(pair), "\xF0\x9F\x98\x80");
  EXPECT_EQ(utf8_to_utf16("\xF0\x9F\x98\x80"), pair);
  const std::u16string lone = {u'a', static_cast<char16_t>(0xD800), u'b', static_cast<char16_t>(0xDC00)};
  EXPECT_EQ(utf16_to_utf8(lone), "a?b?");
  EXPECT_EQ(utf16_to_cp936(lone), "a?b?");
  EXPECT_EQ(utf16_to_cp936(u"\u4E2D\u6587"), "\xD6\xD0\xCE\xC4");
}

TEST(TYQ_UTF8, EncodeAndDecode) {
  ByteString abc(std::string_view("abc"), CP_GBK);
  ByteString e = TYQ_UTF8::Encode(abc);
  EXPECT_EQ(e, "abc");
  EXPECT_EQ(e.code_page(), 936);
  ByteString ascii_utf8 = u8text("abc");
  EXPECT_EQ(TYQ_UTF8::Encode(ascii_utf8).code_page(), CP_UTF8);  // tag unchanged

  ByteString zhong = TYQ_UTF8::Encode(ByteString("\xD6\xD0"));
  EXPECT_EQ(zhong, "\xE4\xB8\xAD");
  EXPECT_EQ(text_code_page(zhong), CP_UTF8);
  // A text already tagged UTF-8 is decoded through its tag, not as 936.
  EXPECT_EQ(TYQ_UTF8::Encode(u8text("\xE4\xB8\xAD")), "\xE4\xB8\xAD");

  ByteString back = TYQ_UTF8::Decode(ByteString("\xE4\xB8\xAD"));
  EXPECT_EQ(back, "\xD6\xD0");
  EXPECT_EQ(back.code_page(), 936);
  EXPECT_EQ(TYQ_UTF8::Decode(ByteString("\xE4\xB6\xAE")), "\xFE\x9F");  // U+4DAE
  EXPECT_EQ(TYQ_UTF8::Decode(ByteString("a\xE4\xB6\xAE\xE4\xB6\xAE")), "a\xFE\x9F\xFE\x9F");
  EXPECT_EQ(TYQ_UTF8::Decode(ByteString("\xEE\xA1\xA3")), "\xFE\x9F");  // U+E863
  EXPECT_EQ(TYQ_UTF8::Decode(ByteString("\xC3")), "\xC3");  // under two bytes: unchanged
  ByteString plain = u8text("key=1");
  EXPECT_EQ(TYQ_UTF8::Decode(plain).code_page(), CP_UTF8);  // ASCII: the same string back

  EXPECT_EQ(TYQ_UTF8::DecodeBuf({}), std::vector<uint8_t>{});
  EXPECT_EQ(TYQ_UTF8::DecodeBuf({'a', 'b'}), (std::vector<uint8_t>{'a', 'b'}));
  EXPECT_EQ(TYQ_UTF8::DecodeBuf({0xE4, 0xB6, 0xAE, 0xE4, 0xB8, 0xAD}),
            (std::vector<uint8_t>{0xFE, 0x9F, 0xD6, 0xD0}));
  EXPECT_EQ(TYQ_UTF8::FromGB2312(ByteString("\xD6\xD0")), "\xE4\xB8\xAD");
  EXPECT_EQ(TYQ_UTF8::ToGB2312(ByteString("\xE4\xB8\xAD")), "\xD6\xD0");
}

TEST(TYQ_UTF8, TryDecodeAndTryEncode) {
  struct Case { const char* in; const char* try_decode; const char* try_encode; };
  const Case cases[] = {
      // GBK "中文" is not UTF-8: left alone by TryDecode, converted by TryEncode.
      {"\xD6\xD0\xCE\xC4", "\xD6\xD0\xCE\xC4", "\xE4\xB8\xAD\xE6\x96\x87"},
      // UTF-8 "中文": decoded by TryDecode, left alone by TryEncode.
      {"\xE4\xB8\xAD\xE6\x96\x87", "\xD6\xD0\xCE\xC4", "\xE4\xB8\xAD\xE6\x96\x87"},
      // One stray byte adds only one '?': still taken as UTF-8.
      {"\xE4\xB8\xAD\xFF", "\xD6\xD0?", "\xE4\xB8\xAD\xFF"},
      // '?' already in the text is not held against it.
      {"??\xE4\xB8\xAD", "??\xD6\xD0", "??\xE4\xB8\xAD"},
      {"x", "x", "x"},
      {"ab", "ab", "ab"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TYQ_UTF8::TryDecode(ByteString(c.in)), c.try_decode) << c.in;
    EXPECT_EQ(TYQ_UTF8::TryEncode(ByteString(c.in)), c.try_encode) << c.in;
  }
}

TEST(CodePage, TagsAndPlainConversions) {
  EXPECT_EQ(text_code_page(ByteString()), 936);
  EXPECT_EQ(text_code_page(u8text("")), 936);
  ByteString s("abc");
  set_text_code_page(s, CP_UTF8);
  EXPECT_EQ(text_code_page(s), CP_UTF8);
  EXPECT_EQ(s, "abc");
  ByteString empty;
  set_text_code_page(empty, CP_UTF8);
  EXPECT_EQ(text_code_page(empty), 936);

  ByteString u = unicode_to_ansi(u"\u4E2D\u6587", true);
  EXPECT_EQ(u, "\xE4\xB8\xAD\xE6\x96\x87");
  EXPECT_EQ(text_code_page(u), 936);  // the default tag, whatever the bytes
  EXPECT_EQ(unicode_to_ansi(u"\u4E2D\u6587", false), "\xD6\xD0\xCE\xC4");
  EXPECT_EQ(unicode_to_gbk(u"a\u4E2D"), (std::vector<uint8_t>{'a', 0xD6, 0xD0}));

  EXPECT_EQ(text_from_buf(nullptr, 5, false), "");
  EXPECT_EQ(text_from_buf("abc", 0, false), "");
  EXPECT_EQ(text_from_buf("abc", -1, true), "");
  EXPECT_EQ(text_from_buf("a\0b", 3, false), std::string_view("a\0b", 3));
  EXPECT_EQ(text_from_buf("\xE4\xB8\xAD!", 4, true), "\xD6\xD0!");
  EXPECT_EQ(text_from_buf("\xE4\xB8\xAD!", 4, false), "\xE4\xB8\xAD!");
  EXPECT_EQ(text_to_unicode(ByteString("\xD6\xD0")), u"\u4E2D");
  EXPECT_EQ(text_to_unicode(u8text("\xE4\xB8\xAD")), u"\u4E2D");
}

}  // namespace
}  // namespace qelt

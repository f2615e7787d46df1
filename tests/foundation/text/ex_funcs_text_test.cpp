/*
 * Runs the text search, comparison, cutting, replacing, joining, formatting and byte conversion
 * helpers against tables of literal inputs and expected results. For search and replacement,
 * random input from fixed seeds also goes to both the helper and a slow reference: naive_pos and
 * std::string::find for searching, a find-and-append loop for replacing. Formatting is held
 * against snprintf. pos_text and last_pos count positions from 1 and give 0 for a miss, while
 * mem_pos takes and returns offsets from 0 and gives -1. The tests share no state, so their order
 * does not matter.
 */
#include "foundation/text/ex_funcs_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

namespace qelt {
namespace ex_funcs_text_test {

// Straightforward references for the differential tests below.
int32_t naive_pos(std::string_view n, std::string_view t, int32_t start) {
  // An empty needle has to be refused here: in the loop k would equal n.size() at once, and the
  // result would be the start position instead of 0.
  if (n.empty() || t.empty() || t.size() < n.size()) return 0;
  // A start below 1 counts as 1. Start 9 in "abc" gives i = 8, the bound fails at once and the
  // result is 0. The bound is a sum because an unsigned subtraction could wrap.
  for (size_t i = start < 1 ? 0 : static_cast<size_t>(start - 1); i + n.size() <= t.size(); ++i) {
    size_t k = 0;
    while (k < n.size() && fold_byte(static_cast<unsigned char>(t[i + k])) ==
                               fold_byte(static_cast<unsigned char>(n[k])))
      ++k;
    if (k == n.size()) return static_cast<int32_t>(i + 1);
  }
  return 0;
}

TEST(PosText, Cases) {
  struct Case {
    const char* needle;
    const char* text;
    int32_t start;
    int32_t want;
  };
  const Case cases[] = {
      {"", "abc", 1, 0},
      {"abc", "", 1, 0},
      {"abcd", "abc", 1, 0},
      {"b", "abc", 9, 0},
      {"b", "abc", -5, 2},
      {"b", "abc", 3, 0},
      {"HELLO", "say hello", 1, 5},
      {"say", "SAY say", 2, 5},
      {"[", "x[Y", 1, 2},              // '[' (0x5B) is not a letter: no folding
      {"{", "x[", 1, 0},               // '{' and '[' differ by 0x20 but are not letters
      {"@", "`", 1, 0},
      {"\xC4\xE3", "\xE4\xE3", 1, 0},  // high bytes compare exactly
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pos_text_from(c.needle, c.text, c.start), c.want) << c.needle << " in " << c.text;
  }
  // The explicit lengths keep the NUL inside both views. Built from plain C strings they would
  // shrink to "a" and "xxA", which also gives 3, and the test would pass without comparing a NUL.
  EXPECT_EQ(pos_text(std::string_view("a\0B", 3), std::string_view("xxA\0b", 5)), 3);
  EXPECT_EQ(find_text("LO", "hello"), 4);
}

// Random texts over a small alphabet, so matches, near misses and the 16-byte block
// boundaries of the bulk scan all occur often.
TEST(PosText, AgreesWithByteByByteSearch) {
  std::mt19937 rng(12345);
  // The alphabet holds pairs that differ by 0x20: two of letters, which must fold, and [ {, @ `
  // and C1 E1, which must not.
  const std::string alphabet = "aAbB[{@`\x80\xC1\xE1 ";
  auto rand_text = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  for (int iter = 0; iter < 20000; ++iter) {
    // Texts run from 0 to 69 bytes, needles from 1 to 5, and starts from -5 to 74, so a search can
    // begin before the text, inside it or beyond its end.
    std::string t = rand_text(rng() % 70);
    std::string n = rand_text(1 + rng() % 5);
    int32_t start = static_cast<int32_t>(rng() % 80) - 5;
    ASSERT_EQ(pos_text_from(n, t, start), naive_pos(n, t, start)) << n << " | " << t << " @" << start;
    std::vector<uint8_t> pat(n.begin(), n.end());
    // The same number now serves as an offset from 0. It is clamped because mem_pos answers -1 to
    // a negative offset, while find takes an unsigned one. The needle has at least one byte, so
    // the two never have to agree on an empty needle.
    int32_t off = start < 0 ? 0 : start;
    size_t want = t.find(n, static_cast<size_t>(off));
    int32_t expect = (off >= static_cast<int32_t>(t.size()) || want == std::string::npos)
                         ? -1 : static_cast<int32_t>(want);
    ASSERT_EQ(mem_pos(pat, t.data(), static_cast<int32_t>(t.size()), off), expect);
  }
}

TEST(LastPos, Cases) {
  EXPECT_EQ(last_pos("", "abc"), 0);
  EXPECT_EQ(last_pos("ab", "abxab"), 4);
  EXPECT_EQ(last_pos("AB", "abxab"), 0);  // exact bytes
  EXPECT_EQ(last_pos("abc", "xab"), 0);   // cut off by the end
  // The set is searched for the last of its bytes, whichever one that is: the slash at index 3
  // wins over the backslash at index 1, giving 4.
  EXPECT_EQ(last_delimiter(byte_set("/\\"), "a\\b/c.d"), 4);
  EXPECT_EQ(last_delimiter(byte_set(":"), "abc"), 0);
  EXPECT_EQ(count_char('a', "banana"), 3);
  EXPECT_TRUE(text_has_any({"zz", "NAN"}, "banana"));
  // An empty entry in the list matches nothing, in line with pos_text.
  EXPECT_FALSE(text_has_any({"zz", ""}, "banana"));
}

TEST(WildcardPos, Cases) {
  struct Case {
    const char* pattern;
    const char* text;
    int32_t want;
  };
  // With text before the star, the result is where that head begins: "a*b" finds its a at index 2
  // of "xxaxxbxx" and gives 3, and a failed match gives -1. With a leading star the values differ:
  // "*bc" in "abc" gives 3, the last byte of the tail and not its start at 2, and a tail that is
  // absent gives 0.
  const Case cases[] = {
      {"a*c", "xabc", 2}, {"c*a", "abc", -1}, {"*bc", "abc", 3},  {"ab*", "xxAB", 3},
      {"*", "abc", 0},    {"a*b", "xxaxxbxx", 3}, {"bc", "ABC", 2}, {"a**", "a*", 1},
      {"ab*ba", "aba", -1},  // the tail must start after the head ends
      {"*zz", "abc", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(wildcard_pos(c.pattern, c.text), c.want) << c.pattern;
}

// Three bytes fit into ten from offset 7 at the latest, since 7 + 3 = 10. Bad arguments give -1
// like a plain miss, so a caller cannot tell them apart. The null buffer is passed with a length
// of 10, so the length alone must not lead to a read.
TEST(MemPos, Limits) {
  const uint8_t buf[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const uint8_t p3[3] = {8, 9, 10};
  EXPECT_EQ(mem_pos(p3, buf, 10, 8), -1);  // does not fit from offset 8
  EXPECT_EQ(mem_pos(p3, buf, 10, 7), 7);
  EXPECT_EQ(mem_pos(p3, buf, 10, -1), -1);
  EXPECT_EQ(mem_pos(p3, nullptr, 10, 0), -1);
  EXPECT_EQ(mem_pos({}, buf, 10, 0), -1);
  EXPECT_EQ(mem_pos(p3, buf, 0, 0), -1);
}

TEST(Compare, Cases) {
  EXPECT_TRUE(same_text("", ""));
  // At 20 bytes the texts are longer than one 16-byte block, so a comparison by blocks would also
  // have four bytes left to check.
  EXPECT_TRUE(same_text("Hello World 12345678", "hELLO wORLD 12345678"));
  EXPECT_FALSE(same_text("abc", "abd"));
  EXPECT_FALSE(same_text("ab", "abc"));
  // Code page 936 capital and small alpha: high bytes are never folded.
  EXPECT_FALSE(same_text("\xA6\xA1", "\xA6\xC1"));
  // The trail byte of a double-byte character folds when it is a letter.
  EXPECT_TRUE(same_text("\x81\x41", "\x81\x61"));
  EXPECT_TRUE(text_eq2("B", "a", "b"));
  EXPECT_TRUE(text_eq3("C", "a", "b", "c"));
  EXPECT_FALSE(text_eq3("d", "a", "b", "c"));
  EXPECT_TRUE(text_in_array("GET", {"post", "get"}));
  std::vector<ByteString> list{"x", "Y"};
  EXPECT_TRUE(text_in_array("y", list));

  // The count is an upper limit. Texts that end before it must have the same length, which is why
  // "ab" and "abc" differ at 5, while at 2 the differing third characters of the next pair do not
  // matter.
  EXPECT_TRUE(same_head("ab", "AB", 5));
  EXPECT_FALSE(same_head("ab", "abc", 5));
  EXPECT_TRUE(same_head("abX", "ABy", 2));
  EXPECT_TRUE(same_head2("abc", "zz", "AB", 2));
  // An empty prefix matches only an empty text here, unlike std::string_view::starts_with, which
  // accepts it for every text.
  EXPECT_FALSE(starts_text("abc", ""));
  EXPECT_TRUE(starts_text("", ""));
  EXPECT_TRUE(starts_text("Content-Type: x", "content-type:"));
  EXPECT_FALSE(starts_text("ab", "abc"));
  EXPECT_TRUE(starts_text2("https://x", "http:", "HTTPS:"));

  EXPECT_TRUE(same_text_mem("abc", "ABD", 2));
  EXPECT_FALSE(same_text_mem("abc", "ABD", 3));
  // Null pointers are accepted when the length is zero, and nothing is read.
  EXPECT_TRUE(same_text_mem(nullptr, nullptr, 0));
  EXPECT_TRUE(same_text_buf("Abc", "aBC", 3));
  // The count is the buffer's whole length and must equal that of the text: three bytes against
  // four fail although the first three agree. same_text_mem above compares just the first bytes
  // instead.
  EXPECT_FALSE(same_text_buf("Abc", "aBCd", 4));
  const uint8_t get[3] = {'g', 'e', 't'};
  EXPECT_TRUE(mem_same_bytes("GET /", get));
  EXPECT_FALSE(mem_same_bytes("PUT /", get));
  // An empty pattern equals a null pointer but not a pointer to text, so it does not act as a
  // prefix that matches everything.
  EXPECT_TRUE(mem_same_bytes(nullptr, {}));
  EXPECT_FALSE(mem_same_bytes("x", {}));
}

// fetch_token changes its source: it returns the part before the separator and leaves what follows
// it. When the separator is absent the whole rest is the token and the source becomes empty, so
// calling it again and again uses the source up.
TEST(Cutting, FetchToken) {
  ByteString src("a,b");
  EXPECT_EQ(fetch_token(src, ","), "a");
  EXPECT_EQ(src, "b");
  EXPECT_EQ(fetch_token(src, ","), "b");
  EXPECT_EQ(src, "");
  EXPECT_EQ(fetch_token(src, ","), "");

  ByteString hdr("Name AND value and rest");
  EXPECT_EQ(fetch_token(hdr, " and "), "Name");  // separator found folded
  EXPECT_EQ(hdr, "value and rest");
  // An empty separator counts as not found, so the whole text comes back as one token and the
  // source is emptied.
  ByteString whole("abc");
  EXPECT_EQ(fetch_token(whole, ""), "abc");
  EXPECT_EQ(whole, "");

  // The cut is made at the last separator and the halves swap roles: the part after it is returned
  // and the part before it stays in the source.
  ByteString file("x.tar.gz");
  EXPECT_EQ(fetch_token_last(file, "."), "gz");
  EXPECT_EQ(file, "x.tar");
  ByteString up("x.TAR");
  EXPECT_EQ(fetch_token_last(up, "tar"), "x.TAR");  // exact bytes: not found
  EXPECT_EQ(up, "");
}

// A miss is treated differently on the two sides: text_before returns the whole text, text_after
// returns nothing. An empty separator counts as a miss for both.
TEST(Cutting, AfterBeforeBetween) {
  EXPECT_EQ(text_before("abc", "a"), "");
  EXPECT_EQ(text_before("abc", "z"), "abc");
  EXPECT_EQ(text_before("abc", ""), "abc");
  EXPECT_EQ(text_before("key=VAL", "="), "key");
  EXPECT_EQ(text_after("abc", "z"), "");
  EXPECT_EQ(text_after("abc", ""), "");
  EXPECT_EQ(text_after("Key: v", "KEY: "), "v");

  struct Case {
    const char* s;
    const char* from;
    const char* to;
    bool include;
    const char* want;
  };
  // An empty start marker means the beginning of the text, and a start marker that is absent gives
  // an empty result. With include set, markers come back in the source's own spelling.
  const Case cases[] = {
      {"[a]", "[", "]", false, "a"},
      {"[a]", "[", "]", true, "[a]"},
      {"abc", "", "c", false, "ab"},
      {"x<b>tail", "<B>", "</b>", false, "tail"},  // end absent: to the end
      {"x<b>tail", "<b>", "</b>", true, "<b>tail"},
      {"abc", "z", "c", false, ""},
      {"<<x>>", "<<", ">>", false, "x"},
      {"[]", "[", "]", false, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(text_between(c.s, c.from, c.to, c.include), c.want) << c.s << " " << c.from;
}

TEST(Cutting, LeftRightTrim) {
  // Counts are clamped: more than the length gives the whole text, and zero or less gives an empty
  // one.
  EXPECT_EQ(left_text("abc", 2), "ab");
  EXPECT_EQ(left_text("abc", 9), "abc");
  EXPECT_EQ(left_text("abc", 0), "");
  EXPECT_EQ(left_text("abc", -1), "");
  EXPECT_EQ(right_text("abc", 2), "bc");
  EXPECT_EQ(right_text("abc", 3), "abc");
  EXPECT_EQ(right_text("abc", -2), "");
  // An empty text yields NUL, the same value as a text that really begins with a NUL byte.
  EXPECT_EQ(first_char(""), '\0');
  EXPECT_EQ(last_char("ab"), 'b');
  EXPECT_EQ(trim_text("\t a \r\n"), "a");
  EXPECT_EQ(trim_text("   "), "");
  // The length of 3 keeps the leading NUL in the string. trim_text2 removes that NUL but leaves
  // 0x7F at the end.
  EXPECT_EQ(trim_text2(ByteString(std::string("\0x\x7f", 3))), "x\x7f");
  ByteString utf8(std::string_view("kept"), CP_UTF8);
  EXPECT_EQ(trim_text(utf8).code_page(), CP_UTF8);  // nothing removed: s itself
}

TEST(Replace, Text) {
  struct Case {
    const char* src;
    const char* old_text;
    const char* new_text;
    bool case_sensitive;
    const char* want;
  };
  // For equal lengths the matches are those of the unchanged source. In "aaa" the pair "aa" occurs
  // at 0 and at 1, both are overwritten with "bb", and the result is "bbb". With a shorter
  // replacement the scan resumes after the first match at index 2, which leaves "xa".
  const Case cases[] = {
      {"abc", "b", "B", false, "abc"},  // only the letter case would change
      {"abc", "b", "B", true, "abc"},
      {"aXa", "x", "yy", false, "ayya"},
      {"aXa", "x", "yy", true, "aXa"},
      {"aaa", "aa", "bb", true, "bbb"},  // equal lengths: overlapping matches all replaced
      {"aaa", "aa", "x", true, "xa"},    // otherwise left to right, no overlap
      {"a.b.c", ".", "", true, "abc"},
      {"ab", "abc", "x", true, "ab"},
      {"", "a", "b", true, ""},
      {"abc", "", "x", true, "abc"},
      {"x", "x", "a longer replacement text", true, "a longer replacement text"},
      {"HeLLo hello", "hello", "bye", false, "bye bye"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(replace_text(c.src, c.old_text, c.new_text, c.case_sensitive), c.want)
        << c.src << " " << c.old_text << "->" << c.new_text;
  }
}

TEST(Replace, TextAgreesWithPlainLoop) {
  std::mt19937 rng(7);
  for (int iter = 0; iter < 3000; ++iter) {
    std::string src, old_text, new_text;
    // Two letters make overlapping and adjacent matches frequent. The new text uses other letters,
    // so a replacement can never form a new match.
    for (size_t i = rng() % 60; i > 0; --i) src += "ab"[rng() % 2];
    for (size_t i = 1 + rng() % 3; i > 0; --i) old_text += "ab"[rng() % 2];
    for (size_t i = rng() % 4; i > 0; --i) new_text += "xyz"[rng() % 3];
    // Equal lengths would replace overlapping matches, which the loop below does not do, so one
    // more byte forces the lengths apart.
    if (new_text.size() == old_text.size()) new_text += 'q';
    std::string want;
    size_t done = 0;
    // done marks the end of the last match. The text between it and the next match is copied, then
    // the new text, and the search goes on behind the match.
    for (size_t at; (at = src.find(old_text, done)) != std::string::npos;) {
      want.append(src, done, at - done).append(new_text);
      done = at + old_text.size();
    }
    want.append(src, done);
    ASSERT_EQ(replace_text(src, old_text, new_text, true).str(), want) << src << " " << old_text;
  }
}

TEST(Replace, Chars) {
  EXPECT_EQ(replace_chars("a/b\\c:d", byte_set("/\\:"), '_'), "a_b_c_d");
  // 0x95 0x5C is one double-byte character whose trail byte looks like a backslash.
  EXPECT_EQ(replace_char("a\\\x95\\b\\", '\\', '/'), "a/\x95\\b/");
  // A lead byte is normally stepped over together with its trail byte. Here such a step would run
  // past the end, so the byte has to be kept alone.
  EXPECT_EQ(replace_char("ab\x95", 'b', 'c'), "ac\x95");  // a lone lead byte at the end stays
  EXPECT_EQ(replace_char("aa", 'a', 'a'), "aa");
}

TEST(Join, Concat) {
  EXPECT_EQ(concat2("a", "b"), "ab");
  EXPECT_EQ(concat3("a", "", "c"), "ac");
  EXPECT_EQ(concat4("a", "b", "c", "d"), "abcd");
  EXPECT_EQ(concat5("a", "b", "c", "d", "e"), "abcde");
  // The NUL counts as an ordinary byte, so the size is 2 + 1. A join that stopped at NUL would
  // give 2.
  EXPECT_EQ(concat2(std::string_view("a\0", 2), "b").size(), 3u);
}

// Integer and floating conversions against the C library's own printf (the test runs in
// the "C" locale, where both must agree byte for byte).
TEST(FormatText, AgreesWithPrintf) {
  const char* int_patterns[] = {"%d", "%5d", "%-5d|", "%05d", "%+d", "% d", "%.2d", "%.4d",
                                "%8.3d", "%x", "%X", "%.8x", "%#x", "%#o", "%u", "%lld",
                                "%.0d", "%-08x|"};
  const long long ints[] = {0, 7, -7, 255, 123456789, -2147483648LL, 9223372036854775807LL};
  for (const char* p : int_patterns) {
    for (long long v : ints) {
      bool is_unsigned = std::string_view(p).find_first_of("xXou") != std::string_view::npos;
      // Negative values are compared for the signed conversions only.
      if (is_unsigned && v < 0) continue;
      std::string pp(p);
      // The value passed is a long long, so printf needs "ll" before the conversion letter. That
      // letter comes last, or second to last when a bar closes the pattern: "%-5d|" becomes
      // "%-5lld|".
      if (pp.find("ll") == std::string::npos) pp.insert(pp.size() - (pp.back() == '|' ? 2 : 1), "ll");
      char want[64];
      std::snprintf(want, sizeof want, pp.c_str(), v);
      EXPECT_EQ(format_text(p, {v}).view(), std::string_view(want)) << p << " " << v;
    }
  }
  const char* float_patterns[] = {"%f", "%.2f", "%10.3f", "%-10.1f|", "%+.1f", "%e", "%.3E",
                                  "%g", "%.10g", "%010.2f", "%G"};
  const double floats[] = {0.0, 1.5, -2.25, 3.14159265358979, 1e-7, 12345678.9, 1e300};
  for (const char* p : float_patterns) {
    for (double v : floats) {
      // The longest result is 1e300 under "%f": 301 digits, the point and six decimals, 308
      // characters, which would not fit into the 64 bytes used for integers.
      char want[400];
      std::snprintf(want, sizeof want, p, v);
      EXPECT_EQ(format_text(p, {v}).view(), std::string_view(want)) << p << " " << v;
    }
  }
}

TEST(FormatText, TextsMixedKindsAndFailures) {
  EXPECT_EQ(format_text("%s:%d", {"host", 80}), "host:80");
  EXPECT_EQ(format_text("[%5s|%-4s|%.2s]", {"ab", "c", "xyz"}), "[   ab|c   |xy]");
  // UTF-16 arguments land in the default code page (936): U+4E2D is D6 D0 there.
  EXPECT_EQ(format_text("%s %s", {ByteString("gbk"), WideString(u"\u4e2d")}), "gbk \xD6\xD0");
  // A character conversion takes a character or its code: 107 is k.
  EXPECT_EQ(format_text("%c%c", {'o', 107}), "ok");
  // A star takes the width from the list, ahead of the value: 4 and 1 print 1 in four columns,
  // then 3 and 2 print 2 to the left in three.
  EXPECT_EQ(format_text("%*d|%-*d|", {4, 1, 3, 2}), "   1|2  |");
  EXPECT_EQ(format_text("100%% %u", {uint64_t{18446744073709551615ULL}}),
            "100% 18446744073709551615");
  EXPECT_EQ(format_text("%d", {true}), "1");
  // An integer is accepted where a floating value is expected, but not the reverse: 1.5 for "%d"
  // fails below.
  EXPECT_EQ(format_text("%.1f", {3}), "3.0");
  EXPECT_EQ(format_text("no args", TaggedList{}), "no args");
  // Failures give an empty result instead of raising.
  EXPECT_EQ(format_text("%d %d", {1}), "");         // too few arguments
  // An empty result is not proof of failure, since "%.0d" with 0 is also empty.
  EXPECT_EQ(format_text("%d", {"text"}), "");       // wrong kind
  EXPECT_EQ(format_text("%s", {12}), "");
  EXPECT_EQ(format_text("%d", {1.5}), "");
  // The literal text before the bad conversion is dropped as well, so no partial result comes
  // back.
  EXPECT_EQ(format_text("abc %", {1}), "");         // cut-off conversion
  EXPECT_EQ(format_text("%k", {1}), "");            // unknown conversion
  EXPECT_EQ(format_text("%99999999999d", {1}), "");  // width beyond 32 bits
}

TEST(Bytes, RoundTrip) {
  TBytes b = text_to_bytes(std::string_view("a\0\xff", 3));
  EXPECT_EQ(b, (TBytes{'a', 0, 0xff}));
  EXPECT_TRUE(text_to_bytes("").empty());
  ByteString t = bytes_to_text(b);
  EXPECT_EQ(t.size(), 3u);
  EXPECT_EQ(t.code_page(), default_code_page());
  TBytes out{1, 2, 3, 4};
  // The array is resized to the text, from four bytes to two, and the count is returned.
  EXPECT_EQ(copy_to_bytes("xy", out), 2);
  EXPECT_EQ(out, (TBytes{'x', 'y'}));
  EXPECT_EQ(copy_to_bytes("", out), 0);
  EXPECT_TRUE(out.empty());
  // The fourth byte shows that exactly the array's three bytes are written, with no terminator
  // after them.
  char dest[4] = {'-', '-', '-', '-'};
  bytes_to_buf(b, dest);
  EXPECT_EQ(std::string(dest, 4), std::string("a\0\xff-", 4));
}

}  // namespace
}  // namespace qelt

#include "foundation/json/ex_funcs_json.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "foundation/text/ex_funcs.h"

#include "foundation/bytes/hex.h"
#include "support/json_cases.h"
#include "support/temp_tree.h"

namespace qelt {
namespace ex_funcs_json_test {

using testing::q;
using testing::run_command;
using testing::TempDir;

TEST(JsonText, GetFollowsTheScanningRules) {
  struct Case {
    const char* text;
    const char* name;
    const char* want;
  } cases[] = {
      // The key is found ignoring case and the escape is decoded.
      {"{QNameQ:Qa\\QbQ,QnQ:12}", "name", "aQb"},
      {"{QNameQ:Qa\\QbQ,QnQ:12}", "n", "12"},
      {"{QidQ:7}", "ID", "7"},
      // The first QbQ is a value: a ',' lies between it and the next ':'.
      {"{QaQ:QbQ,QbQ:1}", "b", "1"},
      // No nesting: an array ends at its first ']', an object at its first '}'.
      {"{QaQ:[1,[2]],QbQ:2}", "a", "[1,[2]"},
      {"{QaQ:{QxQ:1,QyQ:2}}", "a", "{QxQ:1,QyQ:2}"},
      {"{QaQ:{QxQ:{QyQ:2}}}", "a", "{QxQ:{QyQ:2}"},
      {"{QaQ:true}", "a", "true"},
      {"{QaQ:null}", "a", "null"},
      {"{QaQ:FALSE,QbQ:1}", "a", "FALSE"},
      {"{QaQ:nul}", "a", ""},
      {"{QaQ:,QbQ:1}", "a", ""},
      {"{QaQ:  -1.5e3 ,QbQ:1}", "a", "-1.5e3"},
      {"{QaQ:12]}", "a", "12]"},
      // A value that runs to the end of the text: the closing bracket is added.
      {"{QaQ:Qx", "a", "x"},
      {"{QaQ:[1,2", "a", "[1,2]"},
      {"{QaQ:{QxQ:1", "a", "{QxQ:1}"},
      {"{QaQ:12", "a", "12"},
      {"{QaQ:Qx\\/y\\nz\\tw\\\\Q}", "a", "x/y\nz\tw\\"},
      {"{QaQ:Qx\\u0041Q}", "a", "x\\u0041"},
      {"{QaQ:1}", "b", ""},
      {"{QaQ:1}", "", ""},
      {"", "a", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_get(q(c.text), c.name), q(c.want)) << c.text << " / " << c.name;
  }
}

TEST(JsonText, KeyPosition) {
  EXPECT_EQ(json_key_pos(q("{QaQ:QbQ,QbQ:1}"), "b"), 13);
  EXPECT_EQ(json_key_pos(q("{QaQ:1}"), "a"), 5);
  EXPECT_EQ(json_key_pos(q("{QaQ 1}"), "a"), 0);
  EXPECT_EQ(json_key_pos(q("{QaQ:1}"), ""), 0);
}

// A byte of 0x80 or more and the byte after it are one character; a 0x5C second byte is
// not a backslash. Whether a 0x5C is a second byte depends on every byte before it.
TEST(JsonText, TrailBackslashIsNotAnEscape) {
  // 81 5C is one character: its 5C neither escapes the closing quote nor ends anything.
  const ByteString one = q("{QaQ:Qx\x81\\Q,QbQ:2}");
  EXPECT_EQ(json_get_simple(one, "a"), "x\x81\\");
  EXPECT_EQ(json_get(one, "b"), "2");
  // 81 81 is one character, so the 5C after it is a real backslash and escapes the quote.
  const ByteString two = q("{QaQ:Q\x81\x81\\QzQ,QbQ:2}");
  EXPECT_EQ(json_get_simple(two, "a"), q("\x81\x81Qz"));
  // 81 81 and 81 5C: an odd run of lead bytes ends in a character holding the 5C.
  const ByteString three = q("{QaQ:Q\x81\x81\x81\\Q}");
  EXPECT_EQ(json_get_simple(three, "a"), "\x81\x81\x81\\");
  // Text before the value (here a lead byte that pairs with the ':') does not change how
  // the value's bytes pair up.
  const ByteString four = q("{QaQ\x81:Q\x81\\Q,QbQ:2}");
  EXPECT_EQ(json_get_simple(four, "a"), "\x81\\");

  struct Case {
    std::string text;
    int32_t pos;
    bool want;
  } cases[] = {
      {"a\x81\\b", 3, true},  {"\x81\x81\\b", 3, false}, {"a\x81\\", 3, false},  // last byte
      {"\\b", 1, false},      {"a\\b", 2, false},        {"\x81\x81\x81\\b", 4, true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_trail_backslash(c.text, c.pos), c.want) << to_hex(c.text);
}

TEST(JsonText, GetKeepsTheTagOfCutValues) {
  const ByteString text(q("{QaQ:[1],QbQ:2,QsQ:QxQ}"), CP_UTF8);
  EXPECT_EQ(json_get(text, "a").code_page(), CP_UTF8);
  EXPECT_EQ(json_get(text, "b").code_page(), CP_UTF8);
  EXPECT_EQ(json_get(text, "s").code_page(), CP_GBK);
}

TEST(JsonText, GetInt) {
  struct Case {
    const char* text;
    const char* name;
    int64_t def;
    int64_t want;
  } cases[] = {
      {"{QaQ:Q42Q}", "a", 0, 42},          {"{QaQ:4.5}", "a", 0, 0},
      {"{QaQ:1}", "b", 7, 7},              {"{QaQ:QxQ}", "a", 7, 7},
      {"{QaQ:Q 0x10 Q}", "a", 5, 16},      {"{QaQ:12345678901}", "a", 0, 12345678901},
      {"{QaQ:-9000000000}", "a", 3, -9000000000}, {"{QaQ:99999999999999999999}", "a", 3, 3},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json_get_int(q(c.text), c.name, c.def), c.want) << c.text << " " << c.def;
}

TEST(JsonText, GetArrayAndObject) {
  EXPECT_EQ(json_get_array(q("{QaQ:[1,2],QbQ:3}"), "a"), "[1,2]");
  EXPECT_EQ(json_get_array(q("{QaQ: [QxQ,Qy\\QzQ] }"), "a"), q("[QxQ,QyQzQ]"));
  // The key's value ended at a ',' before the '[': not an array.
  EXPECT_EQ(json_get_array(q("{QaQ:1,QbQ:[2]}"), "a"), "");
  EXPECT_EQ(json_get_array(q("{QaQ:QxQ}"), "a"), "");
  EXPECT_EQ(json_get_array(q("{QaQ:[1,2"), "a"), "[1,2");
  EXPECT_EQ(json_get_array(q("{QaQ:[1]}"), "b"), "");

  EXPECT_EQ(json_get_object(q("{QaQ:{QxQ:1},QbQ:2}"), "a"), q("{QxQ:1}"));
  // No ',' test: the first '{' after the key wins, even in the next pair.
  EXPECT_EQ(json_get_object(q("{QaQ:1,QbQ:{QcQ:2}}"), "a"), q("{QcQ:2}"));
  EXPECT_EQ(json_get_object(q("{QaQ:1}"), "a"), "");
  EXPECT_EQ(json_get_object(q("{QaQ:{QxQ:1"), "a"), q("{QxQ:1"));
}

TEST(JsonText, SetRawBuildsAndReplaces) {
  ByteString t;
  EXPECT_TRUE(json_set_raw(t, "a", "1"));
  EXPECT_EQ(t, q("{QaQ:1}"));
  EXPECT_TRUE(json_set_raw(t, "b", "2"));
  EXPECT_EQ(t, q("{QaQ:1, QbQ:2}"));
  EXPECT_TRUE(json_set_raw(t, "a", q("QxQ")));
  EXPECT_EQ(t, q("{QaQ:QxQ, QbQ:2}"));
  EXPECT_TRUE(json_set_raw(t, "B", "33"));  // found ignoring case; the old name stays
  EXPECT_EQ(t, q("{QaQ:QxQ, QbQ:33}"));
  EXPECT_TRUE(json_set_int(t, "n", -5));
  EXPECT_EQ(t, q("{QaQ:QxQ, QbQ:33, QnQ:-5}"));
  EXPECT_TRUE(json_set_str(t, "s", q("1Q2\n")));
  EXPECT_EQ(t, q("{QaQ:QxQ, QbQ:33, QnQ:-5, QsQ:Q1\\Q2\\nQ}"));
  EXPECT_EQ(json_get(t, "s"), q("1Q2\n"));
}

TEST(JsonText, SetRawRefusals) {
  struct Case {
    const char* before;
    const char* name;
    const char* value;
    bool ok;
    const char* after;
  } cases[] = {
      // The text begins with the key itself.
      {"QkQ:1}", "k", "2", false, "QkQ:1}"},
      {"{QaQ:1}", "", "2", false, "{QaQ:1}"},
      // The key is there but no ':' follows it.
      {"{QqQ:1,QaQ}", "a", "2", false, "{QqQ:1,QaQ}"},
      // No '}' at all: the whole text gives way to the pair.
      {"abc", "a", "1", true, "QaQ:1}"},
      // A value running to the end of the text is replaced whole, no byte of it left over.
      {"{QaQ:1", "a", "2", true, "{QaQ:2"},
      {"{QaQ:Qlong", "a", "7", true, "{QaQ:7"},
      // A string value ends at its closing quote, commas, braces and escaped quotes in it
      // included: nothing of it is left behind.
      {"{QuQ:Qhttp://h/a,b}cQ, QbQ:2}", "u", "\"z\"", true, "{QuQ:QzQ, QbQ:2}"},
      {"{QaQ: Qx\\Q,yQ,QbQ:2}", "a", "1", true, "{QaQ:1,QbQ:2}"},
      {"{QaQ:Qx\\\\Q,QbQ:2}", "a", "1", true, "{QaQ:1,QbQ:2}"},
  };
  for (const auto& c : cases) {
    ByteString t(q(c.before));
    EXPECT_EQ(json_set_raw(t, c.name, c.value), c.ok) << c.before;
    EXPECT_EQ(t, q(c.after)) << c.before;
  }
}

TEST(JsonText, MakeWritesOneLevelObjects) {
  EXPECT_EQ(json_make({"a", 1, "b", q("xQy"), "c", true, "d", 1.5, "", 5, "e", nullptr}),
            q("{QaQ:1, QbQ:Qx\\QyQ, QcQ:1, QdQ:1.50, QeQ:QQ}"));
  EXPECT_EQ(json_make({"", 1, "a", 2}), q("{QaQ:2}"));
  EXPECT_EQ(json_make({"a"}), "{}");
  EXPECT_EQ(json_make(TaggedList{}), "{}");
  EXPECT_EQ(json_make({"f", false, "u", uint64_t{18446744073709551615u}, "i", int64_t{-7}}),
            q("{QfQ:0, QuQ:18446744073709551615, QiQ:-7}"));
  EXPECT_EQ(json_make({"x", -0.126, "y", 2.0f, "z", 1e20}),
            q("{QxQ:-0.13, QyQ:2.00, QzQ:100000000000000000000.00}"));
  EXPECT_EQ(json_make({"c", 'k', "e", "", 7, "seven"}), q("{QcQ:QkQ, QeQ:QQ, Q7Q:QsevenQ}"));
  // Not-a-number has no JSON form.
  EXPECT_EQ(json_make({"n", std::nan("")}), q("{QnQ:QQ}"));
  EXPECT_EQ(json_make({"w", WideString(u"\u4E2D")}), q("{QwQ:Q\xD6\xD0Q}"));
}

// The page reads what json_make writes with JSON.parse, whatever the user's locale.
TEST(JsonText, MakeWritesAPointUnderACommaLocale) {
  // A locale of the number rules alone, as a German one writes them: compiling only this
  // category over the ASCII character map takes milliseconds, a whole locale seconds.
  const TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  const std::filesystem::path dir = tmp.path();
  std::ofstream(dir / "comma.def") << "LC_NUMERIC\n"
                                      "decimal_point \",\"\n"
                                      "thousands_sep \".\"\n"
                                      "grouping 3;3\n"
                                      "END LC_NUMERIC\n";
  // -c writes the locale although the other categories are missing; it then exits with 1.
  const auto made_locale = run_command(
      {"localedef", "-c", "-i", (dir / "comma.def").string(), "-f", "ANSI_X3.4-1968", (dir / "comma").string()});
  ASSERT_TRUE(made_locale.exit_code == 0 || made_locale.exit_code == 1)
      << "localedef failed: " << made_locale.exit_code << "\n" << made_locale.output;
  const std::string old = std::setlocale(LC_NUMERIC, nullptr);
  const testing::ScopedEnv locpath("LOCPATH", dir.c_str());
  ASSERT_NE(std::setlocale(LC_NUMERIC, "comma"), nullptr);
  char probe[16];
  std::snprintf(probe, sizeof probe, "%.2f", 1.5);
  const ByteString made = json_make({"d", 1.5});
  std::setlocale(LC_NUMERIC, old.c_str());
  EXPECT_STREQ(probe, "1,50");  // the locale really writes a comma
  EXPECT_EQ(made, q("{QdQ:1.50}"));
}

TEST(JsonText, EscapeTable) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {std::string("\0", 1), "\\u0000"},
      {"a\"b/c\\d", "a\\\"b\\/c\\\\d"},
      {"\b\t\n\r", "\\b\\t\\n\\r"},
      {"\x01\x1f\x0b\x0c\x7f", "\\u0001\\u001f\\u000b\\u000c\x7f"},
      {"\xD6\xD0", "\xD6\xD0"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_escape(c.in), std::string_view(c.want)) << to_hex(c.in);
    EXPECT_EQ(json_escape(c.in, true), std::string_view(c.want)) << to_hex(c.in);
    std::string buf(c.in.size() * 6, '#');
    const size_t n = json_escape_bytes(c.in.data(), buf.data(), c.in.size());
    EXPECT_EQ(buf.substr(0, n), c.want);
  }
  // The worst case fills exactly six bytes per source byte.
  const std::string nuls(4, '\0');
  char out[24];
  EXPECT_EQ(json_escape_bytes(nuls.data(), out, nuls.size()), 24u);
}

// 81 5C is one double-byte character: escaping and unescaping leave it alone, while a real
// backslash in the same text is doubled and undoubled.
TEST(JsonText, TrailBackslashSurvivesEscapeAndUnescape) {
  const std::string text = "\x81\\\\a\x81\\";  // 81 5C, a real backslash, a, 81 5C
  const ByteString esc = json_escape(text);
  EXPECT_EQ(to_hex(esc), to_hex("\x81\\\\\\a\x81\\"));
  EXPECT_EQ(to_hex(json_unescape(esc)), to_hex(text));
  // The byte path pairs bytes the same way: the 5C of 81 5C stays single, so that a
  // reader of code page 936 sees the same characters and escapes.
  EXPECT_EQ(to_hex(json_escape(text, true)), to_hex("\x81\\\\\\a\x81\\"));
}

// A byte 0x81..0xFE that starts no character must not pair with the backslash of the next
// byte's escape: a reader of code page 936 would take "81 5C" as one character and the
// escaped quote would end the string. Such a byte is written as '?', what a reader makes
// of it anyway. A real pair keeps its bytes, and a four-byte sequence is not split.
TEST(JsonText, LoneLeadByteNeverSwallowsAnEscape) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"\x81\"", "?\\\""},
      {"\xFE/", "?\\/"},
      {"a\xD6\n", "a?\\n"},
      {std::string("\x81\0", 2), "?\\u0000"},
      {"\xD6\xD0\"", "\xD6\xD0\\\""},              // a real pair before the quote
      {"\x81\x30\x81\x30\"", "\x81\x30\x81\x30\\\""},  // four-byte sequence
      {"\x81\x30\x81\"", "\x81\x30?\\\""},         // its third byte alone
      {"\x81 \xFF\"\x80\"", "\x81 \xFF\\\"\x80\\\""},  // no lead before an escape
      {"\x81", "\x81"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_hex(json_escape(c.in)), to_hex(c.want)) << to_hex(c.in);
    EXPECT_EQ(to_hex(json_escape(c.in, true)), to_hex(c.want)) << to_hex(c.in);
    std::string buf(c.in.size() * 6, '#');
    buf.resize(json_escape_bytes(c.in.data(), buf.data(), c.in.size()));
    EXPECT_EQ(to_hex(buf), to_hex(c.want)) << to_hex(c.in);
  }
  // UTF-8 is not paired: E4 B8 AD is one character, and its last byte is no lead.
  const ByteString utf8(std::string_view("\xE4\xB8\xAD\""), CP_UTF8);
  const ByteString kept = json_escape(utf8, true);
  EXPECT_EQ(to_hex(kept), to_hex("\xE4\xB8\xAD\\\""));
  EXPECT_EQ(kept.code_page(), CP_UTF8);
}

// A value tagged UTF-8 is converted by its tag into the object's code page 936, whether or
// not it holds a backslash.
TEST(JsonText, MakeConvertsValuesByTheirTag) {
  const ByteString plain(std::string_view("\xE4\xB8\xAD\""), CP_UTF8);       // U+4E2D, quote
  const ByteString slashed(std::string_view("\xE4\xB8\xAD\\"), CP_UTF8);    // U+4E2D, backslash
  EXPECT_EQ(to_hex(json_make({"v", plain})), to_hex("{\"v\":\"\xD6\xD0\\\"\"}"));
  EXPECT_EQ(to_hex(json_make({"v", slashed})), to_hex("{\"v\":\"\xD6\xD0\\\\\"}"));
  EXPECT_EQ(to_hex(json_escape(plain)), to_hex("\xD6\xD0\\\""));
  EXPECT_EQ(json_escape(plain).code_page(), CP_GBK);
  // ASCII needs no conversion.
  EXPECT_EQ(json_make({"v", ByteString(std::string_view("a/b"), CP_UTF8)}),
            std::string_view("{\"v\":\"a\\/b\"}"));
}

TEST(JsonText, Unescape) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"a\\\"b\\/c\\\\d", "a\"b/c\\d"},
      {"\\b\\B\\n\\N\\r\\R\\t\\T", "\b\b\n\n\r\r\t\t"},
      {"x\\u0041", "x\\u0041"},
      {"tail\\", "tail\\"},
      {"\\q\\\\", "\\q\\"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_unescape(c.in), std::string_view(c.want)) << c.in;
    EXPECT_EQ(json_unescape_simple(c.in), std::string_view(c.want)) << c.in;
  }
  EXPECT_EQ(json_unescape(ByteString(std::string_view("plain"), CP_UTF8)).code_page(), CP_GBK);
}

// Every byte, alone and in runs, through json_make and json_escape must give JSON that
// node's JSON.parse accepts and that decodes to the same bytes (read as Latin-1, one
// character per byte).
TEST(JsonText, NodeParsesEveryByte) {
  std::vector<std::string> texts;
  for (int b = 0; b < 256; ++b) texts.push_back("<" + std::string(1, static_cast<char>(b)) + ">");
  std::string low, high;
  for (int b = 0; b < 0x80; ++b) low.push_back(static_cast<char>(b));
  for (int b = 0x80; b < 0x100; ++b) high.push_back(static_cast<char>(b));
  texts.push_back(low);
  texts.push_back(high);

  const TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  const std::filesystem::path dir = tmp.path();
  const auto input = dir / "cases.txt";
  {
    std::ofstream f(input, std::ios::binary);
    for (const auto& t : texts) {
      f << to_hex(t) << '\t' << json_make({"v", t}).view() << '\n';
      f << to_hex(t) << "\t{\"v\":\"" << json_escape(t, true).view() << "\"}\n";
    }
  }
  const auto script = dir / "check.js";
  {
    std::ofstream f(script);
    f << "const lines = require('fs').readFileSync(process.argv[2], 'latin1').split('\\n');\n"
         "let ok = 0, bad = [];\n"
         "for (const line of lines) {\n"
         "  if (!line) continue;\n"
         "  const tab = line.indexOf('\\t');\n"
         "  const want = line.slice(0, tab);\n"
         "  try {\n"
         "    const got = Buffer.from(JSON.parse(line.slice(tab + 1)).v, 'latin1').toString('hex');\n"
         "    if (got === want) ok++; else bad.push(want + ' -> ' + got);\n"
         "  } catch (e) { bad.push(want + ' rejected: ' + e.message); }\n"
         "}\n"
         "console.log('ok ' + ok + (bad.length ? '\\n' + bad.join('\\n') : ''));\n";
  }
  const std::string out = run_command({"node", script.string(), input.string()}).output;
  EXPECT_EQ(out, "ok " + std::to_string(texts.size() * 2) + "\n");
}

// Random byte values of every kind through json_make, read back the way a page would read
// a code page 936 document: node's own GB18030 decoder, then JSON.parse. Every object must
// parse, and a value that is valid 936 text must come back as the decoder reads it.
TEST(JsonText, NodeParsesEveryValueReadAsCodePage936) {
  std::mt19937 rng(20260);
  std::vector<std::string> texts;
  for (int n = 0; n < 10000; ++n) {
    std::string t(1 + rng() % 12, '\0');
    for (char& c : t) c = static_cast<char>(rng() & 0xFF);
    texts.push_back(std::move(t));
  }
  const TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  const std::filesystem::path dir = tmp.path();
  const auto input = dir / "cases.txt";
  {
    std::ofstream f(input, std::ios::binary);
    for (const auto& t : texts) f << to_hex(t) << '\t' << json_make({"v", t}).view() << '\n';
  }
  const auto script = dir / "check.js";
  {
    std::ofstream f(script);
    f << "const buf = require('fs').readFileSync(process.argv[2]);\n"
         "const loose = new TextDecoder('gb18030'), strict = new TextDecoder('gb18030', {fatal: true});\n"
         "let ok = 0, bad = [];\n"
         "for (let from = 0; from < buf.length;) {\n"
         "  let end = buf.indexOf(10, from); if (end < 0) end = buf.length;\n"
         "  const line = buf.subarray(from, end); from = end + 1;\n"
         "  const tab = line.indexOf(9);\n"
         "  const want = line.subarray(0, tab).toString();\n"
         "  let v;\n"
         "  try { v = JSON.parse(loose.decode(line.subarray(tab + 1))).v; }\n"
         "  catch (e) { bad.push(want + ' rejected'); continue; }\n"
         "  let exact = null;\n"
         "  try { exact = strict.decode(Buffer.from(want, 'hex')); } catch (e) {}\n"
         "  if (exact === null || exact === v) ok++; else bad.push(want + ' -> ' + JSON.stringify(v));\n"
         "}\n"
         "console.log('ok ' + ok + (bad.length ? ' bad ' + bad.length + '\\n' + bad.slice(0, 20).join('\\n') : ''));\n";
  }
  const std::string out = run_command({"node", script.string(), input.string()}).output;
  EXPECT_EQ(out, "ok " + std::to_string(texts.size()) + "\n");
}

}  // namespace
}  // namespace qelt

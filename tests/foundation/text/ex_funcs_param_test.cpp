#include "foundation/text/ex_funcs_param.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/bytes/hex.h"
#include "foundation/text/ex_funcs.h"
#include "foundation/text/yq_encoder_utf8.h"
#include "support/temp_tree.h"

namespace qelt {
namespace ex_funcs_param_test {

using testing::run_command;
using testing::TempDir;
using testing::write_file;

// Output of a tool run without a shell; empty (and a failure) when it does not succeed.
std::string tool_output(const std::vector<std::string>& args) {
  testing::CommandResult r = run_command(args);
  EXPECT_EQ(r.exit_code, 0) << args[0] << ": " << r.output;
  return r.exit_code == 0 ? r.output : std::string();
}

TEST(ParamList, Get) {
  struct Case {
    const char* list;
    const char* name;
    const char* sep;
    const char* sign;
    const char* want;
  } cases[] = {
      {"a=1,b=2", "B", ",", "=", "2"},
      {"a=1,b=2", "a", ",", "=", "1"},
      {"a=1,b=2", "c", ",", "=", ""},
      // The name inside "xa" does not count.
      {"xa=1,a=2", "a", ",", "=", "2"},
      {"xa=1", "a", ",", "=", ""},
      {"GET / HTTP/1.1\r\nContent-Length: 12\r\n", "content-length", "\n", ":", "12"},
      {"v=1%2C2%3D3", "v", ",", "=", "1,2=3"},
      {"v=%2c%3d", "v", ",", "=", ",="},
      {"p=1&q=two words&r=", "q", "&", "=", "two words"},
      {"p=1&r=", "r", "&", "=", ""},
      {"a=1", "", ",", "=", ""},
      {"", "a", ",", "=", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(param_get(c.list, c.name, c.sep, c.sign), c.want) << c.list << " / " << c.name;
  EXPECT_EQ(param_get_int("a=1,n=42,z=x", "N", ","), 42);
  EXPECT_EQ(param_get_int("a=1,z=x", "z", ","), 0);
  EXPECT_EQ(param_get_int("a=1", "n", ","), 0);
}

TEST(ParamList, SetAndRemove) {
  struct Case {
    const char* before;
    const char* name;
    const char* value;  // nullptr: remove
    const char* after;
  } cases[] = {
      {"", "a", "1,2", "a=1%2C2,"},
      {"x=1,a=2", "A", "3", "x=1,A=3,"},
      {"a=1,b=2", "b", "5", "a=1,b=5,"},
      {"a=1,b=2", "a", "=", "a=%3d,b=2"},
      // The first "a=" stands inside "xa=": the name is taken as absent.
      {"xa=1,a=2", "a", "3", "a=3,xa=1,a=2"},
      {"a=1,b=2", "a", nullptr, "b=2"},
      {"a=1,b=2", "b", nullptr, "a=1,"},
      {"xa=1,a=2", "a", nullptr, "xa=1,a=2"},
      {"a=1", "c", nullptr, "a=1"},
  };
  for (const auto& c : cases) {
    ByteString list(c.before);
    if (c.value)
      param_set(list, c.name, c.value, "=", ",");
    else
      param_remove(list, c.name, "=", ",");
    EXPECT_EQ(list, c.after) << c.before << " / " << c.name;
  }
  // What param_set writes, param_get reads back.
  ByteString list;
  param_set(list, "k", "a,b=c", "=", ",");
  param_set(list, "j", "1", "=", ",");
  EXPECT_EQ(param_get(list, "k", ",", "="), "a,b=c");
  EXPECT_EQ(param_get(list, "j", ",", "="), "1");
}

// A header value from outside must not be able to add a header line of its own.
TEST(ParamList, HeaderBlockValuesCannotBreakLines) {
  ByteString headers("Host: x\n");
  param_set(headers, "X-Name", "v\r\nX-Admin: 1", ":", "\n");
  param_set(headers, "X-\nOther", "w\n", ":", "\n");
  EXPECT_EQ(headers, "X-Other:w\nX-Name:vX-Admin: 1\nHost: x\n");
  EXPECT_EQ(param_get(headers, "x-admin", "\n", ":"), "");
  EXPECT_EQ(param_get(headers, "x-name", "\n", ":"), "vX-Admin: 1");
  // Comma lists keep what they are given.
  ByteString list;
  param_set(list, "a", "1\n2", "=", ",");
  EXPECT_EQ(list, "a=1\n2,");
}

TEST(ParamList, EscapeAndUnescape) {
  EXPECT_EQ(param_escape("a,b=c,,"), "a%2Cb%3dc%2C%2C");
  EXPECT_EQ(param_unescape("a%2Cb%3dc%2c%3D%2"), "a,b=c,=%2");
  EXPECT_EQ(param_unescape("%%2C3d"), "%,3d");
  EXPECT_EQ(param_unescape(param_escape("x=1,y=%2C")), "x=1,y=,");
}

TEST(UrlCoding, EncodeAndDecodeCases) {
  const std::string text = "a b+c/\xA8\xA6";  // the last two bytes: e-acute in code page 936
  EXPECT_EQ(url_encode(text), "a%20b%2Bc/%A8%A6");
  EXPECT_EQ(url_decode(url_encode(text)), text);
  EXPECT_EQ(url_encode("!$'()*-./@_~:?#&=,;%\x01"), "!$'()*-./@_%7E%3A%3F%23%26%3D%2C%3B%25%01");

  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"%41%42+%%", "AB %"},
      {"%u4E2D", "\xD6\xD0"},
      {"x%uZZZZy", "x"},
      {"x%u12", "x"},
      {"ab%", "ab"},
      {"ab%4", "ab"},
      {"%U1", "\x01"},
      {"%zz%4a", std::string("\0J", 2)},
      {std::string("a%41\0%42", 8), "aA"},
      {"%u0041%u00e9", "A\xA8\xA6"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(url_decode(c.in), std::string_view(c.want)) << c.in;
}

// Every byte agrees with python's quote() given the same safe set. quote() always keeps
// '~' as well; we encode it, so python's answer gets that one character encoded.
TEST(UrlCoding, EncodeAgreesWithPython) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  TempDir dir;
  write_file(dir / "in.bin", all);
  const std::string py =
      "import sys, urllib.parse\n"
      "data = open(sys.argv[1], 'rb').read()\n"
      "sys.stdout.write(urllib.parse.quote(data, safe=\"!$'()*-./@_\").replace('~', '%7E'))\n";
  write_file(dir / "q.py", py);
  const std::string want = tool_output({"python3", dir / "q.py", dir / "in.bin"});
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(url_encode(all), want);
}

std::string unhex(std::string_view h) {
  std::string r;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    r.push_back(static_cast<char>(hex_pair_to_byte(h.substr(i, 2))));
  return r;
}

// "%uXXXX" decodes as JavaScript's unescape() does, for every BMP character that is not a
// surrogate. node's character, as UTF-8, goes through our codec to code page 936, which is
// what url_decode writes.
TEST(UrlCoding, PercentUAgreesWithNodeUnescape) {
  std::string input;
  std::vector<std::string> escapes;
  for (uint32_t cp = 1; cp <= 0xFFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    char esc[8];
    std::snprintf(esc, sizeof esc, "%%u%04X", cp);
    escapes.emplace_back(esc);
    input.append(esc).push_back('\n');
  }
  TempDir dir;
  write_file(dir / "in.txt", input);
  const std::string js =
      "const lines = require('fs').readFileSync(process.argv[2], 'latin1').split('\\n');\n"
      "lines.pop();\n"
      "process.stdout.write(lines.map(l => Buffer.from(unescape(l), 'utf8').toString('hex'))"
      ".join('\\n') + '\\n');\n";
  write_file(dir / "u.js", js);
  const std::string theirs = tool_output({"node", dir / "u.js", dir / "in.txt"});
  size_t line = 0, mismatches = 0;
  for (size_t b = 0; b < theirs.size() && line < escapes.size(); ++line) {
    const size_t eb = theirs.find('\n', b);
    const std::string want = utf8_to_cp936(unhex(std::string_view(theirs).substr(b, eb - b)));
    const ByteString got = url_decode(escapes[line]);
    if (got != want && ++mismatches <= 5)
      ADD_FAILURE() << escapes[line] << ": ours " << to_hex(got, true) << " node "
                    << to_hex(want, true);
    b = eb + 1;
  }
  EXPECT_EQ(line, escapes.size());
  EXPECT_EQ(mismatches, 0u);
}

TEST(SqlEscape, Cases) {
  EXPECT_EQ(sql_escape("it's"), "it''s");
  EXPECT_EQ(sql_escape(std::string("a\0b''\0", 6)), "ab''''");
  EXPECT_EQ(sql_escape(""), "");
}

// The escaped literals read back byte for byte through the sqlite3 tool.
TEST(SqlEscape, LiteralsSurviveSqlite) {
  const std::string texts[] = {
      "it's",
      "''",
      "'; DROP TABLE t; --",
      "back\\slash \"quoted\"",
      "line\nbreak\r\ttab",
      "\xD6\xD0\xCE\xC4 \x81\\'",
      std::string("nul\0inside'", 11),
  };
  std::string script, want;
  for (const auto& t : texts) {
    script += "SELECT hex('" + std::string(sql_escape(t).view()) + "');\n";
    std::string no_nul;
    for (char c : t)
      if (c != '\0') no_nul.push_back(c);
    want += to_hex(no_nul, true) + "\n";
  }
  TempDir dir;
  write_file(dir / "in.sql", script);
  EXPECT_EQ(tool_output({"sqlite3", ":memory:", ".read " + (dir / "in.sql")}), want);
}

TEST(HexDigits, TableAndPairs) {
  for (int b = 0; b < 256; ++b) {
    int want = -1;
    if (b >= '0' && b <= '9') want = b - '0';
    if (b >= 'a' && b <= 'f') want = b - 'a' + 10;
    if (b >= 'A' && b <= 'F') want = b - 'A' + 10;
    EXPECT_EQ(hex_digit_table[b], want < 0 ? 0 : want) << b;
    EXPECT_EQ(hex_digit_value(static_cast<unsigned char>(b)), want) << b;
  }
  struct Case {
    const char* in;
    int want;
  } cases[] = {{"ff", 255}, {"G1", 1}, {"a", 0}, {"", 0}, {"7Fzz", 127}, {"0A", 10}};
  for (const auto& c : cases) EXPECT_EQ(hex_pair_to_byte(c.in), c.want) << c.in;
}

TEST(HexScramble, EncodeAndDecode) {
  EXPECT_EQ(hex_xor_encode("", "12"), "");
  // 'a' 'b' 'c' XOR 12 (0x0C).
  EXPECT_EQ(hex_xor_encode("abc", "12345"), "126D6E6F");
  EXPECT_EQ(hex_xor_decode("126D6E6F"), "abc");
  EXPECT_EQ(hex_xor_decode("126D6E6F7"), "abc");  // a last odd character is ignored
  EXPECT_EQ(hex_xor_decode("126"), "");
  // A prefix that is not a number counts as 0 when decoding.
  EXPECT_EQ(hex_xor_decode("zz414243"), "ABC");
  // The prefix is read by the standard conversion: "-1" is 0xFF in the low byte.
  EXPECT_EQ(hex_xor_encode("\x0F", "-1"), "-1F0");
  EXPECT_EQ(hex_xor_encode("\x0F", "$A"), "$A05");
  // A prefix that is not a number gives nothing rather than an exception.
  EXPECT_EQ(hex_xor_encode("abc", "ab"), "");
  EXPECT_EQ(hex_xor2_encode("abc", "1x"), "");

  // Without a key the prefix is two random digits, the first never '0'.
  for (int i = 0; i < 20; ++i) {
    const ByteString s = hex_xor_encode(std::string("\x00\xFF", 2), "");
    ASSERT_EQ(s.size(), 6u);
    EXPECT_TRUE(s[0] >= '1' && s[0] <= '9' && s[1] >= '0' && s[1] <= '9') << s.view();
    EXPECT_EQ(hex_xor_decode(s), std::string_view("\x00\xFF", 2));
  }

  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  for (const char* key : {"00", "99", "42"}) {
    EXPECT_EQ(hex_xor_decode(hex_xor_encode(all, key)), all) << key;
    EXPECT_EQ(hex_xor2_decode(hex_xor2_encode(all, key)), all) << key;
  }
}

// Scrambled sign-in records are stored: this text, written by an earlier build, must read
// back the same in every later one.
TEST(HexScramble, Xor2StoredTextStaysReadable) {
  const std::string plain = "password-1234567890";
  const char* stored = "370F8741D87BBE36F135821CF1635FCBB747DF02";
  EXPECT_EQ(hex_xor2_encode(plain, "37"), stored);
  EXPECT_EQ(hex_xor2_decode(stored), plain);
}

}  // namespace
}  // namespace qelt

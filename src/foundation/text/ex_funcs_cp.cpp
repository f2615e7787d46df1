/*
 * Converts text between UTF-16, UTF-8, 936 and Big5 bytes, guesses which Chinese encoding a byte
 * string uses, and compares texts without regard to case. The scanners walk the bytes as a lead
 * and trail pair when the high bit is set and as a single byte otherwise, so a match cannot start
 * in the middle of a character. The folding table is built on first use from the list of
 * full-width forms and kept for the life of the process. List lookup decodes both sides to code
 * points first, so strings with different code-page tags can still match.
 */
#include "foundation/text/ex_funcs_cp.h"

#include <locale.h>
#include <wctype.h>

#include <array>
#include <charconv>
#include <memory>

#include "foundation/text/big5_table.h"
#include "foundation/text/ex_funcs_num.h"
#include "foundation/text/yq_encoder_utf8.h"

namespace qelt {

ByteString unicode_to_ansi(std::u16string_view text, bool utf8) {
  return ByteString(utf8 ? utf16_to_utf8(text) : utf16_to_cp936(text));
}

std::vector<uint8_t> unicode_to_gbk(std::u16string_view text) {
  std::string s = utf16_to_cp936(text);
  return std::vector<uint8_t>(s.begin(), s.end());
}

ByteString text_from_buf(const void* p, int32_t len, bool utf8_source) {
  // The length test comes before the cast: a negative len turned into size_t would become a huge
  // count.
  if (!p || len <= 0) return ByteString();
  std::string_view v(static_cast<const char*>(p), static_cast<size_t>(len));
  if (!utf8_source) return ByteString(v);
  return ByteString(utf8_to_cp936(v));
}

// ---- tagged values ----

ByteString consts_to_text(TaggedList values) {
  std::string out;
  for (const TaggedValue& v : values) {
    switch (v.kind()) {
      case TaggedValue::Kind::Int:
        out += int_to_text_fast(v.as_int()).view();
        break;
      case TaggedValue::Kind::UInt: {
        // The largest 64-bit unsigned value has 20 digits, so 24 bytes hold any result and the
        // error code of to_chars need not be read.
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v.as_uint());
        out.append(buf, r.ptr);
        break;
      }
      case TaggedValue::Kind::Bool:
        out += v.as_bool() ? "True" : "False";
        break;
      case TaggedValue::Kind::Char:
        out += v.as_char();
        break;
      case TaggedValue::Kind::Float: {
        // Never the process locale: '.' whatever the user's settings say.
        char buf[40];
        auto r = std::to_chars(buf, buf + sizeof buf, v.as_float(), std::chars_format::general, 15);
        out.append(buf, r.ptr);
        break;
      }
      case TaggedValue::Kind::Text:
        out += v.as_text().view();
        break;
      case TaggedValue::Kind::Wide:
        out += utf16_to_cp936(v.as_wide());
        break;
      case TaggedValue::Kind::Pointer:
        break;
    }
  }
  return ByteString(std::move(out));
}

ByteString consts_to_text(std::initializer_list<TaggedValue> values) {
  return consts_to_text(TaggedList(values.begin(), values.size()));
}

// ---- Chinese text forms ----

int32_t guess_cjk_encoding(std::string_view text) noexcept {
  // Scores each two-byte pair against both encodings and compares the sums. Pairs valid in one
  // range only, or in its commoner part, weigh 2 and the rest 1. B0 A1 gives big5 1 and gb 2, so
  // the answer is 2; A4 40 gives 2 and 0, so it is 1; D0 A1 gives 1 and 1, which stays undecided.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size(), i = 0;
  int64_t big5 = 0, gb = 0;
  while (i < n) {
    unsigned char l = p[i];
    if (l < 0x80) {
      ++i;
      continue;
    }
    // A lead byte with nothing after it makes the whole text undecided, whatever was counted
    // before it.
    if (i + 1 >= n) return 0;
    unsigned char t = p[i + 1];
    if (l >= 0xA1 && l <= 0xF9 && ((t >= 0x40 && t <= 0x7E) || (t >= 0xA1 && t <= 0xFE)))
      big5 += (l == 0xF8 || l == 0xF9 || t < 0xA1) ? 2 : 1;
    if (l >= 0xB0 && l <= 0xF7 && t >= 0xA1 && t <= 0xFE) gb += l <= 0xCF ? 2 : 1;
    i += 2;
  }
  if (big5 == 0 && gb == 0) return 0;
  if (2 * big5 > 3 * gb) return 1;       // big5 > 1.5 gb
  if (10 * gb > 12 * big5) return 2;     // gb > 1.2 big5
  return 0;
}

ByteString big5_to_gbk(std::string_view text) {
  std::string out(text);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size(), i = 0;
  while (i < n) {
    unsigned char l = p[i];
    // A missing trail reads as 0, which is outside both trail ranges, so a lone last byte is left
    // as it is and out[i + 1] is never written past the end.
    unsigned char t = i + 1 < n ? p[i + 1] : 0;
    // A lead of 0xFF has no row in the table: it is copied like any other non-Big5 byte.
    if (l >= 0xA1 && l <= 0xFE && ((t >= 0x40 && t <= 0x7E) || (t >= 0xA1 && t <= 0xFE))) {
      // A row has 157 cells: trails 40..7E take 0..62 and A1..FE take 63..156. The pair A4 40 is
      // row 3, cell 0, so index 3 * 157 = 471.
      int trail = t <= 0x7E ? t - 0x40 : t - 0xA1 + 63;
      uint16_t g = big5::kBig5ToGb2312[(l - 0xA1) * 157 + trail];
      out[i] = static_cast<char>(g >> 8);
      out[i + 1] = static_cast<char>(g & 0xFF);
      i += 2;
    } else {
      ++i;
    }
  }
  return ByteString(std::move(out));
}

namespace {

constexpr uint8_t kA3Trails[] = {
    0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xB0,                    // digits
    0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD,  // A..M
    0xCE, 0xCF, 0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA,  // N..Z
    0xA7, 0xA2, 0xBA, 0xBB, 0xAC, 0xAE, 0xBF, 0xAF, 0xDB, 0xDD, 0xAB, 0xAD, 0xBD,
    0xDF, 0xA8, 0xA9, 0xAA, 0xA6, 0xDE, 0xA5, 0xA3, 0xC0, 0xA1,
    0xBC, 0xBE, 0xFB, 0xFD, 0xFC, 0xDC};

}  // namespace

std::span<const FullWidthForm> fullwidth_forms() {
  static const std::vector<FullWidthForm> table = [] {
    std::vector<FullWidthForm> t = {{0xA1A1, ' ', 0}};
    for (uint8_t x : kA3Trails) {
      // In this row the trail is the ASCII code with the high bit set: B1 - 80 = 31 (hex), the
      // digit '1'.
      char a = static_cast<char>(x - 0x80);
      t.push_back({static_cast<uint16_t>(0xA300 | x), a, a});
    }
    t.push_back({0xA1E7, '$', '$'});
    t.push_back({0xA1AB, '~', '~'});
    t.push_back({0xA1B6, '<', '<'});
    t.push_back({0xA1B7, '>', '>'});
    t.push_back({0xA1BE, '(', '['});
    t.push_back({0xA1BF, ')', ']'});
    return t;
  }();
  return table;
}

// Folding goes character by character: a byte-wise search would also match the trail
// byte of one character with the lead of the next and break both.
ByteString fullwidth_to_ascii(std::string_view text) {
  // One byte for each possible 16-bit code, so a fold is a single lookup. Zero means "no fold",
  // which is why a form can't fold to a NUL. It lives on the heap because of its 64 KB size, and
  // the static initializer runs once even when several threads arrive together.
  static const std::unique_ptr<std::array<char, 0x10000>> fold = [] {
    auto a = std::make_unique<std::array<char, 0x10000>>();
    a->fill(0);
    for (const FullWidthForm& f : fullwidth_forms()) (*a)[f.code] = f.in_936;
    return a;
  }();
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size(), i = 0;
  while (i < n) {
    if (p[i] < 0x80 || i + 1 >= n) {
      out.push_back(static_cast<char>(p[i++]));
      continue;
    }
    if (char a = (*fold)[static_cast<size_t>(p[i] << 8 | p[i + 1])]) {
      out.push_back(a);
    } else {
      // Unfolded pairs are copied whole. In D6 A3 B1 A1 the pairs are D6A3 and B1A1, so the A3 B1
      // across the middle is not taken for a full-width '1'.
      out.append(text.substr(i, 2));
    }
    i += 2;
  }
  return ByteString(std::move(out));
}

// ---- text_in_list ----

namespace {

locale_t utf8_locale() noexcept {
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    // Without C.UTF-8 the plain C locale still folds ASCII letters. If that fails too the handle
    // is null, and folded() then leaves the characters unchanged.
    return l ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
  }();
  return loc;
}

// The text as code points, each folded to lower case under C.UTF-8.
std::u32string folded(const ByteString& s) {
  std::u16string w = text_to_unicode(s);
  std::u32string out;
  out.reserve(w.size());
  locale_t loc = utf8_locale();
  for (size_t i = 0; i < w.size(); ++i) {
    char32_t c = w[i];
    // Joins a surrogate pair into one code point, since towlower_l has to see the whole character.
    // D83D DE00 becomes 10000 + (3D << 10) + 200 = 1F600 (hex). An unpaired surrogate passes
    // through as its own value.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < w.size() && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF)
      c = 0x10000 + ((c - 0xD800) << 10) + (w[++i] - 0xDC00);
    out.push_back(loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc)) : c);
  }
  return out;
}

}  // namespace

bool text_in_list(const ByteString& s, std::span<const ByteString> list) {
  // The key is folded once, outside the loop; elements are folded one by one until a match, so an
  // early hit saves the rest.
  std::u32string key = folded(s);
  for (const ByteString& e : list)
    if (folded(e) == key) return true;
  return false;
}

bool text_in_list(const ByteString& s, std::initializer_list<ByteString> list) {
  return text_in_list(s, std::span<const ByteString>(list.begin(), list.size()));
}

}  // namespace qelt

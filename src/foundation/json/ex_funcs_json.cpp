#include "foundation/json/ex_funcs_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <string>
#include <type_traits>

#include "foundation/text/ex_funcs_num.h"
#include "foundation/text/ex_funcs_text.h"
#include "foundation/text/ex_funcs_cp.h"
#include "foundation/json/json_escape.h"
#include "foundation/text/yq_encoder_utf8.h"

namespace qelt {

namespace {

inline unsigned char fold(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

std::string quoted_key(std::string_view name) {
  std::string k;
  k.reserve(name.size() + 2);
  k.push_back('"');
  k.append(name);
  k.push_back('"');
  return k;
}

// Follows the character boundaries of a double-byte text, so that the question "is the
// byte at i the second byte of a character?" costs nothing extra when asked for increasing
// positions: a scan stays linear however many backslashes the text holds. `from` must be
// a character start, or the second byte of a character whose second byte is below 0x80:
// the byte after it starts a character either way, so pairing from there gives the same
// answers as pairing from the text's first byte.
class TrailTracker {
 public:
  TrailTracker(std::string_view s, size_t from) noexcept : s_(s), next_(from) {}
  // i: 0-based, never smaller than in the previous call.
  bool is_trail(size_t i) noexcept {
    while (next_ < i) next_ += static_cast<unsigned char>(s_[next_]) >= 0x80 ? 2 : 1;
    return next_ == i + 1;
  }

 private:
  std::string_view s_;
  size_t next_;  // start of the first character not yet passed
};

enum class ValueKind { None, String, Array, Object, Number };

struct ScannedValue {
  ValueKind kind = ValueKind::None;
  size_t start = 0;                      // 0-based offset of the value's first byte
  size_t end = std::string_view::npos;   // 0-based offset of the byte that ended it
};

bool literal_at(std::string_view s, size_t i) noexcept {
  if (i + 4 > s.size()) return false;
  static constexpr std::string_view kWords[] = {"true", "null", "fals"};
  for (std::string_view w : kWords) {
    bool same = true;
    for (size_t k = 0; k < 4 && same; ++k) {
      same = fold(static_cast<unsigned char>(s[i + k])) == static_cast<unsigned char>(w[k]);
    }
    if (same) return true;
  }
  return false;
}

// The one scanner behind json_get, json_get_simple and json_get_int: looks at each byte
// once from the key's ':' on.
ScannedValue scan_value(std::string_view s, size_t colon) noexcept {
  ScannedValue v;
  TrailTracker trail(s, colon);  // an ASCII ':' ends a character, whatever came before
  bool started = false;
  for (size_t i = colon; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\\') {
      if (!trail.is_trail(i)) ++i;  // an escape: its next byte is passed over too
      continue;
    }
    if (!started) {
      switch (c) {
        case '"': v.kind = ValueKind::String; break;
        case '[': v.kind = ValueKind::Array; break;
        case '{': v.kind = ValueKind::Object; break;
        case '-': case '.': case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9':
          v.kind = ValueKind::Number;
          break;
        case 'N': case 'n': case 'T': case 't': case 'F': case 'f':
          if (literal_at(s, i)) v.kind = ValueKind::Number;
          break;
        case ',':
          return ScannedValue{};  // the value is missing
        default:
          break;
      }
      if (v.kind != ValueKind::None) {
        started = true;
        v.start = i;
      }
      continue;
    }
    bool ends = false;
    switch (c) {
      case '"': ends = v.kind == ValueKind::String; break;
      case ',': ends = v.kind == ValueKind::Number; break;
      case ']': ends = v.kind == ValueKind::Array; break;
      case '}': ends = v.kind == ValueKind::Object || v.kind == ValueKind::Number; break;
      default: break;
    }
    if (ends) {
      v.end = i;
      return v;
    }
  }
  return v;
}

enum class Unescape { Full, Simple };

ByteString get_value(const ByteString& text, std::string_view name, Unescape how) {
  const int32_t p = json_key_pos(text, name);
  if (p == 0) return ByteString();
  const std::string_view s = text.view();
  const ScannedValue v = scan_value(s, static_cast<size_t>(p - 1));
  const bool open = v.end == std::string_view::npos;
  switch (v.kind) {
    case ValueKind::None:
      return ByteString();
    case ValueKind::String: {
      const size_t from = v.start + 1;
      const std::string_view body = s.substr(from, open ? std::string_view::npos : v.end - from);
      return how == Unescape::Full ? json_unescape(ByteString(body, text.code_page()))
                                   : json_unescape_simple(body);
    }
    case ValueKind::Array:
    case ValueKind::Object: {
      std::string r(s.substr(v.start, open ? std::string_view::npos : v.end - v.start + 1));
      if (open) r.push_back(v.kind == ValueKind::Array ? ']' : '}');
      return ByteString(std::move(r), text.code_page());
    }
    case ValueKind::Number:
      return trim_text(ByteString(
          s.substr(v.start, open ? std::string_view::npos : v.end - v.start), text.code_page()));
  }
  return ByteString();
}

// 1-based position of byte c at or after 1-based position from; 0 when absent.
int32_t pos_char(std::string_view s, char c, int32_t from) noexcept {
  if (from < 1) from = 1;
  if (static_cast<size_t>(from) > s.size()) return 0;
  const size_t i = s.find(c, static_cast<size_t>(from - 1));
  return i == std::string_view::npos ? 0 : static_cast<int32_t>(i + 1);
}

// True for a byte whose escape begins with a backslash.
inline bool escaped_with_backslash(unsigned char c) noexcept {
  return c < 0x20 || c == '"' || c == '/' || c == '\\';
}

// Escapes code page 936 bytes. A lead byte and a trail byte form one character, copied as
// it is: its trail may be 0x5C, which a reader of the page takes as part of the character,
// never as an escape. A lead byte that starts no character but stands right before a byte
// escaped with a backslash would take that backslash as its trail for such a reader and
// unescape what follows; it is written as '?', which is what a reader makes of it anyway.
char* escape_dbcs_bytes(const unsigned char* s, size_t count, char* d) noexcept {
  for (size_t i = 0; i < count; ++i) {
    const unsigned char c = s[i];
    if (c >= 0x81 && c <= 0xFE && i + 1 < count) {
      const unsigned char t = s[i + 1];
      if (t >= 0x40 && t <= 0xFE && t != 0x7F) {
        *d++ = static_cast<char>(c);
        *d++ = static_cast<char>(t);
        ++i;
        continue;
      }
      if (escaped_with_backslash(t)) {
        *d++ = '?';
        continue;
      }
    }
    d = json_escape_unit<JsonEscapeStyle::light>(d, c);
  }
  return d;
}

// The escape that a backslash starts, for both unescapers; 0 when it is not one.
inline unsigned unescaped(unsigned c) noexcept {
  switch (c) {
    case '"': return '"';
    case '/': return '/';
    case '\\': return '\\';
    case 'b': case 'B': return '\b';
    case 'n': case 'N': return '\n';
    case 'r': case 'R': return '\r';
    case 't': case 'T': return '\t';
    default: return 0;
  }
}

// Decodes the short escapes in a byte or UTF-16 text.
template <typename Str>
Str unescape_units(const Str& in) {
  using Unit = typename Str::value_type;
  using UUnit = std::make_unsigned_t<Unit>;
  Str out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == Unit('\\') && i + 1 < in.size()) {
      const unsigned e = unescaped(static_cast<UUnit>(in[i + 1]));
      if (e != 0) {
        out.push_back(static_cast<Unit>(e));
        ++i;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

// Text of a value for json_make; `quoted` tells whether it is written as a JSON string.
ByteString value_text(const TaggedValue& v, bool& quoted) {
  quoted = false;
  switch (v.kind()) {
    case TaggedValue::Kind::Int:
      return int_to_text_fast(v.as_int());
    case TaggedValue::Kind::UInt:
      return ByteString(std::to_string(v.as_uint()));
    case TaggedValue::Kind::Bool:
      return ByteString(v.as_bool() ? "1" : "0");
    case TaggedValue::Kind::Char:
      quoted = true;
      return ByteString(std::string(1, v.as_char()));
    case TaggedValue::Kind::Float: {
      const double d = v.as_float();
      // Not-a-number and infinities have no JSON form; they are written as an empty value.
      if (!std::isfinite(d)) return ByteString();
      // Two decimals and '.' whatever the locale: the page reads these with JSON.parse.
      char buf[400];
      const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 2);
      return ByteString(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
    }
    case TaggedValue::Kind::Text:
      quoted = true;
      return v.as_text();
    case TaggedValue::Kind::Wide:
      quoted = true;
      return unicode_to_ansi(v.as_wide(), false);
    case TaggedValue::Kind::Pointer:
      return ByteString();
  }
  return ByteString();
}

}  // namespace

int32_t json_key_pos(std::string_view text, std::string_view name) {
  if (text.empty() || name.empty()) return 0;
  const std::string key = quoted_key(name);
  const int32_t klen = static_cast<int32_t>(key.size());
  int32_t from = 1;
  for (;;) {
    const int32_t k = pos_text_from(key, text, from);
    if (k == 0) return 0;
    const int32_t colon = pos_char(text, ':', k + 3);
    if (colon == 0) return 0;
    const int32_t after_key = k + klen;  // 1-based position just past the closing quote
    bool comma = false;
    for (int32_t i = after_key; i < colon && !comma; ++i) comma = text[i - 1] == ',';
    if (!comma) return colon;
    from = after_key + 1;
  }
}

ByteString json_get(const ByteString& text, std::string_view name) {
  return get_value(text, name, Unescape::Full);
}

ByteString json_get_simple(const ByteString& text, std::string_view name) {
  return get_value(text, name, Unescape::Simple);
}

int64_t json_get_int(const ByteString& text, std::string_view name, int64_t def) {
  const ByteString v = trim_text(json_get(text, name));
  if (def == 0) return text_to_int_fast(v);
  int64_t r = 0;
  return standard_to_int(v, std::numeric_limits<int64_t>::min(),
                         std::numeric_limits<int64_t>::max(), r)
             ? r
             : def;
}

ByteString json_get_array(const ByteString& text, std::string_view name) {
  const int32_t p = json_key_pos(text, name);
  if (p == 0) return ByteString();
  const std::string_view s = text.view();
  const int32_t len = text.len();
  const int32_t a = pos_char(s, '[', p + 1);
  int32_t b = pos_char(s, ']', p + 1);
  if (b == 0) b = len;
  if (a == 0 || a >= b) return ByteString();
  int32_t c = pos_char(s, ',', p + 2);
  if (c == 0) c = len;
  if (c < a) return ByteString();
  return json_unescape(trim_text(ByteString(s.substr(a - 1, b - a + 1), text.code_page())));
}

ByteString json_get_object(const ByteString& text, std::string_view name) {
  const int32_t p = json_key_pos(text, name);
  if (p == 0) return ByteString();
  const std::string_view s = text.view();
  const int32_t a = pos_char(s, '{', p + 1);
  int32_t b = pos_char(s, '}', p + 2);
  if (b == 0) b = text.len();
  if (a == 0 || a >= b) return ByteString();
  return trim_text(ByteString(s.substr(a - 1, b - a + 1), text.code_page()));
}

bool json_set_raw(ByteString& text, std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  const std::string key = quoted_key(name);
  if (text.empty()) text = ByteString("{}");
  const int32_t p = pos_text(key, text);
  if (p == 1) return false;
  if (p == 0) {
    ByteString rest = text;
    fetch_token_last(rest, "}");
    std::string r(rest.view());
    if (r.find(':') != std::string::npos) r += ", ";
    r.append(key).append(":").append(value).append("}");
    text = ByteString(std::move(r), text.code_page());
    return true;
  }
  const std::string_view s = text.view();
  const int32_t n = pos_char(s, ':', p + 2);
  if (n == 0) return false;
  // The old value runs to the first ',' or '}' after the ':', or to the end of the text;
  // a string value runs to its closing quote, since commas and braces inside it are its own.
  const int32_t none = text.len() + 1;
  size_t v = static_cast<size_t>(n);
  while (v < s.size() && (s[v] == ' ' || s[v] == '\t' || s[v] == '\r' || s[v] == '\n')) ++v;
  int32_t e;
  if (v < s.size() && s[v] == '"') {
    size_t k = v + 1;
    while (k < s.size() && s[k] != '"') k += s[k] == '\\' ? 2 : 1;
    e = k < s.size() ? static_cast<int32_t>(k) + 2 : none;
  } else {
    int32_t a = pos_char(s, ',', n + 1);
    int32_t b = pos_char(s, '}', n + 1);
    if (a == 0) a = none;
    if (b == 0) b = none;
    e = a < b ? a : b;
  }
  std::string r;
  r.reserve(s.size() + value.size());
  r.append(s.substr(0, static_cast<size_t>(n)));
  r.append(value);
  if (e <= text.len()) r.append(s.substr(static_cast<size_t>(e - 1)));
  text = ByteString(std::move(r), text.code_page());
  return true;
}

bool json_set_int(ByteString& text, std::string_view name, int64_t value) {
  return json_set_raw(text, name, int_to_text_fast(value));
}

bool json_set_str(ByteString& text, std::string_view name, const ByteString& value) {
  std::string q;
  q.push_back('"');
  q.append(json_escape(value).view());
  q.push_back('"');
  return json_set_raw(text, name, q);
}

ByteString json_make(TaggedList values) {
  std::string r = "{";
  bool first = true;
  for (size_t i = 0; i + 1 < values.size(); i += 2) {
    bool quoted = false;
    const ByteString name = value_text(values[i], quoted);
    if (name.empty()) continue;
    const ByteString val = value_text(values[i + 1], quoted);
    if (!first) r.append(", ");
    first = false;
    r.push_back('"');
    r.append(name.view());
    r.append("\":");
    if (val.empty()) {
      r.append("\"\"");
    } else if (quoted) {
      r.push_back('"');
      r.append(json_escape(val).view());
      r.push_back('"');
    } else {
      r.append(val.view());
    }
  }
  r.push_back('}');
  return ByteString(std::move(r));
}

ByteString json_make(std::initializer_list<TaggedValue> values) {
  return json_make(TaggedList(values.begin(), values.size()));
}

size_t json_escape_bytes(const void* src, char* dest, size_t count) noexcept {
  return static_cast<size_t>(escape_dbcs_bytes(static_cast<const unsigned char*>(src), count, dest) -
                             dest);
}

ByteString json_escape(const ByteString& text, bool byte_path_only) {
  if (text.empty()) return ByteString();
  const uint16_t page = text.code_page();
  // Text in another code page than the result's is converted by its tag (ASCII is the same
  // in all of them).
  const bool foreign = page != default_code_page() && first_high_byte(text.view()) < text.size();
  if (!byte_path_only && (foreign || text.view().find('\\') != std::string_view::npos)) {
    const WideString w = text_to_unicode(text);
    WideString out;
    out.reserve(w.size() * 2);
    auto it = std::back_inserter(out);
    for (char16_t c : w) it = json_escape_unit<JsonEscapeStyle::light>(it, c);
    return unicode_to_ansi(out, default_code_page() == CP_UTF8);
  }
  // The bytes stay in their own code page. UTF-8 never pairs a byte of 0x80 or more with
  // an ASCII byte, so it is escaped byte by byte.
  std::string out(text.size() * 6, '\0');
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  char* end = out.data();
  if (page == CP_UTF8) {
    for (size_t i = 0; i < text.size(); ++i) {
      end = json_escape_unit<JsonEscapeStyle::light>(end, s[i]);
    }
  } else {
    end = escape_dbcs_bytes(s, text.size(), end);
  }
  out.resize(static_cast<size_t>(end - out.data()));
  return ByteString(std::move(out), page);
}

ByteString json_unescape(const ByteString& text) {
  const std::string_view s = text.view();
  if (s.find('\\') == std::string_view::npos) return ByteString(s);
  // Pure ASCII (a Base64 body whose '/' came escaped, say): no byte can be the second of
  // a double-byte character, so the escapes are undone on the bytes themselves, without
  // the round trip through UTF-16 (a megabyte took tens of milliseconds that way).
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return ByteString(unescape_units(std::string(s)));
  }
  return unicode_to_ansi(unescape_units(text_to_unicode(text)), default_code_page() == CP_UTF8);
}

ByteString json_unescape_simple(std::string_view text) {
  return ByteString(unescape_units(std::string(text)));
}

bool is_trail_backslash(std::string_view text, int32_t pos) noexcept {
  const int32_t len = static_cast<int32_t>(text.size());
  if (pos <= 1 || pos >= len) return false;
  if (static_cast<unsigned char>(text[pos - 2]) < 0x80) return false;
  return TrailTracker(text, 0).is_trail(static_cast<size_t>(pos - 1));
}

}  // namespace qelt

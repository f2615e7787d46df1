#include "foundation/text/ex_funcs_param.h"

#include <array>
#include <limits>
#include <string>

#include "foundation/text/ex_funcs_num.h"
#include "foundation/text/ex_funcs_text.h"
#include "foundation/text/ex_funcs_cp.h"
#include "foundation/text/yq_encoder_utf8.h"

namespace qelt {

namespace {

inline unsigned char ub(char c) noexcept { return static_cast<unsigned char>(c); }

inline bool ieq(char a, char b) noexcept {
  auto f = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; };
  return f(ub(a)) == f(ub(b));
}

std::string concat(std::string_view a, std::string_view b) {
  std::string r;
  r.reserve(a.size() + b.size());
  r.append(a).append(b);
  return r;
}

// 1-based position of the pair name+sign as param_set and param_remove see it: only the
// first occurrence counts, and only at the start or right after the separator.
int32_t find_pair(std::string_view list, std::string_view name, std::string_view sign,
                  std::string_view separator) {
  const int32_t p = pos_text(concat(name, sign), list);
  if (p <= 1) return p;
  const size_t at = static_cast<size_t>(p - 1);
  if (!separator.empty() && at >= separator.size() &&
      list.substr(at - separator.size(), separator.size()) == separator)
    return p;
  return 0;
}

// 1-based position of the separator that ends the pair at p, or 0.
int32_t pair_end(std::string_view list, int32_t p, std::string_view name,
                 std::string_view separator) {
  return pos_text_from(separator, list, p + static_cast<int32_t>(name.size()));
}

bool is_line_break_list(std::string_view separator) noexcept {
  return separator.find_first_of("\r\n") != std::string_view::npos;
}

std::string without_line_breaks(std::string_view s) {
  std::string r;
  r.reserve(s.size());
  for (char c : s)
    if (c != '\r' && c != '\n') r.push_back(c);
  return r;
}

// The prefix read as the standard signed 32-bit conversion does; false when it is not a
// number.
bool prefix_value(std::string_view prefix, int32_t& out) {
  int64_t v = 0;
  if (!standard_to_int(prefix, std::numeric_limits<int32_t>::min(),
                       std::numeric_limits<int32_t>::max(), v))
    return false;
  out = static_cast<int32_t>(v);
  return true;
}

ByteString xor_encode(std::string_view bytes, std::string_view key, bool with_table) {
  if (bytes.empty()) return ByteString();
  const ByteString prefix = key.size() >= 2 ? ByteString(key.substr(0, 2)) : rand_digits(2);
  int32_t kv = 0;
  if (!prefix_value(prefix, kv)) return ByteString();
  std::string r;
  r.reserve(2 + 2 * bytes.size());
  r.append(prefix.view());
  for (size_t i = 0; i < bytes.size(); ++i) {
    uint8_t b = static_cast<uint8_t>(ub(bytes[i]) ^ static_cast<uint8_t>(kv));
    if (with_table) b ^= hex_xor2_table[i % hex_xor2_table.size()];
    append_hex_byte(r, b, true);
  }
  return ByteString(std::move(r));
}

ByteString xor_decode(std::string_view text, bool with_table) {
  if (text.size() <= 3) return ByteString();
  int32_t kv = 0;
  if (!prefix_value(text.substr(0, 2), kv)) kv = 0;
  const size_t n = (text.size() - 2) / 2;
  std::string r(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = static_cast<uint8_t>(hex_pair_to_byte(text.substr(2 + 2 * i, 2)) ^
                                     static_cast<uint8_t>(kv));
    if (with_table) b ^= hex_xor2_table[i % hex_xor2_table.size()];
    r[i] = static_cast<char>(b);
  }
  return ByteString(std::move(r));
}

}  // namespace

ByteString param_get(std::string_view list, std::string_view name, std::string_view separator,
                     std::string_view sign) {
  if (name.empty() || list.empty()) return ByteString();
  const std::string k1 = concat(name, sign);
  const std::string k2 = concat(separator, k1);
  int32_t start = 0;  // 1-based position of the name
  const int32_t p = pos_text(k2, list);
  if (p > 0) {
    start = p + static_cast<int32_t>(separator.size());
  } else if (starts_text(list, k1)) {
    start = 1;
  } else {
    return ByteString();
  }
  const int32_t sign_pos = start + static_cast<int32_t>(name.size());
  const int32_t value_pos = sign_pos + 1;
  const int32_t end = pos_text_from(separator, list, sign_pos);  // 0: to the end
  if (static_cast<size_t>(value_pos) > list.size() + 1) return ByteString();
  if (end > 0 && end < value_pos) return ByteString();
  const size_t from = static_cast<size_t>(value_pos - 1);
  const size_t count = end > 0 ? static_cast<size_t>(end - value_pos) : list.size() - from;
  return trim_text(param_unescape(list.substr(from, count)));
}

int64_t param_get_int(std::string_view list, std::string_view name, std::string_view separator) {
  return text_to_int_fast(param_get(list, name, separator, "="));
}

void param_set(ByteString& list, std::string_view name, std::string_view value,
               std::string_view sign, std::string_view separator) {
  if (name.empty()) return;
  std::string clean_name, clean_value;
  if (is_line_break_list(separator)) {
    // Header blocks: a CR or LF from a caller's text would start a header line of its own.
    clean_name = without_line_breaks(name);
    clean_value = without_line_breaks(value);
    name = clean_name;
    value = clean_value;
    if (name.empty()) return;
  }
  const std::string_view s = list.view();
  const ByteString escaped = param_escape(value);
  std::string pair;
  pair.reserve(name.size() + sign.size() + escaped.size() + separator.size());
  pair.append(name).append(sign).append(escaped.view()).append(separator);

  const int32_t p = find_pair(s, name, sign, separator);
  std::string r;
  if (p == 0) {
    r.reserve(pair.size() + s.size());
    r.append(pair).append(s);
  } else {
    const int32_t e = pair_end(s, p, name, separator);
    r.reserve(s.size() + pair.size());
    r.append(s.substr(0, static_cast<size_t>(p - 1)));
    r.append(pair);
    if (e > 0) r.append(s.substr(static_cast<size_t>(e - 1) + separator.size()));
  }
  list = ByteString(std::move(r), list.code_page());
}

void param_remove(ByteString& list, std::string_view name, std::string_view sign,
                  std::string_view separator) {
  if (name.empty()) return;
  const std::string_view s = list.view();
  const int32_t p = find_pair(s, name, sign, separator);
  if (p == 0) return;
  const int32_t e = pair_end(s, p, name, separator);
  std::string r(s.substr(0, static_cast<size_t>(p - 1)));
  if (e > 0) r.append(s.substr(static_cast<size_t>(e - 1) + separator.size()));
  list = ByteString(std::move(r), list.code_page());
}

ByteString param_escape(std::string_view value) {
  std::string r;
  r.reserve(value.size());
  for (char c : value) {
    if (c == ',')
      r.append("%2C");
    else if (c == '=')
      r.append("%3d");
    else
      r.push_back(c);
  }
  return ByteString(std::move(r));
}

ByteString param_unescape(std::string_view value) {
  // The two patterns cannot overlap or make each other, so one pass gives the same text as
  // replacing all of the first and then all of the second.
  std::string r;
  r.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '%' && i + 2 < value.size()) {
      if (value[i + 1] == '2' && ieq(value[i + 2], 'c')) {
        r.push_back(',');
        i += 2;
        continue;
      }
      if (value[i + 1] == '3' && ieq(value[i + 2], 'd')) {
        r.push_back('=');
        i += 2;
        continue;
      }
    }
    r.push_back(value[i]);
  }
  return ByteString(std::move(r));
}

ByteString url_encode(std::string_view text) {
  static constexpr auto kKeep = [] {
    std::array<bool, 256> t{};
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
    for (int c = '0'; c <= '9'; ++c) t[c] = true;
    for (char c : std::string_view("!$'()*-./@_")) t[static_cast<unsigned char>(c)] = true;
    return t;
  }();
  std::string r;
  r.reserve(text.size() * 3);
  for (char c : text) {
    const unsigned char b = ub(c);
    if (kKeep[b]) {
      r.push_back(c);
    } else {
      r.push_back('%');
      append_hex_byte(r, b, true);
    }
  }
  return ByteString(std::move(r));
}

ByteString url_decode(std::string_view text) {
  const size_t nul = text.find('\0');
  if (nul != std::string_view::npos) text = text.substr(0, nul);
  std::string r;
  r.reserve(text.size());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (c == '+') {
      r.push_back(' ');
      ++i;
    } else if (c != '%') {
      r.push_back(c);
      ++i;
    } else if (i + 1 < n && text[i + 1] == '%') {
      r.push_back('%');
      i += 2;
    } else if (i + 1 < n && text[i + 1] == 'u') {
      if (i + 6 > n) break;
      char16_t unit = 0;
      bool hex = true;
      for (size_t k = i + 2; k < i + 6 && hex; ++k) {
        const char d = text[k];
        hex = (d >= '0' && d <= '9') || (d >= 'A' && d <= 'F') || (d >= 'a' && d <= 'f');
        unit = static_cast<char16_t>(unit * 16 + hex_digit_table[ub(d)]);
      }
      if (!hex) break;
      r.append(unicode_to_ansi(WideString(1, unit), default_code_page() == CP_UTF8).view());
      i += 6;
    } else if (i + 2 < n) {
      r.push_back(static_cast<char>(hex_pair_to_byte(text.substr(i + 1, 2))));
      i += 3;
    } else {
      break;  // a '%' with fewer than two bytes after it is dropped with them
    }
  }
  return ByteString(std::move(r));
}

ByteString sql_escape(std::string_view text) {
  std::string r;
  r.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\0') continue;
    r.push_back(c);
    if (c == '\'') r.push_back('\'');
  }
  return ByteString(std::move(r));
}

uint8_t hex_pair_to_byte(std::string_view text) noexcept {
  if (text.size() < 2) return 0;
  return static_cast<uint8_t>(hex_digit_table[ub(text[0])] * 16 + hex_digit_table[ub(text[1])]);
}

ByteString hex_xor_encode(std::string_view bytes, std::string_view key) {
  return xor_encode(bytes, key, false);
}
ByteString hex_xor_decode(std::string_view text) { return xor_decode(text, false); }
ByteString hex_xor2_encode(std::string_view bytes, std::string_view key) {
  return xor_encode(bytes, key, true);
}
ByteString hex_xor2_decode(std::string_view text) { return xor_decode(text, true); }

}  // namespace qelt

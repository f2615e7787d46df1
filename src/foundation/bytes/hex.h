// Hexadecimal digits in both directions: the one table of digit characters every
// hex writer uses, and the one table of digit values every hex reader uses.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qelt {

inline constexpr char kHexUpper[] = "0123456789ABCDEF";
inline constexpr char kHexLower[] = "0123456789abcdef";

using HexDigitTable = std::array<uint8_t, 256>;

// The value of every byte as a hexadecimal digit: '0'..'9' 0..9, 'A'..'F' and 'a'..'f'
// 10..15, any other byte 0. Built at compile time, so it is ready before any code runs.
constexpr HexDigitTable build_hex_table() noexcept {
  HexDigitTable t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<uint8_t>(c - '0');
  for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<uint8_t>(c - 'A' + 10);
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<uint8_t>(c - 'a' + 10);
  return t;
}
inline constexpr HexDigitTable hex_digit_table = build_hex_table();

// The value of c as a hexadecimal digit; -1 when it is none.
constexpr int hex_digit_value(unsigned char c) noexcept {
  const unsigned char lower = c | 0x20;
  return (c >= '0' && c <= '9') || (lower >= 'a' && lower <= 'f') ? hex_digit_table[c] : -1;
}

// Appends the two digits of byte b, high digit first.
inline void append_hex_byte(std::string& out, uint8_t b, bool upper = false) {
  const char* digits = upper ? kHexUpper : kHexLower;
  out.push_back(digits[b >> 4]);
  out.push_back(digits[b & 15]);
}

// Two digits per byte, high digit first.
inline std::string to_hex(std::string_view bytes, bool upper = false) {
  std::string r;
  r.reserve(bytes.size() * 2);
  for (char c : bytes) append_hex_byte(r, static_cast<uint8_t>(c), upper);
  return r;
}

}  // namespace qelt

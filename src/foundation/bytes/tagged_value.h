// One value of a mixed-kind argument list (format_text, consts_to_text, json_make).
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <variant>
#include <vector>

#include "foundation/bytes/byte_string.h"

namespace qelt {

// Holds one argument in a variant whose alternative is picked by overload resolution on the
// caller's type, so a braced list can mix numbers, texts and pointers. A reader switches on kind()
// and then calls the matching as_ accessor; nothing is converted on the way out.
class TaggedValue {
 public:
  enum class Kind { Int, UInt, Bool, Char, Float, Text, Wide, Pointer };

  template <std::signed_integral T>
    requires(!std::same_as<T, char> && !std::same_as<T, bool>)
  TaggedValue(T v) : v_(static_cast<int64_t>(v)) {}  // NOLINT
  // bool satisfies unsigned_integral, so it is excluded here to keep its own kind; uint8_t stays a
  // number, so uint8_t{65} is UInt 65, not Char 'A'.
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char16_t>)
  TaggedValue(T v) : v_(static_cast<uint64_t>(v)) {}  // NOLINT
  // A UTF-16 character is text of one code unit, not a number.
  TaggedValue(char16_t v) : v_(WideString(1, v)) {}  // NOLINT
  TaggedValue(bool v) : v_(v) {}                       // NOLINT
  TaggedValue(char v) : v_(v) {}                       // NOLINT
  TaggedValue(double v) : v_(v) {}                     // NOLINT
  TaggedValue(float v) : v_(static_cast<double>(v)) {}  // NOLINT
  // Without this overload a literal would convert to const void* and be stored as an address. A
  // null const char* becomes empty Text, while a bare nullptr becomes Pointer.
  TaggedValue(const char* v) : v_(ByteString(v)) {}    // NOLINT
  TaggedValue(std::string_view v) : v_(ByteString(v)) {}  // NOLINT
  TaggedValue(const std::string& v) : v_(ByteString(v)) {}  // NOLINT
  // Keeps the code page the string already carries; the overloads above tag theirs with the
  // process default.
  TaggedValue(ByteString v) : v_(std::move(v)) {}      // NOLINT
  TaggedValue(WideString v) : v_(std::move(v)) {}      // NOLINT
  TaggedValue(const char16_t* v) : v_(WideString(v ? v : u"")) {}  // NOLINT
  // Stores the address only, so the pointee must outlive its use.
  TaggedValue(const void* v) : v_(v) {}                // NOLINT
  TaggedValue(std::nullptr_t) : v_(static_cast<const void*>(nullptr)) {}  // NOLINT: null

  // The variant index is the kind: 5u sits at index 1, UInt.
  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  // std::get throws std::bad_variant_access on another kind, even UInt.
  int64_t as_int() const { return std::get<int64_t>(v_); }
  uint64_t as_uint() const { return std::get<uint64_t>(v_); }
  bool as_bool() const { return std::get<bool>(v_); }
  char as_char() const { return std::get<char>(v_); }
  double as_float() const { return std::get<double>(v_); }
  const ByteString& as_text() const { return std::get<ByteString>(v_); }
  const WideString& as_wide() const { return std::get<WideString>(v_); }
  const void* as_pointer() const { return std::get<const void*>(v_); }

 private:
  // Order matches Kind.
  std::variant<int64_t, uint64_t, bool, char, double, ByteString, WideString, const void*> v_;
};

using TaggedList = std::span<const TaggedValue>;

}  // namespace qelt

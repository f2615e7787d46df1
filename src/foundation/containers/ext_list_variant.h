// The variant value that the keyed store keeps: a tagged scalar copied by value, or a
// shared object reference, which is a kind of its own. No number or text ever becomes an
// object, and an object never reads as a number.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>

#include "foundation/bytes/byte_string.h"
#include "foundation/containers/tobject.h"

namespace qelt {

class Variant {
 public:
  enum class Kind : uint8_t {
    Empty, Null, Int8, Int16, Int32, Int64, UInt8, UInt16, UInt32, UInt64,
    Bool, Float, Text, Wide, Object
  };

  Variant() noexcept = default;  // empty
  Variant(int64_t v) noexcept : kind_(Kind::Int64), v_(v) {}  // NOLINT: implicit
  Variant(int32_t v) noexcept : kind_(Kind::Int32), v_(static_cast<int64_t>(v)) {}  // NOLINT
  Variant(uint64_t v) noexcept : kind_(Kind::UInt64), v_(v) {}  // NOLINT
  Variant(uint32_t v) noexcept : kind_(Kind::UInt32), v_(static_cast<uint64_t>(v)) {}  // NOLINT
  Variant(bool v) noexcept : kind_(Kind::Bool), v_(v) {}        // NOLINT
  Variant(double v) noexcept : kind_(Kind::Float), v_(v) {}     // NOLINT
  Variant(ByteString v) noexcept : kind_(Kind::Text), v_(std::move(v)) {}  // NOLINT
  Variant(const char* v) : kind_(Kind::Text), v_(ByteString(v)) {}        // NOLINT
  Variant(WideString v) noexcept : kind_(Kind::Wide), v_(std::move(v)) {}  // NOLINT
  Variant(std::shared_ptr<TObject> v) noexcept  // NOLINT: implicit
      : kind_(Kind::Object), v_(std::move(v)) {}

  static Variant Null() noexcept {
    Variant r;
    r.kind_ = Kind::Null;
    return r;
  }
  // An integer of one of the 8- to 64-bit kinds; the value is cut to that width.
  static Variant OfKind(Kind k, int64_t v) noexcept;

  Kind kind() const noexcept { return kind_; }
  bool is_empty() const noexcept { return kind_ == Kind::Empty; }
  bool is_null() const noexcept { return kind_ == Kind::Null; }
  bool is_empty_or_null() const noexcept { return is_empty() || is_null(); }
  bool is_integer() const noexcept { return kind_ >= Kind::Int8 && kind_ <= Kind::UInt64; }
  bool is_object() const noexcept { return kind_ == Kind::Object; }
  bool is_text() const noexcept { return kind_ == Kind::Text; }

  // The value as a signed 64-bit integer: empty and null give 0, integers their value,
  // booleans 0 or 1, floating point its whole part, text holding a decimal (or hex)
  // integer that integer. False (out untouched) for any other text and for objects.
  bool to_int(int64_t& out) const noexcept;
  // Empty, null and objects give the empty text; integers their decimal text; booleans
  // "True" or "False"; floating point up to 15 significant digits with '.'; wide text in
  // the default code page.
  ByteString to_text() const;

  // The byte string held by a text value (no conversion); nullptr for other kinds.
  const ByteString* text_ptr() const noexcept { return std::get_if<ByteString>(&v_); }
  const WideString* wide_ptr() const noexcept { return std::get_if<WideString>(&v_); }
  // The object of an object value; null for every other kind.
  std::shared_ptr<TObject> object() const noexcept;
  // The raw integer bits (signed kinds and bool) or unsigned value; 0 for other kinds.
  int64_t int_bits() const noexcept;
  double float_value() const noexcept;

  friend bool operator==(const Variant& a, const Variant& b) noexcept {
    return a.kind_ == b.kind_ && a.v_ == b.v_;
  }

 private:
  Kind kind_ = Kind::Empty;
  std::variant<std::monostate, int64_t, uint64_t, bool, double, ByteString, WideString,
               std::shared_ptr<TObject>>
      v_;
};

}  // namespace qelt

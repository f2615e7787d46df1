/*
 * Converts a tagged scalar between its stored form and plain integers or text. The kind tag picks
 * the branch and the std::variant member holds the payload, so the two must stay in step: signed
 * kinds sit in the int64_t member, unsigned ones in uint64_t. The accessors probe the member and
 * fall back to 0 or null, while to_int and to_text trust the tag.
 */
#include "foundation/containers/ext_list_variant.h"

#include <cmath>

#include "foundation/text/ex_funcs_cp.h"
#include "foundation/text/ex_funcs_num.h"

namespace qelt {

Variant Variant::OfKind(Kind k, int64_t v) noexcept {
  Variant r;
  r.kind_ = k;
  switch (k) {
    // Narrowing first and widening back stores the value the small type would hold: 200 as Int8
    // becomes -56, and -1 as UInt8 becomes 255.
    case Kind::Int8: r.v_ = static_cast<int64_t>(static_cast<int8_t>(v)); break;
    case Kind::Int16: r.v_ = static_cast<int64_t>(static_cast<int16_t>(v)); break;
    case Kind::Int32: r.v_ = static_cast<int64_t>(static_cast<int32_t>(v)); break;
    case Kind::UInt8: r.v_ = static_cast<uint64_t>(static_cast<uint8_t>(v)); break;
    case Kind::UInt16: r.v_ = static_cast<uint64_t>(static_cast<uint16_t>(v)); break;
    case Kind::UInt32: r.v_ = static_cast<uint64_t>(static_cast<uint32_t>(v)); break;
    case Kind::UInt64: r.v_ = static_cast<uint64_t>(v); break;
    // Kinds without an integer width, such as Bool or Text, are stored as Int64 so that tag and
    // payload still agree.
    default:
      r.kind_ = Kind::Int64;
      r.v_ = v;
      break;
  }
  return r;
}

int64_t Variant::int_bits() const noexcept {
  if (const auto* i = std::get_if<int64_t>(&v_)) return *i;
  // Values above INT64_MAX keep their bit pattern, so 2^64-1 comes back as -1.
  if (const auto* u = std::get_if<uint64_t>(&v_)) return static_cast<int64_t>(*u);
  if (const auto* b = std::get_if<bool>(&v_)) return *b ? 1 : 0;
  return 0;
}

double Variant::float_value() const noexcept {
  if (const auto* d = std::get_if<double>(&v_)) return *d;
  return 0;
}

std::shared_ptr<TObject> Variant::object() const noexcept {
  if (const auto* o = std::get_if<std::shared_ptr<TObject>>(&v_)) return *o;
  return nullptr;
}

bool Variant::to_int(int64_t& out) const noexcept {
  switch (kind_) {
    case Kind::Empty:
    case Kind::Null:
      out = 0;
      return true;
    case Kind::Float: {
      const double d = std::get<double>(v_);
      // Converting a double outside the int64_t range is undefined, so the range is checked before
      // the cast. The upper bound is 2^63 itself and is refused; -2^63 fits and is accepted.
      if (!std::isfinite(d) || d >= 9.2233720368547758e18 || d < -9.2233720368547758e18) {
        return false;
      }
      out = static_cast<int64_t>(d);
      return true;
    }
    case Kind::Text:
      return standard_to_int(std::get<ByteString>(v_).view(), INT64_MIN, INT64_MAX, out);
    case Kind::Wide: {
      const ByteString t = unicode_to_ansi(std::get<WideString>(v_), false);
      return standard_to_int(t.view(), INT64_MIN, INT64_MAX, out);
    }
    case Kind::Object:
      return false;
    default:
      out = int_bits();
      return true;
  }
}

ByteString Variant::to_text() const {
  switch (kind_) {
    case Kind::Empty:
    case Kind::Null:
    case Kind::Object:
      return ByteString();
    case Kind::Bool:
      return ByteString(std::get<bool>(v_) ? "True" : "False");
    case Kind::Float:
      return consts_to_text({std::get<double>(v_)});
    case Kind::Text:
      return std::get<ByteString>(v_);
    case Kind::Wide:
      return unicode_to_ansi(std::get<WideString>(v_), false);
    case Kind::UInt8:
    case Kind::UInt16:
    case Kind::UInt32:
    case Kind::UInt64:
      // Unsigned kinds need the uint64_t member; std::get with the signed type would throw here.
      return ByteString(std::to_string(std::get<uint64_t>(v_)));
    default:
      return int_to_text_fast(std::get<int64_t>(v_));
  }
}

}  // namespace qelt

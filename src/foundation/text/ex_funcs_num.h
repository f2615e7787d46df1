// Small value routines: choices, bounds, integer lists, number text, byte swaps, random
// values, pointer arithmetic, safe release and atomic exchange. None of them raises.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "foundation/bytes/byte_string.h"

namespace qelt {

// Choices, bounds and membership.
inline ByteString iif_text(bool cond, const ByteString& a, const ByteString& b) {
  return cond ? a : b;
}
inline int64_t iif_int(bool cond, int64_t a, int64_t b) noexcept { return cond ? a : b; }
inline int32_t min_int(int32_t a, int32_t b) noexcept { return a < b ? a : b; }
inline int32_t max_int(int32_t a, int32_t b) noexcept { return a > b ? a : b; }
inline int64_t min_int64(int64_t a, int64_t b) noexcept { return a < b ? a : b; }
inline int64_t max_int64(int64_t a, int64_t b) noexcept { return a > b ? a : b; }
// v between the bounds inclusive; the bounds may come in either order.
inline bool in_range(int64_t v, int64_t bound1, int64_t bound2) noexcept {
  return bound1 <= bound2 ? (v >= bound1 && v <= bound2) : (v >= bound2 && v <= bound1);
}
// Brings v into the bounds (either order), stores it back and returns it.
int32_t clamp_int(int32_t& v, int32_t bound1, int32_t bound2) noexcept;
// v becomes v - n (wrapping, never undefined) and is returned.
int32_t dec_int(int32_t& v, int32_t n) noexcept;
inline bool int_eq(int32_t a, int32_t b) noexcept { return a == b; }
inline bool int_eq2(int32_t a, int32_t b, int32_t c) noexcept { return a == b || a == c; }
inline bool int_eq3(int32_t a, int32_t b, int32_t c, int32_t d) noexcept {
  return a == b || a == c || a == d;
}
inline bool int64_eq2(int64_t a, int64_t b, int64_t c) noexcept { return a == b || a == c; }
bool int_in_array(int32_t v, std::span<const int32_t> list) noexcept;
bool int_in_list(int32_t v, std::span<const int32_t> list) noexcept;
// The lowest n bits set: 1 for n <= 1, all 32 bits for n >= 32.
uint32_t low_bits_mask(int32_t n) noexcept;

// Number text. Both ignore the process locale: '-' and ASCII digits only.
ByteString int_to_text_fast(int64_t v);
// Decimal (or '$'/'x'/'0x' hexadecimal) text to a value; 0 when it is not a number.
int64_t text_to_int_fast(std::string_view text) noexcept;
// The general conversion behind it: leading blanks, optional sign, then decimal digits or
// a hex number introduced by '$', 'x', 'X', '0x' or '0X'. False (out untouched) for
// anything else, no digits, or a value outside [lo, hi].
bool standard_to_int(std::string_view s, int64_t lo, int64_t hi, int64_t& out) noexcept;

// Byte order.
inline uint64_t bswap64(uint64_t v) noexcept { return __builtin_bswap64(v); }
inline uint32_t bswap32(uint32_t v) noexcept { return __builtin_bswap32(v); }
inline uint32_t bswap32_in(uint32_t v) noexcept { return __builtin_bswap32(v); }
inline uint16_t bswap16(uint16_t v) noexcept { return __builtin_bswap16(v); }
inline uint16_t bswap16_in(uint16_t v) noexcept { return __builtin_bswap16(v); }

// Random values. They become nonces, session ids and temporary names, so they come from
// the kernel's cryptographic source (buffered per thread), uniform over the whole range.
// An integer between a and b inclusive, the bounds in either order.
int32_t rand_int(int32_t a, int32_t b) noexcept;
// n decimal digits, the first never '0'; empty for n <= 0.
ByteString rand_digits(int32_t n);
// n lower-case hex digits, the first never '0'; empty for n <= 0.
ByteString rand_hex_text(int32_t n);
// n bytes from the same source (the primitive behind the routines above).
void rand_bytes(void* buf, size_t n) noexcept;

// Pointers and objects.
inline void* ptr_add(void* p, int64_t offset) noexcept {
  return p ? static_cast<void*>(static_cast<char*>(p) + offset) : nullptr;
}
inline const void* ptr_add(const void* p, int64_t offset) noexcept {
  return p ? static_cast<const void*>(static_cast<const char*>(p) + offset) : nullptr;
}
inline void* ptr_inc(void* p, int64_t offset) noexcept { return ptr_add(p, offset); }
inline const void* ptr_inc(const void* p, int64_t offset) noexcept { return ptr_add(p, offset); }
// Small numbers (|value| <= 100) stored in a reference slot are not objects.
inline bool ptr_valid(const void* p) noexcept {
  auto v = reinterpret_cast<intptr_t>(p);
  return v > 100 || v < -100;
}

// Empties the variable first, then frees the object; an error the object's destructor
// raises is dropped. The caller never sees it and the variable always ends empty.
template <class T>
void free_and_nil_safe(std::unique_ptr<T>& var) noexcept {
  T* obj = var.release();
  if (!obj) return;
  try {
    delete obj;  // storage is freed even when the destructor throws
  } catch (...) {
  }
  var.reset();
}

// Atomic exchange: stores nv and returns the old value in one step.
inline int32_t atomic_swap(std::atomic<int32_t>& var, int32_t nv) noexcept {
  return var.exchange(nv, std::memory_order_acq_rel);
}

}  // namespace qelt

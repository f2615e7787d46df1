// Little- and big-endian loads and stores over byte spans. Every record that crosses a
// wire or a file goes through these (never a cast of a packed struct over bytes), so the
// byte order is written down at each use and the size is checked before any access.
//
// The span plus offset form checks that the value fits; a value that does not is a fault
// of the caller (the bounded reader checks outside input before it gets here), reported
// by std::out_of_range rather than by reading past the end.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace qelt {

using ByteSpan = std::span<const uint8_t>;
using MutableByteSpan = std::span<uint8_t>;

// The bytes of a text, for the helpers below.
inline ByteSpan as_bytes(std::string_view s) noexcept {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline MutableByteSpan as_writable_bytes(std::string& s) noexcept {
  return {reinterpret_cast<uint8_t*>(s.data()), s.size()};
}

namespace detail {

inline void check_fits(size_t size, size_t off, size_t n) {
  if (off > size || size - off < n) throw std::out_of_range("byte_order: access past the end");
}

// The value with its bytes in the other order (a byte is its own).
template <class T>
constexpr T byte_swapped(T v) noexcept {
  using U = std::make_unsigned_t<T>;
  const auto u = static_cast<U>(v);
  if constexpr (sizeof(T) == 1) {
    return v;
  } else if constexpr (sizeof(T) == 2) {
    return static_cast<T>(__builtin_bswap16(u));
  } else if constexpr (sizeof(T) == 4) {
    return static_cast<T>(__builtin_bswap32(u));
  } else {
    static_assert(sizeof(T) == 8, "integers of 1, 2, 4 or 8 bytes");
    return static_cast<T>(__builtin_bswap64(u));
  }
}

// Outside constant evaluation each is one unaligned move (and a swap where the order is
// not the machine's): not every compiler merges the byte loop into one.
template <class T>
constexpr T load_le_raw(const uint8_t* p) noexcept {
  if (!std::is_constant_evaluated()) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return std::endian::native == std::endian::little ? v : byte_swapped(v);
  }
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
  return v;
}

template <class T>
constexpr T load_be_raw(const uint8_t* p) noexcept {
  if (!std::is_constant_evaluated()) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return std::endian::native == std::endian::big ? v : byte_swapped(v);
  }
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | p[i]);
  return v;
}

template <class T>
constexpr void store_le_raw(uint8_t* p, T v) noexcept {
  if (!std::is_constant_evaluated()) {
    if constexpr (std::endian::native != std::endian::little) v = byte_swapped(v);
    std::memcpy(p, &v, sizeof v);
    return;
  }
  for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

template <class T>
constexpr void store_be_raw(uint8_t* p, T v) noexcept {
  if (!std::is_constant_evaluated()) {
    if constexpr (std::endian::native != std::endian::big) v = byte_swapped(v);
    std::memcpy(p, &v, sizeof v);
    return;
  }
  for (size_t i = 0; i < sizeof(T); ++i) p[sizeof(T) - 1 - i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace detail

// Loads: the value of sizeof(T) bytes at `off`.
template <class T>
T load_le(ByteSpan b, size_t off = 0) {
  detail::check_fits(b.size(), off, sizeof(T));
  return detail::load_le_raw<T>(b.data() + off);
}
template <class T>
T load_be(ByteSpan b, size_t off = 0) {
  detail::check_fits(b.size(), off, sizeof(T));
  return detail::load_be_raw<T>(b.data() + off);
}

inline uint16_t load_le16(ByteSpan b, size_t off = 0) { return load_le<uint16_t>(b, off); }
inline uint32_t load_le32(ByteSpan b, size_t off = 0) { return load_le<uint32_t>(b, off); }
inline uint64_t load_le64(ByteSpan b, size_t off = 0) { return load_le<uint64_t>(b, off); }
inline uint16_t load_be16(ByteSpan b, size_t off = 0) { return load_be<uint16_t>(b, off); }
inline uint32_t load_be32(ByteSpan b, size_t off = 0) { return load_be<uint32_t>(b, off); }
inline uint64_t load_be64(ByteSpan b, size_t off = 0) { return load_be<uint64_t>(b, off); }

// Stores: writes sizeof(T) bytes at `off`.
template <class T>
void store_le(MutableByteSpan b, size_t off, T v) {
  detail::check_fits(b.size(), off, sizeof(T));
  detail::store_le_raw<T>(b.data() + off, v);
}
template <class T>
void store_be(MutableByteSpan b, size_t off, T v) {
  detail::check_fits(b.size(), off, sizeof(T));
  detail::store_be_raw<T>(b.data() + off, v);
}

inline void store_le16(MutableByteSpan b, size_t off, uint16_t v) { store_le<uint16_t>(b, off, v); }
inline void store_le32(MutableByteSpan b, size_t off, uint32_t v) { store_le<uint32_t>(b, off, v); }
inline void store_le64(MutableByteSpan b, size_t off, uint64_t v) { store_le<uint64_t>(b, off, v); }
inline void store_be16(MutableByteSpan b, size_t off, uint16_t v) { store_be<uint16_t>(b, off, v); }
inline void store_be32(MutableByteSpan b, size_t off, uint32_t v) { store_be<uint32_t>(b, off, v); }
inline void store_be64(MutableByteSpan b, size_t off, uint64_t v) { store_be<uint64_t>(b, off, v); }

// Unchecked forms over a raw pointer, for the inner loops of codecs whose bounds the loop
// itself has proven; each is one unaligned move. Everything else uses the checked forms.
inline uint16_t load_le16_unchecked(const uint8_t* p) noexcept { return detail::load_le_raw<uint16_t>(p); }
inline uint32_t load_le32_unchecked(const uint8_t* p) noexcept { return detail::load_le_raw<uint32_t>(p); }
inline uint64_t load_le64_unchecked(const uint8_t* p) noexcept { return detail::load_le_raw<uint64_t>(p); }
inline void store_le16_unchecked(uint8_t* p, uint16_t v) noexcept { detail::store_le_raw<uint16_t>(p, v); }
inline void store_le32_unchecked(uint8_t* p, uint32_t v) noexcept { detail::store_le_raw<uint32_t>(p, v); }
inline void store_le64_unchecked(uint8_t* p, uint64_t v) noexcept { detail::store_le_raw<uint64_t>(p, v); }

}  // namespace qelt

// Reading and writing records of outside bytes.
//
// BoundedReader walks a byte span front to back and refuses every read that would pass
// its end. A refused read fails the reader for good (sticky), so a parser may read a
// whole record and check ok() once at the end; after a failure every read returns false
// and yields zeros, and the position stays where the first failure found it.
//
// ByteWriter appends fixed-width values to a std::string in a stated byte order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/bytes/byte_order.h"

namespace qelt {

class BoundedReader {
 public:
  explicit BoundedReader(ByteSpan data) noexcept : data_(data) {}
  explicit BoundedReader(std::string_view data) noexcept : data_(as_bytes(data)) {}

  bool ok() const noexcept { return ok_; }
  size_t pos() const noexcept { return pos_; }
  size_t size() const noexcept { return data_.size(); }
  size_t remaining() const noexcept { return data_.size() - pos_; }
  // Everything not read yet.
  ByteSpan rest() const noexcept { return data_.subspan(pos_); }

  bool u8(uint8_t& v) noexcept { return get_le(v); }
  bool u16le(uint16_t& v) noexcept { return get_le(v); }
  bool u32le(uint32_t& v) noexcept { return get_le(v); }
  bool u64le(uint64_t& v) noexcept { return get_le(v); }
  bool u16be(uint16_t& v) noexcept { return get_be(v); }
  bool u32be(uint32_t& v) noexcept { return get_be(v); }
  bool u64be(uint64_t& v) noexcept { return get_be(v); }

  // The next n bytes as a view into the data (empty on failure).
  bool bytes(size_t n, ByteSpan& out) noexcept {
    if (!take(n)) {
      out = {};
      return false;
    }
    out = data_.subspan(pos_ - n, n);
    return true;
  }
  bool text(size_t n, std::string_view& out) noexcept {
    ByteSpan b;
    bool r = bytes(n, b);
    out = std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
    return r;
  }
  // Copies the next n bytes to dst.
  bool copy(void* dst, size_t n) noexcept {
    ByteSpan b;
    if (!bytes(n, b)) return false;
    for (size_t i = 0; i < n; ++i) static_cast<uint8_t*>(dst)[i] = b[i];
    return true;
  }
  bool skip(size_t n) noexcept { return take(n); }
  // Moves to an absolute position inside the data (the end included).
  bool seek(size_t pos) noexcept {
    if (!ok_ || pos > data_.size()) return fail();
    pos_ = pos;
    return true;
  }
  // Marks the record bad from the caller's own checks (a wrong magic, a bad length).
  bool fail() noexcept {
    ok_ = false;
    return false;
  }

 private:
  bool take(size_t n) noexcept {
    if (!ok_ || n > remaining()) return fail();
    pos_ += n;
    return true;
  }
  template <class T>
  bool get_le(T& v) noexcept {
    if (!take(sizeof(T))) {
      v = 0;
      return false;
    }
    v = detail::load_le_raw<T>(data_.data() + pos_ - sizeof(T));
    return true;
  }
  template <class T>
  bool get_be(T& v) noexcept {
    if (!take(sizeof(T))) {
      v = 0;
      return false;
    }
    v = detail::load_be_raw<T>(data_.data() + pos_ - sizeof(T));
    return true;
  }

  ByteSpan data_;
  size_t pos_ = 0;
  bool ok_ = true;
};

class ByteWriter {
 public:
  explicit ByteWriter(std::string& out) noexcept : out_(out) {}

  ByteWriter& u8(uint8_t v) { return put_le(v); }
  ByteWriter& u16le(uint16_t v) { return put_le(v); }
  ByteWriter& u32le(uint32_t v) { return put_le(v); }
  ByteWriter& u64le(uint64_t v) { return put_le(v); }
  ByteWriter& u16be(uint16_t v) { return put_be(v); }
  ByteWriter& u32be(uint32_t v) { return put_be(v); }
  ByteWriter& u64be(uint64_t v) { return put_be(v); }
  ByteWriter& bytes(ByteSpan b) {
    out_.append(reinterpret_cast<const char*>(b.data()), b.size());
    return *this;
  }
  ByteWriter& text(std::string_view s) {
    out_.append(s);
    return *this;
  }
  size_t size() const noexcept { return out_.size(); }

 private:
  template <class T>
  ByteWriter& put_le(T v) {
    uint8_t b[sizeof(T)];
    detail::store_le_raw<T>(b, v);
    out_.append(reinterpret_cast<const char*>(b), sizeof(T));
    return *this;
  }
  template <class T>
  ByteWriter& put_be(T v) {
    uint8_t b[sizeof(T)];
    detail::store_be_raw<T>(b, v);
    out_.append(reinterpret_cast<const char*>(b), sizeof(T));
    return *this;
  }

  std::string& out_;
};

}  // namespace qelt

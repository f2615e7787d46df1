// The client's text type: bytes plus a 16-bit code-page tag.
#pragma once

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace qelt {

inline constexpr uint16_t CP_GBK = 936;
inline constexpr uint16_t CP_UTF8 = 65001;

namespace detail {
inline std::atomic<uint16_t> g_default_code_page{CP_GBK};
}

// The process default code page for new byte strings (936 unless start-up says otherwise).
inline uint16_t default_code_page() noexcept {
  return detail::g_default_code_page.load(std::memory_order_relaxed);
}
inline void set_default_code_page(uint16_t cp) noexcept {
  detail::g_default_code_page.store(cp, std::memory_order_relaxed);
}

// A byte string owns its bytes (std::string keeps the trailing NUL, embedded NULs are
// allowed) and carries the code page its bytes are in. The text routines count lengths
// in signed 32 bits: len() is the figure they use, size() the std one.
class ByteString {
 public:
  ByteString() noexcept : cp_(default_code_page()) {}
  ByteString(const char* s)  // NOLINT: literals convert implicitly; nullptr is empty
      : s_(s ? s : ""), cp_(default_code_page()) {}
  ByteString(std::string s) noexcept  // NOLINT: implicit, cheap
      : s_(std::move(s)), cp_(default_code_page()) {}
  ByteString(std::string s, uint16_t cp) noexcept : s_(std::move(s)), cp_(cp) {}
  ByteString(std::string_view s)  // NOLINT: implicit
      : s_(s), cp_(default_code_page()) {}
  ByteString(std::string_view s, uint16_t cp) : s_(s), cp_(cp) {}
  ByteString(const void* p, size_t n, uint16_t cp = default_code_page())
      : s_(p ? std::string(static_cast<const char*>(p), n) : std::string()), cp_(cp) {}

  const char* data() const noexcept { return s_.data(); }
  char* data() noexcept { return s_.data(); }
  const char* c_str() const noexcept { return s_.c_str(); }
  const unsigned char* bytes() const noexcept {
    return reinterpret_cast<const unsigned char*>(s_.data());
  }
  size_t size() const noexcept { return s_.size(); }
  int32_t len() const noexcept { return static_cast<int32_t>(s_.size()); }
  bool empty() const noexcept { return s_.empty(); }

  const std::string& str() const& noexcept { return s_; }
  std::string& str() & noexcept { return s_; }
  std::string&& str() && noexcept { return std::move(s_); }
  std::string_view view() const noexcept { return s_; }
  operator std::string_view() const noexcept { return s_; }  // NOLINT

  // The tag; an empty string reads as 936 whatever it was given.
  uint16_t code_page() const noexcept { return s_.empty() ? CP_GBK : cp_; }
  void set_code_page(uint16_t cp) noexcept { cp_ = cp; }

  char operator[](size_t i) const noexcept { return s_[i]; }
  char& operator[](size_t i) noexcept { return s_[i]; }
  // The byte at 1-based position p, as the text routines count positions.
  unsigned char at1(int32_t p) const noexcept { return static_cast<unsigned char>(s_[p - 1]); }

  void clear() noexcept { s_.clear(); }
  void reserve(size_t n) { s_.reserve(n); }
  void resize(size_t n) { s_.resize(n); }
  ByteString& append(std::string_view v) {
    s_.append(v);
    return *this;
  }
  ByteString& append(const void* p, size_t n) {
    s_.append(static_cast<const char*>(p), n);
    return *this;
  }
  ByteString& operator+=(std::string_view v) { return append(v); }
  ByteString& operator+=(char c) {
    s_.push_back(c);
    return *this;
  }

  // Equality and order compare bytes only; the tag is not part of the value.
  friend bool operator==(const ByteString& a, const ByteString& b) noexcept { return a.s_ == b.s_; }
  friend bool operator==(const ByteString& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const ByteString& a, const std::string& b) noexcept { return a.s_ == b; }
  friend bool operator==(const ByteString& a, const char* b) noexcept {
    return a.view() == std::string_view(b ? b : "");
  }
  friend std::strong_ordering operator<=>(const ByteString& a, const ByteString& b) noexcept {
    return a.s_ <=> b.s_;
  }
  friend ByteString operator+(const ByteString& a, std::string_view b) {
    std::string r;
    r.reserve(a.size() + b.size());
    r.append(a.s_).append(b);
    return ByteString(std::move(r));
  }
  friend ByteString operator+(std::string_view a, const ByteString& b) {
    std::string r;
    r.reserve(a.size() + b.size());
    r.append(a).append(b.s_);
    return ByteString(std::move(r));
  }
  friend ByteString operator+(const ByteString& a, const ByteString& b) { return a + b.view(); }
  friend ByteString operator+(const ByteString& a, const char* b) {
    return a + std::string_view(b ? b : "");
  }

 private:
  std::string s_;
  uint16_t cp_;
};

// UTF-16 text as the platform hands it over (dialogs, the locale-aware comparison).
using WideString = std::u16string;

}  // namespace qelt

template <>
struct std::hash<qelt::ByteString> {
  size_t operator()(const qelt::ByteString& s) const noexcept {
    return std::hash<std::string_view>{}(s.view());
  }
};

#include "foundation/text/ex_funcs_text.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string>


#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qelt {

namespace {

constexpr std::array<unsigned char, 256> make_fold_table() {
  std::array<unsigned char, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = fold_byte(static_cast<unsigned char>(i));
  return t;
}
constexpr std::array<unsigned char, 256> kFold = make_fold_table();

inline const uint8_t* u8(const char* p) noexcept { return reinterpret_cast<const uint8_t*>(p); }

inline int32_t len32(std::string_view s) noexcept {
  return static_cast<int32_t>(std::min<size_t>(s.size(), std::numeric_limits<int32_t>::max()));
}

// Case-folded equality of n bytes; eight bytes at a time while they are plainly equal.
bool fold_eq(const uint8_t* a, const uint8_t* b, size_t n) noexcept {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x == y) continue;
    for (size_t k = i; k < i + 8; ++k)
      if (kFold[a[k]] != kFold[b[k]]) return false;
  }
  for (; i < n; ++i)
    if (kFold[a[i]] != kFold[b[i]]) return false;
  return true;
}

template <bool Fold>
inline bool bytes_eq(const uint8_t* a, const uint8_t* b, size_t n) noexcept {
  if constexpr (Fold) {
    return fold_eq(a, b, n);
  } else {
    return std::memcmp(a, b, n) == 0;
  }
}

// How one needle byte is matched in bulk: (byte | or_mask) == value. For a letter under
// folding the mask is 0x20 and the value the lower case: exactly the two cases pass.
struct ByteKey {
  uint8_t or_mask;
  uint8_t value;
};

template <bool Fold>
inline ByteKey key_of(uint8_t c) noexcept {
  if (Fold && kFold[c] != c) return {0x20, kFold[c]};
  if (Fold && c >= 'a' && c <= 'z') return {0x20, c};
  return {0, c};
}

template <bool Fold>
inline bool key_match(ByteKey k, uint8_t c) noexcept {
  return static_cast<uint8_t>(c | k.or_mask) == k.value;
}

// The 0-based offset of the first occurrence of nd[0..nn) in hs[from..hn), or -1.
// Candidates are filtered sixteen at a time on the needle's first and last bytes, then
// checked in full.
template <bool Fold>
ptrdiff_t find_bytes(const uint8_t* hs, size_t hn, size_t from, const uint8_t* nd,
                     size_t nn) noexcept {
  if (nn == 0 || hn < nn || from > hn - nn) return -1;
  const size_t last_start = hn - nn;  // highest candidate offset
  const ByteKey first = key_of<Fold>(nd[0]);
  const ByteKey last = key_of<Fold>(nd[nn - 1]);
  size_t i = from;
#if defined(__SSE2__)
  const __m128i f_or = _mm_set1_epi8(static_cast<char>(first.or_mask));
  const __m128i f_val = _mm_set1_epi8(static_cast<char>(first.value));
  const __m128i l_or = _mm_set1_epi8(static_cast<char>(last.or_mask));
  const __m128i l_val = _mm_set1_epi8(static_cast<char>(last.value));
  while (i + 16 <= last_start + 1) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hs + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hs + i + nn - 1));
    __m128i ma = _mm_cmpeq_epi8(_mm_or_si128(a, f_or), f_val);
    __m128i mb = _mm_cmpeq_epi8(_mm_or_si128(b, l_or), l_val);
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(ma, mb)));
    while (mask) {
      unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
      size_t at = i + bit;
      if (nn <= 2 || bytes_eq<Fold>(hs + at + 1, nd + 1, nn - 2)) return static_cast<ptrdiff_t>(at);
      mask &= mask - 1;
    }
    i += 16;
  }
#endif
  for (; i <= last_start; ++i) {
    if (!key_match<Fold>(first, hs[i]) || !key_match<Fold>(last, hs[i + nn - 1])) continue;
    if (nn <= 2 || bytes_eq<Fold>(hs + i + 1, nd + 1, nn - 2)) return static_cast<ptrdiff_t>(i);
  }
  return -1;
}

inline ptrdiff_t find_folded(std::string_view text, size_t from, std::string_view needle) noexcept {
  return find_bytes<true>(u8(text.data()), text.size(), from, u8(needle.data()), needle.size());
}
inline ptrdiff_t find_exact(std::string_view text, size_t from, std::string_view needle) noexcept {
  return find_bytes<false>(u8(text.data()), text.size(), from, u8(needle.data()), needle.size());
}

}  // namespace

TByteSet byte_set(std::string_view chars) noexcept {
  TByteSet s;
  for (unsigned char c : chars) s.set(c);
  return s;
}

// ---- Search ----

int32_t pos_text_from(std::string_view needle, std::string_view text, int32_t start) noexcept {
  if (needle.empty() || text.empty() || text.size() < needle.size()) return 0;
  size_t from = start < 1 ? 0 : static_cast<size_t>(start) - 1;
  ptrdiff_t r = find_folded(text, from, needle);
  return r < 0 ? 0 : static_cast<int32_t>(r + 1);
}

int32_t pos_text(std::string_view needle, std::string_view text) noexcept {
  return pos_text_from(needle, text, 1);
}

int32_t find_text(std::string_view needle, std::string_view text) noexcept {
  return pos_text_from(needle, text, 1);
}

int32_t last_pos(std::string_view needle, std::string_view text) noexcept {
  if (needle.empty()) return 0;
  size_t r = text.rfind(needle);
  return r == std::string_view::npos ? 0 : static_cast<int32_t>(r + 1);
}

int32_t last_delimiter(const TByteSet& set, std::string_view text) noexcept {
  for (size_t i = text.size(); i > 0; --i)
    if (set.test(static_cast<unsigned char>(text[i - 1]))) return static_cast<int32_t>(i);
  return 0;
}

bool text_has_any(std::span<const ByteString> needles, std::string_view text) noexcept {
  return std::any_of(needles.begin(), needles.end(),
                     [&](const ByteString& n) { return pos_text(n, text) > 0; });
}

bool text_has_any(std::initializer_list<std::string_view> needles, std::string_view text) noexcept {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return pos_text(n, text) > 0; });
}

int32_t wildcard_pos(std::string_view pattern, std::string_view text) noexcept {
  size_t star = pattern.find('*');
  if (star == std::string_view::npos) return pos_text(pattern, text);
  if (star == 0) {
    int32_t p = pos_text(pattern.substr(1), text);
    return p > 0 ? p + 1 : 0;
  }
  if (star == pattern.size() - 1) return pos_text(pattern.substr(0, star), text);
  std::string_view head = pattern.substr(0, star);
  std::string_view tail = pattern.substr(star + 1);
  int32_t ph = pos_text(head, text);
  int32_t pt = pos_text(tail, text);
  if (ph > 0 && pt > 0 && static_cast<int64_t>(pt) >= static_cast<int64_t>(ph) + len32(head))
    return ph;
  return -1;
}

int32_t mem_pos(std::span<const uint8_t> pattern, const void* buf, int32_t len,
                int32_t start) noexcept {
  if (pattern.empty() || len <= 0 || !buf || start < 0 || start >= len ||
      static_cast<int64_t>(start) + static_cast<int64_t>(pattern.size()) > len)
    return -1;
  ptrdiff_t r = find_bytes<false>(static_cast<const uint8_t*>(buf), static_cast<size_t>(len),
                                  static_cast<size_t>(start), pattern.data(), pattern.size());
  return static_cast<int32_t>(r);
}

int32_t count_char(char c, std::string_view text) noexcept {
  return static_cast<int32_t>(std::count(text.begin(), text.end(), c));
}

// ---- Comparison ----

bool same_text(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && fold_eq(u8(a.data()), u8(b.data()), a.size());
}

bool text_eq2(std::string_view s, std::string_view a, std::string_view b) noexcept {
  return same_text(s, a) || same_text(s, b);
}

bool text_eq3(std::string_view s, std::string_view a, std::string_view b,
              std::string_view c) noexcept {
  return same_text(s, a) || same_text(s, b) || same_text(s, c);
}

bool text_in_array(std::string_view s, std::span<const ByteString> list) noexcept {
  return std::any_of(list.begin(), list.end(), [&](const ByteString& e) { return same_text(s, e); });
}

bool text_in_array(std::string_view s, std::initializer_list<std::string_view> list) noexcept {
  return std::any_of(list.begin(), list.end(), [&](std::string_view e) { return same_text(s, e); });
}

bool same_head(std::string_view a, std::string_view b, int32_t n) noexcept {
  if (n > 0 && a.size() >= static_cast<size_t>(n) && b.size() >= static_cast<size_t>(n))
    return fold_eq(u8(a.data()), u8(b.data()), static_cast<size_t>(n));
  return same_text(a, b);
}

bool same_head2(std::string_view s, std::string_view a, std::string_view b, int32_t n) noexcept {
  return same_head(s, a, n) || same_head(s, b, n);
}

bool starts_text(std::string_view s, std::string_view prefix) noexcept {
  return same_head(s, prefix, len32(prefix));
}

bool starts_text2(std::string_view s, std::string_view p1, std::string_view p2) noexcept {
  return starts_text(s, p1) || starts_text(s, p2);
}

bool same_text_mem(const void* a, const void* b, int32_t n) noexcept {
  if (n <= 0) return true;
  if (!a || !b) return false;
  return fold_eq(static_cast<const uint8_t*>(a), static_cast<const uint8_t*>(b),
                 static_cast<size_t>(n));
}

bool same_text_buf(std::string_view s, const void* buf, int32_t n) noexcept {
  if (n < 0 || static_cast<size_t>(n) != s.size()) return false;
  return same_text_mem(s.data(), buf, n);
}

bool mem_same_bytes(const void* buf, std::span<const uint8_t> bytes) noexcept {
  if (bytes.empty()) return buf == nullptr;
  return same_text_mem(buf, bytes.data(), static_cast<int32_t>(bytes.size()));
}

// ---- Cutting and extracting ----

ByteString fetch_token(ByteString& source, std::string_view separator) {
  if (source.empty()) return ByteString();
  int32_t p = pos_text(separator, source);
  if (p > 0) {
    ByteString token(source.view().substr(0, static_cast<size_t>(p - 1)));
    source.str().erase(0, static_cast<size_t>(p - 1) + separator.size());
    return token;
  }
  ByteString token(source.view());
  source.clear();
  return token;
}

ByteString fetch_token_last(ByteString& source, std::string_view separator) {
  int32_t p = last_pos(separator, source);
  if (p > 0) {
    ByteString tail(source.view().substr(static_cast<size_t>(p - 1) + separator.size()));
    source.resize(static_cast<size_t>(p - 1));
    return tail;
  }
  ByteString tail(source.view());
  source.clear();
  return tail;
}

ByteString text_after(std::string_view s, std::string_view marker) {
  int32_t p = pos_text(marker, s);
  if (p <= 0) return ByteString();
  return ByteString(s.substr(static_cast<size_t>(p - 1) + marker.size()));
}

ByteString text_before(std::string_view s, std::string_view marker) {
  int32_t p = pos_text(marker, s);
  if (p <= 0) return ByteString(s);
  return ByteString(s.substr(0, static_cast<size_t>(p - 1)));
}

ByteString text_between(std::string_view s, std::string_view start_marker,
                        std::string_view end_marker, bool include_markers) {
  int64_t sp = 1;
  if (!start_marker.empty()) {
    sp = pos_text(start_marker, s);
    if (sp == 0) return ByteString();
  }
  int64_t ep = pos_text_from(end_marker, s, static_cast<int32_t>(sp + 1));
  if (ep == 0) ep = static_cast<int64_t>(s.size()) + 1;
  int64_t from, to;  // 0-based, half-open
  if (include_markers) {
    from = sp - 1;
    to = std::min<int64_t>(ep - 1 + static_cast<int64_t>(end_marker.size()),
                           static_cast<int64_t>(s.size()));
  } else {
    from = sp - 1 + static_cast<int64_t>(start_marker.size());
    to = ep - 1;
  }
  if (to <= from) return ByteString();
  return ByteString(s.substr(static_cast<size_t>(from), static_cast<size_t>(to - from)));
}

ByteString left_text(std::string_view s, int32_t n) {
  if (n <= 0) return ByteString();
  return ByteString(s.substr(0, static_cast<size_t>(n)));
}

ByteString right_text(std::string_view s, int32_t n) {
  if (n <= 0) return ByteString();
  if (static_cast<size_t>(n) >= s.size()) return ByteString(s);
  return ByteString(s.substr(s.size() - static_cast<size_t>(n)));
}

char first_char(std::string_view s) noexcept { return s.empty() ? '\0' : s.front(); }
char last_char(std::string_view s) noexcept { return s.empty() ? '\0' : s.back(); }

ByteString trim_text(const ByteString& s) {
  std::string_view v = s.view();
  size_t b = 0, e = v.size();
  while (b < e && static_cast<unsigned char>(v[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(v[e - 1]) <= 0x20) --e;
  if (b == 0 && e == v.size()) return s;
  return ByteString(v.substr(b, e - b));
}

ByteString trim_text2(const ByteString& s) { return trim_text(s); }

// ---- Replacing ----

ByteString replace_text(const ByteString& source, std::string_view old_text,
                        std::string_view new_text, bool case_sensitive) {
  std::string_view src = source.view();
  if (src.empty() || old_text.empty() || src.size() < old_text.size() ||
      same_text(old_text, new_text))
    return source;
  auto find = [&](size_t from) {
    return case_sensitive ? find_exact(src, from, old_text) : find_folded(src, from, old_text);
  };
  ptrdiff_t at = find(0);
  if (at < 0) return source;

  if (old_text.size() == new_text.size()) {
    // One copy, overwritten in place; every position is tried against the original, so
    // overlapping occurrences are all replaced.
    std::string out(src);
    for (; at >= 0; at = find(static_cast<size_t>(at) + 1))
      std::memcpy(out.data() + at, new_text.data(), new_text.size());
    return ByteString(std::move(out), source.code_page());
  }

  std::string out;
  // Room for a fair number of growing replacements without a second allocation.
  out.reserve(new_text.size() + 2 * src.size());
  size_t done = 0;
  for (; at >= 0; at = find(done)) {
    out.append(src.data() + done, static_cast<size_t>(at) - done);
    out.append(new_text);
    done = static_cast<size_t>(at) + old_text.size();
  }
  out.append(src.substr(done));
  return ByteString(std::move(out), source.code_page());
}

ByteString replace_chars(std::string_view source, const TByteSet& set, char c) {
  std::string out(source);
  for (char& b : out)
    if (set.test(static_cast<unsigned char>(b))) b = c;
  return ByteString(std::move(out));
}

ByteString replace_char(const ByteString& source, char old_char, char new_char) {
  if (old_char == new_char) return source;
  std::string out(source.view());
  for (size_t i = 0; i < out.size(); ++i) {
    if (static_cast<unsigned char>(out[i]) >= 0x80) {
      ++i;  // the trail byte of a double-byte character is never touched
    } else if (out[i] == old_char) {
      out[i] = new_char;
    }
  }
  return ByteString(std::move(out));
}

// ---- Joining ----

ByteString concat2(std::string_view a, std::string_view b) {
  std::string r;
  r.reserve(a.size() + b.size());
  r.append(a).append(b);
  return ByteString(std::move(r));
}

ByteString concat3(std::string_view a, std::string_view b, std::string_view c) {
  std::string r;
  r.reserve(a.size() + b.size() + c.size());
  r.append(a).append(b).append(c);
  return ByteString(std::move(r));
}

ByteString concat4(std::string_view a, std::string_view b, std::string_view c,
                   std::string_view d) {
  std::string r;
  r.reserve(a.size() + b.size() + c.size() + d.size());
  r.append(a).append(b).append(c).append(d);
  return ByteString(std::move(r));
}

ByteString concat5(std::string_view a, std::string_view b, std::string_view c,
                   std::string_view d, std::string_view e) {
  return concat3(a, b, concat3(c, d, e));
}

// ---- Byte arrays ----

TBytes text_to_bytes(std::string_view s) { return TBytes(s.begin(), s.end()); }

ByteString bytes_to_text(std::span<const uint8_t> bytes) {
  return ByteString(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

int32_t copy_to_bytes(std::string_view s, TBytes& out) {
  out.assign(s.begin(), s.end());
  return len32(s);
}

void bytes_to_buf(std::span<const uint8_t> bytes, void* dest) noexcept {
  if (!bytes.empty() && dest) std::memcpy(dest, bytes.data(), bytes.size());
}

}  // namespace qelt

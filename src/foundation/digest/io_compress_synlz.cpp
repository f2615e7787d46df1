#include "foundation/digest/io_compress_synlz.h"

#include "foundation/bytes/byte_order.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>

namespace qelt {

namespace {

constexpr int kSlots = 4096;
constexpr int32_t kEmpty = -1;

inline uint64_t load64_raw(const uint8_t* p) noexcept {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline uint32_t hash_word(uint32_t v) noexcept { return (v ^ (v >> 12)) & 0xFFF; }
// The hash depends on the first three bytes only, so it may be taken where just three exist.
inline uint32_t hash3(const uint8_t* p) noexcept {
  return hash_word(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                   (static_cast<uint32_t>(p[2]) << 16));
}

uint8_t* write_head(uint8_t* d, uint32_t n) noexcept {
  if (n < 32768) {
    store_le16_unchecked(d, n);
    return d + 2;
  }
  store_le16_unchecked(d, (n & 0x7FFF) | 0x8000);
  store_le16_unchecked(d + 2, n >> 15);
  return d + 4;
}

// Position table whose slots are all emptied at the start of each call.
struct ClearedTable {
  int32_t pos[kSlots];
  uint32_t word[kSlots];
  ClearedTable() noexcept { std::fill(std::begin(pos), std::end(pos), kEmpty); }
  int32_t get(uint32_t h) const noexcept { return pos[h]; }
  void set(uint32_t h, int32_t p) noexcept { pos[h] = p; }
};

// Position table kept per thread; a slot is live only when its mark equals the current
// generation, so a call costs no clearing except once every 255 calls.
struct GenerationTable {
  int32_t pos[kSlots];
  uint32_t word[kSlots];
  uint8_t mark[kSlots] = {};
  uint8_t gen = 0;
  void begin() noexcept {
    if (++gen == 0) {
      std::fill(std::begin(mark), std::end(mark), uint8_t{0});
      gen = 1;
    }
  }
  int32_t get(uint32_t h) const noexcept { return mark[h] == gen ? pos[h] : kEmpty; }
  void set(uint32_t h, int32_t p) noexcept {
    pos[h] = p;
    mark[h] = gen;
  }
};

template <class Table>
int32_t compress_with(const uint8_t* s, uint32_t n, uint8_t* d0, Table& tab) noexcept {
  uint8_t* d = write_head(d0, n);
  if (n == 0) return static_cast<int32_t>(d - d0);

  uint8_t* ctrl_at = d;
  d += 4;
  uint32_t ctrl = 0;
  uint32_t bit = 1;
  auto next_bit = [&]() noexcept {
    bit <<= 1;
    if (bit == 0) {
      store_le32_unchecked(ctrl_at, ctrl);
      ctrl_at = d;
      d += 4;
      ctrl = 0;
      bit = 1;
    }
  };

  const int64_t end = n;
  int64_t p = 0;
  while (p <= end - 11) {
    uint32_t v = load_le32_unchecked(s + p);
    uint32_t h = hash_word(v);
    int32_t o = tab.get(h);
    tab.set(h, static_cast<int32_t>(p));
    bool match = false;
    if (o != kEmpty) {
      uint32_t c = tab.word[h];
      match = ((c ^ v) & 0xFFFFFF) == 0 && p - o >= 3;
    }
    tab.word[h] = v;
    if (match) {
      ctrl |= bit;
      int64_t t = 1;
      const int64_t tmax = std::min<int64_t>(end - p - 3, 271);
      const uint8_t* a = s + p + 2;
      const uint8_t* b = s + o + 2;
      bool differ = false;
      while (t + 8 <= tmax) {
        uint64_t x = load64_raw(a + t) ^ load64_raw(b + t);
        if (x) {
          // The first differing byte ends the match; it lies below tmax here.
          t += (std::endian::native == std::endian::little ? std::countr_zero(x)
                                                            : std::countl_zero(x)) / 8;
          differ = true;
          break;
        }
        t += 8;
      }
      if (!differ) {
        while (t < tmax && a[t] == b[t]) ++t;
      }
      if (t <= 15) {
        store_le16_unchecked(d, static_cast<uint32_t>(h << 4) + static_cast<uint32_t>(t));
        d += 2;
      } else {
        store_le16_unchecked(d, h << 4);
        d[2] = static_cast<uint8_t>(t - 16);
        d += 3;
      }
      p += t + 2;
    } else {
      *d++ = s[p++];
    }
    next_bit();
  }
  while (p < end) {
    *d++ = s[p++];
    next_bit();
  }
  store_le32_unchecked(ctrl_at, ctrl);
  return static_cast<int32_t>(d - d0);
}

}  // namespace

int32_t synlz_compress_big(const void* src, uint32_t n, void* dst) {
  ClearedTable tab;
  return compress_with(static_cast<const uint8_t*>(src), n, static_cast<uint8_t*>(dst), tab);
}

int32_t synlz_compress_small(const void* src, uint32_t n, void* dst) {
  thread_local GenerationTable tab;
  tab.begin();
  return compress_with(static_cast<const uint8_t*>(src), n, static_cast<uint8_t*>(dst), tab);
}

int32_t synlz_compress(const void* src, uint32_t n, void* dst) {
  return n > 16383 ? synlz_compress_big(src, n, dst) : synlz_compress_small(src, n, dst);
}

int32_t synlz_decompressed_len(const void* src, int32_t src_len) noexcept {
  const auto* s = static_cast<const uint8_t*>(src);
  if (!s || src_len < 2) return -1;
  uint32_t w = load_le16_unchecked(s);
  if (!(w & 0x8000)) return static_cast<int32_t>(w);
  if (src_len < 4) return -1;
  return static_cast<int32_t>((w & 0x7FFF) | (static_cast<uint32_t>(load_le16_unchecked(s + 2)) << 15));
}

namespace {

// The decoder's position table, kept per thread so that a call does not clear 16 KB
// first (for a short stream that clearing costs more than the decoding). A slot holds
// base + position; what earlier calls left is below the current base and so reads as
// empty, exactly as a cleared slot would.
struct DecodeTable {
  uint32_t slot[kSlots] = {};
  uint32_t base = 1;
  uint32_t next_base = 1;
  // Starts a call for n output bytes.
  void begin(int32_t n) noexcept {
    if (next_base > UINT32_MAX - static_cast<uint32_t>(n) - 1) {
      std::fill(std::begin(slot), std::end(slot), 0u);
      next_base = 1;
    }
    base = next_base;
    next_base = base + static_cast<uint32_t>(n) + 1;
  }
  void set(uint32_t h, int32_t q) noexcept { slot[h] = base + static_cast<uint32_t>(q); }
  // The position in slot h, or kEmpty.
  int32_t get(uint32_t h) const noexcept {
    const uint32_t v = slot[h];
    return v < base ? kEmpty : static_cast<int32_t>(v - base);
  }
};

// Copies a match of len bytes from `from` to `to` (from < to), front to back, so that a
// source overlapping the destination repeats its pattern. `room` is how many bytes may be
// written from `to` on; short steps of 8 bytes may overshoot len within it.
inline void copy_match(uint8_t* to, const uint8_t* from, int32_t len, int32_t room) noexcept {
  const int32_t dist = static_cast<int32_t>(to - from);
  if (len <= 16 && dist >= 8 && room >= 16) {
    // Most matches are short: two fixed moves, no loop. The second reads only bytes the
    // first has written when the source overlaps.
    std::memcpy(to, from, 8);
    std::memcpy(to + 8, from + 8, 8);
  } else if (dist >= 8 && room >= len + 8) {
    // Each 8-byte step reads only bytes that are already out.
    for (int32_t k = 0; k < len; k += 8) std::memcpy(to + k, from + k, 8);
  } else if (dist >= len) {
    std::memcpy(to, from, static_cast<size_t>(len));
  } else {
    for (int32_t k = 0; k < len; ++k) to[k] = from[k];
  }
}

}  // namespace

int32_t synlz_decompress(const void* src, int32_t src_len, void* dst, int32_t dst_capacity) noexcept {
  const int32_t n = synlz_decompressed_len(src, src_len);
  if (n < 0) return -1;
  if (n == 0) return 0;
  if (!dst || n > dst_capacity) return -1;

  const auto* s = static_cast<const uint8_t*>(src);
  s += (load_le16_unchecked(s) & 0x8000) ? 4 : 2;
  const uint8_t* const s_end = static_cast<const uint8_t*>(src) + src_len;
  auto* d = static_cast<uint8_t*>(dst);
  thread_local DecodeTable tab;
  tab.begin(n);
  int32_t out = 0;
  int32_t last = -1;  // last position entered in the table

  // Reads one match item at s; false on damage. Enters the positions up to the match's
  // start (the table lags the output until then), then skips those inside it.
  auto match = [&](const uint8_t*& sp) noexcept -> bool {
    uint32_t w = load_le16_unchecked(sp);
    sp += 2;
    int32_t len;
    if ((w & 15) == 0) {
      len = *sp++ + 18;
    } else {
      len = static_cast<int32_t>(w & 15) + 2;
    }
    const int32_t o = tab.get(w >> 4);
    if (o == kEmpty || o >= out || len > n - out) return false;
    copy_match(d + out, d + o, len, n - out);
    for (int32_t q = last + 1; q <= out; ++q) tab.set(hash3(d + q), q);
    out += len;
    last = out - 1;
    return true;
  };

  while (s != s_end) {
    if (s_end - s < 4) return -1;
    uint32_t ctrl = load_le32_unchecked(s);
    s += 4;
    if (s == s_end) break;
    if (s_end - s > 32 * 3) {
      // The whole group's items (3 bytes at most each) lie inside the source: no source
      // checks, and literal runs move as blocks.
      int i = 0;
      while (i < 32) {
        if (!(ctrl & 1)) {
          int k = ctrl ? std::countr_zero(ctrl) : 32 - i;
          if (k > n - out) return -1;
          if (n - out >= 32 && s_end - s >= 32) {
            // A fixed-size move is cheaper than a call; the bytes past k are overwritten
            // by the items that follow.
            std::memcpy(d + out, s, 32);
          } else {
            std::memcpy(d + out, s, static_cast<size_t>(k));
          }
          s += k;
          out += k;
          i += k;
          ctrl = k < 32 ? ctrl >> k : 0;
          // One table entry per literal at most, so the table ends at out - 3 or stays.
          if (out < n) {
            // The fourth byte of the word is inside the buffer; the hash ignores it.
            while (last < out - 3) {
              ++last;
              tab.set(hash_word(load_le32_unchecked(d + last)), last);
            }
          } else {
            while (last < out - 3) {
              ++last;
              tab.set(hash3(d + last), last);
            }
          }
        } else {
          if (!match(s)) return -1;
          ++i;
          ctrl >>= 1;
        }
      }
      continue;
    }
    for (int i = 0; i < 32; ++i, ctrl >>= 1) {
      if (!(ctrl & 1)) {
        if (out >= n) return -1;
        d[out++] = *s++;
        if (last < out - 3) {
          ++last;
          tab.set(hash3(d + last), last);
        }
      } else {
        if (s_end - s < 2) return -1;
        if ((load_le16_unchecked(s) & 15) == 0 && s_end - s < 3) return -1;
        if (!match(s)) return -1;
      }
      if (s == s_end) break;
    }
  }
  return out == n ? n : -1;
}

}  // namespace qelt

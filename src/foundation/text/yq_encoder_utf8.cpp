#include "foundation/text/yq_encoder_utf8.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "foundation/text/cp936_table.h"
#include "foundation/text/ex_funcs_cp.h"

namespace qelt {

namespace {

constexpr uint32_t kReplacement = 0xFFFD;
constexpr uint32_t kFourByteBmpEnd = 39420;  // linear indexes below this are BMP
constexpr uint32_t kFourByteSuppBase = 189000;  // 90 30 81 30 is U+10000

// Encode table: for each BMP code point, its 936 bytes packed big-endian: a value below
// 0x100 is one byte, below 0x10000 two, otherwise four (a GB18030 sequence). 0 means none.
struct EncodeTable {
  uint32_t code[0x10000];
};

uint32_t four_bytes_of_index(uint32_t idx) noexcept {
  uint32_t b4 = idx % 10 + 0x30;
  idx /= 10;
  uint32_t b3 = idx % 126 + 0x81;
  idx /= 126;
  uint32_t b2 = idx % 10 + 0x30;
  uint32_t b1 = idx / 10 + 0x81;
  return b1 << 24 | b2 << 16 | b3 << 8 | b4;
}

const EncodeTable& encode_table() {
  static const std::unique_ptr<EncodeTable> table = [] {
    auto t = std::make_unique<EncodeTable>();
    std::memset(t->code, 0, sizeof t->code);
    for (size_t i = 0; i < cp936::kFourByteRangeCount; ++i) {
      const cp936::FourByteRange& r = cp936::kFourByteRanges[i];
      for (uint32_t k = 0; k < r.count; ++k) t->code[r.code_point + k] = four_bytes_of_index(r.index + k);
    }
    for (int lead = 0; lead < cp936::kDbcsLeads; ++lead)
      for (int trail = 0; trail < cp936::kDbcsTrails; ++trail) {
        uint16_t cp = cp936::kDbcsToUnicode[lead * cp936::kDbcsTrails + trail];
        if (cp)
          t->code[cp] = static_cast<uint32_t>((lead + cp936::kDbcsLeadFirst) << 8 |
                                              (trail + cp936::kDbcsTrailFirst));
      }
    t->code[0x20AC] = 0x80;
    return t;
  }();
  return *table;
}

// The UTF-8 bytes of each double-byte pair, packed low byte first, the count in the top
// byte; 0 where the pair is not a character.
const uint32_t* dbcs_utf8_table() {
  static const std::unique_ptr<uint32_t[]> table = [] {
    constexpr size_t kCells = cp936::kDbcsLeads * cp936::kDbcsTrails;
    auto t = std::make_unique<uint32_t[]>(kCells);
    for (size_t i = 0; i < kCells; ++i) {
      uint32_t cp = cp936::kDbcsToUnicode[i];
      if (cp == 0) {
        t[i] = 0;
      } else if (cp < 0x800) {
        t[i] = 2u << 24 | (0x80 | (cp & 0x3F)) << 8 | (0xC0 | cp >> 6);
      } else {
        t[i] = 3u << 24 | (0x80 | (cp & 0x3F)) << 16 | (0x80 | (cp >> 6 & 0x3F)) << 8 | (0xE0 | cp >> 12);
      }
    }
    return t;
  }();
  return table.get();
}

// The code point of a GB18030 four-byte linear index, or 0 when it names none.
uint32_t code_point_of_index(uint32_t idx) noexcept {
  if (idx >= kFourByteSuppBase) {
    uint32_t cp = idx - kFourByteSuppBase + 0x10000;
    return cp <= 0x10FFFF ? cp : 0;
  }
  if (idx >= kFourByteBmpEnd) return 0;
  const cp936::FourByteRange* first = cp936::kFourByteRanges;
  const cp936::FourByteRange* last = first + cp936::kFourByteRangeCount;
  const cp936::FourByteRange* r =
      std::upper_bound(first, last, idx, [](uint32_t v, const cp936::FourByteRange& x) { return v < x.index; });
  if (r == first) return 0;
  --r;
  return idx < r->index + r->count ? r->code_point + (idx - r->index) : 0;
}

// Reads one 936 character at p (n bytes left, n >= 1); returns the code point and sets
// len to the bytes it takes.
uint32_t read_cp936(const unsigned char* p, size_t n, size_t& len) noexcept {
  unsigned char b = p[0];
  len = 1;
  if (b < 0x80) return b;
  if (b == 0x80) return 0x20AC;
  if (b == 0xFF || n < 2) return b;
  unsigned char t = p[1];
  if (t >= 0x40 && t <= 0xFE) {
    uint16_t cp = cp936::kDbcsToUnicode[(b - cp936::kDbcsLeadFirst) * cp936::kDbcsTrails + (t - cp936::kDbcsTrailFirst)];
    if (cp) {
      len = 2;
      return cp;
    }
    return b;
  }
  if (t >= 0x30 && t <= 0x39 && n >= 4 && p[2] >= 0x81 && p[2] <= 0xFE && p[3] >= 0x30 && p[3] <= 0x39) {
    uint32_t idx = ((static_cast<uint32_t>(b - 0x81) * 10 + (t - 0x30)) * 126 + (p[2] - 0x81)) * 10 + (p[3] - 0x30);
    if (uint32_t cp = code_point_of_index(idx)) {
      len = 4;
      return cp;
    }
  }
  return b;
}

// Reads one UTF-8 character; an invalid byte gives kInvalid and len 1.
constexpr uint32_t kInvalid = 0xFFFFFFFF;
uint32_t read_utf8(const unsigned char* p, size_t n, size_t& len) noexcept {
  unsigned char b = p[0];
  len = 1;
  if (b < 0x80) return b;
  auto cont = [&](size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  if (b >= 0xC2 && b <= 0xDF) {
    if (!cont(1)) return kInvalid;
    len = 2;
    return (b & 0x1Fu) << 6 | (p[1] & 0x3Fu);
  }
  if (b >= 0xE0 && b <= 0xEF) {
    if (!cont(1) || !cont(2)) return kInvalid;
    if (b == 0xE0 && p[1] < 0xA0) return kInvalid;   // overlong
    if (b == 0xED && p[1] >= 0xA0) return kInvalid;  // surrogate
    len = 3;
    return (b & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
  }
  if (b >= 0xF0 && b <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return kInvalid;
    if (b == 0xF0 && p[1] < 0x90) return kInvalid;   // overlong
    if (b == 0xF4 && p[1] >= 0x90) return kInvalid;  // above U+10FFFF
    len = 4;
    return (b & 0x07u) << 18 | (p[1] & 0x3Fu) << 12 | (p[2] & 0x3Fu) << 6 | (p[3] & 0x3Fu);
  }
  return kInvalid;
}

inline char* put_utf8(char* o, uint32_t cp) noexcept {
  if (cp < 0x80) {
    *o++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *o++ = static_cast<char>(0xC0 | cp >> 6);
    *o++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *o++ = static_cast<char>(0xE0 | cp >> 12);
    *o++ = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    *o++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *o++ = static_cast<char>(0xF0 | cp >> 18);
    *o++ = static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    *o++ = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    *o++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return o;
}

inline char* put_cp936(char* o, const EncodeTable& t, uint32_t cp) noexcept {
  if (cp < 0x80) {
    *o++ = static_cast<char>(cp);
    return o;
  }
  uint32_t c = 0;
  if (cp < 0x10000) {
    c = t.code[cp];
  } else if (cp <= 0x10FFFF) {
    c = four_bytes_of_index(cp - 0x10000 + kFourByteSuppBase);
  }
  if (c == 0) {
    *o++ = '?';
  } else if (c < 0x100) {
    *o++ = static_cast<char>(c);
  } else if (c < 0x10000) {
    *o++ = static_cast<char>(c >> 8);
    *o++ = static_cast<char>(c);
  } else {
    *o++ = static_cast<char>(c >> 24);
    *o++ = static_cast<char>(c >> 16);
    *o++ = static_cast<char>(c >> 8);
    *o++ = static_cast<char>(c);
  }
  return o;
}

// Length of the ASCII run at p (up to n), eight bytes at a time.
inline size_t ascii_run(const unsigned char* p, size_t n) noexcept {
  size_t i = 0;
  while (i + 32 <= n) {
    uint64_t w[4];
    std::memcpy(w, p + i, 32);
    if ((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ull) break;
    i += 32;
  }
  while (i + 8 <= n) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ull) break;
    i += 8;
  }
  while (i < n && p[i] < 0x80) ++i;
  return i;
}

// Runs step over every non-ASCII character of the input and copies ASCII runs as they
// are. The output starts at `guess` bytes and grows when a step could overrun it; each
// step writes at most four bytes.
template <class Step>
std::string convert(std::string_view in, size_t guess, Step step) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  size_t n = in.size();
  std::string out;
  out.reserve(std::max(guess, n));
  // The ASCII prefix (often the whole text) is copied block by block right after each
  // block is scanned, while it is still in cache: one pass over memory.
  constexpr size_t kBlock = 4096;
  size_t i = 0;
  while (i < n) {
    size_t len = std::min(kBlock, n - i);
    size_t run = ascii_run(p + i, len);
    out.append(in.data() + i, run);
    i += run;
    if (run < len) break;
  }
  if (i == n) return out;
  out.resize(std::max(guess, i + 16));
  char* o = out.data() + i;
  auto ensure = [&](size_t need) {
    size_t used = static_cast<size_t>(o - out.data());
    if (out.size() - used < need) {
      out.resize(std::max(out.size() * 2, used + need));
      o = out.data() + used;
    }
  };
  while (i < n) {
    if (p[i] < 0x80) {
      size_t run = ascii_run(p + i, n - i);
      ensure(run);
      std::memcpy(o, p + i, run);
      o += run;
      i += run;
      continue;
    }
    // A run of non-ASCII characters, without the ASCII test between them.
    ensure(4);
    const char* limit = out.data() + out.size() - 4;
    do {
      size_t len;
      o = step(p + i, n - i, o, len);
      i += len;
    } while (i < n && p[i] >= 0x80 && o <= limit);
  }
  out.resize(static_cast<size_t>(o - out.data()));
  return out;
}

void put_utf16(std::u16string& out, uint32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

// Reads one UTF-16 character; a lone surrogate gives kInvalid.
uint32_t read_utf16(std::u16string_view s, size_t& i) noexcept {
  uint32_t c = s[i++];
  if (c < 0xD800 || c > 0xDFFF) return c;
  if (c <= 0xDBFF && i < s.size() && s[i] >= 0xDC00 && s[i] <= 0xDFFF) {
    uint32_t lo = s[i++];
    return 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
  }
  return kInvalid;
}

}  // namespace

size_t first_high_byte(std::string_view s) noexcept {
  return ascii_run(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

std::string cp936_to_utf8(std::string_view gbk) {
  // A double-byte character becomes three bytes: 1.5 times the input is the usual need.
  const uint32_t* pairs = dbcs_utf8_table();
  return convert(gbk, gbk.size() + gbk.size() / 2, [pairs](const unsigned char* p, size_t n, char* o, size_t& len) {
    unsigned b = p[0];
    if (b >= 0x81 && b <= 0xFE && n >= 2 && p[1] >= 0x40 && p[1] <= 0xFE) {
      if (uint32_t v = pairs[(b - 0x81) * cp936::kDbcsTrails + (p[1] - 0x40)]) {
        o[0] = static_cast<char>(v);
        o[1] = static_cast<char>(v >> 8);
        o[2] = static_cast<char>(v >> 16);
        len = 2;
        return o + (v >> 24);
      }
    }
    return put_utf8(o, read_cp936(p, n, len));
  });
}

std::string utf8_to_cp936(std::string_view utf8) {
  const EncodeTable& t = encode_table();
  // Three-byte characters become two; the output rarely outgrows the input.
  return convert(utf8, utf8.size(), [&t](const unsigned char* p, size_t n, char* o, size_t& len) {
    // Three-byte characters outside the surrogates and overlongs: most of Chinese text.
    if (p[0] >= 0xE1 && p[0] <= 0xEC && n >= 3 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80) {
      uint32_t c = t.code[(p[0] & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu)];
      if (c >= 0x100 && c < 0x10000) {
        o[0] = static_cast<char>(c >> 8);
        o[1] = static_cast<char>(c);
        len = 3;
        return o + 2;
      }
    }
    uint32_t cp = read_utf8(p, n, len);
    if (cp == kInvalid) {
      *o++ = '?';
      return o;
    }
    return put_cp936(o, t, cp);
  });
}

std::string utf8_sanitize(std::string_view utf8) {
  return convert(utf8, utf8.size(), [](const unsigned char* p, size_t n, char* o, size_t& len) {
    uint32_t cp = read_utf8(p, n, len);
    return put_utf8(o, cp == kInvalid ? kReplacement : cp);
  });
}

std::u16string utf8_to_utf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
  size_t n = utf8.size(), i = 0;
  while (i < n) {
    size_t len;
    uint32_t cp = read_utf8(p + i, n - i, len);
    put_utf16(out, cp == kInvalid ? kReplacement : cp);
    i += len;
  }
  return out;
}

std::u16string cp936_to_utf16(std::string_view gbk) {
  std::u16string out;
  out.reserve(gbk.size());
  const auto* p = reinterpret_cast<const unsigned char*>(gbk.data());
  size_t n = gbk.size(), i = 0;
  while (i < n) {
    size_t len;
    put_utf16(out, read_cp936(p + i, n - i, len));
    i += len;
  }
  return out;
}

// UTF-16 to bytes, one code point at a time through put (writes at most 4 bytes); an
// unpaired surrogate becomes '?'.
template <class Put>
std::string from_utf16(std::u16string_view text, size_t bytes_per_unit, Put put) {
  std::string out;
  out.reserve(text.size() * bytes_per_unit);
  char buf[4];
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = read_utf16(text, i);
    if (cp == kInvalid) {
      out.push_back('?');
      continue;
    }
    out.append(buf, static_cast<size_t>(put(buf, cp) - buf));
  }
  return out;
}

std::string utf16_to_utf8(std::u16string_view text) {
  return from_utf16(text, 3, [](char* buf, uint32_t cp) { return put_utf8(buf, cp); });
}

std::string utf16_to_cp936(std::u16string_view text) {
  const EncodeTable& t = encode_table();
  return from_utf16(text, 2, [&t](char* buf, uint32_t cp) { return put_cp936(buf, t, cp); });
}

std::u16string text_to_unicode(const ByteString& text) {
  return text.code_page() == CP_UTF8 ? utf8_to_utf16(text.view()) : cp936_to_utf16(text.view());
}

// ---- TYQ_UTF8 ----

namespace {

constexpr std::string_view kU4DAE = "\xE4\xB6\xAE";
constexpr std::string_view kUE863 = "\xEE\xA1\xA3";

// U+4DAE is what newer tables call FE9F; 936 holds it as the private-use U+E863.
void map_4dae(char* p, size_t n) noexcept {
  std::string_view v(p, n);
  for (size_t at = v.find(kU4DAE); at != std::string_view::npos; at = v.find(kU4DAE, at + 3))
    std::memcpy(p + at, kUE863.data(), 3);
}

std::string decode_utf8_to_936(std::string_view in) {
  if (in.find(kU4DAE) == std::string_view::npos) return utf8_to_cp936(in);
  std::string copy(in);
  map_4dae(copy.data(), copy.size());
  return utf8_to_cp936(copy);
}

int32_t count_question_marks(std::string_view s) noexcept {
  return static_cast<int32_t>(std::count(s.begin(), s.end(), '?'));
}

}  // namespace

ByteString TYQ_UTF8::Encode(const ByteString& text) {
  if (text.empty() || first_high_byte(text.view()) == text.size()) return text;
  std::string out = text.code_page() == CP_UTF8 ? utf8_sanitize(text.view()) : cp936_to_utf8(text.view());
  return ByteString(std::move(out), CP_UTF8);
}

ByteString TYQ_UTF8::Decode(const ByteString& text) {
  if (text.size() < 2 || first_high_byte(text.view()) == text.size()) return text;
  return ByteString(decode_utf8_to_936(text.view()), CP_GBK);
}

std::vector<uint8_t> TYQ_UTF8::DecodeBuf(const std::vector<uint8_t>& bytes) {
  std::string_view v(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (bytes.empty() || first_high_byte(v) == v.size()) return bytes;
  std::string out = decode_utf8_to_936(v);
  return std::vector<uint8_t>(out.begin(), out.end());
}

ByteString TYQ_UTF8::TryDecode(const ByteString& text) {
  if (text.size() < 2) return text;
  int32_t before = count_question_marks(text.view());
  ByteString decoded = Decode(text);
  return count_question_marks(decoded.view()) < before + 2 ? decoded : text;
}

ByteString TYQ_UTF8::TryEncode(const ByteString& text) {
  return TryDecode(text).size() == text.size() ? Encode(text) : text;
}

ByteString TYQ_UTF8::QuanJiao_2_BanJiao(const ByteString& text) {
  // Keyed by the UTF-8 bytes of each form, packed with their count.
  static const std::unordered_map<uint32_t, char> fold = [] {
    std::unordered_map<uint32_t, char> m;
    for (const FullWidthForm& f : fullwidth_forms()) {
      if (!f.in_utf8) continue;
      const char gbk[2] = {static_cast<char>(f.code >> 8), static_cast<char>(f.code & 0xFF)};
      std::string u = cp936_to_utf8(std::string_view(gbk, 2));
      uint32_t key = static_cast<uint32_t>(u.size()) << 24;
      for (unsigned char c : u) key = (key & 0xFF000000u) | ((key << 8) & 0x00FFFFFFu) | c;
      m.emplace(key, f.in_utf8);
    }
    return m;
  }();
  std::string_view v = text.view();
  const auto* p = reinterpret_cast<const unsigned char*>(v.data());
  size_t n = v.size(), i = 0;
  std::string out;
  out.reserve(n);
  while (i < n) {
    unsigned char b = p[i];
    size_t len = b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xC2 && b <= 0xDF ? 2 : 1;
    if (len > 1 && i + len <= n) {
      uint32_t key = static_cast<uint32_t>(len) << 24;
      for (size_t k = 0; k < len; ++k) key = (key & 0xFF000000u) | ((key << 8) & 0x00FFFFFFu) | p[i + k];
      auto it = fold.find(key);
      if (it != fold.end()) {
        out.push_back(it->second);
        i += len;
        continue;
      }
    }
    out.push_back(static_cast<char>(b));
    ++i;
  }
  return ByteString(std::move(out), text.code_page());
}

}  // namespace qelt

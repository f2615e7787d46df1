/*
 * Turns bytes into Base64 text and back, working on the 12-bit halves of each 3-byte group so that
 * one table lookup handles two characters. The encoders size their output with encoded_len and
 * share encode_into, which relies on that much room. Both decoders go through decode_with_retry,
 * which runs strict_decode on the text as given and, if that fails, once more on the copy made by
 * filtered. The lookup tables are only read after they are built.
 */
#include "foundation/digest/yq_encoder_base64.h"

#include <array>
#include <cstring>

namespace qelt {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Byte to its 6-bit value, -1 outside the alphabet ('=' included).
constexpr std::array<int8_t, 256> kDecode6 = [] {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}();

// Decoded pairs are at most 4095, so 0xFFFF cannot be mistaken for one.
constexpr uint16_t kBadPair = 0xFFFF;

// The pair table (12-bit value to two characters, first character in the low byte) and the
// decode table (two characters, first in the low byte of the index, to the 12-bit value).
// Built once, on first use; a function-local static is complete before any thread sees it.
struct Tables {
  std::array<uint16_t, 4096> pair;
  std::array<uint16_t, 65536> decode;
  Tables() {
    for (int v = 0; v < 4096; ++v) {
      pair[v] = static_cast<uint16_t>(static_cast<unsigned char>(kAlphabet[v >> 6]) |
                                      (static_cast<unsigned char>(kAlphabet[v & 63]) << 8));
    }
    for (int i = 0; i < 65536; ++i) {
      int a = kDecode6[i & 0xFF];
      int b = kDecode6[i >> 8];
      decode[i] = (a < 0 || b < 0) ? kBadPair : static_cast<uint16_t>((a << 6) | b);
    }
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

// 1,610,612,733 bytes are 536,870,911 groups of 3 and give 2,147,483,644 characters; one more byte
// would need 2,147,483,648, past the int32_t maximum.
constexpr int32_t kMaxEncodeLen = 1'610'612'733;

void put_pair(char* d, uint16_t e) {
  d[0] = static_cast<char>(e & 0xFF);
  d[1] = static_cast<char>(e >> 8);
}

// Writes the 4 * ceil(n / 3) characters of n bytes at s into d.
void encode_into(const unsigned char* s, size_t n, char* d) {
  const auto& pair = tables().pair;
  size_t full = n / 3 * 3;
  for (size_t i = 0; i < full; i += 3, d += 4) {
    unsigned b0 = s[i], b1 = s[i + 1], b2 = s[i + 2];
    // For the bytes of Man (0x4D 0x61 0x6E) the two 12-bit values are 0x4D6 and 0x16E, which give
    // TW and Fu.
    put_pair(d, pair[(b0 << 4) | (b1 >> 4)]);
    put_pair(d + 2, pair[((b1 & 15) << 8) | b2]);
  }
  size_t rest = n - full;
  if (rest == 1) {
    // One byte leaves 8 bits: 6 for the first character, and 2 shifted up with zero fill for the
    // second. M (0x4D) gives TQ==.
    unsigned b = s[full];
    d[0] = kAlphabet[b >> 2];
    d[1] = kAlphabet[(b & 3) << 4];
    d[2] = '=';
    d[3] = '=';
  } else if (rest == 2) {
    unsigned b0 = s[full], b1 = s[full + 1];
    put_pair(d, pair[(b0 << 4) | (b1 >> 4)]);
    d[2] = kAlphabet[(b1 & 15) << 2];
    d[3] = '=';
  }
}

size_t encoded_len(size_t n) { return (n + 2) / 3 * 4; }

uint16_t pair_value(const unsigned char* c) {
  return tables().decode[c[0] | (c[1] << 8)];
}

// Strict decoding of n characters at s; false (out untouched in meaning) on any fault.
template <class Out>
bool strict_decode(const unsigned char* s, size_t n, Out& out) {
  if (n < 1 || n % 4 != 0) return false;
  // Only the last two characters can count as padding, and the length check above guarantees that
  // they exist. Eight characters ending in == give 8 / 4 * 3 - 2 = 4 bytes.
  size_t pad = (s[n - 1] == '=') ? ((s[n - 2] == '=') ? 2 : 1) : 0;
  out.resize(n / 4 * 3 - pad);
  auto* d = reinterpret_cast<unsigned char*>(out.data());
  const unsigned char* last = s + n - 4;
  // Stops before the last group, so a = in an earlier group is a bad pair and fails the decode.
  for (; s < last; s += 4, d += 3) {
    uint16_t p = pair_value(s);
    uint16_t q = pair_value(s + 2);
    if (p == kBadPair || q == kBadPair) return false;
    d[0] = static_cast<unsigned char>(p >> 4);
    d[1] = static_cast<unsigned char>(((p & 15) << 4) | (q >> 8));
    d[2] = static_cast<unsigned char>(q & 0xFF);
  }
  uint16_t p = pair_value(s);
  if (p == kBadPair) return false;
  d[0] = static_cast<unsigned char>(p >> 4);
  if (pad == 0) {
    uint16_t q = pair_value(s + 2);
    if (q == kBadPair) return false;
    d[1] = static_cast<unsigned char>(((p & 15) << 4) | (q >> 8));
    d[2] = static_cast<unsigned char>(q & 0xFF);
  } else if (pad == 1) {
    // With one = the third character supplies only its upper 4 bits; it is looked up singly
    // because the pair table rejects =.
    int c = kDecode6[s[2]];
    if (c < 0) return false;
    d[1] = static_cast<unsigned char>(((p & 15) << 4) | (c >> 2));
  }
  return true;
}

// The filtered copy of the tolerant retry.
std::string filtered(const unsigned char* s, size_t n, bool blank_is_plus) {
  std::string r;
  r.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = s[i];
    // Has to come before the alphabet test, which would drop the blank.
    if (blank_is_plus && c == ' ') c = '+';
    if (kDecode6[c] >= 0 || c == '=') r.push_back(static_cast<char>(c));
  }
  return r;
}

template <class Out>
Out decode_with_retry(const unsigned char* s, size_t n, bool blank_is_plus) {
  Out out;
  if (strict_decode(s, n, out)) return out;
  // The failed attempt may have resized out and filled part of it.
  out.clear();
  std::string copy = filtered(s, n, blank_is_plus);
  if (!copy.empty() &&
      strict_decode(reinterpret_cast<const unsigned char*>(copy.data()), copy.size(), out)) {
    return out;
  }
  return Out();
}

}  // namespace

ByteString base64_encode_buf(const void* p, int32_t len) {
  if (!p || len <= 0 || len > kMaxEncodeLen) return {};
  std::string r(encoded_len(static_cast<size_t>(len)), '\0');
  encode_into(static_cast<const unsigned char*>(p), static_cast<size_t>(len), r.data());
  return ByteString(std::move(r));
}

ByteString base64_encode(std::string_view data) {
  // Tested on the full size_t, because narrowing to int32_t first could turn a huge size into a
  // small valid one.
  if (data.size() > static_cast<size_t>(kMaxEncodeLen)) return {};
  return base64_encode_buf(data.data(), static_cast<int32_t>(data.size()));
}

std::vector<uint8_t> base64_encode_bytes(const std::vector<uint8_t>& data) {
  if (data.empty() || data.size() > static_cast<size_t>(kMaxEncodeLen)) return {};
  std::vector<uint8_t> r(encoded_len(data.size()));
  encode_into(data.data(), data.size(), reinterpret_cast<char*>(r.data()));
  return r;
}

void base64_encode_append(std::string& out, std::string_view data) {
  if (data.empty()) return;
  // The old length is kept because the resize moves the end. data must not view out itself, whose
  // buffer the resize may reallocate.
  const size_t at = out.size();
  out.resize(at + encoded_len(data.size()));
  encode_into(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data() + at);
}

ByteString base64_decode(std::string_view text) {
  std::string out = decode_with_retry<std::string>(
      reinterpret_cast<const unsigned char*>(text.data()), text.size(), true);
  return ByteString(std::move(out));
}

std::vector<uint8_t> base64_decode_bytes(const std::vector<uint8_t>& text) {
  return decode_with_retry<std::vector<uint8_t>>(text.data(), text.size(), false);
}

}  // namespace qelt

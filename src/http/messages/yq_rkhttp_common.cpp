/*
 * Turns request and answer records into masked packets and back, and writes and reads the fixed
 * 16-byte hello. Both packet encoders share one preparation step and differ in where the bytes go.
 * The decoder derives its key from the record's scramble value, so both ends must hold the same
 * value: the marker is sent unmasked, and a wrong value shows up as wrong lengths and garbled
 * text, not as an error code. Nothing is kept between calls; the key tables come from
 * http_constants().
 */
#include "http/messages/yq_rkhttp_common.h"

#include <array>
#include <bit>
#include <cstring>
#include <limits>

#include "foundation/bytes/bounded_reader.h"
#include "foundation/text/ex_funcs_num.h"
#include "foundation/text/ex_funcs_param.h"
#include "http/messages/http_constants.h"

namespace qelt {

namespace {

struct RkhttpMethod {
  std::string_view name;
  uint8_t code;
};

// Searched in both directions. Code 0 must stay out of the table, as it stands for "NONE" and for
// names not found, and no name may be empty, as an empty name means an unknown code.
constexpr std::array<RkhttpMethod, 9> kRkhttpMethods{{{"GET", 1},
                                                     {"POST", 2},
                                                     {"HEAD", 3},
                                                     {"PUT", 4},
                                                     {"DELETE", 5},
                                                     {"RESP_OK", 101},
                                                     {"RESP_ERR", 102},
                                                     {"RESP_HEADER", 103},
                                                     {"RESP_DATA", 104}}};

// Folds a to z alone, whatever the locale; bytes above 127 must match exactly.
bool rkhttp_same_ascii_nocase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i];
    char y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// The key stream of one scramble value: 32 bytes (eight little-endian words) and the byte
// for the tail past the last whole word.
struct RkhttpKey {
  alignas(8) uint8_t stream[32];
  uint8_t tail;
};

RkhttpKey rkhttp_key_of(int32_t scramble_value) noexcept {
  const THttp_Constants& c = http_constants();
  const uint32_t v = static_cast<uint32_t>(scramble_value);
  const std::array<uint32_t, 8>& t = (v & 1u) ? c.rkhttp_table1 : c.rkhttp_table0;
  RkhttpKey k{};
  for (int i = 0; i < 8; i++) {
    // With the value 5 (odd, so table1), word 0 is t[0] ^ 0x5, word 1 is t[1] ^ 0x50 and word 2 is
    // t[2] ^ 0x500.
    const uint32_t w = t[static_cast<size_t>(i)] ^ std::rotl(v, 4 * i);
    detail::store_le_raw<uint32_t>(k.stream + 4 * i, w);
  }
  // The value 5 takes the top byte of t[2], since (5 >> 1) & 7 is 2, and XORs it with 0x05.
  k.tail = static_cast<uint8_t>(static_cast<uint8_t>(v) ^ static_cast<uint8_t>(t[(v >> 1) & 7u] >> 24));
  return k;
}

// For n = 39, words is 36: bytes 0 to 31 go through the wide loop, 32 to 35 use stream[0..3], and
// 36 to 38 use the tail byte.
void rkhttp_mask_with(const RkhttpKey& k, uint8_t* p, size_t n) noexcept {
  const size_t words = n & ~size_t{3};
  size_t i = 0;
  // Whole 32-byte rounds of the key stream, eight bytes at a time.
  uint64_t k64[4];
  // Key and data are both loaded in host order, so the XOR pairs the same bytes on either
  // endianness; memcpy also lets p be unaligned.
  std::memcpy(k64, k.stream, sizeof k64);
  for (; i + 32 <= words; i += 32) {
    uint64_t d[4];
    std::memcpy(d, p + i, sizeof d);
    d[0] ^= k64[0];
    d[1] ^= k64[1];
    d[2] ^= k64[2];
    d[3] ^= k64[3];
    std::memcpy(p + i, d, sizeof d);
  }
  // Fewer than 32 bytes of whole words are left and i is a multiple of 32, so the stream restarts
  // at 0 and j stays inside it.
  for (size_t j = 0; i < words; i++, j++) p[i] ^= k.stream[j];
  for (; i < n; i++) p[i] ^= k.tail;
}

bool rkhttp_fits_wire(size_t header, size_t body) noexcept {
  if (header > 0xFFFFu || body > 0xFFFFFFFFu) return false;
  // The total must fit the int32_t the encoders return: with an empty header text the largest body
  // is 2,147,483,639 bytes.
  return kRkhttp_Head_Size + header + body <= static_cast<size_t>(std::numeric_limits<int32_t>::max());
}

// Checks and prepares a packet for the wire: the header text with "_url_" set, the head
// with its lengths masked. False (record unchanged) when it cannot be carried.
bool rkhttp_prepare(TYQ_RKHTTP_Packet& packet, std::array<uint8_t, 8>& head, RkhttpKey& key) {
  // Works on a copy, because setting "_url_" can push the text over the limit and a refusal must
  // leave the record as it was.
  ByteString header = packet.header;
  if (!packet.url.empty()) param_set(header, "_url_", packet.url.view(), "=", ",");
  if (!rkhttp_fits_wire(header.size(), packet.body.size())) return false;
  packet.header = std::move(header);
  key = rkhttp_key_of(packet.scramble_value);
  head[0] = kRkhttp_Packet_Marker;
  head[1] = rkhttp_method_code(packet.method.view());
  detail::store_be_raw<uint16_t>(head.data() + 2, static_cast<uint16_t>(packet.header.size()));
  detail::store_be_raw<uint32_t>(head.data() + 4, static_cast<uint32_t>(packet.body.size()));
  // Marker and method code stay readable. Of the six length bytes the first four take key word 0
  // and the last two the tail byte, so they must be masked in one call.
  rkhttp_mask_with(key, head.data() + 2, 6);
  rkhttp_mask_with(key, reinterpret_cast<uint8_t*>(packet.header.str().data()), packet.header.size());
  // The body is now masked in the record. Refill it before encoding again, since a second pass
  // would take the mask off.
  rkhttp_mask_with(key, reinterpret_cast<uint8_t*>(packet.body.str().data()), packet.body.size());
  return true;
}

}  // namespace

uint8_t rkhttp_method_code(std::string_view method) noexcept {
  for (const RkhttpMethod& m : kRkhttpMethods)
    if (rkhttp_same_ascii_nocase(m.name, method)) return m.code;
  return 0;
}

std::string_view rkhttp_method_name(uint8_t code) noexcept {
  if (code == 0) return "NONE";
  for (const RkhttpMethod& m : kRkhttpMethods)
    if (m.code == code) return m.name;
  return {};
}

// Pass a piece whole: each call restarts the stream, and six bytes given as two threes would all
// get the tail byte.
void rkhttp_mask(int32_t scramble_value, MutableByteSpan piece) noexcept {
  const RkhttpKey k = rkhttp_key_of(scramble_value);
  rkhttp_mask_with(k, piece.data(), piece.size());
}

void rkhttp_packet_init(TYQ_RKHTTP_Packet& packet, std::string_view method, std::string_view url,
                        std::string_view body) {
  packet.method = ByteString(method);
  packet.url = ByteString(url);
  packet.body = ByteString(body);
  // An earlier encode leaves masked bytes here, which must not be taken for items when "_url_" is
  // set.
  packet.header = ByteString();
}

int32_t rkhttp_packet_encode(TYQ_RKHTTP_Packet& packet, Tfifo_Mem_stream& stream) {
  std::array<uint8_t, 8> head{};
  RkhttpKey key{};
  if (!rkhttp_prepare(packet, head, key)) return -1;
  // Sizes are taken after the preparation, which may have lengthened the header text.
  const int32_t h = static_cast<int32_t>(packet.header.size());
  const int32_t b = static_cast<int32_t>(packet.body.size());
  stream.Write(head.data(), kRkhttp_Head_Size);
  if (h > 0) stream.Write(packet.header.data(), h);
  if (b > 0) stream.Write(packet.body.data(), b);
  return kRkhttp_Head_Size + h + b;
}

int32_t rkhttp_packet_encode(TYQ_RKHTTP_Packet& packet, std::string& out) {
  std::array<uint8_t, 8> head{};
  RkhttpKey key{};
  if (!rkhttp_prepare(packet, head, key)) return -1;
  out.reserve(out.size() + kRkhttp_Head_Size + packet.header.size() + packet.body.size());
  out.append(reinterpret_cast<const char*>(head.data()), head.size());
  out.append(packet.header.view());
  out.append(packet.body.view());
  return static_cast<int32_t>(kRkhttp_Head_Size + packet.header.size() + packet.body.size());
}

int64_t rkhttp_packet_wire_length(int32_t scramble_value, ByteSpan data) noexcept {
  if (data.size() < static_cast<size_t>(kRkhttp_Head_Size)) return 0;
  if (data[0] != kRkhttp_Packet_Marker) return -1;
  uint8_t plain[6];
  std::memcpy(plain, data.data() + 2, sizeof plain);
  rkhttp_mask_with(rkhttp_key_of(scramble_value), plain, sizeof plain);
  // Summed in 64 bits: the largest lengths give 4,295,032,838, beyond 32 bits.
  return kRkhttp_Head_Size + int64_t{detail::load_be_raw<uint16_t>(plain)} +
         int64_t{detail::load_be_raw<uint32_t>(plain + 2)};
}

int64_t rkhttp_packet_decode(TYQ_RKHTTP_Packet& packet, ByteSpan data) {
  BoundedReader r(data);
  uint8_t marker = 0;
  uint8_t code = 0;
  ByteSpan lengths;
  if (!r.u8(marker) || !r.u8(code) || !r.bytes(6, lengths)) return 0;
  if (marker != kRkhttp_Packet_Marker) return -1;
  const RkhttpKey key = rkhttp_key_of(packet.scramble_value);
  uint8_t plain[6];
  std::memcpy(plain, lengths.data(), sizeof plain);
  rkhttp_mask_with(key, plain, sizeof plain);
  const uint16_t h = detail::load_be_raw<uint16_t>(plain);
  const uint32_t b = detail::load_be_raw<uint32_t>(plain + 2);
  // With H = 10 and B = 100, 110 bytes must follow the head; until then the record is untouched
  // and the caller can retry with more data.
  if (r.remaining() < size_t{h} + size_t{b}) return 0;
  std::string_view header;
  std::string_view body;
  r.text(h, header);
  r.text(b, body);
  if (!r.ok()) return 0;

  const std::string_view name = rkhttp_method_name(code);
  if (!name.empty()) packet.method = ByteString(name);
  std::string header_text(header);
  rkhttp_mask_with(key, reinterpret_cast<uint8_t*>(header_text.data()), header_text.size());
  std::string body_bytes(body);
  rkhttp_mask_with(key, reinterpret_cast<uint8_t*>(body_bytes.data()), body_bytes.size());
  packet.header = ByteString(std::move(header_text));
  packet.body = ByteString(std::move(body_bytes));
  // The url has to be read before the next line removes its item.
  packet.url = param_get(packet.header.view(), "_url_", ",", "=");
  param_remove(packet.header, "_url_", "=", ",");
  // The position just past the body, where a following packet would start.
  return static_cast<int64_t>(r.pos());
}

int32_t rkhttp_handshake_encode(const TYQ_RKHTTP_Handshank_packet& hello,
                                std::span<uint8_t, kRkhttp_Hello_Size> out) {
  const uint32_t x = http_constants().rkhttp_hello_xor;
  uint8_t digits[5];
  rand_bytes(digits, sizeof digits);
  out[0] = kRkhttp_Hello_Marker;
  out[1] = 0;
  out[2] = 0;
  detail::store_be_raw<uint32_t>(out.data() + 3, hello.first_value ^ x);
  // Each digit comes from its own random byte: 237 gives '7'.
  out[7] = static_cast<uint8_t>('0' + digits[0] % 10);
  detail::store_be_raw<uint32_t>(out.data() + 8, hello.second_value ^ x);
  for (int i = 0; i < 4; i++) out[static_cast<size_t>(12 + i)] = static_cast<uint8_t>('0' + digits[1 + i] % 10);
  return kRkhttp_Hello_Size;
}

int32_t rkhttp_handshake_decode(TYQ_RKHTTP_Handshank_packet& hello, ByteSpan in) noexcept {
  BoundedReader r(in);
  uint8_t marker = 0;
  uint32_t first = 0;
  uint32_t second = 0;
  r.u8(marker);
  r.skip(2);
  r.u32be(first);
  r.skip(1);
  r.u32be(second);
  r.skip(4);
  // One check covers all the reads above, whose sizes add up to 16. The skipped bytes are not
  // compared with anything.
  if (!r.ok() || marker != kRkhttp_Hello_Marker) return 0;
  const uint32_t x = http_constants().rkhttp_hello_xor;
  hello.first_value = first ^ x;
  hello.second_value = second ^ x;
  return kRkhttp_Hello_Size;
}

}  // namespace qelt

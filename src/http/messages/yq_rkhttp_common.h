// rk-http: the system's compact request and answer exchange over a byte stream.
//
// A packet: marker 0xB1, a method or answer code, the header-text length H (16 bits) and
// the body length B (32 bits), both big-endian, then the header text and the body. The six
// length bytes, the header text and the body are masked as three separate pieces with the
// packet's scramble value, each piece starting the key stream afresh. The header text is a
// list of name=value items each followed by ","; the target travels in it as "_url_".
//
// The mask: the scramble value's lowest bit picks one of the two word tables of
// http_constants(); key word i (0..7) is table[i] XOR the value rotated left by 4*i bits.
// The piece's whole 32-bit little-endian words are XORed with key word (index mod 8); the
// one to three bytes past them are XORed with one byte: the value's low byte XOR the top
// byte of table[(value >> 1) & 7]. XOR makes it its own inverse, and the same on any host.
//
// The hello (16 bytes, sent before the first packet when the exchange uses one): 0xC1, two
// zero bytes, the first value at 3 and the second at 8, both big-endian and XORed with the
// hello constant, random decimal digits at 7 and 12..15.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "foundation/bytes/byte_order.h"
#include "foundation/bytes/byte_string.h"
#include "foundation/containers/ext_mem_fifo.h"

namespace qelt {

struct TYQ_RKHTTP_Packet {
  // "GET", "POST", "HEAD", "PUT", "DELETE", "RESP_OK", "RESP_ERR", "RESP_HEADER",
  // "RESP_DATA", or "NONE".
  ByteString method;
  // The target; on the wire it is the header text's "_url_" item.
  ByteString url;
  // name=value items, each followed by ","; "," and "=" inside a value as "%2C" and "%3d".
  ByteString header;
  ByteString body;
  // Key of the mask; the caller sets it before encoding or decoding.
  int32_t scramble_value = 0;
};

struct TYQ_RKHTTP_Handshank_packet {
  uint32_t first_value = 0;
  uint32_t second_value = 0;
};

inline constexpr uint8_t kRkhttp_Packet_Marker = 0xB1;
inline constexpr uint8_t kRkhttp_Hello_Marker = 0xC1;
inline constexpr int32_t kRkhttp_Head_Size = 8;
inline constexpr int32_t kRkhttp_Hello_Size = 16;

// Sets method, url and body and empties the header text; the scramble value stays.
void rkhttp_packet_init(TYQ_RKHTTP_Packet& packet, std::string_view method, std::string_view url,
                        std::string_view body);

// Writes one packet at the back of stream: 8 + H + B, the bytes written. With a url, its
// "_url_" item is set in the header text first (replaced in place, or put in front). The
// header text and body of the record are masked in place, so afterwards they hold the bytes
// that went out. A header text above 65,535 bytes, which the 16-bit length cannot carry, or a
// packet the stream cannot take in one piece, gives -1 and writes nothing (record unchanged).
int32_t rkhttp_packet_encode(TYQ_RKHTTP_Packet& packet, Tfifo_Mem_stream& stream);
// The same, appended to out.
int32_t rkhttp_packet_encode(TYQ_RKHTTP_Packet& packet, std::string& out);

// The length 8 + H + B of the packet at the front of data, its lengths unmasked with
// scramble_value, once its 8-byte head is there: a reader can refuse a packet too large to
// wait for before its bytes come. 0 while fewer than 8 bytes are there; -1 when the first
// byte is not the packet marker.
int64_t rkhttp_packet_wire_length(int32_t scramble_value, ByteSpan data) noexcept;

// Reads the packet at the front of data: its length 8 + H + B when complete, 0 while
// incomplete, -1 when the head is there and the marker is wrong. A packet with an empty
// header text and body is complete at 8 bytes. Filling: the method from its code (0 gives
// "NONE"; a code outside the table leaves the field as it was), the header text and body
// unmasked with the record's scramble value, url from "_url_", which is then removed from
// the header text. data is not changed.
int64_t rkhttp_packet_decode(TYQ_RKHTTP_Packet& packet, ByteSpan data);

// The code of a method name (ASCII case ignored), 0 for a name outside the table; the name
// of a code, empty for a code outside the table.
uint8_t rkhttp_method_code(std::string_view method) noexcept;
std::string_view rkhttp_method_name(uint8_t code) noexcept;

// Masks (or unmasks: the same operation) one piece in place.
void rkhttp_mask(int32_t scramble_value, MutableByteSpan piece) noexcept;

// Writes the 16-byte hello for the record's values; 16.
int32_t rkhttp_handshake_encode(const TYQ_RKHTTP_Handshank_packet& hello,
                                std::span<uint8_t, kRkhttp_Hello_Size> out);
// Reads a hello: 16, or 0 (record unchanged) when byte 0 is not 0xC1 or fewer than 16
// bytes are given.
int32_t rkhttp_handshake_decode(TYQ_RKHTTP_Handshank_packet& hello, ByteSpan in) noexcept;

}  // namespace qelt

// The payload cipher of VPN datagrams: a keyed, length-preserving XOR mask made from the
// two shared word tables (overlay_constants.h), a 32-bit key and a table index drawn per
// datagram, which travels in the datagram's key-index byte. Frames get their group's key;
// registration, text commands and peer-to-peer information the fixed key. Like the tables,
// this is obfuscation every member and the server node share, not encryption.
//
// Key-index byte: bits 0-2 the table index, 0x40 the payload is compressed, 0x80 only the
// first 80 bytes are masked (frames that already carry TLS); bits 3-5 are 0.
//
// Masking works in place on the caller's bytes, 32-bit little-endian words against an
// 8-word key stream, the short last word over the bytes that exist; nothing outside the
// data is read or written. Compression (SynLZ) is built in but off unless switched on.
#pragma once

#include <cstdint>
#include <string_view>

#include "foundation/bytes/byte_string.h"

namespace qelt {

constexpr uint8_t QJ_KEY_INDEX_MASK = 0x07;
constexpr uint8_t QJ_KEY_COMPRESSED = 0x40;
constexpr uint8_t QJ_KEY_PARTIAL = 0x80;
// Partial masking covers this many bytes, and needs a frame at least this long.
constexpr int32_t QJ_PARTIAL_BYTES = 80;
// Shorter payloads are never compressed.
constexpr int32_t QJ_COMPRESS_MIN = 121;

class TQJ_Encoder_Core {
 public:
  // Enciphers length bytes at data. On entry out names the caller's buffer of out_capacity
  // bytes, used only when compression is on and its result fits there and is shorter than
  // the data; on return out points at the enciphered bytes (data itself, masked in place,
  // unless compressed), out_len is their length and key_index the byte for the header.
  // partial is dropped below 80 bytes. Returns true.
  static bool Encode_Data(uint8_t* data, int32_t length, uint32_t key, uint8_t*& out,
                          int32_t out_capacity, int32_t& out_len, uint8_t& key_index,
                          bool partial);
  // Deciphers length bytes at data in place. Not compressed: out = data, out_len = length.
  // Compressed: decompresses into the caller's buffer out of out_capacity bytes. False (and
  // out_len 0) when length <= 0, data or out is missing, or the compressed bytes do not
  // decompress into out_capacity bytes.
  static bool Decode_Data(uint8_t key_index, uint8_t* data, int32_t length, uint32_t key,
                          uint8_t*& out, int32_t out_capacity, int32_t& out_len);
  // True for an IPv4 TCP or UDP frame of at least 80 bytes from source port 443 (bytes 34
  // and 35 are 01 BB): its payload is already TLS, so masking its start is enough.
  static bool Detect_Https_Acc_able(const uint8_t* frame, int32_t length);

  // Nothing in the program calls these: the built-in tables and no compression stay in
  // force unless a caller changes them.
  static void set_compress_mode(bool on);
  // Base64 of 128 random bytes, T1 in bytes 8-39 and T2 in bytes 68-99 (little-endian
  // words); the other bytes only hide where the tables are.
  static ByteString Global_generate_encoder_keys();
  // Loads T1 and T2 from such a text into the tables in force; false (nothing changed)
  // unless the text decodes to exactly 128 bytes.
  static bool Global_change_encoder_keys(std::string_view text);
  // Speed test: count encodings of a 1,300-byte buffer with the fixed key; writes "start
  // test TQJ_Encoder_Core.init_test" and "Time span=" with the milliseconds to standard
  // output and returns the milliseconds.
  static int64_t init_test(int64_t count = 2000001);
};

}  // namespace qelt

// SynLZ: a byte-oriented LZ format whose matches name a slot of a table of recent
// positions (12-bit hash of three bytes) instead of a distance. The stream format and the
// compressor's choices are fixed: the same input always gives the same bytes, and packs
// and peers written earlier must keep reading.
//
// Stream: a size head (one 16-bit word for n < 32768, else (n mod 32768) | 0x8000 then
// n >> 15), then groups of a 32-bit control word (bit i: item i is a match) and its up to
// 32 items: a literal byte, or a match word (slot << 4 | t, t = length - 2 for lengths
// 3..17, t = 0 then a byte length - 18 for lengths 18..273). All fields little-endian.
#pragma once

#include <cstdint>

namespace qelt {

// Room the compressor may need for n input bytes.
constexpr int64_t synlz_compress_bound(uint32_t n) noexcept {
  return static_cast<int64_t>(n) + 4 * static_cast<int64_t>(n / 32) + 8;
}

// Compresses n bytes (n < 2^31) at src into dst, which must hold synlz_compress_bound(n)
// bytes; returns the stream's length (2 for n = 0). Picks the small or the big variant.
int32_t synlz_compress(const void* src, uint32_t n, void* dst);
// For inputs above 16,383 bytes: clears its position table on every call.
int32_t synlz_compress_big(const void* src, uint32_t n, void* dst);
// For inputs up to 16,383 bytes: uses per-thread generation marks instead of clearing the
// table; gives exactly the bytes synlz_compress_big gives.
int32_t synlz_compress_small(const void* src, uint32_t n, void* dst);

// The size a stream announces in its head, or -1 when src_len is too short for the head.
// Streams from the network or from files are untrusted: check this size against your own
// limit before allocating the destination.
int32_t synlz_decompressed_len(const void* src, int32_t src_len) noexcept;

// Decompresses the src_len bytes at src into dst, which has room for dst_capacity bytes.
// Returns the announced size n when the stream produced exactly n bytes. Returns -1 when
// n exceeds dst_capacity (nothing is written) or the stream is damaged: cut short, a
// match naming an empty slot, items producing more or fewer than n bytes. Reads never
// leave the src_len bytes and writes never leave the first min(n, dst_capacity) bytes.
int32_t synlz_decompress(const void* src, int32_t src_len, void* dst, int32_t dst_capacity) noexcept;

}  // namespace qelt

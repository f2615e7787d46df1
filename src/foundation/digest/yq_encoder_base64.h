// Base64 (standard alphabet, '=' padding, no line breaks) with a strict decoder and one
// tolerant retry that drops the bytes outside the alphabet. Nothing here throws.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/bytes/byte_string.h"

namespace qelt {

// Empty for a null pointer, a length of 0 or less, or a length whose text would not fit
// a signed 32-bit length (above 1,610,612,733 bytes).
ByteString base64_encode_buf(const void* p, int32_t len);
ByteString base64_encode(std::string_view data);
std::vector<uint8_t> base64_encode_bytes(const std::vector<uint8_t>& data);
// The Base64 text of data appended to out (nothing for empty data), for callers that build
// a larger text in a buffer they keep.
void base64_encode_append(std::string& out, std::string_view data);

// Strict decoding; on failure one retry on a filtered copy in which a blank reads as '+'
// (text that went through a form encoding) and every byte outside the alphabet and '='
// is dropped. Empty when both fail.
ByteString base64_decode(std::string_view text);
// The same without turning blanks into '+'.
std::vector<uint8_t> base64_decode_bytes(const std::vector<uint8_t>& text);

}  // namespace qelt

// SHA-1 and SHA-256 as lower-case hexadecimal, and the raw SHA-1 digest.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "foundation/bytes/byte_string.h"

namespace qelt {

ByteString sha1_hex(std::string_view text);
ByteString sha256_hex(std::string_view text);
// The 20 digest bytes (each state word most significant byte first).
void sha1_digest(std::string_view text, std::array<uint8_t, 20>& out);
// Base64 of the raw SHA-1 digest: 28 characters (the WebSocket accept value).
ByteString sha1_base64(std::string_view text);

}  // namespace qelt

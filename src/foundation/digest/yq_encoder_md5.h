// MD5 of buffers, byte strings and files, as 32 upper-case hexadecimal digits.
// (The lower-case wrappers md5_buf/md5_text/md5_file live with the file routines.)
#pragma once

#include <cstdint>
#include <string_view>

#include "foundation/bytes/byte_string.h"
#include "foundation/bytes/hex.h"

namespace qelt {

// MD5 of len bytes at p; a null pointer or a length of 0 or less digests no bytes.
ByteString md5_hex_of_buf(const void* p, int32_t len);
ByteString md5_hex_of_text(std::string_view text);
// MD5 of a whole file read from its start in 16 KiB reads until the size it had when
// opened: empty when there is no such file (or it is a folder); throws std::system_error
// when the file exists but cannot be opened or read.
ByteString md5_hex_of_file(const ByteString& file_name);

namespace detail {
// Hex of a raw digest through the given 16-character digit table (kHexUpper or kHexLower).
ByteString digest_to_hex(const unsigned char* digest, size_t n, const char* digits);
using ::qelt::kHexLower;
using ::qelt::kHexUpper;
}  // namespace detail

}  // namespace qelt

// Code-page tags and the plain conversions between UTF-16 and byte strings.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "foundation/byte_string.h"
#include "foundation/tagged_value.h"

namespace qelt {

// The string's tag; 936 for an empty string.
inline uint16_t text_code_page(const ByteString& s) noexcept { return s.code_page(); }
// Sets the tag of a non-empty string; the bytes are not touched.
inline void set_text_code_page(ByteString& s, uint16_t cp) noexcept {
  if (!s.empty() && s.code_page() != cp) s.set_code_page(cp);
}

// UTF-16 as UTF-8 (utf8 set) or as 936; the result carries the default tag either way.
ByteString unicode_to_ansi(std::u16string_view text, bool utf8);
// UTF-16 as 936 bytes.
std::vector<uint8_t> unicode_to_gbk(std::u16string_view text);
// len bytes from p (empty when p is missing or len <= 0); with utf8_source set they are
// decoded as UTF-8 and encoded in 936.
ByteString text_from_buf(const void* p, int32_t len, bool utf8_source);

}  // namespace qelt

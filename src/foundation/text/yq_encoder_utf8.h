// Conversions between code page 936 (GBK), UTF-8 and UTF-16, and the GBK/UTF-8 class.
//
// Code page 936 is our own table codec: every character CP936 holds has its CP936 bytes
// (0x80 is the euro sign; the user-defined areas map to private-use code points, FE9F is
// U+E863). A character CP936 lacks is written as its GB18030 four-byte sequence, so text
// from the page (emoji included) survives a trip through 936; those sequences decode back.
// Only a BMP character that has neither form, or a lone surrogate, becomes '?'.
//
// Decoding UTF-8 gives one replacement per invalid byte: U+FFFD in UTF-16 and UTF-8
// output, '?' in 936 output (the "try decode" heuristic counts those). A byte that is not
// valid 936 decodes as the code point of the same value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/bytes/byte_string.h"

namespace qelt {

// The plain conversions; none raises. Outputs are untagged byte sequences.
std::u16string utf8_to_utf16(std::string_view utf8);
std::string utf16_to_utf8(std::u16string_view text);
std::u16string cp936_to_utf16(std::string_view gbk);
std::string utf16_to_cp936(std::u16string_view text);
std::string cp936_to_utf8(std::string_view gbk);
std::string utf8_to_cp936(std::string_view utf8);
// UTF-8 with every invalid byte replaced by U+FFFD.
std::string utf8_sanitize(std::string_view utf8);
// Decodes a byte string through its tag (65001 as UTF-8, anything else as 936).
std::u16string text_to_unicode(const ByteString& text);
// The offset of the first byte of 0x80 or more, or the length when there is none.
size_t first_high_byte(std::string_view s) noexcept;

// GBK <-> UTF-8. No instances and no state.
class TYQ_UTF8 {
 public:
  TYQ_UTF8() = delete;

  // Text with a byte of 0x80 or more, decoded through its tag, as UTF-8 tagged 65001;
  // pure ASCII comes back as it is, tag unchanged.
  static ByteString Encode(const ByteString& text);
  // UTF-8 to 936 tagged 936; U+4DAE is taken as the private-use U+E863 (FE9F) it once was.
  // Texts under 2 bytes and pure ASCII come back unchanged.
  static ByteString Decode(const ByteString& text);
  static std::vector<uint8_t> DecodeBuf(const std::vector<uint8_t>& bytes);
  // Decode, unless decoding adds two or more '?' (the text was not UTF-8).
  static ByteString TryDecode(const ByteString& text);
  // Encode, unless the text already looks like UTF-8.
  static ByteString TryEncode(const ByteString& text);
  static ByteString FromGB2312(const ByteString& text) { return Encode(text); }
  static ByteString ToGB2312(const ByteString& text) { return Decode(text); }
  // Full-width forms in UTF-8 text folded to ASCII.
  static ByteString QuanJiao_2_BanJiao(const ByteString& text);
};

}  // namespace qelt

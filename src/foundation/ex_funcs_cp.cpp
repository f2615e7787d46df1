/*
 * Wraps the UTF-8 and code page 936 converters so that callers get a ByteString or a byte vector.
 */
#include "foundation/ex_funcs_cp.h"

#include "foundation/yq_encoder_utf8.h"

namespace qelt {

ByteString unicode_to_ansi(std::u16string_view text, bool utf8) {
  return ByteString(utf8 ? utf16_to_utf8(text) : utf16_to_cp936(text));
}

std::vector<uint8_t> unicode_to_gbk(std::u16string_view text) {
  std::string s = utf16_to_cp936(text);
  return std::vector<uint8_t>(s.begin(), s.end());
}

ByteString text_from_buf(const void* p, int32_t len, bool utf8_source) {
  // Comes first because a negative len cast to size_t would become a huge length.
  if (!p || len <= 0) return ByteString();
  std::string_view v(static_cast<const char*>(p), static_cast<size_t>(len));
  if (!utf8_source) return ByteString(v);
  return ByteString(utf8_to_cp936(v));
}

}  // namespace qelt

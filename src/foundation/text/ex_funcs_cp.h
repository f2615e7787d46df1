// Code-page tags and the plain conversions between UTF-16 and byte strings.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "foundation/bytes/byte_string.h"
#include "foundation/bytes/tagged_value.h"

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

// The texts of the values joined in order: integers in decimal, booleans as "True" or
// "False", characters as their byte, UTF-16 text in 936, byte strings unchanged, floating
// point in up to 15 significant digits with '.', untyped pointers as nothing.
ByteString consts_to_text(TaggedList values);
ByteString consts_to_text(std::initializer_list<TaggedValue> values);

// Chinese text forms.
// 1 when the text looks like Big5, 2 when it looks like GB2312/GBK, 0 when undecided.
int32_t guess_cjk_encoding(std::string_view text) noexcept;
inline bool is_big5_text(std::string_view text) noexcept { return guess_cjk_encoding(text) == 1; }
// Big5 text through the Big5-to-GB2312 table; the result has the same length.
ByteString big5_to_gbk(std::string_view text);
// Full-width forms of 936 text folded to ASCII, character by character.
ByteString fullwidth_to_ascii(std::string_view text);

// A full-width form: its 936 code and the ASCII byte it folds to in 936 text and in UTF-8
// text (0: not folded there). The folds of fullwidth_to_ascii and
// TYQ_UTF8::QuanJiao_2_BanJiao are both built from this one table.
struct FullWidthForm {
  uint16_t code;
  char in_936;
  char in_utf8;
};
std::span<const FullWidthForm> fullwidth_forms();

// s equals an element, compared as UTF-16 (each side decoded through its tag) ignoring
// case the locale-aware way, under C.UTF-8 whatever the process locale is.
bool text_in_list(const ByteString& s, std::span<const ByteString> list);
bool text_in_list(const ByteString& s, std::initializer_list<ByteString> list);

}  // namespace qelt

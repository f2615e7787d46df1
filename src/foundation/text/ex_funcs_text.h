// Byte-string search, comparison, cutting, replacing and joining.
//
// Positions are 1-based byte positions with 0 for "not found" (mem_pos alone counts
// 0-based offsets and answers -1). Case-insensitive routines fold the ASCII letters only,
// byte by byte, so the second byte of a double-byte character folds too when it happens
// to be a letter. None of these routines raises; missing arguments are empty strings.
#pragma once

#include <bitset>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "foundation/bytes/byte_string.h"
#include "foundation/bytes/tagged_value.h"

namespace qelt {

// A set of byte values (256 bits).
using TByteSet = std::bitset<256>;
// The set of the bytes of chars.
TByteSet byte_set(std::string_view chars) noexcept;

// A plain byte array.
using TBytes = std::vector<uint8_t>;

// ASCII-only lower case of one byte.
constexpr unsigned char fold_byte(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c | 0x20) : c;
}

// ---- Search (needle first, text second) ----

int32_t pos_text_from(std::string_view needle, std::string_view text, int32_t start) noexcept;
int32_t pos_text(std::string_view needle, std::string_view text) noexcept;
int32_t find_text(std::string_view needle, std::string_view text) noexcept;
// Last occurrence, exact bytes.
int32_t last_pos(std::string_view needle, std::string_view text) noexcept;
// Position of the last byte of text that is in the set.
int32_t last_delimiter(const TByteSet& set, std::string_view text) noexcept;
bool text_has_any(std::span<const ByteString> needles, std::string_view text) noexcept;
bool text_has_any(std::initializer_list<std::string_view> needles, std::string_view text) noexcept;
// Above 0 when text matches the pattern (one significant '*', no anchoring); only the
// sign means anything.
int32_t wildcard_pos(std::string_view pattern, std::string_view text) noexcept;
// First exact occurrence of pattern in buf[start..len), as a 0-based offset; -1 if none.
int32_t mem_pos(std::span<const uint8_t> pattern, const void* buf, int32_t len,
                int32_t start) noexcept;
int32_t count_char(char c, std::string_view text) noexcept;

// ---- Comparison ----

bool same_text(std::string_view a, std::string_view b) noexcept;
bool text_eq2(std::string_view s, std::string_view a, std::string_view b) noexcept;
bool text_eq3(std::string_view s, std::string_view a, std::string_view b,
              std::string_view c) noexcept;
bool text_in_array(std::string_view s, std::span<const ByteString> list) noexcept;
bool text_in_array(std::string_view s, std::initializer_list<std::string_view> list) noexcept;
// The first n bytes when both have that many (n > 0); else same_text of the whole.
bool same_head(std::string_view a, std::string_view b, int32_t n) noexcept;
bool same_head2(std::string_view s, std::string_view a, std::string_view b, int32_t n) noexcept;
bool starts_text(std::string_view s, std::string_view prefix) noexcept;
bool starts_text2(std::string_view s, std::string_view p1, std::string_view p2) noexcept;
// The first n bytes of both buffers, folded; true for n <= 0.
bool same_text_mem(const void* a, const void* b, int32_t n) noexcept;
bool same_text_buf(std::string_view s, const void* buf, int32_t n) noexcept;
// buf begins with the listed bytes (folded); an empty list is true only for a null buf.
bool mem_same_bytes(const void* buf, std::span<const uint8_t> bytes) noexcept;

// ---- Cutting and extracting ----

// Cuts the token before the first separator (folded search) off the front of source,
// separator included; without a separator the whole source is the token.
ByteString fetch_token(ByteString& source, std::string_view separator);
// Cuts the tail after the last separator (exact bytes) off the back of source.
ByteString fetch_token_last(ByteString& source, std::string_view separator);
ByteString text_after(std::string_view s, std::string_view marker);
ByteString text_before(std::string_view s, std::string_view marker);
ByteString text_between(std::string_view s, std::string_view start_marker,
                        std::string_view end_marker, bool include_markers);
ByteString left_text(std::string_view s, int32_t n);
ByteString right_text(std::string_view s, int32_t n);
char first_char(std::string_view s) noexcept;
char last_char(std::string_view s) noexcept;
// s without the bytes 0x00..0x20 at both ends; s itself when nothing goes.
ByteString trim_text(const ByteString& s);
ByteString trim_text2(const ByteString& s);

// ---- Replacing ----

// Every occurrence of old_text replaced by new_text; source itself when nothing can
// change (including a replacement that differs from old_text in letter case only).
ByteString replace_text(const ByteString& source, std::string_view old_text,
                        std::string_view new_text, bool case_sensitive);
ByteString replace_chars(std::string_view source, const TByteSet& set, char c);
// Replaces single-byte characters only: a byte of 0x80 or more and the byte after it
// are one double-byte character and stay as they are.
ByteString replace_char(const ByteString& source, char old_char, char new_char);

// ---- Joining and formatting ----

ByteString concat2(std::string_view a, std::string_view b);
ByteString concat3(std::string_view a, std::string_view b, std::string_view c);
ByteString concat4(std::string_view a, std::string_view b, std::string_view c,
                   std::string_view d);
ByteString concat5(std::string_view a, std::string_view b, std::string_view c,
                   std::string_view d, std::string_view e);

// printf-style formatting of mixed-kind arguments: %s %d %i %u %x %X %o %c %e %f %g %p
// and %%, with flags (- + blank 0 #), width and precision (either may be '*'). Numbers
// never depend on the process locale: '.' is the decimal point, digits are not grouped.
// A pattern that asks for a missing argument or one of the wrong kind gives "".
ByteString format_text(std::string_view pattern, TaggedList args);
ByteString format_text(std::string_view pattern, std::initializer_list<TaggedValue> args);

// ---- Byte arrays and buffers ----

TBytes text_to_bytes(std::string_view s);
ByteString bytes_to_text(std::span<const uint8_t> bytes);
int32_t copy_to_bytes(std::string_view s, TBytes& out);
// The destination must have room for all bytes.
void bytes_to_buf(std::span<const uint8_t> bytes, void* dest) noexcept;

}  // namespace qelt

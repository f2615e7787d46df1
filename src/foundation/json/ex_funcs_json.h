// Light JSON text: read and write small flat JSON objects directly as text, without a
// document tree. The routines scan with simple rules and do not parse: nesting is not
// followed (an array value ends at its first ']', an object at its first '}'), and keys
// are found by a text search that ignores ASCII case. Callers rely on exactly these rules.
//
// Texts are bytes in code page 936 (or UTF-8); a byte of 0x80 or more and the byte after
// it form one character, whose second byte may be 0x5C: such a byte is not a backslash.
// Nothing here raises: a missing key, an empty name or text gives an empty result, the
// default number, or false.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "foundation/bytes/byte_string.h"
#include "foundation/bytes/tagged_value.h"

namespace qelt {

// 1-based position of the ':' that belongs to the key "name", or 0. An occurrence with a
// ',' between it and the next ':' is a value and is passed over.
int32_t json_key_pos(std::string_view text, std::string_view name);

// The key's value: string contents unquoted and unescaped (json_unescape); numbers and
// the literals true, false, null as written; arrays and objects as text, cut at their
// first closing bracket (one is added when the text ends first). Empty when absent.
ByteString json_get(const ByteString& text, std::string_view name);
// As json_get, with string contents unescaped by json_unescape_simple.
ByteString json_get_simple(const ByteString& text, std::string_view name);
// The value as an integer: with default 0 through text_to_int_fast; otherwise through the
// standard conversion, giving `def` when that fails.
int64_t json_get_int(const ByteString& text, std::string_view name, int64_t def = 0);
// From the first '[' after the key through the first ']' after it, trimmed and unescaped;
// empty when the key's value is not an array.
ByteString json_get_array(const ByteString& text, std::string_view name);
// From the first '{' after the key through the first '}' after it, trimmed.
ByteString json_get_object(const ByteString& text, std::string_view name);

// Replaces the key's value by the raw text `value`, or adds the pair before the last '}'.
// The old value ends at the first ',' or '}', or, for a string, at its closing quote.
// False (text unchanged) for an empty name, a text that begins with the key, or a key
// without a ':' after it.
bool json_set_raw(ByteString& text, std::string_view name, std::string_view value);
bool json_set_int(ByteString& text, std::string_view name, int64_t value);
// The value is written escaped, between double quotes.
bool json_set_str(ByteString& text, std::string_view name, const ByteString& value);

// A one-level object from values read as name, value, name, value ... (an odd last value
// is ignored, a pair with an empty name skipped): texts quoted and escaped, booleans as 1
// or 0, floating point with two decimals and '.', integers in decimal, empty and null
// values as "". With no pair the result is "{}".
ByteString json_make(TaggedList values);
ByteString json_make(std::initializer_list<TaggedValue> values);

// Escaped string contents, in the default code page. A text holding a backslash, or one
// tagged with another code page, is decoded by its tag and escaped character by character
// through UTF-16, unless `byte_path_only`; otherwise byte by byte, keeping the text's tag.
// The byte path pairs code page 936 bytes (UTF-8 bytes are taken one by one): the 0x5C
// second byte of a double-byte character is never doubled, and a lead byte that starts no
// character is written as '?' where it would stand before an escape's backslash. Control
// bytes without a short form become \u00XX so that every result is valid inside a JSON
// string.
ByteString json_escape(const ByteString& text, bool byte_path_only = false);
// The byte path of json_escape for code page 936 bytes into `dest`, which must hold 6
// bytes per source byte. Returns the number of bytes written.
size_t json_escape_bytes(const void* src, char* dest, size_t count) noexcept;
// Decodes \" \/ \\ \b \n \r \t (the letters in either case) through UTF-16; any other
// backslash, \u included, is copied as it is.
ByteString json_unescape(const ByteString& text);
// The same escapes decoded byte by byte.
ByteString json_unescape_simple(std::string_view text);

// True when the backslash at 1-based position `pos` is the second byte of a double-byte
// character. Walks the text from its start: for one-off questions only.
bool is_trail_backslash(std::string_view text, int32_t pos) noexcept;

}  // namespace qelt

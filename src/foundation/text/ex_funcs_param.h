// Flat name/value lists (header blocks, URL queries, comma lists), the escaping that
// protects their values, URL percent-coding, SQL literal quoting, hexadecimal digits and
// the two hexadecimal text scramblers.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "foundation/bytes/byte_string.h"
#include "foundation/bytes/hex.h"

namespace qelt {

// The value of `name` in a list of items joined by `separator`, each written as name,
// one-byte `sign`, value. The name matches ignoring ASCII case at the list's start or
// right after a separator. The value is unescaped (param_unescape) and trimmed; empty
// when the name is absent.
ByteString param_get(std::string_view list, std::string_view name, std::string_view separator,
                     std::string_view sign);
// text_to_int_fast of param_get with sign "="; 0 when absent or not a number.
int64_t param_get_int(std::string_view list, std::string_view name, std::string_view separator);

// Sets the value of `name` (escaped by param_escape); an absent pair is put in front.
// Only the first occurrence of name+sign counts, and only at the start or right after a
// separator byte. In header blocks (separator "\n"), CR and LF are taken out of the name
// and the value so that a value cannot start a header line of its own.
void param_set(ByteString& list, std::string_view name, std::string_view value,
               std::string_view sign, std::string_view separator);
// Removes the pair of `name` (found as by param_set) and the separator after it.
void param_remove(ByteString& list, std::string_view name, std::string_view sign,
                  std::string_view separator);

// ',' becomes "%2C", then '=' becomes "%3d".
ByteString param_escape(std::string_view value);
// "%2C" becomes ',', then "%3d" becomes '=', both ignoring ASCII case.
ByteString param_unescape(std::string_view value);

// Percent-encoding: letters, digits and ! $ ' ( ) * - . / @ _ stay, every other byte
// becomes %XX in upper-case hexadecimal.
ByteString url_encode(std::string_view text);
// Percent-decoding up to the first NUL: "%%" is '%', "%uXXXX" a character in the default
// code page, "%XY" one byte, '+' a blank. A bad "%u" form ends the decoding there.
ByteString url_decode(std::string_view text);

// Quotes text for use inside an SQL string literal: NUL bytes are removed, single quotes
// doubled. Only for SQL texts the program builds from its own values; SQL that carries
// text from outside binds it as a parameter instead of splicing it in.
ByteString sql_escape(std::string_view text);

// Table value of text[0] * 16 + table value of text[1]; 0 for a text shorter than 2.
uint8_t hex_pair_to_byte(std::string_view text) noexcept;

// The fixed table that hex_xor2_encode mixes in. Texts scrambled with it are stored (the
// saved sign-in record) and must stay readable by every later build: never change it.
inline constexpr std::array<uint8_t, 16> hex_xor2_table = {
    0x5A, 0xC3, 0x17, 0x8E, 0x29, 0xF4, 0x61, 0xB0,
    0x3D, 0x96, 0x0B, 0xE7, 0x72, 0x4F, 0xD8, 0xA5};

// Scrambled text: a two-character key prefix (the first two of `key`, or two random
// digits when `key` is shorter), then two upper-case hex digits per byte, each byte
// XORed with the prefix read as a number. Empty bytes, or a prefix that is not a number,
// give an empty text.
ByteString hex_xor_encode(std::string_view bytes, std::string_view key);
// The bytes back; empty for a text of 3 bytes or less. A prefix that is not a number
// counts as 0.
ByteString hex_xor_decode(std::string_view text);
// As hex_xor_encode / hex_xor_decode, with hex_xor2_table[i % 16] also XORed into byte i.
ByteString hex_xor2_encode(std::string_view bytes, std::string_view key);
ByteString hex_xor2_decode(std::string_view text);

}  // namespace qelt

// The one escaper of JSON string bodies, for byte texts and UTF-16 texts alike. Two
// callers read the results back with a JSON parser but expect slightly different bytes,
// so the style says how the two characters they disagree on are written.
#pragma once

#include "foundation/bytes/hex.h"

namespace qelt {

enum class JsonEscapeStyle {
  // The light JSON routines: '/' becomes "\/", form feed "\u000c".
  light,
  // Lists handed to the page by the facade's dialogs: '/' stays, form feed becomes "\f".
  facade,
};

// Writes character c (a byte, or a UTF-16 code unit) escaped to d; returns the new end.
// Every control character becomes a short escape or "\u00xx" (lower-case digits), so
// the result is always valid inside a JSON string; all else is copied.
template <JsonEscapeStyle Style, class Out>
inline Out json_escape_unit(Out d, unsigned c) {
  char e = 0;
  switch (c) {
    case '\b': e = 'b'; break;
    case '\t': e = 't'; break;
    case '\n': e = 'n'; break;
    case '\r': e = 'r'; break;
    case '"': e = '"'; break;
    case '\\': e = '\\'; break;
    case '/': e = Style == JsonEscapeStyle::light ? '/' : 0; break;
    case '\f': e = Style == JsonEscapeStyle::facade ? 'f' : 0; break;
    default: break;
  }
  if (e) {
    *d++ = '\\';
    *d++ = e;
  } else if (c < 0x20) {
    *d++ = '\\'; *d++ = 'u'; *d++ = '0'; *d++ = '0';
    *d++ = kHexLower[c >> 4];
    *d++ = kHexLower[c & 15];
  } else {
    *d++ = c;
  }
  return d;
}

}  // namespace qelt

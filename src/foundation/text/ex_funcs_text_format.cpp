// The printf engine behind format_text: one conversion at a time, each checked against the
// kind of its argument, so a wrong pattern gives an empty result instead of reading
// memory the caller never passed.
#include <charconv>
#include <cstring>
#include <limits>
#include <string>

#include "foundation/text/ex_funcs_text.h"
#include "foundation/text/yq_encoder_utf8.h"

namespace qelt {

namespace {

// One parsed conversion. format_text fills it from left to right, and the format_* helpers only
// read it. By then width is never negative, because a negative '*' width has become left plus a
// positive width.
struct Spec {
  bool left = false, plus = false, space = false, zero = false, alt = false;
  int64_t width = 0;
  int64_t prec = -1;  // -1: none given
  char conv = 0;
};

// Pads body (sign and prefix already split off) to the width.
void emit(std::string& out, const Spec& sp, std::string_view sign, std::string_view body,
          bool zero_pad_allowed) {
  // Text longer than the width is never cut; the padding just becomes 0.
  int64_t len = static_cast<int64_t>(sign.size() + body.size());
  int64_t pad = sp.width > len ? sp.width - len : 0;
  // '-' is tested first, so it wins over '0': "%-05d" with 42 gives "42" and three blanks.
  if (sp.left) {
    out.append(sign).append(body).append(static_cast<size_t>(pad), ' ');
  } else if (sp.zero && zero_pad_allowed) {
    // The zeros go between sign and digits: "%05d" with -42 has length 3, so two zeros are added
    // and the result is "-0042".
    out.append(sign).append(static_cast<size_t>(pad), '0').append(body);
  } else {
    out.append(static_cast<size_t>(pad), ' ').append(sign).append(body);
  }
}

// Splits an integer-like argument into sign and magnitude, so one digit routine serves all of
// these kinds. Other kinds give false and leave both outputs as they were.
bool as_integer(const TaggedValue& v, bool& negative, uint64_t& magnitude) {
  switch (v.kind()) {
    case TaggedValue::Kind::Int: {
      int64_t x = v.as_int();
      negative = x < 0;
      // The negation is done unsigned because the smallest int64_t has no positive counterpart:
      // -2^63 gives the magnitude 2^63 without overflow.
      magnitude = negative ? 0 - static_cast<uint64_t>(x) : static_cast<uint64_t>(x);
      return true;
    }
    case TaggedValue::Kind::UInt:
      negative = false;
      magnitude = v.as_uint();
      return true;
    case TaggedValue::Kind::Bool:
      negative = false;
      magnitude = v.as_bool() ? 1 : 0;
      return true;
    case TaggedValue::Kind::Char:
      negative = false;
      // Going through unsigned char keeps byte 0xE9 at 233 where plain char is signed.
      magnitude = static_cast<unsigned char>(v.as_char());
      return true;
    default:
      return false;
  }
}

bool format_integer(std::string& out, const Spec& sp, const TaggedValue& v) {
  bool neg = false;
  uint64_t mag = 0;
  if (!as_integer(v, neg, mag)) return false;
  int base = 10;
  bool is_signed = sp.conv == 'd' || sp.conv == 'i';
  if (!is_signed) {
    // For -1 the magnitude 1 becomes all ones, so "%x" prints sixteen f, whatever length modifier
    // the pattern has.
    if (neg) mag = 0 - mag;  // two's complement of the 64-bit value, as printf's %llu
    neg = false;
    base = sp.conv == 'o' ? 8 : (sp.conv == 'u' ? 10 : 16);
  }
  // Octal is the longest case with 22 digits for 64 bits, so to_chars cannot run out of room and
  // its error code is not looked at.
  char digits[72];
  auto res = std::to_chars(digits, digits + sizeof digits, mag, base);
  std::string body(digits, res.ptr);
  if (sp.conv == 'X')
    for (char& c : body) c = static_cast<char>(c >= 'a' && c <= 'f' ? c - 32 : c);
  // Precision is the least number of digits: "%.5d" with 42 gives "00042", and "%.0d" with 0 gives
  // no digit at all.
  if (sp.prec >= 0) {
    if (sp.prec == 0 && mag == 0) body.clear();
    if (static_cast<int64_t>(body.size()) < sp.prec)
      body.insert(0, static_cast<size_t>(sp.prec) - body.size(), '0');
  }
  std::string sign;
  if (neg) {
    sign = "-";
  } else if (is_signed && sp.plus) {
    sign = "+";
  } else if (is_signed && sp.space) {
    sign = " ";
  }
  // The prefix joins the sign so that zero padding lands after it: "%#06x" with 255 gives
  // "0x00ff". Zero gets no prefix.
  if (sp.alt && mag != 0) {
    if (sp.conv == 'x') sign += "0x";
    if (sp.conv == 'X') sign += "0X";
  }
  // This runs after the precision step, so a zero is added only when the digits do not begin with
  // one already; "%#.0o" with 0 still prints "0".
  if (sp.alt && sp.conv == 'o' && (body.empty() || body[0] != '0')) body.insert(body.begin(), '0');
  // A given precision switches the '0' flag off: "%08.3d" with 5 gives five blanks and "005".
  emit(out, sp, sign, body, sp.prec < 0);
  return true;
}

// Integer-like arguments are accepted too and converted to double, so magnitudes above 2^53 may be
// rounded.
bool format_float(std::string& out, const Spec& sp, const TaggedValue& v) {
  double x;
  if (v.kind() == TaggedValue::Kind::Float) {
    x = v.as_float();
  } else {
    bool neg = false;
    uint64_t mag = 0;
    if (!as_integer(v, neg, mag)) return false;
    x = neg ? -static_cast<double>(mag) : static_cast<double>(mag);
  }
  char lower = static_cast<char>(sp.conv | 0x20);
  std::chars_format fmt = lower == 'f'   ? std::chars_format::fixed
                          : lower == 'e' ? std::chars_format::scientific
                                         : std::chars_format::general;
  // The default precision is 6, and the cap of 400 bounds the buffer below.
  int prec = static_cast<int>(std::min<int64_t>(sp.prec < 0 ? 6 : sp.prec, 400));
  if (lower == 'g' && prec == 0) prec = 1;
  // The largest double has 309 digits before the point, so 400 bytes on top of the precision also
  // hold sign, point and exponent.
  std::string buf(static_cast<size_t>(prec) + 400, '\0');
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), x, fmt, prec);
  if (res.ec != std::errc()) return false;
  std::string body(buf.data(), res.ptr);
  std::string sign;
  // The minus is taken from the text, not from x < 0, so -0.0 keeps its sign; splitting it off
  // lets emit put zeros behind it.
  if (!body.empty() && body[0] == '-') {
    sign = "-";
    body.erase(0, 1);
  } else if (sp.plus) {
    sign = "+";
  } else if (sp.space) {
    sign = " ";
  }
  // This has to run before the upper-casing below, since it looks for small letters only. Infinity
  // and NaN are padded with blanks, never zeros.
  bool finite = body.find_first_of("in") == std::string::npos;  // "inf", "nan"
  if (sp.conv >= 'A' && sp.conv <= 'Z')
    for (char& c : body) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  emit(out, sp, sign, body, finite);
  return true;
}

// Numbers are refused, so "%s" with an integer makes the whole result empty.
bool format_text_arg(std::string& out, const Spec& sp, const TaggedValue& v) {
  std::string body;
  switch (v.kind()) {
    case TaggedValue::Kind::Text:
      body = v.as_text().str();
      break;
    case TaggedValue::Kind::Wide:
      // The result is a byte string in the default code page, so UTF-16 goes into it.
      body = default_code_page() == CP_UTF8 ? utf16_to_utf8(v.as_wide())
                                            : utf16_to_cp936(v.as_wide());
      break;
    case TaggedValue::Kind::Char:
      body.assign(1, v.as_char());
      break;
    default:
      return false;
  }
  // Precision counts bytes of the converted text, not characters.
  if (sp.prec >= 0 && static_cast<int64_t>(body.size()) > sp.prec)
    body.resize(static_cast<size_t>(sp.prec));
  emit(out, sp, {}, body, false);
  return true;
}

bool format_char(std::string& out, const Spec& sp, const TaggedValue& v) {
  bool neg = false;
  uint64_t mag = 0;
  if (!as_integer(v, neg, mag)) return false;
  // Only the low byte counts: 321 is 0x141 and gives 'A', -1 gives byte 0xFF.
  char c = static_cast<char>(neg ? 0 - mag : mag);
  emit(out, sp, {}, std::string_view(&c, 1), false);
  return true;
}

bool format_pointer(std::string& out, const Spec& sp, const TaggedValue& v) {
  if (v.kind() != TaggedValue::Kind::Pointer) return false;
  char digits[24];
  auto res = std::to_chars(digits, digits + sizeof digits,
                           static_cast<uint64_t>(reinterpret_cast<uintptr_t>(v.as_pointer())), 16);
  emit(out, sp, "0x", std::string_view(digits, static_cast<size_t>(res.ptr - digits)), false);
  return true;
}

// Reads a decimal count at p; false when it does not fit 31 bits.
bool read_count(std::string_view pat, size_t& i, int64_t& v) {
  // No digits at all is a success with 0, so "%d" has width 0 and "%.f" has precision 0.
  v = 0;
  while (i < pat.size() && pat[i] >= '0' && pat[i] <= '9') {
    v = v * 10 + (pat[i] - '0');
    // Checking after each digit keeps v within 31 bits before the next multiplication, so it
    // cannot overflow.
    if (v > std::numeric_limits<int32_t>::max()) return false;
    ++i;
  }
  return true;
}

// Takes the next argument for a '*'. Arguments are used in pattern order, so "%*.*f" takes width,
// precision and then the value.
bool star_arg(TaggedList args, size_t& ai, int64_t& v) {
  if (ai >= args.size()) return false;
  bool neg = false;
  uint64_t mag = 0;
  if (!as_integer(args[ai++], neg, mag) || mag > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
    return false;
  v = neg ? -static_cast<int64_t>(mag) : static_cast<int64_t>(mag);
  return true;
}

}  // namespace

// Any failure returns an empty string and drops what out already holds. Arguments left over at the
// end are ignored.
ByteString format_text(std::string_view pat, TaggedList args) {
  std::string out;
  out.reserve(pat.size() + 16 * args.size());
  size_t ai = 0;
  size_t i = 0;
  while (i < pat.size()) {
    size_t pct = pat.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(pat.substr(i));
      break;
    }
    out.append(pat.substr(i, pct - i));
    i = pct + 1;
    // Only a '%' directly after the first one is an escape, and it uses no argument; "%5%" is a
    // failed conversion.
    if (i < pat.size() && pat[i] == '%') {
      out += '%';
      ++i;
      continue;
    }
    Spec sp;
    // Flags come before the width, so in "%08d" the 0 is a flag and 8 the width.
    for (; i < pat.size(); ++i) {
      char c = pat[i];
      if (c == '-') sp.left = true;
      else if (c == '+') sp.plus = true;
      else if (c == ' ') sp.space = true;
      else if (c == '0') sp.zero = true;
      else if (c == '#') sp.alt = true;
      else break;
    }
    if (i < pat.size() && pat[i] == '*') {
      ++i;
      if (!star_arg(args, ai, sp.width)) return ByteString();
      if (sp.width < 0) {
        sp.left = true;
        sp.width = -sp.width;
      }
    } else if (!read_count(pat, i, sp.width)) {
      return ByteString();
    }
    if (i < pat.size() && pat[i] == '.') {
      ++i;
      if (i < pat.size() && pat[i] == '*') {
        ++i;
        if (!star_arg(args, ai, sp.prec)) return ByteString();
        // A negative '*' precision counts as none given, so the defaults apply again.
        if (sp.prec < 0) sp.prec = -1;
      } else if (!read_count(pat, i, sp.prec)) {
        return ByteString();
      }
    }
    // Length modifiers say nothing here: every argument carries its own kind.
    while (i < pat.size() && std::strchr("hlLqjzt", pat[i]) != nullptr && pat[i] != '\0') ++i;
    // A pattern that ends inside a conversion, such as a lone '%' at the end, stops here too.
    if (i >= pat.size() || ai >= args.size()) return ByteString();
    sp.conv = pat[i++];
    const TaggedValue& v = args[ai++];
    bool ok;
    switch (sp.conv) {
      case 'd': case 'i': case 'u': case 'x': case 'X': case 'o':
        ok = format_integer(out, sp, v);
        break;
      case 'e': case 'E': case 'f': case 'F': case 'g': case 'G':
        ok = format_float(out, sp, v);
        break;
      case 's':
        ok = format_text_arg(out, sp, v);
        break;
      case 'c':
        ok = format_char(out, sp, v);
        break;
      case 'p':
        ok = format_pointer(out, sp, v);
        break;
      default:
        ok = false;
    }
    if (!ok) return ByteString();
  }
  return ByteString(std::move(out));
}

ByteString format_text(std::string_view pattern, std::initializer_list<TaggedValue> args) {
  return format_text(pattern, TaggedList(args.begin(), args.size()));
}

}  // namespace qelt

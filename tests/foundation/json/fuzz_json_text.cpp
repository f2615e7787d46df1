// Light JSON reads and sets, parameter reads and URL decoding on arbitrary input: no crash, no read
// past the text, and the one-pass scanner agrees with a reference that asks
// is_trail_backslash about every backslash.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/json/ex_funcs_json.h"
#include "foundation/text/ex_funcs_param.h"

namespace {

// The value scanner written the slow way, straight from its table.
std::string reference_get_simple(std::string_view s, std::string_view name) {
  const int32_t p = qelt::json_key_pos(s, name);
  if (p == 0) return std::string();
  int kind = 0;  // 1 string, 2 array, 3 object, 4 number
  size_t start = 0, end = std::string_view::npos;
  auto lit = [&](size_t i) {
    if (i + 4 > s.size()) return false;
    std::string w(s.substr(i, 4));
    for (char& c : w)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return w == "true" || w == "null" || w == "fals";
  };
  for (size_t i = static_cast<size_t>(p - 1); i < s.size() && end == std::string_view::npos; ++i) {
    const char c = s[i];
    if (c == '\\') {
      if (!qelt::is_trail_backslash(s, static_cast<int32_t>(i + 1))) ++i;
      continue;
    }
    if (kind == 0) {
      if (c == '"') kind = 1;
      else if (c == '[') kind = 2;
      else if (c == '{') kind = 3;
      else if (c == '-' || c == '.' || (c >= '0' && c <= '9')) kind = 4;
      else if (std::string_view("NnTtFf").find(c) != std::string_view::npos && lit(i)) kind = 4;
      else if (c == ',') return std::string();
      if (kind != 0) start = i;
    } else if ((c == '"' && kind == 1) || (c == ',' && kind == 4) || (c == ']' && kind == 2) ||
               (c == '}' && (kind == 3 || kind == 4))) {
      end = i;
    }
  }
  const bool open = end == std::string_view::npos;
  switch (kind) {
    case 1:
      return qelt::json_unescape_simple(
                 s.substr(start + 1, open ? std::string_view::npos : end - start - 1))
          .str();
    case 2:
    case 3:
      return std::string(s.substr(start, open ? std::string_view::npos : end - start + 1)) +
             (open ? (kind == 2 ? "]" : "}") : "");
    case 4: {
      std::string_view v = s.substr(start, open ? std::string_view::npos : end - start);
      while (!v.empty() && static_cast<unsigned char>(v.front()) <= 0x20) v.remove_prefix(1);
      while (!v.empty() && static_cast<unsigned char>(v.back()) <= 0x20) v.remove_suffix(1);
      return std::string(v);
    }
    default:
      return std::string();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t nlen = data[0] % 8;
  if (nlen > size - 1) nlen = size - 1;
  // Exact-size copies, so that a read one byte past either shows up under ASan.
  const size_t tlen = size - 1 - nlen;
  std::unique_ptr<char[]> name_buf(new char[nlen ? nlen : 1]);
  std::unique_ptr<char[]> text_buf(new char[tlen ? tlen : 1]);
  std::copy(data + 1, data + 1 + nlen, name_buf.get());
  std::copy(data + 1 + nlen, data + size, text_buf.get());
  const std::string_view name(name_buf.get(), nlen);
  const std::string_view text(text_buf.get(), tlen);
  const qelt::ByteString btext(text);

  const int32_t p = qelt::json_key_pos(text, name);
  if (p < 0 || p > static_cast<int32_t>(text.size()) || (p > 0 && text[p - 1] != ':')) std::abort();
  if (qelt::json_get_simple(btext, name).str() != reference_get_simple(text, name)) std::abort();
  (void)qelt::json_get(btext, name);
  (void)qelt::json_get_int(btext, name);
  (void)qelt::json_get_int(btext, name, 7);
  (void)qelt::json_get_array(btext, name);
  (void)qelt::json_get_object(btext, name);

  // Setting a value replaces the old one or adds a pair: the text never grows by more
  // than the pair.
  qelt::ByteString set = btext;
  if (qelt::json_set_raw(set, name, "7") && set.size() > text.size() + 6 * name.size() + 10) std::abort();
  set = btext;
  (void)qelt::json_set_str(set, name, qelt::ByteString("a,b}c"));

  (void)qelt::param_get(text, name, ",", "=");
  (void)qelt::param_get(text, name, "\n", ":");
  (void)qelt::param_get(text, name, "&", "=");

  if (qelt::url_decode(text).size() > text.size()) std::abort();
  return 0;
}

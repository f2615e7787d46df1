// Checks the bulk searches against byte-by-byte references on arbitrary input.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "foundation/text/ex_funcs_text.h"

namespace {

int32_t naive_pos(std::string_view n, std::string_view t, int32_t start) {
  if (n.empty() || t.empty() || t.size() < n.size()) return 0;
  for (size_t i = start < 1 ? 0 : static_cast<size_t>(start - 1); i + n.size() <= t.size(); ++i) {
    size_t k = 0;
    while (k < n.size() && qelt::fold_byte(static_cast<unsigned char>(t[i + k])) ==
                               qelt::fold_byte(static_cast<unsigned char>(n[k])))
      ++k;
    if (k == n.size()) return static_cast<int32_t>(i + 1);
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first two bytes choose the needle length and the start, so shorter input has nothing to
  // test.
  if (size < 2) return 0;
  size_t nlen = data[0] % 8;
  // Reading the byte as signed gives starts from -128 to 127, including those before the text.
  int32_t start = static_cast<int8_t>(data[1]);
  std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  // Short input shortens the needle: a wanted length of 5 with two bytes left takes both and
  // leaves an empty text.
  if (nlen > rest.size()) nlen = rest.size();
  std::string_view needle = rest.substr(0, nlen);
  std::string_view text = rest.substr(nlen);

  if (qelt::pos_text_from(needle, text, start) != naive_pos(needle, text, start)) std::abort();

  int32_t off = start < 0 ? 0 : start;
  size_t want = text.find(needle, static_cast<size_t>(off));
  // find reports an empty needle as found at the offset, while mem_pos must give -1, so that case
  // is set apart.
  int32_t expect = (needle.empty() || off >= static_cast<int32_t>(text.size()) ||
                    want == std::string_view::npos)
                       ? -1
                       : static_cast<int32_t>(want);
  std::span<const uint8_t> pat(reinterpret_cast<const uint8_t*>(needle.data()), needle.size());
  if (qelt::mem_pos(pat, text.data(), static_cast<int32_t>(text.size()), off) != expect) std::abort();

  // Different lengths: non-overlapping left-to-right replacement.
  if (!needle.empty()) {
    // One extra byte keeps the lengths different. The replacement also contains the needle, so
    // searching text already replaced would give a different result from the loop below, which
    // reads the source alone.
    std::string repl = std::string(needle) + "+";
    std::string ref;
    size_t done = 0;
    for (size_t at; (at = text.find(needle, done)) != std::string_view::npos;) {
      ref.append(text.substr(done, at - done)).append(repl);
      done = at + needle.size();
    }
    ref.append(text.substr(done));
    if (qelt::replace_text(qelt::ByteString(text), needle, repl, true).str() != ref) std::abort();
  }
  return 0;
}

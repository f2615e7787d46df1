// The byte search behind the buffers' Pos: the tags are short separators ("\r\n",
// "\r\n\r\n"), for which jumping between occurrences of the first byte with memchr and
// comparing the rest beats a general substring search; long tags go to memmem.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

namespace qelt::detail {

// The first occurrence of tag in [p, p + n); null when absent. tag is not empty.
inline const unsigned char* find_tag(const unsigned char* p, size_t n, std::string_view tag) {
  const size_t m = tag.size();
  if (m > n) return nullptr;
  if (m > 16) {
    return static_cast<const unsigned char*>(::memmem(p, n, tag.data(), m));
  }
  const auto first = static_cast<unsigned char>(tag[0]);
  const unsigned char* end = p + (n - m) + 1;  // one past the last possible start
  while (p < end) {
    p = static_cast<const unsigned char*>(std::memchr(p, first, static_cast<size_t>(end - p)));
    if (!p) return nullptr;
    if (std::memcmp(p + 1, tag.data() + 1, m - 1) == 0) return p;
    ++p;
  }
  return nullptr;
}

}  // namespace qelt::detail

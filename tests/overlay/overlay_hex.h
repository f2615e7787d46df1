// Bytes written out by hand in the overlay's tests: "38 0A 1C ..." (either case, anything
// that is not a hexadecimal digit separates).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qelt::overlay_test_support {

inline std::vector<uint8_t> hex(const std::string& text) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

}  // namespace qelt::overlay_test_support

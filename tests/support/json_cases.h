// Writing JSON test cases: Q stands for a double quote, as the cases read more easily
// that way.
#pragma once

#include <string>

#include "foundation/bytes/byte_string.h"

namespace qelt::testing {

inline ByteString q(std::string s) {
  for (char& c : s)
    if (c == 'Q') c = '"';
  return ByteString(std::move(s));
}

}  // namespace qelt::testing

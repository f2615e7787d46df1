// Part of the test programs' shared precompiled header (tests/CMakeLists.txt, QELT_PCH):
// the uses below make the compiler instantiate std::regex and its matchers over
// std::string once, in the header, instead of again in every test batch that matches a
// regex (4 to 6 CPU-seconds a batch under the sanitizers). Nothing calls it.
#pragma once

#include <regex>
#include <string>

namespace qelt::testing {

inline std::string pch_regex_instantiations(const std::string& text, const std::string& pattern) {
  const std::regex re(pattern);
  const std::regex literal(pattern.c_str());
  std::smatch m;
  bool any = std::regex_match(text, re) || std::regex_match(text, m, literal) ||
             std::regex_search(text, re) || std::regex_search(text, m, re);
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) any = !any;
  return std::regex_replace(std::regex_replace(text, re, any ? "a" : "b"), re, std::string("c"));
}

}  // namespace qelt::testing

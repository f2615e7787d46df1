// curl as an HTTP client in tests: its -i output read back into status, headers and body.
#pragma once

#include <cctype>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "support/temp_tree.h"

namespace qelt::testing {

struct CurlAnswer {
  int status = 0;
  std::string status_line;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  // A header's value; empty when absent.
  std::string h(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// curl's -i output: status line, headers, body.
inline CurlAnswer parse_curl_answer(const std::string& raw) {
  CurlAnswer a;
  const size_t end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || end == std::string::npos) return a;
  a.status = std::atoi(raw.c_str() + 9);
  a.status_line = raw.substr(0, raw.find("\r\n"));
  a.body = raw.substr(end + 4);
  size_t at = raw.find("\r\n") + 2;
  while (at < end) {
    const size_t eol = raw.find("\r\n", at);
    const std::string line = raw.substr(at, eol - at);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      a.headers[name] = line.substr(v);
    }
    at = eol + 2;
  }
  return a;
}

// curl -s -i with the extra arguments before the URL.
inline CurlAnswer curl_answer(const std::string& url, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = {"curl", "-s", "-i"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(url);
  return parse_curl_answer(run_command(args, false).output);
}

}  // namespace qelt::testing

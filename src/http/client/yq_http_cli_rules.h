// Text rules the HTTP clients share: header values out of an answer head, the status
// code, the length, the character set, request targets and origins. Internal to the
// clients of this folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/bytes/byte_string.h"
#include "foundation/containers/ext_list_kv.h"
#include "http/client/yq_http_cli_v3.h"

namespace qelt {

inline constexpr std::string_view kHcliUserAgent = "Mozilla/5.0 (Windows; U; Windows NT 6.1; zh-CN; rv:1.9.2.13)";

inline char hcli_fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

inline bool hcli_ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (hcli_fold(a[i]) != hcli_fold(b[i])) return false;
  }
  return true;
}

inline bool hcli_istarts(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && hcli_ieq(s.substr(0, prefix.size()), prefix);
}

inline bool hcli_icontains(std::string_view s, std::string_view part) {
  for (size_t i = 0; i + part.size() <= s.size(); ++i) {
    if (hcli_ieq(s.substr(i, part.size()), part)) return true;
  }
  return part.empty();
}

inline std::string_view hcli_trim(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) < 33) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) < 33) s.remove_suffix(1);
  return s;
}

inline std::string hcli_upper(std::string_view s) {
  std::string r(s);
  for (char& c : r) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return r;
}

// The raw value after "key:" on the first line of head that begins with it (ASCII case
// ignored), trimmed; "" when absent.
inline std::string_view hcli_head_value(std::string_view head, std::string_view key) {
  if (key.empty()) return {};
  size_t at = 0;
  while (at < head.size()) {
    const size_t eol = head.find('\n', at);
    const std::string_view line = head.substr(at, eol == std::string_view::npos ? std::string_view::npos : eol - at);
    if (line.size() > key.size() && line[key.size()] == ':' && hcli_ieq(line.substr(0, key.size()), key)) {
      return hcli_trim(line.substr(key.size() + 1));
    }
    if (eol == std::string_view::npos) break;
    at = eol + 1;
  }
  return {};
}

// The second blank-separated word of the head's first line as a number; 0 when it is not.
inline int32_t hcli_status_code(std::string_view head) {
  const std::string_view line = head.substr(0, head.find_first_of("\r\n"));
  const size_t b = line.find(' ');
  if (b == std::string_view::npos) return 0;
  std::string_view w = line.substr(b + 1);
  w = w.substr(0, w.find(' '));
  if (w.empty() || w.size() > 9) return 0;
  int32_t v = 0;
  for (char c : w) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

// A decimal count of up to 18 digits; -1 for anything else.
inline int64_t hcli_decimal(std::string_view v) {
  if (v.empty() || v.size() > 18) return -1;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

// "Content-Length" as a count; -1 when absent or not a number.
inline int64_t hcli_content_length(std::string_view head) { return hcli_decimal(hcli_head_value(head, "content-length")); }

// Two "Content-Length" lines with different values: where the body ends is unknown.
inline bool hcli_lengths_differ(std::string_view head) {
  constexpr std::string_view key = "content-length";
  std::string_view first;
  bool have = false;
  for (size_t at = 0; at < head.size();) {
    size_t eol = head.find('\n', at);
    if (eol == std::string_view::npos) eol = head.size();
    const std::string_view line = head.substr(at, eol - at);
    at = eol + 1;
    if (line.size() <= key.size() || line[key.size()] != ':' || !hcli_ieq(line.substr(0, key.size()), key)) continue;
    const std::string_view v = hcli_trim(line.substr(key.size() + 1));
    if (have && v != first) return true;
    first = v;
    have = true;
  }
  return false;
}

// A download's reading of "content-range": after "bytes", "start-end" (or "*") before
// "/" and the total after it, each in 64 bits (anything else counts as 0). enabled when
// the start or the end is above 0; then an end at or past a known total becomes total - 1.
struct THcli_Range {
  bool enabled = false;
  int64_t pos_start = 0;
  int64_t pos_end = 0;
  int64_t file_len = 0;
};

inline THcli_Range hcli_content_range(std::string_view head) {
  const auto num = [](std::string_view s) {
    const int64_t v = hcli_decimal(hcli_trim(s));
    return v < 0 ? int64_t(0) : v;
  };
  THcli_Range r;
  std::string_view cr = hcli_head_value(head, "content-range");
  const size_t b = cr.find("bytes");
  cr = hcli_trim(b == std::string_view::npos ? std::string_view() : cr.substr(b + 5));
  const size_t slash = cr.find('/');
  const std::string_view span = hcli_trim(cr.substr(0, slash));
  r.file_len = slash == std::string_view::npos ? 0 : num(cr.substr(slash + 1));
  if (span != "*") {
    const size_t dash = span.find('-');
    r.pos_start = num(span.substr(0, dash));
    r.pos_end = dash == std::string_view::npos ? 0 : num(span.substr(dash + 1));
  }
  r.enabled = r.pos_start > 0 || r.pos_end > 0;
  if (r.enabled && r.file_len > 0 && r.pos_end >= r.file_len) r.pos_end = r.file_len - 1;
  return r;
}

// Whether the body is UTF-8 by the head: the parameters of "content-type" (after its
// first ";"), or else a "charset" header, mention utf8 or utf-8.
inline bool hcli_utf8_charset(std::string_view head) {
  const std::string_view ct = hcli_head_value(head, "content-type");
  const size_t semi = ct.find(';');
  std::string_view params = semi == std::string_view::npos ? std::string_view() : hcli_trim(ct.substr(semi + 1));
  if (params.empty()) params = hcli_head_value(head, "charset");
  return hcli_icontains(params, "utf8") || hcli_icontains(params, "utf-8");
}

// The request target of a split URL's target: "/" in front, the fragment cut off.
inline std::string hcli_request_target(std::string_view target) {
  target = target.substr(0, target.find('#'));
  std::string t(target);
  if (t.empty() || t.front() != '/') t.insert(t.begin(), '/');
  return t;
}

// A header name or value that would end its line early.
inline bool hcli_splits_line(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

inline int32_t hcli_effective_port(const TYQ_Url_Parts& u) {
  if (u.port > 0) return u.port;
  return hcli_ieq(u.scheme.str(), "https") ? 443 : 80;
}

// Same scheme (none counts as http), host and port.
inline bool hcli_same_origin(std::string_view a, std::string_view b) {
  const TYQ_Url_Parts x = http_url_split(a), y = http_url_split(b);
  const std::string_view sx = x.scheme.empty() ? std::string_view("http") : x.scheme.str();
  const std::string_view sy = y.scheme.empty() ? std::string_view("http") : y.scheme.str();
  return hcli_ieq(sx, sy) && hcli_ieq(x.host.str(), y.host.str()) && hcli_effective_port(x) == hcli_effective_port(y);
}

// The credential headers a caller set, kept aside while a redirect leaves their origin and
// put back when the call ends.
class THcli_Saved_Credentials {
 public:
  explicit THcli_Saved_Credentials(TYQ_KV_List& list) {
    for (int i = 0; i < 3; ++i) values_[i] = list.GetValues(kNames[i]);
  }
  void drop(TYQ_KV_List& list) {
    dropped_ = true;
    for (std::string_view n : kNames) list.Remove(n);
  }
  // True when a dropped Authorization was put back.
  bool restore(TYQ_KV_List& list) {
    if (!dropped_) return false;
    for (int i = 0; i < 3; ++i) {
      if (values_[i].empty()) {
        list.Remove(kNames[i]);
      } else {
        list.SetValues(ByteString(kNames[i]), values_[i]);
      }
    }
    return true;
  }

 private:
  static constexpr std::string_view kNames[3] = {"Authorization", "Cookie", "Proxy-Authorization"};
  ByteString values_[3];
  bool dropped_ = false;
};

}  // namespace qelt

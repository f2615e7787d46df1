#include "client/module/zuv_client_constants.h"

#include <string_view>

#include "foundation/json/ex_funcs_json.h"

namespace qelt {

uint32_t page_db_obfuscation_key(const ByteString& config_text) {
  const ByteString v = json_get_simple(config_text, "page_db_obfuscation_key");
  std::string_view s = v.view();
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  if (s.empty() || s.size() > 8) return kPageDbObfuscationKeyDefault;
  uint32_t k = 0;
  for (const char c : s) {
    uint32_t d = 0;
    if (c >= '0' && c <= '9') {
      d = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return kPageDbObfuscationKeyDefault;
    }
    k = (k << 4) | d;
  }
  return k;
}

namespace {

// Letters, digits, '-' and '.', as a DNS name is written: the value is pasted between
// double quotes into a script that browsers run, so nothing else may pass.
bool plain_host_name(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  for (const char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

ByteString service_domain(const ByteString& config_text) {
  const ByteString v = json_get_simple(config_text, "service_domain");
  return plain_host_name(v.view()) ? v : ByteString(kServiceDomainDefault);
}

}  // namespace qelt

// The URL splitter and the location resolver over arbitrary text: the input is a base URL
// and a reference split at the first NUL. Nothing may crash or read out of bounds, a port
// stays within 0..65535, and a resolved result splits again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/client/yq_http_cli_v3.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const size_t nul = all.find('\0');
  const std::string_view base = all.substr(0, nul);
  const std::string_view ref = nul == std::string_view::npos ? std::string_view() : all.substr(nul + 1);
  const qelt::TYQ_Url_Parts p = qelt::http_url_split(base);
  if (p.port < 0 || p.port > 65535) std::abort();
  const qelt::ByteString r = qelt::http_url_resolve(base, ref);
  (void)qelt::http_url_split(r.str());
  return 0;
}

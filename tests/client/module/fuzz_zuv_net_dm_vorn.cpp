// Request heads from the page's browser into the range reader: whatever the bytes, the
// range found is the value of one line of the head, trimmed, and the head with a Range
// line of our own in front is read as that line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/module/zuv_net_dm_vorn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view head(reinterpret_cast<const char*>(data), size);
  const std::string r = qelt::vorn_request_range(head).str();
  if (!r.empty()) {
    if (static_cast<unsigned char>(r.front()) < 33 || static_cast<unsigned char>(r.back()) < 33) __builtin_trap();
    if (r.find('\n') != std::string::npos) __builtin_trap();
    if (head.find(r) == std::string_view::npos) __builtin_trap();
  }
  const std::string ours = "Range: bytes=7-8\r\n" + std::string(head);
  if (qelt::vorn_request_range(ours).str() != "bytes=7-8") __builtin_trap();
  return 0;
}

// Port-map rules from outside: the first byte picks the JSON form (the page's command) or
// the text form (one rule a line). Every rule taken has a port in 1..65535, a JSON rule's
// text splits back to its own port unless the table refuses it (a destination port above
// 65535), and every rule taken is found again by its port.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "overlay/services/yq_port_map_class.h"

namespace {

void check_table(qelt::TWS_map_ports& t) {
  for (int32_t p : t.local_ports()) {
    if (p <= 0 || p > 0x7FFFFFFF) std::abort();
    qelt::TWS_map_ports::TDest d;
    if (!t.get_Dest(p, d)) std::abort();
    const std::string tail = ":" + std::to_string(d.dest_port);
    const std::string_view hs = d.dest_host_str.view();
    if (hs.size() < tail.size() || hs.substr(hs.size() - tail.size()) != tail) std::abort();
    if (!d.via_dev.empty() && d.via_dev.size() <= 2) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 16384) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  qelt::TWS_map_ports t;
  if (data[0] & 1) {
    for (const qelt::TPM_Json_Rule& r : qelt::pm_rules_from_json(text)) {
      if (r.local_port <= 0 || r.local_port > 65535) std::abort();
      const int32_t split = qelt::pm_split_rule(r.text.view()).local_port;
      if (split != r.local_port && split != 0) std::abort();
      const int32_t held = t.count();
      int32_t port = -1;
      const bool added = t.rule_update(r.text.view(), port);
      if (port != split) std::abort();
      if (split == 0) {
        // Refused: the table takes nothing for it.
        if (added || t.count() != held) std::abort();
        continue;
      }
      qelt::TWS_map_ports::TDest d;
      if (!t.get_Dest(port, d)) std::abort();
    }
  } else {
    t.init(text);
    for (int32_t p : t.local_ports()) {
      qelt::TWS_map_ports::TDest d;
      if (!t.get_Dest(p, d) || d.dest_port == 0 || d.dest_host_str.empty()) std::abort();
    }
    // Each line again as an update, as a command would give it.
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string_view::npos) end = text.size();
      int32_t port = 0;
      t.rule_update(text.substr(pos, end - pos), port);
      pos = end + 1;
    }
  }
  check_table(t);
  return 0;
}

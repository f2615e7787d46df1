// Any bytes as the service's answer holding "vpn_list", then as a bare array text. Every
// group the list holds afterwards has a non-zero id, the key of its name, and non-zero
// destinations, each once (a reload with another subnet keeps the ones added before, so
// they need not lie in the subnet in force); Main, when set, is an enabled group of the list.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "overlay/vpn/qj_common.h"

namespace {

void fuzz_qj_check(qelt::TQJ_IP_Bind_group_list& list) {
  for (uint32_t id : list.group_ids()) {
    const auto g = list.group_snapshot(id);
    if (!g || g->group_id == 0 || g->group_id != id) std::abort();
    if (g->group_key != qelt::group_key_of(g->group_name.view())) std::abort();
    for (size_t i = 0; i < g->lan_dest_ips.size(); ++i) {
      const uint32_t a = g->lan_dest_ips[i];
      if (a == 0 || a == 0xFFFFFFFFu) std::abort();
      if (std::count(g->lan_dest_ips.begin(), g->lan_dest_ips.end(), a) != 1) std::abort();
    }
  }
  const auto m = list.Main_snapshot();
  if (m && (!m->enabled || !list.is_group_inside(m->group_id))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  qelt::TQJ_IP_Bind_group_list list;
  list.set_param(qelt::ByteString(text));
  fuzz_qj_check(list);
  list.set_param_group_list(qelt::ByteString(text));
  fuzz_qj_check(list);
  list.Match_Local_IP(0x0100000Au, 0x0500000Au);
  list.remove_local_ips(text.substr(0, 256));
  return 0;
}

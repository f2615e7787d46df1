// Datagrams from the network into the LAN searcher's step. The input is a run of
// datagrams, each behind a 2-byte little-endian length (cut at the input's end). The
// searcher has no socket and lists types "tdt_cam,tdt_yq". Whatever comes, it lists at
// most one device per datagram, every listed device has a uuid, no two differ only in
// case, and it remembers at most 21 message identities.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "foundation/text/ex_funcs_text.h"
#include "overlay/services/yq_net_dev_discovery_v5.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static qelt::TZV_Dev_Searchor* s = [] {
    auto* p = new qelt::TZV_Dev_Searchor(false);
    p->bind_port = -1;
    p->Dev_TYpe = "tdt_cam,tdt_yq";
    p->searchor_uuid = "123456789012345678901234";
    p->on_recv_command = [](const qelt::ByteString&, const qelt::ByteString&) { return qelt::ByteString(); };
    p->SetActive(true);
    return p;
  }();
  s->reset();
  size_t pos = 0, fed = 0;
  while (size - pos >= 2) {
    size_t n = data[pos] | static_cast<size_t>(data[pos + 1]) << 8;
    pos += 2;
    if (n > size - pos) n = size - pos;
    s->on_datagram(data + pos, n);
    pos += n;
    ++fed;
  }
  if (static_cast<size_t>(s->Dev_Count()) > fed) std::abort();
  std::set<std::string> ids;
  for (int32_t i = 0; i < s->Dev_Count(); ++i) {
    const qelt::TZV_Device_Ref d = s->Get_Device(i);
    if (!d || d->uuid.empty()) std::abort();
    std::string folded(d->uuid.view());
    for (char& c : folded) c = static_cast<char>(qelt::fold_byte(static_cast<unsigned char>(c)));
    if (!ids.insert(folded).second) std::abort();
  }
  if (s->msg_id_count() > 21) std::abort();
  return 0;
}

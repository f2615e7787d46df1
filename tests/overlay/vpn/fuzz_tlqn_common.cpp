// Any bytes as a received VPN datagram, under the tests' header mask (the seeds are the
// tests' golden datagrams). An accepted datagram is whole, its payload lies inside it, its
// wire copy is the datagram itself, and its record packs into a datagram that parses back
// to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "overlay/overlay_test_constants.h"
#include "overlay/vpn/tlqn_common.h"

namespace {

void fuzz_tlqn_same_record(const qelt::TYQ_TLQN_Packet& a, const qelt::TYQ_TLQN_Packet& b) {
  if (a.msg_type != b.msg_type || a.header.ttl != b.header.ttl || a.cookie != b.cookie ||
      a.key_index != b.key_index || a.header.group_id != b.header.group_id ||
      a.relay != b.relay || a.src_mac != b.src_mac || a.dst_mac != b.dst_mac || a.mac != b.mac ||
      a.value16 != b.value16 || a.extra_len != b.extra_len || a.extra != b.extra ||
      a.lifetime != b.lifetime || a.second_addr != b.second_addr ||
      a.addr.Enabled != b.addr.Enabled || a.addr.is_IPV6 != b.addr.is_IPV6 ||
      a.addr.Port != b.addr.Port || a.addr.Addr_v4 != b.addr.Addr_v4 ||
      a.addr.Addr_v6 != b.addr.Addr_v6 || a.payload_len != b.payload_len ||
      std::memcmp(a.payload.data(), b.payload.data(), static_cast<size_t>(a.payload_len)) != 0)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qelt::set_overlay_constants(qelt::overlay_test_support::test_constants());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qelt;
  static TYQ_TLQN_Packet p, q, r;
  const int32_t n = packet_unpack(p, ByteSpan(data, size));
  if (n == 0) return 0;
  if (static_cast<size_t>(n) != size || size < 12 || size > 2048) std::abort();
  if (p.payload_len < 0 || p.payload_len > n - 12) std::abort();
  const ByteSpan w = packet_wire(p);
  if (w.size() != size || std::memcmp(w.data(), data, size) != 0) std::abort();
  const MutableByteSpan pl = packet_payload(p);
  if (pl.size() != static_cast<size_t>(p.payload_len)) std::abort();

  q = p;
  q.packed = false;
  q.relay = false;  // a relayed datagram keeps 0x20 through its flags
  const ByteSpan again = packet_pack(q);
  if (again.empty()) return 0;  // e.g. a type 6 whose kept block is longer than the first
  if (packet_unpack(r, again) != static_cast<int32_t>(again.size())) std::abort();
  fuzz_tlqn_same_record(p, r);
  return 0;
}

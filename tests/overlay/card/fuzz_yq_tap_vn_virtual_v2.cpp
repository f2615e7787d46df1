// Any bytes as a frame from the overlay into an active card holding 10.9.0.2/24 with a
// socket on port 5000 and a known neighbour. Write_Data gives -1 or the length; what the
// card queues in answer is at most 2,046 bytes read back and carries a right IPv4 header
// checksum; a datagram handed to the socket lies inside the frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "overlay/card/yq_tap_vn_virtual_v2.h"

namespace {

struct FuzzVTapSink : qelt::IVTap_UDP_Sink {
  bool sink_active() const override { return true; }
  void deliver(uint32_t, uint16_t, const uint8_t*, int32_t len) override { last_len = len; }
  int32_t last_len = -1;
};

uint16_t fuzz_vtap_sum(const uint8_t* p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i < n; ++i) s += (i % 2 == 0) ? uint32_t{p[i]} << 8 : p[i];
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<uint16_t>(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static qelt::TYQ_Tap_Drivers_virtual* card = [] {
    auto* c = new qelt::TYQ_Tap_Drivers_virtual();
    c->set_mac_addr("02:00:00:00:00:02");
    c->set_ip_address("10.9.0.2", "255.255.255.0");
    c->SetActive(true);
    c->arp_learn(0x0100090Au, qelt::TByte6{0x02, 0, 0, 0, 0, 1});
    return c;
  }();
  static auto sink = [] {
    auto s = std::make_shared<FuzzVTapSink>();
    int32_t port = 5000;
    card->udp_bind(s, port);
    return s;
  }();
  sink->last_len = -1;
  const int32_t len = static_cast<int32_t>(size > 4096 ? 4096 : size);
  const int32_t r = card->Write_Data(size ? data : nullptr, len);
  if (r != -1 && r != len) std::abort();
  if (sink->last_len >= 0 && sink->last_len > len - 42) std::abort();
  const uint8_t* p = nullptr;
  int32_t n = 0;
  while (card->Read_Data(p, n) > 0) {
    if (n > qelt::kVTap_Read_Max) std::abort();
    if (n >= 34 && p[12] == 0x08 && p[13] == 0x00) {
      const size_t ihl = static_cast<size_t>(p[14] & 0x0F) * 4;
      if (ihl < 20 || 14 + ihl > static_cast<size_t>(n) || fuzz_vtap_sum(p + 14, ihl) != 0xFFFF) std::abort();
    }
  }
  return 0;
}

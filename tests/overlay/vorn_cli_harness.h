// What the client core's tests share: a core the test drives itself (no threads of its
// own, entered in the handle registry so that the API reaches it), data packets of a
// group as the node relays them, and frames to put in them.
#pragma once

#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/threads/yq_event_bus.h"
#include "overlay/card/yq_tap_vn_virtual_v2.h"
#include "overlay/core/vorn_cli_main_dm.h"
#include "overlay/vpn/qj_data_encoder.h"
#include "overlay/vpn/tlqn_common.h"

namespace qelt::vorn_cli_harness {

inline constexpr uint32_t kGroupId = 7;
inline constexpr const char* kGroupName = "main";
inline constexpr TByte6 kPeerMac = {0x02, 0x5A, 0x00, 0x00, 0x09, 0x01};

inline uint32_t ip4(const char* text) {
  in_addr a{};
  ::inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

// A core without threads, switched on with params and open as an API handle; closed (and
// freed once no call holds it) when the object goes.
class DrivenCore {
 public:
  explicit DrivenCore(const std::string& params) : core_(std::make_shared<TYQ_Vorn_cli>(false)) {
    core_->params.raw = params;
    core_->SetActive(true);
    TYQ_Vorn_cli::open_handle(core_);
  }
  ~DrivenCore() {
    TYQ_Vorn_cli::close_handle(core_.get());
    core_.reset();
  }
  DrivenCore(const DrivenCore&) = delete;
  DrivenCore& operator=(const DrivenCore&) = delete;
  TYQ_Vorn_cli& operator*() const { return *core_; }
  TYQ_Vorn_cli* operator->() const { return core_.get(); }
  void* handle() const { return core_.get(); }

 private:
  std::shared_ptr<TYQ_Vorn_cli> core_;
};

// A relayed data packet of the group carrying frame, enciphered with key.
inline TYQ_TLQN_Packet data_packet(std::vector<uint8_t> frame, uint32_t group = kGroupId,
                                   uint32_t key = group_key_of(kGroupName)) {
  TYQ_TLQN_Packet p;
  packet_init(p, 2);
  p.msg_type = MSG_TYPE_PACKET;
  p.src_mac = kPeerMac;
  packet_set_group_id(p, group);
  uint8_t* out = frame.data();
  int32_t out_len = 0;
  uint8_t key_index = 0;
  TQJ_Encoder_Core::Encode_Data(frame.data(), static_cast<int32_t>(frame.size()), key, out,
                                static_cast<int32_t>(frame.size()), out_len, key_index, false);
  p.key_index = key_index;
  packet_append_payload(p, out, out_len);
  return p;
}

// An IPv4 frame of protocol proto from the peer to dst, with payload bytes.
inline std::vector<uint8_t> ip_frame(const TByte6& dst_mac, uint8_t proto, const char* src, const char* dst,
                                     int32_t payload = 32) {
  std::vector<uint8_t> f(static_cast<size_t>(34 + payload), 0x5A);
  vtap_fill_ip_frame(f.data(), dst_mac, kPeerMac, static_cast<uint16_t>(20 + payload), 77, 64, proto, ip4(src),
                     ip4(dst));
  return f;
}

inline std::vector<uint8_t> udp_frame(const TByte6& dst_mac, const char* src, const char* dst, uint16_t sport,
                                      uint16_t dport, const std::string& data) {
  std::vector<uint8_t> f(42 + data.size());
  vtap_fill_udp_frame(f.data(), dst_mac, kPeerMac, 78, ip4(src), ip4(dst), sport, dport,
                      reinterpret_cast<const uint8_t*>(data.data()), static_cast<int32_t>(data.size()));
  return f;
}

inline std::vector<uint8_t> arp_frame(uint16_t op, const TByte6& eth_dst, const char* sender, uint32_t target_ip) {
  std::vector<uint8_t> f(42);
  const TByte6 zero{};
  make_arp_frame(op, kPeerMac, eth_dst, ip4(sender), kPeerMac, target_ip, zero,
                 std::span<uint8_t, TYQ_Ether_ARP_PKT::size>(f.data(), 42));
  return f;
}

// The frames the card has queued to send, taken out.
inline std::vector<std::vector<uint8_t>> take_card_frames(TYQ_Tap_Drivers_virtual& card) {
  std::vector<std::vector<uint8_t>> out;
  uint8_t buf[2048];
  int32_t n = 0;
  while ((n = card.Read_Data_Directly(buf, sizeof buf)) > 0) out.emplace_back(buf, buf + n);
  return out;
}

// Returned blocks still queued on the default bus.
inline int32_t bus_count() {
  TYQ_Event_bus* b = default_event_bus();
  return b == nullptr ? 0 : b->count();
}

}  // namespace qelt::vorn_cli_harness

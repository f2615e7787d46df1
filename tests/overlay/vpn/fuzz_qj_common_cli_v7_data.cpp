// Hellos, data packets, acknowledgements and peer-to-peer information into a registered
// connection client that knows two peers (one with a direct path). The input's first bytes
// choose the type (0 hello, 1 data packet, 2 acknowledgement, 3 peer-to-peer information,
// above 3 the rest is the raw datagram), the flag byte, the sender (the node, the direct
// peer's address, elsewhere) and the hop count; the rest is the payload, enciphered here
// with the group key (data packets) or the fixed key, so that seeds can be plain bytes.
// Never a crash, and no datagram makes the client send more than a LAN list's hellos and
// the acknowledgements' copies.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "overlay/vpn/overlay_constants.h"
#include "overlay/vpn/qj_common_cli_v7.h"
#include "overlay/vpn/qj_data_encoder.h"
#include "overlay/vpn/tlqn_common.h"

namespace {

constexpr uint32_t kDataFuzzNodeIp = 0x0100007F;    // 127.0.0.1
constexpr uint32_t kDataFuzzPeerIp = 0x140012C6;    // 198.18.0.20
constexpr uint32_t kDataFuzzOtherIp = 0x420012C6;   // 198.18.0.66
constexpr qelt::TByte6 kDataFuzzMe = {0x02, 0, 0, 0, 0, 1};
constexpr qelt::TByte6 kDataFuzzPeer = {0x02, 0, 0, 0, 0, 2};
constexpr qelt::TByte6 kDataFuzzOther = {0x02, 0, 0, 0, 0, 3};

class FuzzDataCli : public qelt::TQJ_Common_net_cli_v7 {
 public:
  FuzzDataCli() {
    NC_binder.NC_Mac_Addr = kDataFuzzMe;
    NC_binder.set_param(R"({"vpn_list":[{"vpn_id":7,"vpn_name":"main","nc_ip":"10.77.0.2","nc_mask":"255.255.255.0"}]})");
    {
      std::lock_guard g(lock_);
      sn.LoginOK = true;
      sn.DestIP = kDataFuzzNodeIp;
      sn.DestPort = 30053;
      sn.at_Last_Popo = 1;
      Local_IPS.list = {0x0A0012C6};
      Local_IPS.Port = 40010;
    }
    qelt::TYQ_TLQN_Packet hello;
    qelt::packet_init(hello, 2);
    hello.src_mac = kDataFuzzPeer;
    hello.sender_ip = kDataFuzzPeerIp;
    hello.sender_port = 40020;
    Arp_Tabs.Find_By_Mac(kDataFuzzPeer, true)->UpdateInfo_p2p_From(hello, true);
    Arp_Tabs.Find_By_Mac(kDataFuzzOther, true)->Set_Socket_info(kDataFuzzOtherIp, 40066, false);
  }
  ~FuzzDataCli() override { SetActive(false); }
  int32_t send_datagram(uint32_t, int32_t, const void*, int32_t) override {
    ++sends;
    return 0;
  }
  int32_t send_datagram_from(uint32_t, uint32_t, int32_t, const void*, int32_t) override {
    ++sends;
    return 0;
  }
  void feed(qelt::ByteSpan d, uint32_t ip, uint32_t port) { handle_datagram(d, ip, port, false); }
  int32_t sends = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  static const int32_t types[] = {qelt::MSG_TYPE_REGISTER, qelt::MSG_TYPE_PACKET, qelt::MSG_TYPE_REGISTER_ACK,
                                  qelt::MSG_TYPE_PACKET_EX};
  FuzzDataCli cli;
  const uint32_t senders[3][2] = {{kDataFuzzNodeIp, 30053}, {kDataFuzzPeerIp, 40020}, {kDataFuzzOtherIp, 40066}};
  const uint32_t* from = senders[data[2] % 3];
  if (data[0] > 3) {
    cli.feed(qelt::ByteSpan(data + 4, size - 4), from[0], from[1]);
  } else {
    qelt::TYQ_TLQN_Packet p;
    qelt::packet_init(p, data[3]);
    p.msg_type = types[data[0]];
    p.flags = data[1] & 0x30;
    p.src_mac = (data[1] & 1) ? kDataFuzzOther : kDataFuzzPeer;
    p.dst_mac = (data[1] & 2) ? qelt::TByte6{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF} : kDataFuzzMe;
    p.cookie = (data[1] & 4) ? qelt::overlay_constants().fixed_key : qelt::overlay_constants().hello_check;
    qelt::packet_set_group_id(p, (data[1] & 8) ? 8 : 7);
    if (data[1] & 0x40) {
      qelt::TYQ_Peer_Addr a;
      a.Enabled = true;
      a.Addr_v4 = kDataFuzzOtherIp;
      a.Port = static_cast<uint16_t>(data[2] << 8 | data[3]);
      qelt::packet_set_peer_addr(p, a);
    }
    std::vector<uint8_t> rest(data + 4, data + size);
    if (rest.size() > static_cast<size_t>(qelt::TLQN_MAX_RUN)) rest.resize(qelt::TLQN_MAX_RUN);
    if (!rest.empty() && (p.msg_type == qelt::MSG_TYPE_PACKET || p.msg_type == qelt::MSG_TYPE_PACKET_EX)) {
      uint8_t* out = rest.data();
      int32_t n = 0;
      uint8_t ki = 0;
      const uint32_t key = p.msg_type == qelt::MSG_TYPE_PACKET ? qelt::group_key_of("main")
                                                               : qelt::overlay_constants().fixed_key;
      qelt::TQJ_Encoder_Core::Encode_Data(rest.data(), static_cast<int32_t>(rest.size()), key, out, 0, n, ki, false);
      p.key_index = ki;
      qelt::packet_append_payload(p, out, n);
    }
    const qelt::ByteSpan w = qelt::packet_pack(p);
    cli.feed(w, from[0], from[1]);
  }
  // At most 50 LAN hellos and one to the public address, or four acknowledgements.
  if (cli.sends > 51 || cli.frames_too_long() != 0) std::abort();
  return 0;
}

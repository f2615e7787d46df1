// Datagrams into a logged-in, registered connection client, as if from its server node.
// The first byte chooses how the rest is used: 1 a text command (enciphered and packed
// here, so that seeds can be plain text), 2 a registration answer carrying the client's
// MAC and cookie with the rest as its tail, anything else the bytes as the datagram. The
// client must never crash and the delay it measures must stay what it can hold.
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

class FuzzCli : public qelt::TQJ_Common_net_cli_v7 {
 public:
  FuzzCli() {
    NC_binder.NC_Mac_Addr = {0x02, 0, 0, 0, 0, 1};
    std::lock_guard g(lock_);
    sn.Last_Cookie = 0x1234;
    sn.LoginOK = true;
    sn.at_Last_Popo = 1;
    device.LoginOK = true;
  }
  ~FuzzCli() override { SetActive(false); }
  void feed(qelt::ByteSpan d) { handle_datagram(d, 0, 0, false); }
};

std::vector<uint8_t> fuzz_cli_build(const uint8_t* data, size_t size) {
  qelt::TYQ_TLQN_Packet p;
  qelt::packet_init(p, 2);
  p.mac = {0x02, 0, 0, 0, 0, 1};
  std::vector<uint8_t> rest(data + 1, data + size);
  if (data[0] == 1) {
    p.msg_type = qelt::MSG_TYPE_CMD_MSG;
    if (rest.size() > static_cast<size_t>(qelt::TLQN_MAX_RUN)) rest.resize(qelt::TLQN_MAX_RUN);
    if (!rest.empty()) {
      uint8_t* out = rest.data();
      int32_t out_len = 0;
      uint8_t ki = 0;
      qelt::TQJ_Encoder_Core::Encode_Data(rest.data(), static_cast<int32_t>(rest.size()),
                                          qelt::overlay_constants().fixed_key, out,
                                          static_cast<int32_t>(rest.size()), out_len, ki, false);
      p.key_index = ki;
      qelt::packet_append_payload(p, out, out_len);
    }
  } else {
    p.msg_type = (rest.empty() || rest[0] % 2 == 0) ? qelt::MSG_TYPE_REGISTER_SUPER_ACK
                                                    : qelt::MSG_TYPE_REGISTER_SUPER_NAK;
    p.cookie = 0x1234;
    qelt::TYQ_Peer_Addr a;
    a.Enabled = true;
    a.Port = rest.size() > 2 ? static_cast<uint16_t>(rest[1] << 8 | rest[2]) : 0;
    qelt::packet_set_peer_addr(p, a);
  }
  const qelt::ByteSpan w = qelt::packet_pack(p);
  return std::vector<uint8_t>(w.begin(), w.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  FuzzCli cli;
  if (data[0] == 1 || data[0] == 2) {
    const std::vector<uint8_t> d = fuzz_cli_build(data, size);
    cli.feed(qelt::ByteSpan(d.data(), d.size()));
  } else {
    cli.feed(qelt::ByteSpan(data + 1, size - 1));
  }
  const qelt::TQJ_Device_State dev = cli.device_snapshot();
  if (dev.couter_get_dev_x_vpn < 0 || dev.couter_get_dev_x_vpn > 1) std::abort();
  if (cli.oversize_dropped() != (size - 1 > 2048 && data[0] != 1 && data[0] != 2 ? 1 : 0)) std::abort();
  return 0;
}

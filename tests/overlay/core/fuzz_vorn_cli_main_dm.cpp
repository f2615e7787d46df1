// Frames and text commands into a running client core (its card on, group 7 "main"). The
// first byte chooses: even, a frame of the rest enciphered with the group's key as a data
// packet of group 7 (or, with bit 1 set, of group 8, which does not exist); odd, a text
// command whose name the second byte picks from those the core knows (or takes from the
// rest up to its first blank) and whose data is what follows. After each input one pass
// of the pumps runs, and the card's queue is emptied. The core must never crash.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "overlay/core/vorn_cli_main_dm.h"
#include "overlay/vpn/qj_data_encoder.h"
#include "overlay/vpn/tlqn_common.h"

namespace {

qelt::TYQ_Vorn_cli& fuzz_vorn_core() {
  static qelt::TYQ_Vorn_cli* core = [] {
    auto* c = new qelt::TYQ_Vorn_cli(false);
    c->params.raw = R"({"ip_addr":"10.9.0.2/24","group":"7:main","dev_sn":"F"})";
    c->SetActive(true);
    return c;
  }();
  return *core;
}

void fuzz_vorn_frame(qelt::TYQ_Vorn_cli& core, const uint8_t* data, size_t size, uint32_t group) {
  std::vector<uint8_t> frame(data, data + std::min<size_t>(size, qelt::TLQN_MAX_RUN));
  if (frame.empty()) return;
  qelt::TYQ_TLQN_Packet p;
  qelt::packet_init(p, 2);
  p.msg_type = qelt::MSG_TYPE_PACKET;
  qelt::packet_set_group_id(p, group);
  uint8_t* out = frame.data();
  int32_t n = 0;
  uint8_t ki = 0;
  qelt::TQJ_Encoder_Core::Encode_Data(frame.data(), static_cast<int32_t>(frame.size()), qelt::group_key_of("main"),
                                      out, static_cast<int32_t>(frame.size()), n, ki, false);
  p.key_index = ki;
  qelt::packet_append_payload(p, out, n);
  core.on_vpn_data_come(p, 0, 0);
}

void fuzz_vorn_command(qelt::TYQ_Vorn_cli& core, const uint8_t* data, size_t size) {
  static const char* const names[] = {"#on_vpn_init", "#on_login_ok", "set_ip_addr", "vpn_x_dev_cfg2",
                                      "notify_cust"};
  if (size == 0) return;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] < 5 * 40) {
    core.on_cloud_text_cmd(names[data[0] % 5], rest);
    return;
  }
  const size_t blank = rest.find(' ');
  core.on_cloud_text_cmd(rest.substr(0, blank), blank == std::string::npos ? std::string() : rest.substr(blank + 1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  qelt::TYQ_Vorn_cli& core = fuzz_vorn_core();
  if ((data[0] & 1) == 0) {
    fuzz_vorn_frame(core, data + 1, size - 1, (data[0] & 2) != 0 ? 8 : 7);
  } else {
    fuzz_vorn_command(core, data + 1, size - 1);
  }
  core.execute();
  if (qelt::TYQ_Tap_Drivers_virtual* card = core.card()) {
    uint8_t buf[2048];
    while (card->Read_Data_Directly(buf, sizeof buf) > 0) {
    }
  }
  return 0;
}

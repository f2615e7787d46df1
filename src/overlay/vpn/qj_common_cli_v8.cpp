#include "overlay/vpn/qj_common_cli_v8.h"

#include "foundation/text/ex_funcs_num.h"

namespace qelt {

TQJ_Common_net_cli_v8::~TQJ_Common_net_cli_v8() {
  SetActive(false);
  retire_server();
}

void TQJ_Common_net_cli_v8::retire_server() {
  std::shared_ptr<TYQ_UDP_Server_Base> s;
  {
    std::lock_guard g(server_m_);
    s = server_;
  }
  // Waits for a delivery in progress; never under the client's lock, which it may take.
  if (s) s->SetActive(false);
}

std::shared_ptr<IUDP_Socket> TQJ_Common_net_cli_v8::create_net_socket() {
  retire_server();
  auto s = std::make_shared<TYQ_UDP_Server_Base>(true, false);
  s->set_BindIP("0.0.0.0");
  s->DirectCallback = true;
  s->On_UDP_Data = [this](uint32_t ip, int32_t port, const void* data, int32_t len) {
    if (len <= 0) return;
    handle_datagram(ByteSpan(static_cast<const uint8_t*>(data), static_cast<size_t>(len)), ip,
                    static_cast<uint32_t>(port), true);
  };
  // A port another socket holds is drawn again, a few times.
  for (int i = 0; i < 10 && !s->Active(); ++i) {
    s->set_BindPort(rand_int(kQJ_V8_Port_Min, kQJ_V8_Port_Max));
    s->SetActive(true);
  }
  {
    std::lock_guard g(server_m_);
    server_ = s;
  }
  if (!s->Active()) return nullptr;
  return s;
}

void TQJ_Common_net_cli_v8::Execute(int32_t) { TQJ_Common_net_cli_v7::Execute(1); }

void TQJ_Common_net_cli_v8::Deactivate() {
  TQJ_Common_net_cli_v7::Deactivate();
  retire_server();
}

}  // namespace qelt

// A variant of the connection client that nothing in the program constructs: its socket is
// a UDP server on a random port from 28,000 to 40,000 whose receive thread hands every
// datagram to the client (port probes answered, anything else unpacked and dispatched),
// and its Execute runs only the timers.
//
// Threads: datagrams are dispatched on the server's receive thread, the timers on the
// owner's; both meet in the client's lock.
#pragma once

#include <memory>
#include <mutex>

#include "net/servers/yq_svr_socket_udp.h"
#include "overlay/vpn/qj_common_cli_v7.h"

namespace qelt {

inline constexpr int32_t kQJ_V8_Port_Min = 28'000;
inline constexpr int32_t kQJ_V8_Port_Max = 40'000;

class TQJ_Common_net_cli_v8 : public TQJ_Common_net_cli_v7 {
 public:
  TQJ_Common_net_cli_v8() = default;
  ~TQJ_Common_net_cli_v8() override;

  std::shared_ptr<IUDP_Socket> create_net_socket() override;
  // Timers only: the server's thread receives.
  void Execute(int32_t mode = 0) override;

 protected:
  void Deactivate() override;

 private:
  // Switches the server off; it is kept until the client goes, so that the last reference
  // is never dropped on the server's own thread.
  void retire_server();

  std::mutex server_m_;
  std::shared_ptr<TYQ_UDP_Server_Base> server_;
};

}  // namespace qelt

// The local proxy's connection: one accepted client of the mixed TCP and KCP server, which
// speaks SOCKS through the proxy's handler and relays through the uplink the handler gave
// it. Its worker waits on the uplink's descriptors as on the client's socket, and takes no
// more from the uplink while the client's output is at the server's high-water mark.
#pragma once

#include <cstdint>
#include <memory>

#include "net/yq_svr_socket_v3.h"
#include "overlay/yq_socks_svr_base.h"

namespace qelt {

class TVORN_PX_svr_conn : public TYQ_Socket_svr_conn_v3 {
 public:
  // 0 handshake pending, 5 relaying, -1 closing.
  static constexpr int32_t kHandshake = 0;
  static constexpr int32_t kRelaying = 5;
  static constexpr int32_t kClosing = -1;
  static constexpr int64_t kHandshakeLimitMsec = 3000;

  // The handler outlives the server's connections.
  explicit TVORN_PX_svr_conn(TYQ_Socks_svr_handler* handler) : handler_(handler) {}
  ~TVORN_PX_svr_conn() override;

  int32_t protocol_type() const noexcept { return protocol_type_.load(std::memory_order_acquire); }

 protected:
  void Activate() override;
  void Deactivate() override;
  void onConnect() override;
  void onDisconnect() override;
  void onRead() override;
  void Execute() override;
  void onTimer() override;
  void Idle_Extra(TIdle_Wait& w) override;

 private:
  bool client_has_room();

  TYQ_Socks_svr_handler* handler_;
  std::unique_ptr<TYQ_Socks_svr_handler_conn> socks;
  std::atomic<int32_t> protocol_type_{kHandshake};
  bool close_when_sent_ = false;  // steps only
};

}  // namespace qelt

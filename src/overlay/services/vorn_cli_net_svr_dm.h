// The local proxy's connection: one accepted client of the mixed TCP and KCP server, which
// speaks SOCKS through the proxy's handler and relays through the uplink the handler gave
// it. Its worker waits on the uplink's descriptors as on the client's socket, and takes no
// more from the uplink while the client's output is at the server's high-water mark.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "foundation/bytes/byte_string.h"
#include "foundation/threads/yq_classes_active.h"
#include "net/servers/yq_svr_socket_v3.h"
#include "net/sockets/yq_cli_socket_udp.h"
#include "overlay/services/yq_port_map_class.h"
#include "overlay/services/yq_socks_svr_base.h"

namespace qelt {

class TVORN_PX_svr_conn : public TYQ_Socket_svr_conn_v3 {
 public:
  // 0 handshake pending, 5 relaying, -1 closing.
  static constexpr int32_t kHandshake = 0;
  static constexpr int32_t kRelaying = 5;
  static constexpr int32_t kClosing = -1;
  static constexpr int64_t kHandshakeLimitMsec = 3000;

  // The handler outlives the server's connections.
  explicit TVORN_PX_svr_conn(TYQ_Socks_svr_handler* handler) : handler_(handler) {
    // A client may end its sending side and still wait for the answer.
    keep_after_peer_end = true;
  }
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


// The local proxy service: one SOCKS port (TCP and KCP on one port number, bound to the
// overlay constants' proxy_bind_ip), a port mapper and, on first use, the uplink tester.
// Uplinks over the overlay take their datagram sockets from on_create_vtap_udp.
//
// Threads: commands come from API callers (the owner serialises start, stop and the
// commands under its own lock); the server's workers run the SOCKS connections, the
// mapper's workers the mapped ones, the tester its own thread. The uplink keys (proxy)
// have their own lock, which the tester's result handler takes.
class TYQ_VORN_pxy_svr : public TActive_Base_Class {
 public:
  static constexpr int32_t kWorkers = 20;
  static constexpr int32_t kTestSec = 10;

  TYQ_VORN_pxy_svr() = default;
  ~TYQ_VORN_pxy_svr() override;

  // Before start: the port to listen on (0: a free one); after: the port listened on.
  int32_t f_listen_port = 0;
  Tfunc_on_create_udp on_create_vtap_udp;

  void set_proxy_uplink_key(int32_t number, std::string_view text);
  void test_proxy_uplinks(std::string_view list);
  ByteString uplink_key();
  // Key number n, empty when none.
  ByteString uplink_key(int32_t n);

  // Nothing calls these.
  void do_timer_1sec() {}
  int32_t add_socks_port(int32_t n);
  bool del_socks_port(int32_t) { return false; }

  TYQ_Socket_svr_New_mix* svr() const noexcept { return svr_.get(); }
  TYQ_Socks_svr_handler* socks_handler() const noexcept { return socks_handler_.get(); }
  TPM_Local_tcp_Svr* port_maper() const noexcept { return port_maper_.get(); }
  TYQ_Socks_cli_testing* testing_hub() const noexcept { return testing_hub_.get(); }

 protected:
  void Activate() override;
  void Deactivate() override;

 private:
  std::shared_ptr<ISocks_uplink_socket> make_mix_uplink(std::string_view url);

  std::unique_ptr<TYQ_Socket_svr_New_mix> svr_;
  std::unique_ptr<TYQ_Socks_svr_handler> socks_handler_;
  std::unique_ptr<TPM_Local_tcp_Svr> port_maper_;
  std::unique_ptr<TYQ_Socks_cli_testing> testing_hub_;
  std::mutex proxy_m_;  // proxy
  struct {
    ByteString uplink;
    std::map<int32_t, ByteString> list;
  } proxy;
};

// The core's proxy state and the commands of vorn_cli_cmd behind it: one lock over the
// service and the key text, so that commands from several threads (two "start_ens" at
// once) see one service.
class TVORN_pxy_state {
 public:
  ~TVORN_pxy_state();
  // The answer text (empty: none). create_udp: the core's card sockets.
  ByteString handle_cmd(std::string_view cmd, std::string_view params, const Tfunc_on_create_udp& create_udp);
  // Frees the service.
  void stop();
  std::shared_ptr<TYQ_VORN_pxy_svr> service();
  ByteString pxy_uplink_key();

 private:
  std::recursive_mutex m_;
  std::shared_ptr<TYQ_VORN_pxy_svr> pxy_svr;
  ByteString pxy_uplink_key_;
};

// The port of "portmap_state" and "portmap_remove": "local_port" of the JSON, else the
// whole text as a number, else "port".
int32_t vorn_pxy_cmd_port(std::string_view params);

}  // namespace qelt

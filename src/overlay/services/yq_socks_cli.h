// Uplinks: the outgoing half of a relayed connection, behind ISocks_uplink_socket.
//
// - TYQ_Socks_uplink_default_tcp_conn: a direct TCP connection to the destination.
// - TYQ_Socks_uplink_mix_conn: the destination reached through an upstream SOCKS server
//   (SOCKS 4, 4a, 5 with username/password, or the variant of version byte 6) over TCP or
//   over KCP on a datagram socket from its factory; without a usable server, a plain
//   connection to the destination over that transport.
// - TYQ_Socks_cli_socket_mix: the SOCKS client under the mix uplink.
// - TYQ_Socks_setting: a parsed SOCKS URL.
//
// None has a thread: the owner drives them (Execute, reads, writes) from its own thread and
// their events are raised inside Execute.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "foundation/bytes/byte_string.h"
#include "foundation/containers/ext_mem_fifo.h"
#include "foundation/threads/yq_classes_active.h"
#include "http/client/yq_http_cli_v3.h"
#include "net/sockets/yq_cli_socket.h"
#include "net/sockets/yq_cli_socket_udp.h"
#include "overlay/services/yq_socks_svr_base.h"

namespace qelt {

class TYQ_Socks_setting {
 public:
  TYQ_Socks_setting() { reset(); }
  static std::unique_ptr<TYQ_Socks_setting> create_from_url(std::string_view url);

  // scheme "://" [user [":" pass] "@"] host [":" port] ["/" ...]
  void set_url(std::string_view url);
  void reset();

  bool Enabled = false;  // dest_host and dest_port both non-zero
  int32_t ver = 5;
  uint32_t dest_host = 0;  // network order; 0 when the host is not a dotted quad
  uint32_t dest_port = 0;
  ByteString user;
  ByteString pass;
};

class TYQ_Socks_uplink_default_tcp_conn : public TActive_Base_Class,
                                          public ISocks_uplink_socket {
 public:
  TYQ_Socks_uplink_default_tcp_conn() = default;
  ~TYQ_Socks_uplink_default_tcp_conn() override;

  int32_t Read_Data(void* buf, int32_t len, int32_t wait_msec) override;
  int32_t Write_Data(const void* buf, int32_t len) override;
  bool Connected() override;
  int32_t Remote_Port() override;
  ByteString Remote_IP() override;
  int32_t Local_Port() override;
  ByteString Local_IP() override;
  void Set_Server_Host(std::string_view host) override { f_svr_host = ByteString(host); }
  void Set_Conn_Event(TYQ_Socks_conn_event ev) override { f_conn_ev = std::move(ev); }
  void Open() override { SetActive(true); }
  void Close() override { SetActive(false); }
  void Execute() override;
  void Idle_Prepare(TIdle_Sink sink) override;
  void Idle_Prepare_Write(TIdle_Sink sink) override;
  // The destination's end of stream is no disconnect: see ISocks_uplink_socket.
  bool Can_Half_Close() override { return true; }
  bool Read_Ended() override { return tcp && tcp->Peer_Ended(); }
  void Shutdown_Write() override {
    if (tcp) tcp->Shutdown_Write();
  }

 protected:
  void Activate() override;
  void Deactivate() override;

 private:
  void raise(int32_t code);

  std::unique_ptr<TYQ_TCP_Tiny_Socket> tcp;
  ByteString f_svr_host;
  TYQ_Socks_conn_event f_conn_ev;
};

class TYQ_Socks_cli_socket_mix : public TActive_Base_Class, public TObject {
 public:
  using TError_Event = std::function<void(TObject* sender, int32_t code)>;

  // Variant data goes out masked in copies of at most this many bytes.
  static constexpr int32_t kMaskPiece = 16384;
  static constexpr int64_t kHandshakeLimitMsec = 20'000;

  struct Trt {
    bool via_proxy_connected = false;
    int32_t socks_state = 1;  // 1 method answer awaited, 3 final answer awaited, 5 usable
    uint32_t real_dest_host = 0;
    uint32_t real_dest_port = 0;
    ByteString real_dest_host_ns;
    int64_t at_begin_socks_conn = 0;
  };
  struct Tevents {
    TConn_onData_event on_conn_data_come;
    TError_Event on_connect_error;
    TNotifyEvent on_disconnected;
    TNotifyEvent on_connected;
  };

  TYQ_Socks_cli_socket_mix();
  ~TYQ_Socks_cli_socket_mix() override;

  int32_t WaitData(void* buf, int32_t len, int32_t wait_msec);
  int32_t writeData(const void* buf, int32_t len);
  int32_t WriteString(std::string_view text);
  void execute();
  bool connected() const;
  // Over KCP, after the server's close: the session has ended (connected() is false) and
  // WaitData still gives what arrived before it; read_ended once none of it is left.
  bool ended_by_peer() const;
  bool read_ended() const;

  TYQ_Socks_setting& setting() noexcept { return *f_setting; }
  const ByteString& server_host() const noexcept { return f_svr_host; }
  void set_server_host(std::string_view host) { f_svr_host = ByteString(host); }
  int32_t socket_type() const noexcept { return f_socket_type; }
  void set_socket_type(int32_t t) noexcept { f_socket_type = t; }
  TYQ_VSocket_mix* transport() const noexcept { return vsocket.get(); }
  const Trt& state() const noexcept { return rt; }

  Tevents events;
  Tfunc_on_create_udp func_on_create_udp;

  // The transport's handlers: its connection (the opening goes out) and its received
  // bytes (answers are read from the front; what follows the final answer is data).
  // Public so a test can feed answers to a client whose transport opens nothing.
  void on_transport_connected();
  bool on_transport_data(Tfifo_Mem_stream& buf);

 protected:
  void Activate() override;
  void Deactivate() override;

 private:
  void send_request();
  void fail(int32_t code);
  // After a method answer it cannot use: the client switches itself off.
  void switch_off_self();

  std::unique_ptr<TYQ_VSocket_mix> vsocket;
  std::unique_ptr<TYQ_Socks_setting> f_setting;
  Trt rt;
  ByteString f_svr_host;
  int32_t f_socket_type = st_tcp;
  bool in_transport_step_ = false;
  bool off_pending_ = false;
};

class TYQ_Socks_uplink_mix_conn : public TActive_Base_Class, public ISocks_uplink_socket {
 public:
  TYQ_Socks_uplink_mix_conn() = default;
  ~TYQ_Socks_uplink_mix_conn() override;

  // "usocks..." KCP over a datagram socket from func_on_create_udp, "tsocks..." TCP (the
  // first letter dropped); another non-empty URL keeps the transport; empty: no server.
  void set_socks_url(std::string_view url);
  int32_t socket_type() const noexcept { return f_socket_type; }
  void set_socket_type(int32_t t) noexcept { f_socket_type = t; }
  TYQ_Socks_cli_socket_mix* client() const noexcept { return vsocket.get(); }

  int32_t Read_Data(void* buf, int32_t len, int32_t wait_msec) override;
  int32_t Write_Data(const void* buf, int32_t len) override;
  bool Connected() override;
  int32_t Remote_Port() override;
  ByteString Remote_IP() override;
  int32_t Local_Port() override;
  ByteString Local_IP() override;
  void Set_Server_Host(std::string_view host) override { f_svr_host = ByteString(host); }
  void Set_Conn_Event(TYQ_Socks_conn_event ev) override { f_conn_ev = std::move(ev); }
  void Open() override { SetActive(true); }
  void Close() override { SetActive(false); }
  void Execute() override;
  void Idle_Prepare(TIdle_Sink sink) override;
  // Over KCP the uplink ends as a whole (its disconnect) when the server closes; what it
  // received before stays readable, and Read_Ended tells when all of it has been read.
  bool Read_Ended() override;

  Tfunc_on_create_udp func_on_create_udp;

 protected:
  void Activate() override;
  void Deactivate() override;

 private:
  void apply_url();
  void raise(int32_t code);

  int32_t f_socket_type = st_tcp;
  std::unique_ptr<TYQ_Socks_cli_socket_mix> vsocket;
  ByteString f_svr_host;
  TYQ_Socks_conn_event f_conn_ev;
  ByteString f_socks_proxy_url;
};

}  // namespace qelt

// The polled WebSocket client: connects (plain or, in a subclass with a TLS factory,
// TLS), sends its handshake, checks the accept value, then exchanges frames through the
// shared frame codec, with a ping every 8,000 ms and reconnects after refused answers.
//
// Threads: none of its own. The owner calls Execute from one thread (and may idle on what
// Idle_Prepare names); every event runs inside that call. Sends may come from another
// thread: they go through the socket's locked output FIFO.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "foundation/byte_string.h"
#include "foundation/ext_mem_fifo.h"
#include "foundation/threadfunc.h"
#include "foundation/yq_classes_active.h"
#include "http/yq_websocket_common.h"
#include "net/yq_cli_socket.h"
#include "net/yq_idle_wait.h"
#include "net/yq_openssl_socket.h"

namespace qelt {

class TYQ_WebSocket_cli;
using TWs_Cli_Message_event = std::function<void(TYQ_WebSocket_cli* sender, const ByteString& text)>;
using TWs_Cli_Binary_event = std::function<void(TYQ_WebSocket_cli* sender, const uint8_t* data, int32_t len)>;
using TWs_Cli_Notify_event = std::function<void(TYQ_WebSocket_cli* sender)>;

class TYQ_WebSocket_cli : public TActive_Base_Class {
 public:
  static constexpr int64_t kPingMsec = 8000;
  static constexpr int32_t kRefusedReconnectMsec = 5000;
  static constexpr int32_t kBadAcceptReconnectMsec = 3000;
  static constexpr int64_t kSendWaitMsec = 2000;
  static constexpr const char* kUserAgent = "DI-VodAvazad-Ivivav (v1.1.1012)";

  // 0 idle or disconnected, 1 connecting, 2 handshake sent, 3 handshake refused, 4 open.
  enum : int32_t { kIdle = 0, kConnecting = 1, kHandshakeSent = 2, kRefused = 3, kOpen = 4 };

  TYQ_WebSocket_cli();
  ~TYQ_WebSocket_cli() override;

  // Set before activation.
  void set_URL(std::string_view v) { FURL = ByteString(v); }
  const ByteString& URL() const noexcept { return FURL; }
  void set_user_agent(std::string_view v) { Fuser_agent = ByteString(v); }
  const ByteString& user_agent() const noexcept { return Fuser_agent; }
  // Extra handshake lines separated by "\r\n"; only whole "name: value" lines without NUL
  // go out.
  void set_CustomHeaders(std::string_view v) { fCustomHeaders = ByteString(v); }
  const ByteString& CustomHeaders() const noexcept { return fCustomHeaders; }
  // The Base64 key of the handshake (16 random digits when none is given).
  void set_WebSocket_Key(std::string_view v) { ws_key_encoded = ByteString(v); }
  const ByteString& WebSocket_Key() const noexcept { return ws_key_encoded; }

  // One step: the socket, the answer, frames, the keep-alive ping.
  void Execute();
  // What the owner waits on between steps: the socket and the next due time.
  void Idle_Prepare(TIdle_Sink to);

  bool isConnected() const;
  // One text frame (an empty text gives an empty frame): the bytes queued, or 0.
  int32_t ws_sendString(std::string_view str);
  // One binary frame when data is set and len > 0: the bytes queued, or 0.
  int32_t ws_sendData(const void* data, int32_t len);
  // The bytes as they are while connected: the count queued, else -1.
  int32_t raw_Send_Data(const void* data, int32_t len);

  int32_t state() const noexcept { return state_; }
  bool ws_connecte_ok() const noexcept { return f_ws_connect_ok; }
  const ByteString& Resp_headers() const noexcept { return fResp_headers; }
  // The request target and the host the socket dials, as activation made them.
  const ByteString& short_url() const noexcept { return fshort_url; }
  const ByteString& server_host() const noexcept { return server_host_; }
  int32_t idx() const noexcept { return Fidx; }
  void set_idx(int32_t v) noexcept { Fidx = v; }
  bool HadActive() const noexcept { return had_active_; }
  TYQ_super_tcp_socket* socket() const noexcept { return tcp.get(); }

  int32_t Priority_leval = 0;
  TWs_Cli_Message_event on_cli_message;
  TWs_Cli_Binary_event on_cli_binary_data;
  TWs_Cli_Notify_event on_cli_error;  // never raised
  TWs_Cli_Notify_event on_cli_connected;
  TWs_Cli_Notify_event on_cli_disconnect;

 protected:
  void Activate() override;
  void Deactivate() override;
  // The socket's data handler: reads the answer, then frames. Reports the bytes taken.
  virtual bool on_data(Tfifo_Mem_stream& buf);
  // TLS for "https://" and "wss://": none in this class, so such a URL does not connect.
  virtual std::shared_ptr<ISocket_SSL> create_ssl_handler();

  std::unique_ptr<TYQ_super_tcp_socket> tcp;

 private:
  void on_connected();
  void on_disconnected();
  void read_answer(Tfifo_Mem_stream& buf);
  void read_frames(Tfifo_Mem_stream& buf);
  void handle_frame(uint8_t opcode, const uint8_t* data, int64_t len);
  int32_t send_frame(uint8_t opcode, const uint8_t* data, int64_t len);
  void fire(const TWs_Cli_Notify_event& ev, const char* where);
  // Switches the socket without the disconnect event (and its reconnect) running.
  template <class F>
  void quietly(F f);

  ByteString fshort_url;
  ByteString FURL;
  ByteString server_host_;
  bool had_active_ = false;
  bool is_https_mode = false;
  int32_t state_ = kIdle;
  bool f_ws_connect_ok = false;
  ByteString Fuser_agent{kUserAgent};
  ByteString ws_key_encoded;
  ByteString ws_key;
  ByteString fResp_headers;
  ByteString auth_line_;
  int64_t ping_due_ = 0;  // tick_msec; 0: due at once
  bool connected_before_ = false;
  int32_t Fidx = -1;
  ByteString fCustomHeaders;
  // Set inside the socket's own step, acted on after it.
  int32_t pending_reconnect_msec_ = 0;
  bool pending_close_ = false;
  TYQ_WS_Data_Frame frame_;
  // A fragmented message being put together: its opcode and bytes so far.
  uint8_t message_op_ = 0;
  std::vector<uint8_t> message_;
};

}  // namespace qelt

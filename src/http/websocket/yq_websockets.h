// The polled WebSocket client: connects (plain or, in a subclass with a TLS factory,
// TLS), sends its handshake, checks the accept value, then exchanges frames through the
// shared frame codec, with a ping every 8,000 ms and reconnects after refused answers.
//
// Threads: none of its own. The owner calls Execute from one thread (and may idle on what
// Idle_Prepare names); every event runs inside that call. Sends may come from another
// thread: they go through the socket's locked output FIFO.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "foundation/bytes/byte_string.h"
#include "foundation/containers/ext_mem_fifo.h"
#include "foundation/threads/rlock.h"
#include "foundation/threads/threadfunc.h"
#include "foundation/threads/yq_classes_active.h"
#include "http/messages/yq_http_common.h"
#include "http/server/yq_websockets_rules.h"
#include "http/websocket/yq_websocket_common.h"
#include "net/servers/yq_svr_socket_tcp.h"
#include "net/sockets/yq_cli_socket.h"
#include "net/sockets/yq_idle_wait.h"
#include "net/sockets/yq_openssl_socket.h"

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
  // The owner's loop, woken when another thread queues a send; set before activation.
  void set_Wake_Handle(std::shared_ptr<TLoopWaker> w) { waker_ = std::move(w); }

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
  // The receive buffer the socket asks for before it connects (0: the socket's own); the
  // window scale agreed at the connect bounds the window for good.
  void set_receive_buffer(int32_t bytes) noexcept { receive_buffer_ = bytes; }
  // Whether the socket sends small writes at once (see TYQ_tcp_Socket_base::set_no_delay).
  void set_no_delay(bool on) noexcept { no_delay_ = on; }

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

  std::shared_ptr<TLoopWaker> waker_;
  ByteString fshort_url;
  ByteString FURL;
  ByteString server_host_;
  bool had_active_ = false;
  int32_t receive_buffer_ = 0;
  bool no_delay_ = false;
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

// Runs up to 256 clients on two loop threads: `th` steps the clients of priority 0, `th2`
// (started by the first client above 0) the others; each idles on its clients' sockets
// and due times. A client that was switched on and is off again is freed by its loop.
//
// Threads: every hub call may come from any thread, also from a client's events (which
// run on its loop). The loops step each client under the hub's lock; a caller that sets
// up, switches or sends through a client it got from the hub does so under the same lock
// (lock/unlock), and unlock wakes the loops so they see what changed at once.
class TYQ_WebSocket_cli_hub {
 public:
  static constexpr int32_t kSlots = 256;
  // Makes the client of a slot; empty: a TYQ_WebSocket_cli.
  using TCli_Class = std::function<std::unique_ptr<TYQ_WebSocket_cli>()>;

  TYQ_WebSocket_cli_hub() = default;
  ~TYQ_WebSocket_cli_hub();
  TYQ_WebSocket_cli_hub(const TYQ_WebSocket_cli_hub&) = delete;
  TYQ_WebSocket_cli_hub& operator=(const TYQ_WebSocket_cli_hub&) = delete;

  // A new client in the first free slot (its idx) with Priority as its Priority_leval,
  // owned by the hub; null when every slot is taken.
  TYQ_WebSocket_cli* NewClient(const TCli_Class& cls, int32_t Priority);
  // A client of this hub is switched off and its loop frees it (true); any other client
  // object is handed over and freed at once (false).
  bool closeClient(TYQ_WebSocket_cli* cli);
  // The client of slot idx is switched off and freed by its loop; false outside 0..255.
  bool closeClient(int32_t idx);
  // Frees every client but except_cli and empties every slot (except_cli leaves the hub
  // and belongs to the caller again).
  void clear(TYQ_WebSocket_cli* except_cli);
  // The clients the two loops served in their last pass.
  int32_t Count() const noexcept { return f_cli_count.load() + f_cli_count2.load(); }
  // The client of slot idx; null when empty or outside 0..255.
  TYQ_WebSocket_cli* Get(int32_t idx);
  // The passes both loops have made so far (idle loops make none).
  int64_t pass_count() const noexcept { return passes_.load(); }

  void lock() { lock_.lock(); }
  void unlock();

 private:
  void pass(TExThread* th, bool second);
  void wake();
  // Takes the client out of the hub's hands; freed later when its loop is inside it.
  void drop(std::unique_ptr<TYQ_WebSocket_cli> c);

  RecursiveLock lock_;
  std::array<std::unique_ptr<TYQ_WebSocket_cli>, kSlots> slots_;
  TExThreadRef th;
  TExThreadRef th2;
  std::shared_ptr<TLoopWaker> wake_th_, wake_th2_;
  bool closing_ = false;
  // The client a loop is stepping (under the lock), and what was asked of it meanwhile.
  TYQ_WebSocket_cli* executing_ = nullptr;
  bool close_executing_ = false;
  std::unique_ptr<TYQ_WebSocket_cli> dropped_executing_;
  std::atomic<int32_t> f_cli_count{0};
  std::atomic<int32_t> f_cli_count2{0};
  std::atomic<int64_t> passes_{0};
};

// The older HTTP and WebSocket server on the pooled TCP server (nothing in the program
// makes one). Its names are the server core's, so it lives in a namespace of its own.
// Each connection reads one request head and dispatches "get ", "head" and "del "
// without a body, "post" and "put " with one (in memory below 307,201 bytes, else in the
// core's private spool folder), or upgrades to a WebSocket; the head, upgrade and frame
// rules are the core's (yq_websockets_rules). No server modes, relays or deferred answers.
//
// Threads: the pool's 10 workers (5 connections each) run every connection hook, the
// hook and the WebSocket events; WS_Write_String, ForEachConn, conn_count and a
// connection's ws_send* may be called from any thread (they queue into its locked output
// FIFO). Events and the hook are set while the server is off.
namespace yq_websockets {

class TYQ_WebSocket_Server;

// The answer the hook gets: the HTTP answer on the connection. Close ends the connection
// once the answer is out; there are no deferred answers, so StartAsyncResponse leaves
// the automatic answer on.
class TYQ_WS_Response : public Thttp_Response {
 public:
  void Close() override;
  void StartAsyncResponse(std::shared_ptr<TYQ_Async_Response> HTTP_AS) override;
};

class TYQ_WS_Conn : public TYQ_TCP_SVR_Conn {
 public:
  static constexpr int32_t kWaitHead = 1;
  static constexpr int32_t kHandshake = 2;
  static constexpr int32_t kWsOpen = 3;
  static constexpr int32_t kGone = 4;
  static constexpr int32_t kBody = 11;
  static constexpr int32_t kDispatch = 12;
  static constexpr int32_t kAnswered = 13;
  static constexpr int32_t kRejected = -1;

  // Bodies up to this length stay in memory; longer ones go to a spool file.
  static constexpr int64_t kMemoryBodyMax = 307'200;
  static constexpr int64_t kPingMsec = 5'000;
  static constexpr int64_t kIdleMsec = 10'000;
  // With the head taken: an unfinished body without a byte for this long, and an answered
  // connection whose write side was shut, are closed after it.
  static constexpr int64_t kBodyIdleMsec = 60'000;

  struct THttp_Rec {
    bool enabled = false;
    std::unique_ptr<THttp_Request> Request;
    std::unique_ptr<TYQ_WS_Response> Response;
  };

  explicit TYQ_WS_Conn(int Socket);
  ~TYQ_WS_Conn() override;

  int32_t State() const noexcept { return f_req_state.load(); }
  void SetState(int32_t s) noexcept { f_req_state.store(s); }
  bool is_ws_conn() const noexcept { return !http.enabled; }

  // Encodes the frame (never masked) into the output; the bytes queued, 0 once closing.
  int32_t Write_Frame(TYQ_WS_Data_Frame& F);
  // One text frame of str in UTF-8; nothing for an empty text.
  int32_t ws_sendString(const ByteString& str);
  int32_t ws_sendData(const void* data, int32_t len);
  int32_t ws_sendPing(std::string_view data);
  int32_t ws_sendPong(std::string_view data);
  // A header or cookie of the upgrade request, trimmed; empty when absent.
  ByteString HeaderOf(std::string_view key);
  ByteString CookieOf(std::string_view key);

  ByteString session_id() const;
  void set_session_id(ByteString sid);

  // Set by the owner of a WebSocket connection once it has signed in: the connection is
  // then pinged every 5 s instead of closed after 10 s.
  std::atomic<bool> loginOK{false};

  ByteString Raw_Header;
  int64_t at_last_popo = 0;  // Unix ms
  THttp_Rec http;
  ByteString Sec_WebSocket_Key;
  ByteString Sec_WebSocket_Protocol;
  int32_t protocol_type = 0;  // 0 unknown, 1 WebSocket, 2 HTTP
  ByteString ScriptFileName;
  ByteString User_Agent;
  bool is_WSS = false;
  ByteString Origin;
  ByteString Real_Peer_IP;
  ByteString host;

 protected:
  // The periodic step: the keep-alive ping or the idle close, the body's idle limit, and
  // the end of an answered connection.
  void onWrite() override;

 private:
  friend class TYQ_WebSocket_Server;
  friend struct TWs_Svr_Conn_Ops<TYQ_WS_Conn>;
  void drop_body();

  std::atomic<int32_t> f_req_state{0};
  mutable std::mutex f_lock;  // Session_ID
  ByteString Session_ID;
  TWs_Svr_Frames frames;
  int64_t idle_from = 0;        // tick_msec
  int64_t last_body_byte = 0;   // tick_msec
  bool write_shut = false;
};

class TYQ_WebSocket_Server : public TActive_Base_Class {
 public:
  using TOnHttpRequest = std::function<void(THttp_Request& Request, Thttp_Response& Response)>;
  using TWSConnEvent = std::function<void(TYQ_WS_Conn* conn)>;
  using TWSDataEvent = std::function<void(TYQ_WS_Conn* conn, const ByteString& Session_ID, const ByteString& data)>;
  using TWSBinaryEvent =
      std::function<void(TYQ_WS_Conn* conn, const ByteString& Session_ID, const void* data, int32_t len)>;

  static constexpr int32_t kPoolThreads = 10;
  static constexpr int32_t kConnPerThread = 5;

  TYQ_WebSocket_Server() = default;
  ~TYQ_WebSocket_Server() override;

  int32_t Listen_port() const noexcept { return FListen_port.load(); }
  void SetListen_port(int32_t port) noexcept { FListen_port.store(port); }
  // The address to bind, "0.0.0.0" by default; taken at activation.
  ByteString Bind_IP{"0.0.0.0"};

  // The length of Data when both are non-empty (also when no connection matched), else 0.
  int32_t WS_Write_String(const ByteString& SessionID, const ByteString& Data);
  TYQ_TCP_SVR_Conn* ForEachConn(const TYQ_TCP_SVR_listener_base::TConnWalk& func, int64_t tag_int);
  int32_t conn_count();

  TOnHttpRequest on_http_exec;
  TWSConnEvent on_cli_connected;
  TWSConnEvent on_cli_disconnected;
  TWSDataEvent on_cli_data_come;
  TWSBinaryEvent on_cli_binary_data_come;

 protected:
  void Activate() override;
  void Deactivate() override;

 private:
  friend struct TWs_Svr_Conn_Ops<TYQ_WS_Conn>;
  void DoConnected(TYQ_WS_Conn* c);
  void DoDisconnected(TYQ_WS_Conn* c);
  void DoDataRead(TYQ_WS_Conn* c);
  bool read_head(TYQ_WS_Conn* c);
  void handshake(TYQ_WS_Conn* c, const ByteString& head);
  void prepare_http(TYQ_WS_Conn* c);
  void take_body(TYQ_WS_Conn* c, std::string_view first);
  void dispatch(TYQ_WS_Conn* c);
  void read_frames(TYQ_WS_Conn* c);

  std::atomic<int32_t> FListen_port{0};
  // Guards tcp_svr; held while an operation uses it, so switching off waits for them.
  mutable std::recursive_mutex svr_m_;
  std::unique_ptr<TYQ_TCP_SVR_Base> tcp_svr;
};

}  // namespace yq_websockets

}  // namespace qelt

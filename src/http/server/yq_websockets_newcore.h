// The HTTP/1.1 and WebSocket server core over the threaded TCP server: each connection
// reads one request head, collects the body in memory (up to 3,072,000 bytes) or in a
// private spool file, hands the request to one hook with a response object, and writes
// the answer; or it upgrades to a WebSocket and reports messages through events. A hook
// may also hand the connection to an answer source (IHttp_Uplink_Proxy), relayed with
// back-pressure, or to a deferred answer.
//
// Threads: every connection is stepped by one worker of the TCP server at a time (12
// workers); the data-read step, the periodic step, the hook and the WebSocket events run
// there. WS_Write_String, ForEachConn, closeAllConn, ProxyResponse and the connection's
// ws_send* may be called from any thread: they only queue bytes into a connection's
// locked output FIFO or set its guarded fields. Events and the hook are set while the
// server is off.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "foundation/bytes/byte_string.h"
#include "foundation/threads/yq_classes_active.h"
#include "http/messages/yq_http_common.h"
#include "http/server/yq_websockets_rules.h"
#include "http/websocket/yq_websocket_common.h"
#include "net/servers/yq_svr_socket_ex2.h"

namespace qelt {

class TYQ_WebSocket_Server;
class TYQ_WS_Conn;
class TYQ_Proxy_Connector_Base;
class TYQ_Http_proxy_connector;

// The response the core hands to its hook: the HTTP answer bound to a TYQ_WS_Conn, with
// closing, file and data-source answers and deferred answers. All four do nothing without
// a connection.
class TYQ_WS_http_Response : public Thttp_Response {
 public:
  // Files up to this size (and without a range) are answered from the memory cache.
  static constexpr int64_t kCachedMax = 65'536;
  // An If-Modified-Since within this many ms of the file's time answers 304.
  static constexpr int64_t kNotModifiedSlackMsec = 3'000;

  // Answered: the connection closes once its output is sent.
  void Close() override;
  void SmartSendFile(const ByteString& fname, TYQ_HTTP_Range_REc* range) override;
  void SmartSendDS(const std::vector<TYQ_Data_source_base*>& DS_list, TYQ_HTTP_Range_REc* range) override;
  // Links the deferred answer; the connection sends it once it is settled (a result from
  // another thread wakes the connection at once).
  void StartAsyncResponse(std::shared_ptr<TYQ_Async_Response> HTTP_AS) override;

  TYQ_WS_Conn* ws_conn() const;
};

class TYQ_WS_Conn : public TYQ_TCP_Socket_svr_conn {
 public:
  // Request states.
  static constexpr int32_t kWaitHead = 1;
  static constexpr int32_t kHandshake = 2;
  static constexpr int32_t kWsOpen = 3;
  static constexpr int32_t kGone = 4;
  static constexpr int32_t kBody = 11;
  static constexpr int32_t kDispatch = 12;
  static constexpr int32_t kAnswered = 13;
  static constexpr int32_t kRelaying = 15;
  static constexpr int32_t kDeferred = 16;
  static constexpr int32_t kRejected = -1;

  // Bodies up to this length stay in memory; longer ones go to a spool file.
  static constexpr int64_t kMemoryBodyMax = 3'072'000;
  // A head that has not ended within this many bytes is answered 431 and closed.
  static constexpr int32_t kMaxHead = TWs_Svr_Rules::kMaxHead;
  // A fragmented WebSocket message longer than this closes the connection.
  static constexpr int64_t kMaxMessage = TWs_Svr_Rules::kMaxMessage;
  static constexpr int64_t kPingMsec = 5'000;
  static constexpr int64_t kIdleMsec = 10'000;
  // With the head taken: an unfinished body without a byte for this long, and an answered
  // connection whose write side was shut, are closed after it.
  static constexpr int64_t kBodyIdleMsec = 60'000;
  // Relay back-pressure: no reads above the first level, small pieces above the second,
  // and a round's reads stop at the third.
  static constexpr int32_t kRelayPauseAbove = 2'949'999;
  static constexpr int32_t kRelayPiece = 32'768;
  static constexpr int32_t kRelaySmallPiece = 8'192;
  static constexpr int32_t kRelaySmallAbove = 1'500'000;
  static constexpr int32_t kRelayRoundStop = 1'800'001;
  // An uplink with nothing ready that names nothing to wait on is polled this often.
  static constexpr int64_t kRelayBackoffMsec = 10;

  struct THttp_Rec {
    bool enabled = false;
    ByteString header;
    std::unique_ptr<THttp_Request> Request;
    std::unique_ptr<TYQ_WS_http_Response> Response;
    int64_t proxy_fetch_sum = 0;
    std::shared_ptr<IHttp_Uplink_Proxy> IUpload_proxy;  // under f_lock
  };
  struct TTime_Rec {
    int64_t at_connected = 0;  // tick_msec
    int64_t at_disconnect = 0;
  };

  TYQ_WS_Conn();
  ~TYQ_WS_Conn() override;

  // The request state; any thread may read it.
  int32_t State() const noexcept { return f_req_state.load(); }
  void SetState(int32_t s) noexcept { f_req_state.store(s); }
  bool is_ws_conn() const noexcept { return !http.enabled; }

  // Encodes the frame into the output FIFO (server frames are never masked); the bytes
  // queued, 0 once the connection is closing.
  int32_t Write_Frame(TYQ_WS_Data_Frame& F);
  // One text frame of str in UTF-8; nothing for an empty text.
  int32_t ws_sendString(const ByteString& str);
  int32_t ws_sendData(const void* data, int32_t len);
  int32_t ws_sendPing(std::string_view data);
  int32_t ws_sendPong(std::string_view data);

  // A header of the upgrade request, trimmed; empty when absent.
  ByteString HeaderOf(std::string_view key);
  // A cookie of the upgrade request ("cookie" header, blanks removed), trimmed.
  ByteString CookieOf(std::string_view key);
  // Relays the uplink's answer when the hook of this connection is running; otherwise
  // the uplink is let go.
  void proxyHttpUplink(std::shared_ptr<IHttp_Uplink_Proxy> ProxyInter);
  // Answers with what url gives: a GET (postData empty) or a POST of postData, with the
  // header text passed on, relayed through an HTTP uplink. Only while the hook runs.
  void proxyLink(std::string_view url, std::string_view header, std::string_view postData);

  ByteString session_id() const;
  void set_session_id(ByteString sid);
  TYQ_WebSocket_Server* server() const noexcept { return ws_svr; }

  // Set by the owner of a WebSocket connection once it has signed in: the connection is
  // then pinged every 5 s instead of closed after 10 s.
  std::atomic<bool> loginOK{false};

  ByteString Raw_Header;
  int64_t at_last_popo = 0;  // Unix ms
  THttp_Rec http;
  ByteString Sec_WebSocket_Key;
  ByteString Sec_WebSocket_Protocol;
  int32_t protocol_type = 0;  // 0 unknown, 1 WebSocket, 2 HTTP
  TTime_Rec time;
  ByteString ScriptFileName;
  ByteString User_Agent;
  bool is_WSS = false;
  ByteString Origin;
  ByteString Real_Peer_IP;
  ByteString host;

 protected:
  void Activate() override;
  void Deactivate() override;
  void onWrite() override;
  bool KeepStepping() override;
  void IdlePrepare(TSvr_Idle_Wait& w) override;

 private:
  friend class TYQ_WebSocket_Server;
  friend class TYQ_WS_http_Response;

  friend struct TWs_Svr_Conn_Ops<TYQ_WS_Conn>;
  void relay_step();
  // One Poll of the uplink and the bytes it has ready queued for the peer: their count.
  int32_t relay_round(IHttp_Uplink_Proxy& up);
  void deferred_step();
  void drop_body();
  // The answer is out: shut the write side (the peer sees the end) and close later.
  void linger_after_answer();
  std::shared_ptr<IHttp_Uplink_Proxy> uplink() const;
  // The uplink, for the worker of a relaying connection: it stays the same from the
  // hand-over to the deactivation, so the relay's steps take f_lock for it once, not at
  // every call. Null when there is none.
  IHttp_Uplink_Proxy* relay_uplink();
  // What the uplink offers as its bulk source (Bulk_Source), as the connector classes the
  // relay treats apart; the casts are made again only when the uplink offers another
  // object, not at every message.
  struct TBulkKinds {
    IHttp_Uplink_Proxy* source = nullptr;
    TYQ_Proxy_Connector_Base* connector = nullptr;
    TYQ_Http_proxy_connector* http = nullptr;
  };
  const TBulkKinds& bulk_kinds(IHttp_Uplink_Proxy& up);

  std::atomic<int32_t> f_req_state{0};
  TYQ_WebSocket_Server* ws_svr = nullptr;
  mutable std::mutex f_lock;  // Session_ID and IUpload_proxy
  ByteString Session_ID;
  TWs_Svr_Frames frames;
  int32_t last_poll = 0;
  bool relay_spliced = false;  // the last relay step moved bytes socket to socket
  std::shared_ptr<IHttp_Uplink_Proxy> relay_up_;  // relay_uplink's copy (worker-only)
  TBulkKinds bulk_;                               // bulk_kinds' last answer (worker-only)
  int64_t last_body_byte = 0;  // tick_msec
  bool write_shut = false;
  // The request had no body and nothing came after its head (read_head): once answered,
  // with nothing more come, the connection closes at once instead of lingering for the
  // peer's end.
  bool close_at_answer = false;
};

class TYQ_WebSocket_Server : public TActive_Base_Class {
 public:
  using TOnHttpRequest = std::function<void(THttp_Request& Request, Thttp_Response& Response)>;
  using TWSConnEvent = std::function<void(TYQ_WS_Conn* conn)>;
  using TWSDataEvent = std::function<void(TYQ_WS_Conn* conn, const ByteString& Session_ID, const ByteString& data)>;
  using TWSBinaryEvent =
      std::function<void(TYQ_WS_Conn* conn, const ByteString& Session_ID, const void* data, int32_t len)>;

  static constexpr int32_t kWorkers = 12;

  TYQ_WebSocket_Server();
  ~TYQ_WebSocket_Server() override;

  // The port in use while active (a port 0 asked for becomes the one the system gave);
  // else the one set. Setting takes effect at the next activation.
  int32_t Listen_port() const;
  void SetListen_port(int32_t port) { FListen_port.store(port); }
  // The address to bind, "0.0.0.0" by default; taken at activation.
  ByteString Bind_host() const;
  void SetBind_host(const ByteString& h);
  // Connections reach the workers with their first bytes (TYQ_TCP_SVR_New's
  // SetAcceptWithData); taken at activation.
  void SetAcceptWithData(bool on) noexcept { accept_with_data_.store(on); }
  // Connections another user opened are closed unread (TYQ_TCP_SVR_New's SetOwnUserOnly);
  // any time, also while active.
  void SetOwnUserOnly(bool on);
  // Connections that rule closed in this activation; 0 while off.
  int64_t foreign_conns_closed() const;
  // 1 WebSocket only, 2 HTTP only, 3 both.
  int32_t SVR_Mode() const noexcept { return f_svr_mode.load(); }
  void SetSVR_Mode(int32_t m) noexcept { f_svr_mode.store(m); }

  // The length of Data when both are non-empty (also when no connection matched), else 0.
  int32_t WS_Write_String(const ByteString& SessionID, const ByteString& Data);
  TYQ_TCP_SVR_New::conn_ptr ForEachConn(const TForEach_Func& func, int64_t tag_int);
  int32_t conn_count();
  uint32_t recv_speed();
  uint32_t send_speed();
  void closeAllConn();
  void ProxyResponse(int32_t socketHandle, std::shared_ptr<IHttp_Uplink_Proxy> ProxyInter);

  // The connection class; empty: TYQ_WS_Conn. Its objects must derive from TYQ_WS_Conn.
  svr_conn_class connClass;
  TOnHttpRequest on_http_exec;
  TWSConnEvent on_ws_conn_connected;
  TWSConnEvent on_ws_conn_disconnected;
  TWSDataEvent on_ws_conn_data_come;
  TWSBinaryEvent on_ws_conn_binary_data_come;

  // The private folder (mode 0700, made on first use) request bodies above 3,072,000
  // bytes are spooled to; each file is deleted after the answer or when its connection ends.
  static ByteString spool_folder();

  // The three handlers the TCP server calls; public so a connection can be driven
  // without sockets (the parser's fuzz target does).
  void DoConnected(TYQ_WS_Conn* conn);
  void DoDisconnected(TYQ_WS_Conn* conn);
  void DoDataRead(TYQ_WS_Conn* conn);

 protected:
  void Activate() override;
  void Deactivate() override;

 private:
  friend struct TWs_Svr_Conn_Ops<TYQ_WS_Conn>;
  // One state of the data-read loop; false stops it.
  bool read_head(TYQ_WS_Conn* c);
  void handshake(TYQ_WS_Conn* c, const ByteString& head);
  void take_body(TYQ_WS_Conn* c, std::string_view first);
  void dispatch(TYQ_WS_Conn* c);
  void read_frames(TYQ_WS_Conn* c);
  void prepare_http(TYQ_WS_Conn* c);

  std::atomic<int32_t> FListen_port{0};
  std::atomic<int32_t> f_svr_mode{3};
  std::atomic<bool> accept_with_data_{false};
  std::atomic<bool> own_user_only_{false};
  mutable std::mutex bind_m_;
  ByteString bind_host_{"0.0.0.0"};
  // Guards tcp_svr; held while an operation uses it, so switching off waits for them.
  mutable std::recursive_mutex svr_m_;
  std::unique_ptr<TYQ_TCP_SVR_New> tcp_svr;
};

class TYQ_New_HTTP_Server : public TYQ_WebSocket_Server {
 public:
  TYQ_New_HTTP_Server() { SetSVR_Mode(2); }
  ~TYQ_New_HTTP_Server() override { SetActive(false); }
};

class TYQ_New_HTTP_WS_Server : public TYQ_WebSocket_Server {
 public:
  TYQ_New_HTTP_WS_Server() { SetSVR_Mode(3); }
  ~TYQ_New_HTTP_WS_Server() override { SetActive(false); }
};

}  // namespace qelt

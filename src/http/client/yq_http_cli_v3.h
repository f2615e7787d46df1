// The polled HTTP client's answer object and its chunked-body decoder.
//
// `TYQ_HTTP_Cli_Response` parses the answer head the client has cut off (length, range,
// media type, character set, server, transfer coding) and takes the body in a byte FIFO.
// A chunked body goes through one incremental decoder fed at every intake, so the FIFO
// holds decoded bytes as they come and a drainer (the downloader, the overlay's HTTP
// connector) never sees framing. In raw-relay mode the FIFO holds the bytes as received
// while the decoder still finds the end.
//
// `TYQ_VSocket_mix` is the client connection the polled client and the SOCKS uplinks run
// on: one set of operations over a buffered TCP socket (plain or TLS) or a KCP stream.
//
// Threads: these objects belong to the thread that steps their client. `move_in_buf_to`
// takes the FIFO's own lock, so another thread may drain the body meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "foundation/bytes/byte_string.h"
#include "foundation/threads/rlock.h"
#include "foundation/threads/threadfunc.h"
#include "foundation/containers/ext_list_kv.h"
#include "foundation/containers/ext_mem_fifo.h"
#include "foundation/containers/stream.h"
#include "foundation/threads/threadfunc_timer.h"
#include "foundation/containers/tobject.h"
#include "foundation/threads/yq_classes_active.h"
#include "net/sockets/yq_cli_socket.h"
#include "net/sockets/yq_idle_wait.h"
#include "net/kcp/yq_kcp_udp_class.h"
#include "net/sockets/yq_openssl_socket.h"
#include "net/sockets/yq_socket_common.h"
#include "http/websocket/yq_websocket_common.h"
#include "storage/files/yq_file_io.h"

namespace qelt {

// Decodes a chunked body piece by piece, in time linear in its size. Sizes are read up to
// a ";" (extensions ignored), trailers are consumed, bytes after the final empty line are
// left unconsumed. A size that is not hexadecimal, one above kMaxChunk, a size or trailer
// line longer than kMaxLine, or a chunk not followed by its line end fails for good.
class TYQ_Chunked_Decoder {
 public:
  static constexpr int64_t kMaxChunk = int64_t(1) << 40;
  static constexpr size_t kMaxLine = 4096;

  // Takes up to n bytes; decoded bytes are appended to out when it is set. Returns the
  // count consumed: n, or less when the end was reached inside the piece. Nothing is
  // consumed once done or failed.
  size_t feed(const uint8_t* p, size_t n, Tfifo_Mem_stream* out);
  bool done() const { return st_ == State::done; }
  bool failed() const { return st_ == State::failed; }
  // Body bytes decoded so far.
  int64_t decoded() const { return decoded_; }
  void reset();

 private:
  enum class State : uint8_t { size_line, data, data_end, trailer, done, failed };
  bool take_size_line();
  size_t fail() {
    st_ = State::failed;
    return 0;
  }

  State st_ = State::size_line;
  std::string line_;
  int64_t left_ = 0;  // bytes of the current chunk still to come
  bool seen_cr_ = false;  // the CR of a chunk's line end has been taken
  int64_t decoded_ = 0;
};

struct TYQ_HTTP_Cli_Range {
  bool Enabled = false;
  int64_t pos_start = 0;
  int64_t pos_end = 0;
  int64_t full_content_length = 0;
  int64_t clip_length = 0;
};

class TYQ_HTTP_Cli_Response {
 public:
  // Body intake result for a chunked body that cannot be decoded: the answer failed.
  static constexpr int32_t kBadChunkedBody = -2;

  TYQ_HTTP_Cli_Response();
  TYQ_HTTP_Cli_Response(const TYQ_HTTP_Cli_Response&) = delete;
  TYQ_HTTP_Cli_Response& operator=(const TYQ_HTTP_Cli_Response&) = delete;

  // Clears every field and the range record and empties the body FIFO; raw-relay mode is
  // the caller's setting and stays.
  void reset();

  // The answer head, called once when the client has cut it off: the status line, the
  // header text after it, and the status code the client read from the line.
  void take_header(std::string_view cmd_str, std::string_view raw_header, int32_t code);

  // Body intake: -1 and nothing stored before the head or for no data; kBadChunkedBody
  // when a chunked body is malformed; otherwise len (bytes after a chunked body's end,
  // past the announced length, or of an answer without a body are ignored).
  int32_t add_resp_data(const void* data, int32_t len);
  // Body intake of all of from's bytes by exchanging buffers with the empty body FIFO:
  // only for a body that is not chunked, after the head, with nothing of it held and no
  // byte past the announced length; false (nothing taken) otherwise.
  bool take_resp_fifo(Tfifo_Mem_stream& from);

  // A header's value, trimmed and percent-decoded ("+" a blank); empty before the head or
  // for an empty key.
  ByteString get_header(std::string_view key) const;
  // The same without decoding, for values such as "Location" that hold escapes meant for
  // the next request.
  ByteString get_header_raw(std::string_view key) const;

  std::vector<uint8_t> Content_Data();
  ByteString Content_asString();
  bool have_got_all_resp_data() const;
  // Under the body FIFO's lock, appends all body bytes to buf and removes them; returns
  // how many. The received count stays, so completion still follows the length.
  int32_t move_in_buf_to(Tfifo_Mem_stream& buf);

  // The answer has no body (a HEAD request, 204, 304): complete, the FIFO empty.
  void set_empty_content();
  // The connection closed after the head: an answer delimited by the close (neither a
  // length nor chunked) is complete now; true when it is complete.
  bool end_by_close();

  // Keep the body bytes as received (chunk framing included); the decoder still runs to
  // find the end. Set before the body comes.
  void set_raw_relay(bool on) { raw_relay_ = on; }
  bool raw_relay() const { return raw_relay_; }

  const ByteString& http_cmd_str() const { return f_cmd_str; }
  const ByteString& raw_headers() const { return f_raw_header; }
  const ByteString& Requ_tag() const { return f_Request_tag; }
  void set_Requ_tag(std::string_view t) { f_Request_tag = ByteString(t); }
  int32_t Response_code() const { return f_response_code; }
  bool have_got_header() const { return f_have_got_header; }
  int64_t content_got_size() const { return f_content_got_size; }
  int64_t content_length() const { return f_content_length; }
  const ByteString& content_type() const { return f_content_type; }
  const ByteString& charset() const { return f_charset; }
  const ByteString& server_ver() const { return f_server_ver; }
  bool is_chunked_data() const { return f_is_chunked_data; }
  bool is_empty_content() const { return f_is_empty_content; }
  bool chunked_failed() const { return chunked_.failed(); }
  // The head names two different lengths and no chunked coding: where the body ends is
  // unknown, so the answer cannot be read.
  bool length_conflict() const { return f_length_conflict; }
  Tfifo_Mem_stream& body() { return in_buf; }

  TYQ_HTTP_Cli_Range Range;

 private:
  ByteString f_cmd_str;
  ByteString f_raw_header;
  ByteString f_Request_tag;
  int32_t f_response_code = 0;
  bool f_have_got_header = false;
  int64_t f_content_got_size = 0;
  int64_t f_content_length = -1;
  ByteString f_content_type;
  ByteString f_charset;
  ByteString f_server_ver;
  bool f_is_chunked_data = false;
  Tfifo_Mem_stream in_buf{3600};
  bool f_is_empty_content = false;
  bool f_closed_complete = false;
  bool f_length_conflict = false;
  bool raw_relay_ = false;
  TYQ_Chunked_Decoder chunked_;
};

class TYQ_HTTP_Cli_Request;

using TYQ_HTTP_Cli_conn_event =
    std::function<void(TYQ_HTTP_Cli_Request* Requ, int32_t ev, const ByteString& ev_data)>;
using TYQ_WS_conn_event = std::function<void(TYQ_HTTP_Cli_Request* Requ, int32_t ev, const ByteString& ev_data,
                                             uint8_t* data, int32_t len)>;
using TYQ_HTTP_Cli_Resonse_event = std::function<void(TYQ_HTTP_Cli_Request* Requ, TYQ_HTTP_Cli_Response* Resp)>;
// The reference-counted procedure forms the application shell hands in.
using TYQ_HTTP_Cli_conn_event_ref = TYQ_HTTP_Cli_conn_event;
using TYQ_WS_conn_event_ref = TYQ_WS_conn_event;
using func_send_string = std::function<int32_t(const ByteString& text)>;
using func_send_data = std::function<int32_t(const uint8_t* data, int32_t len)>;

struct TYQ_HTTP_Cli_Requ_timer {
  int64_t at_create = 0;
  int64_t at_start = 0;
  int64_t at_last_got_resp_data = 0;
  int64_t at_last_sent_postData = 0;
};

struct TYQ_HTTP_Cli_Post_data {
  int32_t sour_type = 0;  // 0 none, 1 byte string, 2 stream, 3 file, 4 data source
  ByteString data_str;
  std::unique_ptr<TStream> data_stream;
  std::unique_ptr<TShareFile> data_file;
  std::unique_ptr<TYQ_Data_source_base> data_ds_stream;
  int64_t from_sour_offset = 0;  // where the body begins in the source
  int64_t pos = 0;                // bytes already handed on
  int64_t sum = 0;                // body size
};

struct TYQ_HTTP_Cli_WS_conn {
  bool enabled = false;
  ByteString ws_key;
  ByteString ws_key_encoded;
};

// What the polled client sends: method, URL, headers, the body source with its send
// position, the WebSocket key and the caller's handlers. It writes its own head and body
// through send functions the client passes in.
class TYQ_HTTP_Cli_Request {
 public:
  // The largest piece handed to a send function at once.
  static constexpr int32_t kPostPiece = 65536;
  static constexpr size_t kMethodMax = 20;

  TYQ_HTTP_Cli_Request();
  ~TYQ_HTTP_Cli_Request();
  TYQ_HTTP_Cli_Request(const TYQ_HTTP_Cli_Request&) = delete;
  TYQ_HTTP_Cli_Request& operator=(const TYQ_HTTP_Cli_Request&) = delete;

  static std::unique_ptr<TYQ_HTTP_Cli_Request> CreateFromUrlGet(std::string_view url, std::string_view custom_header);
  static std::unique_ptr<TYQ_HTTP_Cli_Request> CreateFromUrlHead(std::string_view url, std::string_view custom_header);
  static std::unique_ptr<TYQ_HTTP_Cli_Request> CreateFromUrlPost(std::string_view url, std::string_view postData,
                                                                 std::string_view custom_header);
  static std::unique_ptr<TYQ_HTTP_Cli_Request> CreateFromUrlPut(std::string_view url, const ByteString& local_fname,
                                                                std::string_view custom_header);
  static std::unique_ptr<TYQ_HTTP_Cli_Request> CreateFromWSConn(std::string_view url, std::string_view headers);

  // Both trimmed of bytes below 33. A name or value holding CR, LF or NUL is refused
  // (false): it would split the request. An empty value removes the first header of that
  // name; an empty name does nothing.
  bool add_header(std::string_view key, std::string_view value);
  // Lines split at LF, each "name: value"; refused lines are skipped.
  void add_headers(std::string_view key_vals);
  ByteString get_header(std::string_view key);

  TYQ_HTTP_Cli_Request* set_post_data(std::string_view data);
  bool set_post_file(const ByteString& filename, int64_t offset_in_file);
  bool set_post_Stream(std::unique_ptr<TStream> st);
  bool set_post_stream(std::unique_ptr<TYQ_Data_source_base> ds, int64_t offset);
  void set_Requ_range(int64_t pos_start, int64_t pos_end);

  // Writes the request line, the headers with a value, and the empty line.
  void send_headers(const func_send_string& func);
  // See the source: pieces of at most kPostPiece; 0, -2 (all sent) or the send's
  // negative result.
  int32_t Send_postData(const func_send_data& func);
  void reset();

  const ByteString& method() const { return Fmethod; }
  void set_method(std::string_view m);
  const ByteString& url() const { return Furl; }
  void set_url(std::string_view u) { Furl = ByteString(u); }
  const ByteString& tag() const { return f_tag; }
  void set_tag(std::string_view t) { f_tag = ByteString(t); }
  int64_t content_length() const { return Fcontent_length; }
  void set_content_length(int64_t v);
  const ByteString& content_type() const { return Fcontent_type; }
  void set_content_type(std::string_view v);
  bool WS_conn_mode() const { return ws_conn.enabled; }
  void set_WS_conn_mode(bool v) { ws_conn.enabled = v; }
  ByteString raw_headers() { return headers.GetText(); }

  ByteString cmd_str;
  TYQ_KV_List headers;
  TYQ_HTTP_Cli_Requ_timer timer;
  TYQ_HTTP_Cli_Post_data post_data;
  TYQ_HTTP_Cli_WS_conn ws_conn;
  TYQ_HTTP_Cli_Resonse_event func_http_ret;
  TYQ_HTTP_Cli_conn_event func_http_conn_event;
  std::function<void(int32_t code, const ByteString& body)> func_http_ret_ex;
  TYQ_WS_conn_event func_ws_conn_event;
  TFifo_Params UserData;

 private:
  ByteString Fmethod;
  ByteString Furl;
  ByteString f_tag;
  ByteString Fcontent_type;
  int64_t Fcontent_length = 0;
};

// Turns a reference procedure into the event form the request stores; the event calls it
// and drops whatever it throws.
class TEventToRef {
 public:
  static TYQ_HTTP_Cli_conn_event warp(std::unique_ptr<TEventToRef>& obj, TYQ_HTTP_Cli_conn_event_ref func_ev_ref);
  static TYQ_WS_conn_event warp(std::unique_ptr<TEventToRef>& obj, TYQ_WS_conn_event_ref func_ev_ref);

  TYQ_WS_conn_event_ref ws_event_ref;
  TYQ_HTTP_Cli_conn_event_ref event_ref;
};

enum TYQ_Socket_type : int32_t { st_tcp = 0, st_udp = 1 };

using TVSocket_connect_error_event = std::function<void(TObject* Sender, int32_t code)>;

// One outgoing connection over either transport, with no thread of its own: the owner
// picks the transport (socket_type) and the peer (server_host, "host:port"), sets the
// handlers, switches it on and calls execute from its own loop; every event and data
// call happens inside execute (or inside SetActive). Between passes an owner may idle on
// what Idle_Prepare names, in a loop thread or a plain TIdle_Wait.
//
// The transport of the selected type is made on first need and kept when the type
// changes, so a switch back finds it again; the other one is left alone. The KCP client
// runs without its thread and without datagram scrambling. Events reach the owner with
// the mixed connection as Sender, and only while it is on, except the disconnect, which
// also arrives while it is being switched off. The data handler gets the transport's
// receive FIFO; its conn is the TCP socket over TCP and the mixed connection over KCP.
class TYQ_VSocket_mix : public TActive_Base_Class, public TObject {
 public:
  // Send_Data over TCP queues nothing while more than this waits to be sent.
  static constexpr int32_t kTcpSendQueueMax = 0x1FFFFF;

  TYQ_VSocket_mix() = default;
  ~TYQ_VSocket_mix() override;

  const ByteString& server_host() const noexcept { return f_Server_host; }
  // Stored, and handed to the current transport at once (KCP resolves the host then).
  void set_server_host(std::string_view host);
  int32_t socket_type() const noexcept { return f_socket_type; }
  // Stored; makes the transport of that type when it does not exist yet. Values other
  // than st_tcp and st_udp are stored too, and then nothing opens.
  void set_socket_type(int32_t t);
  bool autoReconnect() const noexcept { return FautoReconnect; }
  void set_autoReconnect(bool v);
  // The current transport's handler when it has one, else the stored one.
  TConn_onData_event func_on_conn_data_come() const;
  // Stored and copied into every transport that exists.
  void set_func_on_conn_data_come(TConn_onData_event ev);

  // False while off; otherwise the current transport's.
  bool connected() const;
  // One step of the current transport (nothing while off).
  void execute();
  // 0 while off. TCP: -1 not connected, 0 while more than kTcpSendQueueMax bytes wait,
  // else the count queued. KCP: -1 not connected, else the KCP client's result.
  int32_t Send_Data(const void* data, int32_t len);
  // The text's bytes, no line end; the count queued. Sends whether on or not.
  int32_t send_string(std::string_view text);
  // One line ending with eol, taken out of the receive buffer, its length; 0 and an
  // empty text while no such line is there.
  int32_t waitString(std::string_view eol, ByteString& text);
  int32_t readData(void* buf, int32_t len);
  uint32_t DataIn_Send_Buffer_Size() const;
  // Bytes received and not yet read.
  uint32_t DataIn_Recv_Buffer_Size() const;
  // While on: pushes queued bytes out now.
  void flush();
  // From the TCP socket when it exists, then from the KCP client when that exists: the
  // KCP client wins when both do.
  ByteString remote_ip() const;
  ByteString local_ip() const;
  int32_t remote_port() const;
  int32_t local_port() const;
  uint32_t Send_Speed() const;
  uint32_t Recv_Speed() const;

  // What the current transport waits on between passes; nothing while off.
  void Idle_Prepare(TIdle_Sink to);

  // The transports, null until first needed; the owner sets TLS on the TCP socket.
  TYQ_super_tcp_socket* tcp() const noexcept { return tcp_.get(); }
  TYQ_KCP_UDP_Cli* udp() const noexcept { return udp_.get(); }

  Tfunc_on_create_udp func_on_create_udp;
  TVSocket_connect_error_event func_on_connect_error;
  TNotifyEvent func_on_disconnect;
  TNotifyEvent func_on_reconnect;
  TNotifyEvent func_on_connected;

 protected:
  void Activate() override;
  void Deactivate() override;

 private:
  void make_transport(int32_t t);
  void install_kcp_data(TConn_onData_event ev);

  std::unique_ptr<TYQ_super_tcp_socket> tcp_;
  std::unique_ptr<TYQ_KCP_UDP_Cli> udp_;
  ByteString f_Server_host;
  int32_t f_socket_type = st_tcp;
  bool FautoReconnect = false;
  TConn_onData_event f_on_data_event;
  // The handler the KCP client's data event passes on to (adapted to the TCP form).
  TConn_onData_event kcp_data_event_;
};

// A URL cut into its parts: scheme (before "://", "" without one), user information
// (before the last "@" of the authority), host, port (0 when absent or not a number
// above 0), and the target (path, query and fragment; "" when absent). The authority ends
// at the first "/", "?" or "#".
struct TYQ_Url_Parts {
  ByteString scheme;
  ByteString userinfo;
  ByteString host;
  int32_t port = 0;
  ByteString target;
  bool has_userinfo = false;
};
// The one URL splitter of the HTTP and WebSocket clients. The URL is trimmed of bytes
// below 33 first.
TYQ_Url_Parts http_url_split(std::string_view url);
// "scheme://host:port" of the place an http(s) or ws(s) URL is fetched from, as the
// clients dial it: split by http_url_split, scheme and host in lower case, "ws" as "http"
// and "wss" as "https", the scheme's own port when none is written. Empty for any other
// URL. A check of where a request goes compares these, never a split of its own.
ByteString http_url_origin(std::string_view url);
// A reference (a "Location" value, raw) resolved against the URL it came from: absolute
// references stay, "//authority..." takes the base's scheme, others merge with the base's
// path with dot segments removed.
ByteString http_url_resolve(std::string_view base, std::string_view ref);

// Makes the TLS session of an https or wss request: the URL's host (SNI and name check)
// and whether the certificate is checked.
using TYQ_SSL_Handler_Creator = std::function<std::shared_ptr<ISocket_SSL>(std::string_view host, bool verify)>;
// Installs the process-wide creator (empty: none; https and wss requests then fail).
void set_ssl_handler_creator(TYQ_SSL_Handler_Creator creator);
// A fresh session from the installed creator for host (name check and SNI), or none
// without a creator. Every client's TLS factory goes through it.
std::shared_ptr<ISocket_SSL> ssl_handler_provider(std::string_view host, bool verify);

// One HTTP/1.1 request, or one WebSocket, as a state machine its owner advances with
// execute; it never blocks and has no thread. Transport: TCP, TCP with TLS or KCP,
// chosen from the URL's scheme and default_socket_mode. Results reach the caller through
// the handlers of the request (numbered events).
//
// Intervals run on tick_msec (the clock hook). Between steps an owner may wait on what
// Idle_Prepare names (the connection's descriptors and the next due time).
//
// Threads: one thread steps the client. ws_sendString and ws_sendData may come from
// another thread while a WebSocket is open (the flags they read are atomic and the
// connection queues under its own lock).
class TYQ_http_client_v3 {
 public:
  // States.
  static constexpr int32_t kStConnect = 0;
  static constexpr int32_t kStWaitConnected = 1;
  static constexpr int32_t kStConnected = 2;
  static constexpr int32_t kStSendBody = 3;
  static constexpr int32_t kStReadAnswer = 4;
  static constexpr int32_t kStFinished = 5;
  static constexpr int32_t kStFailed = 6;
  static constexpr int32_t kStDelayed = 9;
  static constexpr int32_t kStWsClosing = 14;
  static constexpr int32_t kStWsOpen = 15;
  static constexpr int32_t kStStopped = -1;

  static constexpr int64_t kAttemptMsec = 4000;
  static constexpr int64_t kAutoReconnectMsec = 60000;
  static constexpr int64_t kWsReconnectMsec = 15000;
  static constexpr uint32_t kSendQueueMax = 1969152;
  static constexpr int64_t kUploadStallMsec = 6000;
  static constexpr int64_t kReceiveCapMsec = 900000;
  static constexpr int32_t kReadsPerStep = 21;
  static constexpr int32_t kReadPiece = 65536;
  static constexpr int32_t kErrorBodyRead = 32768;
  static constexpr int64_t kWsPingMsec = 8000;
  // Steps with nothing new after body bytes came that the idle wait is skipped for. The
  // connection's 64 KiB receive buffer empties in every step and the server refills it
  // within tens of microseconds: a few looks cost less than sleeping in the wait and being
  // woken (on a virtual machine, the wake of an idle processor). An idle client never
  // looks again without waiting.
  static constexpr int32_t kBodyLookSteps = 8;
  static constexpr int32_t kMaxRedirects = 14;
  // An answer head longer than this without its empty line fails the request.
  static constexpr int32_t kMaxHead = 65536;
  // The largest message reassembled from fragments.
  static constexpr int64_t kMaxWsMessage = 268435456;
  // A sending thread keeps its frame buffer across sends up to this size.
  static constexpr size_t kWsKeptSendBuffer = size_t{1} << 20;

  struct TProxy {
    ByteString orig_dest_url;
    ByteString raw_str;
    bool enabled = false;
    ByteString dest_host;
    bool is_https_mode = false;
    // Stores text; enabled only for "http://host:port..." or "https://host:port..." (a
    // TLS proxy), with dest_host the host part.
    void set(std::string_view text);
  };
  struct TRuntime {
    int64_t at_last_pop_event = 0;
    int32_t err_code = 0;
    int64_t at_last_ws_popo = 0;
    int32_t counter_connect_error = 0;
  };
  struct TDelayRun {
    bool enabled = false;
    int32_t next_step_state = 0;
    int64_t at_delay_run = 0;
  };

  TYQ_http_client_v3();
  virtual ~TYQ_http_client_v3();
  TYQ_http_client_v3(const TYQ_http_client_v3&) = delete;
  TYQ_http_client_v3& operator=(const TYQ_http_client_v3&) = delete;

  // Binds a request (owned from now on; one bound before is freed) and clears the switch
  // without resetting anything. The caller then switches the client on.
  TYQ_http_client_v3* Http_cmd(std::unique_ptr<TYQ_HTTP_Cli_Request> Requ);
  bool Active() const noexcept { return FActive.load(std::memory_order_acquire); }
  void SetActive(bool v);
  // The next step fails the request (event 6).
  void abort() noexcept { is_AbortFlag.store(true, std::memory_order_release); }

  // One WebSocket frame (text, opcode 1; binary, opcode 2), masked with a fresh key on a
  // copy: the count the connection took, or 0.
  int32_t ws_sendString(std::string_view text);
  int32_t ws_sendData(const uint8_t* data, int32_t len);
  ByteString get_Response_asString();

  // What the connection waits on, and the next time a step has something to do.
  virtual void Idle_Prepare(TIdle_Sink to);

  int32_t TimeOut_sec() const noexcept { return FTimeOut; }
  void set_TimeOut_sec(int32_t v) noexcept { FTimeOut = v; }
  bool KeeypAlive() const noexcept { return FKeeypAlive; }
  void set_KeeypAlive(bool v) noexcept { FKeeypAlive = v; }
  const ByteString& proxy() const noexcept { return fproxy.raw_str; }
  // Enabled only for "http://host:port..." or "https://host:port...".
  void set_proxy(std::string_view text);
  bool auto_reconnect() const noexcept { return f_auto_reconnect; }
  void set_auto_reconnect(bool v) noexcept { f_auto_reconnect = v; }
  const ByteString& default_socket_mode() const noexcept { return f_default_socket_mode; }
  void set_default_socket_mode(std::string_view v) { f_default_socket_mode = ByteString(v); }
  const ByteString& uuid() const noexcept { return f_cli_uuid; }
  int32_t State() const noexcept { return f_state.load(std::memory_order_acquire); }
  uint32_t Recv_Speed() const { return Socket ? Socket->Recv_Speed() : 0; }
  uint32_t send_Speed() const { return Socket ? Socket->Send_Speed() : 0; }
  // Whether https and wss check the server's certificate and name; on unless the owner
  // turns it off (never from a page).
  bool ssl_verify() const noexcept { return f_ssl_verify; }
  void set_ssl_verify(bool v) noexcept { f_ssl_verify = v; }
  // How long a step waits on an empty TCP connection for data (2 ms). An owner that idles
  // on Idle_Prepare between steps sets 0 (kept across Reset).
  int32_t read_wait_msec() const noexcept { return f_read_wait_msec; }
  void set_read_wait_msec(int32_t v) noexcept { f_read_wait_msec = v; }
  // How many steps after body bytes skip the idle wait (kBodyLookSteps; kept across
  // Reset). A look is cheap only where the stepping thread itself looks again: an owner
  // whose skipped wait sends the client through another thread to the next step (a server
  // relaying it, whose due times run through its listen thread) sets 0 and waits on what
  // Idle_Prepare names instead.
  int32_t body_look_steps() const noexcept { return f_body_look_steps; }
  void set_body_look_steps(int32_t v) noexcept { f_body_look_steps = std::max(v, 0); }
  const TRuntime& runtime() const noexcept { return rt; }
  int32_t redirect_count() const noexcept { return Redir_Count; }
  bool is_https() const noexcept { return is_https_mode; }

  // Class functions: build, run on the caller's thread (waiting on the connection between
  // steps), return the body of a finished answer (httpHead: the raw head) or "".
  static ByteString HttpGet(std::string_view url, std::string_view headers);
  static ByteString HttpPost(std::string_view url, std::string_view postData, std::string_view headers);
  static ByteString HttpPost(std::string_view url, std::unique_ptr<TStream> stream, std::string_view headers);
  static ByteString HttpPostFile(std::string_view url, const ByteString& local_fname, std::string_view headers);
  static ByteString httpHead(std::string_view url, std::string_view headers);

  std::unique_ptr<TYQ_VSocket_mix> Socket;
  std::unique_ptr<TYQ_HTTP_Cli_Response> Response;
  std::unique_ptr<TYQ_HTTP_Cli_Request> Request;
  std::shared_ptr<ITimer_Task> timer;
  Tfunc_on_create_udp func_on_create_udp;
  bool recycleAble = true;

  // Virtual operations.
  virtual void do_event(int32_t ev, const ByteString& ev_data);
  virtual std::shared_ptr<ISocket_SSL> create_ssl_handler();
  virtual void on_ws_idle() {}
  virtual void on_connect_fail();
  virtual void on_ws_open() {}
  virtual void on_ws_close() {}
  // The peer ended the WebSocket (a close frame, or frames that cannot be read), seen by
  // the step before it closes: true when the client carries on (it has left state 14,
  // for a new connection), false to close as usual.
  virtual bool on_ws_peer_close() { return false; }
  virtual void Reset();
  virtual void execute();

 protected:
  void set_state(int32_t s) noexcept { f_state.store(s, std::memory_order_release); }
  void delay_step(int64_t msec, int32_t next_state);
  void connect_step();
  void wait_connected_step();
  void send_body_step();
  void read_answer_step();
  bool take_answer_head();
  // The answer fails -3 (cut short or silent too long).
  void fail_answer();
  // Hands the answer up to one piece of what the connection received (or, by exchanging
  // FIFOs with an empty body, all of it, as several pieces): the count, 0 for none; bad
  // when the chunked framing broke.
  // pieces_left: reads of kReadPiece this step may still make; pieces: how many the
  // bytes taken count as.
  int32_t feed_answer(bool& bad, int32_t pieces_left, int32_t& pieces);
  void prepare_response();
  void ws_step();
  int32_t ws_send_frame(uint8_t opcode, const uint8_t* data, int64_t len);
  bool ws_read_frames(Tfifo_Mem_stream& buf);
  void ws_dispatch(uint8_t opcode, uint8_t* data, int64_t len);
  void call_ws_event(int32_t ev, const ByteString& text, uint8_t* data, int32_t len);
  static ByteString run_blocking(std::unique_ptr<TYQ_HTTP_Cli_Request> requ, bool head_only);
  // The pool closes a WebSocket it holds by its tag, and passes over a client whose step
  // would only wait.
  friend class TYQ_HTTP_Cli_pool_v3;

  int32_t FTimeOut = 50;
  bool FKeeypAlive = false;
  bool FHeader_Have_Sent = false;
  ByteString f_cli_uuid;
  bool is_https_mode = false;
  std::atomic<bool> is_AbortFlag{false};
  int32_t Redir_Count = 0;
  TProxy fproxy;
  std::atomic<bool> FActive{false};
  TRuntime rt;
  TDelayRun delay_run;
  std::atomic<int32_t> f_state{0};
  ByteString f_default_socket_mode{"TCP"};
  bool f_auto_reconnect = false;
  bool f_ssl_verify = true;
  ByteString f_host;  // the host of the current target, for TLS
  // A message being reassembled from fragments: its opcode and bytes so far.
  uint8_t ws_frag_opcode_ = 0;
  std::vector<uint8_t> ws_frag_;
  TYQ_WS_Data_Frame ws_in_;
  int64_t pool_stepped_at_ = 0;  // the pool's: when a worker last stepped it
  // An error answer (state 6) whose body is still being read.
  bool error_body_pending_ = false;
  // Steps left that skip the idle wait while a body streams (kBodyLookSteps).
  int32_t body_looks_left_ = 0;
  // State 14 came from the peer (not from the owner or the client itself).
  bool ws_peer_closed_ = false;
  int32_t pool_home_ = -1;       // the pool's: the worker that steps it (-1: the first to come)
  uint64_t pool_pass_ = 0;       // the pool's: the pass of its home worker that last took it
  int32_t f_read_wait_msec = TYQ_super_tcp_socket::kReadWaitMsec;
  int32_t f_body_look_steps = kBodyLookSteps;
};

// The name a download is saved under when the caller gave a folder (a save name ending in
// "/" or "\"): the percent-decoded URL's last segment, split at both "/" and "\" so that
// nothing climbs out of the folder; "", ".", ".." and names holding control bytes give
// "download".
ByteString http_down_file_name(std::string_view url);

// A polled client whose answer body goes into a local file, from the file's current size
// on when resuming, with its progress as JSON texts (func_on_ev_proc_out, on the thread
// stepping it). Body bytes wait in the answer's FIFO and go to the file at every progress
// event (at most every 800 ms), whenever more than kWriteEarlyBytes wait, and at the end,
// in pieces of at most kWritePiece bytes written at `pos`; the file is never truncated
// except to cut what lies beyond an answer that was not a range. Never recycled.
class TYQ_http_cli_downloader : public TYQ_http_client_v3 {
 public:
  static constexpr int32_t kWritePiece = 131070;
  static constexpr int64_t kProcEventMsec = 800;
  static constexpr int32_t kWriteEarlyBytes = 8 << 20;
  static constexpr int32_t kDefaultBlockSize = 4194304;

  struct TDownRuntime {
    ByteString svr_file_info;
    int64_t sum_size = 0;            // this answer's body length
    int64_t full_file_sum_size = 0;  // the whole file's size (-1 unknown)
    int64_t pos = 0;                 // where the next body byte goes in the file
    bool is_have_proc_event = false;
    int64_t at_last_pop_proc_event = 0;
  };

  TYQ_http_cli_downloader();
  ~TYQ_http_cli_downloader() override;

  const ByteString& local_save_fname() const noexcept { return f_local_save_fname; }
  void set_local_save_fname(const ByteString& v) { f_local_save_fname = v; }
  bool is_multi_block_mode() const noexcept { return f_is_multi_block_mode; }
  void set_is_multi_block_mode(bool v) noexcept { f_is_multi_block_mode = v; }
  int32_t block_size() const noexcept { return f_block_size; }
  void set_block_size(int32_t v) noexcept { f_block_size = v; }
  bool is_continue_downlad_mode() const noexcept { return f_is_continue_downlad_mode; }
  void set_is_continue_downlad_mode(bool v) noexcept { f_is_continue_downlad_mode = v; }

  void do_event(int32_t ev, const ByteString& ev_data) override;
  void Reset() override;
  void execute() override;
  // Called after every step; nothing here.
  virtual void on_download_step() {}

  TDownRuntime rt;
  int32_t down_state = 0;
  TYQ_HTTP_Cli_conn_event func_on_ev_proc_out;

 private:
  // Empties the body FIFO into the file at pos; false when bytes could not be written.
  bool write_body();
  // The whole size as events report it and the percent of pos in it (0 when unknown).
  int32_t percent() const;
  void pop_event(int32_t ev, const ByteString& json);
  ByteString save_file() const;

  ByteString f_local_save_fname;
  bool f_is_multi_block_mode = false;
  int32_t f_block_size = kDefaultBlockSize;
  bool f_is_continue_downlad_mode = false;
  bool ranged_ = false;        // this answer is a range of the file
  int64_t local_size_ = 0;     // the file's size when the request head went out
};

// A plain client kept for its class function; never recycled.
class TYQ_http_cli_uploader : public TYQ_http_client_v3 {
 public:
  struct TUpRuntime {
    ByteString svr_file_info;
    int64_t sum_size = 0;
    int64_t pos = 0;
    bool is_have_proc_event = false;
    int64_t at_last_pop_proc_event = 0;
  };
  TYQ_http_cli_uploader();
  ~TYQ_http_cli_uploader() override;
  void Reset() override;
  void execute() override;

  // A PUT of the file from offset (clipSize bytes, or to the end for 0 or less) with a
  // "range" header naming them, bound to a new plain client that is switched on; null
  // when the file cannot be read.
  static std::unique_ptr<TYQ_http_client_v3> Create_http_post_file(std::string_view url, std::string_view headers,
                                                                   const ByteString& sour_fname, int64_t offset,
                                                                   int64_t clipSize);

  int32_t up_state = 0;
  TUpRuntime rt;
  ByteString local_save_fname;
};

class TYQ_HTTP_Cli_pool_v3;
class TYQ_ws_downloader_cli;
using TYQ_HTTP_Cli_ret_func = std::function<void(int32_t code, const ByteString& body)>;
using TYQ_HTTP_Cli_Ref = std::shared_ptr<TYQ_http_client_v3>;

// A deferred request bound to a pool. ExecuteNow queues it (GET for an empty method or
// "get", POST with postData for "post" or "put") and frees it; delay_run_msec,
// timeout_sec and tag are not read.
struct TYQ_HTTP_TASK {
  std::function<void(TYQ_HTTP_TASK& task)> func_run_it;
  ByteString method;
  ByteString url;
  ByteString postData;
  ByteString Headers;
  ByteString tag;
  int32_t delay_run_msec = 0;
  int32_t timeout_sec = 0;
  bool is_run_now = false;
  TYQ_HTTP_Cli_ret_func func_ret;

  static void ExecuteNow(std::unique_ptr<TYQ_HTTP_TASK> task);
};

// One queue of clients under its own lock. It holds them by shared handle: whatever it
// drops (Clear, or the last handle leaving) is freed.
class TYQ_HTTP_Cli_FIFO {
 public:
  // False when check_exists and the client is queued already.
  bool push(TYQ_HTTP_Cli_Ref c, bool check_exists = false);
  // Pushes (moving c out) only while fewer than limit are queued; false leaves c as it was.
  bool push_below(TYQ_HTTP_Cli_Ref& c, int32_t limit);
  TYQ_HTTP_Cli_Ref pop();
  int32_t count() const;
  void Clear();
  // Visits the queued clients under the lock, from the head, while func returns true.
  void for_each(const std::function<bool(const TYQ_HTTP_Cli_Ref&)>& func) const;

  // A worker's side: the head taken out and counted as held (one lock hold), and given
  // back or let go, so that count_with_held never misses a client in a worker's hands.
  TYQ_HTTP_Cli_Ref take_held();
  // The same for the first queued client that pick accepts (pick runs under the lock, so
  // it may read and set the fields the pool keeps in a client).
  TYQ_HTTP_Cli_Ref take_held_if(const std::function<bool(TYQ_http_client_v3&)>& pick);
  void hold() { LockGuard g(lock_); ++held_; }
  void put_back(TYQ_HTTP_Cli_Ref c);
  void release() { LockGuard g(lock_); --held_; }
  int32_t count_with_held() const;
  int32_t held() const;

 private:
  mutable RecursiveLock lock_;
  std::deque<TYQ_HTTP_Cli_Ref> q_;
  int32_t held_ = 0;
};

// Runs many polled clients on up to 16 workers. A request handed in is bound to a
// client (a kept one or a new one) and placed: in the running FIFO, or in the waiting FIFO
// when MaxTaskExecCount clients run already (unless it is to run now) or 80 do. Each
// worker pass takes a round of clients from the running FIFO (the waiting one when that
// is empty), steps each once and puts back those still on; a finished client is kept for
// reuse (at most 30, recyclable ones only) and one waiting client moves up. Handlers run
// on the worker thread that stepped the client.
//
// Workers are loop threads that idle as the servers' session workers do: a pass that
// finds no client with work waits on the descriptors and next due times of the clients it
// stepped; a placement wakes an idle worker, close_ws_conn wakes them all. Workers 0 and 1
// look at the queues at least once a second even with nothing to step; the others wait
// for a wake.
//
// Threads: every routine may be called from any thread; MaxThreadCount and Destroy belong
// to the owner. Destroy stops and joins the workers before it frees the clients.
class TYQ_HTTP_Cli_pool_v3 : public std::enable_shared_from_this<TYQ_HTTP_Cli_pool_v3> {
 public:
  static constexpr int32_t kMaxThreads = 16;
  static constexpr int32_t kMaxRunning = 80;
  static constexpr int32_t kRecycleKept = 30;
  static constexpr int32_t kDefaultTimeoutSec = 50;
  static constexpr int32_t kSyncTimeoutSec = 30;
  // A client passed over as quiet is still stepped at least this often.
  static constexpr int64_t kQuietStepMsec = 100;
  // A client stays with the worker that first stepped it (its home), which alone steps it
  // and waits on it, so a descriptor wakes one worker and no worker walks the others'
  // clients; another worker takes it over when its home is gone or has not stepped it for
  // this long (a home held up in a handler).
  static constexpr int64_t kHomeStaleMsec = 1000;

  // Active, with 3 workers, MaxTaskExecCount 15 and transport "TCP".
  static std::shared_ptr<TYQ_HTTP_Cli_pool_v3> Create();
  // The process-wide pool, made on first use; it is destroyed at process shutdown.
  static std::shared_ptr<TYQ_HTTP_Cli_pool_v3> Default();
  ~TYQ_HTTP_Cli_pool_v3();
  TYQ_HTTP_Cli_pool_v3(const TYQ_HTTP_Cli_pool_v3&) = delete;
  TYQ_HTTP_Cli_pool_v3& operator=(const TYQ_HTTP_Cli_pool_v3&) = delete;

  // Switches the pool off, stops and joins the workers, then frees every client. The pool
  // takes no request afterwards. A second call does nothing.
  void Destroy();

  void add_http_get(std::string_view url, TYQ_HTTP_Cli_ret_func func_ret, std::string_view headers = "",
                    bool is_run_now = false, int32_t timeout_sec = kDefaultTimeoutSec);
  void add_http_post(std::string_view url, std::string_view postData, TYQ_HTTP_Cli_ret_func func_ret,
                     std::string_view headers = "", bool is_run_now = false, int32_t timeout_sec = kDefaultTimeoutSec);
  void add_http_post_stream(std::string_view url, std::string_view headers, std::unique_ptr<TStream> sour,
                            TYQ_HTTP_Cli_conn_event func_proc_ev, TYQ_HTTP_Cli_ret_func func_http_ret,
                            bool is_multi_part = false, std::string_view multi_part_content_type = "");
  void add_http_post_file(std::string_view url, std::string_view headers, const ByteString& sour_fname,
                          TYQ_HTTP_Cli_conn_event func_proc_ev, TYQ_HTTP_Cli_ret_func func_http_ret);
  void add_http_put_file(std::string_view url, std::string_view headers, const ByteString& sour_fname,
                         TYQ_HTTP_Cli_conn_event func_proc_ev, TYQ_HTTP_Cli_ret_func func_http_ret);
  // A tag is made ("ws" and 20 random digits) when none is given; the tag used is returned.
  ByteString add_ws_conn(std::string_view url, std::string_view headers, std::string_view tag,
                         TYQ_WS_conn_event ws_conn_event);
  void add_http_down_file(std::string_view url, std::string_view headers, const ByteString& local_save_fname,
                          std::string_view tag_str, TYQ_HTTP_Cli_conn_event func_proc_ev, bool isQueueIt);
  // WebSocket file transfers (yq_http_cli_v3_wsfile.h). An upload of a size of 0 or less
  // (the file's, or "vpath_file_size" of a container upload) starts and reports nothing;
  // otherwise event 110 goes to ws_conn_event and the uploader is placed. The second form
  // takes "url", "headers" and "filename" from params.
  void add_ws_put_file(std::string_view url, std::string_view headers, const ByteString& sour_fname,
                       const ByteString& params, TYQ_WS_conn_event ws_conn_event);
  void add_ws_put_file(const ByteString& params, TYQ_WS_conn_event ws_conn_event);
  // Event 100, then the downloader is placed and returned (null when the pool is off).
  std::shared_ptr<TYQ_ws_downloader_cli> add_ws_get_file(std::string_view url, std::string_view headers,
                                                         const ByteString& local_save_fname, const ByteString& params,
                                                         TYQ_WS_conn_event ws_conn_event);

  int32_t MaxThreadCount() const noexcept { return fMaxTheadCount.load(); }
  // Stores min(v, 16) and runs workers in exactly the slots below it.
  void SetMaxThreadCount(int32_t v);
  int32_t MaxTaskExecCount() const noexcept { return FMaxTaskExecCount.load(); }
  void SetMaxTaskExecCount(int32_t v) noexcept { FMaxTaskExecCount.store(v); }
  bool Active() const noexcept { return f_active.load(); }
  ByteString default_socket_mode() const;
  void set_default_socket_mode(std::string_view v);
  void set_func_on_create_udp(Tfunc_on_create_udp f);

  bool is_all_task_finished() const { return task_pool.count_with_held() == 0; }
  // Closes every WebSocket client with this tag (ASCII case ignored); one a worker holds
  // right now is closed by that worker as it puts it back.
  void close_ws_conn(std::string_view tag);
  // The first running client with this uuid (ASCII case ignored): a handle that keeps it
  // alive (and from reuse) while held; null when none.
  TYQ_HTTP_Cli_Ref get_conn_by_uuid(std::string_view uuid) const;
  std::unique_ptr<TYQ_HTTP_TASK> Create_Http_task();

  // Run on the caller's thread with a private client, waiting on it between steps: the
  // body of a finished answer, else "" (also as soon as a connect attempt failed).
  ByteString sync_http_get(std::string_view url, std::string_view headers, int32_t timeout_sec);
  ByteString sync_http_post(std::string_view url, std::string_view postData, std::string_view headers,
                            int32_t timeout_sec);

  // Counts, for owners and tests: running (queued or held by a worker), waiting, kept for
  // reuse, and workers running.
  int32_t running_count() const { return task_pool.count_with_held(); }
  int32_t waiting_count() const { return queue_task_pool.count(); }
  int32_t recycled_count() const { return blank_task_pool.count(); }
  int32_t worker_count() const;

 private:
  TYQ_HTTP_Cli_pool_v3();
  struct Worker {
    std::mutex m;  // over th: replaced by the owner, read by wakes
    TExThreadRef th;
    std::atomic<bool> idle{false};
    uint64_t passes = 0;  // the worker's own
  };

  void start_client(std::unique_ptr<TYQ_HTTP_Cli_Request> requ, TYQ_HTTP_Cli_Ref c, bool run_now,
                    int32_t timeout_sec);
  TYQ_HTTP_Cli_Ref take_blank();
  void place(TYQ_HTTP_Cli_Ref c, bool run_now);
  void pass(int32_t w, TExThread* th);
  // One step of a held client; false when it finished (freed or kept).
  bool step(TYQ_HTTP_Cli_Ref& c, TExThread* th);
  // Whether a step of c now would only wait on its socket (see the source).
  static bool quiet(TYQ_http_client_v3& c, const TExThread& th);
  void promote();
  void finished(TYQ_HTTP_Cli_Ref c);
  bool take_close_tag(std::string_view tag);
  void wake_all();
  // The pool's transport settings, copied into a client it starts.
  void apply_transport(TYQ_http_client_v3& c);
  ByteString run_sync(std::unique_ptr<TYQ_HTTP_Cli_Request> requ, int32_t timeout_sec);

  TYQ_HTTP_Cli_FIFO blank_task_pool;
  TYQ_HTTP_Cli_FIFO queue_task_pool;
  TYQ_HTTP_Cli_FIFO task_pool;
  std::mutex glock;  // the owner's: worker count changes and Destroy
  std::mutex place_m_;  // over a placement's count and push
  Worker thread_list[kMaxThreads];
  // Tags close_ws_conn found no queued client for.
  mutable std::mutex close_m_;
  std::set<std::string> close_tags_;
  std::atomic<int32_t> fMaxTheadCount{0};
  std::atomic<int32_t> FMaxTaskExecCount{15};
  std::atomic<bool> f_active{true};
  std::atomic<bool> destroyed_{false};
  mutable std::mutex settings_m_;  // over the two transport settings
  ByteString f_default_socket_mode{"TCP"};
  Tfunc_on_create_udp func_on_create_udp;
  std::atomic<uint64_t> placed_{0};     // placements and close requests so far
};

// The process-wide pool (Default).
std::shared_ptr<TYQ_HTTP_Cli_pool_v3> default_http_cli_pool_v3();

// (answered, elapsed milliseconds, tag, body)
using TYQ_Testor_Ret = std::function<void(bool ok, int32_t elapsed_msec, const ByteString& tag, const ByteString& body)>;

// One probe of the test runner: its client, destination and result procedures, and the
// times it started and runs out (now_msec).
class TYQ_Testor {
 public:
  TYQ_Testor() = default;
  TYQ_Testor(const TYQ_Testor&) = delete;
  TYQ_Testor& operator=(const TYQ_Testor&) = delete;

  std::unique_ptr<TYQ_http_client_v3> conn;
  ByteString tag_id;
  ByteString dest_url;
  TYQ_Testor_Ret func_ret2;
  TYQ_Testor_Ret func_ret;
  int32_t timeout_sec = 0;
  int64_t at_start = 0;
  int64_t at_timeout = 0;
  bool is_going_to_active = false;
  bool finished = false;
};

// Probes up to 256 destinations at once, each a GET with its own client and time-out, and
// reports for each whether it answered (the client finished) and how long it took; more
// destinations wait in a queue and get their whole time-out once they start. A client that
// fails early is reported at its time-out, like one that never answers.
//
// Threads: its own loop runs the passes (idle until a client's descriptors, a client's
// next step or a probe's time-out, unless a destination is added); add_test_dest may come
// from any thread (slots and queue are under one lock); result procedures run on the loop,
// outside the lock.
class TYQ_http_cli_testing : public TActiveThread_Base_Class {
 public:
  static constexpr int32_t kSlots = 256;
  static constexpr int32_t kDefaultTimeoutSec = 20;

  TYQ_http_cli_testing();
  ~TYQ_http_cli_testing() override;

  // A probe of an existing tag (ASCII case ignored) only gets the new result procedure.
  // Otherwise a new probe (timeout_sec <= 0 means 20 s; _func_ret empty means func_ret)
  // takes the first free slot, or waits in the queue when enable_queue is set, or is
  // dropped.
  void add_test_dest(std::string_view tag, std::string_view dest_url, int32_t timeout_sec,
                     TYQ_Testor_Ret _func_ret, std::string_view headers = "");

  bool enable_queue() const noexcept { return f_enable_queue.load(); }
  void set_enable_queue(bool v) noexcept { f_enable_queue.store(v); }
  // Probes in slots, and waiting in the queue.
  int32_t running_count();
  int32_t queued_count();
  // Passes the loop has run.
  int64_t passes() const noexcept { return passes_.load(); }

  TYQ_Testor_Ret func_ret;
  Tfunc_on_create_udp func_on_create_udp;

 protected:
  void Activate() override;
  void Deactivate() override;
  void Execute() override;

 private:
  struct TResult {
    TYQ_Testor_Ret f1, f2;
    bool ok = false;
    int32_t elapsed = 0;
    ByteString tag, body;
  };
  void free_slots();
  void wake();
  TYQ_Testor* find_locked(std::string_view tag);

  RecursiveLock lock;
  std::unique_ptr<TYQ_Testor> socks[kSlots];
  std::deque<std::unique_ptr<TYQ_Testor>> queue;
  std::atomic<bool> f_enable_queue{true};
  std::shared_ptr<TLoopWaker> waker_;  // under lock
  std::atomic<int64_t> passes_{0};
};

// A data source whose bytes come from an HTTP GET, read strictly in order. Reading steps
// the client and waits on it while the answer is still coming: 0 means the end and -1 a
// failure (the client's time-out bounds the wait), never "not yet".
//
// Threads: whoever reads it; data_buf is locked for each move.
class TYQ_HTTP_Data_source : public TYQ_Data_source_base {
 public:
  static constexpr int32_t kBufferSize = 32'768;
  // A read fetches more once no more than this many bytes are buffered.
  static constexpr int32_t kRefillAt = 65'535;

  // A GET of url with "range: bytes=<offset>-" (only when offset > 0) before headers; the
  // client is made and the request bound, not yet switched on. data_size is not used.
  TYQ_HTTP_Data_source(std::string_view url, std::string_view headers, int64_t offset, int64_t data_size);
  ~TYQ_HTTP_Data_source() override;

  // Switches the client on once and steps it while it has not finished.
  void execute() override;
  // Up to buflen bytes, waiting for them while the answer is coming; 0 at the end, -1
  // when the answer failed. offset is not used.
  int32_t ReadData(void* buf, int32_t buflen, int64_t offset) override;
  // Whether the answer failed (a failed client, or a status that is not the body asked
  // for).
  bool failed() const noexcept { return failed_; }

  std::unique_ptr<TYQ_http_client_v3> http_cli;
  std::unique_ptr<Tfifo_Mem_stream> data_buf;
  int64_t f_offset = 0;

 private:
  // Moves the answer's body bytes into data_buf when the answer is the one asked for
  // (200 or 206 from offset 0, 206 past it), drops them otherwise.
  void take_body();
  bool answer_wanted() const;
  bool started_ = false;
  bool failed_ = false;
};

}  // namespace qelt

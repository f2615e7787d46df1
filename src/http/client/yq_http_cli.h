// The older HTTP clients over the buffered TCP client socket: the blocking HTTP/1.1 client
// (`TYQ_http_client`, with `HttpGetText`) and the polled HTTP/1.0 client with its request
// queue (`TYQ_Async_HTTP_Cli`), plus the small classes built on them.
//
// URLs are cut by the polled client's splitter (`http_url_split`), so "user@host" parts
// are judged the same way everywhere: "http://127.0.0.1:1@example.org/" names
// example.org. Credentials from a URL become a Basic "Authorization" header and never
// appear anywhere else.
//
// An https request asks the class's `create_ssl_handler`; these bases have none, so https
// fails here instead of speaking plain TCP to port 443. Subclasses supply TLS sessions.
//
// Threads: the blocking client is driven by the thread calling it; between steps it
// waits on its socket (and on a waker), never on a timer tick. `AbortAll` may come from
// another thread: it sets an atomic flag, wakes the wait and waits until the request has
// stopped. The queued client belongs to its owner's loop, which calls `Execute` and may
// idle on what `Idle_Prepare` names; its events run inside `Execute` on that thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "foundation/bytes/byte_string.h"
#include "foundation/containers/ext_list_kv.h"
#include "foundation/containers/stream.h"
#include "foundation/containers/tobject.h"
#include "http/client/yq_http_cli_v3.h"
#include "net/sockets/yq_cli_socket.h"
#include "net/sockets/yq_idle_wait.h"
#include "net/sockets/yq_openssl_socket.h"

namespace qelt {

class TYQ_http_client {
 public:
  // The send buffer is flushed before another piece is queued while more than this waits.
  static constexpr int32_t kSendBufferCeiling = 655360;
  static constexpr int32_t kPostPiece = 65536;
  // A body to send of this size or more cannot be announced (32-bit Content-Length).
  static constexpr int64_t kMaxBody = int64_t(1) << 31;

  struct TResponse {
    ByteString header;   // the head as received, status line included
    ByteString context;  // the body
    int32_t Response_Code = 0;
    // The whole answer arrived (by its length, its last chunk or, without either, the
    // close). False after a time-out or a lost connection: the body is then partial.
    bool completed = false;
  };
  struct TRequest {
    ByteString header;  // the request line with its CR LF
    TYQ_KV_List list;   // the request headers
  };
  using TProxy = TYQ_http_client_v3::TProxy;

  TYQ_http_client();
  virtual ~TYQ_http_client();
  TYQ_http_client(const TYQ_http_client&) = delete;
  TYQ_http_client& operator=(const TYQ_http_client&) = delete;

  // Lines of "name: value"; each named line's value (without its line end) replaces or
  // adds that request header. A text that is exactly CR LF is ignored.
  void setHeaders(std::string_view headers);
  // An empty value removes the header.
  void Set_Header(std::string_view key, std::string_view value);
  // While a request is between its head going out and its end: the answer's header
  // (as Response_Headers); otherwise the request header.
  ByteString Get_Header(std::string_view key);
  void ClearHeaders();
  // The value after "key:" at the start of a line of the answer head (name without
  // regard to ASCII case), trimmed and percent-decoded.
  ByteString Response_Headers(std::string_view key) const;

  int32_t TimeOut() const noexcept { return FTimeOut; }
  void set_TimeOut(int32_t sec) noexcept { FTimeOut = sec; }
  bool AutoGUnzip() const noexcept { return FAutoGUnzip; }
  void set_AutoGUnzip(bool v) noexcept { FAutoGUnzip = v; }
  bool KeeypAlive() const noexcept { return FKeeypAlive; }
  // Also sets the request header "Connection" to "keep-alive" or "close".
  void set_KeeypAlive(bool v);
  const ByteString& proxy() const noexcept { return fproxy.raw_str; }
  // "http://host:port..." or "https://host:port..." (a TLS proxy) enables the proxy;
  // anything else, or a host part without ":", disables it.
  void set_proxy(std::string_view text);
  const TProxy& proxy_rec() const noexcept { return fproxy; }
  int32_t ResponseCode() const noexcept { return Response.Response_Code; }
  int32_t redirect_count() const noexcept { return Redir_Count; }
  // Whether https checks the server's certificate and name (on unless the owner turns it
  // off); read by subclasses' TLS factories.
  bool ssl_verify() const noexcept { return f_ssl_verify; }
  void set_ssl_verify(bool v) noexcept { f_ssl_verify = v; }
  // The host of the current target, for a TLS session's name check and SNI.
  const ByteString& target_host() const noexcept { return f_host; }

  // GET with one redirect step; the body.
  ByteString HttpGet(std::string_view url) { return HttpGetEx2(url); }
  ByteString HttpGetEx2(std::string_view url);
  // GET that ends once the answer head is in; the body is not read (empty result).
  ByteString HttpGetEx(std::string_view url);
  ByteString HttpPost(std::string_view url, TStream& Datastream);
  ByteString HttpPost(std::string_view url, std::string_view postData);
  ByteString HttpPost(std::string_view url, const void* data, int32_t len);
  ByteString HttpPost_Ex(std::string_view url, std::string_view postDate);
  // Content-Type "multipart/form-data; boundary=" (no value: the stream carries its own
  // delimiter lines), then the stream posted with its length.
  ByteString HttpPostFile(std::string_view url, TStream& Datastream);
  ByteString HttpPut(std::string_view url, TStream& Datastream);
  // Any method, no body, no redirect step.
  ByteString Http_Method(std::string_view method, std::string_view url);

  // Disconnects and clears the abort and head-sent flags.
  void Reset();
  // Stops the running request (from any thread) and returns once it has stopped.
  void AbortAll();

  std::unique_ptr<TYQ_super_tcp_socket> Socket;
  TResponse Response;
  TRequest Request;

  // The request core: see the source. True when an answer head was read; result gets
  // the body (partial when Response.completed is false). Raises std::range_error for a
  // stream body of kMaxBody bytes or more.
  virtual bool do_request(std::string_view method, std::string_view url, std::string_view postData,
                          TStream* postStream, bool want_body, ByteString& result);
  // The TLS session of an https request; none in this class.
  virtual std::shared_ptr<ISocket_SSL> create_ssl_handler();

 protected:
  bool prepare_request(std::string_view method, std::string_view url);
  // The request line, every header with a value, the empty line.
  std::string request_head();
  // One wait on the socket until due (tick_msec) at the latest, then the step its
  // readiness calls for.
  void wait_and_step(int64_t due);
  bool aborted() const noexcept { return AbortFlag.load(std::memory_order_acquire); }
  bool connect_wait();
  bool send_body(std::string_view postData, TStream* postStream);
  bool read_head();
  ByteString with_redirect(std::string_view method, std::string_view url, std::string_view postData,
                           TStream* postStream);

  int32_t FTimeOut = 60;
  bool FKeeypAlive = false;
  std::atomic<bool> FHeader_Have_Sent{false};
  std::atomic<bool> AbortFlag{true};
  bool is_rk_http_mode = false;
  bool FAutoGUnzip = true;
  int32_t Redir_Count = 0;
  TProxy fproxy;
  bool is_https_mode = false;
  bool f_ssl_verify = true;
  ByteString f_host;
  ByteString f_peer;  // host:port the socket was pointed at
  // The request's Authorization came from the URL's user information (and goes again
  // before the next request).
  bool auth_from_url_ = false;

 private:
  struct TBodyState {
    int64_t length = -1;  // -1: up to the close
    bool chunked = false;
    bool bad = false;  // a chunked body that cannot be decoded
    TYQ_Chunked_Decoder decoder;
    Tfifo_Mem_stream decoded;
    std::string plain;
  };
  // Moves what the socket holds into the body; true once the body is whole.
  bool read_body(TBodyState& st);

  std::atomic<bool> running_{false};
  TIdle_Wait wait_;
  std::shared_ptr<TLoopWaker> waker_;
};

class TYQ_Async_HTTP_Cli;

// (client, user data, status code, content length, answer head, body).
using TYQ_Http_Result_func = std::function<void(TYQ_Async_HTTP_Cli* client, void* userData, int32_t code,
                                                int64_t content_length, const ByteString& header,
                                                const ByteString& body)>;
using TYQ_Http_Ret_Data_event =
    std::function<void(TYQ_Async_HTTP_Cli* client, int64_t content_length, int64_t pos, const uint8_t* data,
                       int32_t count)>;
using TYQ_Http_Got_Header_event =
    std::function<void(TYQ_Async_HTTP_Cli* client, int32_t code, const ByteString& header)>;
using TYQ_Http_Conn_Error_event = std::function<void(TYQ_Async_HTTP_Cli* client, int32_t code)>;
using TYQ_Http_Before_Call = std::function<void(TYQ_Async_HTTP_Cli* client)>;

struct THttp_Queue_Rec {
  TYQ_Http_Result_func ret_func;
  ByteString url;
  ByteString postData;
  ByteString cust_headers;
  void* userData = nullptr;
  int32_t Method = 1;  // 1 GET, 2 POST, 3 POST of a multipart file
  TYQ_Http_Before_Call onBeforeCall;
  bool Enabled = true;
  // Method 3: the multipart body and its content type.
  std::unique_ptr<TStream> post_stream;
  ByteString post_content_type;
};

// One request at a time on one connection each (HTTP/1.0, "Connection: Close"), later
// ones queued in order; results through Result_func, or body pieces through
// on_http_ret_data in live-stream mode. The owner's loop calls Execute and may idle on
// what Idle_Prepare names.
//
// How an answer ends: by its length, by its last chunk (decoded), or, with neither, by
// the close. Outside live-stream mode the result (code, whole body) is delivered once,
// at that end. An answer cut short (the connection lost before its length or its last
// chunk), a failed connect and 12,000 ms without data give on_http_conn_error -1 and no
// result. In live-stream mode the pieces go to on_http_ret_data as they come and, at the
// end, Result_func (when set) gets the code with an empty body. Live pieces are at most
// kLiveBlock bytes.
class TYQ_Async_HTTP_Cli : public TObject {
 public:
  static constexpr int64_t kIdleMsec = 12000;
  static constexpr int32_t kConnectCapMsec = 12000;
  static constexpr int32_t kLiveBlock = 8192;
  static constexpr int32_t kSendBufferCeiling = 655360;
  static constexpr int32_t kPostPiece = 65536;

  struct TRequestRec {
    ByteString method;
    ByteString header;  // the request line
    TYQ_KV_List list;   // the headers of the running request
    ByteString postData;
    bool post_stream_mode = false;
    std::unique_ptr<TStream> post_stream;
    ByteString post_content_type;
  };
  struct TResponseRec {
    ByteString header;  // the head without its status line
    ByteString context;
    bool completed = true;
    int64_t content_length = -1;
    int32_t Response_Code = 0;
    int64_t at_last_got_data = 0;  // tick_msec; 0 while idle
  };
  struct TLiveRec {
    int64_t pos = 0;
    int64_t content_length = 0;
  };

  explicit TYQ_Async_HTTP_Cli(bool Default_TCP = true);
  ~TYQ_Async_HTTP_Cli() override;
  TYQ_Async_HTTP_Cli(const TYQ_Async_HTTP_Cli&) = delete;
  TYQ_Async_HTTP_Cli& operator=(const TYQ_Async_HTTP_Cli&) = delete;

  // Start now, or queue while a request runs.
  void HttpGet(std::string_view url, std::string_view cust_headers, TYQ_Http_Result_func ret_func,
               void* userData = nullptr, TYQ_Http_Before_Call onBeforeCall = nullptr);
  void HttpPost(std::string_view url, std::string_view PostData, std::string_view cust_headers,
                TYQ_Http_Result_func ret_func, void* userData = nullptr, TYQ_Http_Before_Call onBeforeCall = nullptr);
  // The file as the multipart field "data" (application/octet-stream), posted with its
  // length. False when the file cannot be read (nothing queued).
  bool httpPostFile_multi_part(std::string_view url, const ByteString& sour_fname, std::string_view cust_headers,
                               TYQ_Http_Result_func ret_func, void* userData = nullptr,
                               TYQ_Http_Before_Call onBeforeCall = nullptr);

  // One step: the socket, the idle check, the next queued request.
  void Execute();
  // The same step in a loop's pass right after its wait on what this client's last
  // Idle_Prepare named: the events the wait saw on the socket stand in for the look at it
  // that Execute takes first, a system call per step saved. The caller vouches that no
  // other wait came between.
  void Execute(const TExThread& seen);
  // In a loop's pass right after its wait on what this client's last Idle_Prepare named:
  // the events the wait saw on the socket (below 0: none named), for an owner that steps
  // the client in a later pass instead. Until the client's next step nothing reads the
  // socket, so input seen stays there; what arrived later the next wait sees.
  int32_t Seen_Events(const TExThread& seen) const noexcept {
    return watched_fd_ >= 0 ? seen.IdleEvents(watched_fd_) : -1;
  }
  // The step with events kept by Seen_Events since the client's last step.
  void Execute_Seen(int32_t seen_events) { step(seen_events); }
  // What the client waits on: the socket, the idle check's time, a queued request.
  void Idle_Prepare(TIdle_Sink to);

  // Headers every later request carries (lines of "name: value").
  void setHeaders(std::string_view headers);
  // An empty value removes it.
  void SetHeaders(std::string_view key, std::string_view Value);
  // The answer's header, trimmed and percent-decoded.
  ByteString GetHeaders(std::string_view key) const;
  int32_t responseCode() const noexcept { return Response.Response_Code; }
  int64_t content_length() const noexcept { return Response.content_length; }
  bool busy() const;
  int32_t queued() const noexcept { return static_cast<int32_t>(Request_Queue.size()); }

  // Disconnects; clears the head-sent flag, the answer, the live-stream record and mode.
  void reset();
  // Disconnects and forgets the running request's result handler: nothing is reported.
  void abort();
  // Disconnects and forgets the request, the queue, the handlers and the user data, as a
  // new client would have none, keeping the buffers and what its maker set (headers, the
  // TLS check, credentials): an owner that runs one request per client may run its next
  // on this one instead of on a new client, and the allocator is spared the blocks a
  // client is made with.
  void retire();
  void touch_data_time();
  uint32_t recv_speed() const { return Socket ? Socket->Recv_Speed() : 0; }

  bool live_stream_mode() const noexcept { return Flive_stream_mode; }
  void set_live_stream_mode(bool v) noexcept { Flive_stream_mode = v; }
  int32_t timeout_sec() const noexcept { return f_timeout_sec; }
  void set_timeout_sec(int32_t v) noexcept { f_timeout_sec = v; }
  bool Header_Have_Sent() const noexcept { return FHeader_Have_Sent; }
  bool ssl_verify() const noexcept { return f_ssl_verify; }
  void set_ssl_verify(bool v) noexcept { f_ssl_verify = v; }
  const ByteString& target_host() const noexcept { return f_host; }

  ByteString auth_user, auth_pass;
  ByteString Auth_mode{"Basic"};
  TRequestRec Request;
  TResponseRec Response;
  TLiveRec live_stream_mode_rec;
  TYQ_Http_Result_func Result_func;
  void* Result_userData = nullptr;
  void* userData = nullptr;
  std::unique_ptr<TYQ_super_tcp_socket> Socket;
  TYQ_Http_Ret_Data_event on_http_ret_data;
  TYQ_Http_Got_Header_event on_http_got_header;
  TYQ_Http_Conn_Error_event on_http_conn_error;

  virtual void start_request(std::string_view url, std::string_view method, std::string_view postData,
                             std::string_view cust_headers);
  virtual std::shared_ptr<ISocket_SSL> create_ssl_handler();
  // The socket's data event: reads the answer.
  virtual bool on_data_received(TObject* conn, Tfifo_Mem_stream& buf);

 protected:
  void on_connected();
  void on_disconnected();
  void on_connect_error();
  void send_request();
  void pump_post_stream();
  void deliver_result(const ByteString& body);
  void live_out(const uint8_t* p, int32_t n);
  void run_queued(THttp_Queue_Rec& q);
  // Runs q now, or queues it while a request runs.
  void submit(std::unique_ptr<THttp_Queue_Rec> q);
  // The step; seen_events: what a wait on what the last Idle_Prepare named saw on
  // watched_fd_ (below 0: nothing is known, look at the socket).
  void step(int32_t seen_events);

  // Silence after which a running request reports -1 (kIdleMsec unless a subclass
  // waits longer).
  int64_t idle_msec_ = kIdleMsec;
  bool Flive_stream_mode = false;
  bool FHeader_Have_Sent = false;
  bool f_ssl_verify = true;
  bool conn_error_reported_ = true;
  int32_t f_timeout_sec = 60;
  ByteString f_host;
  // Made by the first SetHeaders: most clients (one per pooled request) never set one,
  // and an empty list still costs a block of 64 zeroed records.
  std::unique_ptr<TYQ_KV_List> base_headers_;
  std::vector<std::unique_ptr<THttp_Queue_Rec>> Request_Queue;
  // The connected socket's descriptor that the last Idle_Prepare named for input, until
  // the next step or a new connection (-1: none).
  int watched_fd_ = -1;
  bool have_head_ = false;
  bool chunked_ = false;
  TYQ_Chunked_Decoder decoder_;
  Tfifo_Mem_stream body_;
};

// The streaming variant of the blocking client (nothing in the program makes one): a
// request whose body the caller writes piece by piece and whose answer it reads as it
// comes. Its waits are on the socket, like the base's.
class TYQ_Sync_huge_Http_Cli : public TYQ_http_client {
 public:
  static constexpr int32_t kConnectWaitSec = 30;
  static constexpr int32_t kWriteFlushAbove = 399999;
  static constexpr int32_t kFileBlock = 128 * 1024;

  struct THugeResponse {
    bool WaitResponseHeader = false;
    int64_t pos = 0;  // body bytes handed out
    int64_t Full_content_length = -1;
    int64_t Content_length = -1;
  };
  struct THugeRequest {
    int64_t pos = 0;  // body bytes sent
    int64_t Content_length = 0;
  };

  TYQ_Sync_huge_Http_Cli() { FTimeOut = 90; }

  // Opens the request: connects (at most 30 s), sends the head announcing Content_Length
  // body bytes and, when asked, waits for the answer head. False on failure.
  bool Http_Connect(std::string_view method, std::string_view url, bool WaitResponseHeader, int64_t Content_Length);
  bool Http_Cli_Connected() const { return Socket->Connected(); }
  // Body bytes of the open request; at most what is still announced. -1 when closed.
  int32_t WriteData(const void* data, int32_t len);
  // Waits up to the time-out for the answer head; true once it is in.
  bool wait_response_head();
  // Answer body bytes as they arrive (waiting up to wait_msec for some): the count, 0 at
  // the end or on time-out, -1 without an answer head.
  int32_t ReadData(void* buf, int32_t len, int32_t wait_msec = 1000);
  // Waits until the whole body is buffered or time_out_sec passed; true when whole.
  bool waitResponseContent(int32_t time_out_sec);
  // The full length: after "/" of "Content-Range", else "Content-Length" (-1: unknown).
  int64_t Got_Full_Content_Length() const { return huge_response.Full_content_length; }
  // A 2xx body into a new file (its folder made); the bytes written or -1.
  int64_t Http_Get_File(std::string_view url, const ByteString& fname);
  // At most maxSize body bytes appended to the stream; the count or -1.
  int64_t Http_Get_Stream(std::string_view url, TStream& st, int64_t maxSize);
  // The file posted as the body in 128 KiB reads; the answer body.
  ByteString Http_Post_File(std::string_view url, const ByteString& fname);
  ByteString Http_Post_DataBuf(std::string_view url, const void* data, int32_t len) { return HttpPost(url, data, len); }

  THugeResponse huge_response;
  THugeRequest huge_request;

 private:
  bool head_in_ = false;
};

// A PUT or POST whose body the caller writes (nothing in the program makes one).
class TYQ_Async_HTTP_Put_Cli : public TYQ_Async_HTTP_Cli {
 public:
  TYQ_Async_HTTP_Put_Cli() = default;
  void HttpPostStream(std::string_view Url, int64_t Size, TYQ_Http_Result_func ret_func = nullptr);
  void HttpPutStream(std::string_view Url, int64_t Size, TYQ_Http_Result_func ret_func = nullptr);
  // Queues body bytes once connected, never past Size: the count taken.
  int32_t WriteData(const void* data, int32_t len);
  bool Data_Have_Sent() const noexcept { return WriteData_Rec.Pos >= WriteData_Rec.Size; }

  struct {
    int64_t Pos = 0;
    int64_t Size = 0;
  } WriteData_Rec;

 private:
  void open(std::string_view url, std::string_view method, int64_t size, TYQ_Http_Result_func ret_func);
};

// A long-lived GET read piece by piece (nothing in the program makes one).
class TYQ_Async_LongAlive_Http_Get_Cli {
 public:
  TYQ_Async_LongAlive_Http_Get_Cli();
  void Open(std::string_view method, std::string_view url);
  // Steps the client until the answer head came (true) or wait_msec passed.
  bool WaitHttpHeaders(int32_t wait_msec);
  // Steps the client until body bytes are there or wait_msec passed; the count taken.
  int32_t ReadData(void* buf, int32_t len, int32_t wait_msec = 1000);
  bool connected() const { return cli.Socket && cli.Socket->Connected(); }
  void ClearBuffer() { data_.Reset(true); }
  void Close() { cli.abort(); }
  ByteString GetHeaders(std::string_view key) const { return cli.GetHeaders(key); }
  void SetHeaders(std::string_view key, std::string_view value) { cli.SetHeaders(key, value); }

  TYQ_Http_Got_Header_event on_http_got_header;
  TYQ_Async_HTTP_Cli cli;

 private:
  bool step_until(int32_t wait_msec, const std::function<bool()>& done);
  bool got_head_ = false;
  Tfifo_Mem_stream data_;
};

// A new client with TimeOut = timeout performs HttpGet: the body, or "" when the code is
// above 300 or the answer did not arrive whole.
ByteString HttpGetText(std::string_view url, int32_t timeout);

struct TYQ_Http_funcs {
  // Scheme, "://", the host part and "/": the text up to the first "/" after "://";
  // "" without "://".
  static ByteString url_base_of(std::string_view url);
};

}  // namespace qelt

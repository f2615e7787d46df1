// The older HTTP server: HTTP/1.x on the pooled TCP server, one request per connection,
// with server-side sessions, small static files from the cached file, large or ranged
// ones streamed from the file, uplink relays and "Expect: 100-continue".
//
// A connection reads one head (CR LF CR LF, or LF LF), keeps a body of up to 819,200
// bytes in memory and spools a larger one to a private 0600 file that goes after the
// answer, dispatches to the server's hook, and closes once its answer has gone out. A
// body without "Content-Length" is answered 411 and the connection closes.
//
// Threads: the pool's workers run every connection hook; one connection's request,
// response, file and state belong to the worker stepping it. ProxyResponse may come from
// any thread (it walks the connections under the watcher's lock and hands the uplink over
// under the connection's lock). The monitor loop runs the timer list (idle wait between
// its due times) and through it the sessions' timer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "foundation/bytes/byte_string.h"
#include "foundation/threads/threadfunc.h"
#include "foundation/threads/threadfunc_timer.h"
#include "http/messages/yq_http_common.h"
#include "http/server/yq_http_sessions.h"
#include "net/servers/yq_svr_socket_tcp.h"
#include "storage/files/yq_file_io.h"

namespace qelt {

class TYQ_http_svr;
class TYQ_http_svr_conn;

// A request hook: the connection, its request and its response.
using TOnHttpRequest = std::function<void(TYQ_http_svr_conn* Sender, THttp_Request& Request, Thttp_Response& Response)>;

// The server's hooks; each connection takes a copy when it is made. Serving a request
// calls OnExec; the other hooks are carried for handlers that dispatch by method
// themselves, and onCGI_EXEC_Next is the continuation of a request in state 5.
struct THttp_CallBack {
  TOnHttpRequest OnExec, OnHead, OnGet, OnPut, OnPost, OnTrace, onCGI_EXEC_Next, OnOptions;
};

enum THttp_Conn_State : int32_t {
  hcs_none = 0,
  hcs_reading_header = 1,
  hcs_reading_context = 2,
  hcs_executing = 3,
  hcs_sending_response = 4,
  hcs_cgi_executing = 5,
  hcs_uplink_proxy = 6,
};

// The answer of TYQ_http_svr_conn: files above 124,000 bytes or ranged ones stream from
// the file through the connection, smaller ones come whole from the cached file.
class TYQ_http_Response2 : public Thttp_Response {
 public:
  static constexpr int64_t kStreamAbove = 124'000;
  // An If-Modified-Since this close to the file's time answers 304.
  static constexpr int64_t kNotModifiedSlackMsec = 3000;

  // Ends the answer: the connection closes once its output has gone.
  void Close() override;
  // A missing file answers 404 "file not found.".
  void SmartSendFile(const ByteString& fname, TYQ_HTTP_Range_REc* range) override;

 private:
  TYQ_http_svr_conn* svr_conn() const;
};

class TYQ_http_svr_conn : public TYQ_TCP_SVR_Conn {
 public:
  // Bodies up to this many bytes stay in memory; larger ones are spooled.
  static constexpr int64_t kMemoryBodyMax = 819'200;
  // A file send reads blocks of this size while no more than kFileQueueMax bytes wait.
  static constexpr int32_t kFileBlock = 65'536;
  static constexpr int32_t kFileQueueMax = 499'999;
  // Uplink relay: reads of 65,536 bytes, at most 11 a step; client bytes to the uplink
  // in pieces of 65,536.
  static constexpr int32_t kRelayBlock = 65'536;
  static constexpr int32_t kRelayReads = 11;
  static constexpr int32_t kKeepAliveSec = 300;
  static constexpr int32_t kNoKeepAliveSec = 5;

  struct TSendingFile {
    std::unique_ptr<TShareFile> fh;
    int64_t start = 0;
    int64_t end = -1;  // inclusive
    int64_t pos = 0;
    bool ranged = false;
  };
  struct TCGI_Call_Waiting {
    bool enabled = false;
    int64_t D1 = 0;
    ByteString Param1, Param2, Param3;
  };
  struct TKeepAlive {
    bool Enabled = false;
    int32_t timeout_sec = 30;
    int64_t last_check = 0;  // Unix ms
    int32_t Request_Count = 0;
  };

  explicit TYQ_http_svr_conn(int Socket);
  ~TYQ_http_svr_conn() override;

  void Task_Init() override;
  void Task_Done() override;
  void onConnect() override;
  void onRead() override;
  void onWrite() override;
  void onDisconnect() override;
  void onIdle() override {}
  // The bytes of the file answer still to send, else 0.
  int64_t Sending_Size() override;

  // Serves the request: the hook OnExec when set, else a 200 answer saying so.
  virtual void onHttpExec();

  int32_t State() const noexcept { return state_.load(std::memory_order_acquire); }
  // Takes the uplink when the connection is executing a request; true when it did.
  bool take_uplink(std::shared_ptr<IHttp_Uplink_Proxy> up);

  std::unique_ptr<THttp_Request> Request;
  std::unique_ptr<TYQ_http_Response2> Response;
  std::shared_ptr<THttp_Session> Session;
  THttp_CallBack Events;
  TSendingFile Sending_File;
  TCGI_Call_Waiting CGI_Call_Waiting;
  TKeepAlive keepAlive;
  int64_t proxt_fetched_sum = 0;

 protected:
  void set_state(int32_t s) noexcept { state_.store(s, std::memory_order_release); }
  void read_head();
  void read_body();
  void try_dispatch();
  void dispatch();
  // Resets the response, answers code with "Error: <code>, <text>" and ends the answer.
  void error_page(int32_t code, const ByteString& text);
  void EndOfResponse();
  // The answer's head (and a body held in memory), a piece of a streamed body, and the end
  // of a streamed body, in the connection's wire form.
  virtual void send_answer();
  virtual void send_body_bytes(const uint8_t* data, int32_t n);
  virtual void answer_done() {}
  // Whether body bytes go to the output as they are (then the file step reads into it).
  virtual bool body_in_place() const { return true; }
  void file_step();
  void relay_step();
  std::shared_ptr<IHttp_Uplink_Proxy> uplink();
  void reset_exchange();

 private:
  std::atomic<int32_t> state_{hcs_none};
  int32_t head_searched_ = 0;  // where the next head search starts
  std::vector<uint8_t> file_block_;  // the file step's read buffer
  std::mutex uplink_m_;        // guards IUpload_proxy
  std::shared_ptr<IHttp_Uplink_Proxy> IUpload_proxy;
};

class TYQ_http_svr : public TYQ_TCP_SVR_Base {
 public:
  static constexpr int32_t kPoolSize = 10;
  static constexpr int32_t kConnPerThread = 3;
  static constexpr int64_t kTickMsec = 1000;
  // The sessions' timer runs on every count that is this modulo kSessionTickEvery.
  static constexpr int64_t kSessionTickAt = 29;
  static constexpr int64_t kSessionTickEvery = 30;

  TYQ_http_svr();
  ~TYQ_http_svr() override;

  // Hands the uplink to the connection of that socket when it is executing a request; it
  // then relays the uplink's answer. False when no such connection takes it.
  bool ProxyResponse(int32_t socketHandle, std::shared_ptr<IHttp_Uplink_Proxy> ProxyInter);
  // Counts of the server's 1,000 ms task, for owners that watch the monitor loop.
  int64_t monitor_ticks() const noexcept { return ticks_.load(); }

  THttp_CallBack http_Events;
  std::unique_ptr<THttp_SessionList> Sessions;
  std::shared_ptr<ITimer_Task> Timer_Task;

 protected:
  void Activate() override;
  void Deactivate() override;
  // Makes the connection of an accepted socket; each gets a copy of http_Events.
  virtual TYQ_http_svr_conn* new_conn(int socket);

 private:
  void monitor_pass(TExThread* th);

  TExThreadRef monitorThread;
  std::atomic<int64_t> ticks_{0};
};

// The same server for rk-http peers. The connection sends its hello (the access code and
// its own mask value) at connect, takes the client's hello (which must repeat that value)
// and one request packet of at most kMaxPacket bytes, which it hands to the hooks as an
// HTTP request (the packet's name=value items become headers). The answer goes out as one
// "RESP_OK" packet, or, for a streamed file or an uplink, "RESP_HEADER", "RESP_DATA"
// packets and an empty "RESP_OK". Partial hellos and packets wait for their rest.
class TYQ_RKhttp_svr_conn : public TYQ_http_svr_conn {
 public:
  static constexpr int64_t kMaxPacket = kMemoryBodyMax + 65'536;

  using TYQ_http_svr_conn::TYQ_http_svr_conn;
  void onConnect() override;
  void onRead() override;

 protected:
  void send_answer() override;
  void send_body_bytes(const uint8_t* data, int32_t n) override;
  void answer_done() override;
  bool body_in_place() const override { return false; }

 private:
  void send_packet(std::string_view method, std::string_view header, const uint8_t* body, int32_t len);

  bool hello_in_ = false;
  int32_t server_value_ = 0;
  int32_t client_value_ = 0;
};

class TYQ_RKhttp_svr : public TYQ_http_svr {
 protected:
  TYQ_http_svr_conn* new_conn(int socket) override;
};

}  // namespace qelt

// The thin HTTP clients: the older clients with the TLS provider's sessions for https
// (yq_http_cli_v3_ssl), blocking one-call GET and POST functions, and a queued client
// that downloads into a file, whole or a block of it, with progress.
//
// Threads: the one-call functions and the downloads block their caller, who drives the
// client; between steps they wait on its socket. abortDownload may come from another
// thread: it sets an atomic flag and wakes the wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "foundation/bytes/byte_string.h"
#include "foundation/containers/stream.h"
#include "http/client/yq_http_cli.h"
#include "http/client/yq_http_cli_pool_new.h"
#include "http/websocket/yq_websockets.h"
#include "http/client/yq_http_cli_rules.h"
#include "net/sockets/yq_idle_wait.h"
#include "storage/files/yq_file_io.h"

namespace qelt {

class TYQ_New_HTTP_Cli : public TYQ_http_client {
 public:
  static constexpr int32_t kTimeOutSec = 30;
  static constexpr int32_t kFileTimeOutSec = 60;

  std::shared_ptr<ISocket_SSL> create_ssl_handler() override;

  // One request each on a new client: the answer body; "" for an empty url (nothing
  // connects) or a failed request.
  static ByteString http_Get(std::string_view url, std::string_view headers);
  static ByteString http_Post(std::string_view url, std::string_view PostData, std::string_view headers);
  static ByteString http_Post(std::string_view url, TStream& postData, std::string_view headers);
  static ByteString http_Post_file(std::string_view url, TStream& postData, std::string_view headers);
};

class TYQ_Async_HTTP_Cli_new;
// (client, bytes written, expected total, receive rate, var abort).
using THttpDownFunc = std::function<void(TYQ_Async_HTTP_Cli_new* sender, int64_t pos, int64_t sum, int64_t speed,
                                         bool& abort)>;

class TYQ_Async_HTTP_Cli_new : public TYQ_Async_HTTP_Cli {
 public:
  static constexpr int32_t kSilenceMsec = 20000;
  static constexpr int64_t kProgressMsec = 500;
  // The file's write window during a download.
  static constexpr int32_t kFileWindow = 1 << 17;
  // The receive buffer a download's connection asks for. With the client's ordinary one
  // (64 KiB) the server stalls on a full window while a block goes to the file, and the
  // download runs at that pace.
  static constexpr int32_t kFileRecvBuf = 1 << 20;

  struct TRuntime {
    THttpDownFunc ret_func;
    int64_t pos = 0;
    int64_t sum = 0;
    int64_t at_start_time = 0;
    int64_t at_last_pop_event = 0;
    int64_t at_last_date_come = 0;
    int32_t timeout_msec = 0;
    std::atomic<bool> is_abort{false};
    bool part_mode = false;
    bool is_finished = false;
    bool completed = false;  // the body arrived whole (a 2xx answer)
  };
  using TRange = THcli_Range;

  TYQ_Async_HTTP_Cli_new();
  std::shared_ptr<ISocket_SSL> create_ssl_handler() override;

  // Downloads url into SaveFile: 1 when the body arrived whole, 2 when it stopped
  // otherwise (20 s without data, an abort, an error answer, a lost connection), -1 for an
  // empty url or file name. Only bytes that arrive are written.
  int32_t HttpGetToFile(std::string_view url, std::string_view header, const ByteString& SaveFile,
                        THttpDownFunc on_proc_func);
  // Bytes pos_start .. pos_start + block_size - 1 into the same places of SaveFile
  // (block_size <= 0: the whole body, header unchanged).
  int32_t HttpGetPartToFile(std::string_view url, std::string_view header, const ByteString& SaveFile,
                            int64_t pos_start, int32_t block_size, THttpDownFunc on_proc_func);
  // Stops a running download at its next step (any thread).
  void abortDownload();

  TRuntime rt;
  std::unique_ptr<TShareFile> saveToFh;
  int64_t userData64 = 0;
  TRange range_resp;

 private:
  int32_t download(std::string_view url, std::string_view header, const ByteString& SaveFile);
  void on_head(int32_t code);
  void on_piece(int64_t total, int64_t offset, const uint8_t* data, int32_t n);
  void finish(bool whole);

  TIdle_Wait wait_;
  std::shared_ptr<TLoopWaker> waker_;
};

class TYQ_Async_HTTP_Put_Cli_new : public TYQ_Async_HTTP_Put_Cli {
 public:
  std::shared_ptr<ISocket_SSL> create_ssl_handler() override;
};

// A queued client whose answer is never parsed: every received byte goes to on_data_come
// as it comes (an uplink relays it as it is). The connection-error event still fires when
// the connection fails, closes or stays silent 12,000 ms.
class TYQ_Async_HTTP_Cli_new_proxy : public TYQ_Async_HTTP_Cli {
 public:
  using TData_Come = std::function<bool(TYQ_Async_HTTP_Cli_new_proxy* sender, Tfifo_Mem_stream& buf)>;
  std::shared_ptr<ISocket_SSL> create_ssl_handler() override;
  bool on_data_received(TObject* conn, Tfifo_Mem_stream& buf) override;

  TData_Come on_data_come;
};

// The WebSocket client with the provider's TLS; with on_socket_data_come set, received
// bytes go there instead of the client's own reading (an uplink relays them as they are).
class TYQ_WebSocket_cli_ssl : public TYQ_WebSocket_cli {
 public:
  using TData_Come = std::function<bool(TYQ_WebSocket_cli_ssl* sender, Tfifo_Mem_stream& buf)>;
  ~TYQ_WebSocket_cli_ssl() override;

  bool ssl_verify() const noexcept { return f_ssl_verify; }
  void set_ssl_verify(bool v) noexcept { f_ssl_verify = v; }

  TData_Come on_socket_data_come;

 protected:
  bool on_data(Tfifo_Mem_stream& buf) override;
  std::shared_ptr<ISocket_SSL> create_ssl_handler() override;

 private:
  bool f_ssl_verify = true;
};

// The request pool whose workers have the provider's TLS.
class TYQ_HTTP_Cli_Pool_new : public TYQ_HTTP_Cli_Pool {
 public:
  explicit TYQ_HTTP_Cli_Pool_new(bool Thread_Mode) : TYQ_HTTP_Cli_Pool(Thread_Mode) {}
  ~TYQ_HTTP_Cli_Pool_new() override;

  // The process-wide pool on a loop thread of its own: made once, by whichever thread asks
  // first, and ended by the process shutdown before static destruction.
  static std::shared_ptr<TYQ_HTTP_Cli_Pool_new> Default_Pool();

 protected:
  std::unique_ptr<TYQ_Async_HTTP_Cli> make_worker() override;
};

}  // namespace qelt

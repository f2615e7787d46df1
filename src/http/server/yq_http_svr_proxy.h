// The uplinks a function route hands a browser's connection to: one HTTP request fetched
// from another server, or the browser's WebSocket bridged to a ws:// or wss:// server.
// The far side's bytes reach the browser exactly as they came; the browser's bytes reach
// the far WebSocket server as they came.
//
// Threads: only the worker relaying the connection calls them, one call at a time; the
// far clients are stepped from Poll and their events run there. out_buf carries its own
// lock. Times are on the interval clock (tick_msec; the WebSocket connector's on its cheap
// form, coarse_tick_msec), which the test clock moves.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "foundation/bytes/byte_string.h"
#include "foundation/containers/ext_mem_fifo.h"
#include "foundation/system/posix_io.h"
#include "http/client/yq_http_new_cli.h"
#include "http/messages/yq_http_common.h"

namespace qelt {

// 0 not started, 1 running, 8 finished.
struct TYQ_Proxy_Connector_State {
  static constexpr int32_t kNew = 0;
  static constexpr int32_t kRunning = 1;
  static constexpr int32_t kDone = 8;
};

// What both connectors share: the far side's bytes waiting for the browser, the state,
// the fixed answer code and text.
class TYQ_Proxy_Connector_Base : public IHttp_Uplink_Proxy {
 public:
  // The far client's sockets keep a 64 KiB receive buffer, and the window scale agreed at
  // the connect then holds the far server to about 128 KiB in flight: each of the relay's
  // reads opens the window again, and the far server's next burst is sent from the
  // relay's own thread. Its connection here asks for a larger one before it connects.
  static constexpr int32_t kFarRecvBuf = 1 << 20;
  static constexpr int32_t kOutBufInitial = 32768;
  // While more than this waits for the browser, the far client is not stepped, so TCP
  // holds the far server back.
  static constexpr int32_t kOutBufHighWater = 4 << 20;

  int32_t Response_Code() override { return 200; }
  ByteString Response_Text() override { return ByteString(); }
  // Copies and removes up to length bytes from the front of out_buf; the offset is not used.
  int32_t Read_Data(int64_t offset, void* buffer, int32_t length) override;

  int32_t state() const noexcept { return state_; }

  Tfifo_Mem_stream out_buf{kOutBufInitial};

 protected:
  // Poll once finished: the bytes left, or -1 when none are.
  int32_t drained_poll();
  // Every byte of buf moved to out_buf.
  void take_all(Tfifo_Mem_stream& buf);
  // What the far client waits on, with the connector's own due time, for the relay; its
  // socket s (when it has one) is named with the socket's ident.
  template <class Client>
  bool wait_on(Client& c, const TYQ_super_tcp_socket* s, TSvr_Idle_Wait& w, int64_t due);

  int32_t state_ = TYQ_Proxy_Connector_State::kNew;
};

class TYQ_Http_proxy_connector : public TYQ_Proxy_Connector_Base {
 public:
  static constexpr int64_t kStartGraceMsec = 5000;
  static constexpr int64_t kSilenceMsec = 15000;

  struct TRT {
    int64_t at_start_request = 0;
    int64_t at_last_data_come = 0;
  };
  struct TParams {
    int32_t conn_socket = 0;
    ByteString method, url, postData, headers;
  };

  // A connector for "get" or "post" (any letter case); nil for anything else (a "put"
  // would send nothing and leave the browser waiting).
  static std::shared_ptr<IHttp_Uplink_Proxy> CreateHttpUplink(std::string_view method, std::string_view url,
                                                              std::string_view postData, std::string_view headers);

  TYQ_Http_proxy_connector();
  ~TYQ_Http_proxy_connector() override;

  int32_t Poll() override;
  // The browser's bytes are dropped: 0.
  int32_t Write_Data(const void* buffer, int32_t length) override;
  bool Idle_Prepare(TSvr_Idle_Wait& w) override;

  // The relay's way round the copies: what the far server sent goes from its socket
  // through a pipe to the browser's socket fd, the kernel handing the pages on, while
  // out_buf and the far client's buffer are empty (so no byte overtakes another) and the
  // far connection is plain TCP. The caller's own output for fd must be empty too. At
  // most stop_after bytes enter the pipe in one call. Result: the bytes that reached fd.
  // Bytes the browser cannot take yet stay in the pipe (at most about kPipeBytes), and
  // the far socket is not read, here or by the far client, until they have gone.
  int64_t splice_to(int fd, int64_t stop_after);
  // Bytes waiting in the pipe for the browser.
  int32_t splice_pending() const noexcept { return pipe_held_; }
  static constexpr int32_t kPipeBytes = 1 << 20;

  std::unique_ptr<TYQ_Async_HTTP_Cli_new_proxy> uplink;
  TRT RT;
  TParams params;
  // 0: a far server that cannot be reached, or that ends before its first byte, leaves
  // the browser a connection closed without an answer. Otherwise the browser gets an
  // answer of this status with an empty body, written by the connector itself.
  int32_t unreached_code = 0;

 private:
  bool far_bytes_ = false;    // the far server sent something (through either way)
  bool own_answer_ = false;   // the unreached answer is written
  UniqueFd pipe_r_, pipe_w_;
  int32_t pipe_held_ = 0;
  int pipe_sink_ = -1;        // the descriptor the pipe's bytes go to
  bool splice_off_ = false;   // no pipe, or the kernel cannot splice these sockets
  bool far_ended_ = false;    // a splice found the far server's close: the client reads it
  bool spliced_now_ = false;  // the last splice_to took bytes from the far socket
};

class TYQ_webSocket_proxy_connector : public TYQ_Proxy_Connector_Base {
 public:
  static constexpr int64_t kSilenceMsec = 15000;

  struct TRT {
    int64_t at_start_request = 0;
    int64_t at_last_data_come = 0;  // bytes either way
  };
  struct TParams {
    int32_t conn_socket = 0;
    ByteString requ_raw_headers, url, headers;
  };

  // A connector for a "ws://" or "wss://" url (any letter case); nil otherwise.
  static std::shared_ptr<IHttp_Uplink_Proxy> CreateWsUplink(std::string_view url, std::string_view custom_headers,
                                                            std::string_view requ_raw_headers);

  TYQ_webSocket_proxy_connector();
  ~TYQ_webSocket_proxy_connector() override;

  int32_t Poll() override;
  // The browser's bytes to the far server as they are: the count, or -1 when not connected.
  int32_t Write_Data(const void* buffer, int32_t length) override;
  bool Idle_Prepare(TSvr_Idle_Wait& w) override;
  // A relay that vouches for its sleeps is told each step: the far socket is then read
  // only after a report of it, or while its last read left bytes behind.
  void Idle_Quiet(bool quiet) override;

  std::unique_ptr<TYQ_WebSocket_cli_ssl> uplink;
  TRT RT;
  TParams params;

 private:
  void start();
};

}  // namespace qelt

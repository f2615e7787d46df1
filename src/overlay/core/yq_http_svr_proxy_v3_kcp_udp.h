// The uplink a local web server hands a page's connection to when the page fetches a
// device's resource over the overlay: one GET or POST on a polled HTTP client of its own
// whose datagram sockets come from the caller's factory (the card's sockets), so the
// request runs over KCP inside the VPN. The browser gets the device's status line and
// header lines as they came (less any "Transfer-Encoding": the body it gets is already
// decoded, and the connection ends with it), one empty line, then the body. The body can
// be copied into a cache file at the same time; that file only ever holds a complete body
// of a 2xx answer: it is written beside its name and renamed over it at the end.
//
// Threads: only the worker relaying the connection calls it, one call at a time; the
// client is stepped from Poll and its events run there. Times are on the interval clock
// (tick_msec), which the test clock moves.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/bytes/byte_string.h"
#include "foundation/containers/ext_mem_fifo.h"
#include "foundation/system/posix_io.h"
#include "http/client/yq_http_cli_v3.h"
#include "http/messages/yq_http_common.h"
#include "net/sockets/yq_cli_socket_udp.h"

namespace qelt {

class TYQ_vuHttp_v3_proxy_connector;

// The connector's client: its events go to the connector.
class TYQ_http_client_v3_local : public TYQ_http_client_v3 {
 public:
  explicit TYQ_http_client_v3_local(TYQ_vuHttp_v3_proxy_connector* parent) : parent(parent) {}
  void do_event(int32_t ev, const ByteString& ev_data) override;

  int32_t err_count = 0;
  TYQ_vuHttp_v3_proxy_connector* parent;
};

class TYQ_vuHttp_v3_proxy_connector : public IHttp_Uplink_Proxy {
 public:
  // 0 new, 1 request running, 8 ended without a complete answer, 9 answer complete.
  static constexpr int32_t kStNew = 0;
  static constexpr int32_t kStRunning = 1;
  static constexpr int32_t kStFailed = 8;
  static constexpr int32_t kStDone = 9;
  static constexpr int32_t kOutBufInitial = 32768;
  // The idle rule: once kStartGraceMsec have passed since the start, kSilenceMsec without
  // data from the device end the request.
  static constexpr int64_t kStartGraceMsec = 3000;
  static constexpr int64_t kSilenceMsec = 5000;
  static constexpr int32_t kClientTimeoutSec = 60;
  // While more than this waits for the browser the client is not stepped, so KCP holds
  // the device back; that wait is not the device's silence.
  static constexpr int32_t kOutBufHighWater = 4 << 20;
  // Cache file names of this length or less turn caching off.
  static constexpr size_t kCacheNameMin = 5;

  struct TRT {
    int64_t at_start_request = 0;
    int64_t at_last_data_come = 0;
  };
  struct TCache {
    bool enabled = false;
    ByteString save_fname;
    UniqueFd fh;           // the temporary file beside save_fname, while writing
    std::string tmp_name;  // its operating-system name
    bool failed = false;   // a write failed: the body is not kept
  };
  struct TParams {
    int32_t conn_socket = 0;
    ByteString method, url, postData, headers;
  };

  // A connector for "get" or "post" (any letter case); none for anything else (a "put"
  // would send nothing and leave the browser waiting).
  static std::shared_ptr<IHttp_Uplink_Proxy> CreateHttpUplink(std::string_view method, std::string_view url,
                                                              std::string_view postData, std::string_view headers,
                                                              Tfunc_on_create_udp on_create_udp);
  // As CreateHttpUplink; caching is on for a cache name longer than 5 characters, whose
  // folder is then made with its parents.
  static std::shared_ptr<IHttp_Uplink_Proxy> CreateHttpUplink_AndCache(std::string_view method,
                                                                       std::string_view url,
                                                                       std::string_view postData,
                                                                       std::string_view headers,
                                                                       const ByteString& cache_fname,
                                                                       Tfunc_on_create_udp on_create_udp);

  explicit TYQ_vuHttp_v3_proxy_connector(Tfunc_on_create_udp on_create_udp);
  ~TYQ_vuHttp_v3_proxy_connector() override;

  // Always 200: the device's own status travels in the status line written here.
  int32_t Response_Code() override { return 200; }
  int32_t Poll() override;
  ByteString Response_Text() override { return ByteString(); }
  // Up to length bytes from the front of out_buf; the offset is not used.
  int32_t Read_Data(int64_t offset, void* buffer, int32_t length) override;
  // 0: nothing goes from the browser to the device.
  int32_t Write_Data(const void* buffer, int32_t length) override;
  bool Idle_Prepare(TSvr_Idle_Wait& w) override;

  int32_t state() const noexcept { return state_; }
  // The client's events (numbers of TYQ_http_client_v3).
  void on_client_event(int32_t ev);

  Tfifo_Mem_stream out_buf{kOutBufInitial};
  std::unique_ptr<TYQ_http_client_v3_local> uplink;
  TRT RT;
  TCache cache;
  TParams params;

 private:
  void take_body();
  void cache_write(const uint8_t* data, int32_t len);
  // At the end: the body renamed over the cache name after a complete 2xx answer, the
  // temporary file removed otherwise.
  void cache_finish(bool complete);
  void write_head();

  int32_t state_ = kStNew;
  bool cache_closed_ = false;
  bool head_written_ = false;
};

// The head the browser gets: the status line and the header lines without
// "Transfer-Encoding", each ended by CRLF, then one empty line.
ByteString vuhttp_relay_head(std::string_view status_line, std::string_view raw_headers);

}  // namespace qelt

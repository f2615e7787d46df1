// The thin HTTP clients.
#include "http/client/yq_http_new_cli.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "foundation/process/ex_funcs_process.h"
#include "foundation/system/ex_funcs_time.h"
#include "foundation/threads/guarded_call.h"
#include "http/client/yq_http_cli_rules.h"
#include "http/client/yq_http_cli_v3.h"

namespace qelt {

namespace {

// One request on a new client with the time-out and headers given. An answer cut short
// (before its length, its last chunk, or by the time limit) is a failed request: "",
// never the part that came.
template <class Call>
ByteString newcli_one_call(std::string_view url, std::string_view headers, int32_t timeout, Call call) {
  if (url.empty()) return ByteString();
  TYQ_New_HTTP_Cli c;
  c.set_TimeOut(timeout);
  c.setHeaders(headers);
  ByteString r = call(c);
  if (!c.Response.completed) return ByteString();
  return r;
}

std::mutex& default_pool_lock() {
  static auto* m = new std::mutex();
  return *m;
}

std::shared_ptr<TYQ_HTTP_Cli_Pool_new>& default_pool() {
  static auto* p = new std::shared_ptr<TYQ_HTTP_Cli_Pool_new>();
  return *p;
}

}  // namespace

// ---- TYQ_HTTP_Cli_Pool_new ----

// Its loop calls make_worker: it stops while this class still stands.
TYQ_HTTP_Cli_Pool_new::~TYQ_HTTP_Cli_Pool_new() { Destroy(); }

std::unique_ptr<TYQ_Async_HTTP_Cli> TYQ_HTTP_Cli_Pool_new::make_worker() {
  return std::make_unique<TYQ_Async_HTTP_Cli_new>();
}

std::shared_ptr<TYQ_HTTP_Cli_Pool_new> TYQ_HTTP_Cli_Pool_new::Default_Pool() {
  std::lock_guard g(default_pool_lock());
  std::shared_ptr<TYQ_HTTP_Cli_Pool_new>& d = default_pool();
  if (!d) {
    d = std::make_shared<TYQ_HTTP_Cli_Pool_new>(true);
    add_shutdown_hook([] {
      std::shared_ptr<TYQ_HTTP_Cli_Pool_new> p;
      {
        std::lock_guard g2(default_pool_lock());
        p = std::move(default_pool());
      }
      if (p) p->Destroy();
    });
  }
  return d;
}

// ---- TYQ_New_HTTP_Cli ----

std::shared_ptr<ISocket_SSL> TYQ_New_HTTP_Cli::create_ssl_handler() {
  return ssl_handler_provider(target_host().str(), ssl_verify());
}

ByteString TYQ_New_HTTP_Cli::http_Get(std::string_view url, std::string_view headers) {
  return newcli_one_call(url, headers, kTimeOutSec, [&](TYQ_New_HTTP_Cli& c) { return c.HttpGet(url); });
}

ByteString TYQ_New_HTTP_Cli::http_Post(std::string_view url, std::string_view PostData, std::string_view headers) {
  return newcli_one_call(url, headers, kTimeOutSec, [&](TYQ_New_HTTP_Cli& c) { return c.HttpPost(url, PostData); });
}

ByteString TYQ_New_HTTP_Cli::http_Post(std::string_view url, TStream& postData, std::string_view headers) {
  return newcli_one_call(url, headers, kTimeOutSec, [&](TYQ_New_HTTP_Cli& c) { return c.HttpPost(url, postData); });
}

ByteString TYQ_New_HTTP_Cli::http_Post_file(std::string_view url, TStream& postData, std::string_view headers) {
  return newcli_one_call(url, headers, kFileTimeOutSec,
                         [&](TYQ_New_HTTP_Cli& c) { return c.HttpPostFile(url, postData); });
}

// ---- TYQ_Async_HTTP_Cli_new_proxy ----

std::shared_ptr<ISocket_SSL> TYQ_Async_HTTP_Cli_new_proxy::create_ssl_handler() {
  return ssl_handler_provider(target_host().str(), ssl_verify());
}

bool TYQ_Async_HTTP_Cli_new_proxy::on_data_received(TObject*, Tfifo_Mem_stream& buf) {
  touch_data_time();
  if (on_data_come) guarded_call("TYQ_Async_HTTP_Cli_new_proxy.on_data_come", [&] { on_data_come(this, buf); });
  return false;
}

// ---- TYQ_WebSocket_cli_ssl ----

TYQ_WebSocket_cli_ssl::~TYQ_WebSocket_cli_ssl() { SetActive(false); }

bool TYQ_WebSocket_cli_ssl::on_data(Tfifo_Mem_stream& buf) {
  if (!on_socket_data_come) return TYQ_WebSocket_cli::on_data(buf);
  bool took = false;
  guarded_call("TYQ_WebSocket_cli_ssl.on_socket_data_come", [&] { took = on_socket_data_come(this, buf); });
  return took;
}

std::shared_ptr<ISocket_SSL> TYQ_WebSocket_cli_ssl::create_ssl_handler() {
  const std::string_view h = server_host().str();
  return ssl_handler_provider(h.substr(0, h.rfind(':')), f_ssl_verify);
}

// ---- TYQ_Async_HTTP_Put_Cli_new ----

std::shared_ptr<ISocket_SSL> TYQ_Async_HTTP_Put_Cli_new::create_ssl_handler() {
  return ssl_handler_provider(target_host().str(), ssl_verify());
}

// ---- TYQ_Async_HTTP_Cli_new ----

TYQ_Async_HTTP_Cli_new::TYQ_Async_HTTP_Cli_new() : waker_(wait_.WakeHandle()) {}

std::shared_ptr<ISocket_SSL> TYQ_Async_HTTP_Cli_new::create_ssl_handler() {
  return ssl_handler_provider(target_host().str(), ssl_verify());
}

void TYQ_Async_HTTP_Cli_new::abortDownload() {
  rt.is_abort.store(true, std::memory_order_release);
  waker_->Wake();
}

void TYQ_Async_HTTP_Cli_new::finish(bool whole) {
  rt.is_finished = true;
  rt.completed = whole;
  rt.at_last_pop_event = tick_msec();
  // A whole body over an older, longer file: what lay past its end goes (never after a
  // ranged answer, which fills only its part).
  if (whole && saveToFh && !rt.part_mode && !range_resp.enabled) saveToFh->setEndOfFile(rt.pos);
}

void TYQ_Async_HTTP_Cli_new::on_head(int32_t code) {
  rt.at_last_date_come = tick_msec();
  const std::string_view head = Response.header.str();
  if (code >= 400) {
    finish(false);  // an error answer is no download
    return;
  }
  if (hcli_trim(hcli_head_value(head, "content-length")) == "0") {
    finish(true);  // nothing to fetch
    return;
  }
  if (!rt.part_mode) return;
  range_resp = hcli_content_range(head);
  if (range_resp.enabled && range_resp.file_len > 0 && range_resp.pos_start >= range_resp.file_len) finish(false);
}

void TYQ_Async_HTTP_Cli_new::on_piece(int64_t total, int64_t offset, const uint8_t* data, int32_t n) {
  rt.at_last_date_come = tick_msec();
  if (rt.is_finished || !saveToFh) return;
  const int32_t code = Response.Response_Code;
  if (code < 200 || code > 299 || n <= 0) return;
  if (total < 1) {
    saveToFh->WriteData(data, n);
    rt.pos = offset + n;
    rt.sum = total;
  } else if (range_resp.enabled) {
    saveToFh->SetPosition(range_resp.pos_start + offset);
    saveToFh->WriteData(data, n);
    rt.pos = range_resp.pos_start + offset + n;
    rt.sum = range_resp.file_len;
    if (rt.pos > range_resp.pos_end) finish(true);
  } else {
    saveToFh->SetPosition(offset);
    saveToFh->WriteData(data, n);
    rt.pos = offset + n;
    rt.sum = total;
    if (offset + n >= total) {
      if (rt.ret_func) {
        bool ab = false;
        guarded_call("TYQ_Async_HTTP_Cli_new.ret_func", [&] { rt.ret_func(this, rt.pos, rt.sum, recv_speed(), ab); });
      }
      finish(true);
      return;
    }
  }
  if (tick_msec() - rt.at_last_pop_event > kProgressMsec) {
    rt.at_last_pop_event = tick_msec();
    bool ab = false;
    if (rt.ret_func) {
      guarded_call("TYQ_Async_HTTP_Cli_new.ret_func", [&] { rt.ret_func(this, rt.pos, rt.sum, recv_speed(), ab); });
    }
    if (ab) rt.is_abort.store(true, std::memory_order_release);
  }
}

int32_t TYQ_Async_HTTP_Cli_new::download(std::string_view url, std::string_view header, const ByteString& SaveFile) {
  rt.timeout_msec = kSilenceMsec;
  rt.at_start_time = rt.at_last_date_come = tick_msec();
  range_resp = TRange{};
  try {
    saveToFh = TShareFile::OpenWrite(SaveFile);
  } catch (const std::exception&) {
    return 2;
  }
  if (!saveToFh) return 2;
  // The pieces come 8 KiB at a time: gathered into one window, a file write goes out per
  // 128 KiB instead of per 32 KiB. A larger window is slower: it leaves the processor's
  // cache before the kernel copies it into the file.
  saveToFh->ResizeBuffer(kFileWindow);
  saveToFh->SetPosition(0);
  // For the connection this download makes; the client's later requests get the one
  // they had.
  const int32_t recv_buf = Socket ? Socket->receive_buffer() : 0;
  if (Socket) Socket->set_receive_buffer(std::max(recv_buf, kFileRecvBuf));
  set_live_stream_mode(true);
  idle_msec_ = kSilenceMsec;
  on_http_got_header = [this](TYQ_Async_HTTP_Cli*, int32_t code, const ByteString&) { on_head(code); };
  on_http_ret_data = [this](TYQ_Async_HTTP_Cli*, int64_t total, int64_t offset, const uint8_t* d, int32_t n) {
    on_piece(total, offset, d, n);
  };
  // A failed connect, a lost connection and the silence limit end it unfinished.
  on_http_conn_error = [this](TYQ_Async_HTTP_Cli*, int32_t) {
    if (!rt.is_finished) finish(false);
  };
  // The end of a body of unknown length (or of a range) completes it.
  HttpGet(url, header, [this](TYQ_Async_HTTP_Cli*, void*, int32_t code, int64_t, const ByteString&, const ByteString&) {
    if (!rt.is_finished) finish(code >= 200 && code <= 299);
  });
  bool waited = false;
  while (!rt.is_finished && !rt.is_abort.load(std::memory_order_acquire)) {
    // After a wait, what it saw on the socket stands in for a look at it. Read before the
    // Reset, which forgets them (and keeps the wakes that come during the step).
    const int32_t seen = waited && watched_fd_ >= 0 ? wait_.IdleEvents(watched_fd_) : -1;
    wait_.Reset();
    step(seen);
    if (rt.is_finished || tick_msec() - rt.at_last_date_come > rt.timeout_msec) break;
    Idle_Prepare(wait_);
    wait_.IdleUntil(rt.at_last_date_come + rt.timeout_msec + 1);
    if (rt.is_abort.load(std::memory_order_acquire)) break;  // after Reset: its wake is not lost
    wait_.Wait();
    waited = true;
  }
  if (!rt.is_finished) abort();
  if (Socket) Socket->set_receive_buffer(recv_buf);
  saveToFh->FlushBuffer();
  saveToFh.reset();
  on_http_got_header = nullptr;
  on_http_ret_data = nullptr;
  on_http_conn_error = nullptr;
  return rt.is_finished && rt.completed ? 1 : 2;
}

int32_t TYQ_Async_HTTP_Cli_new::HttpGetToFile(std::string_view url, std::string_view header,
                                              const ByteString& SaveFile, THttpDownFunc on_proc_func) {
  if (url.empty() || SaveFile.empty()) return -1;
  rt.ret_func = std::move(on_proc_func);
  rt.pos = rt.sum = rt.at_last_pop_event = 0;
  rt.is_abort.store(false, std::memory_order_release);
  rt.is_finished = rt.completed = false;
  rt.part_mode = hcli_icontains(header, "range:");
  return download(url, header, SaveFile);
}

int32_t TYQ_Async_HTTP_Cli_new::HttpGetPartToFile(std::string_view url, std::string_view header,
                                                  const ByteString& SaveFile, int64_t pos_start, int32_t block_size,
                                                  THttpDownFunc on_proc_func) {
  if (url.empty() || SaveFile.empty()) return -1;
  reset();
  rt.ret_func = std::move(on_proc_func);
  rt.pos = rt.sum = rt.at_last_pop_event = 0;
  rt.is_abort.store(false, std::memory_order_release);
  rt.is_finished = rt.completed = false;
  rt.part_mode = block_size > 0;
  const int64_t start = std::max<int64_t>(pos_start, 0);
  std::string h(header);
  if (block_size > 0) {
    h += "\r\nrange: bytes=" + std::to_string(start) + "-" + std::to_string(std::max<int64_t>(0, start + block_size - 1)) +
         "\r\n";
  }
  return download(url, h, SaveFile);
}

}  // namespace qelt

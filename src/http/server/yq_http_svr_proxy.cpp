// The HTTP and WebSocket uplinks.
#include "http/server/yq_http_svr_proxy.h"

#include <poll.h>

#include <algorithm>
#include <string>
#include <utility>

#include "foundation/system/ex_funcs_time.h"
#include "http/client/yq_http_cli_rules.h"
#include "net/sockets/yq_idle_wait.h"
#include "net/sockets/yq_socket_basefunc.h"

namespace qelt {

namespace {

// What a far client asked to wait on, in the relaying connection's form. The client's
// own socket s carries its ident, so that the relay's park can tell it is still the same,
// and says whether its last read drained it (see TSvr_Idle_Wait::Fd).
void proxy_wait_from(const TIdle_Wait& iw, const TYQ_super_tcp_socket* s, TSvr_Idle_Wait& w) {
  const auto& f = iw.fds();
  const int sh = s ? s->socketHandle() : -1;
  for (size_t i = 1; i < f.size(); ++i) {
    const bool own = f[i].fd >= 0 && f[i].fd == sh;
    w.fds.push_back({f[i].fd, (f[i].events & POLLIN) != 0, (f[i].events & POLLOUT) != 0,
                     own ? s->handle_ident() : 0, own && s->read_drained()});
  }
  if (iw.asked()) w.due = std::min(w.due, iw.due_msec());
}

// The value of name in a raw request head (CR removed, lines split at LF), trimmed.
std::string proxy_head_value(std::string_view head, std::string_view name) {
  std::string plain;
  for (char c : head) {
    if (c != '\r') plain += c;
  }
  return std::string(hcli_head_value(plain, name));
}

}  // namespace

// ---- TYQ_Proxy_Connector_Base ----

int32_t TYQ_Proxy_Connector_Base::Read_Data(int64_t, void* buffer, int32_t length) {
  if (buffer == nullptr || length <= 0) return 0;
  auto h = out_buf.Hold();
  const int32_t n = std::min(length, out_buf.DataLength());
  if (n <= 0) return 0;
  std::copy_n(h.DataPointer(0), n, static_cast<uint8_t*>(buffer));
  out_buf.Delete(n);
  return n;
}

int32_t TYQ_Proxy_Connector_Base::drained_poll() {
  const int32_t n = out_buf.DataLength();
  return n > 0 ? n : -1;
}

void TYQ_Proxy_Connector_Base::take_all(Tfifo_Mem_stream& buf) {
  auto h = buf.Hold();
  const int32_t n = buf.DataLength();
  if (n <= 0) return;
  {
    // A relay that keeps up finds out_buf drained: the received bytes change owner
    // with their buffer instead of being copied.
    auto o = out_buf.Hold();
    if (out_buf.DataLength() == 0) {
      out_buf.SwapContent(buf);
      return;
    }
  }
  out_buf.Write(h.DataPointer(0), n);
  buf.Delete(n);
}

template <class Client>
bool TYQ_Proxy_Connector_Base::wait_on(Client& c, const TYQ_super_tcp_socket* s, TSvr_Idle_Wait& w,
                                       int64_t due) {
  if (state_ != TYQ_Proxy_Connector_State::kRunning) {
    w.due = std::min(w.due, tick_msec());
    return true;
  }
  if (out_buf.DataLength() > kOutBufHighWater) return false;  // the relay's own output wakes it
  // Kept per thread and reset for each park, so that a relay parking after every message
  // allocates nothing for it. A client that asked it for a waker (which a relay's park
  // cannot serve) leaves a new one for the next park.
  thread_local TIdle_Wait iw;
  iw.Reset();
  c.Idle_Prepare(iw);
  proxy_wait_from(iw, s, w);
  if (iw.has_waker()) iw = TIdle_Wait();
  w.due = std::min(w.due, due);
  return true;
}

// ---- TYQ_Http_proxy_connector ----

std::shared_ptr<IHttp_Uplink_Proxy> TYQ_Http_proxy_connector::CreateHttpUplink(std::string_view method,
                                                                               std::string_view url,
                                                                               std::string_view postData,
                                                                               std::string_view headers) {
  if (!hcli_ieq(method, "get") && !hcli_ieq(method, "post")) return nullptr;
  auto c = std::make_shared<TYQ_Http_proxy_connector>();
  c->params.method = ByteString(method);
  c->params.url = ByteString(url);
  c->params.postData = ByteString(postData);
  c->params.headers = ByteString(headers);
  return c;
}

TYQ_Http_proxy_connector::TYQ_Http_proxy_connector() : uplink(std::make_unique<TYQ_Async_HTTP_Cli_new_proxy>()) {
  uplink->on_data_come = [this](TYQ_Async_HTTP_Cli_new_proxy*, Tfifo_Mem_stream& buf) {
    RT.at_last_data_come = tick_msec();
    if (buf.DataLength() > 0) far_bytes_ = true;
    take_all(buf);
    return true;
  };
  uplink->on_http_conn_error = [this](TYQ_Async_HTTP_Cli*, int32_t) { state_ = TYQ_Proxy_Connector_State::kDone; };
  if (uplink->Socket) {
    uplink->Socket->set_receive_buffer(kFarRecvBuf);
    // A request goes out in writes of at most a write chunk: the head with a small body
    // in one, a larger body in several. Without this the last short write waits until the
    // far server acknowledges the one before, and a server that has not the whole body
    // yet answers nothing, so that is its delayed ACK (40 ms and more).
    uplink->Socket->set_no_delay(true);
  }
  RT.at_start_request = tick_msec();
}

TYQ_Http_proxy_connector::~TYQ_Http_proxy_connector() { uplink.reset(); }

int32_t TYQ_Http_proxy_connector::Poll() {
  const int64_t now = tick_msec();
  switch (state_) {
    case TYQ_Proxy_Connector_State::kNew:
      if (hcli_ieq(params.method.str(), "post")) {
        uplink->HttpPost(params.url.str(), params.postData.str(), params.headers.str(), nullptr, this);
      } else {
        uplink->HttpGet(params.url.str(), params.headers.str(), nullptr, this);
      }
      // A failed start may have ended it already.
      if (state_ == TYQ_Proxy_Connector_State::kNew) state_ = TYQ_Proxy_Connector_State::kRunning;
      RT.at_start_request = RT.at_last_data_come = now;
      return 0;
    case TYQ_Proxy_Connector_State::kRunning: {
      // A browser that reads slowly holds the far server back through TCP. Far bytes
      // read now would overtake those still in the pipe.
      // A round whose splice took bytes leaves the far socket to the next splice: a read
      // here would only send the next burst the copying way.
      if (out_buf.DataLength() <= kOutBufHighWater && pipe_held_ == 0 && !std::exchange(spliced_now_, false)) {
        uplink->Execute();
      }
      const int32_t n = out_buf.DataLength();
      if (n > 0 || pipe_held_ > 0) {
        RT.at_last_data_come = now;
      } else if (now - RT.at_start_request > kStartGraceMsec && now - RT.at_last_data_come > kSilenceMsec) {
        state_ = TYQ_Proxy_Connector_State::kDone;
      }
      return n;
    }
    default:
      if (!far_bytes_ && unreached_code > 0 && !std::exchange(own_answer_, true)) {
        const std::string head = "HTTP/1.1 " + std::to_string(unreached_code) +
                                 " OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        out_buf.Write(head.data(), static_cast<int32_t>(head.size()));
      }
      // Not over while the pipe holds bytes; nothing to read from out_buf meanwhile.
      return pipe_held_ > 0 ? 0 : drained_poll();
  }
}

int64_t TYQ_Http_proxy_connector::splice_to(int fd, int64_t stop_after) {
  if (fd < 0 || splice_off_) return 0;
  int64_t sent = 0;
  if (pipe_held_ > 0) {
    if (fd != pipe_sink_) return 0;
  } else {
    if (state_ != TYQ_Proxy_Connector_State::kRunning || far_ended_ || out_buf.DataLength() > 0) return 0;
    TYQ_super_tcp_socket* sock = uplink->Socket.get();
    if (!sock || sock->ssl_handler() || !sock->Connected() || sock->in_buf().DataLength() > 0) return 0;
    // A splice to a socket whose peer left raises SIGPIPE unless the process ignores it.
    if (!pipe_r_ && (!sendfile_safe() || !sock_splice_pipe(pipe_r_, pipe_w_, kPipeBytes))) {
      splice_off_ = true;
      return 0;
    }
    pipe_sink_ = fd;
  }
  const int far = uplink->Socket ? uplink->Socket->socketHandle() : -1;
  int64_t taken = 0;
  for (;;) {
    if (pipe_held_ > 0) {
      const int64_t n = sock_splice(pipe_r_.get(), fd, pipe_held_);
      if (n > 0) {
        pipe_held_ -= static_cast<int32_t>(n);
        sent += n;
      } else if (n < 0 && !sock_would_block(sock_errno())) {
        // The browser is gone: its connection finds that itself; the bytes have nowhere to go.
        pipe_held_ = 0;
        splice_off_ = true;
        break;
      }
      if (pipe_held_ > 0) break;
    }
    if (far_ended_ || far < 0 || taken >= stop_after) break;
    const int64_t got = sock_splice(far, pipe_w_.get(), kPipeBytes);
    if (got > 0) {
      pipe_held_ += static_cast<int32_t>(got);
      taken += got;
      continue;
    }
    if (got == 0) {
      far_ended_ = true;  // the far client's next read finds the close and ends the connector
    } else if (!sock_would_block(sock_errno())) {
      // Not a socket the kernel splices (EINVAL), or a failed one the client's read reports.
      splice_off_ = pipe_held_ == 0;
    }
    break;
  }
  if (taken > 0) {
    far_bytes_ = true;
    spliced_now_ = true;
    RT.at_last_data_come = tick_msec();
    uplink->touch_data_time();
  }
  return sent;
}

int32_t TYQ_Http_proxy_connector::Write_Data(const void*, int32_t) { return 0; }

bool TYQ_Http_proxy_connector::Idle_Prepare(TSvr_Idle_Wait& w) {
  if (pipe_held_ > 0) {
    // Only the browser taking bytes moves anything now.
    w.fds.push_back({pipe_sink_, false, true, 0});
    return true;
  }
  return wait_on(*uplink, uplink->Socket.get(), w,
                 std::max(RT.at_start_request + kStartGraceMsec, RT.at_last_data_come + kSilenceMsec) + 1);
}

// ---- TYQ_webSocket_proxy_connector ----

std::shared_ptr<IHttp_Uplink_Proxy> TYQ_webSocket_proxy_connector::CreateWsUplink(std::string_view url,
                                                                                   std::string_view custom_headers,
                                                                                   std::string_view requ_raw_headers) {
  if (!hcli_istarts(url, "ws://") && !hcli_istarts(url, "wss://")) return nullptr;
  auto c = std::make_shared<TYQ_webSocket_proxy_connector>();
  c->params.url = ByteString(url);
  c->params.headers = ByteString(custom_headers);
  c->params.requ_raw_headers = ByteString(requ_raw_headers);
  return c;
}

TYQ_webSocket_proxy_connector::TYQ_webSocket_proxy_connector() : uplink(std::make_unique<TYQ_WebSocket_cli_ssl>()) {
  // The far server's answer and frames are never read here: they go to the browser.
  uplink->on_socket_data_come = [this](TYQ_WebSocket_cli_ssl*, Tfifo_Mem_stream& buf) {
    RT.at_last_data_come = coarse_tick_msec();
    take_all(buf);
    return true;
  };
  uplink->on_cli_disconnect = [this](TYQ_WebSocket_cli*) { state_ = TYQ_Proxy_Connector_State::kDone; };
  uplink->set_receive_buffer(kFarRecvBuf);
  // Each browser message goes on as it is read. Held back while the far server has not
  // acknowledged the previous one, a message would wait out the far side's delayed ACK
  // (40 ms and more) whenever the far server answers nothing in between.
  uplink->set_no_delay(true);
  RT.at_start_request = coarse_tick_msec();
}

TYQ_webSocket_proxy_connector::~TYQ_webSocket_proxy_connector() { uplink.reset(); }

void TYQ_webSocket_proxy_connector::start() {
  const std::string_view raw = params.requ_raw_headers.str();
  uplink->set_URL(params.url.str());
  // The far server answers what the browser asked: its key (so the accept value is the
  // one the browser checks), its cookie, and its own extensions and protocols.
  std::string custom(hcli_trim(params.headers.str()));
  custom += "\r\nCookie: " + proxy_head_value(raw, "Cookie");
  for (std::string_view name : {"Sec-WebSocket-Extensions", "Sec-WebSocket-Protocol"}) {
    const std::string v = proxy_head_value(raw, name);
    if (!v.empty()) custom += "\r\n" + std::string(name) + ": " + v;
  }
  uplink->set_CustomHeaders(custom);
  uplink->set_WebSocket_Key(proxy_head_value(raw, "Sec-WebSocket-Key"));
  uplink->SetActive(true);
}

int32_t TYQ_webSocket_proxy_connector::Poll() {
  // Polled several times for each relayed message: the silence rule, in seconds, is kept
  // on the cheap clock.
  const int64_t now = coarse_tick_msec();
  switch (state_) {
    case TYQ_Proxy_Connector_State::kNew:
      start();
      // An address it cannot dial: nothing will ever come.
      state_ = uplink->socket() ? TYQ_Proxy_Connector_State::kRunning : TYQ_Proxy_Connector_State::kDone;
      RT.at_start_request = RT.at_last_data_come = now;
      return 0;
    case TYQ_Proxy_Connector_State::kRunning: {
      if (out_buf.DataLength() <= kOutBufHighWater) uplink->Execute();
      const int32_t n = out_buf.DataLength();
      if (state_ == TYQ_Proxy_Connector_State::kRunning && now - RT.at_start_request > kSilenceMsec &&
          now - RT.at_last_data_come > kSilenceMsec) {
        state_ = TYQ_Proxy_Connector_State::kDone;
      }
      return n;
    }
    default:
      return drained_poll();
  }
}

int32_t TYQ_webSocket_proxy_connector::Write_Data(const void* buffer, int32_t length) {
  if (!uplink->Active()) return -1;
  const int32_t n = uplink->raw_Send_Data(buffer, length);
  if (n > 0) {
    // The browser's traffic keeps the bridge alive as much as the far side's.
    RT.at_last_data_come = coarse_tick_msec();
    // On its way now rather than at the next Poll: a relayed round trip waits on it.
    uplink->socket()->flashData();
  }
  return n;
}

void TYQ_webSocket_proxy_connector::Idle_Quiet(bool quiet) {
  TYQ_super_tcp_socket* s = uplink->socket();
  if (!s) return;
  s->set_reads_on_report(true);
  if (!quiet) s->Note_Readable();
}

bool TYQ_webSocket_proxy_connector::Idle_Prepare(TSvr_Idle_Wait& w) {
  // The relay's wait ends on tick_msec, which runs ahead of the cheap clock by up to its lag.
  return wait_on(*uplink, uplink->socket(), w,
                 std::max(RT.at_start_request, RT.at_last_data_come) + kSilenceMsec + 1 + coarse_tick_lag_msec());
}

}  // namespace qelt

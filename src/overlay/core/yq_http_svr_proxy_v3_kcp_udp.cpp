// The overlay HTTP uplink.
#include "overlay/core/yq_http_svr_proxy_v3_kcp_udp.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "foundation/system/ex_funcs_file.h"
#include "foundation/system/ex_funcs_time.h"
#include "foundation/system/posix_io.h"
#include "foundation/text/ex_funcs_text.h"
#include "net/sockets/yq_idle_wait.h"
#include "storage/files/yq_file_io.h"

namespace qelt {

namespace {

bool vuhttp_method_is(std::string_view m, std::string_view want) { return same_text(m, want); }

// A line without its line end.
std::string_view vuhttp_strip_eol(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Rebuilds the device's answer head for the browser: status line, then the header lines in their
// order with uniform CRLF ends, then the blank line that closes a head.
ByteString vuhttp_relay_head(std::string_view status_line, std::string_view raw_headers) {
  std::string out(vuhttp_strip_eol(status_line));
  out += "\r\n";
  size_t at = 0;
  while (at < raw_headers.size()) {
    size_t nl = raw_headers.find('\n', at);
    // A last line without a line end reaches to the end of the text; at then passes the size and
    // the loop stops.
    if (nl == std::string_view::npos) nl = raw_headers.size();
    const std::string_view line = vuhttp_strip_eol(raw_headers.substr(at, nl - at));
    at = nl + 1;
    // A blank line copied from the input would end the head early, and the browser would read the
    // remaining headers as body.
    if (line.empty()) continue;
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view name = line.substr(0, colon);
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
      // In HTTP this header describes a single hop. Passed on, it would make the browser look for
      // the device's chunk framing in the relayed body. Blanks before the colon are cut first, so
      // "Transfer-Encoding : chunked" is caught as well.
      if (same_text(name, "Transfer-Encoding")) continue;
    }
    out.append(line);
    out += "\r\n";
  }
  out += "\r\n";
  return ByteString(std::move(out));
}

// ---- TYQ_http_client_v3_local ----

void TYQ_http_client_v3_local::do_event(int32_t ev, const ByteString& ev_data) {
  if (ev == 4 || ev == 12) err_count = 0;
  // The connector hears of the event before the base class handles it. Its destructor clears
  // parent, after which events stop here.
  if (parent != nullptr) parent->on_client_event(ev);
  TYQ_http_client_v3::do_event(ev, ev_data);
}

// ---- TYQ_vuHttp_v3_proxy_connector ----

std::shared_ptr<IHttp_Uplink_Proxy> TYQ_vuHttp_v3_proxy_connector::CreateHttpUplink(
    std::string_view method, std::string_view url, std::string_view postData, std::string_view headers,
    Tfunc_on_create_udp on_create_udp) {
  // Only GET and POST are relayed; other methods give null. Nothing is sent yet: the texts are
  // copied because the first Poll builds the request from them.
  if (!vuhttp_method_is(method, "get") && !vuhttp_method_is(method, "post")) return nullptr;
  auto c = std::make_shared<TYQ_vuHttp_v3_proxy_connector>(std::move(on_create_udp));
  c->params.method = ByteString(method);
  c->params.url = ByteString(url);
  c->params.postData = ByteString(postData);
  c->params.headers = ByteString(headers);
  return c;
}

std::shared_ptr<IHttp_Uplink_Proxy> TYQ_vuHttp_v3_proxy_connector::CreateHttpUplink_AndCache(
    std::string_view method, std::string_view url, std::string_view postData, std::string_view headers,
    const ByteString& cache_fname, Tfunc_on_create_udp on_create_udp) {
  std::shared_ptr<IHttp_Uplink_Proxy> u = CreateHttpUplink(method, url, postData, headers, std::move(on_create_udp));
  // Null, or a name too short to be a cache file, returns the uplink without a cache.
  if (!u || cache_fname.size() <= kCacheNameMin) return u;
  // The cast holds because CreateHttpUplink makes no other type.
  auto* c = static_cast<TYQ_vuHttp_v3_proxy_connector*>(u.get());
  c->cache.enabled = true;
  c->cache.save_fname = cache_fname;
  const ByteString slashed = path_slashes(cache_fname);
  c->cache.save_fname = slashed;
  const ByteString folder = extract_file_path(slashed.view());
  // Only the folder is made now. The file appears with the first body bytes, under a temporary
  // name in this same folder.
  if (!folder.empty()) force_dir(folder);
  return u;
}

TYQ_vuHttp_v3_proxy_connector::TYQ_vuHttp_v3_proxy_connector(Tfunc_on_create_udp on_create_udp)
    : uplink(std::make_unique<TYQ_http_client_v3_local>(this)) {
  uplink->set_default_socket_mode("udp");
  uplink->set_TimeOut_sec(kClientTimeoutSec);
  uplink->func_on_create_udp = std::move(on_create_udp);
  // The relay waits on what Idle_Prepare names between polls. A look without that wait
  // would be no look here: the server parks the connection with the due time now, and
  // its listen thread hands it to a worker for the next step, two wakes between threads
  // each time the device has sent nothing new.
  uplink->set_read_wait_msec(0);
  uplink->set_body_look_steps(0);
  RT.at_start_request = tick_msec();
}

TYQ_vuHttp_v3_proxy_connector::~TYQ_vuHttp_v3_proxy_connector() {
  // Events of a client being freed have nowhere to go.
  if (uplink) uplink->parent = nullptr;
  uplink.reset();
  // Removes a partial temporary file. If the cache was already closed, this does nothing.
  cache_finish(false);
}

// Drives the relay one step: a positive result is the number of bytes ready for Read_Data, 0 means
// nothing yet, -1 means the answer is over.
int32_t TYQ_vuHttp_v3_proxy_connector::Poll() {
  switch (state_) {
    case kStNew: {
      std::unique_ptr<TYQ_HTTP_Cli_Request> rq;
      if (vuhttp_method_is(params.method.view(), "GET")) {
        rq = TYQ_HTTP_Cli_Request::CreateFromUrlGet(params.url.view(), params.headers.view());
      } else if (vuhttp_method_is(params.method.view(), "POST")) {
        rq = TYQ_HTTP_Cli_Request::CreateFromUrlPost(params.url.view(), params.postData.view(),
                                                     params.headers.view());
      }
      // Both clocks start with the first Poll, so time spent before it does not count as silence.
      RT.at_start_request = RT.at_last_data_come = tick_msec();
      // Set before the client starts, because events raised inside execute can move the state on;
      // set afterwards, it would overwrite a failure or an end.
      state_ = kStRunning;
      if (rq) {
        uplink->SetActive(false);
        uplink->Http_cmd(std::move(rq));
        uplink->SetActive(true);
        uplink->execute();
      }
      return 0;
    }
    case kStRunning: {
      // Read before execute: data that arrives in there is stamped no earlier than now, so the
      // difference below cannot pass for silence.
      const int64_t now = tick_msec();
      // Bytes the browser has not taken yet: the device is not the one keeping silent.
      if (out_buf.DataLength() > 0) RT.at_last_data_come = now;
      if (out_buf.DataLength() > kOutBufHighWater) {
        // The browser is behind: KCP holds the device back until it catches up.
      } else {
        uplink->execute();
      }
      const int32_t n = out_buf.DataLength();
      // Both limits must have passed, so the first answer gets the whole start grace. The bytes
      // counted in n are still reported when the relay fails here.
      if (state_ == kStRunning && now - RT.at_start_request > kStartGraceMsec &&
          now - RT.at_last_data_come > kSilenceMsec) {
        state_ = kStFailed;
        cache_finish(false);
      }
      return n;
    }
    case kStFailed:
    case kStDone: {
      const int32_t n = out_buf.DataLength();
      // What is left goes to the browser before the end is reported: with 300 bytes waiting Poll
      // gives 300, and -1 once they are read.
      return n > 0 ? n : -1;
    }
    default:
      return -1;
  }
}

// The offset is ignored: data comes from the front of the buffer and is deleted once copied, so it
// cannot be read twice. With room for 4096 bytes and 1000 stored, 1000 are returned.
int32_t TYQ_vuHttp_v3_proxy_connector::Read_Data(int64_t, void* buffer, int32_t length) {
  if (buffer == nullptr || length <= 0) return 0;
  auto h = out_buf.Hold();
  const int32_t n = std::min(length, out_buf.DataLength());
  if (n <= 0) return 0;
  std::copy_n(h.DataPointer(0), n, static_cast<uint8_t*>(buffer));
  out_buf.Delete(n);
  return n;
}

// Accepts nothing; a POST body comes from params when the request is built.
int32_t TYQ_vuHttp_v3_proxy_connector::Write_Data(const void*, int32_t) { return 0; }

bool TYQ_vuHttp_v3_proxy_connector::Idle_Prepare(TSvr_Idle_Wait& w) {
  if (state_ != kStRunning) {
    // In the other states Poll has work or an answer at once, so the due time is now.
    w.due = std::min(w.due, tick_msec());
    return true;
  }
  if (out_buf.DataLength() > kOutBufHighWater) return false;  // the relay's own output wakes it
  TIdle_Wait iw;
  uplink->Idle_Prepare(iw);
  const auto& f = iw.fds();
  // Slot 0 is the wait's own waker.
  for (size_t i = 1; i < f.size(); ++i) {
    w.fds.push_back({f[i].fd, (f[i].events & POLLIN) != 0, (f[i].events & POLLOUT) != 0, 0});
  }
  if (iw.asked()) w.due = std::min(w.due, iw.due_msec());
  // The idle rule's own moment.
  const int64_t idle_due =
      std::max(RT.at_start_request + kStartGraceMsec, RT.at_last_data_come + kSilenceMsec) + 1;
  // The 1 is there because Poll compares with a strict greater-than. With start 0, grace 10, last
  // data at 4 and a silence limit of 20, the due time is max(10, 24) + 1 = 25, and 25 - 4 = 21
  // passes the limit. An earlier due time stays.
  w.due = std::min(w.due, idle_due);
  return true;
}

void TYQ_vuHttp_v3_proxy_connector::write_head() {
  // Both the head event and take_body come here; the flag keeps the head from going out twice.
  if (!uplink->Response || head_written_) return;
  head_written_ = true;
  const ByteString head =
      vuhttp_relay_head(uplink->Response->http_cmd_str().view(), uplink->Response->raw_headers().view());
  out_buf.Write(head.data(), static_cast<int32_t>(head.size()));
}

void TYQ_vuHttp_v3_proxy_connector::take_body() {
  if (!uplink->Response) return;
  // The client reads an error answer (400 and above) without its head event: its head
  // goes out before its body all the same.
  if (uplink->Response->have_got_header()) write_head();
  Tfifo_Mem_stream& body = uplink->Response->body();
  // The cache copy has to precede the move below, which takes the bytes out of the client's body.
  // After a failure nothing more is cached.
  if (cache.enabled && state_ == kStRunning) {
    auto h = body.Hold();
    const int32_t n = body.DataLength();
    if (n > 0) cache_write(h.DataPointer(0), n);
  }
  uplink->Response->move_in_buf_to(out_buf);
}

void TYQ_vuHttp_v3_proxy_connector::on_client_event(int32_t ev) {
  switch (ev) {
    case 1:
    case 6:
      // Once the answer is done, a late error or close no longer turns it into a failure.
      if (state_ == kStRunning || state_ == kStNew) {
        state_ = kStFailed;
        cache_finish(false);
      }
      break;
    case 4:
      out_buf.Delete(out_buf.DataLength());
      write_head();
      break;
    case 12:
      RT.at_last_data_come = tick_msec();
      take_body();
      break;
    case 5: {
      RT.at_last_data_come = tick_msec();
      // The last bytes are taken while the state is still running, since take_body caches only
      // then; the state changes after that.
      take_body();
      const bool ok = state_ == kStRunning;
      state_ = kStDone;
      const int32_t code = uplink->Response ? uplink->Response->Response_code() : 0;
      // Only a 2xx answer that ran through without failure is kept. A 404 is relayed to the
      // browser, but its temporary file is removed; a missing response counts as code 0.
      cache_finish(ok && code >= 200 && code < 300);
      break;
    }
    default:
      break;
  }
}

void TYQ_vuHttp_v3_proxy_connector::cache_write(const uint8_t* data, int32_t len) {
  // A failure sticks: after one failed create or write the cache takes no more data, while the
  // relay to the browser goes on.
  if (!cache.enabled || cache_closed_ || cache.failed || len <= 0) return;
  if (!cache.fh) {
    std::string tmpl = file_os_name(cache.save_fname) + ".XXXXXX";
    // mkstemp makes the file with mode 0600 and O_EXCL: nobody else can take its name.
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) {
      cache.failed = true;
      return;
    }
    cache.fh = UniqueFd(fd);
    // mkostemp has replaced the X's in tmpl, so this is the file's real name, needed later for the
    // rename or the removal.
    cache.tmp_name = tmpl;
  }
  if (!write_all(cache.fh.get(), data, static_cast<size_t>(len))) cache.failed = true;
}

void TYQ_vuHttp_v3_proxy_connector::cache_finish(bool complete) {
  if (!cache.enabled || cache_closed_) return;
  // The first call decides; the later one from the destructor finds the cache closed.
  cache_closed_ = true;
  if (complete && !cache.failed && !cache.fh) {
    // A complete empty body: the cache holds it too.
    std::string tmpl = file_os_name(cache.save_fname) + ".XXXXXX";
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return;
    cache.fh = UniqueFd(fd);
    cache.tmp_name = tmpl;
  }
  if (!cache.fh) return;
  cache.fh.reset();
  // A rename within one folder replaces the target in one step, so a reader sees the old file or
  // the complete new one. An incomplete body, a failed write or a failed rename falls through to
  // the removal.
  if (complete && !cache.failed && ::rename(cache.tmp_name.c_str(), file_os_name(cache.save_fname).c_str()) == 0) {
    return;
  }
  ::unlink(cache.tmp_name.c_str());
}

}  // namespace qelt

// The blocking HTTP/1.1 client, HttpGetText and url_base_of.
#include "http/client/yq_http_cli.h"

#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "foundation/digest/yq_encoder_base64.h"
#include "foundation/system/ex_funcs_time.h"
#include "foundation/text/ex_funcs_param.h"
#include "foundation/text/yq_encoder_utf8.h"
#include "foundation/threads/guarded_call.h"
#include "http/client/yq_http_cli_rules.h"

namespace qelt {

// ---- the blocking client ----

TYQ_http_client::TYQ_http_client()
    : Socket(std::make_unique<TYQ_super_tcp_socket>()), waker_(wait_.WakeHandle()) {}

// The abort comes first: a request still running on another thread must have left the socket
// before it is closed here.
TYQ_http_client::~TYQ_http_client() {
  AbortAll();
  if (Socket) Socket->SetActive(false);
}

// Cuts the text at each LF and drops one CR before it, so both line ends work and the last line
// needs none. Lines without a colon or a name are skipped. An empty value reaches Set_Header and
// removes the header: "A: 1\r\nB:\r\n" sets A to 1 and removes B.
void TYQ_http_client::setHeaders(std::string_view headers) {
  if (headers == "\r\n") return;
  while (!headers.empty()) {
    const size_t eol = headers.find('\n');
    std::string_view line = headers.substr(0, eol);
    headers = eol == std::string_view::npos ? std::string_view() : headers.substr(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = hcli_trim(line.substr(0, colon));
    if (name.empty()) continue;
    Set_Header(name, hcli_trim(line.substr(colon + 1)));
  }
}

void TYQ_http_client::Set_Header(std::string_view key, std::string_view value) {
  if (key.empty()) return;
  if (value.empty()) {
    Request.list.Remove(key);
  } else {
    Request.list.SetValues(ByteString(key), ByteString(value));
  }
}

ByteString TYQ_http_client::Get_Header(std::string_view key) {
  if (FHeader_Have_Sent.load(std::memory_order_acquire)) return Response_Headers(key);
  return Request.list.GetValues(key);
}

void TYQ_http_client::ClearHeaders() {
  Request.list.Clear();
  // The flag goes with the list. Left set, it would make the next prepare_request remove an
  // Authorization the caller sets after this call.
  auth_from_url_ = false;
}

ByteString TYQ_http_client::Response_Headers(std::string_view key) const {
  return url_decode(hcli_head_value(Response.header.str(), key));
}

void TYQ_http_client::set_KeeypAlive(bool v) {
  FKeeypAlive = v;
  Set_Header("Connection", v ? "keep-alive" : "close");
}

void TYQ_http_client::set_proxy(std::string_view text) { fproxy.set(text); }

std::shared_ptr<ISocket_SSL> TYQ_http_client::create_ssl_handler() { return nullptr; }

void TYQ_http_client::Reset() {
  if (Socket) Socket->SetActive(false);
  // With no peer on record the next do_request cannot match the old one, so it opens a new
  // connection.
  f_peer = ByteString();
  AbortFlag.store(false, std::memory_order_release);
  FHeader_Have_Sent.store(false, std::memory_order_release);
}

void TYQ_http_client::AbortAll() {
  // The flag is also true while no request runs (its first value, and what do_request leaves
  // behind), so a call on an idle client returns here.
  if (AbortFlag.exchange(true, std::memory_order_acq_rel)) return;
  // The flag is set before the wake, so the woken wait_and_step sees it. The wait below lasts
  // until do_request clears running_. The thread that runs the request must therefore not call
  // this, for instance from a create_ssl_handler override: it would wait for itself.
  waker_->Wake();
  running_.wait(true, std::memory_order_acquire);
}

bool TYQ_http_client::prepare_request(std::string_view method, std::string_view url_in) {
  const std::string url(hcli_trim(url_in));
  // An Authorization made from the previous URL goes first, so that it cannot reach the host of
  // this one.
  if (auth_from_url_) {
    Request.list.Remove("Authorization");
    auth_from_url_ = false;
  }
  const std::string m = hcli_upper(method);
  if (fproxy.enabled && hcli_istarts(url, "http://")) {
    // On this path TLS depends on the proxy, not on the URL. f_peer and f_host name the proxy too,
    // since it is the other end of the connection, while the host header names the real target.
    is_https_mode = fproxy.is_https_mode;
    fproxy.orig_dest_url = ByteString(url);
    const TYQ_Url_Parts u = http_url_split(url);
    if (u.host.empty()) return false;
    Request.header = ByteString(m + " " + url + " HTTP/1.1\r\n");
    Set_Header("host", u.port > 0 ? u.host.str() + ":" + std::to_string(u.port) : u.host.str());
    Set_Header("proxy-connection", "keep-alive");
    f_peer = fproxy.dest_host;
    f_host = http_url_split(fproxy.raw_str.str()).host;
  } else {
    const TYQ_Url_Parts u = http_url_split(url);
    is_rk_http_mode = hcli_ieq(u.scheme.str(), "rkhttp");
    is_https_mode = hcli_ieq(u.scheme.str(), "https");
    if (!u.scheme.empty() && !is_rk_http_mode && !is_https_mode && !hcli_ieq(u.scheme.str(), "http")) return false;
    if (u.host.empty()) return false;
    if (u.has_userinfo) {
      Set_Header("Authorization", "Basic " + base64_encode(u.userinfo.str()).str());
      auth_from_url_ = true;
    }
    const int32_t port = u.port > 0 ? u.port : (is_https_mode ? 443 : 80);
    Request.header = ByteString(m + " " + hcli_request_target(u.target.str()) + " HTTP/1.1\r\n");
    f_peer = ByteString(u.host.str() + ":" + std::to_string(port));
    f_host = u.host;
    Set_Header("host", f_peer.str());
    // Written on each direct request from FKeeypAlive, so a Connection value set through
    // Set_Header does not last; set_KeeypAlive is the way to change it.
    Set_Header("connection", FKeeypAlive ? "keep-alive" : "close");
  }
  Set_Header("Accept", "*/*");
  // Only the User-Agent is a default the caller can replace. Accept and Accept-Charset are
  // overwritten on each request.
  if (Request.list.GetValues("User-Agent").empty()) Set_Header("User-Agent", kHcliUserAgent);
  Set_Header("Accept-Charset", "GB2312,GBK,UTF-8;");
  return true;
}

void TYQ_http_client::wait_and_step(int64_t due) {
  wait_.Reset();
  Socket->Idle_Prepare(wait_);
  wait_.IdleUntil(due);
  // After Reset: a wake that came before it belongs to a flag this check sees.
  if (aborted()) return;
  wait_.Wait();
  if (aborted()) return;
  const short ev = wait_.IdleEvents(Socket->socketHandle());
  const auto& ssl = Socket->ssl_handler();
  // The full step runs while the connection is still being made, on input, error or hang-up, and
  // when the TLS session already holds decrypted bytes, which poll cannot report. If the wait
  // merely ran out, nothing is done and the caller's loop checks its deadline.
  if (Socket->Socket_Connect_Status() != TYQ_tcp_Socket_base::kStateConnected || (ev & (POLLIN | POLLERR | POLLHUP)) ||
      (ssl && ssl->ssl_pending() > 0)) {
    Socket->check_execute();
  } else if (ev & POLLOUT) {
    Socket->flashData();  // only the write: a read step on an empty socket would wait
  }
}

// False stands for an abort, a failed connect and a time-out alike; do_request asks aborted() to
// tell the first apart.
bool TYQ_http_client::connect_wait() {
  const int64_t deadline = tick_msec() + static_cast<int64_t>(FTimeOut) * 1000;
  for (;;) {
    if (aborted()) return false;
    if (Socket->Connected()) return true;
    if (!Socket->Active() || Socket->Connect_Result() == -1) return false;
    if (tick_msec() >= deadline) return false;
    wait_and_step(deadline);
  }
}

// postData wins over the stream, the same choice do_request makes for Content-Length. Pieces are
// at most kPostPiece: 150000 bytes go as 65536, 65536 and 18928.
bool TYQ_http_client::send_body(std::string_view postData, TStream* postStream) {
  int64_t deadline = tick_msec() + static_cast<int64_t>(FTimeOut) * 1000;
  const auto put = [&](const void* p, int32_t n) {
    // The ceiling is checked before a piece is added, so the buffer can pass it by one piece, up
    // to 655360 + 65536 = 720896 bytes.
    while (Socket->DataIn_Send_Buffer_Size() > kSendBufferCeiling) {
      if (aborted() || !Socket->Connected() || tick_msec() >= deadline) return false;
      wait_and_step(deadline);
    }
    if (Socket->WriteData(p, n) != n) return false;
    // Each piece taken restarts the clock, so the time-out limits a stall and not the whole
    // upload.
    deadline = tick_msec() + static_cast<int64_t>(FTimeOut) * 1000;
    return true;
  };
  if (!postData.empty()) {
    for (size_t at = 0; at < postData.size(); at += kPostPiece) {
      const size_t n = std::min<size_t>(kPostPiece, postData.size() - at);
      if (!put(postData.data() + at, static_cast<int32_t>(n))) return false;
    }
  } else if (postStream != nullptr) {
    // The announced length is the stream's full size, so reading must start at 0. This also lets a
    // redirected request send the same stream again.
    postStream->SetPosition(0);
    std::vector<uint8_t> buf(kPostPiece);
    for (;;) {
      const int32_t n = postStream->Read(buf.data(), kPostPiece);
      if (n <= 0) break;
      if (!put(buf.data(), n)) return false;
    }
  }
  Socket->flashData();
  return true;
}

bool TYQ_http_client::read_head() {
  Tfifo_Mem_stream& in = Socket->in_buf();
  // "HTTP/1.1 200" alone is 12 bytes, so a buffer this short cannot hold a whole head.
  if (in.DataLength() <= 12) return false;
  const int32_t a = in.Pos("\r\n\r\n");
  const int32_t b = in.Pos("\n\n");
  if (a < 0 && b < 0) return false;
  // The terminator that comes first ends the head. With CR LF CR LF at 40 and LF LF at 90, the
  // second one is part of the body.
  const bool crlf = a >= 0 && (b < 0 || a <= b);
  const ByteString head = in.fsc_Exists(crlf ? "\r\n\r\n" : "\n\n");
  Response.header = ByteString(head.str() + (crlf ? "\r\n\r\n" : "\n\n"));
  return true;
}

bool TYQ_http_client::read_body(TBodyState& st) {
  Tfifo_Mem_stream& in = Socket->in_buf();
  if (st.chunked) {
    auto h = in.Hold();
    const int32_t avail = in.DataLength();
    if (avail > 0) {
      // Only the bytes the decoder used are deleted; what follows the last chunk stays in the
      // socket's buffer.
      const size_t used = st.decoder.feed(h.DataPointer(0), static_cast<size_t>(avail), &st.decoded);
      in.Delete(static_cast<int32_t>(used));
    }
    st.bad = st.decoder.failed();
    return st.decoder.done();
  }
  const int32_t avail = in.DataLength();
  int64_t take = avail;
  // Never takes more than the announced length: with length 100, 60 bytes held and 70 waiting, it
  // takes 40 and leaves 30.
  if (st.length >= 0) take = std::min<int64_t>(take, st.length - static_cast<int64_t>(st.plain.size()));
  if (take > 0) {
    const size_t at = st.plain.size();
    st.plain.resize(at + static_cast<size_t>(take));
    in.Read_And_Remove(st.plain.data() + at, static_cast<int32_t>(take));
  }
  // A length of 0 is whole at once. Without a length this stays false, and do_request ends the
  // body at the close.
  return st.length >= 0 && static_cast<int64_t>(st.plain.size()) >= st.length;
}

std::string TYQ_http_client::request_head() {
  std::string head(Request.header.str());
  for (int32_t i = 0; i < Request.list.Count(); ++i) {
    const ByteString v = Request.list.GetValueFromIndex(i);
    const ByteString k = Request.list.GetName_idx(i);
    // A header that would split its line (and so add others) is left out.
    if (v.empty() || hcli_splits_line(k.str()) || hcli_splits_line(v.str())) continue;
    head += k.str() + ": " + v.str() + "\r\n";
  }
  head += "\r\n";
  return head;
}

bool TYQ_http_client::do_request(std::string_view method, std::string_view url, std::string_view postData,
                                 TStream* postStream, bool want_body, ByteString& result) {
  // Set before AbortFlag is cleared, so an AbortAll that finds the flag cleared below also finds a
  // request to wait for.
  running_.store(true, std::memory_order_release);
  struct Done {
    TYQ_http_client* c;
    // Runs on each way out, the exception included. running_ is cleared last, so a waiting
    // AbortAll returns only after the other flags are settled.
    ~Done() {
      c->AbortFlag.store(true, std::memory_order_release);
      c->FHeader_Have_Sent.store(false, std::memory_order_release);
      c->running_.store(false, std::memory_order_release);
      c->running_.notify_all();
    }
  } done{this};
  AbortFlag.store(false, std::memory_order_release);
  // Changes the setting itself, so TimeOut() reports the new value afterwards: 0 becomes 60, 4 and
  // below become 6, 5 stays.
  if (FTimeOut == 0) {
    FTimeOut = 60;
  } else if (FTimeOut <= 4) {
    FTimeOut = 6;
  }
  // The last status code outlives the reset, so a request that gets no head leaves the earlier
  // code beside an empty header.
  const int32_t previous_code = Response.Response_Code;
  Response = TResponse{};
  Response.Response_Code = previous_code;
  result = ByteString();
  FHeader_Have_Sent.store(false, std::memory_order_release);
  const bool with_body = hcli_ieq(method, "POST") || hcli_ieq(method, "PUT");
  int64_t body_len = 0;
  if (with_body) {
    body_len = !postData.empty() ? static_cast<int64_t>(postData.size()) : (postStream ? postStream->Size() : 0);
    if (body_len >= kMaxBody) throw std::range_error("request body of 2 GiB or more");
  }
  // Copied before prepare_request overwrites f_peer; the reuse test below compares the two.
  const ByteString old_peer = f_peer;
  if (!prepare_request(method, url)) return false;

  // TLS for https; without a handler the request fails rather than go out in clear.
  std::shared_ptr<ISocket_SSL> ssl;
  if (is_https_mode) {
    guarded_call("TYQ_http_client.create_ssl_handler", [&] { ssl = create_ssl_handler(); });
    if (!ssl) {
      Socket->SetActive(false);
      return false;
    }
  }
  // A kept connection serves only the same host and port with the same use of TLS. The session
  // made above is used only when a new connection is opened.
  bool reuse = Socket->Active() && Socket->Connected() && hcli_ieq(old_peer.str(), f_peer.str()) &&
               (Socket->ssl_handler() != nullptr) == is_https_mode;
  if (reuse) {
    // A kept connection the server has closed (or that holds stray bytes) is not reused.
    pollfd p{Socket->socketHandle(), POLLIN, 0};
    if (::poll(&p, 1, 0) != 0 || Socket->DataIn_Recv_Buffer_Size() > 0) reuse = false;
  }
  if (!reuse) {
    // The old connection is closed first and activation comes last, because the TLS session, host
    // and time-out must be in place when the connect starts.
    Socket->SetActive(false);
    Socket->SetSSLMode(ssl);
    Socket->set_Server_host(f_peer.str());
    Socket->set_Connect_timeout_Msec(FTimeOut * 1000);
    Socket->SetActive(true);
  }
  if (!connect_wait()) {
    if (!aborted()) Socket->SetActive(false);
    return false;
  }
  if (with_body) {
    Set_Header("Content-Length", std::to_string(body_len));
    if (Request.list.GetValues("Content-Type").empty()) Set_Header("Content-Type", "application/x-www-form-urlencoded");
  } else {
    // The header list is kept between requests, so a length left by an earlier POST must go, or
    // the server would wait for a body.
    Request.list.Remove("Content-Length");
  }
  const std::string head = request_head();
  if (Socket->WriteData(head.data(), static_cast<int32_t>(head.size())) != static_cast<int32_t>(head.size())) {
    Socket->SetActive(false);
    return false;
  }
  FHeader_Have_Sent.store(true, std::memory_order_release);
  if (with_body && body_len > 0 && !send_body(postData, postStream)) {
    Socket->SetActive(false);
    return false;
  }
  Socket->flashData();

  // The answer.
  int64_t deadline = tick_msec() + static_cast<int64_t>(FTimeOut) * 1000;
  bool have_head = false, complete = false;
  TBodyState st;
  for (;;) {
    if (aborted()) {
      Socket->SetActive(false);
      return false;
    }
    if (!have_head && read_head()) {
      have_head = true;
      // The clock restarts once, when the head arrives, and not as body bytes come in. With a
      // time-out of 60, a body still arriving 60 seconds after its head is returned as partial.
      deadline = tick_msec() + static_cast<int64_t>(FTimeOut) * 1000;
      const std::string_view h = Response.header.str();
      Response.Response_Code = hcli_status_code(h);
      // Returns with the body unread and the socket open; Response.completed stays false.
      if (!want_body) return true;
      const int32_t code = Response.Response_Code;
      st.chunked = hcli_icontains(hcli_head_value(h, "Transfer-Encoding"), "chunked");
      st.length = hcli_content_length(h);
      if (!st.chunked && hcli_lengths_differ(h)) break;  // no body can be told apart: not complete
      // These answers have no body whatever their head announces, such as a HEAD answer with
      // Content-Length 5000. Length 0 makes read_body finish at once instead of waiting for it.
      if (hcli_ieq(method, "HEAD") || code == 204 || code == 304 || (code >= 100 && code < 200)) {
        st.chunked = false;
        st.length = 0;
      } else if (!st.chunked && code >= 300 && st.length <= 0) {
        // An answer from 300 up without a positive length gets only what is already buffered as
        // its body, so a redirect does not wait for the server to close.
        st.length = Socket->DataIn_Recv_Buffer_Size();
      }
    }
    if (have_head) {
      if (read_body(st)) {
        complete = true;
        break;
      }
      if (st.bad) break;
    }
    // Tested after read_body, so bytes that came just before the close are taken first. With 300
    // of 500 announced bytes the answer is then incomplete.
    if (!Socket->Connected() && Socket->DataIn_Recv_Buffer_Size() == 0) {
      // The close ends a body that has neither a length nor chunks.
      complete = have_head && st.length < 0 && !st.chunked;
      break;
    }
    if (tick_msec() >= deadline) break;
    wait_and_step(deadline);
  }
  if (!have_head) {
    Socket->SetActive(false);
    return false;
  }
  const int32_t code = Response.Response_Code;
  // Bytes after the body (past its length or its last chunk) are not the answer's.
  std::string body = st.chunked ? std::string(st.decoded.asString(0).str()) : std::move(st.plain);
  const std::string_view h = Response.header.str();
  // The connection is kept only after a whole answer below 300 that itself says "keep-alive";
  // without that header it is closed.
  if (!complete || code >= 300 || !hcli_ieq(hcli_head_value(h, "Connection"), "keep-alive")) {
    Socket->SetActive(false);
  }
  // A UTF-8 answer is handed out in code page 936, so its size can differ from the Content-Length.
  if (hcli_utf8_charset(h)) body = utf8_to_cp936(body);
  Response.completed = complete;
  Response.context = ByteString(body);
  result = Response.context;
  return true;
}

// Follows 301 and 302 with the same method and body, so a POST stays a POST. Two redirects are
// followed; a third is not requested, and the result is the text "Move: " with its Location.
ByteString TYQ_http_client::with_redirect(std::string_view method, std::string_view url, std::string_view postData,
                                          TStream* postStream) {
  Redir_Count = 0;
  // Credentials the caller set go only to the origin they were set for.
  if (auth_from_url_) {
    Request.list.Remove("Authorization");
    auth_from_url_ = false;
  }
  // Taken after the URL-made Authorization is gone, so only the caller's own credentials are
  // saved. Once dropped for another origin they stay out until the restore after the loop.
  THcli_Saved_Credentials saved(Request.list);
  ByteString r;
  do_request(method, url, postData, postStream, true, r);
  std::string current(url);
  for (;;) {
    const int32_t code = Response.Response_Code;
    if (code != 301 && code != 302) break;
    const ByteString loc(hcli_trim(hcli_head_value(Response.header.str(), "Location")));
    // This also ends the loop when the follow-up request got no head: the code is still the old
    // 302, but the empty header has no Location.
    if (loc.empty()) break;
    if (++Redir_Count >= 3) {
      r = ByteString("Move: " + loc.str());
      break;
    }
    const std::string next(http_url_resolve(current, loc.str()).str());
    if (!hcli_same_origin(current, next)) saved.drop(Request.list);
    Reset();
    do_request(method, next, postData, postStream, true, r);
    current = next;
  }
  // With the caller's credentials back in the list, the flag must be off, or the next request
  // would remove them as URL-made.
  if (saved.restore(Request.list)) auth_from_url_ = false;
  return r;
}

ByteString TYQ_http_client::HttpGetEx2(std::string_view url) { return with_redirect("GET", url, "", nullptr); }

// The result is empty in every case; callers look at Response for the code and head. Redirects are
// not followed.
ByteString TYQ_http_client::HttpGetEx(std::string_view url) {
  ByteString r;
  do_request("GET", url, "", nullptr, false, r);
  return ByteString();
}

ByteString TYQ_http_client::HttpPost(std::string_view url, TStream& Datastream) {
  return with_redirect("POST", url, "", &Datastream);
}

ByteString TYQ_http_client::HttpPost(std::string_view url, std::string_view postData) {
  return with_redirect("POST", url, postData, nullptr);
}

ByteString TYQ_http_client::HttpPost(std::string_view url, const void* data, int32_t len) {
  // A null pointer or a length of 0 or less becomes an empty body, posted with Content-Length 0.
  const std::string_view bytes(static_cast<const char*>(data), data != nullptr && len > 0 ? static_cast<size_t>(len) : 0);
  return with_redirect("POST", url, bytes, nullptr);
}

ByteString TYQ_http_client::HttpPost_Ex(std::string_view url, std::string_view postDate) {
  return with_redirect("POST", url, postDate, nullptr);
}

ByteString TYQ_http_client::HttpPostFile(std::string_view url, TStream& Datastream) {
  // The type stays in the request headers after the call, and do_request adds its form type only
  // when none is set, so later posts carry this one until it is changed.
  Set_Header("Content-Type", "multipart/form-data; boundary=");
  return with_redirect("POST", url, "", &Datastream);
}

ByteString TYQ_http_client::HttpPut(std::string_view url, TStream& Datastream) {
  return with_redirect("PUT", url, "", &Datastream);
}

ByteString TYQ_http_client::Http_Method(std::string_view method, std::string_view url) {
  ByteString r;
  do_request(method, url, "", nullptr, true, r);
  return r;
}

ByteString HttpGetText(std::string_view url, int32_t timeout) {
  TYQ_http_client c;
  c.set_TimeOut(timeout);
  ByteString r = c.HttpGet(url);
  // Code 300 still passes. The "Move: " text of a third redirect does not, as its code is 301 or
  // 302.
  if (c.ResponseCode() > 300 || !c.Response.completed) return ByteString();
  return r;
}

ByteString TYQ_Http_funcs::url_base_of(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return ByteString();
  const size_t slash = url.find('/', sep + 3);
  return ByteString(std::string(url.substr(0, slash)) + "/");
}

}  // namespace qelt

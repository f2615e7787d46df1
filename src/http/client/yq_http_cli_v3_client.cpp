// The polled HTTP and WebSocket client: the URL splitter, the connect step, the state
// machine and the WebSocket frames.
#include <sys/random.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "foundation/system/ex_funcs_time.h"
#include "foundation/text/ex_funcs_text.h"
#include "foundation/threads/guarded_call.h"
#include "foundation/digest/yq_encoder_base64.h"
#include "foundation/digest/yq_encoder_sha1_ex.h"
#include "http/client/yq_http_cli_v3.h"

namespace qelt {

namespace {

// Runs one HTTP exchange or WebSocket connection as a state machine that moves on only when its
// owner calls execute(). Http_cmd hands over a request and SetActive(true) starts it; the steps
// then connect, send the head and body, and read the answer. A redirect returns to the connect
// state, while an accepted upgrade stays open and exchanges frames. The steps share Request,
// Response, Socket and rt, and SetActive(false) resets the first two, so results must be read
// before it. Idle_Prepare tells the owner how long to sleep between steps, and run_blocking builds
// the blocking calls on both.
bool v3cli_istarts(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && same_text(s.substr(0, prefix.size()), prefix);
}

// Tries the part at each offset, ignoring case as same_text does. The sum in the loop test keeps a
// part longer than s from matching without an unsigned subtraction that would wrap.
bool v3cli_icontains(std::string_view s, std::string_view part) {
  for (size_t i = 0; i + part.size() <= s.size(); ++i) {
    if (same_text(s.substr(i, part.size()), part)) return true;
  }
  // An empty part counts as found, even in an empty text.
  return part.empty();
}

// Strips spaces and control bytes (values below 33) from both ends. The cast to unsigned matters:
// with a signed char, UTF-8 bytes above 127 would be negative and be cut off too.
std::string_view v3cli_trim(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) < 33) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) < 33) s.remove_suffix(1);
  return s;
}

// Changes ASCII letters only, whatever the locale, which suits method names.
std::string v3cli_upper(std::string_view s) {
  std::string r(s);
  for (char& c : r) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return r;
}

// Returns 0 for whatever is not a port from 1 to 65535, so callers read 0 as "use the default".
// "8080" gives 8080; "65536", "0" and "80a" give 0. take_answer_head also uses it to parse status
// codes.
int32_t v3cli_port(std::string_view s) {
  // At most five digits means v stays at or below 99999, so the sum cannot overflow.
  if (s.empty() || s.size() > 5) return 0;
  int32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v > 0 && v <= 65535 ? v : 0;
}

// Removes "." and ".." segments of a path.
std::string v3cli_remove_dots(std::string_view in) {
  // Consumes the input from the front and moves finished segments to out. For "/a/b/../c", out
  // grows to "/a/b", the "/../" cuts it back to "/a" and leaves "/c", and the result is "/a/c".
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      // Of "/./" two characters go and the last slash stays, as it begins the next segment.
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      const size_t cut = out.rfind('/');
      // A ".." with nothing left to remove empties out instead of failing, so a path cannot climb
      // above its root: "/../x" becomes "/x".
      out.erase(cut == std::string::npos ? 0 : cut);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // The search starts at 1 to step over the slash that leads this segment, so a slash is
      // copied together with the segment that follows it.
      const size_t next = in.find('/', 1);
      const size_t n = next == std::string_view::npos ? in.size() : next;
      out.append(in.substr(0, n));
      in.remove_prefix(n);
    }
  }
  return out;
}

// The mutex and the creator below are allocated once and not freed, so code that still runs while
// static objects are destroyed at exit can use them.
std::mutex& v3cli_creator_lock() {
  static auto* m = new std::mutex();
  return *m;
}
// Hold v3cli_creator_lock() while reading or replacing what this returns.
TYQ_SSL_Handler_Creator& v3cli_creator() {
  static auto* c = new TYQ_SSL_Handler_Creator();
  return *c;
}

// "V3CLI" and 25 decimal digits, the first 1..9, from the system's random source.
ByteString v3cli_new_uuid() {
  uint8_t r[25];
  size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted, so the loop goes on from where
  // it got to until the 25 bytes are filled.
  while (got < sizeof r) {
    const ssize_t n = getrandom(r + got, sizeof r - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  std::string s = "V3CLI";
  // The remainder is 0 to 8, which makes the first digit 1 to 9 and keeps the number free of a
  // leading zero.
  s += static_cast<char>('1' + r[0] % 9);
  for (size_t i = 1; i < sizeof r; ++i) s += static_cast<char>('0' + r[i] % 10);
  return ByteString(s);
}

// The path and query of a target: a "/" in front, and "//" made "/" in the path only (a
// query may hold "//" as data).
std::string v3cli_request_path(std::string_view target) {
  std::string t(target);
  if (t.empty() || t[0] != '/') t.insert(t.begin(), '/');
  const size_t q = t.find_first_of("?#");
  std::string path = t.substr(0, q);
  std::string out;
  for (size_t i = 0; i < path.size();) {
    // At the last character compare sees one character, which cannot equal "//", so the end of the
    // path needs no test of its own.
    if (path.compare(i, 2, "//") == 0) {
      out += '/';
      i += 2;
    } else {
      out += path[i++];
    }
  }
  if (q != std::string::npos) out += t.substr(q);
  return out;
}

}  // namespace

// ---- URLs ----

TYQ_Url_Parts http_url_split(std::string_view url) {
  TYQ_Url_Parts p;
  url = v3cli_trim(url);
  const size_t sep = url.find("://");
  if (sep != std::string_view::npos) {
    p.scheme = ByteString(url.substr(0, sep));
    url.remove_prefix(sep + 3);
  }
  // The authority is cut off first, so an "@" or ":" in the path or query cannot be taken for
  // userinfo or a port.
  const size_t end = url.find_first_of("/?#");
  std::string_view auth = url.substr(0, end);
  p.target = ByteString(end == std::string_view::npos ? std::string_view() : url.substr(end));
  // The last "@" divides, so one inside the userinfo stays part of it.
  const size_t at = auth.rfind('@');
  if (at != std::string_view::npos) {
    p.userinfo = ByteString(auth.substr(0, at));
    p.has_userinfo = true;
    auth.remove_prefix(at + 1);
  }
  size_t colon = auth.rfind(':');
  // In a bracketed IPv6 host the colons belong to the address; only one after the "]" starts a
  // port. Without a closing bracket no port is read. The brackets stay in the host.
  if (!auth.empty() && auth.front() == '[') {
    const size_t close = auth.find(']');
    colon = close == std::string_view::npos ? std::string_view::npos : auth.find(':', close);
  }
  p.host = ByteString(auth.substr(0, colon));
  if (colon != std::string_view::npos) p.port = v3cli_port(auth.substr(colon + 1));
  return p;
}

ByteString http_url_origin(std::string_view url) {
  const TYQ_Url_Parts u = http_url_split(url);
  std::string scheme(u.scheme.str());
  std::string host(u.host.str());
  for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  for (char& c : host) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (scheme == "ws") scheme = "http";
  if (scheme == "wss") scheme = "https";
  if ((scheme != "http" && scheme != "https") || host.empty()) return ByteString();
  const int32_t port = u.port > 0 ? u.port : (scheme == "https" ? 443 : 80);
  return ByteString(scheme + "://" + host + ":" + std::to_string(port));
}

ByteString http_url_resolve(std::string_view base, std::string_view ref) {
  ref = v3cli_trim(ref);
  base = v3cli_trim(base);
  // A reference with a scheme of its own ("x:" before any "/", "?" or "#") is absolute.
  const size_t colon = ref.find(':');
  // When the reference has none of "/?#", find_first_of returns npos, which is greater than the
  // colon's position, so "x:y" passes this test too.
  if (colon != std::string_view::npos && colon > 0 && ref.find_first_of("/?#") > colon) {
    bool scheme = true;
    for (size_t i = 0; i < colon; ++i) {
      const char c = ref[i];
      if (!(isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) scheme = false;
    }
    if (scheme) return ByteString(ref);
  }
  const size_t sep = base.find("://");
  // The view keeps the colon ("http:"), so "//" is added for head, while a reference that starts
  // with "//" is appended as it is.
  const std::string_view scheme = sep == std::string_view::npos ? std::string_view() : base.substr(0, sep + 1);
  const std::string_view after = sep == std::string_view::npos ? base : base.substr(sep + 3);
  const size_t auth_end = after.find_first_of("/?#");
  const std::string_view auth = after.substr(0, auth_end);
  const std::string_view target = auth_end == std::string_view::npos ? std::string_view() : after.substr(auth_end);
  std::string head = sep == std::string_view::npos ? std::string() : std::string(scheme) + "//";
  if (ref.starts_with("//")) return ByteString(std::string(scheme) + std::string(ref));
  head += auth;
  const std::string_view base_path = target.substr(0, target.find_first_of("?#"));
  // An empty reference means the base itself, query included, without its fragment.
  if (ref.empty()) return ByteString(head + std::string(target.substr(0, target.find('#'))));
  if (ref.front() == '#') return ByteString(head + std::string(target.substr(0, target.find('#'))) + std::string(ref));
  if (ref.front() == '?') return ByteString(head + std::string(base_path) + std::string(ref));
  const size_t ref_q = ref.find_first_of("?#");
  const std::string_view ref_path = ref.substr(0, ref_q);
  const std::string_view ref_rest = ref_q == std::string_view::npos ? std::string_view() : ref.substr(ref_q);
  std::string merged;
  // front() is valid here: an empty reference, and one that starts with "?" or "#", returned
  // above, so ref_path has at least one character.
  if (ref_path.front() == '/') {
    merged = std::string(ref_path);
  } else {
    const size_t slash = base_path.rfind('/');
    // The last segment of the base path is replaced, not extended. A base with no path gives "/",
    // so the host and the new path do not run together.
    merged = (slash == std::string_view::npos ? std::string("/") : std::string(base_path.substr(0, slash + 1))) +
             std::string(ref_path);
  }
  return ByteString(head + v3cli_remove_dots(merged) + std::string(ref_rest));
}

// Replaces the creator for the whole process. Connections ask for it as they are set up, so a
// change reaches those that start later.
void set_ssl_handler_creator(TYQ_SSL_Handler_Creator creator) {
  std::lock_guard g(v3cli_creator_lock());
  v3cli_creator() = std::move(creator);
}

// ---- the client ----

TYQ_http_client_v3::TYQ_http_client_v3()
    : timer(std::make_shared<TEX_Timer_Task>()), f_cli_uuid(v3cli_new_uuid()) {}

// The client is shut down first, while Socket, Request and Response still exist for SetActive to
// use. Socket goes before Request because its callbacks capture this and reach for the request.
TYQ_http_client_v3::~TYQ_http_client_v3() {
  guarded_call("TYQ_http_client_v3.destroy", [&] { SetActive(false); });
  Socket.reset();
  Request.reset();
  Response.reset();
  timer.reset();
}

// Takes ownership of the request and returns this for chaining; nothing runs until
// SetActive(true). FActive is cleared directly because SetActive(false) would reset the request
// just handed over.
TYQ_http_client_v3* TYQ_http_client_v3::Http_cmd(std::unique_ptr<TYQ_HTTP_Cli_Request> Requ) {
  Request = std::move(Requ);
  FActive.store(false, std::memory_order_release);
  return this;
}

// Does nothing when the flag already has that value, so a second SetActive(true) does not restart
// a running request. The state itself is left alone when switching off, which lets a caller still
// see how the request ended.
void TYQ_http_client_v3::SetActive(bool v) {
  if (FActive.load(std::memory_order_acquire) == v) return;
  FActive.store(v, std::memory_order_release);
  error_body_pending_ = false;
  if (v) {
    FKeeypAlive = false;
    FHeader_Have_Sent = false;
    is_AbortFlag.store(false, std::memory_order_release);
    Redir_Count = 0;
    // Only the state is set here; the connection is opened by the next execute().
    set_state(kStConnect);
    return;
  }
  if (Socket) Socket->SetActive(false);
  FHeader_Have_Sent = false;
  is_AbortFlag.store(false, std::memory_order_release);
  if (Response) Response->reset();
  if (Request) Request->reset();
}

// Puts settings back as well as progress: the proxy is dropped and FTimeOut, which is in seconds,
// returns to 50. Socket is not touched here; connect_step closes it before using it again.
void TYQ_http_client_v3::Reset() {
  is_AbortFlag.store(false, std::memory_order_release);
  error_body_pending_ = false;
  ws_peer_closed_ = false;
  Redir_Count = 0;
  FHeader_Have_Sent = false;
  is_https_mode = false;
  FTimeOut = 50;
  set_state(kStConnect);
  rt = TRuntime{};
  fproxy = TProxy{};
  FActive.store(false, std::memory_order_release);
  if (Response) Response->reset();
  if (Request) Request->reset();
}

void TYQ_http_client_v3::TProxy::set(std::string_view text) {
  raw_str = ByteString(text);
  // The proxy is off until the text has passed both tests, so an empty or unusable text also
  // serves to switch a proxy off.
  enabled = false;
  dest_host = ByteString();
  is_https_mode = false;
  const bool https = v3cli_istarts(text, "https://");
  if (!https && !v3cli_istarts(text, "http://")) return;
  std::string_view rest = text.substr(https ? 8 : 7);
  rest = rest.substr(0, rest.find('/'));
  if (rest.find(':') == std::string_view::npos) return;
  enabled = true;
  is_https_mode = https;
  dest_host = ByteString(rest);
}

void TYQ_http_client_v3::set_proxy(std::string_view text) { fproxy.set(text); }

// Returns null when no creator is set, which makes connect_step fail a TLS request.
std::shared_ptr<ISocket_SSL> ssl_handler_provider(std::string_view host, bool verify) {
  TYQ_SSL_Handler_Creator c;
  {
    std::lock_guard g(v3cli_creator_lock());
    // The creator is copied and then called outside the lock, so a slow one does not hold up
    // others and one that calls set_ssl_handler_creator does not deadlock.
    c = v3cli_creator();
  }
  return c ? c(host, verify) : nullptr;
}

// Uses f_host, so connect_step must have set it for the present target first.
std::shared_ptr<ISocket_SSL> TYQ_http_client_v3::create_ssl_handler() {
  return ssl_handler_provider(f_host.str(), f_ssl_verify);
}

// Hands numbered events to the request's callbacks: 2 connected, 11 upload progress, 12 answer
// data, 5 finished, 6 failed. Other numbers the steps raise, such as 1, 3, 4 and 14, fall to the
// default and reach no callback from here.
void TYQ_http_client_v3::do_event(int32_t ev, const ByteString& ev_data) {
  if (!Request) return;
  TYQ_HTTP_Cli_Request* rq = Request.get();
  switch (ev) {
    case 2:
    case 11:
    case 12:
      if (rq->func_http_conn_event) {
        guarded_call("TYQ_http_client_v3.conn_event", [&] { rq->func_http_conn_event(rq, ev, ev_data); });
      }
      break;
    case 5:
      if (rq->func_http_ret) guarded_call("TYQ_http_client_v3.http_ret", [&] { rq->func_http_ret(rq, Response.get()); });
      if (rq->func_http_ret_ex) {
        guarded_call("TYQ_http_client_v3.http_ret_ex", [&] {
          if (Response) {
            rq->func_http_ret_ex(Response->Response_code(), Response->Content_asString());
          } else {
            rq->func_http_ret_ex(-1, ByteString());
          }
        });
      }
      break;
    case 6:
      if (rq->func_http_ret) guarded_call("TYQ_http_client_v3.http_ret", [&] { rq->func_http_ret(rq, nullptr); });
      if (rq->func_http_ret_ex) {
        // Reports rt.err_code in place of a status code, so a step that fails has to set it before
        // this event goes out.
        guarded_call("TYQ_http_client_v3.http_ret_ex", [&] { rq->func_http_ret_ex(rt.err_code, ByteString()); });
      }
      break;
    default:
      break;
  }
}

// Runs from the socket's reconnect callback. It acts only on an open WebSocket, which then goes
// through connect_step and a new handshake; failures while connecting are counted by
// wait_connected_step instead.
void TYQ_http_client_v3::on_connect_fail() {
  if (!Request || !Request->WS_conn_mode() || State() != kStWsOpen) return;
  Request->timer.at_start = tick_msec();
  delay_step(kWsReconnectMsec, kStConnect);
}

// Parks the machine without blocking: execute() moves on to next_state once the time has come, and
// Idle_Prepare offers that time as the wake-up.
void TYQ_http_client_v3::delay_step(int64_t msec, int32_t next_state) {
  delay_run.enabled = true;
  delay_run.at_delay_run = tick_msec() + msec;
  delay_run.next_step_state = next_state;
  set_state(kStDelayed);
}

void TYQ_http_client_v3::prepare_response() {
  if (!Response) Response = std::make_unique<TYQ_HTTP_Cli_Response>();
  // The reset comes before the tag is copied, so the tag belongs to the fresh response and nothing
  // of an earlier answer remains.
  Response->reset();
  Response->set_Requ_tag(Request->tag().str());
}

// Runs at the start, on each retry and after each redirect, so it rebuilds the request line, host
// and socket settings from the present URL. Request must be set; execute() sees to that.
void TYQ_http_client_v3::connect_step() {
  TYQ_HTTP_Cli_Request& rq = *Request;
  const std::string url(v3cli_trim(rq.url().str()));
  FHeader_Have_Sent = false;
  body_looks_left_ = 0;
  if (Response) Response->reset();
  int32_t type = st_tcp;
  std::string peer;
  if (fproxy.enabled && v3cli_istarts(url, "http://")) {
    is_https_mode = fproxy.is_https_mode;
    fproxy.orig_dest_url = ByteString(url);
    if (rq.method().empty()) rq.set_method("GET");
    rq.cmd_str = ByteString(v3cli_upper(rq.method().str()) + " " + url + " HTTP/1.1\r\n");
    std::string_view auth = std::string_view(url).substr(7);
    auth = auth.substr(0, auth.find('/'));
    rq.add_header("host", auth);
    rq.add_header("proxy-connection", "keep-alive");
    peer = fproxy.dest_host.str();
    const TYQ_Url_Parts pp = http_url_split(fproxy.raw_str.str());
    // With an https proxy the TLS handler is made for f_host, and the peer of that connection is
    // the proxy, not the target.
    f_host = pp.host;
  } else {
    is_https_mode = v3cli_istarts(url, "https://") || v3cli_istarts(url, "wss://");
    const TYQ_Url_Parts u = http_url_split(url);
    if (!is_https_mode) {
      // The configured mode is a default that a scheme from the lists overrides: "tcp" forces TCP
      // even when the mode is udp. TLS requests skip this and stay on TCP.
      type = same_text(f_default_socket_mode.str(), "udp") ? st_udp : st_tcp;
      static constexpr std::string_view kKcp[] = {"udp",      "udp-http", "http-udp", "udp-ws",    "ws-udp",   "vuhttp",
                                                  "vtcp",     "uhttp",    "udp-https", "https-udp", "vuhttps"};
      static constexpr std::string_view kTcp[] = {"tcp", "tcp-http", "http-tcp", "tcp-ws", "ws-tcp"};
      for (std::string_view s : kKcp) {
        if (same_text(u.scheme.str(), s)) type = st_udp;
      }
      for (std::string_view s : kTcp) {
        if (same_text(u.scheme.str(), s)) type = st_tcp;
      }
    }
    if (u.has_userinfo) rq.add_header("Authorization", "Basic " + base64_encode(u.userinfo.str()).str());
    const int32_t port = u.port > 0 ? u.port : (is_https_mode ? 443 : 80);
    if (rq.method().empty()) rq.set_method("GET");
    rq.cmd_str = ByteString(v3cli_upper(rq.method().str()) + " " + v3cli_request_path(u.target.str()) + " HTTP/1.1\r\n");
    peer = u.host.str() + ":" + std::to_string(port);
    f_host = u.host;
    rq.add_header("host", peer);
    rq.add_header("connection", FKeeypAlive ? "keep-alive" : "close");
  }
  // A length of 0 sends wait_connected_step straight on to reading the answer, so a GET goes out
  // without a body.
  if (same_text(rq.method().str(), "GET")) rq.set_content_length(0);
  rq.add_header("Accept", "*/*");
  rq.add_header("Accept-Charset", "GB2312,GBK,UTF-8;");
  const ByteString ua = rq.get_header("User-Agent");
  if (ua.empty() || ua == "-") {
    rq.add_header("User-Agent", "Mozilla/5.0 (Windows; U; Windows NT 6.1; zh-CN; rv:1.9.2.13)");
  }
  rq.timer.at_create = rq.timer.at_start = tick_msec();

  if (Socket) {
    // A socket kept from an earlier attempt, redirect or request is closed before its type and
    // address change.
    Socket->SetActive(false);
  } else {
    Socket = std::make_unique<TYQ_VSocket_mix>();
  }
  Socket->set_socket_type(type);
  Socket->func_on_create_udp = func_on_create_udp;
  Socket->set_server_host(peer);
  // Removes the frame reader an earlier WebSocket may have left. With it in place, the answer head
  // could be taken as frames before take_answer_head sees it.
  Socket->set_func_on_conn_data_come(nullptr);
  // Retries belong to the state machine while it connects; take_answer_head turns this on once a
  // WebSocket is open.
  Socket->set_autoReconnect(false);
  Socket->func_on_reconnect = [this](TObject*) { on_connect_fail(); };
  if (type == st_tcp) {
    Socket->tcp()->set_read_wait_msec(f_read_wait_msec);
    if (is_https_mode) {
      std::shared_ptr<ISocket_SSL> h;
      guarded_call("TYQ_http_client_v3.create_ssl_handler", [&] { h = create_ssl_handler(); });
      // Without a handler the request fails here, before the socket is started, rather than go out
      // unencrypted. execute() checks for kStFailed so that it does not overwrite this result.
      if (!h) {
        set_state(kStFailed);
        if (Response) Response->take_header("", "", 499);
        return;
      }
      Socket->tcp()->SetSSLMode(std::move(h));
    } else {
      // The socket is reused, so TLS from an earlier https hop has to be switched off for a plain
      // one.
      Socket->tcp()->SetSSLMode(nullptr);
    }
  }
  Socket->SetActive(true);
  Socket->execute();
}

// Either sends the head on a new connection or judges whether the attempt has taken too long.
// Counting from 0, the first failure retries after 1 second and the second after 2; the third
// reports event 6 for a plain request, then retries later or stops, depending on f_auto_reconnect.
void TYQ_http_client_v3::wait_connected_step() {
  TYQ_HTTP_Cli_Request& rq = *Request;
  const int64_t now = tick_msec();
  if (Socket && Socket->connected()) {
    rt.counter_connect_error = 0;
    rt.err_code = 0;  // a failed attempt before this one no longer describes the request
    set_state(kStConnected);
    // The callback runs before the head is written, so headers it sets on the request still go
    // out.
    do_event(2, ByteString());
    if (!FHeader_Have_Sent) {
      FHeader_Have_Sent = true;
      rq.send_headers([this](const ByteString& t) { return Socket->send_string(t.str()); });
    }
    rq.timer.at_last_sent_postData = now;
    if (rq.content_length() > 0) {
      set_state(kStSendBody);
      // The body joins the head in the send buffer: a small request leaves in one write
      // (one segment, or one KCP message) instead of two.
      send_body_step();
    } else {
      set_state(kStReadAnswer);
      rq.timer.at_last_got_resp_data = now;
      do_event(3, ByteString());
      prepare_response();
      // No body will follow to fill the buffer, so the head is pushed out now.
      Socket->flush();
    }
    return;
  }
  const bool overall = now - rq.timer.at_create > static_cast<int64_t>(FTimeOut) * 1000;
  // The attempt goes on while it is within both limits: kAttemptMsec since at_start and FTimeOut
  // seconds since at_create.
  if (now - rq.timer.at_start <= kAttemptMsec && !overall) return;
  rt.err_code = -1;
  do_event(1, ByteString());
  ++rt.counter_connect_error;
  if (overall) {
    rt.counter_connect_error = 100;
    do_event(6, ByteString());
    set_state(kStStopped);
    return;
  }
  // A WebSocket request gets no failure event here.
  if (!rq.WS_conn_mode() && rt.counter_connect_error >= 3) do_event(6, ByteString());
  if (rt.counter_connect_error <= 2) {
    delay_step(static_cast<int64_t>(rt.counter_connect_error) * 1000, kStConnect);
  } else if (f_auto_reconnect) {
    // The count starts over, so the next round has its short delays again.
    rt.counter_connect_error = 0;
    delay_step(kAutoReconnectMsec, kStConnect);
  } else {
    set_state(kStStopped);
  }
}

void TYQ_http_client_v3::send_body_step() {
  TYQ_HTTP_Cli_Request& rq = *Request;
  if (rq.content_length() <= 0) {
    set_state(kStReadAnswer);
    prepare_response();
    return;
  }
  // Holds back while the socket still has much to send, so a large upload is not piled up in
  // memory.
  if (Socket->DataIn_Send_Buffer_Size() > kSendQueueMax) {
    // Nothing handed on this step; the stall rule below still applies.
  } else {
    // A positive result means data was handed on, -1 that it failed, -2 that the body is complete.
    // With 0 nothing changes and the stall clock keeps running.
    const int32_t r = rq.Send_postData(
        [this](const uint8_t* d, int32_t n) { return Socket->Send_Data(d, n); });
    const auto progress = [&] {
      char text[96];
      snprintf(text, sizeof text, "{\"pos\":%lld,\"sum\":%lld,\"speed\":%u}",
               static_cast<long long>(rq.post_data.pos), static_cast<long long>(rq.post_data.sum),
               Socket->Send_Speed());
      return ByteString(text);
    };
    if (r > 0) {
      rq.timer.at_last_sent_postData = tick_msec();
      do_event(11, progress());
    } else if (r == -1) {
      rt.err_code = -2;
      set_state(kStFailed);
      return;
    } else if (r == -2) {
      // Both clocks restart, so the wait for an answer is counted from the end of the upload and
      // not from its start.
      rq.timer.at_last_sent_postData = rq.timer.at_last_got_resp_data = tick_msec();
      do_event(11, progress());
      set_state(kStReadAnswer);
      do_event(3, ByteString());
      prepare_response();
    }
  }
  // The state is tested again because the code above may have moved on. at_last_sent_postData
  // advances when data is handed on, so this measures standstill, not the length of the whole
  // upload.
  if (State() == kStSendBody && tick_msec() - rq.timer.at_last_sent_postData > kUploadStallMsec) {
    rt.err_code = -2;
    set_state(kStFailed);
  }
}

// Returns true when the caller should go on to read a body. False covers the rest: the head is not
// complete yet, the answer failed, a redirect was set up, or the connection became a WebSocket.
// The state tells these apart.
bool TYQ_http_client_v3::take_answer_head() {
  TYQ_HTTP_Cli_Request& rq = *Request;
  ByteString text;
  if (Socket->waitString("\r\n\r\n", text) == 0) {
    // Without this limit a peer that sends no blank line could make the receive buffer grow
    // without end.
    if (Socket->DataIn_Recv_Buffer_Size() > static_cast<uint32_t>(kMaxHead)) {
      rt.err_code = -3;
      set_state(kStFailed);
    } else if (!Socket->connected() && Socket->DataIn_Recv_Buffer_Size() == 0) {
      // Closed before any answer came.
      rt.err_code = -3;
      set_state(kStFailed);
    }
    return false;
  }
  const std::string_view head = text.str();
  const size_t eol = head.find("\r\n");
  const std::string_view line = head.substr(0, eol);
  const std::string_view fields = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
  int32_t code = 0;
  {
    const size_t b1 = line.find(' ');
    if (b1 != std::string_view::npos) {
      std::string_view w = line.substr(b1 + 1);
      w = w.substr(0, w.find(' '));
      // "HTTP/1.1 200 OK" gives 200. A word longer than three characters, or one with other
      // characters in it, gives 0.
      code = v3cli_port(w.size() <= 3 ? w : std::string_view());  // three digits
    }
  }
  if (!Response) prepare_response();
  Response->take_header(std::string(line) + "\r\n", std::string(fields) + "\r\n", code);
  rq.timer.at_last_got_resp_data = tick_msec();
  if (Response->length_conflict()) {
    // Two lengths: any body read from here could be cut or run into what follows.
    rt.err_code = -3;
    set_state(kStFailed);
    return false;
  }
  // HTTP gives these answers no body, even when they name a length. Without this the client would
  // wait for bytes that do not come.
  if (code == 204 || code == 304 || same_text(rq.method().str(), "HEAD")) Response->set_empty_content();

  // A 416 is left out and is read like an ordinary answer.
  if (code >= 400 && code != 416) {
    std::vector<char> buf(kErrorBodyRead);
    const int32_t n = Socket->readData(buf.data(), kErrorBodyRead);
    if (n > 0) Response->add_resp_data(buf.data(), n);
    set_state(kStFailed);
    // The error page is read to its end like any body, over as many steps as it takes; it
    // finishes with its status code, or fails -3 when cut short or silent too long.
    error_body_pending_ = true;
    return true;
  }
  const ByteString location = Response->get_header_raw("location");
  // A redirect status without a Location is delivered to the caller as an ordinary answer.
  if ((code == 301 || code == 302 || code == 303 || code == 307) && !location.empty()) {
    // The count is raised before the test, so kMaxRedirects hops are followed and the next one
    // fails with -5. SetActive(true) clears it for a new request.
    if (++Redir_Count > kMaxRedirects) {
      rt.err_code = -5;
      set_state(kStFailed);
      return false;
    }
    // A 307 repeats the request with its method and body. After the other codes the request
    // becomes a GET without a body, except that a HEAD stays a HEAD.
    if (code != 307 && !same_text(rq.method().str(), "HEAD")) {
      rq.set_method("GET");
      rq.set_content_length(0);
      rq.post_data.sour_type = 0;
      rq.post_data.sum = 0;
    }
    // A body that is sent again has to start from its beginning.
    rq.post_data.pos = 0;
    const ByteString from = fproxy.enabled && !fproxy.orig_dest_url.empty() ? fproxy.orig_dest_url : rq.url();
    const ByteString next = http_url_resolve(from.str(), location.str());
    const TYQ_Url_Parts a = http_url_split(from.str()), b = http_url_split(next.str());
    if (!same_text(a.scheme.str(), b.scheme.str()) || !same_text(a.host.str(), b.host.str()) || a.port != b.port) {
      // Credentials meant for one origin never follow a redirect to another.
      rq.add_header("Authorization", "");
      rq.add_header("Cookie", "");
      rq.add_header("Proxy-Authorization", "");
    }
    rq.set_url(next.str());
    set_state(kStConnect);
    return false;
  }
  do_event(4, ByteString());
  if (rq.WS_conn_mode() && code == 101 && v3cli_icontains(Response->get_header("Upgrade").str(), "websocket")) {
    std::string accept(Response->get_header_raw("Sec-WebSocket-Accept").str());
    accept = std::string(v3cli_trim(accept));
    // Base64 has no spaces, so a space here can only stand for a "+" that was altered on the way.
    std::replace(accept.begin(), accept.end(), ' ', '+');
    // The WebSocket standard fixes this GUID. Hashing it with the key sent shows that the server
    // understood the handshake and did not just repeat a stored answer.
    const ByteString want = sha1_base64(rq.ws_conn.ws_key_encoded.str() + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
    if (same_text(accept, want.str())) {
      Socket->set_autoReconnect(true);
      Socket->set_func_on_conn_data_come([this](TObject*, Tfifo_Mem_stream& buf) { return ws_read_frames(buf); });
      // The state has to be open before frames are read, since ws_read_frames returns at once in
      // other states.
      set_state(kStWsOpen);
      // Set 10 seconds back, so the first ping goes out that much sooner than a full interval.
      rt.at_last_ws_popo = tick_msec() - 10000;
      bool ok = true;
      if (rq.func_ws_conn_event) {
        // An exception from this event refuses the connection, so it is caught here and turned
        // into a failure.
        try {
          rq.func_ws_conn_event(&rq, 15, ByteString(), nullptr, 0);
        } catch (...) {
          ok = false;
        }
      }
      if (!ok) {
        set_state(kStFailed);
        return false;
      }
      guarded_call("TYQ_http_client_v3.on_ws_open", [&] { on_ws_open(); });
      // Frames that came with the answer head.
      if (Socket->DataIn_Recv_Buffer_Size() > 0 && Socket->tcp() && Socket->socket_type() == st_tcp) {
        ws_read_frames(Socket->tcp()->in_buf());
      }
      return false;
    }
  }
  return true;
}

// Reads the head if it is still missing, then as much body as one step may. Also runs in state
// kStFailed while an error page is being read, which is why the tests below accept both states.
void TYQ_http_client_v3::read_answer_step() {
  TYQ_HTTP_Cli_Request& rq = *Request;
  // The limit applies to silence, not to the whole transfer: each piece that arrives restarts the
  // clock, so a long download may take longer.
  const int64_t limit = std::min<int64_t>(static_cast<int64_t>(FTimeOut) * 1000, kReceiveCapMsec);
  if (!Response || !Response->have_got_header()) {
    if (!take_answer_head()) {
      // A false result may also mean that the state has moved on, to a redirect for instance, and
      // then the timeout must not turn it into a failure.
      if (State() == kStReadAnswer && tick_msec() - rq.timer.at_last_got_resp_data > limit) {
        rt.err_code = -3;
        set_state(kStFailed);
      }
      return;
    }
    if (State() != kStReadAnswer && State() != kStFailed) return;
  }
  bool got = false;
  bool bad = false;
  // The step began with a connection step; another one runs only after a full piece, when
  // more may be waiting: a step that finds nothing readable waits on the socket a moment.
  for (int32_t i = 0; i < kReadsPerStep;) {
    if (i > 0) Socket->execute();
    int32_t pieces = 1;
    const int32_t n = feed_answer(bad, kReadsPerStep - i, pieces);
    if (n <= 0) break;
    i += pieces;
    got = true;
    if (bad || n < pieces * kReadPiece) break;  // the last piece was short
  }
  if (got) {
    // After data has come, Idle_Prepare asks for this many further steps without a wait, as more
    // is likely to follow soon.
    body_looks_left_ = f_body_look_steps;
    rq.timer.at_last_got_resp_data = tick_msec();
    do_event(12, ByteString());
  } else if (body_looks_left_ > 0) {
    --body_looks_left_;
  }
  if (bad) {
    fail_answer();
    return;
  }
  // A closed connection may still have unread bytes in the buffer; the answer is over once those
  // are used up.
  const bool closed = !Socket->connected() && Socket->DataIn_Recv_Buffer_Size() == 0;
  // An error answer (state 6 while its body comes) is read the same way: cut short, it
  // carries -3 rather than the 0 of a failure nobody explained.
  if (closed && !Response->have_got_all_resp_data() && (State() == kStReadAnswer || State() == kStFailed)) {
    // The close ends an answer that had no length; before an announced end it fails.
    if (!Response->end_by_close()) {
      fail_answer();
      return;
    }
  }
  // A fully read error page ends here as well, so a 404 is reported as finished with its status
  // code and not as event 6.
  if (Response->have_got_all_resp_data() && (State() == kStReadAnswer || State() == kStFailed)) {
    error_body_pending_ = false;
    do_event(12, ByteString());
    set_state(kStFinished);
    return;
  }
  if (tick_msec() - rq.timer.at_last_got_resp_data > limit) fail_answer();
}

// Moves what has arrived into the response and returns the byte count, 0 for nothing. pieces tells
// how much of the step's budget it used, and bad is set when the chunked encoding is broken.
int32_t TYQ_http_client_v3::feed_answer(bool& bad, int32_t pieces_left, int32_t& pieces) {
  pieces = 1;
  if (Socket->socket_type() == st_tcp && Socket->tcp()) {
    // Straight from the connection's receive FIFO: a copy less of every body byte.
    Tfifo_Mem_stream& in = Socket->tcp()->in_buf();
    // Held for as long as the pointer into the FIFO is in use.
    auto held = in.Hold();
    const int32_t all = in.DataLength();
    if (all <= 0) return 0;
    // A caller that drains the body as it comes leaves it empty: what the connection
    // holds then changes FIFOs without being copied, as the pieces it makes (the reads in
    // between would only have appended to the same FIFO), when this step may read that
    // many.
    if (int64_t{all} <= int64_t{pieces_left} * kReadPiece && Response->take_resp_fifo(in)) {
      // Rounds up. With pieces of 64 KiB, 150000 bytes count as 3; that is less than 3 full
      // pieces, so the caller takes the last one as short and stops.
      pieces = (all + kReadPiece - 1) / kReadPiece;
      return all;
    }
    const int32_t n = std::min(all, kReadPiece);
    // The bytes are handed on before Delete, as the pointer refers to the FIFO's own memory.
    bad = Response->add_resp_data(held.DataPointer(0), n) == TYQ_HTTP_Cli_Response::kBadChunkedBody;
    in.Delete(n);
    return n;
  }
  // One piece buffer a stepping thread keeps: a fresh 64 KiB each step cost an allocation
  // (and often a trim of the heap) per request.
  thread_local std::vector<char> buf(kReadPiece);
  const int32_t n = Socket->readData(buf.data(), kReadPiece);
  if (n <= 0) return 0;
  bad = Response->add_resp_data(buf.data(), n) == TYQ_HTTP_Cli_Response::kBadChunkedBody;
  return n;
}

void TYQ_http_client_v3::fail_answer() {
  // Must be cleared, or execute() would go on reading the error page instead of reporting event 6.
  error_body_pending_ = false;
  rt.err_code = -3;
  set_state(kStFailed);
}

void TYQ_http_client_v3::ws_step() {
  // While the line is down nothing is sent; the reconnect callback decides what follows.
  if (!Socket->connected()) return;
  if (tick_msec() - rt.at_last_ws_popo > kWsPingMsec) {
    char text[48];
    snprintf(text, sizeof text, "{\"now\":%lld}", static_cast<long long>(now_msec()));
    ws_send_frame(ws_op_ping, reinterpret_cast<const uint8_t*>(text), static_cast<int64_t>(strlen(text)));
    rt.at_last_ws_popo = tick_msec();
  }
  guarded_call("TYQ_http_client_v3.on_ws_idle", [&] { on_ws_idle(); });
}

// Does one step and is meant to be called repeatedly. The socket runs first, so the state code
// below sees what has just arrived. Final states first report and then call SetActive(false),
// because that resets the Response the callbacks read.
void TYQ_http_client_v3::execute() {
  if (!Active()) return;
  if (is_AbortFlag.load(std::memory_order_acquire)) {
    error_body_pending_ = false;
    set_state(kStFailed);
  }
  if (Socket) Socket->execute();
  timer->Execute();
  // The steps of these states use Request without a test, so a missing one ends the run here.
  if (!Request && State() >= 0 && State() <= 4) {
    set_state(kStFailed);
  }
  switch (State()) {
    case kStConnect:
      connect_step();
      // connect_step may have failed for want of a TLS handler, and that result must stand.
      if (State() != kStFailed) set_state(kStWaitConnected);
      break;
    case kStWaitConnected:
      wait_connected_step();
      break;
    case kStSendBody:
      send_body_step();
      break;
    case kStReadAnswer:
      try {
        read_answer_step();
      } catch (...) {
        set_state(kStFailed);
      }
      break;
    case kStFinished:
      do_event(5, ByteString());
      SetActive(false);
      break;
    case kStFailed:
      if (error_body_pending_ && Request && Response && Socket) {
        try {
          read_answer_step();
        } catch (...) {
          error_body_pending_ = false;
        }
        // Leaves while the page is still coming, or once it is complete and the state is
        // kStFinished. Otherwise reading failed and the failure is reported below.
        if (error_body_pending_ || State() != kStFailed) break;
      }
      do_event(6, ByteString());
      SetActive(false);
      break;
    case kStDelayed:
      if (delay_run.enabled) {
        if (tick_msec() >= delay_run.at_delay_run) {
          set_state(delay_run.next_step_state);
          delay_run.enabled = false;
        }
      } else {
        set_state(kStStopped);
      }
      break;
    case kStWsClosing:
      if (ws_peer_closed_) {
        // Cleared before the hook is asked, so it is asked once for each close by the peer.
        ws_peer_closed_ = false;
        bool kept = false;
        guarded_call("TYQ_http_client_v3.on_ws_peer_close", [&] { kept = on_ws_peer_close(); });
        // The hook keeps the client alive only if it returns true and has also moved the state on;
        // otherwise the close is completed.
        if (kept && State() != kStWsClosing) break;
      }
      do_event(14, ByteString());
      guarded_call("TYQ_http_client_v3.on_ws_close", [&] { on_ws_close(); });
      call_ws_event(14, ByteString(), nullptr, 0);
      SetActive(false);
      break;
    case kStWsOpen:
      ws_step();
      break;
    case kStStopped:
      rt.err_code = -1;
      SetActive(false);
      break;
    default:
      break;
  }
}

// Gives the sink the times at which execute() next has something to do; passing now means no wait.
// It must match the conditions in the steps: a time named too late delays a step, one too early
// makes the owner spin.
void TYQ_http_client_v3::Idle_Prepare(TIdle_Sink to) {
  if (!Active()) return;
  if (Socket) Socket->Idle_Prepare(to);
  const int64_t now = tick_msec();
  switch (State()) {
    case kStWaitConnected:
      if (Socket && Socket->connected()) {
        to.IdleUntil(now);  // the head goes out at the next step
      } else if (Request) {
        // The steps test with "greater than", so a limit passes one millisecond after it is
        // reached; waking without the 1 would find nothing to do. The delayed state tests with
        // ">=" and needs no such addition.
        to.IdleUntil(std::min(Request->timer.at_start + kAttemptMsec + 1,
                              Request->timer.at_create + static_cast<int64_t>(FTimeOut) * 1000 + 1));
      }
      break;
    case kStSendBody:
      // With the queue full a step could send nothing, so the state itself asks only to be woken
      // for the stall limit.
      if (Socket && Socket->DataIn_Send_Buffer_Size() > kSendQueueMax && Request) {
        to.IdleUntil(Request->timer.at_last_sent_postData + kUploadStallMsec + 1);
      } else {
        to.IdleUntil(now);
      }
      break;
    case kStFailed:
      if (!error_body_pending_) {
        to.IdleUntil(now);
        break;
      }
      [[fallthrough]];
    case kStReadAnswer:
      if (Socket && (Socket->DataIn_Recv_Buffer_Size() > 0 || !Socket->connected() || body_looks_left_ > 0)) {
        to.IdleUntil(now);
      } else if (Request) {
        to.IdleUntil(Request->timer.at_last_got_resp_data +
                     std::min<int64_t>(static_cast<int64_t>(FTimeOut) * 1000, kReceiveCapMsec) + 1);
      }
      break;
    case kStDelayed:
      to.IdleUntil(delay_run.enabled ? delay_run.at_delay_run : now);
      break;
    case kStWsOpen:
      to.IdleUntil(rt.at_last_ws_popo + kWsPingMsec + 1);
      break;
    default:
      to.IdleUntil(now);
      break;
  }
  // Timer tasks run inside execute() too, so their due time counts in each state.
  to.IdleUntil(timer->Next_Due_Msec());
}

// ---- WebSocket frames ----

int32_t TYQ_http_client_v3::ws_send_frame(uint8_t opcode, const uint8_t* data, int64_t len) {
  // Returns the bytes of the whole frame, head included, or 0 if it was not sent: a 5-byte text
  // gives 2 + 4 + 5 = 11. The 14 is the longest head (2 bytes, 8 of length, 4 of mask), which
  // keeps the total within int32_t.
  if (!Active() || !Socket || len < 0 || len > std::numeric_limits<int32_t>::max() - 14) return 0;
  TYQ_WS_Data_Frame f;
  ws_frame_init_send(f);  // masked with a fresh key, as every client frame must be
  f.opcode = opcode;
  f.len = len;
  const int32_t head_len = ws_frame_head(f);
  // The frame is laid out (the payload masked on the way, the caller's bytes untouched) in
  // a buffer each sending thread keeps: a message's worth of fresh heap per send made the
  // allocator hand memory back to the system after every large echo.
  thread_local std::vector<uint8_t> wire;
  const size_t total = static_cast<size_t>(head_len) + static_cast<size_t>(len);
  // Grows but does not shrink here, so the vector may be longer than this frame; the code below
  // relies on total, not on its size.
  if (wire.size() < total) wire.resize(total);
  std::memcpy(wire.data(), f.head, static_cast<size_t>(head_len));
  if (len > 0) ws_mask_copy(wire.data() + head_len, data, static_cast<size_t>(len), f.mask_key);
  int32_t sent = 0;
  // A send that takes nothing is tried again at once, up to 20 times, unless the connection has
  // gone.
  for (int i = 0; i < 20; ++i) {
    if (!Active() || !Socket->connected()) break;
    const int32_t n = Socket->Send_Data(wire.data(), static_cast<int32_t>(total));
    if (n > 0) {
      sent = n;
      break;
    }
  }
  // Swapping with an empty vector gives the memory back, which clear() would not, so one huge
  // message does not stay allocated for the life of the thread.
  if (wire.size() > kWsKeptSendBuffer) std::vector<uint8_t>().swap(wire);
  return sent;
}

int32_t TYQ_http_client_v3::ws_sendString(std::string_view text) {
  if (text.empty() || !Active()) return 0;
  return ws_send_frame(ws_op_text, reinterpret_cast<const uint8_t*>(text.data()), static_cast<int64_t>(text.size()));
}

int32_t TYQ_http_client_v3::ws_sendData(const uint8_t* data, int32_t len) {
  if (data == nullptr || len < 1 || !Active()) return 0;
  return ws_send_frame(ws_op_binary, data, len);
}

// The data pointer is meant for the duration of the call: it refers to the frame or message being
// dispatched, which is reused or freed afterwards.
void TYQ_http_client_v3::call_ws_event(int32_t ev, const ByteString& text, uint8_t* data, int32_t len) {
  if (!Request || !Request->func_ws_conn_event) return;
  TYQ_HTTP_Cli_Request* rq = Request.get();
  guarded_call("TYQ_http_client_v3.ws_event", [&] { rq->func_ws_conn_event(rq, ev, text, data, len); });
}

// Decodes frames until the buffer holds no complete one. An incomplete frame waits for the next
// call. The state is tested before each frame because a close frame or a callback may have ended
// the connection meanwhile.
bool TYQ_http_client_v3::ws_read_frames(Tfifo_Mem_stream& buf) {
  for (;;) {
    if (State() != kStWsOpen) return true;
    int64_t used = 0;
    {
      auto h = buf.Hold();
      const int32_t avail = buf.DataLength();
      if (avail <= 0) return true;
      used = ws_frame_decode(ws_in_, h.DataPointer(0), avail);
      if (used > 0) buf.Delete(static_cast<int32_t>(used));
    }
    if (used == 0) return true;
    if (used < 0 || ws_in_.masked) {
      // Out of step with the peer, or a masked frame, which no server sends: nothing after
      // it can be read.
      ws_peer_closed_ = true;
      set_state(kStWsClosing);
      return true;
    }
    const uint8_t op = ws_in_.opcode;
    if (op >= 8) {  // control frames may come between the fragments of a message
      ws_dispatch(op, ws_in_.data, ws_in_.len);
      continue;
    }
    if (op == ws_op_continuation) {
      if (ws_frag_opcode_ == 0) continue;  // no message to continue
      // Limits what a peer can make the client collect through continuation frames; going over it
      // closes the connection.
      if (static_cast<int64_t>(ws_frag_.size()) + ws_in_.len > kMaxWsMessage) {
        ws_peer_closed_ = true;
        set_state(kStWsClosing);
        return true;
      }
      ws_frag_.insert(ws_frag_.end(), ws_in_.data, ws_in_.data + ws_in_.len);
      if (ws_in_.fin) {
        // Opcode and bytes are taken out of the members before the dispatch, so the callback runs
        // with the next message's state already clean. A text frame "Hel" without fin and a
        // continuation "lo" with fin arrive as one text "Hello".
        const uint8_t whole = ws_frag_opcode_;
        ws_frag_opcode_ = 0;
        std::vector<uint8_t> msg;
        msg.swap(ws_frag_);
        ws_dispatch(whole, msg.data(), static_cast<int64_t>(msg.size()));
      }
      continue;
    }
    if (!ws_in_.fin) {
      // Remembers the type, since continuation frames do not carry it. An unfinished earlier
      // message is replaced.
      ws_frag_opcode_ = op;
      ws_frag_.assign(ws_in_.data, ws_in_.data + ws_in_.len);
      continue;
    }
    ws_dispatch(op, ws_in_.data, ws_in_.len);
  }
}

// Text arrives as event 16 and binary data as event 17. A close frame only changes the state, and
// the next execute() completes the closing.
void TYQ_http_client_v3::ws_dispatch(uint8_t opcode, uint8_t* data, int64_t len) {
  switch (opcode) {
    case ws_op_text:
      call_ws_event(16, ByteString(std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(len))),
                    nullptr, 0);
      break;
    case ws_op_binary:
      call_ws_event(17, ByteString(), data, static_cast<int32_t>(len));
      break;
    case ws_op_close:
      ws_peer_closed_ = true;
      set_state(kStWsClosing);
      break;
    case ws_op_ping:
      // A pong has to carry the same payload as the ping it answers.
      ws_send_frame(ws_op_pong, data, len);
      break;
    default:
      break;
  }
}

// Empty once the request has been closed, as SetActive(false) resets the response; call it from
// the finish callback at the latest.
ByteString TYQ_http_client_v3::get_Response_asString() {
  return Response ? Response->Content_asString() : ByteString();
}

// ---- class functions ----

ByteString TYQ_http_client_v3::run_blocking(std::unique_ptr<TYQ_HTTP_Cli_Request> requ, bool head_only) {
  // The client lives on this stack frame, so the connection ends with the call. The result is an
  // empty string for a failure, which looks the same as an empty body.
  TYQ_http_client_v3 c;
  c.set_read_wait_msec(0);  // this loop waits on what the client names
  c.Http_cmd(std::move(requ));
  c.SetActive(true);
  TIdle_Wait w;
  // A redirect goes back to kStConnect and so stays inside this range.
  while (c.State() >= kStConnect && c.State() <= kStReadAnswer) {
    w.Reset();
    c.execute();
    // Leaves before another execute(), which would run the final state and reset the Response that
    // is read below.
    if (c.State() < kStConnect || c.State() > kStReadAnswer) break;
    c.Idle_Prepare(w);
    w.Wait();
  }
  if (c.State() != kStFinished || !c.Response) return ByteString();
  if (head_only) return ByteString(c.Response->http_cmd_str().str() + c.Response->raw_headers().str());
  return c.Response->Content_asString();
}

ByteString TYQ_http_client_v3::HttpGet(std::string_view url, std::string_view headers) {
  return run_blocking(TYQ_HTTP_Cli_Request::CreateFromUrlGet(url, headers), false);
}

ByteString TYQ_http_client_v3::HttpPost(std::string_view url, std::string_view postData, std::string_view headers) {
  return run_blocking(TYQ_HTTP_Cli_Request::CreateFromUrlPost(url, postData, headers), false);
}

ByteString TYQ_http_client_v3::HttpPost(std::string_view url, std::unique_ptr<TStream> stream,
                                        std::string_view headers) {
  // Built as a GET and then changed, since the body comes from a stream that the request takes
  // over.
  auto r = TYQ_HTTP_Cli_Request::CreateFromUrlGet(url, headers);
  r->set_method("post");
  r->set_post_Stream(std::move(stream));
  return run_blocking(std::move(r), false);
}

ByteString TYQ_http_client_v3::HttpPostFile(std::string_view url, const ByteString& local_fname,
                                            std::string_view headers) {
  std::unique_ptr<TShareFile> f;
  try {
    f = TShareFile::OpenRead(local_fname);
  } catch (...) {
    return ByteString();  // posted only when the file can be read
  }
  if (!f) return ByteString();
  auto r = TYQ_HTTP_Cli_Request::CreateFromUrlGet(url, headers);
  r->set_method("post");
  // A stream the request does not accept ends the call before a connection is made.
  if (!r->set_post_Stream(std::move(f))) return ByteString();
  return run_blocking(std::move(r), false);
}

// Returns the status line and raw headers, as a HEAD answer has no body to return.
ByteString TYQ_http_client_v3::httpHead(std::string_view url, std::string_view headers) {
  return run_blocking(TYQ_HTTP_Cli_Request::CreateFromUrlHead(url, headers), true);
}

}  // namespace qelt

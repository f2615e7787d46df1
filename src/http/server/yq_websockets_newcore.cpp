#include "http/server/yq_websockets_newcore.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "foundation/json/ex_funcs_json.h"
#include "foundation/system/ex_funcs_file.h"
#include "foundation/system/ex_funcs_time.h"
#include "foundation/system/posix_io.h"
#include "foundation/text/ex_funcs_num.h"
#include "foundation/text/ex_funcs_param.h"
#include "foundation/text/ex_funcs_text.h"
#include "foundation/text/yq_encoder_utf8.h"
#include "foundation/threads/guarded_call.h"
#include "http/server/yq_http_svr_proxy.h"

namespace qelt {

namespace {

// Free what the sender would have freed, for sources that are not sent.
void core_free_sources(const std::vector<TYQ_Data_source_base*>& list) {
  for (TYQ_Data_source_base* ds : list) {
    if (ds && ds->isFreeMe()) guarded_call("TYQ_WS_http_Response.free_source", [&] { delete ds; });
  }
}

ByteString core_lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(fold_byte(static_cast<unsigned char>(ch)));
  return ByteString(out);
}

}  // namespace

// ============================== response ==============================

TYQ_WS_Conn* TYQ_WS_http_Response::ws_conn() const { return dynamic_cast<TYQ_WS_Conn*>(fconn); }

void TYQ_WS_http_Response::Close() {
  TYQ_WS_Conn* c = ws_conn();
  if (!c) return;
  c->SetState(TYQ_WS_Conn::kAnswered);
  c->SendData(nullptr, 0, true);
}

void TYQ_WS_http_Response::StartAsyncResponse(std::shared_ptr<TYQ_Async_Response> HTTP_AS) {
  TYQ_WS_Conn* c = ws_conn();
  if (!c) return;
  if (HTTP_AS) {
    // The producer's result brings the connection back at once instead of at its next
    // timer second.
    std::weak_ptr<TYQ_TCP_Socket_svr_conn> weak = c->weak_from_this();
    HTTP_AS->set_on_settled([weak] {
      if (auto p = weak.lock()) p->Wake();
    });
  }
  Thttp_Response::StartAsyncResponse(std::move(HTTP_AS));
  if (c->http.enabled) c->SetState(TYQ_WS_Conn::kDeferred);
}

void TYQ_WS_http_Response::SmartSendFile(const ByteString& fname, TYQ_HTTP_Range_REc* range) {
  TYQ_WS_Conn* c = ws_conn();
  if (!c) return;
  set_content_Type(TYQ_HTTP_Base::content_type_of_file(fname.view(), content_Type()));
  Content.clear();
  KeepAlive = false;
  const int64_t size = file_size(fname);
  const bool ranged = range && range->enabled;
  if (size > kCachedMax || ranged) {
    int64_t offset = 0;
    int64_t length = size;
    Content_length = size;
    bool unsatisfiable = false;
    if (ranged) {
      const TYQ_HTTP_Base::TSpan s = TYQ_HTTP_Base::range_span(*range, size);
      if (s.end < s.start) {
        unsatisfiable = true;
        set_responseCode(416);
        set_responseCodeText(TYQ_HTTP_Base::httpCode(416));
        Content_length = 0;
        SetHeaders("Content-Range", ByteString(std::string_view("bytes */")) + int_to_text_fast(size));
      } else {
        offset = s.start;
        length = s.end - s.start + 1;
        set_responseCode(206);
        set_responseCodeText(TYQ_HTTP_Base::httpCode(206));
        Content_length = length;
        SetHeaders("Content-Range", TYQ_HTTP_Base::range_text(s, size));
      }
    }
    SetHeaders("ETAG2", url_encode(TYQ_HTTP_Base::file_name_part(fname.view()).view()));
    SetHeaders("ETAG", md5_text(core_lower(fname.view()).view()));
    AutoResponse = false;
    // A 416 answer has no body; Content-Length 0 must not be taken from the send size.
    if (unsatisfiable) Content_length = -1;
    if (unsatisfiable) SetHeaders("Content-Length", "0");
    Send_header();
    if (unsatisfiable || length <= 0) {
      Close();
      return;
    }
    TYQ_Sendfile_Params p;
    p.offset = offset;
    p.want_Send_length = length;
    if (!c->yq_sendfile(fname, true, &p)) Close();
    return;
  }
  if (!answer_cached_file(fname, kNotModifiedSlackMsec, true)) Response404("file not found.");
}

void TYQ_WS_http_Response::SmartSendDS(const std::vector<TYQ_Data_source_base*>& DS_list, TYQ_HTTP_Range_REc* range) {
  TYQ_WS_Conn* c = ws_conn();
  if (!c) {
    core_free_sources(DS_list);
    return;
  }
  set_content_Type("application/octet-stream");
  Content.clear();
  KeepAlive = false;
  int64_t total = 0;
  for (TYQ_Data_source_base* ds : DS_list) total += ds ? std::max<int64_t>(0, ds->Size()) : 0;
  int64_t start = 0;
  int64_t length = total;
  bool unsatisfiable = false;
  if (range && range->enabled) {
    const TYQ_HTTP_Base::TSpan s = TYQ_HTTP_Base::range_span(*range, total);
    SetHeaders("Content-Range", TYQ_HTTP_Base::range_text(s, total));
    if (s.end < s.start) {
      unsatisfiable = true;
      length = 0;
    } else {
      start = s.start;
      length = s.end - s.start + 1;
      set_responseCode(206);
      set_responseCodeText(TYQ_HTTP_Base::httpCode(206));
    }
  }
  Content_length = length;
  if (length > 0) {
    AutoResponse = false;
    Send_header();
    if (!c->yq_sendFiles(DS_list, true, start, length)) {
      core_free_sources(DS_list);
      Close();
    }
    return;
  }
  core_free_sources(DS_list);
  if (unsatisfiable) {
    set_responseCode(416);
    set_responseCodeText(TYQ_HTTP_Base::httpCode(416));
  } else {
    set_responseCode(200);
    set_responseCodeText("OK");
  }
  Content_length = -1;
  SetHeaders("Content-Length", "0");
}

// ============================== connection ==============================

TYQ_WS_Conn::TYQ_WS_Conn() = default;

TYQ_WS_Conn::~TYQ_WS_Conn() {
  guarded_call("TYQ_WS_Conn.destroy", [&] { SetActive(false); });
  // The response may still be linked to a deferred answer another thread settles.
  http.Response.reset();
  http.Request.reset();
}

void TYQ_WS_Conn::Activate() {
  TYQ_TCP_Socket_svr_conn::Activate();
  {
    std::lock_guard<std::mutex> g(f_lock);
    http.IUpload_proxy.reset();
    Session_ID.clear();
  }
  relay_up_.reset();
  bulk_ = TBulkKinds{};
  http.enabled = false;
  protocol_type = 0;
  f_req_state.store(0);
  frames.reset();
  last_poll = 0;
  write_shut = false;
  loginOK.store(false);
}

void TYQ_WS_Conn::Deactivate() {
  TYQ_TCP_Socket_svr_conn::Deactivate();
  std::shared_ptr<IHttp_Uplink_Proxy> gone;
  {
    std::lock_guard<std::mutex> g(f_lock);
    gone = std::move(http.IUpload_proxy);
  }
  gone.reset();
  relay_up_.reset();
  bulk_ = TBulkKinds{};
  http.proxy_fetch_sum = 0;
  http.enabled = false;
  http.header.clear();
  // A body cut off mid-way leaves no spool file behind, and a deferred answer settled
  // later finds no response to write into.
  drop_body();
  if (http.Response) http.Response->Init();
  frames.reset();
}

void TYQ_WS_Conn::drop_body() {
  if (http.Request && (http.Request->Content.FH || !http.Request->Content.TMP_FileName.empty())) {
    http.Request->Init();
  }
}

void TYQ_WS_Conn::set_session_id(ByteString sid) {
  std::lock_guard<std::mutex> g(f_lock);
  Session_ID = std::move(sid);
}

ByteString TYQ_WS_Conn::session_id() const {
  std::lock_guard<std::mutex> g(f_lock);
  return Session_ID;
}

std::shared_ptr<IHttp_Uplink_Proxy> TYQ_WS_Conn::uplink() const {
  std::lock_guard<std::mutex> g(f_lock);
  return http.IUpload_proxy;
}

IHttp_Uplink_Proxy* TYQ_WS_Conn::relay_uplink() {
  if (!relay_up_) relay_up_ = uplink();
  return relay_up_.get();
}

const TYQ_WS_Conn::TBulkKinds& TYQ_WS_Conn::bulk_kinds(IHttp_Uplink_Proxy& up) {
  IHttp_Uplink_Proxy* src = up.Bulk_Source();
  if (src != bulk_.source) {
    // The object is the uplink or one it owns, alive while relay_up_ holds the uplink.
    bulk_.source = src;
    bulk_.connector = dynamic_cast<TYQ_Proxy_Connector_Base*>(src);
    bulk_.http = dynamic_cast<TYQ_Http_proxy_connector*>(src);
  }
  return bulk_;
}

int32_t TYQ_WS_Conn::Write_Frame(TYQ_WS_Data_Frame& F) {
  const int32_t st = state();
  if (st < 1 || st > 3) return 0;
  F.masked = 0;
  const int64_t n = ws_frame_encode(F, f_out_buf);
  if (n <= 0) return 0;
  Wake();
  return static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX));
}

int32_t TYQ_WS_Conn::ws_sendString(const ByteString& str) { return TWs_Svr_Conn_Ops<TYQ_WS_Conn>::send_text(*this, str); }

int32_t TYQ_WS_Conn::ws_sendData(const void* data, int32_t len) {
  return TWs_Svr_Conn_Ops<TYQ_WS_Conn>::send_binary(*this, data, len);
}


int32_t TYQ_WS_Conn::ws_sendPing(std::string_view data) {
  return TWs_Svr_Conn_Ops<TYQ_WS_Conn>::send_control(*this, ws_op_ping, data);
}
int32_t TYQ_WS_Conn::ws_sendPong(std::string_view data) {
  return TWs_Svr_Conn_Ops<TYQ_WS_Conn>::send_control(*this, ws_op_pong, data);
}

ByteString TYQ_WS_Conn::HeaderOf(std::string_view key) { return TWs_Svr_Rules::header_of(Raw_Header.view(), key); }

ByteString TYQ_WS_Conn::CookieOf(std::string_view key) { return TWs_Svr_Rules::cookie_of(Raw_Header.view(), key); }

void TYQ_WS_Conn::proxyHttpUplink(std::shared_ptr<IHttp_Uplink_Proxy> ProxyInter) {
  if (!ProxyInter) return;
  if (!http.enabled || State() != kDispatch) return;  // let go of it
  {
    std::lock_guard<std::mutex> g(f_lock);
    http.IUpload_proxy = std::move(ProxyInter);
  }
  last_poll = 1;
  relay_spliced = false;
  SetState(kRelaying);
  Wake();
}

void TYQ_WS_Conn::proxyLink(std::string_view url, std::string_view header, std::string_view postData) {
  proxyHttpUplink(
      TYQ_Http_proxy_connector::CreateHttpUplink(postData.empty() ? "get" : "post", url, postData, header));
}

void TYQ_WS_Conn::relay_step() {
  IHttp_Uplink_Proxy* up = relay_uplink();
  if (!up) return;
  guarded_call("IHttp_Uplink_Proxy.Idle_Quiet", [&] { up->Idle_Quiet(step_extras_quiet()); });
  relay_spliced = false;
  if (f_out_buf.DataLength() == 0 && !sending()) {
    if (TYQ_Http_proxy_connector* hc = bulk_kinds(*up).http) {
      // Far bytes straight from socket to socket while nothing is queued before them.
      int64_t moved = 0;
      guarded_call("TYQ_Http_proxy_connector.splice_to",
                   [&] { moved = hc->splice_to(SocketHandle(), kRelayRoundStop); });
      if (moved > 0) {
        http.proxy_fetch_sum += moved;
        note_sent(static_cast<int32_t>(moved));
        relay_spliced = true;
      }
    }
  }
  // A round that brought a small answer (a message of a conversation) most likely left
  // the far side drained: one more look now, instead of a whole step later, lets the
  // connection wait on both sockets as soon as it finds nothing.
  const int32_t queued = relay_round(*up);
  if (queued > 0 && queued < kRelayPiece && !relay_spliced) relay_round(*up);
}

int32_t TYQ_WS_Conn::relay_round(IHttp_Uplink_Proxy& up) {
  int32_t n = 0;
  guarded_call("IHttp_Uplink_Proxy.Poll", [&] { n = up.Poll(); });
  last_poll = n;
  if (n < 0) {
    SendData(nullptr, 0, true);
    return 0;
  }
  if (n == 0) return 0;
  if (f_out_buf.DataLength() > kRelayPauseAbove) return 0;
  const int32_t piece = f_out_buf.DataLength() > kRelaySmallAbove ? kRelaySmallPiece : kRelayPiece;
  int32_t queued = 0;
  if (TYQ_Proxy_Connector_Base* conn = bulk_kinds(up).connector) {
    // An empty output would take every byte the connector holds below the round's stop
    // level, piece by piece: take them with their buffer instead.
    const int32_t st = state();
    Tfifo_Mem_stream::Held out = f_out_buf.Hold();
    Tfifo_Mem_stream::Held in = conn->out_buf.Hold();
    const int32_t held = conn->out_buf.DataLength();
    if (st >= 1 && st <= 3 && f_out_buf.DataLength() == 0 && held > 0 && held < kRelayRoundStop) {
      f_out_buf.SwapContent(conn->out_buf);
      http.proxy_fetch_sum += held;
      queued = held;
    }
  }
  for (bool swapped = queued > 0; !swapped;) {
    int32_t got = 0;
    {
      // Straight into the output's free room: a bulk relay copies each byte once less.
      Tfifo_Mem_stream::Held out = f_out_buf.Hold();
      uint8_t* room = out.WriteSpace(piece);
      if (room == nullptr) break;
      guarded_call("IHttp_Uplink_Proxy.Read_Data", [&] { got = up.Read_Data(http.proxy_fetch_sum, room, piece); });
      got = std::clamp(got, 0, piece);
      out.Commit(got);
    }
    if (got == 0) break;
    http.proxy_fetch_sum += got;
    queued += got;
    if (f_out_buf.DataLength() >= kRelayRoundStop) break;
  }
  if (queued > 0) FlushData();
  return queued;
}

void TYQ_WS_Conn::deferred_step() {
  THttp_Request* rq = http.Request.get();
  TYQ_WS_http_Response* rs = http.Response.get();
  if (!rs || !rs->async_resp || rs->HeaderHaveBeenSent) return;
  if (!rs->async_resp->docheck()) return;
  rs->Send_header();
  if (rq) drop_body();
}

// A peer that sent one request without a body and nothing after it has nothing more to
// send: the close goes at once, and sends the end of the stream as the shutdown would, since
// nothing is left unread. Any other peer may still be sending (a body the hook did not wait
// for, pipelined requests): bytes that reached a closed socket would reset the connection,
// and the peer could lose the answer it has not read yet. So the write side is shut and the
// connection lingers, reading, until the peer ends too (or a minute passes).
// Nothing unread: the socket holds nothing (a look at it), or the request said it is the
// client's last and has no body, so nothing follows it.
void TYQ_WS_Conn::linger_after_answer() {
  if (write_shut) return;
  write_shut = true;
  const bool said_last = http.Request && http.Request->LastOnConnection;
  if (close_at_answer && f_in_buf.DataLength() == 0 && (said_last || !InputPending())) {
    CloseNow();
    return;
  }
  ShutdownWrite();
  DelayToClose(kBodyIdleMsec);
}

void TYQ_WS_Conn::onWrite() {
  TYQ_TCP_Socket_svr_conn::onWrite();
  const int32_t st = State();
  if (loginOK.load()) {
    // Only an open WebSocket pings: a relaying connection (stepped at every message) does
    // not read the clock for it.
    const int64_t now = st == kWsOpen ? now_msec() : 0;
    if (st == kWsOpen && abs_diff(now, at_last_popo) > kPingMsec) {
      at_last_popo = now;
      ws_sendPing(json_make({"now", now}).view());
    }
  } else if (tick_msec() - time.at_connected > kIdleMsec) {
    time.at_connected = tick_msec();
    DelayToClose(100);
  }
  if (st == kRelaying && http.enabled) relay_step();
  if (st == kDeferred && http.enabled) deferred_step();
  if (!http.enabled) return;
  // Connections whose head was taken no longer have the 10 s limit: bound them here.
  if (st == kBody && tick_msec() - last_body_byte > kBodyIdleMsec) {
    DelayToClose(0);
    return;
  }
  const bool answered =
      st == kAnswered || (st == kDeferred && http.Response && http.Response->HeaderHaveBeenSent);
  if (!answered || sending()) return;
  // An answer queued by this step goes out now rather than at the step's flush, so the
  // write side shuts in this step instead of one more.
  if (f_out_buf.DataLength() > 0) FlushData();
  if (f_out_buf.DataLength() == 0) linger_after_answer();
}

bool TYQ_WS_Conn::KeepStepping() {
  const int32_t st = State();
  if (st == kRelaying) return (last_poll > 0 || relay_spliced) && f_out_buf.DataLength() <= kRelayPauseAbove;
  // Settled after this step looked at it: its wake may have come before the step ended.
  if (st == kDeferred && http.Response && http.Response->async_resp && !http.Response->HeaderHaveBeenSent &&
      http.Response->async_resp->state() != TYQ_Async_Response::kWaiting) {
    return true;
  }
  if (!http.enabled || write_shut) return false;
  // The answer just drained: one more step shuts the write side.
  const bool answered =
      st == kAnswered || (st == kDeferred && http.Response && http.Response->HeaderHaveBeenSent);
  return answered && f_out_buf.DataLength() == 0 && !sending();
}

void TYQ_WS_Conn::IdlePrepare(TSvr_Idle_Wait& w) {
  const int32_t st = State();
  if (st == kRelaying && last_poll == 0) {
    IHttp_Uplink_Proxy* up = relay_uplink();
    bool named = false;
    if (up) guarded_call("IHttp_Uplink_Proxy.Idle_Prepare", [&] { named = up->Idle_Prepare(w); });
    if (!named) w.due = std::min(w.due, tick_msec() + kRelayBackoffMsec);
  } else if (st == kDeferred && http.Response && http.Response->async_resp && !http.Response->HeaderHaveBeenSent) {
    w.due = std::min(w.due, http.Response->async_resp->due_tick());
  } else if (st == kBody) {
    w.due = std::min(w.due, last_body_byte + kBodyIdleMsec + 1);
  }
}

// ============================== server ==============================

TYQ_WebSocket_Server::TYQ_WebSocket_Server() = default;

TYQ_WebSocket_Server::~TYQ_WebSocket_Server() {
  guarded_call("TYQ_WebSocket_Server.destroy", [&] { SetActive(false); });
}

ByteString TYQ_WebSocket_Server::spool_folder() { return TYQ_HTTP_Base::spool_folder(); }

int32_t TYQ_WebSocket_Server::Listen_port() const {
  std::lock_guard<std::recursive_mutex> g(svr_m_);
  return tcp_svr ? tcp_svr->Listen_port() : FListen_port.load();
}

ByteString TYQ_WebSocket_Server::Bind_host() const {
  std::lock_guard<std::mutex> g(bind_m_);
  return bind_host_;
}

void TYQ_WebSocket_Server::SetBind_host(const ByteString& h) {
  std::lock_guard<std::mutex> g(bind_m_);
  bind_host_ = h;
}

void TYQ_WebSocket_Server::SetOwnUserOnly(bool on) {
  own_user_only_.store(on);
  std::lock_guard<std::recursive_mutex> g(svr_m_);
  if (tcp_svr) tcp_svr->SetOwnUserOnly(on);
}

int64_t TYQ_WebSocket_Server::foreign_conns_closed() const {
  std::lock_guard<std::recursive_mutex> g(svr_m_);
  return tcp_svr ? tcp_svr->foreign_conns_closed() : 0;
}

void TYQ_WebSocket_Server::Activate() {
  auto s = std::make_unique<TYQ_TCP_SVR_New>();
  s->SetListen_port(FListen_port.load());
  s->SetBind_host(Bind_host());
  s->SetAcceptWithData(accept_with_data_.load());
  // The client speaks first: a connection needs a worker once its request comes.
  s->SetStartOnData(true);
  s->SetOwnUserOnly(own_user_only_.load());
  TYQ_TCP_SVR_New::TEvents ev;
  ev.onConnected = [this](TYQ_TCP_Socket_svr_conn* c) {
    if (auto* w = dynamic_cast<TYQ_WS_Conn*>(c)) DoConnected(w);
  };
  ev.onDisconnect = [this](TYQ_TCP_Socket_svr_conn* c) {
    if (auto* w = dynamic_cast<TYQ_WS_Conn*>(c)) DoDisconnected(w);
  };
  // Every read of every message comes here: without a class of the user's, each
  // connection is one of ours and needs no cast that looks.
  if (connClass) {
    ev.onRead = [this](TYQ_TCP_Socket_svr_conn* c) {
      if (auto* w = dynamic_cast<TYQ_WS_Conn*>(c)) DoDataRead(w);
    };
  } else {
    ev.onRead = [this](TYQ_TCP_Socket_svr_conn* c) { DoDataRead(static_cast<TYQ_WS_Conn*>(c)); };
  }
  s->SetEvents(std::move(ev));
  s->SetConnClass(connClass ? connClass : [] { return new TYQ_WS_Conn(); });
  s->SetMaxThreadCount(kWorkers);
  s->SetActive(true);
  if (!s->Active()) {
    s.reset();
    SetActive(false);
    return;
  }
  std::lock_guard<std::recursive_mutex> g(svr_m_);
  tcp_svr = std::move(s);
}

void TYQ_WebSocket_Server::Deactivate() {
  std::unique_ptr<TYQ_TCP_SVR_New> s;
  {
    std::lock_guard<std::recursive_mutex> g(svr_m_);
    s = std::move(tcp_svr);
  }
  // Outside the lock: its connections' last events may call back into this server.
  s.reset();
}

int32_t TYQ_WebSocket_Server::WS_Write_String(const ByteString& SessionID, const ByteString& Data) {
  return TWs_Svr_Conn_Ops<TYQ_WS_Conn>::write_by_session(*this, SessionID, Data);
}

TYQ_TCP_SVR_New::conn_ptr TYQ_WebSocket_Server::ForEachConn(const TForEach_Func& func, int64_t tag_int) {
  std::lock_guard<std::recursive_mutex> g(svr_m_);
  return tcp_svr ? tcp_svr->ForEachConn(func, tag_int) : nullptr;
}

int32_t TYQ_WebSocket_Server::conn_count() {
  std::lock_guard<std::recursive_mutex> g(svr_m_);
  return tcp_svr ? tcp_svr->connCount() : 0;
}

uint32_t TYQ_WebSocket_Server::recv_speed() {
  std::lock_guard<std::recursive_mutex> g(svr_m_);
  return tcp_svr ? tcp_svr->recv_speed() : 0;
}

uint32_t TYQ_WebSocket_Server::send_speed() {
  std::lock_guard<std::recursive_mutex> g(svr_m_);
  return tcp_svr ? tcp_svr->send_speed() : 0;
}

void TYQ_WebSocket_Server::closeAllConn() {
  std::lock_guard<std::recursive_mutex> g(svr_m_);
  if (tcp_svr) tcp_svr->clearAllConn();
}

void TYQ_WebSocket_Server::ProxyResponse(int32_t socketHandle, std::shared_ptr<IHttp_Uplink_Proxy> ProxyInter) {
  TYQ_TCP_SVR_New::conn_ptr c;
  {
    std::lock_guard<std::recursive_mutex> g(svr_m_);
    if (tcp_svr) c = tcp_svr->Conn_Of_Handle(socketHandle);
  }
  if (auto* w = dynamic_cast<TYQ_WS_Conn*>(c.get())) w->proxyHttpUplink(std::move(ProxyInter));
}

void TYQ_WebSocket_Server::DoConnected(TYQ_WS_Conn* c) {
  c->ws_svr = this;
  c->SetState(TYQ_WS_Conn::kWaitHead);
  c->loginOK.store(false);
  // From the accept: a connection's first step may wait for its first bytes.
  c->time.at_connected = c->accepted_at();
}

void TYQ_WebSocket_Server::DoDisconnected(TYQ_WS_Conn* c) {
  c->time.at_disconnect = tick_msec();
  TWs_Svr_Conn_Ops<TYQ_WS_Conn>::disconnected(*c, [&] {
    if (on_ws_conn_disconnected) on_ws_conn_disconnected(c);
    if (on_ws_conn_data_come) on_ws_conn_data_come(c, c->session_id(), "#disconnect");
  });
}

void TYQ_WebSocket_Server::DoDataRead(TYQ_WS_Conn* c) {
  TWs_Svr_Conn_Ops<TYQ_WS_Conn>::data_read(*this, *c, [&](int32_t st) {
    if (st == TYQ_WS_Conn::kDispatch) {
      dispatch(c);
    } else if (st == TYQ_WS_Conn::kRelaying) {
      IHttp_Uplink_Proxy* up = c->relay_uplink();
      Tfifo_Mem_stream& in = *c->in_buf();
      uint8_t buf[TYQ_WS_Conn::kRelayPiece];
      while (in.DataLength() > 0) {
        const int32_t n = in.Read_And_Remove(buf, TYQ_WS_Conn::kRelayPiece);
        if (n <= 0) break;
        if (up) guarded_call("IHttp_Uplink_Proxy.Write_Data", [&] { up->Write_Data(buf, n); });
      }
    }
  });
}

bool TYQ_WebSocket_Server::read_head(TYQ_WS_Conn* c) {
  const int32_t mode = SVR_Mode();
  return TWs_Svr_Conn_Ops<TYQ_WS_Conn>::read_head(
      *this, *c, mode == 1 || mode == 3, mode == 2 || mode == 3,
      {{"get ", "head", "del ", "OPTI", "DELE", "MOVE", "COPY"}, {"post", "put ", "PROP", "PATC"}},
      TYQ_WS_Conn::kMemoryBodyMax);
}

void TYQ_WebSocket_Server::handshake(TYQ_WS_Conn* c, const ByteString& head) {
  TWs_Svr_Conn_Ops<TYQ_WS_Conn>::answer_upgrade(*c, head, [&] {
    if (on_ws_conn_connected) on_ws_conn_connected(c);
    if (on_ws_conn_data_come) on_ws_conn_data_come(c, c->session_id(), "#connected");
  });
}

void TYQ_WebSocket_Server::prepare_http(TYQ_WS_Conn* c) {
  c->http.enabled = true;
  if (!c->http.Request) c->http.Request = std::make_unique<THttp_Request>();
  if (!c->http.Response) c->http.Response = std::make_unique<TYQ_WS_http_Response>();
  THttp_Request& rq = *c->http.Request;
  TYQ_WS_http_Response& rs = *c->http.Response;
  rq.Init();
  rs.Init();
  rq.set_Conn(c);
  rs.set_Conn(c);
  rs.AutoResponse = true;
  rs.HeaderHaveBeenSent = false;
  rs.KeepAlive = false;
  rs.set_responseCode(200);
  rs.set_responseCodeText("OK");
  rs.Request = &rq;
  c->write_shut = false;
  c->close_at_answer = false;
  c->last_body_byte = tick_msec();
}

void TYQ_WebSocket_Server::take_body(TYQ_WS_Conn* c, std::string_view first) {
  if (c->http.Request->Content.Mode < 0) return;
  if (!first.empty() || c->in_buf()->DataLength() > 0) c->last_body_byte = tick_msec();
  if (!TWs_Svr_Rules::take_body(*c->http.Request, *c->in_buf(), first)) return;
  c->SetState(TYQ_WS_Conn::kDispatch);
  dispatch(c);
}

void TYQ_WebSocket_Server::dispatch(TYQ_WS_Conn* c) {
  THttp_Request& rq = *c->http.Request;
  TYQ_WS_http_Response& rs = *c->http.Response;
  {
    // A hook may wait long (a device search, a blocking download): the connections that
    // come meanwhile go to other workers.
    TYQ_TCP_SVR_New::TBlockingCall blocking(c->hub());
    TWs_Svr_Rules::call_hook(on_http_exec, rq, rs);
  }
  if (rs.AutoResponse) {
    rs.Send_header();
    c->drop_body();
  }
  int32_t st = TYQ_WS_Conn::kDispatch;
  c->f_req_state.compare_exchange_strong(st, TYQ_WS_Conn::kAnswered);
  c->Wake();
}

void TYQ_WebSocket_Server::read_frames(TYQ_WS_Conn* c) {
  TWs_Svr_Conn_Ops<TYQ_WS_Conn>::read_frames(
      *c,
      [&](const ByteString& text) {
        if (on_ws_conn_data_come) on_ws_conn_data_come(c, c->session_id(), text);
      },
      [&](const uint8_t* data, int32_t len) {
        if (on_ws_conn_binary_data_come) on_ws_conn_binary_data_come(c, c->session_id(), data, len);
      });
}

}  // namespace qelt

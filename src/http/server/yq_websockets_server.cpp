// The older HTTP and WebSocket server on the pooled TCP server.
#include <sys/socket.h>

#include <algorithm>
#include <string>

#include "foundation/json/ex_funcs_json.h"
#include "foundation/system/ex_funcs_time.h"
#include "foundation/text/ex_funcs_num.h"
#include "foundation/text/ex_funcs_text.h"
#include "foundation/text/yq_encoder_utf8.h"
#include "foundation/threads/guarded_call.h"
#include "http/websocket/yq_websockets.h"

namespace qelt::yq_websockets {

// ============================== response ==============================

void TYQ_WS_Response::Close() {
  // A null fconn or a connection of another class makes the cast fail, and Close then does
  // nothing. The state goes to kAnswered before the send, so the compare-exchange at the end of
  // dispatch finds kDispatch gone, and onWrite may shut the sending side once the output is empty.
  auto* c = dynamic_cast<TYQ_WS_Conn*>(fconn);
  if (!c) return;
  c->SetState(TYQ_WS_Conn::kAnswered);
  c->SendData(nullptr, 0, true);
}

void TYQ_WS_Response::StartAsyncResponse(std::shared_ptr<TYQ_Async_Response> HTTP_AS) {
  // Nothing here would ever send a deferred answer: the hook's own answer goes out.
  (void)HTTP_AS;
}

// ============================== connection ==============================

TYQ_WS_Conn::TYQ_WS_Conn(int Socket) : TYQ_TCP_SVR_Conn(Socket) {}

// drop_body reads http.Request, so it runs before the resets. The Response goes before the Request
// because prepare_http left it a raw pointer to that object.
TYQ_WS_Conn::~TYQ_WS_Conn() {
  drop_body();
  http.Response.reset();
  http.Request.reset();
}

// Re-initialises the request only when its body has a file handle or a temporary file name. A body
// without either stays as it is until the next prepare_http or the destructor.
void TYQ_WS_Conn::drop_body() {
  if (http.Request && (http.Request->Content.FH || !http.Request->Content.TMP_FileName.empty())) {
    http.Request->Init();
  }
}

// Returns a copy made under the lock, so a caller never holds a reference that set_session_id
// could change on another thread.
ByteString TYQ_WS_Conn::session_id() const {
  std::lock_guard<std::mutex> g(f_lock);
  return Session_ID;
}

void TYQ_WS_Conn::set_session_id(ByteString sid) {
  std::lock_guard<std::mutex> g(f_lock);
  Session_ID = std::move(sid);
}

// Encodes one frame straight into the output buffer and returns the encoded size, or 0 when the
// connection is inactive or gone or the encoder fails. The mask is cleared because WebSocket
// forbids a server to mask its frames. A size above INT32_MAX is reported as INT32_MAX.
int32_t TYQ_WS_Conn::Write_Frame(TYQ_WS_Data_Frame& F) {
  if (!Active() || Connect_Status.load() == kConnGone) return 0;
  F.masked = 0;
  const int64_t n = ws_frame_encode(F, *out_buf());
  return n <= 0 ? 0 : static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX));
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

void TYQ_WS_Conn::onWrite() {
  TYQ_TCP_SVR_Conn::onWrite();
  const int32_t st = State();
  if (loginOK.load()) {
    const int64_t now = now_msec();
    // abs_diff counts a clock moved backwards as elapsed time too, so a clock change cannot
    // silence the pings for long. The stamp is set before the send, so a ping that fails is not
    // repeated on each pass.
    if (abs_diff(now, at_last_popo) > kPingMsec && st == kWsOpen) {
      at_last_popo = now;
      ws_sendPing(json_make({"now", now}).view());
    }
  } else if (tick_msec() - idle_from > kIdleMsec) {
    // idle_from starts in DoConnected. Stamping it again here keeps the following passes from
    // asking for the same close over and over.
    idle_from = tick_msec();
    DelayToClose(100);
  }
  // Only connections that went through prepare_http continue; the rest of this method ends an HTTP
  // exchange.
  if (!http.enabled) return;
  // Connections whose head was taken no longer have the 10 s limit: bound them here.
  if (st == kBody && tick_msec() - last_body_byte > kBodyIdleMsec) {
    // last_body_byte moves whenever body bytes arrive, so the limit measures silence and not the
    // length of the upload: a slow but steady body is not cut off.
    DelayToClose(0);
    return;
  }
  // Waits until neither a file nor buffered bytes remain to be sent, since a shutdown now would
  // cut the answer short. write_shut lets the steps below run once per connection.
  if (st != kAnswered || write_shut || Sendfile_Enabled() || out_buf()->DataLength() > 0) return;
  // The answer is out: the peer sees the end, and its close (or the limit) ends this.
  write_shut = true;
  const int32_t h = SocketHandle();
  // Only the sending direction is ended. A full close while input is still unread can make TCP
  // reset the connection, and the peer could then lose the end of the answer.
  if (h >= 0) ::shutdown(h, SHUT_WR);
  DelayToClose(static_cast<int32_t>(kBodyIdleMsec));
}

// ============================== server ==============================

TYQ_WebSocket_Server::~TYQ_WebSocket_Server() {
  // The handlers set in Activate capture this, so the inner server has to stop while this object's
  // members still exist.
  guarded_call("yq_websockets::TYQ_WebSocket_Server.destroy", [&] { SetActive(false); });
}

// The inner server is built and started in a local pointer and published under svr_m_ only once it
// is active. Until then ForEachConn returns null and conn_count 0.
void TYQ_WebSocket_Server::Activate() {
  auto s = std::make_unique<TYQ_TCP_SVR_Base>();
  s->Bind_IP = Bind_IP;
  s->Add_Listen_port(FListen_port.load());
  s->Events.onConnect = [this](TYQ_TCP_SVR_Conn* c) {
    if (auto* w = dynamic_cast<TYQ_WS_Conn*>(c)) DoConnected(w);
  };
  s->Events.onDisconnect = [this](TYQ_TCP_SVR_Conn* c) {
    if (auto* w = dynamic_cast<TYQ_WS_Conn*>(c)) DoDisconnected(w);
  };
  s->Events.onRead = [this](TYQ_TCP_SVR_Conn* c) {
    if (auto* w = dynamic_cast<TYQ_WS_Conn*>(c)) DoDataRead(w);
  };
  // Every connection is made as TYQ_WS_Conn, which is what the casts in the handlers above expect.
  // The handlers and this factory are set before SetActive(true), because connections can arrive
  // from then on.
  s->ConnClass = [](int socket) -> TYQ_TCP_SVR_Conn* { return new TYQ_WS_Conn(socket); };
  s->Set_Thread_pool(kPoolThreads, kConnPerThread);
  s->SetLowDelayMode(false);
  s->SetActive(true);
  if (!s->Active()) {
    // The start failed: the unused server is freed, this object is switched off again, and tcp_svr
    // is left untouched.
    s.reset();
    SetActive(false);
    return;
  }
  std::lock_guard<std::recursive_mutex> g(svr_m_);
  tcp_svr = std::move(s);
}

void TYQ_WebSocket_Server::Deactivate() {
  std::unique_ptr<TYQ_TCP_SVR_Base> s;
  {
    std::lock_guard<std::recursive_mutex> g(svr_m_);
    // The move leaves tcp_svr null, so walks and counts made while the old server is being torn
    // down find no server instead of a dying one.
    s = std::move(tcp_svr);
  }
  // Outside the lock: its connections' last events may call back into this server.
  s.reset();
}

int32_t TYQ_WebSocket_Server::WS_Write_String(const ByteString& SessionID, const ByteString& Data) {
  return TWs_Svr_Conn_Ops<TYQ_WS_Conn>::write_by_session(*this, SessionID, Data);
}

TYQ_TCP_SVR_Conn* TYQ_WebSocket_Server::ForEachConn(const TYQ_TCP_SVR_listener_base::TConnWalk& func,
                                                     int64_t tag_int) {
  // func runs with svr_m_ held. The mutex is recursive, so func may call conn_count on the same
  // thread, but a slow func holds up Deactivate on another.
  std::lock_guard<std::recursive_mutex> g(svr_m_);
  return tcp_svr ? tcp_svr->ForEachConn(func, tag_int) : nullptr;
}

int32_t TYQ_WebSocket_Server::conn_count() {
  std::lock_guard<std::recursive_mutex> g(svr_m_);
  return tcp_svr ? tcp_svr->Conn_Count() : 0;
}

void TYQ_WebSocket_Server::DoConnected(TYQ_WS_Conn* c) {
  c->SetState(TYQ_WS_Conn::kWaitHead);
  c->loginOK.store(false);
  c->idle_from = tick_msec();
}

// Both handlers are optional. The data handler gets "#disconnect" as its text, as it gets
// "#connected" in handshake, so a caller that sets only that handler still sees a session begin
// and end.
void TYQ_WebSocket_Server::DoDisconnected(TYQ_WS_Conn* c) {
  TWs_Svr_Conn_Ops<TYQ_WS_Conn>::disconnected(*c, [&] {
    if (on_cli_disconnected) on_cli_disconnected(c);
    if (on_cli_data_come) on_cli_data_come(c, c->session_id(), "#disconnect");
  });
}

void TYQ_WebSocket_Server::DoDataRead(TYQ_WS_Conn* c) {
  TWs_Svr_Conn_Ops<TYQ_WS_Conn>::data_read(*this, *c, [](int32_t) {});
}

bool TYQ_WebSocket_Server::read_head(TYQ_WS_Conn* c) {
  return TWs_Svr_Conn_Ops<TYQ_WS_Conn>::read_head(*this, *c, true, true, {{"get ", "head", "del "}, {"post", "put "}},
                                                   TYQ_WS_Conn::kMemoryBodyMax);
}

void TYQ_WebSocket_Server::handshake(TYQ_WS_Conn* c, const ByteString& head) {
  TWs_Svr_Conn_Ops<TYQ_WS_Conn>::answer_upgrade(*c, head, [&] {
    if (on_cli_connected) on_cli_connected(c);
    if (on_cli_data_come) on_cli_data_come(c, c->session_id(), "#connected");
  });
}

void TYQ_WebSocket_Server::prepare_http(TYQ_WS_Conn* c) {
  c->http.enabled = true;
  if (!c->http.Request) c->http.Request = std::make_unique<THttp_Request>();
  if (!c->http.Response) c->http.Response = std::make_unique<TYQ_WS_Response>();
  THttp_Request& rq = *c->http.Request;
  TYQ_WS_Response& rs = *c->http.Response;
  // Init comes before the connection, KeepAlive and Request fields are set, because the objects
  // may be left from an earlier request and Init would wipe what was set before it.
  rq.Init();
  rs.Init();
  rq.set_Conn(c);
  rs.set_Conn(c);
  // One answer per connection: onWrite shuts the sending side after it.
  rs.KeepAlive = false;
  rs.Request = &rq;
  c->last_body_byte = tick_msec();
}

void TYQ_WebSocket_Server::take_body(TYQ_WS_Conn* c, std::string_view first) {
  // Stamped before the body is taken, because the call below works on in_buf and the test needs to
  // see what had arrived. A pass without new bytes leaves the stamp alone, so the idle limit in
  // onWrite keeps running.
  if (!first.empty() || c->in_buf()->DataLength() > 0) c->last_body_byte = tick_msec();
  if (!TWs_Svr_Rules::take_body(*c->http.Request, *c->in_buf(), first)) return;
  // The body is complete. The state must be kDispatch before the hook runs, since the
  // compare-exchange in dispatch starts from that value.
  c->SetState(TYQ_WS_Conn::kDispatch);
  dispatch(c);
}

void TYQ_WebSocket_Server::dispatch(TYQ_WS_Conn* c) {
  TYQ_WS_Response& rs = *c->http.Response;
  TWs_Svr_Rules::call_hook(on_http_exec, *c->http.Request, rs);
  if (rs.AutoResponse) rs.Send_header();
  // The body's file is dropped only after the hook and the automatic answer, which may still need
  // the request.
  c->drop_body();
  int32_t st = TYQ_WS_Conn::kDispatch;
  // Moves on only from kDispatch. If the hook called Close, or the state changed in another way
  // meanwhile, that newer state stands.
  c->f_req_state.compare_exchange_strong(st, TYQ_WS_Conn::kAnswered);
}

// A message whose handler is not set is dropped. The session id is read anew for each message, so
// a change made by set_session_id shows from the next one.
void TYQ_WebSocket_Server::read_frames(TYQ_WS_Conn* c) {
  TWs_Svr_Conn_Ops<TYQ_WS_Conn>::read_frames(
      *c,
      [&](const ByteString& text) {
        if (on_cli_data_come) on_cli_data_come(c, c->session_id(), text);
      },
      [&](const uint8_t* data, int32_t len) {
        if (on_cli_binary_data_come) on_cli_binary_data_come(c, c->session_id(), data, len);
      });
}

}  // namespace qelt::yq_websockets

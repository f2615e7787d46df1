// The polled WebSocket client.
#include "http/websocket/yq_websockets.h"

#include <poll.h>

#include <algorithm>
#include <string>

#include "foundation/digest/yq_encoder_base64.h"
#include "foundation/digest/yq_encoder_sha1_ex.h"
#include "foundation/system/ex_funcs_time.h"
#include "foundation/text/ex_funcs_num.h"
#include "foundation/text/yq_encoder_utf8.h"
#include "foundation/threads/guarded_call.h"
#include "http/client/yq_http_cli_rules.h"
#include "http/client/yq_http_cli_v3.h"

namespace qelt {

namespace {

constexpr std::string_view kWsAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// The lines of text that are whole "name: value" lines (a name without blanks or
// controls, no NUL anywhere), joined by "\r\n": an empty line or a stray break in text a
// page gave would end the head early and start a request of its own.
std::string ws_header_lines(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = hcli_trim(line);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    bool ok = line.find('\0') == std::string_view::npos && line.find('\r') == std::string_view::npos;
    for (char c : line.substr(0, colon)) ok = ok && static_cast<unsigned char>(c) > 32 && c != 127;
    if (!ok) continue;
    if (!out.empty()) out += "\r\n";
    out += line;
  }
  return out;
}

}  // namespace

TYQ_WebSocket_cli::TYQ_WebSocket_cli() = default;

TYQ_WebSocket_cli::~TYQ_WebSocket_cli() { SetActive(false); }

std::shared_ptr<ISocket_SSL> TYQ_WebSocket_cli::create_ssl_handler() { return nullptr; }

void TYQ_WebSocket_cli::fire(const TWs_Cli_Notify_event& ev, const char* where) {
  if (ev) guarded_call(where, [&] { ev(this); });
}

void TYQ_WebSocket_cli::Activate() {
  std::string url(hcli_trim(FURL.str()));
  for (char& c : url) c = hcli_fold(c);
  is_https_mode = url.starts_with("https://") || url.starts_with("wss://");
  std::string host;
  if (url.starts_with("http://") || url.starts_with("https://") || url.starts_with("ws://") ||
      url.starts_with("wss://")) {
    // Cut by the HTTP clients' own splitter, so a check of the URL's origin made with it
    // names the host this connection dials.
    const TYQ_Url_Parts u = http_url_split(url);
    const std::string_view target = u.target.str();
    fshort_url = ByteString(target.starts_with("/") ? std::string(target) : "/" + std::string(target));
    if (u.has_userinfo) {
      const std::string auth = "Authorization: Basic " + std::string(base64_encode(u.userinfo.str()).str());
      fCustomHeaders = ByteString(fCustomHeaders.size() > 2 ? std::string(fCustomHeaders.str()) + "\r\n" + auth : auth);
    }
    // No port in the URL: the scheme's own.
    if (!u.host.empty()) host = u.host.str() + ":" + std::to_string(u.port > 0 ? u.port : (is_https_mode ? 443 : 80));
  }
  server_host_ = ByteString(host);
  had_active_ = true;
  state_ = kConnecting;
  f_ws_connect_ok = false;
  pending_reconnect_msec_ = 0;
  pending_close_ = false;
  std::shared_ptr<ISocket_SSL> ssl;
  if (is_https_mode) guarded_call("TYQ_WebSocket_cli.create_ssl_handler", [&] { ssl = create_ssl_handler(); });
  if (host.empty() || (is_https_mode && !ssl)) {
    // Nowhere to go, or a TLS address without TLS: nothing goes out in clear.
    state_ = kIdle;
    return;
  }
  tcp = std::make_unique<TYQ_super_tcp_socket>();
  tcp->set_Auto_Reconnect(true);
  tcp->set_read_wait_msec(0);
  tcp->events.onData_Event = [this](TObject*, Tfifo_Mem_stream& buf) { return on_data(buf); };
  tcp->events.Connected_event = [this](TObject*) { on_connected(); };
  tcp->events.Disconnected_event = [this](TObject*) { on_disconnected(); };
  tcp->set_Server_host(host);
  tcp->SetSSLMode(ssl);
  if (waker_) tcp->Set_Wake_Handle(waker_);
  if (receive_buffer_ > 0) tcp->set_receive_buffer(receive_buffer_);
  tcp->set_no_delay(no_delay_);
  tcp->SetActive(true);
}

void TYQ_WebSocket_cli::Deactivate() {
  if (tcp) {
    tcp->events = TYQ_super_tcp_socket::Tevents{};
    tcp->SetActive(false);
    tcp.reset();
  }
  state_ = kIdle;
  f_ws_connect_ok = false;
}

bool TYQ_WebSocket_cli::isConnected() const { return tcp && Active() && tcp->Connected(); }

void TYQ_WebSocket_cli::on_connected() {
  if (ws_key_encoded.empty()) {
    ws_key = rand_digits(16);
    ws_key_encoded = base64_encode(ws_key.str());
  } else {
    ws_key = base64_decode(ws_key_encoded.str());
  }
  std::string req = "GET " + std::string(fshort_url.str()) + " HTTP/1.1\r\nHost: " + std::string(server_host_.str()) +
                    "\r\nUser-Agent: " + std::string(Fuser_agent.str()) +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " +
                    std::string(ws_key_encoded.str()) + "\r\nSec-WebSocket-Version: 13";
  const std::string extra = ws_header_lines(fCustomHeaders.str());
  if (!extra.empty()) req += "\r\n" + extra;
  req += "\r\n\r\n";
  tcp->WriteData(req.data(), static_cast<int32_t>(req.size()));
  state_ = kHandshakeSent;
  message_.clear();
  message_op_ = 0;
  // The first connection pings as soon as it opens; a reconnect 8,000 ms later.
  ping_due_ = connected_before_ ? tick_msec() + kPingMsec : 0;
  connected_before_ = true;
}

void TYQ_WebSocket_cli::on_disconnected() {
  state_ = kIdle;
  f_ws_connect_ok = false;
  fire(on_cli_disconnect, "TYQ_WebSocket_cli.on_cli_disconnect");
}

bool TYQ_WebSocket_cli::on_data(Tfifo_Mem_stream& buf) {
  if (state_ == kHandshakeSent) read_answer(buf);
  if (state_ == kOpen) read_frames(buf);
  return true;
}

void TYQ_WebSocket_cli::read_answer(Tfifo_Mem_stream& buf) {
  const int32_t end = buf.Pos("\r\n\r\n");
  if (end < 1) return;
  std::string head;
  {
    auto hold = buf.Hold();
    head.assign(reinterpret_cast<const char*>(hold.DataPointer(0)), static_cast<size_t>(end));
  }
  buf.Delete(end + 4);
  const std::string_view h = head;
  const size_t eol = h.find("\r\n");
  const std::string_view first = h.substr(0, eol);
  fResp_headers = ByteString(eol == std::string_view::npos ? std::string_view() : h.substr(eol + 2));
  const std::string_view upgrade = hcli_head_value(fResp_headers.str(), "Upgrade");
  if (first.find("101") == std::string_view::npos || !hcli_icontains(upgrade, "websocket")) {
    pending_reconnect_msec_ = kRefusedReconnectMsec;
    state_ = kRefused;
    return;
  }
  const ByteString want = sha1_base64(std::string(ws_key_encoded.str()) + std::string(kWsAcceptGuid));
  std::string got(hcli_trim(hcli_head_value(fResp_headers.str(), "Sec-WebSocket-Accept")));
  std::replace(got.begin(), got.end(), ' ', '+');
  if (!hcli_ieq(got, want.str())) {
    pending_reconnect_msec_ = kBadAcceptReconnectMsec;
    state_ = kRefused;
    return;
  }
  // Frames that came with the answer stay for read_frames.
  state_ = kOpen;
  f_ws_connect_ok = true;
  fire(on_cli_connected, "TYQ_WebSocket_cli.on_cli_connected");
}

void TYQ_WebSocket_cli::read_frames(Tfifo_Mem_stream& buf) {
  while (state_ == kOpen && !pending_close_) {
    int64_t n = 0;
    {
      auto h = buf.Hold();
      const int32_t avail = buf.DataLength();
      if (avail <= 0) return;
      n = ws_frame_decode(frame_, h.DataPointer(0), avail);
    }
    if (n == 0) return;
    if (n < 0 || frame_.masked) {
      // Out of step, or a masked frame, which no server sends: nothing after this can be
      // read.
      pending_close_ = true;
      return;
    }
    buf.Delete(static_cast<int32_t>(n));
    const uint8_t op = frame_.opcode;
    if (op == ws_op_text || op == ws_op_binary || op == ws_op_continuation) {
      // Pieces of a message are put together up to its last one.
      if (op != ws_op_continuation) {
        message_.clear();
        message_op_ = op;
      } else if (message_op_ == 0) {
        continue;  // a continuation of nothing
      }
      if (frame_.fin && op != ws_op_continuation) {
        handle_frame(op, frame_.data, frame_.len);
        message_op_ = 0;
        continue;
      }
      if (static_cast<int64_t>(message_.size()) + frame_.len > ws_frame_max_payload) {
        pending_close_ = true;
        return;
      }
      message_.insert(message_.end(), frame_.data, frame_.data + frame_.len);
      if (frame_.fin) {
        const uint8_t mop = message_op_;
        message_op_ = 0;
        std::vector<uint8_t> whole;
        whole.swap(message_);
        handle_frame(mop, whole.data(), static_cast<int64_t>(whole.size()));
      }
      continue;
    }
    handle_frame(op, frame_.data, frame_.len);
  }
}

void TYQ_WebSocket_cli::handle_frame(uint8_t opcode, const uint8_t* data, int64_t len) {
  switch (opcode) {
    case ws_op_text:
      if (on_cli_message) {
        const ByteString text(utf8_to_cp936(std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(len))));
        guarded_call("TYQ_WebSocket_cli.on_cli_message", [&] { on_cli_message(this, text); });
      }
      break;
    case ws_op_binary:
      if (on_cli_binary_data) {
        guarded_call("TYQ_WebSocket_cli.on_cli_binary_data",
                     [&] { on_cli_binary_data(this, data, static_cast<int32_t>(len)); });
      }
      break;
    case ws_op_close:
      pending_close_ = true;
      break;
    case ws_op_ping:
      send_frame(ws_op_pong, data, len);
      break;
    default:
      break;
  }
}

template <class F>
void TYQ_WebSocket_cli::quietly(F f) {
  tcp->events.Disconnected_event = nullptr;
  f();
  tcp->events.Disconnected_event = [this](TObject*) { on_disconnected(); };
}

void TYQ_WebSocket_cli::Execute() {
  if (!Active() || !tcp) return;
  tcp->check_execute();
  if (pending_close_) {
    // A close frame (or a stream out of step): the socket goes at once, no reply.
    pending_close_ = false;
    quietly([&] { tcp->SetActive(false); });
    on_disconnected();
    return;
  }
  if (pending_reconnect_msec_ > 0) {
    // A refused answer: state 3 until the new connection's handshake.
    const int32_t ms = pending_reconnect_msec_;
    pending_reconnect_msec_ = 0;
    quietly([&] { tcp->ReConnect(ms); });
    return;
  }
  if (state_ == kOpen && tick_msec() >= ping_due_) {
    const std::string ping = "{\"now\":" + std::to_string(now_msec()) + "}";
    send_frame(ws_op_ping, reinterpret_cast<const uint8_t*>(ping.data()), static_cast<int64_t>(ping.size()));
    ping_due_ = tick_msec() + kPingMsec;
  }
}

void TYQ_WebSocket_cli::Idle_Prepare(TIdle_Sink to) {
  if (!Active() || !tcp) return;
  tcp->Idle_Prepare(to);
  if (pending_close_ || pending_reconnect_msec_ > 0) to.IdleUntil(tick_msec());
  if (state_ == kOpen) to.IdleUntil(ping_due_);
}

int32_t TYQ_WebSocket_cli::send_frame(uint8_t opcode, const uint8_t* data, int64_t len) {
  if (!tcp || !tcp->Connected()) return 0;
  TYQ_WS_Data_Frame f;
  ws_frame_init_send(f);  // masked with a fresh key, as servers demand of clients
  f.opcode = opcode;
  // The encode masks its payload in place: the caller's bytes stay as they are.
  std::vector<uint8_t> copy(data, data + len);
  f.data = copy.data();
  f.len = len;
  Tfifo_Mem_stream out(static_cast<int32_t>(std::min<int64_t>(len + 128, INT32_MAX)));
  if (ws_frame_encode(f, out) < 0) return 0;
  const ByteString wire = out.asString(0);
  const int64_t until = tick_msec() + kSendWaitMsec;
  for (;;) {
    const int32_t n = tcp->WriteData(wire.data(), static_cast<int32_t>(wire.size()));
    if (n > 0 || !tcp->Connected() || tick_msec() >= until) return std::max(n, 0);
    // The output takes nothing now: wait until the socket can send, at most the rest of
    // the 2 s, then let it.
    pollfd p{tcp->socketHandle(), POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(std::max<int64_t>(until - tick_msec(), 1)));
    tcp->flashData();
  }
}

int32_t TYQ_WebSocket_cli::ws_sendString(std::string_view str) {
  const std::string u = cp936_to_utf8(str);
  return send_frame(ws_op_text, reinterpret_cast<const uint8_t*>(u.data()), static_cast<int64_t>(u.size()));
}

int32_t TYQ_WebSocket_cli::ws_sendData(const void* data, int32_t len) {
  if (data == nullptr || len <= 0) return 0;
  return send_frame(ws_op_binary, static_cast<const uint8_t*>(data), len);
}

int32_t TYQ_WebSocket_cli::raw_Send_Data(const void* data, int32_t len) {
  if (!tcp || !tcp->Connected()) return -1;
  return tcp->WriteData(data, len);
}

// ============================== hub ==============================

TYQ_WebSocket_cli_hub::~TYQ_WebSocket_cli_hub() {
  {
    LockGuard g(lock_);
    closing_ = true;
  }
  // Outside the lock: each waits for its pass, which takes it.
  TExThread::CloseAndNil(th);
  TExThread::CloseAndNil(th2);
  LockGuard g(lock_);
  for (auto& s : slots_) s.reset();
}

void TYQ_WebSocket_cli_hub::wake() {
  std::shared_ptr<TLoopWaker> a, b;
  {
    LockGuard g(lock_);
    a = wake_th_;
    b = wake_th2_;
  }
  if (a) a->Wake();
  if (b) b->Wake();
}

void TYQ_WebSocket_cli_hub::unlock() {
  lock_.unlock();
  wake();
}

TYQ_WebSocket_cli* TYQ_WebSocket_cli_hub::NewClient(const TCli_Class& cls, int32_t Priority) {
  TYQ_WebSocket_cli* made = nullptr;
  {
    LockGuard g(lock_);
    if (closing_) return nullptr;
    auto start = [this](TExThreadRef& t, std::shared_ptr<TLoopWaker>& w, bool second) {
      if (t) return;
      t = TExThread::Create();
      t->Name = "websocket";
      t->onExec = [this, second](TExThread* self) { pass(self, second); };
      w = t->WakeHandle();
      t->start();
    };
    start(th, wake_th_, false);
    if (Priority > 0) start(th2, wake_th2_, true);
    for (int32_t i = 0; i < kSlots; ++i) {
      if (slots_[static_cast<size_t>(i)]) continue;
      std::unique_ptr<TYQ_WebSocket_cli> c;
      if (cls) guarded_call("TYQ_WebSocket_cli_hub.NewClient", [&] { c = cls(); });
      if (!c) c = std::make_unique<TYQ_WebSocket_cli>();
      c->Priority_leval = Priority;
      c->set_idx(i);
      c->set_Wake_Handle(Priority > 0 ? wake_th2_ : wake_th_);
      made = c.get();
      slots_[static_cast<size_t>(i)] = std::move(c);
      break;
    }
  }
  wake();
  return made;
}

void TYQ_WebSocket_cli_hub::drop(std::unique_ptr<TYQ_WebSocket_cli> c) {
  if (c && c.get() == executing_) {
    // Its own event asked: it goes once its step has returned.
    dropped_executing_ = std::move(c);
    return;
  }
  c.reset();
}

bool TYQ_WebSocket_cli_hub::closeClient(TYQ_WebSocket_cli* cli) {
  if (!cli) return false;
  LockGuard g(lock_);
  const int32_t i = cli->idx();
  if (i < 0 || i >= kSlots || slots_[static_cast<size_t>(i)].get() != cli) {
    // Not ours: handed over to be freed.
    drop(std::unique_ptr<TYQ_WebSocket_cli>(cli));
    return false;
  }
  return closeClient(i);
}

bool TYQ_WebSocket_cli_hub::closeClient(int32_t idx) {
  if (idx < 0 || idx >= kSlots) return false;
  {
    LockGuard g(lock_);
    auto& slot = slots_[static_cast<size_t>(idx)];
    if (!slot) return true;
    if (!slot->HadActive()) {
      // Never switched on, so its loop would never see it end: freed now.
      drop(std::move(slot));
    } else if (slot.get() == executing_) {
      close_executing_ = true;  // switched off once its own step has returned
    } else {
      slot->SetActive(false);
    }
  }
  wake();
  return true;
}

void TYQ_WebSocket_cli_hub::clear(TYQ_WebSocket_cli* except_cli) {
  {
    LockGuard g(lock_);
    // The lock keeps both loops out until every slot is empty.
    for (auto& slot : slots_) {
      if (!slot) continue;
      if (slot.get() == except_cli) {
        slot.release()->set_idx(-1);
      } else {
        drop(std::move(slot));
      }
    }
  }
  // Their next passes find nothing and count so.
  wake();
}

TYQ_WebSocket_cli* TYQ_WebSocket_cli_hub::Get(int32_t idx) {
  if (idx < 0 || idx >= kSlots) return nullptr;
  LockGuard g(lock_);
  return slots_[static_cast<size_t>(idx)].get();
}

void TYQ_WebSocket_cli_hub::pass(TExThread* self, bool second) {
  passes_.fetch_add(1);
  int32_t served = 0;
  {
    LockGuard g(lock_);
    for (auto& slot : slots_) {
      TYQ_WebSocket_cli* c = slot.get();
      if (!c || (c->Priority_leval > 0) != second) continue;
      executing_ = c;
      close_executing_ = false;
      guarded_call("TYQ_WebSocket_cli_hub.Execute", [&] { c->Execute(); });
      executing_ = nullptr;
      if (dropped_executing_) {
        dropped_executing_.reset();
        continue;
      }
      if (slot.get() != c) continue;
      if (close_executing_) c->SetActive(false);
      if (c->HadActive() && !c->Active()) {
        slot.reset();
        continue;
      }
      ++served;
      c->Idle_Prepare(*self);
    }
  }
  (second ? f_cli_count2 : f_cli_count).store(served);
  // Nothing named: asleep until a client's socket, a due time or a wake.
  self->IdleUntil(TExThread::kNoDue);
}

}  // namespace qelt

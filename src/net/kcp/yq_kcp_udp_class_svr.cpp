#include "net/kcp/yq_kcp_udp_class_svr.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "foundation/bytes/hex.h"
#include "foundation/system/ex_funcs_log.h"
#include "foundation/system/ex_funcs_time.h"
#include "foundation/text/ex_funcs_num.h"
#include "foundation/text/ex_funcs_text.h"
#include "foundation/threads/guarded_call.h"
#include "foundation/threads/threadfunc.h"

namespace qelt {

namespace {

// Four random digits, then the handle as 4 lowercase hexadecimal digits.
ByteString kcp_session_tag(int32_t handle) {
  std::string t(std::string_view(rand_digits(4)));
  for (int shift = 12; shift >= 0; shift -= 4) t += kHexLower[(handle >> shift) & 0xF];
  return ByteString(t);
}

}  // namespace

// ---- TYQ_KCP_UDP_SVR_Conn ----

TYQ_KCP_UDP_SVR_Conn::~TYQ_KCP_UDP_SVR_Conn() { SetActive(false); }

int TYQ_KCP_UDP_SVR_Conn::output(const char* buf, int len, TKcpCb*, void* user) {
  auto* c = static_cast<TYQ_KCP_UDP_SVR_Conn*>(user);
  if (!c->f_os_socket) return -1;
  return c->f_os_socket->WriteDataFrom(c->local_ip_.load(std::memory_order_relaxed), c->peer_ip_,
                                       c->peer_port_, buf, len);
}

void TYQ_KCP_UDP_SVR_Conn::Activate() {
  // Empty FIFOs take no buffer, and the block comes with the first data (make_block): a
  // session that is only a connect, possibly from a forged address, holds little.
  in_buf_ = std::make_unique<Tfifo_Mem_stream>(0);
  out_buf_ = std::make_unique<Tfifo_Mem_stream>(0);
}

bool TYQ_KCP_UDP_SVR_Conn::make_block(int64_t now) {
  if (!FKcp) FKcp = kcp_make_server_block(f_session_id, this, kcp_mode, &output, now);
  return FKcp != nullptr;
}

void TYQ_KCP_UDP_SVR_Conn::Deactivate() {
  // A step in progress ends first: it holds lockX for its whole length.
  LockGuard g(lockX);
  if (server_) server_->leave_table(this);
  if (is_pop_ev_connected.exchange(false)) {
    timer.at_disconnected = tick_msec();
    state_.store(kDisconnected, std::memory_order_release);
    guarded_call("TYQ_KCP_UDP_SVR_Conn.onDisconnect", [&] { onDisconnect(); });
  }
  socket_handle_.store(-1, std::memory_order_release);
  if (FKcp) kcp_release(FKcp);
  FKcp = nullptr;
  timer.at_created = timer.at_connected = timer.at_last_send_data = timer.at_last_send_popo = 0;
  timer.at_last_recv_data = 0;
  delay_close_rec.enabled = false;
  delay_close_rec.is_close_after_sent_data = false;
  f_os_socket = nullptr;
  f_session_id = 0;
  peer_ip_ = 0;
  peer_port_ = 0;
  in_buf_.reset();
  out_buf_.reset();
}

void TYQ_KCP_UDP_SVR_Conn::onConnect() {
  if (server_ && server_->onConnected) server_->onConnected(this);
}

void TYQ_KCP_UDP_SVR_Conn::onDisconnect() {
  if (!server_) return;
  log_fmt(server_->log_file, "svr", "svr-conn: %d, socket=%d, disconnected",
          {static_cast<int64_t>(f_session_id), static_cast<int64_t>(SocketHandle())});
  if (server_->onDisconnect) server_->onDisconnect(this);
}

void TYQ_KCP_UDP_SVR_Conn::onRead() {
  if (server_ && server_->onRead) server_->onRead(this, in_buf_.get());
}

void TYQ_KCP_UDP_SVR_Conn::wake_worker() {
  if (server_) server_->workers_.wake(*this);
}

void TYQ_KCP_UDP_SVR_Conn::switch_off() {
  LockGuard g(lockX);
  SetActive(false);
}

void TYQ_KCP_UDP_SVR_Conn::send_ctl(uint8_t type) {
  if (!f_os_socket) return;
  const TKcpCtlBytes b = kcp_ctl_make(type, f_session_id);
  const uint32_t from = local_ip_.load(std::memory_order_relaxed);
  for (int i = 0; i < 2; ++i) {
    f_os_socket->WriteDataFrom(from, peer_ip_, peer_port_, b.data(), static_cast<int32_t>(b.size()));
  }
}

int32_t TYQ_KCP_UDP_SVR_Conn::SendData(const void* data, int32_t len, bool thenClose) {
  LockGuard g(lockX);  // the FIFOs live as long as the session is on
  if (!Active() || !out_buf_) return 0;
  if (server_) log_fmt(server_->log_file, "server", "svr send data to cli: %d", {static_cast<int64_t>(len)});
  if (data && len > 0) out_buf_->Write(data, len);
  if (thenClose || (!data && len <= 0)) {
    if (out_buf_->DataLength() > 0) make_block(tick_msec());
    send_from_buffer(kCloseChunks, kCloseChunkSize);
    if (FKcp) kcp_flush(FKcp);
    delay_close_rec.is_close_after_sent_data = true;
    delay_close_rec.enabled = true;
  }
  wake_worker();
  return len;
}

int32_t TYQ_KCP_UDP_SVR_Conn::sendString(std::string_view s, bool thenClose) {
  return SendData(s.data(), static_cast<int32_t>(s.size()), thenClose);
}

int32_t TYQ_KCP_UDP_SVR_Conn::send_buf_data_len() {
  LockGuard g(lockX);
  return Active() && out_buf_ ? out_buf_->DataLength() : 0;
}

int32_t TYQ_KCP_UDP_SVR_Conn::recv_buf_data_len() {
  LockGuard g(lockX);
  return Active() && in_buf_ ? in_buf_->DataLength() : 0;
}

void TYQ_KCP_UDP_SVR_Conn::send_from_buffer(int32_t chunks, int32_t chunk_size) {
  if (!FKcp || !out_buf_) return;
  std::vector<char> chunk(static_cast<size_t>(chunk_size));
  for (int32_t i = 0; i < chunks && kcp_wait_snd(FKcp) <= kMaxWaitingSegments; ++i) {
    const int32_t n = out_buf_->Read(chunk.data(), chunk_size);
    if (n <= 0) break;
    if (kcp_send(FKcp, chunk.data(), n) != 0) break;
    out_buf_->Delete(n);
  }
}

bool TYQ_KCP_UDP_SVR_Conn::over_high_water_mark() const {
  const int64_t mark = server_ ? server_->HighWaterMark.load() : TYQ_KCP_UDP_SVR::kDefaultHighWaterMark;
  return static_cast<int64_t>(in_buf_->DataLength()) + out_buf_->DataLength() >= mark;
}

int64_t TYQ_KCP_UDP_SVR_Conn::next_due(int64_t now) {
  int64_t due = TExThread::kNoDue;
  if (FKcp) due = now + static_cast<int32_t>(kcp_next_update(FKcp, kcp_clock(now)) - kcp_clock(now));
  if (state_.load() == kNew) due = std::min(due, timer.at_created + kNewSessionTimeoutMsec);
  if (state_.load() == kAccepted) return now;
  due = std::min(due, timer.at_last_recv_data.load() + kIdleTimeoutMsec);
  if (delay_close_rec.enabled) {
    if (!delay_close_rec.is_close_after_sent_data) return now;
    due = std::min(due, delay_close_rec.abs_time_out.load());
  }
  if (out_buf_ && out_buf_->DataLength() > 0 && (!FKcp || kcp_wait_snd(FKcp) <= kMaxWaitingSegments)) return now;
  // Messages held in the block at the high-water mark: the owner may drain the input from
  // another thread, which wakes nobody, and the peer waits for the window to open, so the
  // session looks again soon.
  if (FKcp && in_buf_ && out_buf_ && kcp_peek_size(FKcp) >= 0 && over_high_water_mark()) {
    due = std::min(due, now + kHeldLookMsec);
  }
  return due;
}

int64_t TYQ_KCP_UDP_SVR_Conn::step() {
  LockGuard g(lockX);
  const int64_t now = tick_msec();
  if (!Active()) return TExThread::kNoDue;
  if (state_.load() == kNew) {
    if (now - timer.at_created >= kNewSessionTimeoutMsec) {
      SetActive(false);
      return TExThread::kNoDue;
    }
    return next_due(now);
  }
  if (state_.load() == kAccepted) {
    state_.store(kConnected, std::memory_order_release);
    timer.at_connected = now;
    is_pop_ev_connected = true;
    guarded_call("TYQ_KCP_UDP_SVR_Conn.onConnect", [&] { onConnect(); });
    if (!Active()) return TExThread::kNoDue;
  }

  if (out_buf_->DataLength() > 0) make_block(now);
  if (FKcp) {
    kcp_update(FKcp, kcp_clock(now));
    // One message at a time while below the mark; what is left waits in the block.
    bool took = false;
    for (int32_t i = 0; i < kRecvPerStep && !over_high_water_mark(); ++i) {
      if (!kcp_recv_into(FKcp, *in_buf_, 1)) break;
      took = true;
    }
    if (took) {
      timer.at_last_recv_data = now;
      guarded_call("TYQ_KCP_UDP_SVR_Conn.onRead", [&] { onRead(); });
      if (!Active()) return TExThread::kNoDue;
      if (out_buf_->DataLength() > 0) make_block(now);
    }
  }
  if (FKcp) {
    if (kcp_wait_snd(FKcp) > kFlushAboveSegments) kcp_flush(FKcp);
    if (out_buf_->DataLength() > 0) {
      send_from_buffer(kSendChunks, kSendChunkSize);
      timer.at_last_send_data = now;
    }
    kcp_flush(FKcp);
    kcp_update(FKcp, kcp_clock(now));
  }

  const bool close_armed =
      delay_close_rec.enabled &&
      (!delay_close_rec.is_close_after_sent_data ||
       (out_buf_->DataLength() == 0 && (!FKcp || kcp_wait_snd(FKcp) == 0)));
  if (close_armed || now - timer.at_last_recv_data.load() >= kIdleTimeoutMsec) {
    // A peer that never sent data may be a forged address: it gets nothing unasked.
    if (close_armed || confirmed_.load()) send_ctl(KCP_CTL_CLOSE);
    SetActive(false);
    return TExThread::kNoDue;
  }
  return next_due(now);
}

// ---- TYQ_KCP_UDP_SVR ----

TYQ_KCP_UDP_SVR::TYQ_KCP_UDP_SVR() : Socket_list(kMaxHandle + 1) {
  Fconn_cls = [] { return std::make_shared<TYQ_KCP_UDP_SVR_Conn>(); };
  set_MaxThreadCount(4);
}

TYQ_KCP_UDP_SVR::~TYQ_KCP_UDP_SVR() {
  SetActive(false);
  workers_.close();
  // Sessions left in the pools are off; they go with the pools.
}

void TYQ_KCP_UDP_SVR::set_MaxThreadCount(int32_t n) {
  workers_.resize(n, [this](int32_t w, TExThread* th) { worker_pass(w, th); });
}

void TYQ_KCP_UDP_SVR::set_Listen_port(int32_t port) {
  FListen_port = port;
  if (Active() && listen && listen->Active()) {
    listen->reopen_on_port(port);
    FListen_port = listen->BindPort();
  }
}

int32_t TYQ_KCP_UDP_SVR::connCount() {
  LockGuard g(glock);
  return conn_count;
}

int64_t TYQ_KCP_UDP_SVR::recv_speed() {
  LockGuard g(glock);
  summary_update(speed_recv);
  return speed_recv.win_speed;
}

int64_t TYQ_KCP_UDP_SVR::send_speed() {
  LockGuard g(glock);
  summary_update(speed_send);
  return speed_send.win_speed;
}

std::shared_ptr<TYQ_UDP_Server_Base> TYQ_KCP_UDP_SVR::listener() {
  LockGuard g(glock);
  return listen;
}

void TYQ_KCP_UDP_SVR::Activate() {
  {
    LockGuard g(glock);
    minSocket = maxSocket = 1;
    Socket_list[0].reset();
    Socket_list[1].reset();
    conn_count = 0;
  }
  auto l = std::make_shared<TYQ_UDP_Server_Base>(true, false);
  l->set_BindIP(bind_ip);
  l->set_BindPort(Listen_port());
  l->On_UDP_Data = [this](uint32_t ip, int32_t port, const void* data, int32_t len) {
    on_datagram(ip, port, static_cast<const uint8_t*>(data), len);
  };
  l->SetActive(true);
  FListen_port = l->BindPort();
  LockGuard g(glock);
  listen = std::move(l);
}

void TYQ_KCP_UDP_SVR::Deactivate() {
  // The sessions stop first: they write through the UDP server.
  std::vector<std::shared_ptr<TYQ_KCP_UDP_SVR_Conn>> live;
  {
    LockGuard g(glock);
    for (int32_t h = minSocket; h <= maxSocket && h <= kMaxHandle; ++h) {
      if (Socket_list[h]) live.push_back(Socket_list[h]);
    }
  }
  for (auto& c : live) {
    c->SetActive(false);
    LockGuard g(c->lockX);  // a worker that switched it off itself has finished too
  }
  std::shared_ptr<TYQ_UDP_Server_Base> l;
  {
    LockGuard g(glock);
    minSocket = maxSocket = 1;
    Socket_list[1].reset();
    l = std::move(listen);
  }
  // Its threads end here, on this thread; no datagram is handled after this.
  if (l) l->SetActive(false);
  l.reset();
  workers_.wake_all();  // workers drop the sessions still in their queue
}

std::shared_ptr<TYQ_KCP_UDP_SVR_Conn> TYQ_KCP_UDP_SVR::Conn_Of_Handle(int32_t handle) {
  if (handle < 1 || handle > kMaxHandle) return nullptr;
  LockGuard g(glock);
  return Socket_list[handle];
}

void TYQ_KCP_UDP_SVR::BroadCastSend(
    const void* data, int32_t len, int64_t tag,
    const std::function<bool(TYQ_KCP_UDP_SVR_Conn*, int64_t)>& filter) {
  std::vector<std::shared_ptr<TYQ_KCP_UDP_SVR_Conn>> all;
  {
    LockGuard g(glock);
    for (int32_t h = minSocket; h <= maxSocket && h <= kMaxHandle; ++h) {
      if (Socket_list[h]) all.push_back(Socket_list[h]);
    }
  }
  for (auto& c : all) {
    if (!filter || filter(c.get(), tag)) c->SendData(data, len);
  }
}

std::shared_ptr<TYQ_KCP_UDP_SVR_Conn> TYQ_KCP_UDP_SVR::ForEachConn(
    const std::function<void(TYQ_KCP_UDP_SVR_Conn*, int64_t, bool&)>& f, int64_t v) {
  std::vector<std::shared_ptr<TYQ_KCP_UDP_SVR_Conn>> all;
  {
    LockGuard g(glock);
    for (int32_t h = minSocket; h <= maxSocket && h <= kMaxHandle; ++h) {
      if (Socket_list[h]) all.push_back(Socket_list[h]);
    }
  }
  for (auto& c : all) {
    bool stop = false;
    guarded_call("TYQ_KCP_UDP_SVR.ForEachConn", [&] { f(c.get(), v, stop); });
    if (stop) return c;
  }
  return nullptr;
}

std::shared_ptr<TYQ_KCP_UDP_SVR_Conn> TYQ_KCP_UDP_SVR::FindConnByTag(std::string_view tag) {
  if (tag.size() < 4) return nullptr;
  int32_t h = 0;
  for (char ch : tag.substr(tag.size() - 4)) {
    const int d = hex_digit_value(static_cast<unsigned char>(ch));
    if (d < 0) return nullptr;
    h = h * 16 + d;
  }
  auto c = Conn_Of_Handle(h);
  if (c && std::string_view(c->tag_id_) == tag) return c;
  return nullptr;
}

std::shared_ptr<TYQ_KCP_UDP_SVR_Conn> TYQ_KCP_UDP_SVR::find_conn(uint32_t ip, int32_t port) {
  LockGuard g(glock);
  auto it = by_peer_.find(peer_key(ip, port));
  return it == by_peer_.end() ? nullptr : Socket_list[it->second];
}

void TYQ_KCP_UDP_SVR::leave_table(TYQ_KCP_UDP_SVR_Conn* c) {
  LockGuard g(glock);
  const int32_t h = c->SocketHandle();
  if (h < 1 || h > kMaxHandle || Socket_list[h].get() != c) return;
  Socket_list[h].reset();
  auto it = by_peer_.find(peer_key(c->peer_ip_, c->peer_port_));
  if (it != by_peer_.end() && it->second == h) by_peer_.erase(it);
  --conn_count;
  auto src = per_source_.find(c->peer_ip_);
  if (src != per_source_.end() && --src->second <= 0) per_source_.erase(src);
  if (!c->confirmed_) --unconfirmed_;
}

bool TYQ_KCP_UDP_SVR::room_for_locked(uint32_t ip) {
  if (unconfirmed_ >= max_unconfirmed_sessions.load()) return false;
  auto it = per_source_.find(ip);
  return it == per_source_.end() || it->second < max_sessions_per_source.load();
}

void TYQ_KCP_UDP_SVR::confirm(TYQ_KCP_UDP_SVR_Conn* c) {
  LockGuard g(glock);
  const int32_t h = c->SocketHandle();
  if (c->confirmed_ || h < 1 || h > kMaxHandle || Socket_list[h].get() != c) return;
  c->confirmed_ = true;
  --unconfirmed_;
}

int32_t TYQ_KCP_UDP_SVR::unconfirmedCount() {
  LockGuard g(glock);
  return unconfirmed_;
}

bool TYQ_KCP_UDP_SVR::reply_allowed(uint32_t ip) {
  return ctl_reply_rate_.allow(ip, max_ctl_replies_per_sec.load(), tick_msec());
}

std::shared_ptr<TYQ_KCP_UDP_SVR_Conn> TYQ_KCP_UDP_SVR::find_or_create(uint32_t ip, int32_t port,
                                                                      uint32_t session) {
  // The handler runs on the UDP server's own delivery thread, so the UDP server lives at
  // least until it returns; a raw pointer keeps its last reference with the owner.
  TYQ_UDP_Server_Base* l = nullptr;
  int32_t handle = 0;
  {
    LockGuard g(glock);
    auto it = by_peer_.find(peer_key(ip, port));
    if (it != by_peer_.end()) return Socket_list[it->second];
    // Beyond the limits a connect is dropped without an answer.
    if (!room_for_locked(ip)) return nullptr;
    for (int32_t h = minSocket; h <= maxSocket && h <= kMaxHandle && !handle; ++h) {
      if (!Socket_list[h]) handle = h;
    }
    for (int32_t h = 1; h <= kMaxHandle && !handle; ++h) {
      if (!Socket_list[h]) handle = h;
    }
    l = listen.get();
  }
  if (!handle) {
    if (onError) guarded_call("TYQ_KCP_UDP_SVR.onError", [&] { onError(this, -100, "Too many connection."); });
    return nullptr;
  }
  if (!l) return nullptr;
  std::shared_ptr<TYQ_KCP_UDP_SVR_Conn> c = workers_.take_blank();
  if (!c) c = Fconn_cls ? Fconn_cls() : std::make_shared<TYQ_KCP_UDP_SVR_Conn>();
  if (!c) return nullptr;
  c->server_ = this;
  c->f_os_socket = l;
  c->socket_handle_ = handle;
  c->tag_id_ = kcp_session_tag(handle);
  c->f_session_id = session;
  c->peer_ip_ = ip;
  c->peer_port_ = port;
  c->local_ip_ = TYQ_UDP_Server_Base::Arrival_IP();
  c->confirmed_ = false;
  c->kcp_mode = 0;
  c->state_ = TYQ_KCP_UDP_SVR_Conn::kNew;
  c->last_ctl_cmd_uuid.clear();
  c->timer.at_created = tick_msec();
  // Every plain field is set before the session enters the table: from then on a switch-off
  // on another thread may deactivate it, and that writes these fields under the session lock.
  const int64_t now = tick_msec();
  c->timer.at_connected = now;
  c->timer.at_last_recv_data = now;
  c->timer.at_last_send_data = now;
  const int32_t w = workers_.next_worker();
  c->svr_wake_.assign(w);
  c->SetActive(true);
  if (!guarded_call("TYQ_KCP_UDP_SVR.on_new_conn", [&] { on_new_conn(c.get()); })) {
    c->SetActive(false);
    return nullptr;
  }
  bool entered = false;
  {
    LockGuard g(glock);
    // Only this thread creates sessions, but the server may have been switched off.
    if (!Socket_list[handle] && Active() && room_for_locked(ip)) {
      Socket_list[handle] = c;
      by_peer_[peer_key(ip, port)] = handle;
      ++conn_count;
      ++per_source_[ip];
      ++unconfirmed_;
      minSocket = std::min(minSocket, handle);
      maxSocket = std::max(maxSocket, handle);
      entered = true;
    }
  }
  if (!entered) {
    c->SetActive(false);  // outside glock: a session takes its lockX before glock
    return nullptr;
  }
  workers_.queue(c);
  workers_.wake(w);
  return c;
}

void TYQ_KCP_UDP_SVR::on_datagram(uint32_t ip, int32_t port, const uint8_t* data, int32_t len) {
  if (len <= 0 || !Active()) return;
  if (len == static_cast<int32_t>(KCP_CTL_SIZE)) {
    TKcpCtlMsg msg;
    if (kcp_ctl_read(ByteSpan(data, KCP_CTL_SIZE), msg)) on_control(ip, port, msg);
    return;
  }
  if (len < static_cast<int32_t>(KCP_OVERHEAD)) return;
  // The reference keeps the session alive even if a worker switches it off meanwhile;
  // its control block is looked at only under lockX.
  auto c = find_conn(ip, port);
  if (!c) return;
  {
    LockGuard g(c->lockX);
    if (!c->Active()) return;
    const bool fresh = !c->FKcp;
    if (fresh && (!kcp_datagram_is_of(ByteSpan(data, static_cast<size_t>(len)), c->f_session_id) ||
                  !c->make_block(tick_msec()))) {
      return;
    }
    if (kcp_input_at(c->FKcp, reinterpret_cast<const char*>(data), len, tick_msec()) < 0) {
      // Bytes that were no data leave the session as light as before.
      if (fresh) {
        kcp_release(c->FKcp);
        c->FKcp = nullptr;
      }
      return;
    }
  }
  // Read without glock: a stale false only costs the locked look in confirm.
  if (!c->confirmed_) confirm(c.get());
  c->wake_worker();
}

void TYQ_KCP_UDP_SVR::on_control(uint32_t ip, int32_t port, const TKcpCtlMsg& msg) {
  const int64_t now = tick_msec();
  switch (msg.type) {
    case KCP_CTL_CONNECT: {
      auto c = find_conn(ip, port);
      if (c && msg.session != 0) {
        // The peer started over with a new session on the same address: the old one is
        // dead, and answering with its id would leave the peer connecting forever. Its id
        // is read under lockX, since a worker switching it off clears it.
        bool stale = false;
        {
          LockGuard g(c->lockX);
          stale = c->session_id() != msg.session;
          if (stale) c->SetActive(false);
        }
        if (stale) c.reset();
      }
      if (!c) c = find_or_create(ip, port, msg.session);
      if (!c) return;
      LockGuard g(c->lockX);
      if (!c->Active() || !c->last_ctl_cmd_uuid.accept(msg.nonce, now)) return;
      if (const uint32_t at = TYQ_UDP_Server_Base::Arrival_IP()) c->local_ip_ = at;
      if (c->state_.load() == TYQ_KCP_UDP_SVR_Conn::kNew) c->state_ = TYQ_KCP_UDP_SVR_Conn::kAccepted;
      if (reply_allowed(ip)) c->send_ctl(KCP_CTL_ACCEPTED);
      c->wake_worker();
      return;
    }
    case KCP_CTL_KEEPALIVE: {
      auto c = find_conn(ip, port);
      if (!c) return;
      LockGuard g(c->lockX);
      if (!c->Active() || !c->last_ctl_cmd_uuid.accept(msg.nonce, now)) return;
      c->timer.at_last_recv_data = now;
      if (now - c->timer.at_last_send_popo > kKeepAliveAnswerMsec) {
        c->timer.at_last_send_popo = now;
        if (reply_allowed(ip)) c->send_ctl(KCP_CTL_KEEPALIVE);
      }
      return;
    }
    case KCP_CTL_CLOSE: {
      auto c = find_conn(ip, port);
      if (!c) return;
      LockGuard g(c->lockX);
      if (!c->Active() || msg.session != c->session_id() ||
          !c->last_ctl_cmd_uuid.accept(msg.nonce, now)) {
        return;
      }
      if (reply_allowed(ip)) c->send_ctl(KCP_CTL_CLOSE);
      c->delay_close_rec.is_close_after_sent_data = false;
      c->delay_close_rec.abs_time_out = now;
      c->delay_close_rec.enabled = true;
      c->wake_worker();
      return;
    }
    default:
      return;
  }
}

void TYQ_KCP_UDP_SVR::worker_pass(int32_t w, TExThread* th) {
  workers_.pass(w, th, [this](std::shared_ptr<TYQ_KCP_UDP_SVR_Conn>& c) -> std::optional<int64_t> {
    if (!Active()) {
      c->switch_off();
      c.reset();  // freed with the last reference
      return std::nullopt;
    }
    if (!c->Active()) return std::nullopt;
    int64_t d = TExThread::kNoDue;
    guarded_call("TYQ_KCP_UDP_SVR_Conn.step", [&] { d = c->step(); });
    if (!c->Active()) return std::nullopt;
    return d;
  });
}

}  // namespace qelt

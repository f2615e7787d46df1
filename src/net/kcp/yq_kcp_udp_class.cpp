#include "net/kcp/yq_kcp_udp_class.h"

#include <poll.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "foundation/system/ex_funcs_time.h"
#include "foundation/text/ex_funcs_num.h"
#include "foundation/text/ex_funcs_text.h"
#include "foundation/threads/guarded_call.h"
#include "foundation/threads/threadfunc.h"
#include "net/sockets/net_constants.h"
#include "net/sockets/yq_socket_basefunc.h"
#include "net/sockets/yq_socket_common.h"

namespace qelt {

namespace {

int32_t port_or_default(std::string_view text) {
  int32_t v = 0;
  const char* end = text.data() + text.size();
  auto r = std::from_chars(text.data(), end, v);
  if (text.empty() || r.ec != std::errc() || r.ptr != end || v < 0 || v > 65535)
    return TYQ_KCP_UDP_Cli::kDefaultPort;
  return v;
}

}  // namespace

TYQ_KCP_UDP_Cli::TYQ_KCP_UDP_Cli(bool thread_mode)
    : in_buf(std::make_unique<Tfifo_Mem_stream>(4096)),
      out_buf(std::make_unique<Tfifo_Mem_stream>(4096)),
      f_thread_mode(thread_mode),
      read_buf_(kReadSize + 1),
      recv_buf_(kRecvBuf),
      chunk_buf_(kSendChunk) {
  if (f_thread_mode) {
    th = TExThread::Create();
    th->Name = "kcp-cli";
    th->onExec = [this](TExThread* t) { thread_pass(t); };
  }
}

TYQ_KCP_UDP_Cli::~TYQ_KCP_UDP_Cli() {
  // The loop is closed first (Close waits for a pass in progress), so no pass runs while
  // the client switches off and goes.
  TExThread::CloseAndNil(th);
  SetActive(false);
}

void TYQ_KCP_UDP_Cli::set_ServerHost(std::string_view text) {
  f_svr_host = ByteString(std::string(text));
  ByteString rest = f_svr_host;
  const ByteString host = fetch_token(rest, ":");
  dest_ip = sock_resolve_host(host.view());
  dest_port = static_cast<uint32_t>(port_or_default(rest.view()));
}

void TYQ_KCP_UDP_Cli::set_is_udp_encrypt(bool v) {
  f_is_udp_encrypt = v;
  if (v && !es_encoder) {
    es_encoder = std::make_unique<TYQ_Socket_Encoder>();
    es_encoder->init_key(net_constants().scrambler_key_text.view());
  }
}

std::shared_ptr<IUDP_Socket> TYQ_KCP_UDP_Cli::create_udp_socket() {
  if (func_on_create_udp) return func_on_create_udp();
  auto s = std::make_shared<TYQ_UDP_SVR_Socket>();
  s->SetActive(true);
  return s;
}

void TYQ_KCP_UDP_Cli::new_session() {
  const auto digits = rand_digits(9);
  uint32_t id = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), id);
  f_session_id.store(id + 1000, std::memory_order_release);
  // The old block belongs to the old session: the server keeps that one's sequence
  // numbers, so a new block under the same conv would never line up with it.
  {
    LockGuard g(lock);
    kcp_release(FKcp);
    FKcp = nullptr;
  }
  reply_known_ = false;
  reply_ip_ = 0;
  reply_port_ = 0;
}

void TYQ_KCP_UDP_Cli::Activate() {
  std::lock_guard pass(pass_);
  new_session();
  rt = TRuntime{};
  f_connected.store(false, std::memory_order_release);
  rt.at_create = tick_msec();
  {
    std::lock_guard g(speed_lock_);
    summary_reset(speed_recv);
    summary_reset(speed_send);
  }
  kcp_mode = 0;
  in_buf->Reset(true);
  recv_held_.store(false);
  ended_.store(false, std::memory_order_release);
  out_buf->Reset(true);
  {
    auto sock = create_udp_socket();
    LockGuard g(lock);  // the datagram writer reads udp_cli under it
    udp_cli = std::move(sock);
  }
  local_port_.store(udp_cli ? udp_cli->bind_port() : 0, std::memory_order_release);
  // A socket without a descriptor (one of the virtual card's) wakes the loop itself.
  udp_has_fd_ = udp_cli && udp_cli->socket_kind() == 10;
  if (udp_cli && !udp_has_fd_ && th && udp_cli->wait_handle() < 0) udp_cli->set_data_waker(th->WakeHandle());
  send_connect(2, rt.at_create);
  if (th) {
    th->start();
    th->Wake();
  }
}

void TYQ_KCP_UDP_Cli::Deactivate() {
  std::lock_guard pass(pass_);
  const bool was_connected = f_connected.load(std::memory_order_acquire);
  send_ctl(KCP_CTL_CLOSE, KCP_CTL_EXTRA_SWITCH_OFF, 2);
  f_connected.store(false, std::memory_order_release);
  if (was_connected && !rt.have_popup_disconnect_event) raise(onDisconnected, "kcp_cli.onDisconnected", -103);
  {
    LockGuard g(lock);
    kcp_release(FKcp);
    FKcp = nullptr;
    udp_cli.reset();
  }
  local_port_.store(0, std::memory_order_release);
  in_buf->Reset(true);
  recv_held_.store(false);
  out_buf->Reset(true);
}

int32_t TYQ_KCP_UDP_Cli::send_ctl(uint8_t type, uint32_t extra, int copies) {
  if (!udp_cli) return 0;
  const int32_t r = kcp_ctl_send(udp_cli.get(), dest_ip, static_cast<int32_t>(dest_port),
                                 kcp_ctl_make(type, f_session_id.load(std::memory_order_relaxed), extra), copies);
  rt.at_last_send = tick_msec();
  return r;
}

void TYQ_KCP_UDP_Cli::send_connect(int copies, int64_t now) {
  rt.connect_unsent = send_ctl(KCP_CTL_CONNECT, 0, copies) <= 0;
  rt.at_unsent_try = now;
}

void TYQ_KCP_UDP_Cli::raise(const TKCP_Cli_Event& ev, const char* where, int32_t code) {
  if (ev) guarded_call(where, [&] { ev(this, code); });
}

void TYQ_KCP_UDP_Cli::raise_data() {
  rt.have_data = true;
  if (onDataCome) guarded_call("kcp_cli.onDataCome", [&] { onDataCome(this, in_buf.get()); });
}

int TYQ_KCP_UDP_Cli::kcp_output(const char* buf, int len, TKcpCb*, void* user) {
  auto* self = static_cast<TYQ_KCP_UDP_Cli*>(user);
  if (!self->Active() || !self->udp_cli) return -1;
  const char* out = buf;
  char work[2048];
  if (self->f_is_udp_encrypt && self->es_encoder && len <= static_cast<int>(sizeof work)) {
    std::memcpy(work, buf, static_cast<size_t>(len));
    self->es_encoder->Encode(work, len);
    out = work;
  }
  const int32_t r = self->udp_cli->WriteDataTo(self->dest_ip, static_cast<int32_t>(self->dest_port), out, len);
  std::lock_guard g(self->speed_lock_);
  summary_add(self->speed_send, len);
  return r;
}

void TYQ_KCP_UDP_Cli::on_control(const TKcpCtlMsg& m, int64_t now) {
  if (!last_ctl_cmd_uuid.accept(m.nonce, now)) return;
  switch (m.type) {
    case KCP_CTL_ACCEPTED: {
      if (f_connected.load(std::memory_order_relaxed)) return;
      // Only an answer to our own session: KCP runs with our id as conv, so accepting
      // another (or 0) would leave a session on which nothing ever arrives.
      const uint32_t sid = f_session_id.load(std::memory_order_relaxed);
      if (m.session == 0 || m.session != sid) return;
      rt.retry_handshank_count = 0;
      rt.at_connected = rt.at_last_recv = rt.at_last_send = now;
      {
        LockGuard g(lock);
        kcp_release(FKcp);
        FKcp = kcp_create(sid, this);
        if (FKcp) {
          kcp_set_output(FKcp, &kcp_output);
          kcp_apply_session_profile(FKcp, kcp_mode, false);
        }
      }
      f_connected.store(true, std::memory_order_release);
      raise(onConnected, "kcp_cli.onConnected", 0);
      if (Active()) flush();
      return;
    }
    case KCP_CTL_KEEPALIVE:
      rt.at_last_recv = rt.at_last_send = now;
      return;
    case KCP_CTL_CLOSE:
      if (m.session == f_session_id.load(std::memory_order_relaxed)) {
        rt.is_going_to_close = true;
        rt.peer_closed = true;
      }
      return;
    default:
      return;
  }
}

void TYQ_KCP_UDP_Cli::push_out_locked(int32_t chunk, uint32_t now32) {
  // Bounded by the block's queue as well: an owner that keeps sending while the pass
  // hands its bytes over would otherwise keep out_buf below its cap, and the block's
  // queue would take everything a server that does not read leaves unacknowledged.
  while (out_buf->DataLength() > 0 && kcp_wait_snd(FKcp) < kMaxWaitingSegments) {
    const int32_t n = out_buf->Read(chunk_buf_.data(), chunk);
    if (n <= 0 || kcp_send(FKcp, chunk_buf_.data(), n) != 0) break;
    out_buf->Delete(n);
    kcp_update(FKcp, now32);
  }
}

int64_t TYQ_KCP_UDP_Cli::take_received_locked(bool past_mark) {
  recv_held_.store(false);
  int64_t got = 0;
  while (past_mark || in_buf->DataLength() <= kInBufHighWater) {
    int r = kcp_recv(FKcp, recv_buf_.data(), kRecvBuf);
    if (r == -3) {
      const int size = kcp_peek_size(FKcp);
      if (size <= 0) break;
      std::vector<char> big(static_cast<size_t>(size));
      r = kcp_recv(FKcp, big.data(), size);
      if (r > 0) in_buf->Write(big.data(), r);
    } else if (r > 0) {
      in_buf->Write(recv_buf_.data(), r);
    }
    if (r < 0) return got;
    got += r;
  }
  // Stopped at the mark: what the block still holds waits for the owner to read.
  if (kcp_peek_size(FKcp) >= 0) {
    recv_held_.store(true);
    // A read that went below the mark meanwhile found nothing held: look again now.
    if (in_buf->DataLength() <= kInBufHighWater && th) th->Wake();
  }
  return got;
}

void TYQ_KCP_UDP_Cli::input_read() {
  if (!th) return;
  if (recv_held_.load() && in_buf->DataLength() <= kInBufHighWater) th->Wake();
  // An ended session read to its end: the loop switches the client off.
  if (ended_.load() && in_buf->DataLength() == 0) th->Wake();
}

void TYQ_KCP_UDP_Cli::end_by_peer() {
  // The server sends its close once its output is acknowledged, so everything it sent is
  // in the block now, at most a receive window: all of it goes to in_buf, past the mark,
  // since nothing arrives after it to be held back for.
  {
    LockGuard g(lock);
    if (FKcp) take_received_locked(true);
  }
  recv_held_.store(false);
  ended_.store(true, std::memory_order_release);
  if (in_buf->DataLength() > 0) raise_data();
  if (!Active()) return;
  if (in_buf->DataLength() == 0) {
    SetActive(false);
    return;
  }
  // Unread input: the session ends as a switch-off would end it, and the client stays on
  // with its input until the owner has read it (execute switches it off then).
  send_ctl(KCP_CTL_CLOSE, KCP_CTL_EXTRA_SWITCH_OFF, 2);
  {
    LockGuard g(lock);
    kcp_release(FKcp);
    FKcp = nullptr;
    udp_cli.reset();
  }
  local_port_.store(0, std::memory_order_release);
  out_buf->Reset(true);
  const bool was_connected = f_connected.exchange(false, std::memory_order_acq_rel);
  if (was_connected && !rt.have_popup_disconnect_event) {
    rt.have_popup_disconnect_event = true;
    raise(onDisconnected, "kcp_cli.onDisconnected", -103);
  }
}

void TYQ_KCP_UDP_Cli::flush() {
  if (!Active() || !connected()) return;
  LockGuard g(lock);
  if (!FKcp) return;
  push_out_locked(kFlushChunk, static_cast<uint32_t>(tick_msec()));
  kcp_flush(FKcp);
}

void TYQ_KCP_UDP_Cli::execute() {
  std::lock_guard pass(pass_);
  pass_worked_ = false;
  if (!Active()) return;
  if (ended_.load()) {
    // The session is over; the client goes once its owner has read everything.
    if (rt.own_close || in_buf->DataLength() == 0) SetActive(false);
    return;
  }
  const std::shared_ptr<IUDP_Socket> sock = udp_cli;
  if (!sock) return;
  int64_t now = tick_msec();

  // 1. Read what has arrived.
  bool fed = false;
  for (int i = 0; i < kReadsPerPass; ++i) {
    uint32_t from_ip = 0, from_port = 0;
    // One byte more than a read holds: a datagram that fills it was longer than a read.
    const int32_t n = sock->ReadData(read_buf_.data(), kReadSize + 1, 0, from_ip, from_port);
    if (!Active()) return;
    if (n <= 0) break;
    pass_worked_ = true;
    {
      std::lock_guard g(speed_lock_);
      summary_add(speed_recv, n);
    }
    if (n > kReadSize) {
      dropped_cut_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    TKcpCtlMsg m;
    const bool is_ctl = n == static_cast<int32_t>(KCP_CTL_SIZE) &&
                        kcp_ctl_read(ByteSpan(reinterpret_cast<const uint8_t*>(read_buf_.data()), KCP_CTL_SIZE), m);
    if (!reply_known_ && is_ctl && m.type == KCP_CTL_ACCEPTED && m.session != 0 &&
        m.session == f_session_id.load(std::memory_order_relaxed)) {
      // A server on several addresses may answer from another one than we sent to: the
      // first acceptance of our own session says which, and only that address counts from
      // then on.
      reply_known_ = true;
      reply_ip_ = from_ip;
      reply_port_ = from_port;
    }
    const bool from_server = reply_known_ ? from_ip == reply_ip_ && from_port == reply_port_
                                          : from_ip == dest_ip && from_port == dest_port;
    if (!from_server) {
      dropped_foreign_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    if (n == static_cast<int32_t>(KCP_CTL_SIZE)) {
      if (is_ctl) {
        on_control(m, now);
        if (!Active()) return;
      }
      continue;
    }
    if (n < static_cast<int32_t>(KCP_OVERHEAD) || !connected()) continue;
    if (f_is_udp_encrypt && es_encoder) es_encoder->Decode(read_buf_.data(), n);
    LockGuard g(lock);
    if (FKcp) {
      kcp_input_at(FKcp, read_buf_.data(), n, tick_msec());
      fed = true;
    }
  }
  now = tick_msec();
  const auto now32 = static_cast<uint32_t>(now);

  // 2. Receive and send over the block.
  if (connected()) {
    LockGuard g(lock);
    if (FKcp) {
      kcp_update(FKcp, now32);
      int64_t got = 0;
      if (fed || recv_held_.load()) {
        got = take_received_locked();
        kcp_update(FKcp, now32);
      }
      if (got > 0) {
        pass_worked_ = true;
        raise_data();
        if (!Active()) return;
      }
      if (FKcp) {
        if (kcp_wait_snd(FKcp) >= kFlushEarlySegments) kcp_flush(FKcp);
        if (kcp_wait_snd(FKcp) < kMaxWaitingSegments) {
          if (out_buf->DataLength() > 0) pass_worked_ = true;
          push_out_locked(kSendChunk, now32);
          kcp_flush(FKcp);
        }
      }
    }
  }

  // 3. Closing once everything queued has gone.
  if (rt.is_going_to_close) {
    bool pending = out_buf->DataLength() > 0;
    {
      LockGuard g(lock);
      if (FKcp && kcp_wait_snd(FKcp) > 0) pending = true;
    }
    if (!pending) {
      if (rt.peer_closed && !rt.own_close) {
        end_by_peer();
        return;
      }
      if (in_buf->DataLength() > 0) raise_data();
      SetActive(false);
      return;
    }
  }

  // 4. Connecting: a retry each second, then give up or start a new cycle.
  if (!connected()) {
    if (rt.connect_unsent && now >= rt.at_create && now - rt.at_create <= kRetryMsec &&
        now - rt.at_unsent_try >= kUnsentRetryMsec) {
      pass_worked_ = true;
      send_connect(1, now);
    }
    if (now - rt.at_create > kRetryMsec) {
      ++rt.retry_handshank_count;
      rt.at_create = now;
      pass_worked_ = true;
      if (rt.retry_handshank_count >= kConnectAttempts) {
        raise(onConnectError, "kcp_cli.onConnectError", -101);
        if (!Active()) return;
        if (FautoReconnect) {
          new_session();
          rt.connect_unsent = false;
          rt.retry_handshank_count = 0;
          rt.at_create = now + kReconnectAfterFailMsec;
          raise(onReconnect, "kcp_cli.onReconnect", -104);
        } else {
          SetActive(false);
        }
        return;
      }
      send_connect(1, now);
    }
    return;
  }

  // 5. Connected: a silent server, or time for a keep-alive pair.
  int64_t quiet = now - rt.at_last_recv;
  if (quiet < 0) quiet = -quiet;
  if (quiet >= kDeadLinkMsec) {
    pass_worked_ = true;
    f_connected.store(false, std::memory_order_release);
    rt.have_popup_disconnect_event = true;
    raise(onDisconnected, "kcp_cli.onDisconnected", -102);
    if (!Active()) return;
    if (FautoReconnect) {
      // A new session id: a server whose old session outlived the silence would otherwise
      // accept the connect into it, and its block and ours would never agree again.
      new_session();
      rt.connect_unsent = false;
      rt.at_create = now + kReconnectAfterDeadMsec;
      raise(onReconnect, "kcp_cli.onReconnect", -104);
    } else {
      SetActive(false);
    }
    return;
  }
  if (now - rt.at_last_recv >= kKeepAliveQuietRecvMsec && now - rt.at_last_send >= kKeepAliveQuietSendMsec) {
    pass_worked_ = true;
    send_ctl(KCP_CTL_KEEPALIVE, 0, 2);
  }
}

int64_t TYQ_KCP_UDP_Cli::next_due_msec() {
  std::lock_guard pass(pass_);
  if (!Active()) return TExThread::kNoDue;
  const int64_t now = tick_msec();
  if (ended_.load()) return rt.own_close || in_buf->DataLength() == 0 ? now : TExThread::kNoDue;
  if (!connected()) {
    const int64_t retry = rt.at_create + kRetryMsec + 1;
    if (rt.connect_unsent && now >= rt.at_create && now - rt.at_create <= kRetryMsec)
      return std::min(retry, rt.at_unsent_try + kUnsentRetryMsec);
    return retry;
  }
  int64_t due = std::min(rt.at_last_recv + kDeadLinkMsec,
                         std::max(rt.at_last_recv + kKeepAliveQuietRecvMsec, rt.at_last_send + kKeepAliveQuietSendMsec));
  LockGuard g(lock);
  if (FKcp) {
    const auto now32 = static_cast<uint32_t>(now);
    due = std::min(due, now + static_cast<int32_t>(kcp_next_update(FKcp, now32) - now32));
    if (out_buf->DataLength() > 0 && kcp_wait_snd(FKcp) < kMaxWaitingSegments) due = now;
    if (recv_held_.load() && in_buf->DataLength() <= kInBufHighWater) due = now;
  }
  if (rt.is_going_to_close && out_buf->DataLength() == 0 && (!FKcp || kcp_wait_snd(FKcp) == 0)) due = now;
  return due;
}

int TYQ_KCP_UDP_Cli::socketHandle() {
  std::lock_guard pass(pass_);
  // A socket of the virtual card has a table index, not a descriptor: an owner watching
  // it would watch whatever descriptor of the process bears that number.
  return udp_cli && udp_has_fd_ ? udp_cli->socketHandle() : -1;
}

int TYQ_KCP_UDP_Cli::wait_handle() {
  std::lock_guard pass(pass_);
  return udp_cli ? udp_cli->wait_handle() : -1;
}

void TYQ_KCP_UDP_Cli::set_data_waker(std::shared_ptr<TLoopWaker> waker) {
  std::lock_guard pass(pass_);
  if (udp_cli && !udp_has_fd_) udp_cli->set_data_waker(std::move(waker));
}

void TYQ_KCP_UDP_Cli::thread_pass(TExThread* t) {
  if (!Active()) {
    t->IdleUntil(TExThread::kNoDue);
    return;
  }
  execute();
  if (ended_.load() && Active()) {
    // Nothing to watch any more: a read to the end or close wakes the loop.
    t->IdleUntil(next_due_msec());
    return;
  }
  {
    std::lock_guard pass(pass_);
    if (!udp_cli || udp_cli->socketHandle() < 0) return;
  }
  // A socket without a watchable descriptor wakes the loop through its data waker instead.
  const int fd = wait_handle();
  if (fd >= 0) t->IdleWatch(fd, POLLIN);
  // After a pass with work the wait is the loop's usual pause of 1 ms, except that an
  // arriving datagram ends it at once; without work it lasts until the next timer.
  t->IdleUntil(pass_worked_ ? tick_msec() + 1 : next_due_msec());
}

int32_t TYQ_KCP_UDP_Cli::SendData(const void* data, int32_t len) {
  if (!Active() || ended_.load() || !data || len <= 0 || out_buf->DataLength() > kOutBufCap) return 0;
  const int32_t r = out_buf->Write(data, len);
  if (th) th->Wake();
  return r < 0 ? 0 : r;
}

int32_t TYQ_KCP_UDP_Cli::sendString(std::string_view s) {
  return s.empty() ? 0 : SendData(s.data(), static_cast<int32_t>(s.size()));
}

int32_t TYQ_KCP_UDP_Cli::readData(void* buf, int32_t len) {
  if (!Active() || !buf || len <= 0) return 0;
  const int32_t n = in_buf->Read_And_Remove(buf, len);
  if (n > 0) input_read();
  return n;
}

ByteString TYQ_KCP_UDP_Cli::readStringEol(std::string_view eol) {
  if (!eol.empty()) {
    ByteString line = in_buf->fsc_Exists(eol);
    if (!line.empty()) input_read();
    return line;
  }
  in_buf->Lock();
  ByteString all = in_buf->asString(0);
  in_buf->Delete(static_cast<int32_t>(all.size()));
  in_buf->unLock();
  if (!all.empty()) input_read();
  return all;
}

bool TYQ_KCP_UDP_Cli::is_have_data() { return in_buf->DataLength() > 0; }

void TYQ_KCP_UDP_Cli::close() {
  std::lock_guard pass(pass_);
  if (!Active()) return;
  if (connected()) send_ctl(KCP_CTL_CLOSE, 0, 2);
  rt.is_going_to_close = true;
  rt.own_close = true;
  if (th) th->Wake();
}

ByteString TYQ_KCP_UDP_Cli::remote_ip() const { return sock_ip_int_to_str(dest_ip); }

uint32_t TYQ_KCP_UDP_Cli::recv_speed() {
  std::lock_guard g(speed_lock_);
  summary_update(speed_recv);
  return speed_recv.win_speed;
}

uint32_t TYQ_KCP_UDP_Cli::send_speed() {
  std::lock_guard g(speed_lock_);
  summary_update(speed_send);
  return speed_send.win_speed;
}

int64_t TYQ_KCP_UDP_Cli::DataIn_Send_Buffer_Size() {
  if (!Active()) return 0;
  int64_t n = out_buf->DataLength();
  LockGuard g(lock);
  if (FKcp) n += int64_t{1300} * kcp_wait_snd(FKcp);
  return n;
}

}  // namespace qelt

#include "net/servers/yq_svr_socket_v3.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>
#include <cstdio>
#include <vector>

#include "foundation/bytes/hex.h"
#include "foundation/system/ex_funcs_file.h"
#include "foundation/system/ex_funcs_time.h"
#include "foundation/system/posix_io.h"
#include "foundation/text/ex_funcs_num.h"
#include "foundation/threads/guarded_call.h"
#include "foundation/threads/threadfunc.h"
#include "net/sockets/net_constants.h"
#include "net/sockets/yq_cli_socket.h"
#include "net/sockets/yq_socket_basefunc.h"

namespace qelt {

namespace {

// `prefix` followed by the handle as 8 lowercase hexadecimal digits.
ByteString mix_handle_tag(const ByteString& prefix, int32_t handle) {
  char hex[9];
  std::snprintf(hex, sizeof hex, "%.8x", static_cast<unsigned>(handle));
  std::string t(prefix.view());
  t += hex;
  return ByteString(t);
}

// The windowed bytes per second of a summary guarded by m, recomputed now.
int64_t windowed_rate(std::mutex& m, TEX_Summary& s) {
  std::lock_guard g(m);
  summary_update(s);
  return s.win_speed;
}

}  // namespace

// ---- TYQ_KCP_UDP_SVR_Conn_v3 ----

TYQ_KCP_UDP_SVR_Conn_v3::TYQ_KCP_UDP_SVR_Conn_v3() = default;

TYQ_KCP_UDP_SVR_Conn_v3::~TYQ_KCP_UDP_SVR_Conn_v3() { SetActive(false); }

int TYQ_KCP_UDP_SVR_Conn_v3::output(const char* buf, int len, TKcpCb*, void* user) {
  auto* s = static_cast<TYQ_KCP_UDP_SVR_Conn_v3*>(user);
  if (!s->link_udp_svr) return -1;
  auto* hub = s->parent_conn ? s->parent_conn->hub_ : nullptr;
  if (hub && hub->f_is_udp_encrypt.load()) {
    char work[2048];
    if (len > static_cast<int>(sizeof work)) return -1;
    std::copy(buf, buf + len, work);
    hub->ES_Encoder.Encode(work, len);
    return s->link_udp_svr->WriteDataFrom(s->local_ip.load(), s->peer_ip.load(), s->peer_port.load(), work, len);
  }
  return s->link_udp_svr->WriteDataFrom(s->local_ip.load(), s->peer_ip.load(), s->peer_port.load(), buf, len);
}

void TYQ_KCP_UDP_SVR_Conn_v3::Activate() {
  LockGuard g(lockX);
  state_ = kNew;
  is_pop_ev_connected = false;
  input_since_step = false;
  delay_close_rec = {};
  // The block comes with the first data (make_block): a session that is only a connect,
  // possibly from a forged address, holds little.
}

bool TYQ_KCP_UDP_SVR_Conn_v3::make_block(int64_t now) {
  if (!FKcp) FKcp = kcp_make_server_block(f_session_id.load(), this, kcp_mode, &output, now);
  return FKcp != nullptr;
}

void TYQ_KCP_UDP_SVR_Conn_v3::Deactivate() {
  LockGuard g(lockX);  // a step or datagram in progress ends first
  auto* conn = parent_conn;
  if (conn && conn->hub_) conn->hub_->leave_kcp(conn, socket_handle_.load());
  if (is_pop_ev_connected && conn) {
    is_pop_ev_connected = false;
    guarded_call("TYQ_Socket_svr_conn_v3.onDisconnect", [&] { conn->onDisconnect(); });
  }
  socket_handle_ = -1;
  if (FKcp) kcp_release(FKcp);
  FKcp = nullptr;
  delay_close_rec = {};
  f_session_id = 0;
  peer_ip = 0;
  peer_port = 0;
  state_ = kClosed;
}

void TYQ_KCP_UDP_SVR_Conn_v3::send_ctl(uint8_t type) {
  if (!link_udp_svr) return;
  const TKcpCtlBytes b = kcp_ctl_make(type, f_session_id.load());
  for (int i = 0; i < 2; ++i) {
    link_udp_svr->WriteDataFrom(local_ip.load(), peer_ip.load(), peer_port.load(), b.data(),
                                static_cast<int32_t>(b.size()));
  }
}

void TYQ_KCP_UDP_SVR_Conn_v3::arm_close(int64_t v) {
  LockGuard g(lockX);
  delay_close_rec.enabled = true;
  delay_close_rec.abs_time_out = v >= 2 ? tick_msec() + v : 0;
  delay_close_rec.is_close_after_sent_data = v == 1;
}

int32_t TYQ_KCP_UDP_SVR_Conn_v3::push_out(int32_t chunks, int32_t chunk_size, bool bounded) {
  auto* conn = parent_conn;
  if (!conn || conn->out_buf_.DataLength() == 0 || !make_block(tick_msec())) return 0;
  int32_t total = 0;
  for (int32_t i = 0; i < chunks; ++i) {
    if (bounded && kcp_wait_snd(FKcp) >= kMaxWaitingSegments) break;
    // Straight from the buffer into the block's segments: another thread's append waits.
    Tfifo_Mem_stream::Held out = conn->out_buf_.Hold();
    const int32_t n = std::min(chunk_size, out->DataLength());
    if (n <= 0) break;
    if (kcp_send(FKcp, reinterpret_cast<const char*>(out.DataPointer(0)), n) < 0) break;  // left for the next step
    out->Delete(n);
    total += n;
  }
  return total;
}

int64_t TYQ_KCP_UDP_SVR_Conn_v3::next_due(int64_t now) {
  if (!Active()) return TExThread::kNoDue;
  const int32_t s = state_.load();
  if (s == kNew) return timer.at_created + kNewSessionTimeoutMsec;
  if (s == kConnectReceived || s == kClosing) return now + 5;
  int64_t due = timer.at_last_recv_data.load() + kIdleTimeoutMsec;
  if (FKcp) due = std::min(due, now + static_cast<int32_t>(kcp_next_update(FKcp, kcp_clock(now)) - kcp_clock(now)));
  if (delay_close_rec.enabled) {
    if (delay_close_rec.abs_time_out > 0) {
      due = std::min(due, delay_close_rec.abs_time_out);
    } else if (!delay_close_rec.is_close_after_sent_data) {
      return now;
    }
  }
  if (parent_conn && parent_conn->out_buf_.DataLength() > 0 && (!FKcp || kcp_wait_snd(FKcp) < kMaxWaitingSegments)) {
    return now;
  }
  if (parent_conn && parent_conn->Sendfile_Enabled() && parent_conn->out_buf_.DataLength() == 0) return now;
  return due;
}

int64_t TYQ_KCP_UDP_SVR_Conn_v3::step() {
  LockGuard g(lockX);
  auto* conn = parent_conn;
  if (!Active() || !conn) return TExThread::kNoDue;
  const int64_t now = tick_msec();
  if (state_.load() == kNew) {
    if (now - timer.at_created >= kNewSessionTimeoutMsec) conn->go_off();
    return next_due(now);
  }
  if (state_.load() == kConnectReceived) {
    state_ = kConnected;
    if (!is_pop_ev_connected) {
      is_pop_ev_connected = true;
      timer.at_connected = timer.at_last_send_data = now;
      timer.at_last_recv_data = now;
      if (conn->hub_) guarded_call("TYQ_Socket_svr_New_mix.on_conn_start", [&] { conn->hub_->on_conn_start(conn); });
      guarded_call("TYQ_Socket_svr_conn_v3.onConnect", [&] { conn->onConnect(); });
      if (!Active()) return TExThread::kNoDue;
    }
  }
  // Segments still to send; none before the block exists.
  auto waiting = [&] { return FKcp ? kcp_wait_snd(FKcp) : 0; };
  // What the block emits leaves in a batch ended before any hook runs and before the lock
  // is left (the hooks may send through other sessions, whose datagrams must not wait for
  // this one's batch).
  if (FKcp) {
    TYQ_UDP_Send_Batch batch(link_udp_svr);
    kcp_update(FKcp, kcp_clock(now));
  }
  if (state_.load() == kConnected) {
    int64_t got = 0;
    // At the high-water mark received messages wait in the block, whose receive window
    // closes: a peer that does not read the answers, or sends faster than the handler
    // consumes, is held to the mark (plus one message) as over TCP.
    bool took = false;
    for (int32_t i = 0; FKcp && i < kRecvPerStep && !conn->over_high_water_mark(); ++i) {
      if (!kcp_recv_into(FKcp, conn->in_buf_, 1, &got)) break;
      took = true;
    }
    if (took) {
      conn->count_recv(got);
      timer.at_last_recv_data = now;
      guarded_call("TYQ_Socket_svr_conn_v3.onRead", [&] { conn->onRead(); });
    }
    if (!Active()) return TExThread::kNoDue;
    guarded_call("TYQ_Socket_svr_conn_v3.onWrite", [&] { conn->onWrite(); });
    if (!Active()) return TExThread::kNoDue;
    TYQ_UDP_Send_Batch batch(link_udp_svr);
    if (waiting() >= kFlushAtSegments) kcp_flush(FKcp);
    const int32_t sent = push_out(kSendChunks, kSendChunkSize, true);
    if (sent > 0) {
      timer.at_last_send_data = now;
      conn->count_send(sent);
      if (conn->hub_) {
        std::lock_guard s(conn->hub_->speed_m_);
        summary_add(conn->hub_->speed_send, sent);
      }
    }
    // What the datagrams since the last step let into the window goes now, with the
    // acknowledgements a session that is sending too kept back (a session that only
    // receives acknowledged each data datagram as it was fed).
    if (FKcp && (sent > 0 || input_since_step)) kcp_flush(FKcp);
    input_since_step = false;
    if (FKcp) kcp_update(FKcp, kcp_clock(now));
    const bool close_due =
        delay_close_rec.enabled &&
        (delay_close_rec.abs_time_out > 0
             ? now >= delay_close_rec.abs_time_out
             : (!delay_close_rec.is_close_after_sent_data ||
                (conn->out_buf_.DataLength() == 0 && waiting() == 0)));
    if (close_due) {
      send_ctl(KCP_CTL_CLOSE);
      timer.at_going_to_close = now;
      state_ = kClosing;
    } else if (now - timer.at_last_recv_data.load() >= kIdleTimeoutMsec) {
      // A peer that never sent data may be a forged address: it gets nothing unasked.
      if (confirmed.load()) send_ctl(KCP_CTL_CLOSE);
      state_ = kClosed;
    }
    batch.end();
  }
  if (state_.load() == kClosing) {
    if (conn->in_buf_.DataLength() > 0) {
      guarded_call("TYQ_Socket_svr_conn_v3.onRead", [&] { conn->onRead(); });
      conn->in_buf_.Reset(true);
    }
    if (!Active()) return TExThread::kNoDue;
    push_out(kPushChunks, kPushChunkSize, false);
    if (FKcp) {
      TYQ_UDP_Send_Batch batch(link_udp_svr);
      kcp_flush(FKcp);
      kcp_update(FKcp, kcp_clock(now));
    }
    if ((conn->out_buf_.DataLength() == 0 && waiting() == 0) ||
        now - timer.at_going_to_close >= kClosingMsec) {
      state_ = kClosed;
    }
  }
  if (state_.load() == kClosed) {
    conn->go_off();
    return TExThread::kNoDue;
  }
  return next_due(now);
}

// ---- TYQ_Socket_svr_conn_v3 ----

TYQ_Socket_svr_conn_v3::TYQ_Socket_svr_conn_v3() = default;

TYQ_Socket_svr_conn_v3::~TYQ_Socket_svr_conn_v3() {
  SetActive(false);
  LockGuard g(rec_lock);
  clear_send();
}

void TYQ_Socket_svr_conn_v3::Activate() {
  state_ = kNew;
  peer_fin_ = false;
  peer_ended_ = false;
  shut_write_wanted_ = false;
  write_shut_ = false;
  f_tag_id = mix_handle_tag(rand_hex_text(10), f_socket.load());
  in_buf_.Reset(true);
  out_buf_.Reset(true);
  DelayClose.Enabled = false;
  DelayClose.Time = 0;
  DelayClose.send_data_then_close = false;
  userData = nullptr;
  at_connected = at_disconnected = 0;
  tcp_connect_reported_ = false;
  {
    LockGuard g(rec_lock);
    clear_send();
  }
  {
    std::lock_guard sp(speed_m_);
    speed_recv_ = {};
    speed_send_ = {};
  }
  if (socket_mode_ == skm_udp && session_) session_->SetActive(true);
}

void TYQ_Socket_svr_conn_v3::Deactivate() {
  LockGuard g(run_lock);  // a step in progress ends first
  state_ = kClosed;
  const int32_t fd = f_socket.load();
  if (socket_mode_ == skm_tcp) {
    // Switched off before its own close ran (the server went off): the layer above still
    // hears of the end of what it was told began, before the object can be reused.
    if (tcp_connect_reported_.load()) {
      state_ = kClosing;
      report_tcp_disconnect();
    }
    if (hub_) hub_->leave_tcp(this, fd);
    if (fd >= 0) close_fd(fd);
  } else if (session_) {
    session_->SetActive(false);
  }
  f_socket = -1;
  {
    LockGuard r(rec_lock);
    clear_send();
  }
  DelayClose.Enabled = false;
  DelayClose.send_data_then_close = false;
  in_buf_.Reset(true);
  out_buf_.Reset(true);
  wake_worker();
}

void TYQ_Socket_svr_conn_v3::switch_off() {
  LockGuard g(run_lock);
  go_off();
}

namespace {
// go_off frames on this thread: a server switched off from inside a connection's own
// disconnect does not wait for itself.
thread_local int32_t t_going_off = 0;
}  // namespace

void TYQ_Socket_svr_conn_v3::go_off() {
  TYQ_Socket_svr_New_mix* hub = hub_;
  if (!hub) {
    SetActive(false);
    return;
  }
  struct Count {  // undone however Deactivate ends
    std::atomic<int32_t>& n;
    explicit Count(std::atomic<int32_t>& c) : n(c) {
      n.fetch_add(1);
      ++t_going_off;
    }
    ~Count() {
      --t_going_off;
      n.fetch_sub(1);
      n.notify_all();
    }
  } count(hub->going_off_);
  SetActive(false);
}

void TYQ_Socket_svr_conn_v3::onConnect() {
  if (hub_ && hub_->onConnected) hub_->onConnected(this);
}

void TYQ_Socket_svr_conn_v3::onDisconnect() {
  if (hub_ && hub_->onDisconnect) hub_->onDisconnect(this);
}

void TYQ_Socket_svr_conn_v3::onRead() {
  if (hub_ && hub_->onRead) hub_->onRead(this, &in_buf_);
}

void TYQ_Socket_svr_conn_v3::wake_worker() {
  // Before the server takes it (hub_ unset) there is nothing to wake: queueing marks it.
  if (hub_) hub_->workers_.wake(*this);
}

int32_t TYQ_Socket_svr_conn_v3::SendData(const void* data, int32_t len, bool thenCloseConn) {
  if (state_.load() != kConnected || !data || len <= 0) return 0;
  out_buf_.Write(data, len);
  if (thenCloseConn) {
    DelayClose.send_data_then_close = true;
    if (socket_mode_ == skm_udp && session_) session_->arm_close(1);
  }
  wake_worker();
  return len;
}

int32_t TYQ_Socket_svr_conn_v3::SendString(std::string_view str, std::string_view str2) {
  if (state_.load() != kConnected) return 0;
  if (!str.empty()) out_buf_.Write(str.data(), static_cast<int32_t>(str.size()));
  if (!str2.empty()) out_buf_.Write(str2.data(), static_cast<int32_t>(str2.size()));
  wake_worker();
  return static_cast<int32_t>(str.size() + str2.size());
}

void TYQ_Socket_svr_conn_v3::DelayToClose(int64_t ms) {
  if (ms > 0) {
    DelayClose.Time = now_msec() + ms;
    DelayClose.Enabled = true;
    if (socket_mode_ == skm_udp && session_) session_->arm_close(ms);
  } else {
    state_ = kClosing;
    if (socket_mode_ == skm_udp && session_) session_->arm_close(0);
  }
  wake_worker();
}

int32_t TYQ_Socket_svr_conn_v3::FlushData() {
  const int32_t n = out_buf_.DataLength();
  if (socket_mode_ == skm_tcp) {
    LockGuard g(run_lock);
    if (Active()) send_pass(kWritesPerStep);
  } else if (session_) {
    LockGuard g(session_->lockX);
    if (session_->Active()) {
      session_->push_out(TYQ_KCP_UDP_SVR_Conn_v3::kPushChunks, TYQ_KCP_UDP_SVR_Conn_v3::kPushChunkSize, false);
      if (session_->FKcp) kcp_flush(session_->FKcp);
    }
  }
  wake_worker();  // what went out needs its retransmission clock
  return n;
}

bool TYQ_Socket_svr_conn_v3::waitDataLen(void* buf, int32_t len, int32_t /*timeout_msec*/) {
  auto* out = static_cast<char*>(buf);
  int32_t got = 0;
  while (got < len && state_.load() <= kConnected && Active()) {
    {
      LockGuard g(run_lock);
      if (Active()) Execute();
    }
    got += in_buf_.Read_And_Remove(out + got, std::min(len - got, 8192));
    if (got < len) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  wake_worker();  // stepped here: the worker's due time for it is stale
  return got >= len;
}

void TYQ_Socket_svr_conn_v3::count_recv(int64_t n) {
  std::lock_guard sp(speed_m_);
  summary_add(speed_recv_, static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX)));
}

void TYQ_Socket_svr_conn_v3::count_send(int64_t n) {
  std::lock_guard sp(speed_m_);
  summary_add(speed_send_, static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX)));
}

int64_t TYQ_Socket_svr_conn_v3::recv_speed() { return windowed_rate(speed_m_, speed_recv_); }

int64_t TYQ_Socket_svr_conn_v3::send_speed() { return windowed_rate(speed_m_, speed_send_); }

bool TYQ_Socket_svr_conn_v3::yq_sendfile(const ByteString& fname, bool CloseConnWhenDone,
                                         TYQ_Sendfile_Params* params) {
  const std::string path = file_os_name(fname);
  UniqueFd fd(retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (params && params->offset < 0) params->offset = 0;
  {
    LockGuard g(rec_lock);
    if (!Active() || state_.load() > kConnected) return false;
    clear_send();
    auto& r = yq_sendfile_rec;
    r.params = params ? *params : TYQ_Sendfile_Params{};
    r.position = r.params.offset;
    r.fh = std::move(fd);
    r.mode = 1;
    r.kernel = !r.params.beforeSend_func && !r.params.AfterSend_Func && sendfile_safe();
    r.CloseConnWhenDone = CloseConnWhenDone;
    send_enabled_ = true;
  }
  wake_worker();
  return true;
}

bool TYQ_Socket_svr_conn_v3::yq_sendFiles(const std::vector<TYQ_Data_source_base*>& dataSources,
                                          bool CloseConnWhenDone, int64_t offset, int64_t length) {
  {
    LockGuard g(rec_lock);
    if (send_enabled_.load() || !Active() || state_.load() > kConnected) return false;
    clear_send();
    auto& r = yq_sendfile_rec;
    r.mode = 2;
    r.CloseConnWhenDone = CloseConnWhenDone;
    r.params.offset = std::max<int64_t>(0, offset);
    r.params.want_Send_length = std::max<int64_t>(0, length);
    r.ds_end = r.params.want_Send_length > 0 ? r.params.offset + r.params.want_Send_length : INT64_MAX;
    r.DS_list.assign(dataSources.begin(), dataSources.end());
    send_enabled_ = true;
  }
  wake_worker();
  return true;
}

void TYQ_Socket_svr_conn_v3::onWrite() {
  bool close = false;
  {
    LockGuard g(rec_lock);
    if (!send_enabled_.load()) return;
    close = yq_sendfile_rec.mode == 1 ? file_pass() : sources_pass();
  }
  if (close) close_after_sending();
}

void TYQ_Socket_svr_conn_v3::clear_send() {
  auto& r = yq_sendfile_rec;
  r.fh.reset();
  for (TYQ_Data_source_base* ds : r.DS_list) {
    if (ds && ds->isFreeMe()) guarded_call("TYQ_Socket_svr_conn_v3.free_source", [&] { delete ds; });
  }
  r.DS_list.clear();
  r.mode = 0;
  r.file_size = r.position = 0;
  r.kernel = false;
  kernel_blocked_ = false;
  r.CloseConnWhenDone = false;
  r.params = {};
  r.ds_base = 0;
  r.ds_end = INT64_MAX;
  send_enabled_ = false;
  std::vector<char>().swap(send_block_);
}

bool TYQ_Socket_svr_conn_v3::finish_send() {
  const bool close = yq_sendfile_rec.CloseConnWhenDone;
  clear_send();
  return close;
}

void TYQ_Socket_svr_conn_v3::close_after_sending() {
  DelayClose.send_data_then_close = true;
  if (socket_mode_ == skm_udp && session_) session_->arm_close(1);
  wake_worker();
}

bool TYQ_Socket_svr_conn_v3::file_pass() {
  auto& r = yq_sendfile_rec;
  const TYQ_Sendfile_Params& p = r.params;
  kernel_blocked_ = false;
  struct stat st {};
  if (!r.fh || ::fstat(r.fh.get(), &st) != 0) return finish_send();
  // The end as the file is now, so one that grows while it goes is sent to its new end.
  r.file_size = st.st_size;
  const int64_t end = p.want_Send_length > 0 ? p.offset + p.want_Send_length : r.file_size;
  int64_t block = p.BlockSize ? p.BlockSize : kFileBlock;
  if (p.want_Send_length > 0) block = std::min(block, p.want_Send_length);
  if (r.position >= end) return finish_send();
  // The hooks see each block and may queue bytes around it, so a block they watch is read
  // aside first; without hooks it is read once, straight into the output.
  const bool hooks = p.beforeSend_func || p.AfterSend_Func;
  const bool kernel = r.kernel && socket_mode_ == skm_tcp;
  if (hooks && send_block_.size() < static_cast<size_t>(kFileBlock)) send_block_.resize(kFileBlock);
  int32_t segment = 0;  // asked once a pass: it grows while the peer's window opens
  for (int32_t i = 0; i < kFileBlocksPerPass && r.position < end; ++i) {
    int32_t held = out_buf_.DataLength();
    // What is queued ahead of the block (its header, the blocks before it) goes first
    // while the socket takes it: the file itself can then go from the page cache, and a
    // copied block lands in a buffer that stays about one block long for a peer that keeps
    // up. Ahead of a copied block only whole segments go: the end of a segment waits for
    // the block instead of leaving as a small packet right behind a full one, which the
    // kernel's pacing holds back with a timer. Ahead of the file's last block nothing
    // goes: the step's send after the pass takes the queue and the block together.
    if (socket_mode_ == skm_tcp && held > 0) {
      int32_t unit = 1;
      if (!(kernel && r.kernel)) {
        if (end - r.position <= block) {
          unit = INT32_MAX;
        } else {
          if (segment == 0) segment = std::max(1, sock_tcp_segment(f_socket.load()));
          unit = segment;
        }
      }
      if (held >= unit && (!out_blocked_.load() || (i == 0 && !hooks))) {
        send_pass(kWritesPerStep, unit);
        held = out_buf_.DataLength();
      }
      // Without hooks nothing watches the blocks queue: while the socket takes no more,
      // the file waits for the queue, so a slow peer holds one block of memory rather
      // than megabytes.
      if (!hooks && held > 0 && out_blocked_.load()) break;
    }
    if (held > kFileStopAbove) break;
    const bool last = held > kFileSlowAbove;
    const int64_t n = std::min<int64_t>(last ? kFileSlowBlock : block, end - r.position);
    if (kernel && r.kernel && held == 0) {
      const KernelSend k = kernel_block(n);
      if (k == KernelSend::ended) return finish_send();
      if (k == KernelSend::blocked) break;
      if (k == KernelSend::sent) continue;
    }
    if (!hooks) {
      ssize_t got = -1;
      bool later = false;
      {
        Tfifo_Mem_stream::Held out = out_buf_.Hold();
        // A long queue the peer drains slowly waits for the next pass rather than being
        // moved to the buffer's start for this one block.
        later = out->DataLength() > 0 && !out.AppendMovesLittle(static_cast<int32_t>(n));
        uint8_t* dst = later ? nullptr : out.WriteSpace(static_cast<int32_t>(n));
        if (dst) got = pread_all(r.fh.get(), dst, static_cast<size_t>(n), r.position);
        if (got > 0) out.Commit(static_cast<int32_t>(got));
      }
      if (later) break;
      if (got <= 0) return finish_send();  // the file ended before the wanted end (or failed)
      r.position += got;
      if (last) break;
      continue;
    }
    const ssize_t got = pread_all(r.fh.get(), send_block_.data(), static_cast<size_t>(n), r.position);
    if (got <= 0) return finish_send();  // the file ended before the wanted end (or failed)
    const int32_t len = static_cast<int32_t>(got);
    // A throwing callback loses neither the block nor its place in the file.
    if (p.beforeSend_func) {
      guarded_call("TYQ_Sendfile_Params.beforeSend_func",
                   [&] { p.beforeSend_func(p.userData, r.position, send_block_.data(), len, &out_buf_); });
    }
    out_buf_.Write(send_block_.data(), len);
    if (p.AfterSend_Func) {
      guarded_call("TYQ_Sendfile_Params.AfterSend_Func",
                   [&] { p.AfterSend_Func(p.userData, r.position, send_block_.data(), len, &out_buf_); });
    }
    r.position += len;
    if (last) break;
  }
  if (r.position >= end) return finish_send();
  return false;
}

TYQ_Socket_svr_conn_v3::KernelSend TYQ_Socket_svr_conn_v3::kernel_block(int64_t n) {
  auto& r = yq_sendfile_rec;
  const int fd = f_socket.load();
  if (fd < 0) {
    kernel_blocked_ = true;
    return KernelSend::blocked;
  }
  int64_t sent = 0;
  int err = 0;
  {
    // Holding out_buf keeps another thread's bytes from going out ahead of the block:
    // they queue behind it.
    Tfifo_Mem_stream::Held out = out_buf_.Hold();
    if (out->DataLength() > 0) return KernelSend::copy;
    sent = sock_sendfile(fd, r.fh.get(), r.position, n);
    if (sent < 0) err = sock_errno();
  }
  if (sent > 0) {
    count_send(sent);
    if (hub_) {
      std::lock_guard s(hub_->speed_m_);
      summary_add(hub_->speed_send, static_cast<int32_t>(sent));
    }
  }
  if (sent == n) return KernelSend::sent;
  if (sent == 0) return KernelSend::ended;  // the file is shorter than wanted
  if (sent < 0 && (err == EINVAL || err == ENOSYS || err == EOVERFLOW)) {
    // Not a file (or a socket) the kernel sends from: copy the rest.
    r.kernel = false;
    return KernelSend::copy;
  }
  // A full socket, or one whose peer is gone (its read finds that out).
  kernel_blocked_ = true;
  return KernelSend::blocked;
}

bool TYQ_Socket_svr_conn_v3::sources_pass() {
  auto& r = yq_sendfile_rec;
  if (r.DS_list.empty()) return finish_send();
  if (out_buf_.DataLength() > kSourceWaitAbove) return false;
  if (send_block_.size() < static_cast<size_t>(kSourceRead)) send_block_.resize(kSourceRead);
  int64_t& pos = r.params.offset;  // the running position in the body
  while (!r.DS_list.empty()) {
    TYQ_Data_source_base* src = r.DS_list.front();
    bool failed = false;
    int64_t src_end = r.ds_base;
    if (src) {
      for (;;) {
        guarded_call("TYQ_Data_source_base.execute", [&] { src->execute(); });
        src_end = r.ds_base + std::max<int64_t>(0, src->Size());
        const int64_t lim = std::min(src_end, r.ds_end);
        if (pos >= lim) break;
        const int32_t n = static_cast<int32_t>(std::min<int64_t>(kSourceRead, lim - pos));
        int32_t got = -1;
        guarded_call("TYQ_Data_source_base.ReadData",
                     [&] { got = src->ReadData(send_block_.data(), n, pos - r.ds_base); });
        got = std::min(got, n);
        if (got < 1 || SendData(send_block_.data(), got) != got) {
          failed = true;
          break;
        }
        pos += got;
        // A large source stops at the level too, not only between sources, so a slow peer
        // never has more than a few megabytes of it queued; the next pass goes on from pos.
        if (pos < lim && out_buf_.DataLength() > kSourceWaitAbove) return false;
      }
    }
    r.DS_list.pop_front();
    if (src && src->isFreeMe()) guarded_call("TYQ_Socket_svr_conn_v3.free_source", [&] { delete src; });
    r.ds_base = src_end;
    if (failed) {
      // The body would go on without the bytes this source could not give; closing once
      // the queued bytes are out tells the peer the body is short instead.
      r.CloseConnWhenDone = true;
      return finish_send();
    }
    if (out_buf_.DataLength() > kSourceStopAbove) break;
  }
  if (r.DS_list.empty()) return finish_send();
  return false;
}

int64_t TYQ_Socket_svr_conn_v3::out_buf_data_len() {
  int64_t n = out_buf_.DataLength();
  if (socket_mode_ == skm_udp && session_) {
    LockGuard g(session_->lockX);
    if (session_->FKcp) n += 1300LL * std::max(kcp_wait_snd(session_->FKcp), 0);
  }
  return n;
}

ByteString TYQ_Socket_svr_conn_v3::Remote_IP() {
  if (socket_mode_ == skm_udp) return sock_ip_int_to_str(udp.peer_ip);
  return sock_remote_ip_text(f_socket.load());
}

ByteString TYQ_Socket_svr_conn_v3::Local_ip() {
  if (socket_mode_ == skm_udp) return sock_ip_int_to_str(udp.local_ip);
  return sock_local_ip_text(f_socket.load());
}

int32_t TYQ_Socket_svr_conn_v3::Local_port() {
  if (socket_mode_ == skm_udp) return static_cast<int32_t>(udp.local_port);
  return sock_local_port(f_socket.load());
}

int32_t TYQ_Socket_svr_conn_v3::Remote_port() {
  if (socket_mode_ == skm_udp) return static_cast<int32_t>(udp.peer_port);
  return sock_remote_port(f_socket.load());
}

void TYQ_Socket_svr_conn_v3::Execute() {
  if (socket_mode_ == skm_tcp) {
    tcp_step();
  } else if (session_) {
    session_->step();
  }
}

int64_t TYQ_Socket_svr_conn_v3::send_pass(int32_t writes, int32_t unit) {
  const int fd = f_socket.load();
  // The pass's pieces of kWriteSize go in one send; a short send ends the pass as a short
  // piece would have.
  const TFifo_Send s = sock_send_fifo_front(fd, out_buf_, kWriteSize * std::clamp(writes, 0, kWritesPerStep), unit);
  const int64_t total = std::max(s.sent, 0);
  out_blocked_ = s.short_send();
  if (total > 0) {
    count_send(total);
    if (hub_) {
      std::lock_guard s(hub_->speed_m_);
      summary_add(hub_->speed_send, static_cast<int32_t>(total));
    }
  }
  return total;
}

void TYQ_Socket_svr_conn_v3::tcp_step() {
  if (!Active() || state_.load() == kClosed) return;
  const int fd = f_socket.load();
  if (state_.load() == kNew) {
    state_ = kConnected;
    last_timer_1sec = now_msec();
    at_connected = now_msec();
    if (hub_) guarded_call("TYQ_Socket_svr_New_mix.on_conn_start", [&] { hub_->on_conn_start(this); });
    tcp_connect_reported_ = true;
    guarded_call("TYQ_Socket_svr_conn_v3.onConnect", [&] { onConnect(); });
  }
  if (state_.load() == kConnected) {
    // At the high-water mark what arrives stays in the socket (the peer's sends stall)
    // until the peer or the handler has taken bytes out of the buffers. A paused
    // connection still learns of the end of the peer's stream: with no output left for
    // the peer, what the kernel holds is read past the mark and the connection closes as
    // it would below it; with output waiting the peer may still read (it shut only its
    // sending side), and it goes on waiting for writability.
    const bool paused = over_high_water_mark();
    pollfd p{fd, read_events(), 0};
    // Both ends shut: nothing is left to learn of the socket but what the owner closes.
    const int ready = peer_ended_.load() && write_shut_ ? 0 : poll_retry(&p, 1, 0);
    bool to_end = false;
    if (ready > 0 && paused && !keep_after_peer_end && (p.revents & (POLLERR | POLLNVAL | POLLHUP)) == 0 && (p.revents & POLLRDHUP) != 0) {
      if (out_buf_.DataLength() > 0 || Sendfile_Enabled()) {
        peer_fin_ = true;
      } else {
        to_end = true;
      }
    }
    if (ready > 0 && (to_end || (!paused && (p.revents & (POLLIN | POLLHUP)) != 0))) {
      int64_t got = 0;
      char buf[kReadSize];
      for (int32_t i = 0; to_end || (i < kReadsPerStep && !over_high_water_mark()); ++i) {
        const int32_t n = sock_recv(fd, buf, kReadSize, false);
        if (n > 0) {
          in_buf_.Write(buf, n);
          got += n;
          if (n < kReadSize && !to_end) break;
          continue;
        }
        if (n == 0 && keep_after_peer_end && !to_end)
          peer_ended_ = true;
        else if (n == 0 || to_end || !sock_would_block(sock_errno()))
          state_ = kClosing;
        break;
      }
      if (got > 0) {
        count_recv(got);
        if (hub_) {
          std::lock_guard s(hub_->speed_m_);
          summary_add(hub_->speed_recv, static_cast<int32_t>(got));
        }
        guarded_call("TYQ_Socket_svr_conn_v3.onRead", [&] { onRead(); });
      }
    } else if (ready > 0 && (p.revents & (POLLERR | POLLNVAL | POLLHUP)) != 0) {
      state_ = kClosing;
    }
  }
  if (state_.load() == kConnected) {
    guarded_call("TYQ_Socket_svr_conn_v3.onWrite", [&] { onWrite(); });
    send_pass(kWritesPerStep);
    if (shut_write_wanted_ && !write_shut_ && out_buf_.DataLength() == 0 && !Sendfile_Enabled()) {
      write_shut_ = true;
      ::shutdown(fd, SHUT_WR);
    }
    const int64_t now = now_msec();
    if (now - last_timer_1sec > 1000 || last_timer_1sec - now > 1000) {
      last_timer_1sec = now;
      guarded_call("TYQ_Socket_svr_conn_v3.onTimer", [&] { onTimer(); });
    }
    if (DelayClose.Enabled.load() && now >= DelayClose.Time.load()) {
      DelayClose.Enabled = false;
      state_ = kClosing;
    }
    if (DelayClose.send_data_then_close.load() && out_buf_.DataLength() == 0) state_ = kClosing;
  }
  if (state_.load() == kClosing) {
    if (in_buf_.DataLength() > 0) guarded_call("TYQ_Socket_svr_conn_v3.onRead", [&] { onRead(); });
    // What is left goes while the socket takes it; a peer that stops reading loses the rest.
    while (out_buf_.DataLength() > 0 && send_pass(kWritesPerStep) > 0) {
    }
    out_buf_.Reset(true);
    report_tcp_disconnect();
    go_off();
  }
}

void TYQ_Socket_svr_conn_v3::report_tcp_disconnect() {
  if (tcp_connect_reported_.exchange(false)) {
    at_disconnected = now_msec();
    guarded_call("TYQ_Socket_svr_conn_v3.onDisconnect", [&] { onDisconnect(); });
  }
}

short TYQ_Socket_svr_conn_v3::read_events() const {
  if (peer_ended_.load()) return 0;
  // A relay that keeps the connection after the peer's end reads it in its turn, below
  // the mark, after the bytes before it.
  if (over_high_water_mark()) return keep_after_peer_end || peer_fin_ ? 0 : POLLRDHUP;
  return POLLIN;
}

bool TYQ_Socket_svr_conn_v3::over_high_water_mark() const {
  const int64_t mark = hub_ ? hub_->HighWaterMark.load() : TYQ_Socket_svr_New_mix::kDefaultHighWaterMark;
  return static_cast<int64_t>(in_buf_.DataLength()) + out_buf_.DataLength() >= mark;
}

int64_t TYQ_Socket_svr_conn_v3::next_due(int64_t now, int& watch_fd, short& watch_events) {
  watch_fd = -1;
  watch_events = 0;
  if (!Active()) return TExThread::kNoDue;
  if (socket_mode_ == skm_udp) {
    if (!session_) return TExThread::kNoDue;
    LockGuard g(session_->lockX);
    return session_->next_due(now);
  }
  if (state_.load() != kConnected) return now;
  const bool has_out = out_buf_.DataLength() > 0;
  // Output the socket would take, a close once it is out, or a send with more to queue:
  // the next step is due now. Output the peer does not take waits for writability, never
  // for a step that would only find the socket full again.
  // A file going straight from the page cache that the socket stopped taking waits the
  // same way.
  const bool blocked = (has_out && out_blocked_.load()) || kernel_blocked_.load();
  if (has_out && !blocked) return now;
  if (!has_out && !blocked && (DelayClose.send_data_then_close.load() || Sendfile_Enabled())) return now;
  if (shut_write_wanted_ && !write_shut_ && !has_out) return now;
  // Both ends shut: a watched socket would only report its hang-up, over and over.
  if (!(peer_ended_.load() && write_shut_)) {
    watch_fd = f_socket.load();
    watch_events = static_cast<short>(read_events() | (blocked ? POLLOUT : 0));
  }
  // The timer and a delayed close run on the process clock; their distance is what counts.
  const int64_t wall = now_msec();
  int64_t due = now + std::max<int64_t>(0, last_timer_1sec + 1001 - wall);
  if (DelayClose.Enabled.load()) due = std::min(due, now + std::max<int64_t>(0, DelayClose.Time.load() - wall));
  return due;
}

// ---- TYQ_Socket_svr_New_mix ----

TYQ_Socket_svr_New_mix::TYQ_Socket_svr_New_mix()
    : tcp_Socket_list(kTcpSlots), udp_Socket_list(kMaxKcpIndex + 1),
      placeholder_(std::make_shared<TYQ_Socket_svr_conn_v3>()) {
  ES_Encoder.init_key(net_constants().scrambler_key_text.view());
  Fconn_cls = [] { return std::make_shared<TYQ_Socket_svr_conn_v3>(); };
  set_MaxThreadCount(5);
}

TYQ_Socket_svr_New_mix::~TYQ_Socket_svr_New_mix() {
  SetActive(false);
  workers_.close();
}

void TYQ_Socket_svr_New_mix::set_MaxThreadCount(int32_t n) {
  workers_.resize(n, [this](int32_t w, TExThread* th) { worker_pass(w, th); });
}

void TYQ_Socket_svr_New_mix::set_Listen_port(int32_t port) {
  FListen_port = port;
  if (!Active()) return;
  // No datagram reaches the KCP sessions through the old port any more, and their UDP
  // server goes: they stop first. TCP connections keep their own sockets and go on.
  auto old = take_transports();
  for (auto& c : snapshot()) {
    if (c->socket_mode() == skm_udp) c->switch_off();
  }
  close_transports(std::move(old));
  if (!open_transports()) SetActive(false);
}

bool TYQ_Socket_svr_New_mix::set_SVR_Socket_Mode(TYQ_Socket_Mode m) {
  if (Active() || (m != skm_tcp && m != skm_udp && m != skm_udp_tcp)) return false;
  f_SVR_Socket_Mode = m;
  return true;
}

bool TYQ_Socket_svr_New_mix::set_is_udp_encrypt(bool v) {
  if (Active()) return false;
  f_is_udp_encrypt = v;
  return true;
}

int32_t TYQ_Socket_svr_New_mix::connCount() {
  LockGuard g(glock);
  return tcp_count + udp_count;
}

int64_t TYQ_Socket_svr_New_mix::recv_speed() { return windowed_rate(speed_m_, speed_recv); }

int64_t TYQ_Socket_svr_New_mix::send_speed() { return windowed_rate(speed_m_, speed_send); }

void TYQ_Socket_svr_New_mix::error(int32_t code, std::string_view text) {
  if (onError) guarded_call("TYQ_Socket_svr_New_mix.onError", [&] { onError(this, code, text); });
}

std::unique_ptr<TYQ_TCP_Listen_Socket> TYQ_Socket_svr_New_mix::create_listen_socket() {
  return std::make_unique<TYQ_TCP_Listen_Socket>(bind_ip.view());
}

bool TYQ_Socket_svr_New_mix::open_transports() {
  const TYQ_Socket_Mode mode = f_SVR_Socket_Mode.load();
  const bool want_tcp = mode != skm_udp;
  const bool want_udp = mode != skm_tcp;
  const bool random = FListen_port.load() < 1;
  for (int32_t attempt = 0; attempt < (random ? kPortTries : 1); ++attempt) {
    const int32_t port = random ? 20000 + std::stoi(std::string(rand_digits(4).view())) : FListen_port.load();
    std::unique_ptr<TYQ_TCP_Listen_Socket> tcp;
    if (want_tcp) {
      tcp = create_listen_socket();
      tcp->set_Listen_port(port);
      tcp->onAccept = [this](int, int fd) { on_accept(fd); };
      tcp->SetActive(true);
      if (!tcp->Active() || tcp->socketHandle() < 0) {
        tcp->SetActive(false);
        tcp.reset();
        // A random port must serve both; a fixed one serves what could bind it.
        if (random) continue;
        error(kBindFailed, "TCP: the port cannot be bound");
      }
    }
    std::shared_ptr<TYQ_UDP_Server_Base> udp;
    if (want_udp) {
      udp = std::make_shared<TYQ_UDP_Server_Base>(true, true);
      udp->set_BindIP(bind_ip.view());
      udp->set_BindPort(port);
      udp->On_UDP_Data = [this](uint32_t ip, int32_t p, const void* data, int32_t len) {
        on_datagram(ip, p, static_cast<const uint8_t*>(data), len);
      };
      udp->SetActive(true);
      if (!udp->Active()) {
        udp.reset();
        if (random) {
          if (tcp) tcp->SetActive(false);
          continue;
        }
        error(kBindFailed, "UDP: the port cannot be bound");
      }
    }
    if (!tcp && !udp) continue;
    FListen_port = port;
    std::lock_guard t(transport_m_);
    tcp_socket = std::move(tcp);
    udp_svr = std::move(udp);
    if (tcp_socket) {
      tcp_thread = TExThread::Create();
      tcp_thread->Name = "svr-listen";
      tcp_thread->NoDelay = true;
      tcp_thread->onExec = [this](TExThread* th) { listen_pass(th); };
      tcp_thread->start();
    }
    return true;
  }
  if (random) error(kBindFailed, "no random port could be bound for both TCP and UDP");
  return false;
}

TYQ_Socket_svr_New_mix::Transports TYQ_Socket_svr_New_mix::take_transports() {
  Transports t;
  std::lock_guard g(transport_m_);
  t.thread = std::exchange(tcp_thread, nullptr);
  t.tcp = std::move(tcp_socket);
  t.udp = std::move(udp_svr);
  return t;
}

void TYQ_Socket_svr_New_mix::close_transports(Transports t) {
  TExThread::CloseAndNil(t.thread);  // returns once no pass runs any more
  if (t.tcp) t.tcp->SetActive(false);
  if (t.udp) t.udp->SetActive(false);
  t.udp.reset();  // its delivery threads end here, after the pass in progress
}

void TYQ_Socket_svr_New_mix::listen_pass(TExThread* th) {
  // Held through the pass, so a port added to a listen list meets no accept in progress.
  std::lock_guard t(transport_m_);
  TYQ_TCP_Listen_Socket* s = tcp_socket.get();
  if (!s) {
    th->IdleUntil(TExThread::kNoDue);
    return;
  }
  guarded_call("TYQ_Socket_svr_New_mix.accept", [&] { s->check_execute(); });
  s->Idle_Prepare(*th);
}

void TYQ_Socket_svr_New_mix::Activate() {
  {
    LockGuard g(glock);
    tcp_min = 800, tcp_max = 1000, tcp_count = 0;
    udp_min = 1, udp_max = 100, udp_count = 0;
    std::fill(tcp_Socket_list.begin(), tcp_Socket_list.end(), nullptr);
    std::fill(udp_Socket_list.begin(), udp_Socket_list.end(), nullptr);
    by_peer_.clear();
    per_source_.clear();
    unconfirmed_ = 0;
  }
  {
    std::lock_guard r(rate_m_);
    new_session_rate_.clear();
    echo_rate_.clear();
  }
  ctl_reply_rate_.clear();
  if (!open_transports()) SetActive(false);
}

void TYQ_Socket_svr_New_mix::Deactivate() {
  // Connections stop before the transports they write through go; once taken out, no new
  // KCP session registers with them. A connection a worker is already switching off is
  // waited for (switch_off), so it has left its slot before the counts are reset below.
  auto old = take_transports();
  for (auto& c : snapshot()) c->switch_off();
  close_transports(std::move(old));
  // Those a worker or the datagram thread took out of their slots before the snapshot
  // finish going off (their disconnects raised) before the server counts as off.
  for (int32_t n = going_off_.load(); n > t_going_off; n = going_off_.load()) going_off_.wait(n);
  {
    LockGuard g(glock);
    tcp_min = 800, tcp_max = 1000, tcp_count = 0;
    udp_min = 1, udp_max = 100, udp_count = 0;
    by_peer_.clear();
    per_source_.clear();
    unconfirmed_ = 0;
  }
  workers_.wake_all();  // workers drop what is left in the run queue
}

std::vector<std::shared_ptr<TYQ_Socket_svr_conn_v3>> TYQ_Socket_svr_New_mix::snapshot() {
  std::vector<std::shared_ptr<TYQ_Socket_svr_conn_v3>> all;
  LockGuard g(glock);
  for (int32_t h = tcp_min; h <= tcp_max && h < kTcpSlots; ++h) {
    if (tcp_Socket_list[h]) all.push_back(tcp_Socket_list[h]);
  }
  for (int32_t h = udp_min; h <= udp_max && h <= kMaxKcpIndex; ++h) {
    if (udp_Socket_list[h] && udp_Socket_list[h] != placeholder_) all.push_back(udp_Socket_list[h]);
  }
  return all;
}

std::shared_ptr<TYQ_Socket_svr_conn_v3> TYQ_Socket_svr_New_mix::Conn_Of_Handle(int32_t handle) {
  LockGuard g(glock);
  if (handle >= 0 && handle < kTcpSlots) return tcp_Socket_list[handle];
  const int32_t idx = handle - TYQ_Socket_svr_conn_v3::kKcpHandleBase;
  if (idx >= 1 && idx <= kMaxKcpIndex && udp_Socket_list[idx] != placeholder_) return udp_Socket_list[idx];
  return nullptr;
}

std::shared_ptr<TYQ_Socket_svr_conn_v3> TYQ_Socket_svr_New_mix::FindConnByTag(std::string_view tag) {
  if (tag.size() < 8) return nullptr;
  int64_t h = 0;
  for (char ch : tag.substr(tag.size() - 8)) {
    const int d = hex_digit_value(static_cast<unsigned char>(ch));
    if (d < 0) return nullptr;
    h = h * 16 + d;
  }
  if (h > INT32_MAX) return nullptr;
  auto c = Conn_Of_Handle(static_cast<int32_t>(h));
  if (c && c->tag_id().view() == tag) return c;
  return nullptr;
}

void TYQ_Socket_svr_New_mix::BroadCastSend(
    const void* data, int32_t len, int64_t tag,
    const std::function<bool(TYQ_Socket_svr_conn_v3*, int64_t, const void*, int32_t)>& filter) {
  for (auto& c : snapshot()) {
    if (!filter || filter(c.get(), tag, data, len)) c->SendData(data, len, false);
  }
}

std::shared_ptr<TYQ_Socket_svr_conn_v3> TYQ_Socket_svr_New_mix::ForEachConn(
    const std::function<void(TYQ_Socket_svr_conn_v3*, int64_t, bool&)>& f, int64_t v) {
  for (auto& c : snapshot()) {
    bool stop = false;
    guarded_call("TYQ_Socket_svr_New_mix.ForEachConn", [&] { f(c.get(), v, stop); });
    if (stop) return c;
  }
  return nullptr;
}

std::shared_ptr<TYQ_Socket_svr_conn_v3> TYQ_Socket_svr_New_mix::take_blank() {
  std::shared_ptr<TYQ_Socket_svr_conn_v3> c = workers_.take_blank();
  if (!c) c = Fconn_cls ? Fconn_cls() : std::make_shared<TYQ_Socket_svr_conn_v3>();
  return c;
}

void TYQ_Socket_svr_New_mix::start_conn(std::shared_ptr<TYQ_Socket_svr_conn_v3> c) {
  const int32_t w = workers_.next_worker();
  c->svr_wake_.assign(w);
  workers_.queue(std::move(c));
  workers_.wake(w);
}

void TYQ_Socket_svr_New_mix::on_accept(int fd) {
  if (fd < 0 || fd >= kTcpSlots || !Active()) {
    // No table slot for it: refused rather than served without a handle.
    if (fd >= 0) close_fd(fd);
    return;
  }
  // A worker steps many connections: a read with nothing left or a send to a peer that
  // stops reading must come back at once instead of holding all of them up.
  if (sock_set_nonblocking(fd, true) != 0) {
    close_fd(fd);
    return;
  }
  // Answers leave in pieces from out_buf; holding back a short last piece until the peer
  // acknowledges the rest would stall each one by the peer's delayed ACK.
  sock_set_option(fd, 21, 1);
  auto c = take_blank();
  if (!c) {
    close_fd(fd);
    return;
  }
  c->socket_mode_ = skm_tcp;
  c->f_socket = fd;
  c->hub_ = this;
  c->at_created = now_msec();
  c->SetActive(true);
  {
    LockGuard g(glock);
    tcp_min = std::min(tcp_min, fd);
    tcp_max = std::max(tcp_max, fd);
    tcp_Socket_list[fd] = c;
    ++tcp_count;
  }
  start_conn(std::move(c));
}

void TYQ_Socket_svr_New_mix::leave_tcp(TYQ_Socket_svr_conn_v3* c, int32_t fd) {
  LockGuard g(glock);
  if (fd < 0 || fd >= kTcpSlots || tcp_Socket_list[fd].get() != c) return;
  tcp_Socket_list[fd].reset();
  --tcp_count;
}

void TYQ_Socket_svr_New_mix::leave_kcp(TYQ_Socket_svr_conn_v3* c, int32_t index) {
  LockGuard g(glock);
  if (index < 1 || index > kMaxKcpIndex || udp_Socket_list[index].get() != c) return;
  udp_Socket_list[index].reset();
  auto it = by_peer_.find(peer_key(c->udp.peer_ip, static_cast<int32_t>(c->udp.peer_port)));
  if (it != by_peer_.end() && it->second == index) by_peer_.erase(it);
  --udp_count;
  release_source_locked(c->udp.peer_ip, c->session_ && c->session_->confirmed.load());
  if (index == udp_max) udp_max = std::max(10, index - 1);
}

void TYQ_Socket_svr_New_mix::release_source_locked(uint32_t ip, bool confirmed) {
  auto src = per_source_.find(ip);
  if (src != per_source_.end() && --src->second <= 0) per_source_.erase(src);
  if (!confirmed) --unconfirmed_;
}

void TYQ_Socket_svr_New_mix::confirm(TYQ_Socket_svr_conn_v3* c) {
  LockGuard g(glock);
  auto* s = c->session_.get();
  const int32_t index = s ? s->SocketHandle() : -1;
  if (!s || s->confirmed.load() || index < 1 || index > kMaxKcpIndex || udp_Socket_list[index].get() != c) return;
  s->confirmed = true;
  --unconfirmed_;
}

int32_t TYQ_Socket_svr_New_mix::unconfirmedCount() {
  LockGuard g(glock);
  return unconfirmed_;
}

bool TYQ_Socket_svr_New_mix::reply_allowed(uint32_t ip) {
  return ctl_reply_rate_.allow(ip, max_ctl_replies_per_sec.load(), tick_msec());
}

bool TYQ_Socket_svr_New_mix::rate_ok(std::unordered_map<uint32_t, RateWindow>& m, uint32_t ip,
                                     int32_t limit) {
  const int64_t now = tick_msec();
  std::lock_guard r(rate_m_);
  // Old windows go once the map grows, so spoofed sources cannot grow it without bound.
  if (m.size() > 4096) std::erase_if(m, [&](const auto& kv) { return now - kv.second.start >= 1000; });
  if (m.size() > 65536) return false;
  auto& w = m[ip];
  if (now - w.start >= 1000 || now < w.start) w = RateWindow{now, 0};
  if (w.count >= limit) return false;
  ++w.count;
  return true;
}

std::shared_ptr<TYQ_Socket_svr_conn_v3> TYQ_Socket_svr_New_mix::find_kcp(uint32_t ip, int32_t port) {
  LockGuard g(glock);
  auto it = by_peer_.find(peer_key(ip, port));
  if (it == by_peer_.end()) return nullptr;
  auto& c = udp_Socket_list[it->second];
  return c == placeholder_ ? nullptr : c;
}

std::shared_ptr<TYQ_Socket_svr_conn_v3> TYQ_Socket_svr_New_mix::create_kcp(uint32_t ip, int32_t port,
                                                                           uint32_t session) {
  if (!rate_ok(new_session_rate_, ip, max_new_sessions_per_sec.load())) return nullptr;
  TYQ_UDP_Server_Base* link = nullptr;
  {
    std::lock_guard t(transport_m_);
    link = udp_svr.get();
  }
  int32_t index = 0;
  {
    LockGuard g(glock);
    if (by_peer_.count(peer_key(ip, port))) return nullptr;  // being made by this thread's caller
    // Beyond the limits a connect is dropped without an answer.
    if (unconfirmed_ >= max_unconfirmed_sessions.load()) return nullptr;
    if (auto src = per_source_.find(ip); src != per_source_.end() && src->second >= max_sessions_per_source.load()) {
      return nullptr;
    }
    if (udp_count < std::min(max_kcp_sessions.load(), kMaxKcpIndex)) {
      for (int32_t i = 0; i < 100 && !index; ++i) {
        const int32_t k = rand_int(1, 100);
        if (!udp_Socket_list[k]) index = k;
      }
      for (int32_t k = 100; k <= kMaxKcpIndex && !index; ++k) {
        if (!udp_Socket_list[k]) index = k;
      }
    }
    if (index) {
      udp_Socket_list[index] = placeholder_;
      by_peer_[peer_key(ip, port)] = index;
      ++udp_count;
      ++per_source_[ip];
      ++unconfirmed_;
    }
  }
  if (!index) {
    error(kTooManyConn, "UDP_SVR: Too many connection.");
    return nullptr;
  }
  auto c = take_blank();
  if (!c || !link) {
    LockGuard g(glock);
    udp_Socket_list[index].reset();
    by_peer_.erase(peer_key(ip, port));
    --udp_count;
    release_source_locked(ip, false);
    return nullptr;
  }
  c->socket_mode_ = skm_udp;
  if (!c->session_) c->session_ = std::make_unique<TYQ_KCP_UDP_SVR_Conn_v3>();
  auto* s = c->session_.get();
  s->SetActive(false);
  s->socket_handle_ = index;
  s->tag_id_ = mix_handle_tag(rand_digits(9), index + TYQ_Socket_svr_conn_v3::kKcpHandleBase);
  s->f_session_id = session;
  s->parent_conn = c.get();
  s->link_udp_svr = link;
  s->peer_ip = ip;
  s->peer_port = port;
  s->local_ip = TYQ_UDP_Server_Base::Arrival_IP();
  s->confirmed = false;
  s->timer.at_created = tick_msec();
  s->timer.at_connected = s->timer.at_last_send_data = s->timer.at_last_send_popo = 0;
  s->timer.at_going_to_close = 0;
  s->timer.at_last_recv_data = s->timer.at_created;
  s->kcp_mode = 0;
  s->last_ctl_cmd_uuid.clear();
  c->udp.peer_ip = ip;
  c->udp.peer_port = static_cast<uint32_t>(port);
  c->udp.local_ip = s->local_ip.load() ? s->local_ip.load() : sock_ip_str_to_int(link->Local_IP().view());
  c->udp.local_port = static_cast<uint32_t>(link->Local_Port());
  c->f_socket = index + TYQ_Socket_svr_conn_v3::kKcpHandleBase;
  c->hub_ = this;
  c->at_created = now_msec();
  c->SetActive(true);
  c->state_ = TYQ_Socket_svr_conn_v3::kConnected;
  bool registered = false;
  {
    // Only while its UDP server is still the server's: a switch-off or port change that
    // took it out stops every registered session before the UDP server goes.
    std::lock_guard t(transport_m_);
    if (udp_svr.get() == link) {
      LockGuard g(glock);
      udp_min = std::min(udp_min, index);
      udp_max = std::max(udp_max, index);
      udp_Socket_list[index] = c;
      registered = true;
    }
  }
  if (!registered) {
    c->SetActive(false);
    LockGuard g(glock);
    udp_Socket_list[index].reset();
    by_peer_.erase(peer_key(ip, port));
    --udp_count;
    release_source_locked(ip, false);
    return nullptr;
  }
  start_conn(c);
  return c;
}

void TYQ_Socket_svr_New_mix::on_datagram(uint32_t ip, int32_t port, const uint8_t* data, int32_t len) {
  if (len <= 0 || !Active()) return;
  if (len == static_cast<int32_t>(KCP_CTL_SIZE)) {
    TKcpCtlMsg msg;
    if (kcp_ctl_read(ByteSpan(data, KCP_CTL_SIZE), msg)) on_control(ip, port, msg);
    return;
  }
  {
    std::lock_guard s(speed_m_);
    summary_add(speed_recv, len);
  }
  // The reference keeps the connection alive should a worker switch it off meanwhile; its
  // control block is used only under lockX.
  auto c = find_kcp(ip, port);
  if (!c || !c->session_) return;
  auto* s = c->session_.get();
  {
    LockGuard g(s->lockX);
    if (!s->Active()) return;
    std::vector<uint8_t> work;
    if (f_is_udp_encrypt.load()) {
      work.assign(data, data + len);
      ES_Encoder.Decode(work.data(), len);
      data = work.data();
    }
    const bool fresh = !s->FKcp;
    if (fresh && (!kcp_datagram_is_of(ByteSpan(data, static_cast<size_t>(len)), s->session_id()) ||
                  !s->make_block(tick_msec()))) {
      return;
    }
    if (kcp_input_at(s->FKcp, reinterpret_cast<const char*>(data), len, tick_msec()) < 0) {
      // Bytes that were no data leave the session as light as before.
      if (fresh) {
        kcp_release(s->FKcp);
        s->FKcp = nullptr;
      }
      return;
    }
    s->input_since_step = true;
  }
  // Read without glock: a stale false only costs the locked look in confirm.
  if (!s->confirmed.load()) confirm(c.get());
  c->wake_worker();
}

void TYQ_Socket_svr_New_mix::on_control(uint32_t ip, int32_t port, const TKcpCtlMsg& msg) {
  TYQ_UDP_Server_Base* link = nullptr;
  {
    std::lock_guard t(transport_m_);
    link = udp_svr.get();
  }
  if (!link) return;
  const int64_t now = tick_msec();
  if (msg.type == KCP_CTL_ECHO) {
    // Sent back as it came, twice; limited per source so a spoofed sender cannot aim it.
    if (!rate_ok(echo_rate_, ip, max_echoes_per_sec.load()) || !reply_allowed(ip)) return;
    TKcpCtlBytes b = kcp_ctl_write(msg);
    const uint32_t from = TYQ_UDP_Server_Base::Arrival_IP();
    for (int i = 0; i < 2; ++i) link->WriteDataFrom(from, ip, port, b.data(), static_cast<int32_t>(b.size()));
    return;
  }
  if (msg.type != KCP_CTL_CONNECT && msg.type != KCP_CTL_KEEPALIVE && msg.type != KCP_CTL_CLOSE) return;
  auto c = find_kcp(ip, port);
  if (c && msg.type == KCP_CTL_CONNECT && msg.session != 0 && c->session_ &&
      c->session_->session_id() != msg.session) {
    // The peer started over with a new session from the same address: the old session is
    // dead, and answering with its id would leave the peer connecting until it gives up.
    c->switch_off();
    c.reset();
  }
  if (!c && msg.type == KCP_CTL_CONNECT) c = create_kcp(ip, port, msg.session);
  if (!c || !c->session_) return;
  auto* s = c->session_.get();
  LockGuard g(s->lockX);
  if (!s->Active() || !c->Active()) return;
  switch (msg.type) {
    case KCP_CTL_CONNECT:
      if (!s->last_ctl_cmd_uuid.accept(msg.nonce, now)) return;  // the second copy
      s->link_udp_svr = link;
      if (const uint32_t at = TYQ_UDP_Server_Base::Arrival_IP()) s->local_ip = at;
      if (s->state_.load() <= TYQ_KCP_UDP_SVR_Conn_v3::kConnected) s->state_ = TYQ_KCP_UDP_SVR_Conn_v3::kConnectReceived;
      if (reply_allowed(ip)) s->send_ctl(KCP_CTL_ACCEPTED);  // the session's own id
      break;
    case KCP_CTL_KEEPALIVE:
      if (msg.session != s->session_id() || !s->last_ctl_cmd_uuid.accept(msg.nonce, now)) return;
      s->link_udp_svr = link;
      if (now - s->timer.at_last_send_popo > kKeepAliveAnswerMsec) {
        s->timer.at_last_send_popo = now;
        s->timer.at_last_recv_data = now;
        s->timer.at_last_send_data = now;
        if (reply_allowed(ip)) s->send_ctl(KCP_CTL_KEEPALIVE);
      }
      break;
    case KCP_CTL_CLOSE:
      if (msg.session != s->session_id() || !s->last_ctl_cmd_uuid.accept(msg.nonce, now)) return;
      s->link_udp_svr = link;
      if (reply_allowed(ip)) s->send_ctl(KCP_CTL_CLOSE);
      c->DelayToClose(0);
      break;
    default:
      break;
  }
  c->wake_worker();
}

void TYQ_Socket_svr_New_mix::worker_pass(int32_t w, TExThread* th) {
  const size_t n = workers_.queued();
  int64_t due = TExThread::kNoDue;
  // Steps a connection when run, then queues it again with its due time and descriptor.
  auto settle = [&](std::shared_ptr<TYQ_Socket_svr_conn_v3> c, bool run) {
    if (run && c->Active()) {
      LockGuard g(c->run_lock);
      if (c->Active()) guarded_call("TYQ_Socket_svr_conn_v3.Execute", [&] { c->Execute(); });
    }
    if (!c->Active()) {
      workers_.recycle(std::move(c));
      return;
    }
    int fd = -1;
    short events = 0;
    if (run || c->socket_mode_ == skm_tcp) {
      c->due_at_ = c->next_due(tick_msec(), fd, events);
      c->watch_events_ = events;
      c->watch_fd_ = fd;
      c->extra_wait_.Reset();
      // Under the step's lock, as the step: a switch-off on another thread (the server
      // going off) frees what Idle_Extra looks at, e.g. a relay's far side.
      LockGuard g(c->run_lock);
      if (c->Active()) guarded_call("TYQ_Socket_svr_conn_v3.Idle_Extra", [&] { c->Idle_Extra(c->extra_wait_); });
      if (c->extra_wait_.asked()) c->due_at_ = std::min(c->due_at_, c->extra_wait_.due_msec());
    }
    due = std::min(due, c->due_at_);
    if (fd >= 0) th->IdleWatch(fd, events);
    const auto& extra = c->extra_wait_.fds();
    for (size_t i = 1; i < extra.size(); ++i) th->IdleWatch(extra[i].fd, extra[i].events);
    // A wake that came while this worker held the connection may have gone to another.
    if (c->svr_wake_.hand_back(w)) due = std::min(due, tick_msec());
    workers_.queue(std::move(c));
  };
  // TCP connections neither woken nor due: one poll of all their descriptors finds those
  // with something to read, instead of a step each.
  std::vector<std::shared_ptr<TYQ_Socket_svr_conn_v3>> quiet_tcp;
  std::vector<pollfd> quiet_fds;
  std::vector<size_t> quiet_first;  // each quiet connection's first entry in quiet_fds
  for (size_t i = 0; i < n; ++i) {
    std::shared_ptr<TYQ_Socket_svr_conn_v3> c = workers_.take_queued();
    if (!c) break;
    if (!Active()) {
      c->switch_off();
      continue;
    }
    // A TCP connection's waiting output is not a reason to step it: its due time says
    // when the socket takes more, or its descriptor is watched for writability.
    const bool run = c->svr_wake_.take() || tick_msec() >= c->due_at_ ||
                     (c->socket_mode_ != skm_tcp && c->out_buf_.DataLength() > 0);
    const auto& extra = c->extra_wait_.fds();
    if (!run && (c->socket_mode_ == skm_tcp || extra.size() > 1) && c->Active()) {
      quiet_first.push_back(quiet_fds.size());
      // A KCP connection has no descriptor of its own: poll passes over -1.
      quiet_fds.push_back(pollfd{c->socket_mode_ == skm_tcp ? c->watch_fd_ : -1, c->watch_events_, 0});
      for (size_t k = 1; k < extra.size(); ++k) quiet_fds.push_back(pollfd{extra[k].fd, extra[k].events, 0});
      quiet_tcp.push_back(std::move(c));
      continue;
    }
    settle(std::move(c), run);
  }
  if (!quiet_fds.empty() && poll_retry(quiet_fds.data(), quiet_fds.size(), 0) < 0) {
    for (auto& p : quiet_fds) p.revents = POLLIN;  // step them all rather than miss one
  }
  for (size_t i = 0; i < quiet_tcp.size(); ++i) {
    const size_t end = i + 1 < quiet_first.size() ? quiet_first[i + 1] : quiet_fds.size();
    bool ready = false;
    for (size_t k = quiet_first[i]; k < end; ++k) ready = ready || quiet_fds[k].revents != 0;
    settle(std::move(quiet_tcp[i]), ready);
  }
  th->IdleUntil(due);
}

// ---- TYQ_Socket_svr_New_mix_ext ----

std::unique_ptr<TYQ_TCP_Listen_Socket> TYQ_Socket_svr_New_mix_ext::create_listen_socket() {
  return std::make_unique<TYQ_TCP_Listen_Socket_list>(bind_ip.view());
}

bool TYQ_Socket_svr_New_mix_ext::add_listen_port(int32_t port) {
  std::lock_guard t(transport_m_);
  auto* l = dynamic_cast<TYQ_TCP_Listen_Socket_list*>(tcp_socket.get());
  if (!l || !l->add_listen_port(port)) return false;
  if (tcp_thread) tcp_thread->Wake();  // the listen thread waits on the old set
  return true;
}

bool TYQ_Socket_svr_New_mix_ext::del_listen_port(int32_t port) {
  std::lock_guard t(transport_m_);
  auto* l = dynamic_cast<TYQ_TCP_Listen_Socket_list*>(tcp_socket.get());
  return l && l->remove_listen_port(port);
}

}  // namespace qelt

#include "net/servers/yq_svr_socket_ex2.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

#include "foundation/bytes/hex.h"
#include "foundation/system/ex_funcs_file.h"
#include "foundation/system/ex_funcs_time.h"
#include "foundation/text/ex_funcs_num.h"
#include "foundation/threads/guarded_call.h"
#include "foundation/threads/threadfunc.h"
#include "foundation/threads/yq_thread_common_class.h"
#include "net/sockets/yq_sock_owner.h"
#include "net/sockets/yq_socket_basefunc.h"

namespace qelt {

namespace {

using Conn = TYQ_TCP_Socket_svr_conn;

constexpr int32_t kEpollBatch = 256;
// The first worker in the readiness wait has no time limit: an idle server's workers
// sleep until a peer, a due time or a kick wakes one. A switch-off or a smaller worker
// count leaves its kick standing (kick_stands), so a worker that enters the wait after the
// kick still sees it. A worker that joins others already waiting (while a conversation
// runs) gives up after kExtraPollMsec and parks, so that once the conversations end one
// worker waits and the rest are parked.
constexpr int kPollMsec = -1;
constexpr int kExtraPollMsec = 1000;
constexpr uint64_t kKickKey = UINT64_MAX;
constexpr int64_t kTimerGrain = 100;
// Workers waiting for readiness at once while a connection is in a conversation: one to
// take the next report while another steps what the last one brought, and no more.
constexpr int32_t kMaxWaiting = 2;
// Reads, each followed by a wait for more input, after which a connection counts as one
// in a conversation (a WebSocket, a kept-alive HTTP connection) rather than one request.
constexpr int32_t kTalkingAfter = 3;
// A running worker whose step began longer ago than this may be held by a call that
// waits: queued connections go to other workers instead of waiting for it.
constexpr int64_t kLongStepMsec = 2;
// busy_since_ of a worker asking for work: it is about to step what it finds (its wait for
// readiness is marked apart), so it counts as busy without a clock read.
constexpr int64_t kAskingForWork = INT64_MAX;

// A running worker with this busy_since_ asks for work again soon.
bool worker_soon_free(int64_t busy_since, int64_t now) {
  return busy_since == kAskingForWork || now - busy_since <= kLongStepMsec;
}

int32_t server_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return static_cast<int32_t>(std::thread::hardware_concurrency());
}
// A worker's look before its readiness wait lasts at most this long, less than other
// loops' looks: each round of it is two system calls (the look and the pause), and the
// processors it runs on are the ones its peers' answers wait for. A wait longer than a
// wake (8-18 us) is cheaper slept; a relayed echo's gaps of 50-80 us ran 50 us looks out
// nearly every time, and they doubled the relay's processor time per echo.
constexpr int64_t kWorkerLookMaxUsec = 20;

// The connection the calling thread is stepping (a worker's), for a switch-off from its
// hooks.
thread_local const TYQ_TCP_Socket_svr_conn* tl_stepping = nullptr;
// The server and slot of the worker the calling thread is, while it steps a connection.
thread_local const TYQ_TCP_SVR_New* tl_worker_server = nullptr;
thread_local int32_t tl_worker_slot = -1;

uint64_t epoll_key(int32_t handle, uint32_t serial) {
  return (static_cast<uint64_t>(serial) << 32) | static_cast<uint32_t>(handle);
}
// Marks the reports of the descriptors a connection names besides its own socket (handles
// stay below kHandleSlots, so the bit is free): such a report leaves the socket's own
// registration armed, and the step neither reads the socket nor arms it again.
constexpr uint64_t kOtherFdBit = uint64_t{1} << 31;
// Marks the reports of a socket registered edge-triggered (see park): such a report leaves
// the registration armed.
constexpr uint64_t kEdgeBit = uint64_t{1} << 30;

}  // namespace

// Closed connection objects kept for reuse. Shared with the deleter of every connection,
// so a connection whose last reference goes after the server is back in use, or freed
// once the server is gone.
struct TYQ_TCP_SVR_New::Recycler {
  std::mutex m;
  std::vector<std::unique_ptr<Conn>> blanks;
  bool closed = false;

  void give(Conn* p) noexcept {
    guarded_call("TYQ_TCP_SVR_New.recycle", [&] { p->SetActive(false); });
    {
      std::lock_guard<std::mutex> g(m);
      if (!closed && static_cast<int32_t>(blanks.size()) < kBlanksKept) {
        blanks.emplace_back(p);
        return;
      }
    }
    guarded_call("TYQ_TCP_SVR_New.free_conn", [&] { delete p; });
  }
  std::unique_ptr<Conn> take() {
    std::lock_guard<std::mutex> g(m);
    if (blanks.empty()) return nullptr;
    std::unique_ptr<Conn> p = std::move(blanks.back());
    blanks.pop_back();
    return p;
  }
  void clear(bool close) {
    std::vector<std::unique_ptr<Conn>> gone;
    {
      std::lock_guard<std::mutex> g(m);
      gone.swap(blanks);
      if (close) closed = true;
    }
  }
};

// ============================== connection ==============================

TYQ_TCP_Socket_svr_conn::TYQ_TCP_Socket_svr_conn() = default;

TYQ_TCP_Socket_svr_conn::~TYQ_TCP_Socket_svr_conn() {
  guarded_call("TYQ_TCP_Socket_svr_conn.destroy", [&] { SetActive(false); });
}

bool TYQ_TCP_Socket_svr_conn::end_address(bool peer, uint32_t& ip, int32_t& port) {
  const int32_t h = f_socket.load();
  if (h < 0) return false;
  std::lock_guard<std::mutex> g(addr_lock_);
  if (addr_fd_ != h) {
    addr_fd_ = h;
    addr_[0] = {};
    addr_[1] = {};
  }
  TSockEnd& e = addr_[peer ? 1 : 0];
  if (!e.known) {
    e.ok = sock_end_address(h, peer, e.ip, e.port);
    e.known = true;
  }
  ip = e.ip;
  port = e.port;
  return e.ok;
}

ByteString TYQ_TCP_Socket_svr_conn::Remote_IP() {
  uint32_t ip = 0;
  int32_t port = 0;
  return end_address(true, ip, port) ? sock_ip_int_to_str(ip) : ByteString();
}
ByteString TYQ_TCP_Socket_svr_conn::Local_ip() {
  uint32_t ip = 0;
  int32_t port = 0;
  return end_address(false, ip, port) ? sock_ip_int_to_str(ip) : ByteString();
}
int32_t TYQ_TCP_Socket_svr_conn::Local_port() {
  uint32_t ip = 0;
  int32_t port = 0;
  return end_address(false, ip, port) ? port : 0;
}
int32_t TYQ_TCP_Socket_svr_conn::Remote_port() {
  uint32_t ip = 0;
  int32_t port = 0;
  return end_address(true, ip, port) ? port : 0;
}
uint32_t TYQ_TCP_Socket_svr_conn::Remote_IP_int() {
  uint32_t ip = 0;
  int32_t port = 0;
  return end_address(true, ip, port) ? ip : 0;
}

void TYQ_TCP_Socket_svr_conn::Activate() {
  f_state.store(kStateNew);
  const int32_t h = f_socket.load();
  // rand_hex_text(12) drawn from 14 random bytes instead of 96 (one 64-bit draw per
  // digit): a tag per accept kept the random source busy with a system call every few
  // connections. Same digits: the first one 1..f, the others 0..f, all uniform.
  char text[12 + 16];
  static constexpr char kHex[] = "0123456789abcdef";
  text[0] = kHex[rand_int(1, 15)];
  uint8_t nib[6];
  rand_bytes(nib, sizeof nib);
  for (int i = 1; i < 12; ++i) text[i] = kHex[(nib[(i - 1) / 2] >> ((i - 1) % 2 * 4)) & 0xf];
  // The handle in hex, at least four digits ("%.4x"), without a formatted print per accept.
  unsigned v = static_cast<unsigned>(h < 0 ? 0 : h);
  int digits = 4;
  while (digits < 8 && (v >> (4 * digits)) != 0) ++digits;
  for (int i = 12 + digits - 1; i >= 12; --i, v >>= 4) text[i] = kHex[v & 0xf];
  f_tag_id = ByteString(std::string_view(text, static_cast<size_t>(12 + digits)));
  {
    // A recycled object may get the number its last socket had.
    std::lock_guard<std::mutex> g(addr_lock_);
    addr_fd_ = -1;
  }
  f_in_buf.Reset(true);
  f_out_buf.Reset(true);
  {
    RecChange g(*this);
    DelayClose = {};
    clear_send_locked();
  }
  {
    std::lock_guard<std::mutex> g(speed_lock);
    speed = {};
  }
  connect_reported_.store(false);
  exchanges_ = 0;
  peer_fin_ = false;
  extras_watched_ = false;
  extra_reported_.store(false);
  // The registrations of an earlier activation carry its serial: nothing of them counts.
  armed_extras_.clear();
  extra_arms_.store(0, std::memory_order_relaxed);
  serial_.fetch_add(1);
  if (f_hub) {
    std::lock_guard<std::mutex> g(f_hub->timer_lock);
    armed_due_.store(INT64_MIN, std::memory_order_release);
  }
  sched_.store(kHeld);
  wanted_.store(false);
  write_shut_.store(false);
  close_unshut_.store(false);
  in_epoll_ = false;
  armed_events_.store(0);
  sock_reported_.store(false);
  sock_drained_ = false;
  sock_arms_.store(0, std::memory_order_relaxed);
  edge_end_reported_.store(false);
  timer.last_timer_1sec = tick_msec();
  accepted_at_ = timer.last_timer_1sec;
}

void TYQ_TCP_Socket_svr_conn::Deactivate() {
  // Switched off before its own close ran (the server went off, or was freed): the layer
  // above still hears of the end of what it was told began.
  if (connect_reported_.load()) {
    f_state.store(kStateClosing);
    report_disconnect();
  }
  f_state.store(kStateClosed);
  if (talking_.exchange(false) && f_hub) f_hub->talking_.fetch_sub(1);
  const int32_t h = f_socket.load();
  // Out of the table before the descriptor is closed: the kernel may hand the number to
  // the next accept as soon as it is.
  if (f_hub && h >= 0 && h < TYQ_TCP_SVR_New::kHandleSlots) f_hub->unregister_conn(this, h);
  close_socket();
  {
    RecChange g(*this);
    clear_send_locked();
    DelayClose = {};
  }
  f_in_buf.Reset(true);
  f_out_buf.Reset(true);
}

void TYQ_TCP_Socket_svr_conn::close_socket() {
  const int32_t h = f_socket.exchange(-1);
  if (h < 0) return;
  // The close takes the socket out of the set. Only a registration still armed is taken
  // out first: a copy of the descriptor that lives on a moment (in a child between fork
  // and exec) would keep it, and it could still report; a used-up one never reports again
  // (and carries an older serial than any later connection on the number).
  if (in_epoll_ && f_hub && armed_events_.load() != 0) ::epoll_ctl(f_hub->epfd_.get(), EPOLL_CTL_DEL, h, nullptr);
  in_epoll_ = false;
  // After the write side was shut nothing is left for a shutdown to send (the read side's
  // has no effect on the wire), and on a socket the peer has closed meanwhile it fails.
  // Nor is one needed before a close with nothing unread (CloseNow): the close sends the
  // end of the stream itself.
  const bool unshut = close_unshut_.exchange(false);
  if (!write_shut_.exchange(false) && !unshut) ::shutdown(h, SHUT_RDWR);
  close_fd(h);
}

bool TYQ_TCP_Socket_svr_conn::InputPending() {
  const int32_t h = f_socket.load();
  int n = 0;
  return h < 0 || ::ioctl(h, FIONREAD, &n) != 0 || n > 0;
}

void TYQ_TCP_Socket_svr_conn::CloseNow() {
  close_unshut_.store(true);
  DelayToClose(0);
}

void TYQ_TCP_Socket_svr_conn::ShutdownWrite() {
  const int32_t h = f_socket.load();
  if (h < 0 || write_shut_.load()) return;
  ::shutdown(h, SHUT_WR);
  write_shut_.store(true);
}

void TYQ_TCP_Socket_svr_conn::preset_ends(uint32_t peer_ip, int32_t peer_port, uint32_t local_ip, int32_t local_port) {
  const int32_t h = f_socket.load();
  if (h < 0) return;
  std::lock_guard<std::mutex> g(addr_lock_);
  addr_fd_ = h;
  addr_[0] = {};
  addr_[1] = {};
  if (peer_ip != 0 || peer_port != 0) addr_[1] = {true, true, peer_ip, peer_port};
  if (local_ip != 0) addr_[0] = {true, true, local_ip, local_port};
}

void TYQ_TCP_Socket_svr_conn::clear_send_locked() {
  TSendfile_Rec& r = yq_sendfile_rec;
  r.fh.reset();
  for (TYQ_Data_source_base* ds : r.DS_list) {
    if (ds && ds->isFreeMe()) guarded_call("TYQ_TCP_Socket_svr_conn.free_source", [&] { delete ds; });
  }
  r.DS_list.clear();
  r.Enabled = false;
  r.mode = 0;
  r.kernel = false;
  r.CloseConnWhenDone = false;
  r.params = {};
  r.ds_base = 0;
  r.ds_end = INT64_MAX;
  scratch_.reset();
  scratch_len_ = 0;
}

void TYQ_TCP_Socket_svr_conn::count_recv(int32_t n) {
  {
    std::lock_guard<std::mutex> g(speed_lock);
    summary_add(speed.recv, n);
  }
  if (f_hub) f_hub->add_speed(true, n);
}

void TYQ_TCP_Socket_svr_conn::count_send(int32_t n) {
  {
    std::lock_guard<std::mutex> g(speed_lock);
    summary_add(speed.send, n);
  }
  if (f_hub) f_hub->add_speed(false, n);
}

uint32_t TYQ_TCP_Socket_svr_conn::recv_speed() {
  std::lock_guard<std::mutex> g(speed_lock);
  summary_update(speed.recv);
  return speed.recv.win_speed;
}

uint32_t TYQ_TCP_Socket_svr_conn::send_speed() {
  std::lock_guard<std::mutex> g(speed_lock);
  summary_update(speed.send);
  return speed.send.win_speed;
}

void TYQ_TCP_Socket_svr_conn::Wake() {
  wanted_.store(true);
  int32_t expected = kParked;
  if (f_hub && sched_.compare_exchange_strong(expected, kHeld)) {
    f_hub->enqueue(shared_from_this());
  }
}

int32_t TYQ_TCP_Socket_svr_conn::SendData(const void* data, int32_t data_len, bool thenCloseConn) {
  int32_t r = 0;
  const int32_t st = f_state.load();
  if (st >= 1 && st <= 3 && data && data_len > 0) r = std::max(0, f_out_buf.Write(data, data_len));
  if (thenCloseConn) {
    RecChange g(*this);
    DelayClose.send_data_then_close = true;
  }
  if (r > 0 || thenCloseConn) Wake();
  return r;
}

int32_t TYQ_TCP_Socket_svr_conn::SendString(std::string_view str, std::string_view str2) {
  const int32_t st = f_state.load();
  if (st < 1 || st > 3) return 0;
  int32_t r = 0;
  {
    // One hold, so another thread's append cannot land between the two.
    Tfifo_Mem_stream::Held h = f_out_buf.Hold();
    if (!str.empty()) r += std::max(0, h->Write(str.data(), static_cast<int32_t>(str.size())));
    if (!str2.empty()) r += std::max(0, h->Write(str2.data(), static_cast<int32_t>(str2.size())));
  }
  if (r > 0) Wake();
  return r;
}

void TYQ_TCP_Socket_svr_conn::DelayToClose(int64_t msec) {
  if (msec > 0) {
    RecChange g(*this);
    DelayClose.Time = tick_msec() + msec;
    DelayClose.Enabled = true;
  } else {
    int32_t st = f_state.load();
    while (st < kStateClosing && !f_state.compare_exchange_weak(st, kStateClosing)) {
    }
  }
  Wake();
}

int32_t TYQ_TCP_Socket_svr_conn::FlushData() {
  const int32_t n = f_out_buf.DataLength();
  flush(false);
  return n;
}

ByteString TYQ_TCP_Socket_svr_conn::ReadLine(std::string_view eol) { return f_in_buf.fsc_Exists(eol); }

bool TYQ_TCP_Socket_svr_conn::sending() const {
  if (!rec_set_.load(std::memory_order_acquire)) return false;
  LockGuard g(rec_lock);
  return yq_sendfile_rec.Enabled;
}

TYQ_TCP_Socket_svr_conn::PausedPeer TYQ_TCP_Socket_svr_conn::paused_peer(int h) {
  // The one-shot registration of a park that watched for the end is still armed: nothing
  // came. (An edge-triggered one stays armed after its reports.)
  if (f_hub && (armed_events_.load() & (EPOLLRDHUP | EPOLLET)) == EPOLLRDHUP) return PausedPeer::here;
  pollfd p{h, POLLRDHUP, 0};
  if (poll_retry(&p, 1, 0) <= 0) return PausedPeer::here;
  // A reset leaves the socket in error and hung up (only hung up once a send has taken
  // the error); a hang-up without a reset means both directions have ended.
  if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return PausedPeer::gone;
  if ((p.revents & POLLRDHUP) != 0) return PausedPeer::ended;
  return PausedPeer::here;
}

void TYQ_TCP_Socket_svr_conn::read_step() {
  sock_drained_ = false;
  const int32_t h = f_socket.load();
  if (h < 0) return;
  uint8_t buf[kReadPiece];
  int32_t total = 0;
  const int64_t mark = f_hub ? f_hub->HighWaterMark.load() : TYQ_TCP_SVR_New::kDefaultHighWaterMark;
  auto at_mark = [&] { return static_cast<int64_t>(f_in_buf.DataLength()) + f_out_buf.DataLength() >= mark; };
  // Reading paused at the mark never meets the end of the peer's stream or its reset, so
  // the socket is asked. A peer that can take nothing more (gone, or our side shut), or
  // one that ended its stream with nothing left to send it, is done with: the bytes it
  // sent before its end are already in the kernel's buffer and are read past the mark,
  // so the handler gets them all before the close, as it would below the mark. A peer
  // that ended its stream while output waits for it may still be reading (it shut only
  // its sending side): it goes on waiting for writability, and a peer that closed
  // altogether answers that output with a reset.
  bool to_end = false;
  if (at_mark()) {
    const PausedPeer p = paused_peer(h);
    if (p == PausedPeer::here ||
        (p == PausedPeer::ended && !write_shut_.load() && (f_out_buf.DataLength() > 0 || sending()))) {
      step_read_paused_ = true;
      if (p == PausedPeer::ended) peer_fin_ = true;
      return;
    }
    to_end = true;
  }
  for (int32_t i = 0; to_end || i < kReadsPerStep; ++i) {
    if (!to_end && at_mark()) {
      step_read_paused_ = true;
      break;
    }
    const int32_t r = sock_recv(h, buf, kReadPiece, false);
    if (r > 0) {
      f_in_buf.Write(buf, r);
      total += r;
      if (to_end) continue;
      // All the socket held: what comes after this read is reported anew. Unless its end
      // was reported already: the next read meets it.
      if (r < kReadPiece && !edge_end_reported_.load()) {
        sock_drained_ = true;
        break;
      }
      if (i == kReadsPerStep - 1) step_read_more_ = true;
    } else if (r == 0) {
      f_state.store(kStateClosing);
      break;
    } else {
      if (to_end || !sock_would_block(sock_errno())) {
        f_state.store(kStateClosing);
      } else {
        sock_drained_ = true;
      }
      break;
    }
  }
  if (total > 0) {
    step_progress_ = true;
    step_read_ = true;
    count_recv(total);
    guarded_call("TYQ_TCP_Socket_svr_conn.onRead", [&] { onRead(); });
  }
}

// An ordinary flush offers at most kSendsPerFlush pieces of kSendPiece bytes, a forced one
// everything held, and stops at the first send the socket takes only part of. The pieces
// lie side by side at the front of out_buf, so they go to the kernel in one call: what it
// takes of them, and so what goes on the wire, is what piece-by-piece sends would have
// given, for one system call instead of up to fifty.
bool TYQ_TCP_Socket_svr_conn::flush(bool force) {
  const int32_t h = f_socket.load();
  if (h < 0) return f_out_buf.DataLength() == 0;
  constexpr int32_t kOrdinaryMost = kSendPiece * kSendsPerFlush;
  for (;;) {
    const TFifo_Send s = sock_send_fifo_front(h, f_out_buf, force ? INT32_MAX : kOrdinaryMost);
    if (s.offered == 0) return true;
    if (s.sent > 0) count_send(s.sent);
    if (s.short_send()) return false;
    if (!force) return true;
  }
}

void TYQ_TCP_Socket_svr_conn::Execute() {
  if (!Active()) return;
  int32_t st = f_state.load();
  if (st == kStateClosed) return;
  step_read_more_ = false;
  step_read_paused_ = false;
  step_out_blocked_ = false;
  step_kernel_blocked_ = false;
  step_progress_ = false;
  step_read_ = false;
  {
    const bool reported = extra_reported_.exchange(false);
    step_extras_quiet_ = std::exchange(extras_watched_, false) && !reported;
  }
  // Before the read: a report that comes after it is seen by the park.
  const bool sock_reported = sock_reported_.exchange(false);
  if (st == kStateNew) {
    // A close asked for before the first step stands.
    if (f_state.compare_exchange_strong(st, kStateRunning)) {
      timer.last_timer_1sec = tick_msec();
      if (f_hub) guarded_call("TYQ_TCP_SVR_New.on_conn_start", [&] { f_hub->on_conn_start(this); });
      connect_reported_.store(true);
      guarded_call("TYQ_TCP_Socket_svr_conn.onConnect", [&] { onConnect(); });
    }
    st = f_state.load();
  }
  if (st == kStateRunning || st == 2) {
    if (f_socket.load() < 0) return;
    // While the socket's one-shot report of readable data is still armed it has not
    // become readable (a park that waited for output only does not know). An
    // edge-triggered registration stays armed: nothing came while it has not reported
    // since a read that took all the socket held.
    const uint32_t armed = armed_events_.load();
    const bool edge = (armed & EPOLLET) != 0;
    if (!f_hub || (armed & EPOLLIN) == 0 || (edge && (sock_reported || !sock_drained_ || edge_end_reported_.load())))
      read_step();
    if (!Active() || f_socket.load() < 0) return;
    guarded_call("TYQ_TCP_Socket_svr_conn.onWrite", [&] { onWrite(); });
    // Wakes from here on are either seen by this flush or make the worker step again.
    wanted_.store(false);
    step_out_blocked_ = !flush(false) || step_kernel_blocked_;
    if (f_state.load() != kStateClosing) {
      const int64_t now = tick_msec();
      if (now - timer.last_timer_1sec > kTimerMsec) {
        timer.last_timer_1sec = now;
        guarded_call("TYQ_TCP_Socket_svr_conn.onTimer", [&] { onTimer(); });
      }
      if (rec_set_.load(std::memory_order_acquire)) {
        RecChange g(*this);
        if (DelayClose.Enabled && now >= DelayClose.Time) {
          DelayClose.Enabled = false;
          f_state.store(kStateClosing);
        }
        if (DelayClose.send_data_then_close && f_out_buf.DataLength() == 0) f_state.store(kStateClosing);
      }
    }
  }
  if (f_state.load() == kStateClosing && Active()) {
    if (f_in_buf.DataLength() > 0) guarded_call("TYQ_TCP_Socket_svr_conn.onRead", [&] { onRead(); });
    if (f_out_buf.DataLength() > 0) {
      flush(true);
      f_out_buf.Reset(true);
    }
    report_disconnect();
    SetActive(false);
  }
}

void TYQ_TCP_Socket_svr_conn::report_disconnect() {
  if (connect_reported_.exchange(false)) {
    guarded_call("TYQ_TCP_Socket_svr_conn.onDisconnect", [&] { onDisconnect(); });
  }
}

void TYQ_TCP_Socket_svr_conn::onConnect() {
  if (!f_hub) return;
  const TYQ_SVR_Conn_Event& ev = f_hub->events_now().onConnected;
  if (ev) ev(this);
}

void TYQ_TCP_Socket_svr_conn::onDisconnect() {
  if (!f_hub) return;
  const TYQ_SVR_Conn_Event& ev = f_hub->events_now().onDisconnect;
  if (ev) ev(this);
}

void TYQ_TCP_Socket_svr_conn::onRead() {
  if (!f_hub) return;
  const TYQ_SVR_Conn_Event& ev = f_hub->events_now().onRead;
  if (ev) ev(this);
}

void TYQ_TCP_Socket_svr_conn::onWrite() {
  if (!rec_set_.load(std::memory_order_acquire)) return;
  RecChange g(*this);
  if (!yq_sendfile_rec.Enabled) return;
  if (yq_sendfile_rec.mode == 1) {
    file_send_step();
  } else if (yq_sendfile_rec.mode == 2) {
    source_send_step();
  }
}

// rec_lock held.
void TYQ_TCP_Socket_svr_conn::finish_send_locked() {
  const bool close = yq_sendfile_rec.CloseConnWhenDone;
  clear_send_locked();
  if (close) SendData(nullptr, 0, true);
}

// Sends what a send step just queued while the socket takes it, so a fast peer's output
// never piles up (and the buffer never grows block by block) before the step's flush.
void TYQ_TCP_Socket_svr_conn::push_out() {
  if (step_out_blocked_ || step_kernel_blocked_) return;
  step_out_blocked_ = !flush(false);
}

// A read block of at least n bytes, not cleared: small answers need no large buffer.
void TYQ_TCP_Socket_svr_conn::ensure_scratch(int64_t n) {
  if (scratch_len_ >= n) return;
  scratch_ = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(n));
  scratch_len_ = n;
}

// rec_lock held.
void TYQ_TCP_Socket_svr_conn::file_send_step() {
  TSendfile_Rec& r = yq_sendfile_rec;
  if (!r.fh) {
    finish_send_locked();
    return;
  }
  TSend_File& f = *r.fh;
  const TYQ_Sendfile_Params& p = r.params;
  const int64_t end = p.want_Send_length > 0 ? p.want_Send_length + p.offset : f.size;
  int64_t block = kFileBlockToEnd;
  if (p.want_Send_length > 0) {
    block = std::min<int64_t>(p.BlockSize == 0 ? kFileBlockLen : p.BlockSize, p.want_Send_length);
  }
  if (f.position >= end) {
    finish_send_locked();
    return;
  }
  // The hooks see each block and may queue bytes around it, so a block they watch is read
  // aside first; without hooks it is read once, straight into the output.
  const bool hooks = p.beforeSend_func || p.AfterSend_Func;
  if (hooks) ensure_scratch(std::min(block, end - f.position));
  for (int32_t pass = 0; pass < kFilePassesPerStep && f.position < end; ++pass) {
    if (step_kernel_blocked_) break;
    int32_t held = f_out_buf.DataLength();
    // What is queued ahead of a block the kernel could send (the answer's head) goes
    // first while the socket takes it: the block then goes from the page cache instead of
    // being copied behind the head.
    if (r.kernel && held > 0) {
      push_out();
      held = f_out_buf.DataLength();
    }
    if (held > kFileStopAbove) break;
    bool last = false;
    int64_t b = block;
    if (held >= kFileSlowAt) {
      last = true;
      b = kFileSlowBlock;
    }
    const int64_t n = std::min(b, end - f.position);
    if (r.kernel && held == 0) {
      // The kernel takes what the socket has room for: no need to cut the file into blocks.
      const KernelSend k = kernel_block(f, std::min<int64_t>(std::max<int64_t>(n, kFileKernelMost), end - f.position));
      if (k == KernelSend::ended) {
        finish_send_locked();
        return;
      }
      if (k != KernelSend::copy) continue;
    }
    if (!hooks) {
      if (read_block_into_out(f, n) <= 0) {
        finish_send_locked();
        return;
      }
      step_progress_ = true;
      push_out();
      if (last) break;
      continue;
    }
    const ssize_t got = pread_all(f.fd.get(), scratch_.get(), static_cast<size_t>(n), f.position);
    if (got <= 0) {
      // The file ended before the promised range: nothing more will come.
      finish_send_locked();
      return;
    }
    const int32_t len = static_cast<int32_t>(got);
    if (p.beforeSend_func) p.beforeSend_func(p.userData, f.position, scratch_.get(), len, &f_out_buf);
    f_out_buf.Write(scratch_.get(), len);
    if (p.AfterSend_Func) p.AfterSend_Func(p.userData, f.position, scratch_.get(), len, &f_out_buf);
    f.position += len;
    step_progress_ = true;
    push_out();
    if (last) break;
  }
}

int64_t TYQ_TCP_Socket_svr_conn::read_block_into_out(TSend_File& f, int64_t n) {
  ssize_t got = -1;
  {
    Tfifo_Mem_stream::Held out = f_out_buf.Hold();
    uint8_t* dst = out.WriteSpace(static_cast<int32_t>(n));
    if (!dst) return -1;
    got = pread_all(f.fd.get(), dst, static_cast<size_t>(n), f.position);
    if (got > 0) out.Commit(static_cast<int32_t>(got));
  }
  if (got > 0) f.position += got;
  return got;
}

TYQ_TCP_Socket_svr_conn::KernelSend TYQ_TCP_Socket_svr_conn::kernel_block(TSend_File& f, int64_t n) {
  const int32_t h = f_socket.load();
  if (h < 0) {
    step_kernel_blocked_ = true;
    return KernelSend::blocked;
  }
  int64_t sent = 0;
  int err = 0;
  {
    // Holding out_buf keeps another thread's bytes from going out ahead of the block:
    // they queue behind it.
    Tfifo_Mem_stream::Held out = f_out_buf.Hold();
    if (out->DataLength() > 0) return KernelSend::copy;
    sent = sock_sendfile(h, f.fd.get(), f.position, n);
    if (sent < 0) err = sock_errno();
  }
  if (sent > 0) {
    count_send(static_cast<int32_t>(sent));
    step_progress_ = true;
  }
  if (sent == n) return KernelSend::sent;
  if (sent == 0) return KernelSend::ended;  // the file is shorter than promised
  if (sent < 0 && (err == EINVAL || err == ENOSYS || err == EOVERFLOW)) {
    // Not a file (or a socket) the kernel sends from: copy the rest.
    yq_sendfile_rec.kernel = false;
    return KernelSend::copy;
  }
  // A full socket, or one whose peer is gone (its read finds that out).
  step_kernel_blocked_ = true;
  return KernelSend::blocked;
}

// rec_lock held.
void TYQ_TCP_Socket_svr_conn::source_send_step() {
  TSendfile_Rec& r = yq_sendfile_rec;
  if (r.DS_list.empty()) {
    finish_send_locked();
    return;
  }
  if (f_out_buf.DataLength() >= kSourceWaitAt) return;
  int64_t& offset = r.params.offset;
  while (!r.DS_list.empty()) {
    TYQ_Data_source_base* src = r.DS_list.front();
    bool failed = false;
    int64_t src_end = r.ds_base;
    if (src) {
      guarded_call("TYQ_Data_source_base.execute", [&] { src->execute(); });
      src_end = r.ds_base + src->Size();
      const int64_t lim = std::min(src_end, r.ds_end);
      if (src_end > offset && offset < r.ds_end) {
        while (offset < lim) {
          const int32_t n = static_cast<int32_t>(std::min<int64_t>(kSourceRead, lim - offset));
          ensure_scratch(n);
          int32_t got = -1;
          guarded_call("TYQ_Data_source_base.ReadData",
                       [&] { got = src->ReadData(scratch_.get(), n, offset - r.ds_base); });
          if (got < 1) {
            failed = true;
            break;
          }
          got = std::min(got, n);
          f_out_buf.Write(scratch_.get(), got);
          offset += got;
          step_progress_ = true;
          push_out();
          // A large source stops at the level too, not only between sources, so a slow
          // peer never holds more than a few megabytes of it; it goes on from offset.
          if (offset < lim && f_out_buf.DataLength() > kSourceStopAbove) return;
          if (offset < lim) guarded_call("TYQ_Data_source_base.execute", [&] { src->execute(); });
        }
      }
    }
    r.DS_list.pop_front();
    if (src && src->isFreeMe()) guarded_call("TYQ_TCP_Socket_svr_conn.free_source", [&] { delete src; });
    r.ds_base = src_end;
    if (failed) {
      // A source that cannot give its bytes leaves the body short of what the peer was
      // promised; closing once the queued bytes are out tells the peer so.
      r.CloseConnWhenDone = true;
      finish_send_locked();
      return;
    }
    if (f_out_buf.DataLength() > kSourceStopAbove) break;
  }
}

bool TYQ_TCP_Socket_svr_conn::yq_sendfile(const ByteString& fname, bool CloseWhenDone,
                                          const TYQ_Sendfile_Params* params) {
  std::string path = file_os_name(fname);
  std::replace(path.begin(), path.end(), '\\', '/');
  UniqueFd fd(retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto file = std::make_unique<TSend_File>();
  file->fd = std::move(fd);
  file->size = st.st_size;
  {
    RecChange g(*this);
    clear_send_locked();
    TSendfile_Rec& r = yq_sendfile_rec;
    r.params = params ? *params : TYQ_Sendfile_Params{};
    if (r.params.offset < 0) r.params.offset = 0;
    file->position = r.params.offset;
    r.fh = std::move(file);
    r.mode = 1;
    r.kernel = !r.params.beforeSend_func && !r.params.AfterSend_Func && sendfile_safe();
    r.CloseConnWhenDone = CloseWhenDone;
    r.Enabled = true;
  }
  Wake();
  return true;
}

bool TYQ_TCP_Socket_svr_conn::yq_sendFiles(const std::vector<TYQ_Data_source_base*>& dataSources,
                                           bool closeWhileDone, int64_t offset, int64_t wlen) {
  {
    RecChange g(*this);
    TSendfile_Rec& r = yq_sendfile_rec;
    if (r.Enabled) return false;
    r.fh.reset();
    r.mode = 2;
    r.Enabled = true;
    r.CloseConnWhenDone = closeWhileDone;
    r.params = {};
    r.params.offset = std::max<int64_t>(0, offset);
    r.params.want_Send_length = std::max<int64_t>(0, wlen);
    r.ds_base = 0;
    r.ds_end = r.params.want_Send_length > 0 ? r.params.offset + r.params.want_Send_length : INT64_MAX;
    r.DS_list.assign(dataSources.begin(), dataSources.end());
  }
  Wake();
  return true;
}

bool TYQ_TCP_Socket_svr_conn::waitDataLen(void* data, int32_t datalen, int32_t timeout_sec) {
  if (datalen <= 0) return true;
  if (!data) return false;
  auto* out = static_cast<uint8_t*>(data);
  int32_t got = 0;
  const int64_t end = tick_msec() + static_cast<int64_t>(std::max(1, timeout_sec)) * 1000;
  for (;;) {
    armed_events_.store(0);  // read whatever the socket has
    guarded_call("TYQ_TCP_Socket_svr_conn.waitDataLen", [&] { Execute(); });
    const int32_t n = std::min(kBufSize, datalen - got);
    {
      Tfifo_Mem_stream::Held h = f_in_buf.Hold();
      got += std::max(0, h->Read_And_Remove(out + got, n));
    }
    if (got >= datalen) return true;
    if (f_state.load() > 2 || tick_msec() >= end) return false;
    const int32_t fd = f_socket.load();
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    poll_retry(&p, 1, 10);
  }
}

// ============================== server ==============================

TYQ_TCP_SVR_New::TYQ_TCP_SVR_New()
    : blank_conn_pool(std::make_shared<Recycler>()),
      Fconn_cls([] { return new TYQ_TCP_Socket_svr_conn(); }),
      epfd_(::epoll_create1(EPOLL_CLOEXEC)),
      kick_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC | EFD_SEMAPHORE)) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kKickKey;
  ::epoll_ctl(epfd_.get(), EPOLL_CTL_ADD, kick_.get(), &ev);
  SetEvents(TEvents{});
  for (TSpinBudget& look : look_) look = TSpinBudget(kWorkerLookMaxUsec);
  SetMaxThreadCount(kDefaultThreads);
}

TYQ_TCP_SVR_New::~TYQ_TCP_SVR_New() {
  guarded_call("TYQ_TCP_SVR_New.destroy", [&] { SetActive(false); });
  kick_all_pollers();
  std::vector<TYQ_New_ThreadRef> workers;
  {
    LockGuard g(thread_lock);
    for (TYQ_New_ThreadRef& th : exec.thread_list) {
      if (th) workers.push_back(std::exchange(th, nullptr));
    }
  }
  for (int32_t i = 0; i < kThreadSlots; ++i) wait_worker_started(i);
  for (TYQ_New_ThreadRef& th : workers) TYQ_New_Thread::CloseAndNil(th);
  std::deque<conn_ptr> queued;
  {
    LockGuard g(run_lock);
    queued.swap(conn_pool);
    queued_.store(0);
  }
  for (conn_ptr& c : queued) guarded_call("TYQ_TCP_SVR_New.destroy", [&] { c->SetActive(false); });
  queued.clear();
  for (conn_ptr& c : exec.held) c.reset();
  for (conn_ptr& c : snapshot()) guarded_call("TYQ_TCP_SVR_New.destroy", [&] { c->SetActive(false); });
  blank_conn_pool->clear(true);
}

ByteString TYQ_TCP_SVR_New::Bind_host() const {
  std::lock_guard<std::mutex> g(bind_m_);
  return bind_host_;
}

void TYQ_TCP_SVR_New::SetBind_host(const ByteString& host) {
  std::lock_guard<std::mutex> g(bind_m_);
  bind_host_ = host;
}

void TYQ_TCP_SVR_New::SetConnClass(svr_conn_class cls) {
  {
    LockGuard g(thread_lock);
    Fconn_cls = cls ? std::move(cls) : [] { return new TYQ_TCP_Socket_svr_conn(); };
  }
  // Blanks of the old class would otherwise come back for the next accepts.
  blank_conn_pool->clear(false);
}

void TYQ_TCP_SVR_New::SetEvents(TEvents ev) {
  std::lock_guard<std::mutex> g(events_lock);
  event_sets_.push_back(std::make_unique<const TEvents>(std::move(ev)));
  events_now_.store(event_sets_.back().get(), std::memory_order_release);
}

TYQ_TCP_SVR_New::TEvents TYQ_TCP_SVR_New::Events() { return events_now(); }

void TYQ_TCP_SVR_New::SetMaxThreadCount(int32_t n) {
  n = std::clamp(n, 0, kMaxThreads);
  // Workers leave: the kick that tells them stands until they are gone.
  const bool fewer = n < fMaxTheadCount.load();
  if (fewer) shrinking_.fetch_add(1);
  fMaxTheadCount.store(n);
  std::vector<std::pair<int32_t, TYQ_New_ThreadRef>> gone;
  {
    LockGuard g(thread_lock);
    for (int32_t i = 0; i < kThreadSlots; ++i) {
      TYQ_New_ThreadRef& th = exec.thread_list[i];
      if (i < n && !th) {
        th = TYQ_New_Thread::Create();
        poll_timed_out_[i] = false;
        th->SetRecyleMsec(1);
        th->SetsingleTaskMode(true);
        th->Setidx(i);
        th->SetonGetNewTask([this, i]() -> void* {
          busy_since_[i].store(kAskingForWork, std::memory_order_relaxed);
          conn_ptr c = dequeue();
          if (!c) c = poll_for_work(i);
          if (!c) return nullptr;
          exec.held[i] = std::move(c);
          return exec.held[i].get();
        });
        th->SetonExec([this, i](TYQ_New_Thread* w, void*& task) {
          task = nullptr;
          conn_ptr c = std::move(exec.held[i]);
          if (c) {
            busy_since_[i].store(tick_msec(), std::memory_order_relaxed);
            tl_worker_server = this;
            tl_worker_slot = i;
            step_conn(std::move(c));
            tl_worker_server = nullptr;
            tl_worker_slot = -1;
          }
          // This worker rests a moment now instead of waiting for readiness again: if
          // nobody else waits, a parked worker takes the wait.
          if (w->pace_pause_due()) ensure_poller();
        });
      } else if (i >= n && th) {
        gone.emplace_back(i, std::exchange(th, nullptr));
      }
    }
  }
  // Released outside the lock: a worker's step may be waiting for it.
  if (!gone.empty()) kick_all_pollers();
  for (auto& [i, th] : gone) {
    wait_worker_started(i);
    TYQ_New_Thread::CloseAndNil(th);
    if (exec.held[i]) enqueue(std::move(exec.held[i]));
  }
  if (fewer) shrinking_.fetch_sub(1);
  if (!gone.empty()) ensure_poller();
}

int32_t TYQ_TCP_SVR_New::worker_count() {
  LockGuard g(thread_lock);
  return static_cast<int32_t>(std::count_if(std::begin(exec.thread_list), std::end(exec.thread_list),
                                            [](const TYQ_New_ThreadRef& t) { return static_cast<bool>(t); }));
}

int32_t TYQ_TCP_SVR_New::parked_worker_count() {
  LockGuard g(thread_lock);
  return static_cast<int32_t>(std::count_if(std::begin(exec.thread_list), std::end(exec.thread_list),
                                            [](const TYQ_New_ThreadRef& t) { return t && t->isParked(); }));
}

void TYQ_TCP_SVR_New::add_speed(bool recv, int32_t n) {
  std::lock_guard<std::mutex> g(speed_lock);
  summary_add(recv ? speed_recv : speed_send, n);
}

uint32_t TYQ_TCP_SVR_New::recv_speed() {
  std::lock_guard<std::mutex> g(speed_lock);
  summary_update(speed_recv);
  return speed_recv.win_speed;
}

uint32_t TYQ_TCP_SVR_New::send_speed() {
  std::lock_guard<std::mutex> g(speed_lock);
  summary_update(speed_send);
  return speed_send.win_speed;
}

// ---- the table and its walks ----

void TYQ_TCP_SVR_New::unregister_conn(TYQ_TCP_Socket_svr_conn* c, int32_t handle) {
  conn_ptr gone;  // released after the lock
  LockGuard g(glock);
  conn_ptr& slot = exec.Socket_list[static_cast<size_t>(handle)];
  if (slot.get() == c) {
    gone = std::move(slot);
    conn_count.fetch_sub(1);
    if (!Active()) {
      std::lock_guard<std::mutex> e(ended_m_);
      ended_cv_.notify_all();
    }
  }
}

TYQ_TCP_SVR_New::conn_ptr TYQ_TCP_SVR_New::Conn_Of_Handle(int32_t socket) {
  if (socket < 0 || socket >= kHandleSlots) return nullptr;
  LockGuard g(glock);
  return exec.Socket_list[static_cast<size_t>(socket)];
}

std::vector<TYQ_TCP_SVR_New::conn_ptr> TYQ_TCP_SVR_New::snapshot() {
  std::vector<conn_ptr> v;
  LockGuard g(glock);
  v.reserve(static_cast<size_t>(std::max(0, conn_count.load())));
  for (int32_t h = exec.minSocket; h <= exec.maxSocket; ++h) {
    if (const conn_ptr& c = exec.Socket_list[static_cast<size_t>(h)]) v.push_back(c);
  }
  return v;
}

TYQ_TCP_SVR_New::conn_ptr TYQ_TCP_SVR_New::ForEachConn(const TForEach_Func& func, int64_t tag_int) {
  if (!func) return nullptr;
  for (conn_ptr& c : snapshot()) {
    if (c->state() == Conn::kStateClosed) continue;
    bool stop = false;
    guarded_call("TYQ_TCP_SVR_New.ForEachConn", [&] { func(c.get(), tag_int, stop); });
    if (stop) return c;
  }
  return nullptr;
}

void TYQ_TCP_SVR_New::BroadCastSend(const void* data, int32_t len, int64_t tag, const TYQ_Send_cast& func) {
  for (conn_ptr& c : snapshot()) {
    if (c->state() == Conn::kStateClosed) continue;
    bool send = true;
    if (func) {
      send = false;
      guarded_call("TYQ_TCP_SVR_New.BroadCastSend", [&] { send = func(c.get(), tag, data, len); });
    }
    if (send) c->SendData(data, len, false);
  }
}

TYQ_TCP_SVR_New::conn_ptr TYQ_TCP_SVR_New::FindConnByTag(std::string_view tag_id) {
  if (tag_id.size() < 4) return nullptr;
  int32_t h = 0;
  for (char ch : tag_id.substr(tag_id.size() - 4)) {
    const int32_t d = hex_digit_value(static_cast<unsigned char>(ch));
    if (d < 0) return nullptr;
    h = h * 16 + d;
  }
  conn_ptr c = Conn_Of_Handle(h);
  if (c && std::string_view(c->tag_id()) == tag_id) return c;
  return nullptr;
}

void TYQ_TCP_SVR_New::clearAllConn() {
  for (conn_ptr& c : snapshot()) c->DelayToClose(0);
}

// ---- accepting ----

void TYQ_TCP_SVR_New::on_conn_start(TYQ_TCP_Socket_svr_conn*) {}

TYQ_TCP_SVR_New::conn_ptr TYQ_TCP_SVR_New::make_conn() {
  std::unique_ptr<Conn> raw = blank_conn_pool->take();
  if (!raw) {
    svr_conn_class cls;
    {
      LockGuard g(thread_lock);
      cls = Fconn_cls;
    }
    raw.reset(cls());
  }
  std::shared_ptr<Recycler> pool = blank_conn_pool;
  return conn_ptr(raw.release(), [pool](Conn* p) { pool->give(p); });
}

void TYQ_TCP_SVR_New::on_accept(int /*listen_socket*/, int new_socket) {
  if (new_socket >= 0) set_nonblocking(new_socket, true);
  adopt_socket(new_socket);
}

void TYQ_TCP_SVR_New::adopt_socket(int new_socket, const TAcceptedEnds* ends) {
  if (new_socket < 0) return;
  if (new_socket >= kHandleSlots || !Active()) {
    close_fd(new_socket);
    return;
  }
  if (own_user_only_.load() && sock_peer_owner_uid(new_socket) != static_cast<int64_t>(::geteuid())) {
    foreign_closed_.fetch_add(1);
    close_fd(new_socket);
    return;
  }
  conn_ptr c = make_conn();
  // Output goes out in whole pieces from the buffer; holding back a short last piece until
  // the peer acknowledges the rest would stall every answer by the peer's delayed ACK.
  // The listening socket has the option, and its sockets inherit it.
  if (!ends) {
    const int one = 1;
    ::setsockopt(new_socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  c->SetSocketHandle(new_socket);
  c->f_hub = this;
  c->SetActive(true);
  if (ends) c->preset_ends(ends->peer_ip, ends->peer_port, ends->local_ip, ends->local_port);
  {
    LockGuard g(glock);
    exec.minSocket = std::min(exec.minSocket, new_socket);
    exec.maxSocket = std::max(exec.maxSocket, new_socket);
    exec.Socket_list[static_cast<size_t>(new_socket)] = c;
    conn_count.fetch_add(1);
  }
  // A socket handed over with its first bytes has them to read at once.
  if (!start_on_data_.load() || (ends && ends->with_data)) {
    enqueue(std::move(c));
    return;
  }
  // Readiness is looked at as the socket is registered: bytes that came already report at
  // once.
  static const std::vector<TSvr_Idle_Wait::Fd> kNone;
  park(c, true, false, false, timer_due(*c), kNone);
  // Someone must wait for it: a worker that runs a short step comes to the wait itself.
  if (pollers_.load() == 0) ensure_poller(true, -1);
}

// ---- run queue and workers ----

void TYQ_TCP_SVR_New::enqueue(conn_ptr c) {
  size_t queued;
  {
    LockGuard g(run_lock);
    conn_pool.push_back(std::move(c));
    queued = conn_pool.size();
    queued_.store(queued);
  }
  wake_worker(queued);
  if (!Active()) {
    std::lock_guard<std::mutex> e(ended_m_);
    ended_cv_.notify_all();
  }
}

TYQ_TCP_SVR_New::conn_ptr TYQ_TCP_SVR_New::dequeue() {
  // A worker marks itself waiting before it looks (poll_for_work) and enqueue stores the
  // size before it looks for a worker: one of the two sees the other.
  if (queued_.load() == 0) return nullptr;
  LockGuard g(run_lock);
  if (conn_pool.empty()) return nullptr;
  conn_ptr c = std::move(conn_pool.front());
  conn_pool.pop_front();
  queued_.store(conn_pool.size());
  return c;
}

// A worker that is not parked asks for work again before it parks, so it is enough to wake
// parked ones while the queue holds more than the running workers will take. Workers that
// wait for readiness are not running in that sense: when no parked worker is left one of
// them is kicked out of its wait to take the work itself.
//
// A worker being woken by another thread counts as running too, but only the wake itself
// makes it ask: once made, the worker may take it, find the queue empty and park again
// before its mark is cleared (the waker is slow to return from the wake while a loaded
// machine runs other threads, or thread creation stops them all). A connection queued in
// between was counted on that worker and woke no one, and with nothing queued after it it
// would wait for good. So once a wake is made, what is still queued is looked at again.
void TYQ_TCP_SVR_New::wake_worker(size_t queued) {
  while (queued > 0) {
    TYQ_New_Thread* chosen = nullptr;
    int32_t slot = -1;
    if (!pick_worker(queued, slot, chosen)) return;
    start_worker(slot, chosen);
    queued = queued_count();
  }
}

TYQ_TCP_SVR_New::TBlockingCall::TBlockingCall(TYQ_TCP_SVR_New* svr) {
  if (!svr || tl_worker_server != svr || tl_worker_slot < 0 || svr->blocking_[tl_worker_slot].load()) return;
  svr_ = svr;
  slot_ = tl_worker_slot;
  svr_->blocking_[slot_].store(true);
  // Connections queued while this worker still counted as running woke nobody: another
  // worker takes them now. One queued from here on sees the mark.
  if (const size_t queued = svr_->queued_count()) svr_->wake_worker(queued);
  // Nor does it wait for parked connections while the call lasts.
  if (svr_->pollers_.load() == 0 && svr_->conn_count.load() > 1) svr_->ensure_poller(true, slot_);
}

TYQ_TCP_SVR_New::TBlockingCall::~TBlockingCall() {
  if (svr_) svr_->blocking_[slot_].store(false);
}

size_t TYQ_TCP_SVR_New::queued_count() {
  return queued_.load();
}

bool TYQ_TCP_SVR_New::pick_worker(size_t queued, int32_t& slot, TYQ_New_Thread*& chosen) {
  bool kick = false;
  {
    LockGuard g(thread_lock);
    const int32_t n = std::min(fMaxTheadCount.load(), kThreadSlots);
    const int64_t now = tick_msec();
    size_t running = 0;
    int32_t busy = 0;  // running, and soon to ask for work again
    bool waiting = false;
    int32_t available = -1;
    int32_t parked = -1;
    for (int32_t i = 0; i < n; ++i) {
      const TYQ_New_ThreadRef& th = exec.thread_list[i];
      if (!th) continue;
      if (blocking_[i].load()) {
        // Held by a long call: counting it as running would leave the work queued behind
        // that call.
        continue;
      }
      if (in_poll_[i].load()) {
        waiting = true;
      } else if (starting_[i].load()) {
        ++running;  // another thread is waking it: it asks for work next
        ++busy;
      } else if (!th->isParked()) {
        // One that pauses after its step takes nothing for a millisecond: a connection
        // it queued (a relay that always has more) goes to another worker meanwhile.
        if (!th->pace_pause_due()) {
          ++running;
          if (worker_soon_free(busy_since_[i].load(std::memory_order_relaxed), now)) ++busy;
        }
      } else {
        if (parked < 0) parked = i;
        if (available < 0 && th->isAvaliable()) available = i;
      }
    }
    if (running >= queued) return false;
    // As many workers as cores run already and each asks for work again within a short
    // step: one woken now would only take turns with them on the cores, and often find
    // the queue emptied by the time it runs.
    if (busy >= busy_cap_.load(std::memory_order_relaxed)) return false;
    const int32_t pick = available >= 0 ? available : parked;
    if (pick >= 0) {
      chosen = exec.thread_list[pick].get();
      starting_[pick].store(true);
      slot = pick;
      return true;
    }
    kick = waiting;
  }
  // A kick stays in the descriptor until a waiting worker takes it: nothing to look at again.
  if (kick) kick_poller(1);
  return false;
}

// Someone must wait for readiness while connections are parked: a parked worker is woken
// to take the part over (it does as soon as it finds the run queue empty).
void TYQ_TCP_SVR_New::ensure_poller(bool unless_busy, int32_t self) {
  if (pollers_.load() > 0 || !Active()) return;
  TYQ_New_Thread* chosen = nullptr;
  int32_t pick = -1;
  {
    LockGuard g(thread_lock);
    const int32_t n = std::min(fMaxTheadCount.load(), kThreadSlots);
    const int64_t now = unless_busy ? tick_msec() : 0;
    for (int32_t i = 0; i < n; ++i) {
      const TYQ_New_ThreadRef& th = exec.thread_list[i];
      if (unless_busy && th && i != self && !blocking_[i].load() &&
          (starting_[i].load() || (!th->isParked() && !in_poll_[i].load() && !th->pace_pause_due() &&
                                   worker_soon_free(busy_since_[i].load(std::memory_order_relaxed), now)))) {
        return;  // it comes to the wait itself once it finds nothing queued
      }
      if (!th || starting_[i].load() || !th->isParked() || in_poll_[i].load()) continue;
      if (pick < 0 || th->isAvaliable()) {
        pick = i;
        if (th->isAvaliable() && !unless_busy) break;
      }
    }
    if (pick < 0) return;
    chosen = exec.thread_list[pick].get();
    starting_[pick].store(true);
  }
  start_worker(pick, chosen);
  // While marked, the worker counted as running for connections queued meanwhile.
  if (const size_t queued = queued_count()) wake_worker(queued);
}

// The wait is handed over while another connection exists that may be parked (and with a
// conversation running, even while other workers run steps: its next message finds a
// second worker waiting). With the one this worker takes as the only one (a client making
// one request after another, or a single conversation), a parked worker woken to wait
// would find nothing to wait for but what this worker steps: two thread switches and a
// wake for each request or message. A connection accepted or parked meanwhile is looked
// after as ever: the listen thread wakes a parked worker for a new one (or this worker
// takes it next), and a worker that parks a connection waits for it itself once it finds
// nothing else to step.
//
// Nor is it handed over while another worker runs a short step: that one enters the wait
// itself as soon as it finds nothing queued, and on a machine with few cores the woken
// worker only took turns with the two on them. A worker that then enters a call that may
// wait long (TBlockingCall) hands the wait over if no other runs, and the listen thread
// looks once a pass, so a step that runs long without saying so holds parked connections
// up at most until then.
void TYQ_TCP_SVR_New::hand_over_wait(int32_t self) {
  if (conn_count.load() <= 1) return;
  if (talking_.load() > 0) {
    ensure_poller();
  } else {
    ensure_poller(true, self);
  }
}

// The wake's system call is made outside thread_lock: the listen thread handing over a new
// connection and a worker handing over the wait otherwise queued on the lock behind it,
// each wait a sleep and a wake of its own. The slot's mark keeps others from picking the
// same worker meanwhile and its release from freeing it under the call. Callers look at
// the run queue again afterwards (see wake_worker).
void TYQ_TCP_SVR_New::start_worker(int32_t slot, TYQ_New_Thread* th) {
  th->Start();
  starting_[slot].store(false);
}

void TYQ_TCP_SVR_New::wait_worker_started(int32_t slot) {
  while (starting_[slot].load()) std::this_thread::yield();
}

// The kick descriptor counts like a semaphore: each unit ends one worker's wait.
void TYQ_TCP_SVR_New::kick_poller(uint64_t n) {
  if (n > 0) write_some(kick_.get(), &n, sizeof n);
}

// At least one unit: while the kick stands it is never taken, so a worker about to enter
// the wait, not yet counted, finds it too.
void TYQ_TCP_SVR_New::kick_all_pollers() { kick_poller(static_cast<uint64_t>(std::max(1, pollers_.load()))); }

bool TYQ_TCP_SVR_New::kick_stands() const { return !Active() || shrinking_.load() > 0; }

// Workers without a connection to step wait here for sockets to become ready, and the
// kernel hands each report to one of them; the others park. One waits while every
// connection is a single request: the one that wakes hands the wait on (it wakes a parked
// worker) and steps what it found. While a connection is in a conversation and another is
// open, up to kMaxWaiting wait: the worker that wakes steps what it found while the other
// goes on waiting, so a message reaches a worker without passing through another thread.
// (With many one-request connections two waiting workers measured slower: more thread
// switches for each request.) A conversation on the only connection keeps one worker: a
// second would wait for nothing but that connection's next message, which cannot be
// stepped before its step ends anyway, and the kernel handing the messages to the two in
// turn cost the conversation some 5 % of its rate against one worker that steps them all.
// A worker whose wait times out while another waits parks; the last one to leave with work
// wakes a parked one to wait in its place, and so does one that leaves the wait to no one
// while it takes its pace pause.
TYQ_TCP_SVR_New::conn_ptr TYQ_TCP_SVR_New::poll_for_work(int32_t slot) {
  // The ask that follows a timed-out wait, just before the worker parks: no second wait.
  if (std::exchange(poll_timed_out_[slot], false)) return nullptr;
  for (;;) {
    if (!Active() || slot >= fMaxTheadCount.load()) return nullptr;
    // Enough wait already: this one parks, which also spares it the pause a worker that
    // never parks takes every few steps.
    const int32_t most = talking_.load() > 0 && conn_count.load() > 1 ? kMaxWaiting : 1;
    int32_t waiting = pollers_.load();
    do {
      if (waiting >= most) return nullptr;
    } while (!pollers_.compare_exchange_weak(waiting, waiting + 1));
    in_poll_[slot].store(true);
    // A connection queued after this worker's last look counted it as running and woke
    // no one; marked as waiting now, it looks once more, so such a connection is either
    // found here or its queuing sees the mark and kicks the wait.
    if (conn_ptr q = dequeue()) {
      const int32_t left = pollers_.fetch_sub(1) - 1;
      in_poll_[slot].store(false);
      if (left == 0) hand_over_wait(slot);
      return q;
    }
    epoll_event evs[kEpollBatch];
    const int n = wait_ready(slot, evs, waiting > 0 ? kExtraPollMsec : kPollMsec);
    const int32_t left = pollers_.fetch_sub(1) - 1;
    in_poll_[slot].store(false);
    bool standing = false;
    conn_ptr c = take_ready(evs, n, standing);
    if (!c) c = dequeue();
    if (c) {
      if (left == 0) hand_over_wait(slot);
      return c;
    }
    if (standing) {
      // Off (the loop's first look returns), or workers are leaving: one that stays would
      // find the standing kick again at once, so it looks every millisecond until they
      // are gone.
      if (Active() && slot < fMaxTheadCount.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (n == 0 && left > 0) {
      poll_timed_out_[slot] = true;
      return nullptr;
    }
  }
}

// A sleeping worker's wake costs more than a small request's whole step (on a virtual
// machine, an interrupt sent to an idle processor), and the peer of a conversation answers
// within microseconds. So after a wait that a peer's report ended, a worker looks again
// without sleeping for as long as its budget allows (it follows the gaps between reports);
// once a wait ends with no peer's report, the next one sleeps at once, so an idle server
// costs no more than before.
//
// Only while a connection is in a conversation: connections that carry one request each
// bring their next report from a new peer, through the listen thread, seldom within a look;
// the look then only burns processor time the clients and the other workers need (at one
// connection at a time it cost about a third of each request).
int TYQ_TCP_SVR_New::wait_ready(int32_t slot, epoll_event* evs, int timeout_msec) {
  TSpinBudget& look = look_[slot];
  int n = 0;
  if (talking_.load() > 0 &&
      look.look([&] { return (n = ::epoll_wait(epfd_.get(), evs, kEpollBatch, 0)) != 0; }, [&] { return !Active(); }))
    return n;
  // Nothing was there: the worker sleeps for work, as a parked one does.
  TYQ_New_Thread::rest_current();
  n = ::epoll_wait(epfd_.get(), evs, kEpollBatch, timeout_msec);
  // Only a peer's report counts: a kick (a due time, a connection handed over) says
  // nothing of whether more comes at once.
  const auto from_peer = [](const epoll_event& e) { return e.data.u64 != kKickKey; };
  if (std::any_of(evs, evs + std::max(n, 0), from_peer)) {
    look.found_work();
  } else {
    look.found_nothing();
  }
  return n;
}

// The first connection the reports bring back goes to the worker that waited, without
// passing through the run queue: queueing it would have the worker counted against it
// (and a parked one woken) for a connection it takes itself a moment later.
TYQ_TCP_SVR_New::conn_ptr TYQ_TCP_SVR_New::take_ready(const epoll_event* evs, int n, bool& standing) {
  conn_ptr mine;
  for (int i = 0; i < n; ++i) {
    if (evs[i].data.u64 == kKickKey) {
      if (kick_stands()) {
        standing = true;
        continue;
      }
      uint64_t v;
      const bool took = read_some(kick_.get(), &v, sizeof v) > 0;
      // The unit taken may be the one a switch-off or shrink wrote just after the look
      // above: it goes back, so it keeps standing.
      if (took && kick_stands()) {
        kick_poller(1);
        standing = true;
      }
      continue;
    }
    const uint64_t key = evs[i].data.u64;
    const int32_t h = static_cast<int32_t>(key & 0xffffffffu & ~(kOtherFdBit | kEdgeBit));
    const uint32_t serial = static_cast<uint32_t>(key >> 32);
    conn_ptr c = Conn_Of_Handle(h);
    // A descriptor number reused by a newer connection carries a newer serial.
    if (c && c->serial_.load() == serial) {
      if ((evs[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) c->edge_end_reported_.store(true);
      if ((key & kOtherFdBit) == 0) {
        // Before the claim: a step under way that cleared its wake mark still finds it.
        c->sock_reported_.store(true);
        if ((key & kEdgeBit) == 0) c->armed_events_.store(0);  // the one-shot report is used up
      } else {
        c->extra_reported_.store(true);
        c->extra_reports_.fetch_add(1);
      }
      if (!claim_conn(c)) continue;
      if (mine) {
        enqueue(std::move(c));
      } else {
        mine = std::move(c);
      }
    }
  }
  return mine;
}

void TYQ_TCP_SVR_New::step_conn(conn_ptr c) {
  if (!Active()) {
    guarded_call("TYQ_TCP_SVR_New.free_conn", [&] { c->SetActive(false); });
    return;
  }
  tl_stepping = c.get();
  if (c->Active()) guarded_call("TYQ_TCP_Socket_svr_conn.Execute", [&] { c->Execute(); });
  tl_stepping = nullptr;
  if (c->Active()) reschedule(std::move(c));
}

void TYQ_TCP_SVR_New::reschedule(conn_ptr c) {
  const int32_t st = c->state();
  bool again = !Active() || st == Conn::kStateNew || st == Conn::kStateClosing || c->step_read_more_;
  if (!again) {
    bool keep = false;
    guarded_call("TYQ_TCP_Socket_svr_conn.KeepStepping", [&] { keep = c->KeepStepping(); });
    again = keep;
  }
  if (!again && !c->step_out_blocked_) {
    // The flush stopped at its limit, or a send has more to queue.
    again = c->out_buf_data_len() > 0 || c->sending();
  }
  if (again) {
    c->extras_watched_ = false;
    enqueue(std::move(c));
    return;
  }
  int64_t due = timer_due(*c);
  if (c->rec_set_.load(std::memory_order_acquire)) {
    LockGuard g(c->rec_lock);
    if (c->DelayClose.Enabled) due = std::min(due, c->DelayClose.Time);
  }
  // Kept per worker and emptied for each park, so that a relay parking after every message
  // allocates nothing for the descriptors it names.
  thread_local TSvr_Idle_Wait wait;
  wait.fds.clear();
  wait.due = INT64_MAX;
  guarded_call("TYQ_TCP_Socket_svr_conn.IdlePrepare", [&] { c->IdlePrepare(wait); });
  due = std::min(due, wait.due);
  if (c->step_read_ && !c->step_read_paused_ && ++c->exchanges_ == kTalkingAfter && !c->talking_.exchange(true)) {
    talking_.fetch_add(1);
  }
  // Buffers at the high-water mark: what arrives waits in the socket (and the peer's
  // sends stall) until the peer has taken output, so only writability wakes it, or the
  // end of the peer's stream (once: after it the end stays reported), or its reset.
  const bool paused = c->step_read_paused_;
  park(c, !paused, paused && !c->peer_fin_, c->step_out_blocked_, due, wait.fds);
}

// Timer seconds fall on a 100 ms grid, so the listen thread wakes for many idle connections
// at once instead of once for each.
int64_t TYQ_TCP_SVR_New::timer_due(const TYQ_TCP_Socket_svr_conn& c) {
  return (c.timer.last_timer_1sec + Conn::kTimerMsec + kTimerGrain) / kTimerGrain * kTimerGrain;
}

void TYQ_TCP_SVR_New::park(const conn_ptr& c, bool want_in, bool want_end, bool want_out, int64_t due,
                           const std::vector<TSvr_Idle_Wait::Fd>& extra) {
  const int32_t h = c->f_socket.load();
  c->extras_watched_ = false;
  if (h < 0) {
    enqueue(c);
    return;
  }
  const uint32_t serial = c->serial_.load();
  // The connection may name its own socket: a relay waiting for the peer to take bytes it
  // sent past out_buf.
  for (const TSvr_Idle_Wait::Fd& x : extra) {
    if (x.fd == h) {
      want_in = want_in || x.in;
      want_out = want_out || x.out;
    }
  }
  // A connection in a conversation waits for input after nearly every step: its socket is
  // registered edge-triggered, so the registration stays armed across its reports and a
  // park after an exchange makes no system call for it. Its step reads only after a report
  // that came since a read took all the socket held (see Execute). Any other wait is a
  // one-shot registration armed at the park.
  const bool edge = c->talking_.load() && want_in && !want_out;
  epoll_event ev{};
  ev.events = edge ? EPOLLET | EPOLLRDHUP | EPOLLIN
                   : EPOLLONESHOT | (want_in || want_end ? EPOLLRDHUP : 0u) | (want_in ? EPOLLIN : 0u) |
                         (want_out ? EPOLLOUT : 0u);
  ev.data.u64 = epoll_key(h, serial) | (edge ? kEdgeBit : 0u);
  int r = 0;
  // Still armed from an earlier park (a time or a Wake brought it back, or an
  // edge-triggered one reported): nothing to do. Unless an edge-triggered one reported
  // during the step, after the step cleared its wake mark: that report would not come
  // again, and arming anew looks at the socket's readiness.
  const bool sock_armed =
      c->in_epoll_ && c->armed_events_.load() == ev.events && !(edge && c->sock_reported_.load());
  if (!sock_armed) {
    // Marked before the call: a report that comes at once clears the mark after it (a
    // one-shot one).
    c->armed_events_.store(ev.events);
    c->sock_arms_.fetch_add(1, std::memory_order_relaxed);
    if (c->in_epoll_) {
      r = ::epoll_ctl(epfd_.get(), EPOLL_CTL_MOD, h, &ev);
      if (r != 0 && errno == ENOENT) r = ::epoll_ctl(epfd_.get(), EPOLL_CTL_ADD, h, &ev);
    } else {
      r = ::epoll_ctl(epfd_.get(), EPOLL_CTL_ADD, h, &ev);
      if (r != 0 && errno == EEXIST) r = ::epoll_ctl(epfd_.get(), EPOLL_CTL_MOD, h, &ev);
    }
  }
  if (r != 0) {
    c->armed_events_.store(0);
    // Without readiness reports the connection can only be stepped in turn.
    enqueue(c);
    return;
  }
  c->in_epoll_ = true;
  // Descriptors of a source the connection relays from carry the connection's own key,
  // marked as another descriptor's: a report from one of them wakes it like its socket
  // does, while the socket's registration stays armed. One-shot, so a descriptor the
  // connection no longer names reports at most once more.
  //
  // One the last park armed for the same open file and events is still armed when none
  // of them has reported since (a relay parks after each echo on an unchanged uplink):
  // arming it again would change nothing. The count is read before arming, so a report
  // of what is armed now shows at the next park. A report already taken but not yet
  // counted still wakes the connection, and the park after that wake arms again.
  //
  // One whose owner vouches that its last read drained it is registered edge-triggered
  // instead, as the conversation's own socket is: it stays armed across its reports, so a
  // relay parking after each echo makes no call for it. Only a report that came during
  // the step (after the step's start took the mark) arms it anew: the step's read may
  // have come before those bytes, and arming anew looks at the descriptor's readiness.
  const uint32_t reports = c->extra_reports_.load();
  const bool none_reported = reports == c->armed_extras_reports_;
  const bool reported_in_step = c->extra_reported_.load();
  // Kept per worker, so that a park in step with its relay allocates nothing.
  thread_local std::vector<Conn::ArmedExtra> armed;
  armed.clear();
  bool watched = false;
  bool all_in = true;
  for (const TSvr_Idle_Wait::Fd& x : extra) {
    if (x.fd < 0 || x.fd == h || (!x.in && !x.out)) continue;
    // A descriptor whose end was reported goes back to one-shot: arming it looks at its
    // readiness, so an end that came with its last bytes reports once more.
    const bool edge = x.ident != 0 && x.in && !x.out && x.drained && !c->edge_end_reported_.load();
    epoll_event xe{};
    xe.events = edge ? EPOLLET | EPOLLIN | EPOLLRDHUP
                     : EPOLLONESHOT | (x.in ? EPOLLIN | EPOLLRDHUP : 0u) | (x.out ? EPOLLOUT : 0u);
    xe.data.u64 = epoll_key(h, serial) | kOtherFdBit;
    const Conn::ArmedExtra* before = nullptr;
    if (x.ident != 0) {
      for (const Conn::ArmedExtra& a : c->armed_extras_) {
        if (a.fd == x.fd && a.ident == x.ident) before = &a;
      }
    }
    const bool still_armed =
        before && before->events == xe.events && (edge ? !reported_in_step : none_reported);
    if (!still_armed) c->extra_arms_.fetch_add(1, std::memory_order_relaxed);
    if (!still_armed && ::epoll_ctl(epfd_.get(), EPOLL_CTL_MOD, x.fd, &xe) != 0 &&
        ::epoll_ctl(epfd_.get(), EPOLL_CTL_ADD, x.fd, &xe) != 0) {
      // Not watchable (a regular file, say): look again soon instead.
      due = std::min(due, tick_msec() + kTimerGrain / 10);
      all_in = false;
    } else {
      watched = true;
      all_in = all_in && x.in;
      if (x.ident != 0) {
        Conn::ArmedExtra now{x.fd, x.ident, xe.events};
        if (edge && before && before->ino != 0) {
          now.dev = before->dev;
          now.ino = before->ino;
        } else if (edge) {
          struct stat st {};
          if (::fstat(x.fd, &st) == 0) {
            now.dev = st.st_dev;
            now.ino = st.st_ino;
          }
        }
        armed.push_back(now);
      }
    }
  }
  // An edge-triggered registration the connection no longer names would report every
  // arrival until the file closes. Made one-shot, it reports at most once more, as any
  // other registration left behind; but only while the number still stands for the file
  // it was armed for (a number closed and reused belongs to someone else now).
  for (const Conn::ArmedExtra& a : c->armed_extras_) {
    if ((a.events & EPOLLET) == 0) continue;
    const bool kept = std::any_of(armed.begin(), armed.end(), [&](const Conn::ArmedExtra& b) {
      return b.fd == a.fd && b.ident == a.ident;
    });
    struct stat st {};
    if (kept || ::fstat(a.fd, &st) != 0 || a.ino == 0 || st.st_dev != a.dev || st.st_ino != a.ino) continue;
    epoll_event xe{};
    xe.events = EPOLLONESHOT | EPOLLIN | EPOLLRDHUP;
    xe.data.u64 = epoll_key(h, serial) | kOtherFdBit;
    c->extra_arms_.fetch_add(1, std::memory_order_relaxed);
    ::epoll_ctl(epfd_.get(), EPOLL_CTL_MOD, a.fd, &xe);
  }
  c->armed_extras_.swap(armed);
  c->armed_extras_reports_ = reports;
  c->extras_watched_ = watched && all_in;
  // A park with the due time its entry already has (a conversation parks many times
  // within one timer second) looks without the lock: the entry, or its firing under way,
  // brings the connection back at that time, and a firing that finds it still held
  // leaves its wake mark for the check below.
  if (c->armed_due_.load(std::memory_order_acquire) != due) {
    std::lock_guard<std::mutex> g(timer_lock);
    if (c->armed_due_.load(std::memory_order_relaxed) != due) {
      const uint32_t seq = ++c->armed_seq_;
      c->armed_due_.store(due, std::memory_order_release);
      timers_.push_back({due, h, serial, seq});
      std::push_heap(timers_.begin(), timers_.end(), std::greater<>());
      // The listen thread waits for the earliest due time it knew of.
      if (timers_.front().seq == seq && timers_.front().handle == h && listen_waker_) listen_waker_->Wake();
    }
  }
  c->sched_.store(Conn::kParked);
  // A Wake (or a readiness report) that came before the store found the connection held;
  // it left wanted_ set for this check. A server switched off meanwhile frees it.
  if (c->wanted_.exchange(false) || !Active()) wake_conn(c);
}

bool TYQ_TCP_SVR_New::claim_conn(const conn_ptr& c) {
  c->wanted_.store(true);
  int32_t expected = Conn::kParked;
  return c->sched_.compare_exchange_strong(expected, Conn::kHeld);
}

void TYQ_TCP_SVR_New::wake_conn(const conn_ptr& c) {
  if (claim_conn(c)) enqueue(c);
}

// Connections in the run queue and parked ones are this thread's to end; one a worker
// holds comes back to the run queue when its step is over (the server is off), or the
// worker ends it.
void TYQ_TCP_SVR_New::end_all_conns() {
  const bool own = tl_stepping && tl_stepping->f_hub == this && tl_stepping->Active();
  for (;;) {
    std::deque<conn_ptr> queued;
    {
      LockGuard g(run_lock);
      queued.swap(conn_pool);
      queued_.store(0);
    }
    for (conn_ptr& c : queued) guarded_call("TYQ_TCP_SVR_New.end_conn", [&] { c->SetActive(false); });
    queued.clear();
    for (conn_ptr& c : snapshot()) {
      if (c.get() != tl_stepping && claim_conn(c)) guarded_call("TYQ_TCP_SVR_New.end_conn", [&] { c->SetActive(false); });
    }
    std::unique_lock<std::mutex> lk(ended_m_);
    if (conn_count.load() <= (own ? 1 : 0)) return;
    bool queued_more;
    {
      LockGuard g(run_lock);
      queued_more = !conn_pool.empty();
    }
    if (!queued_more) ended_cv_.wait_for(lk, std::chrono::milliseconds(10));
  }
}

// ---- the listen thread: accepts, readiness reports and due times ----

void TYQ_TCP_SVR_New::listen_pass(TExThread* th) {
  if (!Active()) {
    th->IdleUntil(TExThread::kNoDue);
    return;
  }
  bool more = false;
  int lfd = -1;
  int64_t rest_until = 0;
  {
    std::lock_guard<std::mutex> g(listen_m_);
    lfd = listener_fd_locked();
    const int ev = lfd >= 0 ? th->IdleEvents(lfd) : 0;
    if ((ev & POLLERR) != 0) {
      guarded_call("TYQ_TCP_SVR_New.accept", [&] { listener_step_locked(); });
    } else if ((ev & POLLIN) != 0 && listen.socket) {
      // The wait just saw it readable: no second wait inside the accept step.
      // It takes the connections pending and then sleeps: a look for more after it cost
      // more processor time than the wakes it saved (a stream of connections still finds
      // several pending at each wake). Taking them all ends with an accept that finds
      // nothing; where the last wakes brought one connection each (one client at a time),
      // that accept is a third of the thread's system calls, so such a pass takes one and
      // leaves any more to the wait, which returns at once while the listener is readable.
      // Every 16th such pass takes all again, to learn whether wakes still bring one.
      const bool all = accept_burst_ > 1 || (++accept_single_passes_ & 15) == 0;
      guarded_call("TYQ_TCP_SVR_New.accept", [&] {
        bool emptied = false;
        const int got = listen.socket->accept_ready(all ? INT_MAX : 1, &emptied);
        if (emptied) accept_burst_ = got;
      });
    }
    // Out of descriptors with nothing to shed: the listener stays readable, so it is not
    // watched until accepting goes on.
    if (listen.socket) rest_until = listen.socket->Accept_Rest_Until();
  }


  std::vector<TimerEntry> due;
  int64_t next = TExThread::kNoDue;
  {
    const int64_t now = tick_msec();
    std::lock_guard<std::mutex> g(timer_lock);
    while (!timers_.empty() && timers_.front().due <= now) {
      std::pop_heap(timers_.begin(), timers_.end(), std::greater<>());
      due.push_back(timers_.back());
      timers_.pop_back();
    }
    if (!timers_.empty()) next = timers_.front().due;
  }
  // Most entries are left from parks that ended before their time (a connection parked
  // for its first bytes and a timer second): each lock is taken once for all of them.
  if (!due.empty()) {
    std::vector<conn_ptr> conns(due.size());
    {
      LockGuard g(glock);
      for (size_t i = 0; i < due.size(); ++i) {
        const int32_t h = due[i].handle;
        if (h >= 0 && h < kHandleSlots) conns[i] = exec.Socket_list[static_cast<size_t>(h)];
      }
    }
    {
      std::lock_guard<std::mutex> g(timer_lock);
      for (size_t i = 0; i < due.size(); ++i) {
        conn_ptr& c = conns[i];
        if (!c || c->serial_.load() != due[i].serial || c->armed_seq_ != due[i].seq) {
          c.reset();
          continue;
        }
        c->armed_due_.store(INT64_MIN, std::memory_order_release);
      }
    }
    for (const conn_ptr& c : conns) {
      if (c) wake_conn(c);
    }
  }

  // A worker that left the wait to nobody because another ran a short step, while that
  // step turned out long.
  if (pollers_.load() == 0 && conn_count.load() > 1) ensure_poller(true, -1);

  if (!more) {
    if (lfd >= 0 && rest_until == 0) th->IdleWatch(lfd, POLLIN);
    th->IdleUntil(rest_until != 0 ? std::min(next, rest_until) : next);
  }
}

void TYQ_TCP_SVR_New::Activate() {
  bool open = false;
  int32_t lfd = -1;
  {
    std::lock_guard<std::mutex> g(listen_m_);
    open = open_listener_locked();
    lfd = listener_fd_locked();
  }
  char line[96];
  std::snprintf(line, sizeof line, "listen on: %d, ret=%s, sock=%d", FListen_port.load(),
                open ? "True" : "False", lfd);
  debug_log("listen-socket", line, "");
  if (!open) {
    SetActive(false);
    return;
  }
  busy_cap_.store(std::max(2, server_cores()));
  TExThread* th = TExThread::Create();
  th->Name = "mix-listen";
  th->onExec = [this](TExThread* sender) { listen_pass(sender); };
  {
    std::lock_guard<std::mutex> g(timer_lock);
    listen_waker_ = th->WakeHandle();
  }
  {
    std::lock_guard<std::mutex> g(listen_m_);
    listen.Thread = th;
  }
  th->start();
}

void TYQ_TCP_SVR_New::Deactivate() {
  TExThreadRef th;
  {
    std::lock_guard<std::mutex> g(listen_m_);
    th = std::exchange(listen.Thread, nullptr);
  }
  // Not under listen_m_: the pass in progress takes it.
  TExThread::CloseAndNil(th);
  {
    std::lock_guard<std::mutex> g(listen_m_);
    close_listener_locked();
  }
  {
    std::lock_guard<std::mutex> g(timer_lock);
    listen_waker_.reset();
    timers_.clear();
  }
  kick_all_pollers();
  // Every connection ends before the switch-off returns, with its onDisconnect: an owner
  // may free what it keeps for its connections as soon as it has switched the server off.
  end_all_conns();
}

void TYQ_TCP_SVR_New::SetListen_port(int32_t port) {
  if (FListen_port.exchange(port) == port) return;
  if (!Active()) return;
  std::lock_guard<std::mutex> g(listen_m_);
  if (listener_fd_locked() < 0) return;
  close_listener_locked();
  open_listener_locked();
  // The listen thread may be waiting on the old descriptor.
  std::lock_guard<std::mutex> t(timer_lock);
  if (listen_waker_) listen_waker_->Wake();
}

// ---- the listening socket ----

bool TYQ_TCP_SVR_New::open_listener_locked() {
  auto sock = std::make_unique<TYQ_TCP_Listen_Socket>(std::string_view(Bind_host()));
  sock->set_Listen_port(FListen_port.load());
  // Accepted non-blocking, as every connection runs.
  sock->accept_nonblocking = true;
  const bool with_data = accept_with_data_.load();
  sock->onSocketOpt = [with_data](TObject*, int fd) {
    // Passed on to every accepted socket (see adopt_socket).
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (with_data) {
      const int wait_sec = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &wait_sec, sizeof wait_sec);
    }
  };
  // A listener bound to one address gives every socket that local end.
  TYQ_TCP_Listen_Socket* ls = sock.get();
  sock->onAcceptFrom = [this, ls, with_data](int /*listen_socket*/, int new_socket, uint32_t ip, int32_t port) {
    const TAcceptedEnds ends{ip, port, sock_ip_str_to_int(ls->Bind_host().view()), ls->Listen_port(), with_data};
    adopt_socket(new_socket, &ends);
  };
  sock->SetActive(true);
  if (!sock->Active() || sock->socketHandle() < 0) return false;
  // Port 0 asked the system for a free port: the one it gave is the port from here on.
  FListen_port.store(sock->Listen_port());
  listen.socket = std::move(sock);
  return true;
}

void TYQ_TCP_SVR_New::close_listener_locked() {
  if (!listen.socket) return;
  listen.socket->SetActive(false);
  listen.socket.reset();
}

int TYQ_TCP_SVR_New::listener_fd_locked() { return listen.socket ? listen.socket->socketHandle() : -1; }

void TYQ_TCP_SVR_New::listener_step_locked() {
  if (listen.socket) listen.socket->check_execute();
}

}  // namespace qelt

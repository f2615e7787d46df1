#include "net/servers/yq_svr_socket_tcp.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "foundation/containers/ext_mem_fifo.h"
#include "foundation/system/ex_funcs_time.h"
#include "foundation/text/ex_funcs_num.h"
#include "foundation/threads/guarded_call.h"
#include "foundation/threads/threadfunc.h"
#include "net/sockets/yq_socket_basefunc.h"

namespace qelt {

namespace {

// The connection whose step or end runs on this thread: a switch-off from one of its hooks
// does not wait for it.
thread_local TYQ_TCP_SVR_Conn* tl_pooled_conn = nullptr;

struct PooledConnScope {
  TYQ_TCP_SVR_Conn* saved;
  explicit PooledConnScope(TYQ_TCP_SVR_Conn* c) : saved(std::exchange(tl_pooled_conn, c)) {}
  ~PooledConnScope() { tl_pooled_conn = saved; }
  PooledConnScope(const PooledConnScope&) = delete;
  PooledConnScope& operator=(const PooledConnScope&) = delete;
};

}  // namespace

namespace {

// One scratch buffer per worker thread: connections are many, steps of one thread are
// never nested.
uint8_t* read_scratch() {
  thread_local std::array<uint8_t, TYQ_TCP_SVR_Conn::kReadBlock> buf;
  return buf.data();
}
uint8_t* send_scratch() {
  thread_local std::array<uint8_t, TYQ_TCP_SVR_Conn::kSendBlock> buf;
  return buf.data();
}

// The generation rides in the high half of the epoll cookie, the descriptor in the low.
uint64_t cookie(int fd, uint32_t gen) { return (static_cast<uint64_t>(gen) << 32) | static_cast<uint32_t>(fd); }

}  // namespace

// ---------------------------------------------------------------------------------------
// TSocket_Delay_Send_Data_pool

void TSocket_Delay_Send_Data_pool::push(int64_t delay_msec, const void* data, int32_t len) {
  if (!data || len <= 0) return;
  const int64_t d = delay_msec < 0 ? -delay_msec : delay_msec;
  std::lock_guard<std::mutex> g(m_);
  items_.push_back(Item{tick_msec() + d, ByteString(std::string_view(static_cast<const char*>(data), len))});
}

bool TSocket_Delay_Send_Data_pool::pop_due(int64_t now_tick, ByteString& data) {
  std::lock_guard<std::mutex> g(m_);
  auto best = items_.end();
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    if (it->due <= now_tick && (best == items_.end() || it->due < best->due)) best = it;
  }
  if (best == items_.end()) return false;
  data = std::move(best->data);
  items_.erase(best);
  return true;
}

int64_t TSocket_Delay_Send_Data_pool::next_due() {
  std::lock_guard<std::mutex> g(m_);
  int64_t due = TExThread::kNoDue;
  for (const Item& it : items_) due = std::min(due, it.due);
  return due;
}

int32_t TSocket_Delay_Send_Data_pool::count() {
  std::lock_guard<std::mutex> g(m_);
  return static_cast<int32_t>(items_.size());
}

// ---------------------------------------------------------------------------------------
// TYQ_TCP_SVR_Conn

TYQ_TCP_SVR_Conn::TYQ_TCP_SVR_Conn(int Socket)
    : in_buf_(std::make_unique<Tfifo_Mem_stream>(kFifoBufferSize)),
      out_buf_(std::make_unique<Tfifo_Mem_stream>(kFifoBufferSize)) {
  fSockethandle.store(Socket);
  if (Socket >= 0) {
    sock_set_option(Socket, 3, kSocketBufferSize);
    sock_set_option(Socket, 2, kSocketBufferSize);
  }
  summary_reset(ES_Send_Speed);
  summary_reset(ES_Recv_Speed);
}

TYQ_TCP_SVR_Conn::~TYQ_TCP_SVR_Conn() {
  // A connection freed while still on reports its end once, if its start was reported.
  if (Have_Popup_Connect_event.load() && !have_popup_disconnect_event.exchange(true)) {
    time.at_disconnect.store(now_msec());
    guarded_call("TYQ_TCP_SVR_Conn.onDisconnect", [&] { TYQ_TCP_SVR_Conn::onDisconnect(); });
  }
  const int fd = fSockethandle.exchange(-1);
  if (fd >= 0) sock_close(fd);
  if (counted_.exchange(false) && TCP_SVR_Base) TCP_SVR_Base->conn_ended();
}

ByteString TYQ_TCP_SVR_Conn::tag_id() {
  std::lock_guard<std::mutex> g(addr_m_);
  if (f_tag_id.empty()) {
    char h[16];
    std::snprintf(h, sizeof h, "%.4x", static_cast<unsigned>(SocketHandle()));
    f_tag_id = ByteString(std::string(rand_hex_text(12).view()) + h);
  }
  return f_tag_id;
}

void TYQ_TCP_SVR_Conn::load_addresses() {
  if (addr_loaded_) return;
  const int fd = SocketHandle();
  if (fd < 0) return;
  addr_loaded_ = true;
  fLocal_IP = sock_local_ip_text(fd);
  fRemote_IP = sock_remote_ip_text(fd);
  fLocal_Port = sock_local_port(fd);
  fRemote_Port = sock_remote_port(fd);
}

ByteString TYQ_TCP_SVR_Conn::Remote_IP() {
  std::lock_guard<std::mutex> g(addr_m_);
  load_addresses();
  return fRemote_IP;
}

ByteString TYQ_TCP_SVR_Conn::Local_ip() {
  std::lock_guard<std::mutex> g(addr_m_);
  load_addresses();
  return fLocal_IP;
}

int32_t TYQ_TCP_SVR_Conn::Local_port() {
  std::lock_guard<std::mutex> g(addr_m_);
  load_addresses();
  return fLocal_Port;
}

int32_t TYQ_TCP_SVR_Conn::Remote_port() {
  std::lock_guard<std::mutex> g(addr_m_);
  load_addresses();
  return fRemote_Port;
}

uint32_t TYQ_TCP_SVR_Conn::Remote_ip_int() { return sock_remote_ip(SocketHandle()); }

int32_t TYQ_TCP_SVR_Conn::SendData(const void* data, int32_t len, bool thenCloseConn) {
  int32_t n = 0;
  if (data && len > 0 && Active()) {
    n = out_buf_->Write(data, len);
    if (n < 0) n = 0;
  }
  if (thenCloseConn) DelayToClose_Action.send_data_then_close.store(true);
  if (n > 0 || thenCloseConn) Wake();
  return n;
}

int32_t TYQ_TCP_SVR_Conn::SendString(std::string_view str, std::string_view str2) {
  int32_t n = 0;
  if (!str.empty()) n += SendData(str.data(), static_cast<int32_t>(str.size()), false);
  if (!str2.empty()) n += SendData(str2.data(), static_cast<int32_t>(str2.size()), false);
  return n;
}

void TYQ_TCP_SVR_Conn::DelayToClose(int32_t Msec) {
  const int64_t due = tick_msec() + Msec;
  auto& a = DelayToClose_Action;
  // An earlier close already due stays.
  if (!(a.Enabled.load() && a.Timeout_Time.load() <= due)) a.Timeout_Time.store(due);
  a.Timeout_mSec.store(Msec);
  a.Enabled.store(true);
  Wake();  // a connection waiting idle takes the new due time into its wait
}

void TYQ_TCP_SVR_Conn::Clear_Sending_Buf() { out_buf_->Reset(false); }

void TYQ_TCP_SVR_Conn::Delay_Send_Data(int64_t timeago_Msec, const void* Data, int32_t Datalen) {
  std::lock_guard<std::mutex> g(delay_m_);
  if (!Delay_Send_Data_Poll) Delay_Send_Data_Poll = std::make_unique<TSocket_Delay_Send_Data_pool>();
  Delay_Send_Data_Poll->push(timeago_Msec, Data, Datalen);
  Wake();
}

uint32_t TYQ_TCP_SVR_Conn::Send_Speed() {
  std::lock_guard<std::mutex> g(stat_m_);
  summary_update(ES_Send_Speed);
  return ES_Send_Speed.win_speed;
}

uint32_t TYQ_TCP_SVR_Conn::Recv_Speed() {
  std::lock_guard<std::mutex> g(stat_m_);
  summary_update(ES_Recv_Speed);
  return ES_Recv_Speed.win_speed;
}

int32_t TYQ_TCP_SVR_Conn::AIO_Event(int32_t event, const void* data, int32_t datalen) {
  switch (event) {
    case 2: {
      if (data && datalen > 0) {
        in_buf_->Write(data, datalen);
        std::lock_guard<std::mutex> g(stat_m_);
        summary_add(ES_Recv_Speed, datalen);
      }
      Read_Status.store(kReadPending);
      Wake();
      return in_buf_->DataLength() > kFeederPauseAbove ? 1 : 0;
    }
    case 3:
      Connect_Status.store(kConnGone);
      Wake();
      return 0;
    case 7:
    case 8:
      Read_Status.store(kReadable);
      Wake();
      return 0;
    default:
      return 0;
  }
}

void TYQ_TCP_SVR_Conn::Task_Init() {}

void TYQ_TCP_SVR_Conn::Task_Done() {
  PooledConnScope scope(this);
  guarded_call("TYQ_TCP_SVR_Conn.Remove_Watch", [&] {
    if (hub_listener) hub_listener->Remove_Watch(SocketHandle());
  });
  {
    std::lock_guard<std::mutex> g(delay_m_);
    Delay_Send_Data_Poll.reset();
  }
  // Here rather than in the destructor, so that a subclass's onDisconnect runs. A
  // connection that never had its first step (freed with the queue at switch-off) had no
  // onConnect, so it gets no onDisconnect either.
  if (Have_Popup_Connect_event.load() && !have_popup_disconnect_event.exchange(true)) {
    time.at_disconnect.store(now_msec());
    guarded_call("TYQ_TCP_SVR_Conn.onDisconnect", [&] { onDisconnect(); });
  }
  if (counted_.exchange(false) && TCP_SVR_Base) TCP_SVR_Base->conn_ended();
}

int32_t TYQ_TCP_SVR_Conn::read_step() {
  const int fd = SocketHandle();
  Read_Status.store(kReadPending);
  uint8_t* buf = read_scratch();
  int32_t total = 0;
  // Edge-triggered readiness: read until the socket is empty (or the step's share is
  // used up, which leaves it marked readable for the next step).
  for (int i = 0;; ++i) {
    // The socket stays marked readable: the step that finds the buffers below the mark
    // again reads on (the edge-triggered watcher reports nothing new for bytes already
    // waiting).
    if (i == kReadsPerStep || over_high_water_mark()) {
      Read_Status.store(kReadable);
      break;
    }
    const int32_t n = sock_recv(fd, buf, kReadBlock, false);
    if (n > 0) {
      in_buf_->Write(buf, n);
      total += n;
      continue;
    }
    // The connection ends after this step, once onRead has seen what came with the end:
    // a peer that sends and shuts its side down at once still gets its answer.
    if (n == 0) {
      // A relay that keeps the connection reads nothing more: the end stays noted.
      if (keep_after_peer_end)
        peer_ended_.store(true, std::memory_order_release);
      else
        peer_gone_.store(true);
    } else if (!sock_would_block(sock_errno())) {
      Read_Status.store(kReadFailed);
      peer_gone_.store(true);
    }
    break;
  }
  if (total > 0) {
    std::lock_guard<std::mutex> g(stat_m_);
    summary_add(ES_Recv_Speed, total);
  }
  return total;
}

bool TYQ_TCP_SVR_Conn::over_high_water_mark() {
  const int64_t mark =
      TCP_SVR_Base ? TCP_SVR_Base->HighWaterMark.load() : TYQ_TCP_SVR_Base::kDefaultHighWaterMark;
  return static_cast<int64_t>(in_buf_->DataLength()) + out_buf_->DataLength() >= mark;
}

bool TYQ_TCP_SVR_Conn::flush() {
  const int fd = SocketHandle();
  int64_t total = 0;
  if (fd >= 0) {
    uint8_t* buf = send_scratch();
    // A copy of the front is sent, so that no lock is held across the send: appends from
    // other threads go on meanwhile.
    for (;;) {
      const int32_t n = out_buf_->Read(buf, kSendBlock);
      if (n <= 0) break;
      const int32_t r = hub_listener ? hub_listener->Send_Data(fd, buf, n) : sock_send(fd, buf, n);
      if (r > 0) {
        out_buf_->Delete(r);
        total += r;
      }
      if (r < n) break;
    }
  }
  if (total > 0) {
    std::lock_guard<std::mutex> g(stat_m_);
    summary_add(ES_Send_Speed, static_cast<int32_t>(std::min<int64_t>(total, INT32_MAX)));
  }
  if (shut_write_wanted_.load(std::memory_order_acquire) && out_buf_->DataLength() == 0 && fd >= 0 &&
      !write_shut_.exchange(true))
    ::shutdown(fd, SHUT_WR);
  if (DelayToClose_Action.send_data_then_close.load() && out_buf_->DataLength() == 0) SetActive(false);
  return total > 0;
}

void TYQ_TCP_SVR_Conn::Task_Exec() {
  PooledConnScope scope(this);
  if (!Have_Popup_Connect_event.exchange(true)) {
    time.at_connected.store(now_msec());
    if (!passive_mode) sock_set_nonblocking(SocketHandle(), true);
    tag_id();
    onConnect();
    if (hub_listener) hub_listener->Add_Watch_Socket(SocketHandle(), this);
    NoteWork();
    // A client that speaks first has usually sent its request by now: it is read in this
    // step rather than a round of the queue later, when the watcher has reported it (a
    // socket that has nothing yet just says so).
    if (!passive_mode) {
      int32_t idle = kReadIdle;
      Read_Status.compare_exchange_strong(idle, kReadable);
    }
  }
  auto& dc = DelayToClose_Action;
  if (dc.Enabled.load() && tick_msec() >= dc.Timeout_Time.load()) {
    flush();
    SetActive(false);
    NoteWork();
    return;
  }
  const bool server_on = !TCP_SVR_Base || (TCP_SVR_Base->Active() && TCP_SVR_Base->Epoch() == svr_epoch);
  if (!(Active() && Connect_Status.load() != kConnGone && server_on && SocketHandle() >= 0)) {
    SetActive(false);
    NoteWork();
    return;
  }
  bool worked = false;
  for (int pass = 0; pass < 2 && Active(); ++pass) {
    bool did = false;
    const int32_t got = Read_Status.load() == kReadable ? read_step() : 0;
    // Bytes just read are handed over even when more arrived meanwhile (the socket is
    // marked readable again): a steady stream must not keep onRead waiting.
    int32_t pending = kReadPending;
    const bool gone = peer_gone_.load();
    const bool ready = Read_Status.compare_exchange_strong(pending, kReadIdle) || got > 0 ||
                       (gone && in_buf_->DataLength() > 0);
    if (Active() && ready) {
      onRead();
      did = true;
    }
    if (!Active()) break;
    if (flush()) did = true;
    if (!Active()) break;
    onWrite();
    if (flush()) did = true;
    if (gone) {
      // What the socket takes of the answer is out; the rest cannot reach a peer that left.
      SetActive(false);
      worked = true;
      break;
    }
    worked |= did;
    if (!did) break;
  }
  if (worked || !Active()) NoteWork();
  if (!worked && Active()) onIdle();
  ByteString due;
  bool have = false;
  {
    std::lock_guard<std::mutex> g(delay_m_);
    if (Delay_Send_Data_Poll) have = Delay_Send_Data_Poll->pop_due(tick_msec(), due);
  }
  if (have) {
    out_buf_->Write(due.data(), static_cast<int32_t>(due.size()));
    NoteWork();  // sent by the next step, at once
  }
  if (!worked && !have) idle_step();
}

void TYQ_TCP_SVR_Conn::idle_step() {
  if (!Active() || yq_sendfile_rec.Enabled) return;
  // Input waits for onRead, or more waits in the socket below the mark: a step at once.
  const int32_t rs = Read_Status.load();
  if (rs == kReadPending || (rs == kReadable && !over_high_water_mark())) return;
  TIdle_Wait w;
  if (!Idle_Extra(w) || w.has_waker()) return;
  if (w.asked()) Idle_Until(w.due_msec());
  // The wait's first slot is its waker's, which a task of the pool never has (refused above).
  for (size_t i = 1; i < w.fds().size(); ++i) Idle_Watch(w.fds()[i].fd, w.fds()[i].events);
  // Its socket's news come through the watcher (AIO_Event); output that did not all go
  // waits for room.
  const int fd = SocketHandle();
  if (fd >= 0 && out_buf_->DataLength() > 0 && !write_shut_.load()) Idle_Watch(fd, POLLOUT);
  const auto& dc = DelayToClose_Action;
  if (dc.Enabled.load()) Idle_Until(dc.Timeout_Time.load());
  {
    std::lock_guard<std::mutex> g(delay_m_);
    if (Delay_Send_Data_Poll) Idle_Until(Delay_Send_Data_Poll->next_due());
  }
  Idle_Until(TExThread::kNoDue);
}

void TYQ_TCP_SVR_Conn::onConnect() {
  if (TCP_SVR_Base) TCP_SVR_Base->do_onConnect(this);
}

void TYQ_TCP_SVR_Conn::onRead() {
  if (TCP_SVR_Base) TCP_SVR_Base->do_onRead(this);
}

void TYQ_TCP_SVR_Conn::onWrite() {
  if (TCP_SVR_Base) TCP_SVR_Base->do_onWrite(this);
  if (yq_sendfile_rec.Enabled) sendfile_step();
}

void TYQ_TCP_SVR_Conn::onDisconnect() {
  if (TCP_SVR_Base) TCP_SVR_Base->do_onDisconnect(this);
}

// ---- file sends ----

namespace {

UniqueFd open_read(std::string_view fname) {
  const std::string path(fname);
  return UniqueFd(retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
}

int64_t fd_size(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

}  // namespace

bool TYQ_TCP_SVR_Conn::yq_sendfile(std::string_view fname, bool CloseWhenDone,
                                   const TYQ_Sendfile_Params* params) {
  UniqueFd fd = open_read(fname);
  if (!fd) return false;
  auto& r = yq_sendfile_rec;
  r.params = params ? *params : TYQ_Sendfile_Params{};
  if (r.params.offset <= 0) r.params.offset = 0;
  r.pos = r.params.offset;
  r.end = r.params.want_Send_length > 0 ? r.params.offset + r.params.want_Send_length : fd_size(fd.get());
  r.fh = std::move(fd);
  r.flist.clear();
  r.mode = 1;
  r.CloseConnWhenDone = CloseWhenDone;
  r.Enabled = true;
  return true;
}

bool TYQ_TCP_SVR_Conn::yq_sendFiles(const std::vector<ByteString>& fnames, bool closeWhileDone) {
  auto& r = yq_sendfile_rec;
  if (r.Enabled) return false;
  r.fh.reset();
  r.flist.assign(fnames.begin(), fnames.end());
  r.mode = 2;
  r.CloseConnWhenDone = closeWhileDone;
  r.Enabled = true;
  return true;
}

void TYQ_TCP_SVR_Conn::sendfile_step() {
  auto& r = yq_sendfile_rec;
  bool done = false;
  if (r.mode == 1) {
    const int32_t block = r.params.BlockSize ? r.params.BlockSize : 65'536;
    std::vector<uint8_t> buf(static_cast<size_t>(block));
    if (r.pos >= r.end) done = true;
    for (int i = 0; i < 20 && !done && r.pos < r.end; ++i) {
      if (out_buf_->DataLength() > 799'999) break;
      const int64_t want = std::min<int64_t>(block, r.end - r.pos);
      const ssize_t n = pread_all(r.fh.get(), buf.data(), static_cast<size_t>(want), r.pos);
      if (n <= 0) {
        done = true;
        break;
      }
      const int32_t len = static_cast<int32_t>(n);
      if (r.params.beforeSend_func) r.params.beforeSend_func(r.params.userData, r.pos, buf.data(), len, out_buf_.get());
      out_buf_->Write(buf.data(), len);
      if (r.params.AfterSend_Func) r.params.AfterSend_Func(r.params.userData, r.pos, buf.data(), len, out_buf_.get());
      r.pos += len;
    }
  } else if (r.mode == 2) {
    if (r.flist.empty()) done = true;
    while (!r.flist.empty() && out_buf_->DataLength() < 1'048'577) {
      ByteString name = std::move(r.flist.front());
      r.flist.pop_front();
      UniqueFd fd = open_read(name.view());
      if (fd) {
        std::vector<uint8_t> whole(static_cast<size_t>(fd_size(fd.get())));
        const ssize_t n = whole.empty() ? 0 : read_all(fd.get(), whole.data(), whole.size());
        if (n > 0) out_buf_->Write(whole.data(), static_cast<int32_t>(n));
      }
      if (out_buf_->DataLength() > 524'288) break;
    }
  }
  if (done) {
    r.Enabled = false;
    r.fh.reset();
    if (r.CloseConnWhenDone) SendData(nullptr, 0, true);
  }
}

// ---------------------------------------------------------------------------------------
// TYQ_TCP_SVR_Conn_proxy

void TYQ_TCP_SVR_Conn_proxy::Create_Proxy_Uplink(std::shared_ptr<IProxy_Uplink> uplink) {
  std::lock_guard<std::mutex> g(uplink_m_);
  uplink_ = std::move(uplink);
}

void TYQ_TCP_SVR_Conn_proxy::onWrite() {
  TYQ_TCP_SVR_Conn::onWrite();
  std::shared_ptr<IProxy_Uplink> up;
  {
    std::lock_guard<std::mutex> g(uplink_m_);
    up = uplink_;
  }
  if (!up) return;
  std::vector<uint8_t> buf(kUplinkBlock);
  for (int i = 0; i < kUplinkReads; ++i) {
    const int32_t n = up->Read(buf.data(), kUplinkBlock);
    if (n <= 0) break;
    out_buf()->Write(buf.data(), std::min(n, kUplinkBlock));
  }
}

// ---------------------------------------------------------------------------------------
// TYQ_TCP_SVR_listener_base

TYQ_TCP_SVR_listener_base::TYQ_TCP_SVR_listener_base() : IO_Socket_Objects(kMaxHandle + 1) {}

TYQ_TCP_SVR_listener_base::~TYQ_TCP_SVR_listener_base() { SetListener_count(0); }

int32_t TYQ_TCP_SVR_listener_base::Listener_count() {
  std::lock_guard<std::mutex> g(threads_m_);
  return FListener_count;
}

void TYQ_TCP_SVR_listener_base::SetListener_count(int32_t n) {
  n = std::clamp(n, 0, kMaxThreads);
  std::vector<TExThreadRef> old;
  {
    std::lock_guard<std::mutex> g(threads_m_);
    if (n == FListener_count) return;
    for (auto& t : threads) {
      if (t) old.push_back(std::exchange(t, nullptr));
    }
    FListener_count = n;
  }
  // Outside the lock: Close waits for the pass in progress.
  for (TExThreadRef& t : old) TExThread::CloseAndNil(t);
  std::lock_guard<std::mutex> g(threads_m_);
  for (int32_t i = 0; i < n; ++i) {
    TExThread* t = TExThread::Create();
    t->Name = "tcp-svr";
    t->NoDelay.store(true);
    t->onExec = [this](TExThread* th) { pass(th); };
    threads[i] = t;
    t->start();
  }
}

void TYQ_TCP_SVR_listener_base::pass(TExThread* th) {
  bool busy = false;
  guarded_call("TYQ_TCP_SVR_listener.listen_once", [&] {
    for (int i = 0; i < 3; ++i) {
      if (!listen_once()) break;
      busy = true;
    }
  });
  if (busy) return;
  const int h = wait_handle();
  if (h >= 0) {
    th->IdleWatch(h, POLLIN);
  } else {
    th->IdleUntil(TExThread::kNoDue);
  }
}

uint32_t TYQ_TCP_SVR_listener_base::slot_generation(int socket) {
  if (socket < 0 || socket > kMaxHandle) return 0;
  return IO_Socket_Objects[socket].gen;
}

void TYQ_TCP_SVR_listener_base::Add_Watch_Socket(int Socket, TYQ_TCP_SVR_Conn* IOObject) {
  if (Socket < 0 || Socket > kMaxHandle) return;
  LockGuard g(table_lock);
  Slot& s = IO_Socket_Objects[Socket];
  if (s.conn != IOObject) {
    if (!s.conn) f_socket_count.fetch_add(1);
    s.conn = IOObject;
  }
  s.gen = ++next_gen_;
  if (next_gen_ == 0) s.gen = ++next_gen_;  // 0 never names a registration
  min_socket = std::min(min_socket, Socket);
  max_socket = std::max(max_socket, Socket);
  on_watch_add(Socket, s.gen);
}

void TYQ_TCP_SVR_listener_base::Replace_Watch_Socket(int Socket, TYQ_TCP_SVR_Conn* IOObject) {
  if (Socket < 0 || Socket > kMaxHandle) return;
  LockGuard g(table_lock);
  IO_Socket_Objects[Socket].conn = IOObject;
}

void TYQ_TCP_SVR_listener_base::Remove_Watch(int socket) {
  if (socket < 0 || socket > kMaxHandle) return;
  LockGuard g(table_lock);
  Slot& s = IO_Socket_Objects[socket];
  if (s.conn) {
    int32_t c = f_socket_count.load();
    while (c > 0 && !f_socket_count.compare_exchange_weak(c, c - 1)) {
    }
  }
  s.conn = nullptr;
  s.gen = 0;
  on_watch_remove(socket);
}

TYQ_TCP_SVR_Conn* TYQ_TCP_SVR_listener_base::get_socket_svr_conn(int socket) {
  if (socket < 0 || socket > kMaxHandle) return nullptr;
  LockGuard g(table_lock);
  return IO_Socket_Objects[socket].conn;
}

TYQ_TCP_SVR_Conn* TYQ_TCP_SVR_listener_base::ForEachConn(const TConnWalk& func, int64_t tag_int) {
  if (!func) return nullptr;
  LockGuard g(table_lock);
  if (min_socket >= max_socket || min_socket <= 0) min_socket = 1;
  if (max_socket > kMaxHandle) max_socket = kMaxHandle;
  int32_t count = 0;
  for (int32_t i = std::max(min_socket, 0); i <= max_socket; ++i) {
    TYQ_TCP_SVR_Conn* c = IO_Socket_Objects[i].conn;
    if (!c) continue;
    ++count;
    bool stop = false;
    guarded_call("TYQ_TCP_SVR_listener.ForEachConn", [&] { func(c, tag_int, stop); });
    if (stop) return c;
  }
  f_socket_count.store(count);
  return nullptr;
}

int32_t TYQ_TCP_SVR_listener_base::Send_Data(int socket, const void* data, int32_t dlen) {
  if (!data || dlen < 1) return 0;
  const int32_t r = sock_send(socket, data, dlen);
  if (r == 0 || (r < 0 && !sock_would_block(sock_errno()))) {
    LockGuard g(table_lock);
    if (socket >= 0 && socket <= kMaxHandle) {
      if (TYQ_TCP_SVR_Conn* c = IO_Socket_Objects[socket].conn) c->Request_Close();
    }
  }
  return r;
}

void TYQ_TCP_SVR_listener_base::deliver(int socket, uint32_t gen, bool error) {
  if (socket < 0 || socket > kMaxHandle) return;
  LockGuard g(table_lock);
  const Slot& s = IO_Socket_Objects[socket];
  // A report for a registration that has ended (or for an earlier user of the same
  // descriptor) is dropped.
  if (!s.conn || s.gen != gen) return;
  if (error) {
    s.conn->Request_Close();
  } else {
    s.conn->AIO_Event(8, nullptr, 0);
  }
}

// ---------------------------------------------------------------------------------------
// TYQ_TCP_SVR_Select_listener

TYQ_TCP_SVR_Select_listener::TYQ_TCP_SVR_Select_listener() : epfd_(::epoll_create1(EPOLL_CLOEXEC)) {}

TYQ_TCP_SVR_Select_listener::~TYQ_TCP_SVR_Select_listener() {
  // The threads call listen_once of this object: they end before it goes.
  SetListener_count(0);
}

bool TYQ_TCP_SVR_Select_listener::on_watch_add(int socket, uint32_t gen) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  ev.data.u64 = cookie(socket, gen);
  if (::epoll_ctl(epfd_.get(), EPOLL_CTL_ADD, socket, &ev) == 0) return true;
  // Registered before (the slot was taken over): the new generation replaces the old.
  return errno == EEXIST && ::epoll_ctl(epfd_.get(), EPOLL_CTL_MOD, socket, &ev) == 0;
}

bool TYQ_TCP_SVR_Select_listener::on_watch_remove(int socket) {
  return ::epoll_ctl(epfd_.get(), EPOLL_CTL_DEL, socket, nullptr) == 0;
}

bool TYQ_TCP_SVR_Select_listener::listen_once() {
  std::array<epoll_event, kEventsPerWait> evs;
  // No wait here: the thread idles on the epoll descriptor between passes.
  const int n = ::epoll_wait(epfd_.get(), evs.data(), kEventsPerWait, 0);
  if (n <= 0) return false;
  for (int i = 0; i < n; ++i) {
    const uint64_t c = evs[i].data.u64;
    const bool error = (evs[i].events & EPOLLERR) != 0;
    deliver(static_cast<int>(c & 0xFFFFFFFFu), static_cast<uint32_t>(c >> 32), error);
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// TYQ_TCP_SVR_Base

TYQ_TCP_SVR_Base::TYQ_TCP_SVR_Base() : Conn_Poll(std::make_unique<Tbase_Thread_pool>()) {
  Conn_Poll->SetPool_Size(4);
  Conn_Poll->SetTask_per_thread(10);
  Conn_Poll->SetLowDelayMode(false);
  ConnClass = [](int s) { return new TYQ_TCP_SVR_Conn(s); };
}

TYQ_TCP_SVR_Base::~TYQ_TCP_SVR_Base() {
  SetActive(false);
  // Connections call back into the server: the pool (and every connection) goes first,
  // while the events and the watcher still exist.
  Conn_Poll.reset();
  std::lock_guard<std::mutex> g(hub_m_);
  hub_listener_.reset();
}

std::shared_ptr<TYQ_TCP_SVR_listener_base> TYQ_TCP_SVR_Base::hub_listener() {
  std::lock_guard<std::mutex> g(hub_m_);
  return hub_listener_;
}

void TYQ_TCP_SVR_Base::do_onConnect(TYQ_TCP_SVR_Conn* conn) {
  if (Events.onConnect) guarded_call("TYQ_TCP_SVR_Base.onConnect", [&] { Events.onConnect(conn); });
}

void TYQ_TCP_SVR_Base::do_onDisconnect(TYQ_TCP_SVR_Conn* conn) {
  if (Events.onDisconnect) guarded_call("TYQ_TCP_SVR_Base.onDisconnect", [&] { Events.onDisconnect(conn); });
}

void TYQ_TCP_SVR_Base::do_onRead(TYQ_TCP_SVR_Conn* conn) {
  if (Events.onRead) guarded_call("TYQ_TCP_SVR_Base.onRead", [&] { Events.onRead(conn); });
}

void TYQ_TCP_SVR_Base::do_onWrite(TYQ_TCP_SVR_Conn* conn) {
  if (Events.onWrite) guarded_call("TYQ_TCP_SVR_Base.onWrite", [&] { Events.onWrite(conn); });
}

void TYQ_TCP_SVR_Base::on_accept(int socket) {
  if (socket < 0) return;
  sock_set_nonblocking(socket, true);
  // Answers leave in pieces from the buffer; holding back a short last piece until the
  // peer acknowledges the rest would stall each one by the peer's delayed ACK.
  sock_set_option(socket, 21, 1);
  TYQ_TCP_SVR_Conn* c = ConnClass ? ConnClass(socket) : nullptr;
  if (!c) {
    sock_close(socket);
    return;
  }
  c->hub_listener = hub_listener();
  c->passive_mode = passive_mode;
  c->TCP_SVR_Base = this;
  c->svr_epoch = Epoch();
  add_conn(c);
}

void TYQ_TCP_SVR_Base::add_conn(TYQ_TCP_SVR_Conn* c) {
  {
    std::lock_guard<std::mutex> g(conns_m_);
    ++live_conns_;
  }
  c->counted_.store(true);
  Conn_Poll->Add_task(c);
}

void TYQ_TCP_SVR_Base::conn_ended() {
  std::lock_guard<std::mutex> g(conns_m_);
  --live_conns_;
  conns_cv_.notify_all();
}

void TYQ_TCP_SVR_Base::end_all_conns() {
  TYQ_TCP_SVR_Conn* own = tl_pooled_conn;
  const int64_t mine = own && own->TCP_SVR_Base == this && own->counted_.load() ? 1 : 0;
  for (;;) {
    // Queued connections are freed here; one in a worker's step sees the new epoch and
    // turns off when it is stepped again, or is freed here once it is queued.
    Conn_Poll->ClearAll(true);
    std::unique_lock<std::mutex> lk(conns_m_);
    if (live_conns_ <= mine) return;
    conns_cv_.wait_for(lk, std::chrono::milliseconds(10));
  }
}

void TYQ_TCP_SVR_Base::Set_Thread_pool(int32_t size, int32_t conn_per_th) {
  Conn_Poll->SetPool_Size(std::min(size, Tbase_Thread_pool::kMaxWorkers));
  Conn_Poll->SetTask_per_thread(conn_per_th);
}

void TYQ_TCP_SVR_Base::SetLowDelayMode(bool v) {
  FlowDelayMode = v;
  Conn_Poll->SetLowDelayMode(v);
}

TYQ_TCP_SVR_Conn* TYQ_TCP_SVR_Base::ForEachConn(const TYQ_TCP_SVR_listener_base::TConnWalk& func,
                                                int64_t tag_int) {
  auto hub = hub_listener();
  if (!Active() || !hub) return nullptr;
  return hub->ForEachConn(func, tag_int);
}

int32_t TYQ_TCP_SVR_Base::Conn_Count() {
  auto hub = hub_listener();
  return hub ? hub->Socket_count() : 0;
}

TYQ_TCP_SVR_Conn* TYQ_TCP_SVR_Base::Conn_Of_Handle(int64_t handle) {
  auto hub = hub_listener();
  return hub ? hub->get_socket_svr_conn(static_cast<int>(handle & 0xFFFF)) : nullptr;
}

TYQ_TCP_SVR_Conn* TYQ_TCP_SVR_Base::FindConnByTag(std::string_view tag_id) {
  if (tag_id.empty()) return nullptr;
  return ForEachConn([&](TYQ_TCP_SVR_Conn* c, int64_t, bool& stop) { stop = c->tag_id().view() == tag_id; }, 0);
}

void TYQ_TCP_SVR_Base::BroadCastSend(const void* data, int32_t len) {
  ForEachConn([&](TYQ_TCP_SVR_Conn* c, int64_t, bool&) { c->SendData(data, len, false); }, 0);
}

void TYQ_TCP_SVR_Base::Disconnect_Connection(TYQ_TCP_SVR_Conn* conn) {
  if (conn) conn->Request_Close();
}

TYQ_TCP_SVR_Conn* TYQ_TCP_SVR_Base::Replace_conn_class(TYQ_TCP_SVR_Conn* conn,
                                                       const TYQ_TCP_SVR_Conn_Class& cls) {
  if (!conn || !cls) return nullptr;
  const int fd = conn->SocketHandle();
  if (fd < 0) return nullptr;
  TYQ_TCP_SVR_Conn* n = cls(fd);
  if (!n) return nullptr;
  n->Connect_Status.store(conn->Connect_Status.load());
  n->Read_Status.store(conn->Read_Status.load());
  n->peer_gone_.store(conn->peer_gone_.load());
  n->Have_Popup_Connect_event.store(conn->Have_Popup_Connect_event.load());
  n->have_popup_disconnect_event.store(false);
  n->passive_mode = conn->passive_mode;
  n->LoginOK = conn->LoginOK;
  n->TCP_SVR_Base = conn->TCP_SVR_Base;
  n->svr_epoch = conn->svr_epoch;
  n->hub_listener = conn->hub_listener;
  n->time.at_connected.store(conn->time.at_connected.load());
  {
    std::scoped_lock g(conn->addr_m_, n->addr_m_);
    conn->load_addresses();
    n->addr_loaded_ = conn->addr_loaded_;
    n->fLocal_IP = conn->fLocal_IP;
    n->fRemote_IP = conn->fRemote_IP;
    n->fLocal_Port = conn->fLocal_Port;
    n->fRemote_Port = conn->fRemote_Port;
    n->f_tag_id = conn->f_tag_id;
  }
  // Bytes not yet consumed or sent belong to the peer's stream: they move along.
  conn->in_buf_->MoveTo(*n->in_buf_);
  conn->out_buf_->MoveTo(*n->out_buf_);
  if (conn->hub_listener && conn->Have_Popup_Connect_event.load()) conn->hub_listener->Replace_Watch_Socket(fd, n);
  // The old object gives up the socket without closing it and without a second report.
  conn->fSockethandle.store(-1);
  conn->have_popup_disconnect_event.store(true);
  conn->Request_Close();
  add_conn(n);
  return n;
}

bool TYQ_TCP_SVR_Base::Start(std::string_view /*ip*/, const std::vector<int32_t>& bindports) {
  for (int32_t p : bindports) Add_Listen_port(p);
  SetActive(true);
  return Active();
}

void TYQ_TCP_SVR_Base::Restart() {
  if (!Active()) return;
  SetActive(false);
  SetActive(true);
}

}  // namespace qelt

#include "net/sockets/yq_net_aio_class.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "foundation/system/ex_funcs_summary.h"
#include "foundation/system/ex_funcs_time.h"
#include "foundation/system/posix_io.h"
#include "foundation/threads/loop_waker.h"
#include "foundation/threads/threadfunc.h"

namespace qelt {

namespace {

constexpr int kDirectSlot = TYQ_AIO_HUB::kMaxThreads;
thread_local const TYQ_AIO_HUB* tl_hub = nullptr;
thread_local int tl_slot = -1;

}  // namespace

TYQ_AIO_HUB::TYQ_AIO_HUB(int32_t thread_count) { Set_Thread_Count(thread_count); }

TYQ_AIO_HUB::~TYQ_AIO_HUB() {
  Set_Thread_Count(0);
  std::lock_guard g(lock);
  for (auto* r : Client_Base_Pool) delete r;
  Client_Base_Pool.clear();
}

int32_t TYQ_AIO_HUB::Set_Thread_Count(int32_t count) {
  const int keep = std::clamp(count, 0, static_cast<int>(kMaxThreads));
  for (int i = 0; i < kMaxThreads; ++i) {
    if (i < keep && Threads[i] == nullptr) {
      TExThread* th = TExThread::Create();
      th->Name = "aio";
      th->onExec = [this, i](TExThread* w) {
        tl_hub = this;
        tl_slot = i;
        poll_routine(w);
      };
      Threads[i] = th;
      th->start();
    } else if (i >= keep && Threads[i] != nullptr) {
      // Close waits for the pass in progress, which may take the lock: not held here.
      TExThread::CloseAndNil(Threads[i]);
    }
  }
  return kMaxThreads;
}

void TYQ_AIO_HUB::rebuild_locked() {
  list.clear();
  for (size_t fd = 1; fd < Client_Base_Pool.size(); ++fd) {
    const bool ended = fd < ended_.size() && ended_[fd] != 0;
    if (Client_Base_Pool[fd] != nullptr && !ended) list.push_back(static_cast<int>(fd));
  }
}

void TYQ_AIO_HUB::mark_ended(int fd) {
  std::lock_guard g(lock);
  const auto i = static_cast<size_t>(fd);
  if (i >= Client_Base_Pool.size() || Client_Base_Pool[i] == nullptr) return;
  if (ended_.size() <= i) ended_.resize(i + 1, 0);
  ended_[i] = 1;
  rebuild_locked();
}

void TYQ_AIO_HUB::wake_workers_locked() {
  for (const TExThreadRef& th : Threads) {
    if (th) th->Wake();
  }
}

int32_t TYQ_AIO_HUB::Add_Socket_IO_Func(int socket, void* userData, TYQ_AIO_Ret_Func func) {
  if (socket < 1 || socket > 65'535) return 0;
  std::lock_guard g(lock);
  if (Client_Base_Pool.size() <= static_cast<size_t>(socket)) {
    Client_Base_Pool.resize(static_cast<size_t>(socket) + 1, nullptr);
  }
  auto*& r = Client_Base_Pool[static_cast<size_t>(socket)];
  if (r == nullptr) r = new TAIO_Func_Base;
  r->Client_handle = socket;
  r->Hub_handle = AIO_Hub_Handle;
  r->func = func;
  r->userData = userData;
  if (static_cast<size_t>(socket) < ended_.size()) ended_[static_cast<size_t>(socket)] = 0;
  rebuild_locked();
  wake_workers_locked();
  return 0;
}

void TYQ_AIO_HUB::Del_Socket_IO_Func(int socket) {
  {
    std::lock_guard g(lock);
    if (socket < 1 || static_cast<size_t>(socket) >= Client_Base_Pool.size()) return;
    delete Client_Base_Pool[static_cast<size_t>(socket)];
    Client_Base_Pool[static_cast<size_t>(socket)] = nullptr;
    if (static_cast<size_t>(socket) < ended_.size()) ended_[static_cast<size_t>(socket)] = 0;
    rebuild_locked();
    wake_workers_locked();
  }
  // Wait out the passes that may still call the removed callback (not our own).
  const int own = tl_hub == this ? tl_slot : -1;
  std::unique_lock g(pass_m_);
  const uint64_t r = ++removals_;
  pass_cv_.wait(g, [&] {
    for (int s = 0; s <= kDirectSlot; ++s) {
      if (s != own && pass_epoch_[s] != 0 && pass_epoch_[s] <= r) return false;
    }
    return true;
  });
}

int TYQ_AIO_HUB::worker_slot() const { return tl_hub == this ? tl_slot : kDirectSlot; }

bool TYQ_AIO_HUB::wait_pass() {
  const int slot = worker_slot();
  std::vector<pollfd> fds;
  {
    std::lock_guard g(lock);
    fds.reserve(list.size());
    for (int fd : list) fds.push_back(pollfd{fd, POLLIN | POLLRDHUP, 0});
  }
  if (fds.empty()) return false;
  int n = ::poll(fds.data(), fds.size(), kWaitMsec);
  if (n <= 0) return false;
  {
    std::lock_guard g(pass_m_);
    pass_epoch_[slot] = removals_ + 1;
  }
  char buf[kReadBlock];
  for (const pollfd& p : fds) {
    if (p.revents == 0) continue;
    TAIO_Func_Base reg;
    {
      // The registration as it is now: a socket removed meanwhile is skipped.
      std::lock_guard g(lock);
      size_t i = static_cast<size_t>(p.fd);
      if (i >= Client_Base_Pool.size() || Client_Base_Pool[i] == nullptr) continue;
      reg = *Client_Base_Pool[i];
    }
    if (reg.func == nullptr) continue;
    {
      std::lock_guard g(pass_m_);
      size_t i = static_cast<size_t>(p.fd);
      if (busy_.size() <= i) busy_.resize(i + 1, 0);
      if (busy_[i] != 0) continue;
      busy_[i] = 1;
    }
    serve(reg, p.revents, buf);
    {
      std::lock_guard g(pass_m_);
      busy_[static_cast<size_t>(p.fd)] = 0;
    }
  }
  {
    std::lock_guard g(pass_m_);
    pass_epoch_[slot] = 0;
  }
  pass_cv_.notify_all();
  return true;
}

void TYQ_AIO_HUB::serve(const TAIO_Func_Base& reg, short revents, char* buf) {
  const int fd = reg.Client_handle;
  if (revents & POLLNVAL) {
    reg.func(reg.userData, fd, kEventError, nullptr, 0);
    mark_ended(fd);
    return;
  }
  // The peer has gone (a stream's end, or a broken connection): what it sent before is
  // read first, then the end is reported once and the socket is no longer watched.
  const bool gone = (revents & (POLLHUP | POLLRDHUP)) != 0;
  if (revents & POLLERR) {
    // Taking the pending error clears it, so it is reported once; a datagram socket that
    // got an error for one datagram goes on receiving.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    reg.func(reg.userData, fd, kEventError, nullptr, 0);
    if (gone) mark_ended(fd);
    return;
  }
  for (;;) {
    // Never blocks: another worker may have read the socket empty since the wait.
    ssize_t got = retry_eintr([&] { return ::recv(fd, buf, kReadBlock, MSG_DONTWAIT); });
    if (got <= 0) {
      // 0 is the stream's end here (a datagram socket reports no hang-up); an error
      // other than "nothing yet" ends it too.
      if (gone && (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))) {
        reg.func(reg.userData, fd, kEventError, nullptr, 0);
        mark_ended(fd);
      }
      break;
    }
    int32_t rc = reg.func(reg.userData, fd, kEventData, buf, static_cast<int32_t>(got));
    if (rc != 0 || (got < kReadBlock && !gone)) break;
  }
}

void TYQ_AIO_HUB::poll_routine(TExThread* worker) {
  if (use_Iocp_mode || use_Epoll_Mode) return;
  while (!worker->Terminated() && wait_pass()) {
  }
  // Nothing ready: sleep until a registered socket is, or the registrations change.
  std::lock_guard g(lock);
  if (list.empty()) worker->IdleUntil(TExThread::kNoDue);
  for (int fd : list) worker->IdleWatch(fd, POLLIN);
}

TYQ_AIO_HUB& default_aio_hub() {
  static TYQ_AIO_HUB* hub = new TYQ_AIO_HUB;  // lives to process end; its workers are
  return *hub;                                // drained by the thread registry
}

// ---- TYQ_AIO_super_tcp_socket ----

TYQ_AIO_super_tcp_socket::~TYQ_AIO_super_tcp_socket() {
  // Off the hub here, while this class's do_close can still run.
  events = Tevents{};
  SetActive(false);
}

int32_t TYQ_AIO_super_tcp_socket::aio_event(void* userData, int /*SocketHandle*/, int32_t Event,
                                            const void* Data, int32_t DataLen) {
  auto* self = static_cast<TYQ_AIO_super_tcp_socket*>(userData);
  if (Event == TYQ_AIO_HUB::kEventData) {
    const int32_t n = self->in_buf_->Write(Data, DataLen);
    if (n < 0) {
      // Dropping bytes of a stream would corrupt it: end the connection instead.
      self->hub_closed_.store(true);
    } else {
      auto held = self->in_buf_->Hold();
      summary_add(self->ex_recv_speed, n);
    }
  } else if (Event == TYQ_AIO_HUB::kEventError) {
    self->hub_closed_.store(true);
  }
  self->wake_owner();
  return 0;
}

void TYQ_AIO_super_tcp_socket::wake_owner() {
  std::lock_guard g(hub_waker_m_);
  if (hub_waker_) hub_waker_->Wake();
}

void TYQ_AIO_super_tcp_socket::on_connect_result(int32_t code) {
  TYQ_super_tcp_socket::on_connect_result(code);
  AIO_HUB = &default_aio_hub();
  hub_closed_.store(false);
  const int fd = socketHandle();
  if (code == 0 && Active() && fd >= 1) AIO_HUB->Add_Socket_IO_Func(fd, this, &aio_event);
}

void TYQ_AIO_super_tcp_socket::on_socket_read(bool& /*more*/) {
  if (!Active()) return;
  // The hub appends a stream's last bytes before it marks the end: looking at the mark
  // first, the delivery below has them all.
  const bool ended = hub_closed_.load();
  deliver_data();
  if (ended && Active()) set_state(kStateHubDisconnected);
}

void TYQ_AIO_super_tcp_socket::do_close() {
  // Off the hub before the descriptor closes and its number can be reused; the removal
  // waits out a callback in progress.
  const int fd = socketHandle();
  if (AIO_HUB != nullptr && fd >= 1) AIO_HUB->Del_Socket_IO_Func(fd);
  TYQ_super_tcp_socket::do_close();
}

void TYQ_AIO_super_tcp_socket::Idle_Prepare(TIdle_Sink th) {
  if (!Active() || socketHandle() < 0 || Socket_Connect_Status_ != kStateConnected) {
    TYQ_super_tcp_socket::Idle_Prepare(th);
    return;
  }
  th.IdleUntil(timer_Task_->Next_Due_Msec());
  {
    std::lock_guard g(hub_waker_m_);
    hub_waker_ = th.WakeHandle();
  }
  // Looked at after the waker is in place: what the hub brings later wakes the loop.
  if (in_buf_->DataLength() > 0 || hub_closed_.load()) th.IdleUntil(tick_msec());
  if (out_buf_->DataLength() > 0) th.IdleWatch(socketHandle(), POLLOUT);
}

}  // namespace qelt

/*
 * Runs worker threads that poll the registered sockets, read what has arrived and pass it to each
 * socket's callback. Client_Base_Pool holds the registrations by socket number, and list is the
 * compact form from which a pass builds its poll set. lock guards both, while pass_m_ guards the
 * busy marks and pass epochs; a pass holds neither while a callback runs. Removing a socket
 * therefore waits for the passes that might still call its callback.
 */
#include "net/yq_net_aio_class.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>

#include "foundation/threadfunc.h"

namespace qelt {

namespace {

// The slot after the workers' own, for a pass run by a thread that is not a worker of this hub.
constexpr int kDirectSlot = TYQ_AIO_HUB::kMaxThreads;
// Kept together with the slot number so that one hub's worker is not taken for another's.
thread_local const TYQ_AIO_HUB* tl_hub = nullptr;
thread_local int tl_slot = -1;

}  // namespace

TYQ_AIO_HUB::TYQ_AIO_HUB(int32_t thread_count) { Set_Thread_Count(thread_count); }

TYQ_AIO_HUB::~TYQ_AIO_HUB() {
  // The workers must be gone before the registrations they read are deleted.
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
    if (Client_Base_Pool[fd] != nullptr) list.push_back(static_cast<int>(fd));
  }
}

// Sleeping workers watch the set of sockets they saw last; without a wake a new socket would go
// unnoticed.
void TYQ_AIO_HUB::wake_workers_locked() {
  for (auto* th : Threads) {
    if (th != nullptr) th->Wake();
  }
}

int32_t TYQ_AIO_HUB::Add_Socket_IO_Func(int socket, void* userData, TYQ_AIO_Ret_Func func) {
  if (socket < 1 || socket > 65'535) return 0;
  std::lock_guard g(lock);
  if (Client_Base_Pool.size() <= static_cast<size_t>(socket)) {
    Client_Base_Pool.resize(static_cast<size_t>(socket) + 1, nullptr);
  }
  auto*& r = Client_Base_Pool[static_cast<size_t>(socket)];
  // Adding a socket again reuses its entry and replaces the callback and user data.
  if (r == nullptr) r = new TAIO_Func_Base;
  r->Client_handle = socket;
  r->Hub_handle = AIO_Hub_Handle;
  r->func = func;
  r->userData = userData;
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
    rebuild_locked();
    wake_workers_locked();
  }
  // Wait out the passes that may still call the removed callback (not our own).
  const int own = tl_hub == this ? tl_slot : -1;
  std::unique_lock g(pass_m_);
  // Epoch 0 means no pass is running. If removals_ is 4, a running pass holds at most 5; this
  // removal makes it 5 and waits for that pass, while a later one records 6 and is not waited for.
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
    // The list is copied so that the poll below does not hold the lock.
    std::lock_guard g(lock);
    fds.reserve(list.size());
    for (int fd : list) fds.push_back(pollfd{fd, POLLIN, 0});
  }
  if (fds.empty()) return false;
  int n = ::poll(fds.data(), fds.size(), kWaitMsec);
  if (n <= 0) return false;
  {
    std::lock_guard g(pass_m_);
    // Must come before the registrations are read again: a pass that starts too late to be waited
    // for is then sure to see the removal.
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
      // Copied so that the callback can run without the lock even if the entry is deleted
      // meanwhile.
      reg = *Client_Base_Pool[i];
    }
    if (reg.func == nullptr) continue;
    {
      std::lock_guard g(pass_m_);
      size_t i = static_cast<size_t>(p.fd);
      if (busy_.size() <= i) busy_.resize(i + 1, 0);
      // Another thread is already serving this socket; skipping it keeps its data in order and its
      // callback from running twice at once.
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
  // Wakes removals waiting for this pass to end.
  pass_cv_.notify_all();
  return true;
}

void TYQ_AIO_HUB::serve(const TAIO_Func_Base& reg, short revents, char* buf) {
  const int fd = reg.Client_handle;
  if (revents & (POLLERR | POLLNVAL)) {
    reg.func(reg.userData, fd, kEventError, nullptr, 0);
    return;
  }
  for (;;) {
    // Never blocks: another worker may have read the socket empty since the wait.
    ssize_t got = ::recv(fd, buf, kReadBlock, MSG_DONTWAIT);
    if (got <= 0) break;
    int32_t rc = reg.func(reg.userData, fd, kEventData, buf, static_cast<int32_t>(got));
    // A short read means the socket is empty for now, and a nonzero result from the callback stops
    // the reading for this pass. A full block may have more behind it, so the loop reads again.
    if (got < kReadBlock || rc != 0) break;
  }
}

void TYQ_AIO_HUB::poll_routine(TExThread* worker) {
  if (use_Iocp_mode || use_Epoll_Mode) return;
  // Passes repeat while sockets are ready; the worker goes to sleep only after one that found
  // nothing.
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

}  // namespace qelt

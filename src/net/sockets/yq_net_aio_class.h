// The socket event hub: a push-style alternative to polling the socket classes. Sockets
// are registered with a callback; the hub's worker threads wait on all of them at once
// (poll) and call the callback with the data that arrived.
//
// Callbacks run on the worker threads, so a callback that touches its owner's objects
// guards them. A socket's end (its peer closed a stream, the connection broke, the
// descriptor was closed) comes after the data sent before it, as one event 99; the hub
// then stops watching that socket until it is registered again. An error of a datagram
// socket is reported once and the socket stays watched. Once Del_Socket_IO_Func returns
// (called from any other thread), no callback of that socket runs any more, so its owner
// may go away.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/threads/threadfunc.h"
#include "net/sockets/yq_cli_socket.h"

namespace qelt {

class TLoopWaker;

// (userData, SocketHandle, Event, Data, DataLen) -> 0 to go on reading the socket.
using TYQ_AIO_Ret_Func = int32_t (*)(void* userData, int SocketHandle, int32_t Event,
                                     const void* Data, int32_t DataLen);

// One registration.
struct TAIO_Func_Base {
  int Client_handle = -1;
  int Hub_handle = -1;
  TYQ_AIO_Ret_Func func = nullptr;
  void* userData = nullptr;
};

class TYQ_AIO_HUB {
 public:
  static constexpr int32_t kEventData = 2;    // Data, DataLen
  static constexpr int32_t kEventError = 99;  // the socket reported an error; no data
  static constexpr int32_t kReadBlock = 16'384;
  static constexpr int32_t kMaxThreads = 16;
  static constexpr int32_t kWaitMsec = 2;

  // Two workers by default. A subclass that overrides poll_routine starts its workers
  // itself (pass 0 here) and stops them in its own destructor (Set_Thread_Count(0)), so
  // no worker calls into a half-built or half-destroyed object.
  explicit TYQ_AIO_HUB(int32_t thread_count = 2);
  virtual ~TYQ_AIO_HUB();
  TYQ_AIO_HUB(const TYQ_AIO_HUB&) = delete;
  TYQ_AIO_HUB& operator=(const TYQ_AIO_HUB&) = delete;

  // Keeps min(count, 16) workers running and closes the others. Returns 16.
  int32_t Set_Thread_Count(int32_t count);
  // Sockets outside 1..65,535 are ignored. A socket registered again gets the new
  // callback. Returns 0.
  int32_t Add_Socket_IO_Func(int socket, void* userData, TYQ_AIO_Ret_Func func);
  void Del_Socket_IO_Func(int socket);
  bool check_epoll_enabled() const { return false; }

  // One wait of up to 2 ms on every registered socket, then the callbacks: false when
  // nothing was ready.
  bool wait_pass();

  int AIO_Hub_Handle = -1;
  bool use_Iocp_mode = false;
  bool use_Epoll_Mode = false;

 protected:
  // A worker's pass: wait passes while they find something; idle until a socket is ready.
  virtual void poll_routine(TExThread* worker);

 private:
  void rebuild_locked();
  void mark_ended(int fd);
  void wake_workers_locked();
  int worker_slot() const;
  void serve(const TAIO_Func_Base& reg, short revents, char* buf);

  std::recursive_mutex lock;
  std::vector<TAIO_Func_Base*> Client_Base_Pool;  // indexed by socket number
  std::vector<int> list;                          // the registered sockets, in order
  TExThreadRef Threads[kMaxThreads] = {};
  // Lifetime of callbacks: each worker notes the removal count at the start of its pass;
  // a removal waits until no pass that began before it is still running.
  std::mutex pass_m_;
  std::condition_variable pass_cv_;
  uint64_t removals_ = 0;
  uint64_t pass_epoch_[kMaxThreads + 1] = {};  // 0: idle; slot 16 for direct callers
  // Sockets a worker is reading now: one worker at a time per socket, so its callbacks
  // never overlap and its data arrives in order.
  std::vector<char> busy_;
  // Registered sockets whose end was reported: not watched until registered again.
  std::vector<char> ended_;  // under lock
};

// The process's hub, made on first use.
TYQ_AIO_HUB& default_aio_hub();

// The buffered TCP client driven by the default hub instead of its own read step: once
// connected, the hub's workers append what arrives to in_buf; check_execute hands it to
// the data event on the owner's thread and reports the peer's close or a broken
// connection as a disconnect (code 0) at the step after. Writing is the buffered
// client's own. Plain TCP only: the hub hands over the socket's bytes as they come, with
// no TLS session between.
class TYQ_AIO_super_tcp_socket : public TYQ_super_tcp_socket {
 public:
  TYQ_AIO_super_tcp_socket() = default;
  ~TYQ_AIO_super_tcp_socket() override;

  // While connected, the owner's idle wait ends when the hub has brought data or the end
  // (not when the socket becomes readable, which the hub handles).
  void Idle_Prepare(TIdle_Sink th) override;

  // The hub the socket is registered with: the default hub after the first connect result.
  TYQ_AIO_HUB* AIO_HUB = nullptr;

 protected:
  void on_connect_result(int32_t code) override;
  void on_socket_read(bool& more) override;
  void do_close() override;

 private:
  static int32_t aio_event(void* userData, int SocketHandle, int32_t Event, const void* Data,
                           int32_t DataLen);
  void wake_owner();

  // Set by the hub when the receive side has ended (the peer closed, an error, or in_buf
  // refused data); cleared at every connect result.
  std::atomic<bool> hub_closed_{false};
  std::mutex hub_waker_m_;
  std::shared_ptr<TLoopWaker> hub_waker_;  // the owner loop's, from its last Idle_Prepare
};

}  // namespace qelt

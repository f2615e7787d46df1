// The socket event hub: a push-style alternative to polling the socket classes. Sockets
// are registered with a callback; the hub's worker threads wait on all of them at once
// (poll) and call the callback with the data that arrived.
//
// Callbacks run on the worker threads, so a callback that touches its owner's objects
// guards them. Once Del_Socket_IO_Func returns (called from any other thread), no callback
// of that socket runs any more, so its owner may go away.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace qelt {

class TExThread;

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
  void wake_workers_locked();
  int worker_slot() const;
  void serve(const TAIO_Func_Base& reg, short revents, char* buf);

  std::recursive_mutex lock;
  std::vector<TAIO_Func_Base*> Client_Base_Pool;  // indexed by socket number
  std::vector<int> list;                          // the registered sockets, in order
  TExThread* Threads[kMaxThreads] = {};
  // Lifetime of callbacks: each worker notes the removal count at the start of its pass;
  // a removal waits until no pass that began before it is still running.
  std::mutex pass_m_;
  std::condition_variable pass_cv_;
  uint64_t removals_ = 0;
  uint64_t pass_epoch_[kMaxThreads + 1] = {};  // 0: idle; slot 16 for direct callers
  // Sockets a worker is reading now: one worker at a time per socket, so its callbacks
  // never overlap and its data arrives in order.
  std::vector<char> busy_;
};

// The process's hub, made on first use.
TYQ_AIO_HUB& default_aio_hub();

}  // namespace qelt

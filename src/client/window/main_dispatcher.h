// The one way from any thread onto the main thread, where every window-system call runs.
//
// Calls posted from any thread run on the main thread in the order they were posted (one
// FIFO for the process). A synchronous call waits for its turn and for its end; made on the
// main thread it runs at once. While a modal run (a dialog's own event loop) holds the
// dispatcher, queued calls wait for it to end: a call may not change a window under a
// dialog that is still deciding about it. A call posted with an alive token is dropped
// when the token's owner (a window) is gone by the time its turn comes.
//
// The platform supplies the waker: it is called (from any thread, at most once until the
// next run_pending begins) when run_pending should be called on the main thread. The GTK
// layer turns it into an idle source of the main loop; tests pump it themselves.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace qelt {

// Voids the calls queued for its owner once the owner goes. The owner keeps the
// TAliveOwner; calls carry TAliveToken copies. Destroy or revoke the owner on the main
// thread, where the calls are run and the token is checked.
class TAliveToken {
 public:
  TAliveToken() = default;
  bool alive() const noexcept { return !flag_.expired(); }

 private:
  friend class TAliveOwner;
  explicit TAliveToken(std::weak_ptr<const int> flag) : flag_(std::move(flag)) {}
  std::weak_ptr<const int> flag_;
};

class TAliveOwner {
 public:
  TAliveOwner() : flag_(std::make_shared<const int>(0)) {}
  TAliveOwner(const TAliveOwner&) = delete;
  TAliveOwner& operator=(const TAliveOwner&) = delete;
  TAliveToken token() const { return TAliveToken(flag_); }
  void revoke() noexcept { flag_.reset(); }

 private:
  std::shared_ptr<const int> flag_;
};

class TMainDispatcher {
 public:
  using Call = std::function<void()>;
  using Waker = std::function<void()>;

  // The thread that constructs it is the main thread.
  explicit TMainDispatcher(Waker waker);
  // Drops what is still queued and releases synchronous callers (their calls report false).
  ~TMainDispatcher();
  TMainDispatcher(const TMainDispatcher&) = delete;
  TMainDispatcher& operator=(const TMainDispatcher&) = delete;

  bool is_main_thread() const noexcept { return std::this_thread::get_id() == main_id_; }

  // Queues the call; any thread. False (the call dropped) once shut down.
  bool post(Call call);
  bool post(const TAliveToken& token, Call call);
  // Runs the call on the main thread and returns when it has run: true when it ran to its
  // end, false when it threw (the error is noted, not passed on), was voided by its token,
  // or the dispatcher shut down first. On the main thread it runs at once, hold or not.
  bool sync_call(const Call& call);
  bool sync_call(const TAliveToken& token, const Call& call);

  // Main thread: runs the calls queued when it began, in order, unless a hold is on; the
  // number run (voided ones not counted).
  size_t run_pending();
  size_t pending() const;
  bool held() const noexcept { return hold_depth_.load() > 0; }

  // Drops the queue and refuses new calls; synchronous callers return false.
  void shutdown();

  // Main thread: queued calls wait while one exists. Made around a dialog's event loop.
  class TModalHold {
   public:
    explicit TModalHold(TMainDispatcher& d);
    ~TModalHold();
    TModalHold(const TModalHold&) = delete;
    TModalHold& operator=(const TModalHold&) = delete;

   private:
    TMainDispatcher& d_;
  };

 private:
  struct Item {
    Call call;
    bool has_token = false;
    TAliveToken token;
  };
  bool enqueue(Item item);
  void release_hold();

  const std::thread::id main_id_;
  const Waker waker_;
  mutable std::mutex m_;
  std::deque<Item> queue_;
  bool shut_ = false;
  std::atomic<bool> wake_asked_{false};
  std::atomic<int32_t> hold_depth_{0};
};

// The process's main-thread dispatcher, set by whoever runs the main loop (null before).
TMainDispatcher* main_dispatcher() noexcept;
void set_main_dispatcher(TMainDispatcher* d) noexcept;

// Stops the process with a message when called off the main thread (of the process's
// dispatcher; any thread passes while none is set). Every window-system class calls it.
void require_main_thread(const char* where) noexcept;

}  // namespace qelt

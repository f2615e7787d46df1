// The parking worker thread of the server frameworks and client pools, and a per-thread
// object registry.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/containers/tobject.h"
#include "foundation/threads/live_thread_registry.h"
#include "foundation/threads/rlock.h"
#include "foundation/threads/yq_thread_common_class_park.h"

namespace qelt {

class TYQ_New_Thread;
// An owner's hold on a worker (see TLiveThreadRef).
using TYQ_New_ThreadRef = TLiveThreadRef<TYQ_New_Thread>;

// Runs one task; the worker is the sender.
using TYQ_Thread_Exec_func = std::function<void(TYQ_New_Thread* Sender, void*& task)>;
// Single-task mode: the owner's next task, or null when there is none.
using TYQ_Get_New_Task_func = std::function<void*()>;

// A worker thread that pulls its next task from its owner, runs it, and parks as soon as
// there is nothing to do; the owner wakes it with Start when work arrives. Created
// parked; it frees itself once its loop ends after CloseAndNil, so the owner keeps a
// TYQ_New_ThreadRef (the pointer and the worker's serial) and never deletes it. Closing
// through a handle whose worker has ended does nothing, even when a newer worker has
// been given the same address.
//
// Set the callbacks, idx and the modes before the first Start. Parking uses a permit: a
// Start that reaches the worker before it parks is kept, never lost. A worker made while
// the shutdown drains its workers is closed by it only once its maker has started or
// closed it, never while the maker still sets it up.
class TYQ_New_Thread {
 public:
  static constexpr int32_t kSlots = 8;

  static TYQ_New_Thread* Create();
  // Create, set onExec and Start in one step, for a worker that needs no other setup.
  static TYQ_New_Thread* CreateAndStart(TYQ_Thread_Exec_func Exec_func);
  // Clears the callbacks, stops the loop and empties the handle. From another thread it
  // waits for the step in progress, so the owner's data that onExec uses may go right
  // after; from inside the worker it returns at once.
  static void CloseAndNil(TYQ_New_ThreadRef& TH) noexcept;

  // Given when the worker is made, never reused in the process.
  uint64_t serial() const noexcept { return serial_; }

  // Wakes the worker (no effect on a running one).
  TYQ_New_Thread* Start();
  // Parks the calling worker until the next Start; called by the worker itself.
  TYQ_New_Thread* pause();
  // For an owner whose onGetNewTask waits for work itself (a readiness wait) instead of
  // returning null: the calling worker found nothing and sleeps there, which is a parking
  // in all but name, so its count of steps starts again and the pace pause stays for a
  // worker that keeps finding work. Does nothing on a thread that is no worker.
  static void rest_current() noexcept;
  // Parked, and parked for longer than RecyleMsec.
  bool isAvaliable();
  // Parked or about to park. A worker that is not will ask onGetNewTask again before it
  // parks, so an owner that queued work and sees any worker not parked need not Start one.
  bool isParked() const noexcept { return suspended_.load(); }

  bool AddTask(void* task);
  bool RemoveTask(void* task);
  bool RemoveTaskThenPause(void* task);
  bool isNonTaskNow();

  int32_t RecyleMsec() const noexcept { return FRecyleMsec.load(); }
  // Clamped to 0..100.
  void SetRecyleMsec(int32_t v) noexcept;
  bool singleTaskMode() const noexcept { return FsingleTaskMode.load(); }
  void SetsingleTaskMode(bool v) noexcept { FsingleTaskMode.store(v); }
  int32_t idx() const noexcept { return f_idx.load(); }
  void Setidx(int32_t v) noexcept { f_idx.store(v); }
  bool auto_pause() const noexcept { return f_auto_pause.load(); }
  void Setauto_pause(bool v) noexcept { f_auto_pause.store(v); }
  // Steps that found work since the worker last parked.
  int32_t exec_count() const noexcept { return f_exec_count.load(); }
  // The execution under way (or just done) is followed by the 1 ms pause a busy worker
  // takes once every kPaceEvery executions: whatever it would take next waits that long.
  static constexpr int32_t kPaceEvery = 25;
  static constexpr int32_t kPaceAt = 10;
  bool pace_pause_due() const noexcept { return f_exec_count.load() % kPaceEvery == kPaceAt; }
  int64_t at_last_pause() const noexcept { return f_at_last_pause.load(); }
  int64_t at_last_start() const noexcept { return f_at_last_start.load(); }
  bool Terminated() const noexcept { return terminated_.load(); }

  void SetonExec(TYQ_Thread_Exec_func f);
  void SetonGetNewTask(TYQ_Get_New_Task_func f);

  // Live workers in the process (created and not yet freed).
  static int32_t live_count() noexcept;

  TYQ_New_Thread(const TYQ_New_Thread&) = delete;
  TYQ_New_Thread& operator=(const TYQ_New_Thread&) = delete;

 private:
  friend class TLiveThreadRegistry<TYQ_New_Thread>;
  TYQ_New_Thread();
  ~TYQ_New_Thread();

  void body() noexcept;
  void step();
  void close_acquired() noexcept;
  void launch_locked();  // m_ held

  uint64_t serial_ = 0;
  // Guards the slots, the round-robin position and the callbacks.
  RecursiveLock lock;
  void* task_list[kSlots] = {};
  int32_t f_last_got_idx = 0;
  TYQ_Thread_Exec_func onExec;
  TYQ_Get_New_Task_func onGetNewTask;
  // Raised under lock whenever a callback changes; the worker copies them only then.
  std::atomic<uint32_t> cb_gen_{1};
  uint32_t seen_gen_ = 0;  // worker only, like the two copies below
  TYQ_Thread_Exec_func exec_copy_;
  TYQ_Get_New_Task_func get_new_copy_;

  std::atomic<int32_t> FRecyleMsec{4};
  std::atomic<int64_t> f_at_last_pause{0};
  std::atomic<int64_t> f_at_last_start{0};
  std::atomic<bool> FsingleTaskMode{true};
  std::atomic<int32_t> f_idx{0};
  std::atomic<int32_t> f_exec_count{0};
  std::atomic<bool> f_auto_pause{true};

  detail::ParkPermit permit_;
  std::atomic<bool> suspended_{true};
  std::atomic<bool> terminated_{false};

  // A step and a closer from another thread meet on one word: the worker sets kBusy
  // before each step and finds kStop there when a closer came first; a closer sets kStop
  // and, seeing kBusy, counts itself in (kCloser each) and waits for the step to end.
  // The worker takes m_ only to wake such a closer.
  static constexpr uint32_t kBusy = 1;
  static constexpr uint32_t kStop = 2;
  static constexpr uint32_t kCloser = 4;
  std::atomic<uint32_t> run_{0};
  std::mutex m_;  // the launch and the closers' wait
  std::condition_variable cv_;
  std::atomic<bool> launched_{false};
  int closers_ = 0;  // under m_: Close calls still inside this object (the registry's)
  std::thread::id loop_id_;
};

}  // namespace qelt

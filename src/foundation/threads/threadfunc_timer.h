// Timer-task lists: the periodic tasks, one-shot delayed calls and debounced calls of one
// owner. A list has no thread of its own: the owner calls Execute from its loop, or, in
// tiny-thread mode, the tiny-thread pool calls it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "foundation/bytes/byte_string.h"
#include "foundation/containers/tobject.h"
#include "foundation/threads/rlock.h"
#include "foundation/threads/threadfunc.h"

namespace qelt {

// Periodic task: the callee may set ClearIt to end it.
using TTime_Func = std::function<void(int64_t tag, int64_t Exec_Count, bool& ClearIt)>;
// One-shot call with a tag: the callee sets RunOneMore to be called again one interval later.
using TTime_Delay_Func = std::function<void(int64_t tag, bool& RunOneMore)>;
using TTime_Delay_Func_ref = std::function<void(bool& RunOneMore)>;
// Debounced call, reference form and plain-function form.
using TTime_dejet_func_ref = std::function<void(const ByteString& jet_id, const ByteString& params)>;
using TTime_dejet_func = void (*)(void* sender, const ByteString& jet_id, const ByteString& params);
using TTime_Proc = std::function<void()>;
using TTime_Notify = std::function<void(TObject* Sender)>;
// Whether a periodic task's run with this count, due at this tick_msec time, would do
// nothing (for owners that sleep through such runs).
using TTime_Empty_Run = std::function<bool(int64_t count, int64_t at_msec)>;

struct TTime_Dejet {
  int32_t state = 0;  // 0: not a debounce task; 1 armed; 2 calling; 3 called; 4 idle, removed
  TTime_dejet_func func_jet = nullptr;
  void* sender = nullptr;
  int64_t at_last_set = 0;
  ByteString jet_id;
  ByteString params;
};

// One task; its serial is the task's handle.
struct TTime_Task_Rec {
  int64_t timeout_msec = 0;
  int64_t at_last_run = 0;
  TTime_Func func;
  TTime_Delay_Func delay_func;
  TTime_Delay_Func_ref delay_func_ref;
  TTime_dejet_func_ref dejet_func_ref;
  TTime_Dejet dejet;
  TTime_Proc proc_func;
  TTime_Notify notify_func;
  int64_t tag = 0;  // the caller's tag, or the sender object of notify_func
  int64_t exec_count = 0;
  bool is_due = false;
  bool enabled = true;
  // Unique in the process and never reused, unlike the record's address: a stale handle
  // finds nothing rather than a later task.
  uint64_t serial = 0;
};

class ITimer_Task {
 public:
  virtual ~ITimer_Task() = default;
  // The adding operations add nothing once the list is no longer active (handle 0).
  virtual int64_t Add_Task(int64_t Timeout_MSec, int64_t tag, TTime_Func func) = 0;
  // Disables the task; it is removed, without a call, when it next comes due.
  virtual void Remove_Task(int64_t task_handle) = 0;
  virtual void Execute() = 0;
  virtual void Clear() = 0;
  virtual int64_t Delay_Run(int64_t Timeout_MSec, int64_t tag, TTime_Delay_Func func) = 0;
  virtual int64_t Delay_Run2(int32_t timeout_msec, TTime_Delay_Func_ref func) = 0;
  virtual void dejet_define(const ByteString& jet_id, TTime_dejet_func_ref func, int32_t delay_run_msec) = 0;
  virtual void Delay_Run(int64_t Timeout_MSec, TTime_Proc func) = 0;
  virtual void Delay_Run(int64_t Timeout_MSec, TObject* obj, TTime_Notify func) = 0;
  virtual void dejet_define(void* sender, const ByteString& jet_id, TTime_dejet_func func,
                            int32_t delay_run_msec) = 0;
  virtual void dejet_update(const ByteString& jet_id, const ByteString& params) = 0;
  // For a loop that idles between passes: the tick_msec time at which Execute next has
  // something to do (never before the end of its 10 ms gate), or TExThread::kNoDue when
  // the list holds no task.
  virtual int64_t Next_Due_Msec() = 0;
  // The loop that runs the list, woken whenever a task is added so that its idle wait
  // ends early enough. A list in tiny-thread mode wakes the pool by itself.
  virtual void Set_Wake_Handle(std::shared_ptr<TLoopWaker> waker) = 0;
  // A task's run count and the tick_msec time of its last run (of its adding before the
  // first); false when the list holds no such task.
  virtual bool Task_Runs(int64_t handle, int64_t& exec_count, int64_t& at_last_run) = 0;
  // For an owner that sleeps through the runs of a periodic task that do nothing (empty
  // says which, by the count the run would get and the time it comes due: work that
  // waits for an age is judged at that time, as a punctual loop would judge it).
  // Count_Empty_Runs counts the due ones as run, each at its due time, up to the first
  // that does something, and returns how many; a run that came due before `since` (the
  // owner was off) is left to Execute, which runs one, as after any pause.
  // Next_Due_Msec_Skipping is Next_Due_Msec with that task due at its next run that does
  // something; the plain Next_Due_Msec when the task is not there, the clock went back or
  // its next run came due before since. empty is called outside the list's lock.
  virtual int32_t Count_Empty_Runs(int64_t handle, int64_t since, const TTime_Empty_Run& empty) = 0;
  virtual int64_t Next_Due_Msec_Skipping(int64_t handle, int64_t since, const TTime_Empty_Run& empty) = 0;
};

// The timer-task list. Any thread may add, remove, re-arm or count tasks; one thread calls
// Execute, and the callbacks run there outside the list's lock, so they may use the list,
// clear it or even free it: the pass keeps the list's state alive until it ends.
// Destroying a list in tiny-thread mode waits for a pool pass inside it to end (unless it
// happens inside that pass), so the owner may free what its callbacks use right after.
class TEX_Timer_Task : public ITimer_Task {
 public:
  explicit TEX_Timer_Task(bool tiny_thread_mode = false);
  ~TEX_Timer_Task() override;
  TEX_Timer_Task(const TEX_Timer_Task&) = delete;
  TEX_Timer_Task& operator=(const TEX_Timer_Task&) = delete;

  int64_t Add_Task(int64_t Timeout_MSec, int64_t tag, TTime_Func func) override;
  void Remove_Task(int64_t task_handle) override;
  // One pass: at most one per 10 ms, at most 300 ms of callbacks.
  void Execute() override;
  void Clear() override;
  int64_t Delay_Run(int64_t Timeout_MSec, int64_t tag, TTime_Delay_Func func) override;
  int64_t Delay_Run2(int32_t timeout_msec, TTime_Delay_Func_ref func) override;
  void dejet_define(const ByteString& jet_id, TTime_dejet_func_ref func, int32_t delay_run_msec) override;
  void Delay_Run(int64_t Timeout_MSec, TTime_Proc func) override;
  void Delay_Run(int64_t Timeout_MSec, TObject* obj, TTime_Notify func) override;
  void dejet_define(void* sender, const ByteString& jet_id, TTime_dejet_func func,
                    int32_t delay_run_msec) override;
  void dejet_update(const ByteString& jet_id, const ByteString& params) override;
  int64_t Next_Due_Msec() override;
  void Set_Wake_Handle(std::shared_ptr<TLoopWaker> waker) override;

  bool Task_Exists(int64_t TimerID);
  // Disabled tasks count until they are removed.
  int32_t Task_Count();
  bool Task_Runs(int64_t handle, int64_t& exec_count, int64_t& at_last_run) override;
  // Counts one run of a periodic task without calling it, as if it had run on time: for an
  // owner that knows this run would do nothing and sleeps through it. Only an enabled task
  // whose count is still exec_count and whose run is due (a whole interval since the last
  // one, the clock not gone back) is counted; its last run moves on by one interval, so
  // the runs after it keep their times. Whether it was counted.
  bool Count_Run(int64_t handle, int64_t exec_count);
  // The count a task's next run gets after exec_count.
  static int64_t Next_Run_Count(int64_t exec_count) noexcept;
  // Count_Empty_Runs counts through Count_Run, and skips at most kMaxSkippedRuns
  // intervals.
  static constexpr int32_t kMaxSkippedRuns = 3600;
  int32_t Count_Empty_Runs(int64_t handle, int64_t since, const TTime_Empty_Run& empty) override;
  int64_t Next_Due_Msec_Skipping(int64_t handle, int64_t since, const TTime_Empty_Run& empty) override;

 protected:
  // Called under Lock right after a task has been added.
  virtual void do_task_added() {}

  // What a pass works on, in a block of its own that the pass holds, so a callback that
  // frees the list object does not free it under the pass.
  struct TState {
    std::vector<std::unique_ptr<TTime_Task_Rec>> time_Func_List;
    RecursiveLock Lock;  // guards the list and the task records
    std::atomic<bool> Active{false};
    std::atomic<int64_t> at_last_exec{0};
    // time_Func_List's size, stored under Lock after each change: a pass or a due-time
    // question about an empty list (a client's, between its reconnects) reads neither the
    // clock nor the lock.
    std::atomic<size_t> tasks{0};
    void count_tasks_locked() { tasks.store(time_Func_List.size(), std::memory_order_release); }
    std::shared_ptr<TLoopWaker> waker;  // under Lock

    TTime_Task_Rec* find_dejet_locked(const ByteString& jet_id);
    // The live record of a task looked at in a pass, or null when it has been freed.
    TTime_Task_Rec* find_live_locked(uint64_t serial, size_t hint);
  };

  const std::shared_ptr<TState> st_ = std::make_shared<TState>();
  std::shared_ptr<ITinyThread> TinyTh;

 private:
  std::unique_ptr<TTime_Task_Rec> new_rec(int64_t timeout_msec);
  // A task's count, last run and interval; whether it is a periodic task that may be
  // counted (enabled, not a one-shot or debounced call, a positive interval).
  bool periodic_state(int64_t handle, int64_t& exec_count, int64_t& at_last_run, int64_t& timeout);
  void dejet_arm(const ByteString& jet_id, int32_t delay_run_msec, bool ref_form,
                 TTime_dejet_func_ref func_ref, TTime_dejet_func func, void* sender);
  int64_t append(std::unique_ptr<TTime_Task_Rec> rec);
  static void run_pass(TState& s);
  // With the task of serial skip due at skip_at instead of by its interval (0: none).
  static int64_t next_due(TState& s, uint64_t skip = 0, int64_t skip_at = 0);
};

// A new list; in tiny-thread mode the tiny-thread pool runs it.
std::shared_ptr<ITimer_Task> new_timer_task(bool tiny_thread_mode = false);

}  // namespace qelt

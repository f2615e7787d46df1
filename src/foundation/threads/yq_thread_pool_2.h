// The cooperative task pool: many long-lived tasks share a few loop threads. A worker
// takes the task at the head of the run queue, runs one short step of it and puts it
// back at the tail; a task leaves the pool when it switches itself off.
#pragma once

#include <poll.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <typeinfo>
#include <vector>

#include "foundation/bytes/byte_string.h"
#include "foundation/containers/ext_list_2.h"
#include "foundation/containers/tobject.h"
#include "foundation/threads/rlock.h"
#include "foundation/threads/threadfunc.h"
#include "foundation/threads/yq_thread_common_class_park.h"

namespace qelt {

class Tbase_Thread_pool;

using TDelay_Run_Func = std::function<void(int64_t p1, const ByteString& p2)>;

// One delayed call that the base Task_Exec makes once its time has come.
struct TDelay_Run_Rec {
  int64_t p1 = 0;
  ByteString p2;
  int64_t at_run = 0;  // Unix ms
  bool Active = false;
  TDelay_Run_Func func;
};

// A task of the pool. Once added, the pool owns it: it frees it (Destroy) or recycles it
// when the task has switched itself off. Free a task with Destroy, never with delete,
// so that Task_Done of the subclass runs.
class TTaskBase : public TObject {
 public:
  TTaskBase() = default;
  ~TTaskBase() override = default;
  TTaskBase(const TTaskBase&) = delete;
  TTaskBase& operator=(const TTaskBase&) = delete;

  // Switches the task off (so Task_Done runs for an active task), calls on_Destroy,
  // then frees it. Never raises.
  void Destroy() noexcept;

  // An unchanged value does nothing; otherwise Task_Init (on) or Task_Done (off) runs.
  // May be called from any thread; the pool reads Active after each step.
  virtual void SetActive(bool v);
  bool Active() const noexcept { return FActive.load(std::memory_order_acquire); }
  virtual void Task_Init() {}
  virtual void Task_Done() {}
  // One short step. The base makes the delayed call of Delay_Run_Rec when it is due.
  virtual void Task_Exec();
  // Called from Task_Exec: this step did real work (moved bytes, ended something). A
  // worker's pass takes two tasks and then pauses; steps that did work do not count
  // toward the two, so a pool with much to do is not held to the pace meant for tasks
  // that only look.
  void NoteWork() noexcept { step_worked_ = true; }

  // ---- Idle waits: a task with nothing to do leaves the run queue ----
  // Called from Task_Exec: after this step the task waits off the run queue until due_tick
  // (tick_msec; TExThread::kNoDue for none), a Wake, or readiness of a descriptor named
  // with Idle_Watch in the same step, and is then queued again. Several calls keep the
  // earliest time. A step that noted work, or that a Wake came during, is queued again at
  // once whatever it asked; a step that asks for neither keeps the pool's pace, as ever.
  void Idle_Until(int64_t due_tick) noexcept {
    idle_asked_ = true;
    if (due_tick < idle_due_) idle_due_ = due_tick;
  }
  void Idle_Watch(int fd, short events);
  // Any thread, after posting the work: a task waiting idle is queued again, and a step
  // under way does not wait after it. Cheap while the task is not waiting. The caller
  // makes sure the task is still alive (the pool frees it once it has switched off).
  void Wake() noexcept;
  // Whether the task waits off the run queue (for owners and tests).
  bool Idle_Waiting() const noexcept { return asleep_.load(std::memory_order_acquire); }

  bool AutoRemove() const noexcept { return FAutoRemove; }
  void SetAutoRemove(bool v) noexcept { FAutoRemove = v; }
  int32_t IndexId() const noexcept { return findexid.load(std::memory_order_relaxed); }
  bool Async_Init_Mode() const noexcept { return FAsync_Init_Mode; }
  // Set before the task is added: with it (the default) Task_Init runs on a worker.
  void SetAsync_Init_Mode(bool v) noexcept { FAsync_Init_Mode = v; }

  std::function<void(TTaskBase* Sender)> on_Destroy;
  // Filled by the owner before adding the task, or by the task's own steps.
  TDelay_Run_Rec Delay_Run_Rec;

 private:
  friend class Tbase_Thread_pool;
  friend class TQueue_Task_Pool;

  bool FAutoRemove = false;
  std::atomic<int32_t> findexid{0};
  std::atomic<bool> ReadyTo_Delay_Active{false};
  bool FAsync_Init_Mode = true;
  std::atomic<TExThread*> Running_Thread{nullptr};
  std::atomic<bool> FActive{false};
  bool step_worked_ = false;  // the running worker's only
  // What the step asked to wait on: the running worker's while it steps; the pool's, under
  // its sleepers' lock, while the task waits.
  bool idle_asked_ = false;
  int64_t idle_due_ = INT64_MAX;
  std::vector<pollfd> idle_fds_;
  // A Wake came since the task was last taken for a step. Stored before asleep_ is read by
  // a waker, and read after asleep_ is stored by the worker that puts the task to wait:
  // one of the two sees the other, so no wake is lost.
  std::atomic<bool> woken_{false};
  std::atomic<bool> asleep_{false};  // set under the pool's sleepers' lock
  std::atomic<Tbase_Thread_pool*> pool_{nullptr};
  size_t sleep_slot_ = 0;  // its place among the pool's sleepers, under their lock
};

// Runs tasks by cooperative round robin on up to 128 loop threads. Workers 0 and 1, when
// idle, wait for a wake or their next upkeep step; the others park and are woken by Add_task.
// Tasks that wait idle (TTaskBase::Idle_Until) are held aside; worker 0 looks after them:
// it queues each again when its time comes or a descriptor it named is ready, and its own
// idle wait ends at the earliest of those.
//
// Workers call the virtual Thread_Exec and on_Idle, so a subclass that overrides either
// stops the workers in its own destructor (SetPool_Size(0)), as TQueue_Task_Pool does.
class Tbase_Thread_pool {
  friend class TTaskBase;  // a task's Wake

 public:
  static constexpr int32_t kMaxWorkers = 128;
  // The idle count that orders a worker to park at its next empty step.
  static constexpr int64_t kParkOrder = -999;
  // Steps one pass may take in all, those that did work included.
  static constexpr int32_t kMostStepsPerPass = 64;
  // The idle count at which a worker's long idle ends: from worker 2 on it parks, the
  // others start their count anew. The first upkeep step (every 50 passes, at 30) past 1200.
  static constexpr int64_t kLongIdleCount = 1230;

  Tbase_Thread_pool();
  // Stops every worker and waits for the step each is in, then frees the tasks still
  // queued or kept for recycling.
  virtual ~Tbase_Thread_pool();
  Tbase_Thread_pool(const Tbase_Thread_pool&) = delete;
  Tbase_Thread_pool& operator=(const Tbase_Thread_pool&) = delete;

  int32_t Pool_Size() const noexcept { return FPool_Size.load(); }
  // Capped at 128. Workers at or above the new size are closed (after their step);
  // new ones are made below it, workers 0 to 2 started at once. The worker a new pool
  // holds starts at the first call of this or Add_task.
  virtual void SetPool_Size(int32_t count);
  // Queues a task (the pool owns it from now on) and wakes as many workers as the queue
  // length calls for. inSingleThread is not used.
  virtual void Add_task(TTaskBase* task, bool inSingleThread = false);
  // Empties the run queue and frees every queued task, and every task waiting idle,
  // whatever Freeit says.
  void ClearAll(bool Freeit);
  // The tasks queued and those waiting idle.
  int64_t Task_count() const noexcept { return Task_list.count() + sleeper_count_.load(); }
  int64_t Idle_Task_count() const noexcept { return sleeper_count_.load(); }
  // A recycled task of exactly class T when one is kept, otherwise a new T.
  template <class T>
  T* Create_New_Task() {
    if (TTaskBase* t = take_recycled(typeid(T))) return static_cast<T*>(t);
    return new T();
  }
  // Visits the queued tasks from the head, then those waiting idle, until func sets found;
  // returns that task.
  TTaskBase* ForEach(const std::function<void(TTaskBase* task, int64_t tag_int, bool& found)>& func,
                     int64_t tag_int);

  int32_t Task_per_thread() const noexcept { return FTask_per_thread; }
  void SetTask_per_thread(int32_t) noexcept {}
  bool FixedPoolSize() const noexcept { return FFixedPoolSize; }
  void SetFixedPoolSize(bool) noexcept {}
  bool is_Recyle_Task() const noexcept { return fRecyle_Task.load(); }
  void Setis_Recyle_Task(bool v) noexcept { fRecyle_Task.store(v); }
  bool LowDelayMode() const noexcept { return FLowDelayMode.load(); }
  void SetLowDelayMode(bool v) noexcept { FLowDelayMode.store(v); }

  // For owners and tests: the state of worker slot i.
  enum class WorkerState { none, suspended, running };
  WorkerState worker_state(int32_t i);
  int64_t worker_idle_count(int32_t i);
  int32_t Recycle_count() const noexcept { return Recycle_Task_list.count(); }

 protected:
  // One pass of a worker (its loop thread is the sender).
  virtual void Thread_Exec(TExThread* Sender);
  // Worker 0 calls it every 50 idle passes. The base's own does nothing; once it has run,
  // the pool knows no subclass hooks it, and idle workers sleep through those steps.
  virtual void on_Idle(Tbase_Thread_pool* Sender);

  // A worker: its loop thread, its idle count and the permit it parks on.
  struct Worker {
    int32_t idx = 0;
    TExThreadRef th;             // under workers_m_
    bool started = false;        // under workers_m_
    std::atomic<int64_t> p1{0};  // idle count; kParkOrder orders a park
    std::atomic<bool> stop{false};
    detail::ParkPermit permit;
    // Bumped by Add_task before it resets p1, so that a reset is seen even when it wrote
    // the value p1 already held.
    std::atomic<uint64_t> resets{0};
    bool last_worked = false;  // worker's thread only: its last step noted work
    // Worker's thread only. idle_wait: the pass may idle until the next upkeep step. The
    // last idle wait: the passes it may stand in for (0: none), when it began (tick_msec),
    // and the idle count and resets it began from.
    int64_t idle_wait = 0;
    int64_t wait_passes = 0;
    bool wait_wraps = false;  // the wait has no end: the count goes round its long idles
    int64_t wait_start = 0;
    int64_t wait_from = 0;
    uint64_t wait_resets = 0;
  };
  // After an idle pass: sleep through the passes up to the next upkeep step, or until a
  // wake cuts the sleep short. False when no wait was set (the upkeep step is the next).
  static bool idle_until_upkeep(Worker& w, TExThread* Sender, int64_t period, int64_t at);
  // After an idle pass of a worker none of whose upkeep steps does anything (the end of its
  // long idle only starts its count anew): sleep until woken, the passes slept going round
  // the count as those steps would have. False when no wait was set.
  static bool idle_until_woken(Worker& w, TExThread* Sender);
  // The passes the worker's last idle wait stood in for, given the idle count now seen:
  // those the clock moved through, up to the wait's length (past each long idle's end for a
  // wait with no end), and none when another thread wrote the count meanwhile (a reset
  // starts it afresh).
  static int64_t passes_slept(const Worker& w, int64_t seen, int64_t now);
  // Counts an empty step of worker w in its idle count: a is the count read, plus `own`
  // for the step itself, plus the passes its last idle wait stood in for; next(a) is
  // stored. False when the count holds a park order.
  template <class Next>
  static bool count_idle(Worker& w, int64_t own, int64_t& a, Next next);
  static Worker* worker_of(TExThread* Sender) { return static_cast<Worker*>(Sender->param.p5); }
  void wake(Worker& w);
  // Parks the calling worker until woken or stopped.
  void park(Worker& w, TExThread* Sender);
  // Frees a task that left the pool (or recycles it); never raises.
  void retire(TTaskBase* task);
  static void free_task(TTaskBase* task) noexcept;
  // Appends a task; returns the queue length found before it.
  int32_t queue_task(TTaskBase* task);
  // Wakes as many workers as a queue of n tasks (before the one just added) calls for.
  void wake_for_queue(int32_t n);
  // After a step that asked to wait idle: the task waits aside, or is queued again when a
  // Wake came during the step or its time has already come. worker: the index of the
  // worker that stepped it.
  void idle_task(TTaskBase* task, int32_t worker);
  // A task's Wake while it waits: it is queued again.
  void wake_task(TTaskBase* task);
  // Worker 0, as its pass begins: queues the waiting tasks whose time has come or one of
  // whose descriptors is ready (as its last wait saw them, or a look now).
  void serve_sleepers(TExThread* Sender);
  // Worker 0, when its pass ends in an idle wait: the wait also ends at the waiting tasks'
  // earliest time and on their descriptors.
  void watch_sleepers(TExThread* Sender);
  // Takes a task out of the sleepers (lock held).
  void unlink_sleeper(TTaskBase* task);
  // Runs a deferred Task_Init; false when it raised (the task is then switched off).
  static bool run_deferred_init(TTaskBase* task);

  TYQ_FIFO_Pool Recycle_Task_list;
  TYQ_FIFO_Pool Task_list;

 private:
  TTaskBase* take_recycled(const std::type_info& cls);
  // Set once the base's empty on_Idle has run: no upkeep step of worker 0 needs a wake.
  std::atomic<bool> idle_hook_empty_{false};
  bool worker_step(Worker& w, TExThread* Sender);
  // SetPool_Size; in_use false keeps new workers unstarted until the pool is first used.
  void resize(int32_t count, bool in_use);

  // The tasks waiting idle, each once; its sleep_slot_ is its index.
  RecursiveLock sleepers_lock_;
  std::vector<TTaskBase*> sleepers_;
  std::atomic<int64_t> sleeper_count_{0};
  // Worker 0's thread only: its last pass ended in a wait that watched the sleepers'
  // descriptors, so IdleEvents tells which are ready.
  bool sleepers_watched_ = false;

  std::atomic<int32_t> FPool_Size{0};
  int32_t FTask_per_thread = 0;
  bool FFixedPoolSize = false;
  // Guards Thread_list and each worker's th and started: tasks are added from any thread
  // while the owner resizes the pool. Never held while a worker is closed.
  std::mutex workers_m_;
  std::array<Worker*, kMaxWorkers> Thread_list{};
  bool in_use_ = false;  // under workers_m_: SetPool_Size or Add_task was called
  std::vector<std::unique_ptr<Worker>> workers_;  // every Worker ever made, freed last
  std::atomic<bool> fRecyle_Task{false};
  std::atomic<bool> FLowDelayMode{false};
};

// A pool that runs each task once and hands it to on_Task_out_Exec; the task is not
// queued again.
class TQueue_Task_Pool : public Tbase_Thread_pool {
 public:
  // Called with the task after its step; clearing AutoFree keeps the task alive (the
  // callback then owns it).
  std::function<void(TTaskBase* task, bool& AutoFree)> on_Task_out_Exec;

  ~TQueue_Task_Pool() override { SetPool_Size(0); }

 protected:
  void Thread_Exec(TExThread* Sender) override;
};

}  // namespace qelt

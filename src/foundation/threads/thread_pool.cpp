/*
 * Runs tasks on loop threads in two ways. In the first, a pool hands each task to one worker,
 * whose repeated passes step it until it switches off or raises; the pool then frees it or gives
 * it to a callback. In the second, workers take tasks in order from one shared queue and hand each
 * to a callback with a session kept per worker. Task lists and the queue change only under their
 * locks, and destruction ends the loops before dropping what is left.
 */
#include "foundation/threads/thread_pool.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "foundation/system/ex_funcs_time.h"
#include "foundation/threads/guarded_call.h"

namespace qelt::thread_pool {

// ---------------------------------------------------------------------------------------
// Tbase_Thread

Tbase_Thread::Tbase_Thread(Tbase_Thread_pool& pool, bool single_task_mode)
    : pool_(pool), single_(single_task_mode) {
  last_busy_ = tick_msec();
  th_ = TExThread::Create();
  th_->Name = "pool-worker";
  th_->onTerminate = [this] { permit_.release(); };
  th_->onExec = [this](TExThread* Sender) { pass(Sender); };
  // The loop starts with the first task (give): no pass runs on a worker still being built.
}

Tbase_Thread::~Tbase_Thread() {
  // Set before the release, so a parked pass that wakes finds its give-up test true; CloseAndNil
  // then waits for that pass to end.
  stop_.store(true);
  permit_.release();
  TExThread::CloseAndNil(th_);
  LockGuard g(lock);
  for (TTaskBase* t : tasks_) pool_.drop(t);
  tasks_.clear();
}

bool Tbase_Thread::holds(TTaskBase* task) {
  LockGuard g(lock);
  return std::find(tasks_.begin(), tasks_.end(), task) != tasks_.end();
}

int32_t Tbase_Thread::task_count() {
  LockGuard g(lock);
  return static_cast<int32_t>(tasks_.size());
}

bool Tbase_Thread::give(TTaskBase* task) {
  {
    LockGuard g(lock);
    if (single_ && !tasks_.empty()) return false;
    tasks_.push_back(task);
  }
  permit_.release();
  th_->start();  // the first task starts the loop; later calls do nothing
  return true;
}

void Tbase_Thread::pass(TExThread* Sender) {
  std::vector<TTaskBase*> snap;
  {
    LockGuard g(lock);
    // Tasks are stepped from a copy, so the lock is free while they run. A task given during this
    // pass waits for the next one.
    snap = tasks_;
  }
  const int64_t now = tick_msec();
  for (TTaskBase* t : snap) {
    bool ok = true;
    if (t->Active()) ok = guarded_call("Tbase_Thread.Task_Exec", [&] { t->Task_Exec(); });
    if (!ok) guarded_call("Tbase_Thread.SetActive", [&] { t->SetActive(false); });
    if (!t->Active()) {
      {
        LockGuard g(lock);
        // Leaves the list before drop, since the pointer may be dead afterwards and holds must not
        // match it. This lock is also released by then, so on_Task_Free may call Add_task, which
        // locks the pool first.
        std::erase(tasks_, t);
      }
      pool_.drop(t);
    }
  }
  if (!snap.empty()) last_busy_ = now;
  ++rounds_;
  bool empty;
  {
    LockGuard g(lock);
    empty = tasks_.empty();
  }
  // Tested on every 200th pass only. With last_busy_ at 5000, a pass at 125000 is exactly 120000
  // later and stays silent; one at 125001 may report.
  if (empty && rounds_ % 200 == 0 && now - last_busy_ > kIdleReportMsec &&
      now - last_idle_report_ >= 1000) {
    last_idle_report_ = now;
    if (pool_.on_Thread_Idle) {
      guarded_call("Tbase_Thread.on_Thread_Idle", [&] { pool_.on_Thread_Idle(this); });
    }
  }
  // A single-task worker whose task is gone parks until it is given another.
  if (single_ && empty && !snap.empty()) {
    // Both ends of the give-up test come with a release (the destructor's stop, the
    // loop's onTerminate): no polls.
    permit_.park([&] { return stop_.load() || Sender->Terminated(); }, detail::ParkPermit::kNoPoll);
  }
}

// ---------------------------------------------------------------------------------------
// Tbase_Thread_pool

Tbase_Thread_pool::Tbase_Thread_pool(bool single_task_mode, int32_t max_threads)
    : single_(single_task_mode), max_threads_(std::max(1, max_threads)) {}

Tbase_Thread_pool::~Tbase_Thread_pool() {
  std::vector<std::unique_ptr<Tbase_Thread>> ws;
  {
    LockGuard g(lock);
    // Taken out under the lock but stopped outside it: stopping waits for a running pass, which
    // may itself need this lock, for example in Thread_count.
    ws.swap(workers_);
  }
  ws.clear();  // each worker stops, then drops its tasks
}

void Tbase_Thread_pool::drop(TTaskBase* task) noexcept {
  if (on_Task_Free) {
    guarded_call("Tbase_Thread_pool.on_Task_Free", [&] { on_Task_Free(task); });
  } else {
    task->Destroy();
  }
}

int32_t Tbase_Thread_pool::Thread_count() {
  LockGuard g(lock);
  return static_cast<int32_t>(workers_.size());
}

void Tbase_Thread_pool::Add_task(TTaskBase* task) {
  if (!task) return;
  // Comes before the hand-over because a pass removes a task it finds off. A task already held is
  // switched on again, not listed twice.
  guarded_call("Tbase_Thread_pool.SetActive", [&] { task->SetActive(true); });
  LockGuard g(lock);
  for (auto& w : workers_) {
    if (w->holds(task)) return;
  }
  for (auto& w : workers_) {
    if (w->task_count() == 0 && w->give(task)) return;
  }
  if (static_cast<int32_t>(workers_.size()) < max_threads_) {
    workers_.push_back(std::make_unique<Tbase_Thread>(*this, single_));
    workers_.back()->give(task);
    return;
  }
  Tbase_Thread* least = nullptr;
  int32_t least_n = INT32_MAX;
  for (auto& w : workers_) {
    const int32_t n = w->task_count();
    // Strictly less keeps the first of equals: counts 3, 1, 1 pick the second worker. Occupied
    // single-task workers are passed over, so least can stay null.
    if (n < least_n && !(w->single_task_mode() && n > 0)) {
      least = w.get();
      least_n = n;
    }
  }
  if (!least || !least->give(task)) drop(task);  // every single-task worker is busy
}

// ---------------------------------------------------------------------------------------
// Sessions

TCommonSessionList::TCommonSessionList(std::function<TCommonSession*()> factory)
    : factory_(std::move(factory)) {}

TCommonSession* TCommonSessionList::Get(int32_t worker_idx) {
  if (worker_idx < 0) return nullptr;
  LockGuard g(lock);
  // Index 3 on an empty list makes four slots, the others null until asked for. Growing moves only
  // the owning pointers, so sessions handed out earlier stay valid.
  if (static_cast<size_t>(worker_idx) >= sessions_.size()) sessions_.resize(worker_idx + 1);
  auto& s = sessions_[worker_idx];
  if (!s && factory_) s.reset(factory_());
  return s.get();
}

// ---------------------------------------------------------------------------------------
// The queue variant

TQueue_Base_Thread::TQueue_Base_Thread(TQueue_Task_Pool& pool, int32_t idx)
    : pool_(pool), idx_(idx) {
  th_ = TExThread::Create();
  th_->Name = "queue-worker";
  th_->NoDelay.store(true);  // the pass sleeps on its own terms
  th_->onExec = [this](TExThread* Sender) { pass(Sender); };
  th_->start();
}

TQueue_Base_Thread::~TQueue_Base_Thread() { TExThread::CloseAndNil(th_); }

bool TQueue_Base_Thread::wake_if_idle() noexcept {
  // The load spares a busy worker's flag a write; the exchange lets just one of several callers
  // claim an idle worker, and the others try the next.
  if (!idle_.load(std::memory_order_seq_cst) || !idle_.exchange(false, std::memory_order_seq_cst)) {
    return false;
  }
  th_->Wake();
  return true;
}

void TQueue_Base_Thread::pass(TExThread* Sender) {
  TTaskBase* t = pool_.next_task();
  ++rounds_;
  if (!t) {
    // Say "idle" first, then look once more: Add_task queues before it looks for an idle
    // worker, so either this look finds the task or Add_task finds the flag and wakes us
    // (a Wake during this pass is kept for the wait).
    idle_.store(true, std::memory_order_seq_cst);
    t = pool_.next_task();
    if (!t) {
      Sender->IdleUntil(TExThread::kNoDue);
      return;
    }
  }
  // Clears the flag left by a successful second look, else Add_task could spend its one wake on a
  // worker that is already busy.
  idle_.store(false, std::memory_order_relaxed);
  TCommonSession* session = pool_.sessions_.Get(idx_);
  if (pool_.on_Task_Exec_) {
    guarded_call("TQueue_Task_Pool.on_Task_Exec", [&] { pool_.on_Task_Exec_(t, session); });
  } else {
    t->Destroy();
  }
  if (rounds_ % 20 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TQueue_Task_Pool::TQueue_Task_Pool(
    std::function<void(TTaskBase* task, TCommonSession* session)> on_Task_Exec,
    std::function<TCommonSession*()> session_factory, int32_t threads)
    : on_Task_Exec_(std::move(on_Task_Exec)), sessions_(std::move(session_factory)) {
  threads = std::max(1, threads);
  // Each worker starts running as it is built, so the queue, callback and sessions must exist
  // first; they are declared before workers_ for that.
  for (int32_t i = 0; i < threads; ++i) workers_.push_back(std::make_unique<TQueue_Base_Thread>(*this, i));
}

TQueue_Task_Pool::~TQueue_Task_Pool() {
  workers_.clear();  // each waits for its pass
  LockGuard g(lock);
  for (TTaskBase* t : queue_) t->Destroy();
  queue_.clear();
}

void TQueue_Task_Pool::Add_task(TTaskBase* task) {
  if (!task) return;
  guarded_call("TQueue_Task_Pool.SetActive", [&] { task->SetActive(true); });
  size_t waiting;
  {
    LockGuard g(lock);
    queue_.push_back(task);
    waiting = queue_.size();
  }
  for (auto& w : workers_) {
    if (w->wake_if_idle()) break;
  }
  // The count includes the new task: 10,000 does not pause the caller, 10,001 does. Sleeping
  // outside the lock lets workers keep emptying the queue.
  if (waiting > static_cast<size_t>(kBackPressure)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

int32_t TQueue_Task_Pool::Task_count() {
  LockGuard g(lock);
  return static_cast<int32_t>(queue_.size());
}

TTaskBase* TQueue_Task_Pool::next_task() {
  LockGuard g(lock);
  if (queue_.empty()) return nullptr;
  TTaskBase* t = queue_.front();
  queue_.pop_front();
  return t;
}

}  // namespace qelt::thread_pool

// Task pools whose workers own their tasks: each worker keeps its own task list, so a task
// stays on one thread for its whole life and tasks of one worker never run at the same
// time; and a queue variant that hands each task once to a callback together with a
// session object kept per worker (a parser, a connection, a buffer reused across tasks).
// Tasks that may step on any worker share the cooperative pool's run queue instead
// (yq_thread_pool_2.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "foundation/containers/tobject.h"
#include "foundation/threads/rlock.h"
#include "foundation/threads/threadfunc.h"
#include "foundation/threads/yq_thread_common_class_park.h"
#include "foundation/threads/yq_thread_pool_2.h"

namespace qelt::thread_pool {

class Tbase_Thread_pool;

// One worker: a loop thread over its own locked task list. Each pass steps every task
// once; tasks that switched off or raised leave the list.
class Tbase_Thread {
 public:
  static constexpr int64_t kIdleReportMsec = 120'000;

  Tbase_Thread(Tbase_Thread_pool& pool, bool single_task_mode);
  // Stops the loop (waiting for its pass) and drops the tasks still held.
  ~Tbase_Thread();
  Tbase_Thread(const Tbase_Thread&) = delete;
  Tbase_Thread& operator=(const Tbase_Thread&) = delete;

  bool holds(TTaskBase* task);
  int32_t task_count();
  // False in single-task mode when the worker already has its task.
  bool give(TTaskBase* task);
  bool single_task_mode() const noexcept { return single_; }
  bool is_parked() { return permit_.parked(); }

 private:
  void pass(TExThread* Sender);

  Tbase_Thread_pool& pool_;
  const bool single_;
  RecursiveLock lock;
  std::vector<TTaskBase*> tasks_;
  TExThreadRef th_;
  detail::ParkPermit permit_;
  std::atomic<bool> stop_{false};
  int64_t rounds_ = 0;             // loop thread only
  int64_t last_busy_ = 0;          // loop thread only
  int64_t last_idle_report_ = 0;   // loop thread only
};

// Hands each task to a worker that already holds it, a worker without tasks, a new
// worker while fewer than Max_Thread exist, or else the least loaded worker.
class Tbase_Thread_pool {
 public:
  explicit Tbase_Thread_pool(bool single_task_mode = false, int32_t max_threads = 30);
  // Stops every worker (waiting for its pass), then drops the tasks they still hold.
  ~Tbase_Thread_pool();
  Tbase_Thread_pool(const Tbase_Thread_pool&) = delete;
  Tbase_Thread_pool& operator=(const Tbase_Thread_pool&) = delete;

  // Switches the task on; the pool owns it from now on.
  void Add_task(TTaskBase* task);
  int32_t Thread_count();
  int32_t Max_Thread() const noexcept { return max_threads_; }

  // A task that left its worker goes here when set (the callback then owns it);
  // otherwise it is freed.
  std::function<void(TTaskBase* task)> on_Task_Free;
  // A worker without tasks for more than 120 s reports itself (at most once a second).
  std::function<void(Tbase_Thread* worker)> on_Thread_Idle;

 private:
  friend class Tbase_Thread;
  void drop(TTaskBase* task) noexcept;

  RecursiveLock lock;
  std::vector<std::unique_ptr<Tbase_Thread>> workers_;
  const bool single_;
  const int32_t max_threads_;
};

// A reusable per-worker object handed to every task the worker runs.
class TCommonSession : public TObject {};

// One session per worker, made on first use by the factory.
class TCommonSessionList {
 public:
  explicit TCommonSessionList(std::function<TCommonSession*()> factory);
  TCommonSession* Get(int32_t worker_idx);

 private:
  RecursiveLock lock;
  std::function<TCommonSession*()> factory_;
  std::vector<std::unique_ptr<TCommonSession>> sessions_;
};

class TQueue_Task_Pool;

// A worker of the queue variant: pulls tasks from the pool's queue and hands each, with
// its session, to the pool's callback. With the queue empty it sleeps in its idle wait
// until Add_task wakes it.
class TQueue_Base_Thread {
 public:
  TQueue_Base_Thread(TQueue_Task_Pool& pool, int32_t idx);
  ~TQueue_Base_Thread();
  TQueue_Base_Thread(const TQueue_Base_Thread&) = delete;
  TQueue_Base_Thread& operator=(const TQueue_Base_Thread&) = delete;

  // Wakes the worker when it is idle; false when it was not.
  bool wake_if_idle() noexcept;

 private:
  void pass(TExThread* Sender);

  TQueue_Task_Pool& pool_;
  int32_t idx_;
  TExThreadRef th_;
  // Set by the worker before its last look at the queue, taken by the waker.
  std::atomic<bool> idle_{false};
  int64_t rounds_ = 0;  // loop thread only
};

class TQueue_Task_Pool {
 public:
  static constexpr int32_t kBackPressure = 10'000;

  // The callback receives each task once with the worker's session and owns it after.
  TQueue_Task_Pool(std::function<void(TTaskBase* task, TCommonSession* session)> on_Task_Exec,
                   std::function<TCommonSession*()> session_factory, int32_t threads = 4);
  // Stops the workers (waiting for their pass), then frees the tasks still waiting.
  ~TQueue_Task_Pool();
  TQueue_Task_Pool(const TQueue_Task_Pool&) = delete;
  TQueue_Task_Pool& operator=(const TQueue_Task_Pool&) = delete;

  // Switches the task on and queues it; sleeps 1 ms when more than 10,000 wait.
  void Add_task(TTaskBase* task);
  int32_t Task_count();

 private:
  friend class TQueue_Base_Thread;
  TTaskBase* next_task();

  RecursiveLock lock;
  std::deque<TTaskBase*> queue_;
  std::function<void(TTaskBase*, TCommonSession*)> on_Task_Exec_;
  TCommonSessionList sessions_;
  std::vector<std::unique_ptr<TQueue_Base_Thread>> workers_;
};

}  // namespace qelt::thread_pool

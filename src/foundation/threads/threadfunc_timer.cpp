#include "foundation/threads/threadfunc_timer.h"

#include <algorithm>
#include <atomic>
#include <climits>

#include "foundation/system/ex_funcs_time.h"
#include "foundation/text/ex_funcs_text.h"
#include "foundation/threads/guarded_call.h"

namespace qelt {

namespace {
constexpr int64_t kPassGateMsec = 10;     // at most one pass per 10 ms
constexpr int64_t kPassBudgetMsec = 300;  // later tasks wait for the next pass
constexpr int32_t kDefaultDejetMsec = 1000;

// Task serials, and so handles, of the whole process: positive and never reused.
std::atomic<int64_t> g_next_serial{1};

int64_t add_saturated(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

// A periodic task an owner may count runs of without calling it: enabled, not a one-shot
// or debounced call, a positive interval.
bool countable(const TTime_Task_Rec& r) noexcept {
  return r.enabled && r.func && r.dejet.state <= 0 && r.timeout_msec > 0;
}

}  // namespace

TEX_Timer_Task::TEX_Timer_Task(bool tiny_thread_mode) {
  if (tiny_thread_mode) {
    // Not virtual calls: the pool may run them while a subclass is being built or torn
    // down. The pool idles until the list's next due time.
    TinyTh = new_tiny_thread([this](TTinyThread*) {
      // Held for the pass: a callback may free this list object.
      std::shared_ptr<TState> st = st_;
      run_pass(*st);
      TTinyThread::IdleUntil(next_due(*st));
    });
    st_->waker = static_cast<TTinyThread*>(TinyTh.get())->WakeHandle();
  }
  st_->Active.store(true, std::memory_order_release);
}

TEX_Timer_Task::~TEX_Timer_Task() {
  st_->Active.store(false, std::memory_order_release);
  // Leaving the pool waits for a pool pass inside Execute of this list, so nothing below
  // is freed under it. Not under Lock: that pass may need it.
  TinyTh.reset();
  guarded_call("TEX_Timer_Task.destroy", [&] { Clear(); });
}

std::shared_ptr<ITimer_Task> new_timer_task(bool tiny_thread_mode) {
  return std::make_shared<TEX_Timer_Task>(tiny_thread_mode);
}

std::unique_ptr<TTime_Task_Rec> TEX_Timer_Task::new_rec(int64_t timeout_msec) {
  auto r = std::make_unique<TTime_Task_Rec>();
  r->at_last_run = tick_msec();
  r->timeout_msec = timeout_msec;
  return r;
}

int64_t TEX_Timer_Task::append(std::unique_ptr<TTime_Task_Rec> rec) {
  TState& s = *st_;
  LockGuard g(s.Lock);
  if (!s.Active.load(std::memory_order_acquire)) return 0;
  const int64_t h = g_next_serial.fetch_add(1, std::memory_order_relaxed);
  rec->serial = static_cast<uint64_t>(h);
  s.time_Func_List.push_back(std::move(rec));
  s.count_tasks_locked();
  do_task_added();
  if (s.waker) s.waker->Wake();
  return h;
}

int64_t TEX_Timer_Task::Add_Task(int64_t Timeout_MSec, int64_t tag, TTime_Func func) {
  if (!st_->Active.load(std::memory_order_acquire)) return 0;
  auto r = new_rec(Timeout_MSec);
  r->tag = tag;
  r->func = std::move(func);
  return append(std::move(r));
}

int64_t TEX_Timer_Task::Delay_Run(int64_t Timeout_MSec, int64_t tag, TTime_Delay_Func func) {
  if (!st_->Active.load(std::memory_order_acquire)) return 0;
  auto r = new_rec(Timeout_MSec);
  r->tag = tag;
  r->delay_func = std::move(func);
  return append(std::move(r));
}

int64_t TEX_Timer_Task::Delay_Run2(int32_t timeout_msec, TTime_Delay_Func_ref func) {
  if (!st_->Active.load(std::memory_order_acquire)) return 0;
  auto r = new_rec(timeout_msec);
  r->delay_func_ref = std::move(func);
  return append(std::move(r));
}

void TEX_Timer_Task::Delay_Run(int64_t Timeout_MSec, TTime_Proc func) {
  if (!st_->Active.load(std::memory_order_acquire)) return;
  auto r = new_rec(Timeout_MSec);
  r->proc_func = std::move(func);
  append(std::move(r));
}

void TEX_Timer_Task::Delay_Run(int64_t Timeout_MSec, TObject* obj, TTime_Notify func) {
  if (!st_->Active.load(std::memory_order_acquire)) return;
  auto r = new_rec(Timeout_MSec);
  r->tag = static_cast<int64_t>(reinterpret_cast<intptr_t>(obj));
  r->notify_func = std::move(func);
  append(std::move(r));
}

void TEX_Timer_Task::Remove_Task(int64_t task_handle) {
  if (task_handle == 0) return;
  LockGuard g(st_->Lock);
  for (auto& r : st_->time_Func_List) {
    if (r->serial == static_cast<uint64_t>(task_handle)) {
      r->enabled = false;
      return;
    }
  }
}

void TEX_Timer_Task::Clear() {
  LockGuard g(st_->Lock);
  st_->time_Func_List.clear();
  st_->count_tasks_locked();
}

bool TEX_Timer_Task::Task_Exists(int64_t TimerID) {
  if (!st_->Active.load(std::memory_order_acquire) || TimerID == 0) return false;
  LockGuard g(st_->Lock);
  for (auto& r : st_->time_Func_List) {
    if (r->serial == static_cast<uint64_t>(TimerID)) return true;
  }
  return false;
}

int32_t TEX_Timer_Task::Task_Count() {
  LockGuard g(st_->Lock);
  return static_cast<int32_t>(st_->time_Func_List.size());
}

bool TEX_Timer_Task::Task_Runs(int64_t handle, int64_t& exec_count, int64_t& at_last_run) {
  if (handle == 0) return false;
  LockGuard g(st_->Lock);
  const TTime_Task_Rec* r = st_->find_live_locked(static_cast<uint64_t>(handle), 0);
  if (r == nullptr) return false;
  exec_count = r->exec_count;
  at_last_run = r->at_last_run;
  return true;
}

bool TEX_Timer_Task::Count_Run(int64_t handle, int64_t exec_count) {
  if (handle == 0) return false;
  const int64_t now = tick_msec();
  LockGuard g(st_->Lock);
  TTime_Task_Rec* r = st_->find_live_locked(static_cast<uint64_t>(handle), 0);
  if (r == nullptr || !countable(*r) || r->exec_count != exec_count || now - r->at_last_run < r->timeout_msec)
    return false;
  r->exec_count = Next_Run_Count(r->exec_count);
  r->at_last_run += r->timeout_msec;
  return true;
}

int64_t TEX_Timer_Task::Next_Run_Count(int64_t exec_count) noexcept {
  const int64_t c = exec_count + 1;
  return c <= 0 || c >= 2147483647 ? 10000 : c;
}

bool TEX_Timer_Task::periodic_state(int64_t handle, int64_t& exec_count, int64_t& at_last_run, int64_t& timeout) {
  LockGuard g(st_->Lock);
  const TTime_Task_Rec* r = st_->find_live_locked(static_cast<uint64_t>(handle), 0);
  if (r == nullptr) return false;
  exec_count = r->exec_count;
  at_last_run = r->at_last_run;
  timeout = r->timeout_msec;
  return countable(*r);
}

int32_t TEX_Timer_Task::Count_Empty_Runs(int64_t handle, int64_t since, const TTime_Empty_Run& empty) {
  int32_t counted = 0;
  int64_t n = 0;
  int64_t last = 0;
  int64_t timeout = 0;
  // Only a run that came due while the owner was on, and one that does nothing.
  while (counted < kMaxSkippedRuns && periodic_state(handle, n, last, timeout) && last + timeout >= since &&
         empty(Next_Run_Count(n), add_saturated(last, timeout)) && Count_Run(handle, n)) {
    ++counted;
  }
  return counted;
}

int64_t TEX_Timer_Task::Next_Due_Msec_Skipping(int64_t handle, int64_t since, const TTime_Empty_Run& empty) {
  int64_t n = 0;
  int64_t last = 0;
  int64_t timeout = 0;
  if (!periodic_state(handle, n, last, timeout) || tick_msec() < last || last + timeout < since)
    return next_due(*st_);
  int64_t at = add_saturated(last, timeout);
  int64_t c = Next_Run_Count(n);
  for (int32_t i = 0; i < kMaxSkippedRuns && empty(c, at); ++i, c = Next_Run_Count(c)) at = add_saturated(at, timeout);
  return next_due(*st_, static_cast<uint64_t>(handle), at);
}

TTime_Task_Rec* TEX_Timer_Task::TState::find_dejet_locked(const ByteString& jet_id) {
  for (auto& r : time_Func_List) {
    if (r->dejet.state > 0 && same_text(r->dejet.jet_id, jet_id)) return r.get();
  }
  return nullptr;
}

TTime_Task_Rec* TEX_Timer_Task::TState::find_live_locked(uint64_t serial, size_t hint) {
  if (hint < time_Func_List.size() && time_Func_List[hint]->serial == serial) {
    return time_Func_List[hint].get();
  }
  for (auto& r : time_Func_List) {
    if (r->serial == serial) return r.get();
  }
  return nullptr;
}

void TEX_Timer_Task::dejet_define(const ByteString& jet_id, TTime_dejet_func_ref func, int32_t delay_run_msec) {
  dejet_arm(jet_id, delay_run_msec, true, std::move(func), nullptr, nullptr);
}

void TEX_Timer_Task::dejet_define(void* sender, const ByteString& jet_id, TTime_dejet_func func,
                                  int32_t delay_run_msec) {
  dejet_arm(jet_id, delay_run_msec, false, nullptr, func, sender);
}

// Both forms of dejet_define. The reference form stores its reference and clears the
// plain function and its sender; the plain form stores those two and keeps the stored
// reference, which is called whenever no plain function is set (a null one included).
void TEX_Timer_Task::dejet_arm(const ByteString& jet_id, int32_t delay_run_msec, bool ref_form,
                               TTime_dejet_func_ref func_ref, TTime_dejet_func func, void* sender) {
  if (jet_id.empty() || !st_->Active.load(std::memory_order_acquire)) return;
  if (delay_run_msec <= 0) delay_run_msec = kDefaultDejetMsec;
  LockGuard g(st_->Lock);
  std::unique_ptr<TTime_Task_Rec> fresh;
  TTime_Task_Rec* t = st_->find_dejet_locked(jet_id);
  if (t) {
    t->dejet.at_last_set = tick_msec();
    t->dejet.params.clear();
  } else {
    fresh = new_rec(delay_run_msec);
    t = fresh.get();
    t->dejet.at_last_set = t->at_last_run;
  }
  t->dejet.state = 1;
  t->dejet.jet_id = jet_id;
  if (ref_form) t->dejet_func_ref = std::move(func_ref);
  t->dejet.func_jet = func;
  t->dejet.sender = sender;
  if (fresh) append(std::move(fresh));
}

void TEX_Timer_Task::dejet_update(const ByteString& jet_id, const ByteString& params) {
  if (jet_id.empty()) return;
  LockGuard g(st_->Lock);
  if (TTime_Task_Rec* t = st_->find_dejet_locked(jet_id)) {
    t->dejet.state = 1;
    t->dejet.at_last_set = tick_msec();
    t->dejet.jet_id = jet_id;
    t->dejet.params = params;
  }
}

int64_t TEX_Timer_Task::Next_Due_Msec() { return next_due(*st_); }

int64_t TEX_Timer_Task::next_due(TState& s, uint64_t skip, int64_t skip_at) {
  if (!s.Active.load(std::memory_order_acquire) || s.tasks.load(std::memory_order_acquire) == 0) {
    return TExThread::kNoDue;
  }
  const int64_t now = tick_msec();
  const int64_t last = s.at_last_exec.load(std::memory_order_relaxed);
  const int64_t gate_end = abs_diff(now, last) < kPassGateMsec ? last + kPassGateMsec : now;
  int64_t due = TExThread::kNoDue;
  {
    LockGuard g(s.Lock);
    for (const auto& r : s.time_Func_List) {
      // Due the way a pass decides it: also when the clock went back by an interval.
      const int64_t d = skip != 0 && r->serial == skip                      ? skip_at
                        : abs_diff(now, r->at_last_run) >= r->timeout_msec ? now
                                                                            : add_saturated(r->at_last_run, r->timeout_msec);
      due = std::min(due, d);
    }
  }
  return due == TExThread::kNoDue ? due : std::max(due, gate_end);
}

void TEX_Timer_Task::Set_Wake_Handle(std::shared_ptr<TLoopWaker> waker) {
  LockGuard g(st_->Lock);
  st_->waker = std::move(waker);
}

void TEX_Timer_Task::Execute() {
  // An owner's loop calls this at every pass, most often with no task in the list (a
  // socket's, say): such a pass runs no callback, so it needs no hold on the state.
  if (st_->tasks.load(std::memory_order_acquire) == 0) return;
  // Held for the pass: a callback may free this list object.
  std::shared_ptr<TState> st = st_;
  run_pass(*st);
}

void TEX_Timer_Task::run_pass(TState& s) {
  // An empty list has nothing to run; its pass gate is left as it was, so a task added
  // now is looked at by the next pass.
  if (!s.Active.load(std::memory_order_acquire) || s.tasks.load(std::memory_order_acquire) == 0) return;

  const int64_t now = tick_msec();
  if (abs_diff(now, s.at_last_exec.load(std::memory_order_relaxed)) < kPassGateMsec) return;
  s.at_last_exec.store(now, std::memory_order_relaxed);

  size_t i = 0;
  bool ran_one = false;
  while (s.Active.load(std::memory_order_acquire)) {
    // The budget holds back later tasks only: a pass that was delayed before its first
    // task (or saw the clock jump) still runs that task, else a list called seldom, such
    // as one driven from another timer's task, would lose a count.
    if (ran_one && tick_msec() - now >= kPassBudgetMsec) break;

    TTime_Task_Rec task;  // the copy the callbacks run on
    size_t at = 0;
    {
      LockGuard g(s.Lock);
      if (i >= s.time_Func_List.size()) break;
      at = i++;
      TTime_Task_Rec* t = s.time_Func_List[at].get();
      t->is_due = abs_diff(now, t->at_last_run) >= t->timeout_msec;
      if (!t->is_due) continue;
      t->exec_count = Next_Run_Count(t->exec_count);
      t->at_last_run = now;
      ran_one = true;
      if (t->dejet.state > 0) ++t->dejet.state;
      task = *t;
    }

    bool ClearIt = false;
    if (!task.enabled) {
      ClearIt = true;
    } else if (task.dejet.state <= 0) {
      if (task.func) {
        guarded_call("TEX_Timer_Task.func", [&] { task.func(task.tag, task.exec_count, ClearIt); });
      }
      if (task.delay_func) {
        bool RunOneMore = false;
        if (guarded_call("TEX_Timer_Task.delay_func", [&] { task.delay_func(task.tag, RunOneMore); }) &&
            !RunOneMore) {
          ClearIt = true;
        }
      }
      if (task.delay_func_ref) {
        bool RunOneMore = false;
        if (guarded_call("TEX_Timer_Task.delay_func_ref", [&] { task.delay_func_ref(RunOneMore); }) &&
            !RunOneMore) {
          ClearIt = true;
        }
      }
      if (task.proc_func) {
        guarded_call("TEX_Timer_Task.proc_func", [&] { task.proc_func(); });
        ClearIt = true;
      }
      if (task.notify_func) {
        TObject* sender = reinterpret_cast<TObject*>(static_cast<intptr_t>(task.tag));
        guarded_call("TEX_Timer_Task.notify_func", [&] { task.notify_func(sender); });
        ClearIt = true;
      }
    } else if (task.dejet.state == 2) {
      guarded_call("TEX_Timer_Task.dejet", [&] {
        if (task.dejet.func_jet) {
          task.dejet.func_jet(task.dejet.sender, task.dejet.jet_id, task.dejet.params);
        } else if (task.dejet_func_ref) {
          task.dejet_func_ref(task.dejet.jet_id, task.dejet.params);
        }
      });
      LockGuard g(s.Lock);
      // Called: the task now waits for a re-arm. A re-arm that came in during the call
      // (state 1 again) is kept, so its parameters are delivered at the next due time.
      if (TTime_Task_Rec* live = s.find_live_locked(task.serial, at)) {
        if (live->dejet.state == 2) live->dejet.state = 3;
      }
    } else {
      ClearIt = true;  // a debounce task that was not re-armed since its call
    }

    if (!s.Active.load(std::memory_order_acquire)) break;
    if (ClearIt) {
      LockGuard g(s.Lock);
      // The record is gone when a callback (or another thread) cleared the list.
      if (TTime_Task_Rec* live = s.find_live_locked(task.serial, at)) {
        for (auto it = s.time_Func_List.begin(); it != s.time_Func_List.end(); ++it) {
          if (it->get() == live) {
            // The tasks behind it move up one slot: the walk must not pass over the one
            // that takes this slot.
            if (static_cast<size_t>(it - s.time_Func_List.begin()) < i) --i;
            s.time_Func_List.erase(it);
            s.count_tasks_locked();
            break;
          }
        }
      }
    }
  }
}

}  // namespace qelt

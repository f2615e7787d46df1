#include "foundation/threads/yq_thread_pool_2.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "foundation/system/ex_funcs_time.h"
#include "foundation/system/posix_io.h"
#include "foundation/threads/guarded_call.h"

namespace qelt {

// ---------------------------------------------------------------------------------------
// TTaskBase

void TTaskBase::Destroy() noexcept {
  guarded_call("TTaskBase.Destroy", [&] { SetActive(false); });
  if (on_Destroy) guarded_call("TTaskBase.on_Destroy", [&] { on_Destroy(this); });
  guarded_call("TTaskBase.free", [&] { delete this; });
}

void TTaskBase::SetActive(bool v) {
  // exchange: two threads switching the task off run Task_Done once.
  if (FActive.exchange(v, std::memory_order_acq_rel) == v) return;
  if (v) {
    Task_Init();
  } else {
    Task_Done();
  }
}

void TTaskBase::Task_Exec() {
  TDelay_Run_Rec& d = Delay_Run_Rec;
  if (d.Active && d.at_run < now_msec()) {
    d.Active = false;
    if (d.func) guarded_call("TTaskBase.delay_run", [&] { d.func(d.p1, d.p2); });
  }
}

void TTaskBase::Idle_Watch(int fd, short events) {
  idle_asked_ = true;
  if (fd < 0) return;
  for (pollfd& p : idle_fds_) {
    if (p.fd == fd) {
      p.events = static_cast<short>(p.events | events);
      return;
    }
  }
  idle_fds_.push_back(pollfd{fd, events, 0});
}

void TTaskBase::Wake() noexcept {
  woken_.store(true, std::memory_order_seq_cst);
  if (!asleep_.load(std::memory_order_seq_cst)) return;
  if (Tbase_Thread_pool* p = pool_.load(std::memory_order_acquire)) p->wake_task(this);
}

// ---------------------------------------------------------------------------------------
// Tbase_Thread_pool

void Tbase_Thread_pool::free_task(TTaskBase* task) noexcept {
  if (task) task->Destroy();
}

Tbase_Thread_pool::Tbase_Thread_pool() {
  // A dropped item that still holds a task frees the task.
  auto hook = [](PYQ_FIFO_Item it) {
    free_task(static_cast<TTaskBase*>(it->Data_ptr));
    it->Data_ptr = nullptr;
  };
  Task_list.set_on_item_free(hook);
  Recycle_Task_list.set_on_item_free(hook);
  // Worker 0 is made now but started by the first SetPool_Size or Add_task: its passes
  // call virtual methods, and a subclass's members are built only after this returns.
  resize(1, false);
}

Tbase_Thread_pool::~Tbase_Thread_pool() {
  // Every worker is stopped and its step finished before the queues go.
  SetPool_Size(0);
  ClearAll(true);
  Task_list.Clear(true);
  Recycle_Task_list.Clear(true);
}

void Tbase_Thread_pool::wake(Worker& w) {
  // Under workers_m_: started and th are shared by every thread that adds tasks.
  if (!w.th) return;
  if (!w.started) {
    w.started = true;
    w.th->start();
  } else {
    w.permit.release();
    w.th->Wake();  // a worker in its idle wait
  }
}

bool Tbase_Thread_pool::idle_until_upkeep(Worker& w, TExThread* Sender, int64_t period,
                                          int64_t at) {
  // Resets first: one that lands between the two reads counts as made during the wait,
  // which can only drop slept passes, never add some.
  w.wait_resets = w.resets.load();
  const int64_t n = w.p1.load();
  if (n < 0) return false;
  const int64_t k = ((at - n) % period + period) % period;
  if (k <= 0) return false;
  w.wait_passes = k;
  w.wait_wraps = false;
  w.wait_from = n;
  w.wait_start = tick_msec();
  Sender->IdleUntil(w.wait_start + k);
  return true;
}

bool Tbase_Thread_pool::idle_until_woken(Worker& w, TExThread* Sender) {
  w.wait_resets = w.resets.load();
  const int64_t n = w.p1.load();
  if (n < 0 || n > kLongIdleCount) return false;
  w.wait_passes = std::numeric_limits<int64_t>::max();
  w.wait_wraps = true;
  w.wait_from = n;
  w.wait_start = tick_msec();
  Sender->IdleUntil(TExThread::kNoDue);
  return true;
}

int64_t Tbase_Thread_pool::passes_slept(const Worker& w, int64_t seen, int64_t now) {
  // A wake cuts the wait short: only the time it lasted counts. Add_task bumps resets
  // before it writes p1, and seen was read before resets here, so a reset that seen
  // shows is never missed.
  if (w.wait_passes <= 0 || seen != w.wait_from || w.resets.load() != w.wait_resets) return 0;
  const int64_t slept = std::clamp<int64_t>(now - w.wait_start, 0, w.wait_passes);
  if (!w.wait_wraps || seen + slept <= kLongIdleCount) return slept;
  // The step at kLongIdleCount started the count at 0, and each kLongIdleCount passes
  // after it brought the next such step.
  const int64_t past = (seen + slept - kLongIdleCount) % kLongIdleCount;
  return (past == 0 ? kLongIdleCount : past) - seen;
}

void Tbase_Thread_pool::park(Worker& w, TExThread* Sender) {
  // Both ends of the give-up test come with a release (resize's stop, the loop's
  // onTerminate), so the park needs no polls: a parked worker costs nothing.
  w.permit.park([&] { return w.stop.load() || Sender->Terminated(); }, detail::ParkPermit::kNoPoll);
}

void Tbase_Thread_pool::on_Idle(Tbase_Thread_pool*) { idle_hook_empty_.store(true, std::memory_order_relaxed); }

void Tbase_Thread_pool::SetPool_Size(int32_t count) { resize(count, true); }

void Tbase_Thread_pool::resize(int32_t count, bool in_use) {
  count = std::clamp(count, 0, kMaxWorkers);
  std::vector<TExThreadRef> closing;
  {
    std::lock_guard<std::mutex> g(workers_m_);
    if (in_use) in_use_ = true;
    FPool_Size.store(count);
    for (int32_t i = 0; i < kMaxWorkers; ++i) {
      Worker* w = Thread_list[i];
      if (i >= count && w) {
        // A parked worker is let go first.
        w->stop.store(true);
        w->permit.release();
        closing.push_back(std::exchange(w->th, nullptr));
        Thread_list[i] = nullptr;
      } else if (i < count && !w) {
        auto nw = std::make_unique<Worker>();
        nw->idx = i;
        nw->th = TExThread::Create();
        nw->th->Name = "task-pool";
        nw->th->onTerminate = [w = nw.get()] { w->permit.release(); };
        nw->th->param.p5 = nw.get();
        nw->th->onExec = [this](TExThread* Sender) { Thread_Exec(Sender); };
        Thread_list[i] = nw.get();
        workers_.push_back(std::move(nw));
      }
      if (i <= 2 && i < count && in_use_ && !Thread_list[i]->started) wake(*Thread_list[i]);
    }
  }
  // Outside the lock: Close waits for the pass in progress, which may be adding a task.
  for (TExThreadRef& th : closing) TExThread::CloseAndNil(th);
}

int32_t Tbase_Thread_pool::queue_task(TTaskBase* task) {
  task->Running_Thread.store(nullptr);
  const int32_t before = Task_list.count();
  task->findexid.store(before);
  Task_list.push(task, nullptr, 0, false);
  return before;
}

void Tbase_Thread_pool::Add_task(TTaskBase* task, bool /*inSingleThread*/) {
  if (!task) return;
  if (!task->Active()) {
    if (task->FAsync_Init_Mode) {
      task->FActive.store(true);
      task->ReadyTo_Delay_Active.store(true);
    } else {
      task->ReadyTo_Delay_Active.store(false);
      task->SetActive(true);
    }
  }
  task->pool_.store(this, std::memory_order_release);
  // The task is queued before any wake: a worker woken ahead of it would find the queue
  // empty and go back to its idle wait until its next upkeep step.
  wake_for_queue(queue_task(task));
}

void Tbase_Thread_pool::wake_for_queue(int32_t n) {
  const int32_t size = FPool_Size.load();
  if (n >= size) {
    n = size;
  } else if (n <= 1) {
    n = 2;
  }
  // Any thread may add, a task's own step included, while the owner resizes the pool.
  std::lock_guard<std::mutex> g(workers_m_);
  in_use_ = true;
  for (int32_t i = 1; i < kMaxWorkers; ++i) {
    Worker* w = Thread_list[i];
    if (!w) continue;
    if (i < n) {
      w->resets.fetch_add(1);
      w->p1.store(0);
      wake(*w);
    } else {
      w->p1.store(kParkOrder);
    }
  }
  if (Worker* w0 = Thread_list[0]; w0 && w0->th) {
    w0->th->NoDelay.store(FLowDelayMode.load());
    wake(*w0);
  }
}

void Tbase_Thread_pool::ClearAll(bool /*Freeit*/) {
  void* p;
  while (Task_list.Pop_Data_out(p)) free_task(static_cast<TTaskBase*>(p));
  // Freed outside the lock: a task's end may take locks whose holders wake tasks.
  std::vector<TTaskBase*> waiting;
  {
    LockGuard g(sleepers_lock_);
    for (TTaskBase* t : sleepers_) t->asleep_.store(false);
    waiting.swap(sleepers_);
    sleeper_count_.store(0);
  }
  for (TTaskBase* t : waiting) free_task(t);
}

void Tbase_Thread_pool::unlink_sleeper(TTaskBase* task) {
  const size_t i = task->sleep_slot_;
  if (i + 1 < sleepers_.size()) {
    sleepers_[i] = sleepers_.back();
    sleepers_[i]->sleep_slot_ = i;
  }
  sleepers_.pop_back();
  sleeper_count_.fetch_sub(1);
  task->asleep_.store(false, std::memory_order_release);
}

void Tbase_Thread_pool::idle_task(TTaskBase* task, int32_t worker) {
  bool wake_w0 = false;
  {
    LockGuard g(sleepers_lock_);
    if (task->idle_due_ > tick_msec()) {
      task->asleep_.store(true, std::memory_order_seq_cst);
      if (!task->woken_.load(std::memory_order_seq_cst)) {
        task->sleep_slot_ = sleepers_.size();
        sleepers_.push_back(task);
        sleeper_count_.fetch_add(1);
        wake_w0 = true;
      } else {
        task->asleep_.store(false);
      }
    }
  }
  if (!wake_w0) {
    queue_task(task);  // as after any step: this worker goes on
    return;
  }
  // Worker 0 may be waiting without this task's time and descriptors: it looks again.
  // Its own steps are followed by a wait that takes them in.
  if (worker == 0) return;
  std::lock_guard<std::mutex> g(workers_m_);
  if (Worker* w0 = Thread_list[0]; w0 && w0->th && w0->started) w0->th->Wake();
}

void Tbase_Thread_pool::wake_task(TTaskBase* task) {
  {
    LockGuard g(sleepers_lock_);
    if (!task->asleep_.load()) return;
    unlink_sleeper(task);
  }
  wake_for_queue(queue_task(task));
}

void Tbase_Thread_pool::serve_sleepers(TExThread* Sender) {
  const bool watched = std::exchange(sleepers_watched_, false);
  if (sleeper_count_.load() == 0) return;
  std::vector<TTaskBase*> ready;
  {
    LockGuard g(sleepers_lock_);
    // Without a wait that watched them, one look at every descriptor now.
    std::vector<pollfd> look;
    if (!watched) {
      for (TTaskBase* t : sleepers_) look.insert(look.end(), t->idle_fds_.begin(), t->idle_fds_.end());
      for (pollfd& p : look) p.revents = 0;
      if (!look.empty()) poll_retry(look.data(), look.size(), 0);
    }
    size_t at = 0;
    const int64_t now = tick_msec();
    for (TTaskBase* t : sleepers_) {
      bool go = t->idle_due_ <= now;
      for (const pollfd& p : t->idle_fds_) {
        const short seen = watched ? Sender->IdleEvents(p.fd) : look[at].revents;
        ++at;
        if (seen & (p.events | POLLERR | POLLHUP | POLLNVAL)) go = true;
      }
      if (go) ready.push_back(t);
    }
    for (TTaskBase* t : ready) unlink_sleeper(t);
  }
  if (ready.empty()) return;
  int32_t before = -1;
  for (TTaskBase* t : ready) {
    const int32_t n = queue_task(t);
    if (before < 0) before = n;
  }
  // Worker 0 steps them in this pass: others are woken only when it has more than one.
  const int32_t queued = before + static_cast<int32_t>(ready.size());
  if (queued > 1) wake_for_queue(queued - 1);
}

void Tbase_Thread_pool::watch_sleepers(TExThread* Sender) {
  if (sleeper_count_.load() == 0) return;
  LockGuard g(sleepers_lock_);
  for (TTaskBase* t : sleepers_) {
    Sender->IdleUntil(t->idle_due_);
    for (const pollfd& p : t->idle_fds_) {
      Sender->IdleWatch(p.fd, p.events);
      sleepers_watched_ = true;
    }
  }
}

TTaskBase* Tbase_Thread_pool::ForEach(
    const std::function<void(TTaskBase* task, int64_t tag_int, bool& found)>& func,
    int64_t tag_int) {
  if (!func) return nullptr;
  PYQ_FIFO_Item it = Task_list.ForEach(
      [&](PYQ_FIFO_Item item, int64_t tag, bool& DoNext) {
        bool found = false;
        func(static_cast<TTaskBase*>(item->Data_ptr), tag, found);
        DoNext = !found;
      },
      tag_int);
  if (it) return static_cast<TTaskBase*>(it->Data_ptr);
  LockGuard g(sleepers_lock_);
  // A copy: func may wake the task it is given, which takes it out of the sleepers.
  const std::vector<TTaskBase*> waiting = sleepers_;
  for (TTaskBase* t : waiting) {
    bool found = false;
    func(t, tag_int, found);
    if (found) return t;
  }
  return nullptr;
}

TTaskBase* Tbase_Thread_pool::take_recycled(const std::type_info& cls) {
  // Only a task of the very class asked for may come back: another class would be used
  // through the wrong type.
  Recycle_Task_list.lockPool();
  PYQ_FIFO_Item it = Recycle_Task_list.ForEach(
      [&](PYQ_FIFO_Item item, int64_t, bool& DoNext) {
        if (typeid(*static_cast<TTaskBase*>(item->Data_ptr)) == cls) DoNext = false;
      },
      0);
  TTaskBase* t = nullptr;
  if (it) {
    Recycle_Task_list.Fetch_Item(it);
    t = static_cast<TTaskBase*>(it->Data_ptr);
    it->Data_ptr = nullptr;
    Recycle_Task_list.push_blank(it);
  }
  Recycle_Task_list.unlockPool();
  return t;
}

Tbase_Thread_pool::WorkerState Tbase_Thread_pool::worker_state(int32_t i) {
  std::lock_guard<std::mutex> g(workers_m_);
  if (i < 0 || i >= kMaxWorkers || !Thread_list[i]) return WorkerState::none;
  Worker& w = *Thread_list[i];
  if (!w.started || w.permit.parked()) return WorkerState::suspended;
  return WorkerState::running;
}

int64_t Tbase_Thread_pool::worker_idle_count(int32_t i) {
  std::lock_guard<std::mutex> g(workers_m_);
  if (i < 0 || i >= kMaxWorkers || !Thread_list[i]) return 0;
  return Thread_list[i]->p1.load();
}

void Tbase_Thread_pool::retire(TTaskBase* task) {
  if (fRecyle_Task.load()) {
    Recycle_Task_list.push(task, nullptr, 0, false);
  } else {
    free_task(task);
  }
}

bool Tbase_Thread_pool::run_deferred_init(TTaskBase* task) {
  if (!task->Active() || !task->ReadyTo_Delay_Active.exchange(false)) return true;
  const bool ok = guarded_call("TTaskBase.Task_Init", [&] { task->Task_Init(); });
  task->Running_Thread.store(nullptr);
  if (!ok) guarded_call("TTaskBase.SetActive", [&] { task->SetActive(false); });
  return ok;
}

namespace {

// Counts an empty step in a worker's idle count, which Add_task rewrites from other
// threads (a wake resets it, a park order replaces it). The new count is stored only over
// the value it was computed from, so such a write is never overwritten: the step looks
// again at what was written. False when the count holds a park order; otherwise a is the
// step's count (the value read plus extra(value read)) and next(a) was stored.
template <class Extra, class Next>
bool count_idle_step(std::atomic<int64_t>& p1, Extra extra, int64_t& a, Next next) {
  int64_t seen = p1.load();
  for (;;) {
    if (seen == Tbase_Thread_pool::kParkOrder) return false;
    a = seen + extra(seen);
    if (p1.compare_exchange_weak(seen, next(a))) return true;
  }
}

}  // namespace

template <class Next>
bool Tbase_Thread_pool::count_idle(Worker& w, int64_t own, int64_t& a, Next next) {
  const int64_t now = w.wait_passes > 0 ? tick_msec() : 0;
  const bool counted = count_idle_step(
      w.p1, [&](int64_t seen) { return own + passes_slept(w, seen, now); }, a, next);
  w.wait_passes = 0;
  return counted;
}

bool Tbase_Thread_pool::worker_step(Worker& w, TExThread* Sender) {
  void* p = nullptr;
  if (Task_list.Pop_Data_out(p)) {
    auto* task = static_cast<TTaskBase*>(p);
    w.p1.store(0);
    w.wait_passes = 0;
    w.idle_wait = 0;
    task->Running_Thread.store(Sender);
    task->step_worked_ = false;
    // Wakes from here on are for what this step may not see: it does not wait after them.
    task->woken_.store(false, std::memory_order_seq_cst);
    task->idle_asked_ = false;
    task->idle_due_ = TExThread::kNoDue;
    task->idle_fds_.clear();
    run_deferred_init(task);
    if (task->Active()) {
      // Whatever a step throws switches its task off: re-queueing it would only make it
      // throw again on every step.
      if (!guarded_call("TTaskBase.Task_Exec", [&] { task->Task_Exec(); })) {
        guarded_call("TTaskBase.SetActive", [&] { task->SetActive(false); });
      }
    }
    w.last_worked = task->step_worked_;
    if (!task->Active()) {
      retire(task);
    } else if (task->idle_asked_ && !task->step_worked_) {
      idle_task(task, w.idx);
    } else {
      queue_task(task);
    }
    return true;
  }

  int64_t a = 0;
  if (!count_idle(w, 0, a, [](int64_t c) {
        return c % 50 == 30 && c > 1200 ? 0 : c + 1;  // a long idle starts the count anew
      })) {
    park(w, Sender);
    return false;
  }
  if (a % 50 == 30) {
    if (w.idx == 0) guarded_call("Tbase_Thread_pool.on_Idle", [&] { on_Idle(this); });
    if (a > 1200 && w.idx >= 2) park(w, Sender);
  }
  w.idle_wait = 1;  // the pass may idle until the next upkeep step
  return false;
}

void Tbase_Thread_pool::Thread_Exec(TExThread* Sender) {
  Worker* w = worker_of(Sender);
  if (!w) return;
  if (w->idx == 0) guarded_call("Tbase_Thread_pool.serve_sleepers", [&] { serve_sleepers(Sender); });
  // Two steps, not counting those that did work, and at most kMostStepsPerPass in all.
  int looked = 0;
  for (int i = 0; looked < 2 && i < kMostStepsPerPass && !w->stop.load(); ++i) {
    bool found = false;
    w->idle_wait = 0;
    w->last_worked = false;
    guarded_call("Tbase_Thread_pool.step", [&] { found = worker_step(*w, Sender); });
    if (!found) break;
    if (!w->last_worked) ++looked;
  }
  if (!w->idle_wait) return;
  // Only upkeep steps that do something wake an idle worker: worker 0's on_Idle every 50
  // passes while a subclass may hook it, and the end of a long idle (a park from worker 2
  // on, a fresh count for the others). The passes slept through still count.
  const int64_t n = w->p1.load();
  bool waits = false;
  if ((w->idx == 0 && !idle_hook_empty_.load(std::memory_order_relaxed)) || n < 0 || n >= kLongIdleCount) {
    waits = idle_until_upkeep(*w, Sender, 50, 30);
  } else if (w->idx >= 2) {
    waits = idle_until_upkeep(*w, Sender, kLongIdleCount + 1, kLongIdleCount);
  } else {
    // Workers 0 and 1 never park: the end of their long idle changes nothing but the
    // count, which the passes slept keep as that step would have.
    waits = idle_until_woken(*w, Sender);
  }
  // Only a pass that waits anyway: descriptors named without a time would make a wait of
  // a pass that is to keep the pace.
  if (waits && w->idx == 0) guarded_call("Tbase_Thread_pool.watch_sleepers", [&] { watch_sleepers(Sender); });
}

// ---------------------------------------------------------------------------------------
// TQueue_Task_Pool

void TQueue_Task_Pool::Thread_Exec(TExThread* Sender) {
  Worker* w = worker_of(Sender);
  if (!w) return;
  for (int i = 0; i < 3 && !w->stop.load(); ++i) {
    void* p = nullptr;
    if (!Task_list.Pop_Data_out(p)) {
      // Each empty step counts itself and the passes its idle wait stood in for.
      int64_t c = 0;
      if (!count_idle(*w, 1, c, [&](int64_t n) { return n % 150 == 99 && n > 3000 && w->idx < 2 ? 0 : n; })) {
        park(*w, Sender);
        return;
      }
      if (c % 150 == 99) {
        guarded_call("TQueue_Task_Pool.on_Idle", [&] { on_Idle(this); });
        if (c > 3000 && w->idx >= 2) {
          park(*w, Sender);
          return;
        }
      }
      // Until the step that counts the next upkeep (a remainder of 99): the next step
      // counts one more than the stored count, plus the passes slept.
      idle_until_upkeep(*w, Sender, 150, 98);
      return;
    }
    auto* task = static_cast<TTaskBase*>(p);
    w->p1.store(0);
    w->wait_passes = 0;
    run_deferred_init(task);
    guarded_call("TTaskBase.Task_Exec", [&] { task->Task_Exec(); });
    bool AutoFree = true;
    if (on_Task_out_Exec) {
      guarded_call("TQueue_Task_Pool.on_Task_out_Exec", [&] { on_Task_out_Exec(task, AutoFree); });
    }
    if (AutoFree) free_task(task);
  }
}

}  // namespace qelt

#include "foundation/threads/yq_thread_common_class.h"

#include "foundation/threads/threadfunc.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <unordered_set>

#include "foundation/process/ex_funcs_process.h"
#include "foundation/system/ex_funcs_time.h"
#include "foundation/threads/guarded_call.h"
#include "foundation/threads/live_thread_registry.h"

namespace qelt {


TYQ_New_Thread::TYQ_New_Thread() {
  // Counts as parked long enough at once.
  f_at_last_pause.store(tick_msec() - 10);
  // Joins held by this maker: a shutdown drain on another thread leaves the worker alone
  // until the Create call lets go of it (TLiveThreadRegistry::made).
  serial_ = TLiveThreadRegistry<TYQ_New_Thread>::get().enter(this, "TYQ_New_Thread.shutdown");
}

TYQ_New_Thread::~TYQ_New_Thread() = default;

TYQ_New_Thread* TYQ_New_Thread::Create() {
  auto* th = new TYQ_New_Thread();
  TLiveThreadRegistry<TYQ_New_Thread>::get().made(th, th->serial_, false);
  return th;
}

TYQ_New_Thread* TYQ_New_Thread::CreateAndStart(TYQ_Thread_Exec_func Exec_func) {
  auto* th = new TYQ_New_Thread();
  bool started = false;
  try {
    th->SetonExec(std::move(Exec_func));
    th->Start();
    started = true;
  } catch (...) {
    TLiveThreadRegistry<TYQ_New_Thread>::get().made(th, th->serial_, false);
    throw;
  }
  TLiveThreadRegistry<TYQ_New_Thread>::get().made(th, th->serial_, started);
  return th;
}

int32_t TYQ_New_Thread::live_count() noexcept {
  return TLiveThreadRegistry<TYQ_New_Thread>::get().count();
}

void TYQ_New_Thread::SetRecyleMsec(int32_t v) noexcept { FRecyleMsec.store(std::clamp(v, 0, 100)); }

void TYQ_New_Thread::SetonExec(TYQ_Thread_Exec_func f) {
  LockGuard g(lock);
  onExec = std::move(f);
  cb_gen_.fetch_add(1, std::memory_order_release);
}

void TYQ_New_Thread::SetonGetNewTask(TYQ_Get_New_Task_func f) {
  LockGuard g(lock);
  onGetNewTask = std::move(f);
  cb_gen_.fetch_add(1, std::memory_order_release);
}

void TYQ_New_Thread::launch_locked() {
  std::thread t([this] { body(); });
  loop_id_ = t.get_id();
  launched_.store(true, std::memory_order_release);
  t.detach();
}

TYQ_New_Thread* TYQ_New_Thread::Start() {
  f_at_last_start.store(tick_msec(), std::memory_order_relaxed);
  suspended_.store(false);
  if (!launched_.load(std::memory_order_acquire)) {
    const uint64_t serial = serial_;
    bool launched = false;
    {
      std::lock_guard<std::mutex> g(m_);
      if (!launched_.load(std::memory_order_relaxed) && !terminated_.load()) {
        launch_locked();
        launched = true;
      }
    }
    if (launched) {
      // The worker may end and free itself from here: the registry looks only at the
      // address and the serial, and lets a drain close a worker made while it runs.
      TLiveThreadRegistry<TYQ_New_Thread>::get().started(this, serial);
      return this;
    }
  }
  permit_.release();
  return this;
}

TYQ_New_Thread* TYQ_New_Thread::pause() {
  f_exec_count.store(0);
  f_at_last_pause.store(tick_msec());
  suspended_.store(true);
  // Closing sets terminated_ and then releases the permit, so a parked worker needs no
  // polls: an idle pool costs nothing.
  permit_.park([this] { return terminated_.load(); }, detail::ParkPermit::kNoPoll);
  suspended_.store(false);
  return this;
}

bool TYQ_New_Thread::isAvaliable() {
  return suspended_.load() && std::llabs(tick_msec() - f_at_last_pause.load()) > FRecyleMsec.load();
}

bool TYQ_New_Thread::AddTask(void* task) {
  LockGuard g(lock);
  if (FsingleTaskMode.load()) {
    if (task_list[0]) return false;
    task_list[0] = task;
    return true;
  }
  for (int32_t i = 0; i < kSlots; ++i) {
    if (!task_list[i]) {
      task_list[i] = task;
      f_last_got_idx = i;
      return true;
    }
  }
  return false;
}

bool TYQ_New_Thread::RemoveTask(void* task) {
  LockGuard g(lock);
  if (FsingleTaskMode.load()) {
    const bool held = task_list[0] == task;
    task_list[0] = nullptr;
    return held;
  }
  for (void*& slot : task_list) {
    if (slot == task) {
      slot = nullptr;
      return true;
    }
  }
  return false;
}

bool TYQ_New_Thread::RemoveTaskThenPause(void* task) {
  const bool r = RemoveTask(task);
  pause();
  return r;
}

bool TYQ_New_Thread::isNonTaskNow() {
  LockGuard g(lock);
  if (FsingleTaskMode.load()) return task_list[0] == nullptr;
  return std::all_of(std::begin(task_list), std::end(task_list), [](void* p) { return !p; });
}

void TYQ_New_Thread::CloseAndNil(TYQ_New_ThreadRef& TH) noexcept {
  // Emptied only after Close, which waits for a step in progress that may read it.
  TH.Close();
  TH = nullptr;
}

void TYQ_New_Thread::close_acquired() noexcept {
  guarded_call("TYQ_New_Thread.Close", [&] {
    LockGuard g(lock);  // a step inside its slot scan finishes it first
    onGetNewTask = nullptr;
    onExec = nullptr;
    cb_gen_.fetch_add(1, std::memory_order_release);
  });
  terminated_.store(true);
  run_.fetch_or(kStop, std::memory_order_acq_rel);
  std::unique_lock<std::mutex> lk(m_);
  if (!launched_.load(std::memory_order_relaxed)) {
    try {
      launch_locked();  // it sees the request at once, ends and frees itself
    } catch (const std::system_error& e) {
      note_guarded_error("TYQ_New_Thread.Close", e.what());
    }
  }
  lk.unlock();
  permit_.release();
  lk.lock();
  if (std::this_thread::get_id() != loop_id_) {
    // Counted in under m_, so the worker's wake (also under m_) cannot pass between the
    // look at kBusy and the wait.
    run_.fetch_add(kCloser, std::memory_order_acq_rel);
    cv_.wait(lk, [&] { return !(run_.load(std::memory_order_acquire) & kBusy); });
    run_.fetch_sub(kCloser, std::memory_order_acq_rel);
  }
  --closers_;
  cv_.notify_all();
}

void TYQ_New_Thread::step() {
  void* task = nullptr;
  const bool single = FsingleTaskMode.load(std::memory_order_relaxed);
  bool occupied = false;
  bool at_position = false;
  if (cb_gen_.load(std::memory_order_acquire) != seen_gen_) {
    LockGuard g(lock);
    exec_copy_ = onExec;
    get_new_copy_ = onGetNewTask;
    seen_gen_ = cb_gen_.load(std::memory_order_relaxed);
  }
  const TYQ_Thread_Exec_func& exec = exec_copy_;
  const TYQ_Get_New_Task_func& get_new = get_new_copy_;
  // A worker fed by onGetNewTask never looks at its slots: no lock per step.
  if (!(single && get_new)) {
    LockGuard g(lock);
    if (single) {
      task = task_list[0];
    } else {
      for (int32_t i = 0; i < kSlots; ++i) {
        if (!task_list[i]) continue;
        occupied = true;
        if (i == f_last_got_idx) {
          task = task_list[i];
          at_position = true;
        }
      }
      f_last_got_idx = (f_last_got_idx + 1) % kSlots;
    }
  }

  bool worked = false;
  if (single) {
    if (get_new) {
      task = nullptr;
      guarded_call("TYQ_New_Thread.onGetNewTask", [&] { task = get_new(); });
    }
    if (task) {
      worked = true;
      f_exec_count.fetch_add(1);
      if (exec) guarded_call("TYQ_New_Thread.onExec", [&] { exec(this, task); });
    }
  } else if (occupied) {
    worked = true;
    f_exec_count.fetch_add(1);
    if (at_position && exec) guarded_call("TYQ_New_Thread.onExec", [&] { exec(this, task); });
  }

  if (worked) {
    const int32_t c = f_exec_count.load();
    if (c % kPaceEvery == kPaceAt) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (c > 1879047936) f_exec_count.store(1);
  }
  if (!worked && !terminated_.load()) {
    if (f_auto_pause.load()) {
      if (single && get_new) {
        // Say "parked" first, then ask once more: an owner that queued work after our
        // first ask and saw us still running relies on this ask to see it.
        suspended_.store(true);
        guarded_call("TYQ_New_Thread.onGetNewTask", [&] { task = get_new(); });
        if (task) {
          suspended_.store(false);
          f_exec_count.fetch_add(1);
          if (exec) guarded_call("TYQ_New_Thread.onExec", [&] { exec(this, task); });
          return;
        }
      }
      pause();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

namespace {
thread_local TYQ_New_Thread* tl_worker = nullptr;
}  // namespace

void TYQ_New_Thread::rest_current() noexcept {
  if (tl_worker != nullptr) tl_worker->f_exec_count.store(0);
}

void TYQ_New_Thread::body() noexcept {
  set_current_thread_name("pool-thread");
  tl_worker = this;
  for (;;) {
    if (run_.fetch_or(kBusy, std::memory_order_acq_rel) & kStop) break;
    guarded_call("TYQ_New_Thread.step", [&] { step(); });
    if (run_.fetch_and(~kBusy, std::memory_order_acq_rel) >= kCloser) {
      std::lock_guard<std::mutex> g(m_);
      cv_.notify_all();
    }
  }
  if (run_.fetch_and(~kBusy, std::memory_order_acq_rel) >= kCloser) {
    std::lock_guard<std::mutex> g(m_);
    cv_.notify_all();
  }
  TLiveThreadRegistry<TYQ_New_Thread>::get().leave(this);
  guarded_call("TYQ_New_Thread.free", [&] { delete this; });
}

}  // namespace qelt

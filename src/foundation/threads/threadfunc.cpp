#include "foundation/threads/threadfunc.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <system_error>
#include <typeinfo>
#include <unordered_set>

#include "foundation/containers/ext_list_locked.h"
#include "foundation/process/ex_funcs_process.h"
#include "foundation/system/ex_funcs_time.h"
#include "foundation/threads/guarded_call.h"
#include "foundation/threads/live_thread_registry.h"

namespace qelt {


namespace {
constexpr auto kPassSleep = std::chrono::milliseconds(1);
}

TExThread::TExThread(TExThread_Event exec, TExThread_UserFunc user)
    : userfunc(std::move(user)), onExec(std::move(exec)) {
  // Joins held by this maker: a shutdown drain on another thread leaves the object alone
  // until the Create call lets go of it (TLiveThreadRegistry::made).
  serial_ = TLiveThreadRegistry<TExThread>::get().enter(this, "TExThread.shutdown");
}

TExThread::~TExThread() = default;

TExThread* TExThread::Create() { return made(new TExThread({}, {}), false); }

TExThread* TExThread::CreateAndStart(TExThread_Event Exec_func) {
  const bool run = static_cast<bool>(Exec_func);
  TExThread* th = new TExThread(std::move(Exec_func), {});
  if (run) {
    try {
      th->start();
    } catch (...) {
      made(th, false);  // no thread could be made: a drain may still end it
      throw;
    }
  }
  return made(th, run);
}

TExThread* TExThread::CreateFunc(TExThread_Func func, void* fUserData) {
  TExThread_UserFunc user;
  user.func = func;
  user.UserData = fUserData;
  return made(new TExThread({}, std::move(user)), false);
}

TExThread* TExThread::made(TExThread* th, bool started) {
  TLiveThreadRegistry<TExThread>::get().made(th, th->serial_, started);
  return th;
}

void TExThread::CloseAndNil(TExThreadRef& TH) noexcept {
  // Emptied only once Close has waited for the pass in progress: a pass may read its
  // owner's handle (to pace or wake its own loop).
  TH.Close();
  TH = nullptr;
}

int32_t TExThread::live_count() noexcept {
  return TLiveThreadRegistry<TExThread>::get().count();
}

namespace {
// The class's own name out of a mangled type name ("N4qelt12TYQ_Vorn_cliE" -> "TYQ_Vorn_cli"):
// the last length-prefixed part.
std::string short_type_name(const char* mangled) {
  std::string_view m(mangled);
  std::string_view last;
  size_t i = 0;
  while (i < m.size()) {
    if (m[i] < '0' || m[i] > '9') {
      ++i;
      continue;
    }
    size_t n = 0;
    while (i < m.size() && m[i] >= '0' && m[i] <= '9') n = n * 10 + static_cast<size_t>(m[i++] - '0');
    if (n > m.size() - i) break;
    last = m.substr(i, n);
    i += n;
  }
  return std::string(last.empty() ? m : last);
}
}  // namespace

void set_current_thread_name(std::string_view name) noexcept {
  char buf[16];
  const size_t n = std::min(name.size(), sizeof buf - 1);
  std::copy_n(name.data(), n, buf);
  buf[n] = '\0';
  pthread_setname_np(pthread_self(), buf);
}

void TExThread::launch_locked() {
  std::thread t([this] { body(); });
  loop_id_ = t.get_id();
  launched_ = true;
  t.detach();
}

void TExThread::start() {
  const uint64_t serial = serial_;
  {
    std::lock_guard<std::mutex> g(m_);
    if (launched_) return;
    launch_locked();
  }
  // From here the loop may end and free itself: the registry looks only at the address
  // and the serial, and lets a drain close a loop made while it runs.
  TLiveThreadRegistry<TExThread>::get().started(this, serial);
}

void TExThread::Close() noexcept {
  // Only the pointer and the serial are compared until the registry says the loop is
  // still there.
  TLiveThreadRegistry<TExThread>::get().close(this, serial_);
}

void TExThread::close_acquired() noexcept {
  bool run_here = false;
  {
    std::unique_lock<std::mutex> lk(m_);
    terminated_.store(true, std::memory_order_seq_cst);
    waker_->Wake();  // a loop in its idle wait ends it now
    if (onTerminate) guarded_call("TExThread.onTerminate", [&] { onTerminate(); });
    if (!launched_) {
      try {
        launch_locked();
      } catch (const std::system_error& e) {
        // No thread could be made: run the (empty) loop here so the object still ends.
        note_guarded_error("TExThread.Close", e.what());
        run_here = true;
      }
    }
    if (!run_here && std::this_thread::get_id() != loop_id_) {
      waiting_.fetch_add(1, std::memory_order_seq_cst);
      cv_.wait(lk, [&] {
        return start_done_.load(std::memory_order_seq_cst) && !busy_.load(std::memory_order_seq_cst);
      });
      waiting_.fetch_sub(1, std::memory_order_seq_cst);
      // The loop makes no further pass: onExec is ours to clear. (From inside a pass it
      // is cleared by the loop itself once the pass has ended.)
      guarded_call("TExThread.Close", [&] {
        onExec = nullptr;
        onTerminate = nullptr;  // the owner may go once this returns
      });
    }
    --closers_;
    cv_.notify_all();
  }
  if (run_here) body();
}

void TExThread::notify_waiters() noexcept {
  if (waiting_.load(std::memory_order_seq_cst) > 0) {
    std::lock_guard<std::mutex> g(m_);
    cv_.notify_all();
  }
}

void TExThread::body() noexcept {
  set_current_thread_name(Name.empty() ? "loop" : Name);
  if (onStart) guarded_call("TExThread.onStart", [&] { onStart(this); });
  start_done_.store(true, std::memory_order_seq_cst);
  notify_waiters();

  // Between two passes with no pause at all (NoDelay, no idle wait asked for) busy_ stays
  // set: the two stores would be most of the loop's own cost. A Close in that gap already
  // waits (it saw busy_ set) and the next check of terminated_ ends the loop at once, so it
  // waits for no pass that will not come. Every clear of busy_ is followed by the
  // sequentially consistent set and check below before another pass, as Close requires.
  bool busy = false;
  for (;;) {
    if (!busy) busy_.store(true, std::memory_order_seq_cst);
    if (terminated_.load(std::memory_order_seq_cst)) break;
    waker_->begin_pass();
    idle_due_ = kNotIdle;
    if (onExec) guarded_call("TExThread.onExec", [&] { onExec(this); });
    if (userfunc.func) guarded_call("TExThread.userfunc", [&] { userfunc.func(userfunc.UserData); });
    busy = idle_due_ == kNotIdle && NoDelay.load(std::memory_order_relaxed);
    if (busy) {
      seen_.clear();
      watch_.clear();
      continue;
    }
    busy_.store(false, std::memory_order_seq_cst);
    notify_waiters();
    pause_after_pass();
  }
  busy_.store(false, std::memory_order_seq_cst);
  notify_waiters();

  {
    std::lock_guard<std::mutex> g(m_);
    guarded_call("TExThread.Close", [&] {
      onExec = nullptr;
      onTerminate = nullptr;
    });
  }
  if (onStop) guarded_call("TExThread.onStop", [&] { onStop(this); });

  // Leave the registry only once no Close is still inside this object.
  TLiveThreadRegistry<TExThread>::get().leave(this);
  guarded_call("TExThread.free", [&] { delete this; });
}

void TExThread::IdleUntil(int64_t due_msec) noexcept {
  if (due_msec == kNotIdle) due_msec = kNotIdle + 1;
  if (idle_due_ == kNotIdle || due_msec < idle_due_) idle_due_ = due_msec;
}

void TExThread::IdleWatch(int fd, short events) {
  if (watch_.empty()) watch_.push_back(pollfd{-1, 0, 0});
  watch_.push_back(pollfd{fd, events, 0});
  if (idle_due_ == kNotIdle) idle_due_ = kNoDue;
}

short TExThread::IdleEvents(int fd) const noexcept {
  for (size_t i = 1; i < seen_.size(); ++i) {
    if (seen_[i].fd == fd) return seen_[i].revents;
  }
  return 0;
}

void TExThread::pause_after_pass() noexcept {
  if (idle_due_ == kNotIdle) {
    seen_.clear();
    watch_.clear();
    if (!NoDelay.load(std::memory_order_relaxed)) std::this_thread::sleep_for(kPassSleep);
    return;
  }
  pollfd own{-1, 0, 0};
  pollfd* fds = watch_.empty() ? &own : watch_.data();
  const nfds_t n = watch_.empty() ? 1 : watch_.size();
  // A hooked clock moves without telling anyone: look at it again every millisecond.
  const bool hooked = clock_hooked();
  // A due time already reached is no sleep to save: the pass comes at once.
  const bool due_now = idle_due_ != kNoDue && idle_due_ - tick_msec() <= 0;
  if (SpinBeforeIdle && !due_now &&
      spin_.look([&] { return waker_->wait(fds, n, 0); },
                 [&] { return terminated_.load(std::memory_order_relaxed); })) {
    std::swap(watch_, seen_);
    watch_.clear();
    return;
  }
  for (;;) {
    int timeout = -1;
    if (idle_due_ != kNoDue) {
      const int64_t left = idle_due_ - tick_msec();
      if (left <= 0) {
        // The due time has come: only look at the descriptors. No sleep ended here, so
        // the look's state stays as the last wake left it.
        waker_->wait(fds, n, 0);
        break;
      }
      timeout = hooked ? 1 : static_cast<int>(std::min<int64_t>(left, INT_MAX));
    }
    if (waker_->wait(fds, n, timeout)) {
      // A Wake or a ready descriptor: more may follow at once.
      if (SpinBeforeIdle) spin_.found_work();
      break;
    }
    if (SpinBeforeIdle) spin_.found_nothing();
  }
  std::swap(watch_, seen_);
  watch_.clear();
}

// ---- TActiveThread_Base_Class ----

TActiveThread_Base_Class::TActiveThread_Base_Class(bool ThreadMode) : f_ThreadMode(ThreadMode) {
  if (f_ThreadMode) th = TExThread::Create();
}

TActiveThread_Base_Class::~TActiveThread_Base_Class() {
  // A subclass has switched itself off already; for the base itself this runs the (empty)
  // Deactivate and closes the loop.
  if (FActive.load(std::memory_order_acquire) && subclassed_.load(std::memory_order_relaxed)) {
    note_guarded_error("TActiveThread_Base_Class.destroy",
                       "destroyed while on: switch off in the subclass destructor");
  }
  guarded_call("TActiveThread_Base_Class.destroy", [&] { SetActive(false); });
  TExThread::CloseAndNil(th);
}

void TActiveThread_Base_Class::SetActive(bool v) {
  // An exchange: of two threads switching at once only one goes on.
  if (FActive.exchange(v, std::memory_order_acq_rel) == v) return;
  if (v) {
    subclassed_.store(typeid(*this) != typeid(TActiveThread_Base_Class), std::memory_order_relaxed);
    Activate();
    if (f_ThreadMode && !th) th = TExThread::Create();
    if (th) {
      th->Name = short_type_name(typeid(*this).name());
      th->onExec = [this](TExThread*) {
        if (FActive.load(std::memory_order_acquire)) Execute();
      };
      th->start();
    }
  } else {
    // Close waits for a pass in progress, so Deactivate never overlaps Execute.
    TExThread::CloseAndNil(th);
    Deactivate();
  }
}

// ---- Tiny threads ----

namespace {
// Set on the pool thread while it runs its pass: a tiny thread released from inside its
// own run must not wait for that run to end.
thread_local bool tl_in_tiny_pass = false;
// What the tiny thread being run said about its next work (IdleUntil); read by the pass
// after the run, since the tiny thread itself may be gone by then.
constexpr int64_t kTinyBusy = INT64_MIN;
thread_local int64_t tl_tiny_idle_due = kTinyBusy;

std::mutex& pool_mutex() {
  static auto* m = new std::mutex();
  return *m;
}
std::shared_ptr<TTinyThread_Pool>& pool_slot() {
  static auto* p = new std::shared_ptr<TTinyThread_Pool>();
  return *p;
}
}  // namespace

TTinyThread::~TTinyThread() {
  TTinyThread_Event f;
  {
    std::lock_guard<std::mutex> g(m_);
    f = std::move(on_Free);
  }
  if (f) guarded_call("TTinyThread.free", [&] { f(this); });
}

void TTinyThread::set_thread_exec_event(TTinyThread_Event ev) {
  std::lock_guard<std::mutex> g(m_);
  on_exec = std::move(ev);
}

void TTinyThread::set_on_Free(TTinyThread_Event ev) {
  std::lock_guard<std::mutex> g(m_);
  on_Free = std::move(ev);
}

void TTinyThread::Execute() noexcept {
  // A copy: the callback may release this tiny thread; nothing here touches it afterwards.
  TTinyThread_Event f;
  {
    std::lock_guard<std::mutex> g(m_);
    guarded_call("TTinyThread.Execute", [&] { f = on_exec; });
  }
  if (f) guarded_call("TTinyThread.Execute", [&] { f(this); });
}

void TTinyThread::IdleUntil(int64_t due_msec) noexcept {
  if (!tl_in_tiny_pass) return;
  if (due_msec == kTinyBusy) due_msec = kTinyBusy + 1;
  if (tl_tiny_idle_due == kTinyBusy || due_msec < tl_tiny_idle_due) tl_tiny_idle_due = due_msec;
}

std::shared_ptr<TLoopWaker> TTinyThread::WakeHandle() {
  std::lock_guard<std::mutex> g(m_);
  return waker_;
}

void TTinyThread::Wake() noexcept {
  if (auto w = WakeHandle()) w->Wake();
}

std::shared_ptr<ITinyThread> new_tiny_thread(TTinyThread_Event ev) {
  auto t = std::make_shared<TTinyThread>();
  t->set_thread_exec_event(std::move(ev));
  TTinyThread_Pool::instance()->add_task(t.get());
  return t;
}

std::shared_ptr<TTinyThread_Pool> TTinyThread_Pool::instance() {
  std::shared_ptr<TTinyThread_Pool> p;
  bool made = false;
  {
    std::lock_guard<std::mutex> g(pool_mutex());
    p = pool_slot();
    if (!p) {
      p = std::make_shared<TTinyThread_Pool>();
      pool_slot() = p;
      made = true;
    }
  }
  if (made) {
    // Dropping the process's reference at shutdown frees the pool once no pass and no
    // release is still inside it.
    add_shutdown_hook([] {
      std::shared_ptr<TTinyThread_Pool> old;
      {
        std::lock_guard<std::mutex> g(pool_mutex());
        old.swap(pool_slot());
      }
    });
    p->start();
  }
  return p;
}

std::shared_ptr<TTinyThread_Pool> TTinyThread_Pool::current() {
  std::lock_guard<std::mutex> g(pool_mutex());
  return pool_slot();
}

TTinyThread_Pool::TTinyThread_Pool() : list(std::make_shared<TThreadSafe_ObjectList>()) {}

void TTinyThread_Pool::start() {
  std::weak_ptr<TTinyThread_Pool> wp = weak_from_this();
  th = TExThread::Create();
  th->Name = "tiny-pool";
  waker_ = th->WakeHandle();
  th->onExec = [wp](TExThread* Sender) {
    // Held for the pass, so the pool cannot be freed under it.
    if (auto p = wp.lock()) p->pass(Sender);
  };
  th->start();
}

TTinyThread_Pool::~TTinyThread_Pool() {
  TExThread::CloseAndNil(th);
  guarded_call("TTinyThread_Pool.destroy", [&] {
    LockGuard g(list->Lock);
    for (int32_t i = 0, n = list->Count(); i < n; ++i) {
      if (auto* t = static_cast<TTinyThread*>(list->ItemOfIndex(i))) t->set_on_Free(nullptr);
    }
    list->SetOwnsObjects(false);
  });
  list.reset();
}

void TTinyThread_Pool::add_task(TTinyThread* t) {
  if (!t) return;
  std::weak_ptr<TTinyThread_Pool> wp = weak_from_this();
  t->set_on_Free([wp, l = list](TTinyThread* sender) {
    if (auto p = wp.lock()) {
      p->remove_task(sender);
    } else {
      // The pool is being destroyed (no pass runs any more): leave the list before the
      // destructor's walk can reach this tiny thread, or after it is done.
      l->Remove(sender);
    }
  });
  {
    std::lock_guard<std::mutex> g(t->m_);
    t->waker_ = waker_;
  }
  list->Add(t, true);
  if (waker_) waker_->Wake();  // an idle pool runs the newcomer now
}

int32_t TTinyThread_Pool::task_count() { return list->Count(); }

void TTinyThread_Pool::remove_task(TTinyThread* t) {
  list->Remove(t);
  if (tl_in_tiny_pass) return;  // released from inside the pool's own pass
  std::unique_lock<std::mutex> lk(run_m_);
  run_cv_.wait(lk, [&] { return running_ != t; });
}

void TTinyThread_Pool::pass(TExThread* Sender) {
  tl_in_tiny_pass = true;
  bool all_idle = true;
  int64_t due = TExThread::kNoDue;
  const int32_t n = list->Count();
  for (int32_t i = 0; i < n; ++i) {
    TTinyThread* t = nullptr;
    {
      // Taken and marked under the list's lock, so a release either removed it before or
      // waits for this run.
      LockGuard g(list->Lock);
      t = static_cast<TTinyThread*>(list->ItemOfIndex(i));
      if (!t) break;
      std::lock_guard<std::mutex> rg(run_m_);
      running_ = t;
    }
    tl_tiny_idle_due = kTinyBusy;
    t->Execute();
    if (tl_tiny_idle_due == kTinyBusy) {
      all_idle = false;
    } else {
      due = std::min(due, tl_tiny_idle_due);
    }
    {
      std::lock_guard<std::mutex> rg(run_m_);
      running_ = nullptr;
    }
    run_cv_.notify_all();
  }
  tl_in_tiny_pass = false;
  if (all_idle) Sender->IdleUntil(due);
}

// ---- TTimerThread ----

void TTimeout_func_obj::Do_func() {
  const int64_t now = tick_msec();
  if (R.at_last_exec == 0) R.at_last_exec = now;
  if (now - R.at_last_exec > 200) {
    R.at_last_exec = now;
    R.count_msec += 200;
    if (R.count_msec > R.timeout_msec) {
      R.count_msec = 0;
      // A copy: the callback may reset the runner, which frees this entry.
      TTimeout_func f = R.func;
      const int64_t tag = R.tagid;
      if (f) guarded_call("TTimerThread.func", [&] { f(tag); });
    }
  } else if (now < R.at_last_exec) {
    R.at_last_exec = now;  // the clock went back
  }
}

TTimerThread::~TTimerThread() { SetThreadMode(false); }

void TTimerThread::SetThreadMode(bool th_mode) {
  TExThreadRef old;
  {
    std::lock_guard<std::mutex> g(th_m_);
    if (th_mode) {
      if (th) return;
      th = TExThread::Create();
      th->Name = "timer";
      th->onExec = [this](TExThread* Sender) {
        const int64_t due = walk();
        Sender->IdleUntil(std::max(due, tick_msec() + 10));
      };
      th->start();
      return;
    }
    std::swap(old, th);
  }
  // Outside the lock: Close waits for a pass in progress, so the entries outlive it.
  TExThread::CloseAndNil(old);
}

void TTimerThread::Execute() {
  walk();
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

int64_t TTimerThread::walk() {
  LockGuard g(lock_);
  // By index: a callback that resets the runner ends the walk instead of breaking it.
  for (size_t i = 0; i < func_list.size(); ++i) {
    TTimeout_func_obj* e = func_list[i].get();
    guarded_call("TTimerThread.Do_func", [&] { e->Do_func(); });
  }
  int64_t due = TExThread::kNoDue;
  for (const auto& e : func_list) due = std::min(due, e->R.at_last_exec + 201);
  return due;
}

void TTimerThread::Reset() {
  LockGuard g(lock_);
  func_list.clear();
}

void TTimerThread::Add_Every_Sec(int32_t sec, int64_t tag, TTimeout_func proc) {
  auto e = std::make_unique<TTimeout_func_obj>();
  e->R.tagid = tag;
  e->R.func = std::move(proc);
  e->R.timeout_msec = static_cast<int64_t>(sec) * 1000;
  {
    LockGuard g(lock_);
    func_list.push_back(std::move(e));
  }
  std::lock_guard<std::mutex> g(th_m_);
  if (th) th->Wake();  // the loop may be idle with no entry at all
}

int32_t TTimerThread::Count() {
  LockGuard g(lock_);
  return static_cast<int32_t>(func_list.size());
}

}  // namespace qelt

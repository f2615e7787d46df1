#include "foundation/threadfunc.h"

#include <chrono>
#include <system_error>
#include <unordered_set>

#include "foundation/ex_funcs_process.h"
#include "foundation/guarded_call.h"

namespace qelt {

// The live loop threads of the process. It is never freed, so a loop that is still
// running during static destruction finds it intact.
struct ExThreadRegistry {
  std::mutex m;  // taken before any thread's own m_
  std::condition_variable cv;
  std::unordered_set<TExThread*> live;
  bool hook_registered = false;

  static ExThreadRegistry& get() {
    static auto* r = new ExThreadRegistry();
    return *r;
  }

  // Counts a closer on th when it is still live; false when its loop has already ended.
  static bool acquire(TExThread* th) {
    auto& r = get();
    std::lock_guard<std::mutex> g(r.m);
    if (!r.live.count(th)) return false;
    std::lock_guard<std::mutex> g2(th->m_);
    ++th->closers_;
    return true;
  }

  // The shutdown hook: closes every live loop and waits until their loops have ended.
  static void drain() {
    auto& r = get();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      std::vector<TExThread*> snap;
      {
        std::lock_guard<std::mutex> g(r.m);
        if (r.live.empty()) break;
        for (TExThread* th : r.live) {
          std::lock_guard<std::mutex> g2(th->m_);
          ++th->closers_;
          snap.push_back(th);
        }
      }
      for (TExThread* th : snap) th->close_acquired();
      std::unique_lock<std::mutex> lk(r.m);
      if (!r.cv.wait_until(lk, deadline, [&] { return r.live.empty(); })) {
        lk.unlock();
        note_guarded_error("TExThread.shutdown", "loop threads still running after 10 s");
        break;
      }
    }
    std::lock_guard<std::mutex> g(r.m);
    r.hook_registered = false;
  }
};

namespace {
constexpr auto kPassSleep = std::chrono::milliseconds(1);
}

TExThread::TExThread() {
  auto& r = ExThreadRegistry::get();
  bool need_hook = false;
  {
    std::lock_guard<std::mutex> g(r.m);
    r.live.insert(this);
    if (!r.hook_registered) {
      r.hook_registered = true;
      need_hook = true;
    }
  }
  if (need_hook) add_shutdown_hook(&ExThreadRegistry::drain);
}

TExThread::~TExThread() = default;

TExThread* TExThread::Create() { return new TExThread(); }

TExThread* TExThread::CreateAndStart(TExThread_Event Exec_func) {
  TExThread* th = Create();
  if (Exec_func) {
    th->onExec = std::move(Exec_func);
    th->start();
  }
  return th;
}

TExThread* TExThread::CreateFunc(TExThread_Func func, void* fUserData) {
  TExThread* th = Create();
  th->userfunc.func = func;
  th->userfunc.UserData = fUserData;
  return th;
}

void TExThread::CloseAndNil(TExThread*& TH) noexcept {
  TExThread* th = TH;
  TH = nullptr;
  if (th) th->Close();
}

int32_t TExThread::live_count() noexcept {
  auto& r = ExThreadRegistry::get();
  std::lock_guard<std::mutex> g(r.m);
  return static_cast<int32_t>(r.live.size());
}

void TExThread::launch_locked() {
  std::thread t([this] { body(); });
  loop_id_ = t.get_id();
  launched_ = true;
  t.detach();
}

void TExThread::start() {
  std::lock_guard<std::mutex> g(m_);
  if (launched_) return;
  launch_locked();
}

void TExThread::Close() noexcept {
  // Only the pointer is compared until the registry says the loop is still there.
  if (!ExThreadRegistry::acquire(this)) return;
  close_acquired();
}

void TExThread::close_acquired() noexcept {
  bool run_here = false;
  {
    std::unique_lock<std::mutex> lk(m_);
    guarded_call("TExThread.Close", [&] { onExec = nullptr; });
    terminated_.store(true, std::memory_order_release);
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
      cv_.wait(lk, [&] { return start_done_ && !busy_; });
    }
    --closers_;
    cv_.notify_all();
  }
  if (run_here) body();
}

void TExThread::body() noexcept {
  {
    std::lock_guard<std::mutex> g(m_);
    busy_ = true;
  }
  if (onStart) guarded_call("TExThread.onStart", [&] { onStart(this); });
  {
    std::lock_guard<std::mutex> g(m_);
    busy_ = false;
    start_done_ = true;
    if (closers_) cv_.notify_all();
  }

  while (!terminated_.load(std::memory_order_acquire)) {
    TExThread_Event exec;
    {
      std::lock_guard<std::mutex> g(m_);
      if (terminated_.load(std::memory_order_relaxed)) break;
      guarded_call("TExThread.pass", [&] { exec = onExec; });
      busy_ = true;
    }
    if (exec) guarded_call("TExThread.onExec", [&] { exec(this); });
    if (userfunc.func) guarded_call("TExThread.userfunc", [&] { userfunc.func(userfunc.UserData); });
    {
      std::lock_guard<std::mutex> g(m_);
      busy_ = false;
      if (closers_) cv_.notify_all();
    }
    guarded_call("TExThread.pass", [&] { exec = nullptr; });
    if (!NoDelay.load(std::memory_order_relaxed)) std::this_thread::sleep_for(kPassSleep);
  }

  if (onStop) guarded_call("TExThread.onStop", [&] { onStop(this); });

  // Leave the registry only once no Close is still inside this object.
  auto& r = ExThreadRegistry::get();
  for (;;) {
    std::unique_lock<std::mutex> rg(r.m);
    std::unique_lock<std::mutex> lk(m_);
    if (closers_ == 0) {
      r.live.erase(this);
      r.cv.notify_all();
      break;
    }
    rg.unlock();
    cv_.wait(lk, [&] { return closers_ == 0; });
  }
  guarded_call("TExThread.free", [&] { delete this; });
}

// ---- TActiveThread_Base_Class ----

TActiveThread_Base_Class::TActiveThread_Base_Class(bool ThreadMode) : f_ThreadMode(ThreadMode) {
  if (f_ThreadMode) th = TExThread::Create();
}

TActiveThread_Base_Class::~TActiveThread_Base_Class() {
  // A subclass has switched itself off already; for the base itself this runs the (empty)
  // Deactivate and closes the loop.
  guarded_call("TActiveThread_Base_Class.destroy", [&] { SetActive(false); });
  TExThread::CloseAndNil(th);
}

void TActiveThread_Base_Class::SetActive(bool v) {
  if (FActive.load(std::memory_order_acquire) == v) return;
  FActive.store(v, std::memory_order_release);
  if (v) {
    Activate();
    if (f_ThreadMode && !th) th = TExThread::Create();
    if (th) {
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

}  // namespace qelt

// The loop thread and its companions: the switchable object with its own loop, the
// tiny-thread pool that runs many light per-pass callbacks on one thread, and the
// periodic-callback runner.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/bytes/byte_string.h"
#include "foundation/containers/tobject.h"
#include "foundation/threads/live_thread_registry.h"
#include "foundation/threads/loop_waker.h"
#include "foundation/threads/rlock.h"
#include "foundation/threads/spin_budget.h"

namespace qelt {

class TExThread;

// Names the calling thread for the system (/proc/<pid>/task/<tid>/comm, debuggers): the
// first 15 bytes of name. Threads of the process's own pools and loops call it at their
// start, so a busy thread can be traced to its owner.
void set_current_thread_name(std::string_view name) noexcept;

// An owner's hold on a loop thread (see TLiveThreadRef).
using TExThreadRef = TLiveThreadRef<TExThread>;

using TExThread_Func = void (*)(void* UserData);
// A callback of the loop thread; the sender is the thread itself.
using TExThread_Event = std::function<void(TExThread* Sender)>;

struct TExThread_UserFunc {
  TExThread_Func func = nullptr;
  void* UserData = nullptr;
};

// Free for the owner; the thread never reads it.
struct TExThread_Param {
  int64_t p1 = 0;
  int64_t p2 = 0;
  ByteString p3;
  ByteString p4;
  void* p5 = nullptr;
  void* p6 = nullptr;
};

// The one general-purpose loop thread. It is created suspended; once started it calls
// onStart once, then on each pass onExec and userfunc followed by a 1 ms sleep (unless
// NoDelay), and onStop once after the last pass. It frees itself when its loop ends:
// the owner keeps a TExThreadRef (the pointer and the thread's serial), never deletes
// it and never joins it, and drops it at Close (CloseAndNil does both). A Close through
// a handle whose loop has ended does nothing, even when a newer loop has been given the
// same address.
//
// Close from another thread waits for the callbacks in progress (onStart or the current
// pass), so an owner may free itself right after it; Close from inside a callback of the
// thread returns at once. Fill the callbacks and NoDelay before start; afterwards only
// Close changes onExec.
//
// Every live loop thread is in a process registry that process_shutdown drains: each is
// closed and the shutdown waits for its loop to end, before static destruction. A loop
// made while the drain runs is closed too, once its Create call has returned (and, for a
// suspended one, once its maker has started or closed it): it is never freed under a
// maker still filling it. Past that it may end at any moment, as every loop of a
// shutting-down process, so the maker keeps it through a handle.
//
// Idle wait (opt-in): a pass that finds nothing to do calls IdleUntil and/or IdleWatch
// on its sender; the loop then waits, instead of its pause, until the earliest of that
// time, a Wake from any thread, Close, or readiness of a watched descriptor. A pass that
// asks for neither keeps the pace above. Whoever posts work to the loop calls Wake; a
// Wake given while the pass runs is kept, so the wait after it returns at once.
class TExThread {
 public:
  // A new suspended thread: no callbacks, NoDelay false.
  static TExThread* Create();
  // A new thread running Exec_func as onExec, started at once; with an empty Exec_func it
  // stays suspended so that the caller can fill it and call start.
  static TExThread* CreateAndStart(TExThread_Event Exec_func);
  // A new suspended thread whose userfunc is (func, fUserData).
  static TExThread* CreateFunc(TExThread_Func func, void* fUserData);
  // Closes the thread the handle holds (never raises) and empties the handle. A handle
  // to a thread whose loop has already ended is only cleared.
  static void CloseAndNil(TExThreadRef& TH) noexcept;
  static bool is_tiny_mode() noexcept { return false; }

  // Resumes a suspended thread; no effect on a running one.
  void start();
  // Asks the loop to end and clears onExec once no pass can call it any more; a
  // never-started thread is started so that it runs onStart and onStop and frees itself.
  // Never raises. The object may be gone as soon as Close returns. Through a plain
  // pointer only while the loop is known to run (from its own callbacks, say); owners
  // close through their handle.
  void Close() noexcept;

  // Given when the thread is made, never reused in the process.
  uint64_t serial() const noexcept { return serial_; }

  TExThread_UserFunc userfunc;
  bool Single_Thread_Mode = false;
  TExThread_Event onStart;
  TExThread_Event onStop;
  TExThread_Event onExec;
  TExThread_Param param;
  std::atomic<bool> NoDelay{false};
  // Called by Close on the closing thread, once the request is set and before Close waits
  // for the pass in progress: ends a blocking wait inside a pass that the idle wait does
  // not cover (a worker parked on a permit of its own), so that wait needs no polls to
  // notice the request. May run more than once. Set before start.
  std::function<void()> onTerminate;
  // The thread's name as the system shows it (/proc/<pid>/task/<tid>/comm, debuggers):
  // the owner's, so a busy thread can be traced to it. 15 bytes are kept. Set before
  // start; empty names it "loop".
  std::string Name;
  // Before an idle wait that follows a wake that found work, look at the watched
  // descriptors and Wake again for a short while (TSpinBudget). Set before start.
  bool SpinBeforeIdle = false;

  // Whether termination has been asked for.
  bool Terminated() const noexcept { return terminated_.load(std::memory_order_acquire); }

  // ---- Idle wait: called by the pass itself, on the loop thread ----
  // No due time: the wait ends only by Wake, Close or a watched descriptor.
  static constexpr int64_t kNoDue = INT64_MAX;
  // Wait after this pass until due_msec (tick_msec time) at the latest; several calls in
  // one pass keep the earliest. A time already reached makes no wait.
  void IdleUntil(int64_t due_msec) noexcept;
  // Also end this pass's wait when fd is ready for events (POLLIN, POLLOUT, ...); without
  // an IdleUntil in the same pass the wait has no time limit.
  void IdleWatch(int fd, short events);
  // In the pass after a wait: the events the wait saw on fd (0: none, or not watched).
  short IdleEvents(int fd) const noexcept;

  // Any thread, while the owner still holds the thread: ends the idle wait, or makes the
  // next one return at once. Cheap while the loop is busy.
  void Wake() noexcept { waker_->Wake(); }
  // A handle whose Wake stays safe after the loop has ended (timer lists, queues).
  std::shared_ptr<TLoopWaker> WakeHandle() const noexcept { return waker_; }

  // The number of loop threads that exist (created and not yet freed).
  static int32_t live_count() noexcept;

  TExThread(const TExThread&) = delete;
  TExThread& operator=(const TExThread&) = delete;

 private:
  TExThread(TExThread_Event exec, TExThread_UserFunc user);
  ~TExThread();

  // The Create call ends: the registry may let a shutdown drain close th from now on.
  static TExThread* made(TExThread* th, bool started);
  void body() noexcept;
  void close_acquired() noexcept;  // Close after the registry has counted this closer
  void launch_locked();            // m_ held

  void notify_waiters() noexcept;
  void pause_after_pass() noexcept;

  // The pass runs without the lock: a Close from another thread sets terminated_ and then
  // waits until it sees busy_ false; the loop sets busy_ before it looks at terminated_.
  // Both sides use sequentially consistent order, so either the loop sees the request and
  // makes no further pass, or Close sees the pass and waits for it. Only after that wait
  // does Close clear onExec, which the loop then never reads again.
  uint64_t serial_ = 0;
  std::mutex m_;  // guards the fields below that are not atomic and the closers' wait
  std::condition_variable cv_;
  bool launched_ = false;  // the platform thread exists
  int closers_ = 0;        // Close calls that still touch this object
  std::thread::id loop_id_;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> start_done_{false};  // onStart has run (or there was none)
  std::atomic<bool> busy_{false};        // a pass is running owner code
  std::atomic<int> waiting_{0};          // Close calls waiting for the pass to end

  // The idle wait; the fields below the waker belong to the loop thread.
  const std::shared_ptr<TLoopWaker> waker_ = std::make_shared<TLoopWaker>();
  static constexpr int64_t kNotIdle = INT64_MIN;
  int64_t idle_due_ = kNotIdle;
  std::vector<pollfd> watch_;  // this pass's descriptors, slot 0 for the waker
  std::vector<pollfd> seen_;   // the last wait's descriptors and their events
  TSpinBudget spin_;

  friend class TLiveThreadRegistry<TExThread>;
};

// An object with an Active switch that owns one loop thread whose pass calls Execute.
// Without thread mode it is only a switch. Subclasses switch it off in their own
// destructor (SetActive(false)), so no pass reaches a half-destroyed object; one that
// is still on when the base's destructor runs is reported, in every build, through
// guarded_call's sink (an object of this class itself is simply switched off).
class TActiveThread_Base_Class {
 public:
  explicit TActiveThread_Base_Class(bool ThreadMode);
  virtual ~TActiveThread_Base_Class();
  TActiveThread_Base_Class(const TActiveThread_Base_Class&) = delete;
  TActiveThread_Base_Class& operator=(const TActiveThread_Base_Class&) = delete;

  bool Active() const noexcept { return FActive.load(std::memory_order_acquire); }
  void SetActive(bool v);
  bool ThreadMode() const noexcept { return f_ThreadMode; }

 protected:
  virtual void Activate() {}
  virtual void Deactivate() {}
  virtual void Execute() {}

  TExThreadRef th;
  std::atomic<bool> FActive{false};
  bool f_ThreadMode = false;

 private:
  // Set when switched on: whether the object is of a subclass. The base's destructor
  // only sees its own type, so it learns here whether a subclass left the switch on.
  std::atomic<bool> subclassed_{false};
};

// ---- Tiny threads: many light per-pass callbacks on the one pool thread ----

class TTinyThread;
class TThreadSafe_ObjectList;
using TTinyThread_Event = std::function<void(TTinyThread* Sender)>;

class ITinyThread {
 public:
  virtual ~ITinyThread() = default;
  // Sets the callback the pool runs on each of its passes.
  virtual void set_thread_exec_event(TTinyThread_Event ev) = 0;
};

// A per-pass callback run by the process-wide tiny-thread pool; it has no thread of its
// own. Releasing the last reference takes it out of the pool; when the pool is running
// it at that moment, the release waits for that run to end (unless it comes from inside
// the run itself).
class TTinyThread : public TObject, public ITinyThread {
 public:
  TTinyThread() = default;
  ~TTinyThread() override;
  TTinyThread(const TTinyThread&) = delete;
  TTinyThread& operator=(const TTinyThread&) = delete;

  void set_thread_exec_event(TTinyThread_Event ev) override;
  void set_on_Free(TTinyThread_Event ev);
  // Calls on_exec (when set) with this tiny thread as sender; errors are dropped.
  void Execute() noexcept;

  // Called from on_exec: this tiny thread has nothing to do before due_msec (tick_msec
  // time; TExThread::kNoDue for never). When every tiny thread of a pass says so, the
  // pool waits until the earliest of their times or a Wake; a tiny thread that says
  // nothing keeps the pool at its 1 ms pace.
  // Static: it touches no tiny thread, so a callback that released its own may call it.
  static void IdleUntil(int64_t due_msec) noexcept;
  // Any thread: ends the pool's idle wait (work was posted for this tiny thread).
  void Wake() noexcept;
  // The pool's waker, for owners that wake it themselves (null before it joins a pool).
  std::shared_ptr<TLoopWaker> WakeHandle();

 private:
  friend class TTinyThread_Pool;
  std::mutex m_;  // guards the callbacks and the waker: the pool thread reads, owners set
  TTinyThread_Event on_Free;
  TTinyThread_Event on_exec;
  std::shared_ptr<TLoopWaker> waker_;
};

// A new tiny thread running ev on every pass of the pool (made on first use). The
// returned reference is the only one: releasing it removes the tiny thread.
std::shared_ptr<ITinyThread> new_tiny_thread(TTinyThread_Event ev);

// The one pool thread behind the tiny threads. It lives from the first tiny thread until
// process_shutdown; tiny threads still held then stop being run.
class TTinyThread_Pool : public std::enable_shared_from_this<TTinyThread_Pool> {
 public:
  TTinyThread_Pool();
  ~TTinyThread_Pool();
  TTinyThread_Pool(const TTinyThread_Pool&) = delete;
  TTinyThread_Pool& operator=(const TTinyThread_Pool&) = delete;

  // The pool, made on first use.
  static std::shared_ptr<TTinyThread_Pool> instance();
  // The pool when one exists, without making it.
  static std::shared_ptr<TTinyThread_Pool> current();

  void add_task(TTinyThread* t);
  int32_t task_count();
  void Execute() {}

 private:
  void start();
  void pass(TExThread* Sender);
  void remove_task(TTinyThread* t);

  // Shared with the tiny threads' release hooks: one released while the pool is being
  // destroyed takes itself out under the list's lock, so the destructor's walk over the
  // list never meets a freed tiny thread.
  std::shared_ptr<TThreadSafe_ObjectList> list;
  TExThreadRef th;
  std::shared_ptr<TLoopWaker> waker_;  // th's, set before the first tiny thread joins

  std::mutex run_m_;  // guards running_
  std::condition_variable run_cv_;
  TTinyThread* running_ = nullptr;  // the tiny thread the pass is inside, if any
};

// ---- The periodic-callback runner ----

using TTimeout_func = std::function<void(int64_t tagid)>;

struct Timeout_func_Rec {
  int64_t tagid = 0;
  TTimeout_func func;
  int64_t timeout_msec = 0;
  int64_t count_msec = 0;
  int64_t at_last_exec = 0;
  bool ThreadMode = false;
};

class TTimeout_func_obj : public TObject {
 public:
  Timeout_func_Rec R;
  // Counts elapsed time in whole 200 ms steps and calls func once timeout_msec is passed.
  void Do_func();
};

class ITimerThread {
 public:
  virtual ~ITimerThread() = default;
  virtual void SetThreadMode(bool th_mode) = 0;
  virtual void Execute() = 0;
  virtual void Reset() = 0;
  virtual void Add_Every_Sec(int32_t sec, int64_t tag, TTimeout_func proc) = 0;
};

// Runs each entry's callback every `sec` seconds, counted in 200 ms steps; either from
// its own loop thread (SetThreadMode(true)) or from whoever calls Execute.
class TTimerThread : public ITimerThread {
 public:
  TTimerThread() = default;
  ~TTimerThread() override;
  TTimerThread(const TTimerThread&) = delete;
  TTimerThread& operator=(const TTimerThread&) = delete;

  // In thread mode the loop walks the entries and then idles until the next 200 ms step
  // of one of them (10 ms at least), or until an entry is added.
  void SetThreadMode(bool th_mode) override;
  // One walk over the entries, then a 10 ms sleep.
  void Execute() override;
  void Reset() override;
  void Add_Every_Sec(int32_t sec, int64_t tag, TTimeout_func proc) override;
  int32_t Count();

 private:
  // Walks the entries; the tick_msec time of the next 200 ms step of one of them.
  int64_t walk();

  RecursiveLock lock_;  // guards func_list
  std::vector<std::unique_ptr<TTimeout_func_obj>> func_list;
  std::mutex th_m_;  // guards th
  TExThreadRef th;
};

}  // namespace qelt

// A per-thread object registry: each thread that asks gets one object of its own, with
// four owned objects and four numbers, cleaned when the thread has been quiet too long.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/containers/tobject.h"
#include "foundation/threads/rlock.h"
#include "foundation/threads/threadfunc_timer.h"

namespace qelt {

struct TYQ_Thread_Common_link {
  TObject* P1 = nullptr;
  TObject* P2 = nullptr;
  TObject* P3 = nullptr;
  TObject* P4 = nullptr;
  int64_t K1 = 0, K2 = 0, K3 = 0, K4 = 0;
};

class TYQ_Thread_Common_object {
 public:
  ~TYQ_Thread_Common_object() { Clear(); }
  // Frees P1..P4 and zeroes the link.
  void Clear();

  uint64_t ThreadId = 0;
  std::atomic<int64_t> at_last_active{0};
  int64_t timeout_msec = 0;
  std::atomic<int64_t> hit_count{0};
  // Used by its own thread; the registry clears it only after timeout_msec of silence.
  TYQ_Thread_Common_link link;
};

class TYQ_Thread_Common {
 public:
  // With autoClean a timer list on the tiny-thread pool runs CleanDeactiveObject every
  // 60 s, the first time after 50 s.
  explicit TYQ_Thread_Common(bool autoClean = false);
  ~TYQ_Thread_Common();
  TYQ_Thread_Common(const TYQ_Thread_Common&) = delete;
  TYQ_Thread_Common& operator=(const TYQ_Thread_Common&) = delete;

  // The calling thread's object, made on first use; each call marks the thread active.
  TYQ_Thread_Common_object* ThisThreadObject();
  // Clears the objects whose thread has been quiet for longer than their timeout;
  // returns how many it cleared.
  int32_t CleanDeactiveObject();

  int32_t timeout_Sec() const noexcept { return Ftimeout_Sec.load(); }
  void Settimeout_Sec(int32_t v) noexcept { Ftimeout_Sec.store(v); }
  bool AutoClean() const noexcept { return fAutoClean; }
  int32_t count();

 private:
  RecursiveLock lock;
  std::vector<std::unique_ptr<TYQ_Thread_Common_object>> list;
  std::atomic<int32_t> Ftimeout_Sec{1200};
  bool fAutoClean;
  uint64_t id_;
  // What the timer callback reaches the registry through; cleared before the registry
  // goes, so a pass still running finds nothing to clean.
  struct Anchor {
    std::mutex m;
    TYQ_Thread_Common* self = nullptr;
  };
  std::shared_ptr<Anchor> anchor_;
  std::shared_ptr<ITimer_Task> timer_task;  // tells this registry's thread-local slot from another's
};

}  // namespace qelt

// A fixed table of light tasks stepped by one loop thread (or by the owner's loop).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "foundation/threads/rlock.h"
#include "foundation/threads/threadfunc.h"
#include "foundation/threads/yq_classes_active.h"

namespace qelt {

// A task of the light pool: switched on and off through Active; Execute is one step.
// Subclasses switch themselves off in their own destructor.
class TYQ_Light_Task : public TActive_Base_Class {
 public:
  // Lets a subclass declare two tasks equal, so the pool holds only one of them.
  virtual bool is_same_task(TYQ_Light_Task* /*other*/) { return false; }
  virtual void Execute() = 0;

  int32_t idx() const noexcept { return f_idx.load(); }

 protected:
  void Activate() override {}
  void Deactivate() override {}

 private:
  friend class TYQ_Light_Task_pool;
  std::atomic<int32_t> f_idx{-1};
};

// Up to 256 tasks. The pool owns what it holds: a task switched off is freed by the next
// pass, the rest when the pool goes.
class TYQ_Light_Task_pool {
 public:
  static constexpr int32_t kSlots = 256;

  explicit TYQ_Light_Task_pool(bool ThreadMode);
  ~TYQ_Light_Task_pool();
  TYQ_Light_Task_pool(const TYQ_Light_Task_pool&) = delete;
  TYQ_Light_Task_pool& operator=(const TYQ_Light_Task_pool&) = delete;

  // The slot T went into; -1 for a null task, a task already held (or one an existing
  // task is the same as), or a full table (T then stays with the caller).
  int32_t add_task(TYQ_Light_Task* T);
  // Empties the slot holding T (T is not freed).
  void close_task(TYQ_Light_Task* T);
  // A new task of class T, not added.
  template <class T>
  static T* Create_Task() {
    return new T();
  }
  // One pass: active tasks get one step, inactive ones are taken out and freed.
  void Execute(TExThread* obj = nullptr);

  int32_t max() const noexcept { return f_max.load(); }
  int32_t len() const noexcept { return f_len.load(); }

 private:
  static void free_task(TYQ_Light_Task* t) noexcept;

  RecursiveLock lock;
  std::array<TYQ_Light_Task*, kSlots> list{};
  std::atomic<int32_t> f_max{0};
  std::atomic<int32_t> f_len{0};
  TExThreadRef Thread;
  bool started_ = false;
};

}  // namespace qelt

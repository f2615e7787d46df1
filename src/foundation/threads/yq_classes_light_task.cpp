/*
 * Steps a fixed table of owned tasks, on the pool's own thread or on whichever thread calls
 * Execute. add_task fills a slot; a later pass steps the task there while it is on and frees it
 * once it is off. The lock guards the slots, and a pass drops it before stepping or freeing a
 * task.
 */
#include "foundation/threads/yq_classes_light_task.h"

#include "foundation/threads/guarded_call.h"

namespace qelt {

TYQ_Light_Task_pool::TYQ_Light_Task_pool(bool ThreadMode) {
  if (ThreadMode) Thread = TExThread::Create();
}

TYQ_Light_Task_pool::~TYQ_Light_Task_pool() {
  // With the bound at 0, a running pass ends after its current task.
  f_max.store(0);
  f_len.store(0);
  TExThread::CloseAndNil(Thread);  // waits for a pass in progress
  LockGuard g(lock);
  for (auto*& t : list) {
    if (t) free_task(t);
    t = nullptr;
  }
}

void TYQ_Light_Task_pool::free_task(TYQ_Light_Task* t) noexcept {
  // Guarded apart from the delete, so a throw while switching off still lets the task be freed.
  guarded_call("TYQ_Light_Task.free", [&] { t->SetActive(false); });
  guarded_call("TYQ_Light_Task.free", [&] { delete t; });
}

int32_t TYQ_Light_Task_pool::add_task(TYQ_Light_Task* T) {
  if (!T) return -1;
  int32_t slot = -1;
  {
    LockGuard g(lock);
    bool present = false;
    const int32_t m = f_max.load();
    for (int32_t i = 0; i < m && !present; ++i) {
      if (list[i] == T) present = true;
    }
    for (int32_t i = 0; i < m && !present; ++i) {
      // Asked for every slot below max, empty ones included, as a subclass may expect.
      bool same = false;
      guarded_call("TYQ_Light_Task.is_same_task", [&] { same = T->is_same_task(list[i]); });
      if (same) present = true;
    }
    if (!present) {
      // Gaps are filled before the bound grows: with slots 0 and 2 held and max 3, T gets 1 and
      // max stays 3.
      for (int32_t i = 0; i < m; ++i) {
        if (!list[i]) {
          slot = i;
          break;
        }
      }
      if (slot < 0 && m < kSlots) {
        slot = m;
        f_max.store(m + 1);
      }
      if (slot >= 0) {
        list[slot] = T;
        T->f_idx.store(slot);
        f_len.fetch_add(1);
      }
    }
    if (Thread && !started_) {
      started_ = true;
      Thread->onExec = [this](TExThread* Sender) { Execute(Sender); };
      Thread->start();
    }
  }
  return slot;
}

void TYQ_Light_Task_pool::close_task(TYQ_Light_Task* T) {
  if (!T) return;
  LockGuard g(lock);
  for (int32_t i = 0; i < f_max.load(); ++i) {
    if (list[i] == T) {
      list[i] = nullptr;
      f_len.fetch_sub(1);
      return;
    }
  }
}

void TYQ_Light_Task_pool::Execute(TExThread* /*obj*/) {
  for (int32_t i = 0; i < f_max.load(); ++i) {
    TYQ_Light_Task* t;
    {
      LockGuard g(lock);
      t = list[i];
    }
    if (!t) continue;
    if (t->Active()) {
      guarded_call("TYQ_Light_Task.Execute", [&] { t->Execute(); });
    } else {
      // Taken out first, so add_task cannot compare against a freed task.
      close_task(t);
      free_task(t);
    }
  }
}

}  // namespace qelt

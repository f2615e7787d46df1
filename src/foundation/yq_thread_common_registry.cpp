/*
 * Gives a calling thread its own object, found again through a thread-local slot and owned by the
 * registry's list until the registry is destroyed. The slot is matched by registry id, and a
 * repeated lookup skips the list lock. With auto-clean on, a timer task clears objects idle past
 * their timeout; they stay in the list, so the count does not fall. The task reaches the registry
 * through a shared anchor, whose pointer the destructor nulls under the anchor's mutex.
 */
#include "foundation/yq_thread_common_registry.h"

#include <functional>
#include <thread>

#include "foundation/ex_funcs_time.h"
#include "foundation/guarded_call.h"

namespace qelt {

namespace {

std::atomic<uint64_t> g_next_registry_id{1};

// The thread's slot: the registry it belongs to (by id, never by address, so a freed
// registry is never mistaken for a new one) and its object.
struct ThreadSlot {
  uint64_t registry = 0;
  TYQ_Thread_Common_object* obj = nullptr;
};
thread_local ThreadSlot t_slot;

void free_owned(TObject*& p) {
  if (!p) return;
  guarded_call("TYQ_Thread_Common_object.Clear", [&] { delete p; });
  p = nullptr;
}

}  // namespace

void TYQ_Thread_Common_object::Clear() {
  free_owned(link.P1);
  free_owned(link.P2);
  free_owned(link.P3);
  free_owned(link.P4);
  link = {};
}

TYQ_Thread_Common::TYQ_Thread_Common(bool autoClean)
    : fAutoClean(autoClean), id_(g_next_registry_id.fetch_add(1)) {
  if (!autoClean) return;
  anchor_ = std::make_shared<Anchor>();
  anchor_->self = this;
  timer_task = new_timer_task(true);
  timer_task->Add_Task(1000, 0, [a = anchor_](int64_t, int64_t Exec_Count, bool&) {
    // Cleans on one run in sixty: runs 50, 110, 170 and so on.
    if (Exec_Count % 60 != 50) return;
    std::lock_guard<std::mutex> g(a->m);
    if (a->self) a->self->CleanDeactiveObject();
  });
}

TYQ_Thread_Common::~TYQ_Thread_Common() {
  if (anchor_) {
    std::lock_guard<std::mutex> g(anchor_->m);  // a clean in progress ends first
    anchor_->self = nullptr;
  }
  if (timer_task) {
    timer_task->Clear();
    timer_task.reset();
  }
  LockGuard g(lock);
  list.clear();
}

TYQ_Thread_Common_object* TYQ_Thread_Common::ThisThreadObject() {
  const int64_t now = now_msec();
  if (t_slot.registry != id_ || !t_slot.obj) {
    auto o = std::make_unique<TYQ_Thread_Common_object>();
    o->ThreadId = std::hash<std::thread::id>{}(std::this_thread::get_id());
    o->timeout_msec = int64_t{Ftimeout_Sec.load()} * 1000;
    o->at_last_active.store(now);
    t_slot = {id_, o.get()};
    LockGuard g(lock);
    list.push_back(std::move(o));
  }
  TYQ_Thread_Common_object* o = t_slot.obj;
  o->at_last_active.store(now);
  o->hit_count.fetch_add(1);
  return o;
}

int32_t TYQ_Thread_Common::CleanDeactiveObject() {
  const int64_t now = now_msec();
  LockGuard g(lock);
  int32_t cleared = 0;
  for (auto& o : list) {
    if (o->timeout_msec > 0 && o->at_last_active.load() + o->timeout_msec < now) {
      // Dating the activity ahead keeps an object that stays idle from being cleared again on the
      // next pass; its full timeout must run out first.
      o->at_last_active.store(now + 1000);
      o->Clear();
      ++cleared;
    }
  }
  return cleared;
}

int32_t TYQ_Thread_Common::count() {
  LockGuard g(lock);
  return static_cast<int32_t>(list.size());
}

}  // namespace qelt

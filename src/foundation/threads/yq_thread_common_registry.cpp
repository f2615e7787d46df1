#include "foundation/threads/yq_thread_common_registry.h"

#include <functional>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "foundation/system/ex_funcs_time.h"
#include "foundation/threads/guarded_call.h"

namespace qelt {

namespace {

std::atomic<uint64_t> g_next_registry_id{1};

// The registries that exist, by id: a thread forgets its objects of the others.
std::mutex& live_ids_mutex() {
  static auto* m = new std::mutex();
  return *m;
}
std::unordered_set<uint64_t>& live_ids() {
  static auto* s = new std::unordered_set<uint64_t>();
  return *s;
}

// The thread's objects, one per registry it has used: the registry by id (never by
// address, so a freed registry is never mistaken for a new one) and its object there. A
// thread that moves between registries finds its object in each again.
struct ThreadSlot {
  uint64_t registry = 0;
  TYQ_Thread_Common_object* obj = nullptr;
};
thread_local std::vector<ThreadSlot> t_slots;

// Drops the thread's entries of registries that are gone (their objects went with them).
void forget_gone_registries() {
  std::lock_guard<std::mutex> g(live_ids_mutex());
  std::erase_if(t_slots, [](const ThreadSlot& s) { return !live_ids().count(s.registry); });
}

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
  {
    std::lock_guard<std::mutex> g(live_ids_mutex());
    live_ids().insert(id_);
  }
  if (!autoClean) return;
  anchor_ = std::make_shared<Anchor>();
  anchor_->self = this;
  timer_task = new_timer_task(true);
  timer_task->Add_Task(1000, 0, [a = anchor_](int64_t, int64_t Exec_Count, bool&) {
    if (Exec_Count % 60 != 50) return;
    std::lock_guard<std::mutex> g(a->m);
    if (a->self) a->self->CleanDeactiveObject();
  });
}

TYQ_Thread_Common::~TYQ_Thread_Common() {
  {
    std::lock_guard<std::mutex> g(live_ids_mutex());
    live_ids().erase(id_);
  }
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
  TYQ_Thread_Common_object* o = nullptr;
  for (const ThreadSlot& s : t_slots) {
    if (s.registry == id_) o = s.obj;
  }
  if (!o) {
    forget_gone_registries();
    auto fresh = std::make_unique<TYQ_Thread_Common_object>();
    fresh->ThreadId = std::hash<std::thread::id>{}(std::this_thread::get_id());
    fresh->timeout_msec = int64_t{Ftimeout_Sec.load()} * 1000;
    fresh->at_last_active.store(now);
    o = fresh.get();
    t_slots.push_back({id_, o});
    LockGuard g(lock);
    list.push_back(std::move(fresh));
  }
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

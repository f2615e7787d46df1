#include "client/toolkit/yq_fmxui_classes.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/threads/guarded_call.h"
#include "foundation/threads/rlock.h"

namespace qelt {

// ---------------------------------------------------------------- the timer list

TFMX_Timer_Task::TFMX_Timer_Task(std::unique_ptr<IMainTimer> timer, TMainDispatcher* dispatcher)
    : TEX_Timer_Task(false),
      timer_(std::move(timer)),
      dispatcher_(dispatcher),
      main_id_(std::this_thread::get_id()) {
  if (timer_) {
    timer_->set_interval(kInterval);
    timer_->set_on_timer([this] { on_timer_tick(); });
    timer_->set_enabled(true);
  }
}

TFMX_Timer_Task::~TFMX_Timer_Task() {
  // No add may reach do_task_added past this point: an add checks Active under the lock,
  // so once the lock has been taken here, none is inside it any more.
  st_->Active.store(false, std::memory_order_release);
  { LockGuard g(st_->Lock); }
  alive_.revoke();
  if (timer_) {
    timer_->set_enabled(false);
    timer_->set_on_timer(nullptr);
  }
  timer_.reset();
}

void TFMX_Timer_Task::switch_on() {
  if (timer_ && !timer_->enabled()) timer_->set_enabled(true);
}

void TFMX_Timer_Task::do_task_added() {
  if (std::this_thread::get_id() == main_id_) {
    switch_on();
    return;
  }
  // The adder holds the list's lock here: waiting for the main thread could meet a pass
  // that waits for this lock. The switch-on is posted and runs after the lock is let go.
  TMainDispatcher* d = dispatcher_ ? dispatcher_ : main_dispatcher();
  if (!d) return;
  d->post(alive_.token(), [this] { switch_on(); });
}

void TFMX_Timer_Task::on_timer_tick() {
  if (!timer_) return;
  timer_->set_enabled(false);
  // A task may end the toolkit and so free this list.
  const TAliveToken alive = alive_.token();
  guarded_call("TFMX_Timer_Task.on_timer_tick", [&] { Execute(); });
  // The pass's tasks may have changed the scene.
  fmx_scene_changed();
  if (!alive.alive()) return;
  if (timer_ && Task_Count() > 0) timer_->set_enabled(true);
}

// ---------------------------------------------------------------- the link table

namespace {

struct LinkTable {
  RecursiveLock lock;
  std::unordered_map<uint64_t, std::shared_ptr<TYQ_Link_Object>> map;
};

LinkTable& link_table() {
  static LinkTable t;
  return t;
}

}  // namespace

void link_register(uint64_t key, std::shared_ptr<TYQ_Link_Object> obj) {
  if (key == 0 || !obj) return;
  LinkTable& t = link_table();
  std::shared_ptr<TYQ_Link_Object> old;
  {
    LockGuard g(t.lock);
    auto& slot = t.map[key];
    old = std::exchange(slot, std::move(obj));
  }
  // The replaced widget goes (unless its creator holds it) outside the lock: its
  // destructor may use the table.
}

void link_unregister(uint64_t key) {
  if (key == 0) return;
  LinkTable& t = link_table();
  std::shared_ptr<TYQ_Link_Object> old;
  {
    LockGuard g(t.lock);
    auto it = t.map.find(key);
    if (it == t.map.end()) return;
    old = std::move(it->second);
    t.map.erase(it);
  }
}

std::shared_ptr<TYQ_Link_Object> link_lookup(uint64_t key) {
  if (key == 0) return nullptr;
  LinkTable& t = link_table();
  LockGuard g(t.lock);
  auto it = t.map.find(key);
  return it == t.map.end() ? nullptr : it->second;
}

void link_free_all() {
  LinkTable& t = link_table();
  std::vector<std::shared_ptr<TYQ_Link_Object>> gone;
  {
    LockGuard g(t.lock);
    gone.reserve(t.map.size());
    for (auto& [key, obj] : t.map) gone.push_back(std::move(obj));
    t.map.clear();
  }
  gone.clear();
}

// ---------------------------------------------------------------- the badge

std::shared_ptr<TYQ_Notify_Number> TYQ_Notify_Number::Create(TFmxControl* parent, float x, float y) {
  auto b = std::make_shared<TYQ_Notify_Number>();
  auto text = std::make_shared<TFmxText>();
  text->Align = TAlignLayout::Client;
  text->FontColor = 0xfefefefe;
  text->FontSize = 11;
  // Built, then moved in: GCC 12 takes the assignment of a literal for an overlapping copy
  // (a false -Wrestrict under -O3).
  text->Text = std::string(1, '1');
  text->HitTest = false;
  text->SetParent(b.get());
  b->FText = text.get();
  b->Parent_ID = link_key(parent) + 1;
  b->SetParent(parent);
  b->SetSize(18, 18);
  b->HitTest = false;
  b->X = x;
  b->Y = y;
  b->FillKind = TBrushKind::Solid;
  b->FillColor = 0xffff0000;
  b->StrokeKind = TBrushKind::None;
  b->Visible = false;
  return b;
}

std::shared_ptr<TYQ_Notify_Number> TYQ_Notify_Number::Create_Link(TFmxControl* parent, float x, float y) {
  auto b = Create(parent, x, y);
  link_register(b->Parent_ID, b);
  return b;
}

void TYQ_Notify_Number::Remove_Link(TFmxControl* parent) {
  if (parent) link_unregister(link_key(parent) + 1);
}

std::shared_ptr<TYQ_Notify_Number> TYQ_Notify_Number::Get_link(TFmxControl* parent) {
  if (!parent) return nullptr;
  return std::dynamic_pointer_cast<TYQ_Notify_Number>(link_lookup(link_key(parent) + 1));
}

void TYQ_Notify_Number::SetNumber(int32_t n) {
  FNumber = n;
  if (n > 0) {
    Visible = true;
    if (FText) FText->Text = n < 100 ? std::to_string(n) : "...";
  } else {
    Visible = false;
  }
}

// ---------------------------------------------------------------- start and end

namespace {

std::atomic<TFMX_Timer_Task*>& timer_instance() {
  static std::atomic<TFMX_Timer_Task*> p{nullptr};
  return p;
}

std::vector<std::shared_ptr<TYQ_Link_Object>>& held_widgets() {
  static std::vector<std::shared_ptr<TYQ_Link_Object>> held;
  return held;
}

}  // namespace

void fmx_widget_hold(std::shared_ptr<TYQ_Link_Object> w) {
  if (w) held_widgets().push_back(std::move(w));
}

void fmx_widget_release(const TYQ_Link_Object* w) {
  auto& held = held_widgets();
  auto it = std::find_if(held.begin(), held.end(), [&](const auto& p) { return p.get() == w; });
  if (it == held.end()) return;
  // Out of the list first: the widget's destructor may hold or release others.
  std::shared_ptr<TYQ_Link_Object> gone = std::move(*it);
  held.erase(it);
}

void yq_fmxui_classes_start(std::unique_ptr<IMainTimer> timer, TMainDispatcher* dispatcher) {
  if (timer_instance().load()) return;
  TYQ_Proc_Circle::on_Circle_click() = nullptr;
  timer_instance().store(new TFMX_Timer_Task(std::move(timer), dispatcher));
}

void yq_fmxui_classes_end() {
  TYQ_Waiting_Popup::FreeInstance();
  delete timer_instance().exchange(nullptr);
  link_free_all();
  std::vector<std::shared_ptr<TYQ_Link_Object>> held = std::move(held_widgets());
  held_widgets().clear();
  held.clear();
  TYQ_Proc_Circle::on_Circle_click() = nullptr;
}

TFMX_Timer_Task* fmx_timer_task() noexcept { return timer_instance().load(); }

int64_t Proc_SetTimeout(int32_t delay_msec, std::function<void()> proc) {
  TFMX_Timer_Task* t = fmx_timer_task();
  if (!t) return 0;
  return t->Delay_Run2(delay_msec, [proc = std::move(proc)](bool& repeat) {
    repeat = false;
    guarded_call("Proc_SetTimeout", [&] {
      if (proc) proc();
    });
  });
}

int64_t Proc_SetTimeout(int32_t delay_msec, TTime_Delay_Func_ref func) {
  TFMX_Timer_Task* t = fmx_timer_task();
  if (!t) return 0;
  return t->Delay_Run2(delay_msec, std::move(func));
}

}  // namespace qelt

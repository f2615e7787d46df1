// The native-widget toolkit: its main-thread time base, the link table that ties a widget
// to the control it dresses, and the toolkit's start and end.
//
// The timer-task list of the toolkit runs on the main thread, driven by a 30 ms window-system
// timer that is on only while tasks wait. Tasks may be added from any thread; a switch-on
// asked from another thread is posted to the main thread and never waited for, since the
// adder still holds the list's lock and the main thread may be about to take it for a pass.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "client/fmx_scene.h"
#include "client/main_dispatcher.h"
#include "foundation/threadfunc_timer.h"

namespace qelt {

// A window-system timer on the main thread: while enabled it calls its handler every
// interval, counted from the moment it was enabled (or from its last call). Switching it on
// again restarts the count. Used on the main thread only.
class IMainTimer {
 public:
  virtual ~IMainTimer() = default;
  virtual void set_interval(int32_t msec) = 0;
  virtual int32_t interval() const = 0;
  virtual void set_enabled(bool on) = 0;
  virtual bool enabled() const = 0;
  virtual void set_on_timer(std::function<void()> handler) = 0;
};

class TFMX_Timer_Task : public TEX_Timer_Task {
 public:
  static constexpr int32_t kInterval = 30;

  // Made on the main thread. The timer is made enabled, so the first tick comes one
  // interval after the main loop runs. dispatcher null: the process's dispatcher at the
  // time of an add from another thread.
  TFMX_Timer_Task(std::unique_ptr<IMainTimer> timer, TMainDispatcher* dispatcher = nullptr);
  // Main thread. Drops the queued tasks unrun.
  ~TFMX_Timer_Task() override;

  // The timer's handler: one pass over the list, the timer off meanwhile, and on again
  // only while tasks remain.
  void on_timer_tick();

  IMainTimer* timer() const noexcept { return timer_.get(); }

 protected:
  void do_task_added() override;

 private:
  void switch_on();

  std::unique_ptr<IMainTimer> timer_;
  TMainDispatcher* const dispatcher_;
  const std::thread::id main_id_;
  TAliveOwner alive_;
};

// Base of the widgets kept in the link table.
class TYQ_Link_Object {
 public:
  virtual ~TYQ_Link_Object() = default;
};

// The link table: one process-wide map from a control's key (its identity, +1 for its
// badge, +2 for its mouse eventor) to the widget that dresses it. The table holds a shared
// reference: a widget replaced or unregistered lives on while its creator still holds it.
// Key 0 and an empty object are ignored. Any thread.
void link_register(uint64_t key, std::shared_ptr<TYQ_Link_Object> obj);
void link_unregister(uint64_t key);
std::shared_ptr<TYQ_Link_Object> link_lookup(uint64_t key);
// Drops every entry; the widgets go unless their creators still hold them.
void link_free_all();
// The key of a control: its identity.
inline uint64_t link_key(const void* control) noexcept {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(control));
}

// A red number badge on a control: 18 by 18 at (x, y) in the parent, hidden while the
// number is 0 or below, "..." from 100 on. Registered under the parent's key + 1.
class TYQ_Notify_Number : public TFmxCircle, public TYQ_Link_Object {
 public:
  static std::shared_ptr<TYQ_Notify_Number> Create(TFmxControl* parent, float x, float y);
  static std::shared_ptr<TYQ_Notify_Number> Create_Link(TFmxControl* parent, float x, float y);
  static void Remove_Link(TFmxControl* parent);
  static std::shared_ptr<TYQ_Notify_Number> Get_link(TFmxControl* parent);

  int32_t Number() const noexcept { return FNumber; }
  void SetNumber(int32_t n);

  TFmxText* FText = nullptr;  // a child of the badge
  int32_t FNumber = 0;
  uint64_t Parent_ID = 0;
};

// Start of the toolkit (main thread, before the main loop runs): makes the process's timer
// list on the given timer. End (main thread): frees the list, dropping its tasks unrun, then
// empties and frees the link table.
void yq_fmxui_classes_start(std::unique_ptr<IMainTimer> timer, TMainDispatcher* dispatcher = nullptr);
void yq_fmxui_classes_end();
// The process's list; null before start and after end.
TFMX_Timer_Task* fmx_timer_task() noexcept;

// Runs proc once after delay_msec on the main thread; an exception it raises is dropped.
// The task's handle (for Remove_Task), 0 when the list is missing or no longer active.
int64_t Proc_SetTimeout(int32_t delay_msec, std::function<void()> proc);
// Runs func after delay_msec and again one period later for as long as it sets its flag.
int64_t Proc_SetTimeout(int32_t delay_msec, TTime_Delay_Func_ref func);

}  // namespace qelt

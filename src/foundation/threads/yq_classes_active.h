// The base of every active object: a switch that calls Activate / Deactivate.
#pragma once

#include <atomic>

#include "foundation/threads/guarded_call.h"

namespace qelt {

// An active object has no thread of its own; whatever loop it needs it starts in
// Activate and stops in Deactivate. It is off after construction.
//
// A base destructor cannot reach a subclass's Deactivate, so every concrete class switches
// itself off in its own destructor (SetActive(false)); the base reports one that did not,
// in every build, as an error noted through guarded_call's sink.
class TActive_Base_Class {
 public:
  TActive_Base_Class() = default;
  TActive_Base_Class(const TActive_Base_Class&) = delete;
  TActive_Base_Class& operator=(const TActive_Base_Class&) = delete;
  virtual ~TActive_Base_Class() {
    if (FActive.load(std::memory_order_acquire)) {
      note_guarded_error("TActive_Base_Class.destroy", "destroyed while on: switch off in the subclass destructor");
    }
  }

  bool Active() const noexcept { return FActive.load(std::memory_order_acquire); }

  // An unchanged value does nothing. Otherwise the new value is stored first (so Activate
  // sees Active true), then Activate or Deactivate runs on the calling thread. What they
  // throw reaches the caller; the stored value stays. The store is an exchange, so of two
  // threads switching at once only one runs Activate (or Deactivate).
  void SetActive(bool v) {
    if (FActive.exchange(v, std::memory_order_acq_rel) == v) return;
    if (v) {
      Activate();
    } else {
      Deactivate();
    }
  }

 protected:
  virtual void Activate() = 0;
  virtual void Deactivate() = 0;

  // Atomic so that a loop thread may poll it while the owner switches the object.
  std::atomic<bool> FActive{false};
};

// An object whose switch only records the wanted transition; the owner's loop carries it
// out with execute(), one step at a time.
class TYQ_Async_Base_Class {
 public:
  TYQ_Async_Base_Class() = default;
  TYQ_Async_Base_Class(const TYQ_Async_Base_Class&) = delete;
  TYQ_Async_Base_Class& operator=(const TYQ_Async_Base_Class&) = delete;
  virtual ~TYQ_Async_Base_Class() {
    if (FActive) {
      note_guarded_error("TYQ_Async_Base_Class.destroy", "destroyed while on: switch off in the subclass destructor");
    }
  }

  bool Active() const noexcept { return FActive; }
  void SetActive(bool v) noexcept {
    if (FActive == v) return;
    FActive = v;
    is_going_to_active = v;
    is_going_to_deactive = !v;
  }

  // One step: a pending activation, else a pending deactivation, else Execute_Step.
  void execute() {
    if (is_going_to_active) {
      is_going_to_active = false;
      Activate();
    } else if (is_going_to_deactive) {
      is_going_to_deactive = false;
      Deactivate();
    } else {
      Execute_Step();
    }
  }

  bool is_going_to_active = false;
  bool is_going_to_deactive = false;

 protected:
  virtual void Activate() = 0;
  virtual void Deactivate() = 0;
  virtual void Execute_Step() = 0;

  // Subclass destructors call this: an active object runs Deactivate directly.
  void shut_down() {
    if (FActive) {
      FActive = false;
      is_going_to_active = false;
      is_going_to_deactive = false;
      Deactivate();
    }
  }

  bool FActive = false;
};

}  // namespace qelt

// The live self-freeing threads of one class, drained by process_shutdown.
//
// A thread object frees itself when its loop ends, so a closer from another thread must
// first learn whether the object still exists and then keep it alive while it works on
// it. The registry answers the first question under its own mutex and counts the closer
// on the object (its `closers_`); the loop leaves the registry, and may free itself,
// only once no closer is inside the object any more.
//
// A freed object's address may be given to a new one, so each object gets a serial when
// it joins, never reused in the process; an owner that keeps the serial beside the
// pointer can never reach the newer object through a pointer to one that has ended.
//
// An object joins held by its maker: a shutdown drain on another thread neither closes it
// nor lets it free itself until the maker lets go at the end of the Create call, once the
// object is whole (and started, when the call starts it). A suspended object made while a
// drain runs stays held until its maker starts or closes it, so the maker may still fill
// it; the drain waits for that (within its 10 s). The hold counts as one of `closers_`.
//
// T provides: std::mutex m_, std::condition_variable cv_ (notified when closers_ drops),
// int closers_ (guarded by m_), and void close_acquired() noexcept, which is Close after
// the closer has been counted and which drops the count when it is done; for
// TLiveThreadRef also uint64_t serial() const, the value enter returned.
// Lock order: the registry's mutex before any object's m_.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "foundation/process/ex_funcs_process.h"
#include "foundation/threads/guarded_call.h"

namespace qelt {

template <class T>
class TLiveThreadRegistry {
 public:
  // Never freed, so a loop still ending during static destruction finds it intact.
  static TLiveThreadRegistry& get() {
    static auto* r = new TLiveThreadRegistry();
    return *r;
  }

  // A new object joins, held by its maker (see above); the first one of the process
  // registers the shutdown drain. `what` names the class in the note written when a drain
  // gives up. Returns the object's serial (never 0).
  uint64_t enter(T* th, const char* what) {
    bool need_hook = false;
    uint64_t serial = 0;
    {
      std::lock_guard<std::mutex> g(m_);
      serial = ++last_serial_;
      live_[th] = Entry{serial, kMaking};
      {
        std::lock_guard<std::mutex> g2(th->m_);
        ++th->closers_;
      }
      what_ = what;
      if (!hook_registered_) need_hook = hook_registered_ = true;
    }
    if (need_hook) add_shutdown_hook([] { get().drain(); });
    return serial;
  }

  // The maker's Create call ends: the object is whole, and `started` says whether the call
  // started it. From here a drain may close it, unless it is suspended and a drain is
  // running: then it stays held until started (see started) or closed.
  void made(T* th, uint64_t serial, bool started) {
    std::lock_guard<std::mutex> g(m_);
    Entry* e = find_locked(th, serial);
    if (!e || e->state != kMaking) return;
    if (!started && draining_) {
      e->state = kAwaitingStart;
      return;
    }
    open_locked(th, *e);
  }

  // The object has been started: a suspended one made while a drain ran may now be closed
  // by it. Only the address and the serial are looked at unless the hold is still there
  // (the object may have ended and been freed since it was started).
  void started(T* th, uint64_t serial) {
    std::lock_guard<std::mutex> g(m_);
    Entry* e = find_locked(th, serial);
    if (e && e->state == kAwaitingStart) open_locked(th, *e);
  }

  // Counts a closer on th when it is still live and still the object that serial was
  // given to; false when that loop has already ended. Serial 0 was given to no object and
  // reaches none: an address alone never closes a loop.
  bool acquire(T* th, uint64_t serial) {
    std::lock_guard<std::mutex> g(m_);
    Entry* e = find_locked(th, serial);
    if (!e) return false;
    if (e->state == kAwaitingStart) {
      // Its maker closes it unstarted: the hold becomes this closer's count.
      e->state = kOpen;
      ++published_;
      cv_.notify_all();
      return true;
    }
    std::lock_guard<std::mutex> g2(th->m_);
    ++th->closers_;
    return true;
  }

  // Closes th when it is still the object that serial was given to (see acquire); false,
  // touching nothing, when that loop has already ended.
  bool close(T* th, uint64_t serial) noexcept {
    bool live = false;
    guarded_call("TLiveThreadRegistry.close", [&] { live = acquire(th, serial); });
    if (live) th->close_acquired();
    return live;
  }

  // Called by the loop as its last step: waits until no closer is inside th, then
  // removes it. The caller may free th once this returns.
  void leave(T* th) {
    for (;;) {
      std::unique_lock<std::mutex> rg(m_);
      std::unique_lock<std::mutex> lk(th->m_);
      if (th->closers_ == 0) {
        live_.erase(th);
        cv_.notify_all();
        return;
      }
      rg.unlock();
      th->cv_.wait(lk, [&] { return th->closers_ == 0; });
    }
  }

  // Whether the object serial was given to is still live at th (it has not left yet).
  bool alive(T* th, uint64_t serial) {
    std::lock_guard<std::mutex> g(m_);
    return find_locked(th, serial) != nullptr;
  }

  int32_t count() {
    std::lock_guard<std::mutex> g(m_);
    return static_cast<int32_t>(live_.size());
  }

  // The shutdown hook: closes every live object and waits (10 s at most) for their
  // loops to end. An object made meanwhile (by a pass or a stop step of one being
  // closed) is closed too, once its maker lets go of it: the drain ends only once none is
  // left.
  void drain() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    {
      std::lock_guard<std::mutex> g(m_);
      draining_ = true;
    }
    for (;;) {
      std::vector<T*> snap;
      uint64_t seen = 0;
      {
        std::lock_guard<std::mutex> g(m_);
        if (live_.empty()) break;
        seen = published_;
        for (const auto& entry : live_) {
          if (entry.second.state != kOpen) continue;
          T* th = entry.first;
          std::lock_guard<std::mutex> g2(th->m_);
          ++th->closers_;
          snap.push_back(th);
        }
      }
      for (T* th : snap) th->close_acquired();
      std::unique_lock<std::mutex> lk(m_);
      if (!cv_.wait_until(lk, deadline, [&] { return live_.empty() || published_ != seen; })) {
        const char* what = what_;
        lk.unlock();
        note_guarded_error(what, "threads still running 10 s after shutdown began");
        break;
      }
    }
    std::lock_guard<std::mutex> g(m_);
    draining_ = false;
    hook_registered_ = false;
  }

 private:
  enum State { kMaking, kAwaitingStart, kOpen };
  struct Entry {
    uint64_t serial = 0;
    State state = kMaking;
  };

  TLiveThreadRegistry() = default;

  Entry* find_locked(T* th, uint64_t serial) {
    const auto it = live_.find(th);
    if (serial == 0 || it == live_.end() || it->second.serial != serial) return nullptr;
    return &it->second;
  }

  // The maker lets go: a drain may close the object from now on.
  void open_locked(T* th, Entry& e) {
    e.state = kOpen;
    ++published_;
    cv_.notify_all();  // a drain in progress has a newcomer to close
    std::lock_guard<std::mutex> g(th->m_);
    --th->closers_;
    th->cv_.notify_all();
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::unordered_map<T*, Entry> live_;  // each live object, its serial and its maker's hold
  uint64_t last_serial_ = 0;
  uint64_t published_ = 0;  // objects ever let go by their makers: a drain notices newcomers
  const char* what_ = "";
  bool hook_registered_ = false;
  bool draining_ = false;
};

// An owner's hold on a self-freeing thread of class T: the pointer with the serial the
// registry gave it. Made from the pointer while the thread is known to be live (as its
// Create returns it); use -> only until the owner closes it. Close through a handle whose
// thread has ended does nothing, even when a newer thread has the same address.
template <class T>
class TLiveThreadRef {
 public:
  TLiveThreadRef() = default;
  TLiveThreadRef(std::nullptr_t) noexcept {}
  TLiveThreadRef(T* th) noexcept : th_(th), serial_(th ? th->serial() : 0) {}

  T* get() const noexcept { return th_; }
  T* operator->() const noexcept { return th_; }
  explicit operator bool() const noexcept { return th_ != nullptr; }
  friend bool operator==(const TLiveThreadRef& a, std::nullptr_t) noexcept { return !a.th_; }
  uint64_t serial() const noexcept { return serial_; }
  // Closes the thread when it is still the one this handle was made for; the handle
  // keeps its value.
  void Close() const noexcept {
    if (th_) TLiveThreadRegistry<T>::get().close(th_, serial_);
  }
  // Whether the thread this handle was made for still exists: false once its loop has
  // ended and it is freeing itself (or has), whoever holds the address now.
  bool alive() const { return th_ && TLiveThreadRegistry<T>::get().alive(th_, serial_); }

 private:
  T* th_ = nullptr;
  uint64_t serial_ = 0;
};

}  // namespace qelt

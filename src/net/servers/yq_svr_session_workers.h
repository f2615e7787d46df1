// The worker side of a server that steps its sessions on a few loop threads of its own
// (the KCP server and the mixed server): a row of worker slots, of which the first
// `count` run a worker; the run queue every worker takes the live sessions from; the
// blank pool of finished sessions kept for reuse; and where a session's wakes go.
//
// Threads: resize and close belong to the owner and may run while the workers and the
// traffic wake slots; wake, the queue and the pool may be used from any thread. Each slot
// has a small mutex over its thread handle: a wake holds it while it wakes, resize and close
// hold it only to put a handle in or take it out, and close the taken thread after letting
// go (a pass may wake, and the close waits for the pass). The queue and the pool share one
// mutex, never held while a session is stepped or a thread is closed.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "foundation/system/ex_funcs_time.h"
#include "foundation/threads/threadfunc.h"

namespace qelt {

// Which worker a session's wakes go to, and whether one came since a worker last took it.
// Any worker may hold a session, so a wake that comes while one holds it can go to the
// worker named before, which may find the queue without it and sleep on. Hence the holder,
// as it puts the session back, first names itself and then looks for a wake that came
// meanwhile (and passes again at once if so), while a waker first marks the session and
// then reads the name. Both sides store, then load, sequentially consistent: at least one
// sees the other's store, so the wake reaches the holder or the holder sees the wake.
class TSvrWakeTarget {
 public:
  // A session about to be queued for the first time: worker w, woken so its first pass
  // steps it.
  void assign(int32_t w) {
    worker_.store(w, std::memory_order_seq_cst);
    woken_.store(true, std::memory_order_seq_cst);
  }
  // The waker, after posting the work: the worker to wake.
  int32_t mark() {
    woken_.store(true, std::memory_order_seq_cst);
    return worker_.load(std::memory_order_seq_cst);
  }
  // The worker taking the session, before it steps it: whether a wake came since it was
  // last taken. The step then sees whatever that waker posted.
  bool take() { return woken_.exchange(false, std::memory_order_acq_rel); }
  // Worker w putting the session back: true when a wake came while it held the session,
  // which it then owes a pass at once.
  bool hand_back(int32_t w) {
    worker_.store(w, std::memory_order_seq_cst);
    return woken_.load(std::memory_order_seq_cst);
  }

 private:
  std::atomic<int32_t> worker_{0};
  std::atomic<bool> woken_{true};
};

// Session has a TSvrWakeTarget `svr_wake_` this class may reach.
template <class Session>
class TSvrSessionWorkers {
 public:
  static constexpr int32_t kMaxWorkers = 30;
  using Pass = std::function<void(int32_t worker, TExThread* th)>;

  // `slots` worker slots; at most `blank_kept` finished sessions wait for reuse.
  TSvrSessionWorkers(int32_t slots, int32_t blank_kept)
      : slots_(std::make_unique<Slot[]>(static_cast<size_t>(std::max(slots, 0)))),
        slot_count_(std::max(slots, 0)),
        blank_kept_(blank_kept) {}
  ~TSvrSessionWorkers() { close(); }
  TSvrSessionWorkers(const TSvrSessionWorkers&) = delete;
  TSvrSessionWorkers& operator=(const TSvrSessionWorkers&) = delete;

  // Runs a worker (a loop thread calling pass with its slot) in each of the first n slots,
  // n taken into 0..30, and closes those in the other slots. The count kept.
  int32_t resize(int32_t n, const Pass& pass) {
    n = std::clamp(n, 0, std::min(kMaxWorkers, slot_count_));
    count_.store(n, std::memory_order_release);
    bool closed = false;
    for (int32_t w = 0; w < slot_count_; ++w) {
      Slot& s = slots_[static_cast<size_t>(w)];
      // Only the owner writes the handles, so it reads them without the slot's mutex.
      if (w < n && !s.th) {
        TExThreadRef t = TExThread::Create();
        t->Name = "svr-worker";
        t->onExec = [pass, w](TExThread* th) { pass(w, th); };
        {
          std::lock_guard g(s.m);
          s.th = t;
        }
        // Started once in the slot: work queued before then is seen by the first pass,
        // every wake after then reaches the thread.
        t->start();
      } else if (w >= n && s.th) {
        close_slot(s);
        closed = true;
      }
    }
    // The sessions the closed workers held last were due by their clocks alone: the
    // workers left take them over on their next pass.
    if (closed) wake_all();
    return n;
  }
  int32_t count() const { return count_.load(std::memory_order_acquire); }
  // Closes every worker; returns once no pass runs any more. The count stays.
  void close() {
    for (int32_t w = 0; w < slot_count_; ++w) close_slot(slots_[static_cast<size_t>(w)]);
  }
  // Wakes worker w. A slot the count no longer covers has no worker: its wake goes to
  // a running one, since the sessions the closed worker held last still name it and
  // every worker takes every queued session.
  void wake(int32_t w) {
    if (w < 0 || w >= slot_count_) return;
    if (!wake_slot(w)) {
      const int32_t n = count();
      if (n > 0) wake_slot(w % n);
    }
  }
  // Any thread, after posting work for a session: reaches the worker that holds it or
  // will take it next (see TSvrWakeTarget).
  void wake(Session& s) { wake(s.svr_wake_.mark()); }
  void wake_all() {
    for (int32_t w = 0; w < slot_count_; ++w) wake_slot(w);
  }

  // One pass of worker w over the sessions queued when it begins. step(session) steps one
  // and gives the time (tick_msec) its next step is due, or nothing when it is done with:
  // the pass then keeps it for reuse (step may reset the reference to have it freed
  // instead). The others go back to the queue. The worker then waits until the earliest
  // due time, or passes again at once for a session woken while it held it.
  template <class Step>
  void pass(int32_t w, TExThread* th, Step&& step) {
    const size_t n = queued();
    int64_t due = TExThread::kNoDue;
    for (size_t i = 0; i < n; ++i) {
      std::shared_ptr<Session> s = take_queued();
      if (!s) break;
      s->svr_wake_.take();
      const std::optional<int64_t> d = step(s);
      if (!d || !s) {
        recycle(std::move(s));
        continue;
      }
      due = std::min(due, *d);
      if (s->svr_wake_.hand_back(w)) due = std::min(due, tick_msec());
      queue(std::move(s));
    }
    th->IdleUntil(due);
  }
  // The worker a new session goes to: the workers in turn. The turn counter is unsigned,
  // so it wraps to 0 after 2^32 sessions instead of turning negative.
  int32_t next_worker() {
    const auto n = static_cast<uint32_t>(std::max(count(), 1));
    return static_cast<int32_t>(round_robin_.fetch_add(1) % n);
  }

  // The run queue: each live session once, taken from the front and put back at the end.
  void queue(std::shared_ptr<Session> s) {
    std::lock_guard g(m_);
    queued_.push_back(std::move(s));
  }
  size_t queued() {
    std::lock_guard g(m_);
    return queued_.size();
  }
  // The session at the front, taken out; null when the queue is empty.
  std::shared_ptr<Session> take_queued() { return pop_front(queued_); }

  // A finished session to reuse; null when none waits.
  std::shared_ptr<Session> take_blank() { return pop_front(blank_); }
  // Keeps a finished session for reuse, but only one nobody else still holds (it goes
  // with its last holder otherwise) and while the pool has room.
  void recycle(std::shared_ptr<Session> s) {
    if (s.use_count() != 1) return;
    std::lock_guard g(m_);
    if (static_cast<int32_t>(blank_.size()) < blank_kept_) blank_.push_back(std::move(s));
  }

 protected:
  std::atomic<uint32_t> round_robin_{0};  // protected: a test starts the turns near a wrap

 private:
  std::shared_ptr<Session> pop_front(std::deque<std::shared_ptr<Session>>& q) {
    std::lock_guard g(m_);
    if (q.empty()) return nullptr;
    std::shared_ptr<Session> s = std::move(q.front());
    q.pop_front();
    return s;
  }

  struct Slot {
    std::mutex m;  // over th: replaced by the owner, read by every wake
    TExThreadRef th;
  };
  // False when the slot has no worker.
  bool wake_slot(int32_t w) {
    Slot& s = slots_[static_cast<size_t>(w)];
    std::lock_guard g(s.m);
    if (!s.th) return false;
    s.th->Wake();
    return true;
  }
  // Takes the slot's thread out under its mutex and closes it after letting go.
  static void close_slot(Slot& s) {
    TExThreadRef t;
    {
      std::lock_guard g(s.m);
      t = s.th;
      s.th = nullptr;
    }
    TExThread::CloseAndNil(t);
  }

  const std::unique_ptr<Slot[]> slots_;
  const int32_t slot_count_;
  const int32_t blank_kept_;
  std::atomic<int32_t> count_{0};
  std::mutex m_;
  std::deque<std::shared_ptr<Session>> queued_, blank_;
};

}  // namespace qelt

// Loop threads under load: owners that free themselves right after Close, switching an
// owner on and off, and a process shut down with loops still running.
#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "foundation/process/ex_funcs_process.h"
#include "foundation/threads/threadfunc.h"
#include "support/scope_exit.h"
#include "support/sanitizer.h"
#include "support/stress.h"
#include "support/wait.h"

namespace qelt {
namespace threadfunc_threads_test {

using namespace std::chrono_literals;

using qelt::testing::wait_for;

// Every loop in the list has ended and freed itself (loops of other tests are not looked
// at: they may still be ending).
bool stress_loops_ended(const std::vector<TExThreadRef>& loops) {
  return wait_for([&] {
    for (const TExThreadRef& th : loops) {
      if (th.alive()) return false;
    }
    return true;
  });
}

// An owner whose pass writes its own memory; it frees itself right after closing its
// loop, either from outside (another thread) or from inside its own pass.
struct Owner {
  TExThreadRef th;
  std::vector<int> data = std::vector<int>(16, 0);
  std::atomic<int> passes{0};
  bool close_inside = false;
  std::atomic<int>* freed = nullptr;

  void pass() {
    for (int& v : data) ++v;  // a use after free here is what ASan would catch
    if (passes.fetch_add(1) == 1 && close_inside) {
      TExThread::CloseAndNil(th);
      free_self();
    }
  }
  void free_self() {
    std::atomic<int>* f = freed;
    delete this;
    f->fetch_add(1);
  }
};

// Makes the process's threads start with stacks of the given size until it goes out of
// scope. A loop thread's stack is mapped at its start and unmapped at its end, and the
// sanitizer clears its shadow: at the default size (the stack limit, 8 MiB), thousands
// of short-lived threads spent seconds in the kernel. At a small size the C library
// keeps the stacks of ended threads for the next ones.
class ThreadStackSize {
 public:
  explicit ThreadStackSize(size_t bytes) {
    pthread_attr_t a;
    saved_ = pthread_getattr_default_np(&a) == 0 && pthread_attr_getstacksize(&a, &old_) == 0;
    if (saved_) pthread_attr_destroy(&a);
    set(bytes);
  }
  ~ThreadStackSize() {
    if (saved_) set(old_);
  }
  ThreadStackSize(const ThreadStackSize&) = delete;
  ThreadStackSize& operator=(const ThreadStackSize&) = delete;

 private:
  static void set(size_t bytes) {
    pthread_attr_t a;
    if (pthread_attr_init(&a) != 0) return;
    if (pthread_attr_setstacksize(&a, bytes) == 0) pthread_setattr_default_np(&a);
    pthread_attr_destroy(&a);
  }
  bool saved_ = false;
  size_t old_ = 0;
};

TEST(TExThreadStress, ThousandsOfOwnersFreeThemselvesAfterClose) {
  // Owners are made and closed from one thread per core at once, each making batches of
  // fifty loops that run together. Each thread start costs far more under ThreadSanitizer:
  // fewer batches there keep the run to seconds, still hundreds of loops at once.
  // The loops' passes need little stack. Not under ThreadSanitizer, whose per-thread
  // state lives in the static thread-local block that each stack must also hold.
  std::optional<ThreadStackSize> small_stacks;
  if (!qelt::testing::kThreadSanitizer) small_stacks.emplace(256 << 10);
  const int kMakers = qelt::testing::stress_threads();
  constexpr int kBatch = 50;
  constexpr int kRoundsPerMaker = qelt::testing::kThreadSanitizer ? 5 : 20;
  const int kOwners = kMakers * kBatch * kRoundsPerMaker;
  std::atomic<int> freed{0};
  std::vector<std::vector<TExThreadRef>> made(kMakers);
  auto maker = [&](int first) {
    std::vector<TExThreadRef>& mine = made[first / kBatch];
    for (int base = first; base < kOwners; base += kMakers * kBatch) {
      std::vector<Owner*> outside;
      for (int i = 0; i < kBatch; ++i) {
        auto* o = new Owner();
        o->freed = &freed;
        const bool started = (i % 7 != 0);  // some are closed without ever starting
        o->close_inside = started && (i % 3 == 0);
        o->th = TExThread::Create();
        mine.push_back(o->th);
        // A few run their passes back to back: more would only starve the makers (closes
        // racing such passes have a test of their own below).
        o->th->NoDelay = (i % 25 == 0);
        o->th->onExec = [o](TExThread*) { o->pass(); };
        if (!o->close_inside) outside.push_back(o);
        if (started) o->th->start();
      }
      for (Owner* o : outside) {
        TExThread::CloseAndNil(o->th);
        o->free_self();
      }
    }
  };
  std::vector<std::thread> makers;
  for (int m = 0; m < kMakers; ++m) makers.emplace_back(maker, m * kBatch);
  for (auto& t : makers) t.join();
  ASSERT_TRUE(wait_for([&] { return freed.load() == kOwners; })) << freed.load();
  for (const auto& mine : made) {
    EXPECT_EQ(mine.size(), size_t{kBatch * kRoundsPerMaker});
    ASSERT_TRUE(stress_loops_ended(mine));
  }
}

// Closing from several threads at once on different loops, while the loops run.
TEST(TExThreadStress, ConcurrentClosersOnDifferentLoops) {
  constexpr int kLoops = 64;
  std::vector<TExThreadRef> loops(kLoops);
  std::atomic<int> stops{0};
  for (auto& th : loops) {
    th = TExThread::Create();
    th->NoDelay = true;
    th->onExec = [](TExThread*) { std::this_thread::yield(); };
    th->onStop = [&](TExThread*) { stops.fetch_add(1); };
    th->start();
  }
  const std::vector<TExThreadRef> made = loops;
  std::vector<std::thread> closers;
  for (int c = 0; c < 4; ++c) {
    closers.emplace_back([&, c] {
      for (int i = c; i < kLoops; i += 4) TExThread::CloseAndNil(loops[i]);
    });
  }
  for (auto& t : closers) t.join();
  ASSERT_TRUE(wait_for([&] { return stops.load() == kLoops; }));
  ASSERT_TRUE(stress_loops_ended(made));
}

// What a racing Close must leave behind: no pass after it returned, and the last pass's
// writes visible to the closer (ThreadSanitizer reports a race on `scratch` otherwise).
struct RacedLoop {
  std::vector<int> scratch = std::vector<int>(8, 0);
  std::atomic<int> passes{0};
  std::atomic<bool> closed{false};
  std::atomic<int> late{0};
};

// Back-to-back passes keep the loop's busy mark set between them, which Close relies on to
// wait for the pass in progress. Closes land after a varying number of passes, on loops
// that stay NoDelay and on loops whose pass switches NoDelay off and on (so the mark is
// cleared and set again around pauses).
TEST(TExThreadStress, CloseRacingNoDelayPassesWaitsAndStopsThem) {
  constexpr int kLoops = qelt::testing::kThreadSanitizer ? 100 : 300;
  std::vector<TExThreadRef> made;
  for (int i = 0; i < kLoops; ++i) {
    RacedLoop s;
    const bool toggles = i % 3 == 0;
    TExThreadRef th = TExThread::Create();
    made.push_back(th);
    qelt::testing::ScopeExit close_loop([&] { TExThread::CloseAndNil(th); });  // the pass reads s
    th->NoDelay = true;
    th->onExec = [&s, toggles](TExThread* t) {
      if (s.closed.load()) s.late.fetch_add(1);
      for (int& v : s.scratch) ++v;
      const int n = s.passes.fetch_add(1) + 1;
      if (toggles) t->NoDelay.store(n % 4 != 0);
    };
    th->start();
    const int target = 1 + i % 7;
    ASSERT_TRUE(wait_for([&] { return s.passes.load() >= target; }, 60s));
    TExThread::CloseAndNil(th);
    s.closed.store(true);
    for (int& v : s.scratch) v = -1;  // the pass is over: no one else writes this
    const int at_close = s.passes.load();
    std::this_thread::yield();
    EXPECT_EQ(s.passes.load(), at_close);
    EXPECT_EQ(s.late.load(), 0);
  }
  ASSERT_TRUE(stress_loops_ended(made));
}

struct Toggled : TActiveThread_Base_Class {
  Toggled() : TActiveThread_Base_Class(true) {}
  ~Toggled() override { SetActive(false); }
  TExThreadRef loop() const { return th; }
  std::vector<int> state = std::vector<int>(8, 0);  // touched by passes and by Deactivate
  std::atomic<int> activated{0}, deactivated{0}, executed{0};
  void Activate() override { activated.fetch_add(1); }
  void Deactivate() override {
    for (int& v : state) v = 0;  // races with Execute unless the pass has finished
    deactivated.fetch_add(1);
  }
  void Execute() override {
    for (int& v : state) ++v;
    // A pass reads its own handle, as owners that pace or wake their loop do; switching
    // off must not empty it under the pass.
    if (th) ++handle_seen;
    executed.fetch_add(1);
  }
  int handle_seen = 0;  // the passes' own
};

TEST(TExThreadStress, ActiveThreadSwitchedOnAndOffRepeatedly) {
  std::vector<TExThreadRef> made;
  {
    auto t = std::make_unique<Toggled>();
    for (int i = 0; i < 200; ++i) {
      t->SetActive(true);
      made.push_back(t->loop());
      if (i % 10 == 0) {
        const int seen = t->executed.load();
        ASSERT_TRUE(wait_for([&] { return t->executed.load() > seen; }));
      }
      t->SetActive(false);
    }
    t->SetActive(true);
    made.push_back(t->loop());
    EXPECT_EQ(t->activated.load(), 201);
    EXPECT_EQ(t->deactivated.load(), 200);
  }  // freed while on: its destructor switches it off
  ASSERT_TRUE(stress_loops_ended(made));
}

// A tiny thread released while the pool is running it: the release waits for that run,
// so the state the callback uses may be freed right after.
TEST(TinyThreadStress, ReleasedWhileThePoolRunsIt) {
  auto other_runs = std::make_shared<std::atomic<int>>(0);
  auto other = new_tiny_thread([other_runs](TTinyThread*) { other_runs->fetch_add(1); });
  for (int round = 0; round < 200; ++round) {
    auto state = std::make_unique<std::vector<int>>(32, 0);
    std::atomic<bool> in_run{false};
    std::vector<int>* raw = state.get();
    auto t = new_tiny_thread([raw, &in_run](TTinyThread*) {
      in_run = true;
      for (int& v : *raw) ++v;
      if ((*raw)[0] % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      for (int& v : *raw) ++v;
    });
    ASSERT_TRUE(wait_for([&] { return in_run.load(); }));
    t.reset();
    state.reset();  // a run still going would now write freed memory
  }
  const int seen = other_runs->load();
  ASSERT_TRUE(wait_for([&] { return other_runs->load() > seen; })) << "the pool stopped";
}

// A tiny thread whose own callback drops the last reference to it.
TEST(TinyThreadStress, ReleasedFromInsideItsOwnRun) {
  for (int round = 0; round < 100; ++round) {
    struct Holder {
      std::shared_ptr<ITinyThread> t;
      std::atomic<bool> done{false};
    };
    auto h = std::make_shared<Holder>();
    std::atomic<bool> go{false};
    h->t = new_tiny_thread([hp = h.get(), &go](TTinyThread*) {
      if (!go.load() || hp->done.load()) return;
      hp->t.reset();
      hp->done = true;
    });
    go = true;
    ASSERT_TRUE(wait_for([&] { return h->done.load(); }));
  }
}

// Tiny threads made and released from several threads at once while the pool runs them.
TEST(TinyThreadStress, ConcurrentMakeAndRelease) {
  std::atomic<int64_t> runs{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      std::vector<std::shared_ptr<ITinyThread>> mine;
      for (int i = 0; i < 300; ++i) {
        mine.push_back(new_tiny_thread([&runs](TTinyThread*) { runs.fetch_add(1); }));
        if (i % 3 == 2) mine.erase(mine.begin());
        if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_GT(runs.load(), 0);
}

// The shutdown of the process closes every loop still running and waits for their ends;
// then the process can be started again.
TEST(TExThreadStress, ShutdownDrainsRunningLoops) {
  constexpr int kLoops = 100;
  std::atomic<int> tiny_runs{0};
  auto tiny = new_tiny_thread([&](TTinyThread*) { tiny_runs.fetch_add(1); });
  auto stops = std::make_shared<std::atomic<int>>(0);
  auto passes = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < kLoops; ++i) {
    TExThreadRef th = TExThread::Create();
    th->onExec = [passes](TExThread*) { passes->fetch_add(1); };
    th->onStop = [stops](TExThread*) { stops->fetch_add(1); };
    if (i % 10 != 0) th->start();  // some still suspended
  }
  ASSERT_TRUE(wait_for([&] { return passes->load() >= kLoops; }));
  ASSERT_TRUE(wait_for([&] { return tiny_runs.load() > 0; }));
  process_shutdown();
  EXPECT_EQ(TExThread::live_count(), 0);
  EXPECT_EQ(stops->load(), kLoops);
  EXPECT_EQ(TTinyThread_Pool::current(), nullptr);
  const int after = passes->load();
  const int tiny_after = tiny_runs.load();
  process_startup();
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(passes->load(), after);
  EXPECT_EQ(tiny_runs.load(), tiny_after);
  tiny.reset();  // outlived its pool: the release touches nothing that is gone

  // Loops made after a new start-up are drained by the next shutdown too.
  TExThreadRef th = TExThread::CreateAndStart([passes](TExThread*) { passes->fetch_add(1); });
  EXPECT_TRUE(th.alive());
  process_shutdown();
  EXPECT_FALSE(th.alive());
  EXPECT_EQ(TExThread::live_count(), 0);
  process_startup();
}

// Tiny threads released on several threads while the pool itself is being destroyed: the
// pool's last walk over its list never touches one that is already freed (ASan would
// report it).
TEST(TinyThreadStress, ReleasedWhileThePoolIsDestroyed) {
  const int kThreads = 4, kEach = 50;
  for (int round = 0; round < 20; ++round) {
    std::vector<std::shared_ptr<ITinyThread>> tiny;
    for (int i = 0; i < kThreads * kEach; ++i) tiny.push_back(new_tiny_thread([](TTinyThread*) {}));
    std::atomic<int> ready{0};
    std::vector<std::thread> releasers;
    for (int k = 0; k < kThreads; ++k) {
      releasers.emplace_back([&, k] {
        ready.fetch_add(1);
        while (ready.load() <= kThreads) std::this_thread::yield();
        for (int i = 0; i < kEach; ++i) tiny[k * kEach + i].reset();
      });
    }
    while (ready.load() < kThreads) std::this_thread::yield();
    ready.fetch_add(1);
    process_shutdown();  // drops the pool
    for (auto& t : releasers) t.join();
    process_startup();
  }
}

// A loop made while the shutdown drains (here by the stop step of a loop being closed, as
// a listener's pass might) is closed too: the shutdown returns promptly with no loop left.
TEST(TExThreadStress, ShutdownClosesLoopsMadeWhileItDrains) {
  auto late_passes = std::make_shared<std::atomic<int>>(0);
  auto made = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 4; ++i) {
    TExThreadRef th = TExThread::Create();
    th->onStop = [late_passes, made](TExThread*) {
      TExThread::CreateAndStart([late_passes](TExThread*) { late_passes->fetch_add(1); });
      made->fetch_add(1);
    };
    th->start();
  }
  const auto t0 = std::chrono::steady_clock::now();
  process_shutdown();
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(made->load(), 4);
  EXPECT_EQ(TExThread::live_count(), 0);
  // Without the newcomers closed the drain would wait out its full 10 s.
  EXPECT_LT(took, 5s);
  const int after = late_passes->load();
  process_startup();
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(late_passes->load(), after);
}

// A suspended loop made while the shutdown drains is its maker's to fill until the maker
// starts or closes it: the drain, given time, leaves it alone (before, it started, ended
// and freed the loop under the maker's hands), then closes it once let go.
TEST(TExThreadStress, ShutdownLeavesALoopMadeWhileItDrainsToItsMaker) {
  enum class LetGo { kStart, kClose };
  for (const LetGo how : {LetGo::kStart, LetGo::kClose}) {
    SCOPED_TRACE(how == LetGo::kStart ? "started" : "closed unstarted");
    auto untouched = std::make_shared<std::atomic<bool>>(false);
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    TExThreadRef outer = TExThread::Create();
    outer->onStop = [untouched, stopped, how](TExThread*) {
      TExThreadRef late = TExThread::Create();
      untouched->store(!wait_for([&] { return !late.alive(); }, 300ms));
      if (!untouched->load()) return;  // already freed: touching it would be the fault
      late->onStop = [stopped](TExThread*) { stopped->store(true); };
      if (how == LetGo::kStart) {
        late->start();
      } else {
        late.Close();
      }
    };
    outer->start();
    const auto t0 = std::chrono::steady_clock::now();
    process_shutdown();
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_TRUE(untouched->load());
    EXPECT_TRUE(stopped->load());
    EXPECT_EQ(TExThread::live_count(), 0);
    EXPECT_LT(took, 5s);  // a hold never let go would keep the drain its full 10 s
    process_startup();
  }
}

}  // namespace
}  // namespace qelt

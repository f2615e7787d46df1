#include "foundation/threads/threadfunc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <new>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/threads/guarded_call.h"
#include "foundation/threads/live_thread_registry.h"
#include "support/test_clock.h"
#include "foundation/threads/yq_classes_active.h"
#include "support/wait.h"

namespace qelt {
namespace threadfunc_test {

using namespace std::chrono_literals;

using qelt::testing::wait_for;

// The loop threads a test made have all ended and freed themselves. Only these are looked
// at: loops of other tests may still be ending meanwhile.
void expect_loops_ended(std::initializer_list<TExThreadRef> loops) {
  for (const TExThreadRef& th : loops) {
    EXPECT_TRUE(wait_for([&] { return !th.alive(); })) << "loop " << th.serial() << " still live";
  }
}

// A thread-safe record of which callback ran, in order.
struct Trace {
  std::mutex m;
  std::string s;
  void add(char c) {
    std::lock_guard<std::mutex> g(m);
    s += c;
  }
  std::string get() {
    std::lock_guard<std::mutex> g(m);
    return s;
  }
};

TEST(TExThread, CreateAndStartWithoutCallbackRunsNothingUntilStarted) {
  std::atomic<int> passes{0};
  TExThreadRef th = TExThread::CreateAndStart(nullptr);
  ASSERT_NE(th, nullptr);
  const TExThreadRef mine = th;
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(passes.load(), 0);
  // The pass compares with a copy: CloseAndNil clears th while a pass may still run.
  TExThread* const self = th.get();
  th->onExec = [&passes, self](TExThread* sender) {
    EXPECT_EQ(sender, self);
    passes.fetch_add(1);
  };
  th->start();
  th->start();  // a running thread ignores a second start
  EXPECT_TRUE(wait_for([&] { return passes.load() >= 3; }));
  TExThread::CloseAndNil(th);
  EXPECT_EQ(th, nullptr);
  const int after_close = passes.load();
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(passes.load(), after_close) << "onExec ran after Close returned";
  expect_loops_ended({mine});
}

// The callbacks run in the fixed order: start once, each pass onExec then userfunc, stop.
TEST(TExThread, CallbackOrderAndSelfFreeing) {
  static Trace trace;
  trace.s.clear();
  std::atomic<bool> stopped{false};
  TExThreadRef th = TExThread::CreateFunc([](void* p) { static_cast<Trace*>(p)->add('u'); }, &trace);
  th->onStart = [](TExThread*) { trace.add('S'); };
  th->onExec = [](TExThread*) { trace.add('e'); };
  th->onStop = [&](TExThread*) {
    trace.add('T');
    stopped = true;
  };
  th->start();
  ASSERT_TRUE(wait_for([] { return trace.get().size() >= 7; }));
  th->Close();
  ASSERT_TRUE(wait_for([&] { return stopped.load(); }));
  expect_loops_ended({th});
  const std::string s = trace.get();
  ASSERT_GE(s.size(), 4u);
  EXPECT_EQ(s.front(), 'S');
  EXPECT_EQ(s.back(), 'T');
  const std::string passes = s.substr(1, s.size() - 2);
  // Close may land between onExec and userfunc: the pass still runs to its end.
  ASSERT_EQ(passes.size() % 2, 0u) << s;
  for (size_t i = 0; i < passes.size(); i += 2) EXPECT_EQ(passes.substr(i, 2), "eu") << s;
}

TEST(TExThread, CloseOnNeverStartedThreadRunsStartAndStopOnly) {
  Trace trace;
  TExThreadRef th = TExThread::Create();
  const TExThreadRef mine = th;
  th->onStart = [&](TExThread*) { trace.add('S'); };
  th->onExec = [&](TExThread*) { trace.add('e'); };
  th->onStop = [&](TExThread*) { trace.add('T'); };
  TExThread::CloseAndNil(th);
  expect_loops_ended({mine});
  EXPECT_EQ(trace.get(), "ST");
}

TEST(TExThread, CloseAndNilOnNullDoesNothing) {
  TExThreadRef th;
  TExThread::CloseAndNil(th);
  EXPECT_EQ(th, nullptr);
  EXPECT_FALSE(th.alive());
  EXPECT_FALSE(TExThread::is_tiny_mode());
}

TEST(TExThread, RaisingCallbacksDoNotStopTheLoop) {
  static std::atomic<int> user_calls{0};
  user_calls = 0;
  std::atomic<int> exec_calls{0};
  const uint64_t errors_before = guarded_error_count();
  TExThreadRef th = TExThread::CreateFunc([](void*) {
    user_calls.fetch_add(1);
    throw 42;
  }, nullptr);
  th->onStart = [](TExThread*) { throw std::runtime_error("start"); };
  th->onExec = [&](TExThread*) {
    exec_calls.fetch_add(1);
    throw std::runtime_error("pass");
  };
  th->start();
  const TExThreadRef mine = th;
  EXPECT_TRUE(wait_for([&] { return exec_calls.load() >= 5 && user_calls.load() >= 5; }));
  TExThread::CloseAndNil(th);
  expect_loops_ended({mine});
  // onStart once, then two per pass.
  EXPECT_GE(guarded_error_count() - errors_before, 11u);
}

// Close from another thread returns only after the pass in progress has left the owner.
TEST(TExThread, CloseFromOutsideWaitsForThePassInProgress) {
  std::atomic<bool> in_pass{false};
  std::atomic<int> finished{0};
  TExThreadRef th = TExThread::CreateAndStart([&](TExThread*) {
    in_pass = true;
    std::this_thread::sleep_for(50ms);
    finished.fetch_add(1);
  });
  ASSERT_TRUE(wait_for([&] { return in_pass.load(); }));
  const TExThreadRef mine = th;
  const int seen = finished.load();
  TExThread::CloseAndNil(th);
  EXPECT_GE(finished.load(), seen + 1) << "Close returned while the pass was still running";
  const int at_return = finished.load();
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(finished.load(), at_return);
  expect_loops_ended({mine});
}

// Close from inside the thread's own pass returns at once; onStop still runs.
TEST(TExThread, CloseFromInsideThePassReturnsAtOnce) {
  std::atomic<int> passes{0};
  std::atomic<bool> stopped{false};
  TExThreadRef th = TExThread::Create();
  th->onExec = [&](TExThread* self) {
    if (passes.fetch_add(1) == 2) self->Close();
  };
  th->onStop = [&](TExThread*) { stopped = true; };
  th->NoDelay = true;
  th->start();
  ASSERT_TRUE(wait_for([&] { return stopped.load(); }));
  EXPECT_EQ(passes.load(), 3);
  expect_loops_ended({th});
}

// With NoDelay false a loop never makes more than one pass per millisecond; with NoDelay
// it does, whenever it gets the processor.
TEST(TExThread, IdleLoopSleepsBetweenPassesUnlessNoDelay) {
  using SteadyClock = std::chrono::steady_clock;
  auto ms_since = [](SteadyClock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - t).count();
  };
  std::atomic<int> slow{0}, fast{0};
  TExThreadRef a = TExThread::CreateAndStart([&](TExThread*) { slow.fetch_add(1); });
  const TExThreadRef first = a;
  ASSERT_TRUE(wait_for([&] { return slow.load() >= 3; }));
  const int s0 = slow.load();
  const auto t0 = SteadyClock::now();
  std::this_thread::sleep_for(50ms);
  const int s1 = slow.load();
  EXPECT_LE(s1 - s0, ms_since(t0) + 1) << "more than one pass per millisecond";
  TExThread::CloseAndNil(a);

  TExThreadRef b = TExThread::Create();
  const TExThreadRef second = b;
  b->NoDelay = true;
  b->onExec = [&](TExThread*) { fast.fetch_add(1); };
  const auto t1 = SteadyClock::now();
  b->start();
  EXPECT_TRUE(wait_for([&] { return fast.load() > ms_since(t1) + 1000; }));
  TExThread::CloseAndNil(b);
  expect_loops_ended({first, second});
}

// A loop frees itself when it ends and the allocator may give its address to the next
// one: a handle to the old loop must not reach the new one. The registry and the handle
// every loop owner holds (TExThreadRef, TYQ_New_ThreadRef) are driven with a stand-in
// object built twice at one address, so the reuse is certain.
struct StandIn {
  std::mutex m_;
  std::condition_variable cv_;
  int closers_ = 0;
  int closed = 0;
  uint64_t serial_ = 0;
  uint64_t serial() const { return serial_; }
  void close_acquired() noexcept {
    ++closed;
    std::lock_guard<std::mutex> g(m_);
    --closers_;
    cv_.notify_all();
  }
};

TEST(TLiveThreadRegistry, AHandleToAnEndedObjectMissesItsSuccessorAtTheSameAddress) {
  auto& reg = TLiveThreadRegistry<StandIn>::get();
  alignas(StandIn) unsigned char slot[sizeof(StandIn)];
  auto* old_one = new (slot) StandIn;
  old_one->serial_ = reg.enter(old_one, "StandIn");
  reg.made(old_one, old_one->serial_, true);
  const TLiveThreadRef<StandIn> stale(old_one);
  EXPECT_TRUE(stale.alive());
  reg.leave(old_one);
  old_one->~StandIn();

  auto* new_one = new (slot) StandIn;
  new_one->serial_ = reg.enter(new_one, "StandIn");
  reg.made(new_one, new_one->serial_, true);
  const TLiveThreadRef<StandIn> fresh(new_one);
  ASSERT_EQ(stale.get(), fresh.get());
  EXPECT_NE(stale.serial(), fresh.serial());
  EXPECT_FALSE(reg.acquire(old_one, stale.serial()));
  EXPECT_FALSE(stale.alive());
  stale.Close();
  EXPECT_EQ(new_one->closed, 0);
  // The address alone (what a plain pointer knows) reaches nothing: serial 0 was never
  // given out.
  EXPECT_FALSE(reg.acquire(new_one, 0));
  EXPECT_FALSE(reg.close(new_one, 0));
  EXPECT_FALSE(reg.alive(new_one, 0));
  EXPECT_EQ(new_one->closed, 0);
  EXPECT_TRUE(fresh.alive());
  fresh.Close();
  EXPECT_EQ(new_one->closed, 1);
  reg.leave(new_one);
  EXPECT_FALSE(fresh.alive());
  new_one->~StandIn();
}

TEST(TExThread, HandlesCarryDistinctSerialsAndAnEndedOneClosesNothing) {
  TExThreadRef a = TExThread::Create();
  const TExThreadRef stale = a;
  TExThread::CloseAndNil(a);
  EXPECT_FALSE(a);
  expect_loops_ended({stale});
  std::atomic<int> passes{0};
  TExThreadRef b = TExThread::CreateAndStart([&](TExThread*) { passes.fetch_add(1); });
  const TExThreadRef mine = b;
  EXPECT_GT(b.serial(), stale.serial());
  stale.Close();  // whatever address b got, b runs on
  EXPECT_FALSE(stale.alive());
  EXPECT_TRUE(b.alive());
  const int seen = passes.load();
  EXPECT_TRUE(wait_for([&] { return passes.load() > seen + 2; }));
  TExThread::CloseAndNil(b);
  expect_loops_ended({mine});
}

// ---- TActive_Base_Class ----

struct Switch : TActive_Base_Class {
  int activated = 0, deactivated = 0;
  bool seen_active_inside = false;
  bool throw_on_activate = false;
  ~Switch() override { SetActive(false); }
  void Activate() override {
    ++activated;
    seen_active_inside = Active();
    if (throw_on_activate) throw std::runtime_error("no");
  }
  void Deactivate() override { ++deactivated; }
};

TEST(TActive_Base_Class, SwitchCallsEachSideOncePerChange) {
  struct Step {
    bool v;
    int activated, deactivated;
  };
  const Step steps[] = {{false, 0, 0}, {true, 1, 0}, {true, 1, 0}, {false, 1, 1}, {false, 1, 1}, {true, 2, 1}};
  Switch s;
  for (const Step& st : steps) {
    s.SetActive(st.v);
    EXPECT_EQ(s.Active(), st.v);
    EXPECT_EQ(s.activated, st.activated);
    EXPECT_EQ(s.deactivated, st.deactivated);
  }
  EXPECT_TRUE(s.seen_active_inside);
}

TEST(TActive_Base_Class, DestroyingAnActiveObjectDeactivatesOnce) {
  int deactivated = 0;
  struct Counting : Switch {
    int* out;
    explicit Counting(int* o) : out(o) {}
    ~Counting() override {
      SetActive(false);
      *out = deactivated;
    }
  };
  {
    Counting c(&deactivated);
    c.SetActive(true);
  }
  EXPECT_EQ(deactivated, 1);
}

TEST(TActive_Base_Class, ErrorInActivateReachesCallerAndValueStays) {
  Switch s;
  s.throw_on_activate = true;
  EXPECT_THROW(s.SetActive(true), std::runtime_error);
  EXPECT_TRUE(s.Active());
  s.SetActive(true);  // unchanged: nothing runs again
  EXPECT_EQ(s.activated, 1);
}

// ---- TActiveThread_Base_Class ----

struct Looper : TActiveThread_Base_Class {
  explicit Looper(bool mode) : TActiveThread_Base_Class(mode) {}
  ~Looper() override { SetActive(false); }
  TExThreadRef loop() const { return th; }
  std::atomic<int> activated{0}, deactivated{0}, executed{0};
  std::mutex m;
  std::vector<int> exec_threads;  // serials of the threads Execute ran on
  void Activate() override { activated.fetch_add(1); }
  void Deactivate() override { deactivated.fetch_add(1); }
  void Execute() override {
    {
      std::lock_guard<std::mutex> g(m);
      // Thread ids may be reused once a thread has ended; a serial per thread is not.
      static std::atomic<int> next_serial{0};
      thread_local int id = ++next_serial;
      if (exec_threads.empty() || exec_threads.back() != id) exec_threads.push_back(id);
    }
    executed.fetch_add(1);
  }
};

TEST(TActiveThread_Base_Class, OnOffOnUsesTwoLoopThreads) {
  TExThreadRef first, second;
  {
    Looper l(true);
    first = l.loop();
    EXPECT_TRUE(first.alive());  // made at creation, suspended
    l.SetActive(true);
    EXPECT_EQ(l.loop().serial(), first.serial());
    ASSERT_TRUE(wait_for([&] { return l.executed.load() >= 3; }));
    l.SetActive(false);
    EXPECT_FALSE(l.loop());
    const int after_off = l.executed.load();
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(l.executed.load(), after_off) << "Execute ran after the switch was off";
    l.SetActive(true);
    second = l.loop();
    EXPECT_NE(second.serial(), first.serial());
    ASSERT_TRUE(wait_for([&] { return l.executed.load() >= after_off + 3; }));
    EXPECT_EQ(l.activated.load(), 2);
    EXPECT_EQ(l.deactivated.load(), 1);
    l.SetActive(false);
    EXPECT_EQ(l.deactivated.load(), 2);
    std::lock_guard<std::mutex> g(l.m);
    ASSERT_EQ(l.exec_threads.size(), 2u);
    EXPECT_NE(l.exec_threads[0], l.exec_threads[1]);
  }
  expect_loops_ended({first, second});
}

TEST(TActiveThread_Base_Class, NeverSwitchedOnClosesItsSuspendedLoop) {
  int activated = 0, deactivated = 0;
  TExThreadRef mine;
  {
    Looper l(true);
    mine = l.loop();
    EXPECT_TRUE(mine.alive());
    activated = l.activated.load();
    deactivated = l.deactivated.load();
  }
  EXPECT_EQ(activated, 0);
  EXPECT_EQ(deactivated, 0);
  expect_loops_ended({mine});
}

TEST(TActiveThread_Base_Class, WithoutThreadModeItIsOnlyASwitch) {
  Looper l(false);
  l.SetActive(true);
  EXPECT_FALSE(l.loop());
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(l.executed.load(), 0);
  l.SetActive(false);
  EXPECT_EQ(l.activated.load(), 1);
  EXPECT_EQ(l.deactivated.load(), 1);
}

// ---- Tiny threads ----

TEST(TinyThreads, EachRunsOnThePoolAndAReleasedOneLeaves) {
  std::atomic<int> a{0}, b{0};
  std::atomic<TTinyThread*> sender_a{nullptr};
  auto ta = new_tiny_thread([&](TTinyThread* s) {
    sender_a = s;
    a.fetch_add(1);
  });
  auto tb = new_tiny_thread([&](TTinyThread*) {
    b.fetch_add(1);
    throw std::runtime_error("every pass");  // must not keep the others from running
  });
  auto pool = TTinyThread_Pool::current();
  ASSERT_NE(pool, nullptr);
  const int32_t count = pool->task_count();
  ASSERT_TRUE(wait_for([&] { return a.load() >= 3 && b.load() >= 3; }));
  EXPECT_EQ(sender_a.load(), dynamic_cast<TTinyThread*>(ta.get()));

  tb.reset();
  EXPECT_EQ(pool->task_count(), count - 1);
  const int b_after = b.load();
  const int a_seen = a.load();
  ASSERT_TRUE(wait_for([&] { return a.load() >= a_seen + 3; }));
  EXPECT_EQ(b.load(), b_after);

  // A new callback replaces the old one.
  std::atomic<int> c{0};
  ta->set_thread_exec_event([&](TTinyThread*) { c.fetch_add(1); });
  ASSERT_TRUE(wait_for([&] { return c.load() >= 2; }));
  ta.reset();
  EXPECT_EQ(pool->task_count(), count - 2);
}

// ---- TTimerThread ----

TEST(TTimerThread, CountsElapsedTimeInWholeStepsOf200ms) {
  testing::ManualClock clock;
  TTimerThread t;
  std::vector<int64_t> calls;
  t.Add_Every_Sec(1, 7, [&](int64_t tag) { calls.push_back(tag); });
  EXPECT_EQ(t.Count(), 1);
  t.Execute();  // first look: remembers the time
  struct Step {
    int64_t advance;
    size_t calls;
  };
  // Steps of more than 200 ms count 200 each; the call comes once the count exceeds
  // 1000, i.e. on the sixth step that counts. A step of exactly 200 ms does not count.
  const Step steps[] = {{201, 0}, {201, 0}, {200, 0}, {1, 0}, {500, 0}, {201, 0}, {201, 1}, {201, 1}};
  for (const Step& st : steps) {
    clock.advance(st.advance);
    t.Execute();
    EXPECT_EQ(calls.size(), st.calls) << "after +" << st.advance;
  }
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], 7);

  // The clock going back only moves the reference point.
  clock.advance(-5000);
  t.Execute();
  clock.advance(150);
  t.Execute();
  EXPECT_EQ(calls.size(), 1u);
  t.Reset();
  EXPECT_EQ(t.Count(), 0);
}

TEST(TTimerThread, ThreadModeRunsTheEntriesOnItsOwnLoop) {
  testing::ManualClock clock;
  std::atomic<int> calls{0};
  std::mutex m;
  std::vector<std::thread::id> callers;  // each thread the entry ran on, once
  {
    TTimerThread t;
    t.Add_Every_Sec(0, 1, [&](int64_t) {
      {
        std::lock_guard<std::mutex> g(m);
        const auto me = std::this_thread::get_id();
        if (std::find(callers.begin(), callers.end(), me) == callers.end()) callers.push_back(me);
      }
      calls.fetch_add(1);
    });
    t.SetThreadMode(true);
    t.SetThreadMode(true);  // once only: a second loop would walk the entry too
    ASSERT_TRUE(wait_for([&] {
      clock.advance(250);
      return calls.load() >= 6;
    }));
  }  // destroyed in thread mode: the loop is closed first
  const int at_end = calls.load();
  clock.advance(1000);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(calls.load(), at_end) << "the entry ran after the timer was destroyed";
  std::lock_guard<std::mutex> g(m);
  ASSERT_EQ(callers.size(), 1u);
  EXPECT_NE(callers[0], std::this_thread::get_id());
}

TEST(TTimerThread, ACallbackMayResetTheRunner) {
  testing::ManualClock clock;
  TTimerThread t;
  int calls = 0;
  t.Add_Every_Sec(0, 1, [&](int64_t) {
    ++calls;
    t.Reset();
  });
  t.Add_Every_Sec(0, 2, [&](int64_t) { ++calls; });
  t.Execute();
  clock.advance(201);
  t.Execute();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(t.Count(), 0);
}

}  // namespace
}  // namespace qelt

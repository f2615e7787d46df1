#include "client/window/main_dispatcher.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>

#include "foundation/threads/guarded_call.h"

namespace qelt {

namespace {

std::atomic<TMainDispatcher*> g_main_dispatcher{nullptr};

// What a synchronous caller waits on.
struct SyncState {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  bool ok = false;
};

// Rides inside the queued call: however the call leaves the queue (run, voided, dropped
// at shutdown), its end releases the waiting caller.
class SyncRelease {
 public:
  explicit SyncRelease(std::shared_ptr<SyncState> s) : s_(std::move(s)) {}
  SyncRelease(const SyncRelease&) = delete;
  SyncRelease& operator=(const SyncRelease&) = delete;
  ~SyncRelease() {
    std::lock_guard<std::mutex> g(s_->m);
    s_->done = true;
    s_->cv.notify_all();
  }
  void set_ok() {
    std::lock_guard<std::mutex> g(s_->m);
    s_->ok = true;
  }

 private:
  std::shared_ptr<SyncState> s_;
};

}  // namespace

TMainDispatcher::TMainDispatcher(Waker waker) : main_id_(std::this_thread::get_id()), waker_(std::move(waker)) {}

TMainDispatcher::~TMainDispatcher() {
  shutdown();
  TMainDispatcher* self = this;
  g_main_dispatcher.compare_exchange_strong(self, nullptr);
}

bool TMainDispatcher::enqueue(Item item) {
  {
    std::lock_guard<std::mutex> g(m_);
    if (shut_) return false;
    queue_.push_back(std::move(item));
  }
  // Post first, then wake: a run_pending that already cleared the flag finds the call or
  // is woken again for it.
  if (!wake_asked_.exchange(true) && waker_) guarded_call("TMainDispatcher.wake", waker_);
  return true;
}

bool TMainDispatcher::post(Call call) { return enqueue(Item{std::move(call), false, {}}); }

bool TMainDispatcher::post(const TAliveToken& token, Call call) { return enqueue(Item{std::move(call), true, token}); }

bool TMainDispatcher::sync_call(const Call& call) {
  if (is_main_thread()) return guarded_call("TMainDispatcher.sync_call", call);
  auto state = std::make_shared<SyncState>();
  {
    auto release = std::make_shared<SyncRelease>(state);
    Call wrapped = [release, &call] {
      if (guarded_call("TMainDispatcher.sync_call", call)) release->set_ok();
    };
    if (!post(std::move(wrapped))) return false;
  }
  std::unique_lock<std::mutex> g(state->m);
  state->cv.wait(g, [&] { return state->done; });
  return state->ok;
}

bool TMainDispatcher::sync_call(const TAliveToken& token, const Call& call) {
  if (is_main_thread()) return token.alive() && guarded_call("TMainDispatcher.sync_call", call);
  auto state = std::make_shared<SyncState>();
  {
    auto release = std::make_shared<SyncRelease>(state);
    Call wrapped = [release, &call] {
      if (guarded_call("TMainDispatcher.sync_call", call)) release->set_ok();
    };
    if (!post(token, std::move(wrapped))) return false;
  }
  std::unique_lock<std::mutex> g(state->m);
  state->cv.wait(g, [&] { return state->done; });
  return state->ok;
}

size_t TMainDispatcher::run_pending() {
  if (!is_main_thread()) {
    std::fprintf(stderr, "TMainDispatcher.run_pending: called off the main thread\n");
    std::abort();
  }
  wake_asked_.store(false);
  if (held()) return 0;
  size_t budget;
  {
    std::lock_guard<std::mutex> g(m_);
    budget = queue_.size();
  }
  size_t ran = 0;
  // Calls posted meanwhile wait for the next pass (they woke it), so a call that posts
  // again cannot keep the main loop from its other sources.
  while (budget-- > 0 && !held()) {
    Item item;
    {
      std::lock_guard<std::mutex> g(m_);
      if (queue_.empty()) break;
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    if (item.has_token && !item.token.alive()) continue;
    guarded_call("TMainDispatcher.run", item.call);
    ++ran;
  }
  // A hold taken by one of the calls leaves the rest queued; its end wakes again.
  if (held()) return ran;
  std::lock_guard<std::mutex> g(m_);
  if (!queue_.empty() && !wake_asked_.exchange(true) && waker_) guarded_call("TMainDispatcher.wake", waker_);
  return ran;
}

size_t TMainDispatcher::pending() const {
  std::lock_guard<std::mutex> g(m_);
  return queue_.size();
}

void TMainDispatcher::shutdown() {
  std::deque<Item> dropped;
  {
    std::lock_guard<std::mutex> g(m_);
    shut_ = true;
    dropped.swap(queue_);
  }
  // dropped ends here, outside the lock: synchronous callers are released.
}

TMainDispatcher::TModalHold::TModalHold(TMainDispatcher& d) : d_(d) {
  if (!d_.is_main_thread()) {
    std::fprintf(stderr, "TModalHold: made off the main thread\n");
    std::abort();
  }
  d_.hold_depth_.fetch_add(1);
}

TMainDispatcher::TModalHold::~TModalHold() { d_.release_hold(); }

void TMainDispatcher::release_hold() {
  if (hold_depth_.fetch_sub(1) != 1) return;
  bool any;
  {
    std::lock_guard<std::mutex> g(m_);
    any = !queue_.empty();
  }
  if (any && !wake_asked_.exchange(true) && waker_) guarded_call("TMainDispatcher.wake", waker_);
}

TMainDispatcher* main_dispatcher() noexcept { return g_main_dispatcher.load(); }

void set_main_dispatcher(TMainDispatcher* d) noexcept { g_main_dispatcher.store(d); }

void require_main_thread(const char* where) noexcept {
  TMainDispatcher* d = g_main_dispatcher.load();
  if (d == nullptr || d->is_main_thread()) return;
  std::fprintf(stderr, "%s: called off the main thread\n", where);
  std::abort();
}

}  // namespace qelt

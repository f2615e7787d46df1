#include "foundation/threads/yq_event_bus.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "foundation/digest/yq_encoder_base64.h"
#include "foundation/json/ex_funcs_json.h"
#include "foundation/process/ex_funcs_process.h"
#include "foundation/system/ex_funcs_time.h"
#include "foundation/text/ex_funcs_text.h"
#include "foundation/text/yq_encoder_utf8.h"
#include "foundation/threads/guarded_call.h"

namespace qelt {

// ---------------------------------------------------------------- TYQ_Func_Stack

namespace {
thread_local TYQ_FS_UserData* t_timeout_arg = nullptr;
}  // namespace

TYQ_Func_Stack::TYQ_Func_Stack() = default;
TYQ_Func_Stack::~TYQ_Func_Stack() = default;

void TYQ_Func_Stack::define(TYQ_FS_Func func_ret, const ByteString& tag, void* P1,
                            const ByteString& P2, int32_t timeout_msec,
                            bool is_have_timeout_ev) {
  if (tag.empty()) return;
  auto item = std::make_shared<TYQ_Func_stack_item>();
  item->func_ret = std::move(func_ret);
  item->P1 = P1;
  item->P2 = P2;
  if (timeout_msec > 0) {
    item->deadline = tick_msec() + timeout_msec;
    if (is_have_timeout_ev) {
      item->user_data = std::make_unique<TYQ_FS_UserData>();
      item->user_data->P1 = P1;
      item->user_data->T1 = tick_msec();
      item->user_data->T2 = item->deadline;
    }
  }
  std::lock_guard g(m_);
  if (!f_list) f_list = std::make_unique<TDictionary>();
  f_list->SetValue(tag, std::shared_ptr<TObject>(std::move(item)));
}

bool TYQ_Func_Stack::happen(const ByteString& tag, const ByteString& data) {
  std::shared_ptr<TObject> obj;
  {
    std::lock_guard g(m_);
    if (!f_list) return false;
    obj = f_list->GetValueObject(tag);
    if (!obj) return false;
    f_list->RemoveKey(tag);
  }
  auto* item = static_cast<TYQ_Func_stack_item*>(obj.get());
  if (item->func_ret)
    guarded_call("func stack", [&] { item->func_ret(item->P1, item->P2, data); });
  return true;
}

void TYQ_Func_Stack::execute() {
  const int64_t now = tick_msec();
  std::vector<std::pair<ByteString, std::shared_ptr<TObject>>> expired;
  {
    std::lock_guard g(m_);
    if (!f_list) return;
    if (at_last_purge != 0 && abs_diff(now, at_last_purge) < 1000) return;
    at_last_purge = now;
    f_list->ForEach_Ex(
        [&](int32_t, const ByteString& key, Variant&, intptr_t, bool& DoNext) {
          DoNext = true;
          auto obj = f_list->GetValueObject(key);
          auto* item = static_cast<TYQ_Func_stack_item*>(obj.get());
          if (item && item->deadline != 0 && now >= item->deadline)
            expired.emplace_back(key, std::move(obj));
        },
        0);
    for (auto& e : expired) f_list->RemoveKey(e.first);
  }
  for (auto& [key, obj] : expired) {
    auto* item = static_cast<TYQ_Func_stack_item*>(obj.get());
    if (!item->user_data || !item->func_ret) continue;
    TYQ_FS_UserData* ud = item->user_data.get();
    ud->isDoNext = false;
    ++ud->counter;
    t_timeout_arg = ud;
    guarded_call("func stack", [&] { item->func_ret(ud, item->P2, ByteString()); });
    t_timeout_arg = nullptr;
    if (ud->isDoNext) {
      std::lock_guard g(m_);
      f_list->SetValue(key, obj);
    }
  }
}

int32_t TYQ_Func_Stack::count() {
  std::lock_guard g(m_);
  if (!f_list) return 0;
  int32_t n = 0;
  f_list->ForEach([&](int32_t, const ByteString&, Variant&, int64_t) { ++n; }, 0);
  return n;
}

TYQ_FS_UserData* TYQ_Func_Stack::GetUserData(void* P1) noexcept {
  return isTimeoutEvent(P1) ? static_cast<TYQ_FS_UserData*>(P1) : nullptr;
}

bool TYQ_Func_Stack::isTimeoutEvent(void* P1) noexcept {
  return P1 != nullptr && P1 == t_timeout_arg;
}

// ---------------------------------------------------------------- the bus

// One event: the record, then its data, in a block of one of a few data sizes. Blocks are
// kept as spares across uses, per size.
struct TYQ_Event_bus::Block {
  TYQ_Event ev;
  TYQ_Event_bus* owner = nullptr;
  Block* prev = nullptr;  // ready queue, or a spare list (next only)
  Block* next = nullptr;
  Block* kprev = nullptr;  // the list of its kind
  Block* knext = nullptr;
  int64_t due = 0;
  uint64_t seq = 0;
  uint8_t cls = 0;
  std::atomic<bool> out{false};  // handed to a consumer
  uint8_t* bytes() noexcept { return reinterpret_cast<uint8_t*>(this + 1); }
};

namespace {
// Data sizes of the block classes: most events carry a short text, a few a large block.
// A posted command of a few hundred bytes (a file's path and url in Base64) takes a block
// of 512, so a burst of ten thousand of them still fits the pool's budget.
constexpr uint32_t kClassCap[] = {64, 256, 512, 1024, 4096, 16384, kEventMaxData};
// Above this many data bytes the copy is made outside the lock.
constexpr uint32_t kCopyUnlockedFrom = 1024;
// Spares a bus keeps for itself per class: about this many bytes, at most kMaxOwnSpares
// blocks and never fewer than kMinOwnSpares.
constexpr size_t kOwnSpareBytes = 64 * 1024;
constexpr int32_t kMaxOwnSpares = 64;
constexpr int32_t kMinOwnSpares = 2;
// Blocks a bus fetches from the pool at once.
constexpr int32_t kPoolBatch = 32;
// Spare bytes the pool keeps for all buses together.
constexpr size_t kPoolBytes = size_t{8} << 20;

constinit std::atomic<bool> g_pool_gone{false};

int class_of(uint32_t n) noexcept {
  int c = 0;
  while (kClassCap[c] < n) ++c;
  return c;
}

bool is_reserved(uint32_t cmd) noexcept {
  return cmd == kEvCallStrProc || cmd == kEvCallProc || cmd == kEvDelayFree;
}

// Whether a Get with the filter would take (or run) an event of this kind.
bool admits(const TYQ_Event_Filter& f, uint32_t kind) noexcept {
  return kind == f.kind || (f.run_reserved && is_reserved(kind));
}
}  // namespace

struct TYQ_Event_bus::Pool {
  std::mutex m;
  Block* head[kClasses] = {};
  size_t bytes = 0;

  static size_t block_bytes(int c) noexcept { return sizeof(Block) + kClassCap[c]; }

  // Null once static destruction has freed it: later gives-back free their blocks.
  static Pool* get() noexcept {
    static Pool pool;
    return g_pool_gone.load(std::memory_order_acquire) ? nullptr : &pool;
  }
  ~Pool() {
    std::lock_guard g(m);
    g_pool_gone.store(true, std::memory_order_release);
    for (Block*& h : head) {
      free_chain(h);
      h = nullptr;
    }
  }
  // Up to `want` spares of class c as a chain from first to last; their number in got.
  Block* take(int c, int32_t want, int32_t& got, Block*& last) {
    got = 0;
    last = nullptr;
    std::lock_guard g(m);
    Block* first = head[c];
    for (Block* b = first; b && got < want; b = b->next) {
      last = b;
      ++got;
    }
    if (!last) return nullptr;
    head[c] = last->next;
    last->next = nullptr;
    bytes -= block_bytes(c) * static_cast<size_t>(got);
    return first;
  }
  // Keeps b within the budget; false when the pool is full.
  bool keep(Block* b) {
    const size_t n = block_bytes(b->cls);
    std::lock_guard g(m);
    if (bytes + n > kPoolBytes) return false;
    bytes += n;
    b->next = head[b->cls];
    head[b->cls] = b;
    return true;
  }
};

TYQ_Event_bus::TYQ_Event_bus() {
  static_assert(sizeof(kClassCap) / sizeof(kClassCap[0]) == kClasses);
}

TYQ_Event_bus::~TYQ_Event_bus() {
  for (Block* b = ready_head_; b;) {
    Block* n = b->next;
    free_block(b);
    b = n;
  }
  for (Block* b : delayed_) free_block(b);
  Pool* pool = Pool::get();
  for (int c = 0; c < kClasses; ++c) {
    for (Block* chain : {blank_[c], pooled_[c], returned_[c].load(std::memory_order_acquire)}) {
      while (chain) {
        Block* b = chain;
        chain = b->next;
        if (!pool || !pool->keep(b)) free_block(b);
      }
    }
  }
}

void TYQ_Event_bus::free_block(Block* b) noexcept {
  b->~Block();
  ::operator delete(b);
}

void TYQ_Event_bus::free_chain(Block* b) noexcept {
  while (b) {
    Block* n = b->next;
    free_block(b);
    b = n;
  }
}

TYQ_Event_Handle& TYQ_Event_Handle::operator=(TYQ_Event_Handle&& o) noexcept {
  if (this != &o) {
    reset();
    bus_ = o.bus_;
    ev_ = o.ev_;
    o.bus_ = nullptr;
    o.ev_ = nullptr;
  }
  return *this;
}

void TYQ_Event_Handle::reset() noexcept {
  if (bus_ && ev_) bus_->Recyle(ev_);
  bus_ = nullptr;
  ev_ = nullptr;
}

ByteString TYQ_Event_Handle::text() const { return TYQ_Event_bus::Event_To_Str(ev_); }

int32_t TYQ_Event_bus::put_record(const TYQ_Event& ev, const void* data, uint32_t len,
                                  int32_t delay) {
  const uint32_t n = std::min<uint32_t>(len, kEventMaxData);
  if (n > 0 && !data) return -1;
  const int64_t due = delay > 0 ? now_msec() + delay : 0;
  const int cls = class_of(n);
  auto fill = [&](Block* b) {
    b->owner = this;  // a block from the pool may have served another bus
    b->ev.cmd = ev.cmd;
    b->ev.Param = ev.Param;
    b->ev.Datalen = n;
    b->ev.data = b->bytes();
    if (n) std::memcpy(b->bytes(), data, n);
    b->due = due;
  };
  Block* b = nullptr;
  bool wake = false;
  Sleepers sleepers;
  {
    std::lock_guard g(m_);
    b = take_spare(cls);
    // The usual small event: a spare is filled and queued under one lock hold.
    if (b && n < kCopyUnlockedFrom) {
      fill(b);
      wake = queue_locked(b, sleepers);
    }
  }
  if (!b || n >= kCopyUnlockedFrom) {
    // No spare of its own: a batch from the pool, fetched outside the bus lock; the rest
    // of it joins this bus's spares below.
    Block* rest = nullptr;
    Block* rest_last = nullptr;
    int32_t got = 0;
    if (!b) {
      if (Pool* pool = Pool::get()) b = pool->take(cls, kPoolBatch, got, rest_last);
      if (b) {
        rest = b->next;
        b->next = nullptr;
        --got;
      } else {
        void* mem = ::operator new(sizeof(Block) + kClassCap[cls], std::nothrow);
        if (!mem) return -1;
        b = new (mem) Block();
        b->cls = static_cast<uint8_t>(cls);
      }
    }
    fill(b);
    std::lock_guard g(m_);
    if (rest) {
      rest_last->next = pooled_[cls];
      pooled_[cls] = rest;
      spares_[cls].fetch_add(got, std::memory_order_relaxed);
    }
    wake = queue_locked(b, sleepers);
  }
  sleepers.signal();
  if (wake) cv_.notify_all();
  return 1;
}

TYQ_Event_bus::Block* TYQ_Event_bus::take_spare(int cls) {
  Block* b = blank_[cls];
  if (!b) b = returned_[cls].exchange(nullptr, std::memory_order_acquire);
  if (b) {
    blank_[cls] = b->next;
  } else {
    b = pooled_[cls];
    if (!b) return nullptr;
    pooled_[cls] = b->next;
  }
  b->next = nullptr;
  spares_[cls].fetch_sub(1, std::memory_order_relaxed);
  return b;
}

bool TYQ_Event_bus::queue_locked(Block* b, Sleepers& s) {
  b->seq = ++seq_;
  if (b->due > 0) {
    delayed_.push_back(b);
    std::push_heap(delayed_.begin(), delayed_.end(), later);
  } else {
    ready_append(b);
  }
  ++wake_gen_;
  const uint32_t kind = b->ev.cmd;
  for (const Waker& w : wakers_) {
    if (!w.every_kind && !admits(w.takes, kind)) continue;  // not an event it would take
    if (!w.h->Permit()) continue;  // busy, or already woken: it will look again
    if (s.n < static_cast<int>(std::size(s.w)))
      s.w[s.n++] = w.h;
    else
      w.h->Signal();
  }
  return waiters_ > 0;
}

TYQ_Event_bus::KindList& TYQ_Event_bus::kind_list(uint32_t kind) {
  // Lists are never erased, so the pointer stays valid.
  if (last_kind_list_ && last_kind_ == kind) return *last_kind_list_;
  KindList& k = by_kind_[kind];
  last_kind_ = kind;
  last_kind_list_ = &k;
  return k;
}

void TYQ_Event_bus::ready_append(Block* b) {
  b->prev = ready_tail_;
  b->next = nullptr;
  if (ready_tail_)
    ready_tail_->next = b;
  else
    ready_head_ = b;
  ready_tail_ = b;
  KindList& k = kind_list(b->ev.cmd);
  b->kprev = k.tail;
  b->knext = nullptr;
  if (k.tail)
    k.tail->knext = b;
  else
    k.head = b;
  k.tail = b;
  ++ready_len_;
}

void TYQ_Event_bus::ready_unlink(Block* b) {
  if (b->prev)
    b->prev->next = b->next;
  else
    ready_head_ = b->next;
  if (b->next)
    b->next->prev = b->prev;
  else
    ready_tail_ = b->prev;
  KindList& k = kind_list(b->ev.cmd);
  if (b->kprev)
    b->kprev->knext = b->knext;
  else
    k.head = b->knext;
  if (b->knext)
    b->knext->kprev = b->kprev;
  else
    k.tail = b->kprev;
  b->prev = b->next = b->kprev = b->knext = nullptr;
  --ready_len_;
}

// std heaps keep the greatest on top: "greater" keeps the earliest (due, seq) there.
bool TYQ_Event_bus::later(const Block* x, const Block* y) noexcept {
  return x->due != y->due ? x->due > y->due : x->seq > y->seq;
}

void TYQ_Event_bus::promote_due(int64_t now) {
  while (!delayed_.empty() && delayed_.front()->due <= now) {
    std::pop_heap(delayed_.begin(), delayed_.end(), later);
    Block* b = delayed_.back();
    delayed_.pop_back();
    ready_append(b);
  }
}

TYQ_Event_bus::Block* TYQ_Event_bus::pick(const TYQ_Event_Filter* filter) {
  if (!filter) return ready_head_;
  Block* best = nullptr;
  auto consider = [&](uint32_t kind) {
    auto it = by_kind_.find(kind);
    if (it == by_kind_.end() || !it->second.head) return;
    if (!best || it->second.head->seq < best->seq) best = it->second.head;
  };
  consider(filter->kind);
  if (filter->run_reserved) {
    consider(kEvCallStrProc);
    consider(kEvCallProc);
    consider(kEvDelayFree);
  }
  return best;
}

void TYQ_Event_bus::release(Block* b) noexcept {
  b->ev.Param.AProc.reset();
  const int c = b->cls;
  const int32_t limit = std::clamp<int32_t>(
      static_cast<int32_t>(kOwnSpareBytes / Pool::block_bytes(c)), kMinOwnSpares, kMaxOwnSpares);
  if (spares_[c].fetch_add(1, std::memory_order_relaxed) >= limit) {
    spares_[c].fetch_sub(1, std::memory_order_relaxed);
    Pool* pool = Pool::get();
    if (!pool || !pool->keep(b)) free_block(b);
    return;
  }
  // Pushed without the lock; Put only ever takes the whole list, so no block comes back
  // under a head it has already read.
  Block* head = returned_[c].load(std::memory_order_relaxed);
  do {
    b->next = head;
  } while (!returned_[c].compare_exchange_weak(head, b, std::memory_order_release,
                                               std::memory_order_relaxed));
}

int32_t TYQ_Event_bus::get_impl(PYQ_Event& PEV, const TYQ_Event_Filter* filter) {
  PEV = nullptr;
  Block* b = nullptr;
  {
    std::lock_guard g(m_);
    if (!delayed_.empty()) promote_due(now_msec());
    b = pick(filter);
    if (b) {
      ready_unlink(b);
      b->out.store(true, std::memory_order_relaxed);
    }
  }
  if (!b) {
    func_stack_.execute();
    return 0;
  }
  if (is_reserved(b->ev.cmd)) {
    TYQ_Event& ev = b->ev;
    guarded_call("event bus", [&] {
      if (ev.cmd == kEvCallStrProc || ev.cmd == kEvDelayFree) {
        if (ev.Param.AProc && *ev.Param.AProc) (*ev.Param.AProc)(Event_To_Str(&ev));
      } else {
        auto proc = reinterpret_cast<TYQ_Event_Proc>(static_cast<intptr_t>(ev.Param.p1));
        if (proc) proc(reinterpret_cast<void*>(static_cast<intptr_t>(ev.Param.p2)));
      }
    });
    TYQ_Str_ProcRef drop = std::move(ev.Param.AProc);
    b->out.store(false, std::memory_order_relaxed);
    release(b);
    return 0;
  }
  PEV = &b->ev;
  return static_cast<int32_t>(sizeof(TYQ_Event) + b->ev.Datalen);
}

int32_t TYQ_Event_bus::Get(PYQ_Event& PEV) { return get_impl(PEV, nullptr); }

PYQ_Event TYQ_Event_bus::Get() {
  PYQ_Event p = nullptr;
  get_impl(p, nullptr);
  return p;
}

int32_t TYQ_Event_bus::Get(PYQ_Event& PEV, const TYQ_Event_Filter& filter) {
  return get_impl(PEV, &filter);
}

TYQ_Event_Handle TYQ_Event_bus::Take() {
  PYQ_Event p = nullptr;
  get_impl(p, nullptr);
  return TYQ_Event_Handle(p ? this : nullptr, p);
}

TYQ_Event_Handle TYQ_Event_bus::Take(const TYQ_Event_Filter& filter) {
  PYQ_Event p = nullptr;
  get_impl(p, &filter);
  return TYQ_Event_Handle(p ? this : nullptr, p);
}

void TYQ_Event_bus::Recyle(PYQ_Event PEV) noexcept {
  if (!PEV || !PEV->data) return;
  // Only a record whose data lies directly behind its block is looked at further.
  if (PEV->data != reinterpret_cast<uint8_t*>(PEV) + sizeof(Block)) return;
  Block* b = reinterpret_cast<Block*>(PEV);
  // The exchange lets one of two racing gives-back through.
  if (b->owner != this || !b->out.exchange(false, std::memory_order_acq_rel)) return;
  TYQ_Str_ProcRef drop = std::move(b->ev.Param.AProc);
  release(b);
}

int64_t TYQ_Event_bus::next_due_msec() {
  std::lock_guard g(m_);
  return delayed_.empty() ? 0 : delayed_.front()->due;
}

bool TYQ_Event_bus::Wait(int32_t max_msec) {
  std::unique_lock g(m_);
  const uint64_t gen = wake_gen_;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, max_msec));
  for (;;) {
    const int64_t now = now_msec();
    promote_due(now);
    if (ready_head_) return true;
    if (wake_gen_ != gen) return false;
    auto until = end;
    if (!delayed_.empty()) {
      auto due_at = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(std::max<int64_t>(1, delayed_.front()->due - now));
      until = std::min(until, due_at);
    }
    if (std::chrono::steady_clock::now() >= end) return false;
    ++waiters_;
    cv_.wait_until(g, until);
    --waiters_;
  }
}

void TYQ_Event_bus::Wake() {
  {
    std::lock_guard g(m_);
    ++wake_gen_;
    for (const Waker& w : wakers_) w.h->Wake();
  }
  cv_.notify_all();
}

void TYQ_Event_bus::Add_Wake_Handle(std::shared_ptr<TLoopWaker> h) { add_waker(std::move(h), true, {}); }

void TYQ_Event_bus::Add_Wake_Handle(std::shared_ptr<TLoopWaker> h, const TYQ_Event_Filter& takes) {
  add_waker(std::move(h), false, takes);
}

void TYQ_Event_bus::add_waker(std::shared_ptr<TLoopWaker> h, bool every_kind, const TYQ_Event_Filter& takes) {
  if (!h) return;
  std::lock_guard g(m_);
  auto it = std::find_if(wakers_.begin(), wakers_.end(), [&](const Waker& w) { return w.h == h; });
  if (it == wakers_.end()) it = wakers_.insert(wakers_.end(), Waker{std::move(h), every_kind, takes});
  it->every_kind = every_kind;
  it->takes = takes;
}

void TYQ_Event_bus::Remove_Wake_Handle(const std::shared_ptr<TLoopWaker>& h) {
  std::lock_guard g(m_);
  std::erase_if(wakers_, [&](const Waker& w) { return w.h == h; });
}

int64_t TYQ_Event_bus::due_tick_locked(const TYQ_Event_Filter* takes) {
  // Ready events are not looked at: a pass that found nothing to take leaves them to other
  // consumers, and one put after its look wakes it anyway.
  if (delayed_.empty()) return INT64_MAX;
  int64_t due = delayed_.front()->due;
  if (takes && !admits(*takes, delayed_.front()->ev.cmd)) {
    // The heap orders only its front: the earliest event of a kind taken is looked for
    // among all. Only a pass about to sleep asks, and most often the front is its own.
    bool found = false;
    for (const Block* b : delayed_) {
      if (!admits(*takes, b->ev.cmd) || (found && b->due >= due)) continue;
      due = b->due;
      found = true;
    }
    if (!found) return INT64_MAX;
  }
  return tick_msec() + std::max<int64_t>(0, due - now_msec());
}

int64_t TYQ_Event_bus::idle_due_tick() {
  std::lock_guard g(m_);
  return due_tick_locked(nullptr);
}

int64_t TYQ_Event_bus::idle_due_tick(const TYQ_Event_Filter& takes) {
  std::lock_guard g(m_);
  return due_tick_locked(&takes);
}

int32_t TYQ_Event_bus::count() {
  std::lock_guard g(m_);
  return ready_len_ + static_cast<int32_t>(delayed_.size());
}

// ---- Posting forms ----

int32_t TYQ_Event_bus::Put(const TYQ_Event* PEV, int32_t timeout_msec) {
  if (!PEV || is_reserved(PEV->cmd)) return -1;
  return put_record(*PEV, PEV->data, PEV->data ? PEV->Datalen : 0, timeout_msec);
}

int32_t TYQ_Event_bus::Put(int64_t cmd, int64_t param, const void* Data, int32_t Datalen,
                           int32_t DelayRun_msec) {
  TYQ_Event ev;
  ev.cmd = static_cast<uint32_t>(cmd);
  ev.Param.p1 = param;
  if (is_reserved(ev.cmd)) return -1;
  const uint32_t n = (Data && Datalen > 0) ? static_cast<uint32_t>(Datalen) : 0;
  return put_record(ev, Data, n, DelayRun_msec);
}

int32_t TYQ_Event_bus::Put(int64_t cmd, int64_t param, const ByteString& data,
                           int32_t DelayRun_msec) {
  return Put(cmd, param, data.data(), data.len(), DelayRun_msec);
}

int32_t TYQ_Event_bus::put(TYQ_Event_Proc proc, void* userData, int32_t DelayRun_msec) {
  if (!proc) return -1;
  TYQ_Event ev;
  ev.cmd = kEvCallProc;
  ev.Param.p1 = static_cast<int64_t>(reinterpret_cast<intptr_t>(proc));
  ev.Param.p2 = static_cast<int64_t>(reinterpret_cast<intptr_t>(userData));
  return put_record(ev, nullptr, 0, DelayRun_msec);
}

int32_t TYQ_Event_bus::put(TYQ_Str_Proc func, const ByteString& text, int32_t DelayRun_msec) {
  if (!func) return -1;
  TYQ_Event ev;
  ev.cmd = kEvCallStrProc;
  ev.Param.AProc = std::make_shared<const TYQ_Str_Proc>(std::move(func));
  return put_record(ev, text.data(), static_cast<uint32_t>(text.len()), DelayRun_msec);
}

int32_t TYQ_Event_bus::put(std::function<void()> func, int32_t DelayRun_msec) {
  if (!func) return -1;
  return put([f = std::move(func)](const ByteString&) { f(); }, ByteString(), DelayRun_msec);
}

int32_t TYQ_Event_bus::put_free(std::shared_ptr<void> owner, void* ptr, int32_t ptype,
                                int32_t delay) {
  TYQ_Event ev;
  ev.cmd = kEvDelayFree;
  ev.Param.p1 = static_cast<int64_t>(reinterpret_cast<intptr_t>(ptr));
  ev.Param.p2 = ptype;
  // The closure owns the object: running it frees it once; a bus destroyed first frees
  // it with the event.
  auto holder = std::make_shared<std::shared_ptr<void>>(std::move(owner));
  ev.Param.AProc =
      std::make_shared<const TYQ_Str_Proc>([holder](const ByteString&) { holder->reset(); });
  return put_record(ev, nullptr, 0, delay);
}

// ---- Static helpers ----

ByteString TYQ_Event_bus::Event_To_Str(const TYQ_Event* PEV) {
  if (!PEV || !PEV->data || PEV->Datalen < 1 || PEV->Datalen > 65536) return ByteString();
  return ByteString(PEV->data, PEV->Datalen);
}

int32_t TYQ_Event_bus::Event_To_Run_func(const TYQ_Event* PEV) {
  if (!PEV || PEV->cmd != kEvCallStrProc) return -1;
  if (PEV->Param.AProc && *PEV->Param.AProc) (*PEV->Param.AProc)(Event_To_Str(PEV));
  return 0;
}

namespace {
std::atomic<TYQ_Event_bus*> g_default_bus{nullptr};
}  // namespace

TYQ_Event_bus* TYQ_Event_bus::Default() {
  if (TYQ_Event_bus* b = g_default_bus.load(std::memory_order_acquire)) return b;
  RecursiveLock* gl = global_lock();
  if (!gl) return nullptr;
  LockGuard g(*gl);
  if (TYQ_Event_bus* b = g_default_bus.load(std::memory_order_acquire)) return b;
  auto* b = new TYQ_Event_bus();
  g_default_bus.store(b, std::memory_order_release);
  add_shutdown_hook([] { delete g_default_bus.exchange(nullptr); });
  return b;
}

TYQ_Event_bus* default_event_bus() { return TYQ_Event_bus::Default(); }

// ---- Posted commands ----

namespace {

// Commands are posted by the thousand (one per file of a listed folder, say): their JSON is
// built in buffers each thread keeps, with the bytes json_make would give. Larger
// parameters take json_make itself, so no thread keeps more than about 16 KiB for this.
constexpr size_t kPostedCmdBuffered = 4096;

// A quoted value as json_make writes it; ASCII without a backslash is escaped right here.
void posted_cmd_value(std::string& out, const ByteString& v) {
  out += '"';
  const std::string_view t = v.view();
  if (first_high_byte(t) == t.size() && t.find('\\') == std::string_view::npos) {
    const size_t at = out.size();
    out.resize(at + t.size() * 6);
    out.resize(at + json_escape_bytes(t.data(), out.data() + at, t.size()));
  } else {
    out += json_escape(v).view();
  }
  out += '"';
}

}  // namespace

int32_t post_cmd(const ByteString& dest, const ByteString& cmd, const ByteString& param,
                 int32_t delay_msec) {
  TYQ_Event_bus* bus = TYQ_Event_bus::Default();
  if (!bus) return -1;
  if (param.size() > kPostedCmdBuffered) {
    const ByteString json = json_make({"dest", dest, "cmd", cmd, "param", base64_encode(param)});
    return bus->Put(kEvPostedCmd, 0, json, delay_msec);
  }
  thread_local std::string json;
  thread_local std::string b64;
  json.assign("{\"dest\":");
  posted_cmd_value(json, dest);
  json += ", \"cmd\":";
  posted_cmd_value(json, cmd);
  json += ", \"param\":\"";
  // Base64 needs one escape only: "/" as "\/".
  b64.clear();
  base64_encode_append(b64, param.view());
  for (std::string_view rest = b64; !rest.empty();) {
    const size_t slash = rest.find('/');
    json += rest.substr(0, slash);
    if (slash == std::string_view::npos) break;
    json += "\\/";
    rest.remove_prefix(slash + 1);
  }
  json += "\"}";
  return bus->Put(kEvPostedCmd, 0, json.data(), static_cast<int32_t>(json.size()), delay_msec);
}

int32_t post_cmd_line(const ByteString& dest, const ByteString& line, int32_t delay_msec) {
  ByteString rest = line;
  const ByteString cmd = fetch_token(rest, " ");
  return post_cmd(dest, cmd, rest, delay_msec);
}

// ---- Registered functions ----

namespace {
constexpr int32_t kFuncFirst = 10001;
constexpr int32_t kFuncLast = 65534;
std::array<std::atomic<TCall_Func>, kFuncLast - kFuncFirst + 1>& func_table() {
  static std::array<std::atomic<TCall_Func>, kFuncLast - kFuncFirst + 1> t{};
  return t;
}
}  // namespace

bool call_func_register(int32_t func_no, TCall_Func f) {
  if (func_no < kFuncFirst || func_no > kFuncLast) return false;
  func_table()[static_cast<size_t>(func_no - kFuncFirst)].store(f, std::memory_order_release);
  return true;
}

const char* call_func(int32_t func_no, int32_t arg, const char* s1, const char* s2) {
  if (func_no < kFuncFirst || func_no > kFuncLast) return nullptr;
  TCall_Func f = func_table()[static_cast<size_t>(func_no - kFuncFirst)].load(
      std::memory_order_acquire);
  if (!f) return nullptr;
  try {
    return f(func_no, arg, s1, s2);
  } catch (...) {
    return "func call error!";
  }
}

}  // namespace qelt

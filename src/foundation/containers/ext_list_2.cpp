#include "foundation/containers/ext_list_2.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "foundation/bytes/byte_order.h"
#include "foundation/threads/guarded_call.h"

namespace qelt {

namespace detail {

namespace {
std::atomic<int64_t> g_slab_bytes{0};
}

RecordSlab* RecordSlab::make(uint32_t n, size_t size) noexcept {
  const size_t bytes = kHeader + n * size;
  void* mem = ::operator new(bytes, std::nothrow);
  if (!mem) return nullptr;
  g_slab_bytes.fetch_add(static_cast<int64_t>(bytes), std::memory_order_relaxed);
  return new (mem) RecordSlab(n, bytes);
}

void RecordSlab::release(uint32_t n) noexcept {
  if (!n || live_.fetch_sub(n, std::memory_order_acq_rel) != n) return;
  g_slab_bytes.fetch_sub(static_cast<int64_t>(bytes_), std::memory_order_relaxed);
  this->~RecordSlab();
  ::operator delete(static_cast<void*>(this), std::nothrow);
}

int64_t RecordSlab::held_bytes() noexcept { return g_slab_bytes.load(std::memory_order_relaxed); }

namespace {
void futex_call(std::atomic<uint32_t>* w, int op, uint32_t val) noexcept {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                std::atomic<uint32_t>::is_always_lock_free);
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(w), op, val, nullptr, nullptr, 0);
}
}  // namespace

void PoolLock::lock_slow() noexcept {
  // No spinning first: holds are short, but on a busy machine the holder is often not
  // running, and a spinner only takes the core from it (measured: spinning lost up to half
  // the throughput of a contended pool).
  // Marked as waited on, so whoever lets go wakes one sleeper; taking it from here keeps
  // the mark, since other sleepers may remain.
  while (state_.exchange(kWaiters, std::memory_order_acquire) != kFree) {
    futex_call(&state_, FUTEX_WAIT_PRIVATE, kWaiters);
  }
}

void PoolLock::wake_one() noexcept { futex_call(&state_, FUTEX_WAKE_PRIVATE, 1); }

QueueRing::QueueRing(uint32_t cap, uint32_t first) : mask(cap - 1), cells(std::make_unique<RingCell[]>(cap)) {
  for (uint32_t p = first; p != first + cap; ++p) at(p).seq.store(p, std::memory_order_relaxed);
}

namespace {
constexpr uint32_t kFirstRingCells = 16;

// A short item's n <= 16 bytes as two little-endian words, zero after n: at most two
// overlapping loads of one width and no byte stores that a wider load would have to wait
// for (a call or a byte-wise copy into a padded buffer costs more than the claim).
void pad_short(const uint8_t* s, uint32_t n, uint64_t& lo, uint64_t& hi) noexcept {
  lo = hi = 0;
  if (n >= 8) {
    lo = load_le64_unchecked(s);
    if (n > 8) hi = load_le64_unchecked(s + n - 8) >> (8 * (16 - n));
  } else if (n >= 4) {
    lo = load_le32_unchecked(s) | uint64_t{load_le32_unchecked(s + n - 4)} << (8 * (n - 4));
  } else if (n) {
    lo = s[0] | uint64_t{s[n / 2]} << (8 * (n / 2)) | uint64_t{s[n - 1]} << (8 * (n - 1));
  }
}

// A place filled with an item; a kShort item's bytes are kept zero-padded to 16, so every
// later copy is of fixed size.
void fill_cell(RingCell& c, uint8_t kind, void* ptr, const void* bytes, uint32_t len) noexcept {
  c.kind = kind;
  c.ptr = ptr;
  if (kind == RingCell::kShort) {
    uint64_t lo, hi;
    pad_short(static_cast<const uint8_t*>(bytes), len, lo, hi);
    store_le64_unchecked(c.bytes, lo);
    store_le64_unchecked(c.bytes + 8, hi);
  }
}

// The item a place holds, as it leaves it (a kShort item's bytes with it).
template <class Taken>
void copy_out(const RingCell& c, Taken& out) noexcept {
  out.kind = c.kind;
  out.ptr = c.ptr;
  if (out.kind == RingCell::kShort) std::memcpy(out.bytes, c.bytes, sizeof out.bytes);
}

void copy_cell(RingCell& to, const RingCell& from) noexcept {
  to.kind = from.kind;
  to.ptr = from.ptr;
  std::memcpy(to.bytes, from.bytes, sizeof to.bytes);
}

inline void cpu_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// After a lost claim: the more often a thread lost in a row, the longer it lets the others
// finish before it tries again (claims retried at once keep the word's line bouncing
// between the cores and lose again).
inline void back_off(uint32_t lost) noexcept {
  for (uint32_t i = 0, n = 1u << std::min(lost, 6u); i < n; ++i) cpu_pause();
}

// The next epoch of a head or tail word, with its ends open again.
uint64_t reopened(uint64_t v) noexcept {
  const uint32_t low = (static_cast<uint32_t>(v) & ~uint32_t{1}) + 2;
  return (v & ~uint64_t{0xFFFFFFFFu}) | low;
}
}  // namespace

template <class T>
FifoPoolBase<T>::FifoPoolBase(int32_t max_blank, uint32_t slab_records)
    : kMaxBlank(max_blank), kSlabRecords(slab_records) {
  rings_.push_back(std::make_unique<QueueRing>(kFirstRingCells, 0));
  ring_.store(rings_.back().get(), std::memory_order_relaxed);
}

template <class T>
typename FifoPoolBase<T>::Claim FifoPoolBase<T>::try_append(uint8_t kind, void* ptr, const void* bytes,
                                                            uint32_t len) noexcept {
  uint64_t t = tail_.load(std::memory_order_acquire);
  for (uint32_t lost = 0;; back_off(++lost)) {
    if (t & kClosed) return Claim::closed;
    QueueRing* r = ring_.load(std::memory_order_acquire);
    const uint32_t pos = position(t);
    RingCell& c = r->at(pos);
    const auto d = static_cast<int32_t>(c.seq.load(std::memory_order_acquire) - pos);
    if (d == 0) {
      if (tail_.compare_exchange_weak(t, t + kPositionOne, std::memory_order_acq_rel,
                                      std::memory_order_acquire)) {
        fill_cell(c, kind, ptr, bytes, len);
        c.seq.store(pos + 1, std::memory_order_release);
        return Claim::done;
      }
    } else if (d < 0) {
      return Claim::full;  // growing is the lock holder's work
    } else {
      t = tail_.load(std::memory_order_acquire);  // another producer was first
    }
  }
}

template <class T>
typename FifoPoolBase<T>::Claim FifoPoolBase<T>::try_take(Taken& out) noexcept {
  uint64_t h = head_.load(std::memory_order_acquire);
  for (uint32_t lost = 0;; back_off(++lost)) {
    const uint32_t pos = position(h);
    if (h & kClosed) {
      // Polling an empty queue stays free even while someone holds the lock.
      return position(tail_.load(std::memory_order_acquire)) == pos ? Claim::empty : Claim::closed;
    }
    QueueRing* r = ring_.load(std::memory_order_acquire);
    RingCell& c = r->at(pos);
    const auto d = static_cast<int32_t>(c.seq.load(std::memory_order_acquire) - (pos + 1));
    if (d == 0) {
      if (head_.compare_exchange_weak(h, h + kPositionOne, std::memory_order_acq_rel,
                                      std::memory_order_acquire)) {
        copy_out(c, out);
        c.seq.store(pos + r->mask + 1, std::memory_order_release);
        return Claim::done;
      }
    } else if (d < 0) {
      // Nothing there yet (or a producer still filling the head: its push has not
      // returned, so the queue may answer empty).
      return Claim::empty;
    } else {
      h = head_.load(std::memory_order_acquire);  // another consumer was first
    }
  }
}

template <class T>
void FifoPoolBase<T>::wait_open() {
  // Most holds are short: look again a few times before sleeping on the lock.
  for (int spins = 0; spins < 64; ++spins) {
    if (!(head_.load(std::memory_order_acquire) & kClosed)) return;
    cpu_pause();
  }
  // Taken without closing anything, and given back at once: this only waits for the holder.
  queue_lock.lock();
  queue_lock.unlock();
}

template <class T>
void FifoPoolBase<T>::append_unbounded(uint8_t kind, void* ptr, const void* bytes, uint32_t len) {
  for (;;) {
    const Claim c = try_append(kind, ptr, bytes, len);
    if (c == Claim::done) return;
    // A closed queue reopens for the next claim, unless this thread is the one holding it.
    if (c == Claim::closed && !queue_lock.held_by_me()) {
      wait_open();
      continue;
    }
    QueueGuard g(*this);
    append(kind, ptr, bytes, len);
    return;
  }
}

template <class T>
bool FifoPoolBase<T>::take(Taken& out) {
  for (;;) {
    const Claim c = try_take(out);
    if (c == Claim::done) return true;
    if (c == Claim::empty) return false;
    if (!queue_lock.held_by_me()) {
      wait_open();
      continue;
    }
    QueueGuard g(*this);
    return take_head(out);
  }
}

template <class T>
void FifoPoolBase<T>::lock_queue() {
  queue_lock.lock();
  if (queue_lock.depth() == 1) {
    tail_.fetch_or(kClosed, std::memory_order_acq_rel);
    head_.fetch_or(kClosed, std::memory_order_acq_rel);
  }
}

template <class T>
void FifoPoolBase<T>::unlock_queue() {
  if (queue_lock.depth() == 1) {
    tail_.store(reopened(tail_.load(std::memory_order_relaxed)), std::memory_order_release);
    head_.store(reopened(head_.load(std::memory_order_relaxed)), std::memory_order_release);
  }
  queue_lock.unlock();
}

template <class T>
RingCell& FifoPoolBase<T>::wait_turn(RingCell& c, uint32_t want) noexcept {
  // A claim in progress is a few stores away from done, unless its thread lost its core.
  for (int spins = 0; c.seq.load(std::memory_order_acquire) != want; ++spins) {
    if (spins < 100) {
      cpu_pause();
    } else {
      std::this_thread::yield();
    }
  }
  return c;
}

template <class T>
RingCell& FifoPoolBase<T>::entry(uint32_t i) noexcept {
  const uint32_t pos = position(head_.load(std::memory_order_relaxed)) + i;
  return wait_turn(ring_.load(std::memory_order_relaxed)->at(pos), pos + 1);
}

template <class T>
T* FifoPoolBase<T>::record_of(const Taken& t) {
  T* p;
  {
    BlankGuard g(blank_lock);
    // A new record: a blank one may carry a pointer its owner left attached.
    p = carve();
  }
  if constexpr (requires { p->Data_ptr; }) {
    p->Data_ptr = t.ptr;
    if (t.kind == RingCell::kShort) std::memcpy(p->Data_buf, t.bytes, sizeof t.bytes);
  }
  return p;
}

template <class T>
T* FifoPoolBase<T>::record_at(uint32_t i) {
  RingCell& c = entry(i);
  if (c.kind != RingCell::kRecord) {
    Taken t;
    copy_out(c, t);
    // From now on the item is this record, so what a walk returned can be fetched.
    fill_cell(c, RingCell::kRecord, record_of(t), nullptr, 0);
  }
  return static_cast<T*>(c.ptr);
}

template <class T>
void FifoPoolBase<T>::grow() {
  QueueRing* old = ring_.load(std::memory_order_relaxed);
  const uint32_t cap = old->mask + 1;
  if (cap >= (uint32_t{1} << 30)) throw std::bad_alloc();
  const uint32_t h = position(head_.load(std::memory_order_relaxed));
  const uint32_t t = position(tail_.load(std::memory_order_relaxed));
  auto r = std::make_unique<QueueRing>(cap * 2, h);
  for (uint32_t p = h; p != t; ++p) {
    copy_cell(r->at(p), wait_turn(old->at(p), p + 1));
    r->at(p).seq.store(p + 1, std::memory_order_relaxed);
  }
  ring_.store(r.get(), std::memory_order_release);
  rings_.push_back(std::move(r));
}

template <class T>
void FifoPoolBase<T>::append(uint8_t kind, void* ptr, const void* bytes, uint32_t len) {
  const uint32_t t = position(tail_.load(std::memory_order_relaxed));
  QueueRing* r = ring_.load(std::memory_order_relaxed);
  if (t - position(head_.load(std::memory_order_relaxed)) == r->mask + 1) {
    grow();
    r = ring_.load(std::memory_order_relaxed);
  }
  // The place may still be read by the consumer of the lap before.
  RingCell& c = wait_turn(r->at(t), t);
  fill_cell(c, kind, ptr, bytes, len);
  c.seq.store(t + 1, std::memory_order_release);
  set_position(tail_, t + 1);
}

template <class T>
bool FifoPoolBase<T>::take_head(Taken& out) noexcept {
  if (!queued()) return false;
  const uint32_t h = position(head_.load(std::memory_order_relaxed));
  QueueRing* r = ring_.load(std::memory_order_relaxed);
  RingCell& c = wait_turn(r->at(h), h + 1);
  copy_out(c, out);
  c.seq.store(h + r->mask + 1, std::memory_order_release);
  set_position(head_, h + 1);
  return true;
}

template <class T>
T* FifoPoolBase<T>::take_head_record() {
  if (!queued()) return nullptr;
  T* p = record_at(0);
  Taken t;
  take_head(t);
  return p;
}

template <class T>
bool FifoPoolBase<T>::push(T* pkt) {
  if (!pkt) return false;
  if (unbounded()) {
    append_unbounded(RingCell::kRecord, pkt, nullptr, 0);
    return true;
  }
  {
    QueueGuard g(*this);
    if (!full()) {
      append(pkt);
      return true;
    }
  }
  FDropped.fetch_add(1);
  recycle(pkt);
  return false;
}

template <class T>
T* FifoPoolBase<T>::Pop_Data() {
  Taken t;
  if (!take(t)) return nullptr;
  return t.kind == RingCell::kRecord ? static_cast<T*>(t.ptr) : record_of(t);
}

template <class T>
T* FifoPoolBase<T>::Fetch_Item(T* P) {
  if (!P) return nullptr;
  QueueGuard g(*this);
  // Only a record that really is queued here may be taken.
  const uint32_t n = queued();
  uint32_t i = 0;
  for (; i < n; ++i) {
    const RingCell& c = entry(i);
    if (c.kind == RingCell::kRecord && c.ptr == P) break;
  }
  if (i == n) return nullptr;
  for (; i + 1 < n; ++i) copy_cell(entry(i), entry(i + 1));
  // The last place waits again for the position it held.
  const uint32_t t = position(tail_.load(std::memory_order_relaxed)) - 1;
  ring_.load(std::memory_order_relaxed)->at(t).seq.store(t, std::memory_order_release);
  set_position(tail_, t);
  return P;
}

template class FifoPoolBase<TYQ_FIFO_Item>;
template class FifoPoolBase<TYQ_MT_UDP_data_rec>;

}  // namespace detail

// ---------------------------------------------------------------------------------------
// Records

namespace {
// A record carved from a block gives its share of the block back; one made by a caller's
// own `new` goes back to the heap.
template <class R>
void destroy_record(R* p) noexcept {
  detail::RecordSlab* slab = p->Slab;
  p->~R();
  if (slab) {
    slab->release();
  } else {
    ::operator delete(static_cast<void*>(p));
  }
}
}  // namespace

void TYQ_FIFO_Item::operator delete(TYQ_FIFO_Item* p, std::destroying_delete_t) noexcept {
  destroy_record(p);
}

void TYQ_MT_UDP_data_rec::operator delete(TYQ_MT_UDP_data_rec* p, std::destroying_delete_t) noexcept {
  destroy_record(p);
}

// ---------------------------------------------------------------------------------------
// TYQ_FIFO_Pool

TYQ_FIFO_Pool::~TYQ_FIFO_Pool() { Clear(true); }

void TYQ_FIFO_Pool::free_item(PYQ_FIFO_Item p, const TYQ_FIFO_item_free_func& hook) noexcept {
  if (hook) guarded_call("TYQ_FIFO_Pool.on_item_free", [&] { hook(p); });
  delete p;
}

void TYQ_FIFO_Pool::show_unmade(const Taken& t, const TYQ_FIFO_item_free_func& hook) noexcept {
  if (!hook) return;
  TYQ_FIFO_Item it;
  it.Data_ptr = t.ptr;
  if (t.kind == detail::RingCell::kShort) std::memcpy(it.Data_buf, t.bytes, sizeof t.bytes);
  guarded_call("TYQ_FIFO_Pool.on_item_free", [&] { hook(&it); });
}

TYQ_FIFO_item_free_func TYQ_FIFO_Pool::hook() {
  BlankGuard g(blank_lock);
  return on_item_free;
}

namespace {
void fill_item(PYQ_FIFO_Item p, void* Data_Ptr, const void* Data_buf, int32_t Len_) {
  p->Prev = p->Next = nullptr;
  p->Data_ptr = Data_Ptr;
  // A whole-buffer clear of constant size is a couple of vector stores; clearing only the
  // tail would be a variable-length fill, several times slower.
  std::memset(p->Data_buf, 0, sizeof p->Data_buf);
  if (Data_buf && Len_ > 0) {
    std::memcpy(p->Data_buf, Data_buf, static_cast<size_t>(std::min(TYQ_FIFO_Pool::kInlineBytes, Len_)));
  }
}
}  // namespace

bool TYQ_FIFO_Pool::push(void* Data_Ptr, const void* Data_buf, int32_t Len_, bool checkDataExists) {
  using detail::RingCell;
  const uint32_t n = Data_buf && Len_ > 0 ? static_cast<uint32_t>(std::min(kInlineBytes, Len_)) : 0;
  const bool check = checkDataExists && Data_Ptr;
  const uint8_t kind = n > RingCell::kShortBytes ? RingCell::kRecord : n ? RingCell::kShort : RingCell::kBare;
  auto new_record = [&] {
    PYQ_FIFO_Item rec;
    {
      BlankGuard g(blank_lock);
      rec = blank_pop_top();
      if (!rec) rec = carve();
    }
    fill_item(rec, Data_Ptr, Data_buf, Len_);
    return rec;
  };
  if (!check && unbounded()) {
    if (kind == RingCell::kRecord) {
      append_unbounded(kind, new_record(), nullptr, 0);
    } else {
      append_unbounded(kind, Data_Ptr, Data_buf, n);
    }
    return true;
  }
  // The duplicate check and the append share one hold, so two threads cannot queue the
  // same pointer twice.
  QueueGuard g(*this);
  if (check) {
    for (uint32_t i = 0, k = queued(); i < k; ++i) {
      const RingCell& c = entry(i);
      const void* d = c.kind == RingCell::kRecord ? static_cast<PYQ_FIFO_Item>(c.ptr)->Data_ptr : c.ptr;
      if (d == Data_Ptr) return false;
    }
  }
  if (full()) {
    FDropped.fetch_add(1);
    return false;
  }
  if (kind == RingCell::kRecord) {
    append(new_record());
  } else {
    append(kind, Data_Ptr, Data_buf, n);
  }
  return true;
}

bool TYQ_FIFO_Pool::Pop_Data_out(void*& p) { return Pop_Data_out(p, nullptr); }

bool TYQ_FIFO_Pool::Pop_Data_out(void*& p, void* outData) {
  using detail::RingCell;
  Taken t;
  if (!take(t)) {
    p = nullptr;
    return false;
  }
  if (t.kind != RingCell::kRecord) {
    // It travelled in its place: there is no record to recycle.
    p = t.ptr;
    if (outData) {
      auto* out = static_cast<uint8_t*>(outData);
      std::memset(out, 0, sizeof(TYQ_FIFO_Item::Data_buf));
      if (t.kind == RingCell::kShort) std::memcpy(out, t.bytes, sizeof t.bytes);
    }
    return true;
  }
  auto* it = static_cast<PYQ_FIFO_Item>(t.ptr);
  p = it->Data_ptr;
  if (outData) std::memcpy(outData, it->Data_buf, sizeof it->Data_buf);
  it->Data_ptr = nullptr;
  TYQ_FIFO_item_free_func h;
  {
    BlankGuard g(blank_lock);
    if (blank_len() < kMaxBlank) {
      blank_push_top(it);
      return true;
    }
    h = on_item_free;  // beyond the keeping limit: freed outside the lock
  }
  free_item(it, h);
  return true;
}

PYQ_FIFO_Item TYQ_FIFO_Pool::Pop_Blank() {
  BlankGuard g(blank_lock);
  if (PYQ_FIFO_Item p = blank_pop_top()) {
    p->Prev = p->Next = nullptr;
    std::memset(p->Data_buf, 0, sizeof p->Data_buf);
    return p;
  }
  return carve();
}

void TYQ_FIFO_Pool::push_blank(PYQ_FIFO_Item pkt) {
  if (!pkt) return;
  if (keep_blank(pkt)) return;
  // Outside the lock: the hook may be slow or take other locks.
  free_item(pkt, hook());
}

void TYQ_FIFO_Pool::Clear(bool FreeAll) {
  QueueGuard q(*this);
  BlankGuard b(blank_lock);
  if (FreeAll) {
    Taken t;
    while (take_head(t)) {
      if (t.kind == detail::RingCell::kRecord) {
        free_item(static_cast<PYQ_FIFO_Item>(t.ptr), on_item_free);
      } else {
        show_unmade(t, on_item_free);
      }
    }
    while (PYQ_FIFO_Item p = blank_pop_top()) free_item(p, on_item_free);
    return;
  }
  // The queued items keep their data pointers on the blank list, so each gets its record.
  while (PYQ_FIFO_Item p = take_head_record()) blank_push_top(p);
}

PYQ_FIFO_Item TYQ_FIFO_Pool::ForEach(const TYQ_FIFO_each_func& func, int64_t tag_int) {
  if (!func) return nullptr;
  QueueGuard g(*this);
  // func runs under the lock and may take or push items itself: look at the count anew
  // on every step.
  for (uint32_t i = 0; i < queued(); ++i) {
    PYQ_FIFO_Item q = record_at(i);
    bool DoNext = true;
    func(q, tag_int, DoNext);
    if (!DoNext) return q;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------
// TYQ_MT_UDP_Data_Pool

TYQ_MT_UDP_Data_Pool::~TYQ_MT_UDP_Data_Pool() { Clear(true); }

bool TYQ_MT_UDP_Data_Pool::push(uint32_t From_IP, uint32_t From_Port, const void* Data,
                                int32_t DataLen, uint32_t To_IP) {
  if (!Data || DataLen <= 0) return false;
  const int32_t m = Max_Len();
  if (m > 0 && count() >= m) {  // cheap early refusal before copying; push(rec) checks again
    FDropped.fetch_add(1);
    return false;
  }
  PYQ_MT_UDP_data_rec r = Pop_Blank();
  r->From_IP = From_IP;
  r->From_Port = static_cast<uint16_t>(From_Port);
  r->To_IP = To_IP;
  const int32_t n = std::min(TYQ_MT_UDP_data_rec::kMaxData, DataLen);
  std::memcpy(r->Data, Data, static_cast<size_t>(n));
  r->Datalen = static_cast<uint16_t>(n);
  return push(r);
}

PYQ_MT_UDP_data_rec TYQ_MT_UDP_Data_Pool::Pop_Blank() {
  BlankGuard g(blank_lock);
  if (PYQ_MT_UDP_data_rec p = blank_pop_top()) {
    p->Prev = p->Next = nullptr;
    return p;
  }
  return carve();  // links, address, port and length zero; the data is not cleared
}

void TYQ_MT_UDP_Data_Pool::push_blank(PYQ_MT_UDP_data_rec pkt) {
  if (!pkt) return;
  if (!keep_blank(pkt)) delete pkt;
}

void TYQ_MT_UDP_Data_Pool::Clear(bool FreeAll) {
  QueueGuard q(*this);
  BlankGuard b(blank_lock);
  if (FreeAll) {
    while (PYQ_MT_UDP_data_rec p = take_head_record()) delete p;
    while (PYQ_MT_UDP_data_rec p = blank_pop_top()) delete p;
    return;
  }
  while (PYQ_MT_UDP_data_rec p = take_head_record()) blank_push_top(p);
}

}  // namespace qelt

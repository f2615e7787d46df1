#include "foundation/ext_list_2.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "foundation/guarded_call.h"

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

template <class T>
void FifoPoolBase<T>::grow() {
  const uint32_t cap = cap_ ? cap_ * 2 : 16;
  auto ring = std::make_unique_for_overwrite<Slot[]>(cap);
  for (uint32_t i = 0; i < n_; ++i) ring[i] = at(i);
  ring_ = std::move(ring);
  cap_ = cap;
  head_ = 0;
}

template <class T>
bool FifoPoolBase<T>::push(T* pkt) {
  if (!pkt) return false;
  {
    LockGuard g(lock);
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
  if (count() == 0) return nullptr;  // as in Pop_Data_out: polling an empty queue is free
  LockGuard g(lock);
  return take_head_record();
}

template <class T>
T* FifoPoolBase<T>::Fetch_Item(T* P) {
  if (!P) return nullptr;
  LockGuard g(lock);
  // Only a record that really is queued here may be taken.
  uint32_t i = 0;
  while (i < n_ && at(i).rec != P) ++i;
  if (i == n_) return nullptr;
  for (; i + 1 < n_; ++i) at(i) = at(i + 1);
  publish_len(--n_);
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

void TYQ_FIFO_Pool::show_unmade(void* data, const TYQ_FIFO_item_free_func& hook) noexcept {
  if (!hook) return;
  TYQ_FIFO_Item it;
  it.Data_ptr = data;
  guarded_call("TYQ_FIFO_Pool.on_item_free", [&] { hook(&it); });
}

namespace {
void fill_item(PYQ_FIFO_Item p, void* Data_Ptr, const void* Data_buf, int32_t Len_) {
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
  // The duplicate check and the append share one hold, so two threads cannot queue the
  // same pointer twice.
  LockGuard g(lock);
  if (checkDataExists && Data_Ptr) {
    for (uint32_t i = 0, n = queued(); i < n; ++i) {
      const Slot& s = at(i);
      if ((s.rec ? s.rec->Data_ptr : s.data) == Data_Ptr) return false;
    }
  }
  if (full()) {
    FDropped.fetch_add(1);
    return false;
  }
  const bool inline_bytes = Data_buf && Len_ > 0;
  // A bare pointer needs no record: it takes an unmade blank, or none when the list is
  // empty (a record would be new and all zero anyway). A kept record on the blank list is
  // used, so the list shrinks by one as it always does.
  if (!inline_bytes && (blank_take_unmade() || blank_len() == 0)) {
    append_bare(Data_Ptr);
    return true;
  }
  PYQ_FIFO_Item p = blank_pop_top();
  if (!p) p = carve();
  fill_item(p, Data_Ptr, Data_buf, Len_);
  append(p);
  return true;
}

bool TYQ_FIFO_Pool::Pop_Data_out(void*& p) { return Pop_Data_out(p, nullptr); }

bool TYQ_FIFO_Pool::Pop_Data_out(void*& p, void* outData) {
  // Consumers poll: an empty queue is answered without taking the lock, so they do not
  // hold up the producer. The count is published after the entry, so a take that sees it
  // finds the entry; one that misses a push in flight is ordered before that push.
  if (count() == 0) {
    p = nullptr;
    return false;
  }
  PYQ_FIFO_Item it;
  TYQ_FIFO_item_free_func hook;
  {
    // Taking the head and recycling it in one hold: the busiest path of every queue.
    LockGuard g(lock);
    Slot s;
    if (!take_head(s)) {
      p = nullptr;
      return false;
    }
    it = s.rec;
    if (!it) {
      p = s.data;
      if (outData) std::memset(outData, 0, sizeof it->Data_buf);
      // Spent, it would be an all-zero record: the blank list only counts it.
      if (blank_keep_unmade()) return true;
    } else {
      p = it->Data_ptr;
      if (outData) std::memcpy(outData, it->Data_buf, sizeof it->Data_buf);
      it->Data_ptr = nullptr;
      if (blank_len() < kMaxBlank) {
        blank_push_top(it);
        return true;
      }
    }
    hook = on_item_free;  // beyond the keeping limit: freed outside the lock
  }
  if (it) {
    free_item(it, hook);
  } else {
    show_unmade(nullptr, hook);
  }
  return true;
}

PYQ_FIFO_Item TYQ_FIFO_Pool::Pop_Blank() {
  LockGuard g(lock);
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
  TYQ_FIFO_item_free_func hook;
  {
    LockGuard g(lock);
    hook = on_item_free;
  }
  // Outside the lock: the hook may be slow or take other locks.
  free_item(pkt, hook);
}

void TYQ_FIFO_Pool::Clear(bool FreeAll) {
  LockGuard g(lock);
  Slot s;
  if (FreeAll) {
    while (take_head(s)) {
      if (s.rec) {
        free_item(s.rec, on_item_free);
      } else {
        show_unmade(s.data, on_item_free);
      }
    }
    for (uint32_t n = blank_drop_unmade(); n; --n) show_unmade(nullptr, on_item_free);
    while (PYQ_FIFO_Item p = blank_pop_top()) free_item(p, on_item_free);
    return;
  }
  // The queued records keep their data pointers on the blank list, so a bare one is made.
  while (PYQ_FIFO_Item p = take_head_record()) blank_push_top(p);
}

PYQ_FIFO_Item TYQ_FIFO_Pool::ForEach(const TYQ_FIFO_each_func& func, int64_t tag_int) {
  if (!func) return nullptr;
  LockGuard g(lock);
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
                                int32_t DataLen) {
  if (!Data || DataLen <= 0) return false;
  if (full()) {  // cheap early refusal before copying; push(rec) checks again
    FDropped.fetch_add(1);
    return false;
  }
  PYQ_MT_UDP_data_rec r = Pop_Blank();
  r->From_IP = From_IP;
  r->From_Port = static_cast<uint16_t>(From_Port);
  const int32_t n = std::min(TYQ_MT_UDP_data_rec::kMaxData, DataLen);
  std::memcpy(r->Data, Data, static_cast<size_t>(n));
  r->Datalen = static_cast<uint16_t>(n);
  return push(r);
}

PYQ_MT_UDP_data_rec TYQ_MT_UDP_Data_Pool::Pop_Blank() {
  LockGuard g(lock);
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
  LockGuard g(lock);
  if (FreeAll) {
    while (PYQ_MT_UDP_data_rec p = take_head_record()) delete p;
    while (PYQ_MT_UDP_data_rec p = blank_pop_top()) delete p;
    return;
  }
  while (PYQ_MT_UDP_data_rec p = take_head_record()) blank_push_top(p);
}

}  // namespace qelt

#include "foundation/ext_list_2.h"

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

template <class T>
void FifoPoolBase<T>::grow() {
  const uint32_t cap = cap_ ? cap_ * 2 : 16;
  auto ring = std::make_unique<T*[]>(cap);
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
  LockGuard g(lock);
  return take_head();
}

template <class T>
T* FifoPoolBase<T>::Fetch_Item(T* P) {
  if (!P) return nullptr;
  LockGuard g(lock);
  // Only a record that really is queued here may be taken.
  uint32_t i = 0;
  while (i < n_ && at(i) != P) ++i;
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

void TYQ_FIFO_Item::operator delete(TYQ_FIFO_Item* p, std::destroying_delete_t) noexcept {
  detail::RecordSlab* slab = p->Slab;
  p->~TYQ_FIFO_Item();
  if (slab) {
    slab->release();
  } else {
    ::operator delete(static_cast<void*>(p));
  }
}

void TYQ_MT_UDP_data_rec::operator delete(TYQ_MT_UDP_data_rec* p, std::destroying_delete_t) noexcept {
  detail::RecordSlab* slab = p->Slab;
  p->~TYQ_MT_UDP_data_rec();
  if (slab) {
    slab->release();
  } else {
    ::operator delete(static_cast<void*>(p));
  }
}

// ---------------------------------------------------------------------------------------
// TYQ_FIFO_Pool

TYQ_FIFO_Pool::~TYQ_FIFO_Pool() { Clear(true); }

void TYQ_FIFO_Pool::free_item(PYQ_FIFO_Item p, const TYQ_FIFO_item_free_func& hook) noexcept {
  if (hook) guarded_call("TYQ_FIFO_Pool.on_item_free", [&] { hook(p); });
  delete p;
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
    for (uint32_t i = 0, n = static_cast<uint32_t>(count()); i < n; ++i) {
      if (at(i)->Data_ptr == Data_Ptr) return false;
    }
  }
  if (full()) {
    FDropped.fetch_add(1);
    return false;
  }
  PYQ_FIFO_Item p = blank_pop_top();
  if (!p) p = carve();
  fill_item(p, Data_Ptr, Data_buf, Len_);
  append(p);
  return true;
}

bool TYQ_FIFO_Pool::Pop_Data_out(void*& p) { return Pop_Data_out(p, nullptr); }

bool TYQ_FIFO_Pool::Pop_Data_out(void*& p, void* outData) {
  PYQ_FIFO_Item it;
  TYQ_FIFO_item_free_func hook;
  {
    // Taking the head and recycling it in one hold: the busiest path of every queue.
    LockGuard g(lock);
    it = take_head();
    if (!it) {
      p = nullptr;
      return false;
    }
    p = it->Data_ptr;
    if (outData) std::memcpy(outData, it->Data_buf, sizeof it->Data_buf);
    it->Data_ptr = nullptr;
    if (blank_len() < kMaxBlank) {
      blank_push_top(it);
      return true;
    }
    hook = on_item_free;
  }
  free_item(it, hook);
  return true;
}

PYQ_FIFO_Item TYQ_FIFO_Pool::Pop_Blank() {
  {
    LockGuard g(lock);
    if (PYQ_FIFO_Item p = blank_pop_top()) {
      p->Prev = p->Next = nullptr;
      std::memset(p->Data_buf, 0, sizeof p->Data_buf);
      return p;
    }
    return carve();
  }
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
  if (FreeAll) {
    while (PYQ_FIFO_Item p = take_head()) free_item(p, on_item_free);
    while (PYQ_FIFO_Item p = blank_pop_top()) free_item(p, on_item_free);
    return;
  }
  while (PYQ_FIFO_Item p = take_head()) blank_push_top(p);
}

PYQ_FIFO_Item TYQ_FIFO_Pool::ForEach(const TYQ_FIFO_each_func& func, int64_t tag_int) {
  if (!func) return nullptr;
  LockGuard g(lock);
  // func runs under the lock and may take or push items itself: look at the count anew
  // on every step.
  for (uint32_t i = 0; i < static_cast<uint32_t>(count()); ++i) {
    PYQ_FIFO_Item q = at(i);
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
  {
    LockGuard g(lock);
    if (PYQ_MT_UDP_data_rec p = blank_pop_top()) {
      p->Prev = p->Next = nullptr;
      return p;
    }
    return carve();  // links, address, port and length zero; the data is not cleared
  }
}

void TYQ_MT_UDP_Data_Pool::push_blank(PYQ_MT_UDP_data_rec pkt) {
  if (!pkt) return;
  if (!keep_blank(pkt)) delete pkt;
}

void TYQ_MT_UDP_Data_Pool::Clear(bool FreeAll) {
  LockGuard g(lock);
  if (FreeAll) {
    while (PYQ_MT_UDP_data_rec p = take_head()) delete p;
    while (PYQ_MT_UDP_data_rec p = blank_pop_top()) delete p;
    return;
  }
  while (PYQ_MT_UDP_data_rec p = take_head()) blank_push_top(p);
}

}  // namespace qelt

/*
 * Makes waiting threads back off in growing steps, frees mixed objects and memory blocks in one
 * sweep, and hands out slots of a fixed object table. Each deferred entry has a type tag that
 * tells clear how to free its pointer. The table changes and searches its slots under its own
 * lock.
 */
#include "foundation/containers/yq_classes_misc.h"

#include <sched.h>

#include <algorithm>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "foundation/threads/guarded_call.h"

namespace qelt {

void TYQ_Tiny_lock::yield() noexcept { ::sched_yield(); }

void TYQ_Tiny_lock::Enter() noexcept {
  int failures = 0;
  for (;;) {
    // Reset on each pass because a failed exchange overwrites expected with the value it saw; left
    // at 1, the next try would swap 1 for 1 and enter a held lock.
    int32_t expected = 0;
    if (FFlags.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
    ++failures;
    if (failures < 10) {
      yield();
    } else if (failures < 100) {
      std::this_thread::sleep_for(std::chrono::milliseconds(0));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

namespace {
constexpr size_t kDeferGrow = 16;
}

TYQ_Defer::TYQ_Defer() : list(kDeferGrow) {}

TYQ_Defer::~TYQ_Defer() { clear(); }

void TYQ_Defer::put(int32_t ptype, void* p) {
  for (Entry& e : list) {
    if (e.ptype == 0) {
      e = Entry{ptype, p};
      return;
    }
  }
  const size_t at = list.size();
  // Reached only when no entry is free: the 17th item goes to index 16 and leaves 17 to 31 free.
  list.resize(at + kDeferGrow);
  list[at] = Entry{ptype, p};
}

void TYQ_Defer::Add(TObject* obj) {
  if (obj) put(1, obj);
}

void TYQ_Defer::AddPtr(void* block) {
  if (block) put(2, block);
}

void TYQ_Defer::clear() noexcept {
  for (Entry& e : list) {
    if (e.ptype == 1) {
      guarded_call("TYQ_Defer.clear", [&] { delete static_cast<TObject*>(e.ptr); });
    } else if (e.ptype == 2) {
      std::free(e.ptr);
    }
    e = Entry{};
  }
  guarded_call("TYQ_Defer.clear", [&] { list.assign(kDeferGrow, Entry{}); });
}

int32_t TYQ_List_fixed::add(TObject* Item) {
  LockGuard g(xlock);
  auto search = [&](int32_t from) -> int32_t {
    for (int32_t i = from; i < kSlots; ++i) {
      if (!list[static_cast<size_t>(i)]) return i;
    }
    return -1;
  };
  // A fresh table starts at 1. After slot 255 this search starts at 256 and finds nothing, so the
  // next one wraps to 1.
  int32_t slot = search(std::max(last_add_idx + 1, 1));
  if (slot < 0) slot = search(1);
  if (slot < 0) return -1;
  list[static_cast<size_t>(slot)] = Item;
  last_add_idx = slot;
  return slot;
}

void TYQ_List_fixed::Delete(int32_t idx, bool is_free_it) {
  if (idx < 0 || idx >= kSlots) return;
  LockGuard g(xlock);
  TObject* obj = list[static_cast<size_t>(idx)];
  // Emptied before the delete, so the object's destructor can't find itself through the table.
  list[static_cast<size_t>(idx)] = nullptr;
  if (is_free_it) delete obj;
}

void TYQ_List_fixed::clear() {
  LockGuard g(xlock);
  for (TObject*& p : list) {
    TObject* obj = p;
    p = nullptr;
    delete obj;
  }
}

int32_t TYQ_List_fixed::IndexOf(TObject* Item, const CompareFunc& func_comp) {
  LockGuard g(xlock);
  for (int32_t i = 0; i < kSlots; ++i) {
    if (func_comp(Item, list[static_cast<size_t>(i)])) return i;
  }
  return -1;
}

TObject* TYQ_List_fixed::GetItem(int32_t idx) const noexcept {
  if (idx < 0 || idx >= kSlots) return nullptr;
  return list[static_cast<size_t>(idx)];
}

}  // namespace qelt

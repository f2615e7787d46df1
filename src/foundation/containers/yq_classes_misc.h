// Small lock and container helpers: a spinning lock, atomic operations on plain words, a
// list of objects and memory blocks to free together, and a fixed table of 256 slots.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "foundation/containers/tobject.h"
#include "foundation/threads/rlock.h"

namespace qelt {

// A non-re-entrant spinning lock: yields, then sleeps 0 ms, then 1 ms per attempt the
// longer it has to wait.
class TYQ_Tiny_lock {
 public:
  void Enter() noexcept;
  void Leave() noexcept { FFlags.store(0, std::memory_order_release); }
  static void yield() noexcept;

  std::atomic<int32_t> FFlags{0};  // 0 free, 1 held
};

// Atomic operations on a plain 32-bit, 64-bit or pointer variable shared between threads.
struct TYQ_Interlocker {
  template <class T>
  static bool comp(T& T1, T T2) noexcept {
    return std::atomic_ref<T>(T1).load() == T2;
  }
  // Stores val; the value it replaced.
  template <class T>
  static T Assign(T& T1, T val) noexcept {
    return std::atomic_ref<T>(T1).exchange(val);
  }
  template <class T>
  static T get(T& T1) noexcept {
    return std::atomic_ref<T>(T1).load();
  }
};

// Objects and malloc'd memory blocks to free together. No lock.
class TYQ_Defer {
 public:
  TYQ_Defer();
  ~TYQ_Defer();
  TYQ_Defer(const TYQ_Defer&) = delete;
  TYQ_Defer& operator=(const TYQ_Defer&) = delete;

  void Add(TObject* obj);
  // A block from malloc; freed with free.
  void AddPtr(void* block);
  // Frees everything stored (errors are dropped) and returns to 16 free entries.
  void clear() noexcept;
  int32_t capacity() const noexcept { return static_cast<int32_t>(list.size()); }

 private:
  struct Entry {
    int32_t ptype = 0;  // 0 free, 1 object, 2 memory block
    void* ptr = nullptr;
  };
  void put(int32_t ptype, void* p);
  std::vector<Entry> list;
};

// A table of 256 object slots, slot 0 never used by add; it does not own its objects
// except where Delete or clear is told to free them.
class TYQ_List_fixed {
 public:
  static constexpr int32_t kSlots = 256;
  using CompareFunc = std::function<bool(TObject* Item, TObject* SlotItem)>;

  TYQ_List_fixed() : list(kSlots, nullptr) {}
  ~TYQ_List_fixed() { clear(); }
  TYQ_List_fixed(const TYQ_List_fixed&) = delete;
  TYQ_List_fixed& operator=(const TYQ_List_fixed&) = delete;

  // The slot the item went into (searching on from the last one used, then from 1), or -1
  // when every slot from 1 to 255 is taken.
  int32_t add(TObject* Item);
  // Empties the slot (freeing its object when asked); an index outside 0..255 is ignored.
  void Delete(int32_t idx, bool is_free_it);
  // Frees every slot's object and empties the slot.
  void clear();
  // The first slot from 0 for which func_comp(Item, slot object) holds, empty slots
  // included; -1 when none does.
  int32_t IndexOf(TObject* Item, const CompareFunc& func_comp);
  static constexpr int32_t maxLength() noexcept { return kSlots; }
  void lock() { xlock.lock(); }
  void unlock() { xlock.unlock(); }
  // No lock: the caller holds it or knows the slot is stable. Null outside 0..255.
  TObject* GetItem(int32_t idx) const noexcept;

 private:
  std::vector<TObject*> list;
  RecursiveLock xlock;
  int32_t last_add_idx = -1;
};

}  // namespace qelt

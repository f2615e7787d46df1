// Ordered pointer lists that several threads share, each under its own re-entrant lock,
// and the time-out recycle pool built on the object list.
//
// Both lists hand their inner list out through LockList/UnlockList for longer pieces of
// work; everything else takes the lock itself. Indexes are 0-based.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "foundation/containers/tobject.h"
#include "foundation/system/ex_funcs_time.h"
#include "foundation/threads/rlock.h"

namespace qelt {

// A growable array of untyped pointers; it never frees what it holds.
class TList {
 public:
  int32_t Count() const noexcept { return static_cast<int32_t>(items_.size()); }
  // Unchecked access; the caller keeps i inside 0..Count()-1.
  void* operator[](int32_t i) const noexcept { return items_[static_cast<size_t>(i)]; }
  void*& operator[](int32_t i) noexcept { return items_[static_cast<size_t>(i)]; }
  // The item at i, or null when i is outside 0..Count()-1.
  void* Items(int32_t i) const noexcept;
  int32_t Add(void* p);  // index of the new item
  void Insert(int32_t i, void* p);  // i is clamped to 0..Count()
  // False when i is outside 0..Count()-1.
  bool Delete(int32_t i);
  // Removes the first occurrence; its former index, or -1.
  int32_t Remove(void* p);
  int32_t IndexOf(const void* p) const noexcept;
  void Clear() noexcept { items_.clear(); }
  auto begin() const noexcept { return items_.begin(); }
  auto end() const noexcept { return items_.end(); }

 private:
  std::vector<void*> items_;
};

// A growable array of object references. While OwnsObjects is set, every object it
// removes (by position, by value, by clearing, or when it is freed) is freed; Extract
// takes an object out without freeing it, whatever the flag says.
class TObjectList {
 public:
  explicit TObjectList(bool owns_objects = false) noexcept : owns_(owns_objects) {}
  ~TObjectList();
  TObjectList(const TObjectList&) = delete;
  TObjectList& operator=(const TObjectList&) = delete;

  bool OwnsObjects() const noexcept { return owns_; }
  void SetOwnsObjects(bool v) noexcept { owns_ = v; }

  int32_t Count() const noexcept { return static_cast<int32_t>(items_.size()); }
  // Unchecked access; the caller keeps i inside 0..Count()-1.
  TObject* operator[](int32_t i) const noexcept { return items_[static_cast<size_t>(i)]; }
  // The item at i, or null when i is outside 0..Count()-1.
  TObject* Items(int32_t i) const noexcept;
  // Overwrites the item at i without freeing the old one; nothing when i is out of range.
  void SetItem(int32_t i, TObject* obj) noexcept;
  int32_t Add(TObject* obj);
  void Insert(int32_t i, TObject* obj);  // i is clamped to 0..Count()
  bool Delete(int32_t i);
  int32_t Remove(TObject* obj);
  // Takes the item at i (or the first occurrence of obj) out without freeing it.
  TObject* Extract(int32_t i) noexcept;
  TObject* Extract(TObject* obj) noexcept;
  int32_t IndexOf(const TObject* obj) const noexcept;
  void Clear();
  auto begin() const noexcept { return items_.begin(); }
  auto end() const noexcept { return items_.end(); }

 private:
  std::vector<TObject*> items_;
  bool owns_;
};

// A locked list of untyped pointers. It never frees its items; OwnsObjects is stored
// for the owner only.
class TThread_List {
 public:
  using FreeProc = std::function<void(void*)>;

  TThread_List();
  virtual ~TThread_List();
  TThread_List(const TThread_List&) = delete;
  TThread_List& operator=(const TThread_List&) = delete;

  // A null Obj gives -1; with unique set and Obj present, -1; else the new count.
  virtual int32_t Add(void* Obj, bool unique = false);
  // Removes the first occurrence of Obj; true when one was removed.
  virtual bool Remove(void* Obj);
  // Item 0 (removed when RemoveIt), or null when empty.
  virtual void* Pop_First(bool RemoveIt);
  // The last item, or null when empty; with RemoveIt the first occurrence of that item
  // is removed.
  virtual void* Pop_Last(bool RemoveIt);

  // Replaces L's content by a copy of all items and returns L.
  TList& CloneList(TList& L);
  // A new inner list holding a copy of all items.
  std::unique_ptr<TList> CloneList();
  int32_t Count();
  int32_t IndexOf(const void* Obj);
  // Calls onFreeObject (when set) for every item, then empties the list.
  void Clear();
  void* ItemOfIndex(int32_t i);
  // A random item, or null when empty.
  void* RandomObject();

  // Takes the lock and hands out the inner list until UnlockList.
  TList* LockList();
  void UnlockList();
  // The inner list when the lock was free (the caller then holds it), else null.
  TList* TryLockList();

  // Removes the item at idx; throws std::out_of_range when idx is outside 0..count-1.
  void deleteIdx(int32_t idx);
  // Not locked: the caller holds LockList.
  void* get_item(int32_t idx) const noexcept;
  void set_item(int32_t idx, void* Value) noexcept;

  bool OwnsObjects() const noexcept { return fOwnerObjects; }
  void SetOwnsObjects(bool v) noexcept { fOwnerObjects = v; }

  RecursiveLock Lock;
  FreeProc onFreeObject;
  int64_t tag = 0;

 protected:
  std::unique_ptr<TList> List;
  bool fOwnerObjects = false;

 private:
  void notify_free_locked();
};

// A locked list of object references that frees the objects it removes while
// OwnsObjects is set (false after creation).
class TThreadSafe_ObjectList {
 public:
  using FreeProc = std::function<void(TObject*)>;

  TThreadSafe_ObjectList();
  virtual ~TThreadSafe_ObjectList();
  TThreadSafe_ObjectList(const TThreadSafe_ObjectList&) = delete;
  TThreadSafe_ObjectList& operator=(const TThreadSafe_ObjectList&) = delete;

  virtual int32_t Add(TObject* Obj, bool unique = false);
  // Removes (and, when owning, frees) the first occurrence of Obj.
  virtual bool Remove(TObject* Obj);
  // As in TThread_List; a removed item is handed back alive even on an owning list.
  virtual TObject* Pop_First(bool RemoveIt);
  virtual TObject* Pop_Last(bool RemoveIt);

  // Switches L's owns-objects flag off, replaces its content by a copy of all items and
  // returns L.
  TObjectList& CloneList(TObjectList& L);
  // A new non-owning inner list holding a copy of all items.
  std::unique_ptr<TObjectList> CloneList();
  int32_t Count();
  int32_t IndexOf(const TObject* Obj);
  void Clear();
  TObject* ItemOfIndex(int32_t i);
  TObject* RandomObject();

  TObjectList* LockList();
  void UnlockList();
  TObjectList* TryLockList();

  bool OwnsObjects();
  void SetOwnsObjects(bool v);

  RecursiveLock Lock;
  FreeProc onFreeObject;
  int64_t tag = 0;

 protected:
  std::unique_ptr<TObjectList> List;

 private:
  void notify_free_locked();
};

// A pooled object with the time it was added; freeing the wrapper frees Obj while it
// is still set.
class TTimeout_Recyle_item : public TObject {
 public:
  TTimeout_Recyle_item(TObject* obj, TDateTime added, int32_t timeout) noexcept
      : Obj(obj), at_add_time(added), timeout_msec(timeout) {}
  ~TTimeout_Recyle_item() override;
  TTimeout_Recyle_item(const TTimeout_Recyle_item&) = delete;
  TTimeout_Recyle_item& operator=(const TTimeout_Recyle_item&) = delete;

  TObject* Obj;
  TDateTime at_add_time;
  int32_t timeout_msec;
};

// An object list whose entries become available once their time-out has passed. The
// pool's items are TTimeout_Recyle_item wrappers; the pops hand out the wrapped object.
class TTimeout_Recyle_Pool : public TThreadSafe_ObjectList {
 public:
  // Wraps Obj with the current local time and appends it (duplicates allowed); the new
  // count, or -1 for a null Obj.
  int32_t Add(TObject* Obj, int32_t timeout_msec);
  // The inherited slot wraps too (time-out 0), so every item stays a wrapper.
  int32_t Add(TObject* Obj, bool unique) override;
  // Forgets the first wrapper holding Obj without freeing Obj.
  bool Remove(TObject* Obj) override;
  // The object of the first wrapper, in list order, that is due; null when none is.
  // RemoveIt is ignored: a due object always leaves the pool.
  TObject* Pop_First(bool RemoveIt) override;
  TObject* Pop_Last(bool RemoveIt) override;

 private:
  TObject* pop_due();
};

}  // namespace qelt

/*
 * Implements plain pointer arrays and the locked lists that wrap them. The unlocked arrays do the
 * index checks, searching and freeing; the shared lists take their re-entrant lock, test for null
 * or duplicates, and pass the work on to the inner array. Emptying or destroying a shared list
 * runs its free callback over the items first, while they are still in place. The recycle pool
 * stores wrappers in the same object list, and both of its pops scan for the first entry whose
 * waiting time has passed.
 */
#include "foundation/containers/ext_list_locked.h"

#include <algorithm>
#include <random>
#include <stdexcept>

#include "foundation/threads/guarded_call.h"

namespace qelt {

namespace {

// A plain draw in 0..1999 from a per-thread engine: picking a member is no secret.
int32_t draw_2000() {
  // The engine is seeded once per thread, on that thread's first draw. As no other thread touches
  // it, callers can draw before they take a list's lock.
  thread_local std::mt19937 engine{std::random_device{}()};
  return static_cast<int32_t>(std::uniform_int_distribution<int32_t>(0, 1999)(engine));
}

template <class V>
bool in_range(const V& v, int32_t i) noexcept {
  // The sign is tested before the cast, because -1 as size_t would become a huge number. An empty
  // container has no valid index.
  return i >= 0 && static_cast<size_t>(i) < v.size();
}

}  // namespace

// ---- TList ----

void* TList::Items(int32_t i) const noexcept { return in_range(items_, i) ? items_[i] : nullptr; }

int32_t TList::Add(void* p) {
  items_.push_back(p);
  return Count() - 1;
}

void TList::Insert(int32_t i, void* p) {
  // With three items, -5 becomes 0 and inserts at the front, while 9 becomes 3 and appends.
  i = std::clamp(i, 0, Count());
  items_.insert(items_.begin() + i, p);
}

bool TList::Delete(int32_t i) {
  if (!in_range(items_, i)) return false;
  items_.erase(items_.begin() + i);
  return true;
}

int32_t TList::Remove(void* p) {
  int32_t i = IndexOf(p);
  if (i >= 0) items_.erase(items_.begin() + i);
  return i;
}

int32_t TList::IndexOf(const void* p) const noexcept {
  auto it = std::find(items_.begin(), items_.end(), p);
  return it == items_.end() ? -1 : static_cast<int32_t>(it - items_.begin());
}

// ---- TObjectList ----

TObjectList::~TObjectList() { Clear(); }

TObject* TObjectList::Items(int32_t i) const noexcept {
  return in_range(items_, i) ? items_[i] : nullptr;
}

void TObjectList::SetItem(int32_t i, TObject* obj) noexcept {
  if (in_range(items_, i)) items_[i] = obj;
}

int32_t TObjectList::Add(TObject* obj) {
  items_.push_back(obj);
  return Count() - 1;
}

void TObjectList::Insert(int32_t i, TObject* obj) {
  i = std::clamp(i, 0, Count());
  items_.insert(items_.begin() + i, obj);
}

bool TObjectList::Delete(int32_t i) {
  if (!in_range(items_, i)) return false;
  // The object leaves the array before it is freed, so a destructor that searches this list no
  // longer finds it there.
  TObject* obj = Extract(i);
  if (owns_) delete obj;
  return true;
}

int32_t TObjectList::Remove(TObject* obj) {
  int32_t i = IndexOf(obj);
  // The returned index tells where the object was; after an owning list has freed it, the caller's
  // pointer must not be used.
  if (i >= 0) {
    items_.erase(items_.begin() + i);
    if (owns_) delete obj;
  }
  return i;
}

TObject* TObjectList::Extract(int32_t i) noexcept {
  if (!in_range(items_, i)) return nullptr;
  TObject* obj = items_[i];
  items_.erase(items_.begin() + i);
  return obj;
}

TObject* TObjectList::Extract(TObject* obj) noexcept {
  int32_t i = IndexOf(obj);
  return i >= 0 ? Extract(i) : nullptr;
}

int32_t TObjectList::IndexOf(const TObject* obj) const noexcept {
  auto it = std::find(items_.begin(), items_.end(), obj);
  return it == items_.end() ? -1 : static_cast<int32_t>(it - items_.begin());
}

void TObjectList::Clear() {
  // Detach first: a destructor that looks at this list sees it already empty.
  std::vector<TObject*> items;
  items.swap(items_);
  // By now the list is empty either way; without ownership the detached pointers are simply
  // dropped and the objects live on.
  if (!owns_) return;
  for (TObject* obj : items) delete obj;
}

// ---- TThread_List ----

TThread_List::TThread_List() : List(std::make_unique<TList>()) {}

TThread_List::~TThread_List() {
  // The guard ends with this body, before the members are destroyed, so the lock is released while
  // it still exists.
  LockGuard g(Lock);
  notify_free_locked();
  List.reset();
}

void TThread_List::notify_free_locked() {
  if (!onFreeObject || !List) return;
  // The count is read again on each round, because the callback runs on the thread that holds the
  // re-entrant lock and can change the list.
  for (int32_t i = 0; i < List->Count(); ++i) {
    void* item = (*List)[i];
    guarded_call("TThread_List.onFreeObject", [&] { onFreeObject(item); });
  }
}

int32_t TThread_List::Add(void* Obj, bool unique) {
  if (!Obj) return -1;
  LockGuard g(Lock);
  if (unique && List->IndexOf(Obj) >= 0) return -1;
  List->Add(Obj);
  // This is the new count, not an index as in TList::Add: the first item added gives 1.
  return List->Count();
}

bool TThread_List::Remove(void* Obj) {
  if (!Obj) return false;
  LockGuard g(Lock);
  return List->Remove(Obj) >= 0;
}

void* TThread_List::Pop_First(bool RemoveIt) {
  LockGuard g(Lock);
  if (List->Count() == 0) return nullptr;
  void* item = (*List)[0];
  if (RemoveIt) List->Delete(0);
  return item;
}

void* TThread_List::Pop_Last(bool RemoveIt) {
  LockGuard g(Lock);
  if (List->Count() == 0) return nullptr;
  void* item = (*List)[List->Count() - 1];
  // Removal goes by value from the front: popping the last of A, B, A returns A and leaves B, A.
  if (RemoveIt) List->Remove(item);
  return item;
}

TList& TThread_List::CloneList(TList& L) {
  LockGuard g(Lock);
  // A caller holding LockList may pass the inner list itself; clearing it below would then wipe
  // the source before it is copied.
  if (&L == List.get()) return L;
  L.Clear();
  for (void* p : *List) L.Add(p);
  return L;
}

std::unique_ptr<TList> TThread_List::CloneList() {
  auto L = std::make_unique<TList>();
  CloneList(*L);
  return L;
}

int32_t TThread_List::Count() {
  LockGuard g(Lock);
  return List->Count();
}

int32_t TThread_List::IndexOf(const void* Obj) {
  LockGuard g(Lock);
  return List->IndexOf(Obj);
}

void TThread_List::Clear() {
  LockGuard g(Lock);
  notify_free_locked();
  List->Clear();
}

void* TThread_List::ItemOfIndex(int32_t i) {
  LockGuard g(Lock);
  return List->Items(i);
}

void* TThread_List::RandomObject() {
  int32_t r = draw_2000();
  LockGuard g(Lock);
  if (List->Count() == 0) return nullptr;
  // The remainder brings the draw into range: 1234 with 7 items picks index 2. The empty check
  // above also prevents a division by zero.
  return (*List)[r % List->Count()];
}

TList* TThread_List::LockList() {
  // The lock stays held after the return, so each call needs one UnlockList on the same thread.
  // Until then other threads wait, while this one can still call the locking methods.
  Lock.lock();
  return List.get();
}

void TThread_List::UnlockList() { Lock.unlock(); }

// A null result means the lock was not taken, so UnlockList must not follow it.
TList* TThread_List::TryLockList() { return Lock.try_lock() ? List.get() : nullptr; }

void TThread_List::deleteIdx(int32_t idx) {
  bool ok;
  {
    LockGuard g(Lock);
    ok = List->Delete(idx);
  }
  if (!ok) throw std::out_of_range("TThread_List.deleteIdx: index out of range");
}

void* TThread_List::get_item(int32_t idx) const noexcept { return List->Items(idx); }

void TThread_List::set_item(int32_t idx, void* Value) noexcept {
  if (idx >= 0 && idx < List->Count()) (*List)[idx] = Value;
}

// ---- TThreadSafe_ObjectList ----

TThreadSafe_ObjectList::TThreadSafe_ObjectList() : List(std::make_unique<TObjectList>()) {}

TThreadSafe_ObjectList::~TThreadSafe_ObjectList() {
  LockGuard g(Lock);
  notify_free_locked();
  // The callback has already run for each item, so it is dropped before the objects themselves are
  // freed.
  onFreeObject = nullptr;
  List.reset();
}

void TThreadSafe_ObjectList::notify_free_locked() {
  if (!onFreeObject || !List) return;
  for (int32_t i = 0; i < List->Count(); ++i) {
    TObject* item = (*List)[i];
    guarded_call("TThreadSafe_ObjectList.onFreeObject", [&] { onFreeObject(item); });
  }
}

int32_t TThreadSafe_ObjectList::Add(TObject* Obj, bool unique) {
  if (!Obj) return -1;
  LockGuard g(Lock);
  if (unique && List->IndexOf(Obj) >= 0) return -1;
  List->Add(Obj);
  return List->Count();
}

bool TThreadSafe_ObjectList::Remove(TObject* Obj) {
  if (!Obj) return false;
  LockGuard g(Lock);
  // On an owning list the object's destructor runs here, with the lock still held.
  return List->Remove(Obj) >= 0;
}

TObject* TThreadSafe_ObjectList::Pop_First(bool RemoveIt) {
  LockGuard g(Lock);
  if (List->Count() == 0) return nullptr;
  // A popped object goes to the caller alive, so it is detached, never freed.
  return RemoveIt ? List->Extract(0) : (*List)[0];
}

TObject* TThreadSafe_ObjectList::Pop_Last(bool RemoveIt) {
  LockGuard g(Lock);
  if (List->Count() == 0) return nullptr;
  TObject* item = (*List)[List->Count() - 1];
  if (RemoveIt) List->Extract(item);
  return item;
}

TObjectList& TThreadSafe_ObjectList::CloneList(TObjectList& L) {
  LockGuard g(Lock);
  if (&L == List.get()) return L;
  // The flag must go off before Clear, which would otherwise free L's former objects. It also
  // keeps L from later freeing objects it merely shares with this list.
  L.SetOwnsObjects(false);
  L.Clear();
  for (TObject* p : *List) L.Add(p);
  return L;
}

std::unique_ptr<TObjectList> TThreadSafe_ObjectList::CloneList() {
  auto L = std::make_unique<TObjectList>();
  CloneList(*L);
  return L;
}

int32_t TThreadSafe_ObjectList::Count() {
  LockGuard g(Lock);
  return List->Count();
}

int32_t TThreadSafe_ObjectList::IndexOf(const TObject* Obj) {
  LockGuard g(Lock);
  return List->IndexOf(Obj);
}

void TThreadSafe_ObjectList::Clear() {
  LockGuard g(Lock);
  // Callbacks come before the clearing, so on an owning list they still receive live objects.
  notify_free_locked();
  List->Clear();
}

TObject* TThreadSafe_ObjectList::ItemOfIndex(int32_t i) {
  LockGuard g(Lock);
  return List->Items(i);
}

TObject* TThreadSafe_ObjectList::RandomObject() {
  int32_t r = draw_2000();
  LockGuard g(Lock);
  if (List->Count() == 0) return nullptr;
  return (*List)[r % List->Count()];
}

TObjectList* TThreadSafe_ObjectList::LockList() {
  Lock.lock();
  return List.get();
}

void TThreadSafe_ObjectList::UnlockList() { Lock.unlock(); }

TObjectList* TThreadSafe_ObjectList::TryLockList() {
  return Lock.try_lock() ? List.get() : nullptr;
}

bool TThreadSafe_ObjectList::OwnsObjects() {
  LockGuard g(Lock);
  // List is already null while the destructor frees the owned objects, so an object that asks from
  // its own destructor gets false.
  return List && List->OwnsObjects();
}

void TThreadSafe_ObjectList::SetOwnsObjects(bool v) {
  LockGuard g(Lock);
  if (List) List->SetOwnsObjects(v);
}

// ---- TTimeout_Recyle_Pool ----

TTimeout_Recyle_item::~TTimeout_Recyle_item() { delete Obj; }

int32_t TTimeout_Recyle_Pool::Add(TObject* Obj, int32_t timeout_msec) {
  if (!Obj) return -1;
  auto* item = new TTimeout_Recyle_item(Obj, now_datetime(), timeout_msec);
  LockGuard g(Lock);
  List->Add(item);
  return List->Count();
}

int32_t TTimeout_Recyle_Pool::Add(TObject* Obj, bool /*unique*/) {
  // The int32_t argument selects the timed overload; passing a bool would call this same method
  // again without end.
  return Add(Obj, static_cast<int32_t>(0));
}

bool TTimeout_Recyle_Pool::Remove(TObject* Obj) {
  if (!Obj) return false;
  LockGuard g(Lock);
  for (int32_t i = 0; i < List->Count(); ++i) {
    auto* item = dynamic_cast<TTimeout_Recyle_item*>((*List)[i]);
    if (!item || item->Obj != Obj) continue;
    List->Extract(i);
    // The wrapper's destructor deletes Obj, so the pointer is cleared first; otherwise the
    // caller's object would be freed along with the wrapper.
    item->Obj = nullptr;
    delete item;
    return true;
  }
  return false;
}

TObject* TTimeout_Recyle_Pool::pop_due() {
  TDateTime now = now_datetime();
  LockGuard g(Lock);
  for (int32_t i = 0; i < List->Count(); ++i) {
    // Items put in through the inner list by hand are not wrappers; they stay.
    auto* item = dynamic_cast<TTimeout_Recyle_item*>((*List)[i]);
    // The wait must be exceeded, not just reached: with a time-out of 500, an entry 500 ms old
    // stays and one 501 ms old leaves. Entries not yet due are passed over, so a later one with a
    // shorter time-out can leave first.
    if (!item || msec_between(item->at_add_time, now) <= item->timeout_msec) continue;
    List->Extract(i);
    TObject* obj = item->Obj;
    // Detached so that deleting the wrapper leaves the object alive for the caller, who now has to
    // free it.
    item->Obj = nullptr;
    delete item;
    return obj;
  }
  return nullptr;
}

TObject* TTimeout_Recyle_Pool::Pop_First(bool /*RemoveIt*/) { return pop_due(); }
// This also searches from the front, so it returns the same entry Pop_First would.
TObject* TTimeout_Recyle_Pool::Pop_Last(bool /*RemoveIt*/) { return pop_due(); }

}  // namespace qelt

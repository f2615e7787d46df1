/*
 * Keeps object pointers in flat arrays and AVL trees, and wraps them in locks and callbacks. Both
 * buckets fill slots 0 to f_count - 1 and close a gap with their last item, so an index holds good
 * only until the next removal. The task pool moves objects between a doing and a blank bucket
 * under its own lock. The integer index and the text table search trees by key, while named
 * indexes are dictionaries held in another dictionary. Bucket methods call one another with the
 * lock held, so that lock must stay recursive.
 */
#include "foundation/containers/ext_list_bucket.h"

#include <algorithm>

#include "foundation/threads/guarded_call.h"

namespace qelt {

// ---- TYQ_Bucket ----

TYQ_Bucket::TYQ_Bucket(int32_t initial_capacity) { set_capcity(std::max(initial_capacity, 8)); }

TYQ_Bucket::~TYQ_Bucket() {
  clear();
  LockGuard g(xlock);
}

int32_t TYQ_Bucket::count() {
  LockGuard g(xlock);
  return f_count;
}

void TYQ_Bucket::set_capcity(int32_t n) {
  // The vector's size is the capacity, and f_count says how much of it is used. Asking for 8 on an
  // empty vector gives 10 slots; a later request for 10 changes nothing, and one for 11 gives 13.
  if (static_cast<int64_t>(list.size()) < n) list.resize(static_cast<size_t>(n) + 2, nullptr);
  Fcapcity = static_cast<int32_t>(list.size());
}

TYQ_Bucket* TYQ_Bucket::add(TObject* p, bool check) {
  if (!p) return this;
  LockGuard g(xlock);
  // The scan runs under the lock already held, so no other thread can add p between the check and
  // the append.
  if (check && indexOf(p) >= 0) return this;
  // A full array grows by 8 slots, for example from 10 to 18, and Fcapcity must follow the new
  // size.
  if (f_count >= static_cast<int32_t>(list.size())) {
    list.resize(list.size() + 8, nullptr);
    Fcapcity = static_cast<int32_t>(list.size());
  }
  list[static_cast<size_t>(f_count++)] = p;
  return this;
}

int32_t TYQ_Bucket::indexOf(const TObject* p) {
  LockGuard g(xlock);
  for (int32_t i = 0; i < f_count; ++i) {
    if (list[static_cast<size_t>(i)] == p) return i;
  }
  return -1;
}

// Takes out the first slot holding p and does not free it. A missing p still returns the bucket,
// unlike deleteIdx with a bad index.
TYQ_Bucket* TYQ_Bucket::remove(TObject* p) {
  LockGuard g(xlock);
  const int32_t i = indexOf(p);
  if (i >= 0) deleteIdx(i);
  return this;
}

TYQ_Bucket* TYQ_Bucket::deleteIdx(int32_t idx) {
  LockGuard g(xlock);
  if (idx < 0 || idx >= f_count) return nullptr;
  // Deleting index 1 of A, B, C, D leaves A, D, C. When idx is the last slot, the copy changes
  // nothing and the slot is then nulled.
  const auto last = static_cast<size_t>(f_count - 1);
  list[static_cast<size_t>(idx)] = list[last];
  list[last] = nullptr;
  --f_count;
  return this;
}

TObject* TYQ_Bucket::pop_out_last() {
  LockGuard g(xlock);
  if (f_count == 0) return nullptr;
  const auto last = static_cast<size_t>(--f_count);
  TObject* p = list[last];
  list[last] = nullptr;
  return p;
}

// The cursor belongs to the bucket, not to the caller, so two walks at once disturb each other.
// Hold EnterLock over a whole walk when other threads use the bucket.
TObject* TYQ_Bucket::moveFirst() {
  LockGuard g(xlock);
  cursor_idx = 0;
  return f_count > 0 ? list[0] : nullptr;
}

TObject* TYQ_Bucket::moveNext() {
  LockGuard g(xlock);
  // The cursor starts at 0, so without moveFirst the first call returns slot 1. Clearing the
  // bucket does not reset it either.
  if (cursor_idx + 1 >= f_count) return nullptr;
  return list[static_cast<size_t>(++cursor_idx)];
}

TObject* TYQ_Bucket::Getitems(int32_t idx) {
  LockGuard g(xlock);
  return (idx >= 0 && idx < f_count) ? list[static_cast<size_t>(idx)] : nullptr;
}

void TYQ_Bucket::Setitems(int32_t idx, TObject* p) {
  LockGuard g(xlock);
  // Replaces a used slot only and cannot extend the array. The old object is not freed.
  if (idx >= 0 && idx < f_count) list[static_cast<size_t>(idx)] = p;
}

TYQ_Bucket* TYQ_Bucket::clear() {
  LockGuard g(xlock);
  // Nulls the slots but keeps the vector's size, so the capacity survives. The objects themselves
  // are left alone.
  std::fill(list.begin(), list.end(), nullptr);
  f_count = 0;
  return this;
}

// Deletes what the slots point to, so an object must sit in one slot only; adding with check
// ensures that.
void TYQ_Bucket::FreeValuesAsOBject() {
  LockGuard g(xlock);
  for (int32_t i = 0; i < f_count; ++i) {
    TObject*& p = list[static_cast<size_t>(i)];
    guarded_call("TYQ_Bucket.FreeValuesAsOBject", [&] { delete p; });
    p = nullptr;
  }
  f_count = 0;
}

// ---- TYQ_KV_Bucket ----

TYQ_KV_Bucket::TYQ_KV_Bucket(int32_t initial_capacity) {
  set_capcity(std::max(initial_capacity, 8));
}

TYQ_KV_Bucket::~TYQ_KV_Bucket() {
  // clear reports the remaining pairs to on_item_free, so whatever that callback uses must outlive
  // the bucket.
  clear();
  LockGuard g(xlock);
}

int32_t TYQ_KV_Bucket::count() {
  LockGuard g(xlock);
  return f_count;
}

void TYQ_KV_Bucket::set_capcity(int32_t n) {
  if (static_cast<int64_t>(list.size()) < n) list.resize(static_cast<size_t>(n));
  Fcapcity = static_cast<int32_t>(list.size());
}

TYQ_KV_Bucket* TYQ_KV_Bucket::add(uint32_t key, TObject* p, bool check) {
  if (key == 0 || !p) return this;
  LockGuard g(xlock);
  // Looks for the object, not the key, so one key may occur in several pairs. Lookups by key then
  // find the first of them.
  if (check && indexOf(p) >= 0) return this;
  if (f_count >= static_cast<int32_t>(list.size())) {
    list.resize(list.size() + 8);
    Fcapcity = static_cast<int32_t>(list.size());
  }
  list[static_cast<size_t>(f_count++)] = Pair{key, p};
  return this;
}

int32_t TYQ_KV_Bucket::indexOf(const TObject* p) {
  LockGuard g(xlock);
  for (int32_t i = 0; i < f_count; ++i) {
    if (list[static_cast<size_t>(i)].value == p) return i;
  }
  return -1;
}

int32_t TYQ_KV_Bucket::indexOf(uint32_t key) {
  // Key 0 is what an empty Pair holds and add refuses it, so it counts as not found without a
  // scan.
  if (key == 0) return -1;
  LockGuard g(xlock);
  for (int32_t i = 0; i < f_count; ++i) {
    if (list[static_cast<size_t>(i)].key == key) return i;
  }
  return -1;
}

TYQ_KV_Bucket* TYQ_KV_Bucket::remove(TObject* p) {
  LockGuard g(xlock);
  const int32_t i = indexOf(p);
  if (i >= 0) delete_idx_locked(i);
  return this;
}

TYQ_KV_Bucket* TYQ_KV_Bucket::remove(uint32_t key) {
  LockGuard g(xlock);
  const int32_t i = indexOf(key);
  if (i >= 0) delete_idx_locked(i);
  return this;
}

// The caller must hold the lock and have checked idx against f_count.
void TYQ_KV_Bucket::delete_idx_locked(int32_t idx) {
  // A copy, because on_item_free runs with the lock held and may call back into the bucket, which
  // can resize the array or refill the slot. If the slot holds another value afterwards, nothing
  // more is removed.
  const Pair gone = list[static_cast<size_t>(idx)];
  if (on_item_free) {
    guarded_call("TYQ_KV_Bucket.on_item_free", [&] { on_item_free(gone.key, gone.value); });
  }
  // The callback may have changed the bucket: find the pair again.
  if (idx >= f_count || list[static_cast<size_t>(idx)].value != gone.value) return;
  const auto last = static_cast<size_t>(f_count - 1);
  list[static_cast<size_t>(idx)] = list[last];
  list[last] = Pair{};
  --f_count;
}

TYQ_KV_Bucket* TYQ_KV_Bucket::deleteIdx(int32_t idx) {
  LockGuard g(xlock);
  if (idx < 0 || idx >= f_count) return nullptr;
  delete_idx_locked(idx);
  return this;
}

TObject* TYQ_KV_Bucket::get_value(uint32_t key) {
  LockGuard g(xlock);
  const int32_t i = indexOf(key);
  return i >= 0 ? list[static_cast<size_t>(i)].value : nullptr;
}

// A replaced value is neither freed nor reported to on_item_free. With key 0 the lookup fails and
// add ignores the pair, so nothing changes.
void TYQ_KV_Bucket::set_value(uint32_t key, TObject* p) {
  LockGuard g(xlock);
  const int32_t i = indexOf(key);
  if (i >= 0) {
    list[static_cast<size_t>(i)].value = p;
  } else {
    add(key, p, false);
  }
}

TObject* TYQ_KV_Bucket::Getitems(int32_t idx) {
  LockGuard g(xlock);
  return (idx >= 0 && idx < f_count) ? list[static_cast<size_t>(idx)].value : nullptr;
}

void TYQ_KV_Bucket::Setitems(int32_t idx, TObject* p) {
  LockGuard g(xlock);
  if (idx >= 0 && idx < f_count) list[static_cast<size_t>(idx)].value = p;
}

TYQ_KV_Bucket* TYQ_KV_Bucket::clear() {
  LockGuard g(xlock);
  if (on_item_free) {
    for (int32_t i = 0; i < f_count; ++i) {
      // The pair is copied and f_count read again on each round, because the callback may change
      // the bucket while the loop runs.
      const Pair p = list[static_cast<size_t>(i)];
      guarded_call("TYQ_KV_Bucket.on_item_free", [&] { on_item_free(p.key, p.value); });
    }
  }
  std::fill(list.begin(), list.end(), Pair{});
  f_count = 0;
  return this;
}

void TYQ_KV_Bucket::FreeValuesAsOBject() {
  LockGuard g(xlock);
  for (int32_t i = 0; i < f_count; ++i) {
    Pair& p = list[static_cast<size_t>(i)];
    // The callback must come before the delete, so that it still sees a live object. The pair
    // stays with a null value, so a later clear reports the same key again with null.
    if (on_item_free) {
      guarded_call("TYQ_KV_Bucket.on_item_free", [&] { on_item_free(p.key, p.value); });
    }
    guarded_call("TYQ_KV_Bucket.FreeValuesAsOBject", [&] { delete p.value; });
    p.value = nullptr;
  }
}

// ---- TTaskPool ----

TTaskPool::TTaskPool() = default;

TTaskPool::~TTaskPool() { ClearAll(); }

TObject* TTaskPool::CreateNew() { return OnCreateNew ? OnCreateNew() : nullptr; }

TObject* TTaskPool::Pop_BlankOne() {
  LockGuard g(lock);
  // Reuses the object given back most recently, and creates one only when no blank is left. Null
  // means that CreateNew made nothing.
  TObject* obj = BlankList.pop_out_last();
  if (!obj) obj = CreateNew();
  if (obj) DoingList.add(obj, false);
  return obj;
}

// Gives an object back to the pool, which may delete it at once, so the caller must not use the
// pointer afterwards.
void TTaskPool::Push_To_Recyle(TObject* obj) {
  if (!obj) return;
  LockGuard g(lock);
  DoingList.remove(obj);
  // With 100 blanks waiting, the returned object is deleted instead of kept. Below that, the
  // checked add keeps a blank from being listed twice.
  if (BlankList.count() >= 100) {
    delete obj;
  } else {
    BlankList.add(obj, true);
  }
}

// Only looks at slot 0; the object stays in the doing list. It need not be the oldest: once A of
// A, B, C is given back, C comes first.
TObject* TTaskPool::Pop_Doing() {
  LockGuard g(lock);
  return DoingList.Getitems(0);
}

TObject* TTaskPool::ForEach(const TForEach_func3& func, int64_t tag) {
  if (!func) return nullptr;
  LockGuard g(lock);
  // The count is taken once. If func gives objects back to the pool, the list gets shorter and
  // func receives null for the indexes past its end.
  const int32_t n = DoingList.count();
  for (int32_t i = 0; i < n; ++i) {
    TObject* obj = DoingList.Getitems(i);
    // Starts as true, so a callback that fails before returning does not stop the walk.
    bool go = true;
    guarded_call("TTaskPool.ForEach", [&] { go = func(i, obj, tag); });
    if (!go) return obj;
  }
  return nullptr;
}

int32_t TTaskPool::DoingCount() {
  LockGuard g(lock);
  return DoingList.count();
}

int32_t TTaskPool::BlankCount() {
  LockGuard g(lock);
  return BlankList.count();
}

// Deletes the objects in the doing list too, although they have been handed out. Callers must have
// finished with them before this runs or the pool is destroyed.
void TTaskPool::ClearAll() {
  LockGuard g(lock);
  for (TYQ_Bucket* b : {&DoingList, &BlankList}) {
    // Each object leaves its bucket before it is deleted, so the list does not point to it while
    // its destructor runs.
    while (TObject* obj = b->pop_out_last()) {
      guarded_call("TTaskPool.ClearAll", [&] { delete obj; });
    }
  }
}

// ---- TIndex_List ----

namespace {
// The tree hands its comparers the Data pointers, and here the pointer's bits are the key itself;
// it must not be dereferenced. Key -1 becomes the largest unsigned value and so sorts after all
// non-negative keys.
uint64_t address_key(const void* data) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(data)); }
// Compares instead of subtracting, since a 64-bit difference does not fit the 32-bit result.
int32_t cmp_u64(uint64_t a, uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }
int32_t compare_index_nodes(const void* a, const void* b) { return cmp_u64(address_key(a), address_key(b)); }
// The two arguments differ in kind: key points to a 64-bit number, while data is the number.
int32_t compare_index_key(const void* key, const void* data) {
  return cmp_u64(*static_cast<const uint64_t*>(key), address_key(data));
}
void* data_of(int64_t key) { return reinterpret_cast<void*>(static_cast<uintptr_t>(key)); }
static_assert(sizeof(void*) == 8, "index keys are held in the data pointer");
}  // namespace

TIndex_List::TIndex_List() : list(&compare_index_nodes) {}

TIndex_List::~TIndex_List() {
  clear();
  LockGuard g(lock);
}

// The caller must hold the lock, and the node returned is usable only until the tree next changes.
TIndexList_Node* TIndex_List::find_locked(int64_t key) const {
  const auto k = static_cast<uint64_t>(key);
  return static_cast<TIndexList_Node*>(list.FindKey(&k, &compare_index_key));
}

void TIndex_List::Add(int64_t key, TObject* obj) {
  LockGuard g(lock);
  if (TIndexList_Node* n = find_locked(key)) {
    // Replacing the object calls neither event and leaves mods_ alone, because the tree keeps its
    // shape and a running walk can go on from its node.
    n->Obj = obj;
    return;
  }
  // The callback gets obj by reference, so a pointer it puts there is the one stored below. It
  // runs with the lock held.
  if (on_New_Node) guarded_call("TIndex_List.on_New_Node", [&] { on_New_Node(obj); });
  if (find_locked(key)) return;  // the callback added it
  auto* n = new TIndexList_Node();
  n->Key = key;
  n->Obj = obj;
  // Data must be set before list.Add, because the tree orders nodes by it.
  n->Data = data_of(key);
  list.Add(n);
  ++FCount;
  ++mods_;
}

TObject* TIndex_List::Find(int64_t key) {
  LockGuard g(lock);
  TIndexList_Node* n = find_locked(key);
  return n ? n->Obj : nullptr;
}

void TIndex_List::Delete(int64_t key) {
  TObject* obj = nullptr;
  {
    LockGuard g(lock);
    TIndexList_Node* n = find_locked(key);
    if (!n) return;
    // Copied out because the node goes before the callback runs. A null object is not reported
    // here, whereas clear reports nulls too.
    obj = n->Obj;
    list.Delete(n);
    --FCount;
    ++mods_;
  }
  if (on_Delete_Node && obj) guarded_call("TIndex_List.on_Delete_Node", [&] { on_Delete_Node(obj); });
}

void TIndex_List::Delete(TObject* obj) {
  int64_t key = 0;
  bool found = false;
  // The tree is ordered by key, so finding an object takes a full walk in the worst case. The
  // removal waits until the walk has ended, and other keys holding the same object stay.
  ForEach(
      [&](int32_t, int64_t k, TObject* item, int64_t, bool& next) -> void* {
        if (item == obj) {
          key = k;
          found = true;
          next = false;
        }
        return nullptr;
      },
      0);
  if (found && key != 0) Delete(key);
}

// Returns what the last completed callback returned, not a collected result. The index passed to
// func is 0 throughout.
void* TIndex_List::ForEach(const TForEach_func_ex2& func, int64_t tag) {
  if (!func) return nullptr;
  LockGuard g(lock);
  void* result = nullptr;
  auto* n = static_cast<TIndexList_Node*>(list.FindLowest());
  while (n) {
    const int64_t key = n->Key;
    // The key and the change counter are saved first, because the callback may delete n and only
    // these tell whether and where to go on.
    const uint64_t before = mods_;
    bool next = true;
    guarded_call("TIndex_List.ForEach", [&] { result = func(0, key, n->Obj, tag, next); });
    if (!next) break;
    if (mods_ == before) {
      n = static_cast<TIndexList_Node*>(TAVLTree::FindSuccessor(n));
      continue;
    }
    // The callback changed the list (n may be gone): go on after the visited key.
    TAVLTreeNode* after = nullptr;
    const auto k = static_cast<uint64_t>(key);
    // Finds the smallest key above k by noting a node at each left turn. With 30 at the root and
    // 10 to its left, k = 20 notes 30, goes left to 10, then right to nothing, and continues at
    // 30.
    for (TAVLTreeNode* p = list.Root; p;) {
      if (k < address_key(p->Data)) {
        after = p;
        p = p->Left;
      } else {
        p = p->Right;
      }
    }
    n = static_cast<TIndexList_Node*>(after);
  }
  return result;
}

int32_t TIndex_List::Count() {
  LockGuard g(lock);
  return FCount;
}

void TIndex_List::clear() {
  LockGuard g(lock);
  if (on_Delete_Node) {
    // Objects are collected first, so a callback that changes the tree cannot break the walk. The
    // lock stays held during the callbacks, unlike in Delete, and entries they add are dropped
    // unreported by list.Clear.
    std::vector<TObject*> objs;
    for (TAVLTreeNode* p = list.FindLowest(); p; p = TAVLTree::FindSuccessor(p)) {
      objs.push_back(static_cast<TIndexList_Node*>(p)->Obj);
    }
    for (TObject* o : objs) guarded_call("TIndex_List.on_Delete_Node", [&] { on_Delete_Node(o); });
  }
  list.Clear();
  FCount = 0;
  ++mods_;
}

// ---- TTabled_Index_List ----

TTabled_Index_List::~TTabled_Index_List() {
  Lists.ForEach(
      [this](int32_t, const ByteString&, Variant& item, int64_t) {
        // A name dropped by Delete_Index holds the integer 0 instead of a dictionary, so the cast
        // gives null and the entry is skipped.
        auto idx = std::dynamic_pointer_cast<TDictionary>(item.object());
        if (!idx) return;
        if (OwnerObject()) idx->FreeValuesAsOBject();
        guarded_call("TTabled_Index_List.Destroy", [&] { idx->clear(); });
      },
      0);
  Lists.clear();
}

std::shared_ptr<TDictionary> TTabled_Index_List::index_of(const ByteString& name) {
  // Look-up and creation as one step, so two first uses make one index.
  std::lock_guard<std::mutex> g(create_lock_);
  auto idx = std::dynamic_pointer_cast<TDictionary>(Lists.GetValueObject(name));
  // True for an unknown name and for one that Delete_Index has set to 0, so both get a fresh
  // index.
  if (!idx) {
    idx = std::make_shared<TDictionary>();
    idx->SetNamedString(name);
    Lists.SetValue(name, std::shared_ptr<TObject>(idx));
  }
  return idx;
}

void TTabled_Index_List::Add(const ByteString& index_name, const ByteString& index_value,
                             std::shared_ptr<TObject> obj) {
  // The create lock is already released here. The returned shared_ptr keeps the index alive for
  // the call, even if Delete_Index drops it meanwhile.
  index_of(index_name)->SetValue(index_value, std::move(obj));
}

std::shared_ptr<TObject> TTabled_Index_List::Find_By_Key(const ByteString& index_name,
                                                         const ByteString& index_value) {
  return index_of(index_name)->GetValueObject(index_value);
}

void TTabled_Index_List::Delete(TObject* /*obj*/, const ByteString& index_name,
                                const ByteString& index_value) {
  index_of(index_name)->SetValue(index_value, int64_t{0});
}

void TTabled_Index_List::Delete_Index(const ByteString& index_name) {
  // index_of takes create_lock_ and lets it go. That mutex is not recursive, so the guard below
  // must not be moved above this call.
  std::shared_ptr<TDictionary> idx = index_of(index_name);
  if (OwnerObject()) idx->FreeValuesAsOBject();
  idx->clear();
  std::lock_guard<std::mutex> g(create_lock_);
  Lists.SetValue(index_name, int64_t{0});
}

void TTabled_Index_List::walk_index(const ByteString& name, TDictionary& idx,
                                    const TForEach_func5& func, int64_t tag) {
  idx.ForEach_Ex(
      [&](int32_t index, const ByteString& key, Variant& item, intptr_t, bool& next) {
        if (index != 0) {  // the integer tree of an index holds nothing of ours
          next = false;
          return;
        }
        func(name, key, item.object(), tag, next);
      },
      0);
}

void TTabled_Index_List::ForEach(const ByteString& index_name, const TForEach_func5& func,
                                 int64_t tag) {
  if (!func) return;
  if (!index_name.empty()) {
    // The temporary shared_ptr lives until the walk returns, which keeps the index alive
    // throughout.
    walk_index(index_name, *index_of(index_name), func, tag);
    return;
  }
  // Every index in name order; collected first so the walks run without Lists' lock.
  std::vector<std::pair<ByteString, std::shared_ptr<TDictionary>>> all;
  Lists.ForEach(
      [&](int32_t, const ByteString& key, Variant& item, int64_t) {
        if (auto idx = std::dynamic_pointer_cast<TDictionary>(item.object())) {
          all.emplace_back(key, std::move(idx));
        }
      },
      0);
  // Callbacks get the name index_of stored in the dictionary, not the key read from Lists. A false
  // DoNext ends one index, and the loop goes on with the next.
  for (auto& [name, idx] : all) walk_index(idx->NamedString(), *idx, func, tag);
}

// ---- TStore_Indexed_Str ----

namespace {
// Accepts a node's Data as well as the node itself, since the node's constructor points Data at
// the node.
const TMyAVL_TreeNode* str_node(const void* d) { return static_cast<const TMyAVL_TreeNode*>(d); }
int32_t compare_str_entries(const void* a, const void* b) {
  return compare_folded_keys(str_node(a)->folded, str_node(b)->folded);
}
int32_t compare_str_entry_key(const void* key, const void* data) {
  return compare_folded_keys(*static_cast<const std::u16string*>(key), str_node(data)->folded);
}
// Ids compare through their signed 32-bit difference.
int32_t id_diff(uint32_t a, uint32_t b) {
  // The unsigned subtraction wraps: 100000 - 100001 gives 0xFFFFFFFF, which reads as -1. The order
  // is consistent as long as the stored ids lie less than 2^31 apart.
  const auto d = static_cast<int32_t>(a - b);
  return d < 0 ? -1 : (d > 0 ? 1 : 0);
}
int32_t compare_id_entries(const void* a, const void* b) {
  return id_diff(str_node(a)->int_id, str_node(b)->int_id);
}
int32_t compare_id_key(const void* key, const void* data) {
  return id_diff(*static_cast<const uint32_t*>(key), str_node(data)->int_id);
}
// Emptying folded takes away the sort key of the text tree, so no lookup may come between this
// loop and Clear.
void free_entries(TAVLTree& t) {
  for (TAVLTreeNode* p = t.FindLowest(); p; p = TAVLTree::FindSuccessor(p)) {
    auto* n = static_cast<TMyAVL_TreeNode*>(p);
    n->Str_id = ByteString();
    n->folded = std::u16string();
  }
  t.Clear();
}
}  // namespace

TStore_Indexed_Str::TStore_Indexed_Str()
    : keyint_Tree(&compare_id_entries), keystr_Tree(&compare_str_entries) {}

TStore_Indexed_Str::~TStore_Indexed_Str() {
  LockGuard g(lock);
  free_entries(keyint_Tree);
  free_entries(keystr_Tree);
}

uint32_t TStore_Indexed_Str::Str_To_Int(const ByteString& text, bool create) {
  if (text.empty()) return 0;
  std::u16string folded;
  // Folding needs no shared state, so it is done before the lock is taken.
  fold_text_key(text, folded);
  LockGuard g(lock);
  // Search and insertion share one lock, so two threads bringing the same new text get one id.
  if (TAVLTreeNode* p = keystr_Tree.FindKey(&folded, &compare_str_entry_key)) {
    return str_node(p)->int_id;
  }
  if (!create) return 0;
  // The first text gets 100000, the next 100001. If Abc came first, ABC finds the same id and
  // Int_To_Str still returns Abc.
  const uint32_t id = flast_int_id++;
  for (TAVLTree* t : {&keystr_Tree, &keyint_Tree}) {
    // A node can hang in one tree only, so each tree gets its own with a full copy of the entry.
    auto* n = new TMyAVL_TreeNode();
    n->Str_id = text;
    n->int_id = id;
    n->folded = folded;
    t->Add(n);
  }
  return id;
}

ByteString TStore_Indexed_Str::Int_To_Str(uint32_t id) {
  if (id == 0) return ByteString();
  LockGuard g(lock);
  TAVLTreeNode* p = keyint_Tree.FindKey(&id, &compare_id_key);
  return p ? str_node(p)->Str_id : ByteString();
}

// ---- TEX_ObjectList ----

int32_t TEX_ObjectList::ForEach(const TForEach_func1& func, int64_t tag) {
  // Fixes the range of the walk, so objects that func appends are not visited.
  const int32_t n = Count();
  if (!func) return n;
  for (int32_t i = 0; i < n; ++i) {
    if (i >= Count()) continue;  // the list shrank meanwhile
    TObject* obj = (*this)[i];
    guarded_call("TEX_ObjectList.ForEach", [&] { func(i, obj, tag); });
  }
  return n;
}

TObject* TEX_ObjectList::ExtractFirst() { return Count() == 0 ? nullptr : Extract(0); }

void TEX_ObjectList::DeleteAll_free() {
  // The flag makes Clear free the objects, and it stays set: the list also owns whatever is added
  // later.
  SetOwnsObjects(true);
  Clear();
}

}  // namespace qelt

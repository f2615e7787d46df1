// Small containers beside the keyed store: unordered buckets of objects and of keyed
// objects, the task pool that recycles worker objects, the integer index list, the table
// of named indexes, the two-way table between texts and ids, and an object list with
// callback walks. Each container with a lock takes it in every operation unless noted.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/bytes/byte_string.h"
#include "foundation/containers/ext_list_dict.h"
#include "foundation/containers/ext_list_locked.h"
#include "foundation/containers/tobject.h"
#include "foundation/containers/yq_avl_tree.h"
#include "foundation/threads/rlock.h"

namespace qelt {

// A locked, unordered, growable array of objects with a cursor. Never frees its items
// except through FreeValuesAsOBject.
class TYQ_Bucket {
 public:
  // The capacity is at least 8.
  explicit TYQ_Bucket(int32_t initial_capacity = 8);
  virtual ~TYQ_Bucket();
  TYQ_Bucket(const TYQ_Bucket&) = delete;
  TYQ_Bucket& operator=(const TYQ_Bucket&) = delete;

  int32_t count();
  int32_t capcity() const noexcept { return Fcapcity; }
  // Grows the array to n + 2 slots when it has fewer than n; never shrinks. No lock:
  // set before the bucket is shared.
  void set_capcity(int32_t n);

  // Null is ignored; with check set an object already present is not added again.
  TYQ_Bucket* add(TObject* p, bool check = false);
  int32_t indexOf(const TObject* p);
  TYQ_Bucket* remove(TObject* p);
  // The last item moves into the freed slot; null when idx is out of range.
  TYQ_Bucket* deleteIdx(int32_t idx);
  TObject* pop_out_last();
  TObject* moveFirst();
  // The item after the cursor; the cursor moves only when one is returned.
  TObject* moveNext();
  TObject* Getitems(int32_t idx);
  void Setitems(int32_t idx, TObject* p);
  TYQ_Bucket* clear();
  void FreeValuesAsOBject();
  void EnterLock() { xlock.lock(); }
  void LeaveLock() { xlock.unlock(); }

 protected:
  int32_t f_count = 0;
  std::vector<TObject*> list;
  RecursiveLock xlock;
  int32_t Fcapcity = 0;
  int32_t cursor_idx = 0;
};

// A locked, unordered array of (32-bit key, object) pairs. Key 0 and null objects are
// never stored.
class TYQ_KV_Bucket {
 public:
  using ItemFree = std::function<void(uint32_t key, TObject* value)>;

  explicit TYQ_KV_Bucket(int32_t initial_capacity = 8);
  virtual ~TYQ_KV_Bucket();
  TYQ_KV_Bucket(const TYQ_KV_Bucket&) = delete;
  TYQ_KV_Bucket& operator=(const TYQ_KV_Bucket&) = delete;

  int32_t count();
  int32_t capcity() const noexcept { return Fcapcity; }
  // Grows the array to exactly n slots when shorter; no lock.
  void set_capcity(int32_t n);

  // With check set an object already present is refused (keys are not compared).
  TYQ_KV_Bucket* add(uint32_t key, TObject* p, bool check = false);
  int32_t indexOf(const TObject* p);
  int32_t indexOf(uint32_t key);
  TYQ_KV_Bucket* remove(TObject* p);
  TYQ_KV_Bucket* remove(uint32_t key);
  // Calls on_item_free, then moves the last pair into the slot; null when out of range.
  TYQ_KV_Bucket* deleteIdx(int32_t idx);
  TObject* get_value(uint32_t key);
  // Replaces the first pair's value, or adds the pair.
  void set_value(uint32_t key, TObject* p);
  TObject* Getitems(int32_t idx);
  void Setitems(int32_t idx, TObject* p);
  TYQ_KV_Bucket* clear();
  // on_item_free, then frees each value and nulls it; the pairs (and count) stay.
  void FreeValuesAsOBject();
  void EnterLock() { xlock.lock(); }
  void LeaveLock() { xlock.unlock(); }

  ItemFree on_item_free;

 protected:
  struct Pair {
    uint32_t key = 0;
    TObject* value = nullptr;
  };
  void delete_idx_locked(int32_t idx);

  int32_t f_count = 0;
  std::vector<Pair> list;
  RecursiveLock xlock;
  int32_t Fcapcity = 0;
};

// Hands out worker objects and takes them back for reuse (at most 100 kept blank).
// Lock order: the pool's lock, then a bucket's.
class TTaskPool {
 public:
  using TForEach_func3 = std::function<bool(int32_t index, TObject* obj, int64_t tag)>;

  TTaskPool();
  virtual ~TTaskPool();
  TTaskPool(const TTaskPool&) = delete;
  TTaskPool& operator=(const TTaskPool&) = delete;

  // OnCreateNew when set, else null.
  virtual TObject* CreateNew();
  TObject* Pop_BlankOne();
  void Push_To_Recyle(TObject* obj);
  TObject* Pop_Doing();
  // The first object for which func returns false, else null; errors are dropped.
  TObject* ForEach(const TForEach_func3& func, int64_t tag);
  int32_t DoingCount();
  int32_t BlankCount();
  // Frees every object of both lists.
  void ClearAll();

  std::function<TObject*()> OnCreateNew;

 private:
  TYQ_Bucket DoingList{16};
  TYQ_Bucket BlankList{16};
  RecursiveLock lock;
};

class TIndexList_Node : public TAVLTreeNode {
 public:
  int64_t Key = 0;
  TObject* Obj = nullptr;
};

// A locked map from 64-bit keys (ascending as unsigned numbers) to objects it does not own.
class TIndex_List {
 public:
  using NodeEvent = std::function<void(TObject*& obj)>;
  using TForEach_func_ex2 = std::function<void*(int32_t index, int64_t key, TObject* item,
                                                int64_t tag, bool& DoNext)>;

  TIndex_List();
  virtual ~TIndex_List();
  TIndex_List(const TIndex_List&) = delete;
  TIndex_List& operator=(const TIndex_List&) = delete;

  // An existing key gets the new object; a new key calls on_New_Node first.
  void Add(int64_t key, TObject* obj);
  TObject* Find(int64_t key);
  // on_Delete_Node runs after the lock is released.
  void Delete(int64_t key);
  // Deletes the first key (in key order) holding obj; nothing for none or key 0.
  void Delete(TObject* obj);
  // A callback may add and delete entries; the walk goes on after the visited key.
  void* ForEach(const TForEach_func_ex2& func, int64_t tag);
  int32_t Count();
  void clear();

  NodeEvent on_New_Node;
  NodeEvent on_Delete_Node;

 private:
  TIndexList_Node* find_locked(int64_t key) const;

  TAVLTree list;
  RecursiveLock lock;
  int32_t FCount = 0;
  uint64_t mods_ = 0;
};

// Named indexes: for each index name, a keyed store from texts to objects. An index is
// made on first use, reads included, under the table's own lock.
class TTabled_Index_List {
 public:
  using TForEach_func5 = std::function<void(const ByteString& index_name, const ByteString& key,
                                            const std::shared_ptr<TObject>& obj, int64_t tag,
                                            bool& DoNext)>;

  TTabled_Index_List() = default;
  virtual ~TTabled_Index_List();
  TTabled_Index_List(const TTabled_Index_List&) = delete;
  TTabled_Index_List& operator=(const TTabled_Index_List&) = delete;

  // While set, deleting an entry or an index drops the table's reference to its objects
  // before the entry goes (objects are shared references).
  bool OwnerObject() const noexcept { return FOwnerObject.load(); }
  void SetOwnerObject(bool v) noexcept { FOwnerObject.store(v); }

  void Add(const ByteString& index_name, const ByteString& index_value,
           std::shared_ptr<TObject> obj);
  std::shared_ptr<TObject> Find_By_Key(const ByteString& index_name, const ByteString& index_value);
  // The entry is set to the integer 0, so it reads as null; obj is not used.
  void Delete(TObject* obj, const ByteString& index_name, const ByteString& index_value);
  // Empties and drops the index; the next use makes a new empty one.
  void Delete_Index(const ByteString& index_name);
  // An empty name walks every index in name order; DoNext false ends the current index.
  void ForEach(const ByteString& index_name, const TForEach_func5& func, int64_t tag);

 private:
  std::shared_ptr<TDictionary> index_of(const ByteString& name);
  void walk_index(const ByteString& name, TDictionary& idx, const TForEach_func5& func, int64_t tag);

  TDictionary Lists;
  std::mutex create_lock_;
  std::atomic<bool> FOwnerObject{false};
};

class TMyAVL_TreeNode : public TAVLTreeNode {
 public:
  TMyAVL_TreeNode() { Data = this; }
  ByteString Str_id;
  uint32_t int_id = 0;
  std::u16string folded;
};

// A two-way table between texts (ASCII letter case ignored) and 32-bit ids from 100000.
// Ids are never reused and entries stay until the table is freed.
class TStore_Indexed_Str {
 public:
  TStore_Indexed_Str();
  virtual ~TStore_Indexed_Str();
  TStore_Indexed_Str(const TStore_Indexed_Str&) = delete;
  TStore_Indexed_Str& operator=(const TStore_Indexed_Str&) = delete;

  // 0 for the empty text, and for a new text without create.
  uint32_t Str_To_Int(const ByteString& text, bool create);
  // The text as first stored; empty for 0 and unknown ids.
  ByteString Int_To_Str(uint32_t id);

 private:
  TAVLTree keyint_Tree;
  TAVLTree keystr_Tree;
  RecursiveLock lock;
  uint32_t flast_int_id = 100000;
};

class TStr_int_Tab {
 public:
  TStr_int_Tab() : list(std::make_unique<TStore_Indexed_Str>()) {}
  uint32_t StrToInt(const ByteString& str, bool CreateNew) { return list->Str_To_Int(str, CreateNew); }
  ByteString IntToStr(uint32_t i) { return list->Int_To_Str(i); }
  void Link_X_Int(uint32_t /*i*/, const ByteString& /*str*/) {}

  std::unique_ptr<TStore_Indexed_Str> list;
  bool Int_Auto_Gen = false;
};

// An object list (owning while OwnsObjects is set) with callback walks; no lock.
class TEX_ObjectList : public TObjectList {
 public:
  using TForEach_func1 = std::function<void(int32_t index, TObject* obj, int64_t tag)>;

  using TObjectList::TObjectList;
  // Calls func for every index below the count taken at the start (an index no longer
  // present is skipped); errors are dropped. Returns that count.
  int32_t ForEach(const TForEach_func1& func, int64_t tag);
  // The first object, taken out without being freed; null when empty.
  TObject* ExtractFirst();
  // Frees every object in the list, whatever the owns flag was.
  void DeleteAll_free();
};

}  // namespace qelt

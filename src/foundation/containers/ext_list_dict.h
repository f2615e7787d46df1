// The keyed store: one object with two ordered maps, one keyed by 64-bit integers and one
// by byte strings, each a balanced tree under a re-entrant lock of its own. Every entry
// holds one variant value and an optional expiry (ms since 2010-01-01 local time).
//
// Order: integer keys descending as unsigned 64-bit numbers (negative keys first);
// byte-string keys ascending by their UTF-16 text with a-z folded to A-Z, so keys that
// differ only in ASCII letter case are one key. Key 0 and the empty key hold nothing.
//
// Walks call back while holding the walked tree's lock. A callback may use the same store
// from its own thread, adding and removing entries included: a removed entry stays valid
// (its value emptied) until the walk ends, and the walk goes on with the next key after
// the one it just visited.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/bytes/byte_string.h"
#include "foundation/containers/ext_list_variant.h"
#include "foundation/containers/stream.h"
#include "foundation/containers/tobject.h"
#include "foundation/containers/yq_avl_tree.h"
#include "foundation/threads/rlock.h"

namespace qelt {

// The form in which byte-string keys are ordered and compared: the key decoded through its
// own tag up to its first zero byte, a-z folded to A-Z.
void fold_text_key(const ByteString& key, std::u16string& out);
// The order of two folded keys: -1, 0 or 1.
inline int32_t compare_folded_keys(std::u16string_view a, std::u16string_view b) noexcept {
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

class TDictionary_TreeNode : public TAVLTreeNode {
 public:
  TDictionary_TreeNode() { Data = this; }

  int64_t Key_int = 0;
  ByteString key;
  Variant value;
  // Expiry as ms since 2010-01-01 local time; 0 never expires.
  int64_t Timeout_PTS_MSec = 0;
  // 1 integer key, 2 byte-string key.
  int32_t Node_type = 0;
  // The byte-string key as the order compares it: decoded to UTF-16 up to its first zero
  // byte, a-z folded to A-Z.
  std::u16string folded;

  void set_key(const ByteString& k);
  std::unique_ptr<TDictionary_TreeNode> Clone() const;
  // One record of the save format when the entry has an expiry still ahead of now;
  // nothing otherwise. Returns the bytes written.
  int32_t SaveToStream(TStream* stream) const;
  // Reads one record; returns the bytes read, or -1 (entry unchanged) when the record is
  // short or malformed. Lengths are checked against the stream's remaining bytes first.
  int32_t LoadFromStream(TStream* stream);
};

class TDictionary : public TObject {
 public:
  using TForEach_func =
      std::function<void(int32_t index, const ByteString& key, Variant& item, int64_t tag)>;
  using TForEach_func_ex = std::function<void(int32_t index, const ByteString& key,
                                              Variant& item, intptr_t tag, bool& DoNext)>;

  TDictionary();
  ~TDictionary() override;
  TDictionary(const TDictionary&) = delete;
  TDictionary& operator=(const TDictionary&) = delete;

  ByteString NamedString() const { return fNamedString; }
  void SetNamedString(const ByteString& s) { fNamedString = s; }
  void* UserData = nullptr;

  // ---- Setters (no time-out) ----
  void SetValue(int64_t key, const ByteString& value);
  void SetValue(int64_t key, std::shared_ptr<TObject> obj);
  void SetValue(int64_t key, int64_t value);
  void SetValue(const ByteString& key, int64_t value);
  void SetValue(const ByteString& key, const ByteString& value);
  void SetValue(const ByteString& key, std::shared_ptr<TObject> obj);
  // Inserts or updates. A time-out above 0 sets the expiry to now + max(1000, t) + 200;
  // 0 or less keeps an existing entry's expiry (a new one never expires).
  void SetValueVar(int64_t key, const Variant& value, int32_t timeout_msec = 0);
  void SetValueVar(const ByteString& key, const Variant& value, int32_t timeout_msec = 0);
  void _Set_Values(const ByteString& key, const ByteString& value) { SetValue(key, value); }

  // ---- Getters ----
  // Empty when missing; an expired entry reads as empty and is removed.
  Variant GetVarValue(int64_t key);
  Variant GetVarValue(const ByteString& key);
  ByteString GetValue(const ByteString& key);
  // The text of a byte-string value; empty for every other kind.
  ByteString GetValue(int64_t key);
  // The default when missing or when the value is no number (an object is no number);
  // expiry is not checked.
  int64_t GetValue_int(const ByteString& key, int64_t def);
  // 0 when missing, empty, null or no number; expired entries read as missing.
  int64_t GetValue_int(int64_t key);
  // The object of an object value; null for any other kind. The byte-string form does not
  // check expiry; the integer form does.
  std::shared_ptr<TObject> GetValueObject(const ByteString& key);
  std::shared_ptr<TObject> GetValueObject(int64_t key);
  bool KeyExists(int64_t key);
  bool KeyExists(const ByteString& key);
  ByteString _Get_Values(const ByteString& key) { return GetValue(key); }

  // ---- Walks, removal, copying, persistence ----
  // Byte-string entries first (index 0, key as stored), then integer entries (index 0,
  // key as signed decimal text). Errors raised by the function are dropped.
  void ForEach(const TForEach_func& func, int64_t tag);
  // As ForEach, index 0 for byte-string and 1 for integer entries; a callback that
  // leaves DoNext false ends the whole walk.
  void ForEach_Ex(const TForEach_func_ex& func, intptr_t tag);
  // Drops the store's reference of every object value (the value becomes null).
  void FreeValuesAsOBject();
  void RemoveKey(int64_t key);
  // A key holding '*' removes every entry whose key equals it byte for byte ignoring
  // ASCII letter case (no pattern matching).
  void RemoveKey(const ByteString& key);
  // Removes at most count expired byte-string entries, in key order.
  void RemoveExpire(int32_t count);
  void pack() { RemoveExpire(10); }
  void clear();
  // Replaces this store's entries with copies of other's. Never holds both stores' locks.
  void CopyFrom(TDictionary& other);
  std::unique_ptr<TDictionary> Clone();
  // Writes the save format; returns the bytes written. Each section's count is the
  // number of records that follow it.
  int32_t SaveToStream(TStream* stream);
  // Reads nothing; returns 0.
  int32_t LoadFromStream(TStream* stream);

  RecursiveLock Lock_int;
  RecursiveLock lock_Str;

 private:
  struct Side {
    explicit Side(TListSortCompare cmp) : tree(cmp) {}
    TAVLTree tree;
    int32_t walking = 0;
    uint64_t mods = 0;
    std::vector<TDictionary_TreeNode*> graveyard;
  };

  TDictionary_TreeNode* find_int(int64_t key) const;
  TDictionary_TreeNode* find_str(const std::u16string& folded) const;
  void remove_node(Side& side, TDictionary_TreeNode* n);
  void remove_all(Side& side);
  void end_walk(Side& side);
  template <class Visit>
  void walk(Side& side, Visit&& visit);
  void copy_side(Side& mine, RecursiveLock& my_lock, Side& theirs, RecursiveLock& their_lock);

  ByteString fNamedString;
  Side Key_Tree_Int;
  Side key_tree_Str;
};

}  // namespace qelt

// The locked list of byte strings: each item a text with an object reference beside it,
// read as a "name=value" pair on demand. Used as a small registry keyed by text, as a line
// list, and as the result of splitting a text. Every operation takes the list's
// re-entrant lock, so a caller may hold lockEnter/lockExit across a group of operations.
//
// A sorted list keeps its items in the default order (the texts decoded through their
// tags, case-folded, compared by the C library's collation of the user's locale; texts
// equal under it but still different break the tie by code point): every operation that
// adds or changes a text puts it at its sorted place, and an add skips a text equal to
// one already held (it only takes the new object). Sorting and loading reorder and keep
// every text, so texts that differ only in letter case may stand side by side.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/bytes/byte_string.h"
#include "foundation/containers/ext_mem_buffers.h"
#include "foundation/containers/stream.h"
#include "foundation/containers/tobject.h"
#include "foundation/threads/rlock.h"

namespace qelt {

struct TAnsiStringItem {
  ByteString Str;
  // 1-based position of the first separator; 0 none; -1 not yet computed.
  int32_t SeparatorIndex = -1;
  // The caller's object; the list frees it only in Clear(true).
  TObject* Obj = nullptr;

  // The folded text the default order compares, computed on first use.
  const std::u32string& sort_key() const;
  void set_str(ByteString s) {
    Str = std::move(s);
    SeparatorIndex = -1;
    key_ok_ = false;
  }

 private:
  mutable std::u32string key_;
  mutable bool key_ok_ = false;
};

using TFunc_Sort_comp = std::function<int32_t(const TAnsiStringItem* a, const TAnsiStringItem* b)>;

// The default order of two texts (see above); 0 only for texts equal after folding.
int32_t ansi_text_compare(const TAnsiStringItem& a, const TAnsiStringItem& b);

class TAnsiStringList {
 public:
  struct TTagData {
    int64_t P1 = 0, P2 = 0;
    ByteString P3, P4;
    void* P5 = nullptr;
    void* p6 = nullptr;
  };
  using FreeObjectEvent = std::function<void(const ByteString& str, TObject* obj)>;

  TAnsiStringList();
  virtual ~TAnsiStringList();
  TAnsiStringList(const TAnsiStringList&) = delete;
  TAnsiStringList& operator=(const TAnsiStringList&) = delete;

  void lockEnter() { xlock.lock(); }
  void lockExit() { xlock.unlock(); }

  // on_free_object for every item when set, else (FreeObject) frees the objects.
  void Clear(bool FreeObject = false);
  void Add(const ByteString& str, TObject* obj = nullptr) { AddObject(str, obj); }
  void AddObject(const ByteString& str, TObject* obj);
  void AddKV(const ByteString& key, const ByteString& value);
  void AddKV(const void* key, int32_t key_len, const void* value, int32_t val_len);
  // idx < 0 or >= count appends. A sorted list ignores idx and inserts at the sorted place.
  TAnsiStringList* InsertAt(int32_t idx, const ByteString& str, TObject* obj);
  void AddText(const ByteString& str);
  // The new count; an idx out of range changes nothing.
  int32_t Delete(int32_t idx);
  int32_t DeleteRange(int32_t idx1, int32_t idx2);
  int32_t IndexOf(const ByteString& str);
  int32_t IndexOfName(std::string_view str);
  int32_t IndexOfObject(const TObject* ptr);
  int32_t Remove(const ByteString& str);
  int32_t RemoveKey(std::string_view str);
  ByteString popup();
  ByteString popup(TObject*& obj);
  ByteString lastItem();
  TObject* lastObject();

  ByteString GetItems(int32_t idx);
  void SetItems(int32_t idx, const ByteString& Value);
  ByteString GetName(int32_t Index);
  ByteString GetValueFromIndex(int32_t Index);
  void SetValueFromIndex(int32_t Index, const ByteString& Value);
  ByteString GetValues(std::string_view name);
  void SetValues(const ByteString& name, const ByteString& Value);
  TObject* GetObjects(int32_t idx);
  void SetObjects(int32_t idx, TObject* Value);
  TObject* GetObjectsOfName(std::string_view key);
  void SetObjectsOfName(std::string_view key, TObject* Value);

  // Copies sour's texts, cached separator positions and (shared) objects, line break and
  // separator. Never holds both lists' locks at once.
  TAnsiStringList* Assign(TAnsiStringList* sour);
  virtual ByteString asJsonArray(int32_t maxcount);
  // Count, then each text as a 32-bit length and its bytes (little-endian).
  int32_t SaveToStream(TStream* P);
  // Replaces the content; -1 (list unchanged) for a short stream or a negative or
  // oversize count or length.
  int32_t LoadFromStream(TStream* P);
  // The length of Text, or -1 when the file could not be written.
  int32_t SaveTextToFile(const ByteString& fname);
  // The new count, or -1 when the file could not be read (a missing file included).
  int32_t LoadFromFile(const ByteString& fname);
  int32_t CopyTo(PYQ_Stack_Buf buf);

  static std::unique_ptr<TAnsiStringList> TextToList(const ByteString& str);
  // The whole file; empty with ok false when it is missing or unreadable.
  static ByteString FileToStr(const ByteString& fname, bool* ok = nullptr);
  // Replaces the file through a renamed temporary: the bytes written, 0 for an empty
  // name, -1 on failure (the old file stays).
  static int32_t StrToFile(const ByteString& Data, const ByteString& FName);
  static std::unique_ptr<TAnsiStringList> Split(const ByteString& str, char Separator);

  int32_t count();
  ByteString Text();
  void SetText(const ByteString& v);
  bool sorted();
  void SetSorted(bool v);
  void doSort(const TFunc_Sort_comp& func = nullptr);
  char NameValueSeparator();
  void SetNameValueSeparator(char c);
  ByteString LineBreak();
  void SetLineBreak(const ByteString& lb);
  int32_t Capacity();
  void SetCapacity(int32_t n);
  bool BucketMode() const noexcept { return f_bucket_mode; }
  void SetBucketMode(bool v) noexcept { f_bucket_mode = v; }

  TTagData TagData;
  FreeObjectEvent on_free_object;

 protected:
  // Items and helpers; callers hold xlock.
  int32_t separator_of(TAnsiStringItem& it);
  std::string_view name_of(TAnsiStringItem& it);
  std::string_view value_of(TAnsiStringItem& it);
  void append_locked(ByteString str, TObject* obj);
  void insert_locked(int32_t idx, ByteString str, TObject* obj);
  void sorted_add_locked(ByteString str, TObject* obj);
  // Binary search in the default order: true and the index when found, else the place.
  bool search_locked(const TAnsiStringItem& probe, int32_t& at);
  void set_objects_locked(int32_t idx, TObject* Value);
  // A changed item of a sorted list moves to its place (or merges with its equal).
  void replace_str_locked(int32_t idx, ByteString s);
  int32_t index_of_name_locked(std::string_view name);
  void delete_locked(int32_t idx);
  void clear_items_locked(bool FreeObject);

  RecursiveLock xlock;
  std::vector<std::unique_ptr<TAnsiStringItem>> items_;
  int32_t capacity_ = 64;
  bool fModified = true;
  ByteString fRaw_Text;
  ByteString FLineBreak{"\r\n"};
  char FNameValueSeparator = '=';
  int32_t FCapacity = 64;
  bool f_bucket_mode = false;
  bool f_sorted = false;
};

// Items are ready JSON texts: asJsonArray puts them in unchanged.
class TJsonObjectStrList : public TAnsiStringList {
 public:
  ByteString asJsonArray(int32_t maxcount) override;
};

}  // namespace qelt

/*
 * Keeps a list of byte strings, each with an object pointer, that also works as a name/value
 * table, a sorted list and a text cut into lines. Methods that touch the items take xlock and
 * leave the work to the *_locked helpers, which expect it to be held; since some locking methods
 * call others, xlock must be reentrant. Items cache their folded sort key and separator position,
 * and the list caches its joined text, with fModified marking that text as stale. In sorted mode,
 * adding relies on a binary search, so whatever replaces the items wholesale has to sort them
 * again.
 */
#include "foundation/text/yq_ansi_classes.h"

#include <locale.h>
#include <sys/stat.h>
#include <wchar.h>
#include <wctype.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

#include "foundation/bytes/byte_order.h"
#include "foundation/json/ex_funcs_json.h"
#include "foundation/system/ex_funcs_file.h"
#include "foundation/text/ex_funcs_text.h"
#include "foundation/text/yq_encoder_utf8.h"
#include "foundation/threads/guarded_call.h"

namespace qelt {

// ansi_text_compare casts the char32_t keys to wchar_t for wcscoll_l, which works only while both
// have the same size.
static_assert(sizeof(wchar_t) == sizeof(char32_t), "wide characters are UTF-32 on Linux");

namespace {

// The user's collation (from the environment, once) and a Unicode-aware case mapping.
struct Collation {
  // Stays null when plain code point order is used.
  locale_t coll = nullptr;
  locale_t ctype = nullptr;
  bool codepoint = true;

  Collation() {
    const char* name = nullptr;
    // LC_ALL overrides LC_COLLATE, which overrides LANG; an empty variable counts as unset.
    for (const char* var : {"LC_ALL", "LC_COLLATE", "LANG"}) {
      const char* v = std::getenv(var);
      if (v && *v) {
        name = v;
        break;
      }
    }
    const std::string_view n = name ? name : "C";
    // The "C." names, such as C.UTF-8, go by code point as well, so they need no collation call.
    codepoint = n == "C" || n == "POSIX" || n.starts_with("C.");
    if (!codepoint) coll = newlocale(LC_COLLATE_MASK | LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr));
    // newlocale gives null for a locale that is not installed. Falling back here keeps a null
    // handle away from wcscoll_l.
    if (!coll) codepoint = true;
    // Case mapping does not depend on the user's language; the plain "C" fallback still maps the
    // ASCII letters.
    ctype = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (!ctype) ctype = newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
  }
  ~Collation() {
    if (coll) freelocale(coll);
    if (ctype) freelocale(ctype);
  }
};

// Built at the first call and kept for the life of the process, so a later change of the
// environment cannot put existing sorted lists out of order.
const Collation& collation() {
  static const Collation c;
  return c;
}

int32_t sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// Appends v with a fixed byte order, so a saved list reads the same on any host.
void put_le32(std::string& out, uint32_t v) {
  const size_t at = out.size();
  out.resize(at + 4);
  store_le32(as_writable_bytes(out), at, v);
}

// A short read gives false and leaves v alone. A stored value with the top bit set comes out
// negative, which LoadFromStream rejects.
bool read_le32(TStream* s, int32_t& v) {
  uint8_t b[4];
  if (s->Read(b, 4) != 4) return false;
  v = static_cast<int32_t>(load_le32(ByteSpan(b, 4)));
  return true;
}

}  // namespace

// The key is built at first use and then kept, so a sort converts each text once however many
// comparisons it makes. The returned reference points into the item.
const std::u32string& TAnsiStringItem::sort_key() const {
  if (key_ok_) return key_;
  key_.clear();
  const std::string_view bytes = Str.view();
  if (first_high_byte(bytes) == bytes.size()) {  // ASCII: the same in every code page
    key_.resize(bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i) {
      const auto ch = static_cast<unsigned char>(bytes[i]);
      // Folding to upper case decides where the signs between 'Z' and 'a' go: '_' (0x5F) sorts
      // after every letter, so "ab" comes before "a_b".
      key_[i] = (ch >= 'a' && ch <= 'z') ? ch - 32 : ch;
    }
    key_ok_ = true;
    return key_;
  }
  const Collation& c = collation();
  const std::u16string w = text_to_unicode(Str);
  key_.reserve(w.size());
  for (size_t i = 0; i < w.size(); ++i) {
    char32_t cp = w[i];
    // Joins a surrogate pair into one code point: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
    // 0x1F600. An unpaired surrogate is kept as it is.
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < w.size() && w[i + 1] >= 0xDC00 && w[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (w[i + 1] - 0xDC00);
      ++i;
    }
    if (cp < 0x80) {
      // The same ASCII rule as in the fast path, so keys from both paths can be compared with each
      // other.
      if (cp >= 'a' && cp <= 'z') cp -= 32;
    } else if (c.ctype) {
      cp = static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), c.ctype));
    }
    key_.push_back(cp);
  }
  key_ok_ = true;
  return key_;
}

// Gives -1, 0 or 1, and 0 only when the folded keys are identical. Sorting, binary search and the
// test for duplicates in sorted lists share this order and must not drift apart.
int32_t ansi_text_compare(const TAnsiStringItem& a, const TAnsiStringItem& b) {
  const std::u32string& ka = a.sort_key();
  const std::u32string& kb = b.sort_key();
  const Collation& c = collation();
  if (!c.codepoint) {
    // wcscoll_l stops at the first zero character; texts that differ only behind one are told
    // apart by the comparison below.
    const int r = wcscoll_l(reinterpret_cast<const wchar_t*>(ka.c_str()),
                            reinterpret_cast<const wchar_t*>(kb.c_str()), c.coll);
    if (r != 0) return sign(r);
  }
  // Code point order, which also breaks the tie between texts the collation calls equal
  // though they still differ after folding.
  return sign(ka.compare(kb));
}

// ---- Construction ----

TAnsiStringList::TAnsiStringList() { items_.reserve(64); }

TAnsiStringList::~TAnsiStringList() {
  // false means the list deletes no objects itself; on_free_object, when set, is still called for
  // each item.
  Clear(false);
  LockGuard g(xlock);
}

// ---- Items ----

int32_t TAnsiStringList::separator_of(TAnsiStringItem& it) {
  // SeparatorIndex is negative while not yet searched, 0 when there is no separator, and otherwise
  // the 1-based position: 2 for "a=1".
  if (it.SeparatorIndex < 0) {
    // A letter as separator stands for both of its cases.
    const char sep = FNameValueSeparator;
    const bool letter = (sep >= 'a' && sep <= 'z') || (sep >= 'A' && sep <= 'Z');
    const size_t p = letter ? it.Str.view().find_first_of(std::string{sep, static_cast<char>(sep ^ 0x20)})
                            : it.Str.view().find(sep);
    it.SeparatorIndex = p == std::string_view::npos ? 0 : static_cast<int32_t>(p) + 1;
  }
  return it.SeparatorIndex;
}

// Without a separator the whole text is the name. The view points into the item, so it must be
// copied before the item's text changes.
std::string_view TAnsiStringList::name_of(TAnsiStringItem& it) {
  const int32_t p = separator_of(it);
  return p == 0 ? it.Str.view() : it.Str.view().substr(0, static_cast<size_t>(p - 1));
}

std::string_view TAnsiStringList::value_of(TAnsiStringItem& it) {
  const int32_t p = separator_of(it);
  // The 1-based separator position is also the 0-based offset of the byte behind it: "key=v" has
  // position 4, and substr(4) is "v".
  return p == 0 ? std::string_view() : it.Str.view().substr(static_cast<size_t>(p));
}

// Adds at the end without looking at the order, so a sorted list may come here only when the end
// is the right place.
void TAnsiStringList::append_locked(ByteString str, TObject* obj) {
  const auto n = static_cast<int32_t>(items_.size());
  if (n >= capacity_) {
    // Room grows in steps of 128, so a run of additions seldom moves the array.
    capacity_ = n + 128;
    items_.reserve(static_cast<size_t>(capacity_));
  }
  auto it = std::make_unique<TAnsiStringItem>();
  it->set_str(std::move(str));
  it->Obj = obj;
  items_.push_back(std::move(it));
  fModified = true;
}

void TAnsiStringList::insert_locked(int32_t idx, ByteString str, TObject* obj) {
  const auto n = static_cast<int32_t>(items_.size());
  // A negative index or one past the last item appends. sorted_add_locked relies on this when a
  // new text belongs at the end.
  if (idx < 0 || idx >= n) {
    append_locked(std::move(str), obj);
    return;
  }
  if (n + 1 >= capacity_) {
    capacity_ = n + 64;
    items_.reserve(static_cast<size_t>(capacity_));
  }
  auto it = std::make_unique<TAnsiStringItem>();
  it->set_str(std::move(str));
  it->Obj = obj;
  items_.insert(items_.begin() + idx, std::move(it));
  fModified = true;
}

// Binary search that needs the items in ansi_text_compare order. It sets at to a match, or else to
// the place where probe belongs: for D in A, C, E, mid 1 moves low to 2, mid 2 moves high to 1,
// and at is 2.
bool TAnsiStringList::search_locked(const TAnsiStringItem& probe, int32_t& at) {
  int32_t low = 0, high = static_cast<int32_t>(items_.size()) - 1;
  while (low <= high) {
    const int32_t mid = (low + high) / 2;
    const int32_t c = ansi_text_compare(*items_[static_cast<size_t>(mid)], probe);
    if (c < 0) {
      low = mid + 1;
    } else if (c == 0) {
      at = mid;
      return true;
    } else {
      high = mid - 1;
    }
  }
  at = low;
  return false;
}

// An equal text is not added twice: the existing item keeps its spelling and position and takes
// over obj, even when obj is null.
void TAnsiStringList::sorted_add_locked(ByteString str, TObject* obj) {
  TAnsiStringItem probe;
  probe.set_str(std::move(str));
  int32_t at = 0;
  if (search_locked(probe, at)) {
    set_objects_locked(at, obj);
    return;
  }
  // Moving the text out of probe is possible only now, after the search has used it.
  insert_locked(at, std::move(probe.Str), obj);
}

void TAnsiStringList::set_objects_locked(int32_t idx, TObject* Value) {
  TAnsiStringItem& it = *items_[static_cast<size_t>(idx)];
  // Setting the same pointer again must not reach the hook, which would then be handed an object
  // that stays in the list.
  if (it.Obj == Value) return;
  if (on_free_object) {
    guarded_call("TAnsiStringList.on_free_object", [&] { on_free_object(it.Str, it.Obj); });
  }
  // fModified stays as it is, because objects do not appear in the joined text.
  it.Obj = Value;
}

// In a sorted list the item may end up at another index or merge with an equal text, so callers
// must not go on using idx.
void TAnsiStringList::replace_str_locked(int32_t idx, ByteString s) {
  if (!f_sorted) {
    items_[static_cast<size_t>(idx)]->set_str(std::move(s));
    fModified = true;
    return;
  }
  TObject* obj = items_[static_cast<size_t>(idx)]->Obj;
  // The old item goes first; otherwise changing "abc" to "ABC" would find the old text as a
  // duplicate and keep its spelling.
  items_.erase(items_.begin() + idx);
  fModified = true;
  sorted_add_locked(std::move(s), obj);
}

// A linear search even in sorted lists, since these are ordered by the whole text and not by the
// name. The first match wins, and names are compared without ASCII case.
int32_t TAnsiStringList::index_of_name_locked(std::string_view name) {
  for (size_t i = 0; i < items_.size(); ++i) {
    if (same_text(name_of(*items_[i]), name)) return static_cast<int32_t>(i);
  }
  return -1;
}

// Needs a valid idx. The item's object is neither deleted nor passed to on_free_object.
void TAnsiStringList::delete_locked(int32_t idx) {
  const auto last = static_cast<int32_t>(items_.size()) - 1;
  // Bucket mode fills the gap with the last item, which saves shifting the rest but changes the
  // order. The last item itself takes the other branch, so it is never moved onto itself.
  if (idx != last && f_bucket_mode) {
    items_[static_cast<size_t>(idx)] = std::move(items_.back());
    items_.pop_back();
  } else {
    items_.erase(items_.begin() + idx);
  }
  fModified = true;
}

void TAnsiStringList::clear_items_locked(bool FreeObject) {
  for (auto& it : items_) {
    // A set hook takes over completely: FreeObject matters only without one.
    if (on_free_object) {
      guarded_call("TAnsiStringList.on_free_object", [&] { on_free_object(it->Str, it->Obj); });
    } else if (FreeObject && it->Obj) {
      guarded_call("TAnsiStringList.Clear", [&] { delete it->Obj; });
    }
  }
  items_.clear();
  fModified = true;
}

// ---- Operations ----

void TAnsiStringList::Clear(bool FreeObject) {
  LockGuard g(xlock);
  fRaw_Text = ByteString();
  clear_items_locked(FreeObject);
}

void TAnsiStringList::AddObject(const ByteString& str, TObject* obj) {
  LockGuard g(xlock);
  if (f_sorted) {
    sorted_add_locked(str, obj);
  } else {
    append_locked(str, obj);
  }
}

void TAnsiStringList::AddKV(const ByteString& key, const ByteString& value) {
  std::string s;
  s.reserve(key.size() + 1 + value.size());
  s.append(key.view()).push_back(NameValueSeparator());
  s.append(value.view());
  AddObject(ByteString(std::move(s)), nullptr);
}

void TAnsiStringList::AddKV(const void* key, int32_t key_len, const void* value, int32_t val_len) {
  // A null pointer counts as an empty part whatever its length says, and a negative length counts
  // as 0.
  key_len = key ? std::max(key_len, 0) : 0;
  val_len = value ? std::max(val_len, 0) : 0;
  std::string s;
  s.reserve(static_cast<size_t>(key_len) + 1 + static_cast<size_t>(val_len));
  s.append(static_cast<const char*>(key), static_cast<size_t>(key_len)).push_back(NameValueSeparator());
  s.append(static_cast<const char*>(value), static_cast<size_t>(val_len));
  AddObject(ByteString(std::move(s)), nullptr);
}

// In a sorted list idx is ignored and the text goes where the order puts it. Returns the list
// itself, so calls can be chained.
TAnsiStringList* TAnsiStringList::InsertAt(int32_t idx, const ByteString& str, TObject* obj) {
  LockGuard g(xlock);
  if (f_sorted) {
    sorted_add_locked(str, obj);
  } else {
    insert_locked(idx, str, obj);
  }
  return this;
}

// Cuts str into lines and adds them to the present items without clearing first.
void TAnsiStringList::AddText(const ByteString& str) {
  LockGuard g(xlock);
  // With an empty break the search below would match at start again and again and never advance.
  // The default is stored, so Text() uses it too.
  if (FLineBreak.empty()) FLineBreak = ByteString("\r\n");
  const std::string_view t = str.view();
  const std::string_view lb = FLineBreak.view();
  // Mode 1 cuts at the line feed and drops a carriage return before it, so "a\r\nb\nc" gives three
  // clean items; mode 2 cuts at a single byte, mode 3 at a longer break.
  const int mode = lb == "\r\n" ? 1 : (lb.size() == 1 ? 2 : 3);
  const auto add = [&](std::string_view seg) {
    // Tested before the carriage return is dropped: in mode 1 "a\r\n\r\nb" keeps an empty item in
    // the middle, while "a\n\nb" gives just two items.
    if (seg.empty()) return;
    if (mode == 1 && seg.back() == '\r') seg.remove_suffix(1);
    if (f_sorted) {
      sorted_add_locked(ByteString(seg), nullptr);
    } else {
      append_locked(ByteString(seg), nullptr);
    }
  };
  size_t start = 0;
  if (mode == 3) {
    for (size_t p; (p = t.find(lb, start)) != std::string_view::npos; start = p + lb.size()) {
      add(t.substr(start, p - start));
    }
  } else {
    // The last byte serves both modes: the line feed of "\r\n", or the only byte of a one-byte
    // break.
    const char cut = lb.back();
    for (size_t p; (p = t.find(cut, start)) != std::string_view::npos; start = p + 1) {
      add(t.substr(start, p - start));
    }
  }
  // The rest behind the last break; a text that ends with a break leaves nothing here and adds no
  // item.
  add(t.substr(start));
  fModified = true;
}

// Returns the number of items left; an index out of range changes nothing.
int32_t TAnsiStringList::Delete(int32_t idx) {
  LockGuard g(xlock);
  if (idx >= 0 && idx < static_cast<int32_t>(items_.size())) delete_locked(idx);
  return static_cast<int32_t>(items_.size());
}

// Both ends are included and idx2 is cut to the last item: with 5 items, (3, 99) removes two and
// returns 3. The order is kept, even in bucket mode.
int32_t TAnsiStringList::DeleteRange(int32_t idx1, int32_t idx2) {
  LockGuard g(xlock);
  const auto n = static_cast<int32_t>(items_.size());
  if (n == 0 || idx1 < 0 || idx1 >= n || idx1 > idx2) return n;
  idx2 = std::min(idx2, n - 1);
  items_.erase(items_.begin() + idx1, items_.begin() + idx2 + 1);
  fModified = true;
  return static_cast<int32_t>(items_.size());
}

int32_t TAnsiStringList::IndexOf(const ByteString& str) {
  LockGuard g(xlock);
  // From 11 items on a sorted list is searched by halving. When equal texts stand side by side
  // this finds one of them, not necessarily the first.
  if (f_sorted && items_.size() >= 11) {
    TAnsiStringItem probe;
    probe.set_str(str);
    int32_t at = 0;
    return search_locked(probe, at) ? at : -1;
  }
  for (size_t i = 0; i < items_.size(); ++i) {
    if (same_text(items_[i]->Str.view(), str.view())) return static_cast<int32_t>(i);
  }
  return -1;
}

int32_t TAnsiStringList::IndexOfName(std::string_view str) {
  LockGuard g(xlock);
  return index_of_name_locked(str);
}

// Compares pointers only, so null finds the first item without an object.
int32_t TAnsiStringList::IndexOfObject(const TObject* ptr) {
  LockGuard g(xlock);
  for (size_t i = 0; i < items_.size(); ++i) {
    if (items_[i]->Obj == ptr) return static_cast<int32_t>(i);
  }
  return -1;
}

int32_t TAnsiStringList::Remove(const ByteString& str) {
  // Held over both steps so that the index is still right when the item is deleted; IndexOf takes
  // the same lock again.
  LockGuard g(xlock);
  const int32_t i = IndexOf(str);
  if (i >= 0) delete_locked(i);
  return i;
}

int32_t TAnsiStringList::RemoveKey(std::string_view str) {
  LockGuard g(xlock);  // look-up and deletion as one step
  const int32_t i = index_of_name_locked(str);
  if (i >= 0) delete_locked(i);
  return i;
}

ByteString TAnsiStringList::popup() {
  TObject* ignored = nullptr;
  return popup(ignored);
}

// Takes the first item off the list, so together with appending it works as a queue. The object
// goes to the caller without on_free_object being called; on an empty list obj keeps the caller's
// value.
ByteString TAnsiStringList::popup(TObject*& obj) {
  LockGuard g(xlock);
  if (items_.empty()) return ByteString();
  ByteString s = std::move(items_.front()->Str);
  obj = items_.front()->Obj;
  items_.erase(items_.begin());
  fModified = true;
  return s;
}

ByteString TAnsiStringList::lastItem() {
  LockGuard g(xlock);
  return items_.empty() ? ByteString() : items_.back()->Str;
}

TObject* TAnsiStringList::lastObject() {
  LockGuard g(xlock);
  return items_.empty() ? nullptr : items_.back()->Obj;
}

ByteString TAnsiStringList::GetItems(int32_t idx) {
  LockGuard g(xlock);
  if (idx < 0 || idx >= static_cast<int32_t>(items_.size())) return ByteString();
  return items_[static_cast<size_t>(idx)]->Str;
}

void TAnsiStringList::SetItems(int32_t idx, const ByteString& Value) {
  LockGuard g(xlock);
  if (idx < 0 || idx >= static_cast<int32_t>(items_.size())) return;
  replace_str_locked(idx, Value);
}

ByteString TAnsiStringList::GetName(int32_t Index) {
  LockGuard g(xlock);
  if (Index < 0 || Index >= static_cast<int32_t>(items_.size())) return ByteString();
  return ByteString(name_of(*items_[static_cast<size_t>(Index)]));
}

ByteString TAnsiStringList::GetValueFromIndex(int32_t Index) {
  LockGuard g(xlock);
  if (Index < 0 || Index >= static_cast<int32_t>(items_.size())) return ByteString();
  return ByteString(value_of(*items_[static_cast<size_t>(Index)]));
}

void TAnsiStringList::SetValueFromIndex(int32_t Index, const ByteString& Value) {
  LockGuard g(xlock);
  if (Index < 0 || Index >= static_cast<int32_t>(items_.size())) return;
  TAnsiStringItem& it = *items_[static_cast<size_t>(Index)];
  // The name is copied here because the view points into the text about to be replaced. An item
  // without a separator gains one: "abc" with value "1" becomes "abc=1".
  std::string s(name_of(it));
  s.push_back(FNameValueSeparator);
  s.append(Value.view());
  replace_str_locked(Index, ByteString(std::move(s)));
}

// A missing name and a name with an empty value both give an empty string; IndexOfName tells them
// apart.
ByteString TAnsiStringList::GetValues(std::string_view name) {
  LockGuard g(xlock);
  const int32_t i = index_of_name_locked(name);
  return i < 0 ? ByteString() : ByteString(value_of(*items_[static_cast<size_t>(i)]));
}

// Replaces the first item with this name or adds a new one. A replaced item takes the caller's
// spelling of the name and keeps its object.
void TAnsiStringList::SetValues(const ByteString& name, const ByteString& Value) {
  LockGuard g(xlock);
  std::string s(name.view());
  s.push_back(FNameValueSeparator);
  s.append(Value.view());
  const int32_t i = index_of_name_locked(name.view());
  if (i >= 0) {
    replace_str_locked(i, ByteString(std::move(s)));
  } else if (f_sorted) {
    sorted_add_locked(ByteString(std::move(s)), nullptr);
  } else {
    append_locked(ByteString(std::move(s)), nullptr);
  }
}

TObject* TAnsiStringList::GetObjects(int32_t idx) {
  LockGuard g(xlock);
  if (idx < 0 || idx >= static_cast<int32_t>(items_.size())) return nullptr;
  return items_[static_cast<size_t>(idx)]->Obj;
}

void TAnsiStringList::SetObjects(int32_t idx, TObject* Value) {
  LockGuard g(xlock);
  if (idx < 0 || idx >= static_cast<int32_t>(items_.size())) return;
  set_objects_locked(idx, Value);
}

TObject* TAnsiStringList::GetObjectsOfName(std::string_view key) {
  LockGuard g(xlock);
  const int32_t i = index_of_name_locked(key);
  return i < 0 ? nullptr : items_[static_cast<size_t>(i)]->Obj;
}

void TAnsiStringList::SetObjectsOfName(std::string_view key, TObject* Value) {
  LockGuard g(xlock);
  const int32_t i = index_of_name_locked(key);
  // A name that is not in the list is not added.
  if (i >= 0) set_objects_locked(i, Value);
}

// Copies texts, line break and separator, while the object pointers are shared by both lists.
// Whether this list is sorted stays its own setting.
TAnsiStringList* TAnsiStringList::Assign(TAnsiStringList* sour) {
  if (!sour || sour == this) return this;
  std::vector<std::unique_ptr<TAnsiStringItem>> copies;
  ByteString lb;
  char sep = '=';
  {
    // The source lock is released before this list's own lock is taken, so two threads assigning
    // two lists to each other cannot block one another.
    LockGuard g(sour->xlock);
    lb = sour->FLineBreak;
    sep = sour->FNameValueSeparator;
    copies.reserve(sour->items_.size());
    for (const auto& it : sour->items_) {
      auto c = std::make_unique<TAnsiStringItem>();
      c->set_str(it->Str);
      // The cached position stays valid because the separator itself is copied as well.
      c->SeparatorIndex = it->SeparatorIndex;
      c->Obj = it->Obj;
      copies.push_back(std::move(c));
    }
  }
  LockGuard g(xlock);
  items_ = std::move(copies);
  capacity_ = static_cast<int32_t>(items_.size()) + 4;
  items_.reserve(static_cast<size_t>(capacity_));
  FLineBreak = lb;
  FNameValueSeparator = sep;
  fModified = true;
  // The source may have another order, and the binary search needs this one.
  if (f_sorted) doSort();
  return this;
}

ByteString TAnsiStringList::asJsonArray(int32_t maxcount) {
  LockGuard g(xlock);
  const auto c = static_cast<int32_t>(items_.size());
  // A maxcount of 0 or less means all items.
  const int32_t n = maxcount <= 0 ? c : std::min(c, maxcount);
  std::string s = "[";
  for (int32_t i = 0; i < n; ++i) {
    if (i) s.push_back(',');
    s.push_back('"');
    s.append(json_escape(items_[static_cast<size_t>(i)]->Str).view());
    s.push_back('"');
  }
  s.push_back(']');
  return ByteString(std::move(s));
}

ByteString TJsonObjectStrList::asJsonArray(int32_t maxcount) {
  LockGuard g(xlock);
  const auto c = static_cast<int32_t>(items_.size());
  const int32_t n = maxcount <= 0 ? c : std::min(c, maxcount);
  std::string body;
  for (int32_t i = 0; i < n; ++i) {
    if (!body.empty()) body.push_back(',');
    // Items go in without quotes or escaping, so each has to be JSON text already.
    body.append(items_[static_cast<size_t>(i)]->Str.view());
  }
  return ByteString("[" + body + "]");
}

// Writes the item count, then for each item its length and bytes, all numbers in 32 bits: "ab" and
// "c" take 4 + 4 + 2 + 4 + 1 = 15 bytes. Objects are not stored.
int32_t TAnsiStringList::SaveToStream(TStream* P) {
  if (!P) return 0;
  LockGuard g(xlock);
  std::string out;
  put_le32(out, static_cast<uint32_t>(items_.size()));
  for (const auto& it : items_) {
    put_le32(out, static_cast<uint32_t>(it->Str.size()));
    out.append(it->Str.view());
  }
  return P->Write(out.data(), static_cast<int32_t>(out.size()));
}

// Returns the bytes read, or -1. Everything is read into loaded first, so bad input leaves the
// list as it was, though the stream has moved on.
int32_t TAnsiStringList::LoadFromStream(TStream* P) {
  if (!P) return -1;
  const auto remaining = [P] { return P->Size() - P->Position(); };
  int32_t n = 0;
  // Each item needs at least its 4 length bytes, so a count the stream cannot hold is refused
  // before memory is reserved for it. The product is taken in 64 bits to avoid overflow.
  if (!read_le32(P, n) || n < 0 || static_cast<int64_t>(n) * 4 > remaining()) return -1;
  int32_t got = 4;
  std::vector<std::unique_ptr<TAnsiStringItem>> loaded;
  loaded.reserve(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    int32_t len = 0;
    // The length is checked against what is left before the buffer is allocated.
    if (!read_le32(P, len) || len < 0 || len > remaining()) return -1;
    std::string bytes(static_cast<size_t>(len), '\0');
    if (len > 0 && P->Read(bytes.data(), len) != len) return -1;
    auto it = std::make_unique<TAnsiStringItem>();
    it->set_str(ByteString(std::move(bytes)));
    loaded.push_back(std::move(it));
    got += 4 + len;
  }
  // Locked only now, so other threads are not held up while the stream is read.
  LockGuard g(xlock);
  items_.clear();
  capacity_ = n;
  // Loading replaces the content, like sorting a list: every stored text stays.
  items_ = std::move(loaded);
  if (f_sorted) doSort();
  fRaw_Text = ByteString();
  fModified = true;
  return got;
}

int32_t TAnsiStringList::SaveTextToFile(const ByteString& fname) {
  const ByteString t = Text();
  return StrToFile(t, fname) < 0 ? -1 : t.len();
}

int32_t TAnsiStringList::LoadFromFile(const ByteString& fname) {
  bool ok = false;
  const ByteString t = FileToStr(fname, &ok);
  // A failed read keeps the present items; an empty file is a success and leaves 0 items.
  if (!ok) return -1;
  SetText(t);
  return count();
}

int32_t TAnsiStringList::CopyTo(PYQ_Stack_Buf buf) {
  if (!buf) return 0;
  LockGuard g(xlock);
  for (const auto& it : items_) buf->AppendStrs(it->Str.view(), FLineBreak.view(), "");
  return 0;
}

std::unique_ptr<TAnsiStringList> TAnsiStringList::TextToList(const ByteString& str) {
  auto l = std::make_unique<TAnsiStringList>();
  l->AddText(str);
  return l;
}

// ok tells an empty file from a failed read, since both return an empty string.
ByteString TAnsiStringList::FileToStr(const ByteString& fname, bool* ok) {
  if (ok) *ok = false;
  struct stat st {};
  // Only regular files are read: a directory has no text, and reading a pipe could block.
  if (fname.empty() || ::stat(file_os_name(fname).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return ByteString();
  }
  try {
    ByteString t = file_to_text(fname);
    // Set only after the read has finished, so an exception leaves it false.
    if (ok) *ok = true;
    return t;
  } catch (const std::exception&) {
    return ByteString();
  }
}

int32_t TAnsiStringList::StrToFile(const ByteString& Data, const ByteString& FName) {
  if (FName.empty()) return 0;
  return text_to_file(Data.view(), FName);
}

// Parts are trimmed and empty ones dropped: " a, ,b " cut at ',' gives "a" and "b".
std::unique_ptr<TAnsiStringList> TAnsiStringList::Split(const ByteString& str, char Separator) {
  auto l = std::make_unique<TAnsiStringList>();
  const std::string_view t = str.view();
  size_t start = 0;
  for (;;) {
    const size_t p = t.find(Separator, start);
    const std::string_view part = t.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start);
    ByteString trimmed = trim_text(ByteString(part));
    if (!trimmed.empty()) l->Add(trimmed);
    // The part behind the last separator has been handled by now, so a text without any separator
    // still gives its one part.
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return l;
}

// ---- Properties ----

int32_t TAnsiStringList::count() {
  LockGuard g(xlock);
  return static_cast<int32_t>(items_.size());
}

// Joins the items once and returns the cached text until something changes. The last item gets a
// line break too: "a" and "b" give "a\r\nb\r\n" with the default break of AddText.
ByteString TAnsiStringList::Text() {
  LockGuard g(xlock);
  if (!fModified) return fRaw_Text;
  std::string s;
  for (const auto& it : items_) s.append(it->Str.view()).append(FLineBreak.view());
  fRaw_Text = ByteString(std::move(s));
  fModified = false;
  return fRaw_Text;
}

void TAnsiStringList::SetText(const ByteString& v) {
  LockGuard g(xlock);
  Clear(false);
  AddText(v);
  // These two come last because Clear and AddText both mark the text as modified. Until the next
  // change Text() returns v byte for byte, even without a final break.
  fRaw_Text = v;
  fModified = false;
}

bool TAnsiStringList::sorted() {
  LockGuard g(xlock);
  return f_sorted;
}

void TAnsiStringList::SetSorted(bool v) {
  LockGuard g(xlock);
  // Only the change from off to on sorts; setting true again does nothing.
  if (v && !f_sorted) {
    f_sorted = true;
    // Sorting only reorders: texts that compare equal all stay (a list of file names that
    // differ in case keeps every name). Only a later add skips an equal text.
    doSort();
    return;
  }
  // Switching off keeps the present order, and later additions go to the end.
  f_sorted = v;
}

// Without func the order is that of ansi_text_compare, the one search_locked expects; another
// order suits only lists that are not in sorted mode.
void TAnsiStringList::doSort(const TFunc_Sort_comp& func) {
  LockGuard g(xlock);
  if (items_.size() < 2) return;
  const auto less = [&](const std::unique_ptr<TAnsiStringItem>& a,
                        const std::unique_ptr<TAnsiStringItem>& b) {
    return (func ? func(a.get(), b.get()) : ansi_text_compare(*a, *b)) < 0;
  };
  // The stable sort keeps items that compare equal in their previous order.
  std::stable_sort(items_.begin(), items_.end(), less);
  fModified = true;
}

char TAnsiStringList::NameValueSeparator() {
  LockGuard g(xlock);
  return FNameValueSeparator;
}

void TAnsiStringList::SetNameValueSeparator(char c) {
  LockGuard g(xlock);
  if (c == FNameValueSeparator) return;
  FNameValueSeparator = c;
  // The cached positions belong to the old separator; each is searched again when next needed.
  for (auto& it : items_) it->SeparatorIndex = -1;
  fModified = true;
}

ByteString TAnsiStringList::LineBreak() {
  LockGuard g(xlock);
  return FLineBreak;
}

void TAnsiStringList::SetLineBreak(const ByteString& lb) {
  LockGuard g(xlock);
  // Present items are not cut again; the new break counts for Text() and for later AddText calls.
  FLineBreak = lb;
  fModified = true;
}

int32_t TAnsiStringList::Capacity() {
  LockGuard g(xlock);
  FCapacity = std::max(capacity_, static_cast<int32_t>(items_.size()));
  return FCapacity;
}

void TAnsiStringList::SetCapacity(int32_t n) {
  LockGuard g(xlock);
  FCapacity = n;
  // Room only grows; a smaller n is noted in FCapacity but frees nothing, and the next Capacity()
  // call overwrites that note.
  if (n > capacity_) {
    capacity_ = n;
    items_.reserve(static_cast<size_t>(n));
  }
}

}  // namespace qelt

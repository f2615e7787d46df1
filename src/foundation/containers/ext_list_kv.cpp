/*
 * Holds an ordered list of name/value pairs that converts to and from text lines, and a registry
 * of sessions found by UUID or by named index. Pairs are fixed-size records whose long values sit
 * in hand-managed heap blocks, so a record must be released before the list drops it; edits also
 * discard a cached text form. The registry owns its sessions through an object list, while a
 * TDictionary maps keys to non-owning references. Leaving the registry must therefore clear both,
 * under the list's lock. A derived registry adds a periodic sweep, driven by calls to Execute,
 * that frees inactive and idle sessions.
 */
#include "foundation/containers/ext_list_kv.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "foundation/text/ex_funcs_text.h"
#include "foundation/threads/guarded_call.h"

namespace qelt {

// One pair: the name inline, the value inline up to 200 bytes, else in a block owned by
// the record (allocated with new[]).
struct TYQ_KV_List::Record {
  // set_name writes a zero after the name, so kNameMax must stay below 200.
  char name[200];
  uint8_t name_len;
  uint32_t value_len;
  char inline_value[200];
  // Non-null means the value is here, null means it is in inline_value. The list copies records
  // with this pointer in them, so exactly one live copy may own the block.
  char* long_value;
};

namespace {
// The name a pair keeps, and the name a look-up compares: one rule for both, so a name
// too long to keep is still found by its own text. A longer name keeps its first bytes,
// without the blanks a cut may leave at its end (header names never end in one).
std::string_view kv_kept_name(std::string_view name) {
  // A name that fits is returned untouched, trailing blanks included; only a cut name is trimmed.
  if (name.size() <= static_cast<size_t>(TYQ_KV_List::kNameMax)) return name;
  name = name.substr(0, static_cast<size_t>(TYQ_KV_List::kNameMax));
  while (!name.empty() && static_cast<unsigned char>(name.back()) <= 0x20) name.remove_suffix(1);
  return name;
}
}  // namespace

TYQ_KV_List::TYQ_KV_List() : List(static_cast<int32_t>(sizeof(Record))) {}

// The list knows only the record size and nothing of the blocks records point to, so they must be
// freed here first.
TYQ_KV_List::~TYQ_KV_List() { Clear(); }

// An index out of range gives null. Callers rely on this to pass on the -1 of IndexOfName
// unchecked.
TYQ_KV_List::Record* TYQ_KV_List::rec(int32_t idx) {
  if (idx < 0 || idx >= List.count()) return nullptr;
  return static_cast<Record*>(List.ItemOf(idx));
}

std::string_view TYQ_KV_List::name_of(const Record& r) { return {r.name, r.name_len}; }

std::string_view TYQ_KV_List::value_of(const Record& r) {
  return r.long_value ? std::string_view(r.long_value, r.value_len)
                      : std::string_view(r.inline_value, r.value_len);
}

void TYQ_KV_List::release(Record& r) {
  delete[] r.long_value;
  // Set to null so that a second release, or the next set_value, does not free the block twice.
  r.long_value = nullptr;
}

void TYQ_KV_List::set_name(Record& r, const void* p, int32_t n) {
  // A null pointer or a length of 0 or less gives an empty name.
  n = n > 0 && p ? static_cast<int32_t>(
                       kv_kept_name({static_cast<const char*>(p), static_cast<size_t>(n)}).size())
                 : 0;
  if (n > 0) std::memcpy(r.name, p, static_cast<size_t>(n));
  r.name[n] = '\0';
  r.name_len = static_cast<uint8_t>(n);
}

void TYQ_KV_List::set_value(Record& r, const void* p, int32_t n) {
  if (n < 0 || !p) n = 0;
  // The old block goes before the new bytes are copied, so p must not point into this record's own
  // long value.
  release(r);
  // With the limit at 200, a value of 200 bytes stays inline and one of 201 gets its own block.
  if (n > kInlineValueMax) {
    r.long_value = new char[static_cast<size_t>(n)];
    std::memcpy(r.long_value, p, static_cast<size_t>(n));
  } else if (n > 0) {
    std::memcpy(r.inline_value, p, static_cast<size_t>(n));
  }
  r.value_len = static_cast<uint32_t>(n);
}

void TYQ_KV_List::append(const void* k, int32_t kn, const void* v, int32_t vn) {
  Record r;  // the areas past the lengths are never read
  // Must come before set_value, which frees whatever this pointer holds.
  r.long_value = nullptr;
  set_name(r, k, kn);
  set_value(r, v, vn);
  // The list takes over the record's bytes, and with them the block. Record has no destructor, so
  // nothing is freed when r goes out of scope.
  List.Add(&r);
  asText_Cache = ByteString();
}

// Appends without looking for the name, so duplicates are possible; SetValues is the form that
// replaces.
void TYQ_KV_List::Add(const ByteString& key, const ByteString& Value) {
  if (key.empty()) return;
  append(key.data(), key.len(), Value.data(), Value.len());
}

void TYQ_KV_List::Add(const ByteString& Value) {
  const std::string_view t = Value.view();
  // Splits at the first separator only: with '=', "a=b=c" becomes name "a" and value "b=c".
  const size_t sep = t.find(fNameValueSeparator);
  if (sep == std::string_view::npos) {
    Add(Value, ByteString());
    return;
  }
  if (sep == 0) return;  // an empty name
  append(t.data(), static_cast<int32_t>(sep), t.data() + sep + 1,
         static_cast<int32_t>(t.size() - sep - 1));
}

void TYQ_KV_List::Add(const void* PK, int32_t PK_Len, const void* PV, int32_t PV_Len) {
  if (!PK || PK_Len <= 0) return;
  // A null value pointer counts as an empty value, whatever length came with it.
  append(PK, PK_Len, PV, PV ? PV_Len : 0);
}

// A linear search in list order, so among pairs of the same name the first one wins.
int32_t TYQ_KV_List::IndexOfName(std::string_view key) {
  key = kv_kept_name(key);
  const int32_t n = List.count();
  for (int32_t i = 0; i < n; ++i) {
    const Record* r = rec(i);
    if (same_text_buf(key, r->name, r->name_len)) return i;
  }
  return -1;
}

// A missing name and a pair with an empty value give the same result.
ByteString TYQ_KV_List::GetValues(std::string_view key) {
  if (key.empty()) return ByteString();
  const Record* r = rec(IndexOfName(key));
  return r ? ByteString(value_of(*r)) : ByteString();
}

void TYQ_KV_List::SetValues(const ByteString& key, const ByteString& Value) {
  if (key.empty()) return;
  // Only the first match changes, and its name keeps the spelling it was stored with.
  if (Record* r = rec(IndexOfName(key.view()))) {
    set_value(*r, Value.data(), Value.len());
    asText_Cache = ByteString();
    return;
  }
  append(key.data(), key.len(), Value.data(), Value.len());
}

// Takes out one pair, the first match. A missing name gives index -1, which Delete ignores.
void TYQ_KV_List::Remove(std::string_view key) { Delete(IndexOfName(key)); }

int32_t TYQ_KV_List::Delete(int32_t idx) {
  Record* r = rec(idx);
  if (!r) return List.count();
  // Released first, while the record still exists; afterwards the pointer to its block would be
  // lost.
  release(*r);
  List.Delete(idx);
  asText_Cache = ByteString();
  return List.count();
}

void TYQ_KV_List::Clear() {
  const int32_t n = List.count();
  for (int32_t i = 0; i < n; ++i) release(*rec(i));
  List.Clear();
  asText_Cache = ByteString();
}

ByteString TYQ_KV_List::GetName_idx(int32_t idx) {
  const Record* r = rec(idx);
  return r ? ByteString(name_of(*r)) : ByteString();
}

void TYQ_KV_List::setName_idx(int32_t idx, const ByteString& Value) {
  Record* r = rec(idx);
  if (!r) return;
  set_name(*r, Value.data(), Value.len());
  asText_Cache = ByteString();
}

ByteString TYQ_KV_List::GetValueFromIndex(int32_t idx) {
  const Record* r = rec(idx);
  return r ? ByteString(value_of(*r)) : ByteString();
}

void TYQ_KV_List::SetValueFromIndex(int32_t idx, const ByteString& Value) {
  Record* r = rec(idx);
  if (!r) return;
  set_value(*r, Value.data(), Value.len());
  asText_Cache = ByteString();
}

ByteString TYQ_KV_List::GetItems(int32_t idx) {
  const Record* r = rec(idx);
  if (!r) return ByteString();
  std::string s;
  s.reserve(r->name_len + 1 + r->value_len);
  s.append(name_of(*r)).push_back(fNameValueSeparator);
  s.append(value_of(*r));
  return ByteString(std::move(s));
}

// Unlike Add with a single text, this accepts an empty name, and text without a separator becomes
// a name whose old value is cleared.
void TYQ_KV_List::SetItems(int32_t idx, const ByteString& Value) {
  Record* r = rec(idx);
  if (!r) return;
  const std::string_view t = Value.view();
  const size_t sep = t.find(fNameValueSeparator);
  if (sep == std::string_view::npos) {
    set_name(*r, t.data(), static_cast<int32_t>(t.size()));
    set_value(*r, nullptr, 0);
  } else {
    set_name(*r, t.data(), static_cast<int32_t>(sep));
    set_value(*r, t.data() + sep + 1, static_cast<int32_t>(t.size() - sep - 1));
  }
  asText_Cache = ByteString();
}

void TYQ_KV_List::copyFrom(TYQ_KV_List* H) {
  // Copying from itself has to stop here, because Clear would wipe the source before it is read.
  if (!H || H == this) return;
  Clear();
  const int32_t n = H->Count();
  for (int32_t i = 0; i < n; ++i) {
    const Record* r = H->rec(i);
    const std::string_view v = value_of(*r);
    append(r->name, r->name_len, v.data(), static_cast<int32_t>(v.size()));
  }
  fNameValueSeparator = H->fNameValueSeparator;
  // Copied last, since each append above resets the cache. It goes with the separator just taken
  // over, which the cached text may have been built with.
  asText_Cache = H->asText_Cache;
}

void TYQ_KV_List::CopyTo(PYQ_Stack_Buf Buf) {
  if (!Buf) return;
  // Cached text is written as it stands. Without it the pairs go straight into the buffer, and the
  // cache is not filled.
  if (!asText_Cache.empty()) {
    Buf->Append(asText_Cache.data(), asText_Cache.len());
    return;
  }
  const int32_t n = List.count();
  for (int32_t i = 0; i < n; ++i) {
    const Record* r = rec(i);
    if (r->name_len == 0) continue;
    const std::string_view v = value_of(*r);
    Buf->Append(r->name, r->name_len);
    Buf->Append(&fNameValueSeparator, 1);
    Buf->Append(v.data(), static_cast<int32_t>(v.size()));
    Buf->Append("\r\n", 2);
  }
}

ByteString TYQ_KV_List::GetText() {
  // An empty cache means "not built", so an empty list takes the path below each time.
  if (!asText_Cache.empty()) return asText_Cache;
  const int32_t n = List.count();
  if (n == 0) return ByteString();
  size_t total = 0;
  // The 3 stands for the separator and the line end: a 4-byte name with a 2-byte value takes 9
  // bytes.
  for (int32_t i = 0; i < n; ++i) total += rec(i)->name_len + rec(i)->value_len + 3u;
  std::string s;
  s.reserve(total);
  for (int32_t i = 0; i < n; ++i) {
    const Record* r = rec(i);
    s.append(name_of(*r)).push_back(fNameValueSeparator);
    s.append(value_of(*r)).append("\r\n");
  }
  asText_Cache = ByteString(std::move(s));
  return asText_Cache;
}

void TYQ_KV_List::SetText(const ByteString& t) {
  Clear();
  if (t.empty()) return;
  const std::string_view all = t.view();
  size_t start = 0;
  while (start < all.size()) {
    const size_t lf = all.find('\n', start);
    const bool has_lf = lf != std::string_view::npos;
    const size_t end = has_lf ? lf : all.size();
    std::string_view line = all.substr(start, end - start);
    // A carriage return is dropped only before a line feed, so a last line without one keeps it.
    if (has_lf && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = has_lf ? lf + 1 : all.size();
    const size_t sep = line.find(fNameValueSeparator);
    // Lines without a separator yield no pair.
    if (sep == std::string_view::npos) continue;
    // The name without the bytes 0x00..0x20 at both ends (as trim_text cuts them).
    std::string_view name = line.substr(0, sep);
    while (!name.empty() && static_cast<unsigned char>(name.front()) <= 0x20) name.remove_prefix(1);
    while (!name.empty() && static_cast<unsigned char>(name.back()) <= 0x20) name.remove_suffix(1);
    if (name.empty()) continue;
    // The value is not trimmed: with ':' as separator, "a: b" gives the value " b", blank
    // included.
    const std::string_view value = line.substr(sep + 1);
    append(name.data(), static_cast<int32_t>(name.size()), value.data(),
           static_cast<int32_t>(value.size()));
  }
  // Set after the appends, which clear it. Until the next change GetText returns the given text
  // unaltered, including lines that yielded no pair.
  asText_Cache = t;
}

// ---- Sessions ----

namespace {
// A reference the index hands out without owning the session: the registry owns it.
std::shared_ptr<TObject> unowned(TObject* p) {
  // This constructor shares ownership with an empty pointer: get() returns p, but dropping the
  // result deletes nothing. It must not be used after the session has been freed.
  return std::shared_ptr<TObject>(std::shared_ptr<TObject>(), p);
}
}  // namespace

TSession_Base::TSession_Base() : at_create_time(now_datetime()) {}

TSession_Base::~TSession_Base() {
  if (on_session_be_Free) {
    // Moved out first, so the callback cannot be reached a second time through the member. The
    // derived part of the session is already destroyed when it runs.
    auto f = std::move(on_session_be_Free);
    guarded_call("TSession_Base.on_session_be_Free", [&] { f(this); });
  }
}

void TSession_Base::SetActive(bool v) {
  if (v == FActive) return;
  // The flag changes before the hook runs, so Activate and Deactivate see the new state.
  FActive = v;
  if (v) {
    at_create_time = now_datetime();
    Activate();
  } else {
    Deactivate();
  }
}

TSession_Base_TMO::TSession_Base_TMO() : at_last_alive(now_datetime()) {}

void TSession_Base_TMO::Activate() { at_last_alive = now_datetime(); }

// Restarts the idle time that TSessions_List_In_Timeout measures; a session that never calls this
// goes stale after the time-out.
void TSession_Base_TMO::popo() { at_last_alive = now_datetime(); }

TSessions_List_Base::TSessions_List_Base()
    : SessionClass([] { return new TSession_Base(); }),
      list(std::make_unique<TThreadSafe_ObjectList>()) {}

TSessions_List_Base::~TSessions_List_Base() { clear(); }

TSession_Base* TSessions_List_Base::Find_By_UUID(const ByteString& uuid, bool CreateNew) {
  // Held through look-up and creation, so two threads asking for the same new UUID do not both
  // create a session.
  LockGuard g(list->Lock);
  if (auto* s = dynamic_cast<TSession_Base*>(index_uuid.GetValueObject(uuid).get())) return s;
  if (!CreateNew || uuid.empty() || !SessionClass) return nullptr;
  TSession_Base* s = SessionClass();
  if (!s) return nullptr;
  s->UUID = uuid;
  s->Hub = this;
  // A session deleted from outside thereby takes itself out of the list and the index.
  s->on_session_be_Free = [this](TSession_Base* sender) { Remove(sender); };
  s->SetActive(true);
  // The handler runs before the session is indexed or listed, so a look-up of its UUID from there
  // does not find it yet.
  if (onSessionCreate) guarded_call("TSessions_List_Base.onSessionCreate", [&] { onSessionCreate(s); });
  index_uuid.SetValue(uuid, unowned(s));
  list->Add(s, true);
  return s;
}

void TSessions_List_Base::update_index(TSession_Base* Sess, const ByteString& index_name,
                                       const ByteString& index_Value) {
  if (!Sess || index_name.empty()) return;
  // Index keys share one dictionary with the UUIDs: name "user" and value "42" give "user:42".
  // Setting a key again makes it point to the latest session.
  index_uuid.SetValue(index_name + ":" + index_Value, unowned(Sess));
}

TSession_Base* TSessions_List_Base::find_by_index(const ByteString& index_name,
                                                  const ByteString& index_Value) {
  return dynamic_cast<TSession_Base*>(index_uuid.GetValueObject(index_name + ":" + index_Value).get());
}

// The caller must hold the list's lock. The session is only taken out, not deleted.
void TSessions_List_Base::remove_locked(TSession_Base* Sess) {
  // Every key that answers with this session goes, index keys included, so no later
  // look-up can hand out a session that has left the registry.
  std::vector<ByteString> keys;
  index_uuid.ForEach(
      [&](int32_t, const ByteString& key, Variant& item, int64_t) {
        // Sess is only compared by address here, which also works when its destructor is what led
        // to this call.
        if (item.is_object() && item.object().get() == Sess) keys.push_back(key);
      },
      0);
  for (const ByteString& k : keys) index_uuid.RemoveKey(k);
  list->Remove(Sess);
  // Cleared so that deleting the session later does not call back into Remove.
  Sess->on_session_be_Free = nullptr;
}

void TSessions_List_Base::Remove(TSession_Base* Sess) {
  if (!Sess) return;
  LockGuard g(list->Lock);
  remove_locked(Sess);
}

TSession_Base* TSessions_List_Base::ForEach(const ForEachFunc& func, int64_t tag) {
  if (!func) return nullptr;
  LockGuard g(list->Lock);
  TObjectList* l = list->LockList();
  // The callback works from a copy, so it may add or remove sessions. It must not free one that is
  // still to come, as the copy would keep its pointer.
  std::vector<TObject*> snapshot(l->begin(), l->end());
  list->UnlockList();
  for (TObject* o : snapshot) {
    auto* s = static_cast<TSession_Base*>(o);
    bool next = true;
    guarded_call("TSessions_List_Base.ForEach", [&] { func(s, tag, next); });
    // Returns the session at which the callback stopped; null means the walk ran to its end.
    if (!next) return s;
  }
  return nullptr;
}

bool TSessions_List_Base::SessionExists(TSession_Base* Sess) {
  return list && list->IndexOf(Sess) >= 0;
}

int32_t TSessions_List_Base::count() { return list ? list->Count() : 0; }

void TSessions_List_Base::clear() {
  LockGuard g(list->Lock);
  // The index is emptied before the first delete, so no look-up can return a session that is being
  // freed.
  index_uuid.clear();
  while (TObject* o = list->Pop_Last(true)) {
    auto* s = static_cast<TSession_Base*>(o);
    // Without this, each destructor would call Remove for a session already popped.
    s->on_session_be_Free = nullptr;
    guarded_call("TSessions_List_Base.clear", [&] { delete s; });
  }
}

TSessions_List_In_Timeout::TSessions_List_In_Timeout() {
  // The sweep needs at_last_alive, which the plain session class does not have.
  SessionClass = [] { return new TSession_Base_TMO(); };
}

void TSessions_List_In_Timeout::Execute() {
  // A time-out below 1 turns the whole sweep off, removal of inactive sessions included.
  if (timeout_msec < 1) return;
  const TDateTime now = now_datetime();
  // Sweeps at most once a second however often it is called; the first call, with no earlier
  // check, goes ahead.
  if (at_last_check != 0 && msec_between(at_last_check, now) < 1000) return;
  at_last_check = now;
  std::vector<TSession_Base*> out;
  {
    LockGuard g(list->Lock);
    TObjectList* l = list->LockList();
    std::vector<TObject*> all(l->begin(), l->end());
    list->UnlockList();
    for (TObject* o : all) {
      auto* s = static_cast<TSession_Base*>(o);
      const auto* t = dynamic_cast<TSession_Base_TMO*>(s);
      // With a time-out of 30000, a session idle for exactly 30000 ms stays and one idle for 30001
      // goes. A session of another class gives null and is never stale.
      const bool stale = t && msec_between(t->at_last_alive, now) > timeout_msec;
      if (!s->Active() || stale) {
        remove_locked(s);
        out.push_back(s);
      }
    }
  }
  // The sweep has released its lock and the sessions are already unregistered, so a slow handler
  // does not hold up look-ups. The handler also gets sessions that were merely inactive, and must
  // not keep the pointer, since the session is deleted next.
  for (TSession_Base* s : out) {
    if (onSessionTimeout) guarded_call("TSessions_List_In_Timeout.onSessionTimeout", [&] { onSessionTimeout(s); });
    guarded_call("TSessions_List_In_Timeout.free", [&] { delete s; });
  }
}

}  // namespace qelt

// The JSON document model: nodes, arrays, conversions and the operations on them.
#include "foundation/yq_json_v2.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "foundation/ex_funcs_cp.h"
#include "foundation/ex_funcs_text.h"
#include "foundation/yq_encoder_base64.h"

namespace qelt {

namespace {

// Signed 64-bit decimal with an optional sign; false when it is not one or does not fit.
bool decimal_int(std::string_view s, int64_t& out) noexcept {
  // One leading plus is dropped because from_chars accepts a minus sign but no plus: "+42" is
  // parsed as "42", while "++42" is refused.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return false;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Decimal floating point with '.' and an optional exponent; false when it is not one.
bool decimal_float(std::string_view s, double& out) noexcept {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  const char c0 = s[0] == '-' && s.size() > 1 ? s[1] : s[0];
  if (!((c0 >= '0' && c0 <= '9') || c0 == '.')) return false;  // no "inf", "nan", "+-"
  const auto r = std::from_chars(s.data(), s.data() + s.size(), out, std::chars_format::general);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Rounds and clamps instead of casting directly, since casting a NaN or an out-of-range double to
// an integer is undefined behaviour. 2.5 gives 2, 3.5 gives 4, 1e300 gives the largest int64_t and
// NaN gives 0.
int64_t double_to_int(double d) noexcept {
  if (std::isnan(d)) return 0;
  const double r = std::nearbyint(d);  // the default rounding: halves to even
  if (r >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

// Orders bytes as unsigned values with a to z folded up to A to Z. Folding upward matters for the
// characters between the two ranges: "_" (0x5F) sorts after "a", which counts as 0x41. When one
// text is a prefix of the other, the shorter one is less.
int compare_ascii_folded(std::string_view a, std::string_view b) noexcept {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'a' && x <= 'z') x -= 32;
    if (y >= 'a' && y <= 'z') y -= 32;
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool starts_with_bin_marker(std::string_view s) noexcept {
  static constexpr char kMarker[] = ":BIN:";
  if (s.size() < 5) return false;
  for (int i = 0; i < 5; ++i) {
    char c = s[static_cast<size_t>(i)];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c != kMarker[i]) return false;
  }
  return true;
}

}  // namespace

// ---- Nodes ----

TJsonObject::TJsonObject(TJsonType kind) : FJsonType(kind) {
  o.c_int = 0;
  if (kind == json_type_object) o.c_object = new TJsonTableString;
  if (kind == json_type_array) o.c_array = new TJsonArray;
}
TJsonObject::TJsonObject(bool v) : FJsonType(json_type_boolean) { o.c_boolean = v; }
TJsonObject::TJsonObject(uint32_t v) : FJsonType(json_type_int) { o.c_int = v; }
TJsonObject::TJsonObject(int64_t v) : FJsonType(json_type_int) { o.c_int = v; }
TJsonObject::TJsonObject(double v) : FJsonType(json_type_double) { o.c_double = v; }
TJsonObject::TJsonObject(const TBytes& v) : FJsonType(json_type_string) {
  o.c_int = 0;
  o.c_string.assign(reinterpret_cast<const char*>(v.data()), v.size());
}
// Builds a temporary node through string_node so that the text gets the FC 5C rewrite for its code
// page, then takes over that node's string.
TJsonObject::TJsonObject(const ByteString& v) : FJsonType(json_type_string) {
  o.c_int = 0;
  TJsonPtr n = string_node(std::string(v.view()), v.code_page());
  o.c_string = std::move(n->o.c_string);
}

// Takes over the bytes as a string node. Under a code page other than UTF-8 the text is walked as
// one- and two-byte characters: in 81 FC 5C the walk goes from 0 to 2, past the FC at 1, so that
// FC is a second byte and nothing changes, while in 41 FC 5C it lands on 1 exactly and the text
// becomes 41 BA DA.
TJsonPtr TJsonObject::string_node(std::string&& bytes, uint16_t cp) {
  TJsonPtr n(new TJsonObject);
  n->FJsonType = json_type_string;
  n->o.c_int = 0;
  n->o.c_string = std::move(bytes);
  std::string& s = n->o.c_string;
  // FC 5C is U+9ED2 in code page 936 and is stored as BA DA (U+9ED1); only where FC
  // begins a character, so the second byte of another character is never rewritten.
  size_t i = s.find('\xFC');
  if (i == std::string::npos) return n;
  const bool pair = cp != CP_UTF8;
  size_t at = 0;  // the start of the next character, walking in pairs from the start
  for (; i != std::string::npos && i + 1 < s.size(); i = s.find('\xFC', i + 1)) {
    if (pair) {
      while (at < i) at += static_cast<unsigned char>(s[at]) >= 0x80 ? 2 : 1;
      if (at != i) continue;  // FC is the second byte of a character
    }
    if (s[i + 1] == '\x5C') {
      s[i] = '\xBA';
      s[i + 1] = '\xDA';
      ++i;
    }
  }
  return n;
}

TJsonObject::~TJsonObject() { free_children(); }

void TJsonObject::free_children() noexcept {
  // Detach every container below this node onto a work list before freeing it, so a deep
  // tree is freed without recursion: each node deleted here has no children left.
  std::vector<TJsonObject*> work;
  // Moves the children of one node to the work list and frees its container. Each slot is nulled
  // as its pointer is taken, because the array's destructor deletes whatever its slots still hold
  // and would free the same child twice.
  auto take = [&work](TJsonObject* n) {
    if (n->o.c_object) {
      TJsonAvlIterator it(n->o.c_object);
      for (it.First(); it.GetIter(); it.Next()) {
        TJsonAvlEntry e = it.GetIter();
        if (e->value) work.push_back(std::exchange(e->value, nullptr));
      }
      delete std::exchange(n->o.c_object, nullptr);
    }
    if (n->o.c_array) {
      for (TJsonObject*& slot : n->o.c_array->FArray)
        if (slot) work.push_back(std::exchange(slot, nullptr));
      delete std::exchange(n->o.c_array, nullptr);
    }
  };
  take(this);
  while (!work.empty()) {
    TJsonObject* n = work.back();
    work.pop_back();
    take(n);
    // This runs the destructor and so free_children again, but take has already nulled both
    // containers, so the nested call finds nothing to do and ends at once.
    delete n;
  }
}

ByteString TJsonObject::GetString(const ByteString& key, const ByteString& def) {
  return TJsonRef(this).GetString(key, def);
}
int64_t TJsonObject::GetInt(const ByteString& key, int64_t def) {
  return TJsonRef(this).GetInt(key, def);
}
TDateTime TJsonObject::GetDateTime(const ByteString& key) {
  return TJsonRef(this).GetDateTime(key);
}
int32_t TJsonObject::GetBin(const ByteString& key, TBytes& out) {
  return TJsonRef(this).GetBin(key, out);
}
ByteString TJsonObject::asJson(bool format) { return TJsonRef(this).asJson(format); }
void TJsonObject::Put(const ByteString& key, const ByteString& value) {
  TJsonRef(this).Put(key, value);
}
void TJsonObject::Put(const ByteString& key, int64_t value) { TJsonRef(this).Put(key, value); }
void TJsonObject::Put(const ByteString& key, double value) { TJsonRef(this).Put(key, value); }
void TJsonObject::Put(const ByteString& key, TJsonPtr value) {
  TJsonRef(this).Put(key, std::move(value));
}
bool TJsonObject::IsType(TJsonType kind) { return FJsonType == kind; }

// ---- Arrays ----

// The 32 slots of a new array are allocated on its first store: many arrays stay empty.
TJsonArray::TJsonArray() : FSize(32) {}

TJsonArray::~TJsonArray() {
  // A node's own teardown has emptied the slots; an array freed on its own frees its
  // elements (each of which frees its subtree without recursion).
  for (TJsonObject* n : FArray) delete n;
}

int32_t TJsonArray::Add(const ByteString& value) { return TJsonArrayRef(this).Add(value); }
int32_t TJsonArray::Add(int64_t value) { return TJsonArrayRef(this).Add(value); }
void TJsonArray::Remove(int32_t index) { TJsonArrayRef(this).Remove(index); }

// Takes ownership of node in every case: it is stored, or freed on return when the array is
// missing or the index is out of range. An element already at index is deleted, so references to
// it become invalid. An index past the length leaves null slots before it, and these count towards
// the length.
void TJsonArrayRef::Put(int32_t index, TJsonPtr node) const {
  if (!a_ || !node || index < 0) return;
  if (index > TJsonArray::kMaxIndex) return;  // the node is freed on return
  if (index >= a_->FSize) {
    // Capacity doubles, or jumps to index + 32 when doubling is not enough: with 32 slots, index
    // 32 gives 64, and index 100 gives 132 because 64 is too small. The 64-bit type keeps the
    // doubling from overflowing.
    int64_t size = int64_t{2} * a_->FSize;
    if (size <= index) size = int64_t{index} + 32;
    a_->FSize = static_cast<int32_t>(size);
  }
  if (a_->FArray.size() < static_cast<size_t>(a_->FSize))
    a_->FArray.resize(static_cast<size_t>(a_->FSize), nullptr);
  TJsonObject*& slot = a_->FArray[static_cast<size_t>(index)];
  delete slot;
  slot = node.release();
  if (index >= a_->FLength) a_->FLength = index + 1;
}

int32_t TJsonArrayRef::Add(TJsonPtr node) const {
  if (!a_) return -1;
  const int32_t index = a_->FLength;
  Put(index, std::move(node));
  return index;
}

int32_t TJsonArrayRef::Add(const ByteString& value) const {
  if (!a_) return -1;
  return Add(std::make_unique<TJsonObject>(value));
}

int32_t TJsonArrayRef::Add(int64_t value) const {
  if (!a_) return -1;
  return Add(std::make_unique<TJsonObject>(value));
}

// An index outside the array and a null slot both give a reference without a node. The range test
// uses FLength because FArray can be longer, with unused null slots behind the last element.
TJsonRef TJsonArrayRef::Get(int32_t index) const noexcept {
  if (!a_ || index < 0 || index >= a_->FLength) return TJsonRef();
  return TJsonRef(a_->FArray[static_cast<size_t>(index)]);
}

// Removes without keeping the order: taking index 1 out of [a, b, c, d] leaves [a, d, c]. A loop
// that removes while going upward must look at the same index again, since another element now
// stands there.
void TJsonArrayRef::Remove(int32_t index) const {
  if (!a_ || index < 0 || index >= a_->FLength) return;
  auto& slots = a_->FArray;
  const size_t last = static_cast<size_t>(a_->FLength - 1);
  delete slots[static_cast<size_t>(index)];
  slots[static_cast<size_t>(index)] = slots[last];  // the last element moves into the gap
  // Clears the old last slot so that the moved element has one owner; when index was itself the
  // last, this drops the pointer just deleted.
  slots[last] = nullptr;
  --a_->FLength;
}

int32_t TJsonArrayRef::AddObject(const ByteString& text) const {
  TJsonPtr n = TJsonObject::Parse(text);
  if (!n || !a_) return -1;
  return Add(std::move(n));
}

// Builds one object from alternating names and values and appends it. count is capped by the
// span's size, and a name left without a value is dropped: five entries give two pairs. A name
// that is empty or not text is skipped together with its value.
int32_t TJsonArrayRef::addObject2(std::span<const TaggedValue> values, int32_t count) const {
  if (count < 1 || !a_) return -1;
  TJsonPtr obj = TJsonObject::CreateObject();
  TJsonRef r(obj);
  const size_t n = std::min(values.size(), static_cast<size_t>(count));
  for (size_t i = 0; i + 1 < n; i += 2) {
    const TaggedValue& name = values[i];
    const ByteString key = name.kind() == TaggedValue::Kind::Text ? name.as_text()
                                                                   : ByteString(std::string());
    if (key.empty()) continue;
    const TaggedValue& v = values[i + 1];
    switch (v.kind()) {
      case TaggedValue::Kind::Int: r.Put(key, v.as_int()); break;
      case TaggedValue::Kind::UInt: r.Put(key, static_cast<int64_t>(v.as_uint())); break;
      case TaggedValue::Kind::Char: r.Put(key, static_cast<int64_t>(
                                                   static_cast<unsigned char>(v.as_char())));
        break;
      case TaggedValue::Kind::Bool: r.Put(key, ByteString(v.as_bool() ? "1" : "0")); break;
      // Stored as a string with two decimals, so 1.5 becomes "1.50". Fixed notation writes out all
      // integer digits, hence the large buffer.
      case TaggedValue::Kind::Float: {
        char buf[400];
        const auto res = std::to_chars(buf, buf + sizeof buf, v.as_float(),
                                       std::chars_format::fixed, 2);
        r.Put(key, ByteString(std::string_view(buf, static_cast<size_t>(res.ptr - buf))));
        break;
      }
      default: r.Put(key, consts_to_text({v})); break;
    }
  }
  return Add(std::move(obj));
}

bool TJObjectEnumerator::MoveNext() noexcept {
  if (!JsonArray) return false;
  ++FIndex;
  return FIndex < JsonArray->Length();
}

TJsonRef TJObjectEnumerator::GetCurrent() const noexcept {
  return TJsonArrayRef(JsonArray).Get(FIndex);
}

// ---- Reading ----

TJsonTableString* TJsonRef::AsObject() const noexcept {
  return IsType(json_type_object) ? p_->o.c_object : nullptr;
}

TJsonArrayRef TJsonRef::AsArray() const noexcept {
  return IsType(json_type_array) ? TJsonArrayRef(p_->o.c_array) : TJsonArrayRef();
}

TJsonRef TJsonRef::GetObject(const ByteString& key) const {
  TJsonTableString* t = AsObject();
  return t ? TJsonRef(t->Get(key)) : TJsonRef();
}

ByteString TJsonRef::GetString(const ByteString& key, const ByteString& def) const {
  TJsonRef m = GetObject(key);
  return m ? m.AsString(-1) : def;
}

// def is returned only when there is no such member. One that is present but cannot be read as a
// number gives 0: the text "abc" with a def of 7 returns 0.
int64_t TJsonRef::GetInt(const ByteString& key, int64_t def) const {
  TJsonRef m = GetObject(key);
  return m ? m.AsInteger() : def;
}

double TJsonRef::GetFloat(const ByteString& key, double def) const {
  TJsonRef m = GetObject(key);
  return m ? m.AsDouble() : def;
}

TDateTime TJsonRef::GetDateTime(const ByteString& key) const {
  return iso_text_to_datetime(GetString(key, ByteString()).view(), 0);
}

// Reads back what put stored. out is cleared first and the result is the number of decoded bytes,
// so 0 covers a missing member, text without the marker and an empty payload alike.
int32_t TJsonRef::GetBin(const ByteString& key, TBytes& out) const {
  out.clear();
  TJsonRef m = GetObject(key);
  if (!m || !starts_with_bin_marker(m.AsString(5).view())) return 0;
  TBytes all = m.asBytes();
  all.erase(all.begin(), all.begin() + 5);
  out = base64_decode_bytes(all);
  return static_cast<int32_t>(out.size());
}

// limit applies to string nodes only and counts bytes, not characters; a negative limit means the
// whole text and 0 gives an empty one. Other kinds are written out in full.
ByteString TJsonRef::AsString(int32_t limit) const {
  if (!p_) return ByteString();
  switch (p_->FJsonType) {
    case json_type_null: return ByteString("null");
    case json_type_boolean: return ByteString(p_->o.c_boolean ? "true" : "false");
    case json_type_double: {
      char buf[400];
      return ByteString(std::string_view(buf, json_format_double(p_->o.c_double, buf, sizeof buf)));
    }
    case json_type_int: {
      char buf[24];
      const auto r = std::to_chars(buf, buf + sizeof buf, p_->o.c_int);
      return ByteString(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
    }
    case json_type_object:
    case json_type_array: return asJson(false);
    case json_type_string: {
      const std::string& s = p_->o.c_string;
      if (limit == 0) return ByteString();
      if (limit > 0 && static_cast<size_t>(limit) < s.size())
        return ByteString(std::string_view(s.data(), static_cast<size_t>(limit)));
      return ByteString(std::string_view(s));
    }
  }
  return ByteString();
}

// What cannot be converted gives 0. Text must be a whole integer: "12" gives 12 but "12.7" gives
// 0, while a double of 12.7 rounds to 13. Text beyond the 64-bit range also gives 0, whereas a
// double that large is clamped.
int64_t TJsonRef::AsInteger() const noexcept {
  if (!p_) return 0;
  switch (p_->FJsonType) {
    case json_type_boolean: return p_->o.c_boolean ? 1 : 0;
    case json_type_double: return double_to_int(p_->o.c_double);
    case json_type_int: return p_->o.c_int;
    case json_type_string: {
      int64_t v = 0;
      return decimal_int(p_->o.c_string, v) ? v : 0;
    }
    default: return 0;
  }
}

double TJsonRef::AsDouble() const noexcept {
  if (!p_) return 0.0;
  switch (p_->FJsonType) {
    case json_type_boolean: return p_->o.c_boolean ? 1.0 : 0.0;
    case json_type_double: return p_->o.c_double;
    case json_type_int: return static_cast<double>(p_->o.c_int);
    case json_type_string: {
      double v = 0.0;
      return decimal_float(p_->o.c_string, v) ? v : 0.0;
    }
    default: return 0.0;
  }
}

// Text is judged by its length, not its content, so "false" and "0" are true and only an empty
// string is false. Null, objects and arrays count as true; a reference without a node is false.
bool TJsonRef::AsBoolean() const noexcept {
  if (!p_) return false;
  switch (p_->FJsonType) {
    case json_type_boolean: return p_->o.c_boolean;
    case json_type_double: return p_->o.c_double != 0.0;  // NaN != 0 holds: true
    case json_type_int: return p_->o.c_int != 0;
    case json_type_string: return !p_->o.c_string.empty();
    default: return true;
  }
}

TBytes TJsonRef::asBytes() const {
  if (!p_) return TBytes();
  if (p_->FJsonType == json_type_string)
    return TBytes(p_->o.c_string.begin(), p_->o.c_string.end());
  const ByteString t = asJson(false);
  return TBytes(t.bytes(), t.bytes() + t.size());
}

int32_t TJsonRef::ArrayLength() const noexcept { return AsArray().Length(); }

TJsonRef TJsonRef::GetArray_Item(int32_t index) const noexcept { return AsArray().Get(index); }

TJObjectEnumerator TJsonRef::GetEnumerator() const noexcept {
  return TJObjectEnumerator(AsArray().get(), IsType(json_type_array) ? p_ : nullptr);
}

// ---- Changing ----

void TJsonRef::Put(const ByteString& key, const ByteString& value) const {
  TJsonTableString* t = AsObject();
  if (!t || key.empty()) return;
  t->Put(key, std::make_unique<TJsonObject>(value));
}

void TJsonRef::Put(const ByteString& key, int64_t value) const {
  if (TJsonTableString* t = AsObject()) t->Put(key, std::make_unique<TJsonObject>(value));
}

void TJsonRef::Put(const ByteString& key, double value) const {
  if (TJsonTableString* t = AsObject()) t->Put(key, std::make_unique<TJsonObject>(value));
}

void TJsonRef::Put(const ByteString& key, TJsonPtr value) const {
  if (TJsonTableString* t = AsObject()) t->Put(key, std::move(value));
}

// Writes binary data as text that GetBin can recognise: the marker followed by base64, so the
// bytes 01 02 03 become ":BIN:AQID". Nothing is stored for a null pointer, a count of zero or
// less, or a node that is not an object.
void TJsonRef::put(const ByteString& key, const void* p, int32_t count) const {
  if (!p || count <= 0 || !AsObject()) return;
  const auto* b = static_cast<const uint8_t*>(p);
  const TBytes enc = base64_encode_bytes(TBytes(b, b + count));
  std::string text(":BIN:");
  text.append(enc.begin(), enc.end());
  Put(key, std::make_unique<TJsonObject>(TBytes(text.begin(), text.end())));
}

// An index at or past the end appends instead of leaving a gap: with three elements, index 10
// stores at 3, where TJsonArrayRef::Put would store at 10 with null slots between.
void TJsonRef::SetArray_Item(int32_t index, TJsonPtr node) const {
  TJsonArrayRef a = AsArray();
  if (!a || index < 0) return;
  if (index < a.Length())
    a.Put(index, std::move(node));
  else
    a.Add(std::move(node));
}

TJsonRef TJsonRef::addToArray(TJsonPtr node) const {
  TJsonObject* raw = node.get();
  TJsonArrayRef a = AsArray();
  if (!a) return TJsonRef();
  const int32_t before = a.Length();
  a.Add(std::move(node));
  // Put can refuse a node, which is then already freed; the grown length proves that raw is stored
  // and may be handed out.
  return a.Length() > before ? TJsonRef(raw) : TJsonRef();
}

TJsonRef TJsonRef::asArray_Get(int32_t i) const noexcept { return AsArray().Get(i); }

TJsonRef TJsonRef::asArray_Get(int32_t i, int32_t j) const noexcept {
  return asArray_Get(i).asArray_Get(j);
}

int32_t TJsonRef::KeyCount() const noexcept {
  TJsonTableString* t = AsObject();
  return t ? t->count() : 0;
}

ByteString TJsonRef::KeyOf(int32_t index) const {
  TJsonTableString* t = AsObject();
  if (!t) return ByteString();
  TJsonObject* v = nullptr;
  return t->KeyOF(index, v);
}

// Copies the tree with a work list in place of recursion, so a deep tree does not use up the
// stack. Nulls are left out, which shortens arrays: [1, null, 2] becomes [1, 2]. A null root gives
// no copy at all.
TJsonPtr TJsonRef::Clone() const {
  if (!p_ || p_->FJsonType == json_type_null) return nullptr;
  // One node copied without its children; containers come back empty.
  auto shallow = [](const TJsonObject* s) -> TJsonPtr {
    switch (s->FJsonType) {
      case json_type_null: return nullptr;
      case json_type_boolean: return std::make_unique<TJsonObject>(s->o.c_boolean);
      case json_type_double: return std::make_unique<TJsonObject>(s->o.c_double);
      case json_type_int: return std::make_unique<TJsonObject>(s->o.c_int);
      case json_type_string: return TJsonObject::string_node(std::string(s->o.c_string), CP_GBK);
      default: return std::make_unique<TJsonObject>(s->FJsonType);
    }
  };
  TJsonPtr root = shallow(p_);
  // Pairs each source container with its still empty copy. The raw pointers stay valid because the
  // new nodes are already owned by the tree under root, and growing an array moves pointers, not
  // nodes.
  std::vector<std::pair<const TJsonObject*, TJsonObject*>> work{{p_, root.get()}};
  while (!work.empty()) {
    auto [src, dst] = work.back();
    work.pop_back();
    if (src->FJsonType == json_type_object) {
      TJsonAvlIterator it(src->o.c_object);
      for (it.First(); it.GetIter(); it.Next()) {
        TJsonAvlEntry e = it.GetIter();
        if (!e->value) continue;
        TJsonPtr c = shallow(e->value);
        if (!c) continue;
        TJsonObject* raw = dst->o.c_object->Put(e->key, std::move(c));
        if (raw && (raw->FJsonType == json_type_object || raw->FJsonType == json_type_array))
          work.emplace_back(e->value, raw);
      }
    } else if (src->FJsonType == json_type_array) {
      const TJsonArray* a = src->o.c_array;
      TJsonArrayRef da(dst->o.c_array);
      for (int32_t i = 0; i < a->FLength; ++i) {
        const TJsonObject* el = a->FArray[static_cast<size_t>(i)];
        if (!el) continue;
        TJsonPtr c = shallow(el);
        if (!c) continue;
        TJsonObject* raw = c.get();
        da.Add(std::move(c));
        if (raw->FJsonType == json_type_object || raw->FJsonType == json_type_array)
          work.emplace_back(el, raw);
      }
    }
  }
  return root;
}

// Numbers and booleans compare by value, so true equals 1. When one side is text, the other is
// turned into text too: "10" against 9 is less because '1' sorts before '9', and true equals
// "TRUE" since case is folded. Null, containers and references without a node give cpError, which
// is no ordering.
TJsonCompareResult TJsonRef::Compare(TJsonRef other) const {
  const TJsonType a = JsonType(), b = other.JsonType();
  auto numeric = [](TJsonType k) {
    return k == json_type_boolean || k == json_type_double || k == json_type_int;
  };
  if (!p_ || !other.p_) return cpError;
  if (numeric(a) && numeric(b)) {
    // Two integers are compared exactly; as doubles, 9007199254740993 and 9007199254740992 would
    // come out equal.
    if (a == json_type_int && b == json_type_int) {
      const int64_t x = p_->o.c_int, y = other.p_->o.c_int;
      return x < y ? cpLess : (x == y ? cpEqu : cpGreat);
    }
    const double d = AsDouble() - other.AsDouble();
    if (d < 0) return cpLess;
    if (d == 0) return cpEqu;
    return cpGreat;  // greater, or not a number
  }
  if ((a == json_type_string && (numeric(b) || b == json_type_string)) ||
      (b == json_type_string && numeric(a))) {
    const ByteString x = AsString(-1), y = other.AsString(-1);
    const int c = compare_ascii_folded(x.view(), y.view());
    return c < 0 ? cpLess : (c == 0 ? cpEqu : cpGreat);
  }
  return cpError;
}

// The result is a deep copy that can outlive this tree and be changed without affecting it. It is
// empty when there is no first element or that element is null.
std::shared_ptr<TJsonObject> TJsonRef::First_InArray() const {
  TJsonPtr c = GetArray_Item(0).Clone();
  return std::shared_ptr<TJsonObject>(std::move(c));
}

TaggedValue TJsonRef::GetField(const ByteString& key) const {
  return TaggedValue(GetString(key, ByteString()));
}

// Stores the value as text whatever its kind, so a number set here becomes a string node.
void TJsonRef::SetField(const ByteString& key, const TaggedValue& value) const {
  Put(key, consts_to_text({value}));
}

// ---- json_from_text ----

TJsonPtr json_from_text(const ByteString& text) {
  const ByteString t = trim_text(text);
  const std::string_view v = t.view();
  // These spellings skip the parser. "null" yields an empty object, not a null pointer, and the
  // doubled brackets are taken as empty containers too.
  if (v == "{}" || v == "null" || v == "{{}}") return TJsonObject::CreateObject();
  if (v == "[]" || v == "[[]]") return std::make_unique<TJsonObject>(json_type_array);
  TJsonPtr n = TJsonObject::Parse(t);
  if (n && !n->IsType(json_type_object) && !n->IsType(json_type_array)) return nullptr;
  return n;
}

}  // namespace qelt

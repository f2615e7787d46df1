/*
 * Implements a keyed store made of two independent ordered trees, one for integer keys and one for
 * text keys, plus the record format their entries are saved in. Setters and getters find a node
 * under that tree's own lock; text keys are first folded, because the tree compares folded forms
 * only. Removals postpone freeing while a walk is running and raise a modification count, which
 * tells the walk to search for its place again. Expiry is lazy: an entry past its time stays in
 * the tree until a checking read, RemoveExpire or an ordinary removal takes it out.
 */
#include "foundation/containers/ext_list_dict.h"

#include <algorithm>

#include "foundation/bytes/byte_order.h"
#include "foundation/system/ex_funcs_time.h"
#include "foundation/text/ex_funcs_cp.h"
#include "foundation/text/ex_funcs_num.h"
#include "foundation/text/ex_funcs_text.h"
#include "foundation/text/yq_encoder_utf8.h"
#include "foundation/threads/guarded_call.h"

namespace qelt {

namespace {

// ---- Key order ----

const TDictionary_TreeNode* node_of(const void* data) {
  return static_cast<const TDictionary_TreeNode*>(data);
}

// Integer keys: descending as unsigned 64-bit numbers.
int32_t cmp_u64_desc(uint64_t a, uint64_t b) { return a > b ? -1 : (a < b ? 1 : 0); }

int32_t compare_int_nodes(const void* a, const void* b) {
  // Keys 5, -1 and 1 are ordered -1, 5, 1, because -1 cast to unsigned is the largest 64-bit
  // number.
  return cmp_u64_desc(static_cast<uint64_t>(node_of(a)->Key_int),
                      static_cast<uint64_t>(node_of(b)->Key_int));
}
// The look-up form of the order: key points to a bare uint64_t, not to a node. It must agree with
// compare_int_nodes, or FindKey would go down the wrong branch and miss entries.
int32_t compare_int_key(const void* key, const void* data) {
  return cmp_u64_desc(*static_cast<const uint64_t*>(key),
                      static_cast<uint64_t>(node_of(data)->Key_int));
}

int32_t compare_str_nodes(const void* a, const void* b) {
  return compare_folded_keys(node_of(a)->folded, node_of(b)->folded);
}
// Here key points to a string that is already folded; an unfolded one would miss entries that were
// stored under their folded form.
int32_t compare_str_key(const void* key, const void* data) {
  return compare_folded_keys(*static_cast<const std::u16string*>(key), node_of(data)->folded);
}

}  // namespace

void fold_text_key(const ByteString& k, std::u16string& out) {
  std::string_view v = k.view();
  // The cut comes before decoding, so "ab\0x" and "ab" fold to the same key, and a key that starts
  // with a zero byte folds to nothing.
  if (const size_t z = v.find('\0'); z != std::string_view::npos) v = v.substr(0, z);
  out.clear();
  // Pure ASCII text reads the same in both code pages, so it is widened byte by byte without a
  // decoder.
  if (first_high_byte(v) == v.size()) {
    out.resize(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      const auto c = static_cast<unsigned char>(v[i]);
      // Upper and lower case ASCII letters lie 32 apart: 'a' is 97 and becomes 65, 'A'.
      out[i] = static_cast<char16_t>((c >= 'a' && c <= 'z') ? c - 32 : c);
    }
    return;
  }
  // A key with any tag other than UTF-8 is decoded as code page 936.
  out = k.code_page() == CP_UTF8 ? utf8_to_utf16(v) : cp936_to_utf16(v);
  // Only a-z is folded, so non-ASCII letters that differ in case remain different keys.
  for (char16_t& c : out) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  }
}

namespace {

// The folded form of a looked-up key, in a per-thread buffer so look-ups allocate nothing
// once the buffer has grown. Callers copy it before anything else can fold on this
// thread (a walk callback may look up again).
const std::u16string& fold_lookup(const ByteString& k) {
  thread_local std::u16string buf;
  fold_text_key(k, buf);
  return buf;
}

int64_t now_2010() { return msec_since_2010(now_datetime()); }

// A time-out of 50 gives now + 1200, one of 5000 gives now + 5200. The sum is made in 64 bits, so
// the largest 32-bit time-out cannot overflow it.
int64_t expiry_from(int32_t timeout_msec) {
  return now_2010() + std::max<int64_t>(1000, timeout_msec) + 200;
}

// The value of a node; a time-out above 0 also sets a new expiry, 0 or less keeps the one
// it has (a new node has none).
void dict_store_value(TDictionary_TreeNode& n, const Variant& value, int32_t timeout_msec) {
  n.value = value;
  if (timeout_msec > 0) n.Timeout_PTS_MSec = expiry_from(timeout_msec);
}

// The comparison is strict: an entry with expiry 5000 is still readable at 5000 and expired at
// 5001. saved_at already refuses it at 5000.
bool is_expired(const TDictionary_TreeNode* n, int64_t now) {
  return n->Timeout_PTS_MSec > 0 && n->Timeout_PTS_MSec < now;
}

// ---- Save format helpers ----

void put_le(std::string& out, uint64_t v, int bytes) {
  const size_t at = out.size();
  out.resize(at + static_cast<size_t>(bytes));
  // The span is taken after the resize, because growing the string may move its buffer.
  const MutableByteSpan b = as_writable_bytes(out);
  if (bytes == 8) {
    store_le64(b, at, v);
  } else if (bytes == 4) {
    store_le32(b, at, static_cast<uint32_t>(v));
  } else {
    b[at] = static_cast<uint8_t>(v);
  }
}

// A length of 0 succeeds without touching the stream, so empty keys and values load; a short read
// counts as failure.
bool read_exact(TStream* s, void* buf, int32_t n) {
  return n == 0 || s->Read(buf, n) == n;
}

// Reads 1, 4 or 8 bytes; more would overrun the local buffer. On failure v keeps its old value.
bool read_le(TStream* s, uint64_t& v, int bytes) {
  uint8_t b[8];
  if (!read_exact(s, b, bytes)) return false;
  const ByteSpan span(b, static_cast<size_t>(bytes));
  v = bytes == 8 ? load_le64(span) : (bytes == 4 ? load_le32(span) : b[0]);
  return true;
}

// The value's bytes in the process default code page.
std::string value_text_in_default_cp(const Variant& v) {
  const bool utf8 = default_code_page() == CP_UTF8;
  if (const ByteString* t = v.text_ptr()) {
    // ASCII bytes are the same in either code page, so they are returned without conversion.
    if (t->empty() || first_high_byte(t->view()) == t->size()) return t->str();
    const bool src_utf8 = t->code_page() == CP_UTF8;
    if (src_utf8 == utf8) return t->str();
    return src_utf8 ? utf8_to_cp936(t->view()) : cp936_to_utf8(t->view());
  }
  if (const WideString* w = v.wide_ptr()) return unicode_to_ansi(*w, utf8).str();
  return std::string();
}

// Appends expiry (8 bytes), key kind (1), key, value tag (1) and value, the sequence
// LoadFromStream reads back. An integer key with an integer value takes 8 + 1 + 8 + 1 + 8 = 26
// bytes; the text key "abc" with the text "xy" takes 8 + 1 + 4 + 3 + 1 + 4 + 2 = 23.
void append_record(std::string& out, const TDictionary_TreeNode& n) {
  put_le(out, static_cast<uint64_t>(n.Timeout_PTS_MSec), 8);
  out.push_back(static_cast<char>(n.Node_type));
  if (n.Node_type == 1) {
    put_le(out, static_cast<uint64_t>(n.Key_int), 8);
  } else {
    // The length counts the key's original bytes, not its folded form; the key's code page tag is
    // not written.
    put_le(out, static_cast<uint32_t>(n.key.len()), 4);
    out.append(n.key.view());
  }
  using K = Variant::Kind;
  switch (n.value.kind()) {
    // These kinds are all widened to 8 bytes and their own kind is not recorded, so they load as
    // 64-bit integers.
    case K::Int8: case K::Int16: case K::Int32: case K::Int64:
    case K::UInt8: case K::UInt16: case K::Bool:
      out.push_back(10);
      put_le(out, static_cast<uint64_t>(n.value.int_bits()), 8);
      break;
    case K::Text: case K::Wide: {
      out.push_back(11);
      const std::string t = value_text_in_default_cp(n.value);
      put_le(out, static_cast<uint32_t>(t.size()), 4);
      out.append(t);
      break;
    }
    default:
      out.push_back(12);  // empty, null, unsigned 32/64-bit, floating point, objects
      break;
  }
}

// Entries with an expiry still ahead (compared as unsigned) are the ones saved.
bool saved_at(const TDictionary_TreeNode& n, int64_t now) {
  // An entry that never expires has 0 here. No unsigned number is below 0, so the second test
  // fails and the entry is not saved.
  return n.Timeout_PTS_MSec >= 0 &&
         static_cast<uint64_t>(now) < static_cast<uint64_t>(n.Timeout_PTS_MSec);
}

int32_t write_bytes(TStream* s, const std::string& bytes) {
  if (bytes.empty()) return 0;
  return s->Write(bytes.data(), static_cast<int32_t>(bytes.size()));
}

}  // namespace

// ---- Entry ----

void TDictionary_TreeNode::set_key(const ByteString& k) {
  // The tree orders nodes by the folded form, so both fields must change together, and only while
  // the node is outside a tree; otherwise its position would no longer match its key.
  key = k;
  fold_text_key(key, folded);
}

// The copy belongs to no tree yet. Its constructor points Data at the copy itself, which is what
// the comparators receive, so Data must not be copied from this node.
std::unique_ptr<TDictionary_TreeNode> TDictionary_TreeNode::Clone() const {
  auto c = std::make_unique<TDictionary_TreeNode>();
  c->Key_int = Key_int;
  c->key = key;
  c->folded = folded;
  c->value = value;
  c->Timeout_PTS_MSec = Timeout_PTS_MSec;
  c->Node_type = Node_type;
  return c;
}

int32_t TDictionary_TreeNode::SaveToStream(TStream* stream) const {
  // The return value 0 covers both a missing stream and an entry that is not due to be saved.
  if (!stream || !saved_at(*this, now_2010())) return 0;
  std::string rec;
  append_record(rec, *this);
  return write_bytes(stream, rec);
}

// Everything is read into locals and committed at the end, which is how a failed read leaves the
// entry as it was. The stream's position is not put back on failure.
int32_t TDictionary_TreeNode::LoadFromStream(TStream* stream) {
  if (!stream) return -1;
  const auto remaining = [stream] { return stream->Size() - stream->Position(); };
  int32_t got = 0;
  // A u32 length and that many bytes, no more than the stream still holds.
  const auto read_sized = [&](std::string& bytes) {
    uint64_t len = 0;
    if (!read_le(stream, len, 4)) return false;
    // A length of 0xFFFFFFFF becomes -1 here and is refused before a buffer is sized from it.
    const auto n = static_cast<int32_t>(static_cast<uint32_t>(len));
    if (n < 0 || n > remaining()) return false;
    bytes.assign(static_cast<size_t>(n), '\0');
    if (!read_exact(stream, bytes.data(), n)) return false;
    got += 4 + n;
    return true;
  };
  uint64_t expiry = 0, kind = 0, tag = 0, v = 0;
  if (!read_le(stream, expiry, 8) || !read_le(stream, kind, 1)) return -1;
  got += 9;
  // The locals start from the present fields, so whatever the record does not carry is kept: a
  // text-key record leaves Key_int alone.
  int64_t key_int = Key_int;
  ByteString key_str = key;
  if (kind == 1) {
    if (!read_le(stream, v, 8)) return -1;
    got += 8;
    key_int = static_cast<int64_t>(v);
    key_str = ByteString();
  } else if (kind == 2) {
    std::string bytes;
    if (!read_sized(bytes)) return -1;
    key_str = ByteString(std::move(bytes));
  } else {
    return -1;
  }
  if (!read_le(stream, tag, 1)) return -1;
  got += 1;
  // Only tags 10 and 11 carry a value. Any other tag, 12 included, reads no further bytes and
  // keeps the value this entry already had.
  Variant val = value;
  if (tag == 10) {
    if (!read_le(stream, v, 8)) return -1;
    got += 8;
    val = Variant(static_cast<int64_t>(v));
  } else if (tag == 11) {
    std::string bytes;
    if (!read_sized(bytes)) return -1;
    val = Variant(ByteString(std::move(bytes)));
  }
  // Nothing is read from here on, so no read failure can leave the entry half filled.
  Timeout_PTS_MSec = static_cast<int64_t>(expiry);
  Node_type = static_cast<int32_t>(kind);
  Key_int = key_int;
  set_key(key_str);
  value = std::move(val);
  return got;
}

// ---- Store ----

TDictionary::TDictionary() : Key_Tree_Int(&compare_int_nodes), key_tree_Str(&compare_str_nodes) {}

// After both trees are emptied, each lock is taken and dropped once more, which waits for a thread
// still holding it before the members are destroyed.
TDictionary::~TDictionary() {
  clear();
  { LockGuard g(Lock_int); }
  { LockGuard g(lock_Str); }
}

// The caller must hold Lock_int, and the node is good only as long as it does. The key is passed
// by address as uint64_t because compare_int_key reads it that way.
TDictionary_TreeNode* TDictionary::find_int(int64_t key) const {
  const auto k = static_cast<uint64_t>(key);
  return static_cast<TDictionary_TreeNode*>(Key_Tree_Int.tree.FindKey(&k, &compare_int_key));
}

// Expects a key already put through fold_text_key, with lock_Str held by the caller.
TDictionary_TreeNode* TDictionary::find_str(const std::u16string& folded) const {
  return static_cast<TDictionary_TreeNode*>(
      key_tree_Str.tree.FindKey(&folded, &compare_str_key));
}

// The caller holds the side's lock and must not use the node afterwards.
void TDictionary::remove_node(Side& side, TDictionary_TreeNode* n) {
  ++side.mods;
  // The value goes now, so an object is released with its entry and never parked.
  n->value = Variant();
  if (side.walking > 0) {
    // A walk may still stand on this node: unlink it and free it when the walk ends.
    side.tree.Unlink(n);
    // The key and its folded form stay intact in the graveyard, because walk compares against them
    // to find the next entry.
    side.graveyard.push_back(n);
    return;
  }
  // Emptied before the tree takes the node back, so that no string memory stays with it.
  n->key = ByteString();
  n->folded = std::u16string();
  side.tree.Delete(n);
}

void TDictionary::remove_all(Side& side) {
  if (side.tree.Count() == 0) return;
  if (side.walking > 0) {
    // The nodes are collected first, because unlinking one changes the links that FindSuccessor
    // follows.
    std::vector<TDictionary_TreeNode*> all;
    for (TAVLTreeNode* n = side.tree.FindLowest(); n; n = TAVLTree::FindSuccessor(n)) {
      all.push_back(static_cast<TDictionary_TreeNode*>(n));
    }
    for (TDictionary_TreeNode* n : all) remove_node(side, n);
    return;
  }
  ++side.mods;
  // Emptying folded breaks the order, which does no harm here: FindSuccessor is given a node and
  // no comparator, and the tree is cleared straight afterwards.
  for (TAVLTreeNode* n = side.tree.FindLowest(); n; n = TAVLTree::FindSuccessor(n)) {
    auto* d = static_cast<TDictionary_TreeNode*>(n);
    d->value = Variant();
    d->key = ByteString();
    d->folded = std::u16string();
  }
  side.tree.Clear();
}

void TDictionary::end_walk(Side& side) {
  // Walks can nest when a callback starts another one, so only the outermost frees the removed
  // nodes; an outer walk may still stand on one of them.
  if (--side.walking > 0) return;
  std::vector<TDictionary_TreeNode*> dead;
  dead.swap(side.graveyard);
  for (TDictionary_TreeNode* n : dead) {
    n->key = ByteString();
    n->folded = std::u16string();
    side.tree.NodeManager()->DisposeNode(n);
  }
}

// Calls visit(node) for every entry in order while the side's lock is held by the
// caller; visit returns false to stop. When the callback changed the tree, the walk
// resumes at the first entry after the visited key.
template <class Visit>
void TDictionary::walk(Side& side, Visit&& visit) {
  ++side.walking;
  auto* n = static_cast<TDictionary_TreeNode*>(side.tree.FindLowest());
  while (n) {
    const uint64_t before = side.mods;
    if (!visit(n)) break;
    // Writing a new value to an existing key does not raise mods, since the tree keeps its shape,
    // and the cheap successor step remains valid.
    if (side.mods == before) {
      n = static_cast<TDictionary_TreeNode*>(TAVLTree::FindSuccessor(n));
      continue;
    }
    // First entry strictly after n's key (n itself may have left the tree).
    const TListSortCompare cmp = side.tree.OnCompare();
    TAVLTreeNode* next = nullptr;
    for (TAVLTreeNode* p = side.tree.Root; p;) {
      // Integer keys 9, 5, 2, with 5 removed by its own callback: 9 sorts before 5, so the search
      // goes right; 2 sorts after it and is remembered as next. An equal key also goes right, so
      // an entry removed and added again under the same key is not visited twice.
      if (cmp(n, p->Data) < 0) {
        next = p;
        p = p->Left;
      } else {
        p = p->Right;
      }
    }
    n = static_cast<TDictionary_TreeNode*>(next);
  }
  // This must run however the loop ends, or walking would stay raised and removed nodes would pile
  // up in the graveyard. So visit must not throw.
  end_walk(side);
}

// ---- Setters ----

void TDictionary::SetValue(int64_t key, const ByteString& value) { SetValueVar(key, Variant(value), 0); }
// Like the other short setters, this passes time-out 0: writing over an entry does not prolong its
// life.
void TDictionary::SetValue(int64_t key, std::shared_ptr<TObject> obj) {
  SetValueVar(key, Variant(std::move(obj)), 0);
}
void TDictionary::SetValue(int64_t key, int64_t value) { SetValueVar(key, Variant(value), 0); }
void TDictionary::SetValue(const ByteString& key, int64_t value) {
  SetValueVar(key, Variant(value), 0);
}
void TDictionary::SetValue(const ByteString& key, const ByteString& value) {
  SetValueVar(key, Variant(value), 0);
}
void TDictionary::SetValue(const ByteString& key, std::shared_ptr<TObject> obj) {
  SetValueVar(key, Variant(std::move(obj)), 0);
}

void TDictionary::SetValueVar(int64_t key, const Variant& value, int32_t timeout_msec) {
  if (key == 0) return;
  LockGuard g(Lock_int);
  if (TDictionary_TreeNode* n = find_int(key)) {
    dict_store_value(*n, value, timeout_msec);
    return;
  }
  // The node is filled in completely before Add, because the tree places it by its key. release()
  // then hands ownership to the tree.
  auto fresh = std::make_unique<TDictionary_TreeNode>();
  fresh->Key_int = key;
  fresh->Node_type = 1;
  dict_store_value(*fresh, value, timeout_msec);
  // Tells a walk in progress on this thread that the tree has changed shape.
  ++Key_Tree_Int.mods;
  Key_Tree_Int.tree.Add(fresh.release());
}

// An update changes the value only: after "Name" is set, setting "NAME" reaches the same entry,
// whose key still reads "Name" in walks.
void TDictionary::SetValueVar(const ByteString& key, const Variant& value, int32_t timeout_msec) {
  if (key.empty()) return;
  const std::u16string& f = fold_lookup(key);
  if (f.empty()) return;  // only zero bytes up front: no key
  LockGuard g(lock_Str);
  if (TDictionary_TreeNode* n = find_str(f)) {
    dict_store_value(*n, value, timeout_msec);
    return;
  }
  auto fresh = std::make_unique<TDictionary_TreeNode>();
  fresh->key = key;
  // A copy is needed, since f refers to the per-thread buffer that the next look-up overwrites.
  fresh->folded = f;
  fresh->Node_type = 2;
  dict_store_value(*fresh, value, timeout_msec);
  ++key_tree_Str.mods;
  key_tree_Str.tree.Add(fresh.release());
}

// ---- Getters ----

Variant TDictionary::GetVarValue(int64_t key) {
  if (key == 0) return Variant();
  LockGuard g(Lock_int);
  TDictionary_TreeNode* n = find_int(key);
  if (!n) return Variant();
  // The clock is read only for entries that have an expiry. An expired one is removed on the spot,
  // or parked if a walk is running.
  if (n->Timeout_PTS_MSec > 0 && is_expired(n, now_2010())) {
    remove_node(Key_Tree_Int, n);
    return Variant();
  }
  // The result is copied while the lock is still held, so a later change or removal does not
  // affect it.
  return n->value;
}

Variant TDictionary::GetVarValue(const ByteString& key) {
  if (key.empty()) return Variant();
  const std::u16string& f = fold_lookup(key);
  LockGuard g(lock_Str);
  TDictionary_TreeNode* n = find_str(f);
  if (!n) return Variant();
  if (n->Timeout_PTS_MSec > 0 && is_expired(n, now_2010())) {
    remove_node(key_tree_Str, n);
    return Variant();
  }
  return n->value;
}

ByteString TDictionary::GetValue(const ByteString& key) { return GetVarValue(key).to_text(); }

ByteString TDictionary::GetValue(int64_t key) {
  const Variant v = GetVarValue(key);
  if (const ByteString* t = v.text_ptr()) return *t;
  return ByteString();
}

int64_t TDictionary::GetValue_int(const ByteString& key, int64_t def) {
  if (key.empty()) return def;
  const std::u16string& f = fold_lookup(key);
  LockGuard g(lock_Str);
  TDictionary_TreeNode* n = find_str(f);
  if (!n) return def;
  int64_t out = 0;
  return n->value.to_int(out) ? out : def;
}

int64_t TDictionary::GetValue_int(int64_t key) {
  // GetVarValue has let go of the lock when it returns, so the conversion works on a private copy.
  const Variant v = GetVarValue(key);
  int64_t out = 0;
  return v.to_int(out) ? out : 0;
}

std::shared_ptr<TObject> TDictionary::GetValueObject(const ByteString& key) {
  if (key.empty()) return nullptr;
  const std::u16string& f = fold_lookup(key);
  LockGuard g(lock_Str);
  TDictionary_TreeNode* n = find_str(f);
  // An owning pointer, once copied here, keeps the object alive after the entry has gone.
  return n ? n->value.object() : nullptr;
}

std::shared_ptr<TObject> TDictionary::GetValueObject(int64_t key) {
  return GetVarValue(key).object();
}

// Tests presence alone: an entry past its expiry still counts as existing until something removes
// it.
bool TDictionary::KeyExists(int64_t key) {
  if (key == 0) return false;
  LockGuard g(Lock_int);
  return find_int(key) != nullptr;
}

bool TDictionary::KeyExists(const ByteString& key) {
  if (key.empty()) return false;
  const std::u16string& f = fold_lookup(key);
  LockGuard g(lock_Str);
  return find_str(f) != nullptr;
}

// ---- Walks ----

void TDictionary::ForEach(const TForEach_func& func, int64_t tag) {
  if (!func) return;
  {
    LockGuard g(lock_Str);
    // The text lock is released before the integer lock is taken, so integer entries can change
    // between the two walks.
    walk(key_tree_Str, [&](TDictionary_TreeNode* n) {
      // The value is passed by reference, so the function can replace it in place;
      // FreeValuesAsOBject relies on this.
      guarded_call("TDictionary.ForEach", [&] { func(0, n->key, n->value, tag); });
      return true;
    });
  }
  LockGuard g(Lock_int);
  walk(Key_Tree_Int, [&](TDictionary_TreeNode* n) {
    const ByteString k = int_to_text_fast(n->Key_int);
    guarded_call("TDictionary.ForEach", [&] { func(0, k, n->value, tag); });
    return true;
  });
}

void TDictionary::ForEach_Ex(const TForEach_func_ex& func, intptr_t tag) {
  if (!func) return;
  // Carries a stop from the first walk over to the second, which would otherwise start regardless.
  bool go = true;
  {
    LockGuard g(lock_Str);
    walk(key_tree_Str, [&](TDictionary_TreeNode* n) {
      // Preset to true, so a callback that fails before setting its flag does not end the walk.
      bool next = true;
      guarded_call("TDictionary.ForEach_Ex", [&] { func(0, n->key, n->value, tag, next); });
      go = next;
      return next;
    });
  }
  if (!go) return;
  LockGuard g(Lock_int);
  walk(Key_Tree_Int, [&](TDictionary_TreeNode* n) {
    bool next = true;
    const ByteString k = int_to_text_fast(n->Key_int);
    guarded_call("TDictionary.ForEach_Ex", [&] { func(1, k, n->value, tag, next); });
    return next;
  });
}

// Entries stay in place with their keys and expiry; assigning through the reference changes no
// tree, so the walk steps on normally.
void TDictionary::FreeValuesAsOBject() {
  ForEach(
      [](int32_t, const ByteString&, Variant& item, int64_t) {
        if (item.is_object()) item = Variant::Null();
      },
      0);
}

// ---- Removal ----

void TDictionary::RemoveKey(int64_t key) {
  if (key == 0) return;
  LockGuard g(Lock_int);
  if (TDictionary_TreeNode* n = find_int(key)) remove_node(Key_Tree_Int, n);
}

void TDictionary::RemoveKey(const ByteString& key) {
  if (key.empty()) return;
  // This branch scans the whole tree and compares stored bytes instead of folded keys. "a*"
  // removes an entry named "A*" but leaves "abc".
  if (key.view().find('*') != std::string_view::npos) {
    LockGuard g(lock_Str);
    std::vector<TDictionary_TreeNode*> hits;
    for (TAVLTreeNode* p = key_tree_Str.tree.FindLowest(); p; p = TAVLTree::FindSuccessor(p)) {
      auto* n = static_cast<TDictionary_TreeNode*>(p);
      if (same_text(n->key.view(), key.view())) hits.push_back(n);
    }
    for (TDictionary_TreeNode* n : hits) remove_node(key_tree_Str, n);
    return;
  }
  const std::u16string& f = fold_lookup(key);
  LockGuard g(lock_Str);
  if (TDictionary_TreeNode* n = find_str(f)) remove_node(key_tree_Str, n);
}

// Covers the text side only; expired integer entries go when GetVarValue meets them. count limits
// removals, not steps, so with few expired entries the scan crosses the entire tree.
void TDictionary::RemoveExpire(int32_t count) {
  if (count <= 0) return;
  const int64_t now = now_2010();
  LockGuard g(lock_Str);
  std::vector<TDictionary_TreeNode*> hits;
  for (TAVLTreeNode* p = key_tree_Str.tree.FindLowest();
       p && static_cast<int32_t>(hits.size()) < count; p = TAVLTree::FindSuccessor(p)) {
    auto* n = static_cast<TDictionary_TreeNode*>(p);
    if (is_expired(n, now)) hits.push_back(n);
  }
  for (TDictionary_TreeNode* n : hits) remove_node(key_tree_Str, n);
}

// The locks are taken one after the other, so another thread may see one side empty and the other
// still filled.
void TDictionary::clear() {
  {
    LockGuard g(Lock_int);
    remove_all(Key_Tree_Int);
  }
  LockGuard g(lock_Str);
  remove_all(key_tree_Str);
}

// ---- Copying and persistence ----

void TDictionary::copy_side(Side& mine, RecursiveLock& my_lock, Side& theirs,
                            RecursiveLock& their_lock) {
  // The source is cloned under its own lock, which is released before the target's is taken. Two
  // stores copying from each other at once therefore cannot block one another here.
  std::vector<std::unique_ptr<TDictionary_TreeNode>> copies;
  {
    LockGuard g(their_lock);
    copies.reserve(static_cast<size_t>(theirs.tree.Count()));
    for (TAVLTreeNode* p = theirs.tree.FindLowest(); p; p = TAVLTree::FindSuccessor(p)) {
      copies.push_back(static_cast<TDictionary_TreeNode*>(p)->Clone());
    }
  }
  LockGuard g(my_lock);
  remove_all(mine);
  // remove_all leaves mods alone when the tree was already empty, so the additions are counted
  // here.
  ++mine.mods;
  for (auto& c : copies) mine.tree.Add(c.release());
}

void TDictionary::CopyFrom(TDictionary& other) {
  if (&other == this) return;
  // Each side is copied at its own moment; a change to other between the two calls can show in one
  // side only.
  copy_side(Key_Tree_Int, Lock_int, other.Key_Tree_Int, other.Lock_int);
  copy_side(key_tree_Str, lock_Str, other.key_tree_Str, other.lock_Str);
}

// Only the entries are copied: the clone starts with its own empty name and a null UserData.
std::unique_ptr<TDictionary> TDictionary::Clone() {
  auto d = std::make_unique<TDictionary>();
  d->CopyFrom(*this);
  return d;
}

int32_t TDictionary::SaveToStream(TStream* stream) {
  if (!stream) return 0;
  const int64_t start = stream->Position();
  const int64_t now = now_2010();
  // The count precedes the records but is known only after the loop, so each section is built in
  // memory first. That also means the lock is not held during the stream write.
  const auto section = [now](Side& side, RecursiveLock& lock) {
    std::string body;
    int32_t count = 0;
    LockGuard g(lock);
    for (TAVLTreeNode* p = side.tree.FindLowest(); p; p = TAVLTree::FindSuccessor(p)) {
      const auto* n = static_cast<const TDictionary_TreeNode*>(p);
      if (!saved_at(*n, now)) continue;
      append_record(body, *n);
      ++count;
    }
    std::string out;
    put_le(out, static_cast<uint32_t>(count), 4);
    out.append(body);
    return out;
  };
  write_bytes(stream, section(Key_Tree_Int, Lock_int));
  write_bytes(stream, section(key_tree_Str, lock_Str));
  // Measured from the stream's position. An empty store writes two zero counts, 8 bytes.
  return static_cast<int32_t>(stream->Position() - start);
}

int32_t TDictionary::LoadFromStream(TStream* /*stream*/) { return 0; }

}  // namespace qelt

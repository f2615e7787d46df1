// The JSON document model: a tree of TJsonObject nodes, the member table of object nodes,
// and the reader and writer of JSON text.
//
// Text is bytes: strings keep the bytes they were given (code page 936 or UTF-8 alike);
// only \u escapes produce UTF-8. Object keys compare ignoring ASCII letter case, members
// are listed in the order of a 32-bit key hash (highest first), and a JSON null is never
// stored: reading [1,null] gives one element, {"a":null} no member.
//
// Ownership: a document is a root node (std::unique_ptr, or a local) and everything below
// it. The nodes, member tables, keys, strings and slot arrays a document makes come from an
// arena the root owns, and ending the root frees them all with one release. A node handed
// to a container becomes the container's and keeps its address; it stays a document of
// its own inside the other (its parts in its own arena), freed when it is replaced or
// removed or when the container's document ends. A node of one document is put into
// another only as a copy (Clone) or by moving its whole document. A value replaced or
// removed goes back to its document's arena at once, for the next node to reuse. Getters
// hand out references into the tree, valid while the tree is not changed.
//
// Absent nodes: every node operation lives on TJsonRef, a nullable view. On an absent node
// getters give their default or an empty result and setters do nothing, so lookups chain
// safely: json(root).GetObject("a").GetInt("b", 0).
//
// Deep trees: reading is bounded to 32 levels; trees built in code may be deeper, and
// writing, cloning and freeing walk them with explicit stacks, never by recursion.
//
// A tree has no lock; writing a node's text changes the node (its writer and cached text).
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string_view>
#include <vector>

#include "foundation/bytes/byte_string.h"
#include "foundation/bytes/tagged_value.h"
#include "foundation/containers/stream.h"
#include "foundation/system/ex_funcs_time.h"
#include "foundation/text/ex_funcs_text.h"

namespace qelt {

enum TJsonType : uint8_t {
  json_type_null = 0,
  json_type_boolean = 1,
  json_type_double = 2,
  json_type_int = 3,
  json_type_object = 4,
  json_type_array = 5,
  json_type_string = 6,
};

enum TJsonCompareResult : uint8_t { cpLess, cpEqu, cpGreat, cpError };

class TJsonObject;
class TJsonArray;
class TJsonRef;
class TJsonArrayRef;
class TJsonWriterString;
using TJsonPtr = std::unique_ptr<TJsonObject>;

// ---------------------------------------------------------------------------------------
// Arena

// The memory of one document: blocks carved from chunks that grow as the document does;
// blocks given back are kept by size for reuse, and everything goes at once when the arena
// ends. Big blocks are heap blocks of their own, freed when given back. Objects that hold
// heap memory of their own (a node's cached text) are registered and freed at the end.
class TJsonArena {
 public:
  TJsonArena() = default;
  ~TJsonArena();
  TJsonArena(const TJsonArena&) = delete;
  TJsonArena& operator=(const TJsonArena&) = delete;
  // A thread keeps a few arenas' memory for its next documents (see the nodes' below).
  static void* operator new(size_t n);
  static void operator delete(void* p) noexcept;

  // At least n bytes, aligned to 8 (enough for every part of a document). A small block
  // with none of its size given back is carved here, inline: the reader takes most of a
  // document's blocks this way.
  [[gnu::returns_nonnull]] void* allocate(size_t n) {
    if (kInlineCarve && n - 1 < kSmallMax) {
      const size_t r = (n + kSmallStep - 1) & ~(kSmallStep - 1);
      // (Before the first chunk both ends are null: no room.)
      if (!free_[r / kSmallStep - 1] && static_cast<size_t>(end_ - cur_) >= r) {
        void* p = cur_;
        cur_ += r;
        return p;
      }
    }
    return allocate_any(n);
  }
  // The same, carved without a look at the blocks given back: for the reader, whose new
  // document has given back next to nothing.
  [[gnu::returns_nonnull]] void* allocate_fresh(size_t n) {
    if (kInlineCarve && n - 1 < kSmallMax) {
      const size_t r = (n + kSmallStep - 1) & ~(kSmallStep - 1);
      if (static_cast<size_t>(end_ - cur_) >= r) {
        void* p = cur_;
        cur_ += r;
        return p;
      }
    }
    return allocate_any(n);
  }
  // Gives back a block of n bytes (the n it was allocated with).
  void deallocate(void* p, size_t n) noexcept;

  // Calls fn(obj) when the arena ends, unless cancelled first; gives the record to cancel.
  struct Cleanup {
    void (*fn)(void*);
    void* obj;
    Cleanup* prev;
    Cleanup* next;
    TJsonArena* owner;
  };
  Cleanup* on_release(void (*fn)(void*), void* obj);
  // Forgets the record (and gives its memory back) without calling it.
  static void cancel(Cleanup* c) noexcept;

  // Unmaps the large chunks that ended documents left for the next ones (as malloc_trim
  // gives the heap's free memory back).
  static void release_kept_chunks() noexcept;

  // A pointer kept beside an object of the document (for what few of its objects need, so
  // that the others stay small), or none; setting none forgets it.
  void* side(const void* key) const noexcept;
  void set_side(const void* key, void* value);
  // The same for the one heap node the arena serves, its document's root: no search.
  void* root_side() const noexcept { return root_side_; }
  void set_root_side(void* value) noexcept { root_side_ = value; }

  // Heap blocks the arena holds now (chunks and big blocks) and the bytes in them.
  size_t heap_blocks() const noexcept { return chunk_count_ + big_count_; }
  size_t heap_bytes() const noexcept { return heap_bytes_; }

  // The arena that carved the block at p (a small block: a node, a table, an array), or
  // none when p lies in no arena's memory. A search under a process-wide lock: for what
  // few parts of a document need their arena without a container at hand (a scalar node's
  // side state), so that those parts need not point to it. Arenas are made with new.
  static TJsonArena* owner_of(const void* p) noexcept;

 private:
  static constexpr size_t kSmallStep = 8;
  static constexpr size_t kSmallMax = 512;                 // 8-byte size classes up to here
  static constexpr size_t kBigMin = size_t{64} << 10;     // from here a heap block each
  static constexpr int kClasses = kSmallMax / kSmallStep + 7;  // then 1, 2, ... 64 KiB
  static size_t class_size(size_t n, int& cls) noexcept;
  // (Never none: a failure throws; so the nodes placed in its blocks need no check.)
  [[gnu::returns_nonnull]] void* allocate_any(size_t n);
  // Under AddressSanitizer every block goes through allocate_any, which unpoisons it.
#if defined(__SANITIZE_ADDRESS__)
  static constexpr bool kInlineCarve = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  static constexpr bool kInlineCarve = false;
#else
  static constexpr bool kInlineCarve = true;
#endif
#else
  static constexpr bool kInlineCarve = true;
#endif
  [[gnu::returns_nonnull]] void* carve(size_t n);
  struct Chunk {
    Chunk* next;
    size_t size;
    TJsonArena* owner;  // the arena carving it now (chunks are kept for the next ones)
  };
  struct Big {
    Big* prev;
    Big* next;
    size_t size;
    size_t pad;
  };
  // The first blocks come from the arena itself: a small document then costs one heap
  // block for its arena, not two.
  static constexpr size_t kInlineBytes = 1024;
  alignas(16) char inline_[kInlineBytes];
  Chunk* chunks_ = nullptr;
  char* cur_ = nullptr;
  char* end_ = nullptr;
  size_t next_chunk_ = 1024;
  Big* bigs_ = nullptr;
  void* free_[kClasses] = {};
  Cleanup* cleanups_ = nullptr;
  struct SideTable;
  SideTable* side_ = nullptr;
  void* root_side_ = nullptr;
  size_t chunk_count_ = 0;
  size_t big_count_ = 0;
  size_t heap_bytes_ = 0;
};

// ---------------------------------------------------------------------------------------
// Member index

// h := h * 129 + b + 0x9E370101 (mod 2^32) over the bytes, 'a'..'z' taken as 'A'..'Z'.
uint32_t key_hash(std::string_view key) noexcept;

// Key comparison: both keys decoded to UTF-16 through their tags and compared unit by
// unit with 'a'..'z' taken as 'A'..'Z'; a prefix comes first. <0, 0, >0.
int json_key_compare(const ByteString& a, const ByteString& b);

// A member's key: its bytes and code page. Longer keys live in the table's arena, or on
// the heap for a table without one (a table made on its own), which frees them with the
// entry. The length is one byte beside the code page (so an entry takes 40 bytes); a key
// of kLong bytes or more, and a heap key, keeps its length in the 8 bytes before its
// bytes.
class TJsonKey {
 public:
  TJsonKey() = default;
  TJsonKey(const TJsonKey&) = delete;
  TJsonKey& operator=(const TJsonKey&) = delete;
  ~TJsonKey() {
    if (n_ == kHeap) delete[] (u_.p - kPrefix);
  }
  // Stores a copy of `v` from the arena, or from the heap when there is none.
  void assign(std::string_view v, uint16_t cp, TJsonArena* arena) {
    // Most keys are short and most keys assigned to were empty: no memory to take or
    // give back.
    if (v.size() <= kInline && n_ <= kInline) {
      const char* b = v.data();
      const size_t n = v.size();
      if (n >= 4) {
        uint32_t x, y;
        std::memcpy(&x, b, 4);
        std::memcpy(&y, b + n - 4, 4);
        std::memcpy(u_.in, &x, 4);
        std::memcpy(u_.in + n - 4, &y, 4);
      } else if (n > 0) {
        u_.in[0] = b[0];
        u_.in[n / 2] = b[n / 2];
        u_.in[n - 1] = b[n - 1];
      }
      n_ = static_cast<uint8_t>(n);
      cp_ = cp;
      return;
    }
    assign_any(v, cp, arena);
  }
  // Gives the bytes back (to the arena) and leaves the key empty.
  void release(TJsonArena* arena) noexcept;

  const char* data() const noexcept { return n_ <= kInline ? u_.in : u_.p; }
  size_t size() const noexcept { return n_ < kLong ? n_ : prefixed_size(); }
  bool empty() const noexcept { return n_ == 0; }
  std::string_view view() const noexcept { return std::string_view(data(), size()); }
  uint16_t code_page() const noexcept { return n_ == 0 ? CP_GBK : cp_; }
  ByteString str() const { return ByteString(view(), cp_); }
  operator ByteString() const { return str(); }  // NOLINT: keys read as byte strings
  friend bool operator==(const TJsonKey& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const TJsonKey& a, const char* b) noexcept {
    return a.view() == std::string_view(b ? b : "");
  }

 private:
  void assign_any(std::string_view v, uint16_t cp, TJsonArena* arena);
  size_t prefixed_size() const noexcept {
    uint64_t n;
    std::memcpy(&n, u_.p - kPrefix, sizeof n);
    return static_cast<size_t>(n);
  }
  // Keys up to 8 bytes (most) are kept in the entry itself.
  static constexpr uint8_t kInline = 8;
  // n_: the length up to kLong - 1; kLong: a longer key in the arena; kHeap: a heap key.
  static constexpr uint8_t kLong = 254;
  static constexpr uint8_t kHeap = 255;
  static constexpr size_t kPrefix = 8;
  union {
    char* p;
    char in[kInline];
  } u_ = {nullptr};
  uint16_t cp_ = CP_GBK;
  uint8_t n_ = 0;
};

struct RJsonAvlEntry {
  static constexpr int kEarlier = 0;
  static constexpr int kLater = 1;
  RJsonAvlEntry* link[2] = {nullptr, nullptr};  // [kEarlier], [kLater] in member order
  TJsonObject* value = nullptr;  // owned by the entry in a TJsonTableString
  // The balance shares the key's last word: an entry (many per document) takes 40 bytes.
  [[no_unique_address]] TJsonKey key;
  int8_t balance = 0;  // height(later) - height(earlier)
  uint32_t hash = 0;
};
using TJsonAvlEntry = RJsonAvlEntry*;

enum TJsonAvlSearchType : uint8_t { stEQual = 1, stLess = 2, stGreater = 4 };
using TJsonAvlSearchTypes = uint8_t;  // a set of TJsonAvlSearchType bits

// A height-balanced tree in member order: hash descending, then the key comparison.
class TJsonAvlTree {
 public:
  TJsonAvlTree() = default;
  TJsonAvlTree(const TJsonAvlTree&) = delete;
  TJsonAvlTree& operator=(const TJsonAvlTree&) = delete;
  // Subclasses that own more than the entries clear themselves in their own destructor.
  virtual ~TJsonAvlTree();

  virtual void DisposeEntry(TJsonAvlEntry e);
  virtual int CompareEntries(TJsonAvlEntry a, TJsonAvlEntry b);
  // The key's place against the entry; `hash` is key_hash(key).
  virtual int CompareKey(const ByteString& key, uint32_t hash, TJsonAvlEntry e);
  // Places a new entry (taking it over). An equal entry already there is kept and
  // returned, and the new one disposed of; otherwise the new entry is returned.
  virtual TJsonAvlEntry Insert(TJsonAvlEntry e);
  virtual TJsonAvlEntry Find(const ByteString& key, TJsonAvlSearchTypes types = stEQual);
  virtual void Clear();

  bool IsEmpty() const noexcept { return FRoot == nullptr; }
  int32_t count() const noexcept { return FCount; }
  // Removes and disposes of the entry with the same key; nothing when there is none.
  void Delete(const ByteString& key);

 protected:
  friend class TJsonAvlIterator;
  friend class TJsonRef;
  friend class TJsonObject;
  template <class Sink>
  friend void json_write_tree(Sink& sink, const TJsonObject* node, bool format, int32_t level,
                              bool utf8);
  // Where a search for a new entry ended, and what placing it there has to rebalance: y
  // is the deepest entry on the path whose balance is not 0 (where a rotation may be
  // needed), ys the link that points at it, da the directions taken below y.
  struct InsertPath {
    explicit InsertPath(TJsonAvlEntry& root) noexcept : ys(&root), y(root), slot(&root) {}
    // Goes on from p toward the side cmp (against p) names.
    void step(TJsonAvlEntry p, int cmp) noexcept {
      if (p->balance != 0) {
        ys = slot;
        y = p;
        k = 0;
      }
      const int dir = cmp > 0 ? RJsonAvlEntry::kLater : RJsonAvlEntry::kEarlier;
      da[k++] = static_cast<uint8_t>(dir);
      slot = &p->link[dir];
    }
    TJsonAvlEntry* ys;
    TJsonAvlEntry y;
    TJsonAvlEntry* slot;
    uint8_t da[64];
    int k = 0;
  };
  // Places n at the end of the path (no equal entry was found on it) and rebalances.
  void link_new(TJsonAvlEntry n, const InsertPath& path);
  TJsonAvlEntry FRoot = nullptr;
  int32_t FCount = 0;
};

// The members of one object node; disposing of an entry frees its value. A table of a
// document takes its entries and keys from the document's arena and copies a value given
// from outside into it; a table made on its own keeps heap entries and the values given.
class TJsonTableString : public TJsonAvlTree {
 public:
  TJsonTableString() = default;
  explicit TJsonTableString(TJsonArena* arena) noexcept : arena_(arena) {}
  ~TJsonTableString() override;
  void DisposeEntry(TJsonAvlEntry e) override;

  // Removes (and frees) a member with the same key, then stores `value` under the key as
  // given; none only removes. Gives the stored value.
  TJsonObject* Put(const ByteString& key, TJsonPtr value);
  TJsonObject* Get(const ByteString& key);
  // The key and value at the 0-based position in member order; empty and none when the
  // index is out of range.
  ByteString KeyOF(int32_t index, TJsonObject*& value);
  TJsonArena* arena() const noexcept { return arena_; }

 private:
  friend class TJsonObject;
  // Stores a node that already belongs to this table's document; none only removes.
  TJsonObject* put_own(std::string_view key, uint16_t cp, TJsonObject* value);
  TJsonObject* put_own(const ByteString& key, TJsonObject* value) {
    return put_own(key.view(), key.code_page(), value);
  }
  // The reader's members of one object: each read into an entry of the table's arena (a
  // null value too), then placed into the empty table all at once, as put_own would place
  // them in the order read.
  RJsonAvlEntry* read_entry(std::string_view key, uint16_t cp, uint32_t hash, TJsonObject* value) {
    auto* e = new (arena_->allocate_fresh(sizeof(RJsonAvlEntry))) RJsonAvlEntry;
    e->key.assign(key, cp, arena_);
    e->hash = hash;
    e->value = value;
    return e;
  }
  void place_read(RJsonAvlEntry* const* entries, size_t n);
  friend class TJsonRef;
  TJsonArena* arena_ = nullptr;
};

// Walks a tree in member order along a fixed path; allocates nothing.
class TJsonAvlIterator {
 public:
  explicit TJsonAvlIterator(TJsonAvlTree* tree) noexcept : FTree(tree) {}
  void First();
  void Last();
  void Next();
  void Prior();
  TJsonAvlEntry GetIter() const noexcept { return FDepth > 0 ? FPath[FDepth - 1] : nullptr; }
  // Moves to the entry that Find would give.
  void Search(const ByteString& key, TJsonAvlSearchTypes types);

 private:
  static constexpr int kMaxPath = 63;
  void descend(TJsonAvlEntry e, int dir);  // from e, always to link[dir]
  void step(int dir);                       // Next (kLater) or Prior (kEarlier)
  TJsonAvlTree* FTree;
  uint64_t FBranch = 0;  // bit d: FPath[d + 1] is FPath[d]'s later child
  int64_t FDepth = -1;
  TJsonAvlEntry FPath[kMaxPath] = {};
};

// ---------------------------------------------------------------------------------------
// Writers

class TJsonWriter {
 public:
  virtual ~TJsonWriter() = default;
  virtual int32_t Append(const void* p, int32_t count) = 0;
  virtual int32_t AppendText(const ByteString& s);
  virtual void Clear() = 0;
  // Writes the node as JSON text; gives a non-negative number.
  virtual int32_t Write(const TJsonObject* node, bool format, int32_t level);
  bool is_utf8 = false;
};

class TJsonWriterString : public TJsonWriter {
 public:
  TJsonWriterString();
  int32_t Append(const void* p, int32_t count) override;
  void Clear() override;
  int32_t Write(const TJsonObject* node, bool format, int32_t level) override;
  ByteString Data() const { return ByteString(std::string_view(FBuf.data(), FDataLen)); }
  int32_t Size() const noexcept { return FSize; }
  int32_t Position() const noexcept { return FBPos; }
  const char* bytes() const noexcept { return FBuf.data(); }
  int32_t DataLen() const noexcept { return FDataLen; }

  // The direct form of Append the reader and the writer use.
  void append(const char* p, size_t n) {
    if (static_cast<int64_t>(n) >= static_cast<int64_t>(FSize) - FBPos) grow(n);
    std::memcpy(FBuf.data() + FBPos, p, n);
    FBPos += static_cast<int32_t>(n);
    FDataLen = FBPos;
  }
  void append(char c) {
    if (FSize - FBPos <= 1) grow(1);
    FBuf[static_cast<size_t>(FBPos++)] = c;
    FDataLen = FBPos;
  }
  // Drops bytes from the end.
  void truncate(int32_t n) noexcept { FBPos = FDataLen = n; }

 private:
  void grow(size_t n);
  std::vector<char> FBuf;
  int32_t FDataLen = 0;
  int32_t FBPos = 0;
  int32_t FSize = 0;
};

class TJsonWriterStream : public TJsonWriter {
 public:
  explicit TJsonWriterStream(TStream* stream) noexcept : FStream(stream) {}
  int32_t Append(const void* p, int32_t count) override;
  void Clear() override;

 private:
  TStream* FStream;  // not owned
};

class TJsonWriterFake : public TJsonWriter {
 public:
  int32_t Append(const void* p, int32_t count) override;
  void Clear() override { size = 0; }
  int32_t size = 0;
};

// ---------------------------------------------------------------------------------------
// Reader

enum TJsonTokenerError : uint8_t {
  json_tokener_success = 0,
  json_tokener_continue = 1,
  json_tokener_error_depth = 2,
  json_tokener_error_parse_eof = 3,
  json_tokener_error_parse_unexpected = 4,
  json_tokener_error_parse_null = 5,
  json_tokener_error_parse_boolean = 6,
  json_tokener_error_parse_number = 7,
  json_tokener_error_parse_array = 8,
  json_tokener_error_parse_object_key_name = 9,
  json_tokener_error_parse_object_key_sep = 10,
  json_tokener_error_parse_object_value_sep = 11,
  json_tokener_error_parse_string = 12,
  json_tokener_error_parse_comment = 13,
};

enum TJsonTokenerState : uint8_t {
  json_tokener_state_eatws,
  json_tokener_state_start,
  json_tokener_state_finish,
  json_tokener_state_null,
  json_tokener_state_comment_start,
  json_tokener_state_comment,
  json_tokener_state_comment_eol,
  json_tokener_state_comment_end,
  json_tokener_state_string,
  json_tokener_state_string_escape,
  json_tokener_state_escape_unicode,
  json_tokener_state_boolean,
  json_tokener_state_number,
  json_tokener_state_array,
  json_tokener_state_array_add,
  json_tokener_state_array_sep,
  json_tokener_state_object_field_start,
  json_tokener_state_object_field,
  json_tokener_state_object_field_end,
  json_tokener_state_object_value,
  json_tokener_state_object_value_add,
  json_tokener_state_object_sep,
};

struct TJsonTokenerSrec {
  TJsonTokenerState state = json_tokener_state_eatws;
  TJsonTokenerState saved_state = json_tokener_state_start;
  TJsonObject* current = nullptr;  // owned while the parse runs
  ByteString obj_field_name;
};

// The reader's state for one parse.
class TJsonTokener {
 public:
  static constexpr int32_t kMaxDepth = 31;  // levels 0..31
  TJsonTokener();
  ~TJsonTokener();
  TJsonTokener(const TJsonTokener&) = delete;
  TJsonTokener& operator=(const TJsonTokener&) = delete;
  void Reset();
  void ResetLevel(int32_t level);

  TJsonWriterString pb;
  int32_t depth = 0;
  uint32_t is_double = 0;
  int32_t st_pos = 0;
  int32_t char_offset = 0;
  TJsonTokenerError err = json_tokener_success;
  uint32_t ucs_char = 0;
  char quote_char = '"';
  TJsonTokenerSrec stack[kMaxDepth + 1];

 private:
  friend class TJsonObject;
  // The node of a parse at `level`: the root on the heap, the nodes below it in the arena.
  TJsonObject* node(int32_t level, TJsonType kind);
  void drop_node(TJsonObject*& n) noexcept;
  TJsonArena* arena_ = nullptr;   // the parsed document's, owned until the root takes it
  int32_t high_ = 0;  // the highest level entered since the last reset
  TJsonObject* child_ = nullptr;  // the finished value handed from a level to its parent
  int32_t high_surrogate_end_ = -1;  // pb length right after a \u high surrogate
  uint32_t pending_high_ = 0;         // that surrogate
};

// What a parse found, telling an error from JSON null and from an empty text.
struct TJsonParseResult {
  TJsonPtr node;                            // absent for null, empty text and errors
  TJsonTokenerError err = json_tokener_success;
  int32_t offset = 0;                       // bytes consumed when the parse stopped
  bool is_null = false;                     // the value was JSON null
  bool is_empty = false;                    // the text was empty
  bool ok() const noexcept { return err == json_tokener_success; }
};

// ---------------------------------------------------------------------------------------
// Nodes

class TJsonArray;

// The node's reads and writes as an interface, for code that takes a JSON object without
// depending on the node class.
class IJson_Object {
 public:
  virtual ByteString GetString(const ByteString& key, const ByteString& def) = 0;
  virtual int64_t GetInt(const ByteString& key, int64_t def) = 0;
  virtual TDateTime GetDateTime(const ByteString& key) = 0;
  virtual int32_t GetBin(const ByteString& key, TBytes& out) = 0;
  virtual ByteString asJson(bool format) = 0;
  virtual void Put(const ByteString& key, const ByteString& value) = 0;
  virtual void Put(const ByteString& key, int64_t value) = 0;
  virtual void Put(const ByteString& key, double value) = 0;
  virtual void Put(const ByteString& key, TJsonPtr value) = 0;
  virtual bool IsType(TJsonType kind) = 0;

 protected:
  ~IJson_Object() = default;
};

class IJson_Array {
 public:
  virtual int32_t Add(const ByteString& value) = 0;
  virtual int32_t Add(int64_t value) = 0;
  virtual void Remove(int32_t index) = 0;
  virtual int32_t Length() = 0;

 protected:
  ~IJson_Array() = default;
};

// A node. Its operations are on TJsonRef (json(node)); the node itself only holds data.
class TJsonObject final : public IJson_Object {
 public:
  explicit TJsonObject(TJsonType kind);
  explicit TJsonObject(bool v);
  explicit TJsonObject(uint32_t v);
  explicit TJsonObject(int64_t v);
  explicit TJsonObject(double v);
  // The bytes after the FC 5C -> BA DA rewrite (done at character starts only).
  explicit TJsonObject(const ByteString& v);
  // Exactly the given bytes.
  explicit TJsonObject(const TBytes& v);
  ~TJsonObject();
  TJsonObject(const TJsonObject&) = delete;
  TJsonObject& operator=(const TJsonObject&) = delete;

  // A thread keeps the memory of a few freed heap nodes for its next ones: reading many
  // small documents one after another then takes no heap block for their roots.
  static void* operator new(size_t n);
  static void* operator new(size_t, void* p) noexcept { return p; }
  static void operator delete(void* p) noexcept;

  static TJsonPtr CreateObject() { return std::make_unique<TJsonObject>(json_type_object); }
  // Absent for an empty text, JSON null and any error.
  static TJsonPtr Parse(const ByteString& text);
  static TJsonPtr ParseEx_New(TJsonTokener& tok, const ByteString& text);
  // The same parse, telling what happened.
  static TJsonParseResult ParseChecked(const ByteString& text);

  TJsonType JsonType() const noexcept { return FJsonType; }
  // The caller's pointer kept with the node (not owned); none until set.
  void* DataPtr() const noexcept { return has_text_ ? text_ptr()->data_ptr : nullptr; }
  void SetDataPtr(void* p);

  // IJson_Object, forwarding to TJsonRef.
  ByteString GetString(const ByteString& key, const ByteString& def) override;
  int64_t GetInt(const ByteString& key, int64_t def) override;
  TDateTime GetDateTime(const ByteString& key) override;
  int32_t GetBin(const ByteString& key, TBytes& out) override;
  ByteString asJson(bool format) override;
  void Put(const ByteString& key, const ByteString& value) override;
  void Put(const ByteString& key, int64_t value) override;
  void Put(const ByteString& key, double value) override;
  void Put(const ByteString& key, TJsonPtr value) override;
  bool IsType(TJsonType kind) override;

  // The bytes of a string node: from the document's arena, or from the heap for a node
  // made on its own.
  struct Str {
    char* p;
    uint32_t n;
    const char* data() const noexcept { return p ? p : ""; }
    size_t size() const noexcept { return n; }
    bool empty() const noexcept { return n == 0; }
    std::string_view view() const noexcept { return std::string_view(data(), n); }
    operator std::string_view() const noexcept { return view(); }  // NOLINT
  };

  // Payload: only the field of the node's kind is used (and set). A string's length is
  // kept beside the flags (see str()); a string of up to kInlineChars bytes is kept in the
  // payload itself.
  struct Payload {
    union {
      bool c_boolean;
      double c_double;
      int64_t c_int;
      TJsonTableString* c_object;  // owned
      TJsonArray* c_array;         // owned
      char* c_chars;               // a longer string's bytes
      char c_inline[8];            // a short string's bytes
    };
  };
  static constexpr uint32_t kInlineChars = sizeof(Payload);
  // The bytes of a string node (empty for any other kind).
  Str str() const noexcept {
    return FJsonType == json_type_string ? Str{const_cast<TJsonObject*>(this)->chars(), str_len_}
                                         : Str{nullptr, 0};
  }

  // The arena this document's nodes come from: the root's own (null for a scalar root).
  TJsonArena* DocumentArena() const noexcept;

 private:
  friend class TJsonRef;
  friend class TJsonArrayRef;
  friend class TJsonArray;
  friend class TJsonWriter;
  friend class TJsonWriterString;
  template <class Sink>
  friend void json_write_tree(Sink& sink, const TJsonObject* node, bool format, int32_t level,
                              bool utf8);
  friend class TJsonTableString;
  friend class TJsonTokener;
  // The reader's one-pass descent over well-formed text (see the reader).
  struct FastReader;
  // The general reader: a state machine over the text, one level of the stack a level of
  // nesting.
  static TJsonPtr parse_general(TJsonTokener& tok, const ByteString& text);
  // The document the fast path reads from the text, or none when the general reader is to
  // read it; `offset` is where the reading stopped.
  static TJsonObject* read_fast(const ByteString& text, int32_t& offset);
  // What few nodes need, made the first time one does (so a node stays 24 bytes): the text
  // its writers keep, the caller's pointer, and for a heap node held by an arena document
  // the record that frees it with that document. A node with an arena finds it there (kept
  // beside the node; a root's in a field of its own); a scalar on the heap, in a table of
  // such nodes kept process-wide.
  struct TextState {
    ByteString FCacheJsonString;  // the text AsJSonData hands out
    void* data_ptr = nullptr;     // DataPtr
    size_t last_len = 0;          // the length of the node's last text, to size the next
    TJsonArena::Cleanup* release = nullptr;  // for a node in an arena: frees this at its end
    TJsonArena::Cleanup* adopted = nullptr;  // a heap node held by an arena document
  };
  TJsonObject() = default;
  // A node of the kind in a document's arena, its payload still to be set.
  struct InArena {};
  TJsonObject(InArena, TJsonType kind) noexcept : FJsonType(kind), in_arena_(true) {}
  // A node of the kind in the arena (containers take their parts from it too), or, with
  // none, on the heap as a document of its own.
  static TJsonObject* make(TJsonArena* arena, TJsonType kind);
  // Gives a node that is a container's child back: its subtree to the container's arena
  // (where a child in an arena lives), or to the heap.
  static void release_child(TJsonArena* arena, TJsonObject* n) noexcept;
  // A copy of `src` and its subtree as a document of its own; `src` may belong to any.
  static TJsonObject* copy_document(const TJsonObject* src);
  // Takes a node given from outside into a container of the arena's document (none: a
  // container made on its own): the node itself, freed when the document ends unless it
  // leaves the container first.
  static TJsonObject* adopt(TJsonArena* arena, TJsonPtr node);
  // Frees a heap node; one freed while another is being freed on this thread waits in a
  // list, so documents held inside documents are freed without recursion.
  static void delete_heap_node(TJsonObject* n) noexcept;
  void set_string(std::string_view bytes, TJsonArena* arena);
  // A string node's bytes: in the payload up to kInlineChars, else where c_chars points.
  char* chars() noexcept { return str_len_ <= kInlineChars ? o.c_inline : o.c_chars; }
  TextState& text_state();
  TextState* text_ptr() const noexcept;  // none before the first text_state()
  void drop_text() noexcept;
  void free_own(TJsonArena* a) noexcept;
  // The arena the node's document takes its parts from: a container's is its table's or
  // array's; a scalar in an arena finds the one holding it; a scalar on the heap has none.
  TJsonArena* arena() const noexcept;

  // The flags and a string's length side by side, so that a node (most of a document's
  // memory) takes 24 bytes: it holds no pointer to its arena (see arena()).
  TJsonType FJsonType = json_type_null;
  bool in_arena_ : 1 = false;       // the node's memory is its document's arena
  bool owns_arena_ : 1 = false;     // a root: the arena (its table's or array's) is its own
  bool has_text_ : 1 = false;       // its TextState was made
  // (The byte's other bits are set too, so that a new node's flags are one store.)
  uint8_t spare_bits_ : 5 = 0;

 public:
  bool is_utf8 = false;

 private:
  uint32_t str_len_ = 0;            // a string node's byte count

 public:
  Payload o;

 private:
  // A string node from a byte string: FC 5C becomes BA DA where FC starts a character
  // (characters paired as code page 936 unless `cp` is 65001).
  static TJsonObject* string_node(std::string_view bytes, uint16_t cp, TJsonArena* arena);
};

// The slots of an array node. An array of a document takes its slots from the document's
// arena and copies a node given from outside into it; one made on its own keeps heap slots
// and the nodes given.
class TJsonArray final : public IJson_Array {
 public:
  TJsonArray();
  explicit TJsonArray(TJsonArena* arena) noexcept : FSize(32), arena_(arena) {}
  ~TJsonArray();
  TJsonArray(const TJsonArray&) = delete;
  TJsonArray& operator=(const TJsonArray&) = delete;

  int32_t Length() override { return FLength; }
  int32_t Size() const noexcept { return FSize; }
  // IJson_Array, forwarding to TJsonArrayRef.
  int32_t Add(const ByteString& value) override;
  int32_t Add(int64_t value) override;
  void Remove(int32_t index) override;

  // Indexes from 2^24 on are refused (the node is freed): they would ask for gigabytes.
  static constexpr int32_t kMaxIndex = (1 << 24) - 1;

 private:
  friend class TJsonArrayRef;
  friend class TJsonObject;
  friend class TJsonRef;
  template <class Sink>
  friend void json_write_tree(Sink& sink, const TJsonObject* node, bool format, int32_t level,
                              bool utf8);
  // The slot array: capacity FCap (0 before the first store, never above FSize), empty
  // slots null.
  struct Slots {
    TJsonObject** p = nullptr;
    TJsonObject*& operator[](size_t i) const noexcept { return p[i]; }
  };
  static constexpr int64_t kFirstSlots = 4;
  // Room for the slot at index.
  void grow_slots(int32_t index);
  // Stores a node that already belongs to this array's document (frees it when refused).
  void put_own(int32_t index, TJsonObject* node);
  // put_own(FLength, node) for the reader, with the common case (a free slot, so below
  // FSize too) inline.
  void append_own(TJsonObject* node) {
    if (node && FLength < FCap) {
      FArray.p[FLength++] = node;
      return;
    }
    // The first element of an array of a document: its first slots, as grow_slots would
    // make them (most arrays read are short and get no more).
    static_assert(kFirstSlots == 4);
    if (node && FCap == 0 && arena_ && FSize >= kFirstSlots) {
      auto** p = static_cast<TJsonObject**>(arena_->allocate(kFirstSlots * sizeof(TJsonObject*)));
      p[0] = node;
      p[1] = p[2] = p[3] = nullptr;
      FArray.p = p;
      FCap = kFirstSlots;
      FLength = 1;
      return;
    }
    put_own(FLength, node);
  }
  Slots FArray;  // owned
  int32_t FCap = 0;
  int32_t FLength = 0;
  int32_t FSize = 0;
  TJsonArena* arena_ = nullptr;
};

inline TJsonArena* TJsonObject::arena() const noexcept {
  if (FJsonType == json_type_object) return o.c_object->arena();
  if (FJsonType == json_type_array) return o.c_array->arena_;
  return in_arena_ ? TJsonArena::owner_of(this) : nullptr;
}

inline TJsonObject* TJsonObject::make(TJsonArena* arena, TJsonType kind) {
  if (!arena) return new TJsonObject(kind);
  auto* n = new (arena->allocate(sizeof(TJsonObject))) TJsonObject(InArena{}, kind);
  n->o.c_chars = nullptr;
  if (kind == json_type_object)
    n->o.c_object = new (arena->allocate(sizeof(TJsonTableString))) TJsonTableString(arena);
  else if (kind == json_type_array)
    n->o.c_array = new (arena->allocate(sizeof(TJsonArray))) TJsonArray(arena);
  return n;
}

// Walks the elements of an array node. An absent enumerator (made for a node that is not
// an array) gives false at once.
class TJObjectEnumerator {
 public:
  TJObjectEnumerator(TJsonArray* array, TJsonObject* node) noexcept
      : JsonArray(array), JsonObject(node) {}
  explicit operator bool() const noexcept { return JsonArray != nullptr; }
  bool MoveNext() noexcept;
  TJsonRef GetCurrent() const noexcept;

  int32_t FIndex = -1;
  TJsonArray* JsonArray;
  TJsonObject* JsonObject;
};

// The nullable view of an array; Add on an absent array frees the node and gives -1.
class TJsonArrayRef {
 public:
  TJsonArrayRef(TJsonArray* a = nullptr) noexcept : a_(a) {}  // NOLINT: implicit
  TJsonArray* get() const noexcept { return a_; }
  explicit operator bool() const noexcept { return a_ != nullptr; }

  int32_t Length() const noexcept { return a_ ? a_->FLength : 0; }
  int32_t Size() const noexcept { return a_ ? a_->FSize : 0; }
  int32_t Add(TJsonPtr node) const;
  int32_t Add(const ByteString& value) const;
  int32_t Add(int64_t value) const;
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, int64_t>)
  int32_t Add(T value) const {
    return Add(static_cast<int64_t>(value));
  }
  TJsonRef Get(int32_t index) const noexcept;
  void Put(int32_t index, TJsonPtr node) const;
  void Remove(int32_t index) const;
  // Parses the text and appends the result; -1 when parsing fails.
  int32_t AddObject(const ByteString& text) const;
  // Appends an object built from name/value pairs; -1 when the count is below 1.
  int32_t addObject2(std::span<const TaggedValue> values, int32_t count) const;

 private:
  TJsonArray* a_;
};

class TJsonRef {
 public:
  TJsonRef(TJsonObject* p = nullptr) noexcept : p_(p) {}  // NOLINT: implicit
  TJsonRef(const TJsonPtr& p) noexcept : p_(p.get()) {}   // NOLINT: implicit
  TJsonObject* get() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

  // Reading.
  TJsonType JsonType() const noexcept { return p_ ? p_->FJsonType : json_type_null; }
  bool IsType(TJsonType kind) const noexcept { return p_ && p_->FJsonType == kind; }
  TJsonTableString* AsObject() const noexcept;
  TJsonArrayRef AsArray() const noexcept;
  TJsonRef GetObject(const ByteString& key) const;
  ByteString GetString(const ByteString& key, const ByteString& def) const;
  int64_t GetInt(const ByteString& key, int64_t def) const;
  double GetFloat(const ByteString& key, double def) const;
  TDateTime GetDateTime(const ByteString& key) const;
  int32_t GetBin(const ByteString& key, TBytes& out) const;
  ByteString AsString(int32_t limit = -1) const;
  // Doubles round half to even; not-a-number gives 0 and values at or beyond the 64-bit
  // range give INT64_MIN or INT64_MAX.
  int64_t AsInteger() const noexcept;
  double AsDouble() const noexcept;
  bool AsBoolean() const noexcept;
  TBytes asBytes() const;
  int32_t ArrayLength() const noexcept;
  TJsonRef GetArray_Item(int32_t index) const noexcept;
  TJObjectEnumerator GetEnumerator() const noexcept;

  // Changing.
  void Put(const ByteString& key, const ByteString& value) const;
  void Put(const ByteString& key, const char* value) const { Put(key, ByteString(value)); }
  void Put(const ByteString& key, int64_t value) const;
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, int64_t>)
  void Put(const ByteString& key, T value) const {
    Put(key, static_cast<int64_t>(value));
  }
  void Put(const ByteString& key, double value) const;
  void Put(const ByteString& key, TJsonPtr value) const;
  void put(const ByteString& key, const void* p, int32_t count) const;
  void SetArray_Item(int32_t index, TJsonPtr node) const;
  TJsonRef addToArray(TJsonPtr node) const;
  TJsonRef asArray_Get(int32_t i) const noexcept;
  TJsonRef asArray_Get(int32_t i, int32_t j) const noexcept;
  int32_t KeyCount() const noexcept;
  ByteString KeyOf(int32_t index) const;
  TJsonPtr Clone() const;
  TJsonCompareResult Compare(TJsonRef other) const;
  std::shared_ptr<TJsonObject> First_InArray() const;
  TaggedValue GetField(const ByteString& key) const;
  void SetField(const ByteString& key, const TaggedValue& value) const;

  // Text.
  ByteString asJson(bool format = false) const;
  // Compact text written with is_utf8 set, tagged 65001.
  ByteString AsJSonUtf8() const;
  // The text asJson(false) gives, kept with the node until its next AsJSonData: its
  // address and length (null and 0 when empty).
  std::pair<const char*, int32_t> AsJSonData() const;
  int32_t SaveTo(TStream* stream, bool format) const;
  // Creates the file anew; throws std::system_error when it cannot be created.
  int32_t SaveTo(const ByteString& file_name, bool format) const;
  int32_t CalcSize(bool format) const;

  void* DataPtr() const noexcept { return p_ ? p_->DataPtr() : nullptr; }
  void SetDataPtr(void* v) const {
    if (p_) p_->SetDataPtr(v);
  }

 private:
  TJsonObject* p_;
};

inline TJsonRef json(TJsonObject* p) noexcept { return TJsonRef(p); }
inline TJsonRef json(const TJsonPtr& p) noexcept { return TJsonRef(p.get()); }

inline bool json_is_array(TJsonRef node) noexcept { return node.IsType(json_type_array); }
// Rewrites FC 5C as BA DA in place where FC begins a character (characters paired as code
// page 936 unless `cp` is 65001).
void json_fold_fc5c(char* s, size_t len, uint16_t cp) noexcept;
// A double as the writer puts it: six decimals after '.', no exponent (printf's "%.6f" in
// the C locale); not-a-number and infinities as null. Gives the length; `buf` holds 330.
size_t json_format_double(double v, char* buf, size_t cap) noexcept;
// For writers of documents' text without the document: appends a member name, and a
// string value holding `bytes` tagged `cp`, quoted and escaped exactly as asJson writes
// them in a document whose is_utf8 is `utf8`.
void json_append_key(std::string& out, std::string_view key);
void json_append_string_value(std::string& out, std::string_view bytes, uint16_t cp, bool utf8);

// "{}", "null", "{{}}" give an empty object, "[]" and "[[]]" an empty array (blanks at
// the ends ignored); anything else is parsed, and only an object or array is kept.
TJsonPtr json_from_text(const ByteString& text);

}  // namespace qelt

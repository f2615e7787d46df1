/*
 * Keeps a key/value store in hash buckets in memory and mirrors it in one memory-mapped file,
 * either for one process or shared between several. A put or remove alters an item in its bucket's
 * list and marks it changed; a private copy writes marked items later from Step, while a shared
 * copy writes each at once under the cross-process lock and then raises the file's version.
 * Loading walks the item area behind the head to rebuild the lists, and a shared copy that sees a
 * newer version rereads the buckets concerned. Locks nest as cross-process, then bucket, then
 * file.
 */
#include "storage/keyvalue/yq_hugedata_index3.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

#include "foundation/bytes/bounded_reader.h"
#include "foundation/json/ex_funcs_json.h"
#include "foundation/system/ex_funcs_file.h"
#include "foundation/system/ex_funcs_time.h"
#include "foundation/text/ex_funcs_text.h"
#include "foundation/threads/guarded_call.h"
#include "storage/files/yq_sharemm_class.h"
#include "storage/keyvalue/yq_hugedata_index_hashdb.h"

namespace qelt {

namespace {

// The deleted flag is not among these four, so callers that accept deleted records must test for
// it on their own.
bool hashdb3_known(uint16_t flag) noexcept {
  return flag == kHashDB3StrStr || flag == kHashDB3StrInt || flag == kHashDB3IntStr || flag == kHashDB3IntInt;
}

bool hashdb3_str_key(uint16_t flag) noexcept { return flag == kHashDB3StrStr || flag == kHashDB3StrInt; }
bool hashdb3_str_val(uint16_t flag) noexcept { return flag == kHashDB3StrStr || flag == kHashDB3IntStr; }

// Newer when ahead in 16-bit serial order.
bool hashdb3_newer(uint16_t a, uint16_t b) noexcept { return static_cast<int16_t>(static_cast<uint16_t>(a - b)) > 0; }

}  // namespace

// ---------------------------------------------------------------- records

void THashDB_Item_Rec::store(MutableByteSpan out) const {
  // Fields are packed without padding: abs_file_pos fills bytes 30 to 37 and un_use ends the
  // record at byte 40. The flag must stay first, because marking a record deleted overwrites just
  // its first two bytes, and mapfile write stores those two last.
  store_le16(out, 0, flag);
  store_le64(out, 2, static_cast<uint64_t>(abs_timeout_msec));
  store_le32(out, 10, static_cast<uint32_t>(item_space_len));
  store_le32(out, 14, HashId);
  store_le32(out, 18, key_int);
  store_le64(out, 22, static_cast<uint64_t>(val_int));
  store_le64(out, 30, static_cast<uint64_t>(abs_file_pos));
  store_le16(out, 38, un_use);
}

bool THashDB_Item_Rec::load(ByteSpan in) {
  // Too short an input leaves the fields as they were.
  if (in.size() < static_cast<size_t>(kHashDB3ItemRec)) return false;
  flag = load_le16(in, 0);
  abs_timeout_msec = static_cast<int64_t>(load_le64(in, 2));
  item_space_len = static_cast<int32_t>(load_le32(in, 10));
  HashId = load_le32(in, 14);
  key_int = load_le32(in, 18);
  val_int = static_cast<int64_t>(load_le64(in, 22));
  abs_file_pos = static_cast<int64_t>(load_le64(in, 30));
  un_use = load_le16(in, 38);
  return true;
}

// XORs the data with a key stream, so a second call with the same salt and seed restores it.
// Callers pass the item's file position as salt: a value moved to another place has to be encoded
// anew for that place.
void BufCrypt(MutableByteSpan data, int64_t salt, uint32_t seed) noexcept {
  const uint64_t base = storage_mix64(static_cast<uint64_t>(salt) ^ (uint64_t{seed} << 32));
  size_t i = 0;
  for (uint64_t block = 0; i < data.size(); ++block) {
    // One mixed number covers eight bytes, lowest byte first. Byte 10, for example, falls in block
    // 1 with b = 2 and takes bits 16 to 23.
    const uint64_t k = storage_mix64(base + block);
    for (int b = 0; b < 8 && i < data.size(); ++b, ++i) data[i] ^= static_cast<uint8_t>(k >> (8 * b));
  }
}

// Judges whether the bytes at one position hold a whole record, a deleted one or nothing. The
// checks run from the fixed head to the lengths to the key's hash, so no length is used before it
// is known to fit.
THashDB3_ItemRead read_hashdb3_item(ByteSpan from, int64_t pos, THashDB3_FileItem& fi) {
  if (from.size() < static_cast<size_t>(kHashDB3ItemRec)) return THashDB3_ItemRead::kNone;
  BoundedReader r(from);
  fi.pos = pos;
  fi.key = {};
  fi.value = {};
  fi.rec.load(from.first(static_cast<size_t>(kHashDB3ItemRec)));
  const uint16_t flag = fi.rec.flag;
  const int64_t space = fi.rec.item_space_len;
  // Every record names its own position: bytes inside an item that merely look like a
  // record do not.
  const bool fits = space >= 0 && fi.rec.abs_file_pos == fi.pos &&
                    static_cast<uint64_t>(space) <= from.size() - static_cast<size_t>(kHashDB3ItemRec);
  // A deleted record needs only a fitting space, since a walk uses nothing but its length; its key
  // and hash are not checked.
  if (flag == kHashDB3Deleted && fits) return THashDB3_ItemRead::kDeleted;
  bool sound = hashdb3_known(flag) && fits;
  if (sound) {
    r.skip(static_cast<size_t>(kHashDB3ItemRec));
    const uint64_t key_len = hashdb3_str_key(flag) ? fi.rec.key_int : 0;
    const uint64_t val_len = hashdb3_str_val(flag) ? static_cast<uint64_t>(fi.rec.val_int) : 0;
    // The value is tested against what the key leaves, not as a sum, so huge lengths cannot wrap
    // around. With a space of 64 and a key of 5 bytes, a value of up to 59 passes.
    sound = (!hashdb3_str_val(flag) || fi.rec.val_int >= 0) && key_len <= static_cast<uint64_t>(space) &&
            val_len <= static_cast<uint64_t>(space) - key_len;
    if (sound && hashdb3_str_key(flag)) {
      r.text(static_cast<size_t>(key_len), fi.key);
      sound = r.ok() && XXH32(fi.key.data(), fi.key.size(), TYQ_HashDB::kHashSeed) == fi.rec.HashId;
    } else if (sound) {
      // An integer key serves as its own hash, so the two fields must agree.
      sound = fi.rec.HashId == fi.rec.key_int;
    }
    // The value is still in its encoded form and points into the caller's bytes; it must be copied
    // and passed through BufCrypt before those bytes go away.
    if (sound) fi.value = from.subspan(static_cast<size_t>(kHashDB3ItemRec + key_len), static_cast<size_t>(val_len));
  }
  return sound ? THashDB3_ItemRead::kItem : THashDB3_ItemRead::kNone;
}

// Walks the item area from its start, where offset 0 stands for file position kHashDB3HeadArea.
// Sound and deleted records are stepped over whole; anything else is searched byte by byte for the
// next record, and lookalike heads are gathered if the caller gave a list for them.
void read_hashdb3_items(ByteSpan area, const std::function<void(const THashDB3_FileItem&)>& on_item,
                        const std::function<void(int64_t pos, int32_t space)>& on_deleted,
                        std::vector<int64_t>* strays) {
  // Bytes passed over that name their own place under a known or deleted flag. A head
  // needs only its first 38 bytes for that (up to its abs_file_pos): in the last 38 or 39
  // it is no item yet, but the first bytes of an item added after it would complete it.
  constexpr size_t kHeadNamesItsPlace = 38;
  // Reads up to byte 37 of the head, so at least 38 bytes must remain behind the offset; both
  // callers in this function see to that.
  const auto note_stray = [&](size_t at) {
    const ByteSpan head = area.subspan(at);
    const uint16_t flag = load_le16(head, 0);
    const int64_t pos = kHashDB3HeadArea + static_cast<int64_t>(at);
    if (static_cast<int64_t>(load_le64(head, 30)) == pos && (hashdb3_known(flag) || flag == kHashDB3Deleted)) {
      strays->push_back(pos);
    }
  };
  size_t at = 0;
  THashDB3_FileItem fi;
  // The subtraction cannot wrap: a step over a record is no longer than the bytes left, because
  // its space was checked against them.
  while (area.size() - at >= static_cast<size_t>(kHashDB3ItemRec)) {
    switch (read_hashdb3_item(area.subspan(at), kHashDB3HeadArea + static_cast<int64_t>(at), fi)) {
      case THashDB3_ItemRead::kDeleted:
        if (on_deleted) on_deleted(fi.pos, fi.rec.item_space_len);
        // The step covers the reserved space, not the bytes in use. A record with a space of 64
        // moves the walk on by 104, head included.
        at += static_cast<size_t>(kHashDB3ItemRec + fi.rec.item_space_len);
        break;
      case THashDB3_ItemRead::kItem:
        on_item(fi);
        at += static_cast<size_t>(kHashDB3ItemRec + fi.rec.item_space_len);
        break;
      case THashDB3_ItemRead::kNone:
        if (strays) note_stray(at);
        // Item spaces may be odd: a step of one byte finds the next item wherever it starts.
        at += 1;
        break;
    }
  }
  // The tail is too short for a record but can still hold a head that names its place, so it is
  // searched as well.
  for (; strays && area.size() - at >= kHeadNamesItsPlace; ++at) note_stray(at);
}

// Bytes to reserve behind the record head, with some slack and never under 64. A 5-byte key with a
// 10-byte text value needs 13 + 74 = 87; the same key with an integer value needs 13, which
// becomes 64.
int32_t THashDB_Item::need_space() const noexcept {
  int64_t n = 0;
  if (string_key()) n += static_cast<int64_t>(key.size()) + 8;
  if (string_value()) n += static_cast<int64_t>(value.size()) + 64;
  return static_cast<int32_t>(std::max<int64_t>(n, 64));
}

// ---------------------------------------------------------------- the bucket list

size_t TYQ_StringTree::lower(uint32_t hash) const {
  // Gives the first entry whose id is not below the hash, or n_ if there is none. Entries are kept
  // sorted by id, so equal hashes lie side by side from here on.
  return static_cast<size_t>(
      std::lower_bound(p_, p_ + n_, hash, [](const Entry& e, uint32_t h) { return e.id < h; }) - p_);
}

// May return an item already marked deleted: a put revives it and a remove leaves it alone, so
// callers have to test deleted() themselves.
THashDB_Item* TYQ_StringTree::find(uint32_t hash, bool string_key, uint32_t key_int, std::string_view key) {
  for (size_t i = lower(hash); i < n_ && p_[i].id == hash; ++i) {
    THashDB_Item* it = p_[i].get();
    // Deleting overwrites the flag that told text keys from integer keys, so a deleted item passes
    // this test either way and the key comparison below decides.
    if (it->string_key() != string_key && !it->deleted()) continue;
    // Keys hash as raw bytes, so "Ab" and "aB" are two keys; a text comparison that folded
    // case would make them one only when their hashes happen to collide.
    if (string_key ? it->key.view() == key : (it->key.empty() && it->Rec.key_int == key_int)) return it;
  }
  return nullptr;
}

// Does not look for a duplicate; callers do a find first. The returned pointer stays good when
// entries shift or the array grows, because just the owning pointers move, not the items.
THashDB_Item* TYQ_StringTree::insert(std::unique_ptr<THashDB_Item> it) {
  const size_t at = lower(it->Rec.HashId);
  it->tree = this;
  THashDB_Item* p = it.get();
  if (n_ == cap_) {
    // Outgrown: the entries move to a heap array twice as long (never back).
    const uint32_t cap = cap_ * 2;
    auto grown = std::make_unique<Entry[]>(cap);
    std::move(p_, p_ + n_, grown.get());
    const uint32_t n = n_;
    release();
    p_ = grown.release();
    cap_ = cap;
    n_ = n;
  }
  // Entries from the insert point on move up by one, last first, so none is overwritten before it
  // has moved.
  std::move_backward(p_ + at, p_ + n_, p_ + n_ + 1);
  p_[at] = Entry{p->Rec.HashId, std::move(it)};
  ++n_;
  count(1);
  return p;
}

// The owner that take returns is dropped at once, which destroys the item; pointers to it must not
// be used afterwards.
void TYQ_StringTree::erase(THashDB_Item* it) { take(it); }

// Hands the item over to the caller and closes the gap, which shifts later entries down by one.
// Gives null if the item is not in this list.
std::unique_ptr<THashDB_Item> TYQ_StringTree::take(THashDB_Item* it) {
  for (size_t i = lower(it->Rec.HashId); i < n_; ++i) {
    if (p_[i].get() == it) {
      std::unique_ptr<THashDB_Item> out = std::move(p_[i].item);
      std::move(p_ + i + 1, p_ + n_, p_ + i);
      --n_;
      p_[n_] = Entry{};
      count(-1);
      return out;
    }
  }
  return nullptr;
}

void TYQ_StringTree::clear() {
  for (uint32_t i = 0; i < n_; ++i) p_[i] = Entry{};
  count(-static_cast<int64_t>(n_));
  n_ = 0;
}

void TYQ_StringTree::release() noexcept {
  count(-static_cast<int64_t>(n_));
  // The pointer refers to the inline entries until the list outgrows them, and those must not be
  // passed to delete.
  if (p_ != inline_) delete[] p_;
  for (Entry& e : inline_) e = Entry{};
  p_ = inline_;
  n_ = 0;
  cap_ = kInline;
}

// The lock, the list's head and its first entries stay in the two lines a lookup fetches.
static_assert(sizeof(TYQ_StringTree) == 128);

// ---------------------------------------------------------------- hints

THashDB3_Hints::THashDB3_Hints() {
  auto t = std::make_unique<Table>();
  t->mask = kMinSlots - 1;
  t->slots = std::make_unique<Slot[]>(kMinSlots);
  table_.store(t.get(), std::memory_order_release);
  tables_.push_back(std::move(t));
}

// Enlarges the table when there are more items than slots, up to kMaxSlots. The first test runs
// without the mutex, so the usual call costs one atomic load.
void THashDB3_Hints::fit(int64_t items) {
  const auto room = [](const Table* t) { return int64_t{t->mask} + 1; };
  if (const Table* t = table_.load(std::memory_order_acquire); items <= room(t) || room(t) >= kMaxSlots) return;
  std::lock_guard<std::mutex> g(m_);
  const Table* old = table_.load(std::memory_order_acquire);
  // Another thread may have enlarged the table while this one waited for the mutex.
  if (items <= room(old) || room(old) >= kMaxSlots) return;
  // The size is reached by doubling, as slots are picked with a mask. From a room of 1024, 3000
  // items lead to 4096.
  int64_t n = room(old) * 2;
  while (n < items && n < kMaxSlots) n *= 2;
  auto t = std::make_unique<Table>();
  t->mask = static_cast<uint32_t>(n - 1);
  t->slots = std::make_unique<Slot[]>(static_cast<size_t>(n));
  // A HashId's slot in the new table is its old slot's index plus some multiple of the
  // old table's size.
  for (int64_t i = 0; i < n; ++i) {
    // Each old slot is copied to every place its hashes may now fall on. Going from 1024 to 4096
    // slots, new slot 1029 is filled from old slot 5.
    const Slot& from = old->slots[static_cast<size_t>(i & old->mask)];
    t->slots[static_cast<size_t>(i)].item.store(from.item.load(std::memory_order_relaxed), std::memory_order_relaxed);
    t->slots[static_cast<size_t>(i)].value.store(from.value.load(std::memory_order_relaxed),
                                                 std::memory_order_relaxed);
  }
  // Published only after it is filled: a thread that loads the pointer with acquire order also
  // sees the copied slots.
  table_.store(t.get(), std::memory_order_release);
  // The former table is kept in the list instead of freed, since a thread that loaded its pointer
  // earlier may still be reading it.
  tables_.push_back(std::move(t));
}

// ---------------------------------------------------------------- the file

namespace {

// A recent change's place: none (a removal of an item never written), or not known.
constexpr uint32_t kRecentNone = 0xFFFFFFFEu;
// Both marks sit at the top of the 32-bit range, so a real place is stored only if it lies less
// than 0xFFFFFFFE bytes behind the head.
constexpr uint32_t kRecentUnknown = 0xFFFFFFFFu;

}  // namespace

// Opens or creates the file, makes it long enough, maps the head and fills in what a new file
// lacks. Each failure throws, so a constructed object has a mapped head.
TYQ_HashDB_mapfile::TYQ_HashDB_mapfile(const ByteString& fname, int64_t min_size, bool shared) {
  ByteString n = fname;
  std::replace(n.str().begin(), n.str().end(), '\\', '/');
  const std::string os = file_os_name(n);
  fd_ = shared ? open_shared_private_file(os)
               : UniqueFd(retry_eintr([&] { return ::open(os.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); }));
  if (!fd_) throw std::runtime_error("TYQ_HashDB_mapfile: cannot open \"" + os + "\"");
  // The file must reach to the end of the head before it is mapped, because touching a mapped page
  // beyond the end of a file raises SIGBUS.
  if (!ensure_size(std::max(min_size, kHashDB3HeadArea))) {
    throw std::runtime_error("TYQ_HashDB_mapfile: cannot size \"" + os + "\"");
  }
  void* m = ::mmap(nullptr, static_cast<size_t>(kHashDB3HeadArea), PROT_READ | PROT_WRITE, MAP_SHARED, fd_.get(), 0);
  if (m == MAP_FAILED) throw std::runtime_error("TYQ_HashDB_mapfile: cannot map \"" + os + "\"");
  head_ = static_cast<uint8_t*>(m);
  // A new file reads as zeros, so an item end inside the head and a version of 0 both mean it was
  // not set up yet. The version starts from the clock and is then raised by one for each published
  // change.
  if (header().last_file_pos_x_item_data < kHashDB3HeadArea) set_item_end(kHashDB3HeadArea);
  if (data_version() == 0) set_data_version(now_msec());
}

TYQ_HashDB_mapfile::~TYQ_HashDB_mapfile() {
  if (head_) ::munmap(head_, static_cast<size_t>(kHashDB3HeadArea));
  if (map_) ::munmap(map_, map_len_);
}

// Makes sure the file reaches up to end and that these bytes are mapped; read and write go through
// it before they touch map_. It may move the mapping, so no pointer into map_ may be kept across a
// call.
bool TYQ_HashDB_mapfile::covers(int64_t end) const {
  if (end < 0) return false;
  // The length seen last answers most calls; the system is asked only when the range runs past it,
  // as when another process has extended the file.
  if (end > file_len_) {
    const int64_t size = file_size();
    if (size < end) return false;
  }
  if (static_cast<uint64_t>(end) <= map_len_) return true;
  // Room for the file to grow a while before the mapping has to move.
  const size_t len = static_cast<size_t>(std::max<int64_t>(file_len_ + file_len_ / 2, 4 << 20) + 4095) & ~size_t{4095};
  // The mapping may be longer than the file, which does no harm because the length test above
  // comes first. A 10 MiB file gets a mapping of 15 MiB, a 1 MiB file one of 4 MiB.
  void* m = map_ ? ::mremap(map_, map_len_, len, MREMAP_MAYMOVE)
                 : ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd_.get(), 0);
  if (m == MAP_FAILED) return false;
  map_ = static_cast<uint8_t*>(m);
  map_len_ = len;
  return true;
}

// Decodes a fresh copy from the shared mapping on each call, so it shows what other processes
// stored up to that moment.
TYQ_Hash_Header_rec TYQ_HashDB_mapfile::header() const {
  TYQ_Hash_Header_rec h;
  h.FLAG = load_le32(head(), 0);
  h.Item_count = static_cast<int32_t>(load_le32(head(), 4));
  h.last_file_pos_x_item_data = static_cast<int64_t>(load_le64(head(), 8));
  h.data_version = static_cast<int64_t>(load_le64(head(), 16));
  return h;
}

void TYQ_HashDB_mapfile::set_item_end(int64_t v) { store_le64(head(), 8, static_cast<uint64_t>(v)); }
void TYQ_HashDB_mapfile::set_item_count(int32_t v) { store_le32(head(), 4, static_cast<uint32_t>(v)); }
int64_t TYQ_HashDB_mapfile::data_version() const { return static_cast<int64_t>(load_le64(head(), 16)); }
void TYQ_HashDB_mapfile::set_data_version(int64_t v) { store_le64(head(), 16, static_cast<uint64_t>(v)); }

int64_t TYQ_HashDB_mapfile::node_modify(int32_t bucket) const {
  return static_cast<int64_t>(load_le64(head(), static_cast<size_t>(kHashDB3NodesAt + bucket * kHashDB3NodeRec + 6)));
}

// Changes the record's version alone and leaves its count and first position; it serves to publish
// a change whose writer did not finish.
void TYQ_HashDB_mapfile::stamp_node(int32_t bucket, int64_t at_last_modify) {
  store_le64(head(), static_cast<size_t>(kHashDB3NodesAt + bucket * kHashDB3NodeRec + 6),
             static_cast<uint64_t>(at_last_modify));
}

// A node record holds the bucket in 2 bytes, the item count in 4, the version of the last change
// in 8 and an item position in 8. The version therefore sits at offset 6, where node_modify and
// stamp_node look for it.
void TYQ_HashDB_mapfile::set_node(int32_t bucket, uint32_t node_count, int64_t at_last_modify, int64_t first_item) {
  const size_t at = static_cast<size_t>(kHashDB3NodesAt + bucket * kHashDB3NodeRec);
  store_le16(head(), at, static_cast<uint16_t>(bucket));
  store_le32(head(), at + 2, node_count);
  store_le64(head(), at + 6, static_cast<uint64_t>(at_last_modify));
  store_le64(head(), at + 14, static_cast<uint64_t>(first_item));
}

// An entry is 12 bytes, an 8-byte position and a 4-byte size, so entry 3 starts 36 bytes into the
// list. Position 0 marks an empty entry.
std::pair<int64_t, uint32_t> TYQ_HashDB_mapfile::free_entry(int32_t i) const {
  const size_t at = static_cast<size_t>(kHashDB3FreeAt + i * 12);
  return {static_cast<int64_t>(load_le64(head(), at)), load_le32(head(), at + 8)};
}

void TYQ_HashDB_mapfile::set_free_entry(int32_t i, int64_t pos, uint32_t size) {
  const size_t at = static_cast<size_t>(kHashDB3FreeAt + i * 12);
  store_le64(head(), at, static_cast<uint64_t>(pos));
  store_le32(head(), at + 8, size);
}

// The list lies inside the mapped head, so its entries are read straight from it.
static_assert(kHashDB3FreeAt + kHashDB3FreeMax * 12 <= kHashDB3HeadArea);

namespace {

template <class T>
T free_list_load(const uint8_t* p) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
  } else {
    return detail::load_le_raw<T>(p);
  }
}

}  // namespace

// One pass answers two questions: where pos is listed, or -1, and which empty entry came first on
// the way. A full list without pos leaves both at -1.
int32_t TYQ_HashDB_mapfile::free_find(int64_t pos, int32_t& empty) const {
  const uint8_t* p = head_ + kHashDB3FreeAt;
  const auto want = static_cast<uint64_t>(pos);
  int32_t first_empty = -1;
  for (int32_t i = 0; i < kHashDB3FreeMax; ++i) {
    const uint64_t at = free_list_load<uint64_t>(p + i * 12);
    if (at == want) {
      empty = first_empty;
      return i;
    }
    if (at == 0 && first_empty < 0) first_empty = i;
  }
  empty = first_empty;
  return -1;
}

// Takes the first place that is large enough but at most three times the need: a need of 64
// accepts sizes from 64 to 192. The limit is computed in 64 bits so that tripling cannot overflow.
int32_t TYQ_HashDB_mapfile::free_fit(uint32_t need) const {
  const uint8_t* p = head_ + kHashDB3FreeAt;
  const uint64_t most = uint64_t{need} * 3;
  for (int32_t i = 0; i < kHashDB3FreeMax; ++i) {
    const uint32_t size = free_list_load<uint32_t>(p + i * 12 + 8);
    // The position test comes last and rejects empty entries, whose position is 0.
    if (size >= need && size <= most && static_cast<int64_t>(free_list_load<uint64_t>(p + i * 12)) >= kHashDB3HeadArea) {
      return i;
    }
  }
  return -1;
}

void TYQ_HashDB_mapfile::clear_free_list() {
  for (int32_t i = 0; i < kHashDB3FreeMax; ++i) set_free_entry(i, 0, 0);
}

// Records which bucket and place a version changed, in a ring where a later version overwrites the
// slot of the one kHashDB3RecentMax before it. The full version is stored too, so a reader can
// tell whether the slot is still the one it wants.
void TYQ_HashDB_mapfile::set_recent(int64_t version, int32_t bucket, int64_t pos) {
  const size_t at = static_cast<size_t>(kHashDB3RecentAt + (version % kHashDB3RecentMax) * kHashDB3RecentRec);
  const int64_t place = pos - kHashDB3HeadArea;
  uint32_t stored = kRecentUnknown;
  if (pos <= 0) {
    stored = kRecentNone;
  } else if (place >= 0 && place < kRecentNone) {
    stored = static_cast<uint32_t>(place);
  }
  store_le64(head(), at, static_cast<uint64_t>(version));
  store_le32(head(), at + 8, static_cast<uint32_t>(bucket));
  store_le32(head(), at + 12, stored);
}

// Turns the stored offset back into a position: -1 for not known, 0 for no place. The slot may
// belong to another version, so the caller has to compare the version it gets.
TYQ_HashDB_mapfile::Recent TYQ_HashDB_mapfile::recent(int64_t version) const {
  const size_t at = static_cast<size_t>(kHashDB3RecentAt + (version % kHashDB3RecentMax) * kHashDB3RecentRec);
  Recent r;
  r.version = static_cast<int64_t>(load_le64(head(), at));
  // The remainder keeps the bucket within the arrays it will index, whatever number the slot
  // holds.
  r.bucket = static_cast<int32_t>(load_le32(head(), at + 8) % kHashDB3Buckets);
  const uint32_t place = load_le32(head(), at + 12);
  r.pos = place == kRecentUnknown ? -1 : (place == kRecentNone ? 0 : kHashDB3HeadArea + place);
  return r;
}

// Fails if the range runs past the end of the file. A read of 0 bytes copies nothing and needs no
// buffer, so it can be used to ask whether the file reaches a position.
bool TYQ_HashDB_mapfile::read(int64_t pos, void* buf, size_t n) const {
  if (pos < 0 || !covers(pos + static_cast<int64_t>(n))) return false;
  if (n) std::memcpy(buf, map_ + pos, n);
  return true;
}

// Does not extend the file: a caller writing at the end must have called ensure_size first.
bool TYQ_HashDB_mapfile::write(int64_t pos, const void* buf, size_t n) {
  if (pos < 0 || !covers(pos + static_cast<int64_t>(n))) return false;
  const auto* b = static_cast<const uint8_t*>(buf);
  // The first two bytes are a record's flag and go in last, so until the rest is in place the spot
  // keeps the flag it had. Marking a record deleted writes these two bytes alone.
  const size_t first = std::min<size_t>(n, 2);
  if (n > first) std::memcpy(map_ + pos + first, b + first, n - first);
  // The order matters against a kill of this process (what it stored is in the file's pages
  // at once); other processes read only under the shared lock.
  std::atomic_signal_fence(std::memory_order_release);
  std::memcpy(map_ + pos, b, first);
  return true;
}

// Returns the true size, or -1 on failure, while the remembered length keeps the largest size
// seen.
int64_t TYQ_HashDB_mapfile::file_size() const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return -1;
  file_len_ = std::max<int64_t>(file_len_, st.st_size);
  return st.st_size;
}

// Only ever extends the file; a smaller size than the present one counts as success. Bytes added
// by ftruncate read as zero.
bool TYQ_HashDB_mapfile::ensure_size(int64_t size) {
  if (size <= file_len_) return true;
  const int64_t now = file_size();
  if (now < 0) return false;
  if (now >= size) return true;
  if (retry_eintr([&] { return ::ftruncate(fd_.get(), size); }) != 0) return false;
  file_len_ = size;
  return true;
}

// ---------------------------------------------------------------- the database

int32_t TYQ_HashDB3::bucket_of(std::string_view key) noexcept {
  return static_cast<int32_t>(XXH32(key.data(), key.size(), TYQ_HashDB::kHashSeed) % kHashDB3Buckets);
}

TYQ_HashDB3::TYQ_HashDB3(const ByteString& _snap_file_name, bool threadMode)
    : trees_(std::make_unique<std::atomic<TYQ_StringTree*>[]>(kHashDB3Buckets)), consts_(storage_constants()) {
  // This only notes that a load is due. The load runs in the next Step, on the thread or from
  // WaitingForLoadData.
  if (!_snap_file_name.empty()) set_SnapFileName(_snap_file_name);
  if (threadMode) start_thread();
}

// Opens the file but loads nothing, as the derived shared copy must first hold the cross-process
// lock. No thread is started either.
TYQ_HashDB3::TYQ_HashDB3(const ByteString& name, int64_t min_size, bool shared)
    : fSharedMode(shared),
      min_size_(min_size),
      trees_(std::make_unique<std::atomic<TYQ_StringTree*>[]>(kHashDB3Buckets)),
      consts_(storage_constants()) {
  FSnapFileName = name;
  file_ = std::make_unique<TYQ_HashDB_mapfile>(name, min_size, shared);
}

// Finds the bucket's list or makes it on first use. Lists are deleted in the destructor and not
// before, so the reference stays good after the mutex is released.
TYQ_StringTree& TYQ_HashDB3::tree(int32_t b) {
  if (TYQ_StringTree* t = tree_if(b)) return *t;
  std::lock_guard<std::mutex> g(trees_m_);
  // Looked up again under the mutex, since two threads may both have found the bucket missing.
  TYQ_StringTree* t = tree_if(b);
  if (!t) {
    t = new TYQ_StringTree(b, &live_items_);
    trees_[static_cast<size_t>(b)].store(t, std::memory_order_release);
    made_.push_back(b);
  }
  return *t;
}

// Returns a copy, so callers can walk it without the mutex while other threads add buckets.
std::vector<int32_t> TYQ_HashDB3::made_buckets() {
  std::lock_guard<std::mutex> g(trees_m_);
  return made_;
}

// The thread runs Step and sleeps until the time Step returns or until it is woken. If Step
// throws, it tries again after kSavedHoldMsec.
void TYQ_HashDB3::start_thread() {
  TExThread* t = TExThread::Create();
  t->onExec = [this](TExThread* sender) {
    int64_t due = TExThread::kNoDue;
    if (!guarded_call("TYQ_HashDB3", [&] { due = Step(); })) due = tick_msec() + kSavedHoldMsec;
    sender->IdleUntil(due);
  };
  // The wake handle is stored before the thread starts, so it is in place when the first Step
  // runs.
  waker_ = t->WakeHandle();
  th_ = t;
  t->start();
}

TYQ_HashDB3::~TYQ_HashDB3() {
  // The thread goes first, so that no Step can run while the lists are saved and deleted below.
  TExThread::CloseAndNil(th_);
  if (!fSharedMode) {
    guarded_call("TYQ_HashDB3", [&] {
      std::lock_guard<std::mutex> g(step_m_);
      // Without a finished load nothing is saved, because the places in the file are not yet known
      // to the items.
      if (loaded_.load()) {
        for (int32_t b : made_buckets()) {
          if (TYQ_StringTree* t = tree_if(b)) save_tree(*t);
        }
      }
    });
  }
  for (int32_t b : made_buckets()) delete tree_if(b);
}

// Hooks that a private copy leaves empty. Whoever gets true from before_change must end with
// after_change on every way out, even when nothing was changed, as the shared copy takes its lock
// in the one and gives it back in the other.
bool TYQ_HashDB3::before_change(int32_t) { return true; }
void TYQ_HashDB3::after_change(int32_t, int32_t, int64_t, THashDB_Item*) {}
void TYQ_HashDB3::before_read(int32_t) {}

void TYQ_HashDB3::set_SnapFileName(const ByteString& name) {
  ByteString n = name;
  std::replace(n.str().begin(), n.str().end(), '\\', '/');
  {
    std::lock_guard<std::mutex> g(name_m_);
    if (std::string_view(n) == std::string_view(FSnapFileName)) return;
    FSnapFileName = n;
  }
  {
    std::lock_guard<std::mutex> g(load_m_);
    is_need_load_data_.store(true);
  }
  if (waker_) waker_->Wake();
}

ByteString TYQ_HashDB3::SnapFileName() const {
  std::lock_guard<std::mutex> g(name_m_);
  return FSnapFileName;
}

void TYQ_HashDB3::WaitingForLoadData() {
  // With no thread to do the loading, the waiting caller does it itself.
  if (!th_) {
    while (is_need_load_data_.load()) Step();
    return;
  }
  std::unique_lock<std::mutex> g(load_m_);
  load_cv_.wait(g, [&] { return !is_need_load_data_.load(); });
}

void TYQ_HashDB3::Execute() { Step(); }

// One round of background work: a pending load first, then either a save or a purge. Returns the
// tick at which it wants to run again; step_m_ keeps rounds, Flush and the destructor's save
// apart.
int64_t TYQ_HashDB3::Step() {
  std::lock_guard<std::mutex> g(step_m_);
  if (is_need_load_data_.load()) {
    guarded_call("TYQ_HashDB3", [&] {
      {
        std::lock_guard<std::recursive_mutex> fg(file_m_);
        file_ = std::make_unique<TYQ_HashDB_mapfile>(SnapFileName(), 0);
      }
      load();
    });
    {
      // The need is cleared even if the load failed, so waiting callers do not hang. It happens
      // under the waiters' mutex, so none can miss the notification between testing and sleeping.
      std::lock_guard<std::mutex> lg(load_m_);
      is_need_load_data_.store(false);
    }
    load_cv_.notify_all();
  }
  const int64_t now = tick_msec();
  if (!fSharedMode && is_data_modified_.load() && now >= saved_until_.load()) {
    // Cleared before the lists are saved: a change that comes in meanwhile raises it again and
    // gets a later round.
    is_data_modified_.store(false);
    for (int32_t b : made_buckets()) {
      if (TYQ_StringTree* t = tree_if(b)) save_tree(*t);
    }
    saved_until_.store(now + kSavedHoldMsec);
    saves_.fetch_add(1);
  } else if (now - last_purge_.load() >= kPurgeEveryMsec) {
    last_purge_.store(now);
    purge(now);
  }
  // The next purge sets the time, unless changes are waiting; then it is the end of the hold after
  // the last save, if that is sooner.
  int64_t due = last_purge_.load() + kPurgeEveryMsec;
  if (is_data_modified_.load()) due = std::min(due, std::max(now, saved_until_.load()));
  return due;
}

void TYQ_HashDB3::Flush() {
  // Takes the same mutex as Step and saves at once, without regard to the hold time.
  std::lock_guard<std::mutex> g(step_m_);
  is_data_modified_.store(false);
  for (int32_t b : made_buckets()) {
    if (TYQ_StringTree* t = tree_if(b)) save_tree(*t);
  }
  saves_.fetch_add(1);
}

int64_t TYQ_HashDB3::values_in_memory() {
  int64_t n = 0;
  for (int32_t b : made_buckets()) {
    TYQ_StringTree* tp = tree_if(b);
    if (!tp) continue;
    TYQ_StringTree& t = *tp;
    LockGuard tg(t.lock);
    for (const auto& it : t.items()) n += it->value_in_mem && it->string_value() ? 1 : 0;
  }
  return n;
}

// Visits the buckets and does three things: marks expired items deleted, drops deleted items whose
// mark is already in the file, and lets go of text values that were not read for a while.
void TYQ_HashDB3::purge(int64_t now) {
  const int64_t wall = now_msec();
  for (int32_t b : made_buckets()) {
    TYQ_StringTree* tp = tree_if(b);
    if (!tp) continue;
    TYQ_StringTree& t = *tp;
    LockGuard tg(t.lock);
    if (t.items().empty() || now - t.last_purge < kPurgeSkipMsec) continue;
    t.last_purge = now;
    // Gathered first and erased after the loop, since erasing shifts the entries being walked.
    std::vector<THashDB_Item*> gone;
    for (const auto& up : t.items()) {
      THashDB_Item& it = *up;
      // The item is only marked here. It has to stay in the list until the deletion is written, or
      // its old form would come back with the next load.
      if (!it.deleted() && !it.alive(wall) && !it.mem_only) {
        it.Rec.flag = kHashDB3Deleted;
        it.change_kind = THashDB_Item::kDeleted;
        it.changed = true;
        t.modified = true;
        is_data_modified_.store(true);
      }
      if (it.deleted() && !it.changed) {
        gone.push_back(&it);
        continue;
      }
      // A value may go only if it can be fetched again: the item must have a place in the file and
      // no unwritten change. The next text read brings it back through read_value.
      if (!fSharedMode && it.value_in_mem && it.string_value() && !it.changed && it.Rec.abs_file_pos > 0 &&
          now - it.last_access >= kValueIdleMsec) {
        it.value.clear();
        it.value.shrink_to_fit();
        it.value_in_mem = false;
      }
    }
    for (THashDB_Item* it : gone) t.erase(it);
  }
  purges_.fetch_add(1);
  if (is_data_modified_.load() && waker_) waker_->Wake();
}

// The common path of all puts: sync by before_change, find or make the item, let fill set the kind
// and value, mark it changed and report it by after_change. The bucket lock is held from the
// lookup to the end.
template <class Fill>
void TYQ_HashDB3::put_common(int32_t bucket, bool string_key, uint32_t hash, uint32_t key_int, const ByteString& key,
                             int64_t timeout_msec, Fill&& fill) {
  if (!before_change(bucket)) return;
  TYQ_StringTree& t = tree(bucket);
  LockGuard g(t.lock);
  THashDB_Item* it = t.find(hash, string_key, key_int, key);
  int32_t kind = THashDB_Item::kChanged;
  if (!it) {
    auto fresh = std::make_unique<THashDB_Item>();
    fresh->db = this;
    fresh->Rec.HashId = hash;
    fresh->Rec.key_int = string_key ? static_cast<uint32_t>(key.size()) : key_int;
    fresh->key = string_key ? key : ByteString();
    it = t.insert(std::move(fresh));
    hints_.fit(live_items_.load(std::memory_order_relaxed));
    kind = THashDB_Item::kNew;
  } else if (it->deleted() && it->Rec.abs_file_pos == 0) {
    // A deleted item that was never written counts as new again. One that has a place in the file
    // stays a change, so that its old place is released when it is written.
    kind = THashDB_Item::kNew;
  }
  // A timeout of 0 is stored as 0, one of 5000 as the present time plus 5000. In a shared copy, 1
  // to 99 also keeps the item inside this process, see after_change.
  it->Rec.abs_timeout_msec = timeout_msec < 100 ? timeout_msec : now_msec() + timeout_msec;
  it->mem_only = false;
  fill(*it);
  // Noted after fill, because assigning the value may have moved its buffer.
  hints_.note(hash, it, it->value.data());
  it->value_in_mem = true;
  // Only a private copy drops values left unread (the clock is not read for nothing).
  if (!fSharedMode) it->last_access = tick_msec();
  it->changed = true;
  it->change_kind = kind;
  t.modified = true;
  // Only the first change since the last save wakes the thread; later ones find the flag already
  // raised.
  if (!fSharedMode && !is_data_modified_.exchange(true) && waker_) waker_->Wake();
  after_change(bucket, kind, it->Rec.abs_file_pos, it);
}

// The address itself is stored as a number, so it means something only in the process it came
// from, and what it points to is not kept alive.
void TYQ_HashDB3::Put(uint32_t key, void* p, int64_t timeout_msec) {
  Put(key, static_cast<int64_t>(reinterpret_cast<intptr_t>(p)), timeout_msec);
}

void TYQ_HashDB3::Put(uint32_t key, int64_t v, int64_t timeout_msec) {
  put_common(static_cast<int32_t>(key % kHashDB3Buckets), false, key, key, ByteString(), timeout_msec,
             [&](THashDB_Item& it) {
               it.Rec.flag = kHashDB3IntInt;
               it.Rec.val_int = v;
               it.value.clear();
             });
}

void TYQ_HashDB3::Put(uint32_t key, const ByteString& v, int64_t timeout_msec) {
  put_common(static_cast<int32_t>(key % kHashDB3Buckets), false, key, key, ByteString(), timeout_msec,
             [&](THashDB_Item& it) {
               it.Rec.flag = kHashDB3IntStr;
               it.value.assign(std::string_view(v));
               // For a text value val_int carries its length; readers of the file and read_value
               // rely on this to find where the value ends.
               it.Rec.val_int = static_cast<int64_t>(it.value.size());
             });
}

void TYQ_HashDB3::Put(const ByteString& key, const ByteString& value, int64_t timeout_msec, bool is_mem_only) {
  if (key.empty()) return;
  const uint32_t h = XXH32(key.data(), key.size(), TYQ_HashDB::kHashSeed);
  // The timeout of 1 lies in the range that never expires. The mem_only mark, set in the callback,
  // is what keeps the item out of the file.
  put_common(static_cast<int32_t>(h % kHashDB3Buckets), true, h, 0, key, is_mem_only ? 1 : timeout_msec,
             [&](THashDB_Item& it) {
               it.Rec.flag = kHashDB3StrStr;
               it.value.assign(std::string_view(value));
               it.Rec.val_int = static_cast<int64_t>(it.value.size());
               it.mem_only = is_mem_only;
             });
}

void TYQ_HashDB3::Put(const ByteString& key, void* p, int64_t timeout_msec) {
  Put(key, static_cast<int64_t>(reinterpret_cast<intptr_t>(p)), timeout_msec);
}

void TYQ_HashDB3::Put(const ByteString& key, int64_t v, int64_t timeout_msec) {
  if (key.empty()) return;
  const uint32_t h = XXH32(key.data(), key.size(), TYQ_HashDB::kHashSeed);
  put_common(static_cast<int32_t>(h % kHashDB3Buckets), true, h, 0, key, timeout_msec, [&](THashDB_Item& it) {
    it.Rec.flag = kHashDB3StrInt;
    it.Rec.val_int = v;
    it.value.clear();
  });
}

// The item is not erased but turned into a deletion mark, which stays in the list until it reaches
// the file. The value is dropped; the key stays so that a later put can find and revive the item.
void TYQ_HashDB3::remove_item(int32_t bucket, bool string_key, uint32_t hash, uint32_t key_int, std::string_view key) {
  // The key is looked for only after before_change: a shared copy rereads there what other
  // processes changed, and a key one of them put since this copy last read must go too.
  if (!before_change(bucket)) return;
  TYQ_StringTree& t = tree(bucket);
  LockGuard g(t.lock);
  THashDB_Item* it = t.find(hash, string_key, key_int, key);
  if (!it || it->deleted()) {
    // Nothing to remove, but the call is still needed to give back what before_change took.
    after_change(bucket, THashDB_Item::kNone, 0, nullptr);
    return;
  }
  it->Rec.flag = kHashDB3Deleted;
  it->value.clear();
  it->value_in_mem = false;
  it->changed = true;
  it->change_kind = THashDB_Item::kDeleted;
  t.modified = true;
  if (!fSharedMode && !is_data_modified_.exchange(true) && waker_) waker_->Wake();
  after_change(bucket, THashDB_Item::kDeleted, it->Rec.abs_file_pos, it);
}

// A key with a star removes every text key it matches; integer keys are not touched.
void TYQ_HashDB3::Remove(const ByteString& key) {
  if (std::string_view(key).find('*') != std::string_view::npos) {
    before_read(0);  // every bucket another process changed is read again first
    for (int32_t b : made_buckets()) {
      // Matches are collected under the bucket lock and removed after it is released. The removal
      // takes the cross-process lock and then the bucket's, and doing that from inside would turn
      // the lock order round.
      std::vector<ByteString> hits;
      if (TYQ_StringTree* tp = tree_if(b)) {
        TYQ_StringTree& t = *tp;
        LockGuard g(t.lock);
        for (const auto& it : t.items()) {
          if (!it->deleted() && it->string_key() && wildcard_pos(key, it->key) > 0) hits.push_back(it->key);
        }
      }
      for (const ByteString& k : hits) {
        remove_item(b, true, XXH32(k.data(), k.size(), TYQ_HashDB::kHashSeed), 0, k);
      }
    }
    return;
  }
  const uint32_t h = XXH32(key.data(), key.size(), TYQ_HashDB::kHashSeed);
  remove_item(static_cast<int32_t>(h % kHashDB3Buckets), true, h, 0, key);
}

void TYQ_HashDB3::Remove(uint32_t key) { remove_item(static_cast<int32_t>(key % kHashDB3Buckets), false, key, key, {}); }

void TYQ_HashDB3::ReNew(const ByteString& key, int64_t timeout_msec) {
  const uint32_t h = XXH32(key.data(), key.size(), TYQ_HashDB::kHashSeed);
  const int32_t b = static_cast<int32_t>(h % kHashDB3Buckets);
  if (!before_change(b)) return;
  TYQ_StringTree& t = tree(b);
  LockGuard g(t.lock);
  // Expiry is not tested here, so an item whose time has passed but which is not yet marked
  // deleted gets a new term.
  THashDB_Item* it = t.find(h, true, 0, key);
  if (!it || it->deleted()) {
    after_change(b, THashDB_Item::kNone, 0, nullptr);
    return;
  }
  if (it->string_value() && !it->value_in_mem) read_value(*it);
  // The rule of every put: below 100 the value never expires, 100 or more it expires
  // that many milliseconds from now.
  it->Rec.abs_timeout_msec = timeout_msec < 100 ? timeout_msec : now_msec() + timeout_msec;
  it->changed = true;
  it->change_kind = THashDB_Item::kChanged;
  t.modified = true;
  if (!fSharedMode && !is_data_modified_.exchange(true) && waker_) waker_->Wake();
  after_change(b, THashDB_Item::kChanged, it->Rec.abs_file_pos, it);
}

// Fetches a text value from the file on demand; called with the bucket lock held. Returns true at
// once if the value is in memory or the item holds an integer.
bool TYQ_HashDB3::read_value(THashDB_Item& it) {
  if (it.value_in_mem || !it.string_value()) return true;
  // The mutex is recursive because write_item calls this while already holding it.
  std::lock_guard<std::recursive_mutex> fg(file_m_);
  const int64_t pos = it.Rec.abs_file_pos;
  if (!file_ || pos < kHashDB3HeadArea || it.Rec.val_int < 0) return false;
  uint8_t head[kHashDB3ItemRec];
  THashDB_Item_Rec on_disk;
  if (!file_->read(pos, head, sizeof head) || !on_disk.load(ByteSpan(head, sizeof head))) return false;
  // The place must still hold this item, with room for the value.
  const int64_t key_len = it.string_key() ? static_cast<int64_t>(it.key.size()) : 0;
  if (on_disk.flag != it.Rec.flag || on_disk.HashId != it.Rec.HashId || on_disk.un_use != it.Rec.un_use ||
      on_disk.val_int != it.Rec.val_int || key_len + on_disk.val_int > on_disk.item_space_len) {
    return false;
  }
  std::string v(static_cast<size_t>(it.Rec.val_int), '\0');
  if (!v.empty() && !file_->read(pos + kHashDB3ItemRec + key_len, v.data(), v.size())) return false;
  // Decodes with the same position that write_item used as salt.
  BufCrypt(as_writable_bytes(v), pos, consts_.hashdb3_crypt_seed);
  it.value = std::move(v);
  it.value_in_mem = true;
  return true;
}

ByteString TYQ_HashDB3::Get(const ByteString& key) {
  ByteString v;
  Get(key, v);
  return v;
}

// Runs f under the bucket lock with the item, or with null if it is missing, deleted or expired.
// The item may be used only inside f, as it can be erased once the lock is gone.
template <class F>
bool TYQ_HashDB3::with_alive(bool string_key, uint32_t key_int, const ByteString& key, F&& f) {
  const uint32_t h = string_key ? XXH32(key.data(), key.size(), TYQ_HashDB::kHashSeed) : key_int;
  hints_.prefetch(h);
  const int32_t b = static_cast<int32_t>(h % kHashDB3Buckets);
  before_read(b);
  TYQ_StringTree& t = tree(b);
  LockGuard g(t.lock);
  THashDB_Item* it = t.find(h, string_key, key_int, key);
  // The clock is read only for a value that can expire.
  if (it && (it->deleted() || (it->Rec.abs_timeout_msec > kHashDB3NeverUpTo && it->Rec.abs_timeout_msec <= now_msec()))) {
    it = nullptr;
  }
  const bool r = f(it);
  // Noted after f, since f may just have read the value in and given it a buffer.
  if (it) hints_.note(h, it, it->value_in_mem ? it->value.data() : nullptr);
  return r;
}

// On a miss v is emptied. An item that holds an integer counts as found and gives an empty text.
bool TYQ_HashDB3::get_text(bool string_key, uint32_t key_int, const ByteString& key, ByteString& v) {
  return with_alive(string_key, key_int, key, [&](THashDB_Item* it) {
    if (!it || !read_value(*it)) {
      v = ByteString();
      return false;
    }
    // Puts off the moment when purge drops the value from memory.
    if (!fSharedMode) it->last_access = tick_msec();
    v = ByteString(std::string_view(it->value));
    return true;
  });
}

bool TYQ_HashDB3::get_int(bool string_key, uint32_t key_int, const ByteString& key, int64_t& v) {
  return with_alive(string_key, key_int, key, [&](THashDB_Item* it) {
    // The kind is not tested: for an item holding text this is the length of the text.
    v = it ? it->Rec.val_int : 0;
    return it != nullptr;
  });
}

bool TYQ_HashDB3::Get(const ByteString& key, ByteString& v) { return get_text(true, 0, key, v); }
bool TYQ_HashDB3::Get(const ByteString& key, int64_t& v) { return get_int(true, 0, key, v); }
bool TYQ_HashDB3::Get(uint32_t key, ByteString& v) { return get_text(false, key, ByteString(), v); }
bool TYQ_HashDB3::Get(uint32_t key, int64_t& v) { return get_int(false, key, ByteString(), v); }

bool TYQ_HashDB3::Get(const ByteString& key, void*& p) {
  int64_t v = 0;
  const bool r = Get(key, v);
  p = reinterpret_cast<void*>(static_cast<intptr_t>(v));
  return r;
}

bool TYQ_HashDB3::Get(uint32_t key, void*& p) {
  int64_t v = 0;
  const bool r = Get(key, v);
  p = reinterpret_cast<void*>(static_cast<intptr_t>(v));
  return r;
}

// Reads the text, sets one field and puts the whole text back. A missing key starts from an empty
// text, and the timeout of 0 means that an earlier expiry is replaced by none.
void TYQ_HashDB3::json_put(const ByteString& key, std::string_view json_key, int64_t V) {
  ByteString text = Get(key);
  json_set_int(text, json_key, V);
  Put(key, text, 0, false);
}

void TYQ_HashDB3::json_put(const ByteString& key, std::string_view json_key, const ByteString& V) {
  ByteString text = Get(key);
  json_set_str(text, json_key, V);
  Put(key, text, 0, false);
}

ByteString TYQ_HashDB3::json_get(const ByteString& key, std::string_view json_key) {
  ByteString text;
  if (!Get(key, text)) return ByteString();
  return qelt::json_get(text, json_key);
}

int64_t TYQ_HashDB3::json_get_int(const ByteString& key, std::string_view json_key) {
  ByteString text;
  // A missing key gives 0, the same as a stored 0.
  if (!Get(key, text)) return 0;
  return qelt::json_get_int(text, json_key);
}

// ---------------------------------------------------------------- writing

void TYQ_HashDB3::free_add(int64_t pos, int32_t space) {
  // A place already listed is not added again, as two entries would hand the same bytes to two
  // items. When the list is full the place is not noted, and its deleted record remains in the
  // file.
  std::lock_guard<std::recursive_mutex> fg(file_m_);
  int32_t empty = -1;
  if (file_->free_find(pos, empty) >= 0) return;
  if (empty >= 0) file_->set_free_entry(empty, pos, static_cast<uint32_t>(space));
}

// Takes a fitting place off the list. It may be up to three times the need, and the caller must
// record the returned space, not the need, or a walk would step to the wrong byte.
bool TYQ_HashDB3::free_take(int32_t need, int64_t& pos, int32_t& space) {
  std::lock_guard<std::recursive_mutex> fg(file_m_);
  if (need < 0) return false;
  const int32_t i = file_->free_fit(static_cast<uint32_t>(need));
  if (i < 0) return false;
  const auto e = file_->free_entry(i);
  file_->set_free_entry(i, 0, 0);
  pos = e.first;
  space = static_cast<int32_t>(e.second);
  return true;
}

// Writes the item's present state to the file; the caller holds the bucket lock. A live item goes
// to a new place and its old one is released afterwards, so the old form is intact until the new
// one is there. On failure the item stays marked as changed.
bool TYQ_HashDB3::write_item(THashDB_Item& it, const std::function<void(int64_t pos)>* name_place) {
  std::lock_guard<std::recursive_mutex> fg(file_m_);
  if (!file_) return false;
  const int64_t old_pos = it.Rec.abs_file_pos;
  const int32_t old_space = it.Rec.item_space_len;
  static const uint8_t kDeletedFlag[2] = {0xFF, 0xFF};
  // Marks the old record deleted before listing it as free, and does nothing for an item that has
  // no place yet.
  auto release_old = [&] {
    if (old_pos < kHashDB3HeadArea) return;
    file_->write(old_pos, kDeletedFlag, 2);
    free_add(old_pos, old_space);
  };
  if (it.deleted()) {
    if (name_place) (*name_place)(old_pos);
    release_old();
    it.Rec.abs_file_pos = 0;
    it.changed = false;
    it.change_kind = THashDB_Item::kNone;
    return true;
  }
  // The whole item is written anew, so a value left in the file has to be fetched from the old
  // place first.
  if (it.string_value() && !read_value(it)) return false;
  const int32_t need = it.need_space();
  int64_t pos = 0;
  int32_t space = 0;
  const bool from_end = !free_take(need, pos, space);
  if (from_end) {
    pos = file_->header().last_file_pos_x_item_data;
    space = need;
    if (!file_->ensure_size(pos + kHashDB3ItemRec + space)) return false;
  }
  THashDB_Item_Rec rec = it.Rec;
  rec.item_space_len = space;
  rec.abs_file_pos = pos;
  // Counts the item's forms so that a load can tell the newer of two. It wraps in 16 bits: after
  // 65535 comes 0, which hashdb3_newer still takes as newer because the difference is 1.
  rec.un_use = static_cast<uint16_t>(it.Rec.un_use + 1);
  // The item in one positional write: a process killed around it leaves the whole item or
  // none of it, and readers of the file (other processes too) read it under the lock.
  std::string& bytes = write_scratch_;
  bytes.assign(static_cast<size_t>(kHashDB3ItemRec), '\0');
  rec.store(as_writable_bytes(bytes));
  if (it.string_key()) bytes.append(std::string_view(it.key));
  if (it.string_value()) {
    const size_t at = bytes.size();
    bytes.append(it.value);
    BufCrypt(MutableByteSpan(reinterpret_cast<uint8_t*>(bytes.data()) + at, it.value.size()), pos,
             consts_.hashdb3_crypt_seed);
  }
  if (name_place) (*name_place)(pos);
  const bool written = file_->write(pos, bytes.data(), bytes.size());
  if (bytes.capacity() > (size_t{1} << 16)) std::string().swap(bytes);  // a big value's room goes
  if (!written) {
    // A place taken from the list goes back. One at the end needs nothing, since the item end has
    // not moved and the next write uses the same spot.
    if (!from_end) free_add(pos, space);
    return false;
  }
  // Raised only now that the record is complete, because walks of the area stop at the item end.
  if (from_end) file_->set_item_end(pos + kHashDB3ItemRec + space);
  release_old();
  // The new place and count are taken over only after the write succeeded; until then the item
  // still refers to its old form.
  it.Rec = rec;
  it.changed = false;
  it.change_kind = THashDB_Item::kNone;
  return true;
}

// Writes a bucket's changed items, turns expired ones into deletions and refreshes the bucket's
// node record.
void TYQ_HashDB3::save_tree(TYQ_StringTree& t) {
  LockGuard g(t.lock);
  if (!t.modified) return;
  // Cleared first; an item that cannot be written raises it again below, so the next save retries.
  t.modified = false;
  const int64_t wall = now_msec();
  uint32_t live = 0;
  int64_t first = 0;
  std::vector<THashDB_Item*> gone;
  for (const auto& up : t.items()) {
    THashDB_Item& it = *up;
    // Stored times up to 100 are not points in time but mean no expiry, hence the lower bound.
    if (!it.deleted() && it.Rec.abs_timeout_msec >= 101 && it.Rec.abs_timeout_msec <= wall) {
      it.Rec.flag = kHashDB3Deleted;
      it.changed = true;
    }
    if (it.changed && !it.mem_only) {
      if (!write_item(it)) {
        t.modified = true;
        is_data_modified_.store(true);
      }
    }
    // Once the deletion is in the file the mark has done its work and the item can leave the list.
    if (it.deleted() && !it.changed) gone.push_back(&it);
    if (!it.deleted() && it.Rec.abs_file_pos > 0) {
      ++live;
      if (!first) first = it.Rec.abs_file_pos;
    }
  }
  for (THashDB_Item* it : gone) t.erase(it);
  std::lock_guard<std::recursive_mutex> fg(file_m_);
  file_->set_node(t.bucket(), live, file_->data_version(), first);
}

// ---------------------------------------------------------------- loading

void TYQ_HashDB3::load() {
  {
    std::lock_guard<std::recursive_mutex> fg(file_m_);
    // The walk that follows lists the free places again from the deleted and expired records it
    // meets.
    file_->clear_free_list();
  }
  reread_buckets(nullptr);
  last_purge_.store(tick_msec());
  loaded_.store(true);
}

// Locks: a bucket's lock before the file's, never the other way round.
void TYQ_HashDB3::reread_buckets(const std::vector<int32_t>* only) {
  // With no bucket list given, the whole store is read; otherwise only the named buckets are
  // emptied and refilled, though the item area is still walked in full.
  const bool whole = only == nullptr;
  // The buckets to read again, sorted (another process's change names one or a few).
  std::vector<int32_t> wanted;
  if (!whole) {
    wanted = *only;
    std::sort(wanted.begin(), wanted.end());
  }
  const std::vector<int32_t> buckets = whole ? made_buckets() : *only;
  std::vector<uint8_t> area;
  {
    // The area is copied under the file lock and examined after its release, because taking items
    // in needs bucket locks, which must come before the file's.
    std::lock_guard<std::recursive_mutex> fg(file_m_);
    const int64_t item_end = file_->header().last_file_pos_x_item_data;
    // The file's length is looked up only when the items seem to run past what was seen.
    const int64_t end = file_->read(item_end, nullptr, 0) ? item_end : std::min(item_end, file_->file_size());
    area.resize(static_cast<size_t>(std::max<int64_t>(0, end - kHashDB3HeadArea)));
    if (!area.empty() && !file_->read(kHashDB3HeadArea, area.data(), area.size())) area.clear();
  }
  // Items of this process only (memory-only) and changes not yet written stay; the items
  // of the file are read again.
  for (int32_t b : buckets) {
    TYQ_StringTree* tp = tree_if(b);
    if (!tp) continue;
    TYQ_StringTree& t = *tp;
    LockGuard g(t.lock);
    std::vector<THashDB_Item*> drop;
    for (const auto& it : t.items()) {
      if (!it->changed && !it->mem_only &&
          !(fSharedMode && it->Rec.abs_timeout_msec >= 1 && it->Rec.abs_timeout_msec <= 100)) {
        drop.push_back(it.get());
      }
    }
    for (THashDB_Item* it : drop) t.erase(it);
  }
  const int64_t wall = now_msec();
  // Places to be marked are gathered during the walk and written at the end by finish_reread.
  std::vector<std::pair<int64_t, int32_t>> superseded;
  std::vector<int64_t> strays;
  read_hashdb3_items(
      ByteSpan(area.data(), area.size()),
      [&](const THashDB3_FileItem& fi) {
        if (!whole && !std::binary_search(wanted.begin(), wanted.end(),
                                          static_cast<int32_t>(fi.rec.HashId % kHashDB3Buckets))) {
          return;
        }
        take_file_item(fi, wall, whole, superseded);
      },
      [&](int64_t pos, int32_t space) {
        // Free places are listed only by a full load; a partial reread leaves the list as it is.
        if (whole) free_add(pos, space);
      },
      &strays);
  finish_reread(strays, superseded);
}

// Takes one record from the file into its bucket and settles what happens if the key is there
// already. Places that lose to a newer form go to superseded, for the caller to mark deleted.
void TYQ_HashDB3::take_file_item(const THashDB3_FileItem& fi, int64_t wall, bool whole,
                                 std::vector<std::pair<int64_t, int32_t>>& superseded,
                                 std::vector<std::unique_ptr<THashDB_Item>>* spares) {
  const bool sk = hashdb3_str_key(fi.rec.flag);
  const int32_t b = static_cast<int32_t>(fi.rec.HashId % kHashDB3Buckets);
  if (fi.rec.abs_timeout_msec >= 101 && fi.rec.abs_timeout_msec < wall) {
    // An expired record is not loaded, and a full load offers its place for reuse at once.
    if (whole) free_add(fi.pos, fi.rec.item_space_len);
    return;
  }
  TYQ_StringTree& t = tree(b);
  LockGuard g(t.lock);
  THashDB_Item* have = t.find(fi.rec.HashId, sk, fi.rec.key_int, fi.key);
  if (have && have->changed && have->Rec.abs_file_pos == 0) {
    // A change made before the load: it replaces this form when it is written.
    have->Rec.abs_file_pos = fi.pos;
    have->Rec.item_space_len = fi.rec.item_space_len;
    // The count is adopted too, so the pending change gets the next higher one when it is written.
    have->Rec.un_use = fi.rec.un_use;
    return;
  }
  if (have) {
    // Equal counts are not newer, so of two forms with the same count the one met first stays.
    if (have->changed || !hashdb3_newer(fi.rec.un_use, have->Rec.un_use)) {
      superseded.emplace_back(fi.pos, fi.rec.item_space_len);
      return;
    }
    superseded.emplace_back(have->Rec.abs_file_pos, have->Rec.item_space_len);
    t.erase(have);
  }
  std::unique_ptr<THashDB_Item> it;
  if (spares && !spares->empty()) {
    // An item taken out of a list, made like new; its key and value keep their room.
    it = std::move(spares->back());
    spares->pop_back();
    it->reset_keeping_room();
  } else {
    it = std::make_unique<THashDB_Item>();
  }
  it->db = this;
  it->Rec = fi.rec;
  it->Rec.abs_file_pos = fi.pos;
  // An integer key needs no copy, as it is already in the record.
  if (sk) it->key.str().assign(fi.key);
  if (!fSharedMode) it->last_access = tick_msec();
  // The shared copy takes values now, from the bytes read under the cross-process lock.
  if (fSharedMode && hashdb3_str_val(fi.rec.flag)) {
    // A private copy skips this and leaves the value in the file until someone reads it.
    it->value.assign(reinterpret_cast<const char*>(fi.value.data()), fi.value.size());
    BufCrypt(as_writable_bytes(it->value), fi.pos, consts_.hashdb3_crypt_seed);
    it->value_in_mem = true;
  }
  THashDB_Item* p = t.insert(std::move(it));
  hints_.fit(live_items_.load(std::memory_order_relaxed));
  hints_.note(fi.rec.HashId, p, p->value_in_mem ? p->value.data() : nullptr);
}

void TYQ_HashDB3::finish_reread(const std::vector<int64_t>& strays,
                                const std::vector<std::pair<int64_t, int32_t>>& superseded) {
  // Bytes passed over that look like a record of their own place but do not fit the data
  // now could fit once items are added after them, and would then swallow those items:
  // their flag's low byte is cleared, which no kind has.
  static const uint8_t kZero = 0;
  std::lock_guard<std::recursive_mutex> fg(file_m_);
  for (int64_t pos : strays) file_->write(pos, &kZero, 1);
  // A kill between writing an item's new form and marking its old one left both: the
  // older goes now.
  static const uint8_t kDeletedFlag[2] = {0xFF, 0xFF};
  // Each place is marked before it is listed, so no listed place still reads as a live record.
  for (const auto& [pos, space] : superseded) {
    file_->write(pos, kDeletedFlag, 2);
    free_add(pos, space);
  }
}

// Rereads the buckets of the given changes without walking the item area. It looks at the places
// the changes name and at those this copy's items had, so an item that another process moved is
// found at its new place and its old one yields nothing.
void TYQ_HashDB3::reread_places(const std::vector<std::pair<int32_t, int64_t>>& changes) {
  // {bucket, position}: every place to look at; the buckets are those of the changes.
  std::vector<std::pair<int32_t, int64_t>>& places = places_scratch_;
  places.clear();
  for (const auto& c : changes) {
    if (std::find_if(places.begin(), places.end(), [&](const auto& p) { return p.first == c.first; }) !=
        places.end()) {
      continue;  // this bucket's own places are in already
    }
    // Items of this process only (memory-only) and changes not yet written stay; the
    // places of the others are looked at again, and the items read anew from them.
    if (TYQ_StringTree* tp = tree_if(c.first)) {
      TYQ_StringTree& t = *tp;
      LockGuard g(t.lock);
      // Goes from the last entry to the first, because take shifts the entries behind the removed
      // one.
      for (size_t i = t.items().size(); i-- > 0;) {
        THashDB_Item* it = t.items()[i].get();
        if (!it->changed && !it->mem_only && !(it->Rec.abs_timeout_msec >= 1 && it->Rec.abs_timeout_msec <= 100)) {
          if (it->Rec.abs_file_pos >= kHashDB3HeadArea) places.emplace_back(c.first, it->Rec.abs_file_pos);
          spare_items_.push_back(t.take(it));
        }
      }
    }
    places.emplace_back(c.first, 0);  // marks the bucket as done (position 0 is never read)
  }
  for (const auto& c : changes) {
    if (c.second >= kHashDB3HeadArea) places.push_back(c);
  }
  // Duplicates must go. A place read twice would meet its own item with an equal count, be taken
  // for superseded and be marked deleted in the file.
  std::sort(places.begin(), places.end());
  places.erase(std::unique(places.begin(), places.end()), places.end());
  // Each place's item, read whole under the file's lock, then taken as a walk of the area
  // would take it (a place that no longer holds an item of its bucket gives nothing).
  std::vector<uint8_t>& bytes = bytes_scratch_;
  bytes.clear();
  // Offsets are kept instead of pointers, since the buffer may move while it grows.
  std::vector<std::pair<int64_t, size_t>>& found = found_scratch_;  // {position, where in bytes}
  found.clear();
  {
    std::lock_guard<std::recursive_mutex> fg(file_m_);
    const int64_t item_end = file_->header().last_file_pos_x_item_data;
    for (const auto& [b, pos] : places) {
      uint8_t head[kHashDB3ItemRec];
      THashDB_Item_Rec rec;
      // The head is checked against the item end before the body is read, so a damaged length
      // cannot ask for more than the area holds. The place may have been reused, so the record
      // must also belong to the expected bucket.
      if (pos < kHashDB3HeadArea || pos + kHashDB3ItemRec > item_end || !file_->read(pos, head, sizeof head) ||
          !rec.load(ByteSpan(head, sizeof head)) || !hashdb3_known(rec.flag) || rec.abs_file_pos != pos ||
          rec.item_space_len < 0 || rec.item_space_len > item_end - pos - kHashDB3ItemRec ||
          static_cast<int32_t>(rec.HashId % kHashDB3Buckets) != b) {
        continue;
      }
      const size_t len = static_cast<size_t>(kHashDB3ItemRec + rec.item_space_len);
      const size_t at = bytes.size();
      bytes.resize(at + len);
      if (!file_->read(pos, bytes.data() + at, len)) {
        bytes.resize(at);
        continue;
      }
      found.emplace_back(pos, at);
    }
  }
  std::vector<std::pair<int64_t, int32_t>> superseded;
  int64_t wall = 0;  // read when an item can expire
  THashDB3_FileItem fi;
  for (size_t i = 0; i < found.size(); ++i) {
    const auto [pos, at] = found[i];
    const size_t end = i + 1 < found.size() ? found[i + 1].second : bytes.size();
    // This repeats the full test, now with the body at hand, so the key's hash is checked as well.
    if (read_hashdb3_item(ByteSpan(bytes.data() + at, end - at), pos, fi) != THashDB3_ItemRead::kItem) continue;
    if (fi.rec.abs_timeout_msec >= 101 && wall == 0) wall = now_msec();
    take_file_item(fi, wall, false, superseded, &spare_items_);
  }
  // Items not reused by now are destroyed here.
  spare_items_.clear();
  if (!superseded.empty()) finish_reread({}, superseded);
  if (bytes.capacity() > (size_t{1} << 16)) std::vector<uint8_t>().swap(bytes);  // a big value's room goes
}

// ---------------------------------------------------------------- the shared copy

ByteString TYQ_SharedHashDB::shared_file_name(const ByteString& AShmName) {
  ByteString n = AShmName;
  std::replace(n.str().begin(), n.str().end(), '\\', '/');
  // A name that starts with a slash is used as a path as it stands. Others go into the runtime
  // folder with their slashes replaced: "app/cache" becomes the file "app_cache.shm" there.
  if (!n.empty() && n[0] == '/') return n;
  std::string dir = shared_runtime_folder();
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  std::string base(n);
  std::replace(base.begin(), base.end(), '/', '_');
  return ByteString(dir + "/" + base + ".shm", 65001);
}

TYQ_SharedHashDB::TYQ_SharedHashDB(const ByteString& AShmName, int64_t ASize)
    : TYQ_HashDB3(shared_file_name(AShmName), ASize < 1 ? kDefaultSize : ASize, true),
      FShmLock(std::make_unique<TYQ_ShareLock>(std::string(AShmName))),
      FLocalVersion(kHashDB3Buckets, 0) {
  // Held over the load, so no other process that takes this lock can change the file between
  // reading the items and noting the version they belong to.
  std::lock_guard<TYQ_ShareLock> g(*FShmLock);
  load();
  const int64_t v = file_->data_version();
  for (auto& x : FLocalVersion) x = v;
  FLastSyncVersion.store(v);
}

TYQ_SharedHashDB::~TYQ_SharedHashDB() = default;

// Takes the cross-process lock and keeps it; after_change releases it. Errors while syncing are
// caught, so the caller still goes on to that release.
bool TYQ_SharedHashDB::before_change(int32_t) {
  FShmLock->Acquire();
  // Our copy of the bucket must be the file's before it is changed.
  guarded_call("TYQ_SharedHashDB", [&] { sync_locked(); });
  return true;
}

// Writes the changed item and publishes it to other processes, in the order name, item, node
// record, version. Runs with the bucket lock held, and the guarded part lets the release at the
// end happen even after an error.
void TYQ_SharedHashDB::after_change(int32_t bucket, int32_t change_kind, int64_t, THashDB_Item* item) {
  guarded_call("TYQ_SharedHashDB", [&] {
    if (!item || change_kind == THashDB_Item::kNone) return;
    const int64_t e = item->Rec.abs_timeout_msec;
    // Such items are neither written nor given a version, so other processes do not learn of them.
    if (item->mem_only || (e >= 1 && e <= 100)) return;  // stays in this process
    std::lock_guard<std::recursive_mutex> fg(file_m_);
    // Suppose the file is at version 41. Normally this change becomes 42; but if the slot for 42
    // already names 42, that unfinished change is published as 42 and this one takes 43.
    int64_t v = file_->data_version() + 1;
    // A holder that died after naming its change but before raising the version left the
    // change in the file and its name in the head: it is published with this one, so the
    // new place it wrote stays known.
    if (const TYQ_HashDB_mapfile::Recent left = file_->recent(v); left.version == v) {
      if (file_->node_modify(left.bucket) < v) file_->stamp_node(left.bucket, v);
      ++v;
    }
    // The change is named (where the item will lie, or the place a removal marks deleted)
    // before anything of it is written.
    struct Naming {
      TYQ_HashDB_mapfile* file;
      int64_t version;
      int32_t bucket;
    } naming{file_.get(), v, bucket};
    // One pointer captured: the function keeps it in place, with no allocation.
    const std::function<void(int64_t)> name_place = [n = &naming](int64_t pos) {
      n->file->set_recent(n->version, n->bucket, pos);
    };
    if (!write_item(*item, &name_place)) return;
    TYQ_StringTree& t = tree(bucket);
    uint32_t live = 0;
    // Counts the bucket's items that have a place in the file, for its node record.
    for (const auto& it : t.items()) live += !it->deleted() && it->Rec.abs_file_pos > 0 ? 1 : 0;
    file_->set_node(bucket, live, v, item->Rec.abs_file_pos);
    // Last: other processes take the lock once they see the version move, and it is given
    // back right after this.
    file_->set_data_version(v);
    // The deletion is written, so the item is destroyed here; callers must not touch it after
    // after_change.
    if (item->deleted()) t.erase(item);
    // Tells the comparison with the node records that this copy already holds the bucket's newest
    // state.
    FLocalVersion[static_cast<size_t>(bucket)] = v;
    // before_change brought this copy up to the version before this one.
    if (FLastSyncVersion.load() == v - 1) FLastSyncVersion.store(v);
  });
  FShmLock->Release();
}

void TYQ_SharedHashDB::before_read(int32_t) {
  // Without news from other processes a read costs only this comparison and no lock. The version
  // is read again under the lock in sync_locked.
  if (file_->data_version() <= FLastSyncVersion.load()) return;
  std::lock_guard<TYQ_ShareLock> g(*FShmLock);
  sync_locked();
}

// Brings this copy up to the file's version; the caller holds the cross-process lock. It tries
// three ways, cheapest first: the named places, the named buckets, and last a comparison of all
// node records.
void TYQ_SharedHashDB::sync_locked() {
  const int64_t v = file_->data_version();
  const int64_t last = FLastSyncVersion.load();
  if (v <= last) return;
  std::vector<int32_t>& changed = changed_scratch_;
  changed.clear();
  std::vector<std::pair<int32_t, int64_t>>& places = changes_scratch_;
  places.clear();
  // The ring can still hold every missed version only if there are no more than its size. With
  // last at 10 and v at 13, the slots of 11, 12 and 13 are read.
  bool known = v - last <= kHashDB3RecentMax;
  bool placed = true;
  for (int64_t ver = last + 1; known && ver <= v; ++ver) {
    const TYQ_HashDB_mapfile::Recent r = file_->recent(ver);
    // The slot was not written for this version, so the list of changes has a gap and cannot be
    // used.
    if (r.version != ver) {
      known = false;
      break;
    }
    if (std::find(changed.begin(), changed.end(), r.bucket) == changed.end()) changed.push_back(r.bucket);
    places.emplace_back(r.bucket, r.pos);
    // One change without a usable place is enough to fall back to rereading the named buckets by a
    // walk.
    placed = placed && r.pos >= 0;
  }
  if (known) {
    for (int32_t b : changed) FLocalVersion[static_cast<size_t>(b)] = std::max(FLocalVersion[static_cast<size_t>(b)], v);
    if (placed) {
      reread_places(places);
      FLastSyncVersion.store(v);
      return;
    }
  } else {
    // More changes than the recent slots keep: every bucket record tells.
    changed.clear();
    for (int32_t b = 0; b < kHashDB3Buckets; ++b) {
      const int64_t m = file_->node_modify(b);
      if (m > FLocalVersion[static_cast<size_t>(b)]) {
        changed.push_back(b);
        FLocalVersion[static_cast<size_t>(b)] = m;
      }
    }
  }
  if (!changed.empty()) reread_buckets(&changed);
  // Stored after the reread, because from this moment before_read lets readers pass without the
  // lock.
  FLastSyncVersion.store(v);
}

}  // namespace qelt

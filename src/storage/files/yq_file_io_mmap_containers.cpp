// The bit vector and the time-slotted ring laid inside mapped files.
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/digest/yq_encoder_base64.h"
#include "foundation/system/ex_funcs_time.h"
#include "storage/files/yq_file_io_mmap.h"
#include "storage/files/yq_sharemm_class.h"

namespace qelt {

namespace {

// Every helper access moves the map's shared Position, so a caller that mixes these helpers with
// its own ReadData or WriteData must call SetPosition again afterwards. A short read gives 0,
// which a caller cannot tell from a stored zero; the constructors below therefore treat zero as an
// unset field.
uint64_t fmc_load_le(TYQ_FileMap& m, int64_t off, int width) {
  uint8_t b[8] = {};
  m.SetPosition(off);
  if (m.ReadData(b, width) != width) return 0;
  uint64_t v = 0;
  // Folds from the highest byte down, so the file's byte order does not depend on the host: bytes
  // 98 00 BB 6A give 0x6ABB0098.
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | b[i];
  return v;
}

// The counterpart of fmc_load_le, with the same effect on Position; bits of v above the given
// width are dropped.
void fmc_store_le(TYQ_FileMap& m, int64_t off, uint64_t v, int width) {
  uint8_t b[8];
  for (int i = 0; i < width; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  m.SetPosition(off);
  m.WriteData(b, width);
}

}  // namespace

// ---- TYQ_BIT_Vector_Map ----

TYQ_BIT_Vector_Map::TYQ_BIT_Vector_Map(const ByteString& fname, int64_t size, int64_t data_offset)
    : data_offset_(std::max<int64_t>(256, data_offset)) {
  // Work goes on in a local map, and map_ is set only once the head has been accepted. An early
  // return thus leaves valid() false.
  auto m = TYQ_FileMap::OpenWrite(fname, 0);
  if (!m) return;
  if (m->FileSize() == 0) {
    // The size is raised to hold at least the head area, since data_offset may lie beyond both the
    // requested size and kMinSize.
    m->SetFileSize(std::max({size, kMinSize, data_offset_}));
    fmc_store_le(*m, 0, kMagic, 4);
    fmc_store_le(*m, 4, 0, 4);
  } else {
    // A head from the file decides where later writes land: it must fit the file.
    int64_t bits = static_cast<int64_t>(fmc_load_le(*m, 4, 4));
    // The size test comes first so that the capacity on the next line cannot be negative. With a
    // 16,384-byte file and data_offset 256, the largest count accepted is 16,128 * 8 = 129,024
    // bits.
    if (m->FileSize() < data_offset_ || fmc_load_le(*m, 0, 4) != kMagic ||
        bits > (m->FileSize() - data_offset_) * 8)
      return;
  }
  map_ = std::move(m);
}

uint32_t TYQ_BIT_Vector_Map::head_u32(int64_t off) { return static_cast<uint32_t>(fmc_load_le(*map_, off, 4)); }
void TYQ_BIT_Vector_Map::put_u32(int64_t off, uint32_t v) { fmc_store_le(*map_, off, v, 4); }

int64_t TYQ_BIT_Vector_Map::count() { return map_ ? head_u32(4) : 0; }

// Bit idx lives in byte idx / 8, lowest bit first: with data_offset 256, index 2050 is bit 2 of
// the byte at 512. Setting a bit past the count extends the count to idx + 1, and the bits skipped
// over join the vector with whatever their bytes already hold.
bool TYQ_BIT_Vector_Map::SetBit(int64_t idx, bool val) {
  // The upper limit keeps idx + 1 within the 32-bit count field.
  if (!map_ || idx < 0 || idx >= 0xFFFFFFFFLL) return false;
  int64_t byte_at = data_offset_ + idx / 8;
  if (byte_at >= map_->FileSize()) {
    // Growth goes in whole 8,192-byte steps from the current size. For index 130,000 the byte is
    // 256 + 16,250 = 16,506, so a 16,384-byte file becomes 24,576 bytes.
    int64_t grown = map_->FileSize();
    while (grown <= byte_at) grown += kGrowBy;
    map_->SetFileSize(grown);
  }
  // The byte is read, changed and written back so that its seven other bits survive.
  uint8_t b = static_cast<uint8_t>(fmc_load_le(*map_, byte_at, 1));
  b = val ? static_cast<uint8_t>(b | (1u << (idx % 8))) : static_cast<uint8_t>(b & ~(1u << (idx % 8)));
  fmc_store_le(*map_, byte_at, b, 1);
  // The count is raised here even when val is false: clearing a bit beyond the end also makes it
  // part of the vector.
  if (idx + 1 > count()) put_u32(4, static_cast<uint32_t>(idx + 1));
  return true;
}

int TYQ_BIT_Vector_Map::get_item(int64_t idx) {
  if (!map_ || idx < 0 || idx >= count()) return -1;
  return (fmc_load_le(*map_, data_offset_ + idx / 8, 1) >> (idx % 8)) & 1;
}

// Clears the whole data area, not just the counted bits, so that bits skipped over by a later
// SetBit read as 0. The file keeps its size and the user header is untouched.
void TYQ_BIT_Vector_Map::reset() {
  if (!map_) return;
  std::string zeros(static_cast<size_t>(map_->FileSize() - data_offset_), '\0');
  map_->SetPosition(data_offset_);
  map_->WriteData(zeros.data(), static_cast<int64_t>(zeros.size()));
  put_u32(4, 0);
}

std::string TYQ_BIT_Vector_Map::Header() {
  if (!map_ || HeaderLen() <= 0) return {};
  // With the smallest data_offset, 256, the header is 192 bytes at 16 to 207. The result has the
  // full length whatever setHeader wrote, so a short text comes back followed by the remaining
  // bytes of the area.
  std::string h(static_cast<size_t>(HeaderLen()), '\0');
  map_->SetPosition(16);
  map_->ReadData(h.data(), HeaderLen());
  return h;
}

void TYQ_BIT_Vector_Map::setHeader(std::string_view h) {
  if (!map_ || HeaderLen() <= 0) return;
  map_->SetPosition(16);
  // Longer text is cut to the header area so that it cannot run into the bits. Shorter text
  // replaces just its own length, and the bytes after it stay as they were.
  map_->WriteData(h.data(), std::min<int64_t>(static_cast<int64_t>(h.size()), HeaderLen()));
}

std::string TYQ_BIT_Vector_Map::asJson(int64_t pos_b, int64_t pos_e) {
  int64_t n = count();
  // Rounded up to whole bytes: 20 bits need 3 bytes, and the last one also carries 4 bits beyond
  // the count.
  int64_t bytes = (n + 7) / 8;
  pos_b = std::clamp<int64_t>(pos_b, 0, bytes);
  // A negative or too large end means up to the last counted byte, and an end before pos_b gives
  // an empty range instead of a negative length.
  pos_e = (pos_e < 0 || pos_e > bytes) ? bytes : std::max(pos_e, pos_b);
  std::string raw(static_cast<size_t>(pos_e - pos_b), '\0');
  if (map_ && !raw.empty()) {
    map_->SetPosition(data_offset_ + pos_b);
    map_->ReadData(raw.data(), static_cast<int64_t>(raw.size()));
  }
  std::string b64 = base64_encode(raw).str();
  std::replace(b64.begin(), b64.end(), '/', '|');
  return "{\"count\":" + std::to_string(n) + ",\"data\":\"" + b64 + "\"}";
}

// ---- TYQ_Ring_File_Buf ----

TYQ_Ring_File_Buf::TYQ_Ring_File_Buf(const ByteString& fname, int64_t time_span_sec,
                                     int64_t UnitSize, int64_t MaxUnitCount,
                                     const std::string& mutex_name)
    : span_sec_(std::clamp<int64_t>(time_span_sec, 1, 86400)),
      unit_size_(std::clamp<int64_t>(UnitSize, 24, 65536)),
      max_count_(std::clamp<int64_t>(MaxUnitCount, 1024, 86400)) {
  if (!mutex_name.empty()) mutex_ = std::make_unique<TYQ_ShareLock>(mutex_name);
  auto m = TYQ_FileMap::OpenWrite(fname, 0);
  if (!m) return;
  // For the smallest ring this is 128 + 1,024 * 24 = 24,704 bytes. A larger file is left as it is,
  // since sizes and counts come from the arguments and are not recorded in the head.
  int64_t want = kHead + max_count_ * unit_size_;
  if (m->FileSize() < want) m->SetFileSize(want);
  // The current slot from the file picks where the next unit goes: it must be a slot.
  if (fmc_load_le(*m, 16, 4) >= static_cast<uint64_t>(max_count_)) fmc_store_le(*m, 16, 0, 4);
  map_ = std::move(m);
}

TYQ_Ring_File_Buf::~TYQ_Ring_File_Buf() = default;

// Head fields used here: the last time in seconds at 4 and in milliseconds at 8, the current slot
// at 16, and a running insert counter at 20. A counter of 0 marks a ring without inserts, which
// skips the time check and starts at slot 0.
int64_t TYQ_Ring_File_Buf::add_data(int64_t time_msec, std::string_view data) {
  if (!map_) return -1;
  std::unique_lock<TYQ_ShareLock> g;
  // The named lock is taken before the map's own lock, and being declared first it is released
  // last. Keep this order in any new method that needs both.
  if (mutex_) g = std::unique_lock<TYQ_ShareLock>(*mutex_);
  std::lock_guard<RecursiveLock> x(map_->xlock);
  int64_t last_ms = static_cast<int64_t>(fmc_load_le(*map_, 8, 8));
  uint32_t id = static_cast<uint32_t>(fmc_load_le(*map_, 20, 4));
  int64_t since = 0;
  // The last time comes from the file: a difference that overflows is far apart.
  if (__builtin_sub_overflow(time_msec, last_ms, &since)) since = time_msec < 0 ? INT64_MIN : INT64_MAX;
  // The factor 990 instead of 1,000 leaves one percent of slack for a timer that fires slightly
  // early: a 60-second span accepts an insert after 59,400 ms. A time before the last one gives a
  // negative difference and is refused too.
  if (id != 0 && since < span_sec_ * 990) return -1;
  int64_t cur = static_cast<int64_t>(fmc_load_le(*map_, 16, 4));
  int64_t slot = id == 0 ? 0 : (cur + 1) % max_count_;
  std::string unit(static_cast<size_t>(unit_size_), '\0');
  // Data is cut or zero-padded to the unit size.
  std::copy_n(data.begin(), std::min<size_t>(data.size(), unit.size()), unit.begin());
  uint32_t sec = static_cast<uint32_t>(time_msec / 1000);
  const uint32_t tag[3] = {sec, static_cast<uint32_t>(slot), kTag};
  // The first 12 bytes of the unit belong to the ring and overwrite what the caller put there, so
  // a payload has to start at byte 12. The slot number and tag let slot_json tell a written slot
  // from an unused one.
  for (int i = 0; i < 12; ++i) unit[i] = static_cast<char>(tag[i / 4] >> (8 * (i % 4)));
  map_->SetPosition(kHead + slot * unit_size_);
  map_->WriteData(unit.data(), unit_size_);
  // The head changes after the unit has been written, so the current slot is not moved on to a
  // unit that is still to be filled.
  fmc_store_le(*map_, 4, sec, 4);
  fmc_store_le(*map_, 8, static_cast<uint64_t>(time_msec), 8);
  fmc_store_le(*map_, 16, static_cast<uint64_t>(slot), 4);
  fmc_store_le(*map_, 20, id + 1, 4);
  return slot;
}

int64_t TYQ_Ring_File_Buf::add_data_default_format(int64_t time_msec, uint32_t k1, uint32_t k2,
                                                   uint32_t val) {
  std::string rec(24, '\0');
  // The three leading zeros are placeholders for the time, slot and tag that add_data fills in.
  // The 24 bytes match the smallest unit size, so this record is never cut.
  const uint32_t w[6] = {0, 0, 0, k1, k2, val};
  for (int i = 0; i < 24; ++i) rec[i] = static_cast<char>(w[i / 4] >> (8 * (i % 4)));
  return add_data(time_msec, rec);
}

// ok tells whether the slot holds a unit; the returned text alone does not, since the callback may
// itself return an empty string. Callers hold xlock because the read moves Position.
std::string TYQ_Ring_File_Buf::slot_json(int64_t slot, bool& ok) {
  std::string unit(static_cast<size_t>(unit_size_), '\0');
  map_->SetPosition(kHead + slot * unit_size_);
  ok = map_->ReadData(unit.data(), unit_size_) == unit_size_;
  auto word = [&](int i) {
    uint32_t v = 0;
    for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<uint8_t>(unit[i * 4 + k]);
    return v;
  };
  // A slot that was never written is all zeros and fails the tag test. The slot number must match
  // as well, which rejects units that were laid out with another unit size and happen to carry the
  // tag elsewhere.
  ok = ok && word(2) == kTag && word(1) == slot;
  if (!ok) return {};
  // The callback receives the whole unit, including the 12 bytes the ring filled in.
  if (on_data_to_json) return on_data_to_json(unit);
  return "{\"time\":" + std::to_string(word(0)) + ",\"k1\":" + std::to_string(word(3)) +
         ",\"k2\":" + std::to_string(word(4)) + ",\"val\":" + std::to_string(word(5)) +
         ",\"idx\":" + std::to_string(word(1)) + "}";
}

std::string TYQ_Ring_File_Buf::asJson() {
  if (!map_) return "[]";
  std::lock_guard<RecursiveLock> x(map_->xlock);
  int64_t cur = static_cast<int64_t>(fmc_load_le(*map_, 16, 4));
  std::string out = "[";
  // Starts just after the current slot, so units come out oldest first and the newest last. With
  // 1,024 slots and current slot 5, the order is 6 to 1,023, then 0 to 5; slots without a unit are
  // skipped.
  for (int64_t k = 1; k <= max_count_; ++k) {
    bool ok = false;
    std::string one = slot_json((cur + k) % max_count_, ok);
    if (!ok) continue;
    if (out.size() > 1) out += ",";
    out += one;
  }
  return out + "]";
}

std::string TYQ_Ring_File_Buf::last_block_asJson() {
  if (!map_) return {};
  std::lock_guard<RecursiveLock> x(map_->xlock);
  bool ok = false;
  // In a ring without inserts the current slot is 0, whose tag does not match, so the result is
  // empty.
  std::string one = slot_json(static_cast<int64_t>(fmc_load_le(*map_, 16, 4)), ok);
  return ok ? one : std::string();
}

// ---- TYQ_Vector_Map ----

std::unique_ptr<TYQ_Vector_Map> TYQ_FileMap::createVectorFromMap(int64_t offset, int64_t SizeOfRec) {
  return std::make_unique<TYQ_Vector_Map>(this, offset, SizeOfRec);
}

TYQ_Vector_Map::TYQ_Vector_Map(TYQ_FileMap* link_map, int64_t offset, int64_t SizeOfRec)
    : offset_(offset), rec_(SizeOfRec) {
  // A record size below 1 would divide by zero in every capacity sum.
  if (!link_map || SizeOfRec < 1 || SizeOfRec > 0x7FFFFFFF || offset < 0) return;
  TYQ_FileMap& m = *link_map;
  // Room for two records gives a max_count of at least 1, because one record's space is always
  // held back. With 12-byte records at offset 128 that is 168 bytes, and (168 - 144) / 12 - 1 = 1.
  if (m.FileSize() < offset + 16 + 2 * SizeOfRec) {
    if (m.open_mode() != 2) return;
    m.SetFileSize(offset + 16 + 2 * SizeOfRec);
  }
  int64_t n = static_cast<int64_t>(fmc_load_le(m, offset, 4));
  int64_t sz = static_cast<int64_t>(fmc_load_le(m, offset + 4, 4));
  // Two zero fields mean a head that was never set up. A writable map records the record size now;
  // a read-only one is accepted as an empty vector.
  if (n == 0 && sz == 0) {
    if (m.open_mode() == 2) fmc_store_le(m, offset + 4, static_cast<uint64_t>(SizeOfRec), 4);
  } else if (sz != SizeOfRec || n > (m.FileSize() - offset - 16) / SizeOfRec - 1) {
    return;
  }
  map_ = link_map;
}

int64_t TYQ_Vector_Map::count() { return map_ ? static_cast<int64_t>(fmc_load_le(*map_, offset_, 4)) : 0; }
int64_t TYQ_Vector_Map::max_count() { return map_ ? (map_->FileSize() - offset_ - 16) / rec_ - 1 : 0; }
void TYQ_Vector_Map::set_count(int64_t n) { fmc_store_le(*map_, offset_, static_cast<uint64_t>(n), 4); }

bool TYQ_Vector_Map::grow() {
  // Aims at 2,048 records per step, at most 65,536 bytes but never less than one record. 12-byte
  // records grow by 24,576 bytes, 100-byte records by 65,536, and 100,000-byte records by 100,000.
  int64_t by = std::max(rec_, std::min<int64_t>(65536, rec_ * 2048));
  int64_t before = map_->FileSize();
  map_->SetFileSize(before + by);
  return map_->FileSize() > before;
}

int64_t TYQ_Vector_Map::Add(const void* rec) {
  if (!map_ || !rec || map_->open_mode() != 2) return -1;
  lockEnter();
  // The count is read from the file under the lock rather than cached, so several vector objects
  // over the same map agree on the next index.
  int64_t n = count();
  if (n >= max_count() && !grow()) {
    lockExit();
    return -1;
  }
  map_->SetPosition(rec_at(n));
  map_->WriteData(rec, rec_);
  set_count(n + 1);
  // The new record sits at the end regardless of its value, so IndexOf must fall back to the
  // linear search until the next Sort.
  sorted = false;
  lockExit();
  return n;
}

// Closes the gap by moving the tail down, which keeps the order and therefore leaves the sorted
// flag valid. Deleting 3 records at index 2 of 10 moves records 5 to 9 to 2 to 6 and sets the
// count to 7.
bool TYQ_Vector_Map::DeleteRange(int64_t idx, int64_t k) {
  if (!map_ || map_->open_mode() != 2) return false;
  lockEnter();
  int64_t n = count();
  bool ok = idx >= 0 && k >= 1 && idx + k <= n;
  if (ok) {
    // The tail goes through a buffer of its own because source and target may overlap. It is empty
    // when the range ends at the last record.
    TBytes rest(static_cast<size_t>((n - idx - k) * rec_));
    map_->SetPosition(rec_at(idx + k));
    map_->ReadData(rest.data(), static_cast<int64_t>(rest.size()));
    map_->SetPosition(rec_at(idx));
    map_->WriteData(rest.data(), static_cast<int64_t>(rest.size()));
    set_count(n - k);
  }
  lockExit();
  return ok;
}

bool TYQ_Vector_Map::Delete(int64_t idx) {
  if (!bucketMode) return DeleteRange(idx, 1);
  if (!map_ || map_->open_mode() != 2) return false;
  lockEnter();
  int64_t n = count();
  bool ok = idx >= 0 && idx < n;
  if (ok) {
    // In bucket mode the last record fills the hole, so a delete costs one record copy however
    // long the vector is. The last record changes its index and the order is lost, hence the reset
    // of the sorted flag.
    TBytes last = get_item(n - 1);
    map_->SetPosition(rec_at(idx));
    map_->WriteData(last.data(), rec_);
    set_count(n - 1);
    sorted = false;
  }
  lockExit();
  return ok;
}

void TYQ_Vector_Map::Clear() {
  if (!map_ || map_->open_mode() != 2) return;
  lockEnter();
  set_count(0);
  // Only the first record is blanked; later ones keep their bytes but lie beyond the count, where
  // get_item does not reach them.
  TBytes zero(static_cast<size_t>(rec_));
  map_->SetPosition(rec_at(0));
  map_->WriteData(zero.data(), rec_);
  lockExit();
}

// Returns a copy, so the bytes stay usable after the window moves, and changing them does not
// change the file.
TBytes TYQ_Vector_Map::get_item(int64_t idx) {
  if (!map_ || idx < 0 || idx >= count()) return {};
  TBytes out(static_cast<size_t>(rec_));
  map_->SetPosition(rec_at(idx));
  if (map_->ReadData(out.data(), rec_) != rec_) return {};
  return out;
}

namespace {
// Sorts the inclusive range lo to hi; records that compare equal may change places. f must be a
// consistent ordering, since the inner scans have no bounds check and rely on the pivot's value to
// stop them.
void fmc_quicksort(std::vector<TBytes>& a, int64_t lo, int64_t hi, const TYQ_Vector_Map::TSortFunc& f) {
  while (lo < hi) {
    // The pivot is copied because the swaps below can move the record it came from.
    TBytes pivot = a[static_cast<size_t>((lo + hi) / 2)];
    int64_t i = lo, j = hi;
    while (i <= j) {
      while (f(a[static_cast<size_t>(i)].data(), pivot.data()) < 0) ++i;
      while (f(a[static_cast<size_t>(j)].data(), pivot.data()) > 0) --j;
      if (i <= j) std::swap(a[static_cast<size_t>(i++)], a[static_cast<size_t>(j--)]);
    }
    // Recursion takes the smaller part and the loop goes on with the larger one, so the depth
    // stays near log2 of the count even for unfavourable input.
    if (j - lo < hi - i) {
      fmc_quicksort(a, lo, j, f);
      lo = i;
    } else {
      fmc_quicksort(a, i, hi, f);
      hi = j;
    }
  }
}
}  // namespace

// Loads all records into memory, sorts them there and writes them back in one run, so it needs
// memory for the entire vector. The sorted flag belongs to this object and is not stored in the
// file: a new object over the same records starts with linear searches.
void TYQ_Vector_Map::Sort(const TSortFunc& sort_func) {
  if (!map_ || !sort_func || map_->open_mode() != 2) return;
  lockEnter();
  int64_t n = count();
  std::vector<TBytes> all;
  for (int64_t k = 0; k < n; ++k) all.push_back(get_item(k));
  fmc_quicksort(all, 0, n - 1, sort_func);
  map_->SetPosition(rec_at(0));
  for (auto& r : all) map_->WriteData(r.data(), rec_);
  sorted = true;
  lockExit();
}

// f is called with the record first and the key second. Without a match the result may be a
// neighbour on either side: in 10, 20, 30, 40 the key 25 probes indexes 1 and 2 and returns 2
// (above), while 15 probes 1 and 0 and returns 0 (below).
int64_t TYQ_Vector_Map::last_probe(const void* data, const TSortFunc& f) {
  int64_t lo = 0, hi = count() - 1, mid = -1;
  while (lo <= hi) {
    mid = (lo + hi) / 2;
    int c = f(get_item(mid).data(), static_cast<const uint8_t*>(data));
    if (c == 0) return mid;
    if (c < 0) lo = mid + 1;
    else hi = mid - 1;
  }
  return mid;
}

int64_t TYQ_Vector_Map::IndexOf(const void* data, const TSortFunc& func_index) {
  if (!map_ || !data || !func_index) return -1;
  const auto* d = static_cast<const uint8_t*>(data);
  if (sorted) {
    int64_t k = last_probe(data, func_index);
    // The probe must be compared once more, since last_probe also returns an index when nothing
    // matches. The key has to be searched with the same ordering that Sort used.
    return (k >= 0 && func_index(get_item(k).data(), d) == 0) ? k : -1;
  }
  for (int64_t k = 0, n = count(); k < n; ++k)
    if (func_index(get_item(k).data(), d) == 0) return k;
  return -1;
}

// Gives the same index as IndexSmallerBefore, so the caller has to compare that record with the
// key to learn which side it is on. The records must already be in order; the sorted flag is not
// consulted.
int64_t TYQ_Vector_Map::IndexBigerAfter(const void* data, const TSortFunc& func_index) {
  return (!map_ || !data || !func_index) ? -1 : last_probe(data, func_index);
}

int64_t TYQ_Vector_Map::IndexSmallerBefore(const void* data, const TSortFunc& func_index) {
  return (!map_ || !data || !func_index) ? -1 : last_probe(data, func_index);
}

TYQ_Vector_Map_fixed_len::TYQ_Vector_Map_fixed_len(TYQ_FileMap* link_map, int64_t offset,
                                                   int64_t SizeOfRec, int64_t max_count)
    : TYQ_Vector_Map(link_map, offset, SizeOfRec), fixed_max_(max_count) {}

int64_t TYQ_Vector_Map_fixed_len::Add(const void* rec) {
  // Also stops at max_count, so the base Add does not reach its grow step. The block allocator
  // depends on this, as its pointers need a file that keeps its size.
  if (!map_ || count() >= std::min(fixed_max_, max_count())) return -1;
  return TYQ_Vector_Map::Add(rec);
}

// ---- TYQ_Variable_Map ----

TYQ_Variable_Map::TYQ_Variable_Map(TYQ_FileMap* link_map, int64_t offset) : offset_(offset) {
  if (!link_map || offset < 0) return;
  if (link_map->FileSize() < offset + 12) {
    if (link_map->open_mode() != 2) return;
    link_map->SetFileSize(offset + 12);
  }
  // The used total decides where Add writes, so it has to end within the file. The comparison is
  // unsigned, which also rejects values with the top bit set.
  uint64_t used = fmc_load_le(*link_map, offset + 4, 8);
  if (used > static_cast<uint64_t>(link_map->FileSize() - offset - 12)) return;
  map_ = link_map;
}

int64_t TYQ_Variable_Map::count() { return map_ ? static_cast<int64_t>(fmc_load_le(*map_, offset_, 4)) : 0; }
int64_t TYQ_Variable_Map::used() { return map_ ? static_cast<int64_t>(fmc_load_le(*map_, offset_ + 4, 8)) : 0; }

int64_t TYQ_Variable_Map::Add(const void* P, int64_t len) {
  if (!map_ || !P || len < 0 || map_->open_mode() != 2) return -1;
  std::lock_guard<RecursiveLock> g(map_->xlock);
  // The used total includes the 8-byte length heads. After records of 5 and 3 bytes it is 13 + 11
  // = 24, so the next one starts at offset + 36.
  int64_t at = offset_ + 12 + used();
  fmc_store_le(*map_, at, static_cast<uint64_t>(len), 8);
  map_->SetPosition(at + 8);
  map_->WriteData(P, len);
  // Count and used total change after the bytes are in place. The returned index is the count
  // before the insert.
  int64_t n = count();
  fmc_store_le(*map_, offset_ + 4, static_cast<uint64_t>(used() + 8 + len), 8);
  fmc_store_le(*map_, offset_, static_cast<uint64_t>(n + 1), 4);
  return n;
}

void TYQ_Variable_Map::clear() {
  if (!map_ || map_->open_mode() != 2) return;
  std::lock_guard<RecursiveLock> g(map_->xlock);
  // Only the two head fields are reset; the next Add overwrites the old records from the start.
  fmc_store_le(*map_, offset_, 0, 4);
  fmc_store_le(*map_, offset_ + 4, 0, 8);
}

// ---- TYQ_Share_MEM_Map_base ----

TYQ_Share_MEM_Map_base::TYQ_Share_MEM_Map_base(const ByteString& link_map_file,
                                               const std::string& Mode, int64_t size) {
  std::unique_ptr<TYQ_FileMap> m;
  if (Mode == "rw") {
    m = TYQ_FileMap::OpenWrite(link_map_file, 0);
    if (!m) return;
    // The block area starts at 128 + 786,432 + 262,144 = 1,048,704, so a writable file has at
    // least 1,048,960 bytes, enough for one smallest block.
    int64_t want = std::max(size, kDataStart + kMinBlock);
    if (m->FileSize() < want) m->SetFileSize(want);
    if (m->FileSize() < want) return;
  } else if (Mode == "r") {
    m = TYQ_FileMap::OpenRead(link_map_file, 0, -1);
    if (!m || m->FileSize() < kDataStart) return;
  } else {
    return;
  }
  // One window over the whole file: the pointers handed out stay where they are.
  if (!m->move_window(0, m->FileSize())) return;
  // The list keeps a plain pointer to the map. It stays correct when the unique_ptr is moved into
  // map_ below, because the map object itself does not move.
  auto list = std::make_unique<TYQ_Vector_Map_fixed_len>(m.get(), kListAt, 12, kMaxBlocks);
  if (!list->valid() || list->count() > kMaxBlocks) return;
  // Zero at 16 marks a file without blocks yet, so the free offset is set to the start of the
  // block area.
  if (m->open_mode() == 2 && fmc_load_le(*m, 16, 8) == 0)
    fmc_store_le(*m, 16, static_cast<uint64_t>(kDataStart), 8);
  map_ = std::move(m);
  list_ = std::move(list);
}

TYQ_Share_MEM_Map_base::~TYQ_Share_MEM_Map_base() {
  // The list refers to the map: it goes first.
  list_.reset();
}

uint8_t* TYQ_Share_MEM_Map_base::at(int64_t off, int64_t n) {
  if (!map_ || off < 0 || n < 0 || off + n > map_->FileSize()) return nullptr;
  map_->SetPosition(off);
  return map_->dataPtr();
}

int64_t TYQ_Share_MEM_Map_base::next_free() {
  if (!map_) return -1;
  // The free offset comes from the file: outside the block area it means nothing is free.
  uint64_t v = fmc_load_le(*map_, 16, 8);
  // The unsigned comparison makes a value with the top bit set count as too large. Returning the
  // file size leaves no room for a new block, while get_mem_buf can still reuse listed ones.
  if (v < static_cast<uint64_t>(kDataStart) || v > static_cast<uint64_t>(map_->FileSize()))
    return map_->FileSize();
  return static_cast<int64_t>(v);
}

bool TYQ_Share_MEM_Map_base::block_fits(int64_t data_offset) {
  // An offset from outside may be anything: compare before subtracting, so a value near
  // the lowest int64 cannot wrap.
  if (!map_ || data_offset < kDataStart + kBlockHead || data_offset > map_->FileSize()) return false;
  // The smallest valid data offset is 1,048,716, 12 bytes into the block area. The test uses the
  // size stored in the block head, not the capacity, which is kept in the list.
  const int64_t start = data_offset - kBlockHead;
  int64_t n = static_cast<int64_t>(fmc_load_le(*map_, start, 4));
  return data_offset + n <= map_->FileSize();
}

int64_t TYQ_Share_MEM_Map_base::block_size(int64_t offset) {
  if (!map_) return -1;
  std::lock_guard<RecursiveLock> g(map_->xlock);
  return block_fits(offset) ? static_cast<int64_t>(fmc_load_le(*map_, offset - kBlockHead, 4)) : -1;
}

int64_t TYQ_Share_MEM_Map_base::block_expiry(int64_t offset) {
  if (!block_fits(offset)) return 0;
  // The expiry starts 4 bytes into the 12-byte head, hence offset - 8. An offset where no block
  // fits gives 0, the same value as a block that never expires.
  return static_cast<int64_t>(fmc_load_le(*map_, offset - 8, 8));
}

int64_t TYQ_Share_MEM_Map_base::get_mem_buf(int64_t size, int64_t ExpireTime_Msec) {
  // The limit keeps size plus head within 31 bits, so it fits the 32-bit capacity field.
  if (!writable() || size < 0 || size > 0x7FFFFFFF - kBlockHead) return -1;
  std::lock_guard<RecursiveLock> g(map_->xlock);
  const int64_t need = size + kBlockHead;
  const int64_t now = now_msec();
  const int64_t end = next_free();
  int64_t start = -1;
  for (int64_t k = 0, n = list_->count(); k < n && start < 0; ++k) {
    TBytes e = list_->get_item(k);
    if (e.size() != 12) break;
    int64_t cap = 0, off = 0;
    for (int i = 3; i >= 0; --i) cap = (cap << 8) | e[static_cast<size_t>(i)];
    for (int i = 11; i >= 4; --i) off = (off << 8) | e[static_cast<size_t>(i)];
    // An entry from the file is used only when its block lies in the used block area.
    if (cap < need || off < kDataStart || off > end - cap) continue;
    int64_t exp = static_cast<int64_t>(fmc_load_le(*map_, off + 4, 8));
    // Expiry 0 and -2 both keep a block out of reuse; a positive time does so until it has passed.
    if (exp == -1 || (exp > 0 && exp < now)) start = off;
  }
  if (start < 0) {
    // A request for 100 bytes needs 112 and gets a 256-byte block; one for 1,000 gets exactly
    // 1,012. The list keeps this capacity, so a block reused for less data can later serve a
    // larger request again.
    int64_t cap = std::max(need, kMinBlock);
    if (end > map_->FileSize() - cap) return -1;
    uint8_t e[12];
    for (int i = 0; i < 4; ++i) e[i] = static_cast<uint8_t>(static_cast<uint64_t>(cap) >> (8 * i));
    for (int i = 0; i < 8; ++i) e[4 + i] = static_cast<uint8_t>(static_cast<uint64_t>(end) >> (8 * i));
    // The entry is added before the free offset moves on, so a full list returns -1 with the used
    // space unchanged.
    if (list_->Add(e) < 0) return -1;
    start = end;
    fmc_store_le(*map_, 16, static_cast<uint64_t>(end + cap), 8);
  }
  fmc_store_le(*map_, start, static_cast<uint64_t>(size), 4);
  // ExpireTime_Msec is a duration, stored as an absolute time: 5,000 becomes now + 5,000.
  fmc_store_le(*map_, start + 4, static_cast<uint64_t>(ExpireTime_Msec > 0 ? now + ExpireTime_Msec : 0), 8);
  return start + kBlockHead;
}

uint8_t* TYQ_Share_MEM_Map_base::MemBufOffsetToPtr(int64_t offset) {
  if (!map_) return nullptr;
  // The lock spans the check and the second read of the size, since both move the map's Position.
  std::lock_guard<RecursiveLock> g(map_->xlock);
  if (!block_fits(offset)) return nullptr;
  return at(offset, static_cast<int64_t>(fmc_load_le(*map_, offset - kBlockHead, 4)));
}

// Once the block expires, a later get_mem_buf may hand the same bytes to another caller, so the
// pointer should not be used beyond that time even though it still points into the map.
uint8_t* TYQ_Share_MEM_Map_base::Alloc_Mem(int64_t size, int64_t ExpireTime_Msec) {
  int64_t off = get_mem_buf(size, ExpireTime_Msec);
  return off < 0 ? nullptr : MemBufOffsetToPtr(off);
}

int64_t TYQ_Share_MEM_Map_base::MoveDataTo(const void* data, int64_t len, int64_t ExpireTime_Msec) {
  // Null data is accepted with a length of 0, which still takes a block. A negative length is
  // turned down by get_mem_buf.
  if (!data && len > 0) return -1;
  int64_t off = get_mem_buf(len, ExpireTime_Msec);
  if (off < 0) return -1;
  map_->SetPosition(off);
  if (len > 0 && map_->WriteData(data, len) != len) return -1;
  return off;
}

}  // namespace qelt

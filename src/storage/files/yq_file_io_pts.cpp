// The sorted key index and the time-stamped record file with its meta file.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/bytes/bounded_reader.h"
#include "foundation/json/ex_funcs_json.h"
#include "foundation/system/ex_funcs_file.h"
#include "storage/files/yq_file_io.h"

namespace qelt {

namespace {

ByteString pts_slashed(const ByteString& fname) {
  return path_slashes(fname);
}

// Writes the low width bytes of v, lowest byte first: 0x0102 with width 4 becomes 02 01 00 00.
// Bits above the width are dropped silently, so callers check the range themselves.
void pts_put_le(uint8_t* p, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The inverse of pts_put_le: it starts at the highest byte and shifts it up, so 02 01 00 00 gives
// 0x0102 again. Widths up to 8 fit the result.
uint64_t pts_get_le(const uint8_t* p, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The file's own lock for a whole operation.
class PtsFileLock {
 public:
  // select holds this lock while Get takes it again on the same file, so lockEnter has to nest
  // within one thread.
  explicit PtsFileLock(TShareFile& f) : f_(f) { f_.lockEnter(); }
  ~PtsFileLock() { f_.lockExit(); }
  PtsFileLock(const PtsFileLock&) = delete;
  PtsFileLock& operator=(const PtsFileLock&) = delete;

 private:
  TShareFile& f_;
};

// Reads exactly n bytes at `at`: false when the file holds fewer.
bool pts_read_at(TShareFile& f, int64_t at, void* buf, int32_t n) {
  f.SetPosition(at);
  int32_t done = 0;
  while (done < n) {
    // A read may return fewer bytes than asked for, so the rest is requested until n is reached.
    int32_t got = f.ReadData(static_cast<uint8_t*>(buf) + done, n - done);
    if (got <= 0) return false;
    done += got;
  }
  return true;
}

}  // namespace

// ---- TYQ_Indexed_File ----

std::unique_ptr<TYQ_Indexed_File> TYQ_Indexed_File::Create(const ByteString& fname, std::string_view Mode) {
  auto x = std::unique_ptr<TYQ_Indexed_File>(new TYQ_Indexed_File());
  x->fileName_ = fname;
  // Just these two spellings open for writing; every other mode, even "W", opens for reading.
  if (Mode == "w" || Mode == "rw") {
    x->FH = TShareFile::OpenWrite(fname);
    // Entries start at kHead, so a new file or one shorter than its head first gets a zeroed head.
    if (x->FH->Size() < kHead) {
      std::vector<uint8_t> zero(static_cast<size_t>(kHead), 0);
      x->FH->SetPosition(0);
      x->FH->WriteData(zero.data(), static_cast<int32_t>(kHead));
    }
    x->FH->SetPosition(x->FH->Size());
  } else {
    x->FH = TShareFile::TryOpenFileRead(fname);
  }
  return x;
}

// An entry holds the key in 4 bytes and V in 8, lowest byte first. The key is not compared with
// earlier ones, yet FindKey searches by halving, so callers must append keys in ascending order.
// Without a writable file the call does nothing and still returns the object for chaining.
TYQ_Indexed_File& TYQ_Indexed_File::Append(uint32_t key, int64_t V) {
  if (FH && !FH->ReadOnly) {
    uint8_t rec[kItem];
    pts_put_le(rec, key, 4);
    pts_put_le(rec + 4, static_cast<uint64_t>(V), 8);
    // The end is remembered: finding it again would write out the buffer and ask the
    // system for the size on every entry.
    if (append_at_ < 0) append_at_ = FH->Size();
    // Reload moves the position of the same handle, so it is set again before each write.
    FH->SetPosition(append_at_);
    // Only a complete write moves the remembered end; after a short one it is forgotten and the
    // next call asks for the size again.
    if (FH->WriteData(rec, static_cast<int32_t>(kItem)) == static_cast<int32_t>(kItem)) append_at_ += kItem;
    else append_at_ = -1;
  }
  return *this;
}

void TYQ_Indexed_File::Reload() {
  if (!FH) return;
  int64_t size = FH->Size();
  // The size alone tells whether entries were added: when it has not changed, bufs stays as it is.
  if (size == r_last_size) return;
  r_last_size = size;
  // The division drops an entry that is only partly there: if kItem is 12, then 30 bytes behind
  // the head count as 2 entries.
  int64_t n = size > kHead ? (size - kHead) / kItem : 0;
  std::vector<uint8_t> raw(static_cast<size_t>(n * kItem));
  if (n > 0 && !pts_read_at(*FH, kHead, raw.data(), static_cast<int32_t>(raw.size()))) n = 0;
  bufs.clear();
  bufs.reserve(static_cast<size_t>(n) + 1024);
  for (int64_t k = 0; k < n; ++k) {
    const uint8_t* p = raw.data() + k * kItem;
    bufs.push_back({static_cast<uint32_t>(pts_get_le(p, 4)), static_cast<int64_t>(pts_get_le(p + 4, 8))});
  }
}

// Returns a position in bufs or -1, and sees only what the last Reload brought in. With keys 10,
// 20, 20, 30: "=" for 20 gives 1, the first of the equal ones; "left" for 20 gives 2, the last of
// them; "left" for 25 gives 2, "right" for 25 gives 3, and "left" for 5 gives -1.
int64_t TYQ_Indexed_File::FindKey(uint32_t Key, std::string_view findmethod) const {
  const int64_t n = item_len();
  if (n == 0) return -1;
  // The first entry whose key is at or above Key.
  auto lower = std::lower_bound(bufs.begin(), bufs.end(), Key,
                                [](const TYQI_KV_Item& e, uint32_t k) { return e.Key < k; });
  int64_t lo = lower - bufs.begin();
  if (findmethod == "=") return (lo < n && bufs[static_cast<size_t>(lo)].Key == Key) ? lo : -1;
  if (findmethod == "left") {
    // The last entry at or below Key; none when every key is above it.
    auto upper = std::upper_bound(bufs.begin(), bufs.end(), Key,
                                  [](uint32_t k, const TYQI_KV_Item& e) { return k < e.Key; });
    return (upper - bufs.begin()) - 1;
  }
  if (findmethod == "right") {
    // The first entry at or above Key; none when every key is below it.
    return lo < n ? lo : -1;
  }
  return -1;
}

// Null for an index out of range, so the -1 of FindKey may be passed straight in. The pointer
// leads into bufs and is void after a Reload that refills it.
const TYQI_KV_Item* TYQ_Indexed_File::Items(int64_t idx) const {
  return (idx >= 0 && idx < item_len()) ? &bufs[static_cast<size_t>(idx)] : nullptr;
}

// ---- TYQ_PTS_DB_File ----

std::unique_ptr<TYQ_PTS_DB_File> TYQ_PTS_DB_File::OpenWrite(const ByteString& fname) {
  ByteString path = pts_slashed(fname);
  UniqueFd fd = open_fd(path, true);
  std::unique_ptr<TYQ_PTS_DB_File> f(new TYQ_PTS_DB_File(std::move(fd), path, 1));
  f->idx_fh = TYQ_Indexed_File::Create(change_file_ext(path.str(), ".FDX"), "rw");
  f->w_state.active = true;
  int64_t size = f->Size();
  if (size >= Header_Size) {
    uint8_t b[8];
    // The PTS of the first record sits at byte 20 of the head; 0 there means that no record has
    // been put yet.
    if (pts_read_at(*f, 20, b, 8)) f->first_pts_int = static_cast<int64_t>(pts_get_le(b, 8));
    f->idx_fh->params.p3 = f->first_pts_int;
  } else {
    // Everything behind the four letters stays zero, also the first PTS at byte 20, so Put takes
    // its base from the first record.
    std::vector<uint8_t> head(static_cast<size_t>(Header_Size), 0);
    std::memcpy(head.data(), "FPTS", 4);
    f->SetPosition(0);
    f->WriteData(head.data(), static_cast<int32_t>(head.size()));
    f->FlushBuffer();
  }
  // Writing goes on behind what the file already holds. last_pts stays 0 until the first Put, even
  // when older records are there.
  f->w_state.last_block_pos = f->Size();
  f->w_state.last_pts = 0;
  return f;
}

// The index is not opened here; seek_pts does that when it is first needed.
std::unique_ptr<TYQ_PTS_DB_File> TYQ_PTS_DB_File::OpenRead(const ByteString& fname, TZV_Pos_mode pos_Mode) {
  ByteString path = pts_slashed(fname);
  UniqueFd fd = open_fd(path, false);
  std::unique_ptr<TYQ_PTS_DB_File> f(new TYQ_PTS_DB_File(std::move(fd), path, 0));
  f->r_state.active = true;
  f->Pos_mode = pos_Mode;
  int64_t size = f->Size();
  uint8_t b[16];
  if (size > Header_Size && pts_read_at(*f, 20, b, 8)) f->first_pts_int = static_cast<int64_t>(pts_get_le(b, 8));
  f->r_state.last_block_pos = Header_Size;
  // Each record ends with its own start in 4 bytes, so the last record is found from the end of
  // the file without the index. The smallest record takes 20 bytes: 16 of head, no data and 4 for
  // the start.
  if ((pos_Mode == TZV_Pos_mode::pm_last_pos || pos_Mode == TZV_Pos_mode::pm_abs_pos) && size >= Header_Size + 20 &&
      pts_read_at(*f, size - 4, b, 4)) {
    // The last record's start comes from the file: used only when a record head is there.
    int64_t last = static_cast<int64_t>(pts_get_le(b, 4));
    // A record of 100 data bytes at 10000 ends at 10120; the 4 bytes at 10116 lead back to 10000,
    // where the flag must stand. If a test fails, reading starts at the first record.
    if (last >= Header_Size && last <= size - 20 && pts_read_at(*f, last, b, 16) && pts_get_le(b, 4) == kBlockFlag) {
      // This is where the last record starts, so the next Get with -1 delivers that record.
      f->r_state.last_block_pos = last;
      f->r_state.last_pts = static_cast<int64_t>(pts_get_le(b + 4, 8));
    }
  }
  return f;
}

TYQ_PTS_DB_File::~TYQ_PTS_DB_File() = default;

ByteString TYQ_PTS_DB_File::meta_name() const { return change_file_ext(FileName().str(), ".FDI"); }

// Writes one record and returns its start, or 0 when it is refused or not fully written. A to_pos
// of -1 continues behind the last Put, -2 goes to the end of the file, 0 to the first record's
// place, and other values are taken as offsets. PTS_IDX must be above 0, because a first PTS of 0
// means that none is set.
int64_t TYQ_PTS_DB_File::Put(TZV_Data_packet& pkt, int64_t to_pos) {
  if (pkt.PTS_IDX <= 0 || (pkt.Data_len > 0 && !pkt.Data)) return 0;
  pkt.Block_Flag = kBlockFlag;
  PtsFileLock g(*this);
  int64_t start = to_pos == -1 ? w_state.last_block_pos : to_pos == -2 ? Size() : to_pos == 0 ? Header_Size : to_pos;
  if (start < Header_Size) start = Header_Size;
  // The record stores its own start in 32 bits: a start that does not fit is refused.
  if (start > 0xFFFFFFFFLL) return 0;
  // Flag 4, PTS 8, length 4, the data, then the start in 4: 100 data bytes make a record of 120.
  std::vector<uint8_t> rec(16 + static_cast<size_t>(pkt.Data_len) + 4);
  pts_put_le(rec.data(), kBlockFlag, 4);
  pts_put_le(rec.data() + 4, static_cast<uint64_t>(pkt.PTS_IDX), 8);
  pts_put_le(rec.data() + 12, pkt.Data_len, 4);
  if (pkt.Data_len > 0) std::memcpy(rec.data() + 16, pkt.Data, pkt.Data_len);
  pts_put_le(rec.data() + 16 + pkt.Data_len, static_cast<uint64_t>(start), 4);
  SetPosition(start);
  // Leaving before w_state changes lets the next -1 write begin at the same place again.
  if (WriteData(rec.data(), static_cast<int32_t>(rec.size())) != static_cast<int32_t>(rec.size())) return 0;
  w_state.active = true;
  // For writing, last_block_pos is the next free place, not the start of the last record; it
  // follows this record wherever that was put.
  w_state.last_block_pos = start + static_cast<int64_t>(rec.size());
  w_state.last_pts = pkt.PTS_IDX;
  // The first record fixes the base of all index keys, and the head keeps it for later openings.
  if (first_pts_int == 0) {
    first_pts_int = pkt.PTS_IDX;
    uint8_t b[8];
    pts_put_le(b, static_cast<uint64_t>(first_pts_int), 8);
    SetPosition(20);
    WriteData(b, 8);
    if (idx_fh) idx_fh->params.p3 = first_pts_int;
  }
  // Only appended records get an index entry, since one written at a chosen place could break the
  // ascending order. The key is the distance to the first PTS: base 1000 and PTS 1250 give 250.
  if ((to_pos == -1 || to_pos == -2) && idx_fh)
    idx_fh->Append(static_cast<uint32_t>(pkt.PTS_IDX - first_pts_int), start);
  return start;
}

// Returns the record's full size, 0 when no complete record is there, -2 when the caller's buffer
// is missing or too small, and -3 when no flag stands at the position. A negative from_pos
// continues at r_state and 0 means the first record.
int64_t TYQ_PTS_DB_File::Get(TZV_Data_packet& pkt, int64_t from_pos) {
  PtsFileLock g(*this);
  int64_t pos = from_pos < 0 ? r_state.last_block_pos : from_pos == 0 ? Header_Size : from_pos;
  int64_t size = Size();
  uint8_t head[16];
  if (pos < 0 || size - pos < 16 || !pts_read_at(*this, pos, head, 16)) return 0;
  if (pts_get_le(head, 4) != kBlockFlag) {
    r_state.last_block_pos = pos + 1;  // the next call tries one byte on
    return -3;
  }
  uint32_t len = static_cast<uint32_t>(pts_get_le(head + 12, 4));
  // These fields are filled before the buffer is tested, so after -2 the caller can read Data_len,
  // enlarge the buffer and call again; the read position has not moved.
  pkt.Block_Flag = kBlockFlag;
  pkt.PTS_IDX = static_cast<int64_t>(pts_get_le(head + 4, 8));
  pkt.Data_len = len;
  // The length comes from the file: it must fit the caller's buffer and the file.
  if (!pkt.Data || len > pkt.Data_cap) return -2;
  // A record still being written gives 0 and leaves the position alone, so a later call can fetch
  // it.
  if (size - pos - 16 < static_cast<int64_t>(len) + 4) return 0;
  if (len > 0 && !pts_read_at(*this, pos + 16, pkt.Data, static_cast<int32_t>(len))) return 0;
  uint8_t own[4];
  if (!pts_read_at(*this, pos + 16 + len, own, 4)) return 0;
  pkt.Last_Flag_Step = static_cast<uint32_t>(pts_get_le(own, 4));
  r_state.active = true;
  // Directly behind the stored start: a record at 10000 with 100 data bytes puts the next one at
  // 10120.
  r_state.last_block_pos = pos + 16 + len + 4;
  r_state.last_pts = pkt.PTS_IDX;
  return static_cast<int64_t>(len) + 20;
}

// Sets the read position through the index, or returns false and leaves it alone. With index keys
// 0, 40 and 80 and a start 50 after the first PTS, min goes to the entry 40 and the other way to
// 80; for 90 both fail.
bool TYQ_PTS_DB_File::seek_pts(int64_t start_pts, bool min) {
  if (!idx_fh) idx_fh = TYQ_Indexed_File::Create(change_file_ext(FileName().str(), ".FDX"), "r");
  idx_fh->Reload();
  // Besides sparing the search, this keeps the subtraction below from going negative.
  if (start_pts <= first_pts_int) {
    r_state.last_block_pos = Header_Size;
    return true;
  }
  const auto key = static_cast<uint32_t>(start_pts - first_pts_int);
  // A start after the last record has nothing to read from.
  if (min && (idx_fh->item_len() == 0 || idx_fh->Items(idx_fh->item_len() - 1)->Key < key)) return false;
  int64_t k = idx_fh->FindKey(key, min ? "left" : "right");
  const TYQI_KV_Item* e = idx_fh->Items(k);
  if (!e) return false;
  r_state.last_block_pos = (min && e->V < 1) ? Header_Size : e->V;
  return true;
}

bool TYQ_PTS_DB_File::Seek_PTS_Min(int64_t start_pts) { return seek_pts(start_pts, true); }
bool TYQ_PTS_DB_File::Seek_PTS_Max(int64_t start_pts) { return seek_pts(start_pts, false); }

// Delivers records until one reaches pts_end, which is itself left out. The first may lie before
// pts_start, because the seek goes to the last entry at or below it. func runs under the file's
// lock, and pkt.Data points into a buffer that the next record overwrites. The result counts the
// records delivered, also when func is empty.
int64_t TYQ_PTS_DB_File::select(int64_t pts_start, int64_t pts_end, void* userData, const TYQ_search_data_func& func) {
  PtsFileLock g(*this);
  // A failed seek leaves the read position where it was: nothing is delivered.
  if (!Seek_PTS_Min(pts_start)) return 0;
  std::vector<uint8_t> buf(65536);
  int64_t calls = 0;
  for (;;) {
    TZV_Data_packet pkt;
    pkt.Data = buf.data();
    pkt.Data_cap = static_cast<uint32_t>(buf.size());
    int64_t r = Get(pkt, -1);
    if (r == -2 && pkt.Data_len > pkt.Data_cap && pkt.Data_len <= 0x7FFFFFFF) {
      // Our own buffer may grow to the record, but no further than the file can hold.
      if (static_cast<int64_t>(pkt.Data_len) > Size()) break;
      buf.resize(pkt.Data_len);
      // Get did not move on after -2, so the same record is read again into the larger buffer.
      continue;
    }
    if (r <= 0 || pkt.PTS_IDX >= pts_end) break;
    bool cont = true;
    ++calls;
    if (func) func(pkt, userData, cont);
    if (!cont) break;
  }
  return calls;
}

// Changes the text held in meta and rewrites the whole .FDI file from it; that file is not read
// first.
void TYQ_PTS_DB_File::put_meta_data(std::string_view key, std::string_view V) {
  if (meta.empty()) meta = ByteString("{}");
  json_set_str(meta, key, ByteString(V));
  text_to_file(meta.str(), meta_name());
}

void TYQ_PTS_DB_File::put_meta_data(std::string_view ALL_KV) {
  meta = ByteString(ALL_KV);
  text_to_file(meta.str(), meta_name());
}

ByteString TYQ_PTS_DB_File::get_meta_data_json() { return file_to_text(meta_name()); }

// Copies the meta text into the head of the record file, as a 4-byte length followed by the text,
// in addition to the .FDI file.
bool TYQ_PTS_DB_File::finish_File() {
  // Past 7,932 bytes the text would run over the first record.
  if (static_cast<int64_t>(meta.size()) > kMetaMax) return false;
  PtsFileLock g(*this);
  if (Size() < Header_Size) setEndOfFile(Header_Size);
  std::vector<uint8_t> b(4 + meta.size());
  pts_put_le(b.data(), meta.size(), 4);
  if (!meta.empty()) std::memcpy(b.data() + 4, meta.data(), meta.size());
  SetPosition(kMetaAt);
  WriteData(b.data(), static_cast<int32_t>(b.size()));
  FlushBuffer();
  return true;
}

void TYQ_PTS_DB_File::Clear_Recorded_Data() {
  PtsFileLock g(*this);
  setEndOfFile(Header_Size);
  w_state.last_block_pos = Header_Size;
  w_state.last_pts = 0;
}

// The writing side wins when both are active, and it reports 0 until the first Put.
int64_t TYQ_PTS_DB_File::last_pts() const {
  if (w_state.active) return w_state.last_pts;
  if (r_state.active) return r_state.last_pts;
  return 0;
}

}  // namespace qelt

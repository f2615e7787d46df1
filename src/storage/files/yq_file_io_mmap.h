// A windowed view of a file: the bytes of one window are reachable at a pointer, reads
// and writes copy through it, and the window moves when an access falls outside it.
//
// Read windows are private buffers filled by positional reads, so a file that another
// process cuts short while we read it gives shorter counts, never a bus error. Write
// windows are shared mappings of the file (grown with ftruncate before mapping), so every
// object and process that maps the file sees one set of bytes; closing a map opened for
// writing cuts the file back to its logical size when autoFilePack is set.
//
// A TYQ_FileMap is used by one thread at a time; containers laid inside it bracket their
// changes with `xlock`. The class functions use short-lived objects of their own and are
// safe in parallel.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/bytes/byte_string.h"
#include "foundation/containers/stream.h"
#include "foundation/system/posix_io.h"
#include "foundation/text/ex_funcs_text.h"
#include "foundation/threads/rlock.h"

namespace qelt {

class TYQ_FileMap {
 public:
  static constexpr int64_t kDefaultWindow = 0x200000;  // 2 MiB
  static constexpr int64_t kMinReadWindow = 0xA0000;   // 640 KiB
  static constexpr int64_t kOneShotExtra = 65536;

  TYQ_FileMap();
  virtual ~TYQ_FileMap();
  TYQ_FileMap(const TYQ_FileMap&) = delete;
  TYQ_FileMap& operator=(const TYQ_FileMap&) = delete;

  // Null when the file is missing, empty or unreadable. bufSize < 0: the file's size;
  // 0: 2 MiB; below 0xA0000: 0xA0000. A negative offset counts from the end.
  static std::unique_ptr<TYQ_FileMap> OpenRead(const ByteString& fname, int64_t offset,
                                               int64_t bufSize);
  // Creates the file when missing; null when it cannot be opened. bufSize <= 0: 2 MiB; a
  // bufSize below the file's size becomes min(2 MiB, file size).
  static std::unique_ptr<TYQ_FileMap> OpenWrite(const ByteString& fname, int64_t bufSize);

  // Copies min(FileSize - Position, buf_len) bytes from Position on; fewer when the file
  // has become shorter. -1 without a window.
  int64_t ReadData(void* buf, int64_t buf_len);
  // Write mode only (-1 otherwise or without a window); returns data_len.
  int64_t WriteData(const void* Data, int64_t data_len);
  int64_t AppendData(const void* Data, int64_t data_len);
  // ReadData's contract, read straight into buf without touching the window: what a
  // one-shot read wants (read mode only; -1 otherwise).
  int64_t ReadDataDirect(void* buf, int64_t buf_len);
  void flushData() {}
  void preAllocFileBuf(int64_t size);

  int64_t FileSize() const { return FFileSize; }
  void SetFileSize(int64_t v);
  int64_t Position() const { return FPosition; }
  void SetPosition(int64_t v);
  const ByteString& FileName() const { return f_fileName; }
  bool autoFilePack() const { return f_auto_file_pack; }
  void set_autoFilePack(bool v) { f_auto_file_pack = v; }
  // A vector of SizeOfRec-byte records at offset of this map (owned by the caller).
  std::unique_ptr<class TYQ_Vector_Map> createVectorFromMap(int64_t offset, int64_t SizeOfRec);
  // The byte at Position (the window moves there first); null without a window.
  uint8_t* dataPtr();

  int64_t window_start() const { return buf_start_pos; }
  int64_t window_size() const { return buf_size; }
  int open_mode() const { return open_mode_; }
  int handle() const { return FileHandle.get(); }

  RecursiveLock xlock;
  std::function<void()> on_map_change;

  // ---- class functions ----
  // Opens with a window of bufSize + 65,536, reads, closes: the count or -1.
  static int64_t _ReadDataFrom(const ByteString& fname, int64_t offset, void* buf,
                               int64_t bufSize);
  // The same into out_data, sized to the bytes read; -1 leaves it empty.
  static int64_t _ReadDataFrom(const ByteString& fname, int64_t offset, int64_t size,
                               TBytes& out_data);
  // Opens for writing, positions, writes: the count or -1.
  static int64_t WriteDataToFile(const ByteString& fname, const void* data, int64_t len,
                                 int64_t offset);
  // The whole file; empty when missing or empty.
  static std::string FileToStr(const ByteString& fname);

 protected:
  // The allocator hands out pointers into one window that covers the whole file.
  friend class TYQ_Share_MEM_Map_base;
  // Makes [p, p + n) reachable: the window is re-established from p on with at least n
  // bytes. False when that fails.
  bool move_window(int64_t p, int64_t n);
  bool window_holds(int64_t p, int64_t n) const {
    return ViewPointer != nullptr && (open_mode_ != 1 || read_filled_) && p >= buf_start_pos &&
           p + n <= buf_start_pos + buf_size;
  }
  void unmap();
  bool ensure_disk_size(int64_t size);

  UniqueFd FileHandle;
  int64_t buf_start_pos = 0;
  int32_t File_write_size = 0;
  int64_t buf_size = kDefaultWindow;
  uint8_t* ViewPointer = nullptr;
  int open_mode_ = 0;  // 1 read, 2 write
  int64_t fileSpaceSize = 0;
  int64_t FFileSize = 0;
  int64_t FPosition = 0;
  ByteString f_fileName;
  bool f_auto_file_pack = false;

 private:
  // Read mode: the private window and how many of its bytes the file gave.
  TBytes read_buf_;
  int64_t read_valid_ = 0;
  bool read_filled_ = false;  // a read map fills its window on first use
  int64_t read_window_want_ = kMinReadWindow;
  // Write mode: the mapping behind the window (page aligned).
  void* map_base_ = nullptr;
  size_t map_len_ = 0;
  int64_t disk_size_ = 0;
};

class TYQ_FileMap_Reader : public TYQ_FileMap {};
class TYQ_FileMap_Writer : public TYQ_FileMap {};

// A read-only stream over a file map.
class TYQ_FileMap_Reader_Stream : public TStream {
 public:
  static constexpr int64_t kWindow = 0xA0000;
  static constexpr int64_t kRead64Piece = 0xFFFFFF00LL;

  // Null when the file is missing or empty.
  static std::unique_ptr<TYQ_FileMap_Reader_Stream> Create(const ByteString& fname);

  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void*, int32_t) override { return 0; }
  int64_t Write64(const void*, int64_t) { return 0; }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override { return map_->FileSize(); }
  bool SetSize(int64_t) override { return false; }
  // Counts above 0xFFFFFFFE go in pieces of 0xFFFFFF00 bytes.
  int64_t Read64(void* buffer, int64_t count);
  TYQ_FileMap& map() { return *map_; }

  // 0 for a null buffer or a size below 1; otherwise the count read at offset, 0 or less
  // when nothing could be read (also for a missing or empty file, buffer untouched).
  static int64_t ReadDataFrom(const ByteString& fname, int64_t offset, void* buf,
                              int64_t bufSize);

 private:
  explicit TYQ_FileMap_Reader_Stream(std::unique_ptr<TYQ_FileMap> m) : map_(std::move(m)) {}
  std::unique_ptr<TYQ_FileMap> map_;
};

// ---- containers laid inside a mapped file (all integers little-endian) ----
class TYQ_ShareLock;

// A bit vector in a file: magic 0x99AABB55 at 0, the bit count at 4, a user header from
// 16 (data_offset - 64 bytes), the bits from data_offset. A file whose magic, size or bit
// count does not fit is refused: valid() is false and every access fails.
class TYQ_BIT_Vector_Map {
 public:
  static constexpr uint32_t kMagic = 0x99AABB55;
  static constexpr int64_t kMinSize = 0x4000;
  static constexpr int64_t kGrowBy = 8192;

  TYQ_BIT_Vector_Map(const ByteString& fname, int64_t size, int64_t data_offset);
  bool valid() const { return map_ != nullptr; }

  // False on a refused file or a negative index.
  bool SetBit(int64_t idx, bool val);
  // 0 or 1; -1 beyond the count.
  int get_item(int64_t idx);
  void reset();
  int64_t count();
  std::string Header();
  void setHeader(std::string_view h);
  int64_t HeaderLen() const { return data_offset_ - 64; }
  // {"count":N,"data":"..."}: bit bytes [pos_b, pos_e) in Base64, every "/" as "|".
  std::string asJson(int64_t pos_b, int64_t pos_e);

 private:
  uint32_t head_u32(int64_t off);
  void put_u32(int64_t off, uint32_t v);
  std::unique_ptr<TYQ_FileMap> map_;
  int64_t data_offset_ = 256;
};

struct TYQ_Ring_File_Buf_Idx_Rec {
  uint32_t time_sec = 0, idx = 0, WirteFLAG = 0, key1 = 0, key2 = 0, val = 0;
};

// A time-slotted ring of records in a file: a 128-byte head, then MaxUnitCount slots of
// UnitSize bytes. An insert within time_span_sec x 990 ms of the previous one is refused.
class TYQ_Ring_File_Buf {
 public:
  static constexpr uint32_t kTag = 0x6ABB0098;
  static constexpr int64_t kHead = 128;

  TYQ_Ring_File_Buf(const ByteString& fname, int64_t time_span_sec, int64_t UnitSize,
                    int64_t MaxUnitCount, const std::string& mutex_name);
  ~TYQ_Ring_File_Buf();
  bool valid() const { return map_ != nullptr; }

  // The slot written, or -1.
  int64_t add_data(int64_t time_msec, std::string_view data);
  int64_t add_data_default_format(int64_t time_msec, uint32_t k1, uint32_t k2, uint32_t val);
  void inc_data() {}
  std::string asJson();
  std::string last_block_asJson();
  // When set, gives the JSON of one slot's unit instead of the default object.
  std::function<std::string(const std::string& unit)> on_data_to_json;

  int64_t unit_size() const { return unit_size_; }
  int64_t max_unit_count() const { return max_count_; }
  int64_t time_span_sec() const { return span_sec_; }

 private:
  std::string slot_json(int64_t slot, bool& ok);
  std::unique_ptr<TYQ_FileMap> map_;
  std::unique_ptr<TYQ_ShareLock> mutex_;
  int64_t span_sec_, unit_size_, max_count_;
};

// A vector of fixed-size records at `offset` of a map: u32 record count, u32 record size,
// 8 more head bytes, then the records. A head from the file whose size differs from
// SizeOfRec or whose count does not fit the file, and a SizeOfRec below 1, are refused:
// valid() is false and every access fails.
class TYQ_Vector_Map {
 public:
  using TSortFunc = std::function<int(const uint8_t*, const uint8_t*)>;
  TYQ_Vector_Map(TYQ_FileMap* link_map, int64_t offset, int64_t SizeOfRec);
  virtual ~TYQ_Vector_Map() = default;
  bool valid() const { return map_ != nullptr; }

  int64_t count();
  int64_t max_count();
  // The new record's index, or -1.
  virtual int64_t Add(const void* rec);
  bool Delete(int64_t idx);
  bool DeleteRange(int64_t idx, int64_t n);
  void Clear();
  // The record's bytes; empty when idx is out of range.
  TBytes get_item(int64_t idx);
  void Sort(const TSortFunc& sort_func);
  // Binary search when sorted, else linear: the index or -1.
  int64_t IndexOf(const void* data, const TSortFunc& func_index);
  // Binary searches that return their last probe (-1 when empty).
  int64_t IndexBigerAfter(const void* data, const TSortFunc& func_index);
  int64_t IndexSmallerBefore(const void* data, const TSortFunc& func_index);
  virtual void lockEnter() { if (map_) map_->xlock.lock(); }
  virtual void lockExit() { if (map_) map_->xlock.unlock(); }

  bool bucketMode = false;
  bool sorted = false;

 protected:
  bool grow();
  void set_count(int64_t n);
  int64_t rec_at(int64_t idx) const { return offset_ + 16 + idx * rec_; }
  int64_t last_probe(const void* data, const TSortFunc& f);
  TYQ_FileMap* map_ = nullptr;
  int64_t offset_ = 0, rec_ = 0;
};

class TYQ_Vector_Map_fixed_len : public TYQ_Vector_Map {
 public:
  TYQ_Vector_Map_fixed_len(TYQ_FileMap* link_map, int64_t offset, int64_t SizeOfRec,
                           int64_t max_count);
  int64_t Add(const void* rec) override;

 private:
  int64_t fixed_max_;
};

// A list of variable records at `offset`: u32 count, u64 used bytes, then records of an
// 8-byte length head and the bytes. Used bytes from the file that do not fit are refused.
class TYQ_Variable_Map {
 public:
  TYQ_Variable_Map(TYQ_FileMap* link_map, int64_t offset);
  bool valid() const { return map_ != nullptr; }
  int64_t Add(const void* P, int64_t len);
  void clear();
  int64_t count();
  int64_t used();
  int64_t Delete(int64_t) { return 0; }
  int64_t set_Item(int64_t, const void*, int64_t) { return 0; }
  int64_t IndexOf(const void*, int64_t) { return 0; }
  int64_t get_item(int64_t) { return 0; }

 private:
  TYQ_FileMap* map_ = nullptr;
  int64_t offset_ = 0;
};

// A block allocator with expiry in a file: a list of 12-byte entries {u32 capacity, u64
// offset} (a fixed vector at 128, room for 0x10000 of them), the next free offset as a u64
// at 16, then the blocks. Each block starts with {u32 size, i64 expiry: Unix ms, 0 none,
// -1 free, -2 in use}; callers get the offset of the bytes after that head. "r" maps the
// file read-only, "rw" for writing (grown to `size` first). List entries, the free offset
// and block heads from the file are checked against it: what does not fit is never used.
class TYQ_Share_MEM_Map_base {
 public:
  static constexpr int64_t kListAt = 128;
  static constexpr int64_t kMaxBlocks = 0x10000;
  static constexpr int64_t kListArea = 0x10000 * 12 + 0x40000;
  static constexpr int64_t kDataStart = kListAt + kListArea;
  static constexpr int64_t kMinBlock = 256;
  static constexpr int64_t kBlockHead = 12;

  TYQ_Share_MEM_Map_base(const ByteString& link_map_file, const std::string& Mode, int64_t size);
  ~TYQ_Share_MEM_Map_base();
  bool valid() const { return map_ != nullptr; }
  bool writable() const { return map_ && map_->open_mode() == 2; }

  // Write mode only: the offset of a block's data of at least `size` bytes, reusing the
  // first listed block that is free or expired and big enough, else a new one at the end
  // of the used space; -1 when there is no room. ExpireTime_Msec <= 0: never expires.
  int64_t get_mem_buf(int64_t size, int64_t ExpireTime_Msec);
  // get_mem_buf, as a pointer into the map (valid while this object lives); null on failure.
  uint8_t* Alloc_Mem(int64_t size, int64_t ExpireTime_Msec);
  // Copies len bytes into a new block: its data offset, or -1.
  int64_t MoveDataTo(const void* data, int64_t len, int64_t ExpireTime_Msec);
  // The data of the block whose data starts at `offset`; null when no block's head there
  // fits the file.
  uint8_t* MemBufOffsetToPtr(int64_t offset);
  // The size a block's head records (-1 when no block fits there) and its expiry.
  int64_t block_size(int64_t offset);
  int64_t block_expiry(int64_t offset);
  int64_t next_free();
  int64_t block_count() { return list_ ? list_->count() : 0; }

 private:
  uint8_t* at(int64_t off, int64_t n);
  bool block_fits(int64_t data_offset);
  std::unique_ptr<TYQ_FileMap> map_;
  std::unique_ptr<TYQ_Vector_Map_fixed_len> list_;
};

}  // namespace qelt

// The scrambling SQLite file system: a copy of the default one whose files mask what they
// write and unmask what they read.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include "foundation/bytes/byte_order.h"
#include "foundation/threads/guarded_call.h"
#include "storage/files/storage_constants.h"
#include "storage/sqlite/yq_sqlite_v2_funcs.h"

namespace qelt {

namespace {

uint64_t sqlite_mask_mix(uint64_t z) noexcept { return storage_mix64(z); }

// SQLite pages are at most 65,536 bytes, so a page write fits the stack buffer and only a longer
// one allocates. Each write takes this much of the calling thread's stack.
constexpr size_t kVfsStackScratch = 64 * 1024;

// The default file structure's size: the reference to the owner sits behind it. The
// default file system is the same for the whole process, so the first registration
// records it once.
std::atomic<int> g_vfs_default_file_size{0};

}  // namespace

// The seed packs the key above the constant byte: key 1 with byte 2 gives 0x102. The table needs
// at least 512 words, one for every 8 bytes of a 4096-byte block.
TYQ_Sqlite_Mask::TYQ_Sqlite_Mask(uint32_t key, uint8_t constant_byte) noexcept
    : seed_((static_cast<uint64_t>(key) << 8) | constant_byte), table_{} {
  for (size_t i = 0; i < table_.size(); ++i) table_[i] = sqlite_mask_mix(seed_ * 1024 + i);
}

// Differs from block to block, so that the table, which repeats every 4096 bytes, does not give
// two blocks the same mask.
uint64_t TYQ_Sqlite_Mask::block_word(uint64_t block) const noexcept {
  return sqlite_mask_mix((block * 0x100000001B3ull + seed_) ^ 0xD1B54A32D192ED03ull);
}

// Offset 4099 lies in block 1 at byte 3: word 0 of the table, XORed with the word of block 1 and
// shifted right by 24 bits. This little-endian order has to match the whole-word loop in apply.
uint8_t TYQ_Sqlite_Mask::mask_at(int64_t offset) const noexcept {
  const uint64_t o = static_cast<uint64_t>(offset);
  const unsigned in_block = static_cast<unsigned>(o & 4095);
  const uint64_t t = table_[in_block >> 3];
  const uint64_t g = block_word(o >> 12);
  return static_cast<uint8_t>((t ^ g) >> (8 * (in_block & 7)));
}

// XOR undoes itself, so the same call masks and unmasks. The mask depends only on the absolute
// offset, so a range written in one piece can be read back in pieces of other sizes.
void TYQ_Sqlite_Mask::apply(uint8_t* p, size_t n, int64_t offset) const noexcept {
  uint64_t o = static_cast<uint64_t>(offset);
  while (n > 0) {
    const uint64_t g = block_word(o >> 12);
    size_t j = static_cast<size_t>(o & 4095);
    // Each round stops at a block's end because the block word changes there: 10 bytes at offset
    // 4090 go as 6 bytes of block 0, then 4 of block 1.
    const size_t end = std::min<size_t>(4096, j + n);
    const size_t taken = end - j;
    // Bytes up to the next multiple of 8, then whole words, then the tail.
    for (; j < end && (j & 7) != 0; ++j) *p++ ^= static_cast<uint8_t>((table_[j >> 3] ^ g) >> (8 * (j & 7)));
    for (; j + 8 <= end; j += 8, p += 8) store_le64_unchecked(p, load_le64_unchecked(p) ^ table_[j >> 3] ^ g);
    for (; j < end; ++j) *p++ ^= static_cast<uint8_t>((table_[j >> 3] ^ g) >> (8 * (j & 7)));
    o += taken;
    n -= taken;
  }
}

TYQ_Sqlite_vfs_base::TYQ_Sqlite_vfs_base(ISqlite_DB_Host* host)
    : host_(host),
      constant_byte_(storage_constants().sqlite_vfs_byte),
      mask_(host ? host->FileEncrypt_key() : 0, constant_byte_) {}

// Unregister takes no lock itself, so it is taken here. The mutex is not re-entrant: a thread that
// holds it must not destroy a registered object.
TYQ_Sqlite_vfs_base::~TYQ_Sqlite_vfs_base() {
  if (registered_) {
    std::lock_guard<std::mutex> g(registry_lock());
    Unregister();
  }
}

std::mutex& TYQ_Sqlite_vfs_base::registry_lock() noexcept {
  static std::mutex m;
  return m;
}

int TYQ_Sqlite_vfs_base::Register() {
  orig_Rec = sqlite3_vfs_find(nullptr);
  if (!orig_Rec) return SQLITE_ERROR;
  g_vfs_default_file_size.store(orig_Rec->szOsFile, std::memory_order_relaxed);
  // Takes the key the host reports now, which may differ from the one at construction. Open files
  // reach this mask through their owner, so it must not change under them.
  mask_ = TYQ_Sqlite_Mask(host_ ? host_->FileEncrypt_key() : 0, constant_byte_);
  Rec = *orig_Rec;
  Rec.iVersion = 1;
  // Room for one pointer behind the default's own file structure; vfs_open fills it and methods_of
  // reads it.
  Rec.szOsFile = orig_Rec->szOsFile + static_cast<int>(sizeof(Wrapped_Methods*));
  Rec.pNext = nullptr;
  Rec.zName = kName;
  Rec.pAppData = this;
  Rec.xOpen = &TYQ_Sqlite_vfs_base::vfs_open;
  if (sqlite3_vfs* old = sqlite3_vfs_find(kName)) sqlite3_vfs_unregister(old);
  // The 0 keeps the default file system the default: only connections that ask for kName get
  // masked files.
  const int rc = sqlite3_vfs_register(&Rec, 0);
  registered_ = rc == SQLITE_OK;
  return rc;
}

void TYQ_Sqlite_vfs_base::Unregister() {
  if (!registered_) return;
  sqlite3_vfs_unregister(&Rec);
  registered_ = false;
}

// Valid only for files that vfs_open has finished. The pointer is copied out bytewise because its
// place need not be aligned.
const TYQ_Sqlite_vfs_base::Wrapped_Methods* TYQ_Sqlite_vfs_base::methods_of(sqlite3_file* file) noexcept {
  const Wrapped_Methods* w = nullptr;
  std::memcpy(&w, reinterpret_cast<char*>(file) + g_vfs_default_file_size.load(std::memory_order_relaxed), sizeof w);
  return w;
}

// Keeps one table per distinct default method table, since the default may pick different ones for
// different files. Open files point into these entries, so they must stay in place while a file is
// open.
const TYQ_Sqlite_vfs_base::Wrapped_Methods* TYQ_Sqlite_vfs_base::wrap(const sqlite3_io_methods* orig) noexcept {
  for (size_t i = 0; i < table_count_; ++i) {
    if (tables_[i].orig == orig) return &tables_[i];
  }
  if (table_count_ == tables_.size()) return nullptr;
  Wrapped_Methods& w = tables_[table_count_++];
  w.orig = orig;
  w.owner = this;
  w.io = *orig;
  // Version 1: SQLite then never maps pages or shared memory past the read and write below.
  w.io.iVersion = 1;
  w.io.xRead = &TYQ_Sqlite_vfs_base::vfs_read;
  w.io.xWrite = &TYQ_Sqlite_vfs_base::vfs_write;
  return &w;
}

int TYQ_Sqlite_vfs_base::vfs_open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file,
                                  int flags, int* out_flags) {
  auto* self = static_cast<TYQ_Sqlite_vfs_base*>(vfs->pAppData);
  int rc = SQLITE_CANTOPEN;
  guarded_call("zv_vfs open", [&] {
    // The default gets its own record, not the copy, whose pAppData now holds this object.
    rc = self->orig_Rec->xOpen(self->orig_Rec, name, file, flags, out_flags);
    if (rc != SQLITE_OK || !file->pMethods) return;
    const Wrapped_Methods* w = self->wrap(file->pMethods);
    if (!w) {
      // A file that could not be masked is never handed out unmasked.
      file->pMethods->xClose(file);
      // A null pMethods tells SQLite that there is nothing left to close.
      file->pMethods = nullptr;
      rc = SQLITE_CANTOPEN;
      return;
    }
    // These three describe the latest open only; reads and writes go by the pointer stored behind
    // each file.
    self->orig_methods = *w->orig;
    self->io_methods = w->io;
    self->orig_file = file;
    std::memcpy(reinterpret_cast<char*>(file) + self->orig_Rec->szOsFile, &w, sizeof w);
    file->pMethods = &w->io;
  });
  return rc;
}

int TYQ_Sqlite_vfs_base::vfs_read(sqlite3_file* file, void* buf, int amount,
                                  sqlite3_int64 offset) {
  int rc = SQLITE_IOERR_READ;
  guarded_call("zv_vfs read", [&] {
    const Wrapped_Methods* w = methods_of(file);
    rc = w->orig->xRead(file, buf, amount, offset);
    if (rc == SQLITE_OK) {
      w->owner->mask_.apply(static_cast<uint8_t*>(buf), static_cast<size_t>(amount), offset);
    } else if (rc == SQLITE_IOERR_SHORT_READ) {
      // The default read zero-fills what the file lacks and SQLite relies on those zeros:
      // unmask only the bytes that came from the file.
      sqlite3_int64 size = 0;
      if (w->orig->xFileSize(file, &size) != SQLITE_OK) size = 0;
      // With a 5000-byte file, a read of 4096 bytes at 4096 unmasks 904. A read wholly past the
      // end gives a negative difference, clamped to 0.
      const sqlite3_int64 got = std::clamp<sqlite3_int64>(size - offset, 0, amount);
      w->owner->mask_.apply(static_cast<uint8_t*>(buf), static_cast<size_t>(got), offset);
    }
  });
  return rc;
}

int TYQ_Sqlite_vfs_base::vfs_write(sqlite3_file* file, const void* buf, int amount,
                                   sqlite3_int64 offset) {
  int rc = SQLITE_IOERR_WRITE;
  guarded_call("zv_vfs write", [&] {
    const Wrapped_Methods* w = methods_of(file);
    // Passed on before the conversion to size_t, which would turn a negative amount into a huge
    // length.
    if (amount <= 0) {
      rc = w->orig->xWrite(file, buf, amount, offset);
      return;
    }
    const size_t n = static_cast<size_t>(amount);
    uint8_t stack_scratch[kVfsStackScratch];
    std::unique_ptr<uint8_t[]> heap_scratch;
    uint8_t* scratch = stack_scratch;
    if (n > sizeof stack_scratch) {
      heap_scratch.reset(new uint8_t[n]);
      scratch = heap_scratch.get();
    }
    // The masking works on a copy because SQLite goes on using its own buffer after the write.
    std::memcpy(scratch, buf, n);
    w->owner->mask_.apply(scratch, n, offset);
    rc = w->orig->xWrite(file, scratch, amount, offset);
  });
  return rc;
}

}  // namespace qelt

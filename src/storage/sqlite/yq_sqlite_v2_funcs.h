// The system's own SQL functions and the scrambling SQLite file system "zv_vfs".
//
// Both belong to the SQLite database object (yq_sqlite_v2_class.h) but reach it only
// through ISqlite_DB_Host, so they run on a bare connection too. The functions' arguments
// come from whatever SQL the page sends: every function is bounded by SQLite's length
// limit and turns any exception into an SQL error, never into a crash.
//
// The file system masks every byte it writes with a mask of the byte's absolute offset,
// the database's 32-bit key and a constant byte of the storage constants, and unmasks on
// read. It is obfuscation against casual inspection, not encryption.
#pragma once

#include <sqlite3.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>

#include "foundation/bytes/byte_string.h"

namespace qelt {

// What the functions and the file system need of their database object.
class ISqlite_DB_Host {
 public:
  // Whether texts cross the interface as UTF-8 (else code page 936); to_base64 reads it.
  virtual bool is_charset_utf8() const noexcept = 0;
  // The scrambling key, read when the file system is registered.
  virtual uint32_t FileEncrypt_key() const noexcept = 0;
  // The folder str2file may write into; empty: str2file writes nothing.
  virtual ByteString files_root() const = 0;

 protected:
  ~ISqlite_DB_Host() = default;
};

using TYQ_Sqlite_Func = void (*)(sqlite3_context*, int, sqlite3_value**);

struct TYQ_Sqlite_UDF {
  const char* name;
  int argc;  // -1: any number
  TYQ_Sqlite_Func func;
};

// The 25 functions in registration order.
std::span<const TYQ_Sqlite_UDF> sqlite_udf_table() noexcept;
// Registers every function of the table on db (UTF-8, host as user data); 0 or the first
// code SQLite refused with.
int register_sqlite_udfs(sqlite3* db, ISqlite_DB_Host* host);

// str2file's write, for callers and tests: writes text as the file `name` below `root`
// through a temporary file and a rename. Refused (false, nothing written) for an empty
// root, an empty name, a name holding NUL or a ".." part, an absolute name outside root,
// and a path that meets a symbolic link or a non-folder on its way (or ends on a link or
// on anything but a plain file). Missing folders below root are not created; root is.
bool sqlite_str2file(std::string_view text, std::string_view name, const ByteString& root);

// ---- Mask ----

// The mask of one key: a 4 KiB table of mask bytes repeated along the file, mixed with one
// 64-bit word per 4 KiB block. mask(o) = table[o % 4096] ^ byte (o % 8) of block_word(o / 4096).
class TYQ_Sqlite_Mask {
 public:
  TYQ_Sqlite_Mask(uint32_t key, uint8_t constant_byte) noexcept;
  // XORs the mask of offsets offset .. offset + n - 1 into p (its own inverse).
  void apply(uint8_t* p, size_t n, int64_t offset) const noexcept;
  uint64_t block_word(uint64_t block) const noexcept;
  uint8_t mask_at(int64_t offset) const noexcept;

 private:
  uint64_t seed_;
  std::array<uint64_t, 512> table_;  // little-endian words: byte i of the table is offset i
};

// ---- The scrambling file system ----

// One per database object, owned by it. Registration puts Rec (a copy of SQLite's default
// file system with its own open) on SQLite's list under "zv_vfs", replacing whatever held
// the name; files opened through it get io_methods (version 1: no memory-mapped pages and
// no shared memory bypass the mask), whose read unmasks and whose write masks a copy.
class TYQ_Sqlite_vfs_base {
 public:
  static constexpr const char* kName = "zv_vfs";

  explicit TYQ_Sqlite_vfs_base(ISqlite_DB_Host* host);
  // Unregisters Rec when it is still registered.
  ~TYQ_Sqlite_vfs_base();
  TYQ_Sqlite_vfs_base(const TYQ_Sqlite_vfs_base&) = delete;
  TYQ_Sqlite_vfs_base& operator=(const TYQ_Sqlite_vfs_base&) = delete;

  // The lock that registration and the open that follows it run under, so that two
  // scrambled databases opening at once on two threads never open through each other's
  // record (and key).
  static std::mutex& registry_lock() noexcept;

  // Reads the host's key, unregisters any file system named "zv_vfs" and registers Rec.
  // Call with registry_lock held. SQLite's code.
  int Register();
  // Takes Rec off SQLite's list (connections opened through it keep using it).
  void Unregister();
  // Whether Rec holds the name now (a later registration takes it over).
  bool registered() const noexcept { return registered_ && sqlite3_vfs_find(kName) == &Rec; }

  sqlite3_vfs* vfs_ptr() noexcept { return &Rec; }
  const sqlite3_vfs* vfs_ptr() const noexcept { return &Rec; }
  ISqlite_DB_Host* host() const noexcept { return host_; }

  const ByteString& vfs_name() const noexcept { return Fvfs_name; }
  void set_vfs_name(const ByteString& v) { Fvfs_name = v; }
  const ByteString& phy_fileName() const noexcept { return Fphy_fileName; }
  void set_phy_fileName(const ByteString& v) { Fphy_fileName = v; }

  sqlite3_vfs* orig_Rec = nullptr;
  sqlite3_vfs Rec{};
  // The file, original table and installed table of the open that ran last (for
  // inspection). Dispatch never goes through them: the main database file and its journal
  // have different original tables (the journal's takes no locks), so each file keeps a
  // reference to the entry of its own table.
  sqlite3_file* orig_file = nullptr;
  sqlite3_io_methods orig_methods{};
  sqlite3_io_methods io_methods{};

 private:
  // One installed table per original table met (SQLite's default file system has two).
  struct Wrapped_Methods {
    sqlite3_io_methods io{};
    const sqlite3_io_methods* orig = nullptr;
    TYQ_Sqlite_vfs_base* owner = nullptr;
  };
  static constexpr size_t kMaxMethodTables = 4;

  static int vfs_open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags,
                      int* out_flags);
  static int vfs_read(sqlite3_file* file, void* buf, int amount, sqlite3_int64 offset);
  static int vfs_write(sqlite3_file* file, const void* buf, int amount, sqlite3_int64 offset);
  static const Wrapped_Methods* methods_of(sqlite3_file* file) noexcept;
  const Wrapped_Methods* wrap(const sqlite3_io_methods* orig) noexcept;

  std::array<Wrapped_Methods, kMaxMethodTables> tables_{};
  size_t table_count_ = 0;
  ISqlite_DB_Host* host_;
  uint8_t constant_byte_;
  TYQ_Sqlite_Mask mask_;
  bool registered_ = false;
  ByteString Fvfs_name;
  ByteString Fphy_fileName;
};

}  // namespace qelt

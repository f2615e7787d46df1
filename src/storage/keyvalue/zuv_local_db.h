// The process-wide key-value store of the client: a thin facade over one IKV_DB.
//
// File mode keeps every entry in memory and writes the changes to one key-value file from
// the map's own writer thread. The program creates the one instance with init_db at
// start-up and frees it with shutdown() at its exit (not by static destruction): freeing
// runs the file's final pass, so changes of the last 301 ms reach the file.
//
// The facade has no lock of its own: the store's lock serialises its callers.
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/bytes/byte_string.h"
#include "storage/keyvalue/yq_hugedata_index.h"

namespace qelt {

class TIYM_Local_DB {
 public:
  static constexpr int64_t kSharedSize = 2097152;
  // Keeps the file name. File mode: a file-backed map for filename, loaded at once and
  // written by its own thread. Shared mode: the shared paged store for filename (a
  // relative name lives in the runtime folder) with a 2 MiB file; when it cannot be
  // opened the instance holds no store and says why in the debug log. An empty file name
  // holds no store either.
  static std::unique_ptr<TIYM_Local_DB> create(const ByteString& filename, bool is_shareMode);
  ~TIYM_Local_DB();
  TIYM_Local_DB(const TIYM_Local_DB&) = delete;
  TIYM_Local_DB& operator=(const TIYM_Local_DB&) = delete;

  // The process-wide instance: made by the first call, returned by every later one, whose
  // arguments are ignored.
  static std::shared_ptr<TIYM_Local_DB> init_db(const ByteString& fname, bool fullShareMode);
  // The process-wide instance, or none before init_db (and after shutdown).
  static std::shared_ptr<TIYM_Local_DB> Default();
  // Releases the process-wide instance; the store is freed (and its file written) once no
  // caller holds the instance any more. A later init_db makes a new one.
  static void shutdown();

  // Each does nothing (Get answers empty) when the instance holds no store.
  void Put(const ByteString& key, const ByteString& obj, int64_t Timeout_Msec, bool is_mem_only);
  // A key with "*" removes every key the pattern matches.
  void remove(const ByteString& key);
  // The key is trimmed of bytes below 33 at both ends first; empty when missing or expired.
  ByteString Get(const ByteString& key);
  void ReNew(const ByteString& key, int64_t Timeout_Msec);
  // One writer step (the file mode's writer has its own thread).
  void execute();

  const ByteString& f_filename() const noexcept { return f_filename_; }
  const std::shared_ptr<IKV_DB>& KV_DB() const noexcept { return KV_DB_; }

 private:
  TIYM_Local_DB() = default;

  std::shared_ptr<IKV_DB> KV_DB_;
  ByteString f_filename_;
};

}  // namespace qelt

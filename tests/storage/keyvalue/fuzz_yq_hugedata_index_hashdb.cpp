// Any bytes as a bucket file: the walk stays inside them and every record it delivers
// writes back to as many bytes as it was read from; a database that loads the file saves
// a file that reads back whole, holding no more records than were delivered.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "foundation/system/ex_funcs_file.h"
#include "storage/keyvalue/yq_hugedata_index_hashdb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qelt;
  if (size > 1 << 16) return 0;
  size_t consumed = 0;
  std::string rewritten;
  // At time 0 no record counts as expired, so every whole record is delivered.
  const int32_t n = read_hashdb_bucket(
      ByteSpan(data, size), 0, [&](TYQ_HashDB_Item& it) { write_hashdb_record(rewritten, it); }, &consumed);
  if (consumed > size || rewritten.size() != consumed) std::abort();

  static const std::string dir = "/tmp/qelt-fuzz-hashdb-" + std::to_string(::getpid());
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir + "/05", ec);
  if (!buf_to_file(data, static_cast<int32_t>(size), ByteString(dir + "/05/kv_5.db"))) return 0;
  {
    TYQ_HashDB db(false);
    db.set_SnapFilePath(ByteString(dir));
    db.WaitingForLoadData();
    db.Flush();
  }
  const TBytes saved = file_to_bytes(ByteString(dir + "/05/kv_5.db"));
  size_t saved_consumed = 0;
  const int32_t again =
      read_hashdb_bucket(ByteSpan(saved.data(), saved.size()), 0, [](TYQ_HashDB_Item&) {}, &saved_consumed);
  if (saved_consumed != saved.size() || again > n) std::abort();
  std::filesystem::remove_all(dir, ec);
  return 0;
}

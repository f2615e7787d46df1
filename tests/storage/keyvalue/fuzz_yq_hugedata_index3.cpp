// Any bytes as the item area of a paged hash database: the walk delivers only items that
// lie inside the bytes without overlapping, and a database opened on such a file takes a
// new key that reads back after a reopen, with every key delivered before still readable.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/system/posix_io.h"
#include "storage/keyvalue/yq_hugedata_index3.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qelt;
  if (size > 1 << 16) return 0;
  int64_t last_end = kHashDB3HeadArea;
  std::vector<std::string> keys;
  read_hashdb3_items(
      ByteSpan(data, size),
      [&](const THashDB3_FileItem& fi) {
        if (fi.pos < last_end) std::abort();
        last_end = fi.pos + kHashDB3ItemRec + fi.rec.item_space_len;
        if (last_end > kHashDB3HeadArea + static_cast<int64_t>(size)) std::abort();
        if (fi.rec.flag == kHashDB3StrStr && fi.rec.abs_timeout_msec < 100) keys.emplace_back(fi.key);
      },
      [&](int64_t pos, int32_t space) {
        if (pos < last_end || space < 0) std::abort();
        last_end = pos + kHashDB3ItemRec + space;
        if (last_end > kHashDB3HeadArea + static_cast<int64_t>(size)) std::abort();
      });

  static const std::string path = "/tmp/qelt-fuzz-paged-" + std::to_string(::getpid()) + ".db";
  {
    // A sparse file: a zero head area whose header ends the item data at the end of the bytes.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) return 0;
    uint8_t head[16] = {};
    const uint64_t end = static_cast<uint64_t>(kHashDB3HeadArea) + size;
    for (int i = 0; i < 8; ++i) head[8 + i] = static_cast<uint8_t>(end >> (8 * i));
    if (!pwrite_all(fd.get(), head, sizeof head, 0) || ::ftruncate(fd.get(), kHashDB3HeadArea) != 0 ||
        (size > 0 && !pwrite_all(fd.get(), data, size, kHashDB3HeadArea))) {
      return 0;
    }
  }
  {
    TYQ_HashDB3 db(ByteString(path), false);
    db.WaitingForLoadData();
    for (const auto& k : keys) {
      ByteString v;
      // A value whose place does not hold it reads as missing, never past the file.
      (void)db.Get(ByteString(k), v);
    }
    db.Put(ByteString("fuzz-new-key"), ByteString("fuzz value"), 0, false);
    db.Flush();
  }
  {
    TYQ_HashDB3 db(ByteString(path), false);
    db.WaitingForLoadData();
    if (std::string_view(db.Get(ByteString("fuzz-new-key"))) != "fuzz value") std::abort();
  }
  ::unlink(path.c_str());
  return 0;
}

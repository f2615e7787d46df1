// Any bytes as the records of a key-value file (after its 131,072-byte head space): the
// walk stays inside the bytes and never lets two records overlap, and a map loaded from
// such a file takes a new record (into a free unit when one fits) that reads back after a
// reload, with every record found before still there.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "storage/keyvalue/yq_hugedata_index_file.h"

namespace {

std::string fuzz_hash_file_path() {
  static const std::string p = "/tmp/qelt-fuzz-kv-" + std::to_string(::getpid()) + ".db";
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qelt;
  if (size > 1 << 20) return 0;
  std::string file(static_cast<size_t>(kHashFileHeadSpace), '\0');
  file.append(reinterpret_cast<const char*>(data), size);
  const TStorage_Constants c = storage_constants();
  int64_t last_end = kHashFileHeadSpace;
  std::string live_key;
  read_hash_records(as_bytes(file), c, [&](THashFileRecord& r) {
    if (r.pos < last_end || r.capacity < 0 || r.value.size() > static_cast<size_t>(kHashValueMax)) std::abort();
    last_end = r.pos + kHashRecordHead + static_cast<int64_t>(r.key.size()) + 8 + r.capacity;
    if (last_end > static_cast<int64_t>(file.size())) std::abort();
    if (!r.deleted && r.tag == kHashTagStr && !r.key.empty()) live_key = r.key;
  });

  const std::string path = fuzz_hash_file_path();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(file.data(), 1, file.size(), f);
  std::fclose(f);
  ByteString before;
  {
    TYQ_Huge_HashMap_File m(path, true, false);
    if (!live_key.empty()) before = m.Get(ByteString(live_key));
    m.Put("fuzz-new-key", "fuzz value", 0, false);
    m.FlashData();
  }
  {
    TYQ_Huge_HashMap_File m(path, true, false);
    if (m.Get("fuzz-new-key") != "fuzz value") std::abort();
    if (!live_key.empty() && live_key != "fuzz-new-key" && m.Get(ByteString(live_key)) != before) std::abort();
  }
  ::unlink(path.c_str());
  return 0;
}

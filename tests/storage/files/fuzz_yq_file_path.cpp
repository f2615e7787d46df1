// A saved virtual disk from outside, on arbitrary bytes: no crash, no read past the end;
// what was placed saves to records that load back into the same tree, byte for byte.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "foundation/containers/ext_mem_fifo.h"
#include "storage/files/yq_file_path.h"

namespace {

std::string fuzz_vdisk_save(qelt::TYQ_Virtual_Disk& d) {
  qelt::Tfifo_Mem_stream st(4096);
  d.ROOT()->SaveToStream(st);
  return st.asString(0).str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  qelt::TYQ_Virtual_Disk first;
  const int32_t placed = first.LoadFromBuffer(in);
  const std::string saved = fuzz_vdisk_save(first);
  qelt::TYQ_Virtual_Disk second;
  const int32_t again = second.LoadFromBuffer(saved);
  // Records of folders that an earlier record made implicitly are new; nothing is lost.
  if (again < 0 || (placed == 0 && again != 0)) std::abort();
  if (fuzz_vdisk_save(second) != saved) std::abort();
  return 0;
}

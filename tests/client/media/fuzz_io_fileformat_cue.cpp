// CUE sheets from outside: whatever the bytes, the reader ends with a result and its JSON
// is a whole object.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/media/io_fileformat_cue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto c = qelt::TYQ_File_CUE::createFromData(text);
  const qelt::ByteString j = c->asJson();
  if (j.empty() || j.view().front() != '{' || j.view().back() != '}') __builtin_trap();
  if (c->error() != 0) __builtin_trap();
  for (int32_t i = 0; i < c->count(); ++i) {
    if (c->song(i) == nullptr) __builtin_trap();
  }
  (void)qelt::TYQ_File_CUE::cueData2Json(text);
  return 0;
}

// The keyed store's record reader on arbitrary bytes: records are read one after another
// until one is refused; a refused record leaves the entry as it was, an accepted one
// reports exactly the bytes it consumed, and its entry goes into a store.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/containers/ext_list_dict.h"
#include "foundation/containers/yq_classes_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 16)) return 0;
  qelt::TYQ_DataBlock_Stream in(data, static_cast<int32_t>(size));
  qelt::TDictionary_TreeNode n;
  for (;;) {
    const int64_t at = in.Position();
    const std::string key_before = n.key.str();
    const int32_t got = n.LoadFromStream(&in);
    if (got < 0) {
      if (n.key.str() != key_before) abort();
      break;
    }
    if (got == 0 || in.Position() - at != got) abort();
    qelt::TDictionary d;
    if (n.Node_type == 2 && !n.key.empty()) {
      d.SetValueVar(n.key, n.value, 0);
    } else if (n.Node_type == 1) {
      d.SetValueVar(n.Key_int, n.value, 0);
    }
  }
  return 0;
}

// The byte-string list's stream reader on any bytes: a refused stream leaves the list as
// it was; an accepted one reports the bytes it read, and saving the items writes exactly
// those bytes again; a sorted list loads the same items in order.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/containers/yq_classes_stream.h"
#include "foundation/text/yq_ansi_classes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 18)) return 0;
  qelt::TAnsiStringList l;
  l.Add("keep");
  qelt::TYQ_DataBlock_Stream in(data, static_cast<int32_t>(size));
  const int32_t got = l.LoadFromStream(&in);
  if (got < 0) {
    if (l.count() != 1 || l.GetItems(0) != "keep") abort();
    return 0;
  }
  qelt::TYQ_MemoryStream out;
  if (l.SaveToStream(&out) != got) abort();
  if (std::memcmp(out.Memory(), data, static_cast<size_t>(got)) != 0) abort();
  // The same bytes into a sorted list: it comes out in order, every text kept.
  qelt::TAnsiStringList s;
  s.SetSorted(true);
  qelt::TYQ_DataBlock_Stream again(data, static_cast<int32_t>(size));
  if (s.LoadFromStream(&again) != got || s.count() != l.count()) abort();
  for (int32_t i = 1; i < s.count(); ++i) {
    qelt::TAnsiStringItem a, b;
    a.set_str(s.GetItems(i - 1));
    b.set_str(s.GetItems(i));
    if (qelt::ansi_text_compare(a, b) > 0) abort();
  }
  return 0;
}

// The multipart parser over arbitrary bytes, whole and windowed: nothing may crash or
// read outside the body, and every file part it finds copies out at its recorded size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "http/client/yq_http_webuploader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qelt::TYQ_MemoryStream body;
  if (size > 0) body.Write(data, static_cast<int32_t>(size));
  for (const bool windowed : {false, true}) {
    qelt::TYQ_Multipart_FormParser p;
    if (windowed) {
      p.LoadFromStream_Ex(body);
    } else {
      p.LoadFromStream(body);
    }
    for (int32_t i = 0; i < p.Files().Count(); ++i) {
      qelt::THTTPFile* f = p.Files().GetItem(i);
      if (f->pos.PEnd < f->pos.PStart || f->pos.PEnd > size) std::abort();
      qelt::TYQ_MemoryStream out;
      f->SaveToStream(out);
      if (out.Size() != f->pos.Size) std::abort();
    }
    (void)p.GetFieldsAsFormData();
  }
  return 0;
}

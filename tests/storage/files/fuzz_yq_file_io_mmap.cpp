// Containers opened over a file of arbitrary bytes, as another program could leave it:
// the heads are checked against the file, so no access lands outside it.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "storage/files/yq_file_io_mmap.h"

namespace {

std::string fuzz_fmap_file(const char* what, const uint8_t* data, size_t size) {
  std::string path = "/tmp/qelt_fuzz_fmap_" + std::to_string(::getpid()) + "_" + what;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) std::abort();
  if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  ::close(fd);
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::string p = fuzz_fmap_file("bits", data, size);
    qelt::TYQ_BIT_Vector_Map v(p, 0, 256);
    if (v.valid()) {
      int64_t n = v.count();
      if (n > 0 && v.get_item(n - 1) < 0) std::abort();
      if (v.get_item(n) != -1) std::abort();
      (void)v.asJson(0, -1);
      (void)v.Header();
      if (!v.SetBit(n + 5, true) || v.get_item(n + 5) != 1) std::abort();
    }
    ::unlink(p.c_str());
  }
  {
    std::string p = fuzz_fmap_file("ring", data, size);
    qelt::TYQ_Ring_File_Buf r(p, 1, 24, 1024, "");
    if (r.valid()) {
      (void)r.asJson();
      (void)r.last_block_asJson();
      int64_t slot = r.add_data_default_format(INT64_C(1) << 52, 1, 2, 3);
      if (slot >= r.max_unit_count()) std::abort();
      if (slot >= 0 && r.last_block_asJson().find("\"idx\":" + std::to_string(slot) + "}") == std::string::npos) std::abort();
    }
    ::unlink(p.c_str());
  }
  {
    std::string p = fuzz_fmap_file("vec", data, size);
    auto m = qelt::TYQ_FileMap::OpenWrite(p, 0);
    if (m) {
      qelt::TYQ_Vector_Map v(m.get(), 0, size > 4 ? data[4] : 8);
      if (v.valid()) {
        int64_t n = v.count();
        if (n > v.max_count()) std::abort();
        if (n > 0 && v.get_item(n - 1).empty()) std::abort();
        const std::vector<uint8_t> rec(256, 0x5A);
        if (v.Add(rec.data()) < 0) std::abort();
      }
      qelt::TYQ_Variable_Map w(m.get(), 0);
      if (w.valid() && w.used() > m->FileSize()) std::abort();
      if (w.valid()) (void)w.Add("x", 1);
    }
    ::unlink(p.c_str());
  }
  {
    // The block allocator over the same head (the file grows to hold the list area).
    std::string p = fuzz_fmap_file("blocks", data, size);
    const int64_t room = qelt::TYQ_Share_MEM_Map_base::kDataStart + 8192;
    qelt::TYQ_Share_MEM_Map_base m(p, "rw", room);
    if (m.valid()) {
      for (int64_t want : {10, 300, 5000}) {
        uint8_t* q = m.Alloc_Mem(want, 1);
        if (q) std::fill_n(q, want, 0xEE);
      }
      for (size_t k = 0; k + 8 <= std::min<size_t>(size, 64); k += 8) {
        int64_t off = 0;
        for (int i = 7; i >= 0; --i) off = (off << 8) | data[k + i];
        uint8_t* q = m.MemBufOffsetToPtr(off);
        if (q) std::fill_n(q, m.block_size(off), 0x11);
      }
    }
    ::unlink(p.c_str());
  }
  // The one-shot reader over the same bytes at an offset taken from them.
  {
    std::string p = fuzz_fmap_file("read", data, size);
    char buf[64];
    int64_t off = size > 0 ? data[0] : 0;
    int64_t got = qelt::TYQ_FileMap_Reader_Stream::ReadDataFrom(p, off, buf, sizeof buf);
    int64_t want = size == 0 ? -1 : std::max<int64_t>(0, std::min<int64_t>(64, static_cast<int64_t>(size) - off));
    if ((size == 0 && got > 0) || (size > 0 && got != want)) std::abort();
    ::unlink(p.c_str());
  }
  return 0;
}

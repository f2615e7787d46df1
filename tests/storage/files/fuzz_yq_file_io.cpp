// Container indexes and one-file containers of arbitrary bytes, as a peer could send them:
// the same bytes as a text index, a binary index and a whole one-file container. Every item
// of a one-file container must lie in its data, and reading or extracting it stays there.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "storage/files/yq_file_io.h"

namespace {

std::string fuzz_vp_file(const char* what, const uint8_t* data, size_t size) {
  std::string path = "/tmp/qelt_fuzz_vp_" + std::to_string(::getpid()) + "_" + what;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) std::abort();
  if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  ::close(fd);
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string p = fuzz_vp_file("in", data, size);
  {
    // As an index (text or binary, told apart by its first bytes), over no data file.
    auto v = qelt::TYQ_VPath_in_File::openRead(p, qelt::ByteString());
    int64_t sum = 0;
    bool huge = false;
    for (const auto& it : v->items())
      if (it->fileSize > 0) huge |= __builtin_add_overflow(sum, it->fileSize, &sum) || sum > INT64_MAX / 4;
    if (v->fileCount() != static_cast<int32_t>(v->items().size()) || (!huge && v->Size() != sum)) std::abort();
    char buf[64];
    v->set_position(0);
    (void)v->ReadData(buf, sizeof buf, true);
    (void)qelt::TYQ_VPath_in_File::ReadPathInfo(p);
  }
  {
    auto v = qelt::TYQ_VPath_in_File::openReadFrom_1File(p);
    if (v) {
      const int64_t data_size = static_cast<int64_t>(size);
      for (const auto& it : v->items())
        if (it->pos_start < 0 || it->fileSize < 0 || it->pos_start + it->fileSize > data_size) std::abort();
      char buf[256];
      v->set_position(0);
      (void)v->ReadData(buf, sizeof buf, true);
      std::string dest = "/tmp/qelt_fuzz_vp_" + std::to_string(::getpid()) + "_out";
      (void)v->ExtractToPath(dest, nullptr, nullptr, nullptr, false);
      // Nothing may appear beside the destination.
      std::error_code ec;
      std::filesystem::remove_all(dest, ec);
    }
  }
  {
    // As a record file: every record read stays inside the file and the caller's buffer.
    try {
      auto f = qelt::TYQ_PTS_DB_File::OpenRead(p, qelt::TZV_Pos_mode::pm_last_pos);
      uint8_t buf[64];
      qelt::TZV_Data_packet pkt;
      pkt.Data = buf;
      pkt.Data_cap = sizeof buf;
      for (int k = 0; k < 64; ++k) {
        int64_t r = f->Get(pkt, k == 0 ? 0 : -1);
        if (r > 0 && (pkt.Data_len > sizeof buf || r != static_cast<int64_t>(pkt.Data_len) + 20)) std::abort();
        if (r == 0 || r == -2) break;
      }
      (void)f->select(0, INT64_MAX, nullptr, nullptr);
    } catch (...) {
    }
  }
  ::unlink(p.c_str());
  return 0;
}

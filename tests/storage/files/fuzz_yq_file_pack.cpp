// Any bytes as a UI pack: the first 11 bytes are the header (magic, 4, 0, index end), the
// byte after them says how many 12-byte index entries follow (its top bit cuts the pack one
// byte short of the index region), and the rest is the entry region from 262,144. Every name
// a head carries, and a few fixed ones, are looked up, copied and read whole; copies are
// also asked for at every position the index names. Nothing may read outside the file, and
// a copy never writes more than the length the lookup reported.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/bytes/byte_order.h"
#include "foundation/system/posix_io.h"
#include "storage/files/yq_file_pack.h"

namespace {

class FuzzPackSink : public qelt::TStream {
 public:
  int64_t bytes = 0;
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void*, int32_t n) override {
    bytes += n;
    return n;
  }
  int64_t Seek(int64_t, qelt::TSeekOrigin) override { return bytes; }
  int64_t Size() override { return bytes; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qelt;
  if (size > (1 << 20)) return 0;
  std::string file(kPackIndexEnd, '\0');
  std::memcpy(file.data(), data, std::min<size_t>(size, 11));
  const uint8_t count_byte = size > 11 ? data[11] : 0;
  size_t at = 12;
  const size_t index_bytes = std::min<size_t>((count_byte & 0x7F) * kPackIndexEntry, size > at ? size - at : 0);
  if (index_bytes) std::memcpy(file.data() + kPackHeadSpace, data + at, index_bytes);
  at += index_bytes;
  if (size > at) file.append(reinterpret_cast<const char*>(data + at), size - at);
  if (count_byte & 0x80) file.resize(kPackIndexEnd - 1);

  static const int mfd = ::memfd_create("qelt-fuzz-pack", MFD_CLOEXEC);
  if (mfd < 0) return 0;
  if (::ftruncate(mfd, 0) != 0 || !pwrite_all(mfd, file.data(), file.size(), 0)) return 0;
  const std::string path = "/proc/self/fd/" + std::to_string(mfd);

  TYQ_File_Pack p(ByteString(path), 0);
  std::vector<std::string> names = {"/index.htm", "", "/", ".", "..", "//a", "\\A"};
  for (size_t off = kPackHeadSpace; off + kPackIndexEntry <= kPackHeadSpace + index_bytes; off += kPackIndexEntry) {
    const uint32_t head = load_le32(as_bytes(file), off + 4);
    if (head < file.size() && file.size() - head >= 4 + 120) {
      const char* n = file.data() + head + 4;
      names.emplace_back(n, strnlen(n, 120));
    }
    FuzzPackSink s;
    p.copyToStream(static_cast<int64_t>(head) + kPackRecSize, 0, s);
  }
  for (const std::string& n : names) {
    int64_t pos = 0, len = 0;
    if (!p.FileExists(ByteString(n), pos, len)) continue;
    FuzzPackSink s;
    int64_t written = 0;
    const int64_t consumed = p.copyToStream(pos, len, s, &written);
    if (written != s.bytes || written > len || consumed < 0 || pos + consumed > static_cast<int64_t>(file.size())) std::abort();
    int32_t ret = 0;
    const TBytes b = p.fileToBuf(ByteString(n), ret);
    if (static_cast<size_t>(ret) != b.size() || ret > len) std::abort();
  }
  return 0;
}

// Two properties on arbitrary bytes: as a stream, the decompressor stays inside the source
// and the capacity it is given; as an input, compressing then decompressing gives it back,
// and both compressors write the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/digest/io_compress_synlz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  const auto len = static_cast<int32_t>(size);

  // Exactly sized copies, so that any stray read or write lands outside an allocation.
  std::unique_ptr<uint8_t[]> src(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(src.get(), data, size);
  int32_t announced = qelt::synlz_decompressed_len(src.get(), len);
  if (announced >= 0) {
    // Cap the buffer as a caller would; a capacity below the head must be refused.
    int32_t cap = announced < (1 << 20) ? announced : (1 << 16);
    std::unique_ptr<uint8_t[]> out(new uint8_t[cap ? cap : 1]);
    int32_t r = qelt::synlz_decompress(src.get(), len, out.get(), cap);
    if (r != -1 && r != announced) abort();
    if (announced > cap && r != -1) abort();
  }

  std::vector<uint8_t> packed(qelt::synlz_compress_bound(static_cast<uint32_t>(size)));
  int32_t n = qelt::synlz_compress(data, static_cast<uint32_t>(size), packed.data());
  if (n < 2 || n > static_cast<int64_t>(packed.size())) abort();
  std::vector<uint8_t> other(packed.size());
  int32_t n2 = size > 16383 ? qelt::synlz_compress_small(data, static_cast<uint32_t>(size), other.data())
                            : qelt::synlz_compress_big(data, static_cast<uint32_t>(size), other.data());
  if (n2 != n || std::memcmp(packed.data(), other.data(), static_cast<size_t>(n)) != 0) abort();
  std::unique_ptr<uint8_t[]> back(new uint8_t[size ? size : 1]);
  if (qelt::synlz_decompress(packed.data(), n, back.get(), len) != len) abort();
  if (size && std::memcmp(back.get(), data, size) != 0) abort();
  return 0;
}

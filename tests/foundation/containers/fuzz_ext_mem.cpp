// Drives the FIFO, the ring and the block stream with operations taken from the input and
// checks every step against a std::string model; also feeds the input to the block-stream
// reader and the bit reader, which must never look outside what they hold.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/containers/ext_mem_buffers.h"
#include "foundation/containers/ext_mem_fifo.h"

namespace {

// Aborting is what makes a mismatch visible to the fuzzer as a crash, and unlike assert it also
// works when NDEBUG is defined.
void check(bool ok) {
  if (!ok) std::abort();
}

// The expected result of Pos. An empty tag has to be ruled out first, because std::string::find
// would report a match at start; the length sum is done in 64 bits so it cannot overflow.
int32_t model_pos(const std::string& m, std::string_view tag, int32_t start) {
  if (tag.empty() || static_cast<int64_t>(m.size()) < static_cast<int64_t>(start) + static_cast<int64_t>(tag.size()))
    return -1;
  const size_t p = m.find(tag, static_cast<size_t>(start));
  return p == std::string::npos ? -1 : static_cast<int32_t>(p);
}

}  // namespace

// The first byte sets the capacities; after it come pairs of operation and argument, some followed
// by their own data bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int32_t ring_cap = 1 + data[0] % 64;
  qelt::Tfifo_Mem_stream fifo(data[0] % 32);
  qelt::TYQ_Ring_mem_buf ring(ring_cap);
  std::string fm, rm;  // models
  size_t i = 1;
  // Near the end of the input this hands out fewer bytes than asked, possibly none, so callers
  // must use the size of the view and not n.
  auto take = [&](size_t n) {
    std::string_view v(reinterpret_cast<const char*>(data + i), std::min(n, size - i));
    i += v.size();
    return v;
  };
  while (i + 1 < size) {
    const uint8_t op = data[i++];
    const uint8_t arg = data[i++];
    switch (op % 8) {
      case 0: {
        std::string_view v = take(arg % 64);
        fifo.WriteString(v);
        fm += v;
        const int32_t took = ring.Write(v.data(), static_cast<int32_t>(v.size()));
        // The ring takes only what fits: with capacity 10 and 7 bytes held, a write of 5 takes 3,
        // and the model keeps just that prefix.
        check(took == std::min<int32_t>(static_cast<int32_t>(v.size()),
                                        ring_cap - static_cast<int32_t>(rm.size())));
        rm += v.substr(0, static_cast<size_t>(took));
        break;
      }
      case 1:
        // arg may exceed what is held; erase then empties the model, and the containers must do
        // the same.
        fifo.Delete(arg);
        fm.erase(0, arg);
        ring.Delete(arg);
        rm.erase(0, arg);
        break;
      case 2: {
        std::string_view tag = take(1 + arg % 4);
        const int32_t start = (arg >> 2) % 16;
        check(fifo.Pos(tag, start) == model_pos(fm, tag, start));
        check(ring.Pos(tag, start) == model_pos(rm, tag, start));
        break;
      }
      case 3: {
        std::string_view tag = take(1 + arg % 3);
        const size_t p = fm.find(tag);
        const qelt::ByteString got = fifo.fsc_Exists(tag);
        if (!tag.empty() && p != std::string::npos) {
          // A hit returns the text before the tag and removes both: "abXYcd" with tag "XY" gives
          // "ab" and leaves "cd".
          check(got.view() == std::string_view(fm).substr(0, p));
          fm.erase(0, p + tag.size());
        } else {
          check(got.empty());
        }
        break;
      }
      case 4:
        check(fifo.SetSize(arg));
        // Growing must add zero bytes at the end, and shrinking must cut from the end.
        fm.resize(arg, '\0');
        break;
      case 5: {
        char buf[256];
        const int32_t n = ring.Read_And_Remove(buf, arg);
        check(std::string_view(buf, static_cast<size_t>(n)) == std::string_view(rm).substr(0, n));
        rm.erase(0, static_cast<size_t>(n));
        break;
      }
      case 6: {
        try {
          // This read does not consume: the model stays unchanged, so the comparison after the
          // switch fails if bytes disappear.
          const int32_t v = fifo.ReadInteger();
          check(fm.size() >= 4 && std::memcmp(&v, fm.data(), 4) == 0);
        } catch (const qelt::EStreamError&) {
          check(fm.size() < 4);
        }
        try {
          const qelt::ByteString s = fifo.ReadString_Ex();
          check(fm.size() >= 4 + s.size());
        } catch (const qelt::EStreamError&) {
        }
        break;
      }
      // The rest of the input is used without advancing i, so the same bytes go on to serve as
      // operations.
      case 7: {
        qelt::TBlock_Data_Stream bs;
        bs.WriteString(std::string_view(reinterpret_cast<const char*>(data + i), size - i));
        std::vector<uint8_t> out;
        while (bs.ReadBlock(out)) {
        }
        qelt::TBitStream bits;
        bits.init_Data(data + i, static_cast<uint32_t>(size - i));
        for (int k = 0; k < 8 && !bits.is_End(); ++k) bits.Read_se();
        break;
      }
    }
    // The FIFO is compared in full after each operation; the ring only by length here, with its
    // bytes compared once the loop ends.
    check(fifo.asString().view() == fm);
    check(ring.DataLength() == static_cast<int32_t>(rm.size()));
  }
  const std::vector<uint8_t> rb = ring.AsBytes(0);
  check(std::string(rb.begin(), rb.end()) == rm);
  return 0;
}

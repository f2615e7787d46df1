// A two-way block whose head and rings hold arbitrary bytes, as another process could
// leave them: receiving from both sides never reads outside the block, never hands out
// more than it reports, and a ring that took a message gives it back whole.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "storage/files/yq_sharemm_class.h"

namespace {

struct FuzzShmBlocks {
  std::string name = "qelt_fuzz_ring_" + std::to_string(::getpid());
  std::unique_ptr<qelt::TYQ_ShareMem_DuplexIPC> side0, side1;
  std::unique_ptr<qelt::TYQ_ShareMem> raw;
  FuzzShmBlocks() {
    side0 = std::make_unique<qelt::TYQ_ShareMem_DuplexIPC>(name, 1088, 0, true);
    side1 = std::make_unique<qelt::TYQ_ShareMem_DuplexIPC>(name, 1088, 1, false);
    raw = std::make_unique<qelt::TYQ_ShareMem>(name + "_dup", 1088, false);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzShmBlocks blocks;
  std::vector<uint8_t> img(1088, 0);
  std::memcpy(img.data(), data, std::min<size_t>(size, img.size()));
  // The lock words must read free, or a call would wait for ever, as it would on a real
  // block whose holder vanished.
  std::memset(img.data() + 16, 0, 8);
  blocks.raw->Write(0, img.data(), 1088);
  std::vector<uint8_t> buf(2048);
  for (auto* side : {blocks.side0.get(), blocks.side1.get()}) {
    for (int i = 0; i < 8; ++i) {
      int32_t peek = side->Peek();
      int64_t used = side->Used();
      if (peek < 0 || peek > used || used >= side->ring_size()) std::abort();
      int32_t got = side->Receive(buf.data(), static_cast<int32_t>(buf.size()));
      if (got != peek) std::abort();
      if (got == 0) break;
    }
  }
  // Whatever the fuzzer left behind, a sent message comes back whole.
  const char msg[] = "ring message";
  blocks.side0->Clear();
  if (!blocks.side0->Send(msg, sizeof msg)) std::abort();
  if (blocks.side1->Receive(buf.data(), 2048) != static_cast<int32_t>(sizeof msg)) std::abort();
  if (std::memcmp(buf.data(), msg, sizeof msg) != 0) std::abort();
  return 0;
}

// Any bytes as what the server node answers a control request. The reader either waits
// for more (0), refuses (-1), or takes a packet that lies inside the frame the head
// announced; fed the same bytes one at a time, it gives the same verdict at the end and
// never takes a packet early.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "overlay/vpn/tlqn_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const qelt::ByteSpan all(data, size);
  qelt::TYQ_RKHTTP_Packet answer;
  answer.scramble_value = size > 0 ? data[0] * 2654435761u : 1;
  const int64_t r = qelt::node_rpc_take_answer(all, answer);
  if (r > 0) {
    const size_t n = (size_t{data[1]} & 0x0F) << 16 | size_t{data[2]} << 8 | data[3];
    if (data[0] != 0xF3 || static_cast<size_t>(r) > n || n + 4 > size) std::abort();
  }
  // A prefix never gets a verdict of taken that the whole would not give.
  for (size_t cut = 0; cut < size && cut < 64; ++cut) {
    qelt::TYQ_RKHTTP_Packet part;
    part.scramble_value = answer.scramble_value;
    const int64_t p = qelt::node_rpc_take_answer(all.first(cut), part);
    if (p > 0 && r != p) std::abort();
    if (p < 0 && r >= 0) std::abort();
  }
  return 0;
}

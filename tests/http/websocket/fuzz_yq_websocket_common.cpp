// The frame decode over arbitrary bytes, frame after frame as a connection consumes
// them, and the block parse over each decoded payload and over the raw bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "http/websocket/yq_websocket_common.h"

namespace {

void check_block(uint8_t* p, int64_t n) {
  qelt::TYQ_WS_EX_DATA blk;
  if (!qelt::ws_block_parse(blk, p, n)) return;
  // What a reader takes from the block lies inside the payload.
  if (qelt::ws_block_head_size() + blk.head.data_len > n) std::abort();
  if (blk.data != p + qelt::ws_block_head_size() || blk.head.SESS_ID == 0) std::abort();
  volatile uint8_t sink = 0;
  for (int i = 0; i < blk.head.data_len; ++i) sink = sink ^ blk.data[i];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A private copy, so a read past the input is caught at the end of the allocation.
  std::vector<uint8_t> in(data, data + size);
  qelt::TYQ_WS_Data_Frame f;  // one record for the whole stream: its buffer is reused
  int64_t off = 0;
  const int64_t n = static_cast<int64_t>(in.size());
  while (off < n) {
    const int64_t used = qelt::ws_frame_decode(f, in.data() + off, n - off);
    if (used <= 0) break;
    if (used > n - off || f.len < 0 || f.len > used) std::abort();
    const bool in_head = f.data >= f.head && f.data + f.len <= f.head + sizeof f.head;
    if (f.inline_payload ? !in_head : f.data != f.payload_buf.data()) std::abort();
    check_block(f.data, f.len);
    off += used;
  }
  check_block(in.data(), n);
  return 0;
}

// The transfer clients' handling of what a server sends: JSON texts and binary blocks fed
// to an uploader (waiting for its query's answer) or a downloader writing into /dev/null.
// Input: byte 0 picks the client; then records of a kind byte (even: text, odd: binary),
// a 16-bit little-endian length and the bytes. Whatever comes, a downloader writes only
// blocks that lie inside the announced size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "http/websocket/yq_http_cli_v3_wsfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool down = data[0] & 1;
  qelt::TYQ_ws_uploader_cli up;
  qelt::TYQ_ws_downloader_cli dn;
  up.Reset();
  dn.Reset();
  // The uploader reads its own test binary: any file that exists serves as a source.
  up.local_sour_fname = qelt::ByteString("/proc/self/exe");
  up.rt.file_sum_size = 1000;
  up.ws_state = 2;
  dn.local_Save_fname = qelt::ByteString("/dev/null");
  size_t at = 1;
  while (at + 3 <= size) {
    const uint8_t kind = data[at];
    size_t n = data[at + 1] | (static_cast<size_t>(data[at + 2]) << 8);
    at += 3;
    if (n > size - at) n = size - at;
    std::vector<uint8_t> msg(data + at, data + at + n);
    at += n;
    if (kind % 2 == 0) {
      const qelt::ByteString text(std::string_view(reinterpret_cast<const char*>(msg.data()), msg.size()));
      if (down) {
        dn.on_ws_text(text);
      } else {
        up.on_ws_text(text);
      }
    } else if (down) {
      const int64_t dropped = dn.dropped_blocks();
      qelt::TYQ_WS_EX_DATA blk;
      const bool block = qelt::ws_block_parse(blk, msg.data(), static_cast<int64_t>(msg.size()));
      dn.on_ws_binary(msg.data(), static_cast<int32_t>(msg.size()));
      if (dn.dropped_blocks() == dropped &&
          (!block || blk.head.P1 < 0 || blk.head.P1 + blk.head.data_len > dn.rt.file_sum_size)) {
        std::abort();  // a block outside the announced file was written
      }
    }
  }
  return 0;
}

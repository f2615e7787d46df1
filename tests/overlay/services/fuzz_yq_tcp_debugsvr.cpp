// Bytes from a log server into the log client's receive step, in pieces: byte 0 picks the
// piece size (1 to 256). After every piece the step takes what is whole; in the end the
// frames it took (type and payload, in order) must be the ones a plain reading of all the
// bytes finds, and what stays in the buffer must be the unfinished rest.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "foundation/containers/ext_mem_fifo.h"
#include "overlay/services/yq_tcp_debugsvr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = 1 + data[0];
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  std::vector<std::pair<uint8_t, std::string>> want;
  size_t pos = 0;
  while (bytes.size() - pos >= 8) {
    const size_t n = static_cast<uint8_t>(bytes[pos + 6]) | static_cast<size_t>(static_cast<uint8_t>(bytes[pos + 7])) << 8;
    if (bytes.size() - pos - 8 < n) break;
    want.emplace_back(static_cast<uint8_t>(bytes[pos + 4]), bytes.substr(pos + 8, n));
    pos += 8 + n;
  }

  qelt::Tfifo_Mem_stream buf;
  std::vector<std::pair<uint8_t, std::string>> got;
  const qelt::TDebugsvr_Frame_Func take = [&](uint8_t type, const qelt::ByteString& payload) {
    got.emplace_back(type, std::string(payload.view()));
    if (type == 2 && payload.view() == "raise") throw 1;  // swallowed by the step
  };
  for (size_t off = 0; off < bytes.size(); off += piece) {
    const size_t n = bytes.size() - off < piece ? bytes.size() - off : piece;
    buf.Write(bytes.data() + off, static_cast<int32_t>(n));
    qelt::debugsvr_take_frames(buf, take);
  }
  if (got != want) std::abort();
  if (buf.DataLength() != static_cast<int32_t>(bytes.size() - pos)) std::abort();
  return 0;
}

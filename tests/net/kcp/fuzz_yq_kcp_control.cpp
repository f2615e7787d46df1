// Any bytes as a received control datagram: the reader accepts exactly the 13-byte ones
// with the magic, and what it reads writes back to the same bytes. The same bytes as a
// data datagram belong to a conversation only when a segment head opens with it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "net/kcp/yq_kcp_control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qelt;
  TKcpCtlMsg m;
  const bool ok = kcp_ctl_read(ByteSpan(data, size), m);
  const bool expect = size == KCP_CTL_SIZE && data[1] == 0x9A && data[2] == 0x1B;
  if (ok != expect) std::abort();
  if (ok) {
    const TKcpCtlBytes b = kcp_ctl_write(m);
    if (std::memcmp(b.data(), data, size) != 0) std::abort();
  }
  const uint32_t conv = size >= 4 ? load_le32(ByteSpan(data, size), 0) : 0;
  if (kcp_datagram_is_of(ByteSpan(data, size), conv) != (size >= KCP_OVERHEAD)) std::abort();
  if (size >= KCP_OVERHEAD && kcp_datagram_is_of(ByteSpan(data, size), conv + 1)) std::abort();
  static TKcpNonceFilter filter;
  static int64_t t = 0;
  if (ok) filter.accept(m.nonce, ++t);
  return 0;
}

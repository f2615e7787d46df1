// Datagrams from a peer into one engine, between updates, receives and sends: whatever
// arrives, the engine neither reads out of bounds nor loses its own invariants.
//
// Input: records of [u16 length][length bytes]; a length of 0 runs an update 37 ms later,
// 1 queues a message whose size is the next byte times 97, 2 peeks and receives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "net/kcp/kcp.h"

namespace {
int discard(const char*, int, qelt::TKcpCb*, void*) { return 0; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qelt;
  TKcpCb* kcp = kcp_create(0x01020304, nullptr);
  kcp_set_output(kcp, &discard);
  kcp_apply_session_profile(kcp, size % 4, size % 2 == 0);
  uint32_t now = 0xFFFFFF00u;
  kcp_update(kcp, now);
  static std::vector<char> buf(1 << 20);
  size_t pos = 0;
  while (pos + 2 <= size) {
    const size_t len = data[pos] | (size_t{data[pos + 1]} << 8);
    pos += 2;
    if (len == 0) {
      now += 37;
      kcp_update(kcp, now);
    } else if (len == 1) {
      const int n = pos < size ? data[pos++] * 97 : 0;
      kcp_send(kcp, buf.data(), n);
    } else if (len == 2) {
      const int peek = kcp_peek_size(kcp);
      const int got = kcp_recv(kcp, buf.data(), static_cast<int>(buf.size()));
      if (peek >= 0 && static_cast<size_t>(peek) <= buf.size() && got != peek) std::abort();
    } else {
      const size_t n = len < size - pos ? len : size - pos;
      kcp_input(kcp, reinterpret_cast<const char*>(data + pos), static_cast<long>(n));
      pos += n;
    }
    if (kcp->nsnd_buf + kcp->nsnd_que != static_cast<uint32_t>(kcp_wait_snd(kcp))) std::abort();
    if (static_cast<int32_t>(kcp->snd_nxt - kcp->snd_una) < 0) std::abort();
  }
  kcp_flush(kcp);
  kcp_release(kcp);
  return 0;
}

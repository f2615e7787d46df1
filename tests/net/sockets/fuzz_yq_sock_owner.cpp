// Any bytes as the kernel's answer to a socket-table lookup: an owner comes only from a
// reply that names exactly the socket asked for, and it is a user id.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "net/sockets/yq_sock_owner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qelt;
  TSockDiagEnds asked;
  asked.family = AF_INET;
  asked.src[0] = 127;
  asked.src[3] = 1;
  asked.dst[0] = 127;
  asked.dst[3] = 1;
  asked.sport = 40000;
  asked.dport = 8080;
  const int64_t uid = sock_diag_reply_uid(ByteSpan(data, size), asked);
  if (uid < -1 || uid > UINT32_MAX) std::abort();
  // The ports asked for sit at fixed places of a reply: one with other ports names no owner.
  TSockDiagEnds other = asked;
  other.sport = 40001;
  if (uid >= 0 && sock_diag_reply_uid(ByteSpan(data, size), other) != -1) std::abort();
  return 0;
}

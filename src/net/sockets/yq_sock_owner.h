// Who opened the other end of a TCP connection on this host: the kernel's socket table
// (the sock_diag netlink interface) asked for the socket with the connection's addresses
// and ports reversed. A server that belongs to one user admits by it, since any local
// process can reach a loopback port.
#pragma once

#include <cstdint>

#include "foundation/bytes/byte_order.h"

namespace qelt {

// The ends of the socket a lookup asks for: the far end's address and port as its source,
// ours as its destination. Addresses in network order (an IPv4 one in the first 4 bytes),
// ports in host order.
struct TSockDiagEnds {
  int family = 0;  // AF_INET or AF_INET6
  uint8_t src[16] = {};
  uint8_t dst[16] = {};
  uint16_t sport = 0;
  uint16_t dport = 0;
};

// The user id owning the socket at the far end of the connected TCP socket fd; -1 when it
// cannot be told: the far end is not a socket of this host (and network namespace), it is
// gone or only waits out its close (the kernel keeps no owner for those), or the table
// cannot be asked. Callers that admit by owner treat -1 as a refusal. Any thread.
int64_t sock_peer_owner_uid(int fd);

// The owner named by a sock_diag reply to the lookup of the socket `asked`: -1 unless the
// reply's first message describes exactly that socket, with an owner (not a connection
// waiting out its close or one not yet accepted).
int64_t sock_diag_reply_uid(ByteSpan reply, const TSockDiagEnds& asked);

}  // namespace qelt

// The light one-shot UDP sender behind debug datagrams: no look-up, no waiting, no error
// reported. It lives here, below the socket layer, because the foundation's debug log
// needs it.
#pragma once

#include <cstdint>
#include <string_view>

namespace qelt {

// addr is "a.b.c.d:port", split at its first ":". Sends len bytes once, without blocking
// and without SIGPIPE, from a fresh IPv4 datagram socket that is closed again. Nothing is
// sent without a ":", for a port that is not a number in 1..65535, or for an address that
// is not a dotted quad (no name look-up).
void udp_send_to_addr(std::string_view addr, const void* data, int32_t len) noexcept;
// udp_send_to_addr of "host:port".
void udp_send_text(std::string_view host, int32_t port, const void* data, int32_t len) noexcept;

}  // namespace qelt

/*
 * Sends best-effort IPv4 datagrams, each through its own short-lived socket: udp_send_text builds
 * "host:port" text for udp_send_to_addr to parse, and no failure reaches the caller.
 */
#include "foundation/ex_funcs_udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <string>

#include "foundation/posix_io.h"

namespace qelt {

void udp_send_to_addr(std::string_view addr, const void* data, int32_t len) noexcept {
  try {
    size_t colon = addr.find(':');
    if (colon == std::string_view::npos || len < 0 || (len > 0 && !data)) return;
    std::string host(addr.substr(0, colon));
    std::string_view port_text = addr.substr(colon + 1);
    int port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // "80x" parses as 80 but leaves end at the x, so it is refused.
    if (ec != std::errc() || end != port_text.data() + port_text.size()) return;
    if (port <= 0 || port > 65535) return;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    // Only dotted IPv4 text converts; a host name is dropped, not looked up.
    if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) return;
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return;
    // With MSG_DONTWAIT a full send buffer loses the datagram instead of blocking the caller.
    retry_eintr([&] {
      return ::sendto(fd.get(), data, static_cast<size_t>(len), MSG_DONTWAIT | MSG_NOSIGNAL,
                      reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    });
  } catch (...) {
  }
}

void udp_send_text(std::string_view host, int32_t port, const void* data, int32_t len) noexcept {
  try {
    std::string addr(host);
    addr += ':';
    // Not range-checked here: 70000 is refused once udp_send_to_addr has parsed it.
    addr += std::to_string(port);
    udp_send_to_addr(addr, data, len);
  } catch (...) {
  }
}

}  // namespace qelt

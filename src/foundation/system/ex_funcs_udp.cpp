#include "foundation/system/ex_funcs_udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <string>

#include "foundation/system/posix_io.h"

namespace qelt {

namespace {

// One socket sends every datagram of the process (a debug line may go with each event
// into the page: a socket of its own each time cost two more system calls per line).
// Unconnected, so no earlier send's error is reported on a later one. Made before main
// (or at the first send, if a static initializer sends earlier), so the process's
// descriptors do not change under a program that counts them.
int udp_send_fd() noexcept {
  static const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  return fd;
}
[[maybe_unused]] const int udp_send_fd_made = udp_send_fd();

}  // namespace

void udp_send_to_addr(std::string_view addr, const void* data, int32_t len) noexcept {
  try {
    size_t colon = addr.find(':');
    if (colon == std::string_view::npos || len < 0 || (len > 0 && !data)) return;
    std::string host(addr.substr(0, colon));
    std::string_view port_text = addr.substr(colon + 1);
    int port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || end != port_text.data() + port_text.size()) return;
    if (port <= 0 || port > 65535) return;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) return;
    const int fd = udp_send_fd();
    if (fd < 0) return;
    retry_eintr([&] {
      return ::sendto(fd, data, static_cast<size_t>(len), MSG_DONTWAIT | MSG_NOSIGNAL,
                      reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    });
  } catch (...) {
  }
}

void udp_send_text(std::string_view host, int32_t port, const void* data, int32_t len) noexcept {
  try {
    std::string addr(host);
    addr += ':';
    addr += std::to_string(port);
    udp_send_to_addr(addr, data, len);
  } catch (...) {
  }
}

}  // namespace qelt

#include "foundation/system/ex_funcs_udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/system/posix_io.h"
#include "support/tcp_loopback.h"

namespace qelt {
namespace ex_funcs_udp_net_test {

// A datagram receiver on 127.0.0.1 at a port of the system's choosing.
struct Receiver {
  Receiver() {
    sockaddr_in sa{};
    fd.reset(testing::bind_loopback(SOCK_DGRAM, sa));
    EXPECT_GE(fd.get(), 0);
    port = ntohs(sa.sin_port);
  }
  // The next datagram, or "" after 5 s.
  std::string next() {
    pollfd p{fd.get(), POLLIN, 0};
    if (poll_retry(&p, 1, 5000) <= 0) return "";
    char buf[256];
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
  UniqueFd fd;
  int port = 0;
};

TEST(UdpSender, RefusedAddressesSendNothing) {
  Receiver r;
  const std::string p = std::to_string(r.port);
  // Each refused form goes first; the first datagram to arrive must be the good one.
  const std::vector<std::string> refused = {
      "127.0.0.1",          "127.0.0.1:",      "127.0.0.1:x" + p, "127.0.0.1:" + p + "x",
      "localhost:" + p,     "127.0.0.1:-" + p, "127.0.0.1:70000", ":" + p};
  for (const std::string& bad : refused) {
    udp_send_to_addr(bad, "bad", 3);
  }
  udp_send_text("127.0.0.1", 0, "bad", 3);
  udp_send_text("127.0.0.1", r.port, "good", 4);
  EXPECT_EQ(r.next(), "good");
  udp_send_to_addr("127.0.0.1:" + p, "line two", 8);
  EXPECT_EQ(r.next(), "line two");
  udp_send_to_addr("127.0.0.1:" + p, nullptr, 5);  // no data: nothing, no crash
  udp_send_to_addr("127.0.0.1:" + p, "three", 5);
  EXPECT_EQ(r.next(), "three");
}

}  // namespace
}  // namespace qelt

#include "net/sockets/yq_socket_basefunc.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace qelt {
namespace yq_socket_basefunc_test {

TEST(IpText, ToIntegerAndBack) {
  struct Case {
    const char* text;
    uint32_t ip;
  } cases[] = {
      {"1.2.3.4", 0x04030201u},   {"1.2.3.4.5", 0x04030201u}, {"1.2.3", 0},
      {"256.1.1.1", 0},           {"0.0.0.0", 0},             {"255.255.255.255", 0xFFFFFFFFu},
      {"10.0.0.1", 0x0100000Au},  {"", 0},                    {"a.b.c.d", 0},
      {"1..3.4", 0},              {"1.2.3.-4", 0},            {"1.2.3.4 ", 0},
      {"192.168.001.010", 0x0A01A8C0u},
  };
  for (const auto& c : cases) EXPECT_EQ(sock_ip_str_to_int(c.text), c.ip) << c.text;
  EXPECT_EQ(sock_ip_int_to_str(0x04030201u), "1.2.3.4");
  EXPECT_EQ(sock_ip_int_to_str(0), "0.0.0.0");
  EXPECT_EQ(sock_ip_int_to_str(0xFFFFFFFFu), "255.255.255.255");
}

// Every octet value in every position, against the C library's own text of the address.
TEST(SocketTests, IpToTextMatchesInetNtopForEveryOctet) {
  for (int pos = 0; pos < 4; ++pos) {
    for (uint32_t v = 0; v < 256; ++v) {
      // Clears the octet at pos and puts v there: pos 1 with v 255 turns 0x01020304 into
      // 0x0102FF04, the text 4.255.2.1.
      const uint32_t ip = (0x01020304u & ~(0xFFu << (8 * pos))) | (v << (8 * pos));
      char want[INET_ADDRSTRLEN];
      ASSERT_NE(::inet_ntop(AF_INET, &ip, want, sizeof want), nullptr);
      ASSERT_EQ(sock_ip_int_to_str(ip), std::string(want)) << pos << " " << v;
    }
  }
}

TEST(SocketTests, WouldBlockSetAndPortRange) {
  for (int e : {EINTR, EAGAIN, EWOULDBLOCK, EINPROGRESS, EALREADY})
    EXPECT_TRUE(sock_would_block(e)) << e;
  for (int e : {0, ECONNREFUSED, ECONNRESET, EPIPE, ETIMEDOUT, EBADF})
    EXPECT_FALSE(sock_would_block(e)) << e;
  EXPECT_TRUE(sock_port_valid(0));
  EXPECT_TRUE(sock_port_valid(65535));
  EXPECT_FALSE(sock_port_valid(65536));
  EXPECT_FALSE(sock_port_valid(-1));
  EXPECT_EQ(sock_bind_device(3, "eth0"), 0);
}

}  // namespace
}  // namespace qelt

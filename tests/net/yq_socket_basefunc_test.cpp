#include "net/yq_socket_basefunc.h"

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

// Reads of 4 bytes into 12 (or 10) bytes: what each read took, and where the joined bytes
// end up. Each read's slot holds its own letter, so a gap left open or closed from the
// wrong slot shows in the text.
TEST(SocketData, BatchedReadsJoinBehindShortOnes) {
  struct Case {
    std::vector<int32_t> got;
    int32_t len;
    std::string text;
    bool short_read, closed;
  } cases[] = {
      {{4, 4, 4}, 12, "AAAABBBBCCCC", false, false},
      {{4, 4, 2}, 10, "AAAABBBBCC", false, false},  // the last read asked for 2 only
      {{4, 4, 2}, 12, "AAAABBBBCC", true, false},
      {{4, 2, 4}, 12, "AAAABBCCCC", true, false},   // data came after a short read
      {{1, 1, 3}, 12, "ABCCC", true, false},
      {{4, 4, 0}, 12, "AAAABBBB", false, true},     // the close after full reads
      {{4, 2, 0}, 12, "AAAABB", true, false},       // after a short one: found again later
      {{0}, 12, "", false, true},
      {{}, 12, "", false, false},
  };
  for (const Case& c : cases) {
    std::string buf = "AAAABBBBCCCC";
    const TRecv_Pieces r = recv_pieces_join(reinterpret_cast<uint8_t*>(buf.data()), c.len, 4, c.got.data(),
                                            static_cast<int32_t>(c.got.size()));
    SCOPED_TRACE(c.text);
    EXPECT_EQ(r.reads, static_cast<int32_t>(c.got.size()));
    ASSERT_EQ(r.bytes, static_cast<int32_t>(c.text.size()));
    EXPECT_EQ(buf.substr(0, c.text.size()), c.text);
    EXPECT_EQ(r.short_read, c.short_read);
    EXPECT_EQ(r.closed, c.closed);
  }
}

}  // namespace
}  // namespace qelt

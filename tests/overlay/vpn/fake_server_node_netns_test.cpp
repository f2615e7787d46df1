// The fake node in a namespace of the test's own: the default port on every address, and an
// answer leaving from another of the node's addresses than the one dialled.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "foundation/system/posix_io.h"
#include "overlay/overlay_test_constants.h"
#include "overlay/vpn/tlqn_common.h"
#include "support/fake_server_node.h"
#include "support/netns.h"
#include "support/temp_tree.h"

namespace qelt::fake_server_node_netns_test {
namespace {

using overlay_test_support::ScopedTestOverlay;

uint32_t addr_of(const char* text) {
  in_addr a{};
  ::inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

// Sends a bare type-5 registration to ip:30053 and returns the answer's type and sender.
int ask_node(uint32_t ip, sockaddr_in& from) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  TYQ_TLQN_Packet p;
  packet_init(p, 2);
  p.msg_type = MSG_TYPE_REGISTER_SUPER;
  p.cookie = 4242;
  p.mac = {0x02, 0, 0, 0, 0, 9};
  packet_set_group_id(p, 7);
  const ByteSpan wire = packet_pack(p);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(30053);
  to.sin_addr.s_addr = ip;
  ::sendto(fd.get(), wire.data(), wire.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  pollfd pf{fd.get(), POLLIN, 0};
  if (poll_retry(&pf, 1, 30'000) <= 0) return -1;
  std::vector<uint8_t> b(4096);
  socklen_t len = sizeof from;
  const ssize_t n =
      ::recvfrom(fd.get(), b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
  TYQ_TLQN_Packet a;
  packet_init(a, 2);
  if (n <= 0 || packet_unpack(a, ByteSpan(b.data(), static_cast<size_t>(n))) == 0) return -1;
  return a.cookie == 4242 ? a.msg_type : -2;
}

TEST(FakeServerNodeNetns, DefaultPortAndAnswersFromAnotherAddress) {
  const std::string why = testing::in_new_netns([] {
    for (const char* a : {"198.18.0.1/32", "198.18.0.2/32"}) {
      ASSERT_EQ(testing::run_command({"ip", "addr", "add", a, "dev", "lo"}).exit_code, 0);
    }
    ScopedTestOverlay overlay;
    testing::FakeNodeConfig cfg;
    cfg.bind_host = "0.0.0.0";
    testing::FakeServerNode node(cfg);
    ASSERT_TRUE(node.ok());
    ASSERT_EQ(node.port(), 30053);

    // Each answer leaves from the address its datagram arrived on.
    for (const char* dialled : {"198.18.0.1", "198.18.0.2"}) {
      SCOPED_TRACE(dialled);
      sockaddr_in from{};
      EXPECT_EQ(ask_node(addr_of(dialled), from), MSG_TYPE_REGISTER_SUPER_ACK);
      EXPECT_EQ(from.sin_addr.s_addr, addr_of(dialled));
      EXPECT_EQ(ntohs(from.sin_port), 30053);
    }
    // Dialled on the second, answering from the first.
    node.set_answer_from(addr_of("198.18.0.1"));
    sockaddr_in from{};
    EXPECT_EQ(ask_node(addr_of("198.18.0.2"), from), MSG_TYPE_REGISTER_SUPER_ACK);
    EXPECT_EQ(from.sin_addr.s_addr, addr_of("198.18.0.1"));
    const auto regs = node.registrations();
    ASSERT_EQ(regs.size(), 3u);
    EXPECT_EQ(regs[2].local_ip, addr_of("198.18.0.2"));
  });
  if (!why.empty()) GTEST_SKIP() << why;
}

}  // namespace
}  // namespace qelt::fake_server_node_netns_test

// Two connection clients and the fake node on 127.0.0.1: frames carried through the node
// both ways byte for byte, spoofed datagrams from a third socket, and the answer to a hello
// leaving from the address the hello reached.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/system/posix_io.h"
#include "overlay/cli_v7_harness.h"
#include "overlay/overlay_test_constants.h"
#include "overlay/vpn/qj_data_encoder.h"
#include "support/fake_server_node.h"
#include "support/test_clock.h"

namespace qelt {
namespace qj_common_cli_v7_data_net_test {
namespace {

using cli_v7_harness::CliLoop;
using cli_v7_harness::ipv4;
using cli_v7_harness::Member;
using cli_v7_harness::RecordingCli;
using overlay_test_support::ScopedTestOverlay;

constexpr TByte6 kMacA = {0x02, 0x5A, 0x00, 0x00, 0x00, 0x0A};
constexpr TByte6 kMacB = {0x02, 0x5A, 0x00, 0x00, 0x00, 0x0B};

std::vector<uint8_t> frame(const TByte6& dst, const TByte6& src, const char* from, const char* to, size_t len,
                           uint8_t seed) {
  return cli_v7_harness::member_frame(dst, src, from, to, len, seed);
}

// A plain socket bound to a loopback address of the test's choosing.
class Socket {
 public:
  explicit Socket(const char* ip) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ipv4(ip);
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  uint16_t port() const { return port_; }
  void send(TYQ_TLQN_Packet& p, const char* ip, uint16_t port) {
    const ByteSpan w = packet_pack(p);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = ipv4(ip);
    ::sendto(fd_.get(), w.data(), w.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // The next datagram within 30 s with its sender; empty when none came.
  std::vector<uint8_t> receive(sockaddr_in& from) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (poll_retry(&p, 1, 30'000) <= 0) return {};
    std::vector<uint8_t> b(4096);
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd_.get(), b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    b.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return b;
  }

 private:
  UniqueFd fd_;
  uint16_t port_ = 0;
};

class CliV7DataNet : public ::testing::Test {
 protected:
  ScopedTestOverlay overlay;
  // Stands still: no timer of either client runs.
  testing::ManualClock clock;
  std::unique_ptr<testing::FakeServerNode> node;
  std::unique_ptr<Member> a, b;

  void SetUp() override {
    testing::FakeNodeConfig cfg;
    cfg.port = 0;
    node = std::make_unique<testing::FakeServerNode>(cfg);
    ASSERT_TRUE(node->ok());
    // The groups stay the ones each client was given.
    node->set_unanswered("get_dev_x_vpn");
    a = std::make_unique<Member>(kMacA, "10.77.0.2", "127.0.0.1:" + std::to_string(node->port()), 0, false);
    ASSERT_TRUE(testing::wait_for([&] { return a->cli.registered(); }, std::chrono::seconds(30)));
    b = std::make_unique<Member>(kMacB, "10.77.0.3", "127.0.0.1:" + std::to_string(node->port()), 0, false);
    ASSERT_TRUE(testing::wait_for([&] { return b->cli.registered(); }, std::chrono::seconds(30)));
    // B's own ARP announcement reaches A through the node.
    ASSERT_TRUE(testing::wait_for([&] { return a->frame_count() >= 2; }, std::chrono::seconds(30)));
    settle();
  }

  // Until the node has taken all the clients sent and they all it sent them. Direct paths
  // are off in these tests (the LAN information would name the machine's own addresses),
  // so nothing else moves.
  void settle() {
    ASSERT_TRUE(testing::wait_for([&] {
      return node->datagrams_in() == a->cli.sent().size() + b->cli.sent().size() &&
             static_cast<uint64_t>(a->cli.datagrams_handled() + b->cli.datagrams_handled()) == node->datagrams_out();
    }, std::chrono::seconds(30)));
  }
  void TearDown() override {
    b.reset();
    a.reset();
    node.reset();
  }
};

TEST_F(CliV7DataNet, FramesGoThroughTheNodeIntactBothWays) {
  const std::vector<uint8_t> ab = frame(kMacB, kMacA, "10.77.0.2", "10.77.0.3", 1400, 1);
  const std::vector<uint8_t> ba = frame(kMacA, kMacB, "10.77.0.3", "10.77.0.2", 1400, 2);
  std::vector<uint8_t> copy = ab;
  a->cli.send_NC_packet2net(copy.data(), static_cast<int32_t>(copy.size()));
  copy = ba;
  b->cli.send_NC_packet2net(copy.data(), static_cast<int32_t>(copy.size()));
  ASSERT_TRUE(testing::wait_for([&] { return b->has_frame(ab) && a->has_frame(ba); }, std::chrono::seconds(30)));
  // A client hands a frame on before it records the sender as a peer, and the node records
  // a relay after sending it: the checks below wait until both sides are done.
  settle();
  // Relayed, with the first sender's address as the node saw it.
  const TYQ_TLQN_Packet at_b = b->packet_of(ab);
  EXPECT_TRUE(at_b.relay);
  EXPECT_EQ(at_b.flags & 0x60, 0x60);
  EXPECT_EQ(at_b.src_mac, kMacA);
  EXPECT_EQ(at_b.addr.Addr_v4, ipv4("127.0.0.1"));
  EXPECT_EQ(at_b.addr.Port, a->cli.net_bind_port());
  EXPECT_EQ(at_b.wire_len, 32 + 1400);
  // Each was relayed once, to the other member only.
  size_t n = 0;
  for (const auto& r : node->relayed()) {
    if (r.type != MSG_TYPE_PACKET || r.wire_len != 32 + 1400) continue;
    ++n;
    EXPECT_EQ(r.dst_mac, r.src_mac == kMacA ? kMacB : kMacA);
  }
  EXPECT_EQ(n, 2u);
  // Each met the other as a peer.
  EXPECT_TRUE(b->cli.Arp_Tabs.Find_By_Mac(kMacA, false));
  EXPECT_TRUE(a->cli.Arp_Tabs.Find_By_Mac(kMacB, false));
}

TEST_F(CliV7DataNet, SpoofedDatagramsFromAThirdSocketChangeNothingAndSendNothing) {
  Socket forger("127.0.0.1");
  // With direct paths on, so that every handler looks at what it gets.
  b->cli.edit([](TQJ_Cli_Params& p, TQJ_Device_State&, TQJ_Route_Lan&) { p.Allow_p2p = true; });
  constexpr TByte6 kMacC = {0x02, 0x5A, 0x00, 0x00, 0x00, 0x0C};
  const uint16_t port_b = static_cast<uint16_t>(b->cli.net_bind_port());
  const size_t frames = b->frame_count();
  const size_t sent = b->cli.sent().size();
  std::vector<uint8_t> fifty = {0x0A, 50, 0x9C, 0x5E};
  for (int i = 0; i < 50; ++i) fifty.insert(fifty.end(), {198, 18, 1, static_cast<uint8_t>(i + 1)});
  struct Case {
    const char* what;
    int32_t type;
    uint8_t flags;
  };
  const Case cases[] = {
      {"direct data packet", MSG_TYPE_PACKET, 0},
      {"relayed data packet", MSG_TYPE_PACKET, TLQN_FLAG_RELAYED},
      {"acknowledgement", MSG_TYPE_REGISTER_ACK, 0},
      {"LAN information naming fifty addresses", MSG_TYPE_PACKET_EX, TLQN_FLAG_RELAYED},
  };
  int64_t handled = b->cli.datagrams_handled();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TYQ_TLQN_Packet p;
    packet_init(p, 2);
    p.msg_type = c.type;
    p.flags = c.flags;
    p.src_mac = kMacC;
    p.dst_mac = kMacB;
    p.cookie = overlay_test_support::test_constants().hello_check;
    packet_set_group_id(p, 7);
    TYQ_Peer_Addr block;
    block.Enabled = true;
    block.Addr_v4 = ipv4("198.18.0.5");
    block.Port = 40005;
    packet_set_peer_addr(p, block);
    std::vector<uint8_t> data = c.type == MSG_TYPE_PACKET_EX ? fifty : frame(kMacB, kMacA, "10.77.0.2", "10.77.0.3", 200, 3);
    const uint32_t key = c.type == MSG_TYPE_PACKET_EX ? overlay_test_support::test_constants().fixed_key : group_key_of("main");
    if (c.type != MSG_TYPE_REGISTER_ACK) {
      uint8_t* out = data.data();
      int32_t n = 0;
      uint8_t ki = 0;
      TQJ_Encoder_Core::Encode_Data(data.data(), static_cast<int32_t>(data.size()), key, out, 0, n, ki, false);
      p.key_index = ki;
      packet_append_payload(p, out, n);
    }
    const int64_t refused = b->cli.untrusted_dropped();
    forger.send(p, "127.0.0.1", port_b);
    ASSERT_TRUE(testing::wait_for([&] { return b->cli.datagrams_handled() > handled; }, std::chrono::seconds(30)));
    handled = b->cli.datagrams_handled();
    EXPECT_EQ(b->cli.untrusted_dropped(), refused + 1);
  }
  EXPECT_EQ(b->frame_count(), frames);
  EXPECT_EQ(b->cli.sent().size(), sent);
  EXPECT_EQ(b->cli.Arp_Tabs.Find_By_Mac(kMacC, false), nullptr);
}

TEST_F(CliV7DataNet, AnswerToAHelloLeavesFromTheAddressItReached) {
  // A peer on 127.0.0.2 (where the node reported it) says hello to 127.0.0.3; left to
  // itself the system would answer it from 127.0.0.1. Not having said hello there yet,
  // the client answers with a hello of its own.
  a->cli.edit([](TQJ_Cli_Params& p, TQJ_Device_State&, TQJ_Route_Lan&) { p.Allow_p2p = true; });
  Socket asker("127.0.0.2");
  a->cli.Arp_Tabs.Find_By_Mac(kMacB, true)->Set_Socket_info(ipv4("127.0.0.2"), asker.port(), false);
  TYQ_TLQN_Packet p;
  packet_init(p, 2);
  p.msg_type = MSG_TYPE_REGISTER;
  p.cookie = overlay_test_support::test_constants().hello_check;
  p.src_mac = kMacB;
  p.dst_mac = kMacA;
  packet_set_group_id(p, 7);
  asker.send(p, "127.0.0.3", static_cast<uint16_t>(a->cli.net_bind_port()));
  sockaddr_in from{};
  const std::vector<uint8_t> got = asker.receive(from);
  TYQ_TLQN_Packet ack;
  packet_init(ack, 2);
  ASSERT_GT(packet_unpack(ack, ByteSpan(got.data(), got.size())), 0);
  EXPECT_EQ(ack.msg_type, MSG_TYPE_REGISTER);
  EXPECT_EQ(ack.dst_mac, kMacB);
  EXPECT_EQ(from.sin_addr.s_addr, ipv4("127.0.0.3"));
  EXPECT_EQ(ntohs(from.sin_port), a->cli.net_bind_port());
}

}  // namespace
}  // namespace qj_common_cli_v7_data_net_test
}  // namespace qelt

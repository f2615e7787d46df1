// The fake server node the connection client is proved against: what it records of a
// registration and a text command, the exact bytes it answers with, and its knobs.
#include "support/fake_server_node.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "foundation/system/posix_io.h"
#include "overlay/overlay_hex.h"
#include "overlay/overlay_test_constants.h"
#include "overlay/vpn/qj_data_encoder.h"
#include "overlay/vpn/tlqn_common.h"
#include "support/test_clock.h"
#include "support/wait.h"

namespace qelt::fake_server_node_test {
namespace {

using overlay_test_support::hex;
using overlay_test_support::ScopedTestOverlay;
using testing::FakeNodeConfig;
using testing::FakeServerNode;

constexpr std::array<uint8_t, 6> kClientMac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

uint32_t loopback(int last) { return htonl(0x7F000000u | static_cast<uint32_t>(last)); }

// The client's side: a plain UDP socket on 127.0.0.1.
class NodeClientSocket {
 public:
  NodeClientSocket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = loopback(1);
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  uint16_t port() const { return port_; }
  void send(const std::vector<uint8_t>& d, uint16_t node_port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(node_port);
    to.sin_addr.s_addr = loopback(1);
    ::sendto(fd_.get(), d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // The next datagram within the limit (empty when none), with its sender.
  std::vector<uint8_t> receive(sockaddr_in* from = nullptr, int limit_ms = 30'000) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (poll_retry(&p, 1, limit_ms) <= 0) return {};
    std::vector<uint8_t> b(4096);
    sockaddr_in f{};
    socklen_t len = sizeof f;
    const ssize_t n = ::recvfrom(fd_.get(), b.data(), b.size(), 0,
                                 reinterpret_cast<sockaddr*>(&f), &len);
    if (n < 0) return {};
    b.resize(static_cast<size_t>(n));
    if (from) *from = f;
    return b;
  }

 private:
  UniqueFd fd_;
  uint16_t port_ = 0;
};

std::vector<uint8_t> fixed_key_payload(std::string text, uint8_t& key_index) {
  uint8_t* out = reinterpret_cast<uint8_t*>(text.data());
  int32_t out_len = 0;
  TQJ_Encoder_Core::Encode_Data(reinterpret_cast<uint8_t*>(text.data()),
                                static_cast<int32_t>(text.size()), overlay_constants().fixed_key,
                                out, static_cast<int32_t>(text.size()), out_len, key_index,
                                false);
  return std::vector<uint8_t>(out, out + out_len);
}

// Header (hop count 2, type 5, table index 5, group 7, masked with 0x2A under the test
// values), cookie 0x12345678, the client's MAC, value16 0, no extra bytes; then the text.
std::vector<uint8_t> registration_datagram(const std::string& json, uint32_t cookie = 0x12345678u) {
  std::vector<uint8_t> d = hex("38 0A 1C 6E 80 49 5D A2 B4 80 91 E6");
  for (int i = 0; i < 4; i++) d.push_back(static_cast<uint8_t>(cookie >> (8 * i)));
  d.insert(d.end(), kClientMac.begin(), kClientMac.end());
  d.insert(d.end(), {0x00, 0x00, 0x00, 0x00});
  uint8_t key_index = 0;
  const std::vector<uint8_t> pl = fixed_key_payload(json, key_index);
  EXPECT_EQ(key_index, 0x05);
  d.insert(d.end(), pl.begin(), pl.end());
  return d;
}

// Header (hop count 2, type 10, table index 5, group 7), cookie 0, MAC, then the text.
std::vector<uint8_t> command_datagram(const std::string& text) {
  std::vector<uint8_t> d = hex("38 0A 13 6E 80 49 5D A2 B4 80 91 E6  00 00 00 00");
  d.insert(d.end(), kClientMac.begin(), kClientMac.end());
  uint8_t key_index = 0;
  const std::vector<uint8_t> pl = fixed_key_payload(text, key_index);
  d.insert(d.end(), pl.begin(), pl.end());
  return d;
}

FakeNodeConfig any_port() {
  FakeNodeConfig c;
  c.port = 0;
  c.vpn_list = "[{\"id\":7}]";
  return c;
}

TEST(FakeServerNodeTest, RegistrationIsRecordedAndAcceptedWithExactBytes) {
  ScopedTestOverlay overlay;
  FakeServerNode node(any_port());
  ASSERT_TRUE(node.ok());
  NodeClientSocket cli;
  cli.send(registration_datagram("{\"dev_sn\":\"S1\"}"), node.port());
  sockaddr_in from{};
  const std::vector<uint8_t> got = cli.receive(&from);

  // Type 6 with the address block flag: the request's cookie and MAC, lifetime 300, the
  // observed address 127.0.0.1:<client port>, count byte 0, no payload.
  std::vector<uint8_t> want = hex(
      "38 0A 1F 2E 80 4C 5D A2 B4 80 91 E6  78 56 34 12  02 11 22 33 44 55  01 2C  00 00");
  want.push_back(static_cast<uint8_t>(cli.port() >> 8));
  want.push_back(static_cast<uint8_t>(cli.port()));
  want.insert(want.end(), {0x7F, 0x00, 0x00, 0x01, 0x00});
  EXPECT_EQ(got, want);
  EXPECT_EQ(from.sin_addr.s_addr, loopback(1));
  EXPECT_EQ(ntohs(from.sin_port), node.port());

  const auto regs = node.registrations();
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].mac, kClientMac);
  EXPECT_EQ(regs[0].cookie, 0x12345678u);
  EXPECT_EQ(regs[0].group_id, 7u);
  EXPECT_EQ(regs[0].ip, loopback(1));
  EXPECT_EQ(regs[0].port, cli.port());
  EXPECT_EQ(regs[0].local_ip, loopback(1));
  EXPECT_EQ(regs[0].payload, "{\"dev_sn\":\"S1\"}");
}

TEST(FakeServerNodeTest, RefusalKnobAnswersTypeSevenWithCookieAndMac) {
  ScopedTestOverlay overlay;
  FakeServerNode node(any_port());
  node.set_refuse(true);
  NodeClientSocket cli;
  cli.send(registration_datagram("{}", 0x0A0B0C0Du), node.port());
  EXPECT_EQ(cli.receive(), hex("38 0A 1E 6E 80 4C 5D A2 B4 80 91 E6  0D 0C 0B 0A"
                                    "  02 11 22 33 44 55"));
}

TEST(FakeServerNodeTest, TextCommandsAreAnsweredByName) {
  ScopedTestOverlay overlay;
  testing::ManualClock clock;
  struct Case {
    const char* sent;
    const char* want_name;
    std::string want_data;
  };
  const Case cases[] = {
      {"auth {\"dev_sn\":\"S1\"}", "auth_ret", "{\"ret\":1,\"token_id\":\"tok-7\",\"dev_id\":1001}"},
      {"get_dev_x_vpn {\"dev_id\":1001}", "vpn_x_dev_cfg2",
       "{\"ret\":1,\"state\":1,\"is_more\":0,\"vpn_list\":[{\"id\":7}]}"},
      {"#popo {\"t\":5,\"delay\":0}", "#popo", "{\"t\":" + std::to_string(now_msec()) + "}"},
      // A device with a list of its own gets that one; any other the configured list.
      {"get_dev_x_vpn {\"dev_id\":1001,\"dev_sn\":\"S2\"}", "vpn_x_dev_cfg2",
       "{\"ret\":1,\"state\":1,\"is_more\":0,\"vpn_list\":[{\"id\":8}]}"},
      {"get_dev_x_vpn {\"dev_id\":1001,\"dev_sn\":\"S3\"}", "vpn_x_dev_cfg2",
       "{\"ret\":1,\"state\":1,\"is_more\":0,\"vpn_list\":[{\"id\":7}]}"},
  };
  FakeServerNode node(any_port());
  node.set_vpn_list_for("S2", "[{\"id\":8}]");
  NodeClientSocket cli;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    cli.send(command_datagram(c.sent), node.port());
    std::vector<uint8_t> got = cli.receive();
    ASSERT_GE(got.size(), 22u);
    // Type 10, hop count 2, table index 5, group 7, cookie 0, the client's MAC.
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 22),
              hex("38 0A 13 6E 80 49 5D A2 B4 80 91 E6  00 00 00 00  02 11 22 33 44 55"));
    TYQ_TLQN_Packet p;
    packet_init(p, 2);
    ASSERT_GT(packet_unpack(p, ByteSpan(got.data(), got.size())), 0);
    EXPECT_EQ(testing::fixed_key_text(p), std::string(c.want_name) + " " + c.want_data);
  }
  const auto cmds = node.commands();
  ASSERT_EQ(cmds.size(), 5u);
  EXPECT_EQ(cmds[0].name, "auth");
  EXPECT_EQ(cmds[0].data, "{\"dev_sn\":\"S1\"}");
  EXPECT_EQ(cmds[2].name, "#popo");
}

TEST(FakeServerNodeTest, KnobsSilenceMoreGroupsPushAndRestart) {
  ScopedTestOverlay overlay;
  FakeServerNode node(any_port());
  NodeClientSocket cli;
  auto next_text = [&] {
    std::vector<uint8_t> got = cli.receive();
    TYQ_TLQN_Packet p;
    packet_init(p, 2);
    if (packet_unpack(p, ByteSpan(got.data(), got.size())) == 0) return std::string("<none>");
    return testing::fixed_key_text(p);
  };

  // Silent: the first request is recorded but unanswered; the first answer that arrives
  // belongs to the second.
  node.set_silent(true);
  cli.send(command_datagram("auth {}"), node.port());
  node.set_is_more(true);
  ASSERT_TRUE(testing::wait_for([&] { return node.command_count("auth") == 1; }));
  node.set_silent(false);
  cli.send(command_datagram("get_dev_x_vpn {}"), node.port());
  EXPECT_EQ(next_text(), "vpn_x_dev_cfg2 {\"ret\":1,\"state\":1,\"is_more\":1,\"vpn_list\":[{\"id\":7}]}");

  ASSERT_TRUE(node.push_text("notify_cust", "{\"uuid\":3}"));
  EXPECT_EQ(next_text(), "notify_cust {\"uuid\":3}");

  // A restart keeps the port and forgets the client: nothing to push to until it speaks.
  const uint16_t port = node.port();
  node.restart();
  EXPECT_EQ(node.port(), port);
  EXPECT_FALSE(node.push_text("set_ip_addr", "{}"));
  cli.send(command_datagram("auth {}"), node.port());
  EXPECT_EQ(next_text().rfind("auth_ret ", 0), 0u);
  EXPECT_TRUE(node.push_text("#on_login_ok", "{\"token_id\":\"t2\"}"));
  EXPECT_EQ(next_text(), "#on_login_ok {\"token_id\":\"t2\"}");

  // Bytes that are no VPN datagram are counted and answered with nothing.
  cli.send({0x01, 0x02, 0x03}, node.port());
  EXPECT_TRUE(testing::wait_for([&] { return node.dropped() == 1; }));
}

// A long transfer between two members: every data packet reaches the other member once,
// in order, with its bytes and the sender's address block; all are counted, and the
// record keeps only the first ones, so a benchmark's transfer does not grow it. Then a
// broadcast, which the node packs again for each member of the group from the one record
// it read: each gets it whole, a member of another group nothing.
TEST(FakeServerNodeTest, LongTransfersAreRelayedInOrderAndCountedWithABoundedRecord) {
  ScopedTestOverlay overlay;
  FakeServerNode node(any_port());
  ASSERT_TRUE(node.ok());
  constexpr std::array<uint8_t, 6> kMacA = {0x02, 0x11, 0x00, 0x00, 0x00, 0x0A};
  constexpr std::array<uint8_t, 6> kMacB = {0x02, 0x11, 0x00, 0x00, 0x00, 0x0B};
  constexpr std::array<uint8_t, 6> kMacC = {0x02, 0x11, 0x00, 0x00, 0x00, 0x0C};
  // The other group's member: its MAC sorts first, so the node, going through its members
  // in that order, would have counted a copy to it before any copy the test waits for.
  constexpr std::array<uint8_t, 6> kMacD = {0x02, 0x11, 0x00, 0x00, 0x00, 0x09};
  auto packed = [](TYQ_TLQN_Packet& p) {
    const ByteSpan w = packet_pack(p);
    return std::vector<uint8_t>(w.begin(), w.end());
  };
  NodeClientSocket a, b, c, d;
  struct Member {
    NodeClientSocket* sock;
    std::array<uint8_t, 6> mac;
    uint32_t group;
  };
  for (const Member& m : {Member{&a, kMacA, 7}, Member{&b, kMacB, 7}, Member{&c, kMacC, 7}, Member{&d, kMacD, 8}}) {
    TYQ_TLQN_Packet r;
    packet_init(r, 2);
    r.msg_type = MSG_TYPE_REGISTER_SUPER;
    r.mac = m.mac;
    packet_set_group_id(r, m.group);
    ASSERT_TRUE(testing::put_fixed_key_text(r, "{}"));
    m.sock->send(packed(r), node.port());
    ASSERT_FALSE(m.sock->receive().empty());  // the acceptance
  }
  const size_t total = FakeServerNode::kRelayedKept + 904;
  constexpr size_t kRun = 50;  // in flight at once: well within the sockets' buffers
  for (size_t sent = 0; sent < total; sent += kRun) {
    for (size_t i = sent; i < sent + kRun; ++i) {
      TYQ_TLQN_Packet d;
      packet_init(d, 2);
      d.msg_type = MSG_TYPE_PACKET;
      d.src_mac = kMacA;
      d.dst_mac = kMacB;
      packet_set_group_id(d, 7);
      std::vector<uint8_t> body(100 + i % 1200);
      for (size_t k = 0; k < body.size(); ++k) body[k] = static_cast<uint8_t>(i * 31 + k);
      ASSERT_TRUE(packet_append_payload(d, body.data(), static_cast<int32_t>(body.size())));
      a.send(packed(d), node.port());
    }
    for (size_t i = sent; i < sent + kRun; ++i) {
      SCOPED_TRACE(i);
      const std::vector<uint8_t> got = b.receive();
      TYQ_TLQN_Packet p;
      packet_init(p, 2);
      ASSERT_GT(packet_unpack(p, ByteSpan(got.data(), got.size())), 0);
      EXPECT_EQ(p.msg_type, MSG_TYPE_PACKET);
      EXPECT_EQ(p.src_mac, kMacA);
      EXPECT_EQ(p.dst_mac, kMacB);
      EXPECT_EQ(p.flags & (TLQN_FLAG_RELAYED | TLQN_FLAG_ADDR), TLQN_FLAG_RELAYED | TLQN_FLAG_ADDR);
      EXPECT_EQ(p.addr.Addr_v4, loopback(1));
      EXPECT_EQ(p.addr.Port, a.port());
      const MutableByteSpan body = packet_payload(p);
      ASSERT_EQ(body.size(), 100 + i % 1200);
      for (size_t k = 0; k < body.size(); ++k) ASSERT_EQ(body[k], static_cast<uint8_t>(i * 31 + k)) << k;
    }
  }
  EXPECT_EQ(node.relayed_count(MSG_TYPE_PACKET), total);
  EXPECT_EQ(node.relayed_count(MSG_TYPE_PACKET_EX), 0u);
  const std::vector<testing::FakeNodeRelay> kept = node.relayed();
  ASSERT_EQ(kept.size(), FakeServerNode::kRelayedKept);
  EXPECT_EQ(kept.front().src_mac, kMacA);
  EXPECT_EQ(kept.front().to_port, b.port());
  EXPECT_EQ(kept.back().wire_len, kept.front().wire_len + static_cast<int32_t>((FakeServerNode::kRelayedKept - 1) % 1200));

  TYQ_TLQN_Packet bc;
  packet_init(bc, 2);
  bc.msg_type = MSG_TYPE_PACKET;
  bc.src_mac = kMacA;
  bc.dst_mac = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  packet_set_group_id(bc, 7);
  const std::vector<uint8_t> hello(300, 0x5A);
  ASSERT_TRUE(packet_append_payload(bc, hello.data(), static_cast<int32_t>(hello.size())));
  a.send(packed(bc), node.port());
  for (NodeClientSocket* to : {&b, &c}) {
    const std::vector<uint8_t> got = to->receive();
    TYQ_TLQN_Packet p;
    packet_init(p, 2);
    ASSERT_GT(packet_unpack(p, ByteSpan(got.data(), got.size())), 0);
    EXPECT_EQ(p.src_mac, kMacA);
    EXPECT_EQ(p.dst_mac, bc.dst_mac);
    EXPECT_EQ(p.flags & (TLQN_FLAG_RELAYED | TLQN_FLAG_ADDR), TLQN_FLAG_RELAYED | TLQN_FLAG_ADDR);
    EXPECT_EQ(p.addr.Port, a.port());
    const MutableByteSpan body = packet_payload(p);
    EXPECT_TRUE(std::equal(body.begin(), body.end(), hello.begin(), hello.end()));
  }
  // Two copies, none to the sender or to the other group's member.
  EXPECT_EQ(node.relayed_count(MSG_TYPE_PACKET), total + 2);
}

}  // namespace
}  // namespace qelt::fake_server_node_test

// The connection client's data path over a socket of the test's own, on the test clock:
// which frames go out and to where, the hello pacing, the acknowledgement chain, the
// direct path and its end, LAN information, the periodic check, and the datagrams it must
// not believe.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "overlay/cli_v7_harness.h"
#include "overlay/overlay_test_constants.h"
#include "overlay/vpn/qj_data_encoder.h"
#include "support/fake_udp_socket.h"
#include "support/test_clock.h"

namespace qelt {
namespace qj_common_cli_v7_data_test {
namespace {

using cli_v7_harness::ipv4;
using cli_v7_harness::kCliMac;
using cli_v7_harness::RecordingCli;
using cli_v7_harness::Sent;
using overlay_test_support::ScopedTestOverlay;

constexpr TByte6 kPeerMac = {0x02, 0x5A, 0x00, 0x00, 0x00, 0x09};
constexpr TByte6 kBroadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// Group 7 is a /24 holding 10.77.0.2; group 8 a /16 around it with its own address.
constexpr const char* kGroups =
    R"({"vpn_list":[{"vpn_id":7,"vpn_name":"main","nc_ip":"10.77.0.2","nc_mask":"255.255.255.0"},)"
    R"({"vpn_id":8,"vpn_name":"side","nc_ip":"10.77.0.9","nc_mask":"255.255.0.0"}]})";

class DataCli : public RecordingCli {
 public:
  ~DataCli() override { SetActive(false); }
  // Called with each datagram before it leaves (not again for what it sends itself).
  std::function<void(ByteSpan)> before_send;
  int32_t send_datagram(uint32_t ip, int32_t port, const void* buffer, int32_t length) override {
    if (before_send) {
      const std::function<void(ByteSpan)> f = std::exchange(before_send, nullptr);
      f(ByteSpan(static_cast<const uint8_t*>(buffer), static_cast<size_t>(length)));
      before_send = f;
    }
    return RecordingCli::send_datagram(ip, port, buffer, length);
  }
  std::shared_ptr<IUDP_Socket> create_net_socket() override { return std::make_shared<testing::FakeUdpSocket>(); }
  void set_lan(std::vector<uint32_t> list, uint16_t port) {
    std::lock_guard g(lock_);
    Local_IPS.list = std::move(list);
    Local_IPS.Port = port;
  }
};

TYQ_Peer_Addr v4(const char* ip, uint16_t port) {
  TYQ_Peer_Addr a;
  a.Enabled = true;
  a.Addr_v4 = ipv4(ip);
  a.Port = port;
  return a;
}

std::vector<uint8_t> ipv4_frame(const TByte6& dst, const char* src_ip, const char* dst_ip, size_t len) {
  std::vector<uint8_t> f(len);
  for (size_t i = 0; i < len; ++i) f[i] = static_cast<uint8_t>(i * 7 + 1);
  if (len < 14) return f;  // only bytes, for a datagram of a given length
  std::memcpy(f.data(), dst.data(), 6);
  std::memcpy(f.data() + 6, kCliMac.data(), 6);
  f[12] = 0x08;
  f[13] = 0x00;
  if (len >= 34) {
    const uint32_t s = ipv4(src_ip), d = ipv4(dst_ip);
    std::memcpy(f.data() + 26, &s, 4);
    std::memcpy(f.data() + 30, &d, 4);
  }
  return f;
}

std::vector<uint8_t> arp_frame(uint16_t op, const char* sender, const char* target, const TByte6& target_mac = {}) {
  std::array<uint8_t, 42> f;
  make_arp_frame(op, kCliMac, kBroadcast, ipv4(sender), kCliMac, ipv4(target), target_mac, f);
  return std::vector<uint8_t>(f.begin(), f.end());
}

std::vector<uint8_t> decipher(const Sent& s, uint32_t key) {
  std::vector<uint8_t> d = s.payload;
  std::vector<uint8_t> room(8192);
  uint8_t* out = room.data();
  int32_t n = 0;
  if (d.empty() || !TQJ_Encoder_Core::Decode_Data(s.key_index, d.data(), static_cast<int32_t>(d.size()), key, out,
                                                  static_cast<int32_t>(room.size()), n)) {
    return {};
  }
  return std::vector<uint8_t>(out, out + n);
}

class CliV7Data : public ::testing::Test {
 protected:
  ScopedTestOverlay overlay;
  testing::ManualClock clock;
  DataCli cli;
  const uint32_t node_ip = ipv4("127.0.0.1");
  const uint32_t key7 = group_key_of("main");
  const uint32_t key8 = group_key_of("side");
  std::vector<std::vector<uint8_t>> delivered;  // frames handed to On_Data_come

  void SetUp() override {
    cli_v7_harness::configure(cli, "127.0.0.1");
    cli.NC_binder.set_param(kGroups);
    cli.set_On_Data_come([this](const TYQ_TLQN_Packet& p, uint32_t, uint32_t) {
      if (p.msg_type != MSG_TYPE_PACKET) return;
      TYQ_TLQN_Packet q = p;
      MutableByteSpan pl = packet_payload(q);
      uint8_t* out = pl.data();
      int32_t n = 0;
      if (TQJ_Encoder_Core::Decode_Data(q.key_index, pl.data(), static_cast<int32_t>(pl.size()), key7, out, 1, n))
        delivered.emplace_back(out, out + n);
    });
    cli.SetActive(true);
    ASSERT_TRUE(cli.Active());
  }

  void register_now() {
    TYQ_TLQN_Packet a;
    packet_init(a, 2);
    a.msg_type = MSG_TYPE_REGISTER_SUPER_ACK;
    a.cookie = cli.sn_snapshot().Last_Cookie;
    a.mac = kCliMac;
    packet_set_peer_addr(a, v4("198.18.0.10", 40010));
    deliver(a, node_ip, 30053);
    ASSERT_TRUE(cli.registered());
    cli.clear_sent();
  }

  // Packed, received and dispatched as the receive pass does (without its timers).
  void deliver(TYQ_TLQN_Packet& p, uint32_t ip, uint32_t port) {
    const ByteSpan w = packet_pack(p);
    TYQ_TLQN_Packet q;
    packet_init(q, 2);
    ASSERT_GT(packet_unpack(q, w), 0);
    q.sender_ip = ip;
    q.sender_port = port;
    cli.handle_packet(q);
  }

  // A packet from the peer: relayed (flag 0x20, the node's address block) or direct.
  static TYQ_TLQN_Packet from_peer(int32_t type, bool relayed, const TYQ_Peer_Addr* block = nullptr) {
    TYQ_TLQN_Packet p;
    packet_init(p, 2);
    p.msg_type = type;
    p.src_mac = kPeerMac;
    p.dst_mac = kCliMac;
    packet_set_group_id(p, 7);
    if (relayed) p.flags = TLQN_FLAG_RELAYED;
    if (block) packet_set_peer_addr(p, *block);
    return p;
  }

  void put_payload(TYQ_TLQN_Packet& p, std::vector<uint8_t> data, uint32_t key) {
    uint8_t* out = data.data();
    int32_t n = 0;
    uint8_t ki = 0;
    TQJ_Encoder_Core::Encode_Data(data.data(), static_cast<int32_t>(data.size()), key, out, 0, n, ki, false);
    p.key_index = ki;
    ASSERT_TRUE(packet_append_payload(p, out, n));
  }

  void relayed_frame(size_t len = 100) {
    const TYQ_Peer_Addr pub = v4("198.18.0.20", 40020);
    TYQ_TLQN_Packet p = from_peer(MSG_TYPE_PACKET, true, &pub);
    put_payload(p, ipv4_frame(kCliMac, "10.77.0.3", "10.77.0.2", len), key7);
    deliver(p, node_ip, 30053);
  }

  void ack_from(const char* ip, uint16_t port, uint8_t hop, const TByte6& mac = kPeerMac) {
    TYQ_TLQN_Packet p = from_peer(MSG_TYPE_REGISTER_ACK, false);
    p.src_mac = mac;
    p.header.ttl = hop;
    p.cookie = overlay_test_support::test_constants().hello_check;
    deliver(p, ipv4(ip), port);
  }

  void hello_from(const char* ip, uint16_t port, const TYQ_Peer_Addr* block = nullptr, const TByte6& mac = kPeerMac) {
    TYQ_TLQN_Packet p = from_peer(MSG_TYPE_REGISTER, false, block);
    p.src_mac = mac;
    p.cookie = overlay_test_support::test_constants().hello_check;
    deliver(p, ipv4(ip), port);
  }

  void lan_info_relayed(const std::vector<uint8_t>& info, uint32_t from_ip, uint32_t from_port) {
    const TYQ_Peer_Addr pub = v4("198.18.0.20", 40020);
    TYQ_TLQN_Packet p = from_peer(MSG_TYPE_PACKET_EX, true, &pub);
    p.dst_mac = kBroadcast;
    put_payload(p, info, overlay_test_support::test_constants().fixed_key);
    deliver(p, from_ip, from_port);
  }

  // Sends of one type to ip:port.
  std::vector<Sent> sent_to(int32_t type, const char* ip, int32_t port) const {
    std::vector<Sent> out;
    for (const Sent& s : cli.sent_of(type))
      if (s.ip == ipv4(ip) && s.port == port) out.push_back(s);
    return out;
  }

  TQJ_Peer_Fields peer() {
    TQJ_Peer_Ptr p = cli.Arp_Tabs.Find_By_Mac(kPeerMac, false);
    return p ? p->snapshot() : TQJ_Peer_Fields{};
  }

  void send(std::vector<uint8_t> frame) { cli.send_NC_packet2net(frame.data(), static_cast<int32_t>(frame.size())); }
};

TEST_F(CliV7Data, FrameRules) {
  ASSERT_NO_FATAL_FAILURE(register_now());
  struct Out {
    uint32_t group;
    const char* sender_ip;  // ARP: the sender address the copy carries
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> frame;
    std::vector<Out> want;
  };
  std::vector<uint8_t> v6 = ipv4_frame(kPeerMac, "10.77.0.2", "10.77.0.3", 80);
  v6[12] = 0x86;
  v6[13] = 0xDD;
  const Case cases[] = {
      {"IPv4 to the broadcast MAC", ipv4_frame(kBroadcast, "10.77.0.2", "10.77.0.255", 60), {}},
      {"IPv4 to a multicast MAC", ipv4_frame({0x01, 0x00, 0x5E, 0, 0, 1}, "10.77.0.2", "224.0.0.1", 60), {}},
      {"IPv4 of 34 bytes", ipv4_frame(kPeerMac, "10.77.0.2", "10.77.0.3", 34), {{7, nullptr}}},
      {"IPv4 of 33 bytes", ipv4_frame(kPeerMac, "10.77.0.2", "10.77.0.3", 33), {}},
      {"IPv4 from outside every group", ipv4_frame(kPeerMac, "192.168.1.5", "10.77.0.3", 60), {}},
      {"IPv4 from the /16 only", ipv4_frame(kPeerMac, "10.77.5.1", "10.77.0.3", 60), {{8, nullptr}}},
      {"IPv6", v6, {}},
      {"ARP request, target in both groups", arp_frame(1, "10.77.0.2", "10.77.0.3"), {{7, "10.77.0.2"}, {8, "10.77.0.9"}}},
      {"ARP request, target in the /16 only", arp_frame(1, "10.77.0.2", "10.77.5.5"), {{8, "10.77.0.9"}}},
      {"ARP request for 0.0.0.0", arp_frame(1, "10.77.0.2", "0.0.0.0"), {}},
      {"ARP op 3", arp_frame(3, "10.77.0.2", "10.77.0.3"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cli.clear_sent();
    send(c.frame);
    const std::vector<Sent> got = cli.sent_of(MSG_TYPE_PACKET);
    ASSERT_EQ(got.size(), c.want.size());
    EXPECT_EQ(cli.sent().size(), got.size());
    for (size_t i = 0; i < got.size(); ++i) {
      const Sent& s = got[i];
      EXPECT_EQ(s.group, c.want[i].group);
      EXPECT_EQ(s.ip, node_ip);
      EXPECT_EQ(s.port, 30053);
      EXPECT_EQ(s.ttl, 2);
      EXPECT_EQ(s.flags, 0);
      EXPECT_EQ(s.src_mac, kCliMac);
      EXPECT_TRUE(std::equal(s.dst_mac.begin(), s.dst_mac.end(), c.frame.begin()));
      std::vector<uint8_t> want = c.frame;
      if (c.want[i].sender_ip != nullptr) {
        const uint32_t ip = ipv4(c.want[i].sender_ip);
        std::memcpy(want.data() + 28, &ip, 4);
      }
      EXPECT_EQ(decipher(s, s.group == 7 ? key7 : key8), want);
    }
  }
}

TEST_F(CliV7Data, ArpRepliesTeachPeerAddressesAndThePrivateAnnouncementEndsDirectPaths) {
  ASSERT_NO_FATAL_FAILURE(register_now());
  TQJ_Peer_Ptr p = cli.Arp_Tabs.Find_By_Mac(kPeerMac, true);
  // Target equal to sender: matched with 0, so both groups holding the sender get it, and
  // no peer learns an address.
  send(arp_frame(2, "10.77.0.2", "10.77.0.2", kPeerMac));
  EXPECT_EQ(cli.sent_of(MSG_TYPE_PACKET).size(), 2u);
  EXPECT_EQ(peer().nc_ip, 0u);
  cli.clear_sent();
  send(arp_frame(2, "10.77.0.2", "10.77.0.3", kPeerMac));
  EXPECT_EQ(cli.sent_of(MSG_TYPE_PACKET).size(), 2u);
  EXPECT_EQ(peer().nc_ip, ipv4("10.77.0.3"));

  cli.bind_mac_ip(kPeerMac, ipv4("127.0.0.5"));
  EXPECT_EQ(peer().nc_ip, ipv4("10.77.0.3"));
  cli.bind_mac_ip(kPeerMac, ipv4("10.77.0.4"));
  EXPECT_EQ(peer().nc_ip, ipv4("10.77.0.4"));

  ASSERT_NO_FATAL_FAILURE(relayed_frame());  // the node reports the peer at 198.18.0.20
  ASSERT_NO_FATAL_FAILURE(hello_from("198.18.0.20", 40020));  // our hello goes back
  ASSERT_NO_FATAL_FAILURE(ack_from("198.18.0.20", 40020, 1));
  ASSERT_TRUE(p->is_p2p_connected());
  send(arp_frame(0xAAAA, "10.77.0.2", "10.77.0.2", kPeerMac));
  EXPECT_FALSE(p->is_p2p_connected());
}

TEST_F(CliV7Data, NothingGoesOutUnregisteredAndAnOverlongFrameIsCountedNotSent) {
  send(ipv4_frame(kPeerMac, "10.77.0.2", "10.77.0.3", 100));
  cli.do_send_arp_my_data(true);
  EXPECT_TRUE(cli.sent_of(MSG_TYPE_PACKET).empty());

  ASSERT_NO_FATAL_FAILURE(register_now());
  const int64_t sent_before = cli.vpn_send_total();
  send(ipv4_frame(kPeerMac, "10.77.0.2", "10.77.0.3", 1599));
  EXPECT_EQ(cli.sent_of(MSG_TYPE_PACKET).size(), 1u);
  send(ipv4_frame(kPeerMac, "10.77.0.2", "10.77.0.3", 1600));
  EXPECT_EQ(cli.sent_of(MSG_TYPE_PACKET).size(), 1u);
  EXPECT_EQ(cli.frames_too_long(), 1);
  EXPECT_EQ(cli.vpn_send_total() - sent_before, 1599);
}

TEST_F(CliV7Data, RegistrationAnnouncesTheCardAndTheLanAddresses) {
  cli.set_lan({ipv4("198.18.0.10")}, 40010);
  TYQ_TLQN_Packet a;
  packet_init(a, 2);
  a.msg_type = MSG_TYPE_REGISTER_SUPER_ACK;
  a.cookie = cli.sn_snapshot().Last_Cookie;
  a.mac = kCliMac;
  cli.clear_sent();
  deliver(a, node_ip, 30053);
  // The reply and the private announcement, each to both groups holding 10.77.0.2.
  const std::vector<Sent> arp = cli.sent_of(MSG_TYPE_PACKET);
  ASSERT_EQ(arp.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    const std::vector<uint8_t> f = decipher(arp[i], arp[i].group == 7 ? key7 : key8);
    ASSERT_EQ(f.size(), 42u);
    EXPECT_EQ(f[20] << 8 | f[21], i < 2 ? 2 : 0xAAAA);
    EXPECT_EQ(arp[i].dst_mac, kBroadcast);
  }
  // The LAN information (whatever the system's addresses were) to the broadcast MAC,
  // through the node, once with a group in turn and once with the main group.
  const std::vector<Sent> info = cli.sent_of(MSG_TYPE_PACKET_EX);
  if (!cli.local_ips_snapshot().list.empty()) {
    ASSERT_EQ(info.size(), 2u);
    EXPECT_EQ(info[1].group, 7u);
    for (const Sent& s : info) {
      EXPECT_EQ(s.ip, node_ip);
      EXPECT_EQ(s.dst_mac, kBroadcast);
      const std::vector<uint8_t> d = decipher(s, overlay_test_support::test_constants().fixed_key);
      ASSERT_GE(d.size(), 8u);
      EXPECT_EQ(d[0], 0x0A);
      EXPECT_EQ(d.size(), 4u + 4u * d[1]);
    }
  }
}

TEST_F(CliV7Data, RelayedTrafficSendsHellosPacedByTimeAndLength) {
  ASSERT_NO_FATAL_FAILURE(register_now());
  const auto hellos = [&] { return sent_to(MSG_TYPE_REGISTER, "198.18.0.20", 40020).size(); };
  // A new peer was "sent to" when it was made: no hello within 400 ms of that.
  relayed_frame();
  EXPECT_EQ(hellos(), 0u);
  EXPECT_EQ(delivered.size(), 1u);
  EXPECT_EQ(peer().pub_Socket.Addr_v4, ipv4("198.18.0.20"));
  clock.advance(401);
  relayed_frame();
  ASSERT_EQ(hellos(), 2u);
  const Sent h = sent_to(MSG_TYPE_REGISTER, "198.18.0.20", 40020)[0];
  EXPECT_EQ(h.ttl, 2);
  EXPECT_EQ(h.cookie, overlay_test_support::test_constants().hello_check);
  EXPECT_EQ(h.dst_mac, kPeerMac);
  EXPECT_EQ(h.addr.Addr_v4, ipv4("198.18.0.10"));  // the public address the node reported
  EXPECT_EQ(h.addr.Port, 40010);
  EXPECT_EQ(h.wire_len, 36);
  EXPECT_EQ(peer().peer_popo_send_by, 1u);

  clock.advance(2000);
  relayed_frame();
  EXPECT_EQ(hellos(), 2u);
  clock.advance(500);
  relayed_frame();
  EXPECT_EQ(hellos(), 2u);  // 2,500 ms
  clock.advance(1);
  relayed_frame();
  EXPECT_EQ(hellos(), 4u);  // 2,501 ms
  // A datagram of exactly 42 bytes (a 10-byte payload behind the block) is not paced.
  clock.advance(1000);
  relayed_frame(10);
  EXPECT_EQ(hellos(), 6u);
  clock.advance(1000);
  relayed_frame(11);
  EXPECT_EQ(hellos(), 6u);
  EXPECT_EQ(delivered.size(), 7u);
}

TEST_F(CliV7Data, AcknowledgementChainDirectPathAndItsEnd) {
  ASSERT_NO_FATAL_FAILURE(register_now());
  ASSERT_NO_FATAL_FAILURE(relayed_frame());  // the node reports the peer at 198.18.0.20:40020
  cli.clear_sent();
  // A hello from there carrying another address, before this client said hello there:
  // answered by a hello of its own (once, with its address block, as the asking hello
  // had one), not by an acknowledgement, and nothing to the carried address.
  const TYQ_Peer_Addr carried = v4("198.18.0.21", 40021);
  ASSERT_NO_FATAL_FAILURE(hello_from("198.18.0.20", 40020, &carried));
  const auto hello = sent_to(MSG_TYPE_REGISTER, "198.18.0.20", 40020);
  ASSERT_EQ(hello.size(), 1u);
  EXPECT_EQ(hello[0].ttl, 2);
  EXPECT_EQ(hello[0].cookie, overlay_test_support::test_constants().hello_check);
  EXPECT_EQ(hello[0].dst_mac, kPeerMac);
  EXPECT_TRUE(hello[0].addr.Enabled);
  EXPECT_EQ(cli.sent().size(), 1u);
  EXPECT_FALSE(peer().p2p.Connected);

  // Its acknowledgement (hop 2): the peer is connected directly on the sender's address,
  // and the acknowledgement is answered once more with hop 1.
  cli.clear_sent();
  ASSERT_NO_FATAL_FAILURE(ack_from("198.18.0.20", 40020, 2));
  EXPECT_TRUE(peer().p2p.Connected);
  EXPECT_EQ(peer().p2p_active.Addr_v4, ipv4("198.18.0.20"));
  EXPECT_EQ(peer().p2p_active.Port, 40020);
  const auto back = sent_to(MSG_TYPE_REGISTER_ACK, "198.18.0.20", 40020);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].ttl, 1);
  // Hop 1 ends the chain: nothing answers.
  cli.clear_sent();
  ASSERT_NO_FATAL_FAILURE(ack_from("198.18.0.20", 40020, 1));
  EXPECT_TRUE(cli.sent().empty());
  // A hello from where this client said hello is answered with an acknowledgement.
  ASSERT_NO_FATAL_FAILURE(hello_from("198.18.0.20", 40020));
  const auto ack = sent_to(MSG_TYPE_REGISTER_ACK, "198.18.0.20", 40020);
  ASSERT_EQ(ack.size(), 1u);
  EXPECT_EQ(ack[0].ttl, 2);

  // Frames for the peer go straight to it until 21 s pass without an acknowledgement.
  const auto frame_goes_to = [&] {
    cli.clear_sent();
    send(ipv4_frame(kPeerMac, "10.77.0.2", "10.77.0.3", 200));
    const auto got = cli.sent_of(MSG_TYPE_PACKET);
    return got.size() == 1 ? got[0].ip : 0u;
  };
  EXPECT_EQ(frame_goes_to(), ipv4("198.18.0.20"));
  clock.advance(20'999);
  EXPECT_EQ(frame_goes_to(), ipv4("198.18.0.20"));
  clock.advance(1);
  EXPECT_EQ(frame_goes_to(), node_ip);
  // Broadcast frames and LAN information never go direct.
  ASSERT_NO_FATAL_FAILURE(ack_from("198.18.0.20", 40020, 1));
  EXPECT_EQ(frame_goes_to(), ipv4("198.18.0.20"));
  cli.clear_sent();
  cli.set_lan({ipv4("198.18.0.10")}, 40010);
  cli.send_lan_info();
  for (const Sent& s : cli.sent()) EXPECT_EQ(s.ip, node_ip);
  EXPECT_EQ(cli.sent_of(MSG_TYPE_PACKET_EX).size(), 2u);
}

// The peer believes direct data from here only once the hop-1 acknowledgement reached it:
// a frame the card hands over while that acknowledgement is on its way out still goes
// through the node.
TEST_F(CliV7Data, NoDirectFrameLeavesBeforeTheLastAcknowledgement) {
  ASSERT_NO_FATAL_FAILURE(register_now());
  ASSERT_NO_FATAL_FAILURE(relayed_frame());
  ASSERT_NO_FATAL_FAILURE(hello_from("198.18.0.20", 40020));  // answered by a hello there
  cli.clear_sent();
  uint32_t frame_went_to = 0;
  cli.before_send = [&](ByteSpan d) {
    TYQ_TLQN_Packet p;
    packet_init(p, 2);
    if (packet_unpack(p, d) == 0 || p.msg_type != MSG_TYPE_REGISTER_ACK || p.header.ttl != 1) return;
    send(ipv4_frame(kPeerMac, "10.77.0.2", "10.77.0.3", 200));
    const auto frames = cli.sent_of(MSG_TYPE_PACKET);
    if (!frames.empty()) frame_went_to = frames.back().ip;
  };
  ASSERT_NO_FATAL_FAILURE(ack_from("198.18.0.20", 40020, 2));
  cli.before_send = nullptr;
  EXPECT_EQ(frame_went_to, node_ip);
  const auto back = sent_to(MSG_TYPE_REGISTER_ACK, "198.18.0.20", 40020);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].ttl, 1);
  // Once it is out, the path is taken.
  EXPECT_TRUE(peer().p2p.Connected);
  cli.clear_sent();
  send(ipv4_frame(kPeerMac, "10.77.0.2", "10.77.0.3", 200));
  const auto after = cli.sent_of(MSG_TYPE_PACKET);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].ip, ipv4("198.18.0.20"));
}

// A stranger's hello (from an address neither the node reported nor this client said
// hello to) is not answered and buys nothing: its direct data is refused afterwards, as is
// an acknowledgement from it.
TEST_F(CliV7Data, AStrangersHelloIsNotAnsweredAndBuysNoTrust) {
  ASSERT_NO_FATAL_FAILURE(register_now());
  ASSERT_NO_FATAL_FAILURE(hello_from("198.18.0.66", 40066));
  EXPECT_TRUE(cli.sent().empty());
  EXPECT_EQ(cli.hellos_unanswered(), 1);
  const int64_t refused = cli.untrusted_dropped();
  TYQ_TLQN_Packet p = from_peer(MSG_TYPE_PACKET, false);
  put_payload(p, ipv4_frame(kCliMac, "10.77.0.3", "10.77.0.2", 90), key7);
  ASSERT_NO_FATAL_FAILURE(deliver(p, ipv4("198.18.0.66"), 40066));
  EXPECT_TRUE(delivered.empty());
  ASSERT_NO_FATAL_FAILURE(ack_from("198.18.0.66", 40066, 1));
  EXPECT_FALSE(peer().p2p.Connected);
  EXPECT_EQ(cli.untrusted_dropped(), refused + 2);
  EXPECT_TRUE(cli.sent().empty());
}

// 200,000 hellos, all naming one victim: half from 200 stranger addresses, each with a
// MAC of its own, half forged with the peer's MAC from the address the node reported for
// it (on many ports). The peer table stays bounded and keeps the reported peer, strangers get
// nothing, the peer's address gets at most the limit of answers a second however many
// ports are used, the victim gets nothing, and all answers together are fewer bytes than
// the hellos that asked.
TEST_F(CliV7Data, HelloFloodLeavesTheTableBoundedAndAnswersNoMoreThanItGot) {
  ASSERT_NO_FATAL_FAILURE(register_now());
  ASSERT_NO_FATAL_FAILURE(relayed_frame());  // the peer the node reported, at 198.18.0.20
  cli.clear_sent();
  const TYQ_Peer_Addr victim = v4("198.18.0.99", 9);
  int64_t asked = 0;
  // Four seconds of flood: half of it from 10,000 new MACs (the table keeps 256 strangers)
  // and the other half at the reported address, far past its acknowledgements a second.
  constexpr uint32_t kHellos = 20'000;
  for (uint32_t i = 0; i < kHellos; ++i) {
    if (i % (kHellos / 4) == 0) clock.advance(1000);  // the limits start again each second
    const TByte6 mac{0x02, 0x5e, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 1};
    TYQ_TLQN_Packet p = from_peer(MSG_TYPE_REGISTER, false, &victim);
    if (i % 2 == 0) p.src_mac = mac;
    p.cookie = overlay_test_support::test_constants().hello_check;
    asked += static_cast<int64_t>(packet_pack(p).size());
    const std::string ip = i % 2 == 0 ? "198.18.1." + std::to_string(1 + i % 200) : std::string("198.18.0.20");
    ASSERT_NO_FATAL_FAILURE(deliver(p, ipv4(ip.c_str()), 1024 + i % 60'000));
  }
  EXPECT_LE(cli.Arp_Tabs.Count(), static_cast<int32_t>(kQJ_Strangers_Max) + 1);
  EXPECT_TRUE(cli.Arp_Tabs.Find_By_Mac(kPeerMac, false) != nullptr);
  int64_t answered = 0;
  std::map<uint32_t, std::map<int64_t, int>> per_ip_second;
  for (const Sent& s : cli.sent()) {
    answered += s.wire_len;
    ++per_ip_second[s.ip][s.at / 1000];
  }
  EXPECT_LE(answered, asked);
  EXPECT_GT(answered, 0);
  EXPECT_EQ(per_ip_second.size(), 1u);  // the reported address only
  for (const auto& [ip, seconds] : per_ip_second) {
    EXPECT_EQ(ip, ipv4("198.18.0.20"));
    for (const auto& [sec, n] : seconds) EXPECT_LE(n, kQJ_Ack_Per_Sec) << sec;
  }
  EXPECT_GE(cli.hellos_unanswered(), int64_t{kHellos / 2});
  EXPECT_GT(cli.acks_limited(), 0);
}

TEST_F(CliV7Data, LanInformation) {
  ASSERT_NO_FATAL_FAILURE(register_now());
  const TYQ_Peer_Addr pub = v4("198.18.0.20", 40020);
  (void)pub;
  const auto ip_bytes = [](const char* ip) {
    const uint32_t v = ipv4(ip);
    std::vector<uint8_t> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
  };
  const auto info = [&](uint8_t kind, uint8_t count, uint16_t port, std::vector<const char*> ips) {
    std::vector<uint8_t> d = {kind, count, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
    for (const char* ip : ips) {
      const auto b = ip_bytes(ip);
      d.insert(d.end(), b.begin(), b.end());
    }
    return d;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> payload;
    std::vector<const char*> hellos;  // addresses sent a LAN hello on port 40030
  };
  const Case cases[] = {
      {"own address refused, the other tried", info(0x0A, 2, 40030, {"198.18.0.10", "198.18.0.31"}), {"198.18.0.31"}},
      {"a count of 50 with one address", info(0x0A, 50, 40030, {"198.18.0.32"}), {"198.18.0.32"}},
      {"a group's subnet, 0, loopback, own port",
       info(0x0A, 4, 40030, {"10.77.0.3", "0.0.0.0", "127.0.0.9", "198.18.0.33"}), {"198.18.0.33"}},
      {"own port", info(0x0A, 1, 40010, {"198.18.0.34"}), {}},
      {"three bytes", {0x0A, 1, 0x9C}, {}},
      {"kind 0x0B", info(0x0B, 1, 40030, {"198.18.0.35"}), {}},
      {"kind 0x0C", info(0x0C, 1, 40030, {"198.18.0.36"}), {}},
  };
  cli.Arp_Tabs.Find_By_Mac(kPeerMac, true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cli.set_lan({ipv4("198.18.0.10")}, 40010);
    clock.advance(1000);
    cli.clear_sent();
    ASSERT_NO_FATAL_FAILURE(lan_info_relayed(c.payload, node_ip, 30053));
    std::vector<std::pair<uint32_t, int32_t>> got;
    for (const Sent& s : cli.sent_of(MSG_TYPE_REGISTER)) {
      // The relayed packet's own address block gets a LAN hello of its own.
      if (s.ip == ipv4("198.18.0.20")) continue;
      got.emplace_back(s.ip, s.port);
      EXPECT_EQ(s.wire_len, 28);
    }
    std::vector<std::pair<uint32_t, int32_t>> want;
    for (const char* ip : c.hellos) want.emplace_back(ipv4(ip), c.payload.size() > 3 ? (c.payload[2] << 8 | c.payload[3]) : 0);
    EXPECT_EQ(got, want);
    EXPECT_EQ(sent_to(MSG_TYPE_REGISTER, "198.18.0.20", 40020).size(), 1u);
  }
}

TEST_F(CliV7Data, UntrustedDatagramsChangeNothingAndSendNothing) {
  ASSERT_NO_FATAL_FAILURE(register_now());
  // The peer is known with a direct address (it answered our hello); the forger is
  // elsewhere.
  ASSERT_NO_FATAL_FAILURE(relayed_frame());
  ASSERT_NO_FATAL_FAILURE(hello_from("198.18.0.20", 40020));
  ASSERT_NO_FATAL_FAILURE(ack_from("198.18.0.20", 40020, 1));
  delivered.clear();
  const TQJ_Peer_Fields before = peer();
  const int32_t peers = cli.Arp_Tabs.Count();
  cli.clear_sent();
  const uint32_t forger = ipv4("198.18.0.66");
  std::vector<uint8_t> fifty = {0x0A, 50, 0x9C, 0x5E};
  for (int i = 0; i < 50; ++i) fifty.insert(fifty.end(), {198, 18, 1, static_cast<uint8_t>(i + 1)});

  struct Case {
    const char* what;
    int32_t type;
    bool relayed;
  };
  const Case cases[] = {
      {"direct data packet", MSG_TYPE_PACKET, false},
      {"relayed data packet", MSG_TYPE_PACKET, true},
      {"acknowledgement", MSG_TYPE_REGISTER_ACK, false},
      {"direct LAN information", MSG_TYPE_PACKET_EX, false},
      {"relayed LAN information", MSG_TYPE_PACKET_EX, true},
  };
  int64_t refused = cli.untrusted_dropped();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TYQ_Peer_Addr block = v4("198.18.0.67", 40067);
    TYQ_TLQN_Packet p = from_peer(c.type, c.relayed, &block);
    if (c.type == MSG_TYPE_PACKET) put_payload(p, ipv4_frame(kCliMac, "10.77.0.3", "10.77.0.2", 90), key7);
    if (c.type == MSG_TYPE_PACKET_EX) put_payload(p, fifty, overlay_test_support::test_constants().fixed_key);
    if (c.type == MSG_TYPE_REGISTER_ACK) p.cookie = overlay_test_support::test_constants().hello_check;
    ASSERT_NO_FATAL_FAILURE(deliver(p, forger, 40066));
    EXPECT_EQ(cli.untrusted_dropped(), ++refused);
  }
  EXPECT_TRUE(cli.sent().empty());
  EXPECT_TRUE(delivered.empty());
  EXPECT_EQ(cli.Arp_Tabs.Count(), peers);
  const TQJ_Peer_Fields after = peer();
  EXPECT_EQ(after.p2p_active.Addr_v4, before.p2p_active.Addr_v4);
  EXPECT_EQ(after.pub_Socket.Addr_v4, before.pub_Socket.Addr_v4);
  EXPECT_EQ(after.p2p.at_last_p2p_recv_ok, before.p2p.at_last_p2p_recv_ok);
  // From the direct address the same data packet is believed.
  TYQ_TLQN_Packet p = from_peer(MSG_TYPE_PACKET, false);
  put_payload(p, ipv4_frame(kCliMac, "10.77.0.3", "10.77.0.2", 90), key7);
  deliver(p, ipv4("198.18.0.20"), 40020);
  EXPECT_EQ(delivered.size(), 1u);
}

TEST_F(CliV7Data, PeriodicCheck) {
  ASSERT_NO_FATAL_FAILURE(register_now());
  TQJ_Peer_Ptr p = cli.Arp_Tabs.Find_By_Mac(kPeerMac, true);
  p->Set_Socket_info(ipv4("198.51.100.20"), 40020, false);
  // Not connected: hellos to the public address and 15 probes each side of its port.
  cli.Check_Each_Node(*p);
  EXPECT_EQ(sent_to(MSG_TYPE_REGISTER, "198.51.100.20", 40020).size(), 2u);
  std::vector<int32_t> probed;
  for (const Sent& s : cli.sent())
    if (s.type == -1 && s.bytes == std::vector<uint8_t>(TLQN_PROBE.begin(), TLQN_PROBE.end())) probed.push_back(s.port);
  ASSERT_EQ(probed.size(), 30u);
  EXPECT_EQ(probed.front(), 40021);
  EXPECT_EQ(probed[14], 40035);
  EXPECT_EQ(probed[15], 40019);
  EXPECT_EQ(probed.back(), 40005);
  EXPECT_EQ(peer().peer_popo_send_by, 2u);

  // Connected on the public address: one keep-alive there.
  ASSERT_NO_FATAL_FAILURE(ack_from("198.51.100.20", 40020, 1));
  cli.clear_sent();
  cli.Check_Each_Node(*p);
  auto ka = sent_to(MSG_TYPE_REGISTER_ACK, "198.51.100.20", 40020);
  ASSERT_EQ(ka.size(), 1u);
  EXPECT_EQ(ka[0].cookie, overlay_test_support::test_constants().fixed_key);
  EXPECT_EQ(ka[0].ttl, 2);
  EXPECT_EQ(cli.sent().size(), 1u);

  // Connected elsewhere (a LAN address the node passed on answered our LAN hello): a
  // keep-alive to the public address now, one to the direct address 200 ms later.
  clock.advance(301);
  ASSERT_NO_FATAL_FAILURE(lan_info_relayed({0x0A, 1, 0x9C, 0x54, 198, 18, 0, 20}, node_ip, 30053));
  ASSERT_EQ(sent_to(MSG_TYPE_REGISTER, "198.18.0.20", 40020).size(), 1u);
  ASSERT_NO_FATAL_FAILURE(ack_from("198.18.0.20", 40020, 1));
  cli.clear_sent();
  cli.Check_Each_Node(*p);
  EXPECT_EQ(sent_to(MSG_TYPE_REGISTER_ACK, "198.51.100.20", 40020).size(), 1u);
  EXPECT_TRUE(sent_to(MSG_TYPE_REGISTER_ACK, "198.18.0.20", 40020).empty());
  clock.advance(200);
  cli.Execute(1);
  EXPECT_EQ(sent_to(MSG_TYPE_REGISTER_ACK, "198.18.0.20", 40020).size(), 1u);
}

}  // namespace
}  // namespace qj_common_cli_v7_data_test
}  // namespace qelt

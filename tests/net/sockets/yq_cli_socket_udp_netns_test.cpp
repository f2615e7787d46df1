// Datagrams between two network namespaces the test makes, joined by a veth pair: a
// broadcast reaches a receiver in the peer namespace, and a raw capture on the receiving
// end shows the frames as they crossed the wire. Needs root: skips elsewhere.
#include "net/sockets/yq_cli_socket_udp.h"

#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "foundation/bytes/byte_order.h"
#include "foundation/system/posix_io.h"
#include "support/netns.h"
#include "support/wait.h"

namespace qelt {
namespace yq_cli_socket_udp_netns_test {

using testing::NetnsThread;
using testing::run_command;

constexpr int32_t kPort = 36'500;     // where the searches go
constexpr int32_t kSrcPort = 36'555;  // where the sender binds

bool ip(const std::vector<std::string>& args) {
  std::vector<std::string> cmd{"ip"};
  cmd.insert(cmd.end(), args.begin(), args.end());
  return run_command(cmd).exit_code == 0;
}

// One UDP/IPv4 frame as the capture saw it.
struct Frame {
  std::string eth_dst;  // six bytes
  uint32_t ip_src = 0, ip_dst = 0;  // as written on the wire, big-endian
  uint8_t proto = 0;
  uint16_t sport = 0, dport = 0, udp_len = 0;
  std::string payload;
};

// Captures every frame that arrives on one device, from a raw packet socket of its own.
class Capture {
 public:
  explicit Capture(const char* dev) : fd_(::socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL))) {
    sockaddr_ll sa{};
    sa.sll_family = AF_PACKET;
    sa.sll_protocol = htons(ETH_P_ALL);
    sa.sll_ifindex = static_cast<int>(::if_nametoindex(dev));
    ok_ = fd_.get() >= 0 && sa.sll_ifindex > 0 &&
          ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  bool ok() const { return ok_; }

  // The next IPv4 UDP frame to dport, skipping everything else; false after the limit.
  bool next_udp(uint16_t dport, Frame& f) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (poll_retry(&p, 1, 100) <= 0) continue;
      uint8_t buf[2'048];
      ssize_t n = retry_eintr([&] { return ::recv(fd_.get(), buf, sizeof buf, 0); });
      if (n < 14 + 20 + 8) continue;
      ByteSpan b(buf, static_cast<size_t>(n));
      if (load_be16(b, 12) != 0x0800 || (b[14] >> 4) != 4) continue;
      const size_t ihl = (b[14] & 0x0F) * 4u;
      f.proto = b[14 + 9];
      if (f.proto != 17 || b.size() < 14 + ihl + 8) continue;
      const size_t u = 14 + ihl;
      f.dport = load_be16(b, u + 2);
      if (f.dport != dport) continue;
      f.eth_dst.assign(reinterpret_cast<const char*>(buf), 6);
      f.ip_src = load_be32(b, 14 + 12);
      f.ip_dst = load_be32(b, 14 + 16);
      f.sport = load_be16(b, u);
      f.udp_len = load_be16(b, u + 4);
      f.payload.assign(reinterpret_cast<const char*>(buf + u + 8), b.size() - u - 8);
      return true;
    }
    return false;
  }

 private:
  UniqueFd fd_;
  bool ok_ = false;
};

// Namespace a (10.77.0.1) and namespace b (10.77.0.2) on one veth link.
struct TwoHosts {
  NetnsThread a, b;
  std::string why;
  TwoHosts() {
    why = !a.why().empty() ? a.why() : b.why();
    if (!why.empty()) return;
    bool up = false;
    a.run([&] {
      up = ip({"link", "add", "va", "type", "veth", "peer", "name", "vb", "netns",
               std::to_string(b.tid())}) &&
           ip({"addr", "add", "10.77.0.1/24", "dev", "va"}) && ip({"link", "set", "va", "up"});
    });
    if (up) {
      b.run([&] {
        up = ip({"addr", "add", "10.77.0.2/24", "dev", "vb"}) && ip({"link", "set", "vb", "up"});
      });
    }
    if (!up) {
      why = "could not make the veth pair";
      return;
    }
    // Setting a link up does not make it carry frames yet: until the kernel has seen the
    // carrier come on, a frame sent on it is dropped without an error. That happens on a
    // kernel worker some time later, and the link's state turns UP with it.
    a.run([&] { up = testing::wait_for([] { return link_state_up("va"); }); });
    if (up) b.run([&] { up = testing::wait_for([] { return link_state_up("vb"); }); });
    if (!up) why = "the veth pair never came up";
  }

  static bool link_state_up(const std::string& dev) {
    const testing::CommandResult r = run_command({"ip", "-o", "link", "show", "dev", dev});
    return r.exit_code == 0 && r.output.find(" state UP ") != std::string::npos;
  }
};

TEST(UdpBroadcastNetns, ReachesTheReceiverInThePeerNamespaceAsOneBroadcastFrame) {
  TwoHosts net;
  if (!net.why.empty()) GTEST_SKIP() << net.why;
  std::unique_ptr<Capture> cap;
  TYQ_UDP_SVR_Socket rx;  // lives in b: made, used and freed on b's thread
  net.b.run([&] {
    cap = std::make_unique<Capture>("vb");
    rx.set_bind_port(kPort);
    rx.SetActive(true);
  });
  ASSERT_TRUE(cap->ok());
  ASSERT_TRUE(rx.Active());

  std::string search("\x5A\x56\x01\x02 search");  // a 32-byte search datagram
  search.resize(32, '.');
  int32_t sent = 0;
  net.a.run([&] {
    sent = udp_send_once("255.255.255.255", kPort, search.data(),
                         static_cast<int32_t>(search.size()), "10.77.0.1", kSrcPort);
  });
  EXPECT_EQ(sent, 32);

  net.b.run([&] {
    char buf[256];
    ByteString from;
    int32_t from_port = 0;
    int32_t n = rx.ReadData(buf, sizeof buf, 5'000, &from, &from_port);
    ASSERT_EQ(n, 32);
    EXPECT_EQ(std::string(buf, 32), search);
    EXPECT_EQ(std::string_view(from), "10.77.0.1");
    EXPECT_EQ(from_port, kSrcPort);
  });

  Frame f;
  ASSERT_TRUE(cap->next_udp(kPort, f));
  EXPECT_EQ(f.eth_dst, std::string(6, '\xFF'));
  EXPECT_EQ(f.ip_src, 0x0A4D0001u);  // 10.77.0.1
  EXPECT_EQ(f.ip_dst, 0xFFFFFFFFu);
  EXPECT_EQ(f.sport, kSrcPort);
  EXPECT_EQ(f.udp_len, 8 + 32);
  EXPECT_EQ(f.payload.substr(0, 32), search);

  // A unicast datagram crosses once, to its destination only: the next frame to the port
  // after it is the marker broadcast sent behind it. The first datagram to b waits for the
  // address resolution while a broadcast goes out at once, so one to another port crosses
  // first: once it is on the wire, a knows b's link address.
  net.a.run([&] { EXPECT_EQ(udp_send_once("10.77.0.2", kPort + 1, "resolve", 7), 7); });
  ASSERT_TRUE(cap->next_udp(kPort + 1, f));
  net.a.run([&] {
    EXPECT_EQ(udp_send_once("10.77.0.2", kPort, "unicast", 7), 7);
    EXPECT_EQ(udp_send_once("255.255.255.255", kPort, "marker", 6, "10.77.0.1", 0), 6);
  });
  ASSERT_TRUE(cap->next_udp(kPort, f));
  EXPECT_EQ(f.ip_dst, 0x0A4D0002u);
  EXPECT_EQ(f.payload.substr(0, 7), "unicast");
  ASSERT_TRUE(cap->next_udp(kPort, f));
  EXPECT_EQ(f.ip_dst, 0xFFFFFFFFu);
  EXPECT_EQ(f.payload.substr(0, 6), "marker");

  net.b.run([&] {
    rx.SetActive(false);
    cap.reset();
  });
}

}  // namespace
}  // namespace qelt

// The tap driver and the virtual card with the kernel as their peer, in network namespaces
// the tests make (198.18.0.0/24 inside). Needs root and /dev/net/tun: skips elsewhere.
#include <arpa/inet.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "foundation/system/posix_io.h"
#include "overlay/card/tap_linux.h"
#include "overlay/tap_harness.h"
#include "overlay/vtap_test_frames.h"
#include "support/netns.h"
#include "support/temp_tree.h"
#include "support/wait.h"

namespace qelt {
namespace tap_linux_netns_test {

using testing::TapFrame;
using testing::TapHarness;
using testing::vtap_ip4;
using testing::VTapSink;

constexpr uint32_t kKernel = vtap_ip4(198, 18, 0, 1);
constexpr uint32_t kCard = vtap_ip4(198, 18, 0, 2);

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(TapDriverNetns, ConfiguresTheInterfaceWithIoctls) {
  TapHarness h;
  if (!h.why().empty()) GTEST_SKIP() << h.why();
  const std::string link = h.sh({"ip", "-o", "link", "show", "qtap0"}).output;
  EXPECT_TRUE(has(link, "link/ether 02:00:00:00:01:01")) << link;
  EXPECT_TRUE(has(link, "mtu 1380")) << link;
  EXPECT_TRUE(has(link, ",UP")) << link;
  const std::string addr = h.sh({"ip", "-o", "-4", "addr", "show", "qtap0"}).output;
  EXPECT_TRUE(has(addr, "198.18.0.1/24")) << addr;
  EXPECT_EQ(h.tap().params.Current_IP_Int, kKernel);
  EXPECT_EQ(h.tap().nc().device_name, "qtap0");
  EXPECT_GE(h.tap().dev_handle, 0);

  h.ns().run([&] { h.tap().set_ip_address("198.18.0.5", "255.255.0.0"); });
  const std::string moved = h.sh({"ip", "-o", "-4", "addr", "show", "qtap0"}).output;
  EXPECT_TRUE(has(moved, "198.18.0.5/16")) << moved;
}

TEST(TapDriverNetns, ReadsTheAddressBackEveryThirtySeconds) {
  testing::NetnsThread ns;
  if (!ns.why().empty()) GTEST_SKIP() << ns.why();
  TYQ_Tap_Drivers_linux tap;
  int changes = 0;
  tap.On_NC_IP_Addr_Change = [&](TYQ_Tap_Drivers_base*) { ++changes; };
  tap.params.NC_Name = "qtap1";
  tap.params.address_mode = "dhcp";
  tap.params.Static_IP_Addr = "198.18.0.1";
  std::string why;
  ns.run([&] {
    testing::netns_ipv6_off();
    tap.SetActive(true);
    why = tap.Error_Text().str();
  });
  if (!tap.Active()) GTEST_SKIP() << why;
  ns.run([&] {
    EXPECT_EQ(testing::run_command({"ip", "addr", "flush", "dev", "qtap1"}).exit_code, 0);
    EXPECT_EQ(testing::run_command({"ip", "addr", "add", "198.18.0.9/25", "dev", "qtap1"}).exit_code, 0);
    tap.tick_1s(19);
    EXPECT_EQ(tap.params.Static_IP_Addr, "198.18.0.1");  // not yet
    tap.tick_1s(20);
  });
  EXPECT_EQ(tap.params.Static_IP_Addr, "198.18.0.9");
  EXPECT_EQ(tap.params.Static_IP_Mask, "255.255.255.128");
  EXPECT_EQ(tap.params.Current_IP_Int, vtap_ip4(198, 18, 0, 9));
  EXPECT_EQ(changes, 1);
  ns.run([&] { tap.tick_30s(); });
  EXPECT_EQ(changes, 1);  // unchanged: no event

  // Nothing arrives on a quiet interface: the wait ends with -2.
  const uint8_t* p = nullptr;
  int32_t n = 0;
  EXPECT_EQ(tap.Read_Data(p, n, 30), -2);
  ns.run([&] { tap.SetActive(false); });
  EXPECT_EQ(tap.dev_handle, -1);
  EXPECT_EQ(tap.Read_Data(p, n, 30), 0);
  EXPECT_EQ(tap.Write_Data(p == nullptr ? reinterpret_cast<const uint8_t*>("x") : p, 1), -1);
  int gone = 0;
  ns.run([&] { gone = testing::run_command({"ip", "link", "show", "qtap1"}).exit_code; });
  EXPECT_NE(gone, 0);  // a tap nobody holds goes with its descriptor
}

// Frames written as one run reach the kernel in their order, each once, past the ring's
// size too; one the kernel refuses (shorter than an Ethernet header) is not counted and
// stops nothing after it.
TEST(TapDriverNetns, WriteFramesDeliversARunInOrder) {
  TapHarness h;
  if (!h.why().empty()) GTEST_SKIP() << h.why();
  UniqueFd s;
  h.ns().run([&] {
    s.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(7001);
    a.sin_addr.s_addr = kKernel;
    ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  });
  constexpr int kFrames = 150;
  constexpr int kRunt = 70;
  std::vector<testing::Frame> frames;
  std::vector<iovec> iov;
  for (int i = 0; i < kFrames; ++i) {
    frames.push_back(i == kRunt ? testing::Frame(10, 0)
                                : testing::vtap_ipv4(TByte6{0x02, 0, 0, 0, 0x01, 0x01}, TByte6{0x02, 0, 0, 0, 0x02, 0x02}, 17,
                                                     kCard, kKernel, testing::vtap_udp_payload(7000, 7001, std::to_string(i))));
  }
  for (testing::Frame& f : frames) iov.push_back(iovec{f.data(), f.size()});
  EXPECT_EQ(h.tap().Write_Frames(iov.data(), kFrames), kFrames - 1);
  std::vector<int> got;
  EXPECT_TRUE(testing::wait_for([&] {
    char buf[64];
    ssize_t n;
    while ((n = ::recv(s.get(), buf, sizeof buf, 0)) > 0) got.push_back(std::stoi(std::string(buf, static_cast<size_t>(n))));
    return got.size() >= kFrames - 1;
  }));
  std::vector<int> want;
  for (int i = 0; i < kFrames; ++i)
    if (i != kRunt) want.push_back(i);
  EXPECT_EQ(got, want);
}

TEST(TapDriverNetns, WithoutNetAdminAnErrorAndOff) {
  testing::NetnsThread ns;
  if (!ns.why().empty()) GTEST_SKIP() << ns.why();
  TYQ_Tap_Drivers_linux tap;
  tap.params.NC_Name = "qtap2";
  bool dropped = false;
  ns.run([&] {
    // Capabilities are per thread: this one alone loses CAP_NET_ADMIN.
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &hdr, data) != 0) return;
    data[0].effective &= ~(1u << CAP_NET_ADMIN);
    dropped = ::syscall(SYS_capset, &hdr, data) == 0;
    tap.SetActive(true);
  });
  if (!dropped) GTEST_SKIP() << "cannot drop CAP_NET_ADMIN";
  EXPECT_FALSE(tap.Active());
  EXPECT_EQ(tap.Error_Text(), "Open TAP device error. No /dev/tapN available.");
  EXPECT_EQ(tap.dev_handle, -1);
}

TEST(VTapCardNetns, KernelArpAndPingAnswered) {
  TapHarness h;
  if (!h.why().empty()) GTEST_SKIP() << h.why();
  for (const char* tool : {"arping", "ping"})
    if (!testing::program_on_path(tool)) GTEST_SKIP() << tool << " missing: scripts/setup installs it";
  h.card().set_add_ip_address2(9, "198.18.0.3", "255.255.255.0");

  // The deadline (-w) bounds only a failing run: arping ends at the first reply. 5 s passed
  // without one once, with six sanitized namespace tests on three cores.
  const auto arping = h.sh({"arping", "-c", "1", "-w", "20", "-I", "qtap0", "198.18.0.2"});
  EXPECT_EQ(arping.exit_code, 0) << arping.output;
  EXPECT_TRUE(has(arping.output, "02:00:00:00:02:02")) << arping.output;
  const auto extra = h.sh({"arping", "-c", "1", "-w", "20", "-I", "qtap0", "198.18.0.3"});
  EXPECT_EQ(extra.exit_code, 0) << extra.output;
  const auto foreign = h.sh({"arping", "-c", "1", "-w", "1", "-I", "qtap0", "198.18.0.4"});
  EXPECT_NE(foreign.exit_code, 0) << foreign.output;
  EXPECT_EQ(h.count([](const TapFrame& f) { return !f.to_card && f.bytes.size() >= 42 && f.bytes[21] == 2 &&
                                                   f.bytes[31] == 4; }),
            0u);

  // A deadline (-w), not a reply time-out (-W): once one reply came, ping waits only two
  // round trips for the next, which a loaded machine may miss. With a count and a
  // deadline ping goes on until it has the count of replies (it may send more meanwhile),
  // and exits 0 only when it got them.
  const auto ping = h.sh({"ping", "-c", "2", "-i", "0.2", "-w", "20", "-s", "1352", "198.18.0.2"});
  EXPECT_EQ(ping.exit_code, 0) << ping.output;
  const std::string neigh = h.sh({"ip", "neigh", "show", "198.18.0.2", "dev", "qtap0"}).output;
  EXPECT_TRUE(has(neigh, "REACHABLE")) << neigh;

  // The card's own ping: the kernel answers it.
  h.card().ping(kKernel, 8);
  EXPECT_TRUE(testing::wait_for([&] { return h.count([](const TapFrame& f) { return f.to_card && testing::tap_is_icmp(f, 0); }) >= 1; },
                                std::chrono::seconds(10)));
  testing::tap_expect_clean_capture(h, "ping");
}

TEST(VTapCardNetns, DatagramsBothWays) {
  TapHarness h;
  if (!h.why().empty()) GTEST_SKIP() << h.why();
  auto sink = std::make_shared<VTapSink>();
  auto nbns = std::make_shared<VTapSink>();
  int32_t port = 5000, port137 = 137;
  const int32_t idx = h.card().udp_bind(sink, port);
  ASSERT_GT(idx, 0);
  ASSERT_GT(h.card().udp_bind(nbns, port137), 0);

  UniqueFd k;
  h.ns().run([&] {
    k.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9000);
    a.sin_addr.s_addr = kKernel;
    ASSERT_EQ(::bind(k.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  });
  const auto send_to_card = [&](uint16_t p, const std::string& d) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(p);
    to.sin_addr.s_addr = kCard;
    return ::sendto(k.get(), d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  };
  EXPECT_EQ(send_to_card(137, "nbns"), 4);
  EXPECT_EQ(send_to_card(138, "dgm"), 3);
  EXPECT_EQ(send_to_card(5000, "to the card"), 11);
  ASSERT_TRUE(testing::wait_for([&] { return sink->count() == 1; }, std::chrono::seconds(10)));
  const auto got = sink->take();
  EXPECT_EQ(got[0].data, "to the card");
  EXPECT_EQ(got[0].ip, kKernel);
  EXPECT_EQ(got[0].port, 9000);
  EXPECT_EQ(nbns->count(), 0u);  // sent before, never delivered

  // Back: the card learnt the kernel from its ARP request.
  const std::string back = "to the kernel";
  EXPECT_EQ(h.card().send_udp_datagram(idx, kKernel, 9000, reinterpret_cast<const uint8_t*>(back.data()), 13), 13);
  pollfd pf{k.get(), POLLIN, 0};
  ASSERT_EQ(poll_retry(&pf, 1, 10'000), 1);
  char buf[64];
  sockaddr_in from{};
  socklen_t fl = sizeof from;
  const ssize_t n = ::recvfrom(k.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), back);
  EXPECT_EQ(from.sin_addr.s_addr, kCard);
  EXPECT_EQ(ntohs(from.sin_port), 5000);

  // Two sends to a neighbour nobody has: both 0, one ARP request.
  const uint32_t nobody = vtap_ip4(198, 18, 0, 7);
  EXPECT_EQ(h.card().send_udp_datagram(idx, nobody, 9, reinterpret_cast<const uint8_t*>("x"), 1), 0);
  EXPECT_EQ(h.card().send_udp_datagram(idx, nobody, 9, reinterpret_cast<const uint8_t*>("x"), 1), 0);
  ASSERT_TRUE(testing::wait_for([&] { return h.card().queued_frames() == 0; }));
  EXPECT_EQ(h.count([&](const TapFrame& f) { return !f.to_card && testing::tap_is_arp_request(f, nobody); }), 1u);
  testing::tap_expect_clean_capture(h, "udp");
}

TEST(VTapCardNetns, MalformedFramesChangeNothing) {
  TapHarness h;
  if (!h.why().empty()) GTEST_SKIP() << h.why();
  const bool scapy = testing::run_command({"/usr/bin/python3", "-c", "import scapy.all"}).exit_code == 0;
  if (!scapy) GTEST_SKIP() << "python3-scapy missing: scripts/setup installs it";
  auto sink = std::make_shared<VTapSink>();
  int32_t port = 5000;
  ASSERT_GT(h.card().udp_bind(sink, port), 0);
  // Each frame as the kernel's interface sends it to the card; the card's MAC as target.
  const char* script = R"PY(
from scapy.all import Ether, IP, UDP, ARP, IPOption_NOP, Raw, sendp
import sys
card = "02:00:00:00:02:02"
e = Ether(dst=card, src="02:00:00:00:01:01")
frames = [
    e / IP(src="198.18.0.1", dst="198.18.0.2", options=[IPOption_NOP()] * 4) / UDP(sport=1, dport=5001) / b"opt",
    e / IP(src="198.18.0.1", dst="198.18.0.2") / UDP(sport=1, dport=5000, len=3) / b"three",
    e / IP(src="198.18.0.1", dst="198.18.0.2") / UDP(sport=1, dport=5000, len=4000) / b"four thousand",
    e / IP(src="198.18.0.1", dst="198.18.0.2", len=1400) / UDP(sport=1, dport=5000) / b"short",
    Ether(dst="ff:ff:ff:ff:ff:ff", src="02:00:00:00:01:09", type=0x0806) / bytes(ARP(op=1, hwsrc="02:00:00:00:01:09", psrc="198.18.0.9", pdst="198.18.0.2"))[:20],
    e / IP(src="198.18.0.1", dst="198.18.0.2") / UDP(sport=1, dport=5001) / (b"z" * (2048 - 42)),
]
for f in frames:
    sendp(f, iface="qtap0", verbose=False)
print(len(frames))
)PY";
  // Room on the kernel's side for the 2,048-byte frame.
  ASSERT_EQ(h.sh({"ip", "link", "set", "qtap0", "mtu", "2100"}).exit_code, 0);
  const auto r = h.sh({"/usr/bin/python3", "-c", script});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  ASSERT_TRUE(testing::wait_for([&] { return h.count([](const TapFrame& f) { return f.to_card && f.bytes[12] != 0x86; }) >= 6; },
                                std::chrono::seconds(10)));
  for (const TapFrame& f : h.frames()) {
    if (!f.to_card) continue;
    EXPECT_TRUE(f.result == -1 || f.result == static_cast<int32_t>(f.bytes.size())) << f.result;
  }
  EXPECT_EQ(sink->count(), 0u);
  EXPECT_TRUE(h.card().arp_nodes().empty());
  EXPECT_EQ(h.count([](const TapFrame& f) { return !f.to_card; }), 0u);  // nothing answered
}

}  // namespace tap_linux_netns_test
}  // namespace qelt

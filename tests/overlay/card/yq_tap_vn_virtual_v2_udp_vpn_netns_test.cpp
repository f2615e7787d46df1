// The whole road once: our KCP client on a card socket, the card, the VPN client, the fake
// node and a tap device the node holds as a group member, to our KCP server on the
// kernel's side of the tap; all in a network namespace of the test's own. Needs root.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "foundation/threads/loop_waker.h"
#include "net/kcp/yq_kcp_udp_class.h"
#include "net/kcp/yq_kcp_udp_class_svr.h"
#include "overlay/card/tap_linux.h"
#include "overlay/card/yq_tap_vn_virtual_v2.h"
#include "overlay/cli_v7_harness.h"
#include "overlay/overlay_test_constants.h"
#include "overlay/tap_harness.h"
#include "overlay/vpn/qj_data_encoder.h"
#include "support/fake_server_node.h"
#include "support/kcp_test_peers.h"
#include "support/netns.h"
#include "support/scope_exit.h"
#include "support/wait.h"

namespace qelt {
namespace yq_tap_vn_virtual_v2_udp_vpn_netns_test {

using overlay_test_support::ScopedTestOverlay;

// The card and the VPN client share this address, while the tap device and the node's group member
// share kTapMac. The first byte, 0x02, marks both as locally administered unicast addresses.
constexpr TByte6 kCardMac = {0x02, 0x5A, 0x00, 0x00, 0x02, 0x02};
constexpr TByte6 kTapMac = {0x02, 0x5A, 0x00, 0x00, 0x02, 0x01};

// The client core's share of the road: frames the card sends go to the VPN client from a
// pump thread; data frames the VPN client receives go into the card.
class VpnCard {
 public:
  // Must run on a thread inside the test's namespace, because the client is switched on here, on
  // the calling thread. The loop thread enters that namespace by itself through netns_tid.
  explicit VpnCard(pid_t netns_tid) {
    cli_v7_harness::configure(cli, "127.0.0.1");
    // Has to follow configure(), which puts the harness's own kCliMac into the same field.
    cli.NC_binder.NC_Mac_Addr = kCardMac;
    cli.NC_binder.set_param(ByteString(cli_v7_harness::groups_with("10.77.0.2")));
    card.set_mac_addr(ByteString(mac_to_text(kCardMac)));
    card.set_ip_address("10.77.0.2", "255.255.255.0");
    card.SetActive(true);
    card.Set_Wake_Handle(waker_);
    // Installed before the client and its loop start. The packet arrives const, so a heap copy is
    // made whose payload can be handed to the decoder as writable; a frame that fails to decode is
    // dropped.
    cli.set_On_Data_come([this](const TYQ_TLQN_Packet& p, uint32_t, uint32_t) {
      if (p.msg_type != MSG_TYPE_PACKET) return;
      auto q = std::make_unique<TYQ_TLQN_Packet>(p);
      MutableByteSpan pl = packet_payload(*q);
      uint8_t* out = pl.data();
      int32_t n = 0;
      if (TQJ_Encoder_Core::Decode_Data(q->key_index, pl.data(), static_cast<int32_t>(pl.size()),
                                        group_key_of(cli_v7_harness::kMainGroupName), out, 1, n))
        card.Write_Data(out, n);
    });
    cli.SetActive(true);
    loop_ = std::make_unique<cli_v7_harness::CliLoop>(cli, netns_tid);
    // Started in the constructor's body, when every member is initialised, including stop_, which
    // is declared after pump_.
    pump_ = std::thread([this] { pump(); });
  }
  // The flag is set before the wake, so a pump roused from its wait finds it and leaves. Pump and
  // loop both end before the client and card they use are switched off.
  ~VpnCard() {
    stop_.store(true);
    waker_->Wake();
    pump_.join();
    loop_.reset();
    cli.SetActive(false);
    card.SetActive(false);
  }

  TQJ_Common_net_cli_v7 cli;
  TYQ_Tap_Drivers_virtual card;

 private:
  void pump() {
    const uint8_t* p = nullptr;
    int32_t n = 0;
    uint8_t frame[2048];
    while (!stop_.load()) {
      waker_->begin_pass();
      card.Execute();
      while (card.Read_Data(p, n) > 0) {
        // Read_Data yields a pointer to const bytes, so the client gets a copy in the pump's own
        // buffer.
        std::memcpy(frame, p, static_cast<size_t>(n));
        cli.send_NC_packet2net(frame, n);
      }
      // The limit of 5 keeps card.Execute() running, and stop_ looked at, even when no wake comes.
      waker_->wait(nullptr, 0, 5);
    }
  }

  const std::shared_ptr<TLoopWaker> waker_ = std::make_shared<TLoopWaker>();
  std::unique_ptr<cli_v7_harness::CliLoop> loop_;
  std::thread pump_;
  std::atomic<bool> stop_{false};
};

TEST(VTapUdpVpnNetns, KcpFromACardSocketThroughTheNodeToTheKernel) {
  testing::NetnsThread ns;
  if (!ns.why().empty()) GTEST_SKIP() << ns.why();
  ScopedTestOverlay overlay;
  TYQ_Tap_Drivers_linux tap;
  ns.run([&] {
    testing::netns_ipv6_off();
    tap.params.NC_Name = "qvpn0";
    tap.params.NC_Mac_Addr_String = mac_to_text(kTapMac);
    tap.params.NC_Mac_Addr = kTapMac;
    tap.params.address_mode = "static";
    tap.params.Static_IP_Addr = "10.77.0.1";
    tap.params.Static_IP_Mask = "255.255.255.0";
    tap.params.MTU_Length = 1400;
    tap.SetActive(true);
  });
  if (!tap.Active()) GTEST_SKIP() << "no tap device: " << tap.Error_Text().str();
  // Declared before stop_all, so it runs after it: the node works on the tap's handle and must be
  // gone before the tap closes.
  const auto close_tap = testing::ScopeExit([&] { ns.run([&] { tap.SetActive(false); }); });

  std::unique_ptr<testing::FakeServerNode> node;
  std::unique_ptr<TYQ_KCP_UDP_SVR> svr;
  std::unique_ptr<VpnCard> vpn;
  // Also runs when an assertion returns early, hence the check for a server not yet created.
  const auto stop_all = testing::ScopeExit([&] {
    vpn.reset();
    if (svr) svr->SetActive(false);
    node.reset();
  });
  ns.run([&] {
    node = std::make_unique<testing::FakeServerNode>();
    svr = std::make_unique<TYQ_KCP_UDP_SVR>();
    svr->onRead = [](TYQ_KCP_UDP_SVR_Conn* c, Tfifo_Mem_stream* in) {
      const ByteString all = in->asString(0);
      in->Delete(static_cast<int32_t>(all.size()));
      c->sendString(all.view());
    };
    svr->SetActive(true);
  });
  ASSERT_TRUE(node->ok());
  ASSERT_GT(svr->Listen_port(), 0);
  node->set_unanswered("get_dev_x_vpn");
  // Group 7 and the key of "main" match what groups_with() gives the client and what VpnCard
  // deciphers with.
  node->attach_tap(tap.nc().device_handle, kTapMac, 7, group_key_of(cli_v7_harness::kMainGroupName));
  ns.run([&] { vpn = std::make_unique<VpnCard>(ns.tid()); });
  ASSERT_TRUE(testing::wait_for([&] { return vpn->cli.registered(); }, std::chrono::seconds(30)));

  TYQ_KCP_UDP_Cli kcp(true);
  kcp.func_on_create_udp = [&]() -> std::shared_ptr<IUDP_Socket> {
    auto s = vpn->card.Create_UDP_Client();
    if (s) s->SetActive(true);
    return s;
  };
  kcp.set_ServerHost("10.77.0.1:" + std::to_string(svr->Listen_port()));
  kcp.SetActive(true);
  const auto stop_kcp = testing::ScopeExit([&] { kcp.SetActive(false); });
  ASSERT_TRUE(testing::wait_for([&] { return kcp.connected(); }, std::chrono::seconds(30)));
  EXPECT_TRUE(testing::echo(kcp, testing::pattern(size_t{1} << 20, 77), std::chrono::seconds(120)));
  // Everything went through the node's tap member.
  EXPECT_GT(node->tap_frames_out(), 700u);
  // The echo carries 1,048,576 bytes each way; at 1400 bytes a frame that is at least 749 frames,
  // so 700 lies just below what the data alone needs.
  EXPECT_GT(node->tap_frames_in(), 700u);
}

}  // namespace yq_tap_vn_virtual_v2_udp_vpn_netns_test
}  // namespace qelt

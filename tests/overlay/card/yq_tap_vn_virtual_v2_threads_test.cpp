#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "overlay/card/yq_tap_vn_virtual_v2.h"
#include "overlay/vtap_test_frames.h"
#include "support/scope_exit.h"
#include "support/wait.h"

namespace qelt {
namespace yq_tap_vn_virtual_v2_threads_test {

using testing::Frame;
using testing::vtap_arp;
using testing::vtap_ip4;
using testing::vtap_ipv4;
using testing::vtap_udp_payload;
using testing::VTapSink;

// The receive thread writes frames in (datagrams for ports whose sockets come and go,
// ARP, echo requests), the pump runs Execute and takes frames out, and a third thread
// binds and unbinds sockets and sends through them. A sink may still get a datagram the
// receive thread found just before its unbind (the table's reference keeps it valid);
// under ThreadSanitizer nothing races, and every frame the pump takes is whole.
TEST(VTapCardThreads, ReceivePumpAndSocketsTogether) {
  const TByte6 peer{0x02, 0, 0, 0, 0, 1};
  const TByte6 card_mac{0x02, 0, 0, 0, 0, 2};
  const uint32_t peer_ip = vtap_ip4(10, 9, 0, 1);
  const uint32_t card_ip = vtap_ip4(10, 9, 0, 2);
  TYQ_Tap_Drivers_virtual card;
  card.set_mac_addr("02:00:00:00:00:02");
  card.set_ip_address("10.9.0.2", "255.255.255.0");
  card.SetActive(true);

  std::vector<Frame> frames;
  for (uint16_t p = 7000; p < 7004; ++p) frames.push_back(vtap_ipv4(card_mac, peer, 17, peer_ip, card_ip, vtap_udp_payload(9, p, "data")));
  frames.push_back(vtap_arp(1, peer, peer_ip, card_ip));
  frames.push_back(vtap_ipv4(card_mac, peer, 1, peer_ip, card_ip, testing::vtap_echo_request(1, 1, 32)));

  std::atomic<bool> stop{false};
  std::atomic<int64_t> taken{0};
  std::atomic<int64_t> delivered{0};
  std::thread pump([&] {
    const uint8_t* p = nullptr;
    int32_t n = 0;
    while (!stop.load()) {
      card.Execute();
      while (card.Read_Data(p, n) > 0) {
        if (n < 42) ADD_FAILURE() << n;
        taken.fetch_add(1);
      }
    }
  });
  std::thread sockets([&] {
    const uint8_t payload[4] = {1, 2, 3, 4};
    while (!stop.load()) {
      std::vector<std::pair<int32_t, std::shared_ptr<VTapSink>>> bound;
      for (int32_t port = 7000; port < 7004; ++port) {
        auto s = std::make_shared<VTapSink>();
        int32_t pt = port;
        const int32_t idx = card.udp_bind(s, pt);
        if (idx > 0) bound.emplace_back(idx, s);
      }
      for (auto& [idx, s] : bound) card.send_udp_datagram(idx, peer_ip, 9, payload, 4);
      for (auto& [idx, s] : bound) {
        card.udp_unbind(idx, s.get());
        s->active = false;
        delivered.fetch_add(static_cast<int64_t>(s->count()));
      }
    }
  });
  const auto stopper = testing::ScopeExit([&] {
    stop.store(true);
    pump.join();
    sockets.join();
  });
  for (int round = 0; round < 3000; ++round)
    for (const Frame& f : frames) ASSERT_EQ(card.Write_Data(f.data(), static_cast<int32_t>(f.size())), static_cast<int32_t>(f.size()));
  testing::wait_for([&] { return taken.load() > 0; });
  EXPECT_GT(taken.load(), 0);
}

// Datagrams arrive while the socket is switched off and on and a reader takes them: a
// delivery found just before a switch-off lands in the queue being let go, never in
// freed memory, and every datagram read is whole.
TEST(VTapCardThreads, DeliveryAgainstSwitchOffAndReads) {
  const TByte6 peer{0x02, 0, 0, 0, 0, 1};
  const TByte6 card_mac{0x02, 0, 0, 0, 0, 2};
  TYQ_Tap_Drivers_virtual card;
  card.set_ip_address("10.9.0.2", "255.255.255.0");
  card.SetActive(true);
  const Frame f = vtap_ipv4(card_mac, peer, 17, vtap_ip4(10, 9, 0, 1), vtap_ip4(10, 9, 0, 2),
                            vtap_udp_payload(9, 5000, std::string(100, 'd')));
  auto sock = card.Create_UDP_Client();
  sock->set_Bind_port(5000);
  sock->SetActive(true);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> reads{0};
  std::thread reader([&] {
    char buf[256];
    uint32_t ip = 0, port = 0;
    while (!stop.load()) {
      const int32_t n = sock->recv_from(buf, sizeof buf, ip, port);
      if (n > 0) {
        if (n != 100 || buf[0] != 'd' || buf[99] != 'd') ADD_FAILURE() << n;
        reads.fetch_add(1);
      }
    }
  });
  std::thread switcher([&] {
    while (!stop.load()) {
      sock->SetActive(false);
      sock->SetActive(true);
    }
  });
  const auto stopper = testing::ScopeExit([&] {
    stop.store(true);
    reader.join();
    switcher.join();
  });
  for (int i = 0; i < 20000 || reads.load() == 0; ++i) {
    ASSERT_EQ(card.Write_Data(f.data(), static_cast<int32_t>(f.size())), static_cast<int32_t>(f.size()));
    if (i > 2'000'000) break;
  }
  EXPECT_GT(reads.load(), 0);
}

}  // namespace yq_tap_vn_virtual_v2_threads_test
}  // namespace qelt

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "overlay/card/yq_tap_vn_virtual_v2.h"
#include "overlay/vtap_test_frames.h"

namespace qelt {
namespace yq_tap_vn_virtual_v2_udp_test {

using testing::Frame;
using testing::vtap_arp;
using testing::vtap_drain;
using testing::vtap_ip4;
using testing::vtap_ipv4;
using testing::vtap_udp_payload;

const TByte6 kPeerMac{0x02, 0, 0, 0, 0, 0x01};
const TByte6 kCardMac{0x02, 0, 0, 0, 0, 0x02};
constexpr uint32_t kPeerIp = vtap_ip4(10, 9, 0, 1);
constexpr uint32_t kCardIp = vtap_ip4(10, 9, 0, 2);

struct OnCard {
  OnCard() {
    card = std::make_unique<TYQ_Tap_Drivers_virtual>();
    card->set_mac_addr("02:00:00:00:00:02");
    card->set_ip_address("10.9.0.2", "255.255.255.0");
    card->SetActive(true);
  }
  // A datagram from the peer to port on the card.
  void from_peer(uint16_t port, const std::string& data, uint16_t sport = 7) {
    const Frame f = vtap_ipv4(kCardMac, kPeerMac, 17, kPeerIp, kCardIp, vtap_udp_payload(sport, port, data));
    ASSERT_EQ(card->Write_Data(f.data(), static_cast<int32_t>(f.size())), static_cast<int32_t>(f.size()));
  }
  std::shared_ptr<TYQ_VM_UDP_Client> open(int32_t bind_port) {
    auto s = card->Create_UDP_Client();
    s->set_Bind_port(bind_port);
    s->SetActive(true);
    return s;
  }
  std::unique_ptr<TYQ_Tap_Drivers_virtual> card;
};

TEST(VTapUdpSocket, PortsAndHandles) {
  OnCard k;
  const auto a = k.open(5000);
  ASSERT_TRUE(a->Active());
  EXPECT_EQ(a->bind_port(), 5000);
  EXPECT_GE(a->socketHandle(), 1);
  EXPECT_LE(a->socketHandle(), 127);
  EXPECT_EQ(a->socket_kind(), 0);
  const auto b = k.open(5000);  // the same port: the second stays off
  EXPECT_FALSE(b->Active());
  EXPECT_EQ(b->SocketHandle(), -1);
  const auto c = k.open(0);
  ASSERT_TRUE(c->Active());
  EXPECT_GE(c->Bind_port(), 40100);
  EXPECT_LE(c->Bind_port(), 50000);
  EXPECT_NE(c->SocketHandle(), a->SocketHandle());

  // Off and on again: the same port; reopened on 0: a drawn one.
  a->SetActive(false);
  EXPECT_EQ(a->SocketHandle(), -1);
  EXPECT_FALSE(k.card->udp_port_held(5000));
  a->SetActive(true);
  EXPECT_TRUE(a->Active());
  EXPECT_EQ(a->Bind_port(), 5000);
  a->reopen_on_port(0);
  EXPECT_TRUE(a->Active());
  EXPECT_GE(a->Bind_port(), 40100);
  EXPECT_FALSE(k.card->udp_port_held(5000));

  // A listening port wins over the bind port.
  auto svr = k.card->Create_UDP_SVR(6000);
  svr->SetActive(true);
  EXPECT_EQ(svr->Bind_port(), 6000);
}

TEST(VTapUdpSocket, WakesItsReaderOnADatagram) {
  OnCard k;
  const auto s = k.open(5000);
  auto w = std::make_shared<TLoopWaker>();
  s->set_data_waker(w);
  pollfd fds[1]{};
  w->begin_pass();
  EXPECT_FALSE(w->wait(fds, 1, 0));
  w->begin_pass();
  k.from_peer(5000, "x");
  EXPECT_TRUE(w->wait(fds, 1, 0));
  s->reopen_on_port(-1);  // kept across a switch off and on
  w->begin_pass();
  k.from_peer(5000, "y");
  EXPECT_TRUE(w->wait(fds, 1, 0));
}

// The event descriptor reads ready exactly while a datagram waits, as a kernel socket
// does, whoever waits on it: a datagram queued before the owner's wait is never missed.
TEST(VTapUdpSocket, ItsWaitHandleIsReadyExactlyWhileADatagramWaits) {
  OnCard k;
  const auto s = k.open(5000);
  const int fd = s->wait_handle();
  ASSERT_GE(fd, 0);
  EXPECT_NE(fd, s->socketHandle());
  EXPECT_EQ(s->wait_handle(), fd);  // one descriptor for the socket's life
  const auto ready = [fd] {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
  };
  char buf[64];
  uint32_t ip = 0, port = 0;
  EXPECT_FALSE(ready());
  k.from_peer(5000, "one");
  k.from_peer(5000, "two");
  EXPECT_TRUE(ready());
  EXPECT_TRUE(ready());  // looking does not clear it
  EXPECT_EQ(s->recv_from(buf, sizeof buf, ip, port), 3);
  EXPECT_TRUE(ready());  // one still waits
  EXPECT_EQ(s->recv_from(buf, sizeof buf, ip, port), 3);
  EXPECT_FALSE(ready());
  EXPECT_EQ(s->recv_from(buf, sizeof buf, ip, port), 0);

  // Switched off with a datagram queued and on again: the same descriptor, and the old
  // queue is gone with its readiness.
  k.from_peer(5000, "old");
  EXPECT_TRUE(ready());
  s->reopen_on_port(-1);
  EXPECT_EQ(s->wait_handle(), fd);
  EXPECT_FALSE(ready());
  k.from_peer(5000, "new");
  EXPECT_TRUE(ready());

  // Asked for only after a datagram came: ready at once.
  const auto late = k.open(5001);
  k.from_peer(5001, "early");
  pollfd p{late->wait_handle(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 1);
}

// Under a hold the datagrams of a run wait unannounced: the reader's descriptor and waker
// are told once, when the outermost hold ends, and a queue the reader emptied meanwhile
// stays unmarked. Without a hold each datagram is announced at once (above).
TEST(VTapUdpSocket, AHoldAnnouncesARunOnceWhenItEnds) {
  OnCard k;
  const auto s = k.open(5000);
  const auto other = k.open(5001);
  auto w = std::make_shared<TLoopWaker>();
  s->set_data_waker(w);
  const int fd = s->wait_handle();
  const int other_fd = other->wait_handle();
  const auto ready = [](int d) {
    pollfd p{d, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
  };
  pollfd fds[1]{};
  char buf[64];
  uint32_t ip = 0, port = 0;
  w->begin_pass();
  {
    TVTap_Wake_Hold outer;
    {
      TVTap_Wake_Hold inner;
      EXPECT_TRUE(TVTap_Wake_Hold::held());
      k.from_peer(5000, "one");
      k.from_peer(5000, "two");
      k.from_peer(5001, "else");
    }
    // The inner hold ended, the outer still holds.
    EXPECT_FALSE(ready(fd));
    EXPECT_FALSE(ready(other_fd));
    EXPECT_FALSE(w->wait(fds, 1, 0));
    // Queued all the same: a reader that looks without waiting finds them.
    EXPECT_EQ(other->recv_from(buf, sizeof buf, ip, port), 4);
  }
  EXPECT_FALSE(TVTap_Wake_Hold::held());
  EXPECT_TRUE(ready(fd));
  EXPECT_TRUE(w->wait(fds, 1, 0));
  EXPECT_FALSE(ready(other_fd));  // emptied before the hold ended
  EXPECT_EQ(s->recv_from(buf, sizeof buf, ip, port), 3);
  EXPECT_TRUE(ready(fd));
  EXPECT_EQ(s->recv_from(buf, sizeof buf, ip, port), 3);
  EXPECT_FALSE(ready(fd));

  // A datagram delivered without a hold while another thread's hold owes the mark gives
  // it at once.
  {
    TVTap_Wake_Hold hold;
    k.from_peer(5000, "held");
  }
  EXPECT_EQ(s->recv_from(buf, sizeof buf, ip, port), 4);
  std::thread([&] {
    TVTap_Wake_Hold hold;
    k.from_peer(5000, "a");
    std::thread([&] { k.from_peer(5000, "b"); }).join();
    EXPECT_TRUE(ready(fd));
  }).join();
  EXPECT_TRUE(ready(fd));
}

// The pump is woken once for the frames a hold queued, when it ends.
TEST(VTapUdpSocket, AHoldWakesThePumpOnceWhenItEnds) {
  OnCard k;
  auto w = std::make_shared<TLoopWaker>();
  k.card->Set_Wake_Handle(w);
  const auto s = k.open(5000);
  k.card->arp_learn(kPeerIp, kPeerMac);
  pollfd fds[1]{};
  w->begin_pass();
  {
    TVTap_Wake_Hold hold;
    EXPECT_EQ(s->send_to(kPeerIp, 7, "one", 3), 3);
    EXPECT_EQ(s->send_to(kPeerIp, 7, "two", 3), 3);
    EXPECT_FALSE(w->wait(fds, 1, 0));
  }
  EXPECT_TRUE(w->wait(fds, 1, 0));
  EXPECT_EQ(vtap_drain(*k.card).size(), 2u);
}

TEST(VTapUdpSocket, TheTableHolds127) {
  OnCard k;
  std::vector<std::shared_ptr<TYQ_VM_UDP_Client>> all;
  for (int i = 0; i < 127; ++i) {
    all.push_back(k.open(0));
    ASSERT_TRUE(all.back()->Active()) << i;
  }
  EXPECT_FALSE(k.open(0)->Active());
  all[40]->SetActive(false);
  EXPECT_TRUE(k.open(0)->Active());  // a freed index is found again
}

TEST(VTapUdpSocket, ReadsNeverWaitAndNeverOverrun) {
  OnCard k;
  const auto s = k.open(5000);
  char buf[64];
  uint32_t ip = 0, port = 0;
  ByteString ip_text;
  int32_t port_i = 0;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(s->ReadData(buf, sizeof buf, 5000, &ip_text, &port_i), 0);
  EXPECT_EQ(s->ReadData(buf, sizeof buf, -1, ip, port), 0);
  EXPECT_EQ(s->ReadData(buf, sizeof buf, ip, port), 0);
  EXPECT_EQ(s->recv_from(buf, sizeof buf, ip, port), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));

  k.from_peer(5000, std::string(1000, 'x'));
  k.from_peer(5000, "small", 4242);
  char small[16];
  EXPECT_EQ(s->recv_from(small, sizeof small, ip, port), 0);  // longer than the buffer: dropped
  EXPECT_EQ(s->Dropped_count(), 1);
  EXPECT_EQ(s->ReadData(small, sizeof small, 0, &ip_text, &port_i), 5);
  EXPECT_EQ(std::string(small, 5), "small");
  EXPECT_EQ(ip_text, "10.9.0.1");
  EXPECT_EQ(port_i, 4242);
}

// Datagrams of every size, queued in runs longer than the socket keeps buffers for and
// read between runs: each read gives exactly its own datagram's bytes, and the queue's
// bound still counts what waits.
TEST(VTapUdpSocket, EachReadGivesExactlyItsDatagram) {
  OnCard k;
  const auto s = k.open(5000);
  const size_t sizes[] = {1200, 3, 700, 1, 1300, 64};
  int sent = 0;
  int read = 0;
  char buf[2048];
  uint32_t ip = 0, port = 0;
  for (int run : {10, 100, 7, 150}) {
    for (int i = 0; i < run; ++i, ++sent) {
      std::string d(sizes[sent % 6], static_cast<char>('a' + sent % 26));
      d[0] = static_cast<char>(sent);
      k.from_peer(5000, d, static_cast<uint16_t>(1000 + sent % 50));
    }
    for (; read < sent; ++read) {
      SCOPED_TRACE(read);
      const int32_t n = s->recv_from(buf, sizeof buf, ip, port);
      ASSERT_EQ(n, static_cast<int32_t>(sizes[read % 6]));
      EXPECT_EQ(buf[0], static_cast<char>(read));
      EXPECT_EQ(std::string(buf + 1, static_cast<size_t>(n - 1)),
                std::string(static_cast<size_t>(n - 1), static_cast<char>('a' + read % 26)));
      EXPECT_EQ(ip, kPeerIp);
      EXPECT_EQ(port, static_cast<uint32_t>(1000 + read % 50));
    }
    EXPECT_EQ(s->recv_from(buf, sizeof buf, ip, port), 0);
  }
  // Everything read: the whole bound is free again.
  const std::string d(1024, 'q');
  for (int64_t i = 0; i < TYQ_VM_UDP_Client::kRecvQueueBytes / 1024; ++i) k.from_peer(5000, d);
  EXPECT_EQ(s->Dropped_count(), 0);
  k.from_peer(5000, d);
  EXPECT_EQ(s->Dropped_count(), 1);
}

TEST(VTapUdpSocket, TheReceiveQueueIsBounded) {
  OnCard k;
  const auto s = k.open(5000);
  const std::string d(1024, 'q');
  const int n = static_cast<int>(TYQ_VM_UDP_Client::kRecvQueueBytes / 1024);
  for (int i = 0; i < n + 10; ++i) k.from_peer(5000, d);
  EXPECT_EQ(s->Dropped_count(), 10);
  char buf[2048];
  uint32_t ip = 0, port = 0;
  EXPECT_EQ(s->recv_from(buf, sizeof buf, ip, port), 1024);  // room again
  k.from_peer(5000, d);
  EXPECT_EQ(s->Dropped_count(), 10);
}

TEST(VTapUdpSocket, SendsThroughTheCard) {
  OnCard k;
  const auto s = k.card->Create_UDP_Client();
  EXPECT_EQ(s->send_to(kPeerIp, 9, "x", 1), -1);  // off
  s->set_Bind_port(5000);
  s->SetActive(true);
  EXPECT_EQ(s->send_to("10.9.0.1:9", "abc", 3), 0);  // next hop unknown: ARP asked
  const Frame arp = vtap_arp(2, kPeerMac, kPeerIp, kCardIp, kCardMac);
  k.card->Write_Data(arp.data(), static_cast<int32_t>(arp.size()));
  vtap_drain(*k.card);
  EXPECT_EQ(s->WriteDataTo(std::string_view("10.9.0.1"), 9, "abc", 3), 3);
  EXPECT_EQ(s->WriteDataTo(kPeerIp, 9, "de", 2), 2);
  EXPECT_EQ(s->send_to("10.9.0.1:99999", "abc", 3), 0);
  const std::vector<Frame> out = vtap_drain(*k.card);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(testing::vtap_get16(out[0], 34), 5000);
  EXPECT_EQ(testing::vtap_get16(out[0], 36), 9);
  s->ping("10.9.0.1");
  EXPECT_EQ(vtap_drain(*k.card).size(), 1u);
  EXPECT_EQ(s->icmp().err_code, 0);
}

TEST(VTapUdpSocket, OutlivesItsCardAndComesBackOnlyToIt) {
  OnCard k;
  const auto s = k.open(5000);
  k.card->SetActive(false);
  EXPECT_FALSE(s->Active());  // its card is off
  s->reopen_on_port(-1);
  EXPECT_FALSE(s->Active());  // and stays so while the card is off
  k.card->SetActive(true);
  s->reopen_on_port(-1);
  EXPECT_TRUE(s->Active());
  k.card.reset();
  EXPECT_FALSE(s->Active());
  EXPECT_EQ(s->send_to(kPeerIp, 9, "x", 1), -1);
  s->SetActive(false);
  s->SetActive(true);
  EXPECT_FALSE(s->Active());
}

TEST(VTapUdpSocket, ServerHands31DatagramsAPass) {
  OnCard k;
  auto svr = k.card->Create_UDP_SVR(6000);
  svr->SetActive(true);
  std::vector<std::string> got;
  svr->on_data_come = [&](uint32_t ip, uint32_t port, const uint8_t* d, int32_t n) {
    EXPECT_EQ(ip, kPeerIp);
    EXPECT_EQ(port, 7u);
    got.emplace_back(reinterpret_cast<const char*>(d), static_cast<size_t>(n));
  };
  for (int i = 0; i < 40; ++i) k.from_peer(6000, "d" + std::to_string(i));
  svr->Execute();
  ASSERT_EQ(got.size(), 31u);
  EXPECT_EQ(got[0], "d0");
  EXPECT_EQ(got[30], "d30");
  svr->Execute();
  EXPECT_EQ(got.size(), 40u);
  EXPECT_EQ(k.card->Create_UDP_SVR(1) != nullptr, true);
  k.card->SetActive(false);
  EXPECT_EQ(k.card->Create_UDP_SVR(1), nullptr);
  EXPECT_EQ(k.card->Create_UDP_Client(), nullptr);
}

}  // namespace yq_tap_vn_virtual_v2_udp_test
}  // namespace qelt

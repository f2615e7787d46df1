// The UDP server base across threads: the ring between one producer and one consumer, and
// each sender's datagrams in order on one of four delivery threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "net/servers/yq_svr_socket_udp.h"
#include "net/sockets/yq_cli_socket_udp.h"
#include "net/sockets/yq_socket_basefunc.h"
#include "support/wait.h"

namespace qelt {
namespace yq_svr_socket_udp_threads_test {

using testing::wait_for;

// Every push is seen once, in order, with every byte the producer wrote; a full ring makes
// the producer retry, so nothing is dropped by the producer's own doing.
TEST(SpscUdpRingThreadsTest, OneProducerAndOneConsumerSeeEveryDatagramWhole) {
  TYQ_SPSC_UDP_Ring ring(6);  // small, so the ring is full and empty many times
  constexpr uint32_t kCount = 60'000;
  auto fill = [](uint32_t i, uint8_t* b) {
    const size_t n = 4 + i % 200;
    std::memcpy(b, &i, 4);
    for (size_t k = 4; k < n; ++k) b[k] = static_cast<uint8_t>(i + k);
    return static_cast<int32_t>(n);
  };
  int64_t refused = 0;
  std::thread producer([&] {
    uint8_t buf[256];
    for (uint32_t i = 0; i < kCount; ++i) {
      const int32_t n = fill(i, buf);
      while (!ring.Push(i * 3, i, buf, n)) {
        ++refused;
        std::this_thread::yield();
      }
    }
  });
  uint8_t want[256];
  uint32_t next = 0;
  bool ok = true;
  while (next < kCount && ok) {
    TYQ_SPSC_UDP_Ring_Slot* s = ring.Peek();
    if (!s) {
      std::this_thread::yield();
      continue;
    }
    const int32_t n = fill(next, want);
    ok = s->From_IP == next * 3 && s->From_Port == next && s->Datalen == n &&
         std::memcmp(s->Data, want, static_cast<size_t>(n)) == 0;
    ring.Advance();
    ++next;
  }
  producer.join();
  EXPECT_TRUE(ok) << "datagram " << next - 1;
  EXPECT_EQ(next, kCount);
  EXPECT_EQ(ring.Peek(), nullptr);
  // Every refusal was a full ring, and each was counted.
  EXPECT_EQ(ring.Dropped(), refused);
}

// Senders on four loopback addresses, one per queue: each sender's datagrams arrive in the
// order sent and all on one delivery thread, and the four queues use four threads.
TEST(UdpServerBaseThreadsTest, EachSendersDatagramsStayInOrderOnOneOfFourThreads) {
  TYQ_UDP_Server_Base svr(true, true);
  struct Seen {
    uint32_t next = 0;
    bool in_order = true;
    std::set<std::thread::id> threads;
  };
  std::mutex m;
  std::map<std::pair<uint32_t, int32_t>, Seen> seen;
  std::atomic<uint32_t> delivered{0};
  svr.On_UDP_Data = [&](uint32_t ip, int32_t port, const void* data, int32_t len) {
    uint32_t v = 0;
    if (len >= 4) std::memcpy(&v, data, 4);
    {
      std::lock_guard g(m);
      Seen& s = seen[{ip, port}];
      if (v != s.next) s.in_order = false;
      s.next = v + 1;
      s.threads.insert(std::this_thread::get_id());
    }
    delivered.fetch_add(1);
  };
  svr.set_BindIP("127.0.0.1");
  svr.SetActive(true);
  ASSERT_TRUE(svr.Active());

  const char* addrs[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"};  // queues 0..3
  std::vector<std::unique_ptr<TYQ_UDP_SVR_Socket>> senders;
  for (int copy = 0; copy < 2; ++copy) {
    for (const char* a : addrs) {
      auto s = std::make_unique<TYQ_UDP_SVR_Socket>();
      s->bind_host = ByteString(std::string_view(a));
      s->SetActive(true);
      ASSERT_TRUE(s->Active()) << a;
      senders.push_back(std::move(s));
    }
  }
  const uint32_t per_sender = 1500;
  uint32_t sent = 0;
  for (uint32_t i = 0; i < per_sender; ++i) {
    for (auto& s : senders) {
      char d[16] = {};
      std::memcpy(d, &i, 4);
      ASSERT_EQ(s->WriteDataTo(std::string_view("127.0.0.1"), svr.BindPort(), d, sizeof d), 16);
      ++sent;
    }
    // Paced, so neither the kernel's buffer nor a ring overflows.
    if (i % 50 == 49) {
      ASSERT_TRUE(wait_for([&] { return delivered.load() == sent; })) << i;
    }
  }
  ASSERT_TRUE(wait_for([&] { return delivered.load() == sent; }));
  svr.SetActive(false);
  EXPECT_EQ(svr.Dropped(), 0);
  std::lock_guard g(m);
  ASSERT_EQ(seen.size(), senders.size());
  std::set<std::thread::id> all;
  for (auto& [who, s] : seen) {
    SCOPED_TRACE(std::string(std::string_view(sock_ip_int_to_str(who.first))));
    EXPECT_TRUE(s.in_order);
    EXPECT_EQ(s.next, per_sender);
    EXPECT_EQ(s.threads.size(), 1u);
    all.insert(s.threads.begin(), s.threads.end());
  }
  EXPECT_EQ(all.size(), 4u);
}

}  // namespace
}  // namespace qelt

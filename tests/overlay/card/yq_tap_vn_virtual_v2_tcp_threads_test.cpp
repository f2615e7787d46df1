// The card's TCP under concurrent use: two cards joined by an in-memory pump (input and
// Execute on its thread), a writer, a reader and a closer on theirs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "overlay/card/yq_tap_vn_virtual_v2.h"
#include "overlay/vtap_test_frames.h"
#include "support/scope_exit.h"
#include "support/wait.h"

namespace qelt {
namespace yq_tap_vn_virtual_v2_tcp_threads_test {

using testing::vtap_ip4;

constexpr uint32_t kIpA = vtap_ip4(10, 9, 0, 1);
constexpr uint32_t kIpB = vtap_ip4(10, 9, 0, 2);

struct TwoCards {
  TwoCards() {
    a.set_mac_addr("02:00:00:00:00:01");
    a.set_ip_address("10.9.0.1", "255.255.255.0");
    b.set_mac_addr("02:00:00:00:00:02");
    b.set_ip_address("10.9.0.2", "255.255.255.0");
    a.SetActive(true);
    b.SetActive(true);
    a.arp_learn(kIpB, b.local_mac());
    b.arp_learn(kIpA, a.local_mac());
    pump = std::thread([this] {
      uint8_t buf[2048];
      while (!stop.load()) {
        bool worked = false;
        int32_t n = 0;
        // Each card takes what the other queued as one run of input.
        b.Write_Batch(true);
        while ((n = a.Read_Data_Directly(buf, sizeof buf)) > 0) {
          b.Write_Data(buf, n);
          worked = true;
        }
        b.Write_Batch(false);
        a.Write_Batch(true);
        while ((n = b.Read_Data_Directly(buf, sizeof buf)) > 0) {
          a.Write_Data(buf, n);
          worked = true;
        }
        a.Write_Batch(false);
        a.Execute();
        b.Execute();
        if (!worked) std::this_thread::yield();
      }
    });
  }
  ~TwoCards() {
    stop.store(true);
    pump.join();
    a.SetActive(false);
    b.SetActive(false);
  }
  TYQ_Tap_Drivers_virtual a, b;
  std::atomic<bool> stop{false};
  std::thread pump;
};

TEST(VTapTcpThreads, InputExecuteReadsWritesAndClosesOnFourThreads) {
  TwoCards k;
  TYQ_VM_TCP_Base& ta = *k.a.tcp_base();
  TYQ_VM_TCP_Base& tb = *k.b.tcp_base();
  const int32_t data_listener = ta.socket_create_svr(80);
  const int32_t churn_listener = ta.socket_create_svr(81);
  ASSERT_GT(data_listener, 0);
  ASSERT_GT(churn_listener, 0);
  constexpr int kRounds = 12;
  constexpr int32_t kBytes = 64 * 1024;
  std::atomic<int64_t> written{0}, read{0};
  std::atomic<bool> writer_done{false}, closer_stop{false};
  std::atomic<int> churned{0};
  std::atomic<size_t> still_open{0};  // the reader's, for the failure message

  std::thread writer([&] {
    const std::string chunk(4096, 'w');
    for (int r = 0; r < kRounds; ++r) {
      const int32_t n = tb.socket_create_cli(kIpA, 80);
      if (n < 0) continue;
      if (!testing::wait_for([&] { return tb.socket_query_state(n) == kTCP_ESTABLISHED_ACTIVE; },
                             std::chrono::seconds(20)))
        continue;
      int32_t left = kBytes;
      testing::wait_for(
          [&] {
            const int32_t w = tb.socket_write(n, chunk.data(), std::min<int32_t>(left, 4096));
            if (w > 0) {
              left -= w;
              written.fetch_add(w);
            }
            return w < 0 || left == 0;
          },
          std::chrono::seconds(20));
      tb.socket_close(n);
    }
    writer_done.store(true);
  });
  std::thread reader([&] {
    std::vector<int32_t> open;
    char buf[8192];
    testing::wait_for(
        [&] {
          const int32_t n = ta.socket_accept(data_listener);
          if (n > 0) open.push_back(n);
          for (auto it = open.begin(); it != open.end();) {
            const int32_t r = ta.socket_read(*it, buf, sizeof buf);
            if (r > 0) read.fetch_add(r);
            // The state first: once the peer's FIN is in, no byte comes after it, so an
            // empty buffer seen after that is the end. Asked the other way round, the last
            // bytes and the FIN can come between the two questions and be closed unread.
            const int32_t state = ta.socket_query_state(*it);
            int32_t avail = 0;
            ta.socket_read_buf_query(*it, "ww", avail);
            if (state == kTCP_CLOSE_WAIT && avail == 0) {
              ta.socket_close(*it);
              it = open.erase(it);
            } else {
              ++it;
            }
          }
          still_open.store(open.size());
          return writer_done.load() && open.empty() && read.load() == written.load();
        },
        std::chrono::seconds(60));
  });
  // Sessions opened and closed at once, on both cards, while the others carry data; and
  // numbers of the others closed under them after their use (the records stay valid).
  std::thread closer([&] {
    // Bounded: a session closed before its SYN-ACK came leaves the other card's half open
    // until its retransmissions give up.
    while (!closer_stop.load() && churned.load() < 200) {
      const int32_t n = tb.socket_create_cli(kIpA, 81);
      const int32_t m = ta.socket_accept(churn_listener);
      if (m > 0) ta.socket_close(m);
      if (n > 0) tb.socket_close(n);
      churned.fetch_add(1);
      std::this_thread::yield();
    }
  });
  const auto join = testing::ScopeExit([&] {
    closer_stop.store(true);
    writer.join();
    reader.join();
    closer.join();
  });
  ASSERT_TRUE(testing::wait_for([&] { return writer_done.load(); }, std::chrono::seconds(120)));
  EXPECT_TRUE(testing::wait_for([&] { return read.load() == written.load(); }, std::chrono::seconds(60)))
      << "read " << read.load() << " of " << written.load() << ", " << still_open.load() << " sessions open";
  EXPECT_EQ(written.load(), int64_t{kRounds} * kBytes);
  // On two busy cores the closer may not have had its turn before the data was through.
  EXPECT_TRUE(testing::wait_for([&] { return churned.load() > 0; }, std::chrono::seconds(20)));
}

}  // namespace yq_tap_vn_virtual_v2_tcp_threads_test
}  // namespace qelt

// The mixed server under churn: KCP and TCP peers connect, echo and leave from several
// threads while the table is walked, and the server is switched off with peers still on.
#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/kcp/yq_kcp_udp_class.h"
#include "net/servers/yq_svr_socket_v3.h"
#include "support/kcp_test_peers.h"
#include "support/mix_echo_conn.h"
#include "support/stress.h"
#include "support/tcp_loopback.h"
#include "support/wait.h"

namespace qelt {
namespace yq_svr_socket_v3_threads_test {

using testing::wait_for;

TEST(MixSvrThreadsTest, PeersComeAndGoWhileDataFlows) {
  TYQ_Socket_svr_New_mix svr;
  svr.bind_ip = ByteString("127.0.0.1");
  svr.set_ConnClass([] { return std::make_shared<testing::MixEchoConn>(); });
  std::atomic<int> connected{0}, disconnected{0};
  svr.onConnected = [&](TYQ_Socket_svr_conn_v3*) { connected.fetch_add(1); };
  svr.onDisconnect = [&](TYQ_Socket_svr_conn_v3*) { disconnected.fetch_add(1); };
  svr.SetActive(true);
  ASSERT_TRUE(svr.Active());
  const int32_t port = svr.Listen_port();
  constexpr int kRounds = 6;
  std::atomic<int> ok{0};
  std::vector<std::thread> peers;
  const int kcp_threads = testing::stress_threads(3);
  for (int t = 0; t < kcp_threads; ++t) {
    peers.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        TYQ_KCP_UDP_Cli cli(false);
        cli.set_ServerHost("127.0.0.1:" + std::to_string(port));
        cli.SetActive(true);
        if (!wait_for([&] { cli.execute(); return cli.connected(); })) return;
        const std::string data = testing::pattern(32 << 10, static_cast<uint64_t>(t * 100 + r));
        cli.SendData(data.data(), static_cast<int32_t>(data.size()));
        std::string back;
        char buf[8192];
        wait_for([&] {
          cli.execute();
          for (int32_t n; (n = cli.readData(buf, sizeof buf)) > 0;) back.append(buf, static_cast<size_t>(n));
          return back.size() >= data.size();
        });
        if (back == data) ok.fetch_add(1);
        cli.SetActive(false);
      }
    });
  }
  peers.emplace_back([&] {
    for (int r = 0; r < kRounds; ++r) {
      const int fd = testing::connect_loopback(port);
      const std::string data = testing::pattern(16 << 10, static_cast<uint64_t>(900 + r));
      if (fd < 0 || !write_all(fd, data.data(), data.size())) return;
      if (testing::read_n(fd, data.size()) == data) ok.fetch_add(1);
      close_fd(fd);
    }
  });
  std::atomic<bool> stop{false};
  std::thread walker([&] {
    while (!stop) {
      svr.ForEachConn([](TYQ_Socket_svr_conn_v3* c, int64_t, bool&) { (void)c->out_buf_data_len(); }, 0);
      svr.BroadCastSend("", 0, 0);
      (void)svr.connCount();
      std::this_thread::yield();
    }
  });
  for (auto& p : peers) p.join();
  stop = true;
  walker.join();
  EXPECT_EQ(ok, (kcp_threads + 1) * kRounds);
  // The last peers may still be closing; switching off ends them before the transports.
  TYQ_KCP_UDP_Cli left(true);
  left.set_ServerHost("127.0.0.1:" + std::to_string(port));
  left.SetActive(true);
  ASSERT_TRUE(wait_for([&] { return left.connected(); }));
  svr.SetActive(false);
  EXPECT_EQ(svr.connCount(), 0);
  EXPECT_EQ(connected.load(), disconnected.load());
}

// A source over a shared body that counts its destruction.
struct MixChurnSource : TYQ_Data_source_base {
  MixChurnSource(const std::string* b, std::atomic<int>* freed) : body(b), freed_(freed) {
    SetSize(static_cast<int64_t>(b->size()));
  }
  ~MixChurnSource() override { freed_->fetch_add(1); }
  int32_t ReadData(void* buf, int32_t len, int64_t offset) override {
    if (offset < 0 || offset >= Size()) return 0;
    const int64_t n = std::min<int64_t>(len, Size() - offset);
    std::memcpy(buf, body->data() + offset, static_cast<size_t>(n));
    return static_cast<int32_t>(n);
  }
  const std::string* body;
  std::atomic<int>* freed_;
};

// Data-source sends run on the workers while their peers read them whole, leave half-way or
// never read and are cut by the switch-off: every source the sends own is freed exactly once.
TEST(MixSvrThreadsTest, SendsFinishOrAreCutWithEverySourceFreedOnce) {
  TYQ_Socket_svr_New_mix svr;
  svr.bind_ip = ByteString("127.0.0.1");
  svr.set_MaxThreadCount(4);
  std::atomic<int> connected{0};
  svr.onConnected = [&](TYQ_Socket_svr_conn_v3*) { connected.fetch_add(1); };
  svr.SetActive(true);
  ASSERT_TRUE(svr.Active());
  const int32_t port = svr.Listen_port();
  const std::string body = testing::pattern(96 << 10, 21);
  constexpr int kSources = 3;
  const size_t whole = body.size() * kSources;
  constexpr size_t kLeaveAfter = 32 << 10;

  // KCP peers: one reads everything, one leaves half-way.
  struct KcpPeer {
    TYQ_KCP_UDP_Cli cli{true};
    std::atomic<size_t> got{0};
  };
  KcpPeer kcp_whole, kcp_leaver;
  for (KcpPeer* k : {&kcp_whole, &kcp_leaver}) {
    k->cli.onDataCome = [k](TYQ_KCP_UDP_Cli*, Tfifo_Mem_stream* d) {
      const int32_t n = d->DataLength();
      d->Delete(n);
      k->got.fetch_add(static_cast<size_t>(n));
      return true;
    };
    k->cli.set_ServerHost("127.0.0.1:" + std::to_string(port));
    k->cli.SetActive(true);
  }
  // TCP peers: half read everything, half leave half-way; one more never reads.
  const int tcp_peers = testing::stress_threads(4);
  std::vector<int> fds;
  for (int i = 0; i < tcp_peers + 1; ++i) fds.push_back(testing::connect_loopback(port));
  const int total = tcp_peers + 3;
  ASSERT_TRUE(wait_for([&] { return connected == total; }));

  std::atomic<int> freed{0}, started{0};
  svr.ForEachConn(
      [&](TYQ_Socket_svr_conn_v3* c, int64_t, bool&) {
        std::vector<TYQ_Data_source_base*> list;
        for (int k = 0; k < kSources; ++k) list.push_back(new MixChurnSource(&body, &freed));
        if (c->yq_sendFiles(list, true)) {
          started.fetch_add(1);
        } else {
          for (auto* src : list) delete src;
        }
      },
      0);
  EXPECT_EQ(started, total);

  std::atomic<int> whole_ok{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < tcp_peers; ++i) {
    readers.emplace_back([&, i] {
      const int fd = fds[static_cast<size_t>(i)];
      const bool leave = i % 2 == 1;
      size_t got = 0;
      char buf[16384];
      for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll_retry(&p, 1, 60'000) <= 0) break;
        const ssize_t n = read_some(fd, buf, sizeof buf);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
        if (leave && got >= kLeaveAfter) break;
      }
      if (!leave && got == whole) whole_ok.fetch_add(1);
      close_fd(fd);
    });
  }
  ASSERT_TRUE(wait_for([&] { return kcp_leaver.got >= kLeaveAfter; }));
  kcp_leaver.cli.SetActive(false);
  for (auto& r : readers) r.join();
  ASSERT_TRUE(wait_for([&] { return !kcp_whole.cli.Active(); })) << "closed once everything was sent";
  EXPECT_EQ(kcp_whole.got, whole);
  EXPECT_EQ(whole_ok, (tcp_peers + 1) / 2);
  // The peer that never reads still has its send under way; the switch-off cuts it.
  svr.SetActive(false);
  close_fd(fds.back());
  EXPECT_EQ(freed, kSources * total);
}

// A connection whose switch-off, when a thread other than the owner's starts it, gives the
// CPU away before the base switch-off runs, as a derived class doing its own work there
// would: the window in which the connection is going off but still holds its table slot.
// It tallies every switch-on and completed switch-off.
struct OffTally {
  std::thread::id owner = std::this_thread::get_id();
  std::atomic<int> on{0}, off{0}, off_after_return{0};
  std::atomic<bool> returned{false};
};

class SlowOffConn : public TYQ_Socket_svr_conn_v3 {
 public:
  explicit SlowOffConn(OffTally* t) : t_(t) {}
  ~SlowOffConn() override { SetActive(false); }

 protected:
  void Activate() override {
    TYQ_Socket_svr_conn_v3::Activate();
    t_->on.fetch_add(1);
  }
  void Deactivate() override {
    const bool worker = std::this_thread::get_id() != t_->owner;
    if (worker) {
      for (int i = 0; i < 20; ++i) std::this_thread::yield();
    }
    TYQ_Socket_svr_conn_v3::Deactivate();
    // Out of its slot by now: the owner's switch-off must still wait for the rest.
    if (worker) {
      for (int i = 0; i < 20; ++i) std::this_thread::yield();
    }
    if (t_->returned) t_->off_after_return.fetch_add(1);
    t_->off.fetch_add(1);
  }

 private:
  OffTally* t_;
};

// The server is switched off while its workers are closing connections (peers that left,
// KCP closes) and while they switch off the rest of their run queues on their own. When
// the switch-off returns, every connection is off, the count is 0 and every KCP connect
// has its disconnect; none of that changes afterwards.
TEST(MixSvrThreadsTest, SwitchOffWaitsForConnectionsAlreadyGoingOff) {
  OffTally tally;
  std::atomic<int> kcp_connected{0}, kcp_disconnected{0}, connected{0};
  TYQ_Socket_svr_New_mix svr;
  svr.bind_ip = ByteString("127.0.0.1");
  svr.set_MaxThreadCount(testing::stress_threads(4) + 1);
  svr.set_ConnClass([&] { return std::make_shared<SlowOffConn>(&tally); });
  svr.onConnected = [&](TYQ_Socket_svr_conn_v3* c) {
    connected.fetch_add(1);
    if (c->socket_mode() == skm_udp) kcp_connected.fetch_add(1);
  };
  svr.onDisconnect = [&](TYQ_Socket_svr_conn_v3* c) {
    if (c->socket_mode() == skm_udp) kcp_disconnected.fetch_add(1);
  };
  constexpr int kRounds = 12;
  constexpr int kTcp = 8, kKcp = 8;
  std::vector<std::unique_ptr<testing::RawPeer>> kcp_peers;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    tally.returned = false;
    connected = 0;
    svr.SetActive(true);
    ASSERT_TRUE(svr.Active());
    const int32_t port = svr.Listen_port();
    if (kcp_peers.empty()) {
      for (int i = 0; i < kKcp; ++i) kcp_peers.push_back(std::make_unique<testing::RawPeer>(port));
    }
    std::vector<int> fds;
    for (int i = 0; i < kTcp; ++i) {
      fds.push_back(testing::connect_loopback(port));
      ASSERT_GE(fds.back(), 0);
    }
    const auto nonce = [&](int i, int k) { return static_cast<uint16_t>(1 + round * 64 + i * 2 + k); };
    const auto session = [&](int i) { return static_cast<uint32_t>(0x5000 + round * 64 + i); };
    const auto send_connects = [&] {
      for (int i = 0; i < kKcp; ++i) kcp_peers[static_cast<size_t>(i)]->send(testing::ctl(1, nonce(i, 0), session(i)));
    };
    for (auto& p : kcp_peers) p->port = port;
    send_connects();
    // As a KCP client does, a connect not answered within a second is sent again (the same
    // nonce: a copy of one that came is dropped): a datagram may be lost on a loaded machine.
    const auto all_in = [&] { return connected == kTcp + kKcp; };
    for (int tries = 0; tries < 60 && !wait_for(all_in, std::chrono::seconds(1)); ++tries) send_connects();
    ASSERT_TRUE(all_in()) << connected.load();
    // Half the peers of each kind leave; the server goes off while their workers close them.
    for (int i = 0; i < kTcp; i += 2) close_fd(fds[static_cast<size_t>(i)]);
    for (int i = 0; i < kKcp; i += 2) {
      kcp_peers[static_cast<size_t>(i)]->send(testing::ctl(4, nonce(i, 1), session(i)));
    }
    svr.SetActive(false);
    const int count = svr.connCount();
    const int on = tally.on, off = tally.off;
    const int kc = kcp_connected, kd = kcp_disconnected;
    tally.returned = true;
    EXPECT_EQ(count, 0);
    EXPECT_EQ(off, on) << "connections still going off when the switch-off returned";
    EXPECT_EQ(kd, kc) << "KCP disconnects still to come when the switch-off returned";
    // Whatever was still going off settles; the count must not move from 0 then.
    EXPECT_TRUE(wait_for([&] { return tally.off == tally.on; }));
    EXPECT_EQ(svr.connCount(), 0);
    EXPECT_EQ(tally.off_after_return.load(), 0);
    for (int i = 1; i < kTcp; i += 2) close_fd(fds[static_cast<size_t>(i)]);
    if (HasFailure()) break;
  }
}

// What a connection with descriptors of its own (a relay's far side) looks at in
// Idle_Extra, which its switch-off frees. Once the owner has begun to switch the server
// off, Idle_Extra holds on a while, watching for a switch-off that comes in meanwhile.
struct ExtraWaitState {
  std::atomic<bool> owner_switching{false};
  std::atomic<bool> holding{false};  // Idle_Extra is waiting, the owner may go on
  std::atomic<int> inside{0};
  std::atomic<int> torn{0};  // switch-offs that ran while Idle_Extra was inside
};

class ExtraWaitConn : public TYQ_Socket_svr_conn_v3 {
 public:
  explicit ExtraWaitConn(ExtraWaitState* s) : s_(s) {}
  ~ExtraWaitConn() override { SetActive(false); }

 protected:
  void Activate() override {
    far_ = std::make_unique<int>(7);
    TYQ_Socket_svr_conn_v3::Activate();
  }
  void Deactivate() override {
    if (s_->inside.load() > 0) s_->torn.fetch_add(1);
    TYQ_Socket_svr_conn_v3::Deactivate();
    far_.reset();
  }
  void Idle_Extra(TIdle_Wait& w) override {
    s_->inside.fetch_add(1);
    if (s_->owner_switching.load() && !s_->holding.exchange(true)) {
      wait_for([&] { return s_->torn.load() > 0; }, std::chrono::milliseconds(300));
    }
    if (far_) w.IdleUntil(tick_msec() + *far_);
    s_->inside.fetch_sub(1);
  }

 private:
  ExtraWaitState* s_;
  std::unique_ptr<int> far_;
};

TEST(MixSvrThreadsTest, SwitchOffWaitsForAWorkerInsideIdleExtra) {
  ExtraWaitState st;
  TYQ_Socket_svr_New_mix svr;
  svr.bind_ip = ByteString("127.0.0.1");
  svr.set_ConnClass([&] { return std::make_shared<ExtraWaitConn>(&st); });
  std::atomic<int> connected{0};
  svr.onConnected = [&](TYQ_Socket_svr_conn_v3*) { connected.fetch_add(1); };
  svr.SetActive(true);
  ASSERT_TRUE(svr.Active());
  UniqueFd fd(testing::connect_loopback(svr.Listen_port()));
  ASSERT_TRUE(fd);
  ASSERT_TRUE(wait_for([&] { return connected.load() == 1; }));
  st.owner_switching = true;
  // The connection asks for a step every 7 ms: a worker comes into Idle_Extra soon.
  ASSERT_TRUE(wait_for([&] { return st.holding.load(); }));
  svr.SetActive(false);
  EXPECT_EQ(st.torn.load(), 0) << "switched off while a worker was inside Idle_Extra";
  EXPECT_EQ(svr.connCount(), 0);
}

}  // namespace
}  // namespace qelt

// The client core under several threads: API calls from four threads while the pumps run,
// a handle closed while a call is in flight (the core lives until the call is done), a
// client closed from inside its own event callback, and cores stopped while datagrams flow
// between them through the fake node on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/json/ex_funcs_json.h"
#include "overlay/core/vorn_cli_main_dm.h"
#include "overlay/overlay_test_constants.h"
#include "overlay/vorn_cli_harness.h"
#include "support/fake_server_node.h"
#include "support/scope_exit.h"
#include "support/test_clock.h"
#include "support/wait.h"

namespace qelt {
namespace vorn_cli_main_dm_threads_test {

using overlay_test_support::ScopedTestOverlay;
using vorn_cli_harness::ip4;

std::string params_for(const std::string& host, const char* sn, const char* ip) {
  return R"({"host":")" + host + R"(","dev_sn":")" + sn + R"(","group":"7:main","ip_addr":")" + ip + R"("})";
}

TEST(VornCliThreads, ApiCallsFromFourThreadsWhileThePumpsRun) {
  void* h = vorn_cli_init(R"({"ip_addr":"10.9.0.2/24","tag":"t"})", nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  const auto close = testing::ScopeExit([&] { vorn_cli_close(h); });
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        const int32_t idx = vudp_create(h, 0);
        if (idx < 1 || idx > 255) {
          bad++;
          continue;
        }
        // The next hop is not known: the card sends an ARP request instead.
        if (vudp_send_to(h, idx, ip4("10.9.0.1"), 9000 + t, "d", 1) < 0) bad++;
        uint8_t b[16];
        if (vudp_recv_from(h, idx, nullptr, nullptr, b, sizeof b) != 0) bad++;
        const char* s = vorn_cli_state(h, 0);
        if (s == nullptr || json_get_int(ByteString(std::string_view(s)), "ret") != -1) bad++;
        if (vorn_cli_ping(h, "[\"10.9.0.1\",\"10.9.0.3\"]") != 1) bad++;
        std::shared_ptr<IUDP_Socket> s2;
        vudp_create2(h, 0, &s2);
        if (!s2) bad++;
        if (vudp_close(h, idx) != 1) bad++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
  // The pump took the card's ARP requests out.
  std::shared_ptr<TYQ_Vorn_cli> core = TYQ_Vorn_cli::hold(h);
  ASSERT_NE(core, nullptr);
  EXPECT_TRUE(testing::wait_for([&] { return core->frames_out() > 0 && core->card()->queued_frames() == 0; }));
  TYQ_Vorn_cli::release(core);
}

TEST(VornCliThreads, CloseWhileACallIsInFlight) {
  void* h = vorn_cli_init(R"({"ip_addr":"10.9.0.2/24"})", nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  // What every API function does for its duration.
  std::shared_ptr<TYQ_Vorn_cli> call = TYQ_Vorn_cli::hold(h);
  ASSERT_NE(call, nullptr);
  const std::weak_ptr<TYQ_Vorn_cli> seen = call;
  std::atomic<bool> closed{false};
  std::atomic<int> sent{0};
  std::thread user([&] {
    // The call goes on using the card and its sockets after the handle was closed.
    while (!closed.load() || sent.load() < 200) {
      const int32_t idx = call->api_vudp_create(0);
      if (idx >= 1 && call->api_vudp_send_to(idx, ip4("10.9.0.1"), 9, "x", 1) >= 0) sent++;
      call->api_vudp_close(idx);
      call->api_ping("10.9.0.1");
    }
    EXPECT_TRUE(call->Active());
    EXPECT_NE(call->card(), nullptr);
    TYQ_Vorn_cli::release(call);
  });
  EXPECT_EQ(vorn_cli_close(h), 1);
  closed.store(true);
  // Closed: new calls are refused at once.
  EXPECT_EQ(vudp_create(h, 0), -1);
  EXPECT_EQ(vorn_cli_state(h, 0), nullptr);
  user.join();
  // The last one out freed it.
  EXPECT_TRUE(seen.expired());
}

// A core whose pumps see the clock standing still: an idle pump never reaches its due
// time, so only a wake moves it, and its passes count its wakes.
struct StillClockCore {
  testing::ManualClock clock;
  void* h = vorn_cli_init(R"({"ip_addr":"10.9.0.2/24"})", nullptr, nullptr);
  std::shared_ptr<TYQ_Vorn_cli> core = TYQ_Vorn_cli::hold(h);
  ~StillClockCore() {
    TYQ_Vorn_cli::release(core);
    vorn_cli_close(h);
  }
};

TEST(VornCliThreads, IdlePumpsWakeForAFrameLeftToThemAndADueBlock) {
  StillClockCore s;
  ASSERT_NE(s.core, nullptr);
  const TByte6 to{0x02, 0x5A, 0, 0, 9, 9};
  std::vector<uint8_t> f = vorn_cli_harness::udp_frame(to, "10.9.0.2", "10.9.0.1", 1, 2, "x");
  for (int i = 1; i <= 3; ++i) {
    // While another thread takes frames out, a frame queued meanwhile is left to the pump,
    // which takes it once that thread lets go.
    std::unique_lock<std::mutex> out = s.core->card()->Out_Lock();
    std::thread sender([&] { EXPECT_GT(s.core->card()->send_frame(f.data(), static_cast<int32_t>(f.size())), 0); });
    sender.join();
    EXPECT_EQ(s.core->frames_out(), i - 1);
    out.unlock();
    ASSERT_TRUE(testing::wait_for([&] { return s.core->frames_out() == i; }, std::chrono::seconds(30)));
  }
  // th2 sleeps until the block is due on the clock.
  const int64_t freed0 = s.core->blocks_freed();
  ASSERT_NE(vorn_cli_text_block("due later"), nullptr);
  s.clock.advance(kVorn_Block_Msec);
  ASSERT_TRUE(testing::wait_for([&] { return s.core->blocks_freed() > freed0; }, std::chrono::seconds(30)));
}

TEST(VornCliThreads, FramesQueuedElsewhereLeaveOnTheirOwnThreadWithoutWakingThePump) {
  StillClockCore s;
  ASSERT_NE(s.core, nullptr);
  TYQ_Vorn_cli& core = *s.core;
  // A known neighbour: the socket's datagrams become frames at once, not ARP requests.
  core.card()->arp_learn(ip4("10.9.0.1"), TByte6{0x02, 0x5A, 0, 0, 9, 9});
  const int32_t idx = vudp_create(s.h, 0);
  ASSERT_GE(idx, 1);
  const auto pair = [&] {
    for (int copy = 0; copy < 2; ++copy) ASSERT_EQ(vudp_send_to(s.h, idx, ip4("10.9.0.1"), 9000, "keep", 4), 4);
  };
  // A first pair, then the pump asleep: whatever the start and the new neighbour left it
  // to do is done.
  pair();
  ASSERT_TRUE(testing::wait_for([&] { return core.frames_out() == 2 && core.th_waiting(); },
                                std::chrono::seconds(30)));
  const int64_t passes = core.th_passes();
  // Pairs as a KCP session's keep-alives go out, each in a window of hand-offs of its
  // own: each is handed on before its sender's call returns. Waiting on the count makes a
  // pump that took them show its passes.
  constexpr int kPairs = 50;
  int late = 0;
  for (int i = 1; i <= kPairs; ++i) {
    s.clock.advance(kVTap_Direct_Window_Msec);
    pair();
    if (core.frames_out() != 2 + 2 * i) late++;
    ASSERT_TRUE(testing::wait_for([&] { return core.frames_out() == 2 + 2 * i; }, std::chrono::seconds(30)));
  }
  EXPECT_EQ(late, 0);
  // Under a hold (the VPN loop's pass) the pair leaves when the hold ends, together.
  s.clock.advance(kVTap_Direct_Window_Msec);
  {
    TVTap_Wake_Hold hold;
    pair();
    EXPECT_EQ(core.frames_out(), 2 + 2 * kPairs);
  }
  int64_t sent = 4 + 2 * kPairs;
  EXPECT_EQ(core.frames_out(), sent);
  EXPECT_EQ(core.th_passes(), passes);
  // A stream: past the window's hand-offs the pump takes the frames.
  s.clock.advance(kVTap_Direct_Window_Msec);
  const int64_t stream_passes = core.th_passes();
  for (int i = 0; i < 2 * kVTap_Direct_Drains; ++i) ASSERT_EQ(vudp_send_to(s.h, idx, ip4("10.9.0.1"), 9000, "s", 1), 1);
  EXPECT_GE(core.frames_out(), sent + kVTap_Direct_Drains);
  sent += 2 * kVTap_Direct_Drains;
  ASSERT_TRUE(testing::wait_for([&] { return core.frames_out() == sent; }, std::chrono::seconds(30)));
  EXPECT_GT(core.th_passes(), stream_passes);
  EXPECT_EQ(core.card()->queued_frames(), 0);
}

struct CloseOnEvent {
  std::atomic<void*> h{nullptr};
  std::atomic<int> events{0};
};
int32_t close_on_event(void* ud, int32_t, int32_t, const char*, const uint8_t*, int32_t) {
  auto* c = static_cast<CloseOnEvent*>(ud);
  c->events++;
  vorn_cli_close(c->h.load());
  return 0;
}

TEST(VornCliThreads, ClosedFromItsOwnEventCallback) {
  ScopedTestOverlay overlay;
  testing::FakeNodeConfig cfg;
  cfg.port = 0;
  testing::FakeServerNode node(cfg);
  ASSERT_TRUE(node.ok());
  node.set_unanswered("get_dev_x_vpn");
  CloseOnEvent c;
  void* h = vorn_cli_init(params_for("127.0.0.1:" + std::to_string(node.port()), "SN-C", "10.9.0.2/24").c_str(),
                          &close_on_event, &c);
  ASSERT_NE(h, nullptr);
  c.h.store(h);
  std::weak_ptr<TYQ_Vorn_cli> seen;
  {
    std::shared_ptr<TYQ_Vorn_cli> core = TYQ_Vorn_cli::hold(h);
    seen = core;
    ASSERT_TRUE(testing::wait_for([&] { return core->sdn()->registered(); }, std::chrono::seconds(30)));
    TYQ_Vorn_cli::release(core);
  }
  // The notice is handled on th2, whose callback closes the client: freed at the pass's end.
  ASSERT_TRUE(node.push_text("#on_login_ok", "{}"));
  ASSERT_TRUE(testing::wait_for([&] { return seen.expired(); }, std::chrono::seconds(30)));
  EXPECT_EQ(c.events.load(), 1);
  EXPECT_EQ(TYQ_Vorn_cli::hold(h), nullptr);
}

TEST(VornCliThreads, StopUnderTraffic) {
  ScopedTestOverlay overlay;
  testing::FakeNodeConfig cfg;
  cfg.port = 0;
  testing::FakeServerNode node(cfg);
  ASSERT_TRUE(node.ok());
  node.set_unanswered("get_dev_x_vpn");
  const std::string host = "127.0.0.1:" + std::to_string(node.port());
  void* ha = vorn_cli_init(params_for(host, "SN-A", "198.18.0.2/24").c_str(), nullptr, nullptr);
  void* hb = vorn_cli_init(params_for(host, "SN-B", "198.18.0.3/24").c_str(), nullptr, nullptr);
  const auto close = testing::ScopeExit([&] {
    vorn_cli_close(ha);
    vorn_cli_close(hb);
  });
  ASSERT_NE(ha, nullptr);
  ASSERT_NE(hb, nullptr);
  ASSERT_TRUE(testing::wait_for([&] {
    auto a = TYQ_Vorn_cli::hold(ha), b = TYQ_Vorn_cli::hold(hb);
    return a->sdn()->registered() && b->sdn()->registered();
  }, std::chrono::seconds(30)));
  const int32_t ia = vudp_create(ha, 6000);
  const int32_t ib = vudp_create(hb, 6000);
  ASSERT_GE(ia, 1);
  ASSERT_GE(ib, 1);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> got_a{0}, got_b{0};
  // Each side sends to the other and reads what came, until its handle is closed.
  const auto pump = [&](void* self, int32_t idx, const char* to, std::atomic<int64_t>& got) {
    char buf[64];
    while (!stop.load()) {
      if (vudp_send_to(self, idx, ip4(to), 6000, "traffic", 7) < 0 && !TYQ_Vorn_cli::hold(self)) break;
      while (vudp_recv_from(self, idx, nullptr, nullptr, buf, sizeof buf) > 0) got++;
    }
  };
  std::thread ta([&] { pump(ha, ia, "198.18.0.3", got_a); });
  std::thread tb([&] { pump(hb, ib, "198.18.0.2", got_b); });
  const auto join = testing::ScopeExit([&] {
    stop.store(true);
    ta.join();
    tb.join();
  });
  ASSERT_TRUE(testing::wait_for([&] { return got_a.load() > 50 && got_b.load() > 50; }, std::chrono::seconds(60)));
  // A stops while both threads still send and read; B goes on alone, then stops as well.
  vorn_cli_close(ha);
  EXPECT_EQ(vudp_send_to(ha, ia, ip4("198.18.0.3"), 6000, "x", 1), -1);
  EXPECT_GE(vudp_send_to(hb, ib, ip4("198.18.0.2"), 6000, "x", 1), 0);
  vorn_cli_close(hb);
  ha = nullptr;
  hb = nullptr;
}

}  // namespace vorn_cli_main_dm_threads_test
}  // namespace qelt

/*
 * Exercises block flow control from both ends and the hub that owns TCP clients. The receiver's
 * reports are caught by a recording writer and compared as bytes. The sender is fed hand-written
 * packets, after which its block marks and resends are inspected. The hub tests follow clients
 * from being added, through stepping and closing, to being freed, first with Execute called by
 * hand and then with the hub's own thread.
 */
#include "net/sockets/yq_socket_common_flow.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "foundation/bytes/hex.h"
#include "support/test_clock.h"
#include "support/wait.h"

namespace qelt {
namespace yq_socket_common_flow_test {

// Spaces may stand only between whole pairs of digits. A single character left at the end is
// dropped, and a pair that does not begin with a number makes std::stoi throw.
std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size();) {
    if (h[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

struct Written {
  uint32_t ip;
  int32_t port;
  std::string bytes;
};

// The function keeps a reference to out, so the vector must outlive every write made through it.
// Returning n reports the whole datagram as written.
TFC_Write_Func recorder(std::vector<Written>& out) {
  return [&out](uint32_t ip, int32_t port, const void* d, int32_t n) {
    out.push_back({ip, port, std::string(static_cast<const char*>(d), static_cast<size_t>(n))});
    return n;
  };
}

// The receiver's reports, byte for byte against hand-written packets.
TEST(FlowControl, ReceiverWritesThePacketsByteForByte) {
  TYQ_Flow_controler_recv r;
  std::vector<Written> w;
  r.func_writeData = recorder(w);
  r.sess_id = 0x01020304;
  // Blocks 0 and 1 arrive without a gap, so the reported index is 1. Of the 6 blocks 2, 4 and 5
  // are missing. They take two bytes each after the 14-byte header, which makes 14 + 6 = 20 bytes,
  // and the length field holds 6.
  for (int i : {0, 1, 3}) r.add_block(i, "x", 1);
  r.set_max_block_count(6);

  EXPECT_EQ(r.R_send_state(1, 0x0100007F, 4000), 14);
  EXPECT_EQ(r.R_send_state(2, 0x0100007F, 4000), 20);
  EXPECT_EQ(r.R_send_state(3, 0x0100007F, 4000), 14);
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0].bytes, unhex("2839 2839 01 00 04030201 0100 0000"));
  EXPECT_EQ(w[1].bytes, unhex("2839 2839 02 00 04030201 0100 0600 0200 0400 0500"));
  EXPECT_EQ(w[2].bytes, unhex("2839 2839 03 00 04030201 ffff 0000"));
  EXPECT_EQ(w[0].ip, 0x0100007Fu);
  EXPECT_EQ(w[0].port, 4000);

  // Nothing missing: no list is sent.
  TYQ_Flow_controler_recv full;
  full.func_writeData = recorder(w);
  full.add_block(0, "x", 1);
  EXPECT_EQ(full.R_send_state(2, 1, 1), 0);
  EXPECT_EQ(w.size(), 3u);
  // An unknown report type also returns 0.
  EXPECT_EQ(full.R_send_state(9, 1, 1), 0);
}

TEST(FlowControl, MissingListIsCutAt1033Numbers) {
  TYQ_Flow_controler_recv r;
  std::vector<Written> w;
  r.func_writeData = recorder(w);
  r.add_block(0, "x", 1);
  r.set_max_block_count(3000);
  r.R_send_state(2, 1, 1);
  ASSERT_EQ(w.size(), 1u);
  // Of the 2999 missing blocks the first 1033 fit: 14 + 2 * 1033 = 2080 bytes. The rest are left
  // out without an error, so the receiver of this list cannot take it as complete.
  EXPECT_EQ(w[0].bytes.size(), 2080u);
  TFC_Packet p;
  ASSERT_TRUE(TFC_Packet::parse(w[0].bytes.data(), static_cast<int32_t>(w[0].bytes.size()), p));
  ASSERT_EQ(p.missing.size(), 1033u);
  EXPECT_EQ(p.missing.front(), 1);
  EXPECT_EQ(p.missing.back(), 1033);
  EXPECT_EQ(p.index, 0);
}

TEST(FlowControl, PacketTest) {
  uint32_t sid = 0;
  const std::string good = unhex("2839 2839 01 00 07000000 0000 0000");
  struct Case {
    std::string bytes;
    bool is_fc;
  } cases[] = {
      {good, true},
      {good.substr(0, 13), false},                               // 13 bytes are too few
      {unhex("2939 2839 01 00 07000000 0000 0000"), false},      // first magic wrong
      {unhex("2839 2939 01 00 07000000 0000 0000"), false},      // second magic wrong
      {unhex("2839 2839 09 00 07000000 0000 0000 ff"), true},    // unknown type: still one
      {std::string(), false},
  };
  // Only the length and the two magics decide, so type 9 passes here and has to be dealt with by
  // whoever handles the packet.
  for (const auto& k : cases) {
    EXPECT_EQ(TYQ_Flow_controler_base::is_fc_pkt(k.bytes.data(), static_cast<int32_t>(k.bytes.size()), sid), k.is_fc)
        << to_hex(k.bytes);
  }
  // The session id lies in bytes 6 to 9, low byte first: 07 00 00 00 is 7.
  ASSERT_TRUE(TYQ_Flow_controler_base::is_fc_pkt(good.data(), 14, sid));
  EXPECT_EQ(sid, 7u);
  EXPECT_FALSE(TYQ_Flow_controler_base::is_fc_pkt(nullptr, 14, sid));
}

TEST(FlowControl, SenderMarksBlocksFromPackets) {
  TYQ_Flow_controler_send s;
  std::vector<Written> w;
  s.func_writeData = recorder(w);
  // Each block holds its own digit, so the bytes written later tell which block was sent. The
  // temporary string ends with this statement, so the test relies on add_block keeping a copy.
  for (int i = 0; i < 10; ++i) s.add_block(i, std::string(1, static_cast<char>('0' + i)).data(), 1);
  s.Setmax_pkts(10);
  // One digit per block: 0 is not reported, 1 acknowledged, 2 listed as missing.
  auto states = [&] {
    std::string out;
    for (int i = 0; i < 10; ++i) out.push_back(static_cast<char>('0' + s.pkt_state(i)));
    return out;
  };
  auto handle = [&](std::string_view hex, bool resend) {
    const std::string b = unhex(hex);
    return s.S_handle_fc_pkt(b.data(), static_cast<int32_t>(b.size()), resend);
  };

  EXPECT_EQ(handle("2839 2839 01 00 07000000 0300 0000", false), 1);
  EXPECT_EQ(states(), "1111000000");
  // Index 3 acknowledges blocks 0 to 3, which are the 4 in this sum. Once all blocks are
  // acknowledged the result is -1, as checked further down.
  EXPECT_EQ(s.s_calc_win_size(10), 30 + 4 - 10);
  // Listed: 2 (at or below the index), 5, 7, 9, and 12 and 60000 (beyond the blocks).
  EXPECT_EQ(handle("2839 2839 02 00 07000000 0300 0c00 0200 0500 0700 0c00 60ea 0900", false), 2);
  EXPECT_EQ(states(), "1111020202");
  EXPECT_TRUE(w.empty());
  // The first missing block goes out to the given address and is no longer missing.
  EXPECT_TRUE(s.s_check_lost_idx_and_resend(0x0100007F, 9));
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].bytes, "5");
  EXPECT_EQ(w[0].port, 9);
  EXPECT_EQ(states(), "1111000202");
  // With resend_now at most three listed blocks go out at once, to address 0, port 0;
  // every listed block, resent or not, stays marked missing.
  w.clear();
  EXPECT_EQ(handle("2839 2839 02 00 07000000 0300 0a00 0400 0500 0600 0700 0800", true), 2);
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0].bytes + w[1].bytes + w[2].bytes, "456");
  EXPECT_EQ(w[0].ip, 0u);
  EXPECT_EQ(w[0].port, 0);
  // Block 9 is not in this list; its mark is left from the earlier packet. A new list adds marks
  // and does not replace the old ones.
  EXPECT_EQ(states(), "1111222222");
  // An index beyond the blocks acknowledges them all and nothing past them.
  EXPECT_EQ(handle("2839 2839 01 00 07000000 ff7f 0000", false), 1);
  EXPECT_EQ(states(), "1111111111");
  EXPECT_EQ(s.s_calc_win_size(10), -1);
  EXPECT_FALSE(s.s_check_lost_idx_and_resend(0, 0));
  // A length field longer than the datagram: only the numbers present count.
  s.Setmax_pkts(10);
  // In a list packet the index ffff acknowledges nothing, while in the type 3 packet below the
  // same value goes with acknowledging all blocks.
  EXPECT_EQ(handle("2839 2839 02 00 07000000 ffff c800 0300", false), 2);
  EXPECT_EQ(states(), "0002000000");
  EXPECT_EQ(handle("2839 2839 03 00 07000000 ffff 0000", false), 3);
  EXPECT_EQ(states(), "1111111111");
  EXPECT_EQ(handle("2839 2839 01 00 07", false), -1);
}

TEST(FlowControl, FinishedCheckReadsUntilComplete) {
  TYQ_Flow_controler_send s;
  std::vector<Written> w;
  s.func_writeData = recorder(w);
  for (int i = 0; i < 4; ++i) s.add_block(i, "b", 1);
  s.Setmax_pkts(4);
  std::deque<std::string> feed = {
      unhex("2839 2839 02 00 07000000 0000 0400 0200 0300"),  // 2 and 3 missing: resent
      "",                                                     // empty read
      std::string(50, 'd'),                                   // short other datagram: ignored
      unhex("2839 2839 03 00 07000000 ffff 0000"),
      std::string(200, 'z'),
  };
  std::vector<int32_t> waits;
  // Stands in for a datagram read: each call takes one whole entry, even when len cuts it short. A
  // used-up feed returns 0, just like the empty entry. The waits are kept to show how long the
  // sender was ready to wait.
  auto reader = [&](void* buf, int32_t len, int32_t wait) -> int32_t {
    waits.push_back(wait);
    if (feed.empty()) return 0;
    std::string d = feed.front();
    feed.pop_front();
    const int32_t n = std::min<int32_t>(len, static_cast<int32_t>(d.size()));
    std::memcpy(buf, d.data(), static_cast<size_t>(n));
    return n;
  };
  EXPECT_EQ(s.s_finished_check(reader, 0), 3);
  EXPECT_EQ(feed.size(), 1u);
  // Blocks 2 and 3 resent with the list; the empty read sends the first block still
  // unacknowledged (2) once more.
  EXPECT_EQ(w.size(), 3u);
  // The empty read makes the next wait 3 instead of 0, and the datagram that then arrives sets it
  // back to 0.
  EXPECT_EQ(waits, (std::vector<int32_t>{0, 0, 3, 0}));

  // A large non-control datagram ends the check; feedback reads once without resends.
  feed = {std::string(200, 'z')};
  EXPECT_EQ(s.s_finished_check(reader, 0), -1);
  w.clear();
  s.Setmax_pkts(4);
  feed = {unhex("2839 2839 02 00 07000000 0000 0200 0300")};
  EXPECT_EQ(s.s_check_feedback(reader, 1), 2);
  EXPECT_TRUE(w.empty());
  EXPECT_EQ(s.pkt_state(3), TYQ_Flow_controler_send::kMissing);
  // The feed is used up, so the single read returns 0 and there is no packet type to report.
  EXPECT_EQ(s.s_check_feedback(reader, 1), -1);
}

// ---- the client hub ----

struct Probe : TYQ_TCP_cli_base {
  // The counter goes up in the destructor, which lets a test see when the hub frees a client it
  // can no longer touch. It must outlive the probe.
  explicit Probe(std::string n, std::atomic<int>* freed = nullptr) : name(std::move(n)), freed_(freed) {}
  ~Probe() override {
    if (freed_) freed_->fetch_add(1);
  }
  bool Match_Param(std::string_view p) override { return p == name; }
  void Execute() override {
    steps.fetch_add(1);
    // Turning itself off inside Execute is how a client asks the hub to drop it. With stop_after
    // at 0 it never does so.
    if (stop_after && steps.load() >= stop_after) SetActive(false);
  }
  void onTimer() override { ticks.fetch_add(1); }
  std::string name;
  std::atomic<int>* freed_;
  std::atomic<int> steps{0}, ticks{0};
  int stop_after = 0;
};

TEST(ClientHub, SlotsOwnershipAndTicks) {
  testing::ManualClock clock;
  // Declared before the hub, and so destroyed after it, because probes still owned by the hub
  // count here when they are freed.
  std::atomic<int> freed{0};
  TYQ_tcp_socket_cli_hub hub(false);
  std::vector<Probe*> ps;
  for (const char* n : {"a", "b", "c"}) {
    std::unique_ptr<TYQ_TCP_cli_base> p = std::make_unique<Probe>(n, &freed);
    p->SetActive(true);
    // Ownership passes to the hub with add, so this raw pointer is good only until the hub frees
    // the client.
    ps.push_back(static_cast<Probe*>(p.get()));
    const int32_t slot = hub.add(p);
    EXPECT_EQ(slot, static_cast<int32_t>(ps.size()));  // from minIdx 1 on
    EXPECT_EQ(p, nullptr);
  }
  EXPECT_EQ(ps[1]->IDX(), 2);
  EXPECT_EQ(hub.FindClient("b"), ps[1]);
  EXPECT_EQ(hub.FindClient("zz"), nullptr);
  EXPECT_EQ(hub.Get(3), ps[2]);
  EXPECT_EQ(hub.Get(256), nullptr);
  EXPECT_EQ(hub.Get(-1), nullptr);

  // A client the hub does not hold is neither turned off nor freed.
  Probe foreign("f");
  foreign.SetActive(true);
  EXPECT_FALSE(hub.closeClient(&foreign));
  EXPECT_TRUE(foreign.Active());

  EXPECT_TRUE(hub.closeClient(ps[0]));
  EXPECT_EQ(freed.load(), 0);
  // closeClient leaves the client in memory; the next Execute frees it and empties its slot. From
  // here on ps[0] must not be used.
  hub.Execute();
  EXPECT_EQ(freed.load(), 1);
  EXPECT_EQ(hub.Get(1), nullptr);
  EXPECT_EQ(hub.count(), 2);
  EXPECT_EQ(ps[1]->steps.load(), 1);

  // Ticks once a second.
  EXPECT_EQ(ps[1]->ticks.load(), 0);
  // The first Execute gave no tick because the clock had not moved; 1001 takes it just past the
  // second.
  clock.advance(1001);
  hub.Execute();
  EXPECT_EQ(ps[1]->ticks.load(), 1);
  EXPECT_EQ(ps[2]->ticks.load(), 1);

  EXPECT_TRUE(hub.closeClient(3));
  EXPECT_FALSE(hub.closeClient(256));
  hub.Execute();
  EXPECT_EQ(freed.load(), 2);

  // The slot freed first is taken again; clear keeps only the client named.
  auto* again = static_cast<Probe*>(hub.NewClient([&] { return std::make_unique<Probe>("d", &freed); }));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->IDX(), 1);
  hub.clear(again);
  // Here clear frees client b at once, without waiting for another Execute.
  EXPECT_EQ(freed.load(), 3);
  EXPECT_EQ(hub.Get(1), again);
  EXPECT_EQ(hub.count(), 1);
}

TEST(ClientHub, FullHubLeavesTheClientWithTheCaller) {
  TYQ_tcp_socket_cli_hub hub(false);
  // Slot 0 is not handed out, so the hub is full after kSlots - 1 clients.
  for (int i = 1; i < TYQ_tcp_socket_cli_hub::kSlots; ++i) {
    std::unique_ptr<TYQ_TCP_cli_base> p = std::make_unique<Probe>("x");
    ASSERT_EQ(hub.add(p), i);
  }
  std::unique_ptr<TYQ_TCP_cli_base> extra = std::make_unique<Probe>("extra");
  EXPECT_EQ(hub.add(extra), -1);
  EXPECT_NE(extra, nullptr);
  EXPECT_EQ(hub.NewClient([] { return std::make_unique<Probe>("y"); }), nullptr);
}

TEST(ClientHub, ThreadStepsAndFreesClientsThatTurnedOff) {
  std::atomic<int> freed{0};
  TYQ_tcp_socket_cli_hub hub(true);
  auto p = std::make_unique<Probe>("a", &freed);
  // Set before add, because afterwards the hub's thread may already be stepping or freeing the
  // probe.
  p->stop_after = 5;
  p->SetActive(true);
  std::unique_ptr<TYQ_TCP_cli_base> base = std::move(p);
  ASSERT_EQ(hub.add(base), 1);
  EXPECT_TRUE(testing::wait_for([&] { return freed.load() == 1; }));
  // The freed counter rises inside the destructor, and the hub may update its count only after
  // that, so the count needs a wait of its own.
  EXPECT_TRUE(testing::wait_for([&] { return hub.count() == 0; }));
  EXPECT_EQ(hub.Get(1), nullptr);
}

}  // namespace
}  // namespace qelt

// Two engines through a simulated path: whatever the path does to the datagrams, every
// message arrives once, whole and in order, in both directions.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "net/kcp/kcp.h"
#include "support/sim_link.h"

namespace qelt {
namespace kcp_link_test {

using testing::SimLink;
using testing::SimLinkConfig;

// The bytes of message i of one direction: its size and content follow from the seed.
std::string make_message(uint64_t seed, size_t i) {
  // Each message gets its own generator, so the receiver can rebuild message i from the seed and
  // index instead of sharing a list with the sender.
  std::mt19937_64 rng(seed * 1000003 + i);
  const uint32_t kind = rng() % 100;
  // About 70 % of sizes are 0 to 199 bytes, 25 % are 200 to 5199 and 5 % are 5000 to 44999, so
  // empty messages and messages of many fragments both occur.
  size_t size = kind < 70 ? rng() % 200 : kind < 95 ? 200 + rng() % 5000 : 5000 + rng() % 40000;
  std::string m(size, '\0');
  for (auto& c : m) c = static_cast<char>(rng());
  return m;
}

struct Side {
  TKcpCb* kcp = nullptr;
  SimLink* out = nullptr;
  const uint32_t* now = nullptr;
  uint64_t seed = 0;
  size_t to_send = 0;   // messages this side sends
  size_t sent = 0;
  size_t received = 0;  // messages received from the other side, checked
  uint64_t peer_seed = 0;
  // Must hold the largest message, 44999 bytes. With a shorter buffer kcp_recv returns a negative
  // value, which drain() takes for an empty queue.
  std::vector<char> buf = std::vector<char>(64 * 1024);

  static int output(const char* data, int len, TKcpCb*, void* user) {
    auto* s = static_cast<Side*>(user);
    s->out->send(std::string_view(data, static_cast<size_t>(len)), *s->now);
    return 0;
  }
  void feed() {
    // The backlog is checked before each message, not each fragment, so one large message can
    // carry it past 600.
    while (sent < to_send && kcp_wait_snd(kcp) < 600) {
      const std::string m = make_message(seed, sent);
      ASSERT_EQ(kcp_send(kcp, m.data(), static_cast<int>(m.size())), 0);
      ++sent;
    }
  }
  void drain() {
    for (;;) {
      const int n = kcp_recv(kcp, buf.data(), static_cast<int>(buf.size()));
      // Only a negative result ends the loop: 0 is an empty message and has to be counted.
      if (n < 0) break;
      // The count received so far is the index expected next, so a lost, repeated or swapped
      // message shows up as a content mismatch.
      ASSERT_EQ(std::string(buf.data(), static_cast<size_t>(n)), make_message(peer_seed, received))
          << "message " << received;
      ++received;
    }
  }
};

struct Scenario {
  const char* name;
  SimLinkConfig link;
  bool sleep_until_due;  // advance time by kcp_next_update instead of 1 ms steps
};

void run_pair(const Scenario& sc, size_t messages) {
  // 0xFFFFF000 is 4096 ms before the wrap, so times are compared only as unsigned differences such
  // as now - start.
  uint32_t now = 0xFFFFF000u;  // the clock wraps during the run
  const uint32_t start = now;
  SimLinkConfig forward = sc.link, back = sc.link;
  back.seed = sc.link.seed + 77;
  SimLink a2b(forward), b2a(back);
  Side a, b;
  // Both ends need the same conversation number, or kcp_input refuses the datagrams. The Side
  // passed here comes back as the user pointer of output().
  a.kcp = kcp_create(0x5157, &a);
  b.kcp = kcp_create(0x5157, &b);
  kcp_apply_session_profile(a.kcp, 0, false);
  kcp_apply_session_profile(b.kcp, 0, true);
  kcp_set_output(a.kcp, &Side::output);
  kcp_set_output(b.kcp, &Side::output);
  a.out = &a2b;
  b.out = &b2a;
  a.now = b.now = &now;
  a.seed = b.peer_seed = 11;
  b.seed = a.peer_seed = 29;
  a.to_send = b.to_send = messages;

  uint64_t passes = 0;
  // The pass limit ends a run whose clock stands still, which the time limit cannot do.
  while ((a.received < messages || b.received < messages) && now - start < 900'000 && passes < 2'000'000) {
    ++passes;
    a.feed();
    b.feed();
    kcp_update(a.kcp, now);
    kcp_update(b.kcp, now);
    a2b.deliver(now, [&](std::string_view d) { kcp_input(b.kcp, d.data(), static_cast<long>(d.size())); });
    b2a.deliver(now, [&](std::string_view d) { kcp_input(a.kcp, d.data(), static_cast<long>(d.size())); });
    a.drain();
    b.drain();
    // A failed ASSERT in feed() or drain() returns from that helper only, so the loop has to check
    // for it.
    if (::testing::Test::HasFatalFailure()) break;
    if (!sc.sleep_until_due) {
      ++now;
      continue;
    }
    // Acks delivered in this pass may have made room; queueing more now lets kcp_next_update take
    // it into account before the sleep.
    a.feed();
    b.feed();
    // Waits are compared, not absolute times: at now = 0xFFFFFFF0 a due time of 0x10 is 32 ms
    // away, though it is the smaller number.
    uint32_t next = std::min(kcp_next_update(a.kcp, now) - now, kcp_next_update(b.kcp, now) - now);
    if (!a2b.empty()) next = std::min(next, a2b.next_due() - now);
    if (!b2a.empty()) next = std::min(next, b2a.next_due() - now);
    now += next;
  }
  EXPECT_EQ(a.received, messages) << sc.name;
  EXPECT_EQ(b.received, messages) << sc.name;
  // Nothing more than the messages arrives later.
  for (int i = 0; i < 3000; ++i, ++now) {
    kcp_update(a.kcp, now);
    kcp_update(b.kcp, now);
    a2b.deliver(now, [&](std::string_view d) { kcp_input(b.kcp, d.data(), static_cast<long>(d.size())); });
    b2a.deliver(now, [&](std::string_view d) { kcp_input(a.kcp, d.data(), static_cast<long>(d.size())); });
  }
  // The loop above never calls drain(), so a message delivered twice would still be queued here.
  EXPECT_EQ(kcp_peek_size(a.kcp), -1);
  EXPECT_EQ(kcp_peek_size(b.kcp), -1);
  EXPECT_EQ(kcp_wait_snd(a.kcp), 0);
  EXPECT_EQ(kcp_wait_snd(b.kcp), 0);
  // Shows that the lossy scenarios really lost datagrams and did not pass on a clean path.
  if (sc.link.loss > 0) {
    EXPECT_GT(a2b.dropped(), 0u);
  }
  kcp_release(a.kcp);
  kcp_release(b.kcp);
}

TEST(KcpLinkTest, EveryMessageOnceWholeAndInOrder) {
  const Scenario scenarios[] = {
      {"clean, 20 ms, every ms", {0, 0, 20, 0, 1}, false},
      {"1 % loss, 20 ms", {0.01, 0, 20, 0, 2}, true},
      {"5 % loss, reordering, duplicates", {0.05, 0.05, 20, 15, 3}, true},
      {"20 % loss, reordering, duplicates", {0.20, 0.02, 20, 10, 4}, true},
      {"heavy reordering and duplicates, every ms", {0, 0.10, 5, 40, 5}, false},
  };
  for (const auto& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    run_pair(sc, 80);
  }
}

}  // namespace
}  // namespace qelt

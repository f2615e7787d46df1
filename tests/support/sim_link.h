// A simulated datagram path for transport tests and benchmarks: one direction, with
// seeded loss, duplication, delay and jitter (which reorders), driven by the caller's
// millisecond clock.
#pragma once

#include <cstdint>
#include <queue>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace qelt::testing {

struct SimLinkConfig {
  double loss = 0;        // chance that a datagram is dropped
  double duplicate = 0;   // chance that a datagram arrives twice
  uint32_t delay_ms = 0;  // fixed one-way delay
  uint32_t jitter_ms = 0; // extra random delay 0..jitter (reorders datagrams)
  uint64_t seed = 1;
};

class SimLink {
 public:
  explicit SimLink(const SimLinkConfig& cfg) : cfg_(cfg), rng_(cfg.seed) {}

  void send(std::string_view datagram, uint32_t now) {
    ++sent_;
    if (chance(cfg_.loss)) {
      ++dropped_;
      return;
    }
    enqueue(datagram, now);
    if (chance(cfg_.duplicate)) enqueue(datagram, now);
  }

  // Hands every datagram due at `now` to f(std::string_view), in arrival order.
  template <class F>
  void deliver(uint32_t now, F&& f) {
    while (!queue_.empty() && static_cast<int32_t>(now - queue_.top().due) >= 0) {
      Item item = queue_.top();
      queue_.pop();
      f(std::string_view(item.bytes));
    }
  }

  bool empty() const { return queue_.empty(); }
  // Arrival time of the next datagram (only when not empty).
  uint32_t next_due() const { return queue_.top().due; }
  uint64_t sent() const { return sent_; }
  uint64_t dropped() const { return dropped_; }

 private:
  struct Item {
    uint32_t due;
    uint64_t order;
    std::string bytes;
  };
  struct Later {
    bool operator()(const Item& a, const Item& b) const {
      const int32_t d = static_cast<int32_t>(a.due - b.due);
      return d != 0 ? d > 0 : a.order > b.order;
    }
  };

  bool chance(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

  void enqueue(std::string_view datagram, uint32_t now) {
    uint32_t due = now + cfg_.delay_ms;
    if (cfg_.jitter_ms) due += static_cast<uint32_t>(rng_() % (cfg_.jitter_ms + 1));
    queue_.push(Item{due, order_++, std::string(datagram)});
  }

  SimLinkConfig cfg_;
  std::mt19937_64 rng_;
  std::priority_queue<Item, std::vector<Item>, Later> queue_;
  uint64_t order_ = 0;
  uint64_t sent_ = 0;
  uint64_t dropped_ = 0;
};

}  // namespace qelt::testing

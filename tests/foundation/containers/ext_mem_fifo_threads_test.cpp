#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "foundation/containers/ext_mem_fifo.h"
#include "support/wait.h"

namespace qelt {
namespace ext_mem_fifo_threads_test {

// Runs f on its own thread and fails (without hanging the suite) if it does not finish.
template <class F>
void finishes_within(std::chrono::seconds limit, F f) {
  auto done = std::async(std::launch::async, std::move(f));
  if (done.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "deadlock: did not finish within " << limit.count() << " s";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  done.get();
}

// One producer appends numbered lines; one consumer parses them in place under the lock
// and consumes. Every line arrives once, in order, whole.
TEST(FifoThreads, ProducerAndConsumerHoldingTheLock) {
  Tfifo_Mem_stream s(64);
  constexpr int kLines = 20000;
  std::thread producer([&] {
    for (int i = 0; i < kLines; ++i) {
      const std::string line = "line " + std::to_string(i) + "\r\n";
      // Split writes, so the consumer sees partial lines.
      const size_t half = line.size() / 2;
      s.WriteString(line.substr(0, half));
      s.WriteString(line.substr(half));
    }
  });
  int next = 0;
  while (next < kLines) {
    auto h = s.Hold();
    const int32_t p = h->Pos("\r\n", 0);
    if (p < 0) continue;
    const std::string text(reinterpret_cast<const char*>(h.DataPointer(0)), p);
    ASSERT_EQ(text, "line " + std::to_string(next));
    h->Delete(p + 2);
    ++next;
  }
  producer.join();
  EXPECT_EQ(s.DataLength(), 0);
}

// Two streams moving into each other from two threads at once: no deadlock, and no byte
// lost or duplicated.
TEST(FifoThreads, MoveToBothWaysAtOnce) {
  constexpr int kRounds = 50000;
  Tfifo_Mem_stream a, b;
  std::string seed_a(5000, 'a'), seed_b(3000, 'b');
  a.WriteString(seed_a);
  b.WriteString(seed_b);
  std::atomic<bool> go{false};
  finishes_within(std::chrono::seconds(60), [&] {
    std::thread t1([&] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kRounds; ++i) {
        a.WriteString("a");  // keep both sides non-empty, so both moves take both locks
        a.MoveTo(b);
      }
    });
    std::thread t2([&] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kRounds; ++i) {
        b.WriteString("b");
        b.MoveTo(a);
      }
    });
    go = true;
    t1.join();
    t2.join();
  });
  const std::string all = a.asString().str() + b.asString().str();
  EXPECT_EQ(all.size(), 8000u + 2 * kRounds);
  EXPECT_EQ(std::count(all.begin(), all.end(), 'a'), 5000 + kRounds);
  EXPECT_EQ(std::count(all.begin(), all.end(), 'b'), 3000 + kRounds);
}

// Copying from a FIFO while its owner appends to and consumes from it: the copy must see
// a consistent content (checked by TSan for the read itself, and here by the bytes).
TEST(FifoThreads, CopyStreamFromABusyFifo) {
  Tfifo_Mem_stream src(16), dst;
  std::atomic<bool> stop{false};
  std::thread owner([&] {
    const std::string block(100, 'x');
    while (!stop) {
      src.WriteString(block);
      src.Delete(100);
    }
  });
  int copied = 0;
  for (int i = 0; i < 2000; ++i) copied += dst.CopyStream(src, -1);
  stop = true;
  owner.join();
  EXPECT_EQ(dst.DataLength(), copied);
  const std::string got = dst.asString().str();
  EXPECT_EQ(static_cast<int>(std::count(got.begin(), got.end(), 'x')), copied);
}

// A thread that holds the lock for a while (a parse, a group of appends) never holds up
// another thread asking the length: the ask gives the count as the holder last left it.
TEST(FifoThreads, TheLengthIsReadWhileAnotherThreadHoldsTheLock) {
  Tfifo_Mem_stream s;
  s.WriteString("12345");
  std::atomic<bool> held{false}, asked{false}, released{false};
  std::thread holder([&] {
    auto h = s.Hold();
    h->WriteString("678");
    held = true;
    // Bounded, so a length that waits for the lock fails the test instead of hanging it.
    testing::wait_for([&] { return asked.load(); }, std::chrono::seconds(10));
    released = true;
  });
  ASSERT_TRUE(testing::wait_for([&] { return held.load(); }));
  const int32_t n = s.DataLength();
  const bool during_hold = !released.load();
  asked = true;
  holder.join();
  EXPECT_TRUE(during_hold);
  EXPECT_EQ(n, 8);
}

}  // namespace
}  // namespace qelt

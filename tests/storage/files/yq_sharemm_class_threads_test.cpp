#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "storage/files/yq_sharemm_class.h"

namespace qelt {
namespace yq_sharemm_class_threads_test {

// One channel object, several sending threads and one receiving thread, through a small
// ring that wraps thousands of times: the sends of one thread are serialised with the
// others', every message arrives whole and each thread's arrive in its order, and
// ThreadSanitizer sees the bytes published by the write index before they are read.
TEST(ShareMemThreads, SendersAndReceiverShareOneRing) {
  const std::string n = "qelt_tt_ring_" + std::to_string(::getpid());
  TYQ_ShareMem_IPC ch(n, 1088, true);
  constexpr int kSenders = 3;
  constexpr int kPerSender = 4000;
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  auto in_time = [&] { return std::chrono::steady_clock::now() < limit; };
  std::atomic<bool> timed_out{false};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      char msg[300];
      for (int i = 0; i < kPerSender; ++i) {
        const int len = 2 + (i * 13 + s) % 290;
        msg[0] = static_cast<char>(s);
        for (int k = 1; k < len; ++k) msg[k] = static_cast<char>(i + k);
        while (!ch.Send(msg, len)) {
          if (!in_time()) {
            timed_out = true;
            return;
          }
          std::this_thread::yield();
        }
      }
    });
  }
  int next[kSenders] = {};
  int damaged = 0, got = 0;
  char buf[300];
  while (got < kSenders * kPerSender && in_time()) {
    const int32_t len = ch.Receive(buf, sizeof buf);
    if (len == 0) {
      std::this_thread::yield();
      continue;
    }
    ++got;
    const int s = buf[0];
    if (s < 0 || s >= kSenders) {
      ++damaged;
      continue;
    }
    const int i = next[s]++;
    bool same = len == 2 + (i * 13 + s) % 290;
    for (int k = 1; same && k < len; ++k) same = buf[k] == static_cast<char>(i + k);
    if (!same) ++damaged;
  }
  for (auto& t : senders) t.join();
  EXPECT_FALSE(timed_out.load());
  EXPECT_EQ(got, kSenders * kPerSender);
  EXPECT_EQ(damaged, 0);
  for (int s = 0; s < kSenders; ++s) EXPECT_EQ(next[s], kPerSender) << s;
  EXPECT_EQ(ch.Used(), 0);
}

// Threads sharing one lock object exclude each other: every increment of a plain counter
// under the lock survives, and ThreadSanitizer sees the counter handed from holder to
// holder. (Two objects of one name map the mutex twice, which ThreadSanitizer cannot tell
// is one mutex; processes, each with its own object, are tested in the unit tests.)
TEST(ShareLockThreads, ThreadsOfOneObjectExcludeEachOther) {
  const std::string n = "qelt_tt_lock_" + std::to_string(::getpid());
  TYQ_ShareLock a(n);
  constexpr int kThreads = 4;
  constexpr int kEach = 20000;
  long counter = 0;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        std::lock_guard<TYQ_ShareLock> g(a);
        ++counter;
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(counter, long{kThreads} * kEach);
  ::unlink(a.path().c_str());
}

}  // namespace yq_sharemm_class_threads_test
}  // namespace qelt

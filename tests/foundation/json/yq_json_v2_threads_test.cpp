// Small documents made on one thread and freed on another: each thread keeps the memory
// of freed roots and arenas for its next documents, so a block made on one thread comes
// back to another's spares, and spares must never hand out a block still in use.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/json/yq_json_v2.h"
#include "support/stress.h"

namespace qelt {
namespace yq_json_v2_threads_test {

// A document the thread ends with: freed by the thread's own end, after its spares went.
thread_local TJsonPtr t_held;

struct Handoff {
  std::mutex m;
  std::condition_variable cv;
  std::deque<TJsonPtr> docs;
  bool done = false;
};

std::string message(int thread, int i) {
  return "{\"cmd\":\"sys_event_out\",\"thread\":" + std::to_string(thread) + ",\"i\":" + std::to_string(i) +
         ",\"name\":\"living room camera number " + std::to_string(i) + "\",\"list\":[1,2.5,\"x\"]}";
}

TEST(JsonThreads, DocumentsFreedOnOtherThreadsKeepTheirContents) {
  const int threads = testing::stress_threads(4);
  constexpr int kDocs = 500;
  std::vector<Handoff> inbox(static_cast<size_t>(threads));
  std::vector<int> bad(static_cast<size_t>(threads), 0), got(static_cast<size_t>(threads), 0);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      t_held = TJsonObject::Parse(message(t, -1));
      Handoff& out = inbox[static_cast<size_t>((t + 1) % threads)];
      Handoff& in = inbox[static_cast<size_t>(t)];
      auto check = [&](const TJsonPtr& d) {
        const int64_t from = json(d).GetInt("thread", -1), i = json(d).GetInt("i", -1);
        const TJsonRef list = json(d).GetObject("list");
        if (from != (t + threads - 1) % threads || i < 0 || i >= kDocs ||
            json(d).GetString("cmd", "") != ByteString("sys_event_out") ||
            json(d).GetString("name", "") != ByteString("living room camera number " + std::to_string(i)) ||
            list.ArrayLength() != 3 || list.GetArray_Item(1).AsDouble() != 2.5 ||
            list.GetArray_Item(2).AsString() != ByteString("x") ||
            // A scalar finds its arena from its address, wherever the arena's memory came from.
            list.GetArray_Item(1).get()->DocumentArena() != d->DocumentArena())
          ++bad[static_cast<size_t>(t)];
        ++got[static_cast<size_t>(t)];
      };
      for (int i = 0; i < kDocs; ++i) {
        TJsonPtr d = TJsonObject::Parse(message(t, i));
        {
          std::lock_guard<std::mutex> lock(out.m);
          out.docs.push_back(std::move(d));
        }
        out.cv.notify_one();
        // Frees what came in, interleaved with this thread's own making.
        std::deque<TJsonPtr> mine;
        {
          std::lock_guard<std::mutex> lock(in.m);
          mine.swap(in.docs);
        }
        for (const TJsonPtr& x : mine) check(x);
      }
      {
        std::lock_guard<std::mutex> lock(out.m);
        out.done = true;
      }
      out.cv.notify_one();
      std::unique_lock<std::mutex> lock(in.m);
      for (;;) {
        in.cv.wait(lock, [&] { return !in.docs.empty() || in.done; });
        std::deque<TJsonPtr> mine;
        mine.swap(in.docs);
        const bool done = in.done;
        lock.unlock();
        for (const TJsonPtr& x : mine) check(x);
        mine.clear();
        lock.lock();
        if (done && in.docs.empty()) break;
      }
    });
  }
  for (auto& w : workers) w.join();
  for (int t = 0; t < threads; ++t) {
    EXPECT_EQ(got[static_cast<size_t>(t)], kDocs) << "thread " << t;
    EXPECT_EQ(bad[static_cast<size_t>(t)], 0) << "thread " << t;
  }
}

}  // namespace yq_json_v2_threads_test
}  // namespace qelt

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/text/yq_ansi_classes.h"
#include "support/sanitizer.h"

namespace qelt {
namespace yq_ansi_classes_threads_test {

struct Entry : TObject {
  explicit Entry(int v) : value(v) {}
  int value;
};

// Four writers add, change and remove items while a reader walks the list by index
// under lockEnter, the way the other subsystems use it: while it holds the lock no item
// moves and every object it reads belongs to the item at that index.
//
// The reader walks once per stretch of the writers' work rather than back to back: a walk
// covers thousands of items, and walks without pause would starve the writers and make
// the run grow with the square of the list. The writers in turn never run more than two
// stretches ahead of the reader, so walks always fall between writes, however the
// threads are scheduled.
TEST(ByteStringListThreads, WritersAndALockedReader) {
  constexpr int kWriters = 4;
  constexpr int kOps = testing::kThreadSanitizer ? 400 : 1500;
  constexpr int kTotal = kWriters * kOps;
  constexpr int kStretch = kTotal / 25;  // writer operations between two walks
  TAnsiStringList l;
  std::vector<std::unique_ptr<Entry>> objs;
  for (int i = 0; i < kTotal; ++i) objs.push_back(std::make_unique<Entry>(i));
  std::atomic<int> ops{0};            // writer operations finished so far
  std::atomic<int> writers_left{kWriters};
  std::atomic<int> walks{0};
  // The reader and the writers wait for each other on state, not by spinning: a spinning
  // thread on a busy machine gives its core to every other runnable thread in turn.
  std::mutex gate;
  std::condition_variable turn;
  auto wake = [&] {
    { std::lock_guard lk(gate); }  // a waiter has either seen the change or is waiting
    turn.notify_all();
  };
  int walks_amid_writes = 0;          // walks that began and ended with writers still busy
  int moved = 0, foreign = 0, sizes_seen = 0, last_size = -1;
  std::thread reader([&] {
    for (int next = kStretch;; next += kStretch) {
      {
        std::unique_lock lk(gate);
        turn.wait(lk, [&] { return ops.load() >= next || writers_left.load() == 0; });
      }
      const bool writing = writers_left.load() > 0;
      l.lockEnter();
      const int32_t n = l.count();
      std::vector<TObject*> at(static_cast<size_t>(n));
      for (int32_t i = 0; i < n; ++i) {
        auto* e = static_cast<Entry*>(l.GetObjects(i));
        at[static_cast<size_t>(i)] = e;
        const ByteString s = l.GetItems(i);
        const std::string_view key = s.view().substr(0, s.view().find('='));
        if (e && key != "k" + std::to_string(e->value)) ++foreign;
      }
      // Nothing moved while the walk held the lock, although writers were waiting on it.
      if (l.count() != n) ++moved;
      for (int32_t i = 0; i < n; ++i) moved += l.GetObjects(i) != at[static_cast<size_t>(i)];
      l.lockExit();
      if (writing && writers_left.load() > 0) ++walks_amid_writes;
      if (n != last_size) ++sizes_seen;
      last_size = n;
      {
        std::lock_guard lk(gate);
        walks.fetch_add(1);
      }
      turn.notify_all();
      if (!writing) break;  // the last walk sees the final list
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kOps; ++i) {
        // Two stretches ahead of the reader at most.
        if (ops.load() >= (walks.load() + 2) * kStretch) {
          std::unique_lock lk(gate);
          turn.wait(lk, [&] { return ops.load() < (walks.load() + 2) * kStretch; });
        }
        const int id = w * kOps + i;
        l.AddObject(ByteString("k" + std::to_string(id) + "=" + std::to_string(i)), objs[static_cast<size_t>(id)].get());
        if (i % 3 == 0 && i > 0) l.RemoveKey("k" + std::to_string(w * kOps + i / 2));
        if (i % 50 == 0) (void)l.Text();
        if (i % 7 == 0) l.SetValues(ByteString("k" + std::to_string(id)), ByteString("x"));
        if ((ops.fetch_add(1) + 1) % kStretch == 0) wake();
      }
      writers_left.fetch_sub(1);
      wake();
    });
  }
  for (auto& t : writers) t.join();
  reader.join();
  EXPECT_EQ(moved, 0);
  EXPECT_EQ(foreign, 0);
  // The walks interleaved with the writes: many began and ended while writers were busy,
  // and they saw the list at many sizes.
  EXPECT_GE(walks_amid_writes, 10) << walks.load() << " walks";
  EXPECT_GE(sizes_seen, 10);
  int with_obj = 0;
  for (int32_t i = 0; i < l.count(); ++i) with_obj += l.GetObjects(i) ? 1 : 0;
  EXPECT_EQ(with_obj, l.count());
}

}  // namespace
}  // namespace qelt

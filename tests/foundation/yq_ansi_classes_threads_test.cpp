#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/yq_ansi_classes.h"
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
TEST(ByteStringListThreads, WritersAndALockedReader) {
  constexpr int kWriters = 4;
  constexpr int kOps = testing::kThreadSanitizer ? 400 : 1500;
  TAnsiStringList l;
  std::vector<std::unique_ptr<Entry>> objs;
  for (int i = 0; i < kWriters * kOps; ++i) objs.push_back(std::make_unique<Entry>(i));
  std::atomic<bool> stop{false};
  std::atomic<int> walks{0};
  std::thread reader([&] {
    while (!stop.load() || walks.load() < 5) {
      l.lockEnter();
      const int32_t n = l.count();
      for (int32_t i = 0; i < n; ++i) {
        auto* e = static_cast<Entry*>(l.GetObjects(i));
        const ByteString s = l.GetItems(i);
        if (e) {
          EXPECT_EQ(s.view().substr(0, s.view().find('=')), "k" + std::to_string(e->value));
        }
      }
      EXPECT_EQ(l.count(), n);
      l.lockExit();
      walks.fetch_add(1);
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kOps; ++i) {
        const int id = w * kOps + i;
        l.AddObject(ByteString("k" + std::to_string(id) + "=" + std::to_string(i)), objs[static_cast<size_t>(id)].get());
        if (i % 3 == 0 && i > 0) l.RemoveKey("k" + std::to_string(w * kOps + i / 2));
        if (i % 50 == 0) (void)l.Text();
        if (i % 7 == 0) l.SetValues(ByteString("k" + std::to_string(id)), ByteString("x"));
      }
    });
  }
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();
  EXPECT_GE(walks.load(), 5);
  int with_obj = 0;
  for (int32_t i = 0; i < l.count(); ++i) with_obj += l.GetObjects(i) ? 1 : 0;
  EXPECT_EQ(with_obj, l.count());
}

}  // namespace
}  // namespace qelt

// One pack shared by the web server's twelve workers: lookups (first ones filling the head
// cache, repeats served from it, misses) and copies of plain and compressed entries at once.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "storage/files/yq_file_pack.h"
#include "support/temp_tree.h"

namespace qelt {
namespace yq_file_pack_threads_test {

// Write appends the whole chunk and reports n, so the collected bytes show both content and order.
// Each worker makes its own stream, so no lock is needed.
class CollectStream : public TStream {
 public:
  std::string data;
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void* p, int32_t n) override {
    data.append(static_cast<const char*>(p), static_cast<size_t>(n));
    return n;
  }
  int64_t Seek(int64_t, TSeekOrigin) override { return static_cast<int64_t>(data.size()); }
  int64_t Size() override { return static_cast<int64_t>(data.size()); }
};

// Each row holds its own offset, so bytes copied from a wrong place or another entry compare
// unequal. Rows are added whole, so entry 23 ends at 70000 bytes or slightly more.
std::string entry_bytes(int i) {
  std::string s;
  while (s.size() < static_cast<size_t>(1000 + i * 3000)) s += "entry " + std::to_string(i) + " row " + std::to_string(s.size()) + "\n";
  return s;
}

TEST(FilePackThreads, TwelveWorkersLookUpAndCopy) {
  testing::TempDir dir;
  constexpr int kEntries = 24;
  for (int i = 0; i < kEntries; ++i) testing::write_file(dir / ("src/f" + std::to_string(i)), entry_bytes(i));
  const std::string pack = dir / "ui.pack";
  {
    ::testing::internal::CaptureStdout();
    // The writer has its own scope so that it is destroyed before p opens the same pack for
    // reading.
    TYQ_File_Pack b(ByteString(pack), 1);
    for (int i = 0; i < kEntries; ++i) {
      const ByteString src(dir / ("src/f" + std::to_string(i)));
      const ByteString name("/page" + std::to_string(i) + ".htm");
      if (i % 2) b.add_File_comp(src, name); else b.add_File(src, name);
    }
    ::testing::internal::GetCapturedStdout();
  }
  TYQ_File_Pack p(ByteString(pack), 0);
  std::vector<std::string> expected;
  for (int i = 0; i < kEntries; ++i) expected.push_back(entry_bytes(i));
  constexpr int kWorkers = 12;
  constexpr int kRounds = 40;
  std::atomic<int> bad{0};
  std::atomic<int> copies{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    // w is copied because the loop changes it; the rest is captured by reference and outlives the
    // threads, which are joined below.
    workers.emplace_back([&, w] {
      for (int r = 0; r < kRounds; ++r) {
        // Steps of 7 over 24 entries start the workers apart: 0, 7, 14, 21, 4 and so on. Forty
        // rounds visit every entry, 16 of them twice.
        const int i = (w * 7 + r) % kEntries;
        // The stored names start with /page, so a hit needs a lookup that ignores case and accepts
        // a missing leading slash.
        const ByteString name((r % 3 ? "/PAGE" : "page") + std::to_string(i) + ".htm");
        int64_t pos = 0, size = 0;
        if (!p.FileExists(name, pos, size)) {
          ++bad;
          continue;
        }
        CollectStream s;
        int64_t written = 0;
        p.copyToStream(pos, size, s, &written);
        if (s.data != expected[static_cast<size_t>(i)] || written != size) ++bad;
        if (p.FileExists(ByteString("/missing" + std::to_string(r)))) ++bad;
        if (r % 10 == 0 && p.fileAgeGMTString().view().find(" GMT") == std::string_view::npos) ++bad;
        ++copies;
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(copies.load(), kWorkers * kRounds);
}

}  // namespace yq_file_pack_threads_test
}  // namespace qelt

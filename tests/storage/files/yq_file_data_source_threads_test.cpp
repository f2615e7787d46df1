#include "storage/files/yq_file_data_source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/stress.h"
#include "support/temp_tree.h"

namespace qelt {
namespace yq_file_data_source_threads_test {

// Several threads read one held-open source at random offsets at once: every read gives
// the bytes of its own offset (a positioning of one thread never lands between another's
// positioning and read).
TEST(FileDataSourceThreads, OneHeldOpenFileReadAtOnce) {
  testing::TempDir dir;
  std::string body(1 << 20, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 2654435761u) >> 13);
  testing::write_file(dir / "f", body);
  auto s = TYQ_Data_source_File_ex::CreateFileDataSource(dir / "f", true);
  ASSERT_TRUE(s);
  const int n = testing::stress_threads();
  std::atomic<int> wrong{0}, reads{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < n; ++t) {
    ts.emplace_back([&, t] {
      std::mt19937_64 rng(static_cast<uint64_t>(t) + 1);
      std::string buf(5000, '\0');
      for (int k = 0; k < 400; ++k) {
        int64_t off = static_cast<int64_t>(rng() % body.size());
        int32_t want = static_cast<int32_t>(1 + rng() % buf.size());
        int32_t got = s->ReadData(buf.data(), want, off);
        int64_t expect = std::min<int64_t>(want, static_cast<int64_t>(body.size()) - off);
        if (got != expect || buf.compare(0, static_cast<size_t>(got), body, static_cast<size_t>(off),
                                         static_cast<size_t>(got)) != 0)
          wrong.fetch_add(1);
        reads.fetch_add(1);
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(reads.load(), n * 400);
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace yq_file_data_source_threads_test
}  // namespace qelt

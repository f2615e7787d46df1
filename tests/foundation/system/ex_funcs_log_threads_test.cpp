/*
 * Stresses log_to_file with several threads appending to one shared file, then reads the file back
 * after all of them have joined and parses it line by line. Each line carries its thread number in
 * the tag and a running number in the text, so the file alone shows whether lines were torn, lost
 * or reordered.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/system/ex_funcs_log.h"
#include "support/stress.h"
#include "support/temp_tree.h"

namespace qelt {
namespace ex_funcs_log_threads_test {

// One thread per core (at least two) appends 10,000 lines to one file: every line arrives
// whole, and each thread's lines arrive in the order it wrote them.
TEST(LogThreads, LinesNeverInterleave) {
  testing::TempDir t;
  const ByteString file(t / "shared.log");
  const int kThreads = testing::stress_threads();
  constexpr int kLines = 10'000;
  const std::string payload(60, '#');
  std::vector<std::thread> threads;
  for (int k = 0; k < kThreads; ++k) {
    threads.emplace_back([&, k] {
      for (int i = 0; i < kLines; ++i) {
        log_to_file(file, "t" + std::to_string(k), std::to_string(i) + " " + payload);
      }
    });
  }
  for (auto& th : threads) th.join();

  auto text = testing::read_file(t / "shared.log");
  ASSERT_TRUE(text);
  // The running number due next from each thread. As the numbers must rise from 0 without a gap, a
  // matching final count also proves that no thread's last lines are missing.
  std::vector<int> next(kThreads, 0);
  size_t pos = 0, count = 0;
  while (pos < text->size()) {
    size_t end = text->find("\r\n", pos);
    ASSERT_NE(end, std::string::npos);
    std::string line = text->substr(pos, end - pos);
    pos = end + 2;
    size_t lb = line.find(" [t");
    ASSERT_NE(lb, std::string::npos) << line;
    // Skipping the three characters of " [t" leaves, for example, "3] 17 ###", which reads as k =
    // 3, close = ']', i = 17 and the payload as tail.
    std::istringstream rest(line.substr(lb + 3));
    int k = -1, i = -1;
    char close = 0;
    std::string tail;
    rest >> k >> close;
    rest.ignore(1);
    rest >> i >> tail;
    ASSERT_TRUE(k >= 0 && k < kThreads && close == ']') << line;
    ASSERT_EQ(i, next[k]) << line;
    ASSERT_EQ(tail, payload) << line;
    ++next[k];
    ++count;
  }
  EXPECT_EQ(count, static_cast<size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace qelt

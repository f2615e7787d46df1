/*
 * Eight threads log through one shared client while one of them moves it from sink a to sink b. A
 * reader thread per sink gathers raw bytes, which are examined only after that reader is joined,
 * so the two strings need no lock. The bytes are then cut into frames and each line's text is
 * checked against the writer, index and length it encodes. Loss is tolerated around the switch,
 * but damage or duplication is not.
 */
#include "overlay/services/yq_tcp_debugsvr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/debugsvr_sink.h"
#include "support/scope_exit.h"
#include "support/stress.h"
#include "support/wait.h"

namespace qelt {
namespace yq_tcp_debugsvr_threads_test {

// Splits captured bytes into frames; false when a frame is not whole or its head is wrong.
bool split_frames(const std::string& bytes, std::vector<std::string>& lines) {
  size_t pos = 0;
  while (pos < bytes.size()) {
    // A keep-alive may fall between lines when the run is slow.
    if (bytes.compare(pos, 8, std::string("\x92\x38\x43\x02\x00\x00\x00\x00", 8)) == 0) {
      // The explicit length 8 above matters: without it the literal would end at its first zero
      // byte.
      pos += 8;
      continue;
    }
    if (bytes.size() - pos < 8 || bytes.compare(pos, 6, std::string("\x92\x38\x43\x02\x01\x00", 6)) != 0) {
      ADD_FAILURE() << "bad head at " << pos << " of " << bytes.size();
      return false;
    }
    // The length is two bytes, low byte first: 2C 01 gives 0x2C + 0x100 = 300, so the next frame
    // starts 308 bytes on.
    const size_t n = static_cast<uint8_t>(bytes[pos + 6]) | static_cast<size_t>(static_cast<uint8_t>(bytes[pos + 7])) << 8;
    // The subtraction cannot wrap, since the check above left at least 8 bytes.
    if (bytes.size() - pos - 8 < n) {
      ADD_FAILURE() << "cut frame at " << pos << " of " << bytes.size() << ", length " << n;
      return false;
    }
    lines.push_back(bytes.substr(pos + 8, n));
    pos += 8 + n;
  }
  return true;
}

std::string read_all(int fd) {
  std::string out;
  for (;;) {
    std::string part = testing::read_n(fd, 65'536, 30'000);
    if (part.empty()) return out;
    out += part;
  }
}

TEST(DebugsvrCliThreads, EightWritersAndAReconnectLeaveEveryLineWhole) {
  testing::DebugsvrSink a, b;
  const auto done = testing::ScopeExit([] { TYQ_debugsvr_cli::release_instance(); });
  auto c = TYQ_debugsvr_cli::init_connect(a.host(), nullptr);
  ASSERT_TRUE(a.accept_one());
  ASSERT_TRUE(testing::wait_for([&] { return c->Connected(); }));

  std::string got_a, got_b;
  std::thread reader_a([&] { got_a = read_all(a.fd()); });
  std::atomic<bool> b_up{false};
  std::thread reader_b([&] {
    if (!b.accept_one(60'000)) return;
    b_up = true;
    got_b = read_all(b.fd());
  });
  // A failed ASSERT returns early, and destroying a joinable thread would terminate the process.
  // Declared after the readers, this guard runs before their destructors, and before the instance
  // is released.
  const auto join_readers = testing::ScopeExit([&] {
    c->connectTo("127.0.0.1:1");
    b.drop();
    if (reader_a.joinable()) reader_a.join();
    if (reader_b.joinable()) reader_b.join();
  });

  constexpr int kWriters = 8;
  const int per_writer = testing::stress_threads(8) > 2 ? 400 : 200;
  std::atomic<int> written{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int k = 0; k < per_writer; ++k) {
        // Lines of many sizes, so a torn write would show as a wrong head or length.
        const std::string text = "w" + std::to_string(w) + "-" + std::to_string(k) + ":" + std::string(1 + (k * 37 + w) % 900, 'x');
        TYQ_debugsvr_cli::debugsvr_writelog("T", text);
        if (w == 0 && k == per_writer / 2) {
          // Lines the others write meanwhile may be dropped; this writer's later lines
          // must all arrive on the new connection.
          c->connectTo(b.host());
          testing::wait_for([&] { return c->Connected(); });
        }
        written.fetch_add(1);
      }
    });
  }
  for (auto& t : writers) t.join();
  ASSERT_TRUE(testing::wait_for([&] { return b_up.load() && c->Connected(); }));
  // Sent after all writers are joined, so it must be the last line on the new connection.
  ASSERT_GT(c->write_line("end-marker"), 0);
  // The old connection ends when its socket is freed; the new one once the test is done.
  reader_a.join();
  ASSERT_TRUE(testing::wait_for([&] { return c->Connected(); }));
  c->connectTo("127.0.0.1:1");
  reader_b.join();

  std::vector<std::string> lines;
  ASSERT_TRUE(split_frames(got_a, lines)) << "first connection";
  // split_frames appends, so the size here counts the first connection's lines alone.
  const size_t on_a = lines.size();
  ASSERT_TRUE(split_frames(got_b, lines)) << "second connection";
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "end-marker");
  lines.pop_back();
  EXPECT_GT(on_a, 0u);
  std::set<std::string> seen;
  for (const std::string& l : lines) {
    const size_t open = l.find(" [T] w");
    ASSERT_NE(open, std::string::npos) << l.substr(0, 60);
    // Skipping the five characters " [T] " leaves text starting at the "w".
    const std::string text = l.substr(open + 5);
    const size_t dash = text.find('-'), colon = text.find(':');
    ASSERT_TRUE(dash != std::string::npos && colon != std::string::npos) << text.substr(0, 40);
    const int w = std::stoi(text.substr(1, dash - 1));
    const int k = std::stoi(text.substr(dash + 1, colon - dash - 1));
    // For w3-25 the filler is 1 + (925 + 3) % 900 = 29 characters.
    EXPECT_EQ(text.size() - colon - 1, static_cast<size_t>(1 + (k * 37 + w) % 900)) << text.substr(0, 40);
    // The set spans both connections, so a line resent after the switch fails here.
    EXPECT_TRUE(seen.insert(text.substr(0, colon)).second) << "twice: " << text.substr(0, colon);
  }
  EXPECT_EQ(written.load(), kWriters * per_writer);
  // Starts one past the switch index, whose own line was logged before connectTo: with 400 lines,
  // 201 to 399 must arrive.
  for (int k = per_writer / 2 + 1; k < per_writer; ++k) {
    EXPECT_EQ(seen.count("w0-" + std::to_string(k)), 1u) << k;
  }
}

}  // namespace yq_tcp_debugsvr_threads_test
}  // namespace qelt

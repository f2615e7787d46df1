// Writers on other threads while the owner steps the buffered client: every byte leaves
// once and in order, also while the writers run the send step themselves (as a writer
// does when the queue grows long).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/bytes/byte_order.h"
#include "foundation/system/posix_io.h"
#include "foundation/threads/threadfunc.h"
#include "net/sockets/yq_cli_socket.h"
#include "net/sockets/yq_socket_basefunc.h"
#include "support/scope_exit.h"
#include "support/wait.h"

namespace qelt {
namespace yq_cli_socket_threads_test {

// One record: writer (4 bytes), sequence (4 bytes), a check word (8 bytes).
constexpr size_t kRec = 16;
constexpr uint32_t kRecsPerWrite = 1024;  // 16 KiB a write

uint64_t check_word(uint32_t writer, uint32_t seq) {
  return (uint64_t{seq} * 0x9E3779B97F4A7C15ull) ^ (uint64_t{writer} << 56);
}

TEST(BufferedClientThreads, TwoWritersWhileTheOwnerSteps) {
  UniqueFd lfd(sock_new_tcp());
  ASSERT_EQ(sock_listen_host(lfd.get(), "127.0.0.1", 0), 0);
  TYQ_super_tcp_socket s;
  s.set_Server_host("127.0.0.1:" + std::to_string(sock_local_port(lfd.get())));
  s.SetActive(true);
  ASSERT_TRUE(testing::wait_for([&] {
    s.check_execute(false);
    return s.Connected() || !s.Active();
  }));
  ASSERT_TRUE(s.Connected());
  UniqueFd peer(sock_accept(lfd.get()));
  ASSERT_TRUE(peer);

  constexpr int kWriters = 2;
  constexpr uint32_t recs_per_writer = (1 << 20) / kRec;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      std::vector<uint8_t> batch(kRec * kRecsPerWrite);
      for (uint32_t seq = 0; seq < recs_per_writer; seq += kRecsPerWrite) {
        for (uint32_t i = 0; i < kRecsPerWrite; ++i) {
          MutableByteSpan r(batch.data() + i * kRec, kRec);
          store_le32(r, 0, static_cast<uint32_t>(w));
          store_le32(r, 4, seq + i);
          store_le64(r, 8, check_word(static_cast<uint32_t>(w), seq + i));
        }
        ASSERT_EQ(s.WriteData(batch.data(), static_cast<int32_t>(batch.size())),
                  static_cast<int32_t>(batch.size()));
        s.flashData();
      }
    });
  }

  std::atomic<bool> reader_done{false};
  std::string error;
  std::thread reader([&] {
    std::vector<uint32_t> next(kWriters, 0);
    uint64_t total = 0;
    const uint64_t want = uint64_t{recs_per_writer} * kWriters * kRec;
    std::vector<uint8_t> buf(1 << 16);
    size_t have = 0;
    while (total < want && error.empty()) {
      ssize_t n = read_some(peer.get(), buf.data() + have, buf.size() - have);
      if (n <= 0) {
        error = "connection ended after " + std::to_string(total) + " bytes";
        break;
      }
      total += static_cast<uint64_t>(n);
      have += static_cast<size_t>(n);
      size_t off = 0;
      for (; have - off >= kRec; off += kRec) {
        ByteSpan r(buf.data() + off, kRec);
        const uint32_t w = load_le32(r, 0);
        const uint32_t seq = load_le32(r, 4);
        if (w >= kWriters || seq != next[w] || load_le64(r, 8) != check_word(w, seq)) {
          error = "record out of order: writer " + std::to_string(w) + " seq " + std::to_string(seq);
          break;
        }
        next[w]++;
      }
      std::memmove(buf.data(), buf.data() + off, have - off);
      have -= off;
    }
    if (error.empty() && have != 0) error = "a torn record at the end";
    reader_done = true;
  });

  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!reader_done.load() && std::chrono::steady_clock::now() < end) s.check_execute(false);
  for (auto& t : writers) t.join();
  reader.join();
  EXPECT_TRUE(reader_done.load());
  EXPECT_EQ(error, "");
  EXPECT_EQ(s.DataIn_Send_Buffer_Size(), 0);
  EXPECT_TRUE(s.Connected());
  s.SetActive(false);
}

// An owner loop that idles between passes: woken by the peer's data and by a writer on
// another thread, and otherwise asleep.
TEST(BufferedClientThreads, AnIdleOwnerLoopSleepsUntilDataOrAWriterWakesIt) {
  UniqueFd lfd(sock_new_tcp());
  ASSERT_EQ(sock_listen_host(lfd.get(), "127.0.0.1", 0), 0);
  TYQ_super_tcp_socket s;
  s.set_Server_host("127.0.0.1:" + std::to_string(sock_local_port(lfd.get())));
  std::atomic<int> got{0};
  s.events.onData_Event = [&](TObject*, Tfifo_Mem_stream& b) {
    got.fetch_add(b.DataLength());
    b.Reset(false);
    return true;
  };
  std::atomic<int> passes{0};
  TExThreadRef th = TExThread::Create();
  // The pass steps s: no pass may run once the test leaves, whatever way it leaves.
  testing::ScopeExit stop([&] {
    TExThread::CloseAndNil(th);
    s.SetActive(false);
  });
  s.Set_Wake_Handle(th->WakeHandle());
  th->onStart = [&](TExThread*) { s.SetActive(true); };
  th->onExec = [&](TExThread* t) {
    passes.fetch_add(1);
    s.check_execute(false);
    s.Idle_Prepare(*t);
  };
  th->start();
  UniqueFd peer;
  ASSERT_TRUE(testing::wait_for([&] {
    int c = sock_accept(lfd.get());
    if (c >= 0) peer.reset(c);
    return bool(peer);
  }));
  ASSERT_TRUE(testing::wait_for([&] { return s.Connected(); }));
  sock_set_option(peer.get(), 7, 30'000);  // a loop that never wakes fails the read

  // Measuring sleep needs time to pass: a quiet connection for 200 ms costs a few passes,
  // where a loop at the 1 ms pace with 2 ms read waits makes about 70.
  const int before = passes.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LE(passes.load() - before, 5);

  for (int round = 1; round <= 3; ++round) {
    ASSERT_TRUE(write_all(peer.get(), "ping", 4));
    ASSERT_TRUE(testing::wait_for([&] { return got.load() == 4 * round; })) << round;
    std::thread writer([&] { EXPECT_EQ(s.WriteData("pong", 4), 4); });
    writer.join();
    char b[4];
    ASSERT_EQ(read_all(peer.get(), b, 4), 4) << round;
    EXPECT_EQ(std::string(b, 4), "pong");
  }
}

}  // namespace
}  // namespace qelt

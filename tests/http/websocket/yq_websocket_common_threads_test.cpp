// Frames that several threads encode into one FIFO come out whole, one after another:
// the head and payload of one frame are appended under the FIFO's lock.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "foundation/containers/ext_mem_fifo.h"
#include "http/websocket/yq_websocket_common.h"
#include "support/stress.h"

namespace qelt {
namespace yq_websocket_common_threads_test {

TEST(WsFrameThreads, FramesOfManyThreadsNeverInterleave) {
  const int threads = testing::stress_threads();
  constexpr int kFrames = 150;
  Tfifo_Mem_stream out;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&out, t] {
      for (int i = 0; i < kFrames; ++i) {
        // Sizes cross all three length forms; every byte of a payload names its thread.
        const size_t len = (i % 3 == 0) ? 10 : (i % 3 == 1) ? 1000 : 70000;
        std::string payload(len, static_cast<char>('a' + t));
        TYQ_WS_Data_Frame f;
        ws_frame_init_send(f);
        f.masked = static_cast<uint8_t>(i & 1);
        f.opcode = ws_op_binary;
        f.data = reinterpret_cast<uint8_t*>(payload.data());
        f.len = static_cast<int64_t>(len);
        ASSERT_GT(ws_frame_encode(f, out), 0);
      }
    });
  }
  for (auto& w : workers) w.join();

  std::vector<int> per_thread(threads, 0);
  TYQ_WS_Data_Frame f;
  auto held = out.Hold();
  int32_t off = 0;
  const int32_t total = out.DataLength();
  while (off < total) {
    const int64_t n = ws_frame_decode(f, held.DataPointer(off), total - off);
    ASSERT_GT(n, 0) << "at offset " << off;
    const char who = static_cast<char>(f.data[0]);
    ASSERT_GE(who, 'a');
    ASSERT_LT(who, 'a' + threads);
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(f.data), static_cast<size_t>(f.len)),
              std::string(static_cast<size_t>(f.len), who));
    ++per_thread[who - 'a'];
    off += static_cast<int32_t>(n);
  }
  for (int t = 0; t < threads; ++t) EXPECT_EQ(per_thread[t], kFrames);
}

}  // namespace yq_websocket_common_threads_test
}  // namespace qelt

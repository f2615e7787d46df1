// Transfers on a pool's workers: uploads and downloads at once, their events arriving on
// the worker threads, placed from several caller threads (the scripted python3 transfer
// server on 127.0.0.1).
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/digest/yq_encoder_sha1_ex.h"
#include "foundation/json/ex_funcs_json.h"
#include "http/websocket/yq_http_cli_v3_wsfile.h"
#include "support/temp_tree.h"
#include "support/wait.h"
#include "support/ws_transfer_peer.h"

namespace qelt {
namespace yq_http_cli_v3_wsfile_threads_test {

// Runs three uploads and three downloads at once through a pool limited to four threads, each
// transfer against a peer of its own. Six caller threads place the requests, and every handler
// stores its latest event code in one vector behind a mutex. The test joins the callers, polls
// that vector for the final codes, destroys the pool, and only then compares the content.
std::string body_of(size_t n, int seed) {
  std::string s(n, '\0');
  // The i >> 10 term keeps the pattern from repeating each KiB: with seed 0, byte 0 is 0 and byte
  // 1024 is 1.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 13 + static_cast<size_t>(seed) * 7 + (i >> 10)) & 0xFF);
  return s;
}

TEST(WsTransferThreads, UploadsAndDownloadsOnFourWorkers) {
  if (!testing::have_websockets()) GTEST_SKIP() << "python3-websockets is missing: scripts/setup installs it";
  testing::TempDir dir;
  constexpr int kEach = 3;
  std::vector<std::string> bodies;
  for (int i = 0; i < 2 * kEach; ++i) {
    bodies.push_back(body_of(150'000 + static_cast<size_t>(i) * 1000, i));
    testing::write_file(dir / ("f" + std::to_string(i)), bodies.back());
  }
  std::vector<std::unique_ptr<testing::WsTransferPeer>> peers;
  for (int i = 0; i < 2 * kEach; ++i) {
    peers.push_back(std::make_unique<testing::WsTransferPeer>(
        i < kEach ? std::string() : R"({"download":{"file":")" + dir / ("f" + std::to_string(i)) + R"("}})"));
  }
  auto pool = TYQ_HTTP_Cli_pool_v3::Create();
  pool->SetMaxThreadCount(4);
  std::mutex m;
  // 0 matches neither final code, so a transfer without events cannot pass for a finished one.
  std::vector<int> last(2 * kEach, 0);
  std::vector<std::thread> callers;
  for (int i = 0; i < 2 * kEach; ++i) {
    // i is copied because the loop goes on while the thread runs.
    callers.emplace_back([&, i] {
      auto handler = [&, i](TYQ_HTTP_Cli_Request*, int32_t ev, const ByteString&, uint8_t*, int32_t) {
        std::lock_guard g(m);
        last[static_cast<size_t>(i)] = ev;
      };
      const testing::WsTransferPeer& p = *peers[static_cast<size_t>(i)];
      if (i < kEach) {
        pool->add_ws_put_file(p.url(), p.headers("key: k"), ByteString(dir / ("f" + std::to_string(i))),
                              ByteString("{}"), handler);
      } else {
        pool->add_ws_get_file(p.url(), p.headers("key: k"), ByteString(dir / ("got" + std::to_string(i))),
                              ByteString("{}"), handler);
      }
    });
  }
  for (auto& t : callers) t.join();
  // The joins only show that the requests were placed; the transfers may still be running.
  const bool all = testing::wait_for([&] {
    std::lock_guard g(m);
    for (int i = 0; i < 2 * kEach; ++i) {
      if (last[static_cast<size_t>(i)] != (i < kEach ? 113 : 103)) return false;
    }
    return true;
  });
  pool->Destroy();
  // Asserted after Destroy, so a timeout does not skip the pool's teardown.
  ASSERT_TRUE(all);
  for (int i = 0; i < kEach; ++i) {
    const auto done = peers[static_cast<size_t>(i)]->of("done");
    ASSERT_EQ(done.size(), 1u) << i;
    EXPECT_EQ(json_get(done[0], "sha256").str(), sha256_hex(bodies[static_cast<size_t>(i)]).str()) << i;
  }
  for (int i = kEach; i < 2 * kEach; ++i) {
    // A missing file reads as empty and fails against the non-empty body.
    EXPECT_EQ(testing::read_file(dir / ("got" + std::to_string(i))).value_or(""), bodies[static_cast<size_t>(i)]) << i;
  }
}

}  // namespace yq_http_cli_v3_wsfile_threads_test
}  // namespace qelt

// The answer's body drained by another thread while the stepping thread takes it in:
// plain, chunked and chunked in raw-relay mode. Every byte arrives once and in order.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>

#include "http/client/yq_http_cli_v3.h"

namespace qelt {
namespace yq_http_cli_v3_threads_test {

// A body made from a fixed seed is framed, fed to the response in random pieces on the test's
// thread, and moved out by a second thread until an atomic flag says the feeding is over. The
// pieces ignore chunk borders, so size lines, data and trailer are cut at arbitrary places. The
// result is compared only after the join.
struct Wire {
  std::string body;
  std::string framed;  // what the server sends after the head
};

Wire make_wire(bool chunked, uint32_t seed) {
  std::mt19937 rnd(seed);
  Wire w;
  w.body.resize(600'000);
  for (char& c : w.body) c = static_cast<char>(rnd());
  if (!chunked) {
    w.framed = w.body;
    return w;
  }
  char size[32];
  for (size_t at = 0; at < w.body.size();) {
    // Never 0, since a chunk of size 0 would end the body early; the last chunk is clipped to what
    // remains.
    const size_t n = std::min<size_t>(1 + rnd() % 9000, w.body.size() - at);
    // The size is hexadecimal and carries an extension: 255 bytes give "ff;e=1".
    snprintf(size, sizeof size, "%zx;e=1\r\n", n);
    w.framed += size;
    w.framed.append(w.body, at, n);
    w.framed += "\r\n";
    at += n;
  }
  w.framed += "0\r\nX-Trailer: t\r\n\r\n";
  return w;
}

TEST(CliV3AnswerThreads, ADrainerOnAnotherThreadGetsEveryByteOnceInOrder) {
  struct Mode {
    bool chunked, raw;
  } modes[] = {{false, false}, {true, false}, {true, true}};
  for (const Mode& mode : modes) {
    SCOPED_TRACE(std::to_string(mode.chunked) + std::to_string(mode.raw));
    const Wire w = make_wire(mode.chunked, 7);
    TYQ_HTTP_Cli_Response r;
    r.set_raw_relay(mode.raw);
    const std::string head = mode.chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                                          : "Content-Length: " + std::to_string(w.body.size()) + "\r\n\r\n";
    r.take_header("HTTP/1.1 200 OK\r\n", head, 200);
    std::atomic<bool> fed{false};
    std::string drained;
    std::thread drainer([&] {
      Tfifo_Mem_stream sink;
      for (;;) {
        // Read before the move: once it is true, the acquire makes every fed byte visible, so this
        // move takes the last ones. Read afterwards, bytes added in between could be lost.
        const bool last = fed.load(std::memory_order_acquire);
        r.move_in_buf_to(sink);
        drained += sink.asString().str();
        sink.Reset(false);
        if (last) break;
        std::this_thread::yield();
      }
    });
    std::mt19937 rnd(3);
    for (size_t at = 0; at < w.framed.size();) {
      const size_t n = std::min<size_t>(1 + rnd() % 5000, w.framed.size() - at);
      EXPECT_EQ(r.add_resp_data(w.framed.data() + at, static_cast<int32_t>(n)), static_cast<int32_t>(n));
      at += n;
    }
    fed.store(true, std::memory_order_release);
    drainer.join();
    EXPECT_TRUE(r.have_got_all_resp_data());
    // Raw relay must keep size lines and trailer, so the framed text is expected there.
    EXPECT_TRUE(drained == (mode.raw ? w.framed : w.body)) << drained.size();
    EXPECT_EQ(r.body().DataLength(), 0);
  }
}

}  // namespace yq_http_cli_v3_threads_test
}  // namespace qelt

// The deferred answer under two threads: a result from a producer thread against the
// time-out checked by the server's worker. Exactly one answer wins, and the answer the
// worker sends is whole.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "http/http_memory_conn.h"
#include "http/messages/yq_http_common.h"
#include "support/stress.h"
#include "support/test_clock.h"

namespace qelt {
namespace yq_http_common_threads_test {

TEST(HttpAsyncThreads, FinishedAgainstTheTimeOutOneAnswerWins) {
  testing::ManualClock clock;
  const int rounds = 300 * testing::stress_threads(4);
  int results = 0, timeouts = 0;
  for (int i = 0; i < rounds; ++i) {
    testing::MemoryConn conn;
    Thttp_Response r;
    r.set_Conn(&conn);
    r.DelayResponse(504, "timed out", 10);
    std::shared_ptr<TYQ_Async_Response> as = r.async_resp;
    ASSERT_TRUE(as);
    std::atomic<bool> go{false};
    // The producer delivers its result while the worker polls and the clock passes the
    // due time.
    std::thread producer([&] {
      while (!go.load()) {
      }
      as->finished(200, "the result");
    });
    go.store(true);
    clock.advance(10);
    while (!as->docheck()) {
    }
    producer.join();
    r.Send_header();
    const int32_t st = as->state();
    if (st == TYQ_Async_Response::kAnswered) {
      ++results;
      EXPECT_EQ(conn.sent, "HTTP/1.1 200 OK\r\nContent-type: text/html\r\nConnection: Close\r\n"
                           "Content-Length: 10\r\n\r\nthe result");
    } else {
      ASSERT_EQ(st, TYQ_Async_Response::kTimedOut);
      ++timeouts;
      EXPECT_EQ(conn.sent, "HTTP/1.1 504 OK\r\nContent-type: text/html\r\nConnection: Close\r\n"
                           "Content-Length: 9\r\n\r\ntimed out");
    }
  }
  EXPECT_EQ(results + timeouts, rounds);
}

TEST(HttpAsyncThreads, ResultAfterTheResponseWasReusedTouchesNothing) {
  // The producer may hold the deferred answer longer than the response keeps it.
  testing::MemoryConn conn;
  Thttp_Response r;
  r.set_Conn(&conn);
  for (int i = 0; i < 200; ++i) {
    r.Init();
    auto as = TYQ_Async_Response::Create_Async_Response();
    as->SetTimeoutDefault(60'000, 504, "t");
    r.StartAsyncResponse(as);
    std::thread producer([as] { as->finished(200, "late"); });
    r.Init();  // the connection moves on to its next request meanwhile
    producer.join();
    EXPECT_TRUE(r.Content.empty());
    EXPECT_EQ(r.responseCode(), 200);
  }
}

}  // namespace yq_http_common_threads_test
}  // namespace qelt

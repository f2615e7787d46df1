// The plain wait record: what ends its wait, what it keeps between passes, and the TCP
// client filling it as it fills a loop thread.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "foundation/system/ex_funcs_time.h"
#include "foundation/system/posix_io.h"
#include "net/sockets/yq_cli_socket.h"
#include "net/sockets/yq_idle_wait.h"
#include "support/tcp_loopback.h"
#include "support/test_clock.h"
#include "support/wait.h"

namespace qelt {
namespace yq_idle_wait_net_test {

struct Pipe {
  UniqueFd r, w;
  Pipe() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
      r.reset(p[0]);
      w.reset(p[1]);
    }
  }
};

TEST(IdleWaitRecord, EndsOnTheDescriptorTheWakeOrTheDueTime) {
  Pipe p;
  ASSERT_TRUE(p.r);
  TIdle_Wait w;
  EXPECT_FALSE(w.Wait()) << "nothing asked: no wait at all";

  // Due time already reached: returns at once, nothing seen.
  w.IdleUntil(tick_msec() - 1);
  w.IdleWatch(p.r.get(), POLLIN);
  EXPECT_FALSE(w.Wait());
  EXPECT_EQ(w.IdleEvents(p.r.get()), 0);

  // A ready descriptor ends a wait without a due time.
  w.Reset();
  w.IdleWatch(p.r.get(), POLLIN);
  w.IdleWatch(p.r.get(), POLLIN);
  EXPECT_EQ(w.fds().size(), 2u) << "one descriptor watched once";
  ASSERT_EQ(::write(p.w.get(), "x", 1), 1);
  EXPECT_TRUE(w.Wait());
  EXPECT_TRUE(w.IdleEvents(p.r.get()) & POLLIN);

  // A Wake given during the pass ends the next wait; Reset forgets one given before.
  char c;
  ASSERT_EQ(::read(p.r.get(), &c, 1), 1);
  w.Reset();
  w.IdleUntil(TIdle_Wait::kNoDue);
  w.WakeHandle()->Wake();
  EXPECT_TRUE(w.Wait());
  w.WakeHandle()->Wake();
  w.Reset();
  w.IdleUntil(tick_msec() + 30);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(w.Wait()) << "a stale wake would have ended it";
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(25));
}

TEST(IdleWaitRecord, EarliestDueWinsAndTheCapBoundsAnEndlessWait) {
  TIdle_Wait w;
  const int64_t now = tick_msec();
  w.IdleUntil(now + 50'000);
  w.IdleUntil(now + 20'000);
  w.IdleUntil(now + 90'000);
  EXPECT_EQ(w.due_msec(), now + 20'000);
  Pipe p;
  w.IdleWatch(p.r.get(), POLLIN);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(w.Wait(20));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

// Due times are read on the hooked clock, the cap on the real one: with the hooked clock
// standing still, a capped wait on a silent descriptor still ends, and a wait without a
// cap ends as soon as the clock is moved past its due time.
TEST(IdleWaitRecord, CapIsRealTimeWhileTheHookedClockStandsStill) {
  testing::ManualClock clock;
  Pipe p;
  ASSERT_TRUE(p.r);
  TIdle_Wait w;
  w.IdleUntil(clock.get() + 1000);
  w.IdleWatch(p.r.get(), POLLIN);
  const auto t0 = std::chrono::steady_clock::now();
  auto capped = std::async(std::launch::async, [&] { return w.Wait(30); });
  const bool ended = capped.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!ended) clock.advance(1'000'000);  // lets a wait that counts its cap on the hook go
  EXPECT_TRUE(ended) << "the cap never elapsed on the frozen clock";
  EXPECT_FALSE(capped.get());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(25));

  w.Reset();
  w.IdleUntil(clock.get() + 1000);
  w.IdleWatch(p.r.get(), POLLIN);
  auto uncapped = std::async(std::launch::async, [&] { return w.Wait(); });
  clock.advance(1000);
  ASSERT_EQ(uncapped.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the due time went by unseen";
  EXPECT_FALSE(uncapped.get());
}

// The TCP client names the same things to a record as to a loop thread: its descriptor
// for the connect's completion while connecting, for input once connected, and for
// output too while bytes wait to be sent.
TEST(IdleWaitRecord, TcpClientNamesItsDescriptorByState) {
  sockaddr_in a{};
  UniqueFd lfd(testing::bind_loopback(SOCK_STREAM, a));
  ASSERT_TRUE(lfd);
  ASSERT_EQ(::listen(lfd.get(), 8), 0);
  TYQ_super_tcp_socket s;
  s.set_Server_host("127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  TIdle_Wait w;
  s.Idle_Prepare(w);
  EXPECT_EQ(w.fds().size(), 1u) << "off: no descriptor";
  s.SetActive(true);
  w.Reset();
  s.Idle_Prepare(w);
  if (s.Socket_Connect_Status() == TYQ_tcp_Socket_base::kStateConnecting) {
    ASSERT_EQ(w.fds().size(), 2u);
    EXPECT_EQ(w.fds()[1].fd, s.socketHandle());
    EXPECT_EQ(w.fds()[1].events, POLLOUT);
    EXPECT_LT(w.due_msec(), TIdle_Wait::kNoDue);
  }
  ASSERT_TRUE(testing::wait_for([&] {
    w.Reset();
    s.check_execute();
    s.Idle_Prepare(w);
    w.Wait(50);
    return s.Connected();
  }));
  w.Reset();
  s.Idle_Prepare(w);
  ASSERT_EQ(w.fds().size(), 2u);
  EXPECT_EQ(w.fds()[1].events, POLLIN);
  ASSERT_GT(s.WriteData("abc", 3), 0);
  w.Reset();
  s.Idle_Prepare(w);
  EXPECT_EQ(w.fds()[1].events, POLLIN | POLLOUT);
  EXPECT_TRUE(w.Wait(5'000)) << "a fresh socket has send room";
  EXPECT_TRUE(w.IdleEvents(s.socketHandle()) & POLLOUT);
  s.SetActive(false);
}

}  // namespace yq_idle_wait_net_test
}  // namespace qelt

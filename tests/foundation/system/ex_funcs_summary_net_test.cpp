#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "foundation/system/ex_funcs_summary.h"
#include "foundation/system/posix_io.h"
#include "support/test_clock.h"

namespace qelt {
namespace ex_funcs_summary_net_test {

TEST(DebugLogNet, LoopbackReceiverGetsTheExactLine) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(fd.get() >= 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(kDebugLogPort);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    GTEST_SKIP() << "port 23998 on 127.0.0.1 is taken";
  // A fixed clock, so the line debug_log sends is the one built here.
  testing::ManualClock clock(1'700'000'123'456);
  const ByteString want = debug_log_line("listen-socket", "port 80 open");
  struct Case {
    const char* host;
  };
  for (const Case c : {Case{""}, Case{"127.0.0.1"}}) {
    debug_log("listen-socket", "port 80 open", c.host);
    // Other processes' debug lines come to the same port (a threaded server's "listen on"
    // at each start): they are passed over, up to the one sent here.
    std::string got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got != want.str() && std::chrono::steady_clock::now() < end) {
      pollfd p{fd.get(), POLLIN, 0};
      if (poll_retry(&p, 1, 1000) <= 0) continue;
      char buf[512];
      const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
      if (n > 0) got.assign(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, want.str()) << c.host;
  }
  EXPECT_TRUE(want.str().ends_with(" [listen-socket] port 80 open")) << want.str();
  EXPECT_EQ(want.len(), 21 + 29);  // "yy-mm-dd hh:nn:ss.zzz", no line break
}

}  // namespace
}  // namespace qelt

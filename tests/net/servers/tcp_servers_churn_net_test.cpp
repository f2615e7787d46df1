// The three TCP server frameworks under a steady stream of short connections: each
// connects, sends a request, waits for its echo and closes. Every request the server took
// in is answered.
//
// The rate and the time come from QELT_CHURN_RATE and QELT_CHURN_SECONDS (by default
// 2,000 connections a second for 3 s, which a loaded two-core machine running the
// sanitizers keeps up with). The full figure, 10,000 a second for 10 s, is too heavy for
// that: it is bench/tcp_servers_load_bench (churn_* rows) on a Release build, or this test
// with QELT_CHURN_RATE=10000 QELT_CHURN_SECONDS=10 on a Release build. Whether the client
// was ever held back (a server falling behind gathers waiting connections) is printed.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "net/svr_socket_tcp_peers.h"
#include "net/tcp_servers_table.h"
#include "support/connect_rate.h"
#include "support/tcp_loopback.h"
#include "support/wait.h"

namespace qelt {
namespace tcp_servers_churn_net_test {

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : fallback;
}

class TcpServersChurn : public ::testing::TestWithParam<int> {};

TEST_P(TcpServersChurn, EveryRequestOfAStreamOfConnectionsIsAnswered) {
  ASSERT_TRUE(testing::raise_fd_limit(8192)) << "descriptor limit too low";
  std::unique_ptr<testing::EchoSide> side = testing::make_echo_side(GetParam());
  testing::ConnectRateOptions o;
  o.port = side->port();
  o.rate = env_int("QELT_CHURN_RATE", 2000);
  o.seconds = env_int("QELT_CHURN_SECONDS", 3);
  o.most_open = 4000;
  // Long enough for the system's SYN retries (1, 3, 7, 15 and 31 s after the first):
  // on a machine busy enough to starve the server a moment, the backlog overflows and a
  // connect is answered only after a retry. Lost is what no retry brings through.
  o.answer_limit_ms = 40'000;
  const testing::ConnectRateResult r = testing::run_connect_rate(o);
  const std::string what = std::string(side->name()) + ": " + testing::describe(r);
  EXPECT_EQ(r.started, r.planned) << what;
  // Every request the server's socket took in is answered. A connect the kernel never
  // completed, or completed without taking the request in, is the load's (a SYN or the
  // handshake's last ACK dropped from a full backlog past its last retry inside the
  // limit: 98 of 6,000 once at load 50); such losses stay a small share.
  EXPECT_EQ(r.reset, 0) << what;
  EXPECT_EQ(r.timed_out, 0) << what;
  EXPECT_EQ(r.answered + r.refused + r.never_connected + r.request_unacked, r.planned) << what;
  EXPECT_GE(r.answered, r.planned * 9 / 10) << what;
  // Each connection ended was reported once (a connection that another program on the
  // machine opened to the port may still be open).
  EXPECT_TRUE(testing::wait_for([&] { return side->book.disconnects() >= r.answered; }))
      << side->book.connects() << " connects, " << side->book.disconnects() << " disconnects";
  EXPECT_EQ(side->book.faults(), 0);
  std::printf("%s\n", what.c_str());
}

// The split the test above judges by: a listener that never accepts holds a connection or
// two in its accept queue, whose requests its kernel acknowledged (the server's to answer:
// counted as timed out, so a server that stops taking connections still fails), and drops
// the handshakes of the rest (counted apart, as the load's).
TEST(TcpServersChurnClient, UnansweredConnectionsAreToldApartByWhereTheyStopped) {
  sockaddr_in a{};
  UniqueFd listener(testing::bind_loopback(SOCK_STREAM, a));
  ASSERT_TRUE(listener);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  testing::ConnectRateOptions o;
  o.port = ntohs(a.sin_port);
  o.rate = 100;
  o.seconds = 0.2;
  o.answer_limit_ms = 1'500;
  const testing::ConnectRateResult r = testing::run_connect_rate(o);
  const std::string what = testing::describe(r);
  EXPECT_EQ(r.started, r.planned) << what;
  EXPECT_EQ(r.answered, 0) << what;
  EXPECT_GE(r.timed_out, 1) << what;
  EXPECT_GE(r.never_connected + r.request_unacked, 1) << what;
  EXPECT_EQ(r.timed_out + r.never_connected + r.request_unacked + r.refused, r.planned) << what;
  std::printf("%s\n", what.c_str());
}

std::string kind_name(const ::testing::TestParamInfo<int>& i) {
  static const char* const names[] = {"pooled", "threaded", "mixed"};
  return names[i.param];
}

INSTANTIATE_TEST_SUITE_P(Kinds, TcpServersChurn, ::testing::Values(0, 1, 2), kind_name);

}  // namespace tcp_servers_churn_net_test
}  // namespace qelt

// Connect time-outs need a peer that never answers: an address in a network namespace of
// the test's own whose packets an iptables rule drops. (An address without a route fails
// at once and cannot show the time-out.)
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "net/sockets/yq_cli_socket.h"
#include "net/tcp_test_probes.h"
#include "support/netns.h"
#include "support/test_clock.h"
#include "support/wait.h"

namespace qelt {
namespace yq_cli_socket_netns_test {

using testing::run_command;

using testing::RecordingSocket;

constexpr const char* kBlackHole = "10.77.0.1";

// Inside the namespace: the black-hole address on loopback, its TCP packets dropped.
std::string make_black_hole() {
  if (run_command({"ip", "addr", "add", std::string(kBlackHole) + "/32", "dev", "lo"}).exit_code != 0)
    return "ip addr add failed";
  auto r = run_command({"iptables", "-A", "OUTPUT", "-p", "tcp", "-d", kBlackHole, "-j", "DROP"});
  if (r.exit_code != 0) return "iptables unavailable: " + r.output;
  return "";
}

TEST(TcpSocketNetns, AConnectIntoABlackHoleFailsAtTheTimeOut) {
  std::string skip;
  std::string why = testing::in_new_netns([&] {
    skip = make_black_hole();
    if (!skip.empty()) return;
    testing::ManualClock clock;
    RecordingSocket s;
    s.set_Server_host(std::string(kBlackHole) + ":9");
    s.SetActive(true);
    ASSERT_TRUE(s.Active());
    for (int i = 0; i < 3; ++i) {
      s.check_execute(false);
      EXPECT_EQ(s.Socket_Connect_Status(), TYQ_tcp_Socket_base::kStateConnecting);
    }
    clock.advance(TYQ_tcp_Socket_base::kDefaultConnectTimeoutMsec - 10);
    s.check_execute(false);
    EXPECT_EQ(s.Socket_Connect_Status(), TYQ_tcp_Socket_base::kStateConnecting);
    EXPECT_TRUE(s.results.empty());
    clock.advance(20);
    s.check_execute(false);
    EXPECT_EQ(s.results, std::vector<int32_t>{-1});
    s.check_execute(false);
    EXPECT_EQ(s.Socket_Connect_Status(), TYQ_tcp_Socket_base::kStateFailed);
    EXPECT_EQ(s.results, std::vector<int32_t>{-1});
  });
  if (!why.empty()) GTEST_SKIP() << why;
  if (!skip.empty()) GTEST_SKIP() << skip;
}

TEST(TcpSocketNetns, AShortTimeOutOnTheRealClock) {
  std::string skip;
  std::string why = testing::in_new_netns([&] {
    skip = make_black_hole();
    if (!skip.empty()) return;
    RecordingSocket s;
    s.set_Server_host(std::string(kBlackHole) + ":9");
    s.set_Connect_timeout_Msec(150);
    const auto t0 = std::chrono::steady_clock::now();
    s.SetActive(true);
    ASSERT_TRUE(testing::wait_for([&] {
      s.check_execute(false);
      return !s.results.empty();
    }));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(150));
    EXPECT_EQ(s.results, std::vector<int32_t>{-1});
    EXPECT_FALSE(s.Connected());
  });
  if (!why.empty()) GTEST_SKIP() << why;
  if (!skip.empty()) GTEST_SKIP() << skip;
}

}  // namespace
}  // namespace qelt

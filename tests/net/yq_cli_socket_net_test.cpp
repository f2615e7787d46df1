/*
 * Checks how the TCP client base walks its address list and how it reports a connect that succeeds
 * or is refused. RecordingSocket stores the code of each connect report and then hands it on to
 * the base class, so the base still does its own work. After SetActive(true) the two connect tests
 * call check_execute(false) in a loop until the outcome shows, and read the recorded codes on that
 * same thread.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/posix_io.h"
#include "net/yq_cli_socket.h"
#include "net/yq_socket_basefunc.h"
#include "support/wait.h"

namespace qelt {
namespace {

using testing::wait_for;

// The base socket with its connect reports recorded.
class RecordingSocket : public TYQ_tcp_Socket_base {
 public:
  // Switching off here runs while results and the override still exist; once the base destructor
  // runs, virtual calls no longer reach this class.
  ~RecordingSocket() override { SetActive(false); }
  std::vector<int32_t> results;

 protected:
  void on_connect_result(int32_t code) override {
    results.push_back(code);
    TYQ_tcp_Socket_base::on_connect_result(code);
  }
};

TEST(TcpSocketBase, EachSwitchOnTakesTheNextAddressOfTheList) {
  struct Case {
    const char* list;
    int32_t default_port;
    std::vector<std::pair<std::string, int32_t>> seen;  // four switch-ons
  };
  // In the first row both ; and | separate entries, c has no port and takes the default 80, and
  // the fourth switch-on wraps round to a. Empty entries are skipped, an unreadable port falls
  // back to the default, and the colons inside [::1] do not start a port.
  const Case cases[] = {
      {"a:1;b:2|c", 80, {{"a", 1}, {"b", 2}, {"c", 80}, {"a", 1}}},
      {",,x:5,", 7, {{"x", 5}, {"x", 5}, {"x", 5}, {"x", 5}}},
      {"h:notaport,[::1]:9", 3, {{"h", 3}, {"[::1]", 9}, {"h", 3}, {"[::1]", 9}}},
      // Full-width digits, colon and comma fold to ASCII.
      {"k\xA3\xBA\xA3\xB1\xA3\xACm", 4, {{"k", 1}, {"m", 4}, {"k", 1}, {"m", 4}}},
      {"", 8, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    RecordingSocket s;
    s.set_Server_host(c.list);
    s.set_Default_dest_port(c.default_port);
    std::vector<std::pair<std::string, int32_t>> seen;
    // Every name is replaced by an address that refuses at once, so nothing is resolved.
    s.on_Resvole_Host = [&](std::string_view host, ByteString& ip) {
      // The hook is given only the host, so the port goes in as 0 and is filled in from
      // dest_port() once SetActive returns.
      seen.emplace_back(std::string(host), 0);
      ip = ByteString("127.0.0.1");
    };
    for (int i = 0; i < 4; ++i) {
      s.SetActive(true);
      // With an empty list the hook never runs, and back() on an empty vector would be undefined.
      if (!seen.empty()) seen.back().second = s.dest_port();
      s.SetActive(false);
    }
    EXPECT_EQ(seen, c.seen);
  }
}

TEST(TcpSocketBase, ConnectsToALoopbackListener) {
  UniqueFd lfd(sock_new_tcp());
  ASSERT_EQ(sock_listen_host(lfd.get(), "127.0.0.1", 0), 0);
  const int32_t port = sock_local_port(lfd.get());
  RecordingSocket s;
  s.set_Server_host("127.0.0.1");
  s.set_Default_dest_port(port);
  std::string told;
  s.on_resvoled_host_ip = [&](std::string_view host, std::string_view ip) {
    told = std::string(host) + "=" + std::string(ip);
  };
  s.SetActive(true);
  // Nothing accepts on the listener; the kernel completes the handshake from its backlog.
  ASSERT_TRUE(wait_for([&] {
    s.check_execute(false);
    return !s.results.empty();
  }));
  EXPECT_EQ(s.results, std::vector<int32_t>{0});
  EXPECT_TRUE(s.Connected());
  // The two codes differ on success: the report carries 0, while Connect_Result() reads 1. After a
  // failure both are -1.
  EXPECT_EQ(s.Connect_Result(), 1);
  EXPECT_EQ(s.Socket_Connect_Status(), TYQ_tcp_Socket_base::kStateConnected);
  EXPECT_EQ(told, "127.0.0.1=127.0.0.1");
  EXPECT_EQ(s.Remote_port(), port);
  EXPECT_EQ(std::string_view(s.Remote_ip()), "127.0.0.1");
  s.SetActive(false);
  EXPECT_FALSE(s.Connected());
  EXPECT_EQ(s.socketHandle(), -1);
  EXPECT_EQ(s.Socket_Connect_Status(), TYQ_tcp_Socket_base::kStateIdle);
  EXPECT_EQ(s.Remote_port(), 0);
}

TEST(TcpSocketBase, AFailedConnectIsReportedOnce) {
  // A port nobody listens on: bound, never listening.
  UniqueFd hold(sock_new_tcp());
  // Keeping the socket bound holds the port, so no other process can start listening there during
  // the test.
  ASSERT_EQ(sock_bind_host(hold.get(), "127.0.0.1", 0), 0);
  RecordingSocket s;
  s.set_Server_host("127.0.0.1:" + std::to_string(sock_local_port(hold.get())));
  s.SetActive(true);
  ASSERT_TRUE(wait_for([&] {
    s.check_execute(false);
    return !s.Active() || s.Socket_Connect_Status() == TYQ_tcp_Socket_base::kStateFailed;
  }));
  // Further steps after the failure would add to results if it were reported again.
  for (int i = 0; i < 5; ++i) s.check_execute(false);
  EXPECT_EQ(s.results, std::vector<int32_t>{-1});
  EXPECT_EQ(s.Connect_Result(), -1);
  EXPECT_FALSE(s.Connected());
}

}  // namespace
}  // namespace qelt

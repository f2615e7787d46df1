// The three TCP server frameworks against peers that do not play along, one table each.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/posix_io.h"
#include "net/yq_socket_basefunc.h"

#include "net/tcp_servers_table.h"
#include "support/temp_tree.h"
#include "support/wait.h"

namespace qelt {
namespace tcp_servers_hostile_peers_net_test {

using testing::EchoSide;
using testing::make_echo_side;
using testing::run_command;
using testing::wait_for;

class TcpServersHostilePeers : public ::testing::TestWithParam<int> {};

std::string kind_name(const ::testing::TestParamInfo<int>& i) {
  static const char* const names[] = {"pooled", "threaded", "mixed"};
  return names[i.param];
}

// A client that sends and shuts its side down in one go, so the data and the end of the
// stream reach the server together; it must still get every byte back before the close.
constexpr const char* kHalfCloseClient = R"(
import socket, sys
port = int(sys.argv[1])
ok = 0
for i in range(50):
    msg = (b'round %d ' % i) * (1 + i * 37)
    s = socket.create_connection(('127.0.0.1', port))
    s.sendall(msg)
    s.shutdown(socket.SHUT_WR)
    got = b''
    s.settimeout(20)
    while True:
        b = s.recv(65536)
        if not b:
            break
        got += b
    s.close()
    ok += got == msg
print(ok)
)";

TEST_P(TcpServersHostilePeers, HalfCloseGetsItsEcho) {
  std::unique_ptr<EchoSide> side = make_echo_side(GetParam());
  const auto r = run_command({"/usr/bin/python3", "-c", kHalfCloseClient, std::to_string(side->port())});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.output, "50\n") << side->name();
  // Each connection was reported to have ended once.
  ASSERT_TRUE(wait_for([&] { return side->book.disconnects() == 50; })) << side->book.disconnects();
  EXPECT_EQ(side->book.connects(), 50);
  EXPECT_EQ(side->book.faults(), 0);
}

// A 64 KiB answer leaves in 16 KiB pieces; with Nagle's rule the last one would wait for
// the peer's delayed acknowledgement of the others.
TEST_P(TcpServersHostilePeers, AcceptedSocketsSendWithoutDelay) {
  std::unique_ptr<EchoSide> side = make_echo_side(GetParam());
  UniqueFd c(testing::connect_loopback(side->port()));
  ASSERT_TRUE(c);
  int fd = -1;
  ASSERT_TRUE(wait_for([&] { return (fd = side->some_conn_fd()) >= 0; }));
  int on = 0;
  socklen_t len = sizeof on;
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
  EXPECT_NE(on, 0) << side->name();
}

INSTANTIATE_TEST_SUITE_P(Kinds, TcpServersHostilePeers, ::testing::Values(0, 1, 2), kind_name);

// A burst of connects completes while nobody accepts yet, as far as the backlog reaches:
// with a short one the rest wait out the system's SYN retries (a second and more).
TEST(TcpListenBacklog, BurstOf120IsQueuedWithoutAccepting) {
  UniqueFd l(sock_new_tcp());
  ASSERT_TRUE(l);
  ASSERT_EQ(sock_listen_host(l.get(), "127.0.0.1", 0), 0);
  const int port = sock_local_port(l.get());
  std::vector<UniqueFd> cs;
  std::vector<pollfd> ps;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  for (int i = 0; i < 120; ++i) {
    cs.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    ::connect(cs.back().get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ps.push_back(pollfd{cs.back().get(), POLLOUT, 0});
  }
  // Well short of the first SYN retry.
  int done = 0;
  ASSERT_TRUE(wait_for(
      [&] {
        poll_retry(ps.data(), ps.size(), 0);
        done = 0;
        for (const pollfd& p : ps) done += (p.revents & POLLOUT) != 0;
        return done == 120;
      },
      std::chrono::milliseconds(800)))
      << done << " of 120 connected";
}

}  // namespace tcp_servers_hostile_peers_net_test
}  // namespace qelt

// The three TCP server frameworks against peers that do not play along, one table each.
#include <gtest/gtest.h>

#include <string>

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

INSTANTIATE_TEST_SUITE_P(Kinds, TcpServersHostilePeers, ::testing::Values(0, 1, 2), kind_name);

}  // namespace tcp_servers_hostile_peers_net_test
}  // namespace qelt

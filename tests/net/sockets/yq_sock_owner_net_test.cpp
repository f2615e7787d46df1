// The owner of a connection's far end, asked of the kernel's socket table: this user's
// own connections over IPv4 and IPv6, another user's (a child switched to nobody), and
// ends that no process holds any more.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "foundation/system/posix_io.h"
#include "net/sockets/yq_sock_owner.h"
#include "support/other_user.h"
#include "support/tcp_loopback.h"
#include "support/temp_tree.h"

namespace qelt {
namespace yq_sock_owner_net_test {

// A listening socket on the loopback address of family (127.0.0.1 or ::1); its port in port.
UniqueFd listen_on(int family, int& port) {
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fd;
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd.get(), 8) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return UniqueFd();
  }
  port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                 : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return fd;
}

UniqueFd connect_to(int family, int port) {
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a;
  }
  if (fd.get() < 0 || retry_eintr([&] { return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len); }) != 0) {
    return UniqueFd();
  }
  return fd;
}

TEST(SockOwner, OwnConnectionsBothEndsAndBothFamilies) {
  for (const int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    int port = 0;
    UniqueFd ls = listen_on(family, port);
    if (ls.get() < 0 && family == AF_INET6) {
      std::printf("no IPv6 loopback here: IPv6 not checked\n");
      continue;
    }
    ASSERT_GE(ls.get(), 0);
    UniqueFd client = connect_to(family, port);
    ASSERT_GE(client.get(), 0);
    UniqueFd accepted(::accept4(ls.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(accepted.get(), 0);
    EXPECT_EQ(sock_peer_owner_uid(accepted.get()), static_cast<int64_t>(::geteuid()));
    EXPECT_EQ(sock_peer_owner_uid(client.get()), static_cast<int64_t>(::geteuid()));
    // Its process let go of the far end: nobody owns it any more, whatever the kernel
    // keeps of it while it closes.
    client.reset();
    EXPECT_EQ(sock_peer_owner_uid(accepted.get()), -1);
  }
}

TEST(SockOwner, NotAConnectedSocket) {
  UniqueFd unconnected(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(sock_peer_owner_uid(unconnected.get()), -1);
  int port = 0;
  UniqueFd ls = listen_on(AF_INET, port);
  EXPECT_EQ(sock_peer_owner_uid(ls.get()), -1);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd r(fds[0]);
  UniqueFd w(fds[1]);
  EXPECT_EQ(sock_peer_owner_uid(r.get()), -1);
  EXPECT_EQ(sock_peer_owner_uid(-1), -1);
}

TEST(SockOwner, AnotherUsersConnection) {
  if (const std::string why = testing::other_user_unavailable(); !why.empty()) GTEST_SKIP() << why;
  int port = 0;
  UniqueFd ls = listen_on(AF_INET, port);
  ASSERT_GE(ls.get(), 0);
  // The child connects, sends one byte and waits for the end, which the test's close gives.
  testing::Child child(testing::as_other_user(testing::python_tcp_client(port, "x")));
  ASSERT_TRUE(child.started());
  pollfd p{ls.get(), POLLIN, 0};
  ASSERT_EQ(poll_retry(&p, 1, 30'000), 1) << "the child never connected";
  UniqueFd accepted(::accept4(ls.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(accepted.get(), 0);
  ASSERT_EQ(testing::read_n(accepted.get(), 1), "x");
  EXPECT_EQ(sock_peer_owner_uid(accepted.get()), static_cast<int64_t>(testing::kOtherUid));
  accepted.reset();
  EXPECT_EQ(child.read_line(), "EOF 0");
  EXPECT_EQ(child.wait(), 0);
}

}  // namespace yq_sock_owner_net_test
}  // namespace qelt

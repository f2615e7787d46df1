#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/system/posix_io.h"
#include "net/sockets/yq_cli_socket.h"
#include "net/sockets/yq_socket_basefunc.h"
#include "support/wait.h"

namespace qelt {
namespace yq_cli_socket_listen_net_test {

using testing::wait_for;

// A blocking client connection to 127.0.0.1:port.
UniqueFd connect_to(int32_t port) {
  UniqueFd fd(sock_new_tcp());
  EXPECT_EQ(sock_connect_host(fd.get(), "127.0.0.1", port), 0);
  return fd;
}

// What onAccept received, kept open until the end of the test.
struct Accepted {
  std::mutex m;
  std::vector<std::pair<int, int>> got;  // (listening, new)
  ~Accepted() {
    for (auto& [l, s] : got) sock_close(s);
  }
  TAccept_Event handler() {
    return [this](int l, int s) {
      std::lock_guard<std::mutex> g(m);
      got.emplace_back(l, s);
    };
  }
  size_t count() {
    std::lock_guard<std::mutex> g(m);
    return got.size();
  }
};

// Steps the listener the way its owner's loop does until pred holds.
template <class Sock, class Pred>
bool step_until(Sock& s, Pred pred) {
  return wait_for([&] {
    s.check_execute(false);
    return pred();
  });
}

TEST(TcpListenSocket, AcceptsOnTheBindAddressAndHandsTheConnectionOver) {
  TYQ_TCP_Listen_Socket l("127.0.0.1");
  Accepted acc;
  l.onAccept = acc.handler();
  int opt_socket = -2;
  l.onSocketOpt = [&](TObject* sender, int fd) {
    EXPECT_EQ(sender, &l);
    opt_socket = fd;
  };
  l.SetActive(true);
  ASSERT_TRUE(l.Active());
  ASSERT_GT(l.Listen_port(), 0);  // port 0 was read back
  EXPECT_EQ(opt_socket, l.socketHandle());
  EXPECT_EQ(std::string_view(l.Local_ip()), "127.0.0.1");
  EXPECT_EQ(l.Local_port(), l.Listen_port());
  EXPECT_EQ(l.Socket_Connect_Status(), 0);

  UniqueFd c1 = connect_to(l.Listen_port());
  UniqueFd c2 = connect_to(l.Listen_port());
  ASSERT_TRUE(step_until(l, [&] { return acc.count() == 2; }));
  for (auto& [lfd, s] : acc.got) {
    EXPECT_EQ(lfd, l.socketHandle());
    const int32_t peer = sock_remote_port(s);
    EXPECT_TRUE(peer == sock_local_port(c1.get()) || peer == sock_local_port(c2.get()));
  }
  // The accepted socket carries bytes both ways.
  ASSERT_EQ(sock_send(acc.got[0].second, "hi", 2), 2);
  UniqueFd& peer = sock_remote_port(acc.got[0].second) == sock_local_port(c1.get()) ? c1 : c2;
  char b[2] = {};
  ASSERT_EQ(sock_recv(peer.get(), b, 2, false), 2);
  EXPECT_EQ(std::string(b, 2), "hi");
  EXPECT_EQ(l.ErrorCode(), 0);

  l.SetActive(false);
  EXPECT_EQ(l.socketHandle(), -1);
}

// An owner that waits on the listener itself takes as many as it asks for, and learns that
// the queue is empty only from an accept that found nothing.
TEST(TcpListenSocket, AcceptReadyTakesAtMostWhatItIsAskedAndTellsWhenNothingIsLeft) {
  TYQ_TCP_Listen_Socket l("127.0.0.1");
  Accepted acc;
  l.onAccept = acc.handler();
  l.SetActive(true);
  ASSERT_TRUE(l.Active());
  UniqueFd c1 = connect_to(l.Listen_port());
  UniqueFd c2 = connect_to(l.Listen_port());
  UniqueFd c3 = connect_to(l.Listen_port());
  bool emptied = true;
  EXPECT_EQ(l.accept_ready(1, &emptied), 1);
  EXPECT_FALSE(emptied);
  EXPECT_EQ(acc.count(), 1u);
  EXPECT_EQ(l.accept_ready(2, &emptied), 2);
  EXPECT_FALSE(emptied);  // it stopped at two, before any look past them
  EXPECT_EQ(acc.count(), 3u);
  EXPECT_EQ(l.accept_ready(5, &emptied), 0);
  EXPECT_TRUE(emptied);
  UniqueFd c4 = connect_to(l.Listen_port());
  EXPECT_EQ(l.accept_ready(INT_MAX, &emptied), 1);
  EXPECT_TRUE(emptied);
  EXPECT_EQ(acc.count(), 4u);
  l.SetActive(false);
  EXPECT_EQ(l.accept_ready(1, &emptied), 0);
  EXPECT_FALSE(emptied);  // switched off: no accept was made
}

TEST(TcpListenSocket, WithoutAHandlerTheNewConnectionIsClosed) {
  TYQ_TCP_Listen_Socket l("127.0.0.1");
  l.SetActive(true);
  ASSERT_TRUE(l.Active());
  UniqueFd c = connect_to(l.Listen_port());
  char b;
  int32_t r = 1;
  ASSERT_TRUE(step_until(l, [&] {
    bool rd = true;
    if (!sock_select_wait(c.get(), 0, &rd, nullptr, nullptr)) return false;
    r = sock_recv(c.get(), &b, 1, false);
    return true;
  }));
  EXPECT_LE(r, 0);  // the peer closed (or reset) the connection
}

TEST(TcpListenSocket, APortHeldByAnotherListenerFailsTheSwitchOn) {
  TYQ_TCP_Listen_Socket first("127.0.0.1");
  first.SetActive(true);
  ASSERT_TRUE(first.Active());
  // Taken on the same address, and on every address, alike.
  for (const char* host : {"127.0.0.1", "0.0.0.0"}) {
    SCOPED_TRACE(host);
    TYQ_TCP_Listen_Socket second(host);
    second.set_Listen_port(first.Listen_port());
    second.SetActive(true);
    EXPECT_FALSE(second.Active());
    EXPECT_EQ(second.Connect_Result(), -1);
    EXPECT_EQ(second.socketHandle(), -1);
  }
}

TEST(TcpListenSocketList, ListensOnSeveralPortsAndKeepsTheFirst) {
  TYQ_TCP_Listen_Socket_list l("127.0.0.1");
  Accepted acc;
  l.onAccept = acc.handler();
  l.SetActive(true);
  ASSERT_TRUE(l.Active());
  const int32_t p1 = l.Listen_port();
  ASSERT_GT(p1, 0);
  EXPECT_EQ(l.listen_count(), 1);

  // A second port: bind a probe to learn a free one, then release it for the list.
  int32_t p2 = 0;
  {
    TYQ_TCP_Listen_Socket probe("127.0.0.1");
    probe.SetActive(true);
    p2 = probe.Listen_port();
  }
  ASSERT_TRUE(l.add_listen_port(p2));
  EXPECT_TRUE(l.add_listen_port(p2));  // already there
  EXPECT_EQ(l.listen_count(), 2);
  EXPECT_TRUE(l.is_listen_port_exists(p1));
  EXPECT_TRUE(l.is_listen_port_exists(p2));

  UniqueFd c1 = connect_to(p1);
  UniqueFd c2 = connect_to(p2);
  ASSERT_TRUE(step_until(l, [&] { return acc.count() == 2; }));
  EXPECT_NE(acc.got[0].first, acc.got[1].first);  // one from each listening socket

  EXPECT_FALSE(l.remove_listen_port(p1));      // the first port stays
  EXPECT_FALSE(l.remove_listen_port(p2 + 1));  // not in the set (unless by chance p1)
  EXPECT_TRUE(l.remove_listen_port(p2));
  EXPECT_FALSE(l.is_listen_port_exists(p2));
  EXPECT_EQ(l.listen_count(), 1);
  // Its port is free again.
  TYQ_TCP_Listen_Socket again("127.0.0.1");
  again.set_Listen_port(p2);
  again.SetActive(true);
  EXPECT_TRUE(again.Active());

  l.SetActive(false);
  EXPECT_EQ(l.listen_count(), 0);
  EXPECT_EQ(l.socketHandle(), -1);
}

TEST(TcpListenSocketList, AFirstPortThatIsTakenFailsTheSwitchOn) {
  TYQ_TCP_Listen_Socket holder("127.0.0.1");
  holder.SetActive(true);
  ASSERT_TRUE(holder.Active());
  TYQ_TCP_Listen_Socket_list l("127.0.0.1");
  l.set_Listen_port(holder.Listen_port());
  l.SetActive(true);
  EXPECT_FALSE(l.Active());
  EXPECT_EQ(l.Connect_Result(), -1);
  EXPECT_EQ(l.listen_count(), 0);
}

TEST(TcpListenSocketTiny, BlockingAcceptLoopEndsWhenSwitchedOff) {
  TYQ_TCP_Listen_Socket_tiny l("127.0.0.1");
  // A random port may be taken; a few tries find a free one.
  for (int i = 0; i < 5 && !l.Active(); ++i) {
    l.set_Listen_port(0);
    l.SetActive(true);
  }
  ASSERT_TRUE(l.Active()) << l.ErrorCode();
  EXPECT_GE(l.Listen_port(), 10'000);
  EXPECT_LE(l.Listen_port(), 50'000);
  EXPECT_EQ(l.ErrorCode(), 0);

  Accepted acc;
  l.onAccept = acc.handler();
  std::atomic<bool> ended{false};
  std::thread th([&] {
    l.execute();
    ended = true;
  });
  UniqueFd c1 = connect_to(l.Listen_port());
  UniqueFd c2 = connect_to(l.Listen_port());
  ASSERT_TRUE(wait_for([&] { return acc.count() == 2; }));
  EXPECT_FALSE(ended.load());
  l.SetActive(false);
  th.join();
  EXPECT_TRUE(ended.load());
  EXPECT_EQ(l.SocketHandle(), -1);
  // Off means the port no longer listens.
  UniqueFd c3(sock_new_tcp());
  EXPECT_NE(sock_connect_host(c3.get(), "127.0.0.1", l.Listen_port()), 0);
}

TEST(TcpListenSocketTiny, ATakenPortLeavesItOffWithErrorMinusTwo) {
  TYQ_TCP_Listen_Socket holder("127.0.0.1");
  holder.SetActive(true);
  ASSERT_TRUE(holder.Active());
  TYQ_TCP_Listen_Socket_tiny l("127.0.0.1");
  l.set_Listen_port(holder.Listen_port());
  l.SetActive(true);
  EXPECT_FALSE(l.Active());
  EXPECT_EQ(l.ErrorCode(), -2);
  l.execute();  // returns at once when off
}

}  // namespace
}  // namespace qelt

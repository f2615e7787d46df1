// Connections of the pooled server that wait idle between steps (Idle_Extra): a held
// connection with nothing to do is not stepped, and each kind of work wakes it.
#include "net/servers/yq_svr_socket_tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/system/posix_io.h"
#include "net/svr_socket_tcp_peers.h"
#include "support/scope_exit.h"
#include "support/tcp_loopback.h"
#include "support/wait.h"

namespace qelt {
namespace yq_svr_socket_tcp_idle_net_test {

using testing::connect_loopback;
using testing::read_n;
using testing::sees_eof;
using testing::wait_for;

// Counts its steps (each runs onWrite). With may_wait it waits idle between steps, also on
// the read end of a pipe whose bytes it relays to its peer, as a relay waits on its source.
class IdleConn : public TYQ_TCP_SVR_Conn {
 public:
  IdleConn(int s, bool may_wait, int source) : TYQ_TCP_SVR_Conn(s), may_wait_(may_wait), source_(source) {}
  std::atomic<int64_t> steps{0};

 protected:
  void onWrite() override {
    steps.fetch_add(1);
    TYQ_TCP_SVR_Conn::onWrite();
    if (source_ < 0) return;
    char buf[256];
    const ssize_t n = ::read(source_, buf, sizeof buf);
    if (n > 0) SendData(buf, static_cast<int32_t>(n), false);
  }
  bool Idle_Extra(TIdle_Wait& w) override {
    if (!may_wait_) return false;
    if (source_ >= 0) w.IdleWatch(source_, POLLIN);
    return true;
  }

 private:
  bool may_wait_;
  int source_;
};

// An echo server whose connections, in accept order, wait idle or not as listed.
struct IdleServed {
  TYQ_TCP_SVR_Base svr;
  UniqueFd pipe_r, pipe_w;
  std::mutex m;
  std::vector<IdleConn*> conns;  // as connected (valid while connected)
  std::atomic<int> accepted{0};

  explicit IdleServed(std::vector<bool> waits) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
      pipe_r.reset(p[0]);
      pipe_w.reset(p[1]);
    }
    svr.Events.onRead = testing::echo_what_arrives;
    svr.Events.onConnect = [this](TYQ_TCP_SVR_Conn* c) {
      std::lock_guard<std::mutex> g(m);
      conns.push_back(static_cast<IdleConn*>(c));
    };
    svr.ConnClass = [this, waits](int s) -> TYQ_TCP_SVR_Conn* {
      const size_t i = static_cast<size_t>(accepted.fetch_add(1));
      const bool w = i < waits.size() && waits[i];
      return new IdleConn(s, w, w ? pipe_r.get() : -1);
    };
    svr.Bind_IP = "127.0.0.1";
    svr.Add_Listen_port(0);
    svr.SetActive(true);
  }
  ~IdleServed() { svr.SetActive(false); }
  int port() { return static_cast<int>(svr.Listen_ports().at(0)); }
  IdleConn* conn(size_t i) {
    std::lock_guard<std::mutex> g(m);
    return i < conns.size() ? conns[i] : nullptr;
  }
  // A client of connection i, which has answered an echo.
  UniqueFd open(size_t i) {
    UniqueFd c(connect_loopback(port()));
    if (!c || !write_all(c.get(), "e", 1) || read_n(c.get(), 1) != "e") return UniqueFd();
    if (!wait_for([&] { return conn(i) != nullptr; })) return UniqueFd();
    return c;
  }
};

// The fault: every held connection was stepped at the pool's pace (about a thousand times a
// second) whether or not it had anything to do. A neighbour that keeps that pace is the
// yardstick: while it is stepped 300 times, the idle one is stepped a few times at most.
TEST(PooledServerIdle, HeldConnectionIsNotSteppedWhileNothingHappens) {
  IdleServed s({true, false});
  UniqueFd idle = s.open(0);
  ASSERT_TRUE(idle);
  UniqueFd paced = s.open(1);
  ASSERT_TRUE(paced);
  IdleConn* a = s.conn(0);
  IdleConn* b = s.conn(1);
  const int64_t a0 = a->steps.load();
  const int64_t b0 = b->steps.load();
  ASSERT_TRUE(wait_for([&] { return b->steps.load() >= b0 + 300; }));
  EXPECT_LT(a->steps.load() - a0, 30);
  // Both still serve at once.
  for (const UniqueFd* c : {&idle, &paced}) {
    ASSERT_TRUE(write_all(c->get(), "ping", 4));
    EXPECT_EQ(read_n(c->get(), 4), "ping");
  }
}

// Whatever gives a waiting connection work wakes it: its peer's bytes, output or a close
// asked for from another thread, a due time, and the descriptor it named.
TEST(PooledServerIdle, EachKindOfWorkWakesAWaitingConnection) {
  struct Case {
    const char* what;
    std::function<void(IdleServed&, IdleConn*, int client)> act;
    std::string reply;  // what the client then reads; empty: the end of the stream
  };
  const std::vector<Case> cases = {
      {"peer's bytes", [](IdleServed&, IdleConn*, int c) { ASSERT_TRUE(write_all(c, "abc", 3)); }, "abc"},
      {"SendData", [](IdleServed&, IdleConn* k, int) { k->SendData("out", 3, false); }, "out"},
      {"named descriptor", [](IdleServed& s, IdleConn*, int) { ASSERT_TRUE(write_all(s.pipe_w.get(), "src", 3)); }, "src"},
      {"Delay_Send_Data", [](IdleServed&, IdleConn* k, int) { k->Delay_Send_Data(30, "late", 4); }, "late"},
      {"SendData then close", [](IdleServed&, IdleConn* k, int) { k->SendData("bye", 3, true); }, "bye"},
      {"DelayToClose", [](IdleServed&, IdleConn* k, int) { k->DelayToClose(30); }, ""},
      {"Request_Close", [](IdleServed&, IdleConn* k, int) { k->Request_Close(); }, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    IdleServed s({true});
    UniqueFd c = s.open(0);
    ASSERT_TRUE(c);
    IdleConn* k = s.conn(0);
    ASSERT_TRUE(wait_for([&] { return k->Idle_Waiting(); }));
    tc.act(s, k, c.get());
    if (tc.reply.empty()) {
      EXPECT_TRUE(sees_eof(c.get()));
    } else {
      EXPECT_EQ(read_n(c.get(), tc.reply.size()), tc.reply);
    }
  }
}

// Output the peer's socket did not take waits for room, not for the next thing to happen:
// a peer that stops reading and later reads on gets all of it.
TEST(PooledServerIdle, OutputThePeerDidNotTakeGoesOnWhenItReads) {
  IdleServed s({true});
  const int small = 16 << 10;
  UniqueFd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(c);
  ASSERT_EQ(::setsockopt(c.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(s.port()));
  ASSERT_EQ(::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_TRUE(wait_for([&] { return s.conn(0) != nullptr; }));
  IdleConn* k = s.conn(0);
  std::string body(3 << 20, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + (i >> 11));
  ASSERT_EQ(k->SendData(body.data(), static_cast<int32_t>(body.size()), false), static_cast<int32_t>(body.size()));
  // It has sent what the socket took and waits with the rest.
  ASSERT_TRUE(wait_for([&] { return k->Idle_Waiting() && k->out_buf()->DataLength() > 0; }));
  EXPECT_EQ(read_n(c.get(), body.size()), body);
}

}  // namespace yq_svr_socket_tcp_idle_net_test
}  // namespace qelt

#include "net/sockets/yq_socket_basefunc.h"

#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/containers/ext_mem_fifo.h"
#include "foundation/system/posix_io.h"
#include "net/servers/yq_svr_socket.h"
#include "net/sockets/yq_socketbase_dns.h"
#include "support/wait.h"

namespace qelt {
namespace yq_socket_basefunc_net_test {

constexpr uint32_t kLoopback = 0x0100007Fu;

int int_option(int fd, int level, int name) {
  int v = -1;
  socklen_t l = sizeof v;
  ::getsockopt(fd, level, name, &v, &l);
  return v;
}

int64_t time_option_ms(int fd, int name) {
  timeval tv{};
  socklen_t l = sizeof tv;
  ::getsockopt(fd, SOL_SOCKET, name, &tv, &l);
  return int64_t{tv.tv_sec} * 1000 + tv.tv_usec / 1000;
}

// A UDP socket bound to 127.0.0.1 on a port of the system's choosing.
UniqueFd bound_udp(int32_t& port) {
  UniqueFd fd(sock_new_udp());
  EXPECT_EQ(sock_bind_host(fd.get(), "127.0.0.1", 0), 0);
  port = sock_local_port(fd.get());
  return fd;
}

TEST(SocketOptions, KindsMapToLinuxOptions) {
  UniqueFd fd(sock_new_tcp());
  ASSERT_TRUE(fd);
  const int s = fd.get();
  struct Case {
    int32_t kind, value;
    int level, name;
    int expect;
  } ints[] = {
      {5, 1, SOL_SOCKET, SO_REUSEADDR, 1},
      {15, 0, IPPROTO_TCP, TCP_KEEPIDLE, 64},
      {15, -3, IPPROTO_TCP, TCP_KEEPIDLE, 64},
      {15, 10, IPPROTO_TCP, TCP_KEEPIDLE, 10},
      {21, 1, IPPROTO_TCP, TCP_NODELAY, 1},
  };
  for (const auto& c : ints) {
    EXPECT_EQ(sock_set_option(s, c.kind, c.value), 0) << c.kind;
    EXPECT_EQ(int_option(s, c.level, c.name), c.expect) << c.kind << " " << c.value;
  }
  // Kind 5 never lets another socket share the port.
  EXPECT_EQ(int_option(s, SOL_SOCKET, SO_REUSEPORT), 0);

  EXPECT_EQ(sock_set_option(s, 2, 65536), 0);
  EXPECT_GE(int_option(s, SOL_SOCKET, SO_RCVBUF), 65536);
  EXPECT_EQ(sock_set_option(s, 3, 65536), 0);
  EXPECT_GE(int_option(s, SOL_SOCKET, SO_SNDBUF), 65536);

  EXPECT_EQ(sock_set_option(s, 7, 1500), 0);
  EXPECT_EQ(time_option_ms(s, SO_RCVTIMEO), 1500);
  EXPECT_EQ(sock_set_option(s, 8, 15000), 0);
  EXPECT_EQ(time_option_ms(s, SO_SNDTIMEO), 15000);
  EXPECT_EQ(sock_set_option(s, 9, 250), 0);
  EXPECT_NEAR(time_option_ms(s, SO_SNDTIMEO), 250, 10);  // kernels round to their tick

  EXPECT_EQ(sock_set_option(s, 1, 1), 0);
  EXPECT_NE(::fcntl(s, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(sock_set_option(s, 1, 0), 0);
  EXPECT_EQ(::fcntl(s, F_GETFL) & O_NONBLOCK, 0);

  // Kinds that set nothing: the number 10 would be SO_OOBINLINE if it were passed through.
  for (int32_t kind : {4, 10, 11, 12, 20, 25, 99}) {
    EXPECT_EQ(sock_set_option(s, kind, 1), 0) << kind;
  }
  EXPECT_EQ(int_option(s, SOL_SOCKET, SO_OOBINLINE), 0);
  // Transparent mode reports 0 whether or not the system allowed it.
  EXPECT_EQ(sock_set_option(s, 26, 0), 0);

  UniqueFd u(sock_new_udp());
  EXPECT_EQ(sock_set_option(u.get(), 6, 1), 0);
  EXPECT_EQ(int_option(u.get(), SOL_SOCKET, SO_BROADCAST), 1);
  // A failing call gives -1.
  EXPECT_EQ(sock_set_option(-1, 2, 1024), -1);
}

TEST(SocketBind, PortsInUseCannotBeShared) {
  UniqueFd a(sock_new_tcp()), b(sock_new_tcp());
  sock_set_option(a.get(), 5, 1);
  sock_set_option(b.get(), 5, 1);
  ASSERT_EQ(sock_listen_host(a.get(), "127.0.0.1", 0), 0);
  const int32_t port = sock_local_port(a.get());
  EXPECT_EQ(sock_listen_host(b.get(), "127.0.0.1", port), -1);
  EXPECT_EQ(sock_bind_check(b.get(), "127.0.0.1", port), -1);
  EXPECT_FALSE(sock_tcp_port_is_free(port));

  int32_t uport = 0;
  UniqueFd u1 = bound_udp(uport);
  UniqueFd u2(sock_new_udp());
  EXPECT_EQ(sock_bind_host(u2.get(), "127.0.0.1", uport), -1);
}

// A burst of 400 connects while nobody accepts yet (a page opening its connections, a
// reconnect storm): the listening socket queues them all, so none waits out the second
// before a connect whose SYN was dropped is tried again.
TEST(SocketListen, QueuesABurstOfConnects) {
  constexpr int kBurst = 400;
  UniqueFd listener(sock_new_tcp());
  ASSERT_EQ(sock_listen_host(listener.get(), "127.0.0.1", 0), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(sock_local_port(listener.get())));
  to.sin_addr.s_addr = kLoopback;
  std::vector<UniqueFd> clients;
  for (int i = 0; i < kBurst; ++i) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(fd) << "descriptor " << i;
    const int r = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to);
    ASSERT_TRUE(r == 0 || errno == EINPROGRESS) << std::strerror(errno);
    clients.push_back(std::move(fd));
  }
  // Connected when writable without an error; a dropped SYN is retried only after 1 s.
  const auto connected = [&] {
    int n = 0;
    for (const UniqueFd& c : clients) {
      pollfd p{c.get(), POLLOUT, 0};
      if (::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0 && int_option(c.get(), SOL_SOCKET, SO_ERROR) == 0) ++n;
    }
    return n;
  };
  int n = 0;
  testing::wait_for([&] { return (n = connected()) == kBurst; }, std::chrono::milliseconds(800));
  EXPECT_EQ(n, kBurst);
}

TEST(SocketBind, NameBindsTheAnyAddress) {
  UniqueFd fd(sock_new_udp());
  ASSERT_EQ(sock_bind_host(fd.get(), "not-an-address", 0), 0);
  EXPECT_EQ(sock_local_ip_text(fd.get()), "0.0.0.0");
  UniqueFd fd2(sock_new_udp());
  ASSERT_EQ(sock_bind_ip(fd2.get(), 0xFFFFFFFFu, 0), 0);
  EXPECT_EQ(sock_local_ip_text(fd2.get()), "0.0.0.0");
}

TEST(SocketConnect, RefusalsDoNotConnect) {
  dns_cacher().put("unresolvable.example", 0xFFFFFFFFu);  // a failure stored just now
  UniqueFd listener(sock_new_tcp());
  ASSERT_EQ(sock_listen_host(listener.get(), "127.0.0.1", 0), 0);
  const int32_t port = sock_local_port(listener.get());
  struct Case {
    const char* host;
    int32_t port;
  } refused[] = {{"127.0.0.1", 0}, {"unresolvable.example", port}};
  for (const auto& c : refused) {
    UniqueFd fd(sock_new_tcp());
    EXPECT_EQ(sock_connect_host(fd.get(), c.host, c.port), -1) << c.host;
    EXPECT_EQ(sock_remote_port(fd.get()), 0) << c.host;  // never connected
  }
  UniqueFd fd(sock_new_tcp());
  ASSERT_EQ(sock_connect_host(fd.get(), "127.0.0.1", port), 0);
  EXPECT_EQ(sock_remote_port(fd.get()), port);
  EXPECT_EQ(sock_remote_ip(fd.get()), kLoopback);
  EXPECT_EQ(sock_remote_ip_text(fd.get()), "127.0.0.1");
  UniqueFd peer(sock_accept(listener.get()));
  ASSERT_TRUE(peer);
  EXPECT_EQ(sock_remote_port(peer.get()), sock_local_port(fd.get()));

  // The broadcast address is a real destination for a datagram socket.
  UniqueFd u(sock_new_udp());
  sock_set_option(u.get(), 6, 1);
  EXPECT_EQ(sock_connect_host(u.get(), "255.255.255.255", 9), 0);
  EXPECT_EQ(sock_remote_ip(u.get()), 0xFFFFFFFFu);

  // A non-blocking connect that is under way reports a would-block error number.
  UniqueFd nb(sock_new_tcp());
  sock_set_option(nb.get(), 1, 1);
  int r = sock_connect_host(nb.get(), "127.0.0.1", port);
  EXPECT_TRUE(r == 0 || sock_would_block(sock_errno()));
  EXPECT_TRUE(sock_wait_writable(nb.get(), 5000));
}

// A TCP connection on loopback made with the routines under test: c connected, s accepted.
void connect_stream_pair(UniqueFd& c, UniqueFd& s) {
  UniqueFd listener(sock_new_tcp());
  ASSERT_EQ(sock_listen_host(listener.get(), "127.0.0.1", 0), 0);
  c.reset(sock_new_tcp());
  ASSERT_EQ(sock_connect_host(c.get(), "127.0.0.1", sock_local_port(listener.get())), 0);
  s.reset(sock_accept(listener.get()));
}

TEST(SocketData, StreamAndDatagramRoundTrips) {
  UniqueFd c, s;
  ASSERT_NO_FATAL_FAILURE(connect_stream_pair(c, s));
  EXPECT_EQ(sock_send(c.get(), "hello", 5), 5);
  EXPECT_EQ(sock_send(c.get(), "x", 0), 0);
  EXPECT_EQ(sock_send(c.get(), nullptr, 3), 0);
  EXPECT_EQ(sock_send(-1, "x", 1), 0);
  char buf[16] = {};
  EXPECT_EQ(sock_recv(s.get(), buf, 2, true), 2);  // peeked bytes stay queued
  EXPECT_EQ(sock_recv(s.get(), buf, sizeof buf, false), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  sock_close(c.release());
  EXPECT_EQ(sock_recv(s.get(), buf, sizeof buf, false), 0);  // the peer closed
  // Writing to a closed peer fails without a signal.
  for (int i = 0; i < 10 && sock_send(s.get(), "x", 1) > 0;) i++;
  EXPECT_EQ(sock_send(s.get(), "x", 1), -1);

  int32_t port_a = 0, port_b = 0;
  UniqueFd a = bound_udp(port_a), b = bound_udp(port_b);
  EXPECT_EQ(sock_sendto_host(a.get(), "127.0.0.1", port_b, "one", 3), 3);
  EXPECT_EQ(sock_sendto_ip(a.get(), kLoopback, port_b, "two", 3), 3);
  EXPECT_EQ(sock_sendto_host(-1, "127.0.0.1", port_b, "x", 1), 0);
  EXPECT_EQ(sock_sendto_ip(-1, kLoopback, port_b, "x", 1), 0);
  ByteString from;
  int32_t from_port = -1;
  ASSERT_EQ(sock_recvfrom_text(b.get(), buf, sizeof buf, from, from_port), 3);
  EXPECT_EQ(std::string(buf, 3), "one");
  EXPECT_EQ(from, "127.0.0.1");
  EXPECT_EQ(from_port, port_a);
  uint32_t from_ip = 0;
  ASSERT_EQ(sock_recvfrom_int(b.get(), buf, sizeof buf, from_ip, from_port), 3);
  EXPECT_EQ(std::string(buf, 3), "two");
  EXPECT_EQ(from_ip, kLoopback);
  // Nothing waiting: would-block, outputs empty.
  sock_set_option(b.get(), 1, 1);
  EXPECT_EQ(sock_recvfrom_text(b.get(), buf, sizeof buf, from, from_port), -1);
  EXPECT_TRUE(sock_would_block(sock_errno()));
  EXPECT_EQ(from, "");
  EXPECT_EQ(from_port, 0);
}

// Batches: a sendmmsg of datagrams to two sockets, each leaving from the local address it
// names (127.0.0.2 reaches the same loopback host), read back with recvmmsg in order with
// each sender, the local address it arrived on and a cut datagram marked, never passed as
// whole; an empty socket gives -1 with EAGAIN.
TEST(SocketData, DatagramBatchesBothWays) {
  int32_t port_a = 0, port_b = 0, port_c = 0;
  UniqueFd b = bound_udp(port_b), c = bound_udp(port_c);
  UniqueFd a(sock_new_udp());  // on every address, so it may leave from either
  ASSERT_EQ(sock_bind_host(a.get(), "0.0.0.0", 0), 0);
  port_a = sock_local_port(a.get());
  const int one = 1;
  ASSERT_EQ(::setsockopt(b.get(), IPPROTO_IP, IP_PKTINFO, &one, sizeof one), 0);
  sock_set_option(b.get(), 1, 1);
  sock_set_option(c.get(), 1, 1);
  const uint32_t kSecond = 0x0200007Fu;  // 127.0.0.2
  std::string texts[] = {"one", "two-long-enough", "three", "four"};
  TSock_Datagram out[4];
  for (int i = 0; i < 4; ++i) {
    out[i].data = reinterpret_cast<uint8_t*>(texts[i].data());
    out[i].len = static_cast<int32_t>(texts[i].size());
    out[i].ip = kLoopback;
    out[i].port = i == 2 ? port_c : port_b;
    out[i].local_ip = i == 1 ? kSecond : 0;
  }
  ASSERT_EQ(sock_sendmmsg_ip_from(a.get(), out, 4), 4);

  uint8_t room[4][8];
  TSock_Datagram in[4];
  for (int i = 0; i < 4; ++i) {
    in[i].data = room[i];
    in[i].size = sizeof room[i];
  }
  ASSERT_EQ(sock_recvmmsg_at(b.get(), in, 4), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(in[0].data), static_cast<size_t>(in[0].len)), "one");
  EXPECT_FALSE(in[0].cut);
  EXPECT_EQ(in[0].ip, kLoopback);
  EXPECT_EQ(in[0].port, port_a);
  EXPECT_EQ(in[0].local_ip, kLoopback);
  EXPECT_TRUE(in[1].cut);  // 15 bytes into 8
  EXPECT_EQ(in[1].ip, kSecond);  // it left from 127.0.0.2
  EXPECT_EQ(std::string(reinterpret_cast<char*>(in[2].data), static_cast<size_t>(in[2].len)), "four");
  EXPECT_FALSE(in[2].cut);
  errno = 0;
  EXPECT_EQ(sock_recvmmsg_at(b.get(), in, 4), -1);
  EXPECT_TRUE(sock_would_block(errno));
  ASSERT_EQ(sock_recvmmsg_at(c.get(), in, 1), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(in[0].data), static_cast<size_t>(in[0].len)), "three");
  EXPECT_EQ(in[0].local_ip, 0u);  // no IP_PKTINFO on c

  EXPECT_EQ(sock_sendmmsg_ip_from(-1, out, 1), -1);
  EXPECT_EQ(sock_recvmmsg_at(b.get(), in, 0), -1);
}

// Runs of one destination, one local address and one length (a shorter last ends the run)
// go as one segmented message each; the receivers get exactly the datagrams sent, in
// order, whatever the runs.
TEST(SocketData, SegmentedBatchSendsTheSameDatagramsInRuns) {
  int32_t port_b = 0, port_c = 0;
  UniqueFd b = bound_udp(port_b), c = bound_udp(port_c);
  UniqueFd a(sock_new_udp());
  ASSERT_EQ(sock_bind_host(a.get(), "0.0.0.0", 0), 0);
  const int32_t port_a = sock_local_port(a.get());
  const int one = 1;
  const int room = 4 << 20;
  ASSERT_EQ(::setsockopt(b.get(), IPPROTO_IP, IP_PKTINFO, &one, sizeof one), 0);
  for (const int fd : {b.get(), c.get()}) ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room), 0);
  sock_set_option(b.get(), 1, 1);
  sock_set_option(c.get(), 1, 1);
  const uint32_t kSecond = 0x0200007Fu;  // 127.0.0.2

  struct Run {
    int32_t count, len;
    bool to_c, from_second;
  };
  struct Case {
    const char* name;
    std::vector<Run> runs;  // consecutive datagrams, in order
    int32_t messages;
  };
  const Case cases[] = {
      {"shorter last joins, then a new run", {{5, 100, false, false}, {1, 40, false, false}, {3, 100, false, false}}, 2},
      {"a longer one goes alone", {{2, 100, false, false}, {1, 200, false, false}, {2, 100, false, false}}, 3},
      {"destination and local address split runs",
       {{2, 100, false, false}, {2, 100, true, false}, {2, 100, false, true}, {1, 100, false, false}}, 4},
      {"byte cap", {{64, 1000, false, false}}, 2},  // 60 then 4
      {"single datagrams", {{1, 7, false, false}, {1, 9, false, false}}, 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<std::string> bodies;
    std::vector<TSock_Datagram> out;
    std::vector<bool> to_c, from_second;
    for (const Run& r : k.runs) {
      for (int32_t i = 0; i < r.count; ++i) {
        const auto n = bodies.size();
        bodies.push_back(std::string(static_cast<size_t>(r.len), static_cast<char>('A' + n % 26)));
        bodies.back()[0] = static_cast<char>(n);
        to_c.push_back(r.to_c);
        from_second.push_back(r.from_second);
      }
    }
    for (size_t i = 0; i < bodies.size(); ++i) {
      TSock_Datagram g;
      g.data = reinterpret_cast<uint8_t*>(bodies[i].data());
      g.len = static_cast<int32_t>(bodies[i].size());
      g.ip = kLoopback;
      g.port = to_c[i] ? port_c : port_b;
      g.local_ip = from_second[i] ? kSecond : 0;
      out.push_back(g);
    }
    int32_t messages = 0;
    ASSERT_EQ(sock_sendmmsg_segmented(a.get(), out.data(), static_cast<int32_t>(out.size()), &messages),
              static_cast<int32_t>(out.size()));
    EXPECT_EQ(messages, k.messages);

    std::vector<uint8_t> space(2048 * 64);
    for (const bool at_c : {false, true}) {
      std::vector<size_t> want;
      for (size_t i = 0; i < bodies.size(); ++i) {
        if (to_c[i] == at_c) want.push_back(i);
      }
      size_t seen = 0;
      while (seen < want.size()) {
        TSock_Datagram in[kSock_Batch_Max];
        for (int32_t i = 0; i < kSock_Batch_Max; ++i) {
          in[i].data = space.data() + 2048 * static_cast<size_t>(i);
          in[i].size = 2048;
        }
        const int32_t got = sock_recvmmsg_at(at_c ? c.get() : b.get(), in, kSock_Batch_Max);
        ASSERT_GT(got, 0) << "after " << seen << " of " << want.size();
        for (int32_t i = 0; i < got; ++i, ++seen) {
          ASSERT_LT(seen, want.size());
          const size_t w = want[seen];
          EXPECT_FALSE(in[i].cut);
          EXPECT_EQ(std::string(reinterpret_cast<char*>(in[i].data), static_cast<size_t>(in[i].len)), bodies[w])
              << "datagram " << w;
          EXPECT_EQ(in[i].port, port_a);
          EXPECT_EQ(in[i].ip, from_second[w] ? kSecond : kLoopback);
        }
      }
      errno = 0;
      TSock_Datagram extra;
      extra.data = space.data();
      extra.size = 2048;
      EXPECT_EQ(sock_recvmmsg_at(at_c ? c.get() : b.get(), &extra, 1), -1);
    }
  }
  EXPECT_EQ(sock_sendmmsg_segmented(-1, nullptr, 1), -1);
}

// A socket that takes segmented runs whole gets each run as one message, which splits
// into exactly the datagrams sent; a sender that does not segment still gives a message
// a datagram, and so does a run of one.
TEST(SocketData, GroSocketTakesASegmentedRunAsOneMessage) {
  int32_t port_b = 0;
  UniqueFd b = bound_udp(port_b);
  if (sock_set_udp_gro(b.get(), true) != 0) GTEST_SKIP() << "no UDP_GRO here";
  const int room = 4 << 20;
  ASSERT_EQ(::setsockopt(b.get(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room), 0);
  sock_set_option(b.get(), 1, 1);
  int32_t port_a = 0;
  UniqueFd a = bound_udp(port_a);

  struct Case {
    const char* name;
    std::vector<int32_t> lens;  // the datagrams, in order
    bool segmented;             // sent with sock_sendmmsg_segmented
    std::vector<int32_t> per_message;  // datagrams in each message read
  };
  const Case cases[] = {
      {"a run and its shorter last", {1000, 1000, 1000, 1000, 10}, true, {5}},
      {"two runs", {300, 300, 300, 700, 700}, true, {3, 2}},
      {"the most a run holds", std::vector<int32_t>(64, 900), true, {64}},
      {"a run of one", {1200}, true, {1}},
      {"a sender that does not segment", {500, 500, 500}, false, {1, 1, 1}},
  };
  std::vector<uint8_t> space(static_cast<size_t>(kSock_Gro_Room) * 8);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<std::string> bodies;
    std::vector<TSock_Datagram> out;
    for (const int32_t len : k.lens) {
      const auto n = bodies.size();
      bodies.push_back(std::string(static_cast<size_t>(len), static_cast<char>('a' + n % 26)));
      bodies.back()[0] = static_cast<char>(n);
    }
    for (std::string& body : bodies) {
      TSock_Datagram g;
      g.data = reinterpret_cast<uint8_t*>(body.data());
      g.len = static_cast<int32_t>(body.size());
      g.ip = kLoopback;
      g.port = port_b;
      out.push_back(g);
    }
    const auto n = static_cast<int32_t>(out.size());
    ASSERT_EQ(k.segmented ? sock_sendmmsg_segmented(a.get(), out.data(), n) : sock_sendmmsg_ip_from(a.get(), out.data(), n),
              n);

    size_t seen = 0;
    std::vector<int32_t> per_message;
    while (seen < bodies.size()) {
      pollfd p{b.get(), POLLIN, 0};
      ASSERT_EQ(poll_retry(&p, 1, 30'000), 1) << "after " << seen << " of " << bodies.size();
      TSock_Datagram in[8];
      for (int32_t i = 0; i < 8; ++i) {
        in[i].data = space.data() + static_cast<size_t>(kSock_Gro_Room) * static_cast<size_t>(i);
        in[i].size = kSock_Gro_Room;
      }
      const int32_t got = sock_recvmmsg_at(b.get(), in, 8);
      ASSERT_GT(got, 0);
      for (int32_t i = 0; i < got; ++i) {
        EXPECT_FALSE(in[i].cut);
        EXPECT_EQ(in[i].port, port_a);
        int32_t count = 0;
        for (int32_t off = 0; off < in[i].len; ++count) {
          const int32_t len = sock_datagram_at(in[i], off);
          ASSERT_LT(seen, bodies.size());
          EXPECT_EQ(std::string(reinterpret_cast<char*>(in[i].data + off), static_cast<size_t>(len)), bodies[seen])
              << "datagram " << seen;
          ++seen;
          off += len;
        }
        per_message.push_back(count);
      }
    }
    EXPECT_EQ(per_message, k.per_message);
    errno = 0;
    TSock_Datagram extra;
    extra.data = space.data();
    extra.size = kSock_Gro_Room;
    EXPECT_EQ(sock_recvmmsg_at(b.get(), &extra, 1), -1);
  }
}

// A socket whose system will not segment (here: one that sends without checksums) refuses
// the run's message with an error the caller knows to fall back on.
TEST(SocketData, SegmentedBatchRefusalIsTold) {
  int32_t port_b = 0;
  UniqueFd b = bound_udp(port_b);
  int32_t port_a = 0;
  UniqueFd a = bound_udp(port_a);
  const int one = 1;
  ASSERT_EQ(::setsockopt(a.get(), SOL_SOCKET, SO_NO_CHECK, &one, sizeof one), 0);
  std::string body(100, 'x');
  TSock_Datagram out[3];
  for (TSock_Datagram& g : out) {
    g.data = reinterpret_cast<uint8_t*>(body.data());
    g.len = 100;
    g.ip = kLoopback;
    g.port = port_b;
  }
  errno = 0;
  EXPECT_EQ(sock_sendmmsg_segmented(a.get(), out, 3), -1);
  EXPECT_TRUE(sock_segmenting_refused(errno)) << errno;
  EXPECT_FALSE(sock_segmenting_refused(EAGAIN));
  // One datagram makes no segmented message: it goes.
  EXPECT_EQ(sock_sendmmsg_segmented(a.get(), out, 1), 1);
}

// A FIFO's front goes in one send of at most `most` bytes, cut to whole units when a unit
// is given; what went leaves the FIFO and the rest stays in order for the next send.
TEST(SocketData, FifoFrontSendsWholeUnits) {
  UniqueFd c, s;
  ASSERT_NO_FATAL_FAILURE(connect_stream_pair(c, s));
  ASSERT_TRUE(s);
  EXPECT_GT(sock_tcp_segment(c.get()), 0);
  EXPECT_EQ(sock_tcp_segment(-1), 0);

  struct Case {
    const char* queued;
    int32_t most, unit;
    const char* sent;  // what the peer reads; the FIFO keeps the rest
  };
  const Case cases[] = {
      {"0123456789", 100, 1, "0123456789"},
      {"0123456789", 100, 4, "01234567"},
      {"0123456789", 7, 4, "0123"},
      {"012", 100, 4, ""},  // less than one unit: no send at all
      {"0123456789", 100, 0, "0123456789"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.queued) + " most " + std::to_string(k.most) + " unit " + std::to_string(k.unit));
    Tfifo_Mem_stream fifo;
    fifo.WriteString(k.queued);
    const TFifo_Send r = sock_send_fifo_front(c.get(), fifo, k.most, k.unit);
    const std::string want = k.sent;
    EXPECT_EQ(r.offered, static_cast<int32_t>(want.size()));
    EXPECT_EQ(r.sent, static_cast<int32_t>(want.size()));
    EXPECT_FALSE(r.short_send());
    EXPECT_EQ(std::string(fifo.asString(0).view()), std::string(k.queued).substr(want.size()));
    if (want.empty()) continue;
    std::string got(want.size(), '\0');
    ASSERT_EQ(read_all(s.get(), got.data(), got.size()), static_cast<ssize_t>(got.size()));
    EXPECT_EQ(got, want);
  }
  // Nothing else was sent.
  char extra = 0;
  EXPECT_EQ(sock_recv_now(s.get(), &extra, 1), -1);
}

TEST(SocketData, Ipv6Datagrams) {
  UniqueFd a(sock_new_udp6()), b(sock_new_udp6());
  if (!a || sock_bind6(b.get(), "ignored", 0) != 0) GTEST_SKIP() << "no IPv6 here";
  const int32_t port = [&] {
    sockaddr_in6 sa{};
    socklen_t l = sizeof sa;
    ::getsockname(b.get(), reinterpret_cast<sockaddr*>(&sa), &l);
    return static_cast<int32_t>(ntohs(sa.sin6_port));
  }();
  EXPECT_EQ(sock_sendto_v6(a.get(), "1.2.3.4", port, "x", 1), 0);  // not an IPv6 text
  int r = sock_sendto_v6(a.get(), "::1", port, "six", 3);
  if (r != 3) GTEST_SKIP() << "no IPv6 loopback here";
  char buf[8];
  ByteString from;
  int32_t from_port = 0;
  ASSERT_EQ(sock_recvfrom_v6(b.get(), buf, sizeof buf, from, from_port), 3);
  EXPECT_EQ(from, "::1");
  EXPECT_GT(from_port, 0);
}

TEST(SocketWait, TimeOutRulesAndHighDescriptors) {
  int32_t port = 0;
  UniqueFd fd = bound_udp(port);
  // 0 waits about 100 microseconds, never zero.
  bool rd = true;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(sock_select_wait(fd.get(), 0, &rd, nullptr, nullptr));
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, std::chrono::microseconds(90));
  EXPECT_FALSE(rd);

  // A descriptor number far above what select can hold.
  UniqueFd high(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 1500));
  ASSERT_GE(high.get(), 1500);
  UniqueFd sender(sock_new_udp());
  // -1 waits until the datagram arrives, however long that takes.
  std::atomic<bool> waiting{false};
  std::thread t([&] {
    while (!waiting.load()) std::this_thread::yield();
    sock_sendto_ip(sender.get(), kLoopback, port, "x", 1);
  });
  rd = true;
  bool wr = false, er = true;
  waiting = true;
  EXPECT_TRUE(sock_select_wait(high.get(), -1, &rd, &wr, &er));
  t.join();
  EXPECT_TRUE(rd);
  EXPECT_FALSE(wr);  // not asked for
  EXPECT_FALSE(er);
  EXPECT_TRUE(sock_wait_writable(high.get(), 1000));
}

TEST(SocketWait, ReadManyMarksTheReadableOnes) {
  int32_t p[3];
  UniqueFd s0 = bound_udp(p[0]), s1 = bound_udp(p[1]), s2 = bound_udp(p[2]);
  const int fds[3] = {s0.get(), s1.get(), s2.get()};
  bool ready[3] = {true, true, true};
  bool error = true;
  EXPECT_EQ(sock_select_read_many(fds, 3, 0, ready, error), 0);
  EXPECT_FALSE(ready[0] || ready[1] || ready[2] || error);
  EXPECT_EQ(sock_select_read_many(fds, 0, 0, ready, error), 0);

  UniqueFd sender(sock_new_udp());
  sock_sendto_ip(sender.get(), kLoopback, p[1], "x", 1);
  sock_sendto_ip(sender.get(), kLoopback, p[2], "y", 1);
  bool rd = true;
  ASSERT_TRUE(sock_select_wait(s2.get(), 5000, &rd, nullptr, nullptr));
  EXPECT_EQ(sock_select_read_many(fds, 3, 5000, ready, error), 2);
  EXPECT_FALSE(ready[0]);
  EXPECT_TRUE(ready[1]);
  EXPECT_TRUE(ready[2]);
  EXPECT_FALSE(error);

  // A closed descriptor reports an error and stops the scan before it.
  const int with_bad[3] = {s1.get(), 1999, s2.get()};
  EXPECT_EQ(sock_select_read_many(with_bad, 3, 1000, ready, error), 1);
  EXPECT_TRUE(error);
  EXPECT_TRUE(ready[0]);
  EXPECT_FALSE(ready[2]);
}

TEST(SocketAddresses, EmptyForNoSocket) {
  for (int fd : {0, -1}) {
    EXPECT_EQ(sock_local_ip_text(fd), "");
    EXPECT_EQ(sock_remote_ip_text(fd), "");
    EXPECT_EQ(sock_local_port(fd), 0);
    EXPECT_EQ(sock_remote_port(fd), 0);
    EXPECT_EQ(sock_remote_ip(fd), 0u);
  }
  UniqueFd unconnected(sock_new_udp());
  EXPECT_EQ(sock_remote_ip_text(unconnected.get()), "");
}

TEST(LocalIps, FormatWithoutLoopback) {
  ByteString ips = sock_local_ips();
  EXPECT_EQ(std::string_view(ips).find("127.0.0.1,"), std::string_view::npos);
  EXPECT_EQ(std::string_view(ips).find("0.0.0.0,"), std::string_view::npos);
  if (!ips.empty()) {
    EXPECT_EQ(ips.view().back(), ',');
    ByteString rest = ips;
    while (!rest.empty()) {
      std::string_view all = rest;
      size_t comma = all.find(',');
      ASSERT_NE(comma, std::string_view::npos);
      EXPECT_NE(sock_ip_str_to_int(all.substr(0, comma)), 0u) << all;
      rest = ByteString(all.substr(comma + 1));
    }
  }
}

TEST(FreePort, BindableAndInRange) {
  for (int i = 0; i < 3; i++) {
    int32_t port = get_free_tcp_port();
    EXPECT_GE(port, 10000);
    EXPECT_LE(port, 65000);
    EXPECT_TRUE(sock_tcp_port_is_free(port));
  }
}

}  // namespace
}  // namespace qelt

namespace qelt {
namespace yq_socket_basefunc_net_test {

TEST(SocketCreate, EveryKindOrNone) {
  for (int fd : {sock_new_tcp(), sock_new_udp(), sock_new_udp6()}) {
    if (fd < 0) continue;  // a kernel without IPv6 gives -1
    sock_close(fd);
  }
  // A raw ICMP socket needs the right to open raw sockets: a descriptor with it, -1 without.
  const int icmp = sock_new_icmp();
  if (icmp >= 0) {
    int type = 0;
    socklen_t l = sizeof type;
    ::getsockopt(icmp, SOL_SOCKET, SO_TYPE, &type, &l);
    EXPECT_EQ(type, SOCK_RAW);
    sock_close(icmp);
  } else {
    EXPECT_TRUE(sock_errno() == EPERM || sock_errno() == EACCES) << sock_errno();
  }
  sock_close(-1);  // nothing to close: no effect
}

}  // namespace
}  // namespace qelt

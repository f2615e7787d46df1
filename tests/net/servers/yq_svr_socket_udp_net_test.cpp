// The UDP server base over loopback: bounded rings that count what they drop, the sender's
// queue, the port the system chose, datagrams too long to pass whole, sends from the served
// port, and send batches.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/system/posix_io.h"
#include "net/servers/yq_svr_socket_udp.h"
#include "net/sockets/yq_cli_socket_udp.h"
#include "net/sockets/yq_socket_basefunc.h"
#include "support/heap_use.h"
#include "support/wait.h"

namespace qelt {
namespace yq_svr_socket_udp_net_test {

using testing::wait_for;

// A UDP server makes four rings of 1,024 slots (12.7 MB) and may never use them: their
// slots take memory only as datagrams fill them.
TEST(SpscUdpRingTest, ARingTakesMemoryOnlyForTheSlotsItFills) {
  const int64_t before = testing::resident_bytes();
  ASSERT_GT(before, 0);
  std::vector<std::unique_ptr<TYQ_SPSC_UDP_Ring>> rings;
  for (int i = 0; i < 8; ++i) rings.push_back(std::make_unique<TYQ_SPSC_UDP_Ring>(10));
  const int64_t grown = testing::resident_bytes() - before;
  EXPECT_LT(grown, int64_t{4} << 20) << "eight rings of " << (sizeof(TYQ_SPSC_UDP_Ring_Slot) << 10) << " bytes each";
  for (uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(rings[7]->Push(9, i, &i, sizeof i));
  for (uint32_t i = 0; i < 3; ++i) {
    const TYQ_SPSC_UDP_Ring_Slot* s = rings[7]->Peek();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->From_Port, i);
    EXPECT_FALSE(s->Is_V6);
    rings[7]->Advance();
  }
  EXPECT_EQ(rings[7]->Peek(), nullptr);
}

TEST(SpscUdpRingTest, HoldsItsCapacityThenDropsAndCountsFullAndOversizePushes) {
  TYQ_SPSC_UDP_Ring ring(10);
  ASSERT_EQ(ring.Capacity(), 1024);
  for (uint32_t i = 0; i < 1024; ++i) ASSERT_TRUE(ring.Push(7, i, &i, sizeof i)) << i;
  EXPECT_FALSE(ring.Push(7, 1024, "x", 1));
  EXPECT_EQ(ring.Dropped(), 1);
  // Refused without counting: nothing to queue.
  EXPECT_FALSE(ring.Push(7, 0, "x", 0));
  EXPECT_FALSE(ring.Push(7, 0, nullptr, 5));
  EXPECT_EQ(ring.Dropped(), 1);

  // Oldest first, the slot's bytes as pushed; a freed slot takes the next push, which
  // wraps around the ring.
  auto* s = ring.Peek();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->From_IP, 7u);
  EXPECT_EQ(s->From_Port, 0u);
  ASSERT_EQ(s->Datalen, 4);
  ring.Advance();
  const std::string longest(TYQ_SPSC_UDP_Ring_Slot::kMaxData, 'L');
  EXPECT_FALSE(ring.Push(1, 1, longest.data(), TYQ_SPSC_UDP_Ring_Slot::kMaxData + 1));
  EXPECT_EQ(ring.Dropped(), 2);
  EXPECT_TRUE(ring.Push(1, 1, longest.data(), TYQ_SPSC_UDP_Ring_Slot::kMaxData));
  for (uint32_t i = 1; i < 1024; ++i) {
    s = ring.Peek();
    ASSERT_NE(s, nullptr);
    uint32_t v = 0;
    std::memcpy(&v, s->Data, sizeof v);
    ASSERT_EQ(v, i);
    ring.Advance();
  }
  s = ring.Peek();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(s->Data), static_cast<size_t>(s->Datalen)), longest);
  ring.Advance();
  EXPECT_EQ(ring.Peek(), nullptr);
  EXPECT_EQ(ring.Count(), 0);
}

TEST(UdpServerBaseTest, QueueIndexIsTheAddressByteSumModuloFourWithFourThreads) {
  TYQ_UDP_Server_Base multi(false, true), single(false, false);
  const struct {
    const char* ip;
    int32_t queue;
  } cases[] = {{"10.0.0.1", 3}, {"127.0.0.1", 0}, {"127.0.0.2", 1}, {"1.2.3.4", 2},
               {"255.255.255.255", 0}, {"192.168.1.7", 0}, {"0.0.0.0", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(multi.queue_index(sock_ip_str_to_int(c.ip)), c.queue);
    EXPECT_EQ(single.queue_index(sock_ip_str_to_int(c.ip)), 0);
  }
}

// Records what the handler receives.
struct Inbox {
  std::mutex m;
  std::vector<std::string> got;
  std::vector<std::pair<uint32_t, int32_t>> from;
  std::atomic<int> count{0};
  TON_UDP_DATA_event handler() {
    return [this](uint32_t ip, int32_t port, const void* data, int32_t len) {
      std::lock_guard g(m);
      got.emplace_back(static_cast<const char*>(data), static_cast<size_t>(len));
      from.emplace_back(ip, port);
      count.fetch_add(1);
    };
  }
};

struct Client {
  TYQ_UDP_SVR_Socket s;
  Client() {
    s.bind_host = ByteString("127.0.0.1");
    s.SetActive(true);
  }
  void send(int32_t port, const std::string& d) {
    ASSERT_EQ(s.WriteDataTo(std::string_view("127.0.0.1"), port, d.data(), static_cast<int32_t>(d.size())),
              static_cast<int32_t>(d.size()));
  }
};

TEST(UdpServerBaseTest, BindsTheSystemsPortAndDeliversWithTheSender) {
  TYQ_UDP_Server_Base svr(true, false);
  Inbox in;
  svr.On_UDP_Data = in.handler();
  svr.set_BindIP("127.0.0.1");
  svr.SetActive(true);
  ASSERT_TRUE(svr.Active());
  ASSERT_GT(svr.BindPort(), 0);
  EXPECT_EQ(svr.BindPort(), svr.Local_Port());
  EXPECT_EQ(std::string_view(svr.Local_IP()), "127.0.0.1");
  EXPECT_EQ(svr.socket_kind(), 10);
  uint32_t ip = 0, port = 0;
  char buf[8];
  EXPECT_EQ(svr.ReadData(buf, sizeof buf, ip, port), -1);

  Client c;
  c.send(svr.BindPort(), "hello");
  ASSERT_TRUE(wait_for([&] { return in.count == 1; }));
  EXPECT_EQ(in.got[0], "hello");
  EXPECT_EQ(in.from[0].first, sock_ip_str_to_int("127.0.0.1"));
  EXPECT_EQ(in.from[0].second, c.s.bind_port());

  // A send from the served port reaches the client with that port as its source.
  ASSERT_EQ(svr.WriteDataTo(in.from[0].first, in.from[0].second, "back", 4), 4);
  ByteString from;
  int32_t from_port = 0;
  ASSERT_EQ(c.s.ReadData(buf, sizeof buf, 5000, &from, &from_port), 4);
  EXPECT_EQ(std::string_view(buf, 4), "back");
  EXPECT_EQ(from_port, svr.BindPort());

  // Off: nothing is sent; a reopen binds again on the port asked for.
  svr.SetActive(false);
  EXPECT_EQ(svr.WriteDataTo(in.from[0].first, in.from[0].second, "x", 1), 0);
  EXPECT_EQ(svr.SocketHandle(false), -1);
  svr.reopen_on_port(0);
  ASSERT_TRUE(svr.Active());
  c.send(svr.BindPort(), "again");
  ASSERT_TRUE(wait_for([&] { return in.count == 2; }));
  EXPECT_EQ(in.got[1], "again");
}

// A datagram too long for a queue slot, or for the read, never reaches the handler cut:
// it is dropped and counted. Handed over directly, anything the read holds whole passes.
TEST(UdpServerBaseTest, DatagramsTooLongToPassWholeAreDroppedAndCounted) {
  const struct {
    const char* name;
    bool direct, ring;
    size_t size;
    bool delivered;
  } cases[] = {
      {"ring, 3072", false, true, 3072, true},   {"ring, 4000", false, true, 4000, false},
      {"fifo, 4000", false, false, 4000, false}, {"direct, 4000", true, true, 4000, true},
      {"direct, 4096", true, true, 4096, true},  {"direct, 4097", true, true, 4097, false},
      {"ring, 9000", false, true, 9000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TYQ_UDP_Server_Base svr(true, false);
    Inbox in;
    svr.On_UDP_Data = in.handler();
    svr.DirectCallback = c.direct;
    svr.UseRingBuffer = c.ring;
    svr.set_BindIP("127.0.0.1");
    svr.SetActive(true);
    ASSERT_TRUE(svr.Active());
    Client cl;
    std::string big(c.size, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
    cl.send(svr.BindPort(), big);
    cl.send(svr.BindPort(), "marker");  // same sender, same queue: arrives after
    ASSERT_TRUE(wait_for([&] {
      std::lock_guard g(in.m);
      return !in.got.empty() && in.got.back() == "marker";
    }));
    std::lock_guard g(in.m);
    if (c.delivered) {
      ASSERT_EQ(in.got.size(), 2u);
      EXPECT_EQ(in.got[0], big);
      EXPECT_EQ(svr.Dropped(), 0);
    } else {
      EXPECT_EQ(in.got.size(), 1u);
      EXPECT_EQ(svr.Oversize_Dropped(), 1);
      EXPECT_EQ(svr.Dropped(), 1);
    }
  }
}

// A stalled handler fills its ring (the datagram in the handler keeps its slot until it
// returns); everything beyond is dropped and counted, and the rest arrives in order.
TEST(UdpServerBaseTest, AStalledHandlerLosesWhatItsRingCannotHoldAndCountsIt) {
  TYQ_UDP_Server_Base svr(true, false);
  std::atomic<bool> release{false};
  std::atomic<int> entered{0};
  std::vector<uint32_t> seen;
  svr.On_UDP_Data = [&](uint32_t, int32_t, const void* data, int32_t len) {
    entered.fetch_add(1);
    while (!release.load()) std::this_thread::yield();
    uint32_t v = 0;
    if (len == 4) std::memcpy(&v, data, 4);
    seen.push_back(v);
  };
  svr.set_BindIP("127.0.0.1");
  svr.SetActive(true);
  ASSERT_TRUE(svr.Active());
  Client cl;
  constexpr uint32_t kSent = 1100;
  auto& ring = svr.Data_Ring(0);
  for (uint32_t i = 0; i < kSent; ++i) {
    cl.send(svr.BindPort(), std::string(reinterpret_cast<const char*>(&i), 4));
    if (i == 0) {
      ASSERT_TRUE(wait_for([&] { return entered == 1; }));
    }
    // Paced, so the kernel's own buffer never overflows before the ring does.
    if (i % 50 == 49) {
      ASSERT_TRUE(wait_for([&] { return ring.Count() + ring.Dropped() == i + 1; })) << i;
    }
  }
  ASSERT_TRUE(wait_for([&] { return ring.Count() + ring.Dropped() == kSent; }));
  EXPECT_EQ(ring.Count(), 1024);
  EXPECT_EQ(svr.Dropped(), kSent - 1024);
  release = true;
  ASSERT_TRUE(wait_for([&] { return ring.Count() == 0; }));
  ASSERT_EQ(seen.size(), 1024u);
  for (uint32_t i = 0; i < 1024; ++i) ASSERT_EQ(seen[i], i);
  svr.SetActive(false);
}

// A handler called on the receive thread may switch its own server off.
TEST(UdpServerBaseTest, ADirectHandlerMaySwitchItsServerOff) {
  TYQ_UDP_Server_Base svr(true, false);
  svr.DirectCallback = true;
  svr.On_UDP_Data = [&](uint32_t, int32_t, const void* data, int32_t len) {
    if (std::string_view(static_cast<const char*>(data), static_cast<size_t>(len)) == "stop") svr.SetActive(false);
  };
  svr.set_BindIP("127.0.0.1");
  svr.SetActive(true);
  ASSERT_TRUE(svr.Active());
  Client c;
  c.send(svr.BindPort(), "stop");
  EXPECT_TRUE(wait_for([&] { return !svr.Active() && svr.SocketHandle(false) < 0; }));
}

TEST(UdpServerBaseTest, ThePortOfARunningServerCannotBeTakenTwice) {
  TYQ_UDP_Server_Base a(true, false), b(true, false);
  a.set_BindIP("127.0.0.1");
  a.SetActive(true);
  ASSERT_TRUE(a.Active());
  b.set_BindIP("127.0.0.1");
  b.set_BindPort(a.BindPort());
  b.SetActive(true);
  EXPECT_FALSE(b.Active());
}

// An IPv6 peer is told apart by its own address, not as 0, and answered from the address
// it reached, whichever way the datagram was handed over.
TEST(UdpServerBaseTest, TheIpv6TwinGivesTheSenderAndAnswersFromTheAddressItReached) {
  const struct {
    const char* name;
    bool ring, direct;
  } cases[] = {{"ring", true, false}, {"locked FIFO", false, false}, {"direct", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TYQ_UDP_Server_Base svr(true, false);
    svr.UseRingBuffer = c.ring;
    svr.DirectCallback = c.direct;
    struct Seen {
      uint32_t ip = 1;
      int32_t port = 0;
      char sender[INET6_ADDRSTRLEN] = {}, arrival[INET6_ADDRSTRLEN] = {};
      int32_t replied = 0;
    };
    Seen seen;
    std::atomic<int> count{0};
    svr.On_UDP_Data = [&](uint32_t ip, int32_t port, const void* data, int32_t len) {
      seen.ip = ip;
      seen.port = port;
      const TUDP_Addr6* from = TYQ_UDP_Server_Base::Sender_V6();
      const TUDP_Addr6* at = TYQ_UDP_Server_Base::Arrival_V6();
      if (from) ::inet_ntop(AF_INET6, &from->addr, seen.sender, sizeof seen.sender);
      if (at) ::inet_ntop(AF_INET6, &at->addr, seen.arrival, sizeof seen.arrival);
      if (from) seen.replied = svr.WriteDataFrom_6(at, *from, port, data, len);
      count.fetch_add(1);
    };
    svr.set_IS_Use_IpV6(true);
    svr.set_BindIP("127.0.0.1");
    svr.SetActive(true);
    ASSERT_TRUE(svr.Active());
    if (svr.SocketHandle(true) < 0) GTEST_SKIP() << "no IPv6 socket on this host";
    EXPECT_EQ(svr.Local_Port_V6(), svr.BindPort());
    TYQ_UDP_SVR_Socket_V6 c6;
    c6.bind_host = ByteString("::1");
    c6.SetActive(true);
    if (!c6.Active()) GTEST_SKIP() << "no IPv6 loopback address ::1 on this host";
    ASSERT_EQ(c6.WriteDataTo(std::string_view("::1"), svr.BindPort(), "six", 3), 3);
    ASSERT_TRUE(wait_for([&] { return count == 1; }));
    EXPECT_EQ(seen.ip, 0u);  // no IPv4 sender
    sockaddr_in6 own{};
    socklen_t own_len = sizeof own;
    ASSERT_EQ(::getsockname(c6.socketHandle(), reinterpret_cast<sockaddr*>(&own), &own_len), 0);
    EXPECT_EQ(seen.port, ntohs(own.sin6_port));
    EXPECT_STREQ(seen.sender, "::1");
    EXPECT_STREQ(seen.arrival, "::1");
    EXPECT_EQ(seen.replied, 3);
    // The client socket's readers speak IPv4: the reply's source is read here directly.
    pollfd p{c6.socketHandle(), POLLIN, 0};
    ASSERT_EQ(poll_retry(&p, 1, 5000), 1);
    char buf[8];
    sockaddr_in6 src{};
    socklen_t src_len = sizeof src;
    ASSERT_EQ(::recvfrom(c6.socketHandle(), buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&src), &src_len), 3);
    EXPECT_EQ(std::string_view(buf, 3), "six");
    char src_text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, &src.sin6_addr, src_text, sizeof src_text);
    EXPECT_STREQ(src_text, "::1");
    EXPECT_EQ(ntohs(src.sin6_port), svr.BindPort());
    // Outside a handler there is no IPv6 datagram.
    EXPECT_EQ(TYQ_UDP_Server_Base::Sender_V6(), nullptr);
  }
}


// A plain socket on 127.0.0.1 that the tests' batches send to, and its reads.
struct BatchSink {
  UniqueFd fd{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  int32_t port = 0;
  BatchSink() {
    const int room = 1 << 20;  // the tests hold well under the system's smallest cap
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) port = sock_local_port(fd.get());
  }
  // The next datagram into out, waiting up to wait_ms; false when none came.
  bool next(std::string& out, int wait_ms = 5000) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, wait_ms) != 1) return false;
    char buf[4096];
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0) return false;
    out.assign(buf, static_cast<size_t>(n));
    return true;
  }
  // True when nothing is queued now (only for datagrams that were never sent).
  bool empty() {
    char b;
    return ::recv(fd.get(), &b, 1, MSG_PEEK) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
};

// The i-th datagram of a batch test: its own length and bytes.
std::string batch_datagram(int i) {
  std::string d(static_cast<size_t>(1 + (i * 37) % 90), '\0');
  for (size_t k = 0; k < d.size(); ++k) d[k] = static_cast<char>(i * 7 + static_cast<int>(k));
  return d;
}

// A server on loopback, and the sink its batches send to.
class UdpSendBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start_on_loopback(svr));
    ASSERT_GT(sink.port, 0);
  }
  static void start_on_loopback(TYQ_UDP_Server_Base& s) {
    s.set_BindIP("127.0.0.1");
    s.SetActive(true);
    ASSERT_TRUE(s.Active());
  }
  TYQ_UDP_Server_Base svr{true, false};
  BatchSink sink;
  const uint32_t lo = sock_ip_str_to_int("127.0.0.1");
};

TEST_F(UdpSendBatchTest, DatagramsLeaveInOrderWithTheirBytesWhenTheBatchFillsOrEnds) {
  const std::string big(3000, 'B');  // longer than a batch copies
  std::vector<std::string> want;
  {
    TYQ_UDP_Send_Batch batch(&svr);
    const int held = TYQ_UDP_Send_Batch::kMaxDatagrams;
    // The first kMaxDatagrams, through both numeric forms, are held: nothing left yet.
    for (int i = 0; i < held; ++i) {
      const std::string d = batch_datagram(i);
      const int32_t len = static_cast<int32_t>(d.size());
      const int32_t r = i % 2 == 0 ? svr.WriteDataTo(lo, sink.port, d.data(), len)
                                   : svr.WriteDataFrom(lo, lo, sink.port, d.data(), len);
      ASSERT_EQ(r, len) << i;
      want.push_back(d);
    }
    EXPECT_TRUE(sink.empty());
    // One more fills it: the held ones leave, the new one is held.
    std::string d = batch_datagram(held);
    ASSERT_EQ(svr.WriteDataTo(lo, sink.port, d.data(), static_cast<int32_t>(d.size())), static_cast<int32_t>(d.size()));
    want.push_back(d);
    std::string got;
    for (int i = 0; i < held; ++i) {
      ASSERT_TRUE(sink.next(got)) << i;
      ASSERT_EQ(got, want[static_cast<size_t>(i)]) << i;
    }
    EXPECT_TRUE(sink.empty());
    // A datagram longer than a batch copies, and one through the textual form, leave at
    // once, after what was held before them.
    ASSERT_EQ(svr.WriteDataTo(lo, sink.port, big.data(), static_cast<int32_t>(big.size())),
              static_cast<int32_t>(big.size()));
    want.push_back(big);
    ASSERT_EQ(svr.WriteDataTo(std::string_view("127.0.0.1"), sink.port, "text", 4), 4);
    want.push_back("text");
    for (size_t i = static_cast<size_t>(held); i < want.size(); ++i) {
      ASSERT_TRUE(sink.next(got)) << i;
      ASSERT_EQ(got, want[i]) << i;
    }
    // What a send refuses unsent is refused the same way in a batch.
    EXPECT_EQ(svr.WriteDataTo(lo, 0, "x", 1), 0);
    EXPECT_EQ(svr.WriteDataTo(uint32_t{0}, sink.port, "x", 1), 0);
    for (int i = held + 1; i < held + 4; ++i) {
      d = batch_datagram(i);
      svr.WriteDataFrom(lo, lo, sink.port, d.data(), static_cast<int32_t>(d.size()));
      want.push_back(d);
    }
    EXPECT_TRUE(sink.empty());
  }
  std::string got;
  for (size_t i = static_cast<size_t>(TYQ_UDP_Send_Batch::kMaxDatagrams) + 3; i < want.size(); ++i) {
    ASSERT_TRUE(sink.next(got)) << i;
    ASSERT_EQ(got, want[i]) << i;
  }
  EXPECT_TRUE(sink.empty());
  // Ended, the thread's sends go one by one again.
  ASSERT_EQ(svr.WriteDataTo(lo, sink.port, "after", 5), 5);
  ASSERT_TRUE(sink.next(got));
  EXPECT_EQ(got, "after");
}

// The system refuses one datagram of the batch (a socket bound to 127.0.0.1 cannot reach an
// outside address), so the batch's send takes only those before it: that one is lost, as
// its own send would be, and the ones after it still leave, in order.
TEST_F(UdpSendBatchTest, ADatagramTheSystemRefusesIsLostAndTheRestStillLeave) {
  const uint32_t outside = sock_ip_str_to_int("198.18.0.1");
  // Sent alone, the system refuses it.
  EXPECT_LT(svr.WriteDataTo(outside, 9, "lost", 4), 0);
  {
    TYQ_UDP_Send_Batch batch(&svr);
    for (const char* d : {"a1", "a2"}) ASSERT_EQ(svr.WriteDataTo(lo, sink.port, d, 2), 2);
    ASSERT_EQ(svr.WriteDataTo(outside, 9, "lost", 4), 4);  // held: the refusal comes later
    for (const char* d : {"c1", "c2", "c3"}) ASSERT_EQ(svr.WriteDataTo(lo, sink.port, d, 2), 2);
  }
  std::string got;
  for (const char* d : {"a1", "a2", "c1", "c2", "c3"}) {
    ASSERT_TRUE(sink.next(got)) << d;
    EXPECT_EQ(got, d);
  }
  EXPECT_TRUE(sink.empty());
}

// One batch a thread: a second one (of another server or the same) holds nothing, and
// another thread's sends and other servers' sends are never held.
TEST_F(UdpSendBatchTest, OnlyTheThreadsOneOpenBatchHoldsAndOnlyItsServersSends) {
  TYQ_UDP_Server_Base& a = svr;
  TYQ_UDP_Server_Base b(true, false);
  ASSERT_NO_FATAL_FAILURE(start_on_loopback(b));
  std::string got;
  {
    TYQ_UDP_Send_Batch batch(&a);
    ASSERT_EQ(a.WriteDataTo(lo, sink.port, "held", 4), 4);
    {
      TYQ_UDP_Send_Batch other(&b);  // holds nothing
      TYQ_UDP_Send_Batch again(&a);  // holds nothing; its end sends nothing of the open one
      ASSERT_EQ(b.WriteDataTo(lo, sink.port, "b-now", 5), 5);
      ASSERT_TRUE(sink.next(got));
      EXPECT_EQ(got, "b-now");
    }
    EXPECT_TRUE(sink.empty());
    std::thread t([&] { a.WriteDataTo(lo, sink.port, "thread", 6); });
    t.join();
    ASSERT_TRUE(sink.next(got));
    EXPECT_EQ(got, "thread");
    EXPECT_TRUE(sink.empty());
    batch.end();
    ASSERT_TRUE(sink.next(got));
    EXPECT_EQ(got, "held");
    // Ended early, the batch holds nothing more.
    ASSERT_EQ(a.WriteDataTo(lo, sink.port, "free", 4), 4);
    ASSERT_TRUE(sink.next(got));
    EXPECT_EQ(got, "free");
  }
  EXPECT_TRUE(sink.empty());
  // A null server opens nothing.
  TYQ_UDP_Send_Batch none(nullptr);
  ASSERT_EQ(a.WriteDataTo(lo, sink.port, "x", 1), 1);
  ASSERT_TRUE(sink.next(got));
}

}  // namespace
}  // namespace qelt

// The KCP client's rules on the manual clock, with a socket the test plays the server on.
#include "net/kcp/yq_kcp_udp_class.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "foundation/bytes/byte_order.h"
#include "support/fake_udp_socket.h"
#include "net/sockets/net_constants.h"
#include "net/sockets/yq_socket_basefunc.h"
#include "net/sockets/yq_socket_common.h"
#include "support/test_clock.h"

namespace qelt {
namespace yq_kcp_udp_class_test {

using testing::FakeUdpSocket;
using testing::ManualClock;

constexpr int32_t kPort = 10000;

std::string ctl(uint8_t type, uint32_t session, uint16_t nonce, uint16_t magic = KCP_CTL_MAGIC) {
  TKcpCtlBytes b = kcp_ctl_write({type, nonce, session, 0});
  b[1] = static_cast<uint8_t>(magic);
  b[2] = static_cast<uint8_t>(magic >> 8);
  return std::string(b.begin(), b.end());
}

struct Event {
  std::string name;
  int32_t code;
  int64_t at;  // ms after the start
  bool operator==(const Event&) const = default;
};

// The client, its socket, and a record of events and control datagrams by time.
struct Rig {
  ManualClock clock;
  const int64_t t0 = clock.get();
  std::shared_ptr<FakeUdpSocket> sock = std::make_shared<FakeUdpSocket>();
  const uint32_t server_ip = sock_ip_str_to_int("127.0.0.1");
  std::vector<Event> events;
  struct Sent {
    TKcpCtlMsg msg;
    int64_t at;
  };
  std::vector<Sent> controls;
  std::vector<std::string> data;  // KCP datagrams the client sent
  TYQ_KCP_UDP_Cli cli;
  // A KCP block in the server's place, fed with what the client sends.
  TKcpCb* server = nullptr;
  std::string server_got;
  // Set when the server scrambles: it unscrambles what it takes and scrambles what it sends.
  std::unique_ptr<TYQ_Socket_Encoder> scrambler;

  explicit Rig(bool auto_reconnect = false) {
    cli.set_ServerHost("127.0.0.1:10000");
    cli.set_autoReconnect(auto_reconnect);
    cli.func_on_create_udp = [this] { return std::static_pointer_cast<IUDP_Socket>(sock); };
    auto note = [this](const char* name) {
      return [this, name](TYQ_KCP_UDP_Cli*, int32_t code) { events.push_back({name, code, clock.get() - t0}); };
    };
    cli.onConnected = note("connected");
    cli.onConnectError = note("connect_error");
    cli.onDisconnected = note("disconnected");
    cli.onReconnect = note("reconnect");
  }
  ~Rig() {
    cli.SetActive(false);
    kcp_release(server);
  }

  int64_t elapsed() const { return clock.get() - t0; }
  void from_server(const std::string& bytes, int32_t port = kPort) { sock->deliver(server_ip, port, bytes); }
  void answer(uint8_t type, uint32_t session, uint16_t nonce) { from_server(ctl(type, session, nonce)); }

  // Moves the clock 1 ms per pass; the server block, when there is one, runs alongside.
  void run(int64_t ms) {
    for (int64_t i = 0; i < ms; ++i) {
      clock.advance(1);
      step();
    }
  }
  void step() {
    cli.execute();
    for (auto& d : sock->take_sent()) {
      EXPECT_EQ(d.ip, server_ip);
      EXPECT_EQ(d.port, kPort);
      TKcpCtlMsg m;
      if (kcp_ctl_read(as_bytes(d.bytes), m)) {
        controls.push_back({m, elapsed()});
      } else {
        data.push_back(d.bytes);
        if (scrambler) scrambler->Decode(d.bytes.data(), static_cast<int32_t>(d.bytes.size()));
        if (server) kcp_input(server, d.bytes.data(), static_cast<long>(d.bytes.size()));
      }
    }
    if (server) {
      kcp_update(server, static_cast<uint32_t>(clock.get()));
      char buf[65536];
      for (int n; (n = kcp_recv(server, buf, sizeof buf)) >= 0;) server_got.append(buf, static_cast<size_t>(n));
    }
  }
  void accept_with_server_block() {
    server = kcp_create(cli.session_id(), this);
    kcp_set_output(server, [](const char* buf, int len, TKcpCb*, void* user) {
      auto* r = static_cast<Rig*>(user);
      std::string d(buf, static_cast<size_t>(len));
      if (r->scrambler) r->scrambler->Encode(d.data(), len);
      r->from_server(d);
      return 0;
    });
    kcp_apply_session_profile(server, 0, true);
    answer(KCP_CTL_ACCEPTED, cli.session_id(), 0x5151);
  }
  std::vector<int64_t> times_of(uint8_t type) const {
    std::vector<int64_t> t;
    for (const auto& c : controls)
      if (c.msg.type == type) t.push_back(c.at);
    return t;
  }
};

TEST(KcpClient, SilentServerGetsThirtyRetriesThenConnectErrorAndOptionallyANewCycle) {
  for (bool auto_reconnect : {false, true}) {
    SCOPED_TRACE(auto_reconnect ? "autoReconnect" : "no autoReconnect");
    Rig r(auto_reconnect);
    r.cli.SetActive(true);
    const uint32_t first_session = r.cli.session_id();
    r.step();
    r.run(31'100);
    const auto connects = r.times_of(KCP_CTL_CONNECT);
    ASSERT_EQ(connects.size(), 32u);
    EXPECT_EQ(connects[0], 0);
    EXPECT_EQ(connects[1], 0);  // the doubled first connect
    for (size_t i = 2; i < connects.size(); ++i) EXPECT_EQ(connects[i] - connects[i - 1], 1001) << i;
    for (const auto& c : r.controls) EXPECT_EQ(c.msg.session, first_session);
    std::vector<Event> want{{"connect_error", -101, 31'031}};
    if (auto_reconnect) want.push_back({"reconnect", -104, 31'031});
    EXPECT_EQ(r.events, want);
    EXPECT_EQ(r.cli.Active(), auto_reconnect);
    if (auto_reconnect) {
      // The new cycle's first connect follows 10.5 s plus one retry interval later.
      r.run(12'000);
      const auto again = r.times_of(KCP_CTL_CONNECT);
      ASSERT_GT(again.size(), 32u);
      EXPECT_EQ(again[32], 31'031 + 10'500 + 1'001);
      // under a session id of its own
      EXPECT_NE(r.cli.session_id(), first_session);
      for (const auto& c : r.controls) {
        if (c.at > 31'031) {
          EXPECT_EQ(c.msg.session, r.cli.session_id());
        }
      }
    } else {
      // Off: the close of a switched-off client went out, twice, with extra 2.
      const auto closes = r.times_of(KCP_CTL_CLOSE);
      ASSERT_EQ(closes.size(), 2u);
      EXPECT_EQ(r.controls.back().msg.extra, KCP_CTL_EXTRA_SWITCH_OFF);
    }
  }
}

// A connect the socket refused (nothing went out) is tried again after 20 ms within its
// second; a connect that went out keeps the pace of one a second, and refusals count no
// attempts: a socket that refuses for good still gives up at the usual time.
TEST(KcpClient, AConnectTheSocketRefusedIsTriedAgainSoonWithoutChangingThePace) {
  struct Case {
    int refused;  // writes refused from the start (-1: all)
    std::vector<int64_t> connects_before_2100;
    int64_t connect_error_at;
  } cases[] = {
      {0, {0, 0, 1'001, 2'002}, 31'031},
      {2, {20, 1'001, 2'002}, 31'031},   // both copies of the first connect refused
      {4, {60, 1'001, 2'002}, 31'031},   // and the retries at 20 and 40 ms
      {-1, {}, 31'031},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refused);
    Rig r;
    r.sock->refuse_writes(c.refused);
    r.cli.SetActive(true);
    r.step();
    r.run(2'100);
    std::vector<int64_t> got;
    for (int64_t t : r.times_of(KCP_CTL_CONNECT))
      if (t < 2'100) got.push_back(t);
    EXPECT_EQ(got, c.connects_before_2100);
    // The idle owner is told to come back for the retry, not only at the next second.
    if (c.refused == -1) {
      EXPECT_LE(r.cli.next_due_msec() - r.clock.get(), TYQ_KCP_UDP_Cli::kUnsentRetryMsec);
    }
    r.run(c.connect_error_at + 10 - r.elapsed());
    ASSERT_FALSE(r.events.empty());
    EXPECT_EQ(r.events.front(), (Event{"connect_error", -101, c.connect_error_at}));
  }
}

// Until acceptance the client hears the address it sends to, except for an accepted of
// its own session, which may come from another address of the server; the sender of that
// first accepted is the only one heard from then on.
TEST(KcpClient, OnlyAnAcceptedOfItsOwnSessionConnectsAndFixesTheServersReplyAddress) {
  struct Case {
    const char* what;
    int session_delta;  // added to the client's id; -1 stands for session 0
    uint16_t magic;
    int32_t port;
    size_t pad;  // bytes appended
    bool connects;
    int64_t foreign;
  } cases[] = {
      {"own session", 0, KCP_CTL_MAGIC, kPort, 0, true, 0},
      {"session 0", -1, KCP_CTL_MAGIC, kPort, 0, false, 0},
      {"another session", 7, KCP_CTL_MAGIC, kPort, 0, false, 0},
      {"magic 7067", 0, 7067, kPort, 0, false, 0},
      {"20 bytes", 0, KCP_CTL_MAGIC, kPort, 7, false, 0},
      {"own session from another port", 0, KCP_CTL_MAGIC, kPort + 1, 0, true, 0},
      {"another session from another port", 7, KCP_CTL_MAGIC, kPort + 1, 0, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig r;
    r.cli.SetActive(true);
    const uint32_t sid = c.session_delta < 0 ? 0 : r.cli.session_id() + static_cast<uint32_t>(c.session_delta);
    r.from_server(ctl(KCP_CTL_ACCEPTED, sid, 0x1234, c.magic) + std::string(c.pad, '\0'), c.port);
    r.run(5);
    EXPECT_EQ(r.cli.connected(), c.connects);
    EXPECT_EQ(r.cli.dropped_foreign(), c.foreign);
    if (!c.connects) {
      // Still connecting: the retries go on (to the address it was given).
      r.run(1'000);
      EXPECT_EQ(r.times_of(KCP_CTL_CONNECT).size(), 3u);
      continue;
    }
    // A second accepted while connected changes nothing.
    r.from_server(ctl(KCP_CTL_ACCEPTED, r.cli.session_id(), 0x4321), c.port);
    r.run(5);
    EXPECT_EQ(r.events, (std::vector<Event>{{"connected", 0, 1}}));
    // A close of its own session from any other sender is dropped; had it counted, the
    // idle client would have switched itself off.
    const int64_t before = r.cli.dropped_foreign();
    r.from_server(ctl(KCP_CTL_CLOSE, r.cli.session_id(), 0x5555), c.port == kPort ? kPort + 2 : kPort);
    r.run(5);
    EXPECT_EQ(r.cli.dropped_foreign(), before + 1);
    EXPECT_TRUE(r.cli.Active());
    // From the server it counts.
    r.from_server(ctl(KCP_CTL_CLOSE, r.cli.session_id(), 0x5556), c.port);
    r.run(5);
    EXPECT_FALSE(r.cli.Active());
  }
}

TEST(KcpClient, ADatagramLongerThanOneReadIsDroppedAndCounted) {
  Rig r;
  r.cli.SetActive(true);
  r.accept_with_server_block();
  r.run(5);
  ASSERT_TRUE(r.cli.connected());
  r.from_server(std::string(TYQ_KCP_UDP_Cli::kReadSize + 1, 'x'));
  r.from_server(std::string(TYQ_KCP_UDP_Cli::kReadSize, 'x'));  // fits: handed to KCP, which refuses it
  r.run(5);
  EXPECT_EQ(r.cli.dropped_cut(), 1);
  EXPECT_TRUE(r.cli.connected());
}

TEST(KcpClient, SecondCopiesActOnceAndNonceZeroIsNeverFiltered) {
  for (uint16_t nonce : {uint16_t{0x7777}, uint16_t{0}}) {
    SCOPED_TRACE(nonce);
    Rig r(true);
    r.cli.SetActive(true);
    const std::string accepted = ctl(KCP_CTL_ACCEPTED, r.cli.session_id(), nonce);
    r.from_server(accepted);
    r.from_server(accepted);
    r.run(10);
    ASSERT_TRUE(r.cli.connected());
    // The server falls silent; the client declares the link dead and connects again.
    r.run(9'600);
    ASSERT_FALSE(r.cli.connected());
    // A copy with the nonce already seen, now under the new session's id: filtered
    // unless its nonce is 0.
    r.from_server(ctl(KCP_CTL_ACCEPTED, r.cli.session_id(), nonce));
    r.run(10);
    EXPECT_EQ(r.cli.connected(), nonce == 0);
  }
}

TEST(KcpClient, CloseFromTheServerCountsOnlyWithTheOwnSession) {
  Rig r;
  r.cli.SetActive(true);
  r.answer(KCP_CTL_ACCEPTED, r.cli.session_id(), 11);
  r.run(5);
  r.answer(KCP_CTL_CLOSE, r.cli.session_id() + 1, 12);
  r.run(50);
  EXPECT_TRUE(r.cli.Active());
  r.answer(KCP_CTL_CLOSE, r.cli.session_id(), 13);
  r.run(5);
  EXPECT_FALSE(r.cli.Active());
  EXPECT_EQ(r.events.back(), (Event{"disconnected", -103, r.events.back().at}));
}

TEST(KcpClient, DataQueuedBeforeAcceptanceFlowsAfterItAndRepliesArrive) {
  Rig r;
  std::string got;
  r.cli.onDataCome = [&](TYQ_KCP_UDP_Cli* c, Tfifo_Mem_stream*) {
    char buf[4096];
    for (int32_t n; (n = c->readData(buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    return true;
  };
  r.cli.SetActive(true);
  std::string msg;
  for (int i = 0; i < 50'000; ++i) msg += static_cast<char>('a' + i % 23);
  ASSERT_EQ(r.cli.sendString(msg), static_cast<int32_t>(msg.size()));
  r.run(200);
  EXPECT_TRUE(r.data.empty());  // nothing but connects before acceptance
  r.accept_with_server_block();
  r.run(500);
  EXPECT_EQ(r.server_got, msg);
  for (const auto& d : r.data) EXPECT_LE(d.size(), 1340u);
  const std::string reply = "reply from the server";
  ASSERT_EQ(kcp_send(r.server, reply.data(), static_cast<int>(reply.size())), 0);
  r.run(100);
  EXPECT_EQ(got, reply);
}

// A window of data that reaches the client within one pass is acknowledged datagram by
// datagram: the server's window grows by one segment per acknowledging datagram that moves
// it on, so the acks of a pass gathered into one datagram held it to a segment a pass
// after every loss.
TEST(KcpClient, EachDataDatagramOfAPassIsAcknowledgedByOneOfItsOwn) {
  Rig r;
  r.cli.SetActive(true);
  r.accept_with_server_block();
  r.run(5);
  ASSERT_TRUE(r.cli.connected());
  kcp_set_nodelay(r.server, -1, -1, -1, 1);  // no congestion window: the whole message in one flush
  const std::string msg(10 * 1336, 'w');
  ASSERT_EQ(kcp_send(r.server, msg.data(), static_cast<int>(msg.size())), 0);
  kcp_flush(r.server);  // ten datagrams wait for the client's next pass
  r.data.clear();
  r.clock.advance(1);
  r.cli.execute();
  std::vector<uint32_t> acked;
  for (const auto& d : r.sock->take_sent()) {
    TKcpCtlMsg m;
    if (kcp_ctl_read(as_bytes(d.bytes), m)) continue;
    ASSERT_EQ(d.bytes.size(), KCP_OVERHEAD) << "one ack to a datagram";
    ASSERT_EQ(d.bytes[4], static_cast<char>(KCP_CMD_ACK));
    acked.push_back(load_le32(as_bytes(d.bytes), 12));
  }
  EXPECT_EQ(acked, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(r.cli.is_have_data(), true);
}

TEST(KcpClient, ScramblingCoversDataDatagramsButNeverControlOnes) {
  Rig r;
  r.cli.set_is_udp_encrypt(true);
  r.scrambler = std::make_unique<TYQ_Socket_Encoder>();
  r.scrambler->init_key(net_constants().scrambler_key_text.view());
  r.cli.SetActive(true);
  r.accept_with_server_block();
  const std::string msg(3000, 'm');
  r.cli.sendString(msg);
  r.run(100);
  ASSERT_TRUE(r.cli.connected());  // the accepted went in plain
  ASSERT_FALSE(r.data.empty());
  for (const auto& d : r.data) EXPECT_EQ(d.find(std::string(64, 'm')), std::string::npos);  // nothing plain
  EXPECT_EQ(r.server_got, msg);
  const std::string reply = "first line\r\nsecond";
  kcp_send(r.server, reply.data(), static_cast<int>(reply.size()));
  r.run(50);
  EXPECT_EQ(r.cli.readStringEol("\r\n"), "first line");
  EXPECT_EQ(r.cli.readStringEol("\r\n"), "");  // no line end yet: nothing taken
  EXPECT_EQ(r.cli.readStringEol(""), "second");
  EXPECT_FALSE(r.cli.is_have_data());
}

TEST(KcpClient, SendQueueRefusesOnlyAboveItsCap) {
  Rig r;
  r.cli.SetActive(true);
  const std::string big(TYQ_KCP_UDP_Cli::kOutBufCap - 1, 'q');  // 3,145,726
  ASSERT_EQ(r.cli.sendString(big), static_cast<int32_t>(big.size()));
  EXPECT_EQ(r.cli.sendString("x"), 1);   // 3,145,727 queued: still taken
  EXPECT_EQ(r.cli.sendString("y"), 1);   // now 3,145,728
  EXPECT_EQ(r.cli.sendString("z"), 0);
  EXPECT_EQ(r.cli.DataIn_Send_Buffer_Size(), TYQ_KCP_UDP_Cli::kOutBufCap + 1);
  r.cli.SetActive(false);
  EXPECT_EQ(r.cli.sendString("a"), 0);
}

TEST(KcpClient, KeepAlivePairsEveryThreeSecondsAndDeadLinkAfterTheLastAnswer) {
  Rig r;
  r.cli.SetActive(true);
  r.answer(KCP_CTL_ACCEPTED, r.cli.session_id(), 1);
  r.run(1);
  ASSERT_TRUE(r.cli.connected());
  const int64_t connected_at = r.elapsed();
  // The server answers every keep-alive pair with one keep-alive pair of its own.
  uint16_t nonce = 100;
  size_t answered = 0;
  while (r.elapsed() < connected_at + 12'100) {
    r.run(1);
    const auto ka = r.times_of(KCP_CTL_KEEPALIVE);
    if (ka.size() > answered) {
      answered = ka.size();
      const std::string b = ctl(KCP_CTL_KEEPALIVE, r.cli.session_id(), ++nonce);
      r.from_server(b);
      r.from_server(b);
    }
  }
  const auto ka = r.times_of(KCP_CTL_KEEPALIVE);
  ASSERT_EQ(ka.size(), 8u);  // four pairs
  for (size_t i = 0; i < ka.size(); i += 2) {
    EXPECT_EQ(ka[i], ka[i + 1]);
    EXPECT_EQ(ka[i] - (i ? ka[i - 2] : connected_at), 3'001 + (i ? 1 : 0));
  }
  // Silence from now on: dead 9,501 ms after the last answer, with keep-alives meanwhile.
  const int64_t last_answer = ka.back() + 1;
  r.run(10'000);
  EXPECT_EQ(r.events.back(), (Event{"disconnected", -102, last_answer + 9'501}));
  EXPECT_FALSE(r.cli.Active());
  EXPECT_EQ(r.times_of(KCP_CTL_KEEPALIVE).size(), 8u + 6u);
  // -102 was raised: switching off raised no -103 after it.
  EXPECT_EQ(std::count_if(r.events.begin(), r.events.end(), [](const Event& e) { return e.code == -103; }), 0);
}

TEST(KcpClient, ServerHostGivesPortTenThousandWithoutANumber) {
  struct Case {
    const char* host;
    uint32_t port;
  } cases[] = {{"127.0.0.1", 10000}, {"127.0.0.1:abc", 10000}, {"127.0.0.1:", 10000}, {"127.0.0.1:2345", 2345}};
  for (const auto& c : cases) {
    TYQ_KCP_UDP_Cli cli;
    cli.set_ServerHost(c.host);
    EXPECT_EQ(cli.remote_ip(), "127.0.0.1") << c.host;
    EXPECT_EQ(cli.dest_port, c.port) << c.host;
  }
}

}  // namespace
}  // namespace qelt

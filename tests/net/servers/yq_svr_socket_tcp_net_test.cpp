/*
 * Checks the pooled TCP server end to end, with real loopback clients writing bytes and reading
 * back what the server's handlers produce. A test usually builds a Served, swaps in its own
 * handler or connection class before its first client connects, and then watches the client
 * socket. Handlers run on the server's threads while the test body runs on its own, so results
 * cross over in atomics or under a mutex, and the test waits for a condition before it checks
 * anything that depends on it. Two tests start no server: they call a connection and the watcher's
 * table directly, to reach states that are hard to time from outside.
 */
#include "net/servers/yq_svr_socket_tcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/containers/ext_mem_fifo.h"
#include "support/temp_tree.h"
#include "support/test_clock.h"
#include "support/wait.h"
#include "net/svr_socket_tcp_peers.h"

namespace qelt {
namespace yq_svr_socket_tcp_net_test {

using testing::connect_loopback;
using testing::read_n;
using testing::sees_eof;
using testing::wait_for;

// A server listening on a free loopback port, with an echo handler by default.
struct Served {
  TYQ_TCP_SVR_Base svr;
  // A test that installs its own onConnect replaces the one set below, so connects and conns then
  // stay empty; disconnects goes on counting.
  std::atomic<int> connects{0}, disconnects{0};
  std::mutex m;
  std::vector<TYQ_TCP_SVR_Conn*> conns;  // as connected (valid while connected)

  explicit Served(TYQ_TCP_SVR_Base::TConnNotify on_read = testing::echo_what_arrives) {
    svr.Events.onRead = std::move(on_read);
    svr.Events.onConnect = [this](TYQ_TCP_SVR_Conn* c) {
      std::lock_guard<std::mutex> g(m);
      conns.push_back(c);
      // Counted after the push, so a test that has seen connects reach n finds n entries in conns.
      connects.fetch_add(1);
    };
    svr.Events.onDisconnect = [this](TYQ_TCP_SVR_Conn*) { disconnects.fetch_add(1); };
    svr.Bind_IP = "127.0.0.1";
    // Port 0 lets the system choose a free port. The number exists once the server listens, so
    // port() must not be called before SetActive(true).
    svr.Add_Listen_port(0);
    svr.SetActive(true);
  }
  int port() { return static_cast<int>(svr.Listen_ports().at(0)); }
  // Gives nullptr until the connection has been recorded. The lock covers the list, not the
  // connection, which may end while the caller still holds the pointer.
  TYQ_TCP_SVR_Conn* conn(size_t i) {
    std::lock_guard<std::mutex> g(m);
    return i < conns.size() ? conns[i] : nullptr;
  }
};

// A linear congruential generator that wraps at 32 bits; each byte is bits 16 to 23 of the state.
// Seed 1 gives state 1103527590, and shifted right by 16 that is 16838, so the first byte is 0xC6.
// Equal seeds give equal data, and a lost, repeated or moved block shows up in a comparison.
std::string pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    s[i] = static_cast<char>(seed >> 16);
  }
  return s;
}

TEST(PooledServer, EchoesAndDescribesTheConnection) {
  Served s;
  UniqueFd c(connect_loopback(s.port()));
  ASSERT_TRUE(c);
  const std::string msg = pattern(300'000, 7);  // several reads and 16 KiB sends
  ASSERT_TRUE(write_all(c.get(), msg.data(), msg.size()));
  EXPECT_EQ(read_n(c.get(), msg.size()), msg);

  ASSERT_TRUE(wait_for([&] { return s.svr.Conn_Count() == 1; }));
  TYQ_TCP_SVR_Conn* conn = s.conn(0);
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->Remote_IP(), "127.0.0.1");
  EXPECT_EQ(conn->Local_port(), s.port());
  // The address as it lies in memory in network order, 7F 00 00 01, read as a little-endian
  // integer.
  EXPECT_EQ(conn->Remote_ip_int(), 0x0100007Fu);
  char hex[16];
  std::snprintf(hex, sizeof hex, "%.4x", conn->SocketHandle());
  const ByteString tag = conn->tag_id();
  // The tag is 12 characters followed by the handle in hex, padded to at least four digits: handle
  // 9 ends in "0009" and makes a tag of 16 characters.
  ASSERT_EQ(tag.size(), 12 + std::strlen(hex));
  EXPECT_EQ(tag.view().substr(12), hex);
  EXPECT_EQ(tag.view().find_first_not_of("0123456789abcdef"), std::string_view::npos);
  EXPECT_EQ(s.svr.FindConnByTag(tag.view()), conn);
  EXPECT_EQ(s.svr.Conn_Of_Handle(conn->SocketHandle()), conn);
}

TEST(PooledServer, PeerCloseIsReportedOnce) {
  Served s;
  {
    // The client lives in this inner block, so leaving it closes the socket, and that is the peer
    // close under test.
    UniqueFd c(connect_loopback(s.port()));
    ASSERT_TRUE(write_all(c.get(), "x", 1));
    EXPECT_EQ(read_n(c.get(), 1), "x");
  }
  ASSERT_TRUE(wait_for([&] { return s.disconnects.load() == 1; }));
  // The connection has left the watcher and the pool; nothing reports it again.
  ASSERT_TRUE(wait_for([&] { return s.svr.Task_count() == 0 && s.svr.Conn_Count() == 0; }));
  // Checked after the task has gone, so a second report made on the way out would already be in
  // the count.
  EXPECT_EQ(s.connects.load(), 1);
  EXPECT_EQ(s.disconnects.load(), 1);
}

// The close rules, stepped against a manual clock.
class StepCounting : public TYQ_TCP_SVR_Conn {
 public:
  using TYQ_TCP_SVR_Conn::TYQ_TCP_SVR_Conn;
  // Shared by all connections of this class and never reset, so a test compares it with a value
  // read shortly before.
  static inline std::atomic<int64_t> idle_steps{0};
  void onIdle() override { idle_steps.fetch_add(1); }
};

TEST(PooledServer, CloseRules) {
  // Declared outside the loop, so it outlives each case's server. Time stands still until the test
  // sets it, which makes the limits below exact.
  testing::ManualClock clock;
  struct Case {
    const char* name;
    std::function<void(TYQ_TCP_SVR_Conn*)> on_connect;
    // -1 skips the check that the connection stays open, for cases that close without any delay.
    int64_t open_until;  // the connection stays while the clock is this far (ms)
    int64_t closed_at;   // ... and is closed once it reaches this
    const char* last_bytes = "";
  } cases[] = {
      {"close request with nothing queued", [](TYQ_TCP_SVR_Conn* c) { c->SendData(nullptr, 0, true); }, -1, 0},
      {"earlier delayed close stays",
       [](TYQ_TCP_SVR_Conn* c) {
         // The second call must not push the close back: with 1000 and then 5000 the connection is
         // open at 999 and closed at 1001.
         c->DelayToClose(1000);
         c->DelayToClose(5000);
       },
       999, 1001},
      {"later delayed close only", [](TYQ_TCP_SVR_Conn* c) { c->DelayToClose(5000); }, 4999, 5001},
      {"queued bytes are sent before the close",
       [](TYQ_TCP_SVR_Conn* c) {
         c->SendData("bye", 3, true);
       },
       -1, 0, "bye"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Served s;
    s.svr.ConnClass = [](int fd) { return new StepCounting(fd); };
    s.svr.Events.onConnect = [&](TYQ_TCP_SVR_Conn* c) { k.on_connect(c); };
      // Read before the client connects. The clock does not move in between, so delays asked for
      // in onConnect count from this same value.
      const int64_t t0 = clock.get();
    UniqueFd c(connect_loopback(s.port()));
    if (k.open_until >= 0) {
      ASSERT_TRUE(wait_for([&] { return s.svr.Conn_Count() == 1; }));
      clock.set(t0 + k.open_until);
      // Many steps later it is still open.
      const int64_t seen = StepCounting::idle_steps.load();
      // Fifty further steps show that the connection has been stepped with the new time and did
      // not close. Without this wait the check below could pass before the server had looked at
      // the clock.
      ASSERT_TRUE(wait_for([&] { return StepCounting::idle_steps.load() > seen + 50; }));
      pollfd p{c.get(), POLLIN, 0};
      // A poll that returns 0 at once means neither data nor an end of stream has reached the
      // client.
      EXPECT_EQ(::poll(&p, 1, 0), 0);
    }
    clock.set(t0 + k.closed_at);
    // With no last bytes this reads nothing and compares two empty strings, leaving the end of the
    // stream to the next line.
    EXPECT_EQ(read_n(c.get(), std::strlen(k.last_bytes)), k.last_bytes);
    EXPECT_TRUE(sees_eof(c.get()));
    EXPECT_TRUE(wait_for([&] { return s.disconnects.load() == 1; }));
  }
}

TEST(PooledServer, DelayedSendWaitsForItsTime) {
  testing::ManualClock clock;
  Served s;
  s.svr.Events.onConnect = [](TYQ_TCP_SVR_Conn* c) {
    // Queued first but expected last, so the order of sending is not the order of the calls. The
    // negative delay does not make it due at once either: at 199 ms neither text has gone out.
    c->Delay_Send_Data(-500, "second", 6);
    c->Delay_Send_Data(200, "first ", 6);
  };
  UniqueFd c(connect_loopback(s.port()));
  ASSERT_TRUE(wait_for([&] { return s.svr.Conn_Count() == 1; }));
  clock.advance(199);
  EXPECT_EQ(read_n(c.get(), 1, 100), "");
  // Brings the clock to 599 ms after the start, by which time both texts must have been sent.
  clock.advance(400);
  EXPECT_EQ(read_n(c.get(), 12), "first second");
}

TEST(PooledServer, FeederIsAskedToPauseAboveTheLimit) {
  // No socket and no server: the test plays the feeder and hands events straight to the
  // connection.
  TYQ_TCP_SVR_Conn conn(-1);
  const std::string block(TYQ_TCP_SVR_Conn::kFeederPauseAbove, 'a');
  // A buffer filled exactly to the limit still answers 0; the next byte takes it over and answers
  // 1. The 1 is a request to pause, not a refusal, because that byte is in the buffer too, as the
  // length check shows.
  EXPECT_EQ(conn.AIO_Event(2, block.data(), static_cast<int32_t>(block.size())), 0);
  EXPECT_EQ(conn.Read_Status.load(), TYQ_TCP_SVR_Conn::kReadPending);
  EXPECT_EQ(conn.AIO_Event(2, "b", 1), 1);
  EXPECT_EQ(conn.in_buf()->DataLength(), TYQ_TCP_SVR_Conn::kFeederPauseAbove + 1);
  EXPECT_EQ(conn.AIO_Event(8, nullptr, 0), 0);
  EXPECT_EQ(conn.Read_Status.load(), TYQ_TCP_SVR_Conn::kReadable);
  EXPECT_EQ(conn.AIO_Event(3, nullptr, 0), 0);
  EXPECT_EQ(conn.Connect_Status.load(), TYQ_TCP_SVR_Conn::kConnGone);
}

// The watcher's table with its report delivery opened up.
struct OpenTable : TYQ_TCP_SVR_Select_listener {
  using TYQ_TCP_SVR_Select_listener::deliver;
  uint32_t gen(int fd) {
    // The generation is read under the table's own lock, as slot_generation is called with it
    // held.
    LockGuard g(table_lock);
    return slot_generation(fd);
  }
};

TEST(PooledServer, ReportForAnEndedRegistrationIsDropped) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  UniqueFd peer(sv[1]);
  TYQ_TCP_SVR_Conn a(sv[0]);
  // Registered below under a's descriptor number, which plays the reuse of a number by a new
  // connection without closing anything.
  TYQ_TCP_SVR_Conn b(-1);
  OpenTable t;
  t.Add_Watch_Socket(sv[0], &a);
  // Each registration of a descriptor gets its own generation. A report carries the one it was
  // made for, and it is dropped if the slot has moved on since.
  const uint32_t g1 = t.gen(sv[0]);
  EXPECT_EQ(t.Socket_count(), 1);
  t.Remove_Watch(sv[0]);
  EXPECT_EQ(t.Socket_count(), 0);
  EXPECT_EQ(t.get_socket_svr_conn(sv[0]), nullptr);
  t.deliver(sv[0], g1, false);
  EXPECT_EQ(a.Read_Status.load(), TYQ_TCP_SVR_Conn::kReadIdle);
  // A new connection on the same descriptor gets nothing meant for the old one.
  t.Add_Watch_Socket(sv[0], &b);
  const uint32_t g2 = t.gen(sv[0]);
  EXPECT_NE(g1, g2);
  // The old generation with the reused number: matching on the descriptor alone would mark b
  // readable for a's data.
  t.deliver(sv[0], g1, false);
  EXPECT_EQ(b.Read_Status.load(), TYQ_TCP_SVR_Conn::kReadIdle);
  t.deliver(sv[0], g2, false);
  EXPECT_EQ(b.Read_Status.load(), TYQ_TCP_SVR_Conn::kReadable);
  t.deliver(sv[0], g2, true);
  EXPECT_EQ(b.Connect_Status.load(), TYQ_TCP_SVR_Conn::kConnGone);
  // Through the watcher itself: data on the socket marks b readable.
  b.Read_Status.store(TYQ_TCP_SVR_Conn::kReadIdle);
  // b was put back to kReadIdle first; otherwise the status left by the hand-made report would
  // satisfy the check without the watcher doing anything.
  ASSERT_TRUE(write_all(peer.get(), "x", 1));
  EXPECT_TRUE(t.listen_once());
  EXPECT_EQ(b.Read_Status.load(), TYQ_TCP_SVR_Conn::kReadable);
  t.Remove_Watch(sv[0]);
  EXPECT_EQ(a.Read_Status.load(), TYQ_TCP_SVR_Conn::kReadIdle);
}

TEST(PooledServer, HandleIsTakenAsSixteenBits) {
  // The limit has to lie above 4464, the number the test gives its descriptor.
  ASSERT_TRUE(testing::raise_fd_limit(4600)) << "descriptor limit below 4600";
  Served s;
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  UniqueFd peer(sv[1]);
  // Picks the descriptor number on purpose: 4464 is 70000 - 65536, so 70000 and 4464 agree in
  // their low sixteen bits.
  ASSERT_EQ(::dup2(sv[0], 4464), 4464);
  close_fd(sv[0]);
  // Hands the socket in as if it had just been accepted, since a real accept would not give a
  // chosen number.
  s.svr.on_accept(4464);
  ASSERT_TRUE(wait_for([&] { return s.svr.Conn_Count() == 1; }));
  struct Case {
    int64_t handle;
    // 4464 + 2 * 65536 comes down to 4464 again, while 70001 comes down to 4465, where no
    // connection is.
    bool found;
  } cases[] = {{4464, true}, {70000, true}, {4464 + 2 * 65536, true}, {70001, false}, {-1, false}};
  for (const auto& k : cases) {
    TYQ_TCP_SVR_Conn* c = s.svr.Conn_Of_Handle(k.handle);
    EXPECT_EQ(c != nullptr, k.found) << k.handle;
    if (c) {
      EXPECT_EQ(c->SocketHandle(), 4464);
    }
  }
  // Data over the high descriptor still flows.
  ASSERT_TRUE(write_all(peer.get(), "hi", 2));
  EXPECT_EQ(read_n(peer.get(), 2), "hi");
}

TEST(PooledServer, WalksBroadcastsAndDisconnects) {
  Served s;
  std::vector<UniqueFd> cs;
  for (int i = 0; i < 3; ++i) cs.emplace_back(connect_loopback(s.port()));
  ASSERT_TRUE(wait_for([&] { return s.svr.Conn_Count() == 3; }));
  int walked = 0;
  EXPECT_EQ(s.svr.ForEachConn([&](TYQ_TCP_SVR_Conn*, int64_t tag, bool&) { walked += static_cast<int>(tag); }, 2),
            nullptr);
  // The last argument of ForEachConn reaches each callback as its tag: three connections times 2
  // is 6. No callback set stop, hence the nullptr result.
  EXPECT_EQ(walked, 6);
  s.svr.BroadCastSend("all", 3);
  for (auto& c : cs) EXPECT_EQ(read_n(c.get(), 3), "all");

  // The connection of the second client, found by its port.
  sockaddr_in a{};
  // The client's own port is what the server sees as the remote port. getsockname gives it in
  // network order, so it is converted before comparing.
  socklen_t len = sizeof a;
  ::getsockname(cs[1].get(), reinterpret_cast<sockaddr*>(&a), &len);
  // Setting stop ends the walk and makes ForEachConn return the connection it stopped at.
  TYQ_TCP_SVR_Conn* second = s.svr.ForEachConn(
      [&](TYQ_TCP_SVR_Conn* c, int64_t, bool& stop) { stop = c->Remote_port() == ntohs(a.sin_port); }, 0);
  ASSERT_NE(second, nullptr);
  s.svr.Disconnect_Connection(second);
  EXPECT_TRUE(sees_eof(cs[1].get()));
  ASSERT_TRUE(wait_for([&] { return s.svr.Conn_Count() == 2; }));
  ASSERT_TRUE(write_all(cs[0].get(), "a", 1));
  EXPECT_EQ(read_n(cs[0].get(), 1), "a");
}

TEST(PooledServer, SwitchingOffClosesEveryConnection) {
  Served s;
  UniqueFd c1(connect_loopback(s.port())), c2(connect_loopback(s.port()));
  // A client's connect can succeed while the connection still sits in the listen queue, so the
  // test waits for onConnect before switching off.
  ASSERT_TRUE(wait_for([&] { return s.connects.load() == 2; }));
  s.svr.SetActive(false);
  EXPECT_TRUE(sees_eof(c1.get()));
  EXPECT_TRUE(sees_eof(c2.get()));
  EXPECT_TRUE(wait_for([&] { return s.disconnects.load() == 2; }));
  EXPECT_EQ(s.svr.Conn_Count(), 0);
}

TEST(PooledServer, TwoThousandConnectionsAtOnce) {
  constexpr int kConns = 2000;
  // Both ends live in this process, so each connection costs two descriptors: 4000, with 200 to
  // spare for everything else.
  ASSERT_TRUE(testing::raise_fd_limit(2 * kConns + 200)) << "descriptor limit too low";
  Served s;
  std::atomic<int> highest{0}, accepted{0};
  s.svr.ConnClass = [&](int fd) {
    accepted.fetch_add(1);
    return new TYQ_TCP_SVR_Conn(fd);
  };
  s.svr.Events.onConnect = [&](TYQ_TCP_SVR_Conn* c) {
    int h = highest.load();
    // Keeps a running maximum without a lock. A failed exchange reloads h with the current value,
    // and the loop ends once this handle is stored or a higher one is already there.
    while (c->SocketHandle() > h && !highest.compare_exchange_weak(h, c->SocketHandle())) {
    }
  };
  std::vector<UniqueFd> cs;
  for (int i = 0; i < kConns; ++i) {
    cs.emplace_back(connect_loopback(s.port()));
    ASSERT_TRUE(cs.back()) << i;
    // A client that ran further ahead than the listening backlog would wait out the
    // system's connect retries.
    if (i % 16 == 15) {
      // Every 16 clients the test lets the server catch up to within four: at i = 15, with 16
      // connected, at least 12 must have been accepted.
      ASSERT_TRUE(wait_for([&] { return accepted.load() > i - 4; }));
    }
  }
  for (int i = 0; i < kConns; ++i) {
    const std::string m = "conn " + std::to_string(i) + ";";
    // All clients write before any of them reads, so the connections carry data at the same time.
    // The number in the text exposes bytes that reach the wrong one.
    ASSERT_TRUE(write_all(cs[i].get(), m.data(), m.size()));
  }
  for (int i = 0; i < kConns; ++i) {
    const std::string m = "conn " + std::to_string(i) + ";";
    ASSERT_EQ(read_n(cs[i].get(), m.size()), m) << i;
  }
  EXPECT_EQ(s.svr.Conn_Count(), kConns);
  // Handles above 1023 lie beyond what a select() descriptor set of the usual 1024 can hold.
  EXPECT_GT(highest.load(), 1023);
  cs.clear();
  EXPECT_TRUE(wait_for([&] { return s.disconnects.load() == kConns; }));
}

TEST(PooledServer, SendsFiles) {
  testing::TempDir dir;
  const std::string a = pattern(200'000, 1), b = pattern(70'000, 2);
  testing::write_file(dir / "a", a);
  testing::write_file(dir / "b", b);
  struct Seen {
    std::mutex m;
    // first_pos stays -1 until the first block is announced, so it keeps the position of that
    // block alone.
    int64_t before_bytes = 0, after_bytes = 0, first_pos = -1;
  } seen;

  // One file range, in blocks, with both callbacks; the connection closes when done.
  {
    Served s;
    s.svr.Events.onConnect = [&](TYQ_TCP_SVR_Conn* c) {
      TYQ_Sendfile_Params p;
      p.offset = 1000;
      // Covers bytes 1000 to 150999 of the file. The length is no multiple of the block size: 36
      // blocks of 4096 make 147456 and leave 2544, so the totals below also check that the last
      // block is cut short.
      p.want_Send_length = 150'000;
      p.BlockSize = 4096;
      p.beforeSend_func = [&](void*, int64_t pos, const void*, int32_t len, Tfifo_Mem_stream*) {
        std::lock_guard<std::mutex> g(seen.m);
        if (seen.first_pos < 0) seen.first_pos = pos;
        seen.before_bytes += len;
      };
      p.AfterSend_Func = [&](void*, int64_t, const void*, int32_t len, Tfifo_Mem_stream*) {
        std::lock_guard<std::mutex> g(seen.m);
        seen.after_bytes += len;
      };
      // A file that cannot be opened is refused and must leave the connection able to take the
      // next request, made with the same parameters.
      EXPECT_FALSE(c->yq_sendfile((dir / "missing").c_str(), true, &p));
      EXPECT_TRUE(c->yq_sendfile((dir / "a").c_str(), true, &p));
    };
      UniqueFd c(connect_loopback(s.port()));
    EXPECT_EQ(read_n(c.get(), 150'000), a.substr(1000, 150'000));
    EXPECT_TRUE(sees_eof(c.get()));
    std::lock_guard<std::mutex> g(seen.m);
    EXPECT_EQ(seen.first_pos, 1000);
    EXPECT_EQ(seen.before_bytes, 150'000);
    EXPECT_EQ(seen.after_bytes, 150'000);
  }
  // A list of whole files, one after the other; no second list while one is under way.
  {
    Served s;
    s.svr.Events.onConnect = [&](TYQ_TCP_SVR_Conn* c) {
      EXPECT_TRUE(c->yq_sendFiles({ByteString(dir / "a"), ByteString(dir / "b")}, true));
      // Refused while the first list is under way; if it were accepted, b would arrive twice or
      // the first list would be lost.
      EXPECT_FALSE(c->yq_sendFiles({ByteString(dir / "b")}, true));
    };
      UniqueFd c(connect_loopback(s.port()));
    EXPECT_EQ(read_n(c.get(), a.size() + b.size()), a + b);
    EXPECT_TRUE(sees_eof(c.get()));
  }
}

// Upper-cases what it echoes.
class UpperConn : public TYQ_TCP_SVR_Conn {
 public:
  using TYQ_TCP_SVR_Conn::TYQ_TCP_SVR_Conn;
  void onRead() override {
    ByteString s = in_buf()->asString(0);
    // asString copies without consuming, so the bytes are removed here, by the length copied. Left
    // in the buffer, they would be echoed again.
    in_buf()->Delete(s.len());
    std::string u(s.view());
    // toupper is undefined for negative values other than EOF, and a plain char may be negative,
    // hence the cast.
    for (char& ch : u) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    SendData(u.data(), static_cast<int32_t>(u.size()), false);
  }
};

TEST(PooledServer, ConnectionClassIsReplacedOnTheSameSocket) {
  Served s;
  std::atomic<TYQ_TCP_SVR_Conn*> replaced{nullptr};
  ByteString old_tag;
  s.svr.Events.onRead = [&](TYQ_TCP_SVR_Conn* c) {
    if (c->in_buf()->Pos("switch", 0) < 0) return;  // wait for the whole word
    // Removes the word before the swap, so that none of it is left for UpperConn to echo.
    c->in_buf()->Delete(6);
    old_tag = c->tag_id();
    c->LoginOK = true;
    // Stored last: once the test thread sees a non-null pointer, old_tag is written and can be
    // read without a lock.
    replaced.store(s.svr.Replace_conn_class(c, [](int fd) { return new UpperConn(fd); }));
  };
  UniqueFd c(connect_loopback(s.port()));
  ASSERT_TRUE(write_all(c.get(), "switch", 6));
  ASSERT_TRUE(wait_for([&] { return replaced.load() != nullptr; }));
  // Sent after the swap is known to be complete, so capitals in the reply can come from the new
  // class alone.
  ASSERT_TRUE(write_all(c.get(), "abc", 3));
  EXPECT_EQ(read_n(c.get(), 3), "ABC");
  TYQ_TCP_SVR_Conn* n = replaced.load();
  EXPECT_EQ(n->tag_id(), old_tag);
  EXPECT_TRUE(n->LoginOK);
  EXPECT_EQ(s.svr.Conn_Of_Handle(n->SocketHandle()), n);
  EXPECT_EQ(s.svr.Conn_Count(), 1);
  c.reset();
  ASSERT_TRUE(wait_for([&] { return s.disconnects.load() == 1 && s.svr.Task_count() == 0; }));
  // The swap itself counts as neither a connect nor a disconnect: over the whole life of the
  // socket each is reported once.
  EXPECT_EQ(s.connects.load(), 1);
  EXPECT_EQ(s.disconnects.load(), 1);
}

class FakeUplink : public IProxy_Uplink {
 public:
  std::mutex m;
  std::string pending;
  // Never waits: it gives what is there, up to len, and 0 once nothing is left. With a 32 KiB
  // buffer, 100000 bytes come out as three full reads and one of 1696.
  int32_t Read(void* buf, int32_t len) override {
    std::lock_guard<std::mutex> g(m);
    const int32_t n = std::min<int32_t>(len, static_cast<int32_t>(pending.size()));
    std::memcpy(buf, pending.data(), static_cast<size_t>(n));
    pending.erase(0, static_cast<size_t>(n));
    return n;
  }
};

TEST(PooledServer, ProxyConnectionRelaysItsUplink) {
  auto up = std::make_shared<FakeUplink>();
  up->pending = pattern(100'000, 3);  // more than one step's ten 32 KiB reads of... three
  const std::string want = up->pending;
  Served s;
  s.svr.ConnClass = [up](int fd) {
    auto* c = new TYQ_TCP_SVR_Conn_proxy(fd);
    // Attached inside the factory, so the connection has its uplink before the server gets to see
    // it.
    c->Create_Proxy_Uplink(up);
    return c;
  };
  UniqueFd c(connect_loopback(s.port()));
  EXPECT_EQ(read_n(c.get(), want.size()), want);
}

// socat as an independent client: a file goes through the echo server and back.
TEST(PooledServer, SocatClientGetsItsBytesBack) {
  if (testing::run_command({"socat", "-V"}).exit_code != 0) GTEST_SKIP() << "socat not installed";
  testing::TempDir dir;
  const std::string body = pattern(500'000, 9) + "END\n";
  testing::write_file(dir / "in", body);
  std::atomic<int64_t> seen{0};
  Served s([&](TYQ_TCP_SVR_Conn* c) {
    const int64_t had = seen.load();
    const ByteString got = c->in_buf()->asString(0);
    c->in_buf()->Delete(got.len());
    // Counts bytes over all reads, since the file arrives in pieces. The reply that brings the
    // count to the file's size also asks for the close.
    seen.store(had + got.len());
    // Closes once the whole file has come back out.
    c->SendData(got.data(), got.len(), seen.load() == static_cast<int64_t>(body.size()));
  });
  // The double address reads from the file and writes to standard output. With shut-none socat
  // does not half-close the socket at the end of the file, so the server's close ends the
  // exchange; -t 30 gives the remaining echo up to 30 seconds.
  testing::Child socat({"socat", "-t", "30", "OPEN:" + (dir / "in") + ",rdonly!!STDOUT",
                        "TCP4:127.0.0.1:" + std::to_string(s.port()) + ",shut-none"},
                       false);
  ASSERT_TRUE(socat.started());
  // The output is drained before waiting for the exit: half a megabyte does not fit in a pipe, so
  // socat would block on writing and never end.
  const std::string out = socat.read_to_end();
  EXPECT_EQ(socat.wait(), 0);
  EXPECT_EQ(out.size(), body.size());
  // Compared as a bool so that a mismatch does not print both bodies.
  EXPECT_TRUE(out == body);
}

// False as soon as one step fails, a refused connection included, so it serves as a single test of
// whether a port is being served.
bool echoes(int port) {
  UniqueFd c(connect_loopback(port));
  return c && write_all(c.get(), "e", 1) && read_n(c.get(), 1) == "e";
}

TEST(PooledServer, TakenPortIsDroppedAndTheOtherServes) {
  // Another listener holds one port.
  UniqueFd other(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, so the system picks one; it is read back below. The socket stays
  // open and listening, which keeps the server from binding that port.
  ASSERT_EQ(::bind(other.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(other.get(), 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(other.get(), reinterpret_cast<sockaddr*>(&a), &len);
  const int taken = ntohs(a.sin_port);
  const int free = testing::free_loopback_port();

  TYQ_TCP_SVR_Base svr;
  svr.Events.onRead = testing::echo_what_arrives;
  svr.Bind_IP = "127.0.0.1";
  // Start succeeds if one of the ports can be used. The failed one is dropped from the list
  // instead of being kept for later.
  EXPECT_TRUE(svr.Start("127.0.0.1", {taken, free}));
  EXPECT_EQ(svr.Listen_ports(), std::vector<int64_t>{free});
  EXPECT_TRUE(svr.is_listen_port_in_use(free));
  EXPECT_FALSE(svr.is_listen_port_in_use(taken));
  EXPECT_TRUE(echoes(free));

  // Ports come and go while running.
  const int extra = testing::free_loopback_port();
  svr.Add_Listen_port(extra);
  UniqueFd held(connect_loopback(extra));
  ASSERT_TRUE(write_all(held.get(), "h", 1));
  // The round trip makes sure the connection was accepted before its port is removed; one still in
  // the listen queue would be lost with the listener.
  ASSERT_EQ(read_n(held.get(), 1), "h");
  EXPECT_TRUE(svr.Remove_listen_port(extra));
  // A second removal finds nothing and says so.
  EXPECT_FALSE(svr.Remove_listen_port(extra));
  EXPECT_EQ(connect_loopback(extra), -1);
  EXPECT_TRUE(write_all(held.get(), "h", 1));  // connections made through it stay
  EXPECT_EQ(read_n(held.get(), 1), "h");

  const int unlisted = testing::free_loopback_port();
  EXPECT_EQ(svr.inRunning_Add_listen_port(unlisted), 0);
  // 0 means listening, -2 that the port was already added this way, and -9 is the answer for the
  // port the other listener holds.
  EXPECT_EQ(svr.inRunning_Add_listen_port(unlisted), -2);
  EXPECT_EQ(svr.inRunning_Add_listen_port(taken), -9);
  // Ports added by this call serve clients but do not appear in Listen_ports.
  EXPECT_EQ(svr.Listen_ports(), std::vector<int64_t>{free});
  UniqueFd on_unlisted(connect_loopback(unlisted));
  UniqueFd on_free(connect_loopback(free));
  for (int fd : {on_unlisted.get(), on_free.get()}) {
    ASSERT_TRUE(write_all(fd, "u", 1));
    ASSERT_EQ(read_n(fd, 1), "u");
  }
  // With true, the connections made through the port end with it, unlike the removal above, which
  // left held open. Clients of other ports are not touched.
  EXPECT_EQ(svr.inRunning_Del_Listen_port(unlisted, true), 0);
  EXPECT_TRUE(sees_eof(on_unlisted.get()));
  EXPECT_EQ(connect_loopback(unlisted), -1);
  EXPECT_TRUE(write_all(on_free.get(), "f", 1));
  EXPECT_EQ(read_n(on_free.get(), 1), "f");

  // A restart ends the connections and listens again.
  svr.Restart();
  EXPECT_TRUE(sees_eof(on_free.get()));
  EXPECT_TRUE(svr.Active());
  // The port list survives the restart, so the same port serves new clients while the old
  // connection has ended.
  EXPECT_TRUE(echoes(free));
  svr.SetActive(false);
  EXPECT_EQ(connect_loopback(free), -1);
}

}  // namespace
}  // namespace qelt

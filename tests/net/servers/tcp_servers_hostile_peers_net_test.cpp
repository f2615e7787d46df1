// The three TCP server frameworks against peers that do not play along, one table each.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/system/posix_io.h"
#include "net/sockets/yq_socket_basefunc.h"

#include "net/svr_socket_tcp_peers.h"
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

// The byte at offset i of a flood: no period a lost or doubled block could hide in.
char flood_byte(int64_t i) { return static_cast<char>(i * 131 + (i >> 16)); }

// The flood's bytes [from, from + n) into out. Within one 64 KiB run (i >> 16 fixed) the
// bytes repeat every 256, so each run costs 256 calls and a few copies, not one call per
// byte: this test moves hundreds of MiB, and per-byte loops in an unoptimised sanitized
// build took a quarter of its time.
void fill_flood(char* out, int64_t from, size_t n) {
  while (n > 0) {
    const size_t len = std::min(n, static_cast<size_t>((from | 0xFFFF) + 1 - from));
    const size_t first = std::min<size_t>(len, 256);
    for (size_t k = 0; k < first; ++k) out[k] = flood_byte(from + static_cast<int64_t>(k));
    for (size_t done = first; done < len;) {
      const size_t step = std::min(done, len - done);
      std::memcpy(out + done, out, step);
      done += step;
    }
    out += len;
    from += static_cast<int64_t>(len);
    n -= len;
  }
}

// Offset of the first byte of got[0, n) that is not the flood's at from, or -1.
int64_t first_flood_mismatch(const char* got, int64_t from, size_t n) {
  thread_local std::vector<char> want;
  want.resize(n);
  fill_flood(want.data(), from, n);
  if (std::memcmp(got, want.data(), n) == 0) return -1;
  return from + (std::mismatch(got, got + n, want.data()).first - got);
}

// Both ends of the flood tests use the bulk form: it must be the byte-wise pattern
// exactly, across runs and at any offset, or the tests would compare a pattern with
// itself and miss a lost or doubled block.
TEST(TcpServersFloodPattern, BulkFillIsTheByteWisePattern) {
  struct Case {
    int64_t from;
    size_t n;
  };
  const Case cases[] = {{0, 1}, {0, 255}, {0, 257}, {5, 65'536}, {65'536 - 300, 70'000}, {(3 << 16) - 1, 2},
                        {(64 << 20) - 1000, 1000}, {123'457, 200'000}};
  for (const Case& c : cases) {
    std::vector<char> bulk(c.n);
    fill_flood(bulk.data(), c.from, c.n);
    int64_t bad = -1;
    for (size_t j = 0; j < c.n && bad < 0; ++j) {
      if (bulk[j] != flood_byte(c.from + static_cast<int64_t>(j))) bad = c.from + static_cast<int64_t>(j);
    }
    EXPECT_EQ(bad, -1) << c.from << " +" << c.n;
    EXPECT_EQ(first_flood_mismatch(bulk.data(), c.from, c.n), -1) << c.from << " +" << c.n;
    bulk[c.n / 2] = static_cast<char>(bulk[c.n / 2] ^ 1);
    EXPECT_EQ(first_flood_mismatch(bulk.data(), c.from, c.n), c.from + static_cast<int64_t>(c.n / 2));
  }
}

struct FloodCase {
  int kind;
  bool hold;  // the handler takes nothing
};

class TcpServersFlood : public ::testing::TestWithParam<FloodCase> {};

std::string flood_name(const ::testing::TestParamInfo<FloodCase>& i) {
  static const char* const names[] = {"pooled", "threaded", "mixed"};
  return std::string(names[i.param.kind]) + (i.param.hold ? "_holding" : "_echo");
}

// A peer sends 64 MiB and reads nothing: the server holds at most its high-water mark
// plus one read for it, the peer's sends stall, and a server that waits for the peer
// steps the connection only now and then meanwhile. Then the peer reads and gets every
// byte back in order.
TEST_P(TcpServersFlood, PeerThatDoesNotReadHoldsTheServerAtItsMark) {
  const FloodCase k = GetParam();
  std::unique_ptr<EchoSide> side = make_echo_side(k.kind);
  side->hold = k.hold;
  constexpr int64_t kTotal = 64 << 20;
  UniqueFd c(testing::connect_loopback(side->port()));
  ASSERT_TRUE(c);
  std::atomic<int64_t> written{0};
  std::thread writer([&] {
    std::string block(64 << 10, '\0');
    for (int64_t off = 0; off < kTotal; off += static_cast<int64_t>(block.size())) {
      fill_flood(block.data(), off, block.size());
      if (!write_all(c.get(), block.data(), block.size())) return;  // shut down at the end
      written.fetch_add(static_cast<int64_t>(block.size()));
    }
  });
  struct Stop {
    int fd;
    std::thread& t;
    ~Stop() {
      ::shutdown(fd, SHUT_RDWR);
      if (t.joinable()) t.join();
    }
  } stop{c.get(), writer};
  const int64_t bound = side->high_water_mark() + side->read_size();
  int64_t most = 0;
  auto sample = [&] {
    most = std::max(most, side->most_buffered());
    return most;
  };
  // The server reaches its mark, then the writer stalls: 100 looks in a row without
  // progress.
  ASSERT_TRUE(wait_for([&] { return sample() >= side->high_water_mark() - side->read_size(); }))
      << side->name() << ": " << most << " buffered, " << written.load() << " written";
  int64_t last = -1;
  int still = 0;
  const int64_t steps0 = side->steps.load();
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_for([&] {
    sample();
    const int64_t w = written.load();
    still = w == last ? still + 1 : 0;
    last = w;
    return still >= 100;
  }));
  const int64_t stall_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  const int64_t stall_steps = side->steps.load() - steps0;
  EXPECT_LT(written.load(), kTotal) << "the server took everything";
  EXPECT_LE(most, bound) << side->name();
  // The pooled server steps every connection in turn by design; the other two wait for
  // the socket (its timer second aside).
  if (k.kind != 0) {
    EXPECT_LE(stall_steps, 3 + stall_ms / 100) << side->name() << " in " << stall_ms << " ms";
  }
  if (k.hold) return;
  // Now the peer reads: every byte comes back, in order, and the mark still holds.
  std::vector<char> buf(1 << 16);
  int64_t got = 0;
  int64_t first_bad = -1;
  while (got < kTotal) {
    pollfd p{c.get(), POLLIN, 0};
    if (poll_retry(&p, 1, 20'000) <= 0) break;
    const ssize_t n = read_some(c.get(), buf.data(), buf.size());
    if (n <= 0) break;
    if (first_bad < 0) first_bad = first_flood_mismatch(buf.data(), got, static_cast<size_t>(n));
    got += n;
    sample();
  }
  EXPECT_EQ(got, kTotal) << side->name();
  EXPECT_EQ(first_bad, -1);
  EXPECT_LE(most, bound);
}

INSTANTIATE_TEST_SUITE_P(Kinds, TcpServersFlood,
                         ::testing::Values(FloodCase{0, false}, FloodCase{1, false}, FloodCase{2, false},
                                           FloodCase{0, true}, FloodCase{1, true}, FloodCase{2, true}),
                         flood_name);

// Output that waits for the peer does not stop the reading below the mark: a peer that
// sends its whole request (more than the sockets on both sides buffer) before it reads
// the answer still gets it. A server that waited only for writability while output is
// queued would leave both sides blocked in their sends for good.
TEST_P(TcpServersHostilePeers, WholeRequestBeforeTheAnswerBelowTheMark) {
  std::unique_ptr<EchoSide> side = make_echo_side(GetParam());
  side->set_high_water_mark(64 << 20);
  constexpr int64_t kTotal = 32 << 20;
  UniqueFd c(testing::connect_loopback(side->port()));
  ASSERT_TRUE(c);
  std::atomic<int64_t> written{0};
  std::thread writer([&] {
    std::string block(64 << 10, '\0');
    for (int64_t off = 0; off < kTotal; off += static_cast<int64_t>(block.size())) {
      fill_flood(block.data(), off, block.size());
      if (!write_all(c.get(), block.data(), block.size())) return;
      written.fetch_add(static_cast<int64_t>(block.size()));
    }
  });
  struct Stop {
    int fd;
    std::thread& t;
    ~Stop() {
      ::shutdown(fd, SHUT_RDWR);
      if (t.joinable()) t.join();
    }
  } stop{c.get(), writer};
  ASSERT_TRUE(wait_for([&] { return written.load() == kTotal; }, std::chrono::seconds(30)))
      << side->name() << ": the request stalled at " << written.load();
  std::vector<char> buf(1 << 16);
  int64_t got = 0;
  bool same = true;
  while (got < kTotal) {
    pollfd p{c.get(), POLLIN, 0};
    if (poll_retry(&p, 1, 20'000) <= 0) break;
    const ssize_t n = read_some(c.get(), buf.data(), buf.size());
    if (n <= 0) break;
    same = same && first_flood_mismatch(buf.data(), got, static_cast<size_t>(n)) < 0;
    got += n;
  }
  EXPECT_EQ(got, kTotal) << side->name();
  EXPECT_TRUE(same);
}

// Run only as the child of DescriptorLimitCostsNoCpu: serves the echo of the kind named
// in QELT_FD_LIMIT_KIND with at most 256 descriptors, says its port, and waits to be
// stopped.
TEST(TcpServersFdLimitChild, DISABLED_Serve) {
  const char* kind = std::getenv("QELT_FD_LIMIT_KIND");
  if (!kind) GTEST_SKIP() << "run by DescriptorLimitCostsNoCpu";
  std::unique_ptr<EchoSide> side = make_echo_side(std::atoi(kind));
  {
    // One connection through its whole life first: the sanitizer's check of an object's
    // dynamic type looks at memory through a pipe the first time it meets a type, which
    // it cannot open at the limit; after this it knows the types of the server's path.
    UniqueFd c(testing::connect_loopback(side->port()));
    ASSERT_TRUE(c);
    ASSERT_TRUE(write_all(c.get(), "warm", 4));
    ASSERT_EQ(testing::read_n(c.get(), 4), "warm");
  }
  ASSERT_TRUE(wait_for([&] { return side->book.disconnects() == 1; }));
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  rl.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &rl), 0);
  std::printf("\nport %d\n", side->port());
  std::fflush(stdout);
  for (;;) ::pause();
}

// User plus system processor time of a process so far, in microseconds.
int64_t process_cpu_usec(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(f, line);
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  int64_t utime = 0, stime = 0;
  // Fields after the name start at the state (3); utime and stime are 14 and 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return (utime + stime) * 1'000'000 / ::sysconf(_SC_CLK_TCK);
}

// A server at its descriptor limit with connects still coming: the listener stays
// readable, and accepting must neither spin on it nor stop for good once descriptors are
// free again.
TEST_P(TcpServersHostilePeers, DescriptorLimitCostsNoCpu) {
  constexpr int kClients = 1000;
  constexpr int kBelow = 200;  // the child's limit is 256
  ASSERT_TRUE(testing::raise_fd_limit(kClients + 200)) << "descriptor limit too low";
  // Two sanitizer checks of the child need a free descriptor it may not have: the leak
  // check at exit, and UndefinedBehaviorSanitizer's check of an object's dynamic type,
  // which then reports a sound object as bad. Both are off in the child.
  testing::TempDir dir;
  testing::write_file(dir / "ubsan.supp", "vptr_check:*\n");
  const char* asan = std::getenv("ASAN_OPTIONS");
  const char* ubsan = std::getenv("UBSAN_OPTIONS");
  const std::string asan_opts = (asan && *asan ? std::string(asan) + ":" : "") + "detect_leaks=0";
  const std::string ubsan_opts =
      (ubsan && *ubsan ? std::string(ubsan) + ":" : "") + "suppressions=" + (dir / "ubsan.supp");
  std::unique_ptr<testing::Child> child;
  {
    testing::ScopedEnv e1("ASAN_OPTIONS", asan_opts.c_str());
    testing::ScopedEnv e2("UBSAN_OPTIONS", ubsan_opts.c_str());
    testing::ScopedEnv e3("QELT_FD_LIMIT_KIND", std::to_string(GetParam()).c_str());
    child = std::make_unique<testing::Child>(std::vector<std::string>{
        "/proc/self/exe", "--gtest_filter=TcpServersFdLimitChild.DISABLED_Serve", "--gtest_also_run_disabled_tests"});
  }
  ASSERT_TRUE(child->started());
  std::string out;
  int port = 0;
  ASSERT_TRUE(wait_for([&] {
    pollfd p{child->output_fd(), POLLIN, 0};
    char b[512];
    if (poll_retry(&p, 1, 0) > 0) {
      const ssize_t n = read_some(child->output_fd(), b, sizeof b);
      if (n > 0) out.append(b, static_cast<size_t>(n));
    }
    const size_t at = out.find("\nport ");
    if (at != std::string::npos && out.find('\n', at + 1) != std::string::npos) port = std::atoi(out.c_str() + at + 6);
    return port > 0;
  })) << out;
  // The share of a core the child uses over a second.
  auto cpu_share = [&] {
    const int64_t c0 = process_cpu_usec(child->pid());
    const auto t0 = std::chrono::steady_clock::now();
    wait_for([] { return false; }, std::chrono::milliseconds(1000));  // the measured second
    const int64_t c1 = process_cpu_usec(child->pid());
    return static_cast<double>(c1 - c0) /
           std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  };
  // Below the limit first: what its connections cost it anyway (the pooled server steps
  // every connection in turn, the others wait).
  std::vector<UniqueFd> cs;
  for (int i = 0; i < kBelow; ++i) {
    cs.emplace_back(testing::connect_loopback(port));
    ASSERT_TRUE(cs.back()) << i;
    ASSERT_TRUE(write_all(cs.back().get(), "x", 1));
  }
  for (int i = 0; i < kBelow; ++i) ASSERT_EQ(testing::read_n(cs[static_cast<size_t>(i)].get(), 1), "x") << i;
  const double below = cpu_share();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  for (int i = kBelow; i < kClients; ++i) {
    cs.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    ::connect(cs.back().get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // Held at the limit once every connect has been answered: the server took what it
  // could and turned the rest away. A listener that stays readable must not make it spin.
  std::vector<pollfd> ps;
  for (const UniqueFd& c : cs) ps.push_back(pollfd{c.get(), POLLOUT, 0});
  int answered = 0;
  EXPECT_TRUE(wait_for([&] {
    poll_retry(ps.data(), ps.size(), 0);
    answered = 0;
    for (const pollfd& p : ps) answered += p.revents != 0;
    return answered == kClients;
  }, std::chrono::seconds(20))) << answered << " of " << kClients << " connects answered";
  // A server that spins pays for it in every second; a busy machine lends any one second
  // a burst of extra work (the sanitizer's own threads, a late step), so the best of three
  // seconds is judged.
  double at_limit = cpu_share();
  for (int i = 1; i < 3 && at_limit >= below * 1.5 + 0.05; ++i) at_limit = std::min(at_limit, cpu_share());
  EXPECT_LT(at_limit, below * 1.5 + 0.05) << kind_name({GetParam(), 0}) << ": below the limit " << below;
  // Descriptors free again: a new client gets its echo.
  cs.clear();
  std::string back;
  ASSERT_TRUE(wait_for([&] {
    UniqueFd c(testing::connect_loopback(port));
    if (!c || !write_all(c.get(), "ping", 4)) return false;
    back = testing::read_n(c.get(), 4, 2000);
    return back == "ping";
  })) << back << [&] {
    // What the child said, should it have ended.
    std::string rest;
    char b[4096];
    pollfd p{child->output_fd(), POLLIN, 0};
    while (poll_retry(&p, 1, 0) > 0) {
      const ssize_t n = read_some(child->output_fd(), b, sizeof b);
      if (n <= 0) break;
      rest.append(b, static_cast<size_t>(n));
    }
    return rest;
  }();
}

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

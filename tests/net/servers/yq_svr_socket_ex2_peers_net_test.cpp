// The threaded server in front of real HTTP clients on loopback: curl for ranges of a file
// and of a data-source list, wrk for many requests at once, and 2,000 connections open at
// the same time (descriptors above 1023).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/system/posix_io.h"
#include "net/servers/yq_svr_socket.h"
#include "net/servers/yq_svr_socket_ex2.h"
#include "support/temp_tree.h"
#include "support/tiny_http_conn.h"
#include "support/wait.h"

namespace qelt {
namespace yq_svr_socket_ex2_peers_net_test {

using testing::wait_for;

// Byte i is the low eight bits of seed * 131 + i * 7 + i / 509. The i * 7 part repeats every 256
// bytes, and i / 509 adds one more every 509 bytes, so a piece served from the wrong offset does
// not pass for the right one. The seed shifts every byte, which keeps the three list parts apart.
std::string pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed * 131 + i * 7 + i / 509);
  return s;
}

// Each test gets a fresh fixture, with its own server and request counter, so the exact counts
// checked at the end cover that test's requests alone.
class PeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    parts = {pattern(100, 2), pattern(70'000, 3), pattern(300, 4)};
    site.root = files.root;
    // Builds a new set of sources on each call, one per part and in list order. release() gives up
    // ownership, so whoever calls this must free the pointers.
    site.list = [this] {
      std::vector<TYQ_Data_source_base*> v;
      for (const std::string& p : parts) {
        v.push_back(TYQ_Data_source_MemPTR::CreateMemDataSource(p.data(), static_cast<int64_t>(p.size()), true, true)
                        .release());
      }
      return v;
    };
    svr.SetConnClass([this] { return new testing::TinyHttpConn(&site); });
    svr.SetMaxThreadCount(12);
    svr.SetBind_host("127.0.0.1");
    svr.SetActive(true);
    ASSERT_TRUE(svr.Active());
    ASSERT_GT(svr.Listen_port(), 0);
    // The port is read back from the running server, so this has to follow SetActive.
    base = "http://127.0.0.1:" + std::to_string(svr.Listen_port());
  }

  testing::TinyHttpFiles files;
  const std::string& file = files.file;
  const testing::TempDir& dir = files.dir;
  std::vector<std::string> parts;
  testing::TinySite site;
  // Declared after site, parts and files, so it is destroyed before them: its connections hold a
  // pointer to site, whose list callback reads parts.
  TYQ_TCP_SVR_New svr;
  std::string base;
};

TEST_F(PeersTest, CurlFetchesFilesAndSourceListsWithRanges) {
  if (!testing::program_on_path("curl")) GTEST_SKIP() << "curl is not installed";
  const std::string list = parts[0] + parts[1] + parts[2];
  struct Case {
    std::string path;
    std::string range;  // curl -r
    std::string code;
    std::string body;
  };
  // The list is 100 + 70,000 + 300 bytes. Range 50-70149 has both ends included, so it is 70,100
  // bytes: the last 50 of the first part, the whole second and the first 50 of the third. "-500"
  // asks for the last 500 bytes, "1048000-" for all from that offset on.
  const Case cases[] = {
      {"/file", "", "200", file},
      {"/file", "100-199", "206", file.substr(100, 100)},
      {"/file", "-500", "206", file.substr(file.size() - 500)},
      {"/file", "1048000-", "206", file.substr(1'048'000)},
      {"/small", "", "200", "hello, world\n"},
      {"/list", "", "200", list},
      {"/list", "50-70149", "206", list.substr(50, 70'100)},
      {"/missing", "", "404", "not found"},
  };
  // One curl run fetches them all over kept-alive connections.
  std::vector<std::string> args{"curl", "-s", "--max-time", "60"};
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Options such as -o, -w and -r hold for one transfer only, so they are given again after each
    // --next.
    if (i > 0) args.push_back("--next");
    // Bodies go to numbered files, which leaves just one status code per line on the output, in
    // the order of the cases.
    args.insert(args.end(), {"-o", dir / ("out" + std::to_string(i)), "-w", "%{http_code}\n"});
    if (!cases[i].range.empty()) args.insert(args.end(), {"-r", cases[i].range});
    args.push_back(base + cases[i].path);
  }
  const auto r = testing::run_command(args);
  ASSERT_EQ(r.exit_code, 0) << r.output;
  std::string codes;
  for (const Case& c : cases) codes += c.code + "\n";
  EXPECT_EQ(r.output, codes);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto got = testing::read_file(dir / ("out" + std::to_string(i)));
    ASSERT_TRUE(got.has_value()) << i;
    // Compared inside EXPECT_TRUE, so a mismatch prints the path, range and size and not the whole
    // bodies.
    EXPECT_TRUE(*got == cases[i].body) << cases[i].path << " " << cases[i].range << ": " << got->size();
  }
  // Every request reached the handler, over connections curl kept alive.
  EXPECT_EQ(site.requests.load(), static_cast<int>(std::size(cases)));
}

TEST_F(PeersTest, WrkGetsOnlyGoodAnswers) {
  if (!testing::program_on_path("wrk")) GTEST_SKIP() << "wrk is not installed";
  // The empty string adds no header, so connections are kept alive; the second pass makes each
  // request use a new connection.
  for (const char* conn : {"", "Connection: close"}) {
    std::vector<std::string> args{"wrk", "-t1", "-c16", "-d1s", base + "/small"};
    if (*conn) args.insert(args.begin() + 1, {"-H", conn});
    const auto r = testing::run_command(args);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    // wrk prints this line, and the one for socket errors, only when there is something to count.
    EXPECT_EQ(r.output.find("Non-2xx"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("Socket errors"), std::string::npos) << r.output;
    const size_t p = r.output.find(" requests in ");
    ASSERT_NE(p, std::string::npos) << r.output;
    // Start of the line that holds the request total. With no newline before it, rfind gives npos
    // and adding 1 wraps to 0, the start of the output.
    const size_t b = r.output.rfind('\n', p) + 1;
    EXPECT_GT(std::stol(r.output.substr(b, p - b)), 0) << r.output;
  }
}

TEST_F(PeersTest, ANewPortTakesOverWhileListening) {
  const int32_t old_port = svr.Listen_port();
  const int32_t port = get_free_tcp_port();
  ASSERT_NE(port, old_port);
  svr.SetListen_port(port);
  EXPECT_EQ(svr.Listen_port(), port);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(old_port));
  UniqueFd refused(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_NE(::connect(refused.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  to.sin_port = htons(static_cast<uint16_t>(port));
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  // The kernel completes a connect before the server accepts it, so the count may lag behind.
  EXPECT_TRUE(wait_for([&] { return svr.connCount() == 1; }));
  std::string local;
  svr.ForEachConn([&](TYQ_TCP_Socket_svr_conn* c, int64_t, bool&) { local = std::string(c->Local_ip()); }, 0);
  EXPECT_EQ(local, "127.0.0.1");
}

TEST_F(PeersTest, TwoThousandConnectionsAreServedAtOnce) {
  constexpr int kConns = 2000;
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  // Client and server ends live in this one process, so 2,000 connections take 4,000 descriptors,
  // plus 200 to spare. The soft limit may be raised up to the hard one without privileges.
  if (lim.rlim_cur < 2 * kConns + 200) {
    if (lim.rlim_max < 2 * kConns + 200) GTEST_SKIP() << "descriptor limit " << lim.rlim_max;
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 2 * kConns + 500);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(svr.Listen_port()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<UniqueFd> clients;
  // In small batches: the listening backlog is short.
  while (static_cast<int>(clients.size()) < kConns) {
    for (int i = 0; i < 16 && static_cast<int>(clients.size()) < kConns; ++i) {
      UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      ASSERT_TRUE(fd);
      ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
      clients.push_back(std::move(fd));
    }
    const int want = static_cast<int>(clients.size());
    // The next batch starts only when the server has taken in this one, so at most 16 connections
    // wait in the backlog.
    ASSERT_TRUE(wait_for([&] { return svr.connCount() == want; }));
  }
  int32_t top = 0;
  svr.ForEachConn([&](TYQ_TCP_Socket_svr_conn* c, int64_t, bool&) { top = std::max(top, c->SocketHandle()); }, 0);
  // Handles above 1023 do not fit in the fd_set that select() uses.
  EXPECT_GT(top, 1023);

  const std::string req = "GET /small HTTP/1.1\r\nHost: x\r\n\r\n";
  for (auto& c : clients) ASSERT_TRUE(write_all(c.get(), req.data(), req.size()));
  // All answers are queued by now: reading the clients one after another costs nothing.
  const std::string head = "HTTP/1.1 200 OK";
  int done = 0;
  for (auto& c : clients) {
    std::string got;
    char buf[512];
    // The connection stays open after the answer, so the end is found by the body text, searched
    // in all bytes so far because it may arrive in pieces.
    while (got.find("hello, world\n") == std::string::npos) {
      pollfd p{c.get(), POLLIN, 0};
      if (poll_retry(&p, 1, 30000) <= 0) break;
      const ssize_t n = read_some(c.get(), buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    // rfind with position 0 matches only at the very start. A client that timed out or was cut off
    // early is not counted, and the total below shows it.
    if (got.rfind(head, 0) == 0 && got.find("hello, world\n") != std::string::npos) ++done;
  }
  EXPECT_EQ(done, kConns);
  EXPECT_EQ(site.requests.load(), kConns);
  // Closes every client descriptor; the server must notice and drop all its connections.
  clients.clear();
  EXPECT_TRUE(wait_for([&] { return svr.connCount() == 0; }));
}

}  // namespace
}  // namespace qelt

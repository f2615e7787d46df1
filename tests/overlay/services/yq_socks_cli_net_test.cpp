#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <netinet/in.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "overlay/overlay_hex.h"
#include "overlay/services/yq_socks_cli.h"
#include "overlay/vpn/overlay_constants.h"
#include "support/tcp_loopback.h"
#include "support/temp_tree.h"
#include "support/wait.h"

namespace qelt {
namespace yq_socks_cli_net_test {

using Bytes = std::vector<uint8_t>;
using overlay_test_support::hex;

// A SOCKS server that follows a script: "e HEX" reads exactly those bytes (anything else
// ends it with "BAD"), "s HEX" sends them, "p HEX" sends them a byte at a time: after each
// byte but the last it prints "SENT" and waits for SIGUSR1, which the test sends once the
// client holds that byte, so every byte arrives as a piece of its own. "echo" sends back
// everything after. It prints its port, then "OK" when the script has run.
constexpr const char* kScriptedServer = R"PY(
import signal, socket, sys
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})
steps = sys.argv[1:]
ls = socket.socket(); ls.bind(("127.0.0.1", 0)); ls.listen(4)
print("PORT", ls.getsockname()[1], flush=True)
c, _ = ls.accept()
c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
def recv_exact(n):
    b = b""
    while len(b) < n:
        d = c.recv(n - len(b))
        if not d: return b
        b += d
    return b
for st in steps:
    kind, _, arg = st.partition(" ")
    data = bytes.fromhex(arg)
    if kind == "e":
        got = recv_exact(len(data))
        if got != data:
            print("BAD", got.hex(), flush=True); sys.exit(1)
    elif kind == "s":
        c.sendall(data)
    elif kind == "p":
        for i in range(len(data)):
            c.sendall(data[i:i+1])
            if i + 1 < len(data):
                print("SENT", flush=True)
                signal.sigwait({signal.SIGUSR1})
    elif kind == "echo":
        print("OK", flush=True)
        while True:
            d = c.recv(65536)
            if not d: break
            c.sendall(d)
        sys.exit(0)
print("OK", flush=True)
c.recv(1)
)PY";

std::string hexs(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string o;
  for (unsigned char ch : s) {
    o += d[ch >> 4];
    o += d[ch & 15];
  }
  return o;
}

struct ScriptRun {
  std::vector<int32_t> events;
  std::unique_ptr<testing::Child> server;
  TYQ_Socks_uplink_mix_conn up;
  int port = 0;

  bool start(const std::vector<std::string>& steps) {
    std::vector<std::string> argv = {"/usr/bin/python3", "-c", kScriptedServer};
    argv.insert(argv.end(), steps.begin(), steps.end());
    for (const auto& st : steps) paced = paced || st.rfind("p ", 0) == 0;
    server = std::make_unique<testing::Child>(argv);
    const std::string line = server->read_line();
    if (line.rfind("PORT ", 0) != 0) return false;
    port = std::stoi(line.substr(5));
    return true;
  }
  void open(const std::string& url, const std::string& dest) {
    up.set_socks_url(url);
    up.Set_Server_Host(dest);
    up.Set_Conn_Event([this](ISocks_uplink_socket*, int32_t code) { events.push_back(code); });
    up.Open();
  }
  // Steps the uplink until done holds. A paced byte is released once the previous one
  // waits in the client's receive buffer (the client takes nothing from it until a whole
  // answer is there).
  bool drive_until(const std::function<bool()>& done) {
    return testing::wait_for([&] {
      up.Execute();
      if (paced && pace_line_seen() && up.client() && up.client()->transport() &&
          up.client()->transport()->DataIn_Recv_Buffer_Size() > 0) {
        paced_waiting = false;
        releases++;
        ::kill(server->pid(), SIGUSR1);
      }
      return done();
    }, std::chrono::seconds(20));
  }
  // Whether the server has said "SENT" and waits for its release; reads its output
  // without waiting, a whole line at a time.
  bool pace_line_seen() {
    pollfd p{server->output_fd(), POLLIN, 0};
    while (!paced_waiting && ::poll(&p, 1, 0) == 1) {
      char ch = 0;
      if (::read(server->output_fd(), &ch, 1) != 1) break;
      if (ch != '\n') {
        out_line += ch;
        continue;
      }
      paced_waiting = out_line == "SENT";
      out_line.clear();
    }
    return paced_waiting;
  }
  bool paced = false;  // the script has a paced step: its output is read here
  bool paced_waiting = false;
  int releases = 0;
  std::string out_line;
  std::string read_n(size_t n) {
    std::string got;
    drive_until([&] {
      char b[256];
      const int32_t r = up.Read_Data(b, sizeof b, 0);
      if (r > 0) got.append(b, static_cast<size_t>(r));
      return got.size() >= n;
    });
    return got;
  }
};

TEST(SocksUplinkNet, Socks5AnswerWithHostAddressAndDataBehindIt) {
  ScriptRun r;
  // The method answer in two pieces; the final answer's bound address a name, data right
  // behind it in the same write.
  ASSERT_TRUE(r.start({"e 050100", "p 0500", "e 050100017f0000010009",
                       "s 050000030474737431005068656c6c6f", "echo"}));
  r.open("tsocks5://127.0.0.1:" + std::to_string(r.port), "127.0.0.1:9");
  ASSERT_TRUE(r.drive_until([&] { return !r.events.empty(); }));
  EXPECT_EQ(r.events, std::vector<int32_t>{1});
  EXPECT_EQ(r.releases, 1) << "the method answer came in two pieces";
  EXPECT_EQ(r.read_n(5), "hello");
  EXPECT_EQ(r.up.Write_Data("ping", 4), 4);
  EXPECT_EQ(r.read_n(4), "ping");
  EXPECT_EQ(r.up.socket_type(), st_tcp);
}

// A bound name of any length its length byte can say, with data right behind the answer.
TEST(SocksUplinkNet, Socks5AnswerWithALongBoundName) {
  for (const size_t len : {size_t{121}, size_t{122}, size_t{255}}) {
    SCOPED_TRACE(len);
    ScriptRun r;
    char lb[3];
    std::snprintf(lb, sizeof lb, "%02zx", len);
    ASSERT_TRUE(r.start({"e 050100", "s 0500", "e 050100017f0000010009",
                         "s 05000003" + std::string(lb) + hexs(std::string(len, 'n')) + "0050" +
                             hexs("hello"),
                         "echo"}));
    r.open("tsocks5://127.0.0.1:" + std::to_string(r.port), "127.0.0.1:9");
    ASSERT_TRUE(r.drive_until([&] { return !r.events.empty(); }));
    EXPECT_EQ(r.events, std::vector<int32_t>{1});
    EXPECT_EQ(r.read_n(5), "hello");
  }
}

TEST(SocksUplinkNet, Socks5CredentialsAndHostNameWithIpv6BoundAddress) {
  ScriptRun r;
  ASSERT_TRUE(r.start({"e 05020002", "s 0502", "e 0103626f62027077", "s 0100",
                       "e 0501000307" + hexs("www.tst") + "0050",
                       "s 05000004" + std::string(32, '0') + "1f90", "echo"}));
  r.open("tsocks5://bob:pw@127.0.0.1:" + std::to_string(r.port), "www.tst:80");
  ASSERT_TRUE(r.drive_until([&] { return !r.events.empty(); }));
  EXPECT_EQ(r.events, std::vector<int32_t>{1});
  EXPECT_EQ(r.up.Write_Data("abc", 3), 3);
  EXPECT_EQ(r.read_n(3), "abc");
}

TEST(SocksUplinkNet, Socks4aForAHostName) {
  ScriptRun r;
  ASSERT_TRUE(r.start({"e 0401005100000001" + hexs("id") + "00" + hexs("host.tst") + "00",
                       "s 005a000000000000", "echo"}));
  r.open("tsocks4://id@127.0.0.1:" + std::to_string(r.port), "host.tst:81");
  ASSERT_TRUE(r.drive_until([&] { return !r.events.empty(); }));
  EXPECT_EQ(r.events, std::vector<int32_t>{1});
  EXPECT_EQ(r.up.Write_Data("x", 1), 1);
  EXPECT_EQ(r.read_n(1), "x");
}

TEST(SocksUplinkNet, VariantMasksTheRequestAndWrittenBytesOnly) {
  ScriptRun r;
  Bytes req = hex("06 01 00 50 7F 00 00 01 00");
  socks6_mask_request(req);
  const auto ok = socks6_success_answer();
  std::string okhex;
  for (uint8_t b : ok) okhex += hexs(std::string(1, static_cast<char>(b)));
  Bytes ping = {'p', 'i', 'n', 'g'};
  socks6_mask_stream(ping);
  ASSERT_TRUE(r.start({"e " + hexs(std::string(req.begin(), req.end())), "s " + okhex,
                       "e " + hexs(std::string(ping.begin(), ping.end())), "s 6f6b"}));
  r.open("tsocks6://127.0.0.1:" + std::to_string(r.port), "127.0.0.1:80");
  ASSERT_TRUE(r.drive_until([&] { return !r.events.empty(); }));
  EXPECT_EQ(r.events, std::vector<int32_t>{1});
  const char plain[] = "ping";
  EXPECT_EQ(r.up.Write_Data(plain, 4), 4);
  EXPECT_STREQ(plain, "ping");  // the caller's bytes stay as they were
  EXPECT_EQ(r.read_n(2), "ok");
}

TEST(SocksUplinkNet, RefusalsAreConnectErrors) {
  struct Case {
    std::string url_user;
    std::vector<std::string> steps;
    bool client_off;  // a method answer it cannot use switches the client off
  };
  const Case cases[] = {
      {"", {"e 050100", "s 05ff"}, true},
      {"", {"e 050100", "s 0401"}, true},
      {"", {"e 050100", "s 0500", "e 050100017f0000010009", "s 05050001000000000000"}, false},
      {"u:p@", {"e 05020002", "s 0502", "e 0101750170", "s 0101"}, false},
      // A user name longer than its length byte can say: nothing is sent.
      {std::string(256, 'a') + ":p@", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps.empty() ? "long user" : c.steps.back());
    ScriptRun r;
    ASSERT_TRUE(r.start(c.steps));
    r.open("tsocks5://" + c.url_user + "127.0.0.1:" + std::to_string(r.port), "127.0.0.1:9");
    ASSERT_TRUE(r.drive_until([&] { return !r.events.empty(); }));
    EXPECT_EQ(r.events, std::vector<int32_t>{-1});
    EXPECT_FALSE(r.up.Connected());
    ASSERT_TRUE(r.up.client());
    EXPECT_EQ(r.up.client()->Active(), !c.client_off);
    if (!c.steps.empty()) {
      EXPECT_EQ(r.server->read_line(), "OK");
    }
  }
}

// An owner holding bytes the direct uplink did not take waits for its socket's room, and
// only while connected.
TEST(SocksUplinkNet, DirectUplinkNamesItsSocketForRoom) {
  sockaddr_in a{};
  const int ls = testing::bind_loopback(SOCK_STREAM, a);
  ASSERT_GE(ls, 0);
  ASSERT_EQ(::listen(ls, 1), 0);
  TYQ_Socks_uplink_default_tcp_conn up;
  TIdle_Wait off;
  up.Idle_Prepare_Write(off);
  EXPECT_FALSE(off.asked());
  std::vector<int32_t> events;
  up.Set_Server_Host("127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  up.Set_Conn_Event([&](ISocks_uplink_socket*, int32_t code) { events.push_back(code); });
  up.Open();
  ASSERT_TRUE(testing::wait_for([&] {
    up.Execute();
    return !events.empty();
  }, std::chrono::seconds(20)));
  ASSERT_EQ(events.front(), 1);
  TIdle_Wait w;
  up.Idle_Prepare_Write(w);
  bool watched = false;
  for (const pollfd& p : w.fds()) watched = watched || (p.fd >= 0 && (p.events & POLLOUT));
  EXPECT_TRUE(watched);
  up.Close();
  close_fd(ls);
}

}  // namespace yq_socks_cli_net_test
}  // namespace qelt

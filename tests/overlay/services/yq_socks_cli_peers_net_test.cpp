#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "overlay/services/yq_socks_cli.h"
#include "overlay/socks_http_get.h"
#include "support/nginx_peer.h"
#include "support/tcp_loopback.h"
#include "support/temp_tree.h"
#include "support/wait.h"

namespace qelt {
namespace yq_socks_cli_peers_net_test {

using socks_test_support::get_through;
using socks_test_support::patterned_body;

bool wait_listening(int port) {
  return testing::wait_for([&] {
    const int fd = testing::connect_loopback(port);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  }, std::chrono::seconds(10));
}

TEST(SocksUplinkPeers, ThroughMicrosocksWithAndWithoutCredentials) {
  if (!testing::program_on_path("microsocks")) GTEST_SKIP() << "microsocks is not installed";
  testing::NginxPeer nginx;
  ASSERT_GT(nginx.port(), 0);
  const std::string body = patterned_body(1 << 20);
  nginx.put("f.bin", body);
  struct Case {
    std::vector<std::string> extra_args;
    std::string cred;
  };
  const Case cases[] = {{{}, ""}, {{"-u", "bob", "-P", "s3cret"}, "bob:s3cret@"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cred);
    const int port = testing::free_loopback_port();
    std::vector<std::string> argv = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
    argv.insert(argv.end(), c.extra_args.begin(), c.extra_args.end());
    testing::Child socks(argv);
    ASSERT_TRUE(wait_listening(port));
    TYQ_Socks_uplink_mix_conn up;
    up.set_socks_url("tsocks5://" + c.cred + "127.0.0.1:" + std::to_string(port));
    up.Set_Server_Host("127.0.0.1:" + std::to_string(nginx.port()));
    EXPECT_TRUE(get_through(up, "/f.bin", body.size()) == body);
    up.Close();
  }
}

TEST(SocksUplinkPeers, MicrosocksRefusesWrongCredentials) {
  if (!testing::program_on_path("microsocks")) GTEST_SKIP() << "microsocks is not installed";
  const int port = testing::free_loopback_port();
  testing::Child socks({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "bob",
                        "-P", "s3cret"});
  ASSERT_TRUE(wait_listening(port));
  TYQ_Socks_uplink_mix_conn up;
  up.set_socks_url("tsocks5://bob:wrong@127.0.0.1:" + std::to_string(port));
  up.Set_Server_Host("127.0.0.1:9");
  std::vector<int32_t> events;
  up.Set_Conn_Event([&](ISocks_uplink_socket*, int32_t code) { events.push_back(code); });
  up.Open();
  ASSERT_TRUE(testing::wait_for([&] {
    up.Execute();
    return !events.empty();
  }, std::chrono::seconds(20)));
  EXPECT_NE(events.front(), 1);
  EXPECT_FALSE(up.Connected());
}

// The dante SOCKS server on 127.0.0.1 with "none" and "username" methods. Its username
// method checks the system's password files, so with credentials it runs in a mount
// namespace of its own where copies with one more user are bound over them; the machine's
// files stay as they are.
class DantePeer {
 public:
  static constexpr const char* kUser = "qeltsock";
  static constexpr const char* kPass = "s3cret-pw";

  explicit DantePeer(bool with_user) {
    port_ = testing::free_loopback_port();
    testing::write_file(dir_.path() + "/danted.conf",
                        "logoutput: stderr\n"
                        "internal: 127.0.0.1 port = " + std::to_string(port_) + "\n"
                        "external: 127.0.0.1\n"
                        "clientmethod: none\n"
                        "socksmethod: " + std::string(with_user ? "username" : "none") + "\n"
                        "user.privileged: root\n"
                        "user.unprivileged: nobody\n"
                        "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                        "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }\n");
    std::vector<std::string> argv = {"danted", "-f", dir_.path() + "/danted.conf", "-N", "1"};
    if (with_user) {
      const std::string hash =
          testing::run_command({"openssl", "passwd", "-6", kPass}, false).output;
      const std::string passwd = testing::read_file("/etc/passwd").value_or("") +
                                 kUser + ":x:64123:64123::/nonexistent:/usr/sbin/nologin\n";
      const std::string shadow = testing::read_file("/etc/shadow").value_or("") + kUser + ":" +
                                 hash.substr(0, hash.find('\n')) + ":19000:0:99999:7:::\n";
      testing::write_file(dir_.path() + "/passwd", passwd);
      testing::write_file(dir_.path() + "/shadow", shadow);
      argv = {"unshare", "-m", "--propagation", "private", "sh", "-c",
              "mount --bind \"$0/passwd\" /etc/passwd && mount --bind \"$0/shadow\" /etc/shadow && "
              "exec \"$@\"",
              dir_.path(), "danted", "-f", dir_.path() + "/danted.conf", "-N", "1"};
    }
    child_ = std::make_unique<testing::Child>(argv);
    ok_ = child_->started() && wait_listening(port_);
  }
  bool ok() const { return ok_; }
  std::string url(const std::string& scheme, const std::string& cred = "") const {
    return scheme + "://" + cred + "127.0.0.1:" + std::to_string(port_);
  }
  // Whether this machine lets a test bind files over the system's in a namespace.
  static bool can_bind_passwd() {
    return testing::run_command({"unshare", "-m", "--propagation", "private", "sh", "-c",
                                 "mount --bind /etc/passwd /etc/passwd"}).exit_code == 0;
  }

 private:
  testing::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<testing::Child> child_;
  bool ok_ = false;
};

TEST(SocksUplinkPeers, ThroughDanteBySocks5Socks4AndHostName) {
  if (!testing::program_on_path("danted")) GTEST_SKIP() << "dante-server is not installed";
  testing::NginxPeer nginx;
  ASSERT_GT(nginx.port(), 0);
  const std::string body = patterned_body(1 << 20);
  nginx.put("f.bin", body);
  DantePeer dante(false);
  ASSERT_TRUE(dante.ok());
  const std::string by_ip = "127.0.0.1:" + std::to_string(nginx.port());
  struct Case {
    std::string url;
    std::string dest;  // "localhost" goes as a name (address type 3)
  };
  const Case cases[] = {
      {dante.url("tsocks5"), by_ip},
      {dante.url("tsocks4"), by_ip},
      {dante.url("tsocks5"), "localhost:" + std::to_string(nginx.port())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " to " + c.dest);
    TYQ_Socks_uplink_mix_conn up;
    up.set_socks_url(c.url);
    up.Set_Server_Host(c.dest);
    EXPECT_TRUE(get_through(up, "/f.bin", body.size()) == body);
    up.Close();
  }
}

TEST(SocksUplinkPeers, ThroughDanteWithUserAndPassword) {
  if (!testing::program_on_path("danted")) GTEST_SKIP() << "dante-server is not installed";
  if (!DantePeer::can_bind_passwd()) GTEST_SKIP() << "no mount namespace for dante's user file";
  testing::NginxPeer nginx;
  ASSERT_GT(nginx.port(), 0);
  const std::string body = patterned_body(256 << 10);
  nginx.put("f.bin", body);
  DantePeer dante(true);
  ASSERT_TRUE(dante.ok());
  const std::string dest = "127.0.0.1:" + std::to_string(nginx.port());
  {
    TYQ_Socks_uplink_mix_conn up;
    up.set_socks_url(dante.url("tsocks5", std::string(DantePeer::kUser) + ":" + DantePeer::kPass + "@"));
    up.Set_Server_Host(dest);
    EXPECT_TRUE(get_through(up, "/f.bin", body.size()) == body);
  }
  for (const std::string& cred : {std::string(DantePeer::kUser) + ":wrong@", std::string()}) {
    SCOPED_TRACE(cred);
    TYQ_Socks_uplink_mix_conn up;
    up.set_socks_url(dante.url("tsocks5", cred));
    up.Set_Server_Host(dest);
    std::vector<int32_t> events;
    EXPECT_EQ(get_through(up, "/f.bin", body.size(), &events), "");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), -1);
  }
}

}  // namespace yq_socks_cli_peers_net_test
}  // namespace qelt

// The proxy auto-configuration script: each mode's text against hand-written goldens, each
// evaluated by a PAC engine of its own (python3-pacparser) for the service's hosts and
// others, the server route, and the proxy address following the overlay client's local
// proxy service as it starts and stops.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/module/zuv_net_dm.h"
#include "client/temp_home.h"
#include "overlay/core/lib_vorn_cli_interface.h"
#include "overlay/core/vorn_cli_main_dm.h"
#include "support/curl_answer.h"
#include "support/tcp_loopback.h"
#include "support/temp_tree.h"

namespace qelt {
namespace zuv_net_dm_pac_test {

// Compares the scripts that the module builds for each proxy mode with exact texts, and runs them
// in a separate PAC engine to see where hosts are sent. The settings file supplies the domain for
// the host patterns, and the proxy port comes from set_pac_proxy_opt() or from the answers to the
// client's start and stop commands. A test that changes the domain writes the file first and then
// makes a new module. The goldens are compared character by character, so their odd spacing
// matters.
const std::string kHead =
    R"(function FindProxyForURL(url, host) { if (shExpMatch(host, "localhost") || shExpMatch(host, "127.0.0.1")) {return "DIRECT";}  )";

// Mode "a" sends four groups of service hosts, d, dev, pub and app, through the proxy and
// everything else direct.
std::string script_a(const std::string& proxy) {
  return kHead +
         R"( if (shExpMatch(host, "*.d.qelt.example") || shExpMatch(host, "*.dev.qelt.example") || )"
         R"(shExpMatch(host, "*.pub.qelt.example") || shExpMatch(host, "*.app.qelt.example") ) { return "SOCKS5 )" +
         proxy + R"("; } return "DIRECT";   })";
}
// Mode "b" proxies every host that the shared head has not already sent direct.
std::string script_b(const std::string& proxy) { return kHead + R"( return "SOCKS5 )" + proxy + R"(";   })"; }
// The "m" modes are narrower than "a": only the d and dev groups use the proxy.
std::string script_m(const std::string& proxy) {
  return kHead + R"( if (shExpMatch(host, "*.d.qelt.example") || shExpMatch(host, "*.dev.qelt.example") ) { return "SOCKS5 )" +
         proxy + R"("; } return "DIRECT";   })";
}
const std::string kScriptDirect = kHead + R"( return "DIRECT";   })";

class Pac : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::write_file(home.data() + "conf/index.json",
                        R"({"baseUrl":"http://old.example/","service_domain":"qelt.example"})");
    dm = std::make_unique<TIYM_NET_DM>();
  }
  std::string pac(const std::string& path) { return dm->build_proxy_pac(ByteString(path), ByteString()).str(); }

  testing::TempHome home;
  // Declared after home, so the module is destroyed while its data folder still exists.
  std::unique_ptr<TIYM_NET_DM> dm;
};

TEST_F(Pac, EveryModeGivesItsScript) {
  // Only a port is given; the address in the script is always built on 127.0.0.1.
  dm->set_pac_proxy_opt(10808);
  const std::string px = "127.0.0.1:10808";
  // The mode letter works in either case, and m1 and m2 give the same script. The suffix must
  // match as a whole: "-m3", "-c" and "-a/x" are no modes and fall back to sending everything
  // direct.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/@proxy-pac-a", script_a(px)},    {"/@proxy-pac-A", script_a(px)},  {"/@proxy-pac-b", script_b(px)},
      {"/@proxy-pac-B", script_b(px)},    {"/@proxy-pac-m1", script_m(px)}, {"/@proxy-pac-M2", script_m(px)},
      {"/@proxy-pac", kScriptDirect},     {"/@proxy-pac-c", kScriptDirect}, {"/@proxy-pac-m3", kScriptDirect},
      {"/@proxy-pac-a/x", kScriptDirect},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(pac(path), want) << path;
}

TEST_F(Pac, WithoutAProxyAddressTheResultNamesNone) {
  // The proxy rule stays in the script with nothing after "SOCKS5 ", so the patterns do not change
  // when the proxy goes away.
  EXPECT_EQ(pac("/@proxy-pac-a"), script_a(""));
  EXPECT_EQ(pac("/@proxy-pac-b"), script_b(""));
}

TEST_F(Pac, WithoutAServiceDomainThePatternsEndInTheGroup) {
  testing::write_file(home.data() + "conf/index.json", R"({"baseUrl":"http://old.example/"})");
  dm = std::make_unique<TIYM_NET_DM>();
  dm->set_pac_proxy_opt(1080);
  // A pattern such as "*.d." matches only names that end in that dot, so an ordinary host like
  // x.d.qelt.example is sent direct.
  EXPECT_EQ(pac("/@proxy-pac-m1"),
            kHead + R"( if (shExpMatch(host, "*.d.") || shExpMatch(host, "*.dev.") ) { return "SOCKS5 127.0.0.1:1080"; } return "DIRECT";   })");
}

// What a PAC engine answers for each host under the script: one line per host.
std::string evaluate(const std::string& script, const std::vector<std::string>& hosts) {
  testing::TempDir dir;
  testing::write_file(dir.path() + "/p.pac", script);
  testing::write_file(dir.path() + "/eval.py",
                      "import sys, pacparser\n"
                      "pacparser.init()\n"
                      "pacparser.parse_pac_file(sys.argv[1])\n"
                      "for h in sys.argv[2:]:\n"
                      "    print(pacparser.find_proxy('http://' + h + '/x', h))\n");
  // The script's path is the first argument and the hosts follow, so the output lines come in the
  // order of hosts.
  std::vector<std::string> args = {"/usr/bin/python3", dir.path() + "/eval.py", dir.path() + "/p.pac"};
  args.insert(args.end(), hosts.begin(), hosts.end());
  return testing::run_command(args, false).output;
}

TEST_F(Pac, APacEngineRoutesEachHostAsTheModeSays) {
  if (testing::run_command({"/usr/bin/python3", "-c", "import pacparser"}).exit_code != 0) {
    GTEST_SKIP() << "python3-pacparser missing";
  }
  dm->set_pac_proxy_opt(10808);
  // One host for each of the four groups, one outside the service and the two local names, which
  // go direct in every mode.
  const std::vector<std::string> hosts = {"x.d.qelt.example", "y.app.qelt.example", "z.pub.qelt.example",
                                          "w.dev.qelt.example", "example.org", "localhost", "127.0.0.1"};
  const std::string S = "SOCKS5 127.0.0.1:10808\n", D = "DIRECT\n";
  // Each expected text is read in the order of hosts. For "-m1", x.d and w.dev give S while y.app
  // and z.pub give D; for "-b", example.org gives S too and only the last two stay D.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/@proxy-pac-a", S + S + S + S + D + D + D},
      {"/@proxy-pac-b", S + S + S + S + S + D + D},
      {"/@proxy-pac-m1", S + D + D + S + D + D + D},
      {"/@proxy-pac-m2", S + D + D + S + D + D + D},
      {"/@proxy-pac", D + D + D + D + D + D + D},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(evaluate(pac(path), hosts), want) << path;
}

// The settings file names the domain; a value that is not a plain host name is left out
// of the script, which still parses and still sends only the service's hosts (none
// without a domain) through the proxy.
TEST_F(Pac, ADomainThatIsNoHostNameNeverReachesTheScript) {
  if (testing::run_command({"/usr/bin/python3", "-c", "import pacparser"}).exit_code != 0) {
    GTEST_SKIP() << "python3-pacparser missing";
  }
  const std::vector<std::string> hosts = {"x.d.qelt.example", "example.org", "localhost"};
  const std::string S = "SOCKS5 127.0.0.1:1080\n", D = "DIRECT\n";
  struct Case {
    // The value is pasted between the quotes unchanged, so the JSON parser undoes its escapes
    // before the module sees it.
    std::string json_value;  // as written in the settings file, JSON-escaped
    std::string want;        // the engine's answers for hosts under "-a"
  };
  // The second value decodes to x") || true || (" and, pasted into a pattern, would close the
  // string and make the condition true for every host, so example.org would answer S. The two
  // forms of a trailing line break check that the end of the name is tested as well.
  const std::vector<Case> cases = {
      {"qelt.example", S + D + D},
      {R"(x\") || true || (\")", D + D + D},
      {R"(qelt.example\")", D + D + D},
      {R"(qelt\\example)", D + D + D},
      {R"(qelt.example\n)", D + D + D},
      {R"(qelt.example\u000a)", D + D + D},
      {"qelt.example/x", D + D + D},
      {"qelt example", D + D + D},
      {R"(*.qelt.example)", D + D + D},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json_value);
    testing::write_file(home.data() + "conf/index.json",
                        R"({"baseUrl":"http://old.example/","service_domain":")" + c.json_value + R"("})");
    dm = std::make_unique<TIYM_NET_DM>();
    dm->set_pac_proxy_opt(1080);
    const std::string script = pac("/@proxy-pac-a");
    EXPECT_EQ(evaluate(script, hosts), c.want) << script;
    // A refused domain gives exactly the script of a missing one, with no part of the value kept.
    if (c.want != S + D + D) {
      EXPECT_EQ(script, kHead + R"( if (shExpMatch(host, "*.d.") || shExpMatch(host, "*.dev.") || )"
                                R"(shExpMatch(host, "*.pub.") || shExpMatch(host, "*.app.") ) { return "SOCKS5 )"
                                R"(127.0.0.1:1080"; } return "DIRECT";   })");
    }
  }
}

TEST_F(Pac, TheServerAnswersTheRouteWithTheScript) {
  if (!testing::program_on_path("curl")) GTEST_SKIP() << "curl missing";
  ASSERT_TRUE(dm->start_web_svr());
  // Set while the server is already running, so the answer shows that the script is built from the
  // current port. The "?x=1" must not count as part of the mode.
  dm->set_pac_proxy_opt(2080);
  const testing::CurlAnswer a = testing::curl_answer(dm->trusted_origin().str() + "/@proxy-pac-A?x=1");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, script_a("127.0.0.1:2080"));
}

// The address follows the local proxy service of a real client core, started and stopped
// through the module's client commands.
TEST_F(Pac, TheScriptFollowsTheLocalProxyService) {
  std::vector<void*> table;
  // The client core's function table has to be loaded before the facade object is made from it.
  ASSERT_TRUE(TVORN_Cli_class::load_vorn_static_link(vorn_cli_static_link_table(table)));
  auto cli = std::make_shared<TVORN_Cli_class>("{}");
  cli->SetActive(true);
  ASSERT_TRUE(cli->Active());
  dm->swap_VORN_Cli(cli);

  const std::string started = dm->vorn_cli_cmd(ByteString("START_ENS"), ByteString()).str();
  const size_t at = started.find("\"listen_port\":");
  ASSERT_NE(at, std::string::npos) << started;
  // The 14 skips "listen_port": with its quotes and colon, and atoi stops at the first character
  // after the digits.
  const int port = std::atoi(started.c_str() + at + 14);
  ASSERT_GT(port, 0);
  const std::string px = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(pac("/@proxy-pac-a"), script_a(px));
  // A real connection shows that the port in the script is being listened on and is not merely a
  // number from the answer.
  const int c = testing::connect_loopback(port);
  EXPECT_GE(c, 0) << "the script names the port the service listens on";
  if (c >= 0) ::close(c);

  // Stopping clears the stored port, so the script names no proxy that has gone. The command names
  // are accepted in either case.
  EXPECT_EQ(dm->vorn_cli_cmd(ByteString("stop_ens"), ByteString()).str(), R"({"ret":1})");
  EXPECT_EQ(pac("/@proxy-pac-a"), script_a(""));
  EXPECT_EQ(dm->get_local_socks_px_port(), 0);

  // The same through the page's own route: "vorn" with "vorn_cmd".
  int32_t code = 200;
  // The trailing blank in "start_ens " and the mixed case further down must not keep the command
  // from being recognised and the address from being updated.
  const std::string again =
      dm->on_web_func_call(0, ByteString("vorn"), ByteString(R"({"cmd":"vorn_cmd","data":"start_ens "})"),
                           ByteString(), code)
          .str();
  const size_t at2 = again.find("\"listen_port\":");
  ASSERT_NE(at2, std::string::npos) << again;
  // The port is read again from the new answer, since a restarted service need not get the same
  // one.
  EXPECT_EQ(pac("/@proxy-pac-b"), script_b("127.0.0.1:" + std::to_string(std::atoi(again.c_str() + at2 + 14))));
  dm->on_web_func_call(0, ByteString("vorn"), ByteString(R"({"cmd":"vorn_cmd","data":"Stop_Ens "})"), ByteString(),
                       code);
  EXPECT_EQ(pac("/@proxy-pac-b"), script_b(""));

  // An answer without a port (a facade that is off answers nothing) leaves the address.
  dm->set_pac_proxy_opt(3128);
  cli->SetActive(false);
  EXPECT_EQ(dm->vorn_cli_cmd(ByteString("start_ens"), ByteString()).str(), "");
  EXPECT_EQ(pac("/@proxy-pac-b"), script_b("127.0.0.1:3128"));
  // The module lets go of the client before the test's own reference and the function table leave
  // scope.
  dm->swap_VORN_Cli(nullptr);
}

}  // namespace zuv_net_dm_pac_test
}  // namespace qelt

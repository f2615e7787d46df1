// The connection client against the fake server node on 127.0.0.1, on the test clock:
// registration and its renewal, silence, log-in, the group request, keep-alive, the node's
// text commands, and what forged datagrams from elsewhere may and may not change.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/system/posix_io.h"
#include "net/sockets/yq_idle_wait.h"
#include "net/sockets/yq_socket_basefunc.h"
#include "overlay/cli_v7_harness.h"
#include "overlay/overlay_test_constants.h"
#include "overlay/vpn/qj_common_cli_v8.h"
#include "support/fake_server_node.h"
#include "support/temp_tree.h"

namespace qelt {
namespace qj_common_cli_v7_net_test {
namespace {

using cli_v7_harness::CliLoop;
using cli_v7_harness::kCliMac;
using cli_v7_harness::RecordingCli;
using overlay_test_support::ScopedTestOverlay;
using testing::FakeNodeConfig;
using testing::FakeServerNode;

constexpr const char* kGroups =
    R"([{"vpn_id":7,"vpn_name":"main","nc_ip":"10.77.0.2","nc_mask":"255.255.255.0"}])";

// A plain socket on 127.0.0.1 that forges datagrams to the client.
class Forger {
 public:
  Forger() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  uint16_t port() const { return port_; }
  void send(TYQ_TLQN_Packet& p, uint16_t to_port) {
    const ByteSpan wire = packet_pack(p);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(to_port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd_.get(), wire.data(), wire.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  void send_raw(const std::string& bytes, uint16_t to_port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(to_port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd_.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // The next datagram within 30 s, empty when none came.
  std::string receive() {
    pollfd p{fd_.get(), POLLIN, 0};
    if (poll_retry(&p, 1, 30'000) <= 0) return {};
    char b[4096];
    const ssize_t n = ::recv(fd_.get(), b, sizeof b, 0);
    return n > 0 ? std::string(b, static_cast<size_t>(n)) : std::string();
  }

 private:
  UniqueFd fd_;
  uint16_t port_ = 0;
};

TYQ_TLQN_Packet answer(int32_t type, uint32_t cookie, const TByte6& mac) {
  TYQ_TLQN_Packet p;
  packet_init(p, 2);
  p.msg_type = type;
  p.cookie = cookie;
  p.mac = mac;
  if (type == MSG_TYPE_REGISTER_SUPER_ACK) {
    TYQ_Peer_Addr a;
    a.Enabled = true;
    a.Addr_v4 = htonl(INADDR_LOOPBACK);
    a.Port = 4321;
    packet_set_peer_addr(p, a);
  }
  return p;
}

TYQ_TLQN_Packet text_cmd(std::string text) { return testing::node_text_packet(kCliMac, 0, std::move(text)); }

// A datagram socket on a loopback port: next() gives the next datagram it received, or ""
// when none waits.
struct DatagramSink {
  UniqueFd fd{sock_new_udp()};
  int32_t port = 0;
  DatagramSink() {
    if (sock_bind_host(fd.get(), "127.0.0.1", 0) != 0) return;
    sock_set_option(fd.get(), 1, 1);
    port = sock_local_port(fd.get());
  }
  std::string next() {
    char b[16];
    const ssize_t n = ::recv(fd.get(), b, sizeof b, 0);
    return n > 0 ? std::string(b, static_cast<size_t>(n)) : std::string();
  }
};

class CliV7Net : public ::testing::Test {
 protected:
  ScopedTestOverlay overlay;
  testing::ManualClock clock;
  const int64_t t0 = clock.get();
  testing::TempDir tmp;
  std::unique_ptr<FakeServerNode> node;
  std::unique_ptr<RecordingCli> cli;
  std::unique_ptr<CliLoop> loop;
  Forger forger;
  uint64_t forged_sent = 0;  // datagrams the test sent to the client itself

  static FakeNodeConfig node_cfg() {
    FakeNodeConfig c;
    c.port = 0;
    c.vpn_list = kGroups;
    return c;
  }

  void start(bool silent = false, const std::string& unanswered = {}) {
    node = std::make_unique<FakeServerNode>(node_cfg());
    ASSERT_TRUE(node->ok());
    node->set_silent(silent);
    node->set_unanswered(unanswered);
    cli = std::make_unique<RecordingCli>();
    cli_v7_harness::configure(*cli, "127.0.0.1:" + std::to_string(node->port()));
    cli->set_Error_log_file(ByteString(tmp / "net.log"));
    cli->SetActive(true);
    ASSERT_TRUE(cli->Active());
    loop = std::make_unique<CliLoop>(*cli);
    settle();
  }

  void TearDown() override {
    loop.reset();
    cli.reset();
    node.reset();
  }

  // Until the node has taken everything the client sent and the client everything the node
  // and the test sent it.
  void settle() {
    ASSERT_TRUE(testing::wait_for([&] {
      return node->datagrams_in() == cli->sent().size() &&
             static_cast<uint64_t>(cli->datagrams_handled()) == node->datagrams_out() + forged_sent;
    }, std::chrono::seconds(30)));
  }

  void tick_to(int64_t tick) {
    while (cli->timer_ticks() < tick && !HasFatalFailure()) {
      const int64_t seen = cli->timer_ticks();
      clock.advance(1000);
      // The loop sleeps through ticks that do nothing: the wake has it count this one.
      loop->wake();
      // Until the pass that ran the tick has ended, so that no task of it sees the next move.
      ASSERT_TRUE(testing::wait_for([&] { return loop->ticks_done() > seen; }, std::chrono::seconds(30)));
      settle();
    }
  }

  void forge(TYQ_TLQN_Packet p) {
    forger.send(p, client_port());
    forged_sent++;
    settle();
  }

  void push(const std::string& name, const std::string& data) {
    ASSERT_TRUE(node->push_text(name, data));
    settle();
  }

  uint16_t client_port() {
    const auto regs = node->registrations();
    return regs.empty() ? 0 : regs.back().port;
  }

  std::vector<int64_t> ticks_of(const std::vector<int64_t>& times) const {
    std::vector<int64_t> out;
    for (int64_t t : times) out.push_back((t - t0) / 1000);
    return out;
  }
};

TEST_F(CliV7Net, RegistersAtStartAndEveryTenTicksLogsInAndGetsGroups) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(tick_to(25));
  // At start, ticks 1, 11, 21, and once more when the log-in of tick 2 is answered.
  EXPECT_EQ(ticks_of(cli->sent_at(MSG_TYPE_REGISTER_SUPER)), (std::vector<int64_t>{0, 1, 2, 11, 21}));

  const auto regs = node->registrations();
  ASSERT_EQ(regs.size(), 5u);
  EXPECT_EQ(regs[0].payload,
            R"({"dev_sn":"SN-1", "key":"K-1", "token_id":"", "mac_addr":"02:5a:00:00:00:07", "os":"Linux", )"
            R"("ver":"1.0.7", "edge_out_ip":"", "dev_os_cpu":"Linux\/X86_64-LE", "group_id":0, "group_key":0, )"
            R"("edge_lan":"\/", "params":""})");
  // The groups arrived at tick 7: the next registration names the main group and asks for
  // a count reset once.
  EXPECT_NE(regs[3].payload.find(R"("token_id":"tok-7")"), std::string::npos);
  EXPECT_NE(regs[3].payload.find(R"("group_id":7, )"), std::string::npos);
  EXPECT_NE(regs[3].payload.find(R"("reset_count":1, "params":"")"), std::string::npos);
  EXPECT_EQ(regs[4].payload.find("reset_count"), std::string::npos);
  for (size_t i = 0; i < regs.size(); ++i) {
    EXPECT_GE(regs[i].cookie, 1000u);
    EXPECT_LE(regs[i].cookie, 134'217'727u);
    EXPECT_EQ(regs[i].mac, kCliMac);
    for (size_t j = 0; j < i; ++j) EXPECT_NE(regs[i].cookie, regs[j].cookie);
  }
  EXPECT_EQ(regs[4].group_id, 7u);

  // Log-in twice at tick 2; the group request 5 s after the answer, once.
  EXPECT_EQ(ticks_of(cli->sent_at(MSG_TYPE_CMD_MSG, "auth")), (std::vector<int64_t>{2, 2}));
  const auto cmds = node->commands();
  ASSERT_GE(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].name, "auth");
  EXPECT_EQ(cmds[0].data, R"({"dev_sn":"SN-1", "key":"K-1", "token_id":"", "capa":"c1", "os":"Linux", )"
                          R"("ver":"1.0.7", "sn_host":"127.0.0.1:)" +
                              std::to_string(node->port()) + R"(", "type":"lib_sdn_cli"})");
  EXPECT_EQ(ticks_of(cli->sent_at(MSG_TYPE_CMD_MSG, "get_dev_x_vpn")), (std::vector<int64_t>{7}));
  EXPECT_EQ(node->commands().back().data.empty(), false);

  const TQJ_SN_State sn = cli->sn_snapshot();
  const TQJ_Device_State dev = cli->device_snapshot();
  EXPECT_TRUE(sn.LoginOK);
  EXPECT_TRUE(dev.LoginOK);
  EXPECT_EQ(dev.token_id, "tok-7");
  EXPECT_EQ(dev.bind_dev_id, 1001u);
  EXPECT_EQ(dev.couter_get_dev_x_vpn, 1);
  EXPECT_EQ(sn.Mac_Addr, kCliMac);
  EXPECT_EQ(sn.LeftTime_Sec, 10);
  const TQJ_Cli_Params params = cli->params_snapshot();
  EXPECT_TRUE(params.Public_Socket.Enabled);
  EXPECT_EQ(params.Public_Socket.Addr_v4, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(params.Public_Socket.Port, client_port());
  ASSERT_TRUE(cli->NC_binder.Main_snapshot());
  EXPECT_EQ(cli->NC_binder.Main_snapshot()->group_id, 7u);

  EXPECT_EQ(cli->event_count("#on_vpn_init"), 1u);
  EXPECT_EQ(cli->event_count("auth_ret"), 1u);  // the second, at the same time, dropped
  EXPECT_EQ(cli->event_count("vpn_x_dev_cfg2"), 1u);
  EXPECT_EQ(cli->event_count("#30sec"), 1u);
  EXPECT_EQ(cli->forged_dropped(), 0);
}

TEST_F(CliV7Net, SilentNodeGetsDoubleRegistrationsAndTheNinthReopensTheSocket) {
  ASSERT_NO_FATAL_FAILURE(start(true));
  ASSERT_NO_FATAL_FAILURE(tick_to(257));
  std::vector<int64_t> want = {0};
  for (int64_t t = 1; t <= 111; t += 10) want.push_back(t);
  for (int64_t t = 121; t <= 241; t += 15) {
    want.push_back(t);
    want.push_back(t);
  }
  want.push_back(256);  // silence counted afresh from the reopening
  EXPECT_EQ(ticks_of(cli->sent_at(MSG_TYPE_REGISTER_SUPER)), want);
  EXPECT_EQ(cli->sn_snapshot().LeftTime_Sec, 15);
  EXPECT_EQ(cli->reset_count(), 1);
  ASSERT_EQ(cli->event_count("#reset_conn"), 1u);
  for (const auto& e : cli->events()) {
    if (e.name == "#reset_conn") {
      EXPECT_EQ((e.at - t0) / 1000, 241);
    }
  }
  EXPECT_EQ(cli->event_count("#on_vpn_done"), 0u);  // never registered

  // The two registrations of the ninth step leave from the new socket.
  const auto regs = node->registrations();
  ASSERT_EQ(regs.size(), want.size());
  const size_t ninth = want.size() - 3;
  EXPECT_EQ(regs[ninth - 1].port, regs[0].port);
  EXPECT_NE(regs[ninth].port, regs[0].port);
  EXPECT_EQ(regs[ninth + 1].port, regs[ninth].port);
  EXPECT_EQ(regs.back().port, regs[ninth].port);

  const std::string log = testing::read_file(tmp / "net.log").value_or("");
  EXPECT_NE(log.find("[net-conn] TQJ_Conn_cli.Reset_conn  Happend. code="), std::string::npos) << log;
  EXPECT_NE(log.find(", reson=5"), std::string::npos) << log;
}

TEST_F(CliV7Net, RegistrationAnswersCountOnlyWithTheCardMacAndTheLastCookie) {
  ASSERT_NO_FATAL_FAILURE(start(true));
  const uint32_t cookie = cli->sn_snapshot().Last_Cookie;
  TByte6 other = kCliMac;
  other[5] ^= 1;
  struct Case {
    int32_t type;
    uint32_t cookie;
    TByte6 mac;
  };
  const Case forged[] = {
      {MSG_TYPE_REGISTER_SUPER_ACK, cookie + 1, kCliMac},
      {MSG_TYPE_REGISTER_SUPER_ACK, cookie, other},
      {MSG_TYPE_REGISTER_SUPER_ACK, 0, kCliMac},
      {MSG_TYPE_REGISTER_SUPER_NAK, cookie ^ 0x100, kCliMac},
  };
  for (const Case& c : forged) forge(answer(c.type, c.cookie, c.mac));
  EXPECT_FALSE(cli->registered());
  EXPECT_EQ(cli->forged_dropped(), 4);
  EXPECT_EQ(cli->node_addresses().size(), 1u);
  EXPECT_EQ(cli->event_count("#on_vpn_init"), 0u);
  EXPECT_FALSE(cli->params_snapshot().Public_Socket.Enabled);

  // A text command from an address the node was never seen on is dropped.
  forge(text_cmd("set_ip_addr {\"ip\":\"10.77.0.9\"}"));
  EXPECT_EQ(cli->event_count("set_ip_addr"), 0u);
  EXPECT_EQ(cli->forged_dropped(), 5);

  // The right MAC and cookie count from any address, which then counts as the node's.
  forge(answer(MSG_TYPE_REGISTER_SUPER_ACK, cookie, kCliMac));
  EXPECT_TRUE(cli->registered());
  EXPECT_EQ(cli->params_snapshot().Public_Socket.Port, 4321);
  const auto addrs = cli->node_addresses();
  ASSERT_EQ(addrs.size(), 2u);
  EXPECT_EQ(addrs[1], std::make_pair(htonl(INADDR_LOOPBACK), static_cast<uint32_t>(forger.port())));
  forge(text_cmd("set_ip_addr {\"ip\":\"10.77.0.9\"}"));
  EXPECT_EQ(cli->event_count("set_ip_addr"), 1u);
}

TEST_F(CliV7Net, RefusalLogsInAgainOnlyASecondAfterTheLastSignOfLife) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(tick_to(8));
  ASSERT_TRUE(cli->logged_in());
  const TQJ_SN_State sn = cli->sn_snapshot();
  const size_t auths = cli->sent_at(MSG_TYPE_CMD_MSG, "auth").size();

  clock.set(sn.at_Last_Popo + 500);
  forge(answer(MSG_TYPE_REGISTER_SUPER_NAK, sn.Last_Cookie, kCliMac));
  EXPECT_FALSE(cli->registered());
  EXPECT_FALSE(cli->logged_in());
  EXPECT_EQ(cli->sent_at(MSG_TYPE_CMD_MSG, "auth").size(), auths);

  clock.set(sn.at_Last_Popo + 1500);
  forge(answer(MSG_TYPE_REGISTER_SUPER_NAK, sn.Last_Cookie, kCliMac));
  const auto at = cli->sent_at(MSG_TYPE_CMD_MSG, "auth");
  ASSERT_EQ(at.size(), auths + 2);
  EXPECT_EQ(at.back(), sn.at_Last_Popo + 1500);
  // The node answers the log-in.
  EXPECT_TRUE(testing::wait_for([&] { return cli->logged_in(); }));
}

TEST_F(CliV7Net, NodeTextCommandsTheirRulesAndWhatIsPassedOn) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(tick_to(8));
  const size_t auth_rets = cli->event_count("auth_ret");

  // "auth_ret" within 200 ms of the last one is dropped.
  push("auth_ret", R"({"ret":1,"token_id":"t2","dev_id":1001})");
  clock.advance(150);
  push("auth_ret", R"({"ret":1,"token_id":"t3","dev_id":1001})");
  EXPECT_EQ(cli->event_count("auth_ret"), auth_rets + 1);
  EXPECT_EQ(cli->device_snapshot().token_id, "t2");
  clock.advance(60);
  push("auth_ret", R"({"ret":0,"token_id":"t4","dev_id":1002})");
  EXPECT_EQ(cli->event_count("auth_ret"), auth_rets + 2);
  EXPECT_FALSE(cli->logged_in());
  EXPECT_EQ(cli->device_snapshot().bind_dev_id, 1002u);

  push("#on_login_ok", R"({"token_id":"t5"})");
  EXPECT_TRUE(cli->logged_in());
  EXPECT_EQ(cli->device_snapshot().token_id, "t5");
  EXPECT_EQ(cli->event_count("#on_login_ok"), 1u);

  // "notify_cust": uuid 0 always passes; a repeated uuid passes once.
  for (const char* uuid : {"0", "0", "5", "5", "6", "5"}) push("notify_cust", std::string("{\"uuid\":") + uuid + "}");
  std::vector<std::string> notes;
  for (const auto& e : cli->events()) {
    if (e.name == "notify_cust") notes.push_back(e.data);
  }
  EXPECT_EQ(notes, (std::vector<std::string>{R"({"uuid":0})", R"({"uuid":0})", R"({"uuid":5})",
                                              R"({"uuid":6})", R"({"uuid":5})"}));

  // A text without a blank is all name; other names pass with their data; names ignore
  // ASCII case.
  ASSERT_TRUE(node->push_raw_text("hello"));
  settle();
  ASSERT_TRUE(node->push_raw_text("set_ip_addr {\"ip\":\"10.77.0.9\"}"));
  settle();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(node->push_raw_text("NOTIFY_CUST {\"uuid\":9}"));
    settle();
  }
  const auto ev = cli->events();
  ASSERT_GE(ev.size(), 3u);
  EXPECT_EQ(ev[ev.size() - 3].name, "hello");
  EXPECT_EQ(ev[ev.size() - 3].data, "");
  EXPECT_EQ(ev[ev.size() - 2].name, "set_ip_addr");
  EXPECT_EQ(ev[ev.size() - 2].data, R"({"ip":"10.77.0.9"})");
  EXPECT_EQ(ev[ev.size() - 1].name, "NOTIFY_CUST");  // the repeat, matched without case, dropped
  EXPECT_EQ(cli->event_count("#popo"), 0u);
}

TEST_F(CliV7Net, KeepAliveMeasuresDelayAndNinetySecondsOfSilenceLogOut) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(tick_to(20));
  const auto popo = cli->sent_at(MSG_TYPE_CMD_MSG, "#popo");
  ASSERT_EQ(ticks_of(popo), (std::vector<int64_t>{20}));
  const std::string want = "#popo {\"t\":" + std::to_string(static_cast<uint32_t>(t0 + 20'000)) + ",\"delay\":0}";
  bool seen = false;
  for (const auto& s : cli->sent()) seen = seen || s.text == want;
  EXPECT_TRUE(seen) << want;
  EXPECT_EQ(cli->device_snapshot().Delay_ms_from_edge_to_clound, 0);

  const int64_t now = clock.get();
  const int64_t big = int64_t{1} << 40;
  struct Case {
    int64_t t;
    int32_t delay;
  };
  const Case cases[] = {{now - 1234, 1234},
                        {now - big, std::numeric_limits<int32_t>::max()},
                        {now + big, std::numeric_limits<int32_t>::min()},
                        {now + 77, -77}};
  for (const Case& c : cases) {
    push("#popo", "{\"t\":" + std::to_string(c.t) + "}");
    EXPECT_EQ(cli->device_snapshot().Delay_ms_from_edge_to_clound, c.delay) << c.t;
  }

  // Silence from tick 20: the keep-alives of ticks 55 and 90 find it shorter than 90 s,
  // the one of tick 125 longer.
  node->set_silent(true);
  ASSERT_NO_FATAL_FAILURE(tick_to(124));
  EXPECT_TRUE(cli->logged_in());
  ASSERT_NO_FATAL_FAILURE(tick_to(125));
  EXPECT_FALSE(cli->logged_in());
  EXPECT_EQ(ticks_of(cli->sent_at(MSG_TYPE_CMD_MSG, "#popo")), (std::vector<int64_t>{20, 55, 90, 125}));
  EXPECT_EQ(cli->sn_snapshot().at_Last_Popo, t0 + 125'000);
}

TEST_F(CliV7Net, GroupRequestRepeatsEveryTwelveSecondsUntilTheGroupsArrive) {
  ASSERT_NO_FATAL_FAILURE(start(false, "get_dev_x_vpn"));
  ASSERT_NO_FATAL_FAILURE(tick_to(40));
  EXPECT_EQ(ticks_of(cli->sent_at(MSG_TYPE_CMD_MSG, "get_dev_x_vpn")), (std::vector<int64_t>{7, 19, 31}));
  node->set_unanswered("");
  ASSERT_NO_FATAL_FAILURE(tick_to(60));
  EXPECT_EQ(ticks_of(cli->sent_at(MSG_TYPE_CMD_MSG, "get_dev_x_vpn")), (std::vector<int64_t>{7, 19, 31, 43}));
  EXPECT_EQ(cli->event_count("vpn_x_dev_cfg2"), 1u);
  const auto cmds = node->commands();
  for (const auto& c : cmds) {
    if (c.name == "get_dev_x_vpn") {
      EXPECT_EQ(c.data, R"({"dev_id":1001, "dev_sn":"SN-1"})");
    }
  }

  // Asked again, the request goes out 5 s later.
  cli->re_request_dev_x_vpn_info();
  ASSERT_NO_FATAL_FAILURE(tick_to(66));
  EXPECT_EQ(ticks_of(cli->sent_at(MSG_TYPE_CMD_MSG, "get_dev_x_vpn")), (std::vector<int64_t>{7, 19, 31, 43, 65}));
}

TEST_F(CliV7Net, ForgedCommandsFromAnotherPortChangeNothing) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(tick_to(8));
  ASSERT_TRUE(cli->logged_in());
  const auto before = cli->events().size();
  forge(text_cmd(R"(vpn_x_dev_cfg2 {"vpn_list":[{"vpn_id":9,"vpn_name":"evil","nc_ip":"10.9.0.2","nc_mask":"255.255.255.0"}]})"));
  forge(text_cmd(R"(set_ip_addr {"ip":"10.9.0.9"})"));
  forge(text_cmd(R"(auth_ret {"ret":0,"token_id":"evil","dev_id":9})"));
  EXPECT_EQ(cli->events().size(), before);
  EXPECT_EQ(cli->forged_dropped(), 3);
  EXPECT_TRUE(cli->logged_in());
  EXPECT_EQ(cli->device_snapshot().token_id, "tok-7");
  EXPECT_EQ(cli->NC_binder.group_ids(), (std::vector<uint32_t>{7}));
  // The same from the node is taken.
  push("set_ip_addr", R"({"ip":"10.77.0.9"})");
  EXPECT_EQ(cli->event_count("set_ip_addr"), 1u);
}

TEST_F(CliV7Net, ReRegistersWithinOneIntervalOfANodeRestart) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(tick_to(23));
  node->restart();
  const int64_t restarted = clock.get();
  const size_t regs = node->registration_count();
  for (int i = 0; i < 10 && cli->sn_snapshot().at_Last_Popo <= restarted; ++i) tick_to(cli->timer_ticks() + 1);
  EXPECT_GT(node->registration_count(), regs);
  EXPECT_GT(cli->sn_snapshot().at_Last_Popo, restarted);
  EXPECT_LE(cli->sn_snapshot().at_Last_Popo - restarted, 10'000);
  EXPECT_TRUE(cli->registered());
}

TEST_F(CliV7Net, QuickResumeReopensRegistersLogsInAndRegistersAgain) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(tick_to(8));
  const uint16_t old_port = client_port();
  const size_t sent = cli->sent().size();
  cli->quick_Resume_connection();
  settle();
  std::vector<std::string> what;
  const auto all = cli->sent();
  // What the resume itself sent (the receive thread may register meanwhile, when the
  // log-in is answered).
  for (size_t i = sent; i < all.size(); ++i) {
    if (all[i].thread != std::this_thread::get_id()) continue;
    what.push_back(all[i].type == MSG_TYPE_CMD_MSG ? all[i].name : std::to_string(all[i].type));
  }
  EXPECT_EQ(what, (std::vector<std::string>{"5", "auth", "auth", "5"}));
  EXPECT_EQ(cli->event_count("#reset_conn"), 1u);
  EXPECT_NE(client_port(), old_port);
  EXPECT_TRUE(cli->registered());
  const std::string log = testing::read_file(tmp / "net.log").value_or("");
  EXPECT_NE(log.find(", reson=0"), std::string::npos) << log;
}

TEST_F(CliV7Net, CommandTextOverOneRunIsRefusedAndOnlyItsNameLogged) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string name = "big_cmd";
  const std::string fits(TLQN_MAX_RUN - name.size() - 1, 'x');
  EXPECT_GT(cli->send_text_cmd_to_sn(name, fits), 0);
  EXPECT_EQ(cli->send_text_cmd_to_sn(name, fits + "SECRET"), 0);
  settle();
  EXPECT_EQ(cli->refused_cmds(), 1);
  const auto cmds = node->commands();
  ASSERT_FALSE(cmds.empty());
  EXPECT_EQ(cmds.back().name, name);
  EXPECT_EQ(cmds.back().data, fits);
  EXPECT_EQ(node->command_count(name), 1u);
  const std::string log = testing::read_file(tmp / "net.log").value_or("");
  EXPECT_NE(log.find("big_cmd"), std::string::npos) << log;
  EXPECT_EQ(log.find("SECRET"), std::string::npos);
  EXPECT_EQ(log.find("xxxx"), std::string::npos);
}

// While a send batch is open the client's datagrams wait in it and leave together, in
// order, when it closes; a second batch on the same client (another thread's) holds
// nothing, its datagrams go at once.
TEST_F(CliV7Net, ASendBatchHoldsItsDatagramsUntilItCloses) {
  ASSERT_NO_FATAL_FAILURE(start());
  DatagramSink sink;
  ASSERT_GT(sink.port, 0);
  const int32_t port = sink.port;
  const uint32_t lo = htonl(INADDR_LOOPBACK);
  const auto next = [&] { return sink.next(); };
  {
    TQJ_Common_net_cli_v7::Send_Batch batch(*cli);
    EXPECT_EQ(cli->send_datagram(lo, port, "one", 3), 3);
    EXPECT_EQ(cli->send_datagram_from(lo, lo, port, "two", 3), 3);
    std::thread([&] {
      TQJ_Common_net_cli_v7::Send_Batch second(*cli);
      EXPECT_EQ(cli->send_datagram(lo, port, "now", 3), 3);
    }).join();
    EXPECT_EQ(next(), "now");
    EXPECT_EQ(next(), "");
  }
  EXPECT_EQ(next(), "one");
  EXPECT_EQ(next(), "two");
  EXPECT_EQ(next(), "");
  // More than one system call's worth still leaves whole and in order.
  {
    TQJ_Common_net_cli_v7::Send_Batch batch(*cli);
    for (int i = 0; i < kQJ_Send_Batch + 5; ++i) {
      const std::string t = std::to_string(i);
      cli->send_datagram(lo, port, t.data(), static_cast<int32_t>(t.size()));
    }
  }
  for (int i = 0; i < kQJ_Send_Batch + 5; ++i) EXPECT_EQ(next(), std::to_string(i));
}

// A run of equal datagrams leaves as one segmented message; where the system will not
// segment (here a socket that sends without checksums refuses it) the same datagrams
// still leave, whole and in order, in this batch and the next.
TEST_F(CliV7Net, ASendBatchStillSendsWhereTheSystemWillNotSegment) {
  ASSERT_NO_FATAL_FAILURE(start());
  DatagramSink sink;
  ASSERT_GT(sink.port, 0);
  const int32_t port = sink.port;
  const uint32_t lo = htonl(INADDR_LOOPBACK);
  const auto next = [&] { return sink.next(); };
  const auto batch_of = [&](char first) {
    TQJ_Common_net_cli_v7::Send_Batch batch(*cli);
    for (char c = first; c < first + 6; ++c) {
      const std::string t(4, c);
      EXPECT_EQ(cli->send_datagram(lo, port, t.data(), 4), 4);
    }
  };
  batch_of('a');
  for (char c = 'a'; c < 'a' + 6; ++c) EXPECT_EQ(next(), std::string(4, c));
  EXPECT_EQ(next(), "");
  const int one = 1;
  ASSERT_EQ(::setsockopt(cli->Socket_Handle(), SOL_SOCKET, SO_NO_CHECK, &one, sizeof one), 0);
  for (const char first : {'k', 'r'}) {
    batch_of(first);
    for (char c = first; c < first + 6; ++c) EXPECT_EQ(next(), std::string(4, c));
    EXPECT_EQ(next(), "");
  }
}

// A node that segments its runs (as our own send batches do) reaches the client a run a
// read: each datagram is still handled alone and in order, a pass handles at most 100 of
// them and leaves the rest of a run to the next pass, which the idle wait then does not
// put off; the datagrams of a node that does not segment come as before.
TEST_F(CliV7Net, ASegmentedRunIsHandledDatagramByDatagramAcrossPasses) {
  UniqueFd node_fd(sock_new_udp());
  ASSERT_EQ(sock_bind_host(node_fd.get(), "127.0.0.1", 0), 0);
  const int32_t node_port = sock_local_port(node_fd.get());
  cli = std::make_unique<RecordingCli>();
  cli_v7_harness::configure(*cli, "127.0.0.1:" + std::to_string(node_port));
  cli->SetActive(true);
  ASSERT_TRUE(cli->Active());
  const int fd = cli->Socket_Handle();
  int gro = 0;
  socklen_t gro_len = sizeof gro;
  ASSERT_EQ(::getsockopt(fd, SOL_UDP, UDP_GRO, &gro, &gro_len), 0);
  EXPECT_EQ(gro, 1);
  // The client's port, from its first registration.
  pollfd reg{node_fd.get(), POLLIN, 0};
  ASSERT_EQ(poll_retry(&reg, 1, 30'000), 1);
  char b[4096];
  uint32_t ip = 0;
  int32_t cli_port = 0;
  ASSERT_GT(sock_recvfrom_int(node_fd.get(), b, sizeof b, ip, cli_port), 0);
  // Under an owner's idle wait, as the pump runs it.
  TIdle_Wait w;
  cli->Idle_Prepare(w);

  // Text commands "r<round>-<n>" of one length: two runs of 64 and two single datagrams.
  constexpr size_t kEach = 130;
  const auto name_of = [](int round, size_t n) {
    char t[16];
    std::snprintf(t, sizeof t, "r%d-%03zu", round, n);
    return std::string(t);
  };
  // One round; true when its first pass found the whole first 100 queued (the system has
  // delivered them by the time the sends return, bar a deferred delivery on a busy core).
  int round = 0;
  const auto one_round = [&]() -> bool {
    ++round;
    std::vector<std::vector<uint8_t>> wires;
    for (size_t n = 0; n < kEach; ++n) {
      TYQ_TLQN_Packet q = testing::node_text_packet(kCliMac, 0, name_of(round, n) + " x");
      const ByteSpan wire = packet_pack(q);
      wires.emplace_back(wire.begin(), wire.end());
      EXPECT_EQ(wires.back().size(), wires.front().size());
    }
    std::vector<TSock_Datagram> d(kEach);
    for (size_t n = 0; n < kEach; ++n) {
      d[n].data = wires[n].data();
      d[n].len = static_cast<int32_t>(wires[n].size());
      d[n].ip = htonl(INADDR_LOOPBACK);
      d[n].port = cli_port;
    }
    int32_t messages = 0;
    EXPECT_EQ(sock_sendmmsg_segmented(node_fd.get(), d.data(), 64, &messages), 64);
    EXPECT_EQ(messages, 1);
    EXPECT_EQ(sock_sendmmsg_segmented(node_fd.get(), d.data() + 64, 64, &messages), 64);
    EXPECT_EQ(sock_sendmmsg_ip_from(node_fd.get(), d.data() + 128, 2), 2);
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll_retry(&p, 1, 30'000), 1);

    const size_t events_before = cli->events().size();
    const int64_t before = cli->datagrams_handled();
    bool whole = false;
    for (int pass = 0; cli->datagrams_handled() - before < static_cast<int64_t>(kEach); ++pass) {
      const int64_t at = cli->datagrams_handled();
      cli->Execute(0);
      const int64_t handled = cli->datagrams_handled() - at;
      EXPECT_LE(handled, kQJ_Reads_Per_Pass);
      w.Reset();
      cli->Idle_Prepare(w);
      if (pass == 0 && handled == kQJ_Reads_Per_Pass) {
        whole = true;
        // The rest of the second run is already read: no waiting for the socket.
        EXPECT_LE(w.due_msec(), tick_msec());
      }
      if (handled == 0 && !testing::wait_for([&] { return poll_retry(&p, 1, 0) == 1; }, std::chrono::seconds(30))) {
        ADD_FAILURE() << "the rest never came";
        return true;
      }
    }
    const std::vector<cli_v7_harness::Event> ev = cli->events();
    EXPECT_EQ(ev.size(), events_before + kEach);
    for (size_t n = 0; n < kEach && events_before + n < ev.size(); ++n) {
      EXPECT_EQ(ev[events_before + n].name, name_of(round, n));
      EXPECT_EQ(ev[events_before + n].data, "x");
    }
    return whole;
  };
  EXPECT_TRUE(testing::wait_for([&] { return one_round() || HasFailure(); }, std::chrono::seconds(60)));
}

TEST(CliV7Host, NodeAddressFromTheHostText) {
  ScopedTestOverlay overlay;
  struct Case {
    const char* host;
    bool active;
    const char* ip;
    uint32_t port;
  };
  const Case cases[] = {
      {"127.0.0.1", true, "127.0.0.1", 30053},
      {"127.0.0.1:40000", true, "127.0.0.1", 40000},
      {"127.0.0.2:", true, "127.0.0.2", 30053},
      {"127.0.0.1:abc", true, "127.0.0.1", 30053},
      {"127.0.0.1:70000", true, "127.0.0.1", 30053},
      {"", false, "0.0.0.0", 0},
      {"0.0.0.0:30053", false, "0.0.0.0", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    RecordingCli cli;
    cli_v7_harness::configure(cli, c.host);
    cli.SetActive(true);
    EXPECT_EQ(cli.Active(), c.active);
    if (!c.active) {
      EXPECT_TRUE(cli.sent().empty());
      continue;
    }
    const TQJ_SN_State sn = cli.sn_snapshot();
    EXPECT_EQ(sn.DestIP, cli_v7_harness::ipv4(c.ip));
    EXPECT_EQ(sn.DestPort, c.port);
    ASSERT_EQ(cli.sent().size(), 1u);
    EXPECT_EQ(cli.sent()[0].port, static_cast<int32_t>(c.port));
    EXPECT_GE(cli.Socket_Handle(), 0);
    cli.SetActive(false);
    EXPECT_EQ(cli.Socket_Handle(), -1);
    EXPECT_EQ(cli.sn_snapshot().LeftTime_Sec, 30);
  }
}

TEST(CliV8, RandomPortServerThreadRegistersAndAnswersProbes) {
  ScopedTestOverlay overlay;
  FakeNodeConfig cfg;
  cfg.port = 0;
  FakeServerNode node(cfg);
  ASSERT_TRUE(node.ok());
  TQJ_Common_net_cli_v8 cli;
  cli_v7_harness::configure(cli, "127.0.0.1:" + std::to_string(node.port()));
  cli.SetActive(true);
  ASSERT_TRUE(cli.Active());
  const int32_t port = cli.net_bind_port();
  EXPECT_GE(port, kQJ_V8_Port_Min);
  EXPECT_LE(port, kQJ_V8_Port_Max);
  // The acceptance is handled on the server's thread, with no Execute.
  EXPECT_TRUE(testing::wait_for([&] { return cli.registered(); }));
  EXPECT_EQ(node.registrations().at(0).port, port);

  Forger f;
  f.send_raw(std::string(4, '\xCC'), static_cast<uint16_t>(port));
  EXPECT_EQ(f.receive(), std::string(4, '\xEE'));
  // Execute runs only timers: it never reads.
  cli.Execute(0);
  cli.SetActive(false);
  EXPECT_FALSE(cli.registered() && cli.Socket_Handle() >= 0);
}

}  // namespace
}  // namespace qj_common_cli_v7_net_test
}  // namespace qelt

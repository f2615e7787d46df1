// The rk-http client against a scripted server on 127.0.0.1: the Python peer
// (tests/http/data/rkhttp_peer.py) with a codec of its own. Time runs on a test clock, so
// the client never gives up by itself while a test looks; silence is shown by moving the
// clock and seeing the client come round to read it again.
#include "http/client/yq_rkhttp_cli_base.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/system/ex_funcs_time.h"
#include "foundation/system/posix_io.h"
#include "http/rkhttp_test_support.h"
#include "support/temp_tree.h"
#include "support/tls_peer.h"
#include "support/wait.h"

namespace qelt {
namespace yq_rkhttp_cli_base_net_test {

using testing::rkhttp_hex;

// A process clock that moves only when told, and counts how often it is read: the client
// reads it once per wait, so a count that grows while the server is silent shows the
// client waiting on.
class CountingClock {
 public:
  CountingClock() {
    now().store(1'700'000'000'000);
    reads().store(0);
    set_clock_hook(&read);
  }
  ~CountingClock() { set_clock_hook(nullptr); }
  CountingClock(const CountingClock&) = delete;
  CountingClock& operator=(const CountingClock&) = delete;

  void advance(int64_t ms) { now().fetch_add(ms); }
  int64_t read_count() const { return reads().load(); }

 private:
  static std::atomic<int64_t>& now() {
    static std::atomic<int64_t> v{0};
    return v;
  }
  static std::atomic<int64_t>& reads() {
    static std::atomic<int64_t> v{0};
    return v;
  }
  static int64_t read() {
    reads().fetch_add(1);
    return now().load();
  }
};

// The peer, started with its steps, listening on a port of its own.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(const std::string& steps)
      : child_(std::make_unique<testing::Child>(std::vector<std::string>{
            "/usr/bin/python3", testing::rkhttp_peer_script(), testing::rkhttp_peer_config(), "serve", steps})) {
    port_ = testing::read_port_after(*child_, "PORT ", &seen_);
  }
  int port() const { return port_; }
  pid_t pid() const { return child_->pid(); }

  // Waits for a line of the peer's output that begins with prefix: the line, or "" when the
  // peer ended or said nothing like it within the limit.
  std::string line(std::string_view prefix, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      size_t at = 0;
      for (;;) {
        const size_t nl = seen_.find('\n', at);
        if (nl == std::string::npos) break;
        const std::string l = seen_.substr(at, nl - at);
        at = nl + 1;
        if (l.rfind(prefix, 0) == 0) return l;
      }
      if (std::chrono::steady_clock::now() > end) return "";
      pollfd p{child_->output_fd(), POLLIN, 0};
      if (poll_retry(&p, 1, 200) <= 0) continue;
      char buf[512];
      const ssize_t n = read_some(child_->output_fd(), buf, sizeof buf);
      if (n <= 0) return "";
      seen_.append(buf, static_cast<size_t>(n));
    }
  }
  bool said(std::string_view prefix) { return seen_.find(prefix) != std::string::npos; }
  const std::string& output() const { return seen_; }

 private:
  std::unique_ptr<testing::Child> child_;
  int port_ = 0;
  std::string seen_;
};

std::string steps_json(const std::vector<std::string>& steps) {
  std::string s = "[";
  for (size_t i = 0; i < steps.size(); i++) s += (i ? "," : "") + steps[i];
  return s + "]";
}

std::string hello_step(uint32_t code, uint32_t server_value) {
  return "[\"hello\"," + std::to_string(code) + "," + std::to_string(server_value) + "]";
}
std::string send_step(const char* method, std::string_view body) {
  return "[\"send\",\"" + std::string(method) + "\",\"" + rkhttp_hex(body) + "\"]";
}
const char* const kExpectRequest = "[\"expect_request\"]";
const char* const kHold = "[\"hold\"]";
const char* const kClose = "[\"close\"]";
constexpr uint32_t kServerValue = 987'654'321u;
constexpr uint32_t kCode = 424242u;  // the tests' default access code

class RkhttpClient : public ::testing::Test {
 protected:
  // The client on a thread of its own, for a request to the peer.
  void start(ScriptedPeer& peer, std::string address_prefix = "", TRkhttp_Limits limits = {},
             std::string_view method = "GET", std::string_view target = "/t", std::string_view header = "",
             std::string_view body = "") {
    ASSERT_GT(peer.port(), 0) << peer.output();
    const std::string address = address_prefix + "127.0.0.1:" + std::to_string(peer.port());
    result_ = std::async(std::launch::async, [=, m = std::string(method), t = std::string(target),
                                              h = std::string(header), b = std::string(body)] {
      return rkhttp_request(limits, address, m, t, h, b).str();
    });
  }
  // The client's result. One that does not come within the limit fails the test; the clock
  // is then moved past every wait so that the client ends.
  std::string result(std::chrono::seconds limit = std::chrono::seconds(60)) {
    if (result_.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "the client did not end";
      clock_.advance(int64_t{3'600'000});
    }
    return result_.get();
  }
  bool done_now() { return result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  // Waits until the client has read the clock n more times than at `since`.
  bool client_came_round(int64_t since, int64_t n = 2) {
    return testing::wait_for([&] { return clock_.read_count() >= since + n; });
  }
  // After the peer has seen the client get to a phase (its connect, its request), waits
  // until the client has surely read the clock for that phase's deadline: the peer may
  // speak before the client reads it, and a move of the clock before that read would be
  // lost. At most one read of the connect comes between the peer's line and the deadline.
  bool client_set_its_deadline() { return client_came_round(clock_.read_count(), 4); }

  testing::RkhttpTestConstants constants_;
  CountingClock clock_;
  std::future<std::string> result_;  // declared before the peers of a test: they die first
};

TEST_F(RkhttpClient, RequestGoesOutAsSentAndTheAnswerComesBack) {
  ScriptedPeer peer(steps_json({hello_step(kCode, kServerValue), kExpectRequest, send_step("RESP_OK", "ok!")}));
  start(peer, "", {}, "post", "/a,b=c", "k=1%2C2,", std::string("body\0with nul", 13));
  EXPECT_EQ(result(), "ok!");
  const std::string req = peer.line("REQUEST ");
  std::istringstream in(req);
  std::string word, method, url, header, body;
  int64_t c = 0;
  ASSERT_TRUE(in >> word >> c >> method >> url >> header >> body) << peer.output();
  EXPECT_GE(c, 1'112'211);
  EXPECT_LE(c, 1'879'048'191);
  EXPECT_EQ(method, "POST");
  EXPECT_EQ(url, rkhttp_hex("/a,b=c"));
  EXPECT_EQ(header, rkhttp_hex("k=1%2C2,"));
  EXPECT_EQ(body, rkhttp_hex(std::string("body\0with nul", 13)));
  // Our hello carried the server's value back.
  EXPECT_FALSE(peer.said("BADHELLO")) << peer.output();
}

TEST_F(RkhttpClient, AccessCodeFromTheAddressOrTheDefault) {
  struct Row {
    const char* prefix;
    uint32_t server_code;
    const char* expect;
  };
  const Row rows[] = {{"", kCode, "in"},           {"5@", 5, "in"},          {"x5@", kCode, "in"},
                      {"", kCode + 1, ""},         {"5@", kCode, ""},        {"6@", 5, ""}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.prefix) + " against " + std::to_string(r.server_code));
    ScriptedPeer peer(steps_json({hello_step(r.server_code, kServerValue), kExpectRequest, send_step("RESP_OK", "in")}));
    start(peer, r.prefix);
    EXPECT_EQ(result(), r.expect);
    if (*r.expect == 0) {
      // A wrong code gets no request: the client leaves after the hello.
      EXPECT_EQ(peer.line("NOHELLO"), "NOHELLO") << peer.output();
      EXPECT_FALSE(peer.said("REQUEST")) << peer.output();
    }
  }
}

TEST_F(RkhttpClient, DefaultPortWhenTheAddressHasNoneOrAZeroOrAWord) {
  for (const char* tail : {"", ":0", ":x"}) {
    SCOPED_TRACE(tail);
    ScriptedPeer peer(steps_json({hello_step(kCode, kServerValue), kExpectRequest, send_step("RESP_OK", "here")}));
    ASSERT_GT(peer.port(), 0);
    TRkhttp_Limits limits;
    limits.default_port = peer.port();
    const std::string address = std::string("127.0.0.1") + tail;
    result_ = std::async(std::launch::async, [=] { return rkhttp_request(limits, address, "GET", "/", "", "").str(); });
    EXPECT_EQ(result(), "here");
  }
}

// How the answer packets add up. Every script ends with the peer holding the connection
// open, so an answer that does not end by its own packets would not end at all.
TEST_F(RkhttpClient, AnswerPacketsTable) {
  auto batch = [](std::vector<std::pair<const char*, std::string>> packets) {
    std::string s = "[\"batch\",[";
    for (size_t i = 0; i < packets.size(); i++)
      s += std::string(i ? "," : "") + "[\"" + packets[i].first + "\",\"" + rkhttp_hex(packets[i].second) + "\"]";
    return s + "]]";
  };
  std::string long_body;
  for (int i = 0; i < 300; i++) long_body += static_cast<char>('a' + i % 26);
  // Packets that fill, drain and refill the client's buffer; every piece differs.
  std::vector<std::pair<const char*, std::string>> pieces;
  std::string pieces_joined;
  for (int p = 0; p < 14; p++) {
    std::string piece;
    for (int i = 0; i < 3'000; i++) piece += static_cast<char>((p * 37 + i * 11 + i / 251) & 0xFF);
    pieces.emplace_back("RESP_DATA", piece);
    pieces_joined += piece;
  }
  pieces.emplace_back("RESP_OK", "");
  std::string large_ok;
  for (int i = 0; i < 50'000; i++) large_ok += static_cast<char>((i * 13 + i / 97) & 0xFF);
  struct Row {
    const char* name;
    std::vector<std::string> steps;
    std::string expect;
  };
  const std::vector<Row> rows = {
      {"many_packets_in_one_send", {batch(pieces), kHold}, pieces_joined},
      {"one_large_ok", {send_step("RESP_DATA", "ab"), send_step("RESP_OK", large_ok), kHold}, large_ok},
      {"data_then_ok_replaces", {send_step("RESP_DATA", "ab"), send_step("RESP_DATA", "cd"), send_step("RESP_OK", "xy"), kHold}, "xy"},
      {"empty_ok_after_data_keeps_it", {send_step("RESP_DATA", "ab"), send_step("RESP_DATA", "cd"), send_step("RESP_OK", ""), kHold}, "abcd"},
      {"empty_ok_alone", {send_step("RESP_OK", ""), kHold}, ""},
      {"all_in_one_read",
       {batch({{"RESP_HEADER", "hh"}, {"RESP_DATA", "ab"}, {"RESP_ERR", "ee"}, {"GET", "gg"}, {"RESP_DATA", "cd"}, {"RESP_OK", ""}}), kHold},
       "abcd"},
      // Codes outside the table are ignored, whatever came before them.
      {"unknown_codes_after_data", {batch({{"RESP_DATA", "ab"}, {"#7", "no"}, {"#0", "no"}, {"#255", "no"}, {"RESP_OK", ""}}), kHold}, "ab"},
      {"ok_in_one_read_replaces", {batch({{"RESP_DATA", "ab"}, {"RESP_OK", "xy"}, {"RESP_DATA", "zz"}}), kHold}, "xy"},
      {"one_byte_writes", {"[\"bytewise\"]", send_step("RESP_DATA", long_body), send_step("RESP_DATA", "!"), send_step("RESP_OK", ""), kHold}, long_body + "!"},
      {"one_byte_writes_empty_ok", {"[\"bytewise\"]", send_step("RESP_OK", ""), kHold}, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::string> steps{hello_step(kCode, kServerValue), kExpectRequest};
    steps.insert(steps.end(), r.steps.begin(), r.steps.end());
    ScriptedPeer peer(steps_json(steps));
    start(peer);
    EXPECT_TRUE(result() == r.expect) << r.name << "\n" << peer.output();
    EXPECT_EQ(peer.line("CLIENT_CLOSED"), "CLIENT_CLOSED 0");
  }
}

TEST_F(RkhttpClient, CloseEndsTheAnswerWithWhatCame) {
  struct Row {
    const char* name;
    std::vector<std::string> steps;
    const char* expect;
  };
  const std::vector<Row> rows = {
      {"data_then_close", {send_step("RESP_DATA", "ab"), send_step("RESP_DATA", "cd"), kClose}, "abcd"},
      {"close_without_answer", {kClose}, ""},
      {"close_in_the_middle_of_a_packet", {send_step("RESP_DATA", "ab"), "[\"raw\",\"b168\"]", kClose}, "ab"},
      {"close_before_the_hello", {}, ""},
      {"wrong_marker_ends", {send_step("RESP_DATA", "ab"), "[\"raw\",\"c1000000000000000000\"]", kHold}, "ab"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::string> steps;
    if (std::string_view(r.name) != "close_before_the_hello") steps = {hello_step(kCode, kServerValue), kExpectRequest};
    steps.insert(steps.end(), r.steps.begin(), r.steps.end());
    if (steps.empty()) steps.push_back(kClose);
    ScriptedPeer peer(steps_json(steps));
    start(peer);
    EXPECT_EQ(result(), r.expect) << peer.output();
  }
}

TEST_F(RkhttpClient, SilenceWithinTheLimitStillDelivers) {
  ScriptedPeer peer(steps_json({hello_step(kCode, kServerValue), kExpectRequest, "[\"wait_signal\"]",
                                send_step("RESP_OK", "late"), kHold}));
  start(peer);
  ASSERT_EQ(peer.line("WAITING"), "WAITING") << peer.output();
  ASSERT_TRUE(client_set_its_deadline());
  // 3 s pass; the client's waits time out and it keeps waiting.
  const int64_t reads = clock_.read_count();
  clock_.advance(3'000);
  ASSERT_TRUE(client_came_round(reads));
  clock_.advance(16'000);
  ASSERT_TRUE(client_came_round(clock_.read_count()));
  EXPECT_FALSE(done_now());
  ASSERT_EQ(::kill(peer.pid(), SIGUSR1), 0);
  EXPECT_EQ(result(), "late");
}

TEST_F(RkhttpClient, TwentySecondsOfSilenceEndEmpty) {
  ScriptedPeer peer(steps_json({hello_step(kCode, kServerValue), kExpectRequest, kHold}));
  start(peer);
  ASSERT_NE(peer.line("REQUEST"), "") << peer.output();
  ASSERT_TRUE(client_set_its_deadline());
  const int64_t reads = clock_.read_count();
  clock_.advance(19'999);
  ASSERT_TRUE(client_came_round(reads));
  EXPECT_FALSE(done_now());
  clock_.advance(1);
  EXPECT_EQ(result(), "");
  EXPECT_EQ(peer.line("CLIENT_CLOSED"), "CLIENT_CLOSED 0");
}

TEST_F(RkhttpClient, ServerWithoutHelloGetsNothingAndIsLeftAfterFiveSeconds) {
  ScriptedPeer peer(steps_json({kHold}));
  start(peer);
  ASSERT_EQ(peer.line("ACCEPTED"), "ACCEPTED");
  ASSERT_TRUE(client_set_its_deadline());
  const int64_t reads = clock_.read_count();
  clock_.advance(4'999);
  ASSERT_TRUE(client_came_round(reads));
  EXPECT_FALSE(done_now());
  clock_.advance(1);
  EXPECT_EQ(result(), "");
  EXPECT_EQ(peer.line("CLIENT_CLOSED"), "CLIENT_CLOSED 0");
}

TEST_F(RkhttpClient, HugeAnnouncementsEndTheAnswerWithoutWaiting) {
  // 4 GiB - 1 announced, four bytes sent, the connection held: the client must not wait.
  ScriptedPeer peer(steps_json({hello_step(kCode, kServerValue), kExpectRequest, send_step("RESP_DATA", "ab"),
                                "[\"announce\",\"RESP_DATA\",4294967295,\"63646566\"]", kHold}));
  start(peer);
  EXPECT_EQ(result(), "ab");
}

TEST_F(RkhttpClient, AnswerLimitCountsOnePacketAndTheGatheredBody) {
  TRkhttp_Limits limits;
  limits.max_answer = 1'000;
  const std::string six(600, 's');
  const std::string thousand(1'000, 't');
  struct Row {
    const char* name;
    std::vector<std::string> steps;
    std::string expect;
  };
  const std::vector<Row> rows = {
      {"gathered_past_the_limit", {send_step("RESP_DATA", six), send_step("RESP_DATA", six), kHold}, six},
      {"up_to_the_limit", {send_step("RESP_DATA", six), send_step("RESP_DATA", std::string(400, 'u')), send_step("RESP_OK", ""), kHold},
       six + std::string(400, 'u')},
      {"one_ok_at_the_limit", {send_step("RESP_OK", thousand), kHold}, thousand},
      {"one_ok_past_the_limit", {send_step("RESP_DATA", "ab"), send_step("RESP_OK", thousand + "!"), kHold}, "ab"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::string> steps{hello_step(kCode, kServerValue), kExpectRequest};
    steps.insert(steps.end(), r.steps.begin(), r.steps.end());
    ScriptedPeer peer(steps_json(steps));
    start(peer, "", limits);
    EXPECT_TRUE(result() == r.expect) << r.name;
  }
}

TEST_F(RkhttpClient, NothingListeningGivesEmpty) {
  // A port that was just free: the connect is refused at once.
  int port = 0;
  {
    ScriptedPeer gone(steps_json({kClose}));
    port = gone.port();
  }
  ASSERT_GT(port, 0);
  EXPECT_EQ(rkhttp_get("127.0.0.1:" + std::to_string(port), "/").str(), "");
}

}  // namespace yq_rkhttp_cli_base_net_test
}  // namespace qelt

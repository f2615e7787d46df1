// Sign-in against the stand-in sign-in address on 127.0.0.1, on a test clock: the plain
// body (checked by python3's hashlib), the two-step exchange with its replay, retries,
// resend and end codes, a refused step 1, a step that throws, silence, the saved login
// and the facade, and no secret in a debug datagram or a file of the data area.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client/module/zuv_net_dm.h"
#include "client/module/zuv_net_dm_login.h"
#include "client/temp_home.h"
#include "foundation/json/ex_funcs_json.h"
#include "foundation/system/ex_funcs_summary.h"
#include "foundation/system/posix_io.h"
#include "http/client/yq_http_new_cli.h"
#include "overlay/core/lib_vorn_cli_interface.h"
#include "support/curl_answer.h"
#include "support/fake_service_web.h"
#include "support/scope_exit.h"
#include "support/temp_tree.h"
#include "support/test_clock.h"
#include "support/wait.h"

namespace qelt {
namespace zuv_net_dm_login_net_test {

using testing::FakeServiceWeb;

constexpr int64_t kHour = 3'600'000;

// Datagrams sent to the debug port while it lives (none when the port is taken). Every
// process on the machine sends its debug lines there (a threaded server says "listen on"
// at each start), so a thread of its own takes them as they come: while the test thread
// was busy signing in, others' lines once filled the socket's buffer and the line looked
// for was dropped.
class DebugPortSink {
 public:
  DebugPortSink() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(kDebugLogPort);
    bound_ = fd_ && ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    if (bound_) reader_ = std::thread([this] { read_until_stopped(); });
  }
  ~DebugPortSink() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
  }
  DebugPortSink(const DebugPortSink&) = delete;
  DebugPortSink& operator=(const DebugPortSink&) = delete;
  bool bound() const { return bound_; }
  // Every datagram taken so far.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> g(m_);
    return lines_;
  }
  bool saw(const std::string& part) {
    std::lock_guard<std::mutex> g(m_);
    for (const std::string& l : lines_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  void read_until_stopped() {
    std::vector<char> buf(65536);
    while (!stop_.load()) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (poll_retry(&p, 1, 20) <= 0) continue;
      for (;;) {
        const ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
        if (n < 0) break;
        std::lock_guard<std::mutex> g(m_);
        lines_.emplace_back(buf.data(), static_cast<size_t>(n));
      }
    }
  }

  UniqueFd fd_;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::vector<std::string> lines_;
  std::thread reader_;
};

class SignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc.ok());
    dm = std::make_unique<TIYM_NET_DM>();
    dm->edit_urls([&](TIYM_NET_DM_Urls& u) {
      u.login = svc.login_url();
      u.base = "http://127.0.0.1:1/";
    });
  }
  void TearDown() override { set_sign_in_post(nullptr); }

  // Runs the sign-in on a thread of its own (xlock is re-entrant), moving the clock over
  // each pause it waits in; with jump_ms, also over the client's time-outs.
  std::string sign_in(const std::string& params, int64_t jump_ms = 0) {
    std::atomic<bool> done{false};
    std::string answer;
    std::string error;
    std::thread t([&] {
      try {
        answer = zuv_sign_in(*dm, ByteString(params)).str();
      } catch (const std::exception& e) {
        error = e.what();
      }
      done.store(true);
    });
    testing::ScopeExit join([&] {
      svc.release();
      t.join();
    });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    size_t seen = svc.requests().size();
    while (!done.load() && std::chrono::steady_clock::now() < limit) {
      // A jump follows each request the server took (the client then waits for its
      // answer), or 200 ms without news.
      testing::wait_for(
          [&] {
            return done.load() || sign_in_pause_until() > clock.get() || (jump_ms > 0 && svc.requests().size() != seen);
          },
          std::chrono::milliseconds(jump_ms > 0 ? 200 : 1000));
      const int64_t until = sign_in_pause_until();
      if (until > clock.get()) {
        clock.set(until);
      } else if (jump_ms > 0 && !done.load()) {
        seen = svc.requests().size();
        clock.advance(jump_ms);
      }
    }
    EXPECT_TRUE(done.load()) << "the sign-in did not end";
    if (!error.empty()) throw std::runtime_error(error);
    return answer;
  }

  testing::TempHome home;
  testing::ScopedEnv xdg{"XDG_CONFIG_HOME", (home.home() + "/xdg").c_str()};
  testing::ManualClock clock;
  FakeServiceWeb svc{{{"alice", "s3cret-pw"}, {"q\"b\\x", "pw 2"}}};
  std::unique_ptr<TIYM_NET_DM> dm;
};

TEST_F(SignIn, PlainBodyHoldsTheDigestsOfPythonsHashlibAndTheAnswerComesBackAsItIs) {
  const char* check = R"(
import base64, hashlib, json, sys
body, user, pw = sys.argv[1], sys.argv[2], sys.argv[3]
d = json.loads(base64.b64decode(body, validate=True))
md5 = lambda s: hashlib.md5(s.encode()).hexdigest()
assert list(d) == ["user", "pass", "key"], list(d)
assert d["user"] == user and d["pass"] == md5(pw) and d["key"] == md5(user + pw), d
print("OK")
)";
  struct Case {
    std::string params, user, pass;
  };
  // Any mode but exactly "zvlogin" signs in plainly; a JSON user is read unescaped.
  const std::vector<Case> cases = {
      {"mode=web&user=alice&pass=s3cret-pw", "alice", "s3cret-pw"},
      {"mode=ZVLOGIN&user=alice&pass=s3cret-pw", "alice", "s3cret-pw"},
      {R"({"mode":"Zvlogin","user":"q\"b\\x","pass":"pw 2"})", "q\"b\\x", "pw 2"},
      {R"({"user":"alice","pass":"s3cret-pw"})", "alice", "s3cret-pw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    dm->swap_VORN_Cli(std::make_shared<TVORN_Cli_class>("{}"));
    const size_t before = svc.requests().size();
    const std::string answer = sign_in(c.params);
    EXPECT_EQ(answer, "{\"ret\":1,\"msg\":\"plain ok\",\"user\":\"" + c.user + "\"}");
    const std::vector<FakeServiceWeb::Request> seen = svc.requests();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().step, 0);
    const testing::CommandResult r = testing::run_command({"/usr/bin/python3", "-c", check, seen.back().body, c.user, c.pass});
    EXPECT_EQ(r.output, "OK\n");
    EXPECT_FALSE(dm->get_VORN_Cli()) << "a fresh sign-in ends the overlay client";
  }
  EXPECT_EQ(dm->get_RT().login_token.str(), "") << "the plain form keeps no token";
  EXPECT_EQ(dm->get_last_login().at_time, 0);
  EXPECT_EQ(sign_in("mode=web&user=alice&pass=wrong"), "{\"ret\":-1,\"msg\":\"plain refused\"}");
}

TEST_F(SignIn, TheRouteReachesTheSignInInAnyLetterCase) {
  if (!testing::program_on_path("curl")) GTEST_SKIP() << "curl missing";
  ASSERT_TRUE(dm->start_web_svr());
  const testing::CurlAnswer a = testing::curl_answer(dm->trusted_origin().str() + "/@func/DoLogin",
                                                     {"--data-binary", "mode=web&user=alice&pass=s3cret-pw"});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"ret\":1,\"msg\":\"plain ok\",\"user\":\"alice\"}");
  EXPECT_EQ(svc.count(0), 1);
}

TEST_F(SignIn, TwoStepSucceedsAndTheSameParametersWithinFifteenSecondsAreAnsweredWithoutAnExchange) {
  const std::string params = "mode=zvlogin&user=alice&pass=s3cret-pw";
  const std::string first = sign_in(params);
  ASSERT_EQ(svc.tokens().size(), 1u);
  const std::string token = svc.tokens()[0];
  EXPECT_EQ(json_get(ByteString(first), "Token").str(), token);
  EXPECT_EQ(dm->get_RT().login_token.str(), token);
  const ByteString saved = json_get(ByteString(first), "saveLogin");
  ByteString m, u, p;
  ASSERT_TRUE(unpack_saved_login(*dm, saved, m, u, p)) << first;
  EXPECT_EQ(m.str(), "zvlogin");
  EXPECT_EQ(u.str(), "alice");
  EXPECT_EQ(p.str(), "s3cret-pw");
  EXPECT_EQ(dm->get_last_login().login_ret.str(), first);
  EXPECT_EQ(svc.count(1), 1);
  EXPECT_EQ(svc.count(2), 1);

  clock.advance(10'000);
  EXPECT_EQ(sign_in(params), first) << "\"saveLogin\" included";
  EXPECT_EQ(svc.count(1), 1);
  EXPECT_EQ(svc.count(2), 1);
  // Other parameter text (the same account) is another sign-in.
  sign_in(R"({"mode":"zvlogin","user":"alice","pass":"s3cret-pw"})");
  EXPECT_EQ(svc.count(1), 2);
  // 15 s after the last exchange the same text is sent again.
  clock.advance(15'000);
  const std::string third = sign_in(params);
  EXPECT_EQ(svc.count(1), 3);
  EXPECT_EQ(svc.count(2), 3);
  EXPECT_NE(third, first);
}

TEST_F(SignIn, TwoStepAnswersDecideSuccessRetriesAndTheEnd) {
  struct Case {
    const char* what;
    FakeServiceWeb::Step2 step2;
    int empty_step2;
    bool success;
    int step1, step2_sent;
  };
  const std::vector<Case> cases = {
      {"\"code\":0, counts as success", FakeServiceWeb::Step2::code0, 0, true, 1, 1},
      {"103 ends the attempts", FakeServiceWeb::Step2::ret103, 0, false, 1, 1},
      {"5 leads to three attempts", FakeServiceWeb::Step2::ret5, 0, false, 3, 3},
      {"an empty step-2 answer is sent again once", FakeServiceWeb::Step2::ok, 1, true, 1, 2},
      {"two empty answers end the attempt", FakeServiceWeb::Step2::ok, 2, true, 2, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dm->edit_RT([](TIYM_NET_DM_RT& rt) { rt.login_token = "old-token"; });
    dm->edit_last_login([](TIYM_NET_DM_Last_Login& l) { l = {}; });
    svc.set_step2(c.step2);
    svc.set_empty_step2(c.empty_step2);
    const int s1 = svc.count(1);
    const int s2 = svc.count(2);
    const std::string answer = sign_in("mode=zvlogin&user=alice&pass=s3cret-pw");
    EXPECT_EQ(svc.count(1) - s1, c.step1);
    EXPECT_EQ(svc.count(2) - s2, c.step2_sent);
    if (c.success) {
      EXPECT_EQ(dm->get_RT().login_token.str(), svc.tokens().back());
      EXPECT_NE(json_get(ByteString(answer), "saveLogin").str(), "");
      EXPECT_NE(dm->get_last_login().at_time, 0);
    } else {
      EXPECT_EQ(dm->get_RT().login_token.str(), "");
      EXPECT_EQ(json_get(ByteString(answer), "saveLogin").str(), "");
      EXPECT_EQ(dm->get_last_login().at_time, 0);
      EXPECT_EQ(json_get_int(ByteString(answer), "ret"), c.step2 == FakeServiceWeb::Step2::ret5 ? 5 : 103);
    }
  }
}

TEST_F(SignIn, ARefusedStepOneIsLoggedAndTheAttemptGoesOn) {
  DebugPortSink debug;
  svc.set_refuse_step1(1);
  const std::string answer = sign_in("mode=zvlogin&user=alice&pass=s3cret-pw");
  // Without a server nonce the first key cannot match; the second attempt signs in.
  EXPECT_EQ(svc.count(1), 2);
  EXPECT_EQ(svc.count(2), 2);
  EXPECT_EQ(json_get_int(ByteString(answer), "ret"), 1);
  if (debug.bound()) {
    EXPECT_TRUE(testing::wait_for([&] { return debug.saw("[zv-login] step=3, error="); }, std::chrono::seconds(10)));
  }
}

TEST_F(SignIn, AStepThatThrowsLeavesTheLockSoTheNextSignInGoesThrough) {
  std::atomic<int> step2{0};
  set_sign_in_post([&](const ByteString& url, const ByteString& body) -> ByteString {
    if (json_get_int(body, "step") == 2 && step2.fetch_add(1) == 0) throw std::runtime_error("link down");
    return TYQ_New_HTTP_Cli::http_Post(url.view(), body.view(), "");
  });
  EXPECT_THROW(sign_in("mode=zvlogin&user=alice&pass=s3cret-pw"), std::runtime_error);
  // Another thread: the lock is re-entrant, so only another thread shows it was left.
  const std::string answer = sign_in("mode=zvlogin&user=alice&pass=s3cret-pw");
  EXPECT_EQ(json_get_int(ByteString(answer), "ret"), 1);
  EXPECT_EQ(step2.load(), 2);
}

TEST_F(SignIn, ASilentServerEndsTheSignInAtTheClientsTimeOuts) {
  svc.set_silent(true);
  const int64_t start = clock.get();
  dm->edit_RT([](TIYM_NET_DM_RT& rt) { rt.login_token = "old-token"; });
  EXPECT_EQ(sign_in("mode=zvlogin&user=alice&pass=s3cret-pw", 31'000), "");
  EXPECT_EQ(dm->get_RT().login_token.str(), "");
  // At most three attempts of one step 1 and a step 2 sent twice, each given up at the
  // client's time-out (a request the clock overtook before it was sent never arrives).
  EXPECT_GE(svc.count(1), 1);
  EXPECT_LE(svc.count(1), 3);
  EXPECT_LE(svc.count(2), 6);
  EXPECT_GE(clock.get() - start, 30'000);
  svc.release();
  EXPECT_EQ(sign_in("mode=web&user=alice&pass=s3cret-pw", 0), "{\"ret\":1,\"msg\":\"plain ok\",\"user\":\"alice\"}");
}

TEST_F(SignIn, ASavedLoginOfThisClientUpTo400HoursOldSignsInAndKeepsTheOverlayClient) {
  const ByteString saved = pack_saved_login(*dm, "alice", "s3cret-pw", "zvlogin");
  ASSERT_EQ(saved.str().rfind("KTW:", 0), 0u);
  const std::string params = R"({"mode":"web","user":"_saved_","pass":")" + saved.str() + "\"}";
  const std::shared_ptr<TVORN_Cli_class> facade = std::make_shared<TVORN_Cli_class>("{}");
  dm->swap_VORN_Cli(facade);
  clock.advance(399 * kHour);
  const std::string answer = sign_in(params);
  EXPECT_EQ(json_get_int(ByteString(answer), "ret"), 1) << "the saved mode, user and password";
  EXPECT_EQ(svc.count(2), 1);
  EXPECT_EQ(dm->get_VORN_Cli(), facade);

  // 401 hours: a plain password for the user "_SAVED_", and a fresh sign-in.
  clock.advance(2 * kHour);
  const std::string late = sign_in(params);
  EXPECT_EQ(late, "{\"ret\":-1,\"msg\":\"plain refused\"}");
  const ByteString plain(FakeServiceWeb::base64_to_bytes(svc.requests().back().body));
  EXPECT_EQ(json_get(plain, "user").str(), "_saved_");
  EXPECT_FALSE(dm->get_VORN_Cli());
}

TEST_F(SignIn, NoSecretReachesADebugDatagramOrAFileOfTheDataArea) {
  DebugPortSink debug;
  if (!debug.bound()) GTEST_SKIP() << "port 23998 on 127.0.0.1 is taken";
  dm->init_local_db(false);
  svc.set_refuse_step1(1);
  const std::string first = sign_in("mode=zvlogin&user=alice&pass=s3cret-pw");
  const ByteString saved = json_get(ByteString(first), "saveLogin");
  ASSERT_FALSE(saved.empty());
  clock.advance(20'000);
  sign_in(R"({"mode":"x","user":"_SAVED_","pass":")" + saved.str() + "\"}");
  sign_in("mode=web&user=alice&pass=s3cret-pw");
  svc.set_step2(FakeServiceWeb::Step2::ret5);
  clock.advance(20'000);
  sign_in("mode=zvlogin&user=alice&pass=s3cret-pw");
  ASSERT_TRUE(testing::wait_for([&] { return debug.saw("[zv-login]"); }, std::chrono::seconds(10)));

  std::vector<std::string> secrets = {"s3cret-pw", FakeServiceWeb::md5_hex("s3cret-pw"), saved.str(),
                                      saved.str().substr(4, 40)};
  for (const std::string& t : svc.tokens()) secrets.push_back(t);
  for (const FakeServiceWeb::Request& r : svc.requests()) {
    if (r.step == 2) secrets.push_back(json_get(ByteString(r.body), "key").str());
    if (r.step == 0) secrets.push_back(r.body);
  }
  for (const std::string& line : debug.take()) {
    for (const std::string& s : secrets) EXPECT_EQ(line.find(s), std::string::npos) << line;
  }
  for (const auto& e : std::filesystem::recursive_directory_iterator(home.data())) {
    if (!e.is_regular_file()) continue;
    const std::string text = testing::read_file(e.path()).value_or("");
    for (const std::string& s : secrets) EXPECT_EQ(text.find(s), std::string::npos) << e.path();
  }
}

}  // namespace zuv_net_dm_login_net_test
}  // namespace qelt

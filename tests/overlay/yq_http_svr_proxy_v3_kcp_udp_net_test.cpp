// The overlay HTTP uplink against a KCP device on loopback (the mixed server answering
// over KCP on a kernel datagram socket), driven directly and as the page's road: curl to
// the local web server, whose function hook hands the connection to the uplink.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/ex_funcs_file.h"
#include "foundation/ex_funcs_time.h"
#include "http/iy_web_svr.h"
#include "net/yq_svr_socket_v3.h"
#include "overlay/yq_http_svr_proxy_v3_kcp_udp.h"
#include "support/curl_answer.h"
#include "support/mix_http_conn.h"
#include "support/temp_tree.h"
#include "support/test_clock.h"

namespace qelt {
namespace yq_http_svr_proxy_v3_kcp_udp_net_test {

// The device: "/bytes/N" N pattern bytes; "/404"; "/chunked" two chunks; "/empty" no
// body; "/silent" a head announcing 10 bytes, then nothing; "/cut/N" a head announcing N
// bytes, half of them, then the connection closed.
class DeviceConn : public TYQ_Socket_svr_conn_v3 {
 protected:
  void onRead() override {
    // One call may find several requests waiting, so it answers until ReadLine has no further head
    // to give.
    for (;;) {
      const ByteString head = ReadLine("\r\n\r\n");
      if (head.empty()) return;
      const std::string h = head.str();
      const size_t b = h.find(' ');
      // The text between the first two spaces: in "GET /bytes/70 HTTP/1.1" they stand at 3 and 13,
      // so 13 - 3 - 1 = 9 characters are taken from position 4.
      const std::string path = h.substr(b + 1, h.find(' ', b + 1) - b - 1);
      std::string a;
      bool close_after = false;
      if (path.rfind("/bytes/", 0) == 0) {
        // Skips the 7 characters of "/bytes/"; text that is no number parses as 0 and gives an
        // empty body.
        const std::string body = testing::mix_http_pattern(std::strtoull(path.c_str() + 7, nullptr, 10));
        a = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nX-Dev: 1\r\n\r\n" + body;
      } else if (path == "/chunked") {
        // The sizes 5 and 6 must match "hello" and " world" (with its leading space), and the zero
        // chunk ends the body.
        a = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Dev: 2\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
      } else if (path == "/empty") {
        a = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
      } else if (path == "/silent") {
        a = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
      } else if (path.rfind("/cut/", 0) == 0) {
        // The head names the full size while only half follows: "/cut/200000" announces 200000
        // bytes and sends 100000, so the receiver can tell the answer is incomplete.
        const std::string body = testing::mix_http_pattern(std::strtoull(path.c_str() + 5, nullptr, 10));
        a = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
            body.substr(0, body.size() / 2);
        close_after = true;
      } else {
        a = "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nno!";
      }
      SendData(a.data(), static_cast<int32_t>(a.size()), close_after);
    }
  }
};

class VuHttpUplink : public ::testing::Test {
 protected:
  void SetUp() override {
    dev.bind_ip = ByteString("127.0.0.1");
    // Set before SetActive, so that the first connection accepted is already a DeviceConn.
    dev.set_ConnClass([] { return std::make_shared<DeviceConn>(); });
    dev.SetActive(true);
    // No port is set here, so the server's own choice is read back, and url() depends on it. A
    // failed assertion in SetUp keeps the test body from running.
    ASSERT_GT(dev.Listen_port(), 0);
  }
  void TearDown() override { dev.SetActive(false); }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(dev.Listen_port()) + path;
  }
  TYQ_Socket_svr_New_mix dev;
  testing::TempDir dir;
};

// Polls the uplink as the relay does (waiting on what it names) until it is over; its
// bytes, or "<stuck>" after limit_ms.
std::string drain(IHttp_Uplink_Proxy& u, int64_t limit_ms = 30000) {
  std::string out;
  // The limit is looked at only when Poll has nothing to give, so a long transfer that keeps
  // moving is not cut short by it.
  const int64_t end = tick_msec() + limit_ms;
  std::vector<char> buf(1 << 16);
  for (;;) {
    // The sign steers the loop: negative means over, positive means bytes to read, zero means
    // wait.
    const int32_t n = u.Poll();
    if (n < 0) return out;
    if (n > 0) {
      // The offset is the count of all bytes read so far, not a position within the current piece,
      // so out must grow by exactly what was read.
      const int32_t got = u.Read_Data(static_cast<int64_t>(out.size()), buf.data(), static_cast<int32_t>(buf.size()));
      out.append(buf.data(), got);
      continue;
    }
    if (tick_msec() > end) return "<stuck>";
    TSvr_Idle_Wait w;
    // When the uplink names nothing to wait for, it is polled again 5 ms later.
    if (!u.Idle_Prepare(w)) w.due = tick_msec() + 5;
    std::vector<pollfd> p;
    for (const auto& f : w.fds) {
      p.push_back({f.fd, static_cast<short>((f.in ? POLLIN : 0) | (f.out ? POLLOUT : 0)), 0});
    }
    // Held within 0..100 ms. A due time already past would give a negative timeout, on which
    // poll() blocks without end; one 6000 ms away is cut to 100 so that the limit above is checked
    // again.
    const int64_t wait = std::max<int64_t>(0, std::min<int64_t>(w.due - tick_msec(), 100));
    ::poll(p.data(), p.size(), static_cast<int>(wait));
  }
}

TEST_F(VuHttpUplink, FactoriesTakeGetAndPostOnly) {
  struct Case {
    const char* method;
    bool made;
  } cases[] = {{"get", true}, {"GET", true}, {"Post", true}, {"put", false}, {"PUT", false}, {"delete", false}};
  // The method is matched without regard to case, and both factories must agree on each one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    EXPECT_EQ(TYQ_vuHttp_v3_proxy_connector::CreateHttpUplink(c.method, url("/x"), "", "", nullptr) != nullptr,
              c.made);
    EXPECT_EQ(TYQ_vuHttp_v3_proxy_connector::CreateHttpUplink_AndCache(c.method, url("/x"), "", "",
                                                                       ByteString(dir / "a/b/c.cah"), nullptr) != nullptr,
              c.made);
  }
  // Caching: a name above 5 characters, its folder made at once.
  auto u = TYQ_vuHttp_v3_proxy_connector::CreateHttpUplink_AndCache("get", url("/x"), "", "",
                                                                    ByteString(dir / "f/g/h.cah"), nullptr);
  EXPECT_TRUE(static_cast<TYQ_vuHttp_v3_proxy_connector*>(u.get())->cache.enabled);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "f/g"));
  // "a.cah" has exactly 5 characters, one too few, so the uplink is made but does not cache.
  u = TYQ_vuHttp_v3_proxy_connector::CreateHttpUplink_AndCache("get", url("/x"), "", "", ByteString("a.cah"), nullptr);
  EXPECT_FALSE(static_cast<TYQ_vuHttp_v3_proxy_connector*>(u.get())->cache.enabled);
  // Holds before any Poll: the code is 200 from the start, the text is empty, and written bytes
  // are not taken.
  EXPECT_EQ(u->Response_Code(), 200);
  EXPECT_EQ(u->Response_Text().str(), "");
  EXPECT_EQ(u->Write_Data("abc", 3), 0);
}

// Line ends may be missing, bare LF or doubled, and the result is the same. Transfer-Encoding is
// dropped whatever its case and even with a space before the colon, but only as a whole name, so
// X-Transfer-Encoding stays.
TEST(VuHttpRelayHead, OneEmptyLineAndNoTransferEncoding) {
  struct Case {
    const char* line;
    const char* headers;
    const char* head;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n", "A: 1\r\nB: 2\r\n", "HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\n\r\n"},
      {"HTTP/1.1 200 OK", "A: 1", "HTTP/1.1 200 OK\r\nA: 1\r\n\r\n"},
      {"HTTP/1.1 200 OK\r\n", "", "HTTP/1.1 200 OK\r\n\r\n"},
      {"HTTP/1.1 200 OK\r\n", "transfer-encoding : chunked\r\nA: 1\r\n\r\n", "HTTP/1.1 200 OK\r\nA: 1\r\n\r\n"},
      {"HTTP/1.0 404 Not Found\n", "X-Transfer-Encoding: y\n", "HTTP/1.0 404 Not Found\r\nX-Transfer-Encoding: y\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(vuhttp_relay_head(c.line, c.headers).str(), c.head);
  }
}

// The 300000-byte body is larger than drain's 65536-byte buffer, so it needs at least five reads
// and checks the running offset. The chunked answer must come out decoded, with its
// Transfer-Encoding header gone.
TEST_F(VuHttpUplink, AnswersAsTheBrowserGetsThem) {
  struct Case {
    const char* method;
    std::string path;
    std::string head;
    std::string body;
  } cases[] = {
      {"GET", "/bytes/300000", "HTTP/1.1 200 OK\r\nContent-Length: 300000\r\nX-Dev: 1\r\n\r\n",
       testing::mix_http_pattern(300000)},
      {"POST", "/bytes/70", "HTTP/1.1 200 OK\r\nContent-Length: 70\r\nX-Dev: 1\r\n\r\n", testing::mix_http_pattern(70)},
      {"get", "/nothing-here", "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\n", "no!"},
      {"GET", "/chunked", "HTTP/1.1 200 OK\r\nX-Dev: 2\r\n\r\n", "hello world"},
      {"GET", "/empty", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto u = TYQ_vuHttp_v3_proxy_connector::CreateHttpUplink(c.method, url(c.path), "post body", "", nullptr);
    ASSERT_TRUE(u);
    const std::string got = drain(*u);
    EXPECT_EQ(got.size(), c.head.size() + c.body.size());
    // Compared as a bool so that a failure prints the first 200 bytes, not the whole body.
    EXPECT_TRUE(got == c.head + c.body) << got.substr(0, 200);
    EXPECT_EQ(static_cast<TYQ_vuHttp_v3_proxy_connector*>(u.get())->state(), TYQ_vuHttp_v3_proxy_connector::kStDone);
    // Stays 200 even for the device's 404; the true status travels only in the head bytes that
    // Read_Data gives.
    EXPECT_EQ(u->Response_Code(), 200);
  }
}

TEST_F(VuHttpUplink, CacheHoldsOnlyACompleteSuccessfulBody) {
  const std::string name = dir / "c/12/ab12.cah";
  // Longer than any body served below, so a new body written over it without truncation would
  // leave a tail of 'o' and fail the comparison.
  const std::string older(500'000, 'o');
  struct Case {
    std::string path;
    bool replaced;
  } cases[] = {{"/bytes/200000", true}, {"/cut/200000", false}, {"/nothing-here", false}, {"/empty", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::filesystem::create_directories(dir / "c/12");
    // Put back for each case, since a case that replaces the file would spoil the next one's
    // starting point.
    testing::write_file(name, older);
    auto u = TYQ_vuHttp_v3_proxy_connector::CreateHttpUplink_AndCache("GET", url(c.path), "", "", ByteString(name),
                                                                      nullptr);
    const std::string got = drain(*u);
    // The connector is destroyed before the file is looked at, so whatever it does to its files on
    // the way out is included.
    u.reset();
    const std::string now = testing::read_file(name).value_or("");
    if (c.replaced) {
      // The cache holds the body alone, so the relayed head is cut off after its empty line.
      // "/empty" counts as a complete success and leaves a file of zero bytes.
      EXPECT_TRUE(now == got.substr(got.find("\r\n\r\n") + 4)) << now.size();
      struct stat st {};
      ASSERT_EQ(::stat(name.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    } else {
      EXPECT_TRUE(now == older) << now.size();
    }
    // No temporary file is left beside it.
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir / "c/12")) {
      (void)e;
      ++files;
    }
    EXPECT_EQ(files, 1u);
  }
}

TEST_F(VuHttpUplink, SilentDeviceEndsByTheIdleRule) {
  auto u = TYQ_vuHttp_v3_proxy_connector::CreateHttpUplink("GET", url("/silent"), "", "", nullptr);
  auto* c = static_cast<TYQ_vuHttp_v3_proxy_connector*>(u.get());
  const int64_t t0 = tick_msec();
  const std::string got = drain(*u);
  const int64_t took = tick_msec() - t0;
  // The head is passed on although none of its 10 bytes ever came; the failure shows only in the
  // state.
  EXPECT_EQ(got, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
  EXPECT_EQ(c->state(), TYQ_vuHttp_v3_proxy_connector::kStFailed);
  EXPECT_GE(took, TYQ_vuHttp_v3_proxy_connector::kSilenceMsec);
  // Well under drain's own limit of 30000 ms, so the end came from the connector and not from the
  // test giving up.
  EXPECT_LT(took, 15000);
}

TEST_F(VuHttpUplink, IdleRuleOnTheClockHook) {
  // Stands before the connector, so that the connector's idle time is counted on this clock from
  // its first Poll.
  testing::ManualClock clock;
  // "put" would not be made by the factory: a connector with another method sends nothing.
  TYQ_vuHttp_v3_proxy_connector c(nullptr);
  c.params.method = ByteString("PUT");
  c.params.url = ByteString(url("/x"));
  EXPECT_EQ(c.Poll(), 0);
  EXPECT_EQ(c.state(), TYQ_vuHttp_v3_proxy_connector::kStRunning);
  TSvr_Idle_Wait w;
  ASSERT_TRUE(c.Idle_Prepare(w));
  // One past the limit, because silence of exactly kSilenceMsec is still allowed.
  EXPECT_EQ(w.due, clock.get() + TYQ_vuHttp_v3_proxy_connector::kSilenceMsec + 1);
  clock.advance(5000);
  EXPECT_EQ(c.Poll(), 0);
  EXPECT_EQ(c.state(), TYQ_vuHttp_v3_proxy_connector::kStRunning);
  // 5000 ms left it running, and this one more makes 5001, past the limit.
  clock.advance(1);
  EXPECT_EQ(c.Poll(), 0);
  EXPECT_EQ(c.state(), TYQ_vuHttp_v3_proxy_connector::kStFailed);
  // The Poll that finds the silence still returns 0; only the one after it reports the end.
  EXPECT_EQ(c.Poll(), -1);
}

// ---- the page's road ----

class VuHttpPageRoad : public VuHttpUplink {
 protected:
  void SetUp() override {
    // The device starts first and stops last, because the web server's hook builds its uplinks
    // from the device's port.
    VuHttpUplink::SetUp();
    // The hook reads method and cache_name at each request, so a test changes them between two
    // curl calls without restarting the server.
    web.on_func_call = [this](int32_t handle, const ByteString&, const ByteString& params, const ByteString&,
                              int32_t& code) {
      // params: the device path.
      auto u = TYQ_vuHttp_v3_proxy_connector::CreateHttpUplink_AndCache(method, url(params.str()), "", "",
                                                                        ByteString(cache_name), nullptr);
      if (!u) {
        code = 404;
        return ByteString("no uplink");
      }
      web.ProxyResponse(handle, u);
      // Tells the server that the uplink now answers on this connection, so the empty string
      // returned below is not the answer.
      code = TIYM_web_svr::kCodeProxied;
      return ByteString();
    };
    web.SetActive(true);
    ASSERT_TRUE(web.Active());
  }
  void TearDown() override {
    web.SetActive(false);
    VuHttpUplink::TearDown();
  }
  // curl -i of the hook with the device path as its query; the answer file's path.
  testing::CurlAnswer curl(const std::string& dev_path) {
    const std::string out = dir / "curl.out";
    std::filesystem::remove(out);  // a curl that got nothing leaves no older answer behind
    // The -i option puts the head into the output file for parse_curl_answer, and the single
    // quotes keep the shell from reading the '?' as a pattern. curl's exit status is ignored: a
    // failure shows as an empty or short answer.
    const std::string cmd = "curl -s -S -i --max-time 120 -o " + out + " 'http://127.0.0.1:" +
                            std::to_string(web.Listen_Port()) + "/@func/vorn?" + dev_path + "'";
    (void)std::system(cmd.c_str());
    return testing::parse_curl_answer(testing::read_file(out).value_or(""));
  }
  TIYM_web_svr web;
  std::string method = "get";
  std::string cache_name;
};

TEST_F(VuHttpPageRoad, CurlReadsWhatTheDeviceAnswered) {
  cache_name = dir / "cache/7/big.cah";
  const size_t big = 64u << 20;
  testing::CurlAnswer a = curl("/bytes/" + std::to_string(big));
  EXPECT_EQ(a.status, 200) << a.status_line;
  EXPECT_EQ(a.body.size(), big) << a.status_line;
  EXPECT_TRUE(a.body == testing::mix_http_pattern(big));
  // Checked before the next request, since cache_name stays in force and a later success would
  // replace the file. It is read as soon as curl returns, so the cache must be complete by then.
  EXPECT_TRUE(testing::read_file(cache_name).value_or("") == a.body);
  a = curl("/nothing-here");
  EXPECT_EQ(a.status, 404) << a.status_line << " " << a.body.substr(0, 100);
  EXPECT_EQ(a.body, "no!");
  a = curl("/chunked");
  EXPECT_EQ(a.status, 200);
  // The body reached curl already decoded; a header left in would make curl look for chunk sizes
  // in plain text.
  EXPECT_EQ(a.h("transfer-encoding"), "");
  EXPECT_EQ(a.body, "hello world");
  a = curl("/empty");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "");
  // "put" gets no uplink: the hook answers by itself.
  method = "put";
  a = curl("/bytes/5");
  EXPECT_EQ(a.status, 404);
  // The 404 alone could have come from the device, so the body is checked as well.
  EXPECT_NE(a.body, testing::mix_http_pattern(5));
}

}  // namespace yq_http_svr_proxy_v3_kcp_udp_net_test
}  // namespace qelt

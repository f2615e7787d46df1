// The overlay HTTP uplink against a KCP device on loopback (the mixed server answering
// over KCP on a kernel datagram socket), driven directly as the relay drives it. The
// page's road through the local web server is in yq_http_svr_proxy_v3_kcp_udp_page_net_test.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/system/ex_funcs_file.h"
#include "foundation/system/ex_funcs_time.h"
#include "overlay/card/yq_tap_vn_virtual_v2.h"
#include "overlay/core/yq_http_svr_proxy_v3_kcp_udp.h"
#include "overlay/vtap_test_frames.h"
#include "overlay/vuhttp_device.h"
#include "support/mix_http_conn.h"
#include "support/temp_tree.h"
#include "support/test_clock.h"

namespace qelt {
namespace yq_http_svr_proxy_v3_kcp_udp_net_test {

class VuHttpUplink : public vuhttp_device::DeviceFixture {};

// Polls the uplink as the relay does (waiting on what it names) until it is over; its
// bytes, or "<stuck>" after limit_ms.
std::string drain(IHttp_Uplink_Proxy& u, int64_t limit_ms = 30000) {
  std::string out;
  const int64_t end = tick_msec() + limit_ms;
  std::vector<char> buf(1 << 16);
  for (;;) {
    const int32_t n = u.Poll();
    if (n < 0) return out;
    if (n > 0) {
      const int32_t got = u.Read_Data(static_cast<int64_t>(out.size()), buf.data(), static_cast<int32_t>(buf.size()));
      out.append(buf.data(), got);
      continue;
    }
    if (tick_msec() > end) return "<stuck>";
    TSvr_Idle_Wait w;
    if (!u.Idle_Prepare(w)) w.due = tick_msec() + 5;
    std::vector<pollfd> p;
    for (const auto& f : w.fds) {
      p.push_back({f.fd, static_cast<short>((f.in ? POLLIN : 0) | (f.out ? POLLOUT : 0)), 0});
    }
    const int64_t wait = std::max<int64_t>(0, std::min<int64_t>(w.due - tick_msec(), 100));
    ::poll(p.data(), p.size(), static_cast<int>(wait));
  }
}

// An uplink made by make(), drained. The client gives a connect attempt 4 s and the
// uplink fails at the first attempt missed; on a loaded machine the device's answer to the
// KCP connect came later than that once (no byte, 4.2 s). That failure is the load's, not
// what these tests look at: an uplink that ended before any byte with its client's connect
// failure counted is made again, three times at most.
struct Drained {
  std::shared_ptr<IHttp_Uplink_Proxy> u;
  std::string got;
  int64_t took_ms = 0;
};
template <class Make>
Drained drain_connected(Make make) {
  Drained d;
  for (int attempt = 0; attempt < 3; ++attempt) {
    d.u = make();
    if (!d.u) return d;
    const int64_t t0 = tick_msec();
    d.got = drain(*d.u);
    d.took_ms = tick_msec() - t0;
    const auto* c = static_cast<TYQ_vuHttp_v3_proxy_connector*>(d.u.get());
    if (!d.got.empty() || c->uplink->runtime().counter_connect_error == 0) break;
  }
  return d;
}

TEST_F(VuHttpUplink, FactoriesTakeGetAndPostOnly) {
  struct Case {
    const char* method;
    bool made;
  } cases[] = {{"get", true}, {"GET", true}, {"Post", true}, {"put", false}, {"PUT", false}, {"delete", false}};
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
  u = TYQ_vuHttp_v3_proxy_connector::CreateHttpUplink_AndCache("get", url("/x"), "", "", ByteString("a.cah"), nullptr);
  EXPECT_FALSE(static_cast<TYQ_vuHttp_v3_proxy_connector*>(u.get())->cache.enabled);
  EXPECT_EQ(u->Response_Code(), 200);
  EXPECT_EQ(u->Response_Text().str(), "");
  EXPECT_EQ(u->Write_Data("abc", 3), 0);
}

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
    const Drained d = drain_connected(
        [&] { return TYQ_vuHttp_v3_proxy_connector::CreateHttpUplink(c.method, url(c.path), "post body", "", nullptr); });
    const auto& u = d.u;
    ASSERT_TRUE(u);
    const std::string& got = d.got;
    EXPECT_EQ(got.size(), c.head.size() + c.body.size());
    EXPECT_TRUE(got == c.head + c.body) << got.substr(0, 200);
    EXPECT_EQ(static_cast<TYQ_vuHttp_v3_proxy_connector*>(u.get())->state(), TYQ_vuHttp_v3_proxy_connector::kStDone);
    EXPECT_EQ(u->Response_Code(), 200);
  }
}

TEST_F(VuHttpUplink, CacheHoldsOnlyACompleteSuccessfulBody) {
  const std::string name = dir / "c/12/ab12.cah";
  const std::string older(500'000, 'o');
  struct Case {
    std::string path;
    bool replaced;
  } cases[] = {{"/bytes/200000", true}, {"/cut/200000", false}, {"/nothing-here", false}, {"/empty", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::filesystem::create_directories(dir / "c/12");
    testing::write_file(name, older);
    Drained d = drain_connected([&] {
      return TYQ_vuHttp_v3_proxy_connector::CreateHttpUplink_AndCache("GET", url(c.path), "", "", ByteString(name),
                                                                      nullptr);
    });
    const std::string got = d.got;
    d.u.reset();
    const std::string now = testing::read_file(name).value_or("");
    if (c.replaced) {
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
  const Drained d =
      drain_connected([&] { return TYQ_vuHttp_v3_proxy_connector::CreateHttpUplink("GET", url("/silent"), "", "", nullptr); });
  const auto* c = static_cast<TYQ_vuHttp_v3_proxy_connector*>(d.u.get());
  EXPECT_EQ(d.got, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
  EXPECT_EQ(c->state(), TYQ_vuHttp_v3_proxy_connector::kStFailed);
  EXPECT_GE(d.took_ms, TYQ_vuHttp_v3_proxy_connector::kSilenceMsec);
  EXPECT_LT(d.took_ms, 15000);
}

// Once the device's bytes are handed on and nothing new has come, the relay waits on the
// device's socket: a step asked for at once would, in the local web server, go through its
// listen thread to another worker (two wakes between threads) only to find nothing again.
// The device here sends half its body and then nothing.
TEST_F(VuHttpUplink, WithNothingNewAfterBodyBytesTheRelayWaitsOnTheDevice) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n\r\n";
  std::shared_ptr<IHttp_Uplink_Proxy> u;
  std::string got;
  // Polled as drain() polls it, until the half the device sends has been handed on; made
  // again (three times at most) when it ended without a byte on a missed connect, as in
  // drain_connected.
  for (int attempt = 0; attempt < 3 && got.empty(); ++attempt) {
    u = TYQ_vuHttp_v3_proxy_connector::CreateHttpUplink("GET", url("/stall/20000"), "", "", nullptr);
    ASSERT_TRUE(u);
    std::vector<char> buf(1 << 16);
    const int64_t end = tick_msec() + 30000;
    while (got.size() < head.size() + 10000 && tick_msec() < end) {
      const int32_t n = u->Poll();
      if (n < 0) break;
      if (n > 0) {
        got.append(buf.data(), u->Read_Data(0, buf.data(), static_cast<int32_t>(buf.size())));
        continue;
      }
      TSvr_Idle_Wait w;
      if (!u->Idle_Prepare(w)) w.due = tick_msec() + 5;
      std::vector<pollfd> p;
      for (const auto& f : w.fds) p.push_back({f.fd, static_cast<short>(f.in ? POLLIN : 0), 0});
      ::poll(p.data(), p.size(), static_cast<int>(std::clamp<int64_t>(w.due - tick_msec(), 0, 100)));
    }
    const auto* c = static_cast<TYQ_vuHttp_v3_proxy_connector*>(u.get());
    if (!got.empty() || c->uplink->runtime().counter_connect_error == 0) break;
  }
  ASSERT_EQ(got, head + testing::mix_http_pattern(20000).substr(0, 10000));
  int asked_at_once = 0;
  TSvr_Idle_Wait w;
  for (int i = 0; i < 3 * TYQ_http_client_v3::kBodyLookSteps; ++i) {
    ASSERT_EQ(u->Poll(), 0);
    w = TSvr_Idle_Wait{};
    ASSERT_TRUE(u->Idle_Prepare(w));
    if (w.due > tick_msec()) break;
    ++asked_at_once;
  }
  EXPECT_EQ(asked_at_once, 0);
  EXPECT_GT(w.due, tick_msec());
  EXPECT_TRUE(std::any_of(w.fds.begin(), w.fds.end(), [](const TSvr_Idle_Wait::Fd& f) { return f.fd >= 0 && f.in; }));
}

TEST_F(VuHttpUplink, IdleRuleOnTheClockHook) {
  testing::ManualClock clock;
  // "put" would not be made by the factory: a connector with another method sends nothing.
  TYQ_vuHttp_v3_proxy_connector c(nullptr);
  c.params.method = ByteString("PUT");
  c.params.url = ByteString(url("/x"));
  EXPECT_EQ(c.Poll(), 0);
  EXPECT_EQ(c.state(), TYQ_vuHttp_v3_proxy_connector::kStRunning);
  TSvr_Idle_Wait w;
  ASSERT_TRUE(c.Idle_Prepare(w));
  EXPECT_EQ(w.due, clock.get() + TYQ_vuHttp_v3_proxy_connector::kSilenceMsec + 1);
  clock.advance(5000);
  EXPECT_EQ(c.Poll(), 0);
  EXPECT_EQ(c.state(), TYQ_vuHttp_v3_proxy_connector::kStRunning);
  clock.advance(1);
  EXPECT_EQ(c.Poll(), 0);
  EXPECT_EQ(c.state(), TYQ_vuHttp_v3_proxy_connector::kStFailed);
  EXPECT_EQ(c.Poll(), -1);
}

// Over a socket of the virtual card, which has no descriptor of its own, the relay's wait
// still ends when a datagram comes: the uplink names the socket's event descriptor. (It
// used to hand the socket the waker of a wait of its own that nobody waited on, so the
// relay slept to its next timer: about a second lost at each step of a request.)
TEST(VuHttpUplinkOnCard, TheRelaysWaitEndsWhenADatagramComesToTheCardSocket) {
  TYQ_Tap_Drivers_virtual card;
  card.set_mac_addr("02:00:00:00:00:02");
  card.set_ip_address("10.9.0.2", "255.255.255.0");
  card.SetActive(true);
  std::shared_ptr<TYQ_VM_UDP_Client> sock;
  auto u = TYQ_vuHttp_v3_proxy_connector::CreateHttpUplink("GET", "http://10.9.0.1:7000/x", "", "", [&] {
    sock = card.Create_UDP_Client();
    sock->SetActive(true);
    return std::static_pointer_cast<IUDP_Socket>(sock);
  });
  ASSERT_EQ(u->Poll(), 0);
  ASSERT_TRUE(sock && sock->Active());
  TSvr_Idle_Wait w;
  ASSERT_TRUE(u->Idle_Prepare(w));
  std::vector<pollfd> p;
  for (const auto& f : w.fds) {
    if (f.in) p.push_back({f.fd, POLLIN, 0});
  }
  ASSERT_FALSE(p.empty());
  EXPECT_EQ(::poll(p.data(), p.size(), 0), 0);  // nothing came yet
  const testing::Frame f =
      testing::vtap_ipv4({0x02, 0, 0, 0, 0, 0x02}, {0x02, 0, 0, 0, 0, 0x01}, 17, testing::vtap_ip4(10, 9, 0, 1),
                         testing::vtap_ip4(10, 9, 0, 2),
                         testing::vtap_udp_payload(7000, static_cast<uint16_t>(sock->Bind_port()), "answer"));
  ASSERT_EQ(card.Write_Data(f.data(), static_cast<int32_t>(f.size())), static_cast<int32_t>(f.size()));
  EXPECT_EQ(::poll(p.data(), p.size(), 0), 1);
  u.reset();
}

}  // namespace yq_http_svr_proxy_v3_kcp_udp_net_test
}  // namespace qelt

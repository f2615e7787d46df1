// The overlay HTTP uplink on the page's road: curl, or a reader of our own that pauses,
// to the local web server, whose function hook hands the connection to the uplink, which
// fetches from a KCP device on loopback. QELT_OVERLAY_BIG=1 sends bigger bodies.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/system/ex_funcs_time.h"
#include "foundation/system/posix_io.h"
#include "http/server/iy_web_svr.h"
#include "http/server/yq_websockets_newcore.h"
#include "overlay/core/yq_http_svr_proxy_v3_kcp_udp.h"
#include "overlay/vuhttp_device.h"
#include "support/curl_answer.h"
#include "support/heap_use.h"
#include "support/mix_http_conn.h"
#include "support/temp_tree.h"
#include "support/wait.h"

namespace qelt {
namespace yq_http_svr_proxy_v3_kcp_udp_page_net_test {

using vuhttp_device::big_run;
using vuhttp_device::DeviceConn;
using vuhttp_device::pattern_at;

// ---- the page's road ----

// The connector as the relay sees it, noting on the relay's own thread the most bytes
// that ever waited in the connector for the browser, and whether it failed before it had
// a byte for the browser (the device did not answer in time).
class WatchedUplink : public IHttp_Uplink_Proxy {
 public:
  WatchedUplink(std::shared_ptr<IHttp_Uplink_Proxy> inner, std::atomic<int32_t>* most, std::atomic<bool>* unanswered)
      : inner_(std::move(inner)),
        c_(static_cast<TYQ_vuHttp_v3_proxy_connector*>(inner_.get())),
        most_(most),
        unanswered_(unanswered) {}
  int32_t Response_Code() override { return inner_->Response_Code(); }
  int32_t Poll() override {
    const int32_t n = inner_->Poll();
    const int32_t held = c_->out_buf.DataLength();
    if (held > most_->load()) most_->store(held);
    if (n < 0 && read_ == 0 && c_->state() == TYQ_vuHttp_v3_proxy_connector::kStFailed) unanswered_->store(true);
    return n;
  }
  ByteString Response_Text() override { return inner_->Response_Text(); }
  int32_t Read_Data(int64_t offset, void* buffer, int32_t length) override {
    const int32_t n = inner_->Read_Data(offset, buffer, length);
    if (n > 0) read_ += n;
    return n;
  }
  int32_t Write_Data(const void* buffer, int32_t length) override { return inner_->Write_Data(buffer, length); }
  bool Idle_Prepare(TSvr_Idle_Wait& w) override { return inner_->Idle_Prepare(w); }

 private:
  std::shared_ptr<IHttp_Uplink_Proxy> inner_;
  TYQ_vuHttp_v3_proxy_connector* c_;
  std::atomic<int32_t>* most_;
  std::atomic<bool>* unanswered_;
  int64_t read_ = 0;
};

class VuHttpPageRoad : public vuhttp_device::DeviceFixture {
 protected:
  void SetUp() override {
    DeviceFixture::SetUp();
    web.on_func_call = [this](int32_t handle, const ByteString&, const ByteString& params, const ByteString&,
                              int32_t& code) {
      // params: the device path.
      std::string m, cache;
      {
        std::lock_guard<std::mutex> g(route_m);
        m = method;
        cache = cache_name;
      }
      auto u = TYQ_vuHttp_v3_proxy_connector::CreateHttpUplink_AndCache(m, url(params.str()), "", "",
                                                                        ByteString(cache), nullptr);
      if (!u) {
        code = 404;
        return ByteString("no uplink");
      }
      web.ProxyResponse(handle, std::make_shared<WatchedUplink>(u, &most_held, &unanswered));
      code = TIYM_web_svr::kCodeProxied;
      return ByteString();
    };
    web.SetActive(true);
    ASSERT_TRUE(web.Active());
  }
  void TearDown() override {
    web.SetActive(false);
    DeviceFixture::TearDown();
  }
  // curl -i of the hook with the device path as its query, and curl's exit code. The
  // uplink gives the device 4 s for the KCP connect and 5 s for a first byte; on a loaded
  // machine the device missed them once, the uplink failed before any byte and curl got
  // an empty reply (twice in a row). That is the load's: a request whose uplink failed so
  // is made again, three times at most.
  testing::CurlAnswer curl(const std::string& dev_path, int* exit_code = nullptr) {
    const std::string out = dir / "curl.out";
    testing::CommandResult r;
    for (int attempt = 0; attempt < 3; ++attempt) {
      unanswered = false;
      std::filesystem::remove(out);  // a curl that got nothing leaves no older answer behind
      r = testing::run_command({"curl", "-s", "-S", "-i", "--max-time", "120", "-o", out,
                                "http://127.0.0.1:" + std::to_string(web.Listen_Port()) + "/@func/vorn?" + dev_path});
      if (!unanswered.load()) break;
    }
    if (exit_code != nullptr) *exit_code = r.exit_code;
    curl_said = "curl exit " + std::to_string(r.exit_code) + ": " + r.output;
    return testing::parse_curl_answer(testing::read_file(out).value_or(""));
  }
  TIYM_web_svr web;
  // What the hook's next uplink uses: the test sets them between calls, the server's
  // thread reads them.
  void route(const std::string& m, const std::string& cache) {
    std::lock_guard<std::mutex> g(route_m);
    method = m;
    cache_name = cache;
  }
  std::mutex route_m;
  std::string method = "get";
  std::string cache_name;
  std::atomic<int32_t> most_held{0};
  std::atomic<bool> unanswered{false};  // the last uplink failed before any byte
  std::string curl_said;  // the last curl's exit code and messages
};

TEST_F(VuHttpPageRoad, CurlReadsWhatTheDeviceAnswered) {
  const std::string cache_name = dir / "cache/7/big.cah";
  route("get", cache_name);
  const size_t big = big_run() ? size_t{64} << 20 : size_t{4} << 20;
  // Streamed: a device that first builds a big answer in one piece stays silent for
  // seconds on a loaded machine, and the uplink rightly gives it up after 5 s.
  testing::CurlAnswer a = curl("/stream/" + std::to_string(big));
  EXPECT_EQ(a.status, 200) << a.status_line << curl_said;
  EXPECT_EQ(a.body.size(), big) << a.status_line << curl_said;
  EXPECT_TRUE(a.body == testing::mix_http_pattern(big));
  EXPECT_TRUE(testing::read_file(cache_name).value_or("") == a.body);
  a = curl("/nothing-here");
  EXPECT_EQ(a.status, 404) << a.status_line << " " << a.body.substr(0, 100) << curl_said;
  EXPECT_EQ(a.body, "no!");
  a = curl("/chunked");
  EXPECT_EQ(a.status, 200) << curl_said;
  EXPECT_EQ(a.h("transfer-encoding"), "");
  EXPECT_EQ(a.body, "hello world");
  a = curl("/empty");
  EXPECT_EQ(a.status, 200) << curl_said;
  EXPECT_EQ(a.body, "");
  // "put" gets no uplink: the hook answers by itself.
  route("put", cache_name);
  a = curl("/bytes/5");
  EXPECT_EQ(a.status, 404);
  EXPECT_NE(a.body, testing::mix_http_pattern(5));
}

// A device that ends mid-body, or falls silent after its head: the browser's connection
// ends short of the announced length (curl: "transfer closed with outstanding read data
// remaining", 18; 28 would be curl's own time-out, the connection left open), what came is
// a true prefix, and an older, longer cache file stays as it was, with no temporary file
// left beside it. The silent one ends by the uplink's silence rule, not before it.
TEST_F(VuHttpPageRoad, BodyEndingShortFailsInCurlAndSparesTheCache) {
  struct Case {
    const char* dev_path;
    size_t size;  // announced
    bool silent;
  } cases[] = {{"/cut/600000", 600'000, false}, {"/silent", 10, true}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dev_path);
    const std::string folder = dir / ("cache/short" + std::to_string(n++));
    const std::string cache_name = folder + "/x.cah";
    route("get", cache_name);
    const std::string older(3'000'000, 'o');
    testing::write_file(cache_name, older);
    int rc = 0;
    const int64_t t0 = tick_msec();
    const testing::CurlAnswer a = curl(c.dev_path, &rc);
    const int64_t took = tick_msec() - t0;
    EXPECT_EQ(rc, 18) << curl_said;
    EXPECT_EQ(a.status, 200) << a.status_line;
    EXPECT_EQ(a.h("content-length"), std::to_string(c.size));
    EXPECT_LT(a.body.size(), c.size);
    EXPECT_TRUE(a.body == testing::mix_http_pattern(c.size).substr(0, a.body.size())) << a.body.size();
    if (c.silent) {
      EXPECT_EQ(a.body, "");
      EXPECT_GE(took, TYQ_vuHttp_v3_proxy_connector::kSilenceMsec);
    }
    EXPECT_TRUE(testing::read_file(cache_name).value_or("") == older);
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
      (void)e;
      ++files;
    }
    EXPECT_EQ(files, 1u);
  }
}

// The largest send buffer the kernel grows a TCP socket's to by itself.
int64_t tcp_wmem_max() {
  std::ifstream f("/proc/sys/net/ipv4/tcp_wmem");
  int64_t lo = 0, def = 0, hi = 0;
  f >> lo >> def >> hi;
  return hi > 0 ? hi : int64_t{4} << 20;
}

TEST_F(VuHttpPageRoad, ReaderPausingHoldsEveryBufferToItsBound) {
  const int64_t size = big_run() ? int64_t{1} << 30 : int64_t{16} << 20;
  const int64_t before_pause = 1 << 20;
  const int rcvbuf = 64 << 10;
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_GE(fd.get(), 0);
  ASSERT_EQ(::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(web.Listen_Port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string rq = "GET /@func/vorn?/stream/" + std::to_string(size) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                         std::to_string(web.Listen_Port()) + "\r\n\r\n";
  ASSERT_TRUE(write_all(fd.get(), rq.data(), rq.size()));

  // What may wait between the device's making and our reading while we pause: the
  // device's queue and its session's send window, the client session's receive window,
  // the connector (its mark plus one step of the client), the relay's output, and the
  // kernel's buffers of the two TCP ends (ours as set, doubled; the server's at most the
  // size the kernel grows it to).
  const int64_t kcp_window = 512 * 1400;
  const int64_t connector = TYQ_vuHttp_v3_proxy_connector::kOutBufHighWater + kcp_window;
  const int64_t ours = DeviceConn::kStreamQueue + DeviceConn::kStreamPiece + 256 * 1400 + kcp_window + connector +
                       TYQ_WS_Conn::kRelayPauseAbove + TYQ_WS_Conn::kRelayPiece;
  const int64_t kernel = 2 * rcvbuf + tcp_wmem_max();
  const int64_t slack = 1 << 20;
  // On the heap the buffers may take up to twice what they hold: a FIFO grows its block by
  // doubling and keeps it.
  const int64_t heap_bound = 2 * ours + slack;

  std::string head;
  int64_t got = 0, bad = 0, first_bad = -1;
  std::vector<uint8_t> buf(256 << 10);
  int64_t heap_at_pause = 0, heap_most = 0, made_at_end = 0;
  bool paused = false, stuck = false;
  while (got < size) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) {
      stuck = true;
      break;
    }
    const ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
    if (n <= 0) break;
    size_t at = 0;
    if (head.find("\r\n\r\n") == std::string::npos) {
      head.append(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(n));
      const size_t end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      at = static_cast<size_t>(n) - (head.size() - end - 4);
      head.resize(end + 4);
    }
    for (; at < static_cast<size_t>(n); ++at, ++got) {
      if (buf[at] != pattern_at(static_cast<uint64_t>(got)) && bad++ == 0) first_bad = got;
    }
    if (!paused && got >= before_pause) {
      paused = true;
      // The reader stops for 2 s: that pause is what is tested. The heap is looked at
      // meanwhile.
      heap_at_pause = heap_most = testing::heap_in_use();
      testing::wait_for([&] {
        heap_most = std::max(heap_most, testing::heap_in_use());
        return false;  // the whole pause
      }, std::chrono::seconds(2));
      made_at_end = made.load();
      EXPECT_LE(made_at_end - got, ours + kernel + slack) << "made " << made_at_end << ", read " << got;
      EXPECT_LE(heap_most - heap_at_pause, heap_bound) << "heap grew while the reader paused";
    }
  }
  // Flat: the bytes that passed after the pause left nothing behind.
  const int64_t heap_at_end = testing::heap_in_use();
  EXPECT_LE(heap_at_end - heap_at_pause, heap_bound) << "heap grew with the bytes relayed";
  EXPECT_FALSE(stuck) << "no byte for 30 s after " << got;
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("Content-Length: " + std::to_string(size) + "\r\n"), std::string::npos) << head;
  EXPECT_EQ(got, size);
  EXPECT_EQ(bad, 0) << "first at " << first_bad;
  EXPECT_TRUE(paused);
  // The connector itself never held more than its mark and what one step of its client
  // brings.
  EXPECT_LE(most_held.load(), connector + slack);
  RecordProperty("made_ahead_at_pause_end", std::to_string(made_at_end - before_pause));
  RecordProperty("most_held", std::to_string(most_held.load()));
  RecordProperty("heap_growth_in_pause", std::to_string(heap_most - heap_at_pause));
  RecordProperty("heap_growth_at_end", std::to_string(heap_at_end - heap_at_pause));
}

}  // namespace yq_http_svr_proxy_v3_kcp_udp_page_net_test
}  // namespace qelt

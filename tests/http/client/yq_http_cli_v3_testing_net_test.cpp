// The polled client's test runner and HTTP data source on 127.0.0.1: 256 probes at once
// and a queue whose probes get their whole time-out (test clock), answers of any status
// reported as answered, the runner's loop idling while its probes wait, and the data
// source over nginx with and without an offset (nginx's access log shows the range).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/containers/ext_mem_fifo.h"
#include "foundation/system/posix_io.h"
#include "http/client/yq_http_cli_v3.h"
#include "support/nginx_peer.h"
#include "support/scope_exit.h"
#include "support/tcp_loopback.h"
#include "support/temp_tree.h"
#include "support/test_clock.h"
#include "support/wait.h"

namespace qelt {
namespace yq_http_cli_v3_testing_net_test {

// A listening socket on 127.0.0.1 that never accepts: connections complete in the
// kernel and no answer ever comes.
class Silent {
 public:
  Silent() {
    sockaddr_in a{};
    fd_.reset(testing::bind_loopback(SOCK_STREAM, a));
    if (fd_ && ::listen(fd_.get(), 1024) == 0) port_ = ntohs(a.sin_port);
  }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }

 private:
  UniqueFd fd_;
  int port_ = 0;
};

struct Report {
  bool ok = false;
  int32_t elapsed = 0;
  std::string tag, body;
};

struct Reports {
  std::mutex m;
  std::vector<Report> list;
  TYQ_Testor_Ret proc() {
    return [this](bool ok, int32_t elapsed, const ByteString& tag, const ByteString& body) {
      std::lock_guard<std::mutex> g(m);
      list.push_back({ok, elapsed, tag.str(), body.str()});
    };
  }
  size_t size() {
    std::lock_guard<std::mutex> g(m);
    return list.size();
  }
  std::vector<Report> copy() {
    std::lock_guard<std::mutex> g(m);
    return list;
  }
};

TEST(HttpTestRunner, ThreeHundredDestinations256RunTheRestWaitWithTheirWholeTimeout) {
  testing::ManualClock clock;
  Silent silent;
  ASSERT_GT(silent.port(), 0);
  Reports reports;
  TYQ_http_cli_testing runner;
  testing::ScopeExit off([&] { runner.SetActive(false); });
  runner.SetActive(true);
  for (int i = 0; i < 300; ++i) runner.add_test_dest("p" + std::to_string(i), silent.url(), 0, reports.proc());
  EXPECT_EQ(runner.running_count(), 256);
  EXPECT_EQ(runner.queued_count(), 44);

  // The default 20 s: the first 256 end together, unanswered.
  clock.advance(20'000);
  ASSERT_TRUE(testing::wait_for([&] { return reports.size() >= 256; }));
  std::vector<Report> first = reports.copy();
  ASSERT_EQ(first.size(), 256u);
  for (int i = 0; i < 256; ++i) {
    EXPECT_FALSE(first[i].ok);
    EXPECT_EQ(first[i].elapsed, 20'000);
    EXPECT_EQ(first[i].body, "");
  }
  ASSERT_TRUE(testing::wait_for([&] { return runner.queued_count() == 0 && runner.running_count() == 44; }));

  // The 44 started at 20 s and run until 40 s, not until their added time plus 20 s.
  clock.advance(19'999);
  const int64_t seen = runner.passes();
  runner.add_test_dest("p299", silent.url(), 0, reports.proc());  // a known tag: only a wake
  ASSERT_TRUE(testing::wait_for([&] { return runner.passes() > seen + 1; }));
  EXPECT_EQ(reports.size(), 256u);
  clock.advance(1);
  ASSERT_TRUE(testing::wait_for([&] { return reports.size() >= 300; }));
  std::vector<Report> all = reports.copy();
  ASSERT_EQ(all.size(), 300u);
  for (size_t i = 256; i < 300; ++i) {
    EXPECT_FALSE(all[i].ok) << all[i].tag;
    EXPECT_EQ(all[i].elapsed, 20'000) << all[i].tag;
    EXPECT_GE(std::stoi(all[i].tag.substr(1)), 256) << all[i].tag;
  }
  ASSERT_TRUE(testing::wait_for([&] { return runner.running_count() == 0; }));
}

TEST(HttpTestRunner, AnyCompleteAnswerIsReportedWithItsBody) {
  testing::NginxPeer nginx;
  if (!nginx.ok()) GTEST_SKIP() << "nginx is not available";
  nginx.put("ok.txt", "fine");
  Reports reports;
  TYQ_http_cli_testing runner;
  testing::ScopeExit off([&] { runner.SetActive(false); });
  runner.SetActive(true);
  const std::string base = "http://127.0.0.1:" + std::to_string(nginx.port());
  runner.add_test_dest("found", base + "/ok.txt", 10, reports.proc());
  runner.add_test_dest("missing", base + "/missing.txt", 10, reports.proc());
  ASSERT_TRUE(testing::wait_for([&] { return reports.size() == 2; }));
  for (const Report& r : reports.copy()) {
    SCOPED_TRACE(r.tag);
    EXPECT_TRUE(r.ok);
    EXPECT_GE(r.elapsed, 0);
    EXPECT_LT(r.elapsed, 10'000);
    if (r.tag == "found") {
      EXPECT_EQ(r.body, "fine");
    } else {
      EXPECT_NE(r.body.find("404 Not Found"), std::string::npos) << r.body;
    }
  }
}

TEST(HttpTestRunner, LoopIdlesWhileItsProbesWait) {
  Silent silent;
  Reports reports;
  TYQ_http_cli_testing runner;
  testing::ScopeExit off([&] { runner.SetActive(false); });
  runner.SetActive(true);
  for (int i = 0; i < 10; ++i) runner.add_test_dest("w" + std::to_string(i), silent.url(), 60, reports.proc());
  // Once every request is out, 200 ms pass with (almost) no pass: at the loop's 1 ms pace
  // there would be some 200.
  bool idle = false;
  for (int round = 0; round < 50 && !idle; ++round) {
    const int64_t before = runner.passes();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    idle = runner.passes() - before <= 3;
  }
  EXPECT_TRUE(idle);
  EXPECT_EQ(reports.size(), 0u);
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 1013) & 0xff);
  return s;
}

TEST(HttpDataSource, ReadsTheBodyInOrderWithARangeOnlyPastZero) {
  testing::TempDir logs;
  ::chmod(logs.path().c_str(), 0777);
  const std::string range_log = logs / "range.log";
  // Only requests that carry a Range header are logged, with its value.
  testing::NginxPeer nginx("access_log " + range_log + " combined if=$http_range;");
  if (!nginx.ok()) GTEST_SKIP() << "nginx is not available";
  const std::string body = pattern(3'000'000);
  nginx.put("data.bin", body);
  const std::string url = "http://127.0.0.1:" + std::to_string(nginx.port()) + "/data.bin";
  struct Case {
    int64_t offset;
    bool logged;
  } cases[] = {{0, false}, {1'000'000, true}, {2'999'999, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.offset);
    ::truncate(range_log.c_str(), 0);
    TYQ_HTTP_Data_source ds(url, "", k.offset, 0);
    ASSERT_TRUE(ds.http_cli->Request);
    EXPECT_EQ(ds.http_cli->Request->tag().str(), "_HTTP_DATA_SOURCE_");
    Tfifo_Mem_stream out(65536);
    // The first read waits for the answer instead of taking "nothing yet" for the end.
    EXPECT_EQ(ds.CopyDataTo(out, 0, 10'000'000), static_cast<int64_t>(body.size() - k.offset));
    EXPECT_TRUE(out.asString().str() == body.substr(static_cast<size_t>(k.offset)));
    EXPECT_FALSE(ds.failed());
    // nginx writes its log line once the answer is out.
    if (k.logged) {
      ASSERT_TRUE(testing::wait_for([&] { return testing::read_file(range_log).value_or("") != ""; }));
      EXPECT_NE(testing::read_file(range_log).value_or("").find("GET /data.bin"), std::string::npos);
    } else {
      // A second request with a range proves the log works, and the first left no line.
      TYQ_HTTP_Data_source probe(url, "", 1, 0);
      Tfifo_Mem_stream sink(65536);
      EXPECT_EQ(probe.CopyDataTo(sink, 0, 10), 10);
      ASSERT_TRUE(testing::wait_for([&] { return testing::read_file(range_log).value_or("") != ""; }));
      const std::string log = testing::read_file(range_log).value_or("");
      EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    }
  }
}

TEST(HttpDataSource, AnErrorAnswerIsAFailureNotData) {
  testing::NginxPeer nginx;
  if (!nginx.ok()) GTEST_SKIP() << "nginx is not available";
  nginx.put("small.bin", "0123456789");
  const std::string base = "http://127.0.0.1:" + std::to_string(nginx.port());
  {
    TYQ_HTTP_Data_source ds(base + "/missing.bin", "", 0, 0);
    char buf[100];
    EXPECT_EQ(ds.ReadData(buf, sizeof buf, 0), -1);
    EXPECT_TRUE(ds.failed());
  }
  {
    // A range past the end: 416, no data.
    TYQ_HTTP_Data_source ds(base + "/small.bin", "", 50, 0);
    Tfifo_Mem_stream out(1024);
    EXPECT_EQ(ds.CopyDataTo(out, 0, 100), 0);
    EXPECT_TRUE(ds.failed());
  }
}

}  // namespace yq_http_cli_v3_testing_net_test
}  // namespace qelt

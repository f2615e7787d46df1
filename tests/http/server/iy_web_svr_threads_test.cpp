// The local web server's 12 workers under clients on several threads while another
// thread swaps the UI pack, reloads it and changes the settings: every answer is one of
// the whole answers that could be right at that moment, never a mix or a cut body.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/system/posix_io.h"
#include "http/server/iy_web_svr.h"
#include "storage/files/yq_file_pack.h"
#include "support/scope_exit.h"
#include "support/stress.h"
#include "support/tcp_loopback.h"
#include "support/temp_tree.h"
#include "support/wait.h"

namespace qelt {
namespace iy_web_svr_threads_test {

// One GET on a connection of its own. The status goes to 0 first, so a connect or write that
// fails, or an answer without a whole head, comes back as status 0 with an empty body, which none
// of the checks takes for a right answer.
std::string fetch_body(int port, const std::string& target, int& status, int limit_ms = 20'000) {
  status = 0;
  const int fd = testing::connect_loopback(port);
  if (fd < 0) return "";
  UniqueFd owned(fd);
  const std::string rq = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  if (!write_all(fd, rq.data(), rq.size())) return "";
  const std::string raw = testing::read_n(fd, SIZE_MAX, limit_ms);
  const size_t end = raw.find("\r\n\r\n");
  // Twelve bytes are "HTTP/1.1 200": nine before the code, then its three digits, so the number
  // read at offset 9 lies inside the answer.
  if (raw.size() < 12 || end == std::string::npos) return "";
  status = std::atoi(raw.c_str() + 9);
  return raw.substr(end + 4);
}

// i * 13 alone repeats after 256 bytes and could hide a block sent twice or left out; i / 1000
// shifts the run after each 1,000 bytes. Byte 1,000 with seed 1 is 13,002 & 0xff = 202. Seeds 1
// and 2 differ at every position.
std::string pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 13 + static_cast<size_t>(seed) + i / 1000) & 0xff);
  return s;
}

// The client threads count wrong answers in atomics, and the checks run on the test's own thread
// after the joins.
TEST(WebSvrThreads, WorkersServeWhilePackAndSettingsChange) {
  testing::TempDir dir;
  const std::string a_page = pattern(40'000, 1);
  const std::string b_page = pattern(40'000, 2);
  const std::string big = pattern(1'200'000, 3);
  testing::write_file(dir / "a.html", a_page);
  testing::write_file(dir / "b.html", b_page);
  testing::write_file(dir / "www/big.bin", big);
  testing::write_file(dir / "www/small.txt", "small root file");
  {
    // Both packs hold a page under the same name, one added with add_File_comp and one with
    // add_File, and the clients expect the plain bytes from either. The block ends the pack
    // objects before the server is given their files.
    TYQ_File_Pack pa(ByteString(dir / "a.wpk"), 1);
    pa.add_File_comp(ByteString(dir / "a.html"), ByteString("/page.html"));
    TYQ_File_Pack pb(ByteString(dir / "b.wpk"), 1);
    pb.add_File(ByteString(dir / "b.html"), ByteString("/page.html"));
  }
  TIYM_web_svr web;
  web.SetRootFilePath(ByteString(dir / "www"));
  web.Setpack_file(ByteString(dir / "a.wpk"));
  std::atomic<int> hook_calls{0};
  web.on_func_call = [&](int32_t, const ByteString& name, const ByteString&, const ByteString&, int32_t& code) {
    hook_calls.fetch_add(1);
    code = 200;
    return ByteString("fn:" + name.str());
  };
  web.SetActive(true);
  ASSERT_TRUE(web.Active());
  // hook_calls is declared after web and so is destroyed before it. This guard, declared later
  // still, stops the server first, also when an ASSERT leaves the test early.
  testing::ScopeExit off([&] { web.SetActive(false); });
  const int port = web.Listen_Port();

  std::atomic<bool> stop{false};
  std::thread changer([&] {
    for (int i = 0; !stop.load(); ++i) {
      // Pack and debug mode alternate with period 2, the charset changes with period 3 and the
      // reload comes with period 5, so their combinations repeat only after 30 rounds.
      web.Setpack_file(ByteString(dir / (i % 2 ? "a.wpk" : "b.wpk")));
      if (i % 5 == 0) web.reload_packfile();
      web.Setdefault_charset(i % 3 ? "utf-8" : "");
      web.Setdebug_mode(i % 2 == 0);
      web.kvdb().SetValue(ByteString("k"), ByteString("v"));
      std::this_thread::yield();
    }
  });
  const int threads = testing::stress_threads(8);
  const int rounds = 12;
  std::atomic<int> bad{0};
  std::atomic<int> fn_ok{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < threads; ++t) {
    clients.emplace_back([&, t] {
      for (int r = 0; r < rounds; ++r) {
        int status = 0;
        const std::string page = fetch_body(port, "/page.html", status);
        // Either page is right, since the swap can fall at any moment, but it must be one of them
        // whole. Both are 40,000 bytes long, so the length alone would not show a mix.
        if (status != 200 || (page != a_page && page != b_page)) bad.fetch_add(1);
        if (fetch_body(port, "/small.txt", status) != "small root file" || status != 200) bad.fetch_add(1);
        const std::string name = "n" + std::to_string(t) + "_" + std::to_string(r);
        if (fetch_body(port, "/@func/" + name, status) == "fn:" + name && status == 200) fn_ok.fetch_add(1);
        // The server answers this name itself: the hook would have given "fn:clearCache", and its
        // calls would then outnumber threads * rounds.
        if (fetch_body(port, "/@func/clearCache", status) != "OK") bad.fetch_add(1);
        // Thread 1 takes the large file in rounds 1, 5 and 9, thread 2 in rounds 2, 6 and 10, so
        // the big bodies are spread among the small requests.
        if (r % 4 == t % 4 && (fetch_body(port, "/big.bin", status) != big || status != 200)) bad.fetch_add(1);
      }
    });
  }
  for (std::thread& c : clients) c.join();
  // Set after the clients are done, so the changes go on through the whole load, and before the
  // join, which would otherwise never return.
  stop.store(true);
  changer.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(fn_ok.load(), threads * rounds);
  EXPECT_EQ(hook_calls.load(), threads * rounds);
}

// A route that waits (a device search, a blocking download) holds only its own
// connection: files and other routes are answered meanwhile, by the other workers.
TEST(WebSvrThreads, RouteThatWaitsHoldsOnlyItsOwnConnection) {
  testing::TempDir dir;
  testing::write_file(dir / "www/index.htm", "<p>folder index</p>");
  std::mutex hold_m;
  std::condition_variable hold_cv;
  bool released = false;
  std::atomic<int> held{0};
  TIYM_web_svr web;
  web.SetRootFilePath(ByteString(dir / "www/"));
  web.on_func_call = [&](int32_t, const ByteString& name, const ByteString&, const ByteString&, int32_t&) {
    if (name.view() != "hold") return ByteString("quick");
    // Counted before the wait, so the test can tell that a worker is inside the hook before it
    // sends the other requests.
    held.fetch_add(1);
    std::unique_lock<std::mutex> lk(hold_m);
    hold_cv.wait(lk, [&] { return released; });
    return ByteString("held");
  };
  const auto release = [&] {
    std::lock_guard<std::mutex> g(hold_m);
    released = true;
    hold_cv.notify_all();
  };
  // The server stops before the latch it waits on goes away.
  testing::ScopeExit unlatch([&] {
    // The latch opens before the stop, so a worker still waiting in the hook can finish. After a
    // normal run this is the second release, which merely sets the flag again.
    release();
    web.SetActive(false);
  });
  web.SetActive(true);
  ASSERT_TRUE(web.Active());
  const int port = web.Listen_Port();
  UniqueFd slow(testing::connect_loopback(port));
  ASSERT_GE(slow.get(), 0);
  const std::string hold_rq = "GET /@func/hold HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  ASSERT_TRUE(write_all(slow.get(), hold_rq.data(), hold_rq.size()));
  ASSERT_TRUE(testing::wait_for([&] { return held.load() == 1; }));
  // Several in a row: a free worker must take each, not only the first.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (const std::string target : {"/index.htm", "/@func/quick"}) {
      int status = 0;
      const std::string body = fetch_body(port, target, status, 10'000);
      ASSERT_EQ(status, 200) << target;
      EXPECT_EQ(body, target == "/index.htm" ? "<p>folder index</p>" : "quick");
    }
  }
  release();
  const std::string raw = testing::read_n(slow.get(), SIZE_MAX);
  EXPECT_EQ(raw.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), "held");
}

}  // namespace iy_web_svr_threads_test
}  // namespace qelt

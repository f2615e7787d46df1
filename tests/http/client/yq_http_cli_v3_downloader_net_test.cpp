// The HTTP file downloader against nginx on 127.0.0.1 (resume, 416, 404, ranges turned
// off), python3-aiohttp's chunked answers, a refused port on the test clock, the names a
// download is saved under, and a full 64 KiB tmpfs in a private mount namespace.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/digest/yq_encoder_base64.h"
#include "http/client/yq_http_cli_v3.h"
#include "net/sockets/yq_idle_wait.h"
#include "support/aiohttp_peer.h"
#include "support/nginx_peer.h"
#include "support/small_fs.h"
#include "support/tcp_loopback.h"
#include "support/temp_tree.h"
#include "support/test_clock.h"
#include "support/tls_peer.h"
#include "support/wait.h"

namespace qelt {
namespace yq_http_cli_v3_downloader_net_test {

using Ev = std::pair<int32_t, std::string>;

// Builds n deterministic bytes that differ by seed, so a file mixed from two sources doesn't
// compare equal to either one.
std::string pattern(size_t n, int seed) {
  std::string s(n, '\0');
  // The i * 7 term repeats every 256 bytes, and i >> 9 adds one more for each 512-byte block, so
  // data written at an offset wrong by a block is noticed. With seed 1, byte 0 is 13, byte 1 is 20
  // and byte 512 is 14.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + static_cast<size_t>(seed) * 13 + (i >> 9)) & 0xff);
  return s;
}

// A downloader in resume mode saving url into save, its JSON events recorded.
std::unique_ptr<TYQ_http_cli_downloader> make_down(const std::string& url, const std::string& save,
                                                   std::vector<Ev>& evs) {
  auto d = std::make_unique<TYQ_http_cli_downloader>();
  d->Reset();
  d->set_is_continue_downlad_mode(true);
  d->set_local_save_fname(ByteString(save));
  // The callback holds evs by reference, so the vector must outlive the downloader; callers
  // declare it first and so destroy it last.
  d->func_on_ev_proc_out = [&evs](TYQ_HTTP_Cli_Request*, int32_t ev, const ByteString& json) {
    evs.emplace_back(ev, json.str());
  };
  auto r = TYQ_HTTP_Cli_Request::CreateFromUrlGet(url, "");
  r->set_tag("t1");
  d->Http_cmd(std::move(r));
  d->SetActive(true);
  return d;
}

// Steps the client on this thread until it switches itself off, idling on what it names.
bool run(TYQ_http_client_v3& c) {
  // The limit is real time read from steady_clock; on expiry the result is false and the client is
  // still active.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  TIdle_Wait w;
  while (c.Active()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // The wait set is rebuilt on each pass, because what the client waits for can change with
    // every execute().
    w.Reset();
    c.execute();
    // execute() may have ended the work, and waiting then would only idle on a finished client.
    if (!c.Active()) break;
    c.Idle_Prepare(w);
    w.Wait(1000);
  }
  return true;
}

std::string file_or(const std::string& path) { return testing::read_file(path).value_or("<none>"); }

TEST(CliV3Downloader, ResumesFromALocalPrefixAsNginxAndCurlDo) {
  testing::NginxPeer nginx;
  if (!nginx.ok()) GTEST_SKIP() << "nginx is not available";
  const std::string src = pattern(5000, 1);
  nginx.put("f.bin", src);
  testing::TempDir dir;
  const std::string save = dir / "f.bin";
  // The first 1000 of 5000 bytes are already on disk, so the download has to ask for the rest from
  // offset 1000.
  testing::write_file(save, src.substr(0, 1000));
  std::vector<Ev> evs;
  auto d = make_down("http://127.0.0.1:" + std::to_string(nginx.port()) + "/f.bin", save, evs);
  ASSERT_TRUE(run(*d));

  // Connected, start and final events are the minimum; progress events between them depend on
  // timing and may be absent.
  ASSERT_GE(evs.size(), 3u);
  EXPECT_EQ(evs[0], Ev(2, R"({"cmd":"connected", "tag":"t1", "saveFile":"f.bin"})"));
  // Here length is what is still to come, 5000 - 1000 = 4000, while both sums give the whole file.
  // The percent is a quoted string in this event but a bare number in the later ones.
  EXPECT_EQ(evs[1], Ev(101, R"({"cmd":"download_start", "tag":"t1", "pos":1000, "length":4000, "percent":"0", )"
                            R"("saveFile":"f.bin", "sum_full":5000, "sum":5000})"));
  const std::regex proc(
      R"(\{"cmd":"download_proc", "tag":"t1", "pos":(\d+), "saveFile":"f.bin", "length":4000, "sum":5000, )"
      R"("percent":(\d+), "speed":\d+\})");
  // The bounds leave out the two opening events and the final one, which are checked separately.
  for (size_t i = 2; i + 1 < evs.size(); ++i) {
    std::smatch m;
    ASSERT_EQ(evs[i].first, 102);
    ASSERT_TRUE(std::regex_match(evs[i].second, m, proc)) << evs[i].second;
    // Percent counts the prefix already on disk and rounds down: pos 3000 gives 60, not the 50
    // that 2000 of the 4000 fetched bytes would give.
    EXPECT_EQ(std::stoll(m[2]), std::stoll(m[1]) * 100 / 5000);
  }
  // The second piece uses the re delimiter because the pattern itself contains a parenthesis
  // followed by a quote, which would end a plain raw string early. Speed depends on timing, so any
  // digits are accepted.
  const std::regex ok(R"(\{"cmd":"download_ok", "tag":"t1", "pos":5000, "length":4000, "percent":100, "speed":\d+, )"
                      R"re("saveFile":"f.bin", "raw_headers":"([A-Za-z0-9+/=]+)", "sum_full":5000, "sum":5000\})re");
  std::smatch m;
  ASSERT_EQ(evs.back().first, 103);
  ASSERT_TRUE(std::regex_match(evs.back().second, m, ok)) << evs.back().second;
  const std::string head = base64_decode(m[1].str()).str();
  // rfind with position 0 is a prefix test. Status 206 shows that the server sent only the missing
  // range, which equal file contents alone would not prove.
  EXPECT_EQ(head.rfind("HTTP/1.1 206", 0), 0u) << head;
  EXPECT_NE(head.find("Content-Range: bytes 1000-4999/5000"), std::string::npos) << head;
  EXPECT_TRUE(file_or(save) == src);

  // curl resuming from the same prefix writes the same bytes.
  if (testing::program_on_path("curl")) {
    // With "-C -" curl takes the resume offset from the size of its output file, so it needs its
    // own copy of the same prefix.
    const std::string other = dir / "curl.bin";
    testing::write_file(other, src.substr(0, 1000));
    const auto r = testing::run_command(
        {"curl", "-s", "-C", "-", "-o", other, "http://127.0.0.1:" + std::to_string(nginx.port()) + "/f.bin"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(file_or(other) == file_or(save));
  }
}

TEST(CliV3Downloader, FinalEventsAndFilesAgainstNginx) {
  // With max_ranges 0 nginx ignores the Range header and answers 200 with the whole file, which
  // forces the downloader to replace its local bytes instead of appending.
  testing::NginxPeer nginx("location /norange/ { max_ranges 0; }");
  if (!nginx.ok()) GTEST_SKIP() << "nginx is not available";
  const std::string src = pattern(5000, 2);
  nginx.put("f.bin", src);
  nginx.put("norange/f.bin", src);
  const std::string junk = pattern(8000, 3);
  // An empty last means that download_ok at pos 5000 is expected. A 5000-byte local file asks for
  // a range starting just past byte 4999, so the 416 counts as complete; with 8000 local bytes the
  // same status is a failure and the file stays untouched. A 200 over 8000 local bytes must also
  // cut the file down to 5000.
  struct Case {
    const char* name;
    const char* path;
    bool has_local;
    std::string local;
    std::string last;       // the last event's text
    std::string file_after;  // "<none>" when no file
  } cases[] = {
      {"fresh", "/f.bin", false, "", "", src},
      {"416 on a whole file", "/f.bin", true, src, "", src},
      {"416 on a longer file", "/f.bin", true, src + junk.substr(0, 3000),
       R"({"cmd":"download_fail", "tag":"t1", "reason":"http_error", "saveFile":"f.bin", "resp_code":416})",
       src + junk.substr(0, 3000)},
      {"200 over a longer file", "/norange/f.bin", true, junk, "", src},
      {"200 over a shorter file", "/norange/f.bin", true, junk.substr(0, 1000), "", src},
      {"404", "/missing.bin", false, "",
       R"({"cmd":"download_fail", "tag":"t1", "reason":"http_error", "saveFile":"f.bin", "resp_code":404})", "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case keeps one case's result from becoming the next one's resume
    // prefix.
    testing::TempDir dir;
    const std::string save = dir / "f.bin";
    if (c.has_local) testing::write_file(save, c.local);
    std::vector<Ev> evs;
    auto d = make_down("http://127.0.0.1:" + std::to_string(nginx.port()) + c.path, save, evs);
    ASSERT_TRUE(run(*d));
    ASSERT_FALSE(evs.empty());
    if (c.last.empty()) {
      EXPECT_EQ(evs.back().first, 103) << evs.back().second;
      EXPECT_NE(evs.back().second.find(R"("pos":5000, )"), std::string::npos) << evs.back().second;
    } else {
      EXPECT_EQ(evs.back(), Ev(104, c.last));
    }
    // Codes from 103 up are final, success or failure, and a download must report exactly one of
    // them.
    EXPECT_EQ(std::count_if(evs.begin(), evs.end(), [](const Ev& e) { return e.first >= 103; }), 1);
    EXPECT_TRUE(file_or(save) == c.file_after) << file_or(save).size();
  }
}

TEST(CliV3Downloader, FastBodyIsWrittenBeforeTheProgressEventIsDue) {
  testing::NginxPeer nginx;
  if (!nginx.ok()) GTEST_SKIP() << "nginx is not available";
  constexpr int64_t kSize = 64 << 20;
  nginx.put("big.bin", "");
  // Extending the empty file with truncate gives 64 MiB that read as zeros without writing them
  // out.
  ASSERT_EQ(::truncate((nginx.root() + "/big.bin").c_str(), kSize), 0);
  testing::TempDir dir;
  // The clock stands still: after the first progress event none is due again.
  testing::ManualClock clock;
  std::vector<Ev> evs;
  auto d = make_down("http://127.0.0.1:" + std::to_string(nginx.port()) + "/big.bin", dir / "big.bin", evs);
  int64_t most = 0;
  TIdle_Wait w;
  // This is the loop of run() written out, so that the buffered body can be measured after every
  // step.
  while (d->Active()) {
    w.Reset();
    d->execute();
    if (d->Response) most = std::max<int64_t>(most, d->Response->body().DataLength());
    if (!d->Active()) break;
    d->Idle_Prepare(w);
    w.Wait(1000);
  }
  // With the clock frozen, progress events can't be what triggers the later writes, so the bound
  // on most tests the early write by size.
  EXPECT_EQ(std::count_if(evs.begin(), evs.end(), [](const Ev& e) { return e.first == 102; }), 1);
  ASSERT_EQ(evs.back().first, 103) << evs.back().second;
  // At most the early-write mark and what one step reads.
  EXPECT_LE(most, TYQ_http_cli_downloader::kWriteEarlyBytes +
                      TYQ_http_client_v3::kReadsPerStep * TYQ_http_client_v3::kReadPiece);
  struct stat sb{};
  ASSERT_EQ(::stat((dir / "big.bin").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_size, kSize);
}

TEST(CliV3Downloader, ChunkedAnswerFromAiohttpEqualsItsSource) {
  if (!testing::aiohttp_present()) GTEST_SKIP() << "python3-aiohttp is missing: scripts/setup installs it";
  auto server = std::make_unique<testing::Child>(std::vector<std::string>{"/usr/bin/python3", "-c", testing::kAiohttpPeer});
  std::string seen;
  const int port = testing::read_port_after(*server, "PORT ", &seen);
  ASSERT_GT(port, 0) << seen;
  testing::TempDir dir;
  const std::string save = dir / "b.bin";
  std::vector<Ev> evs;
  auto d = make_down("http://127.0.0.1:" + std::to_string(port) + "/b?n=3000000", save, evs);
  ASSERT_TRUE(run(*d));
  ASSERT_GE(evs.size(), 3u);
  // A chunked answer doesn't announce its size, so length and both sums are -1, and with no local
  // file pos starts at 0.
  EXPECT_EQ(evs[1], Ev(101, R"({"cmd":"download_start", "tag":"t1", "pos":0, "length":-1, "percent":"0", )"
                            R"("saveFile":"b.bin", "sum_full":-1, "sum":-1})"));
  for (const Ev& e : evs) {
    // The percent of an unknown whole is 0, never a division by it.
    if (e.first == 102) {
      EXPECT_NE(e.second.find(R"("percent":0, )"), std::string::npos) << e.second;
    }
  }
  // Success has to come from the end of the chunked body, as there is no length to count down; pos
  // then holds the real total.
  ASSERT_EQ(evs.back().first, 103) << evs.back().second;
  EXPECT_NE(evs.back().second.find(R"("pos":3000000, "length":-1, )"), std::string::npos) << evs.back().second;
  EXPECT_TRUE(file_or(save) == testing::aiohttp_pattern(3000000));
}

TEST(CliV3Downloader, RefusedPortGivesAFailEventPerAttemptOnTheTestClock) {
  const int dead = testing::free_loopback_port();
  testing::TempDir dir;
  testing::ManualClock clock;
  std::vector<Ev> evs;
  auto d = make_down("http://127.0.0.1:" + std::to_string(dead) + "/f.bin", dir / "f.bin", evs);
  // Each step moves the test clock by 100, so pauses between attempts pass without real waiting,
  // and 200 steps bound the loop if the client never gives up.
  for (int i = 0; i < 200 && d->Active(); ++i) {
    d->execute();
    clock.advance(100);
  }
  EXPECT_FALSE(d->Active());
  const Ev fail(104, R"({"cmd":"download_fail", "tag":"t1", "saveFile":"f.bin", "reason":"conn_error"})");
  // Three failed attempts (base event 1 each) and the failure that ends it (base event 6).
  EXPECT_EQ(evs, std::vector<Ev>(4, fail));
  // A connection that was never made must not leave an empty file, which a later resume would
  // find.
  EXPECT_FALSE(testing::read_file(dir / "f.bin").has_value());
}

TEST(CliV3Downloader, SaveNamesTakenFromTheUrlStayInTheFolder) {
  // Escapes are decoded before the name is cut, and a backslash separates like a slash:
  // %5C..%5C..%5Cevil keeps only evil. An empty remainder, a dot name or a control character gives
  // "download", while spaces and UTF-8 bytes are kept.
  struct Case {
    const char* url;
    std::string name;
  } cases[] = {
      {"http://h/a/b.bin", "b.bin"},
      {"http://h/a/%5C..%5C..%5Cevil", "evil"},
      {"http://h/a/..%5C..%5C", "download"},
      {"http://h/dir/", "download"},
      {"http://h/x/%2E%2E", "download"},
      {"http://h/x/.", "download"},
      {"http://h/x/a%0Ab", "download"},
      {"http://h/x/a%01b", "download"},
      {"http://h/x/a%7Fb", "download"},
      {"http://h/x/na%C3%AFve%20file.txt", "na\xC3\xAFve file.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(http_down_file_name(c.url).str(), c.name);
  }
  // A NUL never reaches the name.
  EXPECT_EQ(http_down_file_name("http://h/x/a%00b").str().find('\0'), std::string::npos);
}

TEST(CliV3Downloader, PoolSavesUnderTheFolderItMakes) {
  // Every path under /any/ answers "hello", so escaped and empty names still get a body to save.
  testing::NginxPeer nginx("location /any/ { return 200 \"hello\"; }");
  if (!nginx.ok()) GTEST_SKIP() << "nginx is not available";
  testing::TempDir dir;
  auto pool = TYQ_HTTP_Cli_pool_v3::Create();
  // The callback may run on another thread than the test, so done is touched under this lock while
  // downloads are running.
  std::mutex m;
  std::vector<std::string> done;
  const auto ev = [&](TYQ_HTTP_Cli_Request*, int32_t e, const ByteString& json) {
    std::lock_guard g(m);
    if (e >= 103) done.push_back(json.str());
  };
  const std::string base = "http://127.0.0.1:" + std::to_string(nginx.port()) + "/any/";
  // Both separators end a folder name; the folder is made with its parents.
  pool->add_http_down_file(base + "%5C..%5C..%5Cevil", "", ByteString(dir / "in/deep/"), "a", ev, false);
  pool->add_http_down_file(base, "", ByteString(dir / "in\\"), "b", ev, false);
  pool->add_http_down_file(base + "plain.txt", "", ByteString(dir / "in/named.txt"), "c", ev, false);
  // Failures are counted as well, so a failed download shows up in the check below with its JSON
  // instead of as a timeout.
  ASSERT_TRUE(testing::wait_for([&] {
    std::lock_guard g(m);
    return done.size() == 3;
  }));
  for (const std::string& j : done) EXPECT_NE(j.find("download_ok"), std::string::npos) << j;
  // The URL supplies the name only when the save path ends in a separator: evil for the first, the
  // fallback "download" for the second. The third path already names a file, so named.txt wins
  // over plain.txt.
  EXPECT_EQ(file_or(dir / "in/deep/evil"), "hello");
  EXPECT_EQ(file_or(dir / "in/download"), "hello");
  EXPECT_EQ(file_or(dir / "in/named.txt"), "hello");
  // This is where the two parent steps in the first URL would have led from in/deep.
  EXPECT_FALSE(testing::read_file(dir / "evil").has_value());
  EXPECT_EQ(pool->recycled_count(), 0) << "downloaders are never kept";
}

TEST(CliV3Downloader, FullDiskGivesAFileError) {
  testing::NginxPeer nginx;
  if (!nginx.ok()) GTEST_SKIP() << "nginx is not available";
  // The body of 300,000 bytes is well over the 65,536 the small file system holds, so writing must
  // fail partway.
  const std::string src = pattern(300'000, 4);
  nginx.put("big.bin", src);
  testing::TempDir dir;
  ::mkdir((dir / "small").c_str(), 0755);
  const std::string url = "http://127.0.0.1:" + std::to_string(nginx.port()) + "/big.bin";
  // The body reports through its return value: 1 for a timeout, 2 for no events, 3 for a wrong
  // last event, 4 for a success event among them, 0 for a pass.
  const int rc = testing::run_on_small_tmpfs(dir / "small", [&](const std::string& at) {
    std::vector<Ev> evs;
    auto d = make_down(url, at + "/big.bin", evs);
    if (!run(*d)) return 1;
    if (evs.empty()) return 2;
    if (evs.back() != Ev(104, R"({"cmd":"download_fail", "tag":"t1", "reason":"file_error", "saveFile":"big.bin"})")) {
      return 3;
    }
    for (const Ev& e : evs) {
      if (e.first == 103) return 4;
    }
    return 0;
  });
  // 77 is not one of the body's own codes; it means the mount could not be set up, so the test is
  // skipped rather than failed.
  if (rc == 77) GTEST_SKIP() << "needs root for a mount namespace";
  EXPECT_EQ(rc, 0);
}

}  // namespace yq_http_cli_v3_downloader_net_test
}  // namespace qelt

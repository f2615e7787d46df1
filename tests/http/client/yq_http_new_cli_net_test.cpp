// The thin clients on 127.0.0.1: block and whole downloads from nginx checked against
// curl, a stale tail cut, 20 s of silence on the test clock, aborts, the one-call
// functions, and https through the TLS provider with a test CA (a certificate for
// 127.0.0.1 passes; a self-signed one or one for another name fails; verification off
// connects; the plain base client refuses https); SNI from the URL's host through the
// provider picks nginx's server block, for the one-call functions and the pool's workers.
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/system/posix_io.h"
#include "http/client/yq_http_cli_v3.h"
#include "http/client/yq_http_cli_v3_ssl.h"
#include "http/client/yq_http_new_cli.h"
#include "http/http_cli_peer.h"
#include "support/nginx_peer.h"
#include "support/temp_tree.h"
#include "support/test_clock.h"
#include "support/tls_peer.h"
#include "support/wait.h"

namespace qelt {
namespace yq_http_new_cli_net_test {

using http_cli_peer::RawServer;
using http_cli_peer::ScriptedPeer;

// Builds n repeatable bytes in which a misplaced block shows: 29 is odd, so 256 neighbouring steps
// do not simply repeat, and the shifted index adds drift. The bytes at i and i + 256 differ by 2
// (byte 0 is 0, byte 256 is 2), so content shifted by 256 does not compare equal.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 29 + (i >> 7)) & 0xff);
  return s;
}

TEST(HttpNewCli, DownloadsIntoFilesMatchCurl) {
  testing::NginxPeer nginx;
  if (!nginx.ok()) GTEST_SKIP() << "nginx did not start";
  const std::string body = pattern(3000);
  nginx.put("f.bin", body);
  const std::string url = "http://127.0.0.1:" + std::to_string(nginx.port()) + "/f.bin";
  testing::TempDir dir;
  // curl's range names its last byte inclusively, so 1000-1499 is the same 500 bytes that the
  // client below asks for as start 1000, block 500.
  const auto curl = testing::run_command({"curl", "-s", "-r", "1000-1499", "-o", dir / "curl.bin", url});
  ASSERT_EQ(curl.exit_code, 0) << curl.output;
  const std::string want = testing::read_file(dir / "curl.bin").value_or("");
  ASSERT_EQ(want.size(), 500u);

  TYQ_Async_HTTP_Cli_new c;
  // A block is written at its own offset in the file, not at the front. In a new file the 500
  // bytes therefore end at 1500, and the 1000 bytes before them read as zeros.
  EXPECT_EQ(c.HttpGetPartToFile(url, "", ByteString(dir / "part.bin"), 1000, 500, nullptr), 1);
  const std::string part = testing::read_file(dir / "part.bin").value_or("");
  ASSERT_EQ(part.size(), 1500u);
  EXPECT_TRUE(part.substr(1000) == want);
  EXPECT_EQ(part.substr(0, 1000), std::string(1000, '\0'));
  // The parsed range keeps the inclusive end, 1000 + 500 - 1 = 1499, while file_len is the size of
  // the whole resource and not of the block.
  EXPECT_EQ(c.range_resp.pos_start, 1000);
  EXPECT_EQ(c.range_resp.pos_end, 1499);
  EXPECT_EQ(c.range_resp.file_len, 3000);

  // Block 0: the header unchanged, the whole body.
  EXPECT_EQ(c.HttpGetPartToFile(url, "", ByteString(dir / "whole.bin"), 1000, 0, nullptr), 1);
  EXPECT_TRUE(testing::read_file(dir / "whole.bin").value_or("") == body);

  // Over an older, longer file: its tail goes.
  testing::write_file(dir / "old.bin", std::string(5000, 'Z'));
  // The progress callback runs during the blocking call, so plain locals are enough. After the
  // last call both position and sum must have reached the 3000 bytes of the body.
  int64_t last_pos = 0, last_sum = 0;
  EXPECT_EQ(c.HttpGetToFile(url, "", ByteString(dir / "old.bin"),
                            [&](TYQ_Async_HTTP_Cli_new*, int64_t pos, int64_t sum, int64_t, bool&) {
                              last_pos = pos;
                              last_sum = sum;
                            }),
            1);
  EXPECT_TRUE(testing::read_file(dir / "old.bin").value_or("") == body);
  EXPECT_EQ(last_pos, 3000);
  EXPECT_EQ(last_sum, 3000);

  EXPECT_EQ(c.HttpGetToFile("http://127.0.0.1:" + std::to_string(nginx.port()) + "/none", "",
                            ByteString(dir / "none.bin"), nullptr),
            2)
      << "an error answer is no download";
  // An empty URL or an empty file name is a bad argument and gives -1, which callers can tell from
  // the 2 of a request that was made and failed.
  EXPECT_EQ(c.HttpGetToFile("", "", ByteString(dir / "x.bin"), nullptr), -1);
  EXPECT_EQ(c.HttpGetToFile(url, "", ByteString(), nullptr), -1);
}

// Bodies of several write windows, into files that are missing, longer, or hold other
// bytes around the block: every byte lands where the body puts it, the others stay.
TEST(HttpNewCli, DownloadsLongerThanTheWriteWindowKeepEveryByteInPlace) {
  testing::NginxPeer nginx;
  if (!nginx.ok()) GTEST_SKIP() << "nginx did not start";
  constexpr size_t kWin = TYQ_Async_HTTP_Cli_new::kFileWindow;
  // Two full windows and 12345 bytes more, so the last write is a partial window that has to be
  // flushed at the end of the body.
  const std::string body = pattern(2 * kWin + 12345);
  nginx.put("big.bin", body);
  const std::string url = "http://127.0.0.1:" + std::to_string(nginx.port()) + "/big.bin";
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::string old;  // the file before (empty: none)
    int64_t start;    // block start (block -1: the whole body)
    int32_t block;
  };
  const std::string other(3 * kWin, 'Z');
  // The third case starts 100 bytes before a window edge and runs kWin / 2 + 200 bytes past it, so
  // one block is spread over two windows of the file. The fourth starts beyond the 1000 old bytes
  // and leaves a gap. Both blocks end inside the body, the fourth at 2 * kWin + 7.
  const Case cases[] = {
      {"new file, whole", "", 0, -1},
      {"older longer file, whole", other, 0, -1},
      {"block across a window edge into other bytes", other, static_cast<int64_t>(kWin) - 100,
       static_cast<int32_t>(kWin / 2 + 300)},
      {"block past the old end", std::string(1000, 'Z'), static_cast<int64_t>(kWin) + 7, static_cast<int32_t>(kWin)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string file = dir / "f.bin";
    ::unlink(file.c_str());
    if (!k.old.empty()) testing::write_file(file, k.old);
    TYQ_Async_HTTP_Cli_new c;
    // A negative block marks the cases that fetch the whole body through HttpGetToFile; they
    // replace the file, while a block download leaves what lies outside its range.
    const int32_t r = k.block < 0 ? c.HttpGetToFile(url, "", ByteString(file), nullptr)
                                  : c.HttpGetPartToFile(url, "", ByteString(file), k.start, k.block, nullptr);
    EXPECT_EQ(r, 1);
    std::string want = k.old;
    if (k.block < 0) {
      want = body;
    } else {
      const size_t at = static_cast<size_t>(k.start), n = static_cast<size_t>(k.block);
      // Growing with zeros models the gap between the old end and the block. A file that already
      // reaches past the block keeps its length, so a block download must not cut the tail.
      if (want.size() < at + n) want.resize(at + n, '\0');
      want.replace(at, n, body, at, n);
    }
    const std::string got = testing::read_file(file).value_or("");
    ASSERT_EQ(got.size(), want.size());
    // Compared as a bool so that a failure does not print bodies of several windows.
    EXPECT_TRUE(got == want);
  }
}

// The download blocks its own thread while this one plays both the server and the clock. The
// result starts at 0, a value the call does not return here, so leaving 0 means that the call has
// ended.
TEST(HttpNewCli, SilenceOfTwentySecondsGivesTwoAndOnlyArrivedBytesAreWritten) {
  RawServer srv;
  ASSERT_GE(srv.lfd, 0);
  testing::TempDir dir;
  testing::ManualClock clock;
  std::atomic<int32_t> result{0};
  std::thread t([&] {
    pthread_setname_np(pthread_self(), "newcli-download");
    TYQ_Async_HTTP_Cli_new c;
    result = c.HttpGetToFile("http://127.0.0.1:" + std::to_string(srv.port()) + "/q", "",
                             ByteString(dir / "q.bin"), nullptr);
  });
  ASSERT_TRUE(srv.accept_request());
  // The head promises 100 bytes and 10 follow, so the client goes on waiting for 90 that never
  // come.
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789";
  write_all(srv.fd, answer.data(), answer.size());
  int64_t moved = 0;
  // Each step moves the test clock 250 ms and then gives the client up to 20 ms of real time to
  // notice. Advancing in one jump would not show when the silence ran out. The limit of 40'000
  // ends the loop if the client never gives up.
  while (result == 0 && moved < 40'000) {
    clock.advance(250);
    moved += 250;
    testing::wait_for([&] { return result != 0; }, std::chrono::milliseconds(20));
  }
  t.join();
  EXPECT_EQ(result, 2);
  // The silence may end the call no earlier than 20 s, which is 80 steps, and the upper bound
  // leaves seven steps more (21'750) for the client to wake and return.
  EXPECT_GE(moved, 20'000);
  EXPECT_LT(moved, 22'000);
  EXPECT_EQ(testing::read_file(dir / "q.bin").value_or(""), "0123456789");
}

// Covers both ways to stop a download: the flag of the progress callback, set on the downloading
// thread, and abortDownload called from another thread while no answer has come.
TEST(HttpNewCli, AbortsGiveTwo) {
  ScriptedPeer peer;
  ASSERT_GT(peer.port_b(), 0);
  testing::TempDir dir;
  TYQ_Async_HTTP_Cli_new c;
  int calls = 0;
  EXPECT_EQ(c.HttpGetToFile(peer.url("/slow"), "", ByteString(dir / "s.bin"),
                            [&](TYQ_Async_HTTP_Cli_new*, int64_t, int64_t, int64_t, bool& abort) {
                              ++calls;
                              abort = true;
                            }),
            2);
  // Once the flag is set the callback must not run again, even though the peer has more to send.
  EXPECT_EQ(calls, 1);

  RawServer srv;
  ASSERT_GE(srv.lfd, 0);
  TYQ_Async_HTTP_Cli_new d;
  std::atomic<int32_t> result{0};
  std::thread t([&] {
    pthread_setname_np(pthread_self(), "newcli-abort");
    result = d.HttpGetToFile("http://127.0.0.1:" + std::to_string(srv.port()) + "/q", "", ByteString(dir / "a.bin"),
                             nullptr);
  });
  // Waiting for the request makes sure that the download is under way when the abort comes. The
  // server never answers, so nothing but the abort can end the call soon.
  ASSERT_TRUE(srv.accept_request());
  d.abortDownload();
  // Five seconds of real time is well below the 20 s of silence that also give 2, so a result in
  // time comes from the abort.
  EXPECT_TRUE(testing::wait_for([&] { return result != 0; }, std::chrono::seconds(5)));
  t.join();
  EXPECT_EQ(result, 2);
}

TEST(HttpNewCli, OneCallFunctions) {
  ScriptedPeer peer;
  ASSERT_GT(peer.port_b(), 0);
  EXPECT_EQ(TYQ_New_HTTP_Cli::http_Get(peer.url("/plain"), "").str(), "plain body");
  EXPECT_EQ(TYQ_New_HTTP_Cli::http_Get("", "").str(), "");
  EXPECT_EQ(TYQ_New_HTTP_Cli::http_Get(peer.url("/extra"), "").str(), std::string(100, 'a'));
  // An answer cut short is a failed request, never the part that came.
  for (const char* cut : {"/cut-half", "/cut", "/chunked-no-last", "/chunked-cut", "/two-lengths"}) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(TYQ_New_HTTP_Cli::http_Get(peer.url(cut), "").str(), "");
    EXPECT_EQ(TYQ_New_HTTP_Cli::http_Post(peer.url(cut), std::string_view("a=b"), "").str(), "");
  }
  const std::string echo = TYQ_New_HTTP_Cli::http_Post(peer.url("/echo"), std::string_view("a=b"), "X-K: v").str();
  // The peer sends the request back as the answer's body. The caller's header line must follow the
  // request line directly, and the posted bytes must be the last thing sent.
  EXPECT_EQ(echo.rfind("POST /echo HTTP/1.1\r\nX-K: v\r\n", 0), 0u) << echo;
  EXPECT_EQ(echo.substr(echo.size() - 3), "a=b");
}

TEST(HttpNewCli, HttpsThroughTheProvider) {
  if (!testing::tool_available({"openssl", "version"})) GTEST_SKIP() << "no openssl tool";
  testing::TempDir pki;
  ASSERT_EQ(testing::make_test_pki(pki), "");
  // A certificate of the test CA for the address the URL names.
  testing::write_file(pki / "ip.cnf", "subjectAltName=IP:127.0.0.1\n");
  ASSERT_EQ(testing::run_command({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                                  "-keyout", pki / "ip.key", "-out", pki / "ip.csr", "-subj", "/CN=127.0.0.1"})
                .exit_code,
            0);
  // The address goes in through the extension file because openssl x509 -req does not by default
  // carry extensions over from the signing request.
  ASSERT_EQ(testing::run_command({"openssl", "x509", "-req", "-in", pki / "ip.csr", "-CA", pki / "ca.pem", "-CAkey",
                                  pki / "ca.key", "-CAcreateserial", "-out", pki / "ip.pem", "-days", "2", "-extfile",
                                  pki / "ip.cnf"})
                .exit_code,
            0);
  // OpenSSL takes its default trust from the file this variable names, so the test CA is trusted
  // without changing the machine's store. It has to be set before the first session is made.
  testing::ScopedEnv trust("SSL_CERT_FILE", (pki / "ca.pem").c_str());
  install_ssl_handler_provider();
  struct Site {
    std::string cert;
    bool verify, ok;
  } cases[] = {{"ip", true, true}, {"srv", true, false}, {"self", true, false}, {"self", false, true}};
  // With verification on, srv fails because its certificate is for another name and self fails
  // because no trusted CA signed it. The last case repeats self with verification off, so the
  // check alone makes the difference. A refused session shows as an empty body from HttpGet and as
  // 2 from HttpGetToFile.
  for (const Site& k : cases) {
    SCOPED_TRACE(k.cert + (k.verify ? " verify" : " no verify"));
    testing::NginxPeer nginx("", {{"", pki / (k.cert + ".pem"), pki / (k.cert + ".key")}});
    if (!nginx.ok()) GTEST_SKIP() << "nginx did not start";
    nginx.put("t.txt", "over tls");
    const std::string url = "https://127.0.0.1:" + std::to_string(nginx.tls_port()) + "/t.txt";
    TYQ_New_HTTP_Cli c;
    c.set_ssl_verify(k.verify);
    EXPECT_EQ(c.HttpGet(url).str(), k.ok ? "over tls" : "") << nginx.error_log();
    TYQ_Async_HTTP_Cli_new d;
    d.set_ssl_verify(k.verify);
    testing::TempDir dir;
    EXPECT_EQ(d.HttpGetToFile(url, "", ByteString(dir / "t.txt"), nullptr), k.ok ? 1 : 2);
    if (k.ok) {
      // The static call has no object on which to turn verification off, so the self-signed site
      // that c just read with the check disabled still gives an empty body here.
      EXPECT_EQ(TYQ_New_HTTP_Cli::http_Get(url, "").str(), k.verify ? "over tls" : "") << "one-call functions verify";
      TYQ_http_client base;
      EXPECT_EQ(base.HttpGet(url).str(), "") << "the plain base client has no TLS";
    }
  }
  set_ssl_handler_creator(nullptr);
}

TEST(HttpNewCli, SniFromTheProviderPicksTheServerBlock) {
  if (!testing::tool_available({"openssl", "version"})) GTEST_SKIP() << "no openssl tool";
  testing::TempDir pki;
  ASSERT_EQ(testing::make_test_pki(pki), "");
  // A certificate of the test CA for other.test, served only by the block of that name.
  testing::write_file(pki / "other.cnf", "subjectAltName=DNS:other.test\n");
  ASSERT_EQ(testing::run_command({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                                  "-keyout", pki / "other.key", "-out", pki / "other.csr", "-subj", "/CN=other.test"})
                .exit_code,
            0);
  ASSERT_EQ(testing::run_command({"openssl", "x509", "-req", "-in", pki / "other.csr", "-CA", pki / "ca.pem", "-CAkey",
                                  pki / "ca.key", "-CAcreateserial", "-out", pki / "other.pem", "-days", "2",
                                  "-extfile", pki / "other.cnf"})
                .exit_code,
            0);
  testing::ScopedEnv trust("SSL_CERT_FILE", (pki / "ca.pem").c_str());
  // The block without a name is the default and answers with the srv certificate when no other
  // block matches the SNI.
  testing::NginxPeer nginx("", {{"", pki / "srv.pem", pki / "srv.key"},
                                {"other.test", pki / "other.pem", pki / "other.key"}});
  if (!nginx.ok()) GTEST_SKIP() << "nginx did not start";
  nginx.put("s.txt", "sni");
  const std::string url = "https://127.0.0.1:" + std::to_string(nginx.tls_port()) + "/s.txt";
  // The URL names 127.0.0.1 (tests look up no names): the creator stands for a URL that
  // named `name`, which the session checks and sends as SNI. other.test passes only when
  // the name went out as SNI, since the default block's certificate is for localhost.
  for (const char* name : {"other.test", "localhost"}) {
    SCOPED_TRACE(name);
    std::vector<std::string> seen;
    std::mutex m;
    // The creator runs on the pool's threads as well as on this one, so the list is filled under
    // the mutex. The lock ends before the session is made and guards the list alone.
    set_ssl_handler_creator([&](std::string_view host, bool verify) {
      {
        std::lock_guard g(m);
        seen.emplace_back(host);
      }
      return create_default_ssl_handler(name, verify);
    });
    EXPECT_EQ(TYQ_New_HTTP_Cli::http_Get(url, "").str(), "sni");
    // Declared after the list and the mutex, so the pool is destroyed before the things its
    // workers' creator calls refer to.
    TYQ_HTTP_Cli_Pool_new pool(true);
    std::atomic<int32_t> code{0};
    pool.Start_Request("get", url, "", "", [&](int32_t c, const ByteString&, const ByteString&) { code = c; });
    ASSERT_TRUE(testing::wait_for([&] { return code != 0; }));
    EXPECT_EQ(code, 200) << "the pool's workers take the provider's sessions";
    std::lock_guard g(m);
    // Two entries, one from the one-call function and one from the pool: each request asks the
    // creator once, with the host as the URL writes it and not with the substituted name.
    EXPECT_EQ(seen, (std::vector<std::string>{"127.0.0.1", "127.0.0.1"})) << "the creator gets the URL's host";
  }
  // The last creator still refers to locals of a loop pass that has ended, so it must be removed
  // before anything asks for another session.
  set_ssl_handler_creator(nullptr);
}

}  // namespace yq_http_new_cli_net_test
}  // namespace qelt

// The local web server against independent peers over loopback: curl reads static files
// from a pack (made with the pack builder) and from a folder, with tags and dates worked
// out by python3; a range table is compared with nginx serving the same folder; curl
// from another loopback address; headless chromium runs a page of the pack that calls a
// function route, and a page served by python3's http.server on another port that tries
// to; with QELT_HTTP_BIG, a 1 GiB root file to curl.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/system/posix_io.h"
#include "http/server/iy_web_svr.h"
#include "storage/files/yq_file_pack.h"
#include "support/curl_answer.h"
#include "support/nginx_peer.h"
#include "support/tcp_loopback.h"
#include "support/temp_tree.h"
#include "support/wait.h"

namespace qelt {
namespace iy_web_svr_peers_net_test {

using testing::CurlAnswer;

// --path-as-is stops curl from squashing dot segments, so the server sees the path exactly as the
// test wrote it. The extra arguments follow it, and the answer comes back split into status,
// headers and body.
CurlAnswer curl(const std::string& url, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = {"--path-as-is"};
  args.insert(args.end(), extra.begin(), extra.end());
  return testing::curl_answer(url, args);
}

// One line of python3's output for a small script.
std::string py(const std::string& script, const std::vector<std::string>& args) {
  // With -c, python3 puts the remaining arguments in sys.argv from index 1, so paths and texts
  // reach the script without any quoting.
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out = testing::run_command(argv, false).output;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The HTTP date of a file's modification time, as python3's standard library writes it.
std::string py_http_date(const std::string& path) {
  // HTTP dates carry whole seconds, so the fraction of the file time is cut off; usegmt makes the
  // text end in GMT instead of a numeric zone.
  return py("import os,sys,email.utils;print(email.utils.formatdate(int(os.stat(sys.argv[1]).st_mtime),usegmt=True))",
            {path});
}

// The algorithm name is pasted into the script, so it must be an attribute of hashlib such as
// sha1. The text travels as an argument and is hashed as one byte per character.
std::string py_hash(const std::string& algo, const std::string& text) {
  return py("import hashlib,sys;print(hashlib." + algo + "(sys.argv[1].encode('latin-1')).hexdigest())", {text});
}

// The file is opened in binary mode so the digest covers its raw bytes. Root files use this digest
// as their tag, while pack entries use a hash of a path and a date.
std::string py_md5_file(const std::string& path) {
  return py("import hashlib,sys;print(hashlib.md5(open(sys.argv[1],'rb').read()).hexdigest())", {path});
}

// Folder and pack both hold an index.htm, with different text, so the body of an answer tells
// which of the two it came from. Each test gets its own tree and its own server, and calls start
// once its hooks and files are in place.
class WebSvrPeers : public ::testing::Test {
 protected:
  // A skip here keeps the test body from running, but TearDown still runs, so it has to cope with
  // a server that was never started.
  void SetUp() override {
    if (!testing::program_on_path("curl")) GTEST_SKIP() << "curl missing";
    root = dir / "www/";
    testing::write_file(root + "index.htm", "<p>folder index</p>");
    testing::write_file(root + "app.js", "console.log('folder');");
    testing::write_file(root + "logo.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(50, 'p'));
    testing::write_file(dir / "src/index.htm", "<p>pack index</p>");
    testing::write_file(dir / "src/page.html", std::string(20'000, 'h'));
    testing::write_file(dir / "src/empty.txt", "");
    pack_name = dir / "ui.wpk";
    {
      // The inner block destroys the builder before a server opens the pack. The mixed-case name
      // /Sub/Page.html is deliberate: a test asks for it in another letter case.
      TYQ_File_Pack b(ByteString(pack_name), 1);
      b.add_File(ByteString(dir / "src/index.htm"), ByteString("/index.htm"));
      b.add_File_comp(ByteString(dir / "src/page.html"), ByteString("/Sub/Page.html"));
    }
    // The trailing slash of root matters: the pack test computes its expected tag from root +
    // "index.htm", joined with nothing between.
    web.SetRootFilePath(ByteString(root));
  }
  void TearDown() override { web.SetActive(false); }

  // This must stay a void function, because ASSERT_TRUE returns from it on failure. The port is
  // read only after activation, and url() depends on it.
  void start(bool with_pack) {
    if (with_pack) web.Setpack_file(ByteString(pack_name));
    web.SetActive(true);
    ASSERT_TRUE(web.Active());
    port = web.Listen_Port();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

  // Members are destroyed in reverse order, so the server goes away before the folder it serves
  // from.
  testing::TempDir dir;
  std::string root, pack_name;
  TIYM_web_svr web;
  int port = 0;
};

TEST_F(WebSvrPeers, PackEntriesWithDateTagAndNotModified) {
  start(true);
  const CurlAnswer a = curl(url("/index.htm"));
  EXPECT_EQ(a.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(a.body, "<p>pack index</p>");
  const std::string lastmod = py_http_date(pack_name);
  EXPECT_EQ(a.h("last-modified"), lastmod);
  // The tag hashes the path the entry would have under the root folder, followed by the date of
  // the pack file. It does not depend on the entry's bytes, so a rebuilt pack with a new date
  // gives its entries new tags.
  EXPECT_EQ(a.h("etag"), py_hash("sha1", root + "index.htm" + lastmod));
  EXPECT_EQ(a.h("content-type"), "text/html");
  EXPECT_EQ(a.h("content-length"), "17");
  // A compressed entry comes out whole; the pack folds letter case.
  const CurlAnswer b = curl(url("/sub/PAGE.html"));
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(b.body, std::string(20'000, 'h'));
  // Either condition gives 304 with no body; the pack takes no range.
  const CurlAnswer by_date = curl(url("/index.htm"), {"-z", lastmod});
  EXPECT_EQ(by_date.status_line, "HTTP/1.1 304 Not Modified");
  EXPECT_EQ(by_date.body, "");
  const CurlAnswer by_tag = curl(url("/index.htm"), {"-H", "If-None-Match: " + a.h("etag")});
  EXPECT_EQ(by_tag.status, 304);
  const CurlAnswer other_tag = curl(url("/index.htm"), {"-H", "If-None-Match: 0123"});
  EXPECT_EQ(other_tag.status, 200);
  // A range honoured here would give 206 and the three bytes "<p>"; the full 17 bytes with status
  // 200 show that it was ignored.
  const CurlAnswer ranged = curl(url("/index.htm"), {"-H", "Range: bytes=0-2"});
  EXPECT_EQ(ranged.status, 200);
  EXPECT_EQ(ranged.body, "<p>pack index</p>");
  // The pack's answers ignore debug mode.
  web.Setdebug_mode(true);
  EXPECT_EQ(curl(url("/index.htm"), {"-z", lastmod}).status, 304);
}

TEST_F(WebSvrPeers, RootFilesWithDateTagDebugModeAndNotFound) {
  start(false);
  const CurlAnswer a = curl(url("/index.htm"));
  EXPECT_EQ(a.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(a.body, "<p>folder index</p>");
  const std::string lastmod = py_http_date(root + "index.htm");
  EXPECT_EQ(a.h("last-modified"), lastmod);
  // Unlike a pack entry's tag, this one is the MD5 of the file's content.
  EXPECT_EQ(a.h("etag"), py_md5_file(root + "index.htm"));
  EXPECT_EQ(curl(url("/index.htm"), {"-z", lastmod}).status_line, "HTTP/1.1 304 Not Modified");
  const CurlAnswer by_tag = curl(url("/index.htm"), {"-H", "If-None-Match: " + a.h("etag")});
  EXPECT_EQ(by_tag.status, 304);
  EXPECT_EQ(by_tag.body, "");
  // Root files match the letter case given.
  EXPECT_EQ(curl(url("/INDEX.htm")).status, 404);
  const CurlAnswer missing = curl(url("/nope.txt"));
  EXPECT_EQ(missing.status_line, "HTTP/1.1 404 ERROR");
  EXPECT_EQ(missing.body, "/nope.txt not found!");

  web.Setdebug_mode(true);
  // Both conditions match, and without debug mode either one gave 304. In debug mode the file is
  // sent in full, and the tag and date are left out, so a client has nothing to make a later
  // request conditional with.
  const CurlAnswer d = curl(url("/index.htm"), {"-z", lastmod, "-H", "If-None-Match: " + a.h("etag")});
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(d.body, "<p>folder index</p>");
  EXPECT_EQ(d.headers.count("etag"), 0u);
  EXPECT_EQ(d.headers.count("last-modified"), 0u);
}

TEST_F(WebSvrPeers, IndexFromThePackFirstThenTheFolder) {
  start(true);
  EXPECT_EQ(curl(url("/index.htm")).body, "<p>pack index</p>");
  EXPECT_EQ(curl(url("/app.js")).body, "console.log('folder');") << "not in the pack: the folder";
  // An empty name detaches the pack while the server keeps running on the same port, so the same
  // URL now falls through to the folder.
  web.Setpack_file("");
  EXPECT_EQ(curl(url("/index.htm")).body, "<p>folder index</p>");
}

TEST_F(WebSvrPeers, CharsetRule) {
  start(true);
  struct Case {
    std::string path, expected_type;
  };
  // The query can ask for UTF-8 as chset or charset, with or without the hyphen and in either
  // letter case. In the row with both names, chset=gbk comes first and the later charset=utf8 has
  // no effect. An image type gets no charset even when asked.
  const std::vector<Case> cases = {
      {"/index.htm", "text/html"},
      {"/index.htm?chset=utf8", "text/html; charset=utf-8"},
      {"/index.htm?charset=UTF-8", "text/html; charset=utf-8"},
      {"/index.htm?chset=gbk&charset=utf8", "text/html"},
      {"/app.js?chset=utf-8", "text/javascript; charset=utf-8"},
      {"/logo.png?charset=utf8", "image/png"},
      {"/sub/page.html?chset=Utf8", "text/html; charset=utf-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(curl(url(c.path)).h("content-type"), c.expected_type);
  }
  // The default fills in when the query asks for nothing, an explicit UTF-8 request beats it, and
  // it reaches a built-in route as well as files.
  web.Setdefault_charset("gbk");
  EXPECT_EQ(curl(url("/index.htm")).h("content-type"), "text/html; charset=gbk");
  EXPECT_EQ(curl(url("/index.htm?chset=utf8")).h("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(curl(url("/@proxy-pac")).h("content-type"), "text/html; charset=gbk");
}

// Ranges of root files against nginx serving the same folder: status, Content-Range and
// body. The differences from nginx are listed per row.
TEST_F(WebSvrPeers, RangeTableAgainstNginx) {
  std::string hundred;
  // The letters repeat every 26 bytes, so a body cut one position off does not match: byte 90 is
  // 'M', since 90 % 26 is 12.
  for (int i = 0; i < 100; ++i) hundred.push_back(static_cast<char>('A' + i % 26));
  testing::write_file(root + "h.bin", hundred);
  testing::NginxPeer nginx;
  if (!nginx.ok()) GTEST_SKIP() << "nginx missing";
  nginx.put("h.bin", hundred);
  start(false);
  // One row holds both the exact answer expected from this server and whether nginx agrees with
  // it.
  struct Case {
    std::string range;
    int status;
    std::string content_range;
    int first, count;         // the body: hundred.substr(first, count)
    std::string nginx_differs;  // empty: nginx gives the same status, Content-Range and body
  };
  // The file has bytes 0 to 99. A suffix longer than the file (-200) is cut to start at 0, and an
  // end past the file (90-500) is cut to 99. A start at 100, or a start after the end (50-20),
  // cannot be met and gives 416 with the size alone in Content-Range.
  const std::vector<Case> cases = {
      {"bytes=-10", 206, "bytes 90-99/100", 90, 10, ""},
      {"bytes=0-", 206, "bytes 0-99/100", 0, 100, ""},
      {"bytes=99-", 206, "bytes 99-99/100", 99, 1, ""},
      {"bytes=100-", 416, "bytes */100", 0, 0, "nginx sends an HTML page with its 416"},
      {"bytes=-200", 206, "bytes 0-99/100", 0, 100, ""},
      {"bytes=50-20", 416, "bytes */100", 0, 0, "nginx sends an HTML page with its 416"},
      {"bytes=90-500", 206, "bytes 90-99/100", 90, 10, ""},
      {"bytes=0-0", 206, "bytes 0-99/100", 0, 100, "an end of 0 means to the end here; nginx sends byte 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    const CurlAnswer ours = curl(url("/h.bin"), {"-H", "Range: " + c.range});
    EXPECT_EQ(ours.status, c.status);
    EXPECT_EQ(ours.h("content-range"), c.content_range);
    // The 416 rows have first and count 0, so the same line expects an empty body, and the next
    // one a Content-Length of 0.
    EXPECT_EQ(ours.body, hundred.substr(static_cast<size_t>(c.first), static_cast<size_t>(c.count)));
    EXPECT_EQ(ours.h("content-length"), std::to_string(c.count));
    if (c.status == 206) {
      EXPECT_EQ(ours.status_line, "HTTP/1.1 206 OK");
    }
    // Neither partial nor 416 answers carry a tag; only whole-file answers do.
    EXPECT_EQ(ours.headers.count("etag"), 0u);
    const CurlAnswer peer =
        curl("http://127.0.0.1:" + std::to_string(nginx.port()) + "/h.bin", {"-H", "Range: " + c.range});
    const bool same = peer.status == ours.status && peer.h("content-range") == ours.h("content-range") &&
                      peer.body == ours.body;
    // The check works both ways: a difference missing from the table fails, and so does a listed
    // difference that no longer occurs.
    EXPECT_EQ(same, c.nginx_differs.empty()) << "nginx: " << peer.status << " " << peer.h("content-range");
    if (!c.nginx_differs.empty()) {
      // Where the answers differ, the status of nginx is still pinned. In the 0-0 row both send
      // 206 but with different bytes; in the 416 rows only the body differs.
      EXPECT_EQ(peer.status, c.range == "bytes=0-0" ? 206 : c.status);
    }
  }
  // A range part above the memory limit is streamed from the file.
  std::string big(3 * 1024 * 1024 + 5, '\0');
  // The i / 4096 term shifts the pattern by one from each 4096-byte block to the next, so a block
  // sent from its neighbour's offset does not match.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7 + i / 4096) & 0xff);
  testing::write_file(root + "big.bin", big);
  const CurlAnswer part = curl(url("/big.bin"), {"-H", "Range: bytes=1000-2100000"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.h("content-range"), "bytes 1000-2100000/" + std::to_string(big.size()));
  // Both ends of a range are included: 2100000 - 1000 + 1 is 2099001 bytes. Comparing inside
  // EXPECT_TRUE keeps a failure from printing megabytes.
  EXPECT_TRUE(part.body == big.substr(1000, 2'099'001));
  const CurlAnswer whole = curl(url("/big.bin"));
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == big);
  EXPECT_EQ(whole.h("etag"), py_md5_file(root + "big.bin"));
  EXPECT_EQ(curl(url("/big.bin"), {"-H", "If-None-Match: " + whole.h("etag")}).status, 304);
}

// A file whose tag is known goes from the file to the socket; the tag follows the file's
// size and time, not the first answer.
TEST_F(WebSvrPeers, TaggedFilesStreamWithTheirTagAndFollowChanges) {
  const std::string path = root + "mid.bin";
  std::string first(200'000, '\0');
  for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<char>((i * 5 + i / 333) & 0xff);
  testing::write_file(path, first);
  start(false);
  // The same request is made twice because the second one finds the tag already known; body and
  // tag must come out the same either way.
  const CurlAnswer a = curl(url("/mid.bin"));
  const CurlAnswer b = curl(url("/mid.bin"));
  EXPECT_TRUE(a.body == first);
  EXPECT_TRUE(b.body == first);
  EXPECT_EQ(a.h("etag"), py_md5_file(path));
  EXPECT_EQ(b.h("etag"), a.h("etag"));
  EXPECT_EQ(b.h("content-length"), "200000");
  const CurlAnswer part = curl(url("/mid.bin"), {"-H", "Range: bytes=50000-149999"});
  EXPECT_EQ(part.status, 206);
  EXPECT_TRUE(part.body == first.substr(50'000, 100'000));
  // Same size, new bytes and a new time: a new tag.
  std::string second = first;
  // One byte changes and the length stays 200000, so the size gives no hint and only the file time
  // can reveal the change.
  second[7] = static_cast<char>(second[7] ^ 0x55);
  testing::write_file(path, second);
  // UTIME_OMIT leaves the access time alone. The modification time is set to a fixed past second,
  // because a quick rewrite could otherwise land in the same second as the first one. 1600000000
  // is the Sun, 13 Sep 2020 12:26:40 GMT expected below.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'600'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  const CurlAnswer c = curl(url("/mid.bin"));
  EXPECT_TRUE(c.body == second);
  EXPECT_EQ(c.h("etag"), py_md5_file(path));
  EXPECT_NE(c.h("etag"), a.h("etag"));
  EXPECT_EQ(c.h("last-modified"), "Sun, 13 Sep 2020 12:26:40 GMT");
}

// curl sends none of the headers a browser adds about the page a request comes from: a
// local tool calls the routes; the same call said to come from another site does not.
TEST_F(WebSvrPeers, CurlCallsRoutesUnlessItSaysAnotherSiteSentIt) {
  // The counter is atomic because the hook may run on a thread of the server while the test reads
  // it.
  std::atomic<int> calls{0};
  web.on_func_call = [&](int32_t, const ByteString& name, const ByteString&, const ByteString&, int32_t& code) {
    calls.fetch_add(1);
    code = 200;
    return ByteString("called " + name.str());
  };
  start(false);
  const CurlAnswer plain = curl(url("/@func/dologout"));
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, "called dologout");
  const CurlAnswer post = curl(url("/@func/save"), {"--data", "a=1"});
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(post.body, "called save");
  // Each header is sent alone, so either one is enough for a refusal.
  for (const std::string& h : {std::string("Sec-Fetch-Site: cross-site"), std::string("Referer: http://evil.example/")}) {
    SCOPED_TRACE(h);
    const CurlAnswer refused = curl(url("/@func/dologout"), {"-H", h});
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, "Forbidden");
  }
  // Only the plain GET and the POST reached the hook; the two refused calls were turned away
  // before it.
  EXPECT_EQ(calls.load(), 2);
}

TEST_F(WebSvrPeers, CurlFromAnotherLoopbackAddressGetsOnlyTheTime) {
  web.Setis_Allow_Localhost_only(true);
  start(true);
  const CurlAnswer a = curl(url("/index.htm"), {"--interface", "127.0.0.2", "-H", "X-Real-IP: 127.0.0.1", "-H",
                                                "X-Forwarded-For: 127.0.0.1"});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body.rfind("OK:", 0), 0u) << a.body;
  // The body is "OK:" plus 19 characters, so 22 in all, and none of the page's content.
  EXPECT_EQ(a.body.size(), 22u) << a.body;
  EXPECT_EQ(curl(url("/index.htm")).body, "<p>pack index</p>");
}

// Reads what the child printed so far without blocking.
void drain_child(testing::Child& c, std::string& out) {
  char buf[4096];
  for (;;) {
    pollfd p{c.output_fd(), POLLIN, 0};
    // A timeout of 0 returns at once; both "nothing to read" and an error end the loop.
    if (::poll(&p, 1, 0) <= 0) return;
    const ssize_t n = read_some(c.output_fd(), buf, sizeof buf);
    // After the child closes its output, poll keeps reporting it as ready and read gives 0, so
    // this return is what prevents an endless loop.
    if (n <= 0) return;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Each run gets its own profile folder, so no cache or other browser state carries over from one
// page to the next.
std::vector<std::string> chromium_args(const std::string& profile, const std::string& page) {
  return {"chromium-headless-shell", "--no-sandbox", "--disable-gpu", "--no-first-run",
          "--user-data-dir=" + profile, page};
}

TEST_F(WebSvrPeers, BrowserPageCallsRoutesAndForeignPageCannot) {
  if (!testing::program_on_path("chromium-headless-shell")) GTEST_SKIP() << "chromium-headless-shell missing";
  // The second fetch puts the reply of the first into its query, so the report call proves that
  // the page could read the answer and not merely send the request.
  testing::write_file(dir / "src/app.html",
                      "<!doctype html><html><body><script>\n"
                      "fetch('/@func/ping', {method: 'POST', body: JSON.stringify({n: 41})})\n"
                      "  .then(r => r.text())\n"
                      "  .then(t => fetch('/@func/report?got=' + encodeURIComponent(t)));\n"
                      "</script></body></html>\n");
  {
    TYQ_File_Pack b(ByteString(pack_name), 1);
    b.add_File(ByteString(dir / "src/app.html"), ByteString("/app.html"));
  }
  // The hook appends while the test polls, so both take the lock, and seen_now returns a copy that
  // can be used after the lock is released.
  std::mutex m;
  std::vector<std::string> seen;
  web.on_func_call = [&](int32_t, const ByteString& name, const ByteString& params, const ByteString&,
                         int32_t& code) {
    std::lock_guard<std::mutex> g(m);
    seen.push_back(name.str() + "|" + params.str());
    code = 200;
    return ByteString("pong:" + params.str());
  };
  auto seen_now = [&] {
    std::lock_guard<std::mutex> g(m);
    return seen;
  };
  start(true);
  {
    // The profile is declared before the browser, so the browser object is destroyed first and its
    // folder afterwards.
    testing::TempDir profile;
    testing::Child browser(chromium_args(profile.path(), url("/app.html")));
    ASSERT_TRUE(browser.started());
    ASSERT_TRUE(testing::wait_for([&] { return seen_now().size() >= 2; }, std::chrono::seconds(60)));
  }
  const std::vector<std::string> calls = seen_now();
  ASSERT_EQ(calls.size(), 2u);
  // The order is fixed, since the page sends report only after the reply to ping. A POST hands its
  // body to the hook as params; a GET hands over its query, already percent-decoded.
  EXPECT_EQ(calls[0], "ping|{\"n\":41}");
  EXPECT_EQ(calls[1], "report|got=pong:{\"n\":41}");

  // A page of another site on this host posts to the route as a simple request, then
  // loads an image from it (a GET without Origin).
  const int other_port = testing::free_loopback_port();
  const std::string route = "http://127.0.0.1:" + std::to_string(port) + "/@func/";
  // In no-cors mode the browser sends the POST without asking the server first, so the refusal
  // must come from the server. finally loads the image even if the POST fails, and onload and
  // onerror both fetch /done, so the end is signalled whatever the outcome.
  testing::write_file(dir / "other/evil.html",
                      "<!doctype html><html><body><script>\n"
                      "fetch('" + route + "steal', {method: 'POST', mode: 'no-cors', body: 'x'})\n"
                          "  .finally(() => {\n"
                          "    const img = new Image();\n"
                          "    img.onload = img.onerror = () => fetch('/done');\n"
                          "    img.src = '" + route + "call?cmd=dologout';\n"
                          "  });\n"
                          "</script></body></html>\n");
  testing::Child site({"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", dir / "other",
                       std::to_string(other_port)});
  // The python server needs a moment to start listening; a connection that opens and is closed
  // again shows that the page can be loaded.
  ASSERT_TRUE(testing::wait_for([&] {
    const int fd = testing::connect_loopback(other_port);
    if (fd < 0) return false;
    close_fd(fd);
    return true;
  }));
  // Taken after the page from the pack has finished, so the difference below counts the foreign
  // page's calls alone.
  const int64_t refused_before = web.refused_func_calls();
  std::string site_log;
  {
    testing::TempDir profile;
    testing::Child browser(
        chromium_args(profile.path(), "http://127.0.0.1:" + std::to_string(other_port) + "/evil.html"));
    ASSERT_TRUE(browser.started());
    EXPECT_TRUE(testing::wait_for(
        [&] {
          // /done goes to the python server, which logs requests even when it answers 404. The log
          // is gathered in pieces across polls, so a line split between two reads is still found.
          drain_child(site, site_log);
          return site_log.find("GET /done") != std::string::npos;
        },
        std::chrono::seconds(60)))
        << site_log;
  }
  // The page fetches /done only after the POST has settled and the image has loaded or failed, so
  // both calls have been counted by now.
  EXPECT_EQ(web.refused_func_calls(), refused_before + 2) << "the post and the image arrived and were refused";
  EXPECT_EQ(seen_now().size(), 2u) << "the hook never ran for the foreign page";
}

// Peak resident memory of this process in KiB.
int64_t peak_rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    // VmHWM is the high-water mark, which does not fall when memory is freed. atoll skips the
    // blanks after the six-character label and stops at the unit.
    if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6);
  }
  return -1;
}

TEST_F(WebSvrPeers, OneGibRootFileToCurl) {
  if (!std::getenv("QELT_HTTP_BIG")) GTEST_SKIP() << "set QELT_HTTP_BIG to run";
  const std::string big = root + "big.bin";
  {
    // The block closes the descriptor before the file is served. The file is written as 1024
    // blocks of 1 MiB, so the test itself never holds it whole.
    UniqueFd fd(::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    std::string block(1 << 20, '\0');
    for (int i = 0; i < 1024; ++i) {
      // One byte in every 4096 is set to the block's number, so neighbouring blocks differ and a
      // swapped or repeated one shows up in cmp.
      for (size_t j = 0; j < block.size(); j += 4096) block[j] = static_cast<char>(i);
      ASSERT_TRUE(write_all(fd.get(), block.data(), block.size()));
    }
  }
  start(false);
  // Measured after the file is written, so only a rise above that peak counts against the server.
  const int64_t before = peak_rss_kib();
  const std::string out = dir / "got.bin";
  // curl runs directly and saves to disk, because collecting the body in this process would add 1
  // GiB to the very figure being measured.
  const testing::CommandResult r = testing::run_command({"curl", "-s", "-o", out, url("/big.bin")}, false);
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_EQ(testing::run_command({"cmp", big, out}).exit_code, 0);
  const int64_t grown = peak_rss_kib() - before;
  // The limit is 64 MiB, a sixteenth of the file, so a server that loaded the whole file into
  // memory would go far past it.
  EXPECT_LT(grown, 64 * 1024) << "peak RSS grew by " << grown << " KiB";
  std::remove(out.c_str());
}

}  // namespace iy_web_svr_peers_net_test
}  // namespace qelt

// Downloads and uploads of the route "call" against a python3 peer on 127.0.0.1 that
// records every request head: where the sign-in headers go, the page events of the
// background transfers and their order, a download resumed after the peer dropped the
// connection, folders that cannot be made, the multipart body's parts and bytes, the
// upload source found under its UTF-8 name, and how an upload that gets no answer ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "client/module/zuv_net_dm.h"
#include "client/temp_home.h"
#include "foundation/digest/yq_encoder_base64.h"
#include "foundation/json/ex_funcs_json.h"
#include "storage/keyvalue/zuv_local_db.h"
#include "support/bus_posts.h"
#include "support/curl_answer.h"
#include "support/temp_tree.h"
#include "support/tls_peer.h"
#include "support/transfer_peer.h"
#include "support/wait.h"

namespace qelt {
namespace zuv_net_dm_transfers_net_test {

using testing::BusPost;

constexpr const char* kSignIn = "token: tk-secret\r\nX-Sign: s1";

class Transfers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::program_on_path("curl")) GTEST_SKIP() << "curl missing";
    peer = std::make_unique<testing::TransferPeer>(dir.path() + "/heads.log");
    ASSERT_GT(peer->port(), 0) << "python3 peer did not start";
    testing::write_file(home.data() + "conf/index.json",
                        R"({"baseUrl":")" + peer->origin() + R"(/","loginUrl":"$base$login"})");
    dm = std::make_unique<TIYM_NET_DM>();
    ASSERT_TRUE(dm->start_web_svr());
    dm->edit_RT([](TIYM_NET_DM_RT& rt) { rt.login_headers = kSignIn; });
    testing::take_bus_posts();
  }
  void TearDown() override { dm.reset(); }

  testing::CurlAnswer call(const std::string& body) {
    return testing::curl_answer(dm->trusted_origin().str() + "/@func/call", {"--data-binary", body});
  }
  // The recorded head of the request whose path begins with path (the last one).
  std::string head_of(const std::string& path) {
    std::string found;
    for (const std::string& h : peer->heads()) {
      if (h.find("\"path\": \"" + path) != std::string::npos) found = h;
    }
    return found;
  }
  static bool has_sign_in(const std::string& head) {
    return head.find("\"token\": \"tk-secret\"") != std::string::npos &&
           head.find("\"x-sign\": \"s1\"") != std::string::npos;
  }
  // The page events ("browser" / "event_to_browser") collected from the bus until one
  // carries ev_code `last`.
  std::vector<std::string> events_until(const std::string& last_code) {
    std::vector<std::string> ev;
    const bool done = testing::wait_for([&] {
      for (const BusPost& p : testing::take_bus_posts()) {
        EXPECT_EQ(p.dest, "browser");
        EXPECT_EQ(p.cmd, "event_to_browser");
        ev.push_back(p.param);
      }
      return !ev.empty() && json_get(ByteString(ev.back()), "ev_code").str() == last_code;
    });
    EXPECT_TRUE(done) << "no event with ev_code " << last_code << " after " << ev.size() << " events";
    return ev;
  }

  // The page events of an upload up to its end: the first "finished" or "error".
  std::vector<std::string> events_to_end() {
    std::vector<std::string> ev;
    const auto ended = [&] {
      if (ev.empty()) return false;
      const std::string code = json_get(ByteString(ev.back()), "ev_code").str();
      return code == "finished" || code == "error";
    };
    const bool done = testing::wait_for([&] {
      for (const BusPost& p : testing::take_bus_posts()) ev.push_back(p.param);
      return ended();
    });
    EXPECT_TRUE(done) << "no end of the upload after " << ev.size() << " events";
    return ev;
  }

  testing::TempHome home;
  testing::TempDir dir;
  std::unique_ptr<testing::TransferPeer> peer;
  std::unique_ptr<TIYM_NET_DM> dm;
};

TEST_F(Transfers, BlockingDownloadReplacesTheFileAndSignsInOnlyAtTheBaseOrigin) {
  const std::string file = dir.path() + "/sub/deeper/got.bin";
  const std::string port = std::to_string(peer->port());
  struct Case {
    std::string url;
    bool signed_in;
  };
  const std::vector<Case> cases = {
      {peer->origin() + "/file?n=100000&c=1", true},
      {"HTTP://127.0.0.1:" + port + "/file?n=100000&c=2", true},  // the same origin in capitals
      {"http://localhost:" + port + "/file?n=100000&c=3", false},  // another host name
      // User information names no host: the first goes to the base, the second elsewhere.
      {"http://base.example@127.0.0.1:" + port + "/file?n=100000&c=4", true},
      {"http://127.0.0.1:" + port + "@localhost:" + port + "/file?n=100000&c=6", false},
      {"$base$file?n=100000&c=5", false},  // taken as written: no request at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::filesystem::remove(file);
    const testing::CurlAnswer a =
        call(R"({"cmd":"http_down_file","file":")" + file + R"(","url":")" + c.url + R"("})");
    const std::string tag = c.url.substr(c.url.size() - 3);
    if (c.url.starts_with("$base$")) {
      EXPECT_EQ(a.body, json_make({"file", file, "size", int64_t{0}, "ret", -1, "msg", "Download fail"}).str());
      EXPECT_FALSE(std::filesystem::exists(file));
      continue;
    }
    EXPECT_EQ(a.body, json_make({"file", file, "size", 100000, "ret", 1, "msg", "Download OK"}).str());
    EXPECT_EQ(testing::read_file(file).value_or(""), testing::transfer_pattern(0, 100000));
    const std::string head = head_of("/file?n=100000&" + tag);
    ASSERT_FALSE(head.empty());
    EXPECT_EQ(has_sign_in(head), c.signed_in) << head;
  }
  // "data" stands in for an empty "url"; an existing file is replaced whole.
  testing::write_file(file, std::string(300000, 'x'));
  EXPECT_EQ(call(R"({"cmd":"http_down_file","file":")" + file + R"(","data":")" + peer->origin() +
                 R"(/file?n=10"})")
                .body,
            json_make({"file", file, "size", 10, "ret", 1, "msg", "Download OK"}).str());
  EXPECT_EQ(testing::read_file(file).value_or(""), testing::transfer_pattern(0, 10));
  // A download that does not arrive whole leaves the file as it was.
  EXPECT_EQ(call(R"({"cmd":"http_down_file","file":")" + file + R"(","url":")" + peer->origin() +
                 R"(/drop?n=5000&cut=100&k=blocking"})")
                .body,
            json_make({"file", file, "size", int64_t{0}, "ret", -1, "msg", "Download fail"}).str());
  EXPECT_EQ(testing::read_file(file).value_or(""), testing::transfer_pattern(0, 10));
  // So does an error answer: its page is not the file asked for.
  EXPECT_EQ(call(R"({"cmd":"http_down_file","file":")" + file + R"(","url":")" + peer->origin() + R"(/nosuch"})").body,
            json_make({"file", file, "size", int64_t{0}, "ret", -1, "msg", "Download fail"}).str());
  EXPECT_EQ(testing::read_file(file).value_or(""), testing::transfer_pattern(0, 10));
  // Nothing but the file is left in its folder.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path() + "/sub/deeper")) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
  EXPECT_TRUE(testing::take_bus_posts().empty());
}

TEST_F(Transfers, AFileWhereTheFolderShouldBeGivesMinus10) {
  testing::write_file(dir.path() + "/plain", "a file");
  const std::string file = dir.path() + "/plain/x.bin";
  const std::string url = peer->origin() + "/file?n=10";
  for (const char* cmd : {"http_down_file", "http_down_file_async"}) {
    SCOPED_TRACE(cmd);
    EXPECT_EQ(call(std::string(R"({"cmd":")") + cmd + R"(","file":")" + file + R"(","url":")" + url + R"("})").body,
              R"({"ret":-10,"msg":"create directory fail. "})");
  }
  EXPECT_EQ(testing::read_file(dir.path() + "/plain").value_or(""), "a file");
  EXPECT_TRUE(peer->heads().empty()) << "nothing was requested";
  EXPECT_TRUE(testing::take_bus_posts().empty());
}

TEST_F(Transfers, BackgroundDownloadReportsInOrderAndSignsInOnlyForBaseUrls) {
  struct Case {
    std::string url, path;
    bool signed_in;
  };
  const std::vector<Case> cases = {
      {"$BASE$file?n=3000000&a=1", "/file?n=3000000&a=1", true},
      {peer->origin() + "/file?n=3000000&a=2", "/file?n=3000000&a=2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string file = dir.path() + "/bg/" + c.path.substr(c.path.size() - 3) + ".bin";
    const testing::CurlAnswer a = call(R"({"cmd":"http_down_file_async","file":")" + file + R"(","url":")" + c.url +
                                       R"(","tag_id":"t-)" + c.path.substr(c.path.size() - 1) + R"("})");
    EXPECT_EQ(a.body, R"({"ret":1})");
    const std::vector<std::string> ev = events_until("3");
    ASSERT_FALSE(ev.empty());
    const std::string tag = "t-" + c.path.substr(c.path.size() - 1);
    int64_t last_pos = -1;
    for (const std::string& e : ev) {
      SCOPED_TRACE(e);
      // Members in this order, the event code a number.
      const ByteString j(e);
      EXPECT_EQ(e.rfind(R"({"ret":1, "cmd":"sys_event_out", "tag_id":")" + tag + R"(", "speed":)", 0), 0u);
      EXPECT_LT(e.find("\"speed\":"), e.find("\"pos\":"));
      EXPECT_LT(e.find("\"pos\":"), e.find("\"sum\":"));
      EXPECT_LT(e.find("\"sum\":"), e.find("\"ev_code\":"));
      EXPECT_EQ(e.find("\"ev_code\":\""), std::string::npos);
      EXPECT_GE(json_get_int(j, "pos"), last_pos);
      last_pos = json_get_int(j, "pos");
    }
    EXPECT_EQ(json_get(ByteString(ev.front()), "ev_code").str(), "1") << "the head first";
    EXPECT_EQ(json_get_int(ByteString(ev.back()), "pos"), 3000000);
    EXPECT_EQ(json_get_int(ByteString(ev.back()), "sum"), 3000000);
    EXPECT_EQ(testing::read_file(file).value_or("") == testing::transfer_pattern(0, 3000000), true);
    const std::string head = head_of(c.path);
    ASSERT_FALSE(head.empty());
    EXPECT_EQ(has_sign_in(head), c.signed_in) << head;
  }
}

TEST_F(Transfers, BackgroundDownloadResumesAfterTheConnectionDrops) {
  const std::string file = dir.path() + "/resumed.bin";
  EXPECT_EQ(call(R"({"cmd":"http_down_file_async","file":")" + file + R"(","url":"$base$drop?n=400000&cut=150000&k=r",)"
                 R"("tag_id":"r"})")
                .body,
            R"({"ret":1})");
  const std::vector<std::string> ev = events_until("3");
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(json_get_int(ByteString(ev.back()), "pos"), 400000);
  EXPECT_EQ(testing::read_file(file).value_or("") == testing::transfer_pattern(0, 400000), true);
  // The second request asked for the rest only, with the sign-in headers again.
  std::vector<std::string> drops;
  for (const std::string& h : peer->heads()) {
    if (h.find("/drop?") != std::string::npos) drops.push_back(h);
  }
  ASSERT_GE(drops.size(), 2u);
  EXPECT_EQ(drops[0].find("\"range\""), std::string::npos) << drops[0];
  // The pool asks again from about where the first answer ended (it may take a byte back).
  const size_t at = drops[1].find("\"range\": \"bytes=");
  ASSERT_NE(at, std::string::npos) << drops[1];
  const long from = std::stol(drops[1].substr(at + 16));
  EXPECT_GT(from, 0) << drops[1];
  EXPECT_LE(from, 150000) << drops[1];
  EXPECT_TRUE(has_sign_in(drops[1])) << drops[1];
}

TEST_F(Transfers, UploadSendsTheFormInOrderAndReportsToThePage) {
  const std::string data = testing::transfer_pattern(7, 7 + 1500000);
  const std::string file = dir.path() + "/up/report 1.bin";
  testing::write_file(file, data);
  const std::string sha = testing::run_command({"sha256sum", file}).output.substr(0, 64);
  struct Case {
    std::string url, path;
    bool signed_in;
  };
  const std::vector<Case> cases = {
      {"$base$upload?u=1", "/upload?u=1", true},
      {peer->origin() + "/upload?u=2", "/upload?u=2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string tag = "up" + c.path.substr(c.path.size() - 1);
    EXPECT_EQ(call(R"({"cmd":"http_post_file","file":")" + file + R"(","url":")" + c.url + R"(","tag_id":")" + tag +
                   R"("})")
                  .body,
              "OK");
    const std::vector<std::string> ev = events_until("finished");
    ASSERT_FALSE(ev.empty());
    // Every event: the members in order and the tag; the codes named.
    std::vector<std::string> codes;
    for (const std::string& e : ev) {
      SCOPED_TRACE(e);
      EXPECT_EQ(e.rfind(R"({"ret":1, "cmd":"sys_event_out", "tag_id":")" + tag + R"(", "pos":)", 0), 0u);
      EXPECT_LT(e.find("\"pos\":"), e.find("\"sum\":"));
      EXPECT_LT(e.find("\"sum\":"), e.find("\"ev_code\":\""));
      const std::string code = json_get(ByteString(e), "ev_code").str();
      if (codes.empty() || codes.back() != code) codes.push_back(code);
    }
    ASSERT_GE(codes.size(), 2u);
    EXPECT_EQ(codes.front(), "connected");
    EXPECT_EQ(codes.back(), "finished");
    for (const std::string& code : codes) {
      EXPECT_TRUE(code == "connected" || code == "send_proc" || code == "send_ok" || code == "finished" ||
                  (!code.empty() && code.find_first_not_of("0123456789") == std::string::npos))
          << code;
    }
    const ByteString last(ev.back());
    EXPECT_EQ(json_get_int(last, "pos"), 1500000) << "the sink's \"size\"";
    EXPECT_EQ(json_get_int(last, "sum"), 1500000);
    const ByteString answer = base64_decode(json_get(last, "data").view());
    EXPECT_EQ(json_get(answer, "ok").str(), "true") << answer.str();
    EXPECT_EQ(json_get(answer, "parts").str(), R"(["filename", "fileSize", "data"])");
    EXPECT_EQ(json_get(answer, "types").str(), R"(["", "", "application/octet-stream"])");
    EXPECT_EQ(json_get(answer, "filename").str(), "report%201.bin") << "field values go percent-encoded";
    EXPECT_EQ(json_get(answer, "fileSize").str(), "1500000");
    EXPECT_EQ(json_get(answer, "sha256").str(), sha);

    const std::string head = head_of(c.path);
    ASSERT_FALSE(head.empty());
    EXPECT_NE(head.find("\"totalsize\": \"1500000\""), std::string::npos) << head;
    EXPECT_NE(head.find("\"content-type\": \"multipart/form-data; boundary=---------------------------"),
              std::string::npos)
        << head;
    EXPECT_EQ(has_sign_in(head), c.signed_in) << head;
    // Nothing comes after the answer.
    EXPECT_TRUE(testing::take_bus_posts().empty());
  }
}

TEST_F(Transfers, UploadFindsAFileUnderItsUtf8NameAndAnswers404WithoutOne) {
  // The page names the file in code page 936; on disk the name is UTF-8.
  const std::string utf8_name = dir.path() + "/\xE4\xB8\xAD\xE6\x96\x87.bin";  // 中文
  const std::string gbk_name = dir.path() + "/\xD6\xD0\xCE\xC4.bin";
  testing::write_file(utf8_name, "small body");
  EXPECT_EQ(call(R"({"cmd":"http_post_file","file":")" + gbk_name + R"(","url":"$base$upload?g=1","tag_id":"g"})")
                .body,
            "OK");
  const std::vector<std::string> ev = events_until("finished");
  ASSERT_FALSE(ev.empty());
  const ByteString answer = base64_decode(json_get(ByteString(ev.back()), "data").view());
  EXPECT_EQ(json_get(answer, "size").str(), "10");
  EXPECT_EQ(json_get(answer, "ok").str(), "true") << answer.str();

  EXPECT_EQ(call(R"({"cmd":"http_post_file","file":")" + dir.path() + R"(/none.bin","url":"$base$upload?g=2"})").body,
            R"({"ret":-404,"msg":"sour file does not exists. "})");
  EXPECT_TRUE(head_of("/upload?g=2").empty());
  EXPECT_TRUE(testing::take_bus_posts().empty());
}

// An upload sink by path: "/close" reads the whole request and closes without an answer,
// "/reset" resets the connection right after the request head, "/stall" reads the head
// and then nothing more, "/500" reads the request and answers 500 with a JSON body. Its
// receive buffer is fixed small, so a sink that stops reading stops the sender soon.
constexpr const char* kFailingSink = R"(
import socket, struct, threading
def serve(c):
    f = c.makefile("rb")
    head = b""
    while not head.endswith(b"\r\n\r\n"):
        line = f.readline()
        if not line:
            f.close(); c.close(); return
        head += line
    path = head.split(b" ")[1]
    n = 0
    for l in head.split(b"\r\n"):
        k, _, v = l.partition(b":")
        if k.strip().lower() == b"content-length":
            n = int(v)
    if path.startswith(b"/reset"):
        c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        f.close(); c.close(); return
    if path.startswith(b"/stall"):
        threading.Event().wait()  # never reads again: the client's stall rule must end it
    while n > 0:
        b = f.read(min(n, 1 << 20))
        if not b:
            break
        n -= len(b)
    if path.startswith(b"/500"):
        out = b'{"error":"disk full","size":7}'
        c.sendall(b"HTTP/1.1 500 Internal Server Error\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(out) + out)
    f.close()
    c.shutdown(socket.SHUT_RDWR)
    c.close()
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
s.bind(("127.0.0.1", 0))
s.listen(128)
print("PORT", s.getsockname()[1], flush=True)
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)";

// A transfer that ends without an answer reaches the page as "error" with the failure's
// code, after which nothing more comes; an answer of any status, 500 included, is the
// sink's and reaches the page as "finished" with its body. A sink that stops reading
// fails the upload once the client's stall limit (6 s without sending) passes: its file
// is larger than the sender's largest socket buffer, the sink's and the client's own
// queue (about 2 MiB) together.
TEST_F(Transfers, UploadThatGetsNoAnswerIsAnErrorAndAnErrorAnswerFinishes) {
  testing::Child sink({"/usr/bin/python3", "-c", kFailingSink});
  const int port = testing::read_port_after(sink, "PORT ");
  ASSERT_GT(port, 0) << "python3 sink did not start";
  int64_t send_buffer_max = 4 << 20;
  if (const std::optional<std::string> wmem = testing::read_file("/proc/sys/net/ipv4/tcp_wmem")) {
    send_buffer_max = std::max<int64_t>(send_buffer_max, std::stoll(wmem->substr(wmem->find_last_of(" \t") + 1)));
  }
  const int64_t big_bytes = send_buffer_max + (8 << 20);
  const std::string small = dir.path() + "/small.bin", big = dir.path() + "/big.bin";
  testing::write_file(small, testing::transfer_pattern(0, 1500000));
  testing::write_file(big, testing::transfer_pattern(0, static_cast<size_t>(big_bytes)));
  struct Case {
    std::string path;
    std::vector<int32_t> codes;  // the failure codes that may come; empty: the answer
    bool big;
  };
  const std::vector<Case> cases = {
      {"/close", {-3}, false},
      {"/reset", {-2, -3}, false},
      {"/stall", {-2}, true},
      {"/500", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string tag = "f" + c.path.substr(1);
    const std::string& file = c.big ? big : small;
    const int64_t file_bytes = c.big ? big_bytes : 1500000;
    EXPECT_EQ(call(json_make({"cmd", "http_post_file", "file", file, "url",
                              "http://127.0.0.1:" + std::to_string(port) + c.path, "tag_id", tag})
                       .str())
                  .body,
              "OK");
    const std::vector<std::string> ev = events_to_end();
    ASSERT_FALSE(ev.empty());
    for (size_t i = 0; i + 1 < ev.size(); ++i) {
      const std::string code = json_get(ByteString(ev[i]), "ev_code").str();
      EXPECT_TRUE(code != "finished" && code != "error") << ev[i];
    }
    const ByteString last(ev.back());
    if (c.codes.empty()) {
      const std::string answer = R"({"error":"disk full","size":7})";
      EXPECT_EQ(last.str(), json_make({"ret", 1, "cmd", "sys_event_out", "tag_id", tag, "pos", 7, "sum", 7, "ev_code",
                                       "finished", "data", base64_encode(answer)})
                                .str());
    } else {
      const auto code = static_cast<int32_t>(json_get_int(last, "code"));
      EXPECT_NE(std::find(c.codes.begin(), c.codes.end(), code), c.codes.end()) << last.str();
      EXPECT_EQ(json_get(last, "ev_code").str(), "error") << last.str();
      const int64_t pos = json_get_int(last, "pos");
      const int64_t sum = json_get_int(last, "sum");
      // The form goes around the file; the error says how far the body went.
      EXPECT_GT(sum, file_bytes) << last.str();
      EXPECT_GE(pos, 0);
      EXPECT_LE(pos, sum);
      const std::string msg = code == -3 ? "no answer from the server" : "upload stalled or refused";
      EXPECT_EQ(last.str(), json_make({"ret", 1, "cmd", "sys_event_out", "tag_id", tag, "pos", pos, "sum", sum,
                                       "ev_code", "error", "code", code, "msg", msg})
                                .str());
      // The sink read the whole body before it closed: all of it was sent.
      if (c.path == "/close") {
        EXPECT_EQ(pos, sum);
      }
      // Part of the body went before the sink stopped reading.
      if (c.path == "/stall") {
        EXPECT_GT(pos, 0);
        EXPECT_LT(pos, sum);
      }
    }
    // Nothing comes after the end.
    EXPECT_TRUE(testing::take_bus_posts().empty());
  }
}

// A base URL written without its closing "/": "$base$" then "@host" names another host.
// The background transfers and the page's asynchronous POST sign in only where the
// request really goes to the service.
TEST_F(Transfers, BaseUrlsThatNameAnotherHostGetNoSignIn) {
  dm->edit_urls([&](TIYM_NET_DM_Urls& u) { u.base = ByteString(peer->origin()); });
  const std::string port = std::to_string(peer->port());
  const std::string up = dir.path() + "/up.bin";
  testing::write_file(up, "upload body");
  struct Case {
    std::string path;
    bool other;  // "$base$@localhost:port" in front of the path, else "$base$"
    int route;   // 0 background download, 1 upload, 2 the page's asynchronous POST
  };
  const std::vector<Case> cases = {
      {"/file?n=10&s=1", false, 0}, {"/file?n=10&s=2", true, 0}, {"/upload?s=3", false, 1},
      {"/upload?s=4", true, 1},     {"/file?n=10&s=5", false, 2}, {"/file?n=10&s=6", true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string url = (c.other ? "$base$@localhost:" + port : std::string("$base$")) + c.path;
    if (c.route == 0) {
      EXPECT_EQ(call(json_make({"cmd", "http_down_file_async", "file", dir.path() + "/d.bin", "url", url, "tag_id",
                                "d"}).str())
                    .body,
                R"({"ret":1})");
    } else if (c.route == 1) {
      EXPECT_EQ(call(json_make({"cmd", "http_post_file", "file", up, "url", url, "tag_id", "u"}).str()).body, "OK");
    } else {
      dm->http_async_call(json_make({"url", url, "headers", "X-Page: p", "Data", "d", "tagId", "a", "timeout", 10}));
    }
    ASSERT_TRUE(testing::wait_for([&] { return !head_of(c.path).empty(); }));
    EXPECT_EQ(has_sign_in(head_of(c.path)), !c.other) << head_of(c.path);
  }
}

}  // namespace zuv_net_dm_transfers_net_test
}  // namespace qelt

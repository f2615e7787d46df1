// The request pool on 127.0.0.1: how requests are queued, results through every path and
// the bridge's numbered tasks (a python3 peer echoing requests), resumed downloads (the
// range line a python3 raw peer logs, answers with nothing to fetch, a stall requeued on
// the test clock, a stale tail, a sparse 5 GiB file from nginx), bodies of unknown length
// (chunked, and ended by the close), time-outs and the retry limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/system/posix_io.h"
#include "http/client/yq_http_cli_pool_new.h"
#include "http/client/yq_http_new_cli.h"
#include "http/http_cli_peer.h"
#include "support/nginx_peer.h"
#include "support/tcp_loopback.h"
#include "support/temp_tree.h"
#include "support/test_clock.h"
#include "support/tls_peer.h"
#include "support/wait.h"

namespace qelt {
namespace yq_http_cli_pool_new_net_test {

using Pool = TYQ_HTTP_Cli_Pool;

// Logs every request head to argv[2] (each followed by an empty line) and answers by the
// first path segment: /echo (the request back), /empty (a 200 with no body), /chunked/N
// (the file in chunks of varying size, whatever the request's version), /file/N
// (ranges honoured, 416 past the end), /norange/N (always the whole file), /stall/N?at=K
// (without a range: the full length announced, K bytes, then silence until the client
// closes; with one, as /file).
const std::string kPoolPeer = std::string("import os, socket, sys, threading\n") + http_cli_peer::kPeerReadRequest + R"(
root, log = sys.argv[1], sys.argv[2]
lock = threading.Lock()
def answer(c, code, body, extra=b""):
    c.sendall(b"HTTP/1.1 %d X\r\n" % code + extra + b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)
def handle(c):
    with c:
        r = read_req(c)
        if r is None: return
        head, _, body = r[0].partition(b"\r\n\r\n")
        with lock:
            with open(log, "ab") as f: f.write(head + b"\r\n\r\n")
        lines = head.split(b"\r\n")
        path = lines[0].split(b" ")[1].decode()
        rng = None
        for l in lines[1:]:
            k, _, v = l.partition(b":")
            if k.strip().lower() == b"range": rng = v.strip().decode()
        kind, _, name = path[1:].partition("/")
        name, _, query = name.partition("?")
        if kind == "echo": answer(c, 200, head + b"\r\n\r\n" + body); return
        if kind == "empty": answer(c, 200, b""); return
        data = open(os.path.join(root, name), "rb").read()
        if kind == "chunked":
            c.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
            at, k = 0, 1
            while at < len(data):
                step = (k * 7919) % 20000 + 1
                k += 1
                c.sendall(b"%x\r\n" % len(data[at:at + step]) + data[at:at + step] + b"\r\n")
                at += step
            c.sendall(b"0\r\n\r\n")
            return
        if kind == "stall" and rng is None:
            at = int(query.split("=")[1])
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(data) + data[:at])
            while c.recv(65536): pass
            return
        if kind == "norange" or rng is None: answer(c, 200, data); return
        start = int(rng.split("=")[1].split("-")[0])
        if start >= len(data): answer(c, 416, b"", b"Content-Range: bytes */%d\r\n" % len(data)); return
        answer(c, 206, data[start:], b"Content-Range: bytes %d-%d/%d\r\n" % (start, len(data) - 1, len(data)))
ls = socket.socket()
ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
ls.bind(("127.0.0.1", 0))
ls.listen(64)
print("PORT", ls.getsockname()[1], flush=True)
while True:
    c, _ = ls.accept()
    threading.Thread(target=handle, args=(c,), daemon=True).start()
)";

// Runs the script above as a child process on a temporary directory that holds both the served
// files and the request log. dir_ is declared before child_ because the child's arguments are
// built from it, and members are destroyed in reverse, so the child goes before its directory.
class PoolPeer {
 public:
  // The script prints its port after listen(), so clients can connect as soon as the constructor
  // returns. Tests check that port() is above 0 before using the peer.
  PoolPeer() : child_({"/usr/bin/python3", "-c", kPoolPeer, dir_ / "", dir_ / "log"}, false) {
    port_ = testing::read_port_after(child_, "PORT ");
  }
  int port() const { return port_; }
  // Without a scheme: the pool puts "http://" in front.
  std::string url(const std::string& path) const { return "127.0.0.1:" + std::to_string(port_) + path; }
  // Puts a file where the script serves it. The name "log" is taken by the request log.
  void put(const std::string& name, const std::string& body) const { testing::write_file(dir_ / name, body); }
  // The request heads so far, in order.
  std::vector<std::string> heads() const {
    // The log does not exist before the first request; that counts as no heads. The script logs a
    // head before it answers, so a client that has its answer finds its own request here.
    const std::string log = testing::read_file(dir_ / "log").value_or("");
    std::vector<std::string> out;
    for (size_t at = 0; at < log.size();) {
      const size_t end = log.find("\r\n\r\n", at);
      // A head still being written has no closing empty line yet and is left out.
      if (end == std::string::npos) break;
      // Cut without its final line end, so a header that comes last has no CRLF after it; the
      // tests on the range line search without one.
      out.push_back(log.substr(at, end - at));
      at = end + 4;
    }
    return out;
  }

 private:
  testing::TempDir dir_;
  testing::Child child_;
  int port_ = 0;
};

// Repeatable test bytes in which misplaced data shows. The i >> 9 term shifts the sequence by one
// every 512 bytes: with seed 1, byte 0 is 7 and byte 512 is 8, so a block written at a wrong
// offset does not match by chance of a short period.
std::string pattern(size_t n, int seed = 1) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed * 7 + (i >> 9)) & 0xff);
  return s;
}

// One download event, reduced to what the tests compare. pos and sum count from the start of the
// file, also when a download resumes in the middle.
struct Ev {
  int32_t code;
  int64_t pos, sum;
};

// Download events as they come (from whichever thread runs the pool).
class Events {
 public:
  // Makes the callback for one download. It captures this object by address, so the Events must
  // stay in place while the download runs.
  TYQ_HTTP_get_proc_ref fn() {
    return [this](int32_t ev, const ByteString&, int64_t pos, int64_t sum, int64_t) {
      std::lock_guard g(m_);
      v_.push_back({ev, pos, sum});
    };
  }
  // Returns a copy, so the caller can walk it without the lock while further events arrive.
  std::vector<Ev> all() {
    std::lock_guard g(m_);
    return v_;
  }
  // Goes through all() and must not hold the mutex itself, which cannot be locked twice by one
  // thread.
  int count(int32_t code) {
    int n = 0;
    for (const Ev& e : all()) n += e.code == code;
    return n;
  }
  // Complete and failed are the two final events. An attempt that is queued again reports neither,
  // so this stays false across retries.
  bool ended() { return count(Pool::kEvComplete) + count(Pool::kEvFailed) > 0; }

 private:
  std::mutex m_;
  std::vector<Ev> v_;
};

// An owner's loop: passes until pred holds.
template <class Pred>
bool pump(Pool& pool, Pred pred) {
  // For pools made with false, which have no loop of their own. The handlers then run inside
  // Execute on the test's thread, so tests using this can read their results without a lock.
  return testing::wait_for([&] {
    pool.Execute();
    return pred();
  });
}

// Gives nullptr when the node is missing or is not a download.
Pool::TGet_file_node* file_node(Pool& pool, int32_t i) { return dynamic_cast<Pool::TGet_file_node*>(pool.Node(i)); }

// The delay of 100,000 keeps the nodes in the queue, so the test can read what the pool made of
// each argument.
TEST(HttpCliPool, RequestsAreQueuedWithTheirRules) {
  TYQ_HTTP_Cli_Pool_new pool(false);
  struct Case {
    const char* method;
    const char* url;
    int32_t timeout;
    const char* want_method;
    const char* want_url;
    int32_t want_timeout;
  };
  const Case cases[] = {
      {"", "example/x", 1, "get", "http://example/x", 2},
      {"post", "HTTPS://h/y", 600, "post", "HTTPS://h/y", 90},
      {"get", "Http://h:81/z", 50, "get", "Http://h:81/z", 50},
      {"get", "httpbin/x", -5, "get", "httpbin/x", 2},  // begins "http": left as it is
  };
  int calls = 0;
  // Set before queueing, because a node takes over the pool's handler at the moment it is added.
  pool.set_on_http_ret_func2([&](const ByteString&, const ByteString&, const ByteString&, const ByteString&,
                                 const ByteString&, int32_t) { ++calls; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    ASSERT_TRUE(pool.Add_Http_Request(c.method, c.url, "", "", "", 100000, c.timeout));
    // New nodes go to the end of the queue.
    Pool::TNode* n = pool.Node(pool.Count() - 1);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->Method, c.want_method);
    EXPECT_EQ(n->url, c.want_url);
    EXPECT_EQ(n->timeout_sec, c.want_timeout);
    EXPECT_TRUE(static_cast<bool>(n->on_http_ret_func2)) << "the pool's handler at queueing time";
  }
  // A handler set later reaches only later nodes.
  pool.set_on_http_ret_func2(nullptr);
  pool.Add_Http_Request("get", "h/w", "", "", "", 100000, 50);
  EXPECT_FALSE(static_cast<bool>(pool.Node(pool.Count() - 1)->on_http_ret_func2));
  // Delayed: nothing runs.
  pool.Execute();
  EXPECT_EQ(pool.Node(0)->exec_count, 0);
  EXPECT_EQ(calls, 0);
  // The four cases and the one added after the handler was cleared.
  EXPECT_EQ(pool.Count(), 5);
}

// Covers the pool-wide handlers, the procedure given with a single request, and the numbered
// bridge tasks, all on one pool that runs its own loop.
TEST(HttpCliPool, ResultsComeThroughEveryPathAndBridgeTasksByTheirIds) {
  PoolPeer peer;
  ASSERT_GT(peer.port(), 0);
  TYQ_HTTP_Cli_Pool_new pool(true);
  std::mutex m;
  std::vector<std::string> got;
  // The handlers run on the pool's thread, so what they record is guarded by the mutex here and in
  // count().
  auto note = [&](const std::string& s) {
    std::lock_guard g(m);
    got.push_back(s);
  };
  auto count = [&] {
    std::lock_guard g(m);
    return got.size();
  };
  pool.set_on_http_ret_func([&](const ByteString& url, const ByteString& ud, int32_t code) {
    note("f1 " + std::string(url.str()) + " " + std::string(ud.str()) + " " + std::to_string(code));
  });
  pool.set_on_http_ret_func2([&](const ByteString&, const ByteString&, const ByteString& rh, const ByteString& body,
                                 const ByteString& ud, int32_t code) {
    note("f2 " + std::string(ud.str()) + " " + std::to_string(code) + " " +
         std::string(hcli_head_value(rh.str(), "content-length")) + " " + std::string(body.str()));
  });
  pool.Add_Http_Request("", peer.url("/echo/g"), "", "X-T: 1", "ug", 0, 50);
  // One request leaves two notes, one per handler. Waiting for both before the next request is
  // queued fixes the order of got for the index checks below.
  ASSERT_TRUE(testing::wait_for([&] { return count() == 2; }));
  pool.Add_Http_Request("POST", peer.url("/echo/p"), "a=1&b=2", "", "up", 0, 50);
  ASSERT_TRUE(testing::wait_for([&] { return count() == 4; }));
  {
    std::lock_guard g(m);
    EXPECT_EQ(got[0], "f1 http://" + peer.url("/echo/g") + " ug 200");
    // The body is the echoed request and starts at "GET", so the text from there to the end of the
    // note must be as long as the Content-Length that stands before it.
    EXPECT_TRUE(got[1].starts_with("f2 ug 200 " + std::to_string(got[1].size() - got[1].find("GET")) +
                                   " GET /echo/g HTTP/1.0\r\n"))
        << got[1];
    EXPECT_NE(got[1].find("\r\nX-T: 1\r\n"), std::string::npos) << got[1];
    EXPECT_NE(got[3].find(" 200 "), std::string::npos) << got[3];
    EXPECT_NE(got[3].find(" POST /echo/p HTTP/1.0\r\n"), std::string::npos) << got[3];
    EXPECT_TRUE(got[3].ends_with("\r\n\r\na=1&b=2")) << got[3];
  }

  // 0 means the procedure has not run yet; it is written on the pool's thread.
  std::atomic<int> proc_code{0};
  pool.Start_Request("get", peer.url("/empty/x"), "", "",
                     [&](int32_t code, const ByteString&, const ByteString&) { proc_code = code; });
  ASSERT_TRUE(testing::wait_for([&] { return proc_code != 0; }));
  EXPECT_EQ(proc_code, 200);
  EXPECT_EQ(count(), 4u) << "Start_Request reports only through its procedure";

  // Bridge tasks: an empty line inside the header text is folded away, so the line after
  // it is a header rather than the start of the body.
  struct Result {
    // Stays 0 for the form of Async_Request whose callback is given no id; the test tells the two
    // results apart by that.
    uint32_t id = 0;
    std::string ud, body;
    int32_t code = 0;
  };
  std::vector<Result> br;
  const uint32_t id1 = pool.Async_Request(
      ByteString("get"), ByteString(peer.url("/echo/b1")), ByteString(), ByteString("X-A: 1\r\n\r\nX-B: 2"),
      ByteString("mine"),
      [&](uint32_t id, const ByteString&, const ByteString&, const ByteString& body, const ByteString& ud,
          int32_t code) {
        std::lock_guard g(m);
        br.push_back({id, std::string(ud.str()), std::string(body.str()), code});
      },
      5000);
  // The shorter form: no user data, and a callback without an id.
  const uint32_t id2 = pool.Async_Request(ByteString("post"), ByteString(peer.url("/echo/b2")), ByteString("q"),
                                          ByteString(""),
                                          [&](int32_t code, const ByteString&, const ByteString& body) {
                                            std::lock_guard g(m);
                                            br.push_back({0, "", std::string(body.str()), code});
                                          },
                                          0);
  EXPECT_NE(id1, id2);
  for (uint32_t id : {id1, id2}) {
    EXPECT_GE(id, Pool::kBridgeIdMin);
    EXPECT_LE(id, Pool::kBridgeIdMax);
  }
  ASSERT_TRUE(testing::wait_for([&] {
    std::lock_guard g(m);
    return br.size() == 2;
  }));
  // Looked at as soon as the second callback has recorded its result, so a task has to leave the
  // bridge before its callback is called.
  EXPECT_EQ(pool.bridge_count(), 0);
  std::lock_guard g(m);
  // Both tasks were under way together and may finish in either order, so the results are sorted
  // out by id first.
  const Result& a = br[0].id != 0 ? br[0] : br[1];
  const Result& b = br[0].id != 0 ? br[1] : br[0];
  EXPECT_EQ(a.id, id1);
  EXPECT_EQ(a.ud, "mine");
  EXPECT_EQ(a.code, 200);
  const size_t end_of_head = a.body.find("\r\n\r\n");
  EXPECT_NE(a.body.find("\r\nX-A: 1\r\n"), std::string::npos) << a.body;
  // X-B stands before the end of the head, so the server read it as a header.
  EXPECT_LT(a.body.find("\r\nX-B: 2\r\n"), end_of_head) << a.body;
  EXPECT_EQ(b.code, 200);
  EXPECT_TRUE(b.body.starts_with("POST /echo/b2 ")) << b.body;
  // Both bridge nodes went through the pool's handlers too; the bridge is now the pool's
  // second handler.
  EXPECT_EQ(got.size(), 6u);
}

// Runs five requests in turn and compares the addresses of the workers that served them. A reused
// worker must not carry headers, body or download mode over from the request before.
TEST(HttpCliPool, FinishedRequestsWorkersServeTheNextOnesAsNewClients) {
  PoolPeer peer;
  ASSERT_GT(peer.port(), 0);
  peer.put("d.bin", pattern(20000, 5));
  testing::TempDir dir;
  // Without a loop of its own the pool changes only inside Execute, so nodes and workers can be
  // looked at between passes.
  TYQ_HTTP_Cli_Pool_new pool(false);
  // A node far in the future keeps the queue from emptying, which frees the spares.
  pool.Add_Http_Request("get", peer.url("/empty/never"), "", "", "", 1000000, 50);
  std::vector<std::string> got;
  pool.set_on_http_ret_func2([&](const ByteString&, const ByteString&, const ByteString&, const ByteString& body,
                                 const ByteString& ud, int32_t code) {
    got.push_back(std::string(ud.str()) + " " + std::to_string(code) + " " + std::string(body.str()));
  });
  // One request after the other; the worker each one ran on.
  std::vector<const void*> workers;
  // Queues one request and steps the pool until it has ended, noting the worker of node 1, the
  // place behind the parked node.
  auto run = [&](auto queue_it, auto ended) {
    queue_it();
    const void* w = nullptr;
    const bool ok = pump(pool, [&] {
      // A node has no worker until it is started, and the node is gone once it ends, so the last
      // worker seen is kept. The address is just compared later, not followed.
      if (const Pool::TNode* n = pool.Node(1); n && n->conn) w = n->conn.get();
      return ended();
    });
    workers.push_back(w);
    return ok;
  };
  Events ev;
  // Waits for the node's removal as well as the final event, so that the next request takes place
  // 1.
  ASSERT_TRUE(run([&] { pool.http_get_file(peer.url("/file/d.bin"), "", ByteString(dir / "d.bin"), ev.fn(), 0); },
                  [&] { return ev.ended() && pool.Count() == 1; }));
  ASSERT_TRUE(run([&] { pool.Add_Http_Request("post", peer.url("/echo/p"), "k=v", "X-A: 1", "p", 0, 50); },
                  [&] { return got.size() == 1; }));
  ASSERT_TRUE(run([&] { pool.Add_Http_Request("get", peer.url("/echo/g"), "", "", "g", 0, 50); },
                  [&] { return got.size() == 2; }));
  sockaddr_in a{};
  // Holding the port without listening makes connections to it fail, and no other process can
  // start to listen there.
  const UniqueFd closed(testing::bind_loopback(SOCK_STREAM, a));  // bound, never listening
  ASSERT_GE(closed.get(), 0);
  ASSERT_TRUE(run([&] {
    pool.Add_Http_Request("get", "127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/r", "", "", "r", 0, 50);
  }, [&] { return got.size() == 3; }));
  ASSERT_TRUE(run([&] { pool.Add_Http_Request("get", peer.url("/file/d.bin"), "", "", "f", 0, 50); },
                  [&] { return got.size() == 4; }));

  EXPECT_EQ(ev.all().back().code, Pool::kEvComplete);
  EXPECT_TRUE(testing::read_file(dir / "d.bin").value_or("") == pattern(20000, 5));
  // A download's worker is not kept; the POST's serves the GET, and so on.
  ASSERT_EQ(workers.size(), 5u);
  // Without this check, two requests whose worker was never seen would pass as having shared one.
  EXPECT_NE(workers[1], nullptr);
  EXPECT_NE(workers[1], workers[0]);
  EXPECT_EQ(workers[2], workers[1]);
  // This worker served the refused connection.
  EXPECT_EQ(workers[3], workers[1]);
  EXPECT_TRUE(got[0].starts_with("p 200 POST /echo/p HTTP/1.0\r\n")) << got[0];
  EXPECT_TRUE(got[0].ends_with("\r\n\r\nk=v")) << got[0];
  // The GET carries nothing of the POST before it.
  EXPECT_TRUE(got[1].starts_with("g 200 GET /echo/g HTTP/1.0\r\n")) << got[1];
  for (const char* left : {"X-A", "Content-Length", "Content-Type", "k=v"}) {
    EXPECT_EQ(got[1].find(left), std::string::npos) << left << " in " << got[1];
  }
  // The body of a refused request is empty, so the note ends in the blank after the code.
  EXPECT_EQ(got[2], "r 500 ");
  EXPECT_TRUE(got[3] == "f 200 " + pattern(20000, 5)) << "a whole body, not live pieces";
  EXPECT_EQ(pool.Count(), 1);
}

// Holds the first argv[1] requests until all have come, then answers them at once, the
// last one first, each with its own path as the body.
const char* const kBurstPeer = R"(
import socket, sys
n = int(sys.argv[1])
ls = socket.socket()
ls.bind(("127.0.0.1", 0))
ls.listen(128)
print("PORT", ls.getsockname()[1], flush=True)
held = []
while len(held) < n:
    c, _ = ls.accept()
    req = b""
    while b"\r\n\r\n" not in req:
        got = c.recv(4096)
        if not got: break
        req += got
    held.append((c, req.split(b" ")[1]))
for c, path in reversed(held):
    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(path) + path)
for c, _ in held: c.close()
)";

// Answers that arrive together, on the pool's own loop: passes that end at a removal
// leave the other clients' input for later passes, and each still gets its own answer,
// well before a client's silence would end it with 500.
TEST(HttpCliPool, AnswersArrivingTogetherReachTheirOwnRequests) {
  // The peer answers nobody until this many requests have come, so the pool must keep 40
  // connections open at once; with fewer, the test would run into its time limit.
  constexpr int kRequests = 40;
  testing::Child peer({"/usr/bin/python3", "-c", kBurstPeer, std::to_string(kRequests)}, false);
  const int port = testing::read_port_after(peer, "PORT ");
  ASSERT_GT(port, 0);
  std::mutex m;
  std::vector<std::string> got;
  {
    // The inner block ends the pool before the results are compared.
    TYQ_HTTP_Cli_Pool_new pool(true);
    for (int i = 0; i < kRequests; ++i) {
      const std::string path = "/r" + std::to_string(i);
      // path is captured by value, because it belongs to one turn of the loop. The peer sends the
      // path back as the body, so an answer given to the wrong request shows.
      pool.Start_Request("get", "127.0.0.1:" + std::to_string(port) + path, "", "",
                         [&, path](int32_t code, const ByteString&, const ByteString& body) {
                           std::lock_guard g(m);
                           got.push_back(path + " " + std::to_string(code) + " " + std::string(body.str()));
                         });
    }
    EXPECT_TRUE(testing::wait_for(
        [&] {
          std::lock_guard g(m);
          return got.size() == kRequests;
        },
        std::chrono::seconds(10)));
  }
  std::lock_guard g(m);
  std::vector<std::string> want;
  for (int i = 0; i < kRequests; ++i) want.push_back("/r" + std::to_string(i) + " 200 /r" + std::to_string(i));
  // The order of arrival is left open, so both lists are sorted; a correct entry reads "/r7 200
  // /r7".
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

// A resumed download asks again for the last byte it has. A file of 1,000 bytes gives bytes=999-,
// so even a file that is already whole gets one byte back and not a 416.
TEST(HttpCliPool, ResumesFromTheFilesLastByte) {
  PoolPeer peer;
  ASSERT_GT(peer.port(), 0);
  testing::TempDir dir;
  const std::string body = pattern(300000);
  peer.put("f.bin", body);
  // A true beginning of the remote file: the resumed part joins onto it, and the whole must match
  // in the end.
  testing::write_file(dir / "f.bin", body.substr(0, 1000));
  TYQ_HTTP_Cli_Pool_new pool(true);
  Events ev;
  // A range line of the caller's is replaced.
  pool.http_get_file(peer.url("/file/f.bin"), "X-K: v\r\nrange: bytes=5-", ByteString(dir / "f.bin"), ev.fn(), 0);
  ASSERT_TRUE(testing::wait_for([&] { return ev.ended(); }));
  const std::vector<std::string> heads = peer.heads();
  ASSERT_EQ(heads.size(), 1u);
  // The dash ends the pool's range without an upper bound, and the line follows the caller's other
  // headers directly.
  EXPECT_NE(heads[0].find("\r\nX-K: v\r\nrange: bytes=999-"), std::string::npos) << heads[0];
  EXPECT_EQ(heads[0].find("bytes=5-"), std::string::npos);
  EXPECT_TRUE(testing::read_file(dir / "f.bin").value_or("") == body);
  const std::vector<Ev> all = ev.all();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all.front().code, Pool::kEvHead);
  EXPECT_EQ(all.back().code, Pool::kEvComplete);
  // Counted from the start of the file: 300,000, although the answer carried 299,001 bytes.
  EXPECT_EQ(all.back().pos, 300000);
  EXPECT_EQ(all.back().sum, 300000);
  // The final event comes while the node may still be queued, so its removal is waited for
  // separately.
  EXPECT_TRUE(testing::wait_for([&] { return pool.Count() == 0; }));
}

// Neither answer brings a byte, so the download fails for good on the first attempt and leaves the
// local file as it was.
TEST(HttpCliPool, AnswersWithNothingToFetchEndWithoutAnotherRequest) {
  PoolPeer peer;
  ASSERT_GT(peer.port(), 0);
  testing::TempDir dir;
  peer.put("small.bin", pattern(500));
  // Both resume a 1,000-byte file: one remote file is shorter (416), the other answer
  // is empty.
  const char* paths[] = {"/file/small.bin", "/empty/x"};
  testing::ManualClock clock;
  TYQ_HTTP_Cli_Pool_new pool(false);
  // Running total over both turns, because one peer logs them both.
  size_t requests = 0;
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    const std::string local = pattern(1000, 2);
    testing::write_file(dir / "n.bin", local);
    Events ev;
    pool.http_get_file(peer.url(path), "", ByteString(dir / "n.bin"), ev.fn(), 0);
    ASSERT_TRUE(pump(pool, [&] { return pool.Count() == 0; }));
    const std::vector<Ev> all = ev.all();
    // The failure is the one event; no head event comes before it.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].code, Pool::kEvFailed);
    // Long past any retry delay: still nothing queued, no further request.
    clock.advance(30000);
    pool.Execute();
    EXPECT_EQ(pool.Count(), 0);
    const std::vector<std::string> heads = peer.heads();
    ASSERT_EQ(heads.size(), ++requests);
    EXPECT_NE(heads.back().find("\r\nrange: bytes=999-"), std::string::npos);
    EXPECT_EQ(testing::read_file(dir / "n.bin").value_or(""), local);
  }
}

// Follows one stall on the manual clock to the millisecond: the abort, the wait of the new node,
// and the resumed request.
TEST(HttpCliPool, StalledDownloadIsRequeuedTwoSecondsLaterAndResumes) {
  PoolPeer peer;
  ASSERT_GT(peer.port(), 0);
  testing::TempDir dir;
  const std::string body = pattern(200000, 3);
  peer.put("s.bin", body);
  testing::ManualClock clock;
  TYQ_HTTP_Cli_Pool_new pool(false);
  Events ev;
  pool.http_get_file(peer.url("/stall/s.bin?at=80000"), "", ByteString(dir / "s.bin"), ev.fn(), 0);
  // Waits until all 80,000 bytes have been taken. The clock has not moved since, so the silence is
  // measured from a known moment.
  ASSERT_TRUE(pump(pool, [&] { return file_node(pool, 0)->rt.pos == 80000; }));
  // Exactly at the limit the download still counts as alive; one millisecond more ends it.
  clock.advance(Pool::kStallMsec);
  pool.Execute();
  EXPECT_FALSE(file_node(pool, 0)->rt.is_abort) << "not stalled at 10,000 ms";
  clock.advance(1);
  pool.Execute();
  ASSERT_EQ(pool.Count(), 1);
  // The pool replaces the stalled node by a copy that carries the raised retry count, so the node
  // has to be fetched anew.
  Pool::TGet_file_node* copy = file_node(pool, 0);
  EXPECT_EQ(copy->rt.err_retry_count, 1);
  clock.advance(Pool::kRetryDelayMsec - 1);
  // Several passes, so that a copy started too early would show in exec_count and in the peer's
  // log.
  for (int i = 0; i < 3; ++i) pool.Execute();
  EXPECT_EQ(copy->exec_count, 0) << "waits its 2,000 ms";
  EXPECT_EQ(peer.heads().size(), 1u);
  clock.advance(1);
  ASSERT_TRUE(pump(pool, [&] { return ev.ended(); }));
  const std::vector<std::string> heads = peer.heads();
  ASSERT_EQ(heads.size(), 2u);
  // 80,000 bytes were saved, so the range begins at the last of them, 79,999. With a range, the
  // stalling path serves the rest in full.
  EXPECT_NE(heads[1].find("\r\nrange: bytes=79999-"), std::string::npos) << heads[1];
  EXPECT_EQ(ev.count(Pool::kEvFailed), 0);
  EXPECT_EQ(ev.all().back().code, Pool::kEvComplete);
  EXPECT_TRUE(testing::read_file(dir / "s.bin").value_or("") == body);
}

// Three ways to fail: an answer that takes too long as a whole, a refused connection, and a
// download that uses up its retries.
TEST(HttpCliPool, TimeOutsGive500AndDownloadRetriesStopAtTheLimit) {
  testing::ManualClock clock;
  TYQ_HTTP_Cli_Pool_new pool(false);
  std::vector<int32_t> codes;
  pool.set_on_http_ret_func([&](const ByteString&, const ByteString&, int32_t code) { codes.push_back(code); });

  // A GET whose answer keeps dripping: the client never goes silent, the 60,001 ms window
  // ends it.
  http_cli_peer::RawServer srv;
  ASSERT_GE(srv.lfd, 0);
  std::atomic<bool> accepted{false};
  // accept_request blocks, while the client connects only if this thread steps the pool, so
  // accepting needs a thread of its own.
  std::thread acceptor([&] { accepted = srv.accept_request(); });
  pool.Add_Http_Request("get", "127.0.0.1:" + std::to_string(srv.port()) + "/t", "", "", "", 0, 90);
  const bool in = pump(pool, [&] { return accepted.load(); });
  // Joined before the assertion: a fatal failure returns from the test, and destroying a thread
  // that is still joinable ends the program.
  acceptor.join();
  ASSERT_TRUE(in);
  // The length of 100 is never reached: the loop sends one byte per 5 seconds of test time and
  // stops well before that.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
  write_all(srv.fd, head.data(), head.size());
  int64_t moved = 0;
  while (codes.empty() && moved < 70000) {
    clock.advance(5000);
    moved += 5000;
    write_all(srv.fd, "x", 1);
    // Waits until the client has taken the byte at the present clock time, so its silence never
    // grows past 5 seconds and just the overall window can end it.
    ASSERT_TRUE(pump(pool, [&] {
      const Pool::TNode* n = pool.Node(0);
      return !codes.empty() || (n && n->conn && n->conn->Response.at_last_got_data == clock.get());
    }));
  }
  ASSERT_EQ(codes.size(), 1u);
  EXPECT_EQ(codes[0], 500);
  // The clock moves in steps of 5,000: at 60,000 the window is still open, so the next step,
  // 65,000, closes it.
  EXPECT_EQ(moved, 65000) << "the first pass at or past 60,001 ms";

  // A refused GET: 500 at once.
  sockaddr_in a{};
  const UniqueFd closed(testing::bind_loopback(SOCK_STREAM, a));  // bound, never listening
  ASSERT_GE(closed.get(), 0);
  const std::string refused = "127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/r";
  pool.Add_Http_Request("get", refused, "", "", "", 0, 50);
  // The clock is not moved here, so the 500 does not depend on any time-out.
  ASSERT_TRUE(pump(pool, [&] { return codes.size() == 2; }));
  EXPECT_EQ(codes[1], 500);

  // A download that keeps failing: copies while the count is below 201, then -1.
  testing::TempDir dir;
  Events ev;
  Pool::TGet_file_node* n = pool.http_get_file(refused, "", ByteString(dir / "r.bin"), ev.fn(), 0);
  ASSERT_NE(n, nullptr);
  // Starts two below the limit to spare some two hundred rounds. The first failure makes a copy at
  // the limit less one, the second a copy at the limit, and the failure of that one is reported.
  n->rt.err_retry_count = Pool::kTimeoutRetries - 2;
  for (int32_t want = Pool::kTimeoutRetries - 1; want <= Pool::kTimeoutRetries; ++want) {
    // A copy is recognised by its address; the old node may be gone and is not followed.
    ASSERT_TRUE(pump(pool, [&] { return pool.Count() == 1 && file_node(pool, 0) != n; }));
    n = file_node(pool, 0);
    EXPECT_EQ(n->rt.err_retry_count, want);
    // Lets the retry delay pass, or the copy would not run.
    clock.advance(Pool::kRetryDelayMsec);
  }
  ASSERT_TRUE(pump(pool, [&] { return pool.Count() == 0; }));
  const std::vector<Ev> all = ev.all();
  // The earlier failures brought no event of their own.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].code, Pool::kEvFailed);
  EXPECT_EQ(codes.size(), 2u) << "download nodes carry no result handlers";
}

// With no length announced, the end of the body must come from the last chunk or from the close,
// and the download must complete then and not by running into the stall rule.
TEST(HttpCliPool, BodiesOfUnknownLengthCompleteAtTheirEnd) {
  // python3-aiohttp refuses chunked answers to the client's HTTP/1.0 requests: the raw
  // peer sends them.
  PoolPeer peer;
  ASSERT_GT(peer.port(), 0);
  const std::string body = pattern(300000, 4);
  peer.put("c.bin", body);
  testing::Child closed({"/usr/bin/python3", "-c", http_cli_peer::kCloseDelimitedPeer}, false);
  const int closed_port = testing::read_port_after(closed, "PORT ");
  ASSERT_GT(closed_port, 0);
  struct Case {
    std::string url, want;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(closed_port) + "/c", http_cli_peer::close_delimited_body()},
      {peer.url("/chunked/c.bin"), body},
  };
  testing::TempDir dir;
  TYQ_HTTP_Cli_Pool_new pool(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // An older, longer file: its tail goes once the body is whole.
    testing::write_file(dir / "u.bin", std::string(400000, 'Z'));
    Events ev;
    pool.http_get_file(c.url, "", ByteString(dir / "u.bin"), ev.fn(), 0);
    // Well before the 10 s stall rule could step in.
    ASSERT_TRUE(testing::wait_for([&] { return ev.ended(); }, std::chrono::seconds(8)));
    EXPECT_EQ(ev.all().back().code, Pool::kEvComplete);
    // The final position gives the true size, although no header ever told it.
    EXPECT_EQ(ev.all().back().pos, static_cast<int64_t>(c.want.size()));
    EXPECT_TRUE(testing::read_file(dir / "u.bin").value_or("") == c.want);
  }
}

TEST(HttpCliPool, StaleTailIsCutAfterAWholeAnswer) {
  PoolPeer peer;
  ASSERT_GT(peer.port(), 0);
  testing::TempDir dir;
  const std::string body = pattern(3000, 5);
  peer.put("w.bin", body);
  TYQ_HTTP_Cli_Pool_new pool(true);
  // The server ignores the range: its whole answer replaces the file, tail included.
  for (size_t before : {5000u, 1000u}) {
    SCOPED_TRACE(before);
    testing::write_file(dir / "w.bin", std::string(before, 'Z'));
    Events ev;
    pool.http_get_file(peer.url("/norange/w.bin"), "", ByteString(dir / "w.bin"), ev.fn(), 0);
    ASSERT_TRUE(testing::wait_for([&] { return ev.ended(); }));
    EXPECT_EQ(ev.all().back().code, Pool::kEvComplete);
    EXPECT_TRUE(testing::read_file(dir / "w.bin").value_or("") == body);
  }
}

// Positions beyond 32 bits have to survive the range line, the answer's total and the file
// offsets.
TEST(HttpCliPool, SparseFiveGiBFileResumesNearItsEnd) {
  testing::NginxPeer nginx;
  if (!nginx.ok()) GTEST_SKIP() << "nginx did not start";
  // Widened before the shift, as 5 << 30 does not fit into 32 bits.
  constexpr int64_t kSize = int64_t(5) << 30;
  const std::string tail = pattern(1000, 9);
  testing::TempDir dir;
  // Holes but for the tail, when one is given.
  auto sparse = [&](const std::string& path, int64_t size, const std::string& with_tail) {
    const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    return fd.get() >= 0 && ::ftruncate(fd.get(), size) == 0 &&
           (with_tail.empty() || ::pwrite(fd.get(), with_tail.data(), with_tail.size(), size - 1000) == 1000);
  };
  ASSERT_TRUE(sparse(nginx.root() + "/big.bin", kSize, tail));
  // The local file lacks just the tail, so the download starts at kSize - 1,001 and fetches 1,001
  // bytes. The byte fetched twice is zero in both files.
  ASSERT_TRUE(sparse(dir / "big.bin", kSize - 1000, ""));
  TYQ_HTTP_Cli_Pool_new pool(true);
  Events ev;
  pool.http_get_file("http://127.0.0.1:" + std::to_string(nginx.port()) + "/big.bin", "", ByteString(dir / "big.bin"),
                     ev.fn(), 0);
  ASSERT_TRUE(testing::wait_for([&] { return ev.ended(); }));
  EXPECT_EQ(ev.all().back().code, Pool::kEvComplete);
  EXPECT_EQ(ev.all().back().sum, kSize);
  std::string got(1000, '\0');
  const UniqueFd fd(::open((dir / "big.bin").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0);
  // Reads back just the part that was fetched; the size is checked by itself below.
  EXPECT_EQ(::pread(fd.get(), got.data(), got.size(), kSize - 1000), 1000);
  struct stat st{};
  ASSERT_EQ(::fstat(fd.get(), &st), 0);
  EXPECT_EQ(st.st_size, kSize);
  EXPECT_TRUE(got == tail);
}

// The call does queue a node and return it, but the first pass removes that node with one failure
// event.
TEST(HttpCliPool, MultipartUploadNodeSendsNothingAndSaysSo) {
  PoolPeer peer;
  ASSERT_GT(peer.port(), 0);
  TYQ_HTTP_Cli_Pool_new pool(false);
  Events ev;
  ASSERT_NE(pool.http_post_file_multi_part(peer.url("/echo/u"), ByteString("/etc/hostname"), "", ev.fn()), nullptr);
  // A single pass is enough, since the node does not wait for any connection.
  pool.Execute();
  EXPECT_EQ(pool.Count(), 0);
  const std::vector<Ev> all = ev.all();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].code, Pool::kEvFailed);
}

}  // namespace yq_http_cli_pool_new_net_test
}  // namespace qelt

// The route "call" uploading a 2 GiB (sparse) file as a multipart form to a python3 sink
// on 127.0.0.1 that notes where the file part's non-zero bytes are as it streams in: the
// bytes arrive exact while the sending process's heap stays flat, the file being read from
// disk as it is sent.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "client/module/zuv_net_dm.h"
#include "client/temp_home.h"
#include "foundation/digest/yq_encoder_base64.h"
#include "foundation/json/ex_funcs_json.h"
#include "foundation/system/posix_io.h"
#include "support/bus_posts.h"
#include "support/curl_answer.h"
#include "support/heap_use.h"
#include "support/temp_tree.h"
#include "support/tls_peer.h"
#include "support/wait.h"

namespace qelt {
namespace zuv_net_dm_big_upload_slow_test {

// Reads one multipart body: the heads up to the third part's empty line stay as text, the
// file part's runs of non-zero bytes are noted ("offset:bytes", joined across reads) as it
// comes, the closing line is checked against the boundary. The file is zeros but for its
// marks, so the runs and the size say every byte: a whole read of zeros is one memcmp,
// where hashing 2 GiB on both sides took a quarter of the test's processor time.
constexpr const char* kMarkingSink = R"(
import http.server, json, re
ZERO = bytes(1 << 20)
RUN = re.compile(rb"[^\x00]+")
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        boundary = self.headers.get("Content-Type", "").split("boundary=", 1)[-1].encode()
        tail = b"\r\n" + boundary + b"--\r\n"
        first = self.rfile.read(min(4096, n))
        at = -4
        for _ in range(3):
            at = first.find(b"\r\n\r\n", at + 4)
        start = at + 4
        left = n - start - len(tail)
        runs = []
        rest = [b""]
        seen = [0]
        def feed(c):
            nonlocal left
            take = min(len(c), left)
            part = c[:take]
            if part != ZERO if take == len(ZERO) else part.count(0) != take:
                for m in RUN.finditer(part):
                    at = seen[0] + m.start()
                    if runs and runs[-1][0] + len(runs[-1][1]) == at:
                        runs[-1][1] += m.group()
                    else:
                        runs.append([at, m.group()])
            seen[0] += take
            left -= take
            rest[0] += c[take:]
        feed(first[start:])
        more = n - len(first)
        while more > 0:
            c = self.rfile.read(min(1 << 20, more))
            if not c:
                break
            more -= len(c)
            feed(c)
        out = json.dumps({"size": n - start - len(tail), "heads": first[:start].decode("latin-1"),
                          "runs": " ".join("%d:%s" % (a, b.decode("latin-1")) for a, b in runs),
                          "tail_ok": rest[0] == tail and more == 0}).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(out)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(out)
    def log_message(self, *a):
        pass
s = http.server.HTTPServer(("127.0.0.1", 0), H)
print("PORT", s.server_address[1], flush=True)
s.serve_forever()
)";

constexpr int64_t kFileSize = int64_t{2} << 30;
constexpr int64_t kHeapBound = int64_t{64} << 20;

TEST(BigUpload, A2GiBFileGoesByteExactWithTheHeapFlat) {
  if (!testing::program_on_path("curl")) GTEST_SKIP() << "curl missing";
  testing::TempHome home;
  testing::TempDir dir;
  // Sparse, with marks at the start, across the 1 GiB line and at the end.
  const std::string file = dir.path() + "/big upload.bin";
  const std::vector<int64_t> mark_at = {0, (int64_t{1} << 30) - 3, kFileSize - 7};
  {
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::ftruncate(fd.get(), kFileSize), 0);
    for (const int64_t at : mark_at) {
      ASSERT_EQ(::pwrite(fd.get(), "MARKED!", 7, at), 7);
    }
  }
  std::string marks;
  for (const int64_t at : mark_at) {
    marks += (marks.empty() ? "" : " ") + std::to_string(at) + ":MARKED!";
  }

  // In the test's own session: see ChildSession. The client fails the upload after 6 s
  // without progress, so the sink must get the processor whenever the client does.
  testing::Child sink({"/usr/bin/python3", "-c", kMarkingSink}, true, testing::ChildSession::shared);
  const int port = testing::read_port_after(sink, "PORT ");
  ASSERT_GT(port, 0);
  TIYM_NET_DM dm;
  ASSERT_TRUE(dm.start_web_svr());
  testing::take_bus_posts();

  const int64_t before = testing::heap_in_use();
  int64_t peak = before;
  const testing::CurlAnswer a =
      testing::curl_answer(dm.trusted_origin().str() + "/@func/call",
                           {"--data-binary", json_make({"cmd", "http_post_file", "file", file, "url",
                                                        "http://127.0.0.1:" + std::to_string(port) + "/up",
                                                        "tag_id", "big"})
                                                 .str()});
  EXPECT_EQ(a.body, "OK");
  std::string last;
  const bool done = testing::wait_for(
      [&] {
        peak = std::max(peak, testing::heap_in_use());
        for (const testing::BusPost& p : testing::take_bus_posts()) {
          const std::string code = json_get(ByteString(p.param), "ev_code").str();
          if (code == "finished" || code == "error") last = p.param;
        }
        return !last.empty();
      },
      std::chrono::minutes(8));
  ASSERT_TRUE(done) << "no end of the upload";
  EXPECT_LT(peak - before, kHeapBound) << "heap grew by " << (peak - before) << " bytes while sending";

  const ByteString ev(last);
  ASSERT_EQ(json_get(ev, "ev_code").str(), "finished") << last;
  const ByteString answer = base64_decode(json_get(ev, "data").view());
  EXPECT_EQ(json_get_int(answer, "size"), kFileSize) << answer.str();
  EXPECT_EQ(json_get(answer, "runs").str(), marks);
  EXPECT_EQ(json_get(answer, "tail_ok").str(), "true");
  const std::string heads = json_get(answer, "heads").str();
  EXPECT_NE(heads.find("name=\"filename\"\r\n\r\nbig%20upload.bin\r\n"), std::string::npos) << heads;
  EXPECT_NE(heads.find("name=\"fileSize\"\r\n\r\n2147483648\r\n"), std::string::npos) << heads;
  EXPECT_NE(heads.find("name=\"data\"; filename=\"big upload.bin\"\r\nContent-Type: application/octet-stream\r\n\r\n"),
            std::string::npos)
      << heads;
}

}  // namespace zuv_net_dm_big_upload_slow_test
}  // namespace qelt

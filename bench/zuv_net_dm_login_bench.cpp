// The module's "proxy" route and its sign-in against going straight to the server, in the
// same run:
// - a file from nginx to curl through the "proxy" route of the module's own web server
//   (64 MiB; 1 GiB with QELT_HTTP_BIG), against curl fetching it from nginx (MB/s);
// - one two-step sign-in against the stand-in sign-in address, less its 900 ms pause,
//   against two curl POSTs of the same steps (the second with the key computed from the
//   first answer).
#include <benchmark/benchmark.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ab_peer.h"
#include "client/temp_home.h"
#include "client/module/zuv_net_dm.h"
#include "client/module/zuv_net_dm_login.h"
#include "foundation/json/ex_funcs_json.h"
#include "foundation/digest/yq_encoder_base64.h"
#include "foundation/system/posix_io.h"
#include "load_average.h"
#include "support/fake_service_web.h"
#include "support/temp_tree.h"
#include "support/tls_peer.h"

namespace {

using namespace qelt;

// Only the presence of the variable counts: even an empty value or "0" selects 1 GiB
// (1,073,741,824 bytes) over 64 MiB (67,108,864).
int64_t login_bench_big_size() { return std::getenv("QELT_HTTP_BIG") ? int64_t{1} << 30 : int64_t{64} << 20; }

// Owns the folder that nginx serves, so it has to be declared before the nginx object and outlive
// it.
struct LoginBenchFile {
  testing::TempDir dir;
  explicit LoginBenchFile(int64_t n) {
    UniqueFd fd(::open((dir / "big").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    std::string block(1 << 20, 'r');
    // Writes in steps of 1 MiB and cuts the last one to what is left: 64 MiB takes 64 full writes,
    // while 1.5 MiB would take one full and one half, after which left is negative and the loop
    // ends.
    for (int64_t left = n; left > 0; left -= static_cast<int64_t>(block.size())) {
      write_all(fd.get(), block.data(), static_cast<size_t>(std::min<int64_t>(left, block.size())));
    }
  }
};

// The body goes to /dev/null and -w prints the number of bytes received, so the captured output is
// that number alone. The time of a row includes starting curl.
void login_bench_curl(benchmark::State& st, const std::vector<std::string>& args, int64_t size) {
  for (auto _ : st) {
    std::vector<std::string> a = {"curl", "-s", "-o", "/dev/null", "-w", "%{size_download}"};
    a.insert(a.end(), args.begin(), args.end());
    const testing::CommandResult r = testing::run_command(a, false);
    // Without -f, curl exits with 0 on an HTTP error page too, so the byte count is what tells the
    // real file from an error answer.
    if (r.exit_code != 0 || std::atoll(r.output.c_str()) != size) return st.SkipWithError("curl failed");
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * size);
  qelt_bench::set_load1(st);
}

void proxy_route_ours(benchmark::State& st) {
  const int64_t size = login_bench_big_size();
  LoginBenchFile file(size);
  qelt_bench::NginxSite nginx(file.dir.path());
  if (!nginx.ok) return st.SkipWithError("nginx did not start");
  testing::TempHome home;
  TIYM_NET_DM dm;
  if (!dm.start_web_svr()) return st.SkipWithError("no web server");
  // The request below names "$base$big". With the base set to nginx's root, the route has to fetch
  // the same /big that proxy_route_curl asks for directly.
  dm.edit_urls([&](TIYM_NET_DM_Urls& u) { u.base = ByteString(nginx.url("/")); });
  login_bench_curl(st,
                   {"--data-binary", "{\"url\":\"$base$big\"}", dm.trusted_origin().str() + "/@func/proxy"}, size);
}

void proxy_route_curl(benchmark::State& st) {
  const int64_t size = login_bench_big_size();
  LoginBenchFile file(size);
  qelt_bench::NginxSite nginx(file.dir.path());
  if (!nginx.ok) return st.SkipWithError("nginx did not start");
  login_bench_curl(st, {nginx.url("/big")}, size);
}

// One transfer of the whole file is the measurement. Real time is used because the work is done in
// other processes and threads, which this thread's processor time would miss.
BENCHMARK(proxy_route_ours)->Name("proxy_route_file/ours")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(proxy_route_curl)
    ->Name("proxy_route_file/peer_curl_from_nginx")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---- a POST body through "proxy" ----

// Reads each request's body whole and answers its length.
constexpr const char* kPostSink = R"(
import http.server
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        left = n
        while left > 0:
            got = self.rfile.read(min(left, 1 << 20))
            if not got: break
            left -= len(got)
        out = str(n - left).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(out)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(out)
    def log_message(self, *a):
        pass
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
print("PORT", s.server_address[1], flush=True)
s.serve_forever()
)";

struct PostSink {
  // child has to stay declared before port: members are initialised in this order, and port is
  // read from the child's output. The script binds port 0, so the system picks a free one, and it
  // flushes the "PORT " line so that the reader gets it while the server runs on.
  std::unique_ptr<testing::Child> child =
      std::make_unique<testing::Child>(std::vector<std::string>{"/usr/bin/python3", "-c", kPostSink});
  int port = testing::read_port_after(*child, "PORT ");
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/sink"; }
};

// The page's POST of n bytes: a JSON request whose "data" is their Base64, as the page
// sends it, written to a file for curl.
void proxy_post(benchmark::State& st, bool ours) {
  // n counts the raw bytes. For 1,048,576 of them the Base64 in the JSON request is 1,398,104
  // characters, so our row sends about a third more to the route than the peer sends to the sink.
  const int64_t n = st.range(0);
  PostSink sink;
  if (sink.port <= 0) return st.SkipWithError("the python3 sink did not start");
  testing::TempHome home;
  TIYM_NET_DM dm;
  if (!dm.start_web_svr()) return st.SkipWithError("no web server");
  // The base is the sink's full address here, so "$base$" alone is the whole url of the request.
  dm.edit_urls([&](TIYM_NET_DM_Urls& u) { u.base = ByteString(sink.url()); });
  const std::string raw(static_cast<size_t>(n), 'p');
  testing::TempDir dir;
  testing::write_file(dir / "raw", raw);
  testing::write_file(dir / "json",
                      "{\"url\":\"$base$\",\"method\":\"post\",\"data\":\"" + base64_encode(raw).str() + "\"}");
  // The leading "@" makes curl read the body from the file, which keeps a megabyte off the command
  // line. Both files are written before the timed loop.
  const std::vector<std::string> args =
      ours ? std::vector<std::string>{"--data-binary", "@" + (dir / "json"), dm.trusted_origin().str() + "/@func/proxy"}
           : std::vector<std::string>{"--data-binary", "@" + (dir / "raw"), sink.url()};
  for (auto _ : st) {
    // The empty "Expect:" removes the Expect: 100-continue header that curl may add to a large
    // POST, whose wait for the server's go-ahead would otherwise count in the time.
    std::vector<std::string> a = {"curl", "-s", "-H", "Expect:", "-H", "Content-Type: text/plain"};
    a.insert(a.end(), args.begin(), args.end());
    const testing::CommandResult r = testing::run_command(a, false);
    // The sink answers with the number of bytes it read, so equality with n shows that the body
    // arrived whole and decoded; Base64 passed on as it is would give 1398104 instead.
    if (r.exit_code != 0 || std::atoll(r.output.c_str()) != n) return st.SkipWithError(("curl failed: " + r.output).c_str());
  }
  // Counts the raw bytes for both rows, not the longer JSON, so the two rates compare the same
  // payload.
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * n);
  qelt_bench::set_load1(st);
}

void proxy_post_ours(benchmark::State& st) { proxy_post(st, true); }
void proxy_post_curl(benchmark::State& st) { proxy_post(st, false); }

BENCHMARK(proxy_post_ours)->Name("proxy_route_post/ours")->Arg(1 << 20)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(proxy_post_curl)
    ->Name("proxy_route_post/peer_curl_to_sink")
    ->Arg(1 << 20)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---- sign-in ----

void sign_in_ours(benchmark::State& st) {
  testing::TempHome home;
  // A set XDG_CONFIG_HOME takes the place of the home's .config, so it is moved into the temporary
  // home as well, before the module is made.
  testing::ScopedEnv xdg("XDG_CONFIG_HOME", (home.home() + "/xdg").c_str());
  testing::FakeServiceWeb svc(std::vector<testing::FakeServiceWeb::Account>{{"alice", "s3cret-pw"}});
  TIYM_NET_DM dm;
  dm.edit_urls([&](TIYM_NET_DM_Urls& u) { u.login = ByteString(svc.login_url()); });
  for (auto _ : st) {
    // A new sign-in each time, not the replay of the last one.
    dm.edit_last_login([](TIYM_NET_DM_Last_Login& l) { l = {}; });
    const auto t0 = std::chrono::steady_clock::now();
    const ByteString answer = zuv_sign_in(dm, "mode=zvlogin&user=alice&pass=s3cret-pw");
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (json_get_int(answer, "ret") != 1) return st.SkipWithError("sign-in failed");
    // Takes off the fixed 900 ms pause: a sign-in of 0.925 s is reported as 25 ms. The figure has
    // to follow the pause if that changes, or the row is off by the difference.
    st.SetIterationTime(s - 0.9);
  }
  qelt_bench::set_load1(st);
}

// Does the two steps by hand, without a module. They cannot overlap, since the key of the second
// needs the snonce from the first answer.
void sign_in_curl(benchmark::State& st) {
  testing::FakeServiceWeb svc(std::vector<testing::FakeServiceWeb::Account>{{"alice", "s3cret-pw"}});
  const std::string cuuid = "a1b2c3d4e5f6";
  for (auto _ : st) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::string cnonce = "1234567890";
    const testing::CommandResult one = testing::run_command(
        {"curl", "-s", "--data-binary",
         "{\"step\":1, \"uid\":\"alice\", \"cuuid\":\"" + cuuid + "\", \"cnonce\":\"" + cnonce + "\"}", svc.login_url()},
        false);
    const std::string snonce = json_get(ByteString(one.output), "snonce").str();
    // The key is the MD5 of the password's own MD5 in hex followed by cnonce, snonce and cuuid, in
    // that order. The cuuid must be the one sent in both steps. Hashing and reading the JSON fall
    // inside the timed part.
    const std::string key =
        testing::FakeServiceWeb::md5_hex(testing::FakeServiceWeb::md5_hex("s3cret-pw") + cnonce + snonce + cuuid);
    const testing::CommandResult two = testing::run_command(
        {"curl", "-s", "--data-binary",
         "{\"step\":2, \"cuuid\":\"" + cuuid + "\", \"type\":0, \"key\":\"" + key + "\"}", svc.login_url()},
        false);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (json_get_int(ByteString(two.output), "ret") != 1) return st.SkipWithError("curl sign-in failed");
    st.SetIterationTime(s);
  }
  qelt_bench::set_load1(st);
}

// The count is fixed because the library would otherwise choose it from the reported time, which
// hides the pause: eight sign-ins already take over 7.2 s of real time.
BENCHMARK(sign_in_ours)->Name("sign_in_two_step/ours")->Iterations(8)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(sign_in_curl)
    ->Name("sign_in_two_step/peer_two_curl_posts")
    ->Iterations(8)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

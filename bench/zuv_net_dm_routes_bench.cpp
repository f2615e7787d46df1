// The function routes against the tools a page's request would otherwise meet: "call"
// "kv-get" under wrk (50 connections, each request on a connection of its own, as the
// local server answers) against nginx serving a file of the answer's size; a 1 GiB
// blocking download ("http_down_file") against curl from the same nginx; a 200 MB
// multipart upload ("http_post_file", until the page hears "finished") against curl -F
// to the same python3 sink, and to nginx dropping the body.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "client/module/zuv_net_dm.h"
#include "client/temp_home.h"
#include "foundation/json/ex_funcs_json.h"
#include "foundation/system/posix_io.h"
#include "load_average.h"
#include "storage/keyvalue/zuv_local_db.h"
#include "support/bus_posts.h"
#include "support/nginx_peer.h"
#include "support/temp_tree.h"
#include "support/transfer_peer.h"
#include "support/wait.h"

namespace {

using namespace qelt;

// 1 << 30 is 1,073,741,824 bytes, which must stay equal to what big_nginx() writes (1024 blocks of
// 1 MiB), as both download rows compare the received size with it.
constexpr int64_t kBig = int64_t{1} << 30;
constexpr int64_t kUpload = 200'000'000;
// The same string goes into the local store and into nginx's kv.txt, so both rows answer with a
// body of equal length.
const std::string kValue(100, 'v');

// Each row calls this first, whether or not it uses all three programs. On false the error is
// already set on the state and the caller just returns. python3 is not looked for here:
// upload_rows learns of it from the sink's port.
bool tools(benchmark::State& st) {
  for (const char* p : {"wrk", "nginx", "curl"}) {
    if (!testing::program_on_path(p)) {
      st.SkipWithError((std::string(p) + " is not installed").c_str());
      return false;
    }
  }
  return true;
}

// The module with its server and the local store holding "bench" (100 bytes).
struct Module {
  Module() {
    dm = std::make_unique<TIYM_NET_DM>();
    // The && leaves the store unopened when the server did not start. Callers check ok before they
    // use route().
    ok = dm->start_web_svr() && dm->init_local_db(false);
    if (ok) TIYM_Local_DB::Default()->Put("bench", kValue, 0, false);
  }
  ~Module() {
    // Reset by hand because members are destroyed only after this body: otherwise the module would
    // still exist while the store it works with is shut down.
    dm.reset();
    TIYM_Local_DB::shutdown();
  }
  std::string route(const std::string& name) const { return dm->trusted_origin().str() + "/@func/" + name; }
  // Declared before dm, so the temporary home exists before the constructor makes the module and
  // goes only after the module and the store are down.
  testing::TempHome home;
  std::unique_ptr<TIYM_NET_DM> dm;
  bool ok = false;
};

// wrk's requests per second and its run time; requests 0 when it failed.
std::pair<double, double> run_wrk(const std::vector<std::string>& extra, const std::string& url) {
  std::vector<std::string> args{"wrk", "-t2", "-c50", "-d3s", "-H", "Connection: close"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(url);
  const testing::CommandResult out = testing::run_command(args, false);
  const size_t p = out.output.find(" requests in ");
  // wrk prints a "Non-2xx" line only when some answers were errors. Those can be quicker than real
  // answers, so a run with even one is refused rather than counted.
  if (out.exit_code != 0 || p == std::string::npos || out.output.find("Non-2xx") != std::string::npos) {
    std::fprintf(stderr, "wrk: %s\n", out.output.c_str());
    return {0, 0};
  }
  // The start of the summary line: rfind gives the newline before it, and with no newline npos + 1
  // wraps to 0, the start of the output.
  const size_t b = out.output.rfind('\n', p) + 1;
  // " requests in " is 13 characters long, hence p + 13. From "  45000 requests in 3.10s, ..."
  // this gives {45000, 3.1}: stod skips the leading spaces and stops at the "s". The first number
  // is the count for the whole run; the rate comes later, from items over time.
  return {std::stod(out.output.substr(b, p - b)), std::stod(out.output.substr(p + 13))};
}

void kv_get_rows(benchmark::State& st, bool ours) {
  if (!tools(st)) return;
  std::unique_ptr<Module> m;
  std::unique_ptr<testing::NginxPeer> nginx;
  testing::TempDir dir;
  std::string url;
  std::vector<std::string> extra;
  if (ours) {
    m = std::make_unique<Module>();
    if (!m->ok) return st.SkipWithError("the module's server did not start");
    // wrk sends a GET by default; the script turns it into the POST with the JSON command that the
    // route takes.
    testing::write_file(dir.path() + "/post.lua",
                        "wrk.method = \"POST\"\nwrk.body = '{\"cmd\":\"kv-get\",\"data\":\"bench\"}'\n");
    extra = {"-s", dir.path() + "/post.lua"};
    url = m->route("call");
    // One request before the clock runs compares the body itself, since run_wrk looks only at the
    // status and would count wrong answers sent with a 200.
    const testing::CommandResult check =
        testing::run_command({"curl", "-s", "--data-binary", R"({"cmd":"kv-get","data":"bench"})", url}, false);
    if (check.output != kValue) return st.SkipWithError(("kv-get answered " + check.output).c_str());
  } else {
    nginx = std::make_unique<testing::NginxPeer>();
    if (!nginx->ok()) return st.SkipWithError("nginx did not start");
    nginx->put("kv.txt", kValue);
    url = "http://127.0.0.1:" + std::to_string(nginx->port()) + "/kv.txt";
  }
  double total = 0;
  for (auto _ : st) {
    const auto [requests, seconds] = run_wrk(extra, url);
    if (requests <= 0) return st.SkipWithError("wrk failed");
    // wrk's own run time, not the time around the process, so its start and end are left out:
    // 45000 requests in 3.1 s show as about 14516 items per second.
    st.SetIterationTime(seconds);
    total += requests;
  }
  st.SetItemsProcessed(static_cast<int64_t>(total));
  qelt_bench::set_load1(st);
}

void BM_kv_get_ours(benchmark::State& st) { kv_get_rows(st, true); }
void BM_kv_get_nginx(benchmark::State& st) { kv_get_rows(st, false); }

// nginx serving big.bin, 1 GiB.
std::unique_ptr<testing::NginxPeer> big_nginx() {
  auto n = std::make_unique<testing::NginxPeer>();
  if (!n->ok()) return nullptr;
  std::string block(1 << 20, '\0');
  // i * 31 alone repeats every 256 bytes; i / 4096 shifts each 4 KiB page by one, so byte 0 is 0
  // and byte 4096 is 1, and no two pages of the block are equal.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31 + i / 4096);
  const std::string file = n->root() + "/big.bin";
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  for (int i = 0; i < 1024; ++i) write_all(fd.get(), block.data(), block.size());
  return n;
}

void download_rows(benchmark::State& st, bool ours) {
  if (!tools(st)) return;
  std::unique_ptr<testing::NginxPeer> nginx = big_nginx();
  if (!nginx) return st.SkipWithError("nginx did not start");
  const std::string src = "http://127.0.0.1:" + std::to_string(nginx->port()) + "/big.bin";
  std::unique_ptr<Module> m;
  if (ours) {
    m = std::make_unique<Module>();
    if (!m->ok) return st.SkipWithError("the module's server did not start");
  }
  testing::TempDir dir;
  const std::string file = dir.path() + "/got.bin";
  for (auto _ : st) {
    const auto t0 = std::chrono::steady_clock::now();
    if (ours) {
      // Here curl only carries the command; the module fetches src and writes the file. The answer
      // is read for its "size", so the clock stops once the module has reported the whole length.
      const testing::CommandResult r = testing::run_command(
          {"curl", "-s", "--data-binary",
           R"({"cmd":"http_down_file","file":")" + file + R"(","url":")" + src + R"("})", m->route("call")},
          false);
      if (json_get_int(ByteString(r.output), "size") != kBig) {
        return st.SkipWithError(("download answered " + r.output).c_str());
      }
    } else {
      const testing::CommandResult r =
          testing::run_command({"curl", "-s", "-o", file, "-w", "%{size_download}", src}, false);
      if (std::atoll(r.output.c_str()) != kBig) return st.SkipWithError("curl failed");
    }
    st.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    // Removed after the time is taken, so that deleting 1 GiB is not counted and a further round
    // would again write a new file.
    std::remove(file.c_str());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * kBig);
  qelt_bench::set_load1(st);
}

void BM_download_ours(benchmark::State& st) { download_rows(st, true); }
void BM_download_curl(benchmark::State& st) { download_rows(st, false); }

// to_nginx: the sink is nginx, which reads and drops the body and answers the size as
// JSON (the transport alone); otherwise the python3 sink that parses the form and hashes
// the data (its own processor time bounds both rows).
void upload_rows(benchmark::State& st, bool ours, bool to_nginx) {
  if (!tools(st)) return;
  testing::TempDir dir;
  std::unique_ptr<testing::TransferPeer> sink;
  std::unique_ptr<testing::NginxPeer> nginx;
  std::string url;
  if (to_nginx) {
    // client_max_body_size 0 lifts nginx's limit, which would otherwise refuse a body of this
    // size. The size in the answer is fixed text made from kUpload, so in the nginx rows the check
    // at the end shows that the answer came back, not a count of bytes.
    nginx = std::make_unique<testing::NginxPeer>(
        "location /upload { client_max_body_size 0; client_body_buffer_size 1m; default_type application/json; "
        "return 200 '{\"size\":" + std::to_string(kUpload) + "}'; }");
    if (!nginx->ok()) return st.SkipWithError("nginx did not start");
    url = "http://127.0.0.1:" + std::to_string(nginx->port()) + "/upload";
  } else {
    sink = std::make_unique<testing::TransferPeer>(dir.path() + "/heads.log");
    if (sink->port() <= 0) return st.SkipWithError("the python3 sink did not start");
    url = sink->origin() + "/upload";
  }
  const std::string file = dir.path() + "/up.bin";
  {
    const std::string block = testing::transfer_pattern(0, 1 << 20);
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    // kUpload is no multiple of the block: 190 whole blocks make 199,229,440 bytes, and min cuts
    // the last write to the remaining 770,560.
    for (int64_t at = 0; at < kUpload; at += static_cast<int64_t>(block.size())) {
      write_all(fd.get(), block.data(), static_cast<size_t>(std::min<int64_t>(kUpload - at, block.size())));
    }
  }
  std::unique_ptr<Module> m;
  if (ours) {
    m = std::make_unique<Module>();
    if (!m->ok) return st.SkipWithError("the module's server did not start");
  }
  for (auto _ : st) {
    const auto t0 = std::chrono::steady_clock::now();
    std::string answer;
    if (ours) {
      // Drops posts left from before, so that an earlier "finished" cannot end this wait. It has
      // to come before the request, as the new post may arrive while curl is still running.
      testing::take_bus_posts();
      const testing::CommandResult r = testing::run_command(
          {"curl", "-s", "--data-binary",
           R"({"cmd":"http_post_file","file":")" + file + R"(","url":")" + url + R"(","tag_id":"b"})",
           m->route("call")},
          false);
      // "OK" only says that the upload was accepted; its outcome comes later as a bus post, so the
      // clock runs on through the wait.
      if (r.output != "OK") return st.SkipWithError(("upload answered " + r.output).c_str());
      testing::wait_for(
          [&] {
            for (const testing::BusPost& p : testing::take_bus_posts()) {
              if (json_get(ByteString(p.param), "ev_code").str() == "finished") {
                // The post carries the sink's reply in base64; decoded, it is the same kind of
                // JSON that curl prints in the other branch, and one check serves both.
                answer = base64_decode(json_get(ByteString(p.param), "data").view()).str();
              }
            }
            return !answer.empty();
          },
          std::chrono::seconds(300));
    } else {
      // curl returns once the sink has replied, so its output is the answer and there is no post
      // to wait for.
      answer = testing::run_command({"curl", "-s", "-F", "filename=up.bin", "-F",
                                     "fileSize=" + std::to_string(kUpload), "-F",
                                     "data=@" + file + ";type=application/octet-stream", url},
                                    false)
                   .output;
    }
    st.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (json_get_int(ByteString(answer), "size") != kUpload) {
      return st.SkipWithError(("the sink answered " + answer).c_str());
    }
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * kUpload);
  qelt_bench::set_load1(st);
}

// The first flag picks the sender (the module or curl), the second the sink (nginx or python3).
void BM_upload_ours(benchmark::State& st) { upload_rows(st, true, false); }
void BM_upload_curl(benchmark::State& st) { upload_rows(st, false, false); }
void BM_upload_nginx_ours(benchmark::State& st) { upload_rows(st, true, true); }
void BM_upload_nginx_curl(benchmark::State& st) { upload_rows(st, false, true); }

}  // namespace

// UseManualTime makes the library take the value given to SetIterationTime, and Iterations(1)
// keeps it from repeating these long runs to fill its minimum time.
BENCHMARK(BM_kv_get_ours)->Name("route_call_kv_get_c50/ours")->UseManualTime()->Iterations(1);
BENCHMARK(BM_kv_get_nginx)->Name("route_call_kv_get_c50/peer_nginx_file")->UseManualTime()->Iterations(1);
BENCHMARK(BM_download_ours)->Name("route_http_down_file_1gib/ours")->UseManualTime()->Iterations(1);
BENCHMARK(BM_download_curl)->Name("route_http_down_file_1gib/peer_curl")->UseManualTime()->Iterations(1);
BENCHMARK(BM_upload_ours)->Name("route_http_post_file_200mb/ours")->UseManualTime()->Iterations(1);
BENCHMARK(BM_upload_curl)->Name("route_http_post_file_200mb/peer_curl")->UseManualTime()->Iterations(1);
BENCHMARK(BM_upload_nginx_ours)->Name("route_http_post_file_200mb_to_nginx/ours")->UseManualTime()->Iterations(1);
BENCHMARK(BM_upload_nginx_curl)
    ->Name("route_http_post_file_200mb_to_nginx/peer_curl")
    ->UseManualTime()
    ->Iterations(1);

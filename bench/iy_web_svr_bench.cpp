// The local web server against nginx serving the same files unpacked (sendfile on, as
// Debian's configuration has it; no keep-alive, since the web server answers one request
// a connection), each driven by the same client in the same run:
// - requests per second of a 10 KiB entry of the UI pack, ab -c 50;
// - requests per second of a 1 MiB root-folder file, ab -c 50;
// - with QELT_HTTP_BIG set: a 1 GiB root-folder file to curl, MB/s.
#include <benchmark/benchmark.h>

#include <fcntl.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "foundation/system/posix_io.h"
#include "ab_peer.h"
#include "process_usage.h"
#include "http/server/iy_web_svr.h"
#include "load_average.h"
#include "storage/files/yq_file_pack.h"
#include "support/tcp_loopback.h"
#include "support/temp_tree.h"
#include "support/wait.h"

namespace {

using namespace qelt;

constexpr int64_t kBig = int64_t{1} << 30;

void web_curl_big(benchmark::State& st, const std::string& url) {
  for (auto _ : st) {
    const testing::CommandResult r =
        testing::run_command({"curl", "-s", "-o", "/dev/null", "-w", "%{size_download}", url}, false);
    if (r.exit_code != 0 || std::atoll(r.output.c_str()) != kBig) return st.SkipWithError("curl failed");
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * kBig);
  qelt_bench::set_load1(st);
}

// The folder both servers serve: p10k.html (10 KiB), m1.bin (1 MiB) and, when asked,
// big.bin (1 GiB); and the pack holding p10k.html.
struct WebFiles {
  explicit WebFiles(bool big) {
    testing::write_file(dir / "www/p10k.html", std::string(10 * 1024, 'p'));
    std::string m(1 << 20, '\0');
    for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<char>(i * 31 + i / 4096);
    testing::write_file(dir / "www/m1.bin", m);
    if (big) {
      UniqueFd fd(::open((dir / "www/big.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      for (int i = 0; i < 1024; ++i) write_all(fd.get(), m.data(), m.size());
    }
    TYQ_File_Pack b(ByteString(dir / "ui.wpk"), 1);
    b.add_File(ByteString(dir / "www/p10k.html"), ByteString("/p10k.html"));
  }
  testing::TempDir dir;
};

template <class Run>
void web_ours(benchmark::State& st, bool big, bool with_pack, Run run) {
  if (!testing::program_on_path("ab") || !testing::program_on_path("curl")) return st.SkipWithError("missing");
  WebFiles files(big);
  TIYM_web_svr web;
  web.SetRootFilePath(ByteString(files.dir / "www"));
  if (with_pack) web.Setpack_file(ByteString(files.dir / "ui.wpk"));
  web.SetActive(true);
  if (!web.Active()) return st.SkipWithError("no server");
  std::string base = "http://127.0.0.1:";
  const qelt_bench::SelfUsage before = qelt_bench::SelfUsage::now();
  run(st, base.append(std::to_string(web.Listen_Port())));
  qelt_bench::set_self_usage(st, before, st.items_processed());
  web.SetActive(false);
}

template <class Run>
void web_nginx(benchmark::State& st, bool big, Run run) {
  if (!testing::program_on_path("ab") || !testing::program_on_path("nginx")) return st.SkipWithError("missing");
  WebFiles files(big);
  qelt_bench::NginxSite nginx(files.dir / "www");
  if (!nginx.ok) return st.SkipWithError("nginx did not start");
  run(st, nginx.url(""));
}

void pack_10k_ours(benchmark::State& st) {
  web_ours(st, false, true, [](benchmark::State& s, const std::string& base) {
    qelt_bench::ab_loop(s, base + "/p10k.html", 20'000);
  });
}
void pack_10k_nginx(benchmark::State& st) {
  web_nginx(st, false, [](benchmark::State& s, const std::string& base) {
    qelt_bench::ab_loop(s, base + "/p10k.html", 20'000);
  });
}
void root_1m_ours(benchmark::State& st) {
  web_ours(st, false, false, [](benchmark::State& s, const std::string& base) {
    qelt_bench::ab_loop(s, base + "/m1.bin", 3'000);
  });
}
void root_1m_nginx(benchmark::State& st) {
  web_nginx(st, false, [](benchmark::State& s, const std::string& base) {
    qelt_bench::ab_loop(s, base + "/m1.bin", 3'000);
  });
}

bool web_big_wanted(benchmark::State& st) {
  if (std::getenv("QELT_HTTP_BIG")) return true;
  st.SkipWithError("set QELT_HTTP_BIG to run");
  return false;
}

void root_1g_ours(benchmark::State& st) {
  if (!web_big_wanted(st)) return;
  web_ours(st, true, false, [](benchmark::State& s, const std::string& base) {
    // The first request works out the file's MD5 tag; the measured ones find it cached.
    testing::run_command({"curl", "-s", "-o", "/dev/null", base + "/big.bin"}, false);
    web_curl_big(s, base + "/big.bin");
  });
}
void root_1g_nginx(benchmark::State& st) {
  if (!web_big_wanted(st)) return;
  web_nginx(st, true, [](benchmark::State& s, const std::string& base) {
    testing::run_command({"curl", "-s", "-o", "/dev/null", base + "/big.bin"}, false);
    web_curl_big(s, base + "/big.bin");
  });
}

BENCHMARK(pack_10k_ours)->Name("ab_c50_pack_10k/ours")->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(pack_10k_nginx)
    ->Name("ab_c50_pack_10k/peer_nginx")
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(root_1m_ours)->Name("ab_c50_root_1mib/ours")->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(root_1m_nginx)
    ->Name("ab_c50_root_1mib/peer_nginx")
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(root_1g_ours)->Name("root_1gib_to_curl/ours")->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(root_1g_nginx)
    ->Name("root_1gib_to_curl/peer_nginx")
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

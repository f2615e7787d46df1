// The page database and the auto-configuration script against the tools a page's request
// would otherwise meet: a "db/select" of 10,000 rows through the route (curl) against
// `sqlite3 -json` on a plain copy of the same rows; "/@proxy-pac-a" under wrk against
// nginx serving the same script as a file.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "client/module/zuv_net_dm.h"
#include "client/temp_home.h"
#include "foundation/digest/yq_encoder_base64.h"
#include "load_average.h"
#include "support/nginx_peer.h"
#include "support/temp_tree.h"

namespace {

using namespace qelt;

// Sets the recursion limit in fill_sql, the marker text select_rows looks for and the item count
// it reports, so a change here keeps the three in step.
constexpr int kRows = 10'000;
const std::string kSelect = "select id, tag, p1, s1, t1 from tbl_items order by id";

// The rows: the same statements for our database and the plain copy.
std::string fill_sql() {
  // The recursive query counts i up from 1 and stops once i reaches kRows. Row 10000 gets the tag
  // 'tag4' (10000 % 17 is 4), p1 10000 and a text holding "number 10000,". The id is left out, so
  // the table has to number the rows itself.
  return "with recursive n(i) as (select 1 union all select i + 1 from n where i < " + std::to_string(kRows) +
         ") insert into tbl_items(tag, p1, s1, t1) select 'tag' || (i % 17), i, 'short text ' || i, "
         "'a longer text of the row, number ' || i || ', with some words in it' from n;";
}

// home is declared before dm, so it is there before the module is made and outlives it.
struct Module {
  Module() {
    testing::write_file(home.data() + "conf/index.json", R"({"service_domain":"qelt.example"})");
    dm = std::make_unique<TIYM_NET_DM>();
    ok = dm->start_web_svr();
  }
  // Runs one curl process per call with the body as a command-line argument. curl's exit code is
  // dropped, so callers judge a failure by the answer text.
  std::string post(const std::string& route, const std::string& body) const {
    return testing::run_command({"curl", "-s", "--data-binary", body, dm->trusted_origin().str() + "/@func/" + route},
                                false)
        .output;
  }
  testing::TempHome home;
  std::unique_ptr<TIYM_NET_DM> dm;
  bool ok = false;
};

// Either side is timed as a whole process, from its start to its captured output; opening and
// filling the database stay outside the clock.
void select_rows(benchmark::State& st, bool ours) {
  for (const char* p : {"curl", "sqlite3"}) {
    if (!testing::program_on_path(p)) return st.SkipWithError((std::string(p) + " is not installed").c_str());
  }
  std::unique_ptr<Module> m;
  testing::TempDir dir;
  const std::string plain = dir.path() + "/plain.db";
  const std::string sel = base64_encode(kSelect).str();
  if (ours) {
    m = std::make_unique<Module>();
    if (!m->ok || m->post("db/open", "") != R"({"ret":1})") return st.SkipWithError("open failed");
    // fill_sql creates no table, so tbl_items has to exist once db/open has answered; the sqlite3
    // branch creates its own.
    if (m->post("db/exec", base64_encode(fill_sql()).str()) != R"({"ret":1})") return st.SkipWithError("fill failed");
  } else {
    const testing::CommandResult r = testing::run_command(
        {"sqlite3", plain,
         "create table tbl_items(id integer PRIMARY KEY AUTOINCREMENT, tag varchar(50) COLLATE NOCASE, p1 int "
         "default 0, s1 varchar(200), t1 text);" +
             fill_sql()});
    if (r.exit_code != 0) return st.SkipWithError(("sqlite3: " + r.output).c_str());
  }
  size_t bytes = 0;
  for (auto _ : st) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::string out =
        ours ? m->post("db/select", sel) : testing::run_command({"sqlite3", "-json", plain, kSelect}, false).output;
    const auto t1 = std::chrono::steady_clock::now();
    // Ordered by id, row 10000 comes last, so its text shows that the answer was not cut short.
    // The search runs after t1 and is not timed.
    if (out.find("number " + std::to_string(kRows) + ",") == std::string::npos) {
      return st.SkipWithError("the last row is missing");
    }
    bytes = out.size();
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  st.counters["answer_bytes"] = static_cast<double>(bytes);
  st.SetItemsProcessed(st.iterations() * kRows);
  qelt_bench::set_load1(st);
}

void BM_select_ours(benchmark::State& st) { select_rows(st, true); }
void BM_select_sqlite3(benchmark::State& st) { select_rows(st, false); }

// wrk's requests per second and its run time; requests 0 when it failed.
std::pair<double, double> run_wrk(const std::string& url) {
  const testing::CommandResult out =
      testing::run_command({"wrk", "-t2", "-c50", "-d3s", "-H", "Connection: close", url}, false);
  const size_t p = out.output.find(" requests in ");
  // wrk can exit with 0 although the server answered with errors; it then prints a Non-2xx line,
  // which is looked for here.
  if (out.exit_code != 0 || p == std::string::npos || out.output.find("Non-2xx") != std::string::npos) {
    std::fprintf(stderr, "wrk: %s\n", out.output.c_str());
    return {0, 0};
  }
  // A line such as "12345 requests in 3.10s, 5.00MB read" gives {12345, 3.1}: b is the start of
  // that line, 13 is the length of " requests in ", and stod skips leading spaces and stops at the
  // "s".
  const size_t b = out.output.rfind('\n', p) + 1;
  return {std::stod(out.output.substr(b, p - b)), std::stod(out.output.substr(p + 13))};
}

void pac_rows(benchmark::State& st, bool ours) {
  for (const char* p : {"wrk", "nginx"}) {
    if (!testing::program_on_path(p)) return st.SkipWithError((std::string(p) + " is not installed").c_str());
  }
  Module m;
  if (!m.ok) return st.SkipWithError("the module's server did not start");
  // Set before build_proxy_pac below, so that nginx's copy is built under the same option as the
  // route's answer.
  m.dm->set_pac_proxy_opt(10808);
  std::unique_ptr<testing::NginxPeer> nginx;
  std::string url = m.dm->trusted_origin().str() + "/@proxy-pac-a";
  if (!ours) {
    nginx = std::make_unique<testing::NginxPeer>();
    if (!nginx->ok()) return st.SkipWithError("nginx did not start");
    nginx->put("proxy.pac", m.dm->build_proxy_pac(ByteString("/@proxy-pac-a"), ByteString()).str());
    url = "http://127.0.0.1:" + std::to_string(nginx->port()) + "/proxy.pac";
  }
  double total = 0;
  for (auto _ : st) {
    const auto [requests, seconds] = run_wrk(url);
    if (requests <= 0) return st.SkipWithError("wrk failed");
    // wrk's own run time is reported, without its start-up: 12345 requests in 3.1 s come out as
    // about 3982 items a second.
    st.SetIterationTime(seconds);
    total += requests;
  }
  st.SetItemsProcessed(static_cast<int64_t>(total));
  qelt_bench::set_load1(st);
}

void BM_pac_ours(benchmark::State& st) { pac_rows(st, true); }
void BM_pac_nginx(benchmark::State& st) { pac_rows(st, false); }

}  // namespace

BENCHMARK(BM_select_ours)->Name("db_select_10k_rows/ours")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_select_sqlite3)->Name("db_select_10k_rows/peer_sqlite3_json")->UseManualTime()->Unit(benchmark::kMillisecond);
// One iteration is already a three-second wrk run over 50 connections, so the library is not left
// to choose a count.
BENCHMARK(BM_pac_ours)->Name("proxy_pac_a_c50/ours")->UseManualTime()->Iterations(1);
BENCHMARK(BM_pac_nginx)->Name("proxy_pac_a_c50/peer_nginx_file")->UseManualTime()->Iterations(1);

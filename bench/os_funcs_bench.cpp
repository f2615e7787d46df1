// The start-up copy of a 5,000-file StartUp tree against cp, as wall time per start (cp's
// own process included): a first start, where everything is copied, against `cp -r`, and
// a later start, where only missing files are copied, against `cp -rn`.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/system/os_funcs.h"
#include "support/temp_tree.h"

namespace {

constexpr int kFiles = 5000;

// <root>/share/qelt/StartUp/qelt/d00..d49/f000..f099.txt, 200 B to 8 KiB each.
struct Fixture {
  qelt::testing::TempDir dir;
  std::string root = dir.path();
  std::string res;
  std::string startup;
  Fixture() {
    res = root + "/share/qelt";
    startup = res + "/StartUp/";
    for (int i = 0; i < kFiles; ++i) {
      std::string sub = startup + "qelt/d" + std::to_string(i / 100) + "/";
      std::filesystem::create_directories(sub);
      std::ofstream f(sub + "f" + std::to_string(i % 100) + ".txt", std::ios::binary);
      f << std::string(200 + (i * 37) % 8000, static_cast<char>('a' + i % 26));
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// cp's exit code (its messages go to the benchmark's standard error).
int run(const std::vector<std::string>& args) { return qelt::testing::run_command(args, false).exit_code; }

void ours(benchmark::State& st, bool later) {
  auto& fx = fixture();
  std::string home = fx.root + "/home/";
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  if (later) qelt::copy_startup_files(home, fx.res, "", "qelt", qelt::app_build);
  for (auto _ : st) {
    if (!later) {
      st.PauseTiming();
      std::filesystem::remove_all(home, ec);
      st.ResumeTiming();
    }
    qelt::copy_startup_files(home, fx.res, "", "qelt", qelt::app_build);
  }
}

void peer_cp(benchmark::State& st, bool later) {
  auto& fx = fixture();
  std::string dst = fx.root + "/cp/";
  std::error_code ec;
  std::filesystem::remove_all(dst, ec);
  std::filesystem::create_directories(dst);
  if (later) run({"cp", "-r", fx.startup + ".", dst});
  for (auto _ : st) {
    if (!later) {
      st.PauseTiming();
      std::filesystem::remove_all(dst, ec);
      std::filesystem::create_directories(dst);
      st.ResumeTiming();
    }
    if (run({"cp", later ? "-rn" : "-r", fx.startup + ".", dst}) != 0) st.SkipWithError("cp failed");
  }
}

void first_ours(benchmark::State& st) { ours(st, false); }
void first_cp(benchmark::State& st) { peer_cp(st, false); }
void later_ours(benchmark::State& st) { ours(st, true); }
void later_cp(benchmark::State& st) { peer_cp(st, true); }

}  // namespace

BENCHMARK(first_ours)
    ->Name("startup_first_5000/ours")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(first_cp)
    ->Name("startup_first_5000/peer_cp")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(later_ours)
    ->Name("startup_later_5000/ours")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(later_cp)
    ->Name("startup_later_5000/peer_cp")
    ->Unit(benchmark::kMillisecond);

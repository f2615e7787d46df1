// The main of every benchmark program, with the process state set up as in the client.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "foundation/process/ex_funcs_process.h"
#include "foundation/threads/spin_budget.h"

int main(int argc, char** argv) {
  qelt::process_startup();
  // QELT_BENCH_NO_LOOK=1: loops sleep at once after every pass, as before they looked
  // again for work; the same program then gives both sides of that comparison.
  if (const char* v = std::getenv("QELT_BENCH_NO_LOOK"); v != nullptr && std::strcmp(v, "1") == 0) qelt::spin_stop_all();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  qelt::process_shutdown();
  return 0;
}

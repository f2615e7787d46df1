// The main of every benchmark program, with the process state set up as in the client.
#include <benchmark/benchmark.h>

#include "foundation/ex_funcs_process.h"

int main(int argc, char** argv) {
  qelt::process_startup();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  qelt::process_shutdown();
  return 0;
}

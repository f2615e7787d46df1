// Child processes: spawn-to-exit of /bin/true from a parent with much touched memory
// (ours against posix_spawn and python3's subprocess in a parent of the same size), and
// the processor time of one supervised process whose child says nothing (against a plain
// thread blocked in poll on the child's output).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/process/yq_sys_process.h"
#include "foundation/system/posix_io.h"

// Measures two costs of running child processes. The spawn rows hold a block of touched memory and
// start /bin/true again and again, through TProcess, posix_spawn or a python3 script that times
// itself. The idle rows share one template that starts a supervisor, lets it settle, reads this
// process's processor time on both sides of a sleep and then stops it. They and the python row
// report their own time, because wall time around the loop body would measure something else.
extern char** environ;

namespace {

// Touched memory held by the parent while it spawns.
struct Ballast {
  std::vector<char> mem;
  explicit Ballast(size_t mb) : mem(mb << 20) {
    // One write per 4096 bytes leaves nonzero data in each 4 KiB page; with mb = 50 that is
    // 52,428,800 bytes and 12,800 writes.
    for (size_t i = 0; i < mem.size(); i += 4096) mem[i] = 1;
    benchmark::DoNotOptimize(mem.data());
  }
};

void spawn_ours(benchmark::State& state) {
  Ballast b(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    qelt::TProcess p;
    p.SetArgv({"/bin/true"});
    p.Execute();
    p.WaitOnExit();
    if (p.ExitStatus() != 0) state.SkipWithError("child failed");
  }
}
BENCHMARK(spawn_ours)->Name("spawn_true/ours")->Arg(50)->Arg(1024)->Unit(benchmark::kMicrosecond);

void spawn_posix(benchmark::State& state) {
  Ballast b(static_cast<size_t>(state.range(0)));
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    if (::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) state.SkipWithError("spawn failed");
    int st = 0;
    // Reaping inside the loop makes the timing cover spawn to exit, and keeps zombies from piling
    // up over the iterations. The retry covers a wait interrupted by a signal.
    qelt::retry_eintr([&] { return ::waitpid(pid, &st, 0); });
  }
}
BENCHMARK(spawn_posix)->Name("spawn_true/peer_posix_spawn")->Arg(50)->Arg(1024)->Unit(benchmark::kMicrosecond);

// python3 holding the same touched memory times its own subprocess.run loop; the figure is
// its time per spawn.
void spawn_python(benchmark::State& state) {
  const long mb = static_cast<long>(state.range(0));
  const int n = 200;
  char script[512];
  // The script starts its clock after filling the array, so interpreter start-up and page touching
  // stay out of the figure. It prints the mean of n = 200 runs.
  std::snprintf(script, sizeof script,
                "import subprocess,time\n"
                "b=bytearray(%ld<<20)\n"
                "for i in range(0,len(b),4096): b[i]=1\n"
                "t=time.perf_counter()\n"
                "for _ in range(%d): subprocess.run(['/bin/true'])\n"
                "print((time.perf_counter()-t)/%d)\n",
                mb, n, n);
  for (auto _ : state) {
    qelt::TProcess p;
    p.SetArgv({"python3", "-c", script});
    // With stderr joined to the output, a Python traceback ends up in text and so in the skip
    // message below.
    p.SetOptions(qelt::po(qelt::poUsePipes) | qelt::po(qelt::poStderrToOutPut));
    p.Execute();
    std::string text;
    char buf[256];
    // Read to the end before waiting: a child blocked on a full pipe would never exit.
    for (int32_t r; (r = p.Output()->Read(buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(r));
    p.WaitOnExit();
    double per = std::atof(text.c_str());
    // atof gives 0 for text that does not start with a number, so an error message or empty output
    // lands here too.
    if (per <= 0) state.SkipWithError(("python3 failed: " + text).c_str());
    state.SetIterationTime(per);
  }
}
BENCHMARK(spawn_python)
    ->Name("spawn_true/peer_python_subprocess")
    ->Arg(50)
    ->Arg(1024)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMicrosecond);

// ---- Idle processor time ----

double process_cpu_seconds() {
  // This clock sums the threads of this process, helper threads included, but not the child's own
  // time.
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double idle_seconds() {
  const char* e = std::getenv("QELT_IDLE_SECONDS");
  return e ? std::atof(e) : 5.0;
}

template <class Start, class Stop>
void measure_idle(benchmark::State& state, Start start, Stop stop) {
  for (auto _ : state) {
    start();
    // Start-up work falls into this pause, before the first clock reading.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double window = idle_seconds();
    const double c0 = process_cpu_seconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(window));
    // Taken before stop(), so teardown is not counted.
    const double used = process_cpu_seconds() - c0;
    stop();
    state.SetIterationTime(used);
    // For example, 0.005 s used in a 5 s window gives 0.1 percent.
    state.counters["cpu_pct_of_core"] = used / window * 100.0;
  }
}

void idle_supervised_ours(benchmark::State& state) {
  std::unique_ptr<qelt::TYQ_Sys_Process_base> p;
  measure_idle(
      state,
      [&] {
        p = std::make_unique<qelt::TYQ_Sys_Process_base>(true);
        p->SetExecuteFile("sleep");
        // The child must outlast the pause and the window; 1000 s is ample for the default of 5.
        p->SetParams("1000");
        p->SetLine_Mode(true);
        p->set_on_process_Data([](qelt::TYQ_Sys_Process_base*, const void*, int32_t) {});
        p->SetActive(true);
      },
      [&] { p.reset(); });
}
BENCHMARK(idle_supervised_ours)
    ->Name("supervised_silent_child_cpu/ours")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void idle_supervised_poll(benchmark::State& state) {
  std::unique_ptr<qelt::TProcess> child;
  std::thread reader;
  measure_idle(
      state,
      [&] {
        child = std::make_unique<qelt::TProcess>();
        child->SetArgv({"sleep", "1000"});
        child->SetOptions(qelt::po(qelt::poUsePipes) | qelt::po(qelt::poStderrToOutPut));
        child->Execute();
        int fd = child->Output()->Handle();
        reader = std::thread([fd] {
          char buf[8192];
          for (;;) {
            pollfd pf{fd, POLLIN, 0};
            // A timeout of -1 means no periodic wake-ups: the thread sleeps until there is data or
            // a hang-up.
            if (qelt::poll_retry(&pf, 1, -1) <= 0) return;
            if (qelt::read_some(fd, buf, sizeof buf) <= 0) return;
          }
        });
      },
      [&] {
        child->Terminate(0);  // the pipe's end wakes the reader
        // Joined before the reset, since the reader still uses the descriptor it got from child.
        reader.join();
        child.reset();
      });
}
BENCHMARK(idle_supervised_poll)
    ->Name("supervised_silent_child_cpu/peer_poll_thread")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

// The background player against ffplay alone, on a tone made by ffmpeg and SDL's dummy
// audio driver: the time from play to the first position report (against ffplay's own
// first status line read from its pipe; and, as counters of our row, ffplay alone run next
// to each play of ours), and the processor time while playing (ours: the client's process
// with its supervisor thread plus the ffplay child; the peer: ffplay with its output thrown
// away; and, as counters of our row, ffplay alone run beside ours over the same window).
// And a 1,000-track CUE sheet read to JSON against cueprint.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/media/io_fileformat_cue.h"
#include "client/media/iyf_bk_media_player.h"
#include "foundation/process/yq_sys_process_runner.h"
#include "foundation/system/posix_io.h"
#include "load_average.h"
#include "process_usage.h"
#include "support/temp_tree.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Media {
  qelt::testing::TempDir dir;
  std::string tone;
  std::string ffplay;
  std::string cue;
  std::string cue99;
  bool ok = false;
  Media() {
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
    tone = dir / "tone.wav";
    ffplay = qelt::find_in_path("ffplay").str();
    const auto r = qelt::testing::run_command({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                               "sine=frequency=440:duration=120", tone});
    ok = r.exit_code == 0 && !ffplay.empty();
    cue = dir / "long.cue";
    qelt::testing::write_file(cue, sheet_of(1000));
    cue99 = dir / "cd.cue";
    qelt::testing::write_file(cue99, sheet_of(99));
  }
  static std::string sheet_of(int tracks) {
    std::string sheet = "REM GENRE Bench\r\nPERFORMER \"Many Hands\"\r\nTITLE \"A Thousand Tracks\"\r\n"
                        "FILE \"long.flac\" WAVE\r\n";
    char buf[160];
    for (int i = 1; i <= tracks; ++i) {
      std::snprintf(buf, sizeof buf,
                    "  TRACK %02d AUDIO\r\n    TITLE \"Track number %d\"\r\n    PERFORMER \"Player %d\"\r\n"
                    "    INDEX 01 %02d:%02d:%02d\r\n",
                    i, i, i % 7, (i * 3) / 60, (i * 3) % 60, i % 75);
      sheet += buf;
    }
    return sheet;
  }
};

Media& media() {
  static Media m;
  return m;
}

// Processor time of every thread of a process so far, in nanoseconds (from each thread's
// schedstat, which counts nanoseconds where /proc/PID/stat counts clock ticks).
int64_t threads_cpu_ns(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid) + "/task/";
  DIR* d = ::opendir(base.c_str());
  if (!d) return 0;
  int64_t sum = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(base + e->d_name + "/schedstat");
    int64_t ns = 0;
    if (f >> ns) sum += ns;
  }
  ::closedir(d);
  return sum;
}

// ffplay with the player's words; its standard error to err_fd (or /dev/null).
pid_t spawn_ffplay(int err_fd) {
  const Media& m = media();
  std::vector<std::string> words{m.ffplay, "-i", m.tone, "-vn", "-nodisp", "-rtbufsize", "4M"};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (err_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

void end_child(pid_t pid) {
  ::kill(pid, SIGKILL);
  int st = 0;
  qelt::retry_eintr([&] { return ::waitpid(pid, &st, 0); });
}

// Reads ffplay's output until its first status line; how long that took from t0, in
// seconds (negative when the output ended without one).
double seconds_to_status_line(int fd, Clock::time_point t0) {
  std::string seen;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return -1;
    seen.append(buf, static_cast<size_t>(n));
    if (seen.find("M-A") != std::string::npos) return std::chrono::duration<double>(Clock::now() - t0).count();
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t h = v.size() / 2;
  return v.size() % 2 ? v[h] : (v[h - 1] + v[h]) / 2;
}

// ffplay alone to its first status line, read at once from its pipe (as the peer row);
// negative when its output ended without one.
double ffplay_alone_to_status_line() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return -1;
  const auto t0 = Clock::now();
  const pid_t pid = spawn_ffplay(p[1]);
  ::close(p[1]);
  const double took = seconds_to_status_line(p[0], t0);
  ::close(p[0]);
  if (pid > 0) end_child(pid);
  return took;
}

void first_report_ours(benchmark::State& state) {
  if (!media().ok) return state.SkipWithError("ffplay or ffmpeg missing");
  qelt::TIYF_BK_Media_player player;
  player.init(qelt::ByteString(media().dir / "ffmpeg/"));
  // The report wakes this thread, as ffplay's output wakes the peer's reader: a thread
  // polling for it meanwhile would take processor time from ffplay's start-up.
  std::mutex m;
  std::condition_variable cv;
  bool reported = false;
  player.set_on_playing_event([&](qelt::TIYF_BK_Media_player*, const qelt::ByteString&, const qelt::ByteString&) {
    {
      std::lock_guard<std::mutex> g(m);
      reported = true;
    }
    cv.notify_one();
  });
  // Each play of ours is paired with a run of ffplay alone next to it in time (before and
  // after in turn): ffplay's own start-up swings by more than the gap between the rows on a
  // loaded machine, and a spell of load then falls on both of a pair.
  std::vector<double> alone_runs, ratios;
  int64_t n = 0;
  for (auto _ : state) {
    double alone = n % 2 == 0 ? ffplay_alone_to_status_line() : -1;
    {
      std::lock_guard<std::mutex> g(m);
      reported = false;
    }
    const auto t0 = Clock::now();
    player.play(qelt::ByteString(media().tone));
    bool ok = false;
    {
      std::unique_lock<std::mutex> lk(m);
      ok = cv.wait_for(lk, std::chrono::seconds(20), [&] { return reported; });
    }
    if (!ok) {
      state.SkipWithError("no report");
      break;
    }
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(took);
    player.stop();
    if (n++ % 2 == 1) alone = ffplay_alone_to_status_line();
    if (alone > 0) {
      alone_runs.push_back(alone);
      ratios.push_back(took / alone);
    }
  }
  // Medians, as ffplay's start-up now and then takes twice its usual time on either side:
  // ffplay alone next to ours, and ours against it per pair (above 1: ours later).
  if (!ratios.empty()) {
    state.counters["alone_ms"] = median(alone_runs) * 1e3;
    state.counters["ours_per_alone"] = median(ratios);
  }
  qelt_bench::set_load1(state);
}
BENCHMARK(first_report_ours)->Name("bk_play_first_report/ours")->UseManualTime()->Unit(benchmark::kMillisecond);

void first_report_ffplay(benchmark::State& state) {
  if (!media().ok) return state.SkipWithError("ffplay or ffmpeg missing");
  for (auto _ : state) {
    const double took = ffplay_alone_to_status_line();
    if (took <= 0) {
      state.SkipWithError("no status line");
      break;
    }
    state.SetIterationTime(took);
  }
  qelt_bench::set_load1(state);
}
BENCHMARK(first_report_ffplay)->Name("bk_play_first_report/peer_ffplay")->UseManualTime()->Unit(benchmark::kMillisecond);

constexpr auto kPlayWindow = std::chrono::milliseconds(1500);
// Both sides are measured from this long after the start on, past ffplay's own start-up.
constexpr auto kSettle = std::chrono::milliseconds(1500);

// The figure is processor time per 1.5 s of playing.
void cpu_playing_ours(benchmark::State& state) {
  if (!media().ok) return state.SkipWithError("ffplay or ffmpeg missing");
  qelt::TIYF_BK_Media_player player;
  player.init(qelt::ByteString(media().dir / "ffmpeg/"));
  std::atomic<int> reports{0};
  player.set_on_playing_event([&](qelt::TIYF_BK_Media_player*, const qelt::ByteString&, const qelt::ByteString&) {
    ++reports;
  });
  for (auto _ : state) {
    reports = 0;
    const auto started = Clock::now();
    // ffplay alone, started beside ours and read over the same window: a spell of other load
    // on the machine falls on both (the peer row's separate windows swing by more than the
    // gap between the two).
    const pid_t beside = spawn_ffplay(-1);
    player.play(qelt::ByteString(media().tone));
    qelt_bench::wait_until([&] { return reports.load() > 0; }, std::chrono::seconds(20));
    std::this_thread::sleep_until(started + kSettle);
    const pid_t child = player.FFMPEG->process()->ProcessId();
    const int64_t beside0 = threads_cpu_ns(beside);
    const int64_t self0 = qelt_bench::self_cpu_usec();
    const int64_t child0 = threads_cpu_ns(child);
    const uint64_t passes0 = player.FFMPEG->process()->PassCount();
    const qelt_bench::SelfUsage usage0 = qelt_bench::SelfUsage::now();
    std::this_thread::sleep_for(kPlayWindow);
    state.counters["passes"] = static_cast<double>(player.FFMPEG->process()->PassCount() - passes0);
    state.counters["switches"] = static_cast<double>(qelt_bench::SelfUsage::now().switches - usage0.switches);
    const int64_t child1 = threads_cpu_ns(child);
    const int64_t self1 = qelt_bench::self_cpu_usec();
    const int64_t beside1 = threads_cpu_ns(beside);
    if (beside > 0) end_child(beside);
    const double ours_s = static_cast<double>(child1 - child0) / 1e9 + static_cast<double>(self1 - self0) / 1e6;
    state.SetIterationTime(ours_s);
    // ffplay alone over the same window, and ours against it (above 1: ours costs more).
    state.counters["beside_ms"] = static_cast<double>(beside1 - beside0) / 1e6;
    if (beside1 > beside0) state.counters["ours_per_beside"] = ours_s * 1e9 / static_cast<double>(beside1 - beside0);
    state.counters["reports"] = reports.load();
    // The split: the ffplay child, and this process (the supervisor's thread and parser).
    state.counters["child_ms"] = static_cast<double>(child1 - child0) / 1e6;
    state.counters["self_ms"] = static_cast<double>(self1 - self0) / 1e3;
    player.stop();
  }
  qelt_bench::set_load1(state);
}
BENCHMARK(cpu_playing_ours)->Name("bk_play_cpu_per_1500ms/ours")->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void cpu_playing_ffplay(benchmark::State& state) {
  if (!media().ok) return state.SkipWithError("ffplay or ffmpeg missing");
  for (auto _ : state) {
    const auto started = Clock::now();
    const pid_t pid = spawn_ffplay(-1);
    std::this_thread::sleep_until(started + kSettle);
    const int64_t c0 = threads_cpu_ns(pid);
    std::this_thread::sleep_for(kPlayWindow);
    const int64_t c1 = threads_cpu_ns(pid);
    state.SetIterationTime(static_cast<double>(c1 - c0) / 1e9);
    end_child(pid);
  }
  qelt_bench::set_load1(state);
}
BENCHMARK(cpu_playing_ffplay)->Name("bk_play_cpu_per_1500ms/peer_ffplay")->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void cue_ours(benchmark::State& state) {
  const int32_t tracks = static_cast<int32_t>(state.range(0));
  const qelt::ByteString file(tracks == 99 ? media().cue99 : media().cue);
  for (auto _ : state) {
    auto c = qelt::TYQ_File_CUE::create(file);
    benchmark::DoNotOptimize(c->asJson());
    if (c->count() != tracks) state.SkipWithError("tracks lost");
  }
}
BENCHMARK(cue_ours)->Name("cue_tracks/ours")->Arg(99)->Arg(1000)->Unit(benchmark::kMicrosecond);

// cueprint reads the same sheet and prints the count and every track's number and title.
// It takes at most 99 tracks: of the long sheet it reads the head and stops.
void cue_cueprint(benchmark::State& state) {
  if (qelt::find_in_path("cueprint").empty()) return state.SkipWithError("cueprint missing");
  std::string prog = qelt::find_in_path("cueprint").str();
  std::string d = "-d", dt = "%N\\n", t = "-t", tt = "%n %t\\n";
  std::string file = state.range(0) == 99 ? media().cue99 : media().cue;
  char* argv[] = {prog.data(), d.data(), dt.data(), t.data(), tt.data(), file.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], &fa, nullptr, argv, environ) != 0) {
      state.SkipWithError("spawn");
      break;
    }
    int st = 0;
    qelt::retry_eintr([&] { return ::waitpid(pid, &st, 0); });
  }
  posix_spawn_file_actions_destroy(&fa);
}
BENCHMARK(cue_cueprint)->Name("cue_tracks/peer_cueprint")->Arg(99)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

#include "foundation/process/yq_sys_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/process_state.h"
#include "support/temp_tree.h"
#include "support/test_clock.h"
#include "support/wait.h"

namespace qelt {
namespace yq_sys_process_test {

using testing::ManualClock;
using testing::process_state;
using testing::ScopedEnv;
using testing::TempDir;
using testing::wait_for;

// What a supervised process hands over, collected from its loop thread.
struct Sink {
  std::mutex m;
  std::vector<std::string> data;
  std::vector<int64_t> started_at, ended_at;
  std::vector<uint64_t> end_pass;

  void attach(TYQ_Sys_Process_base& p) {
    p.set_on_process_Data([this](TYQ_Sys_Process_base*, const void* d, int32_t n) {
      std::lock_guard<std::mutex> g(m);
      data.emplace_back(static_cast<const char*>(d), static_cast<size_t>(n));
    });
    p.set_on_process_started([this](TYQ_Sys_Process_base*) {
      std::lock_guard<std::mutex> g(m);
      started_at.push_back(now_msec());
    });
    p.set_on_process_end([this](TYQ_Sys_Process_base* s) {
      std::lock_guard<std::mutex> g(m);
      ended_at.push_back(now_msec());
      end_pass.push_back(s->PassCount());
    });
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> g(m);
    return data;
  }
  size_t starts() {
    std::lock_guard<std::mutex> g(m);
    return started_at.size();
  }
  size_t ends() {
    std::lock_guard<std::mutex> g(m);
    return ended_at.size();
  }
};

bool cmdline_starts(int pid, const std::string& word) {
  auto c = testing::read_file("/proc/" + std::to_string(pid) + "/cmdline");
  return c && c->rfind(word, 0) == 0;
}

// Waits until the loop has made at least n more passes; the loop idles between passes
// when it has nothing to do, so each look wakes it.
void passes(TYQ_Sys_Process_base& p, uint64_t n = 3) {
  uint64_t target = p.PassCount() + n;
  ASSERT_TRUE(wait_for([&] {
    p.Wake();
    return p.PassCount() >= target;
  }));
}

TEST(TYQ_Sys_Process_base, LineMode) {
  struct Case {
    std::vector<std::string> sends;
    std::vector<std::vector<std::string>> after;  // lines seen after each send
  };
  const Case cases[] = {
      {{"12.3\r12.5\r"}, {{"12.3", "12.5"}}},
      {{"ab\ncd", "\n"}, {{"ab"}, {"ab", "cd"}}},
      {{"  \t \n\r\n x \r\n"}, {{"x"}}},
  };
  for (const auto& c : cases) {
    TYQ_Sys_Process_base p(true);
    p.Deactivate_Pause_MSec = 0;
    Sink sink;
    sink.attach(p);
    p.SetExecuteFile("cat");
    p.SetLine_Mode(true);
    p.SetActive(true);
    ASSERT_TRUE(wait_for([&] { return p.ProcessId() != 0; }));
    for (size_t i = 0; i < c.sends.size(); ++i) {
      ASSERT_EQ(p.sendString(c.sends[i]), static_cast<int32_t>(c.sends[i].size()));
      ASSERT_TRUE(wait_for([&] { return sink.lines().size() >= c.after[i].size(); })) << c.sends[i];
      // Lines still open are not delivered early: give the loop several reads.
      auto t0 = std::chrono::steady_clock::now();
      wait_for([&] { return std::chrono::steady_clock::now() - t0 > std::chrono::milliseconds(250); });
      EXPECT_EQ(sink.lines(), c.after[i]) << c.sends[i];
    }
    p.SetActive(false);
  }
}

// A child that writes nothing costs the loop almost no passes: it sleeps until the child
// writes or the end check is due, and a write still arrives at once.
TEST(TYQ_Sys_Process_base, SilentChildLetsTheLoopSleep) {
  TYQ_Sys_Process_base p(true);
  p.Deactivate_Pause_MSec = 0;
  Sink sink;
  sink.attach(p);
  p.SetExecuteFile("cat");
  p.SetLine_Mode(true);
  p.SetActive(true);
  ASSERT_TRUE(wait_for([&] { return p.ProcessId() != 0; }));
  uint64_t before = p.PassCount();
  auto t0 = std::chrono::steady_clock::now();
  wait_for([&] { return std::chrono::steady_clock::now() - t0 > std::chrono::milliseconds(400); });
  // At the 1 ms pace this would be about 400 passes; the end check runs once a second.
  EXPECT_LT(p.PassCount() - before, 20u);
  ASSERT_EQ(p.sendString("ping\n"), 5);
  auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_for([&] { return !sink.lines().empty(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(2));
  EXPECT_EQ(sink.lines(), std::vector<std::string>{"ping"});
  p.SetActive(false);
}

TEST(TYQ_Sys_Process_base, LineWithoutBreakIsCappedAndDelivered) {
  TYQ_Sys_Process_base p(true);
  p.Deactivate_Pause_MSec = 0;
  Sink sink;
  sink.attach(p);
  p.SetExecuteFile("sh");
  p.SetParams("-c 'head -c 70000 /dev/zero | tr \"\\000\" a; printf \"\\n\"; exec sleep 30'");
  p.SetLine_Mode(true);
  p.SetActive(true);
  ASSERT_TRUE(wait_for([&] { return sink.lines().size() >= 2; }));
  auto lines = sink.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_GE(lines[0].size(), 65536u);
  EXPECT_LT(lines[0].size(), 65536u + 8192u);
  EXPECT_EQ(lines[0].size() + lines[1].size(), 70000u);
  EXPECT_EQ(lines[0].find_first_not_of('a'), std::string::npos);
  p.SetActive(false);
}

TEST(TYQ_Sys_Process_base, RawChunksOfAtMost8192) {
  ManualClock clock;
  TYQ_Sys_Process_base p(true);
  p.Deactivate_Pause_MSec = 0;
  Sink sink;
  sink.attach(p);
  p.SetExecuteFile("sh");
  // The output waits for a word from the test, so the read that comes with the start finds
  // nothing, however the child is scheduled.
  p.SetParams("-c 'read go; head -c 20000 /dev/zero; exec sleep 30'");
  p.SetActive(true);
  ASSERT_TRUE(wait_for([&] { return p.ProcessId() != 0; }));
  ASSERT_EQ(p.sendString("go\n"), 3);
  ASSERT_TRUE(wait_for([&] { return cmdline_starts(p.ProcessId(), "sleep"); }));
  passes(p);
  EXPECT_TRUE(sink.lines().empty());  // no read before 80 ms have passed
  clock.advance(100);
  ASSERT_TRUE(wait_for([&] { return sink.lines().size() >= 3; }));
  auto chunks = sink.lines();
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].size(), 8192u);
  EXPECT_EQ(chunks[1].size(), 8192u);
  EXPECT_EQ(chunks[2].size(), 3616u);
  p.SetActive(false);
}

// Reading at once, on a clock that stands still (so no read is ever due on the cadence):
// each line is read as it comes, until the data callback clears the setting; then the next
// line waits for the cadence, which comes when the clock moves.
TEST(TYQ_Sys_Process_base, ReadAtOnceUntilClearedThenTheCadence) {
  ManualClock clock;
  TYQ_Sys_Process_base p(true);
  p.Deactivate_Pause_MSec = 0;
  std::mutex m;
  std::vector<std::string> lines;
  auto got = [&] {
    std::lock_guard<std::mutex> g(m);
    return lines;
  };
  p.set_on_process_Data([&](TYQ_Sys_Process_base* s, const void* d, int32_t n) {
    std::string line(static_cast<const char*>(d), static_cast<size_t>(n));
    if (line == "enough") s->SetReadAtOnce(false);
    std::lock_guard<std::mutex> g(m);
    lines.push_back(line);
  });
  p.SetExecuteFile("sh");
  // Echoes each word up to "enough"; at the next word prints "late" and sleeps, so the
  // test knows when that line is in the pipe.
  p.SetParams("-c 'while read w; do echo $w; [ $w = enough ] && break; done; read w; echo late; exec sleep 30'");
  p.SetLine_Mode(true);
  p.SetReadAtOnce(true);
  p.SetActive(true);
  ASSERT_TRUE(wait_for([&] { return p.ProcessId() != 0; }));
  std::vector<std::string> want;
  for (const char* word : {"a", "b", "enough"}) {
    ASSERT_GT(p.sendString(std::string(word) + "\n"), 0);
    want.push_back(word);
    ASSERT_TRUE(wait_for([&] { return got().size() == want.size(); })) << word;
  }
  EXPECT_EQ(got(), want);
  EXPECT_FALSE(p.ReadAtOnce());
  ASSERT_EQ(p.sendString("go\n"), 3);
  ASSERT_TRUE(wait_for([&] { return cmdline_starts(p.ProcessId(), "sleep"); }));
  passes(p);
  EXPECT_EQ(got(), want);
  clock.advance(100);
  want.push_back("late");
  ASSERT_TRUE(wait_for([&] { return got().size() == want.size(); }));
  EXPECT_EQ(got(), want);
  p.SetActive(false);
}

// Moves the manual clock in 100 ms steps up to `until`, letting the loop make passes after
// each step and, before each step, letting a child that ends by itself reach its end:
// ended and not collected, or already collected (the look at its start may find it over).
void run_clock_to(ManualClock& clock, TYQ_Sys_Process_base& p, int64_t until) {
  passes(p);
  while (clock.get() < until) {
    int pid = p.ProcessId();
    if (pid != 0) {
      ASSERT_TRUE(wait_for([&] {
        const char state = process_state(pid);
        return p.ProcessId() != pid || state == 'Z' || state == 0;
      }));
    }
    clock.advance(100);
    if (!p.Active()) return;
    passes(p);
  }
}

TEST(TYQ_Sys_Process_base, RestartEveryThirdSecond) {
  ManualClock clock;
  const int64_t t0 = clock.get();
  TYQ_Sys_Process_base p(true);
  p.Deactivate_Pause_MSec = 0;
  Sink sink;
  sink.attach(p);
  p.SetExecuteFile("true");
  p.SetActive(true);
  run_clock_to(clock, p, t0 + 7500);
  std::vector<int64_t> starts;
  {
    std::lock_guard<std::mutex> g(sink.m);
    for (int64_t t : sink.started_at) starts.push_back(t - t0);
  }
  ASSERT_EQ(starts.size(), 4u);
  EXPECT_EQ(starts[0], 0);
  // The end check runs on the first, fourth and seventh second.
  for (size_t i = 1; i < starts.size(); ++i) EXPECT_NEAR(starts[i], 1000 + 3000 * (int64_t(i) - 1), 100) << i;
  EXPECT_TRUE(p.Active());
  p.SetActive(false);
}

// Runs `true` without restart for two seconds of the manual clock: its end is seen by the
// check on the first second, reported twice in that pass, and the object switches off.
void expect_true_ends_once_then_off(ManualClock& clock, TYQ_Sys_Process_base& p, Sink& sink) {
  const int64_t t0 = clock.get();
  p.Deactivate_Pause_MSec = 0;
  sink.attach(p);
  p.SetExecuteFile("true");
  p.SetAutoReStart(false);
  p.SetActive(true);
  run_clock_to(clock, p, t0 + 2000);
  ASSERT_TRUE(wait_for([&] { return !p.Active(); }));
  ASSERT_EQ(sink.ends(), 2u);
  EXPECT_EQ(sink.end_pass[0], sink.end_pass[1]);
  EXPECT_EQ(sink.ended_at[0] - t0, 1000);
}

TEST(TYQ_Sys_Process_base, WithoutRestartEndsTwiceInOnePassThenSwitchesOff) {
  ManualClock clock;
  TYQ_Sys_Process_base p(true);
  Sink sink;
  expect_true_ends_once_then_off(clock, p, sink);
  if (::testing::Test::HasFatalFailure()) return;
  // On again: the program runs again.
  p.SetActive(true);
  ASSERT_TRUE(wait_for([&] { return sink.starts() == 2; }));
  p.SetActive(false);
}

// Once the runner has collected its child, the pid is free and another process may get it
// before the end check comes; the end must still be seen.
TEST(TYQ_Sys_Process_base, EndSeenWhenThePidIsTakenOver) {
  testing::EveryPidLooksAlive hook;
  ManualClock clock;
  TYQ_Sys_Process_base p(true);
  Sink sink;
  expect_true_ends_once_then_off(clock, p, sink);
}

// A child that is over before the start could look at it (a program that exits at once, a
// folder it cannot enter) still counts as started: its start and its end are both
// reported, whichever thread the scheduler ran first.
TEST(TYQ_Sys_Process_base, ChildOverAtOnceIsReportedStartedAndEnded) {
  ManualClock clock;
  TempDir d;
  for (const std::string& folder : {std::string(), d / "missing"}) {
    for (int round = 0; round < 5; ++round) {
      Sink sink;
      TYQ_Sys_Process_base p(true);
      p.Deactivate_Pause_MSec = 0;
      sink.attach(p);
      p.SetExecuteFile("true");
      p.SetCurrentPath(ByteString(folder));
      p.SetAutoReStart(false);
      p.SetActive(true);
      run_clock_to(clock, p, clock.get() + 1000);
      ASSERT_TRUE(wait_for([&] { return !p.Active(); }));
      EXPECT_EQ(sink.starts(), 1u) << "folder '" << folder << "', round " << round;
      EXPECT_EQ(sink.ends(), 2u) << "folder '" << folder << "', round " << round;
    }
  }
}

TEST(TYQ_Sys_Process_base, MissingProgramWithoutRestart) {
  TYQ_Sys_Process_base p(true);
  p.Deactivate_Pause_MSec = 0;
  Sink sink;
  sink.attach(p);
  p.SetExecuteFile("qelt-no-such-player");
  p.SetAutoReStart(false);
  p.SetActive(true);
  ASSERT_TRUE(wait_for([&] { return !p.Active(); }));
  EXPECT_EQ(sink.ends(), 1u);
  EXPECT_EQ(sink.starts(), 0u);
}

TEST(TYQ_Sys_Process_base, SwitchOffStopsAndCollects) {
  TempDir d;
  const std::string folder = d / "folder with blank";
  testing::write_file(folder + "/player", "#!/bin/sh\ntrap '' TERM\necho \"$1\"\nexec sleep 30\n");
  ::chmod((folder + "/player").c_str(), 0755);
  TYQ_Sys_Process_base p(true);
  Sink sink;
  sink.attach(p);
  // A program path with a blank in it still starts.
  p.SetExecuteFile(ByteString(folder + "/player"));
  p.SetParams("\"first arg\"");
  p.SetCurrentPath(ByteString(folder));
  p.SetLine_Mode(true);
  p.SetActive(true);
  ASSERT_TRUE(wait_for([&] { return sink.lines().size() == 1; }));
  EXPECT_EQ(sink.lines()[0], "first arg");
  const int pid = p.ProcessId();
  ASSERT_TRUE(wait_for([&] { return cmdline_starts(pid, "sleep"); }));
  auto t0 = std::chrono::steady_clock::now();
  p.SetActive(false);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);  // collected, no zombie
  EXPECT_EQ(p.ProcessId(), 0);
  EXPECT_EQ(p.sendString("x"), -1);
}

TEST(TYQ_Sys_Process_base, ParamsAsWordsAreNeverSplit) {
  TempDir d;
  testing::write_file(d / "args", "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done\necho end\n");
  ::chmod((d / "args").c_str(), 0755);
  TYQ_Sys_Process_base p(true);
  p.Deactivate_Pause_MSec = 0;
  Sink sink;
  sink.attach(p);
  p.SetExecuteFile(ByteString(d / "args"));
  p.SetAutoReStart(false);
  p.SetLine_Mode(true);
  const std::vector<ByteString> words{"-i", "a \" -af x'y", ""};
  p.SetParamsVector(words);
  EXPECT_EQ(p.ParamWords(), words);
  p.SetActive(true);
  ASSERT_TRUE(wait_for([&] { auto l = sink.lines(); return !l.empty() && l.back() == "end"; }));
  EXPECT_EQ(sink.lines(), (std::vector<std::string>{"[-i]", "[a \" -af x'y]", "[]", "end"}));
  p.SetActive(false);
  // The text form again: split into words at the start.
  p.SetParams("a \"b c\"");
  EXPECT_EQ(p.ParamWords(), (std::vector<ByteString>{"a", "b c"}));
}

TEST(TYQ_Sys_Process_base, CommandInterpreterReadsItsInput) {
  TYQ_CMD_Process p(true);
  p.Deactivate_Pause_MSec = 0;
  Sink sink;
  sink.attach(p);
  p.SetLine_Mode(true);
  EXPECT_EQ(p.Tag_ID().size(), 24u);
  p.SetActive(true);
  ASSERT_TRUE(wait_for([&] { return p.ProcessId() != 0; }));
  p.sendString("echo hi; echo there >&2\n");
  ASSERT_TRUE(wait_for([&] { return sink.lines().size() == 2; }));
  EXPECT_EQ(sink.lines(), (std::vector<std::string>{"hi", "there"}));
  // Restart drops the child; the next pass starts a new one.
  const int first = p.ProcessId();
  p.Restart();
  ASSERT_TRUE(wait_for([&] { return p.ProcessId() != 0 && p.ProcessId() != first; }));
  p.SetActive(false);
}

// ---- Run-and-wait ----

TEST(RunEnvironment, Completion) {
  ScopedEnv lib("LD_LIBRARY_PATH", "/opt/lib");
  const std::string path = std::getenv("PATH");
  struct Case {
    const char* envs;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"FOO=1", {"FOO=1", "PATH=" + path, "LD_LIBRARY_PATH=/opt/lib"}},
      {"path=/mine\r\nFOO=1\rBAR=2\n", {"path=/mine", "FOO=1", "BAR=2", "LD_LIBRARY_PATH=/opt/lib"}},
      {"TMP=\nPATH=", {"PATH=" + path, "LD_LIBRARY_PATH=/opt/lib"}},
      {"", {"PATH=" + path, "LD_LIBRARY_PATH=/opt/lib"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& e : complete_run_environment(c.envs)) got.push_back(e.str());
    EXPECT_EQ(got, c.want) << c.envs;
  }
}

TEST(RunProcess2, ExactEnvironmentOutputAndExitCode) {
  ScopedEnv lib("LD_LIBRARY_PATH", nullptr);
  ScopedEnv other("QELT_NOT_PASSED", "1");
  ByteString out;
  EXPECT_TRUE(TYQ_Process_Func::RunProcess2("env", "MINE=a b", 0, out));
  EXPECT_EQ(out.str(), std::string("MINE=a b\nPATH=") + std::getenv("PATH") + "\n");

  EXPECT_TRUE(TYQ_Process_Func::RunProcess("sh -c 'echo some; echo more; exit 2'", 0, out));
  EXPECT_EQ(out.str(), "some\nmore\n");

  EXPECT_FALSE(TYQ_Process_Func::RunProcess("qelt-no-such-tool", 0, out));
  EXPECT_EQ(out.str(), "");
  EXPECT_TRUE(TYQ_Process_Func::RunProcess("", 0, out));
  EXPECT_EQ(TYQ_Process_Func::RunCMD("busybox echo from busybox").str(), "from busybox\n");
}

// The time-out runs on the process clock, moved past the limit only once the child has
// written its first line: that line is in the output however slowly the child starts, and
// the call cannot give up before the move. The limit counts from before the child starts,
// so a move that comes before the call reads the clock still counts (a clock read after
// the start, behind a busy machine, took the move in and waited out the whole sleep).
TEST(RunProcess2, TimeOutStopsTheChild) {
  ManualClock clock;
  TempDir d;
  const std::string mark = d / "wrote";
  std::atomic<bool> moved{false};
  std::thread mover([&] {
    wait_for([&] { return testing::read_file(mark).has_value(); });
    clock.advance(301);
    moved = true;
  });
  ByteString out;
  const bool done = TYQ_Process_Func::RunProcess("sh -c 'echo early; : > " + mark + "; exec sleep 10'", 300, out);
  const bool after_move = moved.load();
  mover.join();
  EXPECT_FALSE(done);
  EXPECT_TRUE(after_move);
  EXPECT_EQ(out.str(), "early\n");
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // stopped and collected
}

TEST(RunProcess2, StderrFloodDoesNotStall) {
  ByteString out;
  EXPECT_TRUE(TYQ_Process_Func::RunProcess("busybox sh -c 'head -c 1048576 /dev/zero >&2; echo done'", 30000, out));
  EXPECT_EQ(out.str(), "done\n");
}

std::string g_cb_text;
int g_cb_calls = 0;

TEST(RunProcessCB, PiecesAndStop) {
  g_cb_text.clear();
  EXPECT_TRUE(TYQ_Process_Func::RunProcessCB("sh -c 'printf abc; echo err >&2'", 0, 7,
                                             [](int64_t tag, const ByteString& d, bool&) {
                                               if (tag == 7) g_cb_text += d.str();
                                             }));
  EXPECT_EQ(g_cb_text, "abcerr\n");
  g_cb_calls = 0;
  EXPECT_FALSE(TYQ_Process_Func::RunProcessCB("sh -c 'echo x; exec sleep 10'", 0, 1,
                                              [](int64_t, const ByteString&, bool& stop) {
                                                ++g_cb_calls;
                                                stop = true;
                                              }));
  EXPECT_EQ(g_cb_calls, 1);
}

TEST(ProcessFunc, AliveAsyncAndPid) {
  EXPECT_TRUE(TYQ_Process_Func::is_process_Alive(static_cast<uint32_t>(::getpid())));
  EXPECT_FALSE(TYQ_Process_Func::is_process_Alive(0));
  EXPECT_FALSE(TYQ_Process_Func::is_process_Alive(0xFFFFFFFFu));
  EXPECT_EQ(TYQ_Process_Func::GetPID(), ::getpid());
  EXPECT_FALSE(TYQ_Process_Func::runAsAdmin("x", "y"));
  {
    TProcess z;
    z.SetCommandLine("true");
    z.Execute();
    ASSERT_TRUE(wait_for([&] { return process_state(z.ProcessID()) == 'Z'; }));
    EXPECT_FALSE(TYQ_Process_Func::is_process_Alive(static_cast<uint32_t>(z.ProcessID())));
  }

  TempDir d;
  const std::string mark = d / "mark";
  // The text reaches no shell: its characters are plain arguments.
  const std::string odd = d / "x;$(id)";
  EXPECT_TRUE(TYQ_Process_Func::RunProcessAsync("touch '" + odd + "' '" + mark + "'"));
  EXPECT_TRUE(wait_for([&] { return testing::read_file(mark).has_value(); }));
  EXPECT_TRUE(testing::read_file(odd).has_value());
  EXPECT_FALSE(TYQ_Process_Func::RunProcessAsync(""));
  EXPECT_FALSE(TYQ_Process_Func::RunProcessAsync("qelt-no-such-tool now"));
}

}  // namespace
}  // namespace qelt

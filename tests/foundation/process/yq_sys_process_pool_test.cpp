#include "foundation/process/yq_sys_process_pool.h"
#include "foundation/process/yq_sys_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/process/yq_sys_process_child.h"
#include "support/process_state.h"
#include "support/temp_tree.h"
#include "support/test_clock.h"
#include "support/wait.h"

namespace qelt {
namespace yq_sys_process_pool_test {

using testing::ManualClock;
using testing::TempDir;
using testing::wait_for;

struct Got {
  std::mutex m;
  std::vector<std::string> data;
  std::vector<std::string> end_text;
  std::vector<int32_t> end_code;
  std::vector<int64_t> end_at;

  TYQ_func_Proc_cb cb() {
    return [this](const ByteString&, const ByteString& d, bool&) {
      std::lock_guard<std::mutex> g(m);
      data.push_back(d.str());
    };
  }
  TYQ_func_Proc_end end() {
    return [this](const ByteString&, const ByteString& text, int32_t code) {
      std::lock_guard<std::mutex> g(m);
      end_text.push_back(text.str());
      end_code.push_back(code);
      end_at.push_back(now_msec());
    };
  }
  size_t ends() {
    std::lock_guard<std::mutex> g(m);
    return end_code.size();
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> g(m);
    return data;
  }
};

// Whether every child of this process has ended (collected or not). Children are listed
// under the thread that started them.
bool no_live_children() {
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return true;
  bool none = true;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::istringstream kids(testing::read_file(std::string("/proc/self/task/") + e->d_name + "/children").value_or(""));
    for (int pid; kids >> pid;) {
      const char state = testing::process_state(pid);
      if (state != 0 && state != 'Z') none = false;
    }
  }
  ::closedir(d);
  return none;
}

void passes(TYQ_Proc_pool& pool, uint64_t n = 3) {
  uint64_t target = pool.PassCount() + n;
  ASSERT_TRUE(wait_for([&] { return pool.PassCount() >= target; }));
}

TEST(TYQ_Proc_pool, OneShotDeliveryEndAndRemoval) {
  ManualClock clock;
  TYQ_Proc_pool pool;
  struct Case {
    const char* cmd;
    bool text;
    bool with_cb;
    std::vector<std::string> data;
    std::string end_text;
    int32_t code;
  };
  const Case cases[] = {
      // Text mode: an empty line holds nothing back; the last line needs no line feed.
      {"printf 'a\\n\\nb\\nc'", true, true, {"a", "b", "c"}, "a\nb\nc\n", 0},
      {"sh -c 'printf xy; exit 3'", false, true, {"xy"}, "", 768},
      {"sh -c 'echo out; echo err >&2'", true, false, {}, "out\nerr\n", 0},
  };
  for (const auto& c : cases) {
    Got got;
    pool.run_cmd(c.cmd, "t", c.with_cb ? got.cb() : nullptr, got.end(), c.text);
    ASSERT_TRUE(wait_for([&] { return got.ends() == 1; })) << c.cmd;
    EXPECT_EQ(got.lines(), c.data) << c.cmd;
    EXPECT_EQ(got.end_text[0], c.end_text) << c.cmd;
    EXPECT_EQ(got.end_code[0], c.code) << c.cmd;
    // Kept for 3001 ms after the pass saw it ended, then freed; reported once.
    EXPECT_EQ(pool.list_count(), 1);
    clock.advance(2900);
    passes(pool);
    EXPECT_EQ(pool.list_count(), 1);
    clock.advance(200);
    ASSERT_TRUE(wait_for([&] { return pool.list_count() == 0; }));
    EXPECT_EQ(got.ends(), 1u);
  }
}

// A command's pid is free again once its runner has collected it; with every pid looking
// taken by some other process, the end is still seen and reported.
TEST(TYQ_Proc_pool, EndSeenWhenThePidIsTakenOver) {
  testing::EveryPidLooksAlive hook;
  ManualClock clock;
  TYQ_Proc_pool pool;
  Got got;
  pool.run_cmd("sh -c 'echo last; exit 5'", "t", got.cb(), got.end(), true);
  ASSERT_TRUE(wait_for([&] { return got.ends() == 1; }));
  EXPECT_EQ(got.lines(), std::vector<std::string>{"last"});
  EXPECT_EQ(got.end_code[0], 5 << 8);
}

TEST(TYQ_Proc_pool, QueuedOneAtATime) {
  TYQ_Proc_pool pool;
  Got first, second;
  pool.queue_run_cmd("sleep 30", "first", nullptr, first.end(), true);
  pool.queue_run_cmd("echo two", "second", second.cb(), second.end(), true);
  ASSERT_TRUE(wait_for([&] { return pool.queued_count() == 1 && pool.list_count() == 1; }));
  passes(pool, 20);
  EXPECT_EQ(pool.queued_count(), 1);  // the limit of one running command holds it back
  EXPECT_TRUE(pool.stopIt("FIRST"));
  ASSERT_TRUE(wait_for([&] { return second.ends() == 1; }));
  EXPECT_EQ(second.lines(), (std::vector<std::string>{"two"}));
  EXPECT_EQ(first.ends(), 1u);
  EXPECT_FALSE(pool.stopIt("first"));
}

TEST(TYQ_Proc_pool, DeadlineMovesWithALateStart) {
  ManualClock clock;
  const int64_t t0 = clock.get();
  TYQ_Proc_pool pool;
  Got blocker, late;
  pool.run_cmd("sleep 30", "blocker", nullptr, blocker.end(), false);
  pool.queue_run_cmd_ex("sleep 30", "late", "", 5, 10, nullptr, late.end(), false);
  // The planned start is t0 + 5 s; the running blocker holds it back until t0 + 7 s.
  while (clock.get() < t0 + 7000) {
    clock.advance(500);
    passes(pool);
  }
  EXPECT_EQ(pool.queued_count(), 1);
  pool.stopIt("blocker");
  ASSERT_TRUE(wait_for([&] { return pool.queued_count() == 0; }));
  // Its deadline lies 12 s after the planned start: t0 + 17 s.
  while (clock.get() < t0 + 16900) {
    clock.advance(clock.get() < t0 + 16000 ? 1000 : 100);
    passes(pool);
  }
  EXPECT_EQ(late.ends(), 0u);
  clock.advance(200);
  ASSERT_TRUE(wait_for([&] { return late.ends() == 1; }));
  EXPECT_EQ(late.end_at[0], t0 + 17100);
  // Stopped and collected by the pool: SIGTERM, or SIGKILL when it was not gone at once.
  EXPECT_TRUE(late.end_code[0] == -15 || late.end_code[0] == -9) << late.end_code[0];
}

TEST(TYQ_Proc_pool, FixedServiceRestartCadence) {
  ManualClock clock;
  const int64_t t0 = clock.get();
  TempDir d;
  const std::string prog = d / "svc.sh", runs = d / "runs";
  auto write_prog = [&] {
    testing::write_file(prog, "#!/bin/sh\necho run >> '" + runs + "'\n");
    ::chmod(prog.c_str(), 0755);
  };
  auto run_count = [&] {
    auto t = testing::read_file(runs).value_or("");
    return static_cast<int>(t.size() / 4);
  };
  write_prog();
  TYQ_Proc_pool pool;
  pool.run_fixed_service(ByteString(prog), "svc", "", nullptr, true);
  std::vector<int64_t> run_at;
  // The clock moves in steps of 250 ms: a restart falls on the first step at least
  // 3001 ms after the last attempt.
  auto step_to = [&](int64_t until) {
    while (clock.get() < until) {
      clock.advance(250);
      passes(pool);
      // A restart of this step shows once its script has written its line and ended.
      ASSERT_TRUE(wait_for(no_live_children));
      while (static_cast<int>(run_at.size()) < run_count()) run_at.push_back(clock.get() - t0);
    }
  };
  // The first restart comes at once, without the clock moving; the later ones 3 s apart.
  ASSERT_TRUE(wait_for([&] { return run_count() == 2 && no_live_children(); }));
  run_at = {0, 0};
  step_to(t0 + 6500);
  EXPECT_EQ(run_at, (std::vector<int64_t>{0, 0, 3250, 6500}));
  // The program disappears: the attempt at 9750 fails, and the next comes 15 s after it.
  ::unlink(prog.c_str());
  step_to(t0 + 10000);
  write_prog();
  step_to(t0 + 26000);
  EXPECT_EQ(run_at, (std::vector<int64_t>{0, 0, 3250, 6500, 25000}));
  EXPECT_TRUE(pool.stopIt("svc"));
  EXPECT_EQ(pool.fixed_count(), 0);
}

TEST(TYQ_Proc_pool, EnvironmentDirectivesAndRestart) {
  TempDir d;
  testing::ScopedEnv mark("QELT_POOL_MARK", "here");
  TYQ_Proc_pool pool;
  Got pwd, inherit, exact;
  pool.run_cmd_ex("pwd", "p", ByteString("_PWD_=" + d.path()), 0, pwd.cb(), pwd.end(), true);
  pool.run_cmd_ex("env", "i", "_NO_ENV_\nFOO=1", 0, inherit.cb(), inherit.end(), true);
  pool.run_cmd_ex("env", "e", "FOO=1", 0, exact.cb(), exact.end(), true);
  ASSERT_TRUE(wait_for([&] { return pwd.ends() && inherit.ends() && exact.ends(); }));
  EXPECT_EQ(pwd.lines(), (std::vector<std::string>{d.path()}));
  auto has = [](const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  };
  EXPECT_TRUE(has(inherit.lines(), "QELT_POOL_MARK=here"));
  EXPECT_FALSE(has(inherit.lines(), "FOO=1"));
  EXPECT_TRUE(has(exact.lines(), "FOO=1"));
  EXPECT_FALSE(has(exact.lines(), "QELT_POOL_MARK=here"));

  pool.Restart_Pause_MSec = 0;
  Got svc;
  pool.run_fixed_service("sh -c 'echo up; exec sleep 30'", "svc", "", svc.cb(), true);
  ASSERT_TRUE(wait_for([&] { return svc.lines().size() == 1; }));
  EXPECT_TRUE(pool.RestartIt("SVC"));
  ASSERT_TRUE(wait_for([&] { return svc.lines().size() == 2; }));
  EXPECT_FALSE(pool.RestartIt("nothing"));
  EXPECT_THROW(pool.run_cmd("qelt-no-such-tool", "x", nullptr, nullptr, true), EProcess);
  pool.Stop_Pause_MSec = 0;
  pool.stopAll();
  EXPECT_EQ(pool.fixed_count(), 0);
}

// ---- The child side ----

struct PipePair {
  int to_child[2];
  int from_child[2];
  PipePair() {
    EXPECT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
  }
  ~PipePair() {
    for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) ::close(fd);
  }
};

TEST(TYQ_Child_proc_String_Command, CommandFrames) {
  ManualClock clock;
  PipePair pp;
  TYQ_Child_proc_String_Command app(false);
  app.Input_FD = pp.to_child[0];
  app.Output_FD = pp.from_child[1];
  std::vector<std::pair<std::string, std::string>> cmds;
  app.on_parent_command_out = [&](TYQ_Child_process_App*, const ByteString& c, const ByteString& p) {
    cmds.emplace_back(c.str(), p.str());
  };
  app.SetActive(true);
  const std::string input =
      "\r\n$ping 1$\r\n"     // the sender's own frame
      "$open a b c$\n"       // the parameter is the rest of the line
      "$no end\n"            // without the closing $: ignored
      "   \n\n"              // blanks only, and an empty line: skipped
      "  $stat$  \n"         // trimmed; no blank: all of it is the command
      "$half";               // no line feed yet
  ASSERT_EQ(::write(pp.to_child[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  app.Execute();
  EXPECT_EQ(cmds, (std::vector<std::pair<std::string, std::string>>{{"ping", "1"}, {"open", "a b c"}, {"stat", ""}}));
  ASSERT_EQ(::write(pp.to_child[1], " x$\n", 4), 4);
  app.Execute();
  ASSERT_EQ(cmds.size(), 4u);
  EXPECT_EQ(cmds[3], (std::pair<std::string, std::string>{"half", "x"}));
  EXPECT_EQ(app.queryCount(), 2u);

  app.Send_uplink_command("pong", "2");
  app.Send_uplink_ln("");
  app.Send_uplink_ln("line");
  char buf[64];
  ssize_t n = ::read(pp.from_child[0], buf, sizeof buf);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))), "\r\n$pong 2$\r\nline\r\n");
  app.SetActive(false);
  // The input descriptor now reads as an empty file instead of being free for reuse.
  struct stat st;
  ASSERT_EQ(::fstat(pp.to_child[0], &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// A running parent (`sleep 30`) and a child object watching it, switched on; `gone` counts
// the ends the watch reported.
struct WatchedParent {
  WatchedParent() {
    parent.SetCommandLine("sleep 30");
    parent.Execute();
    app.Input_FD = pp.to_child[0];
    app.on_parent_terminated = [this](TYQ_Child_process_App*) { ++gone; };
    app.SetParent_Process_ID(static_cast<uint32_t>(parent.ProcessID()));
    app.SetActive(true);
  }
  TProcess parent;
  PipePair pp;
  TYQ_Child_process_App app{false};
  int gone = 0;
};

TEST(TYQ_Child_process_App, ParentWatch) {
  ManualClock clock;
  WatchedParent w;
  TYQ_Child_process_App& app = w.app;
  int& gone = w.gone;
  clock.advance(2100);
  app.Execute();
  EXPECT_EQ(gone, 0);
  w.parent.Terminate(0);
  clock.advance(2100);
  app.Execute();
  EXPECT_EQ(gone, 1);
  app.SetActive(false);

  // Id 0 names no parent: nothing is watched.
  TYQ_Child_process_App none(false);
  none.Input_FD = w.pp.to_child[0];
  none.on_parent_terminated = [&](TYQ_Child_process_App*) { ++gone; };
  none.SetActive(true);
  clock.advance(2100);
  none.Execute();
  EXPECT_EQ(gone, 1);
  none.SetActive(false);
}

// Once the parent has ended its id may name another process; the watch must still see the
// end, and still only on its 2 s schedule.
TEST(TYQ_Child_process_App, ParentEndSeenWhenThePidIsTakenOver) {
  testing::EveryPidLooksAlive hook;
  ManualClock clock;
  WatchedParent w;
  TYQ_Child_process_App& app = w.app;
  const int& gone = w.gone;
  clock.advance(2100);
  app.Execute();
  EXPECT_EQ(gone, 0);
  ASSERT_TRUE(w.parent.Terminate(0));
  app.Execute();
  EXPECT_EQ(gone, 0) << "the watch ran before its 2 s were up";
  clock.advance(2100);
  app.Execute();
  EXPECT_EQ(gone, 1);
  app.SetActive(false);

  // Switched on again for the same parent, already ended: its id looks taken, and the end is
  // still reported at the next watch.
  app.SetActive(true);
  app.Execute();
  EXPECT_EQ(gone, 1);
  clock.advance(2100);
  app.Execute();
  EXPECT_EQ(gone, 2);
  app.SetActive(false);
}

}  // namespace
}  // namespace qelt

#include "foundation/process/yq_sys_process_runner.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/text/yq_encoder_utf8.h"
#include "support/process_state.h"
#include "support/temp_tree.h"
#include "support/wait.h"

namespace qelt {
namespace yq_sys_process_runner_test {

using testing::ScopedEnv;
using testing::TempDir;
using testing::wait_for;
using testing::write_file;

// Everything the child writes to the pipe until it closes it.
std::string drain(TInputPipeStream* s) {
  std::string out;
  char buf[4096];
  for (;;) {
    int32_t n = s->Read(buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

TProcess& piped(TProcess& p, const ByteString& cmd, bool merge = true) {
  p.SetCommandLine(cmd);
  p.SetOptions(po(poUsePipes) | (merge ? po(poStderrToOutPut) : 0));
  return p;
}

std::set<std::string> open_fds(int pid) {
  std::set<std::string> out;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') out.insert(e->d_name);
    ::closedir(d);
  }
  return out;
}

TEST(SplitCommandLine, Cases) {
  struct Case {
    const char* line;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"-i \"my song.wav\" -vn", {"-i", "my song.wav", "-vn"}},
      {"a\"b c\"d e", {"a\"b c\"d", "e"}},
      {"\"\"", {}},
      {"  \t\r\n ", {}},
      {"'it \"x\" y' z", {"it \"x\" y", "z"}},
      {"\"a'b\" 'c\"d'", {"a'b", "c\"d"}},
      {"x\"open quote runs to the end", {"x\"open quote runs to the end"}},
      {"\"", {}},
      {"one", {"one"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& w : split_command_line(c.line)) got.push_back(w.str());
    EXPECT_EQ(got, c.words) << c.line;
  }
  // The words keep the line's code page.
  auto w = split_command_line(ByteString(std::string("a b"), CP_UTF8));
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[1].code_page(), CP_UTF8);
}

TEST(FindInPath, GivenNameThenDirs) {
  TempDir d;
  write_file(d / "bin/tool", "x");
  ::mkdir((d / "bin/dironly").c_str(), 0755);
  const ByteString dirs(d / "none" + "::" + d.path() + "/bin/");
  EXPECT_EQ(find_in_path("tool", dirs).str(), d / "bin/tool");
  EXPECT_EQ(find_in_path(ByteString(d / "bin/tool"), "").str(), d / "bin/tool");
  EXPECT_EQ(find_in_path("dironly", dirs).str(), "");  // folders do not count
  EXPECT_EQ(find_in_path("nothing-here", dirs).str(), "");
}

TEST(TProcess, ProgramAlongPathKeepsArgv0AsWritten) {
  TProcess p;
  piped(p, "cat /proc/self/cmdline").Execute();
  EXPECT_EQ(drain(p.Output()), std::string("cat\0/proc/self/cmdline\0", 23));
  p.WaitOnExit();
  EXPECT_EQ(p.ExitStatus(), 0);

  // A script shows the path the exec call was given as its $0.
  TempDir d;
  write_file(d / "probe-x", "#!/bin/sh\nprintf '%s|%s' \"$0\" \"$1\"\n");
  ::chmod((d / "probe-x").c_str(), 0755);
  ScopedEnv path("PATH", (d.path() + ":" + std::getenv("PATH")).c_str());
  TProcess q;
  piped(q, "probe-x \"two words\"").Execute();
  EXPECT_EQ(drain(q.Output()), d / "probe-x" + "|two words");
}

TEST(TProcess, MissingProgramRaisesBeforeAnyChild) {
  TProcess p;
  piped(p, "qelt-no-such-program-here -x");
  try {
    p.Execute();
    FAIL() << "no error";
  } catch (const EProcess& e) {
    EXPECT_STREQ(e.what(), "Executable not found: \"qelt-no-such-program-here\"");
  }
  EXPECT_EQ(p.ProcessID(), 0);
  EXPECT_FALSE(p.Running());
  ASSERT_NE(p.Output(), nullptr);  // the parent's ends are kept in streams all the same

  TProcess empty;
  EXPECT_THROW(empty.Execute(), EProcess);
}

TEST(TProcess, StderrMergedOrSeparate) {
  TProcess merged;
  piped(merged, "sh -c 'echo out; echo err >&2'").Execute();
  EXPECT_EQ(merged.Stderr(), nullptr);
  EXPECT_EQ(drain(merged.Output()), "out\nerr\n");
  merged.WaitOnExit();

  TProcess apart;
  piped(apart, "sh -c 'echo out; echo err >&2'", false).Execute();
  ASSERT_NE(apart.Stderr(), nullptr);
  EXPECT_EQ(drain(apart.Output()), "out\n");
  EXPECT_EQ(drain(apart.Stderr()), "err\n");
  apart.WaitOnExit();
}

TEST(TProcess, ExitStatusForms) {
  // Running notices the end: the raw wait status.
  TProcess a;
  a.SetCommandLine("sh -c 'exit 3'");
  a.Execute();
  ASSERT_TRUE(wait_for([&] { return !a.Running(); }));
  EXPECT_EQ(a.ExitStatus(), 768);

  // WaitOnExit notices it: the decoded code.
  TProcess b;
  b.SetCommandLine("sh -c 'exit 3'");
  b.Execute();
  EXPECT_TRUE(b.WaitOnExit());
  EXPECT_EQ(b.ExitStatus(), 3);

  // A signal: the signal number negated.
  TProcess c;
  c.SetCommandLine("sleep 30");
  c.Execute();
  ::kill(c.ProcessID(), SIGKILL);
  c.WaitOnExit();
  EXPECT_EQ(c.ExitStatus(), -9);

  TProcess d;
  d.SetCommandLine("sleep 30");
  d.Execute();
  ::kill(d.ProcessID(), SIGKILL);
  ASSERT_TRUE(wait_for([&] { return !d.Running(); }));
  EXPECT_EQ(d.ExitStatus(), 9);

  EXPECT_EQ(decode_wait_status(0x0300), 3);
  EXPECT_EQ(decode_wait_status(9), -9);
  EXPECT_EQ(decode_wait_status(0x86), -0x86);  // killed with a core dump
}

// A stop collects the child itself, so the code it leaves has the decoded form also when
// the child had ended before the look that decides on SIGKILL: here because it was over
// already, or because SIGTERM woke it from its sleep and the scheduler ran it first.
TEST(TProcess, TerminateLeavesTheDecodedCode) {
  TProcess over;
  over.SetCommandLine("sh -c 'exit 3'");
  over.Execute();
  ASSERT_TRUE(wait_for([&] { return testing::process_state(over.ProcessID()) == 'Z'; }));
  EXPECT_TRUE(over.Terminate(0));
  EXPECT_EQ(over.ExitStatus(), 3);
  EXPECT_EQ(testing::process_state(over.ProcessID()), 0);  // collected

  for (int round = 0; round < 5; ++round) {
    TProcess p;
    p.SetCommandLine("sleep 30");
    p.Execute();
    const int pid = p.ProcessID();
    ASSERT_TRUE(wait_for([&] {
      auto cmd = testing::read_file("/proc/" + std::to_string(pid) + "/cmdline");
      return cmd && cmd->rfind("sleep", 0) == 0 && testing::process_state(pid) == 'S';
    }));
    EXPECT_TRUE(p.Terminate(0));
    const int32_t code = p.ExitStatus();
    EXPECT_TRUE(code == -SIGTERM || code == -SIGKILL) << "round " << round << ": " << code;
    EXPECT_EQ(testing::process_state(pid), 0);
  }
}

TEST(TProcess, WaitExitCodeOfAPid) {
  TProcess p;
  p.SetCommandLine("sleep 30");
  p.Execute();
  ::kill(p.ProcessID(), SIGKILL);
  EXPECT_EQ(wait_exit_code(p.ProcessID()), -9);
  // The runner's child was collected elsewhere: it reads as ended, not running for ever.
  EXPECT_FALSE(p.Running());
  EXPECT_FALSE(p.Terminate(0));
  EXPECT_EQ(wait_exit_code(p.ProcessID()), -1);
}

TEST(TProcess, EnvironmentExactOrInherited) {
  TProcess exact;
  piped(exact, "/usr/bin/env");
  exact.Environment = {"PATH=/usr/bin:/bin"};
  exact.Execute();
  EXPECT_EQ(drain(exact.Output()), "PATH=/usr/bin:/bin\n");
  exact.WaitOnExit();

  ScopedEnv marker("QELT_RUNNER_MARK", "yes 1");
  TProcess inherit;
  piped(inherit, "/usr/bin/env").Execute();
  std::string out = drain(inherit.Output());
  EXPECT_NE(out.find("\nQELT_RUNNER_MARK=yes 1\n"), std::string::npos);
  EXPECT_NE(out.find("PATH="), std::string::npos);
  inherit.WaitOnExit();
}

TEST(TProcess, FolderOfTheChild) {
  TempDir d;
  TProcess in_dir;
  piped(in_dir, "pwd");
  in_dir.CurrentDirectory = ByteString(d.path());
  in_dir.Execute();
  EXPECT_EQ(drain(in_dir.Output()), d.path() + "\n");
  in_dir.WaitOnExit();

  TProcess bad;
  bad.SetCommandLine("pwd");
  bad.CurrentDirectory = ByteString(d / "missing");
  bad.Execute();  // the parent sees a started child that ends at once
  bad.WaitOnExit();
  EXPECT_EQ(bad.ExitStatus(), 127);
}

TEST(TProcess, CjkProgramPathIsFoundAndRun) {
  TempDir d;
  // The name in UTF-8 on disk, handed over as a code-page-936 command line.
  const std::string utf8_name = d / "\xe6\x92\xad\xe6\x94\xbe \xe5\x99\xa8.sh";
  write_file(utf8_name, "#!/bin/sh\necho \"ran:$1\"\n");
  ::chmod(utf8_name.c_str(), 0755);
  const std::string gbk_line = utf8_to_cp936("\"" + utf8_name + "\" \xe4\xbd\xa0\xe5\xa5\xbd");
  TProcess p;
  piped(p, ByteString(gbk_line, CP_GBK)).Execute();
  EXPECT_EQ(drain(p.Output()), "ran:\xe4\xbd\xa0\xe5\xa5\xbd\n");
  p.WaitOnExit();
  EXPECT_EQ(p.ExitStatus(), 0);

  // The argument-vector form needs no quoting at all.
  TProcess v;
  v.SetArgv({ByteString(utf8_name, CP_UTF8), "a \"b\" c"});
  v.SetOptions(po(poUsePipes) | po(poStderrToOutPut));
  v.Execute();
  EXPECT_EQ(drain(v.Output()), "ran:a \"b\" c\n");
  v.WaitOnExit();
}

TEST(TProcess, TerminateKillsAndCollects) {
  TProcess p;
  p.SetCommandLine("sh -c \"trap '' TERM; exec sleep 30\"");
  p.Execute();
  const int pid = p.ProcessID();
  // Give the shell time to ignore SIGTERM before it is sent.
  ASSERT_TRUE(wait_for([&] {
    auto cmd = testing::read_file("/proc/" + std::to_string(pid) + "/cmdline");
    return cmd && cmd->rfind("sleep", 0) == 0;
  }));
  EXPECT_TRUE(p.Terminate(0));
  EXPECT_FALSE(p.Running());
  EXPECT_EQ(p.ExitStatus(), -9);
  // Collected: no zombie left under that id.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  // Destruction of a runner with a live child stops and collects it.
  int pid2 = 0;
  {
    TProcess q;
    q.SetCommandLine("sleep 30");
    q.Execute();
    pid2 = q.ProcessID();
  }
  EXPECT_EQ(::waitpid(pid2, nullptr, WNOHANG), -1);
}

TEST(TProcess, ParentDescriptorsDoNotLeak) {
  // A listening socket without close-on-exec, as a server of the client might hold.
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(ls, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(ls, 1), 0);
  TProcess other;  // another child's pipes are open in the parent too
  piped(other, "sleep 30").Execute();
  TProcess p;
  piped(p, "sleep 30", false).Execute();
  ASSERT_TRUE(wait_for([&] {
    auto cmd = testing::read_file("/proc/" + std::to_string(p.ProcessID()) + "/cmdline");
    return cmd && cmd->rfind("sleep", 0) == 0;
  }));
  // The program's own start-up opens and closes files (its libraries) for a moment, so
  // one look can catch one of those; a descriptor inherited from the parent would never
  // go away. Wait for ten looks in a row that see only the standard three.
  const std::set<std::string> std_only{"0", "1", "2"};
  int clean_in_a_row = 0;
  std::set<std::string> last;
  bool settled = wait_for(
      [&] {
        last = open_fds(p.ProcessID());
        clean_in_a_row = last == std_only ? clean_in_a_row + 1 : 0;
        return clean_in_a_row >= 10;
      },
      std::chrono::seconds(5));
  EXPECT_TRUE(settled) << "the child still holds more than 0, 1 and 2, last seen: " << last.size();
  ::close(ls);
}

TEST(TProcess, InputPipeAndGoneReader) {
  TProcess p;
  piped(p, "cat").Execute();
  ASSERT_EQ(p.Input()->Write("hello", 5), 5);
  p.CloseInput();
  EXPECT_EQ(drain(p.Output()), "hello");
  p.WaitOnExit();

  // Writing to a child that has ended fails quietly instead of killing the client.
  TProcess q;
  piped(q, "true").Execute();
  q.WaitOnExit();
  q.CloseOutput();
  EXPECT_EQ(q.Input()->Write("x", 1), -1);

  // With the parent's own input passed on there is no descriptor to write to.
  TProcess r;
  r.SetCommandLine("true");
  r.SetOptions(po(poUsePipes) | po(poPassInput));
  r.Execute();
  EXPECT_EQ(r.Input()->Write("x", 1), -1);
  r.WaitOnExit();
}

TEST(TInputPipeStream, ForwardSeeksOnly) {
  TProcess p;
  piped(p, "head -c 300 /dev/zero").Execute();
  TInputPipeStream* s = p.Output();
  p.WaitOnExit();
  ASSERT_TRUE(wait_for([&] { return s->NumBytesAvailable() == 300; }));
  EXPECT_EQ(s->Seek(0, TSeekOrigin::soCurrent), 0);
  EXPECT_EQ(s->NumBytesAvailable(), 300u);
  EXPECT_EQ(s->Seek(250, TSeekOrigin::soCurrent), 250);
  EXPECT_EQ(s->NumBytesAvailable(), 50u);
  EXPECT_EQ(s->Seek(260, TSeekOrigin::soBeginning), 260);
  EXPECT_EQ(s->NumBytesAvailable(), 40u);
  EXPECT_THROW(s->Seek(10, TSeekOrigin::soBeginning), EPipeSeek);
  EXPECT_THROW(s->Seek(-1, TSeekOrigin::soCurrent), EPipeSeek);
  EXPECT_THROW(s->Seek(0, TSeekOrigin::soEnd), EPipeSeek);
  // Past the end the skip stops at the end.
  EXPECT_EQ(s->Seek(100, TSeekOrigin::soCurrent), 300);
  EXPECT_THROW(p.Input()->Seek(0, TSeekOrigin::soCurrent), EPipeSeek);
}

TEST(TProcess, SuspendedStartAndTimedWait) {
  TProcess p;
  p.SetCommandLine("true");
  p.SetOptions(po(poRunSuspended) | po(poWaitOnExit));
  EXPECT_FALSE(p.HasOption(poWaitOnExit));
  // A child slow to reach its stop, as on a loaded machine.
  p.OnForkEvent = [](TProcess*) { ::usleep(100 * 1000); };
  p.Execute();
  // Stopped before its exec by the time the start returns: a resume sent before the stop
  // would be lost and leave the child stopped for good.
  EXPECT_EQ(testing::process_state(p.ProcessID()), 'T');
  EXPECT_FALSE(p.WaitOnExit(30));
  EXPECT_EQ(p.Resume(), 0);
  EXPECT_TRUE(p.WaitOnExit(60000));
  EXPECT_EQ(p.ExitStatus(), 0);

  TProcess s;
  s.SetCommandLine("sleep 30");
  s.Execute();
  EXPECT_EQ(s.Suspend(), 1);
  EXPECT_TRUE(s.Terminate(0));
  EXPECT_EQ(s.Suspend(), -1);
}

TEST(TProcess, WaitOnExitOption) {
  TProcess p;
  p.SetCommandLine("sh -c 'exit 5'");
  p.SetOptions(po(poWaitOnExit));
  p.Execute();
  EXPECT_FALSE(p.Running());
  EXPECT_EQ(p.ExitStatus(), 5);
  // The same settings start a new child.
  p.SetActive(true);
  EXPECT_EQ(p.ExitStatus(), 5);
}

TEST(TProcess, TerminalWrapping) {
  TProcess p;
  p.SetCommandLine("top -d 1");
  p.XTermProgram = "my-term";
  p.SetOptions(po(poNewConsole) | po(poNoConsole));
  EXPECT_FALSE(p.HasOption(poNoConsole));
  p.SetApplicationName("T");
  p.SetWindowColumns(80);
  p.SetWindowRows(25);
  p.SetWindowRect(1, 2, 300, 200);
  std::vector<std::string> got;
  for (const auto& w : p.build_argv()) got.push_back(w.str());
  EXPECT_EQ(got, (std::vector<std::string>{"my-term", "-geometry", "80x25", "-title", "T", "-e", "top",
                                           "-d", "1", "-title", "T", "-geometry", "300x200+1+2"}));
}

TEST(TProcess, DetachedStartLeavesNoChild) {
  TempDir d;
  const std::string mark = d / "mark";
  EXPECT_TRUE(TProcess::spawn_detached({"sh", "-c", ByteString("echo out; sleep 0.2; echo done > '" + mark + "'")}));
  // The intermediate child is already collected; the program runs on by itself.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_TRUE(wait_for([&] { return testing::read_file(mark).value_or("") == "done\n"; }));
  EXPECT_THROW(TProcess::spawn_detached({"qelt-no-such-program-here"}), EProcess);
}

TEST(TProcess, ForkCallbackAndNoConsole) {
  // The owner's code runs in the child before the exec, with the pipes in place.
  TProcess f;
  piped(f, "echo program");
  f.OnForkEvent = [](TProcess*) { (void)!::write(1, "child side\n", 11); };
  f.Execute();
  EXPECT_EQ(drain(f.Output()), "child side\nprogram\n");
  f.WaitOnExit();

  // Without pipes, no console: the three standard descriptors lead to /dev/null.
  TempDir d;
  TProcess n;
  n.SetArgv({"sh", "-c", ByteString("x=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2); echo \"$x\" > '" + d / "fds" + "'")});
  n.SetOptions(po(poNoConsole) | po(poWaitOnExit));
  n.Execute();
  EXPECT_EQ(testing::read_file(d / "fds").value_or(""), "/dev/null\n/dev/null\n/dev/null\n");
}

}  // namespace
}  // namespace qelt

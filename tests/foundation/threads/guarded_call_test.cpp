/*
 * Checks that guarded_call swallows exceptions, counts them and passes them to the sink, while the
 * text on standard error depends on the debug setting. The setting comes from QELT_DEBUG or, when
 * that is unset, from a settings file under the config folder. Each case changes the environment,
 * reloads the setting, then captures standard error around two throwing calls.
 */
#include "foundation/threads/guarded_call.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "foundation/system/posix_io.h"
#include "support/temp_tree.h"

namespace qelt {
namespace guarded_call_test {

using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// What f writes to standard error, read through a pipe put in its place meanwhile.
template <class F>
std::string captured_stderr(F&& f) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  UniqueFd saved(::dup(STDERR_FILENO));
  ::dup2(write_end.get(), STDERR_FILENO);
  // Nothing reads the pipe until f returns, so its output must fit in the pipe's buffer.
  f();
  ::dup2(saved.get(), STDERR_FILENO);
  // Standard error is already restored, so this closes the last write end; without it the read
  // loop would never reach end of file.
  write_end.reset();
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read_some(read_end.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

const char* g_sink_where = nullptr;
void remember_where(const char* where, const char*) { g_sink_where = where; }

TEST(GuardedCall, SwallowedErrorsReachTheDebugLogOnlyWhenTheSettingIsOn) {
  TempDir home;
  // The enabled key under [other] must not count, and the section name matches despite its
  // capital.
  write_file(home / "on/qelt/settings.ini", "[other]\nenabled=1\n[Debug]\nenabled = 1\n");
  write_file(home / "off/qelt/settings.ini", "[debug]\nenabled=0\n");
  struct Case {
    const char* env;  // QELT_DEBUG, nullptr for unset
    const char* config;  // XDG_CONFIG_HOME below the temporary folder
    // A set variable beats the file, even when empty: "" with the "on" file logs nothing.
    bool logged;
  } cases[] = {
      {"1", "none", true},  {"yes", "off", true},  {"0", "on", false},
      {"", "on", false},    {nullptr, "on", true}, {nullptr, "off", false},
      {nullptr, "none", false},
  };
  set_guarded_error_sink(remember_where);
  for (const auto& c : cases) {
    const std::string config = home / c.config;
    ScopedEnv env("QELT_DEBUG", c.env);
    ScopedEnv xdg("XDG_CONFIG_HOME", config.c_str());
    reload_debug_setting();
    // The count carries over between cases, so only the difference is compared.
    const uint64_t before = guarded_error_count();
    g_sink_where = nullptr;
    bool finished = true;
    const std::string log = captured_stderr([&] {
      finished = guarded_call("loop pass", [] { throw std::runtime_error("disk full"); });
      // Not a std::exception, so the log has no message to show; as the later call, it also leaves
      // "timer" in the sink.
      guarded_call("timer", [] { throw 42; });
    });
    const std::string where = std::string(c.env ? c.env : "unset") + "/" + c.config;
    EXPECT_FALSE(finished) << where;
    EXPECT_EQ(debug_setting_on(), c.logged) << where;
    EXPECT_EQ(log, c.logged ? "loop pass: disk full\ntimer: unknown exception\n" : "") << where;
    EXPECT_EQ(guarded_error_count() - before, 2u) << where;
    EXPECT_STREQ(g_sink_where, "timer") << where;
  }
  set_guarded_error_sink(nullptr);
  reload_debug_setting();
}

TEST(GuardedCall, SettingsFileFollowsTheConfigFolder) {
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "/cfg");
    EXPECT_EQ(debug_settings_path(), "/cfg/qelt/settings.ini");
  }
  // A relative XDG_CONFIG_HOME is ignored in favour of .config under HOME.
  ScopedEnv xdg("XDG_CONFIG_HOME", "relative");
  ScopedEnv home("HOME", "/home/u");
  EXPECT_EQ(debug_settings_path(), "/home/u/.config/qelt/settings.ini");
}

}  // namespace
}  // namespace qelt

/*
 * Reports errors that have been caught: a report raises a counter, may print a line to standard
 * error, then calls the sink if one is set. These steps share only atomics, so reporting takes no
 * lock here. Whether to print is worked out when first needed and cached in g_debug until a reload
 * resets it.
 */
#include "foundation/threads/guarded_call.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "foundation/system/posix_io.h"
#include "foundation/text/ex_funcs_ini.h"

namespace qelt {

namespace {

std::atomic<uint64_t> g_count{0};
std::atomic<GuardedErrorSink> g_sink{nullptr};

enum : int { kUnread = -1, kOff = 0, kOn = 1 };
std::atomic<int> g_debug{kUnread};

bool read_debug_setting() {
  // A set variable decides alone, without a look at the file: "" and "0" give off, while "00" or
  // "false" gives on.
  if (const char* env = std::getenv("QELT_DEBUG")) return env[0] && std::strcmp(env, "0") != 0;
  const std::string path = debug_settings_path();
  if (path.empty()) return false;
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream text;
  text << f.rdbuf();
  return TIni_Text(text.str()).ReadString("debug", "enabled", "0").view() == "1";
}

void write_debug_line(const char* where, const char* what) noexcept {
  try {
    std::string line;
    line.append(where).append(": ").append(what).push_back('\n');
    // One write per line, so lines of different threads do not interleave.
    write_all(STDERR_FILENO, line.data(), line.size());
  } catch (...) {
    // Out of memory while reporting: the count still holds the error.
  }
}

}  // namespace

std::string debug_settings_path() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // An empty or relative value is passed over, and HOME is tried next under the same rule.
  if (config && config[0] == '/') return std::string(config) + "/qelt/settings.ini";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.config/qelt/settings.ini";
  return {};
}

bool debug_setting_on() noexcept {
  int v = g_debug.load(std::memory_order_acquire);
  if (v == kUnread) {
    bool on = false;
    try {
      on = read_debug_setting();
    } catch (...) {
      // An unreadable setting leaves debugging off.
    }
    v = on ? kOn : kOff;
    g_debug.store(v, std::memory_order_release);
  }
  return v == kOn;
}

void reload_debug_setting() noexcept { g_debug.store(kUnread, std::memory_order_release); }

// Null becomes empty text because std::string::append must not get a null pointer. Counting comes
// first, so the error is counted even if printing or the sink fails.
void note_guarded_error(const char* where, const char* what) noexcept {
  where = where ? where : "";
  what = what ? what : "";
  g_count.fetch_add(1, std::memory_order_relaxed);
  if (debug_setting_on()) write_debug_line(where, what);
  // One load into a local: a sink cleared by another thread meanwhile cannot turn the call into a
  // null one.
  if (auto sink = g_sink.load(std::memory_order_acquire)) {
    try {
      sink(where, what);
    } catch (...) {
      // A failing sink must not turn a swallowed error into a crash.
    }
  }
}

uint64_t guarded_error_count() noexcept { return g_count.load(std::memory_order_relaxed); }

void set_guarded_error_sink(GuardedErrorSink sink) noexcept {
  g_sink.store(sink, std::memory_order_release);
}

}  // namespace qelt

// The one boundary through which loop passes, callbacks and C callbacks run user code:
// whatever it throws is caught, counted and handed to the debug sink, never propagated.
//
// With debugging on, every swallowed error also goes to the debug log (standard error)
// as one line "where: what", so a failure that nothing reports is still visible. Debugging
// is on when the environment variable QELT_DEBUG is set to anything but "" or "0", or,
// when that variable is unset, when the settings file ($XDG_CONFIG_HOME/qelt/settings.ini,
// else ~/.config/qelt/settings.ini) has "enabled=1" in its "[debug]" section.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

namespace qelt {

using GuardedErrorSink = void (*)(const char* where, const char* what);

// Counts a caught error, writes it to the debug log when debugging is on, and passes it
// to the sink (nothing by default).
void note_guarded_error(const char* where, const char* what) noexcept;
uint64_t guarded_error_count() noexcept;
void set_guarded_error_sink(GuardedErrorSink sink) noexcept;

// Whether swallowed errors go to the debug log. The setting is read on first use;
// reload_debug_setting reads it again (after the environment or the file changed).
bool debug_setting_on() noexcept;
void reload_debug_setting() noexcept;
// The settings file consulted when QELT_DEBUG is unset; empty when there is no home.
std::string debug_settings_path();

// Runs f(); returns true when it finished, false when it threw.
template <class F>
bool guarded_call(const char* where, F&& f) noexcept {
  try {
    std::forward<F>(f)();
    return true;
  } catch (const std::exception& e) {
    note_guarded_error(where, e.what());
  } catch (...) {
    note_guarded_error(where, "unknown exception");
  }
  return false;
}

}  // namespace qelt

// The one boundary through which loop passes, callbacks and C callbacks run user code:
// whatever it throws is caught, counted and handed to the debug sink, never propagated.
#pragma once

#include <cstdint>
#include <exception>
#include <utility>

namespace qelt {

using GuardedErrorSink = void (*)(const char* where, const char* what);

// Counts a caught error and passes it to the sink (debug level; nothing by default).
void note_guarded_error(const char* where, const char* what) noexcept;
uint64_t guarded_error_count() noexcept;
void set_guarded_error_sink(GuardedErrorSink sink) noexcept;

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

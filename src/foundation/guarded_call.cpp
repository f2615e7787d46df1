#include "foundation/guarded_call.h"

#include <atomic>

namespace qelt {

namespace {
std::atomic<uint64_t> g_count{0};
std::atomic<GuardedErrorSink> g_sink{nullptr};
}  // namespace

void note_guarded_error(const char* where, const char* what) noexcept {
  g_count.fetch_add(1, std::memory_order_relaxed);
  if (auto sink = g_sink.load(std::memory_order_acquire)) {
    try {
      sink(where ? where : "", what ? what : "");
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

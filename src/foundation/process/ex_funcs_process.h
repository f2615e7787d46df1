// Process-wide state: start-up and shutdown, the process information record, the global lock.
#pragma once

#include <bit>
#include <cstdint>
#include <functional>

#include "foundation/bytes/byte_string.h"
#include "foundation/threads/rlock.h"

namespace qelt {

// The process information record: filled once by process_startup, only read afterwards.
struct TOS_Info {
  bool is_arm = false;
  bool low_resource_io = false;
  bool little_endian = true;
  ByteString arch_text;
  bool is_windows = false;
  bool is_android = false;
  bool is_linux = false;
  bool is_ios = false;
  bool is_macos = false;
  bool is_openwrt = false;
  ByteString os_name;
  bool low_resource = false;
  int32_t tz_msec = 0;
};

extern TOS_Info os_info;

// Sets up the process state; every program and test main calls it first, on the main
// thread, before starting any thread. A second call does nothing.
void process_startup();
// Runs the shutdown hooks (newest first), then frees the global lock. Every main calls it
// last; after it the routines that need the global lock do nothing.
void process_shutdown();
// Registers work for process_shutdown, such as draining the loop threads still running.
void add_shutdown_hook(std::function<void()> hook);

// The process-wide re-entrant lock; null before start-up and after shutdown.
RecursiveLock* global_lock() noexcept;

constexpr bool is_little_endian() noexcept {
  return std::endian::native == std::endian::little;
}

// The whole-hour local zone offset in ms that the process took at start, from
// `tm_gmtoff` of the given moment: hours truncated toward zero.
int32_t tz_msec_from_gmtoff(long gmtoff_seconds) noexcept;

}  // namespace qelt

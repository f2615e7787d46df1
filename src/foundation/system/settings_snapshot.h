// Values every peer must share (scrambler tables, hello values, default codes) are read on
// every datagram or request. `TSettingsSnapshot` hands readers the values in force without a
// lock or a copy: each change publishes a new immutable snapshot and keeps the older ones,
// since a reader may still hold a reference to one. Changes are rare (start-up, tests).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace qelt {

template <class T>
class TSettingsSnapshot {
 public:
  explicit TSettingsSnapshot(T initial) { publish(std::move(initial)); }

  const T& get() const noexcept { return *current_.load(std::memory_order_acquire); }

  void set(T values) { publish(std::move(values)); }

 private:
  void publish(T values) {
    std::lock_guard<std::mutex> g(writers_);
    snapshots_.push_back(std::make_unique<const T>(std::move(values)));
    current_.store(snapshots_.back().get(), std::memory_order_release);
  }

  std::mutex writers_;
  std::vector<std::unique_ptr<const T>> snapshots_;  // every one published; the last is in force
  std::atomic<const T*> current_{nullptr};
};

}  // namespace qelt

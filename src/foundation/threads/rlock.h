// The re-entrant lock that every container, queue, pool and table carries.
#pragma once

#include <mutex>

namespace qelt {

// A thread that holds it may take it again; each take is matched by one unlock.
// BasicLockable, so std::scoped_lock can take two of them without deadlock.
class RecursiveLock {
 public:
  RecursiveLock() = default;
  RecursiveLock(const RecursiveLock&) = delete;
  RecursiveLock& operator=(const RecursiveLock&) = delete;

  void lock() { m_.lock(); }
  void unlock() { m_.unlock(); }
  bool try_lock() { return m_.try_lock(); }

 private:
  std::recursive_mutex m_;
};

using LockGuard = std::lock_guard<RecursiveLock>;

}  // namespace qelt

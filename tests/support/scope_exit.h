// Runs a cleanup when its scope ends, however it ends. A test declares one before any
// ASSERT that could return, so a failure never leaves a loop running or a lock held past
// the test (the objects the loop uses are gone once the test returns).
#pragma once

#include <utility>

namespace qelt::testing {

template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

}  // namespace qelt::testing

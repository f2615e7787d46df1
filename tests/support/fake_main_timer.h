// A main-thread timer without a window system: it fires only when the test calls
// fire_if_due and the process clock (tick_msec, a ManualClock in tests) has moved one
// interval past the moment it was switched on or last fired.
#pragma once

#include <cstdint>
#include <functional>

#include "client/toolkit/yq_fmxui_classes.h"
#include "foundation/system/ex_funcs_time.h"

namespace qelt::testing {

class FakeMainTimer : public IMainTimer {
 public:
  void set_interval(int32_t msec) override { interval_ = msec; }
  int32_t interval() const override { return interval_; }
  void set_enabled(bool on) override {
    if (on && !enabled_) armed_at_ = tick_msec();
    enabled_ = on;
  }
  bool enabled() const override { return enabled_; }
  void set_on_timer(std::function<void()> handler) override { handler_ = std::move(handler); }

  // Calls the handler when due; whether it did.
  bool fire_if_due() {
    if (!enabled_ || !handler_ || tick_msec() - armed_at_ < interval_) return false;
    armed_at_ = tick_msec();
    ++fired_;
    handler_();
    return true;
  }
  int64_t fired() const { return fired_; }

 private:
  int32_t interval_ = 1000;
  bool enabled_ = false;
  int64_t armed_at_ = 0;
  int64_t fired_ = 0;
  std::function<void()> handler_;
};

}  // namespace qelt::testing

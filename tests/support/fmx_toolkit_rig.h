// The widget toolkit without a window system: the manual clock, a fake main loop and
// timer, and an 800 by 600 main form. The test's thread is the main thread; run_for moves
// time one millisecond at a time, pumping the loop and firing the timer when due.
#pragma once

#include <cstdint>
#include <memory>

#include "client/toolkit/fmx_scene.h"
#include "client/toolkit/yq_fmxui_classes.h"
#include "support/fake_main_loop.h"
#include "support/fake_main_timer.h"
#include "support/test_clock.h"

namespace qelt::testing {

class FmxToolkitRig {
 public:
  explicit FmxToolkitRig(float width = 800, float height = 600) {
    auto t = std::make_unique<FakeMainTimer>();
    timer = t.get();
    set_main_dispatcher(&loop.dispatcher);
    yq_fmxui_classes_start(std::move(t), &loop.dispatcher);
    form = std::make_shared<TFmxControl>();
    form->HitTest = false;
    form->SetSize(width, height);
    fmx_set_main_form(form);
  }
  ~FmxToolkitRig() {
    yq_fmxui_classes_end();
    fmx_set_main_form(nullptr);
    form.reset();
    set_main_dispatcher(nullptr);
  }
  FmxToolkitRig(const FmxToolkitRig&) = delete;
  FmxToolkitRig& operator=(const FmxToolkitRig&) = delete;

  void run_for(int64_t ms) {
    for (int64_t i = 0; i < ms; ++i) {
      clock.advance(1);
      loop.pump();
      if (fmx_timer_task()) timer->fire_if_due();
    }
  }
  // Runs until pred holds, at most limit_ms; whether it held.
  template <class Pred>
  bool run_until(Pred pred, int64_t limit_ms = 60000) {
    for (int64_t i = 0; i < limit_ms && !pred(); ++i) run_for(1);
    return pred();
  }

  ManualClock clock;
  FakeMainLoop loop;
  FakeMainTimer* timer = nullptr;
  std::shared_ptr<TFmxControl> form;
};

}  // namespace qelt::testing

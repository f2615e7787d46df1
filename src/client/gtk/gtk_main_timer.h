// The toolkit's main-thread timer on GLib: a timeout source on the default main context,
// made when the timer is switched on and destroyed when it is switched off, so a timer that
// is off costs the main loop nothing. Main thread only.
#pragma once

#include <cstdint>
#include <functional>

#include "client/toolkit/yq_fmxui_classes.h"

typedef struct _GSource GSource;

namespace qelt {

class TGtkMainTimer : public IMainTimer {
 public:
  TGtkMainTimer() = default;
  ~TGtkMainTimer() override;
  TGtkMainTimer(const TGtkMainTimer&) = delete;
  TGtkMainTimer& operator=(const TGtkMainTimer&) = delete;

  void set_interval(int32_t msec) override;
  int32_t interval() const override { return interval_; }
  void set_enabled(bool on) override;
  bool enabled() const override { return source_ != nullptr; }
  void set_on_timer(std::function<void()> handler) override { handler_ = std::move(handler); }

  // The source's callback (C linkage reaches it).
  bool fire(GSource* source);

 private:
  void arm();
  void disarm();

  int32_t interval_ = 1000;
  GSource* source_ = nullptr;
  std::function<void()> handler_;
};

}  // namespace qelt

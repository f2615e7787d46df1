#include "client/gtk/gtk_main_timer.h"

#include <glib.h>

#include "foundation/threads/guarded_call.h"

namespace qelt {

namespace {

gboolean on_main_timer(gpointer self) {
  bool keep = false;
  guarded_call("TGtkMainTimer", [&] { keep = static_cast<TGtkMainTimer*>(self)->fire(g_main_current_source()); });
  return keep ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

}  // namespace

TGtkMainTimer::~TGtkMainTimer() { disarm(); }

void TGtkMainTimer::set_interval(int32_t msec) {
  if (msec < 1) msec = 1;
  if (msec == interval_) return;
  interval_ = msec;
  // A running timer counts the new interval from now.
  if (source_) {
    disarm();
    arm();
  }
}

void TGtkMainTimer::set_enabled(bool on) {
  if (on == (source_ != nullptr)) return;
  if (on) {
    arm();
  } else {
    disarm();
  }
}

void TGtkMainTimer::arm() {
  // GLib counts a timeout from the moment it is made and, when the callback keeps it, from
  // the end of each call: it never fires before one interval has passed.
  source_ = g_timeout_source_new(static_cast<guint>(interval_));
  g_source_set_callback(source_, on_main_timer, this, nullptr);
  g_source_attach(source_, nullptr);
}

void TGtkMainTimer::disarm() {
  if (!source_) return;
  g_source_destroy(source_);
  g_source_unref(source_);
  source_ = nullptr;
}

bool TGtkMainTimer::fire(GSource* source) {
  if (source != source_ || !handler_) return source == source_;
  // A copy: the handler may end the toolkit and with it this timer and its handler.
  const std::function<void()> handler = handler_;
  handler();
  // Switched off (or freed), or off and on again (a new source): this source ends. A freed
  // timer destroyed its source first, so this is not touched then.
  if (g_source_is_destroyed(source)) return false;
  return source_ == source;
}

}  // namespace qelt

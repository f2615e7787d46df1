// The main window on GTK: a top-level window whose content area holds the web view.
// Position is set and read with one gravity (the frame's top-left corner, NorthWest), so
// a place read at closing and set at the next start does not creep by the frame's size.
// Main thread only.
#pragma once

#include <memory>
#include <string>

#include "client/gtk/gtk_web_view.h"
#include "client/window/zuv_main_mac.h"

namespace qelt {

class TGtkMainWindow : public IMainFormWindow {
 public:
  TGtkMainWindow();
  ~TGtkMainWindow() override;
  TGtkMainWindow(const TGtkMainWindow&) = delete;
  TGtkMainWindow& operator=(const TGtkMainWindow&) = delete;

  void set_events(Events events) override { events_ = std::move(events); }
  INativeForm* native_form() override { return form_.get(); }
  TRectF client_rect() const override;
  void set_bounds(int32_t left, int32_t top, int32_t width, int32_t height) override;
  void get_bounds(int32_t& left, int32_t& top, int32_t& width, int32_t& height) const override;
  void set_maximized(bool on) override;
  void set_caption(const std::string& text) override;
  void set_application_title(const std::string& text) override;
  void show() override;
  void request_close() override;

  GtkWidget* window() const noexcept { return form_->window(); }

  // Signal handlers (C linkage callbacks reach them).
  bool on_delete();
  void on_configure();
  void on_state(bool maximized);
  // The content's new allocation; its size reaches on_content_size from the main loop's
  // next idle pass, outside the allocation.
  void on_content_allocated(int width, int height);
  void on_content_size(int width, int height);
  void on_resize_idle();

 private:
  std::unique_ptr<TGtkForm> form_;
  Events events_;
  bool maximized_ = false;
  bool closed_ = false;
  // The restored place and size, kept while the window is maximised.
  int32_t left_ = 0, top_ = 0, width_ = 0, height_ = 0;
  int content_w_ = 0, content_h_ = 0;
  int allocated_w_ = 0, allocated_h_ = 0;
  unsigned resize_idle_ = 0;  // the pending idle source, 0 when none
};

}  // namespace qelt

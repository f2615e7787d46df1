// GTK's side of the main-thread dispatcher, the work area, the clipboard and the file
// dialogs. Main thread only (the dispatcher's post and sync_call excepted).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "client/client_platform.h"
#include "client/main_dispatcher.h"

namespace qelt {

// GTK on the default display; false (with the reason) when there is no display to open.
bool gtk_platform_init(std::string* why);

// The process's dispatcher, run by GLib's default main context: a post wakes an idle
// source that runs the queue. Made on the main thread, which it then calls its own; it
// becomes main_dispatcher() for its lifetime.
class TGtkMainDispatcher {
 public:
  TGtkMainDispatcher();
  ~TGtkMainDispatcher();
  TGtkMainDispatcher(const TGtkMainDispatcher&) = delete;
  TGtkMainDispatcher& operator=(const TGtkMainDispatcher&) = delete;

  TMainDispatcher& dispatcher() noexcept { return *d_; }

 private:
  std::shared_ptr<TMainDispatcher> d_;
};

class TGtkWorkArea : public IWorkArea {
 public:
  TRectF work_area() const override;
  double scale() const override;
  bool keyboard_visible() const override { return false; }
};

class TGtkClipboard : public IClipboard {
 public:
  explicit TGtkClipboard(TMainDispatcher& dispatcher) : dispatcher_(dispatcher) {}
  bool has_text() const override;
  std::string text() const override;
  void set_text(std::string_view text) override;

 private:
  TMainDispatcher& dispatcher_;
};

class TGtkDialogs : public IDialogs {
 public:
  explicit TGtkDialogs(TMainDispatcher& dispatcher) : dispatcher_(dispatcher) {}
  std::vector<std::string> open_files(const std::string& title, const std::vector<TFileFilter>& filters,
                                      bool multiple) override;
  std::string select_folder(const std::string& title) override;
  std::string save_file(const std::string& title, const std::string& suggested_name,
                        const std::vector<TFileFilter>& filters) override;

 private:
  TMainDispatcher& dispatcher_;
};

}  // namespace qelt

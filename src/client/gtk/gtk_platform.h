// GTK's side of the main-thread dispatcher, the work area, the clipboard and the file
// dialogs. Main thread only (the dispatcher's post and sync_call excepted).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "client/window/client_platform.h"
#include "client/window/main_dispatcher.h"
#include "foundation/system/os_funcs.h"

// GTK's types, without its headers in ours.
typedef struct _GtkWidget GtkWidget;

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

// The facade's dialogs and hints on GTK: the open, folder and save panels as the toolkit's
// own file choosers (never a desktop portal), alerts as message dialogs over the window.
// Each panel is modal and holds the dispatcher's queue while it runs, so no queued call
// runs under it (a second dialog asked for meanwhile opens after it). Handed to the facade
// with TYQ_OS_Funcs_linux::set_ui_provider once the window exists. Called on another
// thread, a panel runs on the main thread and the caller waits for its answer.
class TGtkUIProvider : public TYQ_UI_Provider {
 public:
  // parent: the window the panels stand over (null: none).
  TGtkUIProvider(TMainDispatcher& dispatcher, GtkWidget* parent) : dispatcher_(dispatcher), parent_(parent) {}

  int32_t run_alert(const WideString& message, const WideString& informative,
                    const std::vector<WideString>& buttons) override;
  bool run_open_panel(const OpenPanel& panel, std::vector<WideString>& chosen) override;
  bool run_save_panel(const SavePanel& panel, WideString& chosen) override;
  void show_hint(const WideString& msg) override;

 private:
  TMainDispatcher& dispatcher_;
  GtkWidget* parent_;
};

}  // namespace qelt

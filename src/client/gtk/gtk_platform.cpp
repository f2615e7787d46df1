/*
 * Puts the dispatcher, work area, clipboard and dialog interfaces on top of GTK and GLib. Work
 * posted to the dispatcher wakes the main loop through an idle source, which runs the queue on the
 * main thread. Clipboard reads and modal dialogs spin a nested main loop, so they keep a
 * TModalHold on the dispatcher for as long as that loop runs. TGtkDialogs insists on the main
 * thread and returns file names as GTK gives them, while TGtkUIProvider moves itself to the main
 * thread and converts names to and from UTF-16.
 */
#include "client/gtk/gtk_platform.h"

#include <gtk/gtk.h>

#include "foundation/text/yq_encoder_utf8.h"
#include "foundation/threads/guarded_call.h"

namespace qelt {

namespace {

gboolean run_dispatcher_queue(gpointer data) {
  auto* weak = static_cast<std::weak_ptr<TMainDispatcher>*>(data);
  // The locked pointer keeps the dispatcher alive until run_pending returns, even if its owner
  // lets go of it meanwhile. The source runs once; each wake adds its own.
  if (std::shared_ptr<TMainDispatcher> d = weak->lock()) d->run_pending();
  return G_SOURCE_REMOVE;
}

// GLib calls this when the source is destroyed, whether or not it ever ran, so the heap-held
// reference is freed once in both cases.
void free_dispatcher_ref(gpointer data) { delete static_cast<std::weak_ptr<TMainDispatcher>*>(data); }

GdkMonitor* main_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return nullptr;
  GdkMonitor* m = gdk_display_get_primary_monitor(display);
  // Some displays, Wayland ones among them, name no primary monitor; the first one stands in. The
  // result is null without a display or a monitor, and callers must allow for that.
  if (m == nullptr && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
  return m;
}

void add_filters(GtkFileChooser* chooser, const std::vector<IDialogs::TFileFilter>& filters) {
  for (const IDialogs::TFileFilter& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    // Patterns of one filter are alternatives: with *.jpg and *.png a file matching either is
    // listed. Separate filters become separate choices in the chooser.
    for (const std::string& p : f.patterns) gtk_file_filter_add_pattern(filter, p.c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

// Runs the chooser modally, with the dispatcher's queue held; the chosen paths.
std::vector<std::string> run_chooser(TMainDispatcher& dispatcher, GtkWidget* dialog) {
  std::vector<std::string> out;
  gint response;
  {
    // gtk_dialog_run goes on serving the main loop, so queued calls would run under the dialog
    // without the hold. The braces release it as soon as the answer is in.
    TMainDispatcher::TModalHold hold(dispatcher);
    response = gtk_dialog_run(GTK_DIALOG(dialog));
  }
  // Cancelling or closing the dialog skips this and leaves the list empty, which is how callers
  // recognise it.
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    // Both the strings and the list belong to the caller: each name is copied and freed, then the
    // list cells go.
    for (GSList* it = files; it != nullptr; it = it->next) {
      out.emplace_back(static_cast<char*>(it->data));
      g_free(it->data);
    }
    g_slist_free(files);
  }
  gtk_widget_destroy(dialog);
  return out;
}

// A panel's text as GTK takes it (UTF-8), and a file name GTK gives back as the facade's text.
std::string ui_text(const WideString& s) { return utf16_to_utf8(s); }
WideString ui_file_name(const char* name) {
  // Gives null when the name's bytes do not fit the file name encoding; the raw bytes are then
  // converted instead. g_free accepts the null.
  gchar* utf8 = g_filename_to_utf8(name, -1, nullptr, nullptr, nullptr);
  WideString out = utf8_to_utf16(utf8 ? utf8 : name);
  g_free(utf8);
  return out;
}
void ui_set_folder(GtkFileChooser* chooser, const WideString& folder) {
  if (folder.empty()) return;
  // File names on disk need not be UTF-8, so the text is turned into the file name encoding first.
  // A folder that is empty or cannot be converted leaves the chooser where GTK opens it.
  gchar* name = g_filename_from_utf8(ui_text(folder).c_str(), -1, nullptr, nullptr, nullptr);
  if (name) gtk_file_chooser_set_current_folder(chooser, name);
  g_free(name);
}
GtkWindow* ui_parent(GtkWidget* w) { return w ? GTK_WINDOW(w) : nullptr; }

// Runs f on the main thread: at once there, otherwise through the dispatcher, waiting.
template <class F>
void on_main(TMainDispatcher& d, F&& f) {
  // The lambdas passed in write to the caller's locals by reference, so f must have finished
  // before this returns.
  if (d.is_main_thread()) {
    f();
  } else {
    d.sync_call(f);
  }
}

}  // namespace

bool gtk_platform_init(std::string* why) {
  // Unlike gtk_init, this form reports a failure instead of ending the process. The null arguments
  // leave the command line unread.
  if (gtk_init_check(nullptr, nullptr)) return true;
  if (why) *why = "GTK could not open the display";
  return false;
}

TGtkMainDispatcher::TGtkMainDispatcher() {
  // The wake function needs a reference to a dispatcher that does not exist until the function has
  // been handed over, so it captures an empty box that is filled afterwards. The reference is weak
  // because a strong one, held by the dispatcher's own function, would keep the dispatcher alive
  // for good.
  auto holder = std::make_shared<std::weak_ptr<TMainDispatcher>>();
  d_ = std::make_shared<TMainDispatcher>([holder] {
    // Any thread: GLib's idle sources may be added from anywhere; the source holds its own
    // weak reference, so a dispatcher gone by then is simply not run.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_dispatcher_queue, new std::weak_ptr<TMainDispatcher>(*holder),
                    free_dispatcher_ref);
  });
  *holder = d_;
  set_main_dispatcher(d_.get());
}

TGtkMainDispatcher::~TGtkMainDispatcher() {
  require_main_thread("~TGtkMainDispatcher");
  // Shut down while the object still exists and is registered. Idle sources left in the main loop
  // later find their weak reference expired and do nothing.
  d_->shutdown();
  set_main_dispatcher(nullptr);
}

TRectF TGtkWorkArea::work_area() const {
  require_main_thread("TGtkWorkArea.work_area");
  GdkMonitor* m = main_monitor();
  if (m == nullptr) return {};
  GdkRectangle r{};
  gdk_monitor_get_workarea(m, &r);
  // The rectangle holds edges, not a size: a monitor at x 1920 that is 1280 wide gives left 1920
  // and right 3200. Without a monitor all of it stays at its default.
  return TRectF{static_cast<double>(r.x), static_cast<double>(r.y), static_cast<double>(r.x + r.width),
                static_cast<double>(r.y + r.height)};
}

double TGtkWorkArea::scale() const {
  require_main_thread("TGtkWorkArea.scale");
  GdkMonitor* m = main_monitor();
  // GTK's factor is a whole number; no monitor, or a factor below 1, counts as 1.
  const int s = m ? gdk_monitor_get_scale_factor(m) : 0;
  return s > 0 ? s : 1;
}

bool TGtkClipboard::has_text() const {
  require_main_thread("TGtkClipboard.has_text");
  // The owner may be another program: the question runs the main loop until it answers.
  TMainDispatcher::TModalHold hold(dispatcher_);
  return gtk_clipboard_wait_is_text_available(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
}

std::string TGtkClipboard::text() const {
  require_main_thread("TGtkClipboard.text");
  TMainDispatcher::TModalHold hold(dispatcher_);
  gchar* t = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  // Null means no text could be had, so an empty result stands for both an empty clipboard text
  // and none.
  std::string out = t ? t : "";
  g_free(t);
  return out;
}

void TGtkClipboard::set_text(std::string_view text) {
  require_main_thread("TGtkClipboard.set_text");
  // The length is passed because a string_view need not end in NUL. GTK copies the text, so the
  // caller's buffer may go afterwards.
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.data(), static_cast<gint>(text.size()));
}

std::vector<std::string> TGtkDialogs::open_files(const std::string& title, const std::vector<TFileFilter>& filters,
                                                 bool multiple) {
  require_main_thread("TGtkDialogs.open_files");
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
                                                  GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple ? TRUE : FALSE);
  add_filters(GTK_FILE_CHOOSER(dialog), filters);
  return run_chooser(dispatcher_, dialog);
}

std::string TGtkDialogs::select_folder(const std::string& title) {
  require_main_thread("TGtkDialogs.select_folder");
  GtkWidget* dialog =
      gtk_file_chooser_dialog_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                  GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
  std::vector<std::string> out = run_chooser(dispatcher_, dialog);
  return out.empty() ? std::string() : out.front();
}

std::string TGtkDialogs::save_file(const std::string& title, const std::string& suggested_name,
                                   const std::vector<TFileFilter>& filters) {
  require_main_thread("TGtkDialogs.save_file");
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
                                                  GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
  // The chooser itself asks before it accepts an existing name, so a returned path already has the
  // user's consent to be overwritten.
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
  if (!suggested_name.empty()) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), suggested_name.c_str());
  add_filters(GTK_FILE_CHOOSER(dialog), filters);
  std::vector<std::string> out = run_chooser(dispatcher_, dialog);
  return out.empty() ? std::string() : out.front();
}

int32_t TGtkUIProvider::run_alert(const WideString& message, const WideString& informative,
                                  const std::vector<WideString>& buttons) {
  int32_t answer = 0;
  on_main(dispatcher_, [&] {
    // The text goes through "%s" so that a percent sign in it is shown and not read as a format.
    GtkWidget* dialog = gtk_message_dialog_new(ui_parent(parent_), GTK_DIALOG_MODAL, GTK_MESSAGE_OTHER, GTK_BUTTONS_NONE,
                                               "%s", ui_text(message).c_str());
    if (!informative.empty()) {
      gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", ui_text(informative).c_str());
    }
    for (size_t i = 0; i < buttons.size(); ++i) {
      // The answer carries the button's position: three buttons give 1000, 1001 and 1002.
      gtk_dialog_add_button(GTK_DIALOG(dialog), ui_text(buttons[i]).c_str(), static_cast<gint>(1000 + i));
    }
    gint response;
    {
      TMainDispatcher::TModalHold hold(dispatcher_);
      response = gtk_dialog_run(GTK_DIALOG(dialog));
    }
    gtk_widget_destroy(dialog);
    // Closed without a button: GTK's own answers are negative, below 1000 as promised.
    answer = response;
  });
  return answer;
}

bool TGtkUIProvider::run_open_panel(const OpenPanel& panel, std::vector<WideString>& chosen) {
  bool ok = false;
  on_main(dispatcher_, [&] {
    // A GTK chooser picks either files or folders. When the panel allows both, it opens as a file
    // chooser.
    const bool folders = panel.can_choose_directories && !panel.can_choose_files;
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        ui_text(panel.title).c_str(), ui_parent(parent_),
        folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel", GTK_RESPONSE_CANCEL,
        folders ? "_Select" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    // Limits the choice to files with a local path, since the results are read back as file names.
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_select_multiple(chooser, panel.allows_multiple_selection ? TRUE : FALSE);
    ui_set_folder(chooser, panel.directory);
    gint response;
    {
      TMainDispatcher::TModalHold hold(dispatcher_);
      response = gtk_dialog_run(GTK_DIALOG(dialog));
    }
    if (response == GTK_RESPONSE_ACCEPT) {
      GSList* files = gtk_file_chooser_get_filenames(chooser);
      for (GSList* it = files; it != nullptr; it = it->next) {
        // Paths are added behind whatever the caller's vector already holds; a cancelled panel
        // leaves it untouched.
        chosen.push_back(ui_file_name(static_cast<char*>(it->data)));
        g_free(it->data);
      }
      g_slist_free(files);
      ok = true;
    }
    gtk_widget_destroy(dialog);
  });
  return ok;
}

bool TGtkUIProvider::run_save_panel(const SavePanel& panel, WideString& chosen) {
  bool ok = false;
  on_main(dispatcher_, [&] {
    GtkWidget* dialog =
        gtk_file_chooser_dialog_new(ui_text(panel.title).c_str(), ui_parent(parent_), GTK_FILE_CHOOSER_ACTION_SAVE,
                                    "_Cancel", GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    ui_set_folder(chooser, panel.directory);
    if (!panel.name.empty()) gtk_file_chooser_set_current_name(chooser, ui_text(panel.name).c_str());
    gint response;
    {
      TMainDispatcher::TModalHold hold(dispatcher_);
      response = gtk_dialog_run(GTK_DIALOG(dialog));
    }
    if (response == GTK_RESPONSE_ACCEPT) {
      gchar* name = gtk_file_chooser_get_filename(chooser);
      // Accepting is not enough here: without a local file name the result stays false and chosen
      // keeps its value.
      if (name) {
        chosen = ui_file_name(name);
        ok = true;
      }
      g_free(name);
    }
    gtk_widget_destroy(dialog);
  });
  return ok;
}

void TGtkUIProvider::show_hint(const WideString& msg) {
  on_main(dispatcher_, [&] {
    // Not modal and without a nested loop, so no hold is needed; a caller on another thread waits
    // only until the hint is shown. It also goes when its parent window is destroyed.
    GtkWidget* dialog = gtk_message_dialog_new(ui_parent(parent_), GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO,
                                               GTK_BUTTONS_OK, "%s", ui_text(msg).c_str());
    // Needs no answer: it goes when dismissed, and nothing waits for it.
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(dialog);
  });
}

}  // namespace qelt

#include "client/gtk/gtk_platform.h"

#include <gtk/gtk.h>

#include "foundation/guarded_call.h"

namespace qelt {

namespace {

gboolean run_dispatcher_queue(gpointer data) {
  auto* weak = static_cast<std::weak_ptr<TMainDispatcher>*>(data);
  if (std::shared_ptr<TMainDispatcher> d = weak->lock()) d->run_pending();
  return G_SOURCE_REMOVE;
}

void free_dispatcher_ref(gpointer data) { delete static_cast<std::weak_ptr<TMainDispatcher>*>(data); }

GdkMonitor* main_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return nullptr;
  GdkMonitor* m = gdk_display_get_primary_monitor(display);
  if (m == nullptr && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
  return m;
}

void add_filters(GtkFileChooser* chooser, const std::vector<IDialogs::TFileFilter>& filters) {
  for (const IDialogs::TFileFilter& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const std::string& p : f.patterns) gtk_file_filter_add_pattern(filter, p.c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

// Runs the chooser modally, with the dispatcher's queue held; the chosen paths.
std::vector<std::string> run_chooser(TMainDispatcher& dispatcher, GtkWidget* dialog) {
  std::vector<std::string> out;
  gint response;
  {
    TMainDispatcher::TModalHold hold(dispatcher);
    response = gtk_dialog_run(GTK_DIALOG(dialog));
  }
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* it = files; it != nullptr; it = it->next) {
      out.emplace_back(static_cast<char*>(it->data));
      g_free(it->data);
    }
    g_slist_free(files);
  }
  gtk_widget_destroy(dialog);
  return out;
}

}  // namespace

bool gtk_platform_init(std::string* why) {
  if (gtk_init_check(nullptr, nullptr)) return true;
  if (why) *why = "GTK could not open the display";
  return false;
}

TGtkMainDispatcher::TGtkMainDispatcher() {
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
  d_->shutdown();
  set_main_dispatcher(nullptr);
}

TRectF TGtkWorkArea::work_area() const {
  require_main_thread("TGtkWorkArea.work_area");
  GdkMonitor* m = main_monitor();
  if (m == nullptr) return {};
  GdkRectangle r{};
  gdk_monitor_get_workarea(m, &r);
  return TRectF{static_cast<double>(r.x), static_cast<double>(r.y), static_cast<double>(r.x + r.width),
                static_cast<double>(r.y + r.height)};
}

double TGtkWorkArea::scale() const {
  require_main_thread("TGtkWorkArea.scale");
  GdkMonitor* m = main_monitor();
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
  std::string out = t ? t : "";
  g_free(t);
  return out;
}

void TGtkClipboard::set_text(std::string_view text) {
  require_main_thread("TGtkClipboard.set_text");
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
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
  if (!suggested_name.empty()) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), suggested_name.c_str());
  add_filters(GTK_FILE_CHOOSER(dialog), filters);
  std::vector<std::string> out = run_chooser(dispatcher_, dialog);
  return out.empty() ? std::string() : out.front();
}

}  // namespace qelt

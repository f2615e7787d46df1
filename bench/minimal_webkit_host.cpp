// The peer of the program's start-up: the least a GTK program needs to show a page, a
// window holding one WebKit view on the URL given as the only argument, its web process in
// WebKit's sandbox as the program's is. With --exit-when-loaded it ends as soon as that
// page has loaded, so a run's time is the time from start to page loaded
// (scripts/bench_start_page runs it beside the program).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const char* url = nullptr;
  bool exit_when_loaded = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--exit-when-loaded") == 0) {
      exit_when_loaded = true;
    } else {
      url = argv[i];
    }
  }
  if (!url) {
    std::fprintf(stderr, "usage: minimal_webkit_host [--exit-when-loaded] URL\n");
    return 2;
  }
  gtk_init(nullptr, nullptr);
  webkit_web_context_set_sandbox_enabled(webkit_web_context_get_default(), TRUE);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 800, 600);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(win), view);
  if (exit_when_loaded) g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}

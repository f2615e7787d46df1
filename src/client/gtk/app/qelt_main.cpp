// The program: prepares the process, brings the data area in step with this build, starts
// TLS and GTK, runs the main window until it closes, then shuts the process down. The
// command line takes --help, --version and GTK's own options; nothing else. SIGINT and SIGTERM close the window as the user would, so its state
// is saved and everything goes down in order. Where WebKit's sandbox cannot start, it says
// why and ends before any window or server exists.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "client/gtk/gtk_fmx_scene.h"
#include "client/gtk/gtk_main_timer.h"
#include "client/gtk/gtk_main_window.h"
#include "client/gtk/gtk_platform.h"
#include "client/gtk/gtk_sandbox.h"
#include "client/gtk/gtk_web_view.h"
#include "client/module/zuv_data_area.h"
#include "client/module/zuv_net_dm.h"
#include "client/toolkit/yq_fmxui_classes.h"
#include "client/window/zuv_browser_helper.h"
#include "client/window/zuv_main_mac.h"
#include "foundation/process/ex_funcs_process.h"
#include "foundation/system/os_funcs.h"
#include "foundation/system/os_funcs_linux.h"
#include "http/client/yq_http_cli_v3_ssl.h"
#include "http/server/iy_web_svr.h"
#include "net/sockets/yq_openssl_socket.h"

namespace {

gboolean on_stop_signal(gpointer form) {
  static_cast<qelt::Tmain_Form_mac*>(form)->Close();
  return G_SOURCE_CONTINUE;
}

// The window a second start on the same data area asks to see (SIGUSR2, as JavaScriptCore
// takes SIGUSR1 for its collector), while it exists.
GtkWindow* g_presented_window = nullptr;

gboolean on_present_signal(gpointer) {
  if (g_presented_window) gtk_window_present(g_presented_window);
  return G_SOURCE_CONTINUE;
}

gboolean on_quit_signal(gpointer) {
  gtk_main_quit();
  return G_SOURCE_CONTINUE;
}

gboolean on_error_window_delete(GtkWidget*, GdkEvent*, gpointer) {
  gtk_main_quit();
  return TRUE;
}

// The program's own page for a client that cannot run: what failed, where, and what to do,
// in a plain window (no web view, which would want to write where nothing can be written).
// Returns when the user closes it, or on SIGINT or SIGTERM.
void run_error_window(const std::string& message) {
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w), "qelt cannot start");
  gtk_window_set_default_size(GTK_WINDOW(w), 640, 240);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_container_set_border_width(GTK_CONTAINER(box), 24);
  GtkWidget* head = gtk_label_new(nullptr);
  gtk_label_set_markup(GTK_LABEL(head), "<big><b>qelt cannot start</b></big>");
  gtk_label_set_xalign(GTK_LABEL(head), 0);
  GtkWidget* text = gtk_label_new(message.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
  gtk_label_set_selectable(GTK_LABEL(text), TRUE);
  gtk_label_set_xalign(GTK_LABEL(text), 0);
  GtkWidget* close = gtk_button_new_with_label("Close");
  gtk_widget_set_halign(close, GTK_ALIGN_END);
  g_signal_connect(close, "clicked", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(w, "delete-event", G_CALLBACK(on_error_window_delete), nullptr);
  gtk_box_pack_start(GTK_BOX(box), head, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), text, TRUE, TRUE, 0);
  gtk_box_pack_end(GTK_BOX(box), close, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(w), box);
  const guint on_int = g_unix_signal_add(SIGINT, on_quit_signal, nullptr);
  const guint on_term = g_unix_signal_add(SIGTERM, on_quit_signal, nullptr);
  gtk_widget_show_all(w);
  gtk_main();
  g_source_remove(on_int);
  g_source_remove(on_term);
  gtk_widget_destroy(w);
}

int32_t trusted_port() {
  qelt::TIYM_NET_DM* dm = qelt::get_net_dm();
  std::shared_ptr<qelt::TIYM_web_svr> s = dm ? dm->get_web_svr() : nullptr;
  return s ? s->Listen_Port() : 0;
}

int run_window() {
  qelt::TGtkMainDispatcher dispatcher;
  // The widget toolkit's timer list; its first tick finds nothing and leaves it off.
  qelt::yq_fmxui_classes_start(std::make_unique<qelt::TGtkMainTimer>(), &dispatcher.dispatcher());
  qelt::zuv_browser_helper_start(std::make_shared<qelt::TGtkWebViewFactory>(), &dispatcher.dispatcher(), trusted_port);
  int rc = 0;
  {
    qelt::TGtkWorkArea area;
    qelt::TGtkClipboard clipboard(dispatcher.dispatcher());
    qelt::TGtkMainWindow window;
    // The facade's dialogs stand over the window from now until it goes.
    qelt::TYQ_OS_Funcs_linux::set_ui_provider(
        std::make_shared<qelt::TGtkUIProvider>(dispatcher.dispatcher(), window.window()));
    // The toolkit's overlays lie above the page, on the main window.
    qelt::TGtkFmxScene scene(window.window());
    qelt::TMainFormDeps deps;
    deps.window = &window;
    deps.work_area = &area;
    deps.clipboard = &clipboard;
    deps.dispatcher = &dispatcher.dispatcher();
    qelt::Tmain_Form_mac form(deps);
    form.OnClosed = [] { gtk_main_quit(); };
    // Start-up measures only: with QELT_EXIT_WHEN_PAGE_LOADED in the environment the
    // process ends the moment its first page has loaded, saving nothing, so that a run's
    // time is the time from start to page loaded. Nothing else reads it.
    if (std::getenv("QELT_EXIT_WHEN_PAGE_LOADED")) {
      form.WebBrowser1->OnDidFinishLoad = [](qelt::TCustomWebBrowser&) {
        std::fflush(nullptr);
        std::_Exit(0);
      };
    }
    const guint on_int = g_unix_signal_add(SIGINT, on_stop_signal, &form);
    const guint on_term = g_unix_signal_add(SIGTERM, on_stop_signal, &form);
    window.show();
    g_presented_window = GTK_WINDOW(window.window());
    gtk_main();
    g_presented_window = nullptr;
    g_source_remove(on_int);
    g_source_remove(on_term);
    qelt::TYQ_OS_Funcs_linux::set_ui_provider(nullptr);
  }
  qelt::yq_fmxui_classes_end();
  qelt::unregister_wb_service();
  qelt::zuv_browser_helper_end();
  // Every web view is gone: WebKit's processes end now, within about two seconds, rather
  // than outliving the program.
  qelt::end_web_processes(2000);
  // The module and its web server go before the lower subsystems' shutdown, in reverse
  // order of creation: the server is switched off while the threads it uses still serve.
  qelt::free_net_dm();
  return rc;
}

// The command line, before anything else starts: --help and --version answer and end
// without a display; GTK's own options (--display, --class, --g-fatal-warnings, ...) are
// taken by its option group, which opens no display here. -1 to go on, else the status to
// end with: 0 for an answer, 2 for a command line this program does not take.
int read_command_line(int& argc, char**& argv) {
  gboolean help = FALSE;
  gboolean version = FALSE;
  GOptionEntry entries[] = {
      {"help", 'h', 0, G_OPTION_ARG_NONE, &help, "Show this help and end", nullptr},
      {"version", 0, 0, G_OPTION_ARG_NONE, &version, "Show the version and build and end", nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  std::unique_ptr<GOptionContext, void (*)(GOptionContext*)> ctx(g_option_context_new(nullptr),
                                                                 g_option_context_free);
  g_option_context_set_summary(ctx.get(),
                               "The desktop client of a private overlay network: one window showing the service's\n"
                               "user interface, served from the data area $XDG_DATA_HOME/qelt/\n"
                               "(~/.local/share/qelt/ by default).");
  g_option_context_set_help_enabled(ctx.get(), FALSE);
  g_option_context_add_main_entries(ctx.get(), entries, nullptr);
  g_option_context_add_group(ctx.get(), gtk_get_option_group(FALSE));
  GError* error = nullptr;
  if (!g_option_context_parse(ctx.get(), &argc, &argv, &error)) {
    std::fprintf(stderr, "qelt: %s\nTry 'qelt --help'.\n", error ? error->message : "bad command line");
    if (error) g_error_free(error);
    return 2;
  }
  if (help) {
    gchar* text = g_option_context_get_help(ctx.get(), FALSE, nullptr);
    std::fputs(text, stdout);
    g_free(text);
    return 0;
  }
  if (version) {
    std::printf("qelt %s (build %d)\n", qelt::TIYM_NET_DM::kDeviceVer, qelt::kAppBuildNumber);
    return 0;
  }
  if (argc > 1) {
    std::fprintf(stderr, "qelt: unexpected argument '%s'\nTry 'qelt --help'.\n", argv[1]);
    return 2;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread: what a burst of transfers freed goes back to the system instead
  // of staying resident in the threads' heaps.
  qelt::set_allocator_to_unmap_big_blocks();
  // The window's class names the program whatever name it was started by, so the desktop
  // entry's StartupWMClass ("qelt") matches both halves of WM_CLASS (the class is set
  // again after GTK's start, which makes it the capitalised name otherwise).
  g_set_prgname("qelt");
  if (const int rc = read_command_line(argc, argv); rc >= 0) return rc;
  if (const std::string why = qelt::webkit_sandbox_problem(); !why.empty()) {
    std::fprintf(stderr, "qelt: WebKit's web-process sandbox cannot start here: %s\n", why.c_str());
    return 1;
  }
  if (qelt::webkit_sandbox_switched_off())
    std::fprintf(stderr, "qelt: WebKit's web-process sandbox is off (WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS is set)\n");
  // A second start on this data area asks the running one to show its window. Watched
  // before the lock is taken: from then on a SIGUSR2 may come, which would end the process.
  const guint on_present = g_unix_signal_add(SIGUSR2, on_present_signal, nullptr);
  const std::string data = qelt::app_data_os_path();
  if (const std::string problem = qelt::data_area_problem(data); !problem.empty()) {
    std::fprintf(stderr, "qelt: %s\n", problem.c_str());
    std::string why;
    if (qelt::gtk_platform_init(&why)) {
      gdk_set_program_class("qelt");
      run_error_window(problem);
    }
    g_source_remove(on_present);
    return 1;
  }
  qelt::TDataAreaLock lock;
  pid_t holder = 0;
  std::string lock_why;
  switch (lock.acquire(data, &holder, &lock_why)) {
    case qelt::TDataAreaLock::Result::held:
      break;
    case qelt::TDataAreaLock::Result::taken: {
      const bool asked = holder > 0 && ::kill(holder, SIGUSR2) == 0;
      std::fprintf(stderr, "qelt: already running (pid %d) on the data area %s%s\n", static_cast<int>(holder),
                   data.c_str(), asked ? "; its window is brought to the front" : "");
      g_source_remove(on_present);
      return asked ? 0 : 1;
    }
    case qelt::TDataAreaLock::Result::failed:
      std::fprintf(stderr, "qelt: %s\n", lock_why.c_str());
      g_source_remove(on_present);
      return 1;
  }
  qelt::process_startup();
  qelt::TYQ_OS_Funcs_linux::copyStartUpFilesByVersion("qelt", qelt::kAppBuildNumber);
  // A settings file to fill in, for a user who has a service to name.
  qelt::create_index_config_if_missing(data);
  qelt::ssl_library_init();
  qelt::install_ssl_handler_provider();
  std::string why;
  int rc = 1;
  if (qelt::gtk_platform_init(&why)) {
    gdk_set_program_class("qelt");
    qelt::webkit_sandbox_enable();
    rc = run_window();
  } else {
    std::fprintf(stderr, "qelt: %s\n", why.c_str());
  }
  qelt::process_shutdown();
  g_source_remove(on_present);
  return rc;
}

// The program: prepares the process, brings the data area in step with this build, starts
// TLS and GTK, runs the main window until it closes, then shuts the process down. No
// argument is read. SIGINT and SIGTERM close the window as the user would, so its state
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
#include "client/yq_fmxui_classes.h"
#include "client/zuv_browser_helper.h"
#include "client/zuv_main_mac.h"
#include "client/zuv_net_dm.h"
#include "foundation/ex_funcs_process.h"
#include "foundation/os_funcs_linux.h"
#include "http/iy_web_svr.h"
#include "http/yq_http_cli_v3_ssl.h"
#include "net/yq_openssl_socket.h"

namespace {

gboolean on_stop_signal(gpointer form) {
  static_cast<qelt::Tmain_Form_mac*>(form)->Close();
  return G_SOURCE_CONTINUE;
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
    gtk_main();
    g_source_remove(on_int);
    g_source_remove(on_term);
    qelt::TYQ_OS_Funcs_linux::set_ui_provider(nullptr);
  }
  qelt::yq_fmxui_classes_end();
  qelt::unregister_wb_service();
  qelt::zuv_browser_helper_end();
  // The module and its web server go before the lower subsystems' shutdown, in reverse
  // order of creation: the server is switched off while the threads it uses still serve.
  qelt::free_net_dm();
  return rc;
}

}  // namespace

int main() {
  // The window's class names the program whatever name it was started by, so the desktop
  // entry's StartupWMClass ("qelt") matches both halves of WM_CLASS (the class is set
  // again after GTK's start, which makes it the capitalised name otherwise).
  g_set_prgname("qelt");
  if (const std::string why = qelt::webkit_sandbox_problem(); !why.empty()) {
    std::fprintf(stderr, "qelt: WebKit's web-process sandbox cannot start here: %s\n", why.c_str());
    return 1;
  }
  if (qelt::webkit_sandbox_switched_off())
    std::fprintf(stderr, "qelt: WebKit's web-process sandbox is off (WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS is set)\n");
  qelt::process_startup();
  qelt::TYQ_OS_Funcs_linux::copyStartUpFilesByVersion("qelt", qelt::kAppBuildNumber);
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
  return rc;
}

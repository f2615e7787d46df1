#include "client/gtk/gtk_sandbox.h"

#include <glib.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "client/zuv_net_dm.h"
#include "foundation/os_funcs.h"

namespace qelt {

namespace {

std::string sandbox_first_line(const char* text) {
  std::string s = text ? text : "";
  if (auto nl = s.find('\n'); nl != std::string::npos) s.resize(nl);
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

bool webkit_sandbox_switched_off() {
  const char* v = std::getenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS");
  return v != nullptr && *v != '\0';
}

std::string webkit_sandbox_problem(const std::string& bwrap) {
  if (webkit_sandbox_switched_off()) return {};
  if (::access(bwrap.c_str(), X_OK) != 0)
    return bwrap + " is missing or not executable (Debian's package bubblewrap provides it)";
  // The web process's namespaces: user (when the kernel lets an unprivileged user make
  // one), pid, network, ipc, uts and cgroup, over the whole file system read-only.
  std::vector<const char*> argv = {bwrap.c_str(), "--unshare-all", "--die-with-parent", "--ro-bind", "/", "/",
                                   "--proc", "/proc", "--dev", "/dev", "true", nullptr};
  gchar* err = nullptr;
  gint status = 0;
  GError* error = nullptr;
  const gboolean ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv.data()), nullptr,
                                    static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL),
                                    nullptr, nullptr, nullptr, &err, &status, &error);
  std::string why;
  if (!ran) {
    why = bwrap + " could not be run: " + (error ? error->message : "unknown error");
  } else if (!g_spawn_check_wait_status(status, nullptr)) {
    const std::string said = sandbox_first_line(err);
    why = bwrap + " failed" + (said.empty() ? std::string(" without a word") : ": " + said);
  }
  if (error) g_error_free(error);
  g_free(err);
  return why;
}

WebKitWebContext* qelt_web_context() {
  static WebKitWebContext* const context = [] {
    const WebKitFolders folders = webkit_folders();
    TIYM_NET_DM::move_old_webkit_data(folders.old_data, folders.data, folders.cache);
    WebKitWebsiteDataManager* data =
        webkit_website_data_manager_new("base-data-directory", folders.data.c_str(), "base-cache-directory",
                                        folders.cache.c_str(), nullptr);
    WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_poll_interval(memory, kWebMemoryPollSeconds);
    auto* made = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                 "memory-pressure-settings", memory, nullptr));
    webkit_memory_pressure_settings_free(memory);
    g_object_unref(data);
    return made;
  }();
  return context;
}

WebKitFolders webkit_folders() {
  // WebKit's own choice for a program, which was the data area itself.
  const char* prg = g_get_prgname();
  const std::string name = prg && *prg ? prg : std::string(app_word);
  WebKitFolders f;
  f.data = app_data_os_path() + TIYM_NET_DM::kWebKitDataFolder;
  f.cache = std::string(g_get_user_cache_dir()) + "/" + name;
  f.old_data = std::string(g_get_user_data_dir()) + "/" + name;
  return f;
}

void webkit_sandbox_enable() { webkit_web_context_set_sandbox_enabled(qelt_web_context(), TRUE); }

}  // namespace qelt

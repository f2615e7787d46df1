/*
 * Prepares WebKit for the program: the one web context with its folders, the switch for its
 * sandbox, a trial of that sandbox, and the ending of WebKit's helper processes. qelt_web_context
 * builds the context on first use from webkit_folders, and webkit_sandbox_enable acts on that same
 * context, which WebKit requires before a web process is started in it. webkit_sandbox_problem
 * tells in words why bubblewrap cannot do its work, an empty string meaning that nothing was
 * found. end_web_processes finds the helpers through /proc and stops them through process
 * descriptors.
 */
#include "client/gtk/gtk_sandbox.h"

#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "client/module/zuv_net_dm.h"
#include "foundation/system/os_funcs.h"
#include "foundation/system/posix_io.h"

namespace qelt {

namespace {

// Cuts a program's output down for use inside a message: "no access \r\nmore" becomes "no access",
// and null becomes empty.
std::string sandbox_first_line(const char* text) {
  std::string s = text ? text : "";
  if (auto nl = s.find('\n'); nl != std::string::npos) s.resize(nl);
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Whether the command line (NUL-separated) runs one of WebKit's auxiliary processes,
// directly or through bubblewrap: an argument whose file name is WebKit...Process.
bool is_web_process_command(const std::string& cmdline) {
  for (size_t at = 0; at < cmdline.size();) {
    size_t end = cmdline.find('\0', at);
    if (end == std::string::npos) end = cmdline.size();
    std::string_view arg(cmdline.data() + at, end - at);
    if (const size_t slash = arg.rfind('/'); slash != std::string_view::npos) arg.remove_prefix(slash + 1);
    // WebKit and Process take 13 characters together, so a longer name is needed for something to
    // stand between them: WebKitWebProcess, with 16, passes, and a bare WebKitProcess does not.
    if (arg.size() > 13 && arg.substr(0, 6) == "WebKit" && arg.substr(arg.size() - 7) == "Process") return true;
    // Steps over the NUL. After a last argument without one this lands past the end and the loop
    // stops.
    at = end + 1;
  }
  return false;
}

std::string read_small_file(const std::string& path) {
  // Files under /proc report no useful size, so the stream is read to its end. One that cannot be
  // opened, as when its process has just ended, reads as empty.
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace

int end_web_processes(int wait_ms) {
  // Children of any thread of this process.
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::istringstream in(read_small_file(task.path().string() + "/children"));
    for (pid_t pid = 0; in >> pid;) {
      if (is_web_process_command(read_small_file("/proc/" + std::to_string(pid) + "/cmdline"))) pids.push_back(pid);
    }
  }
  // Held by descriptor, so a number reused meanwhile is never signalled.
  std::vector<UniqueFd> fds;
  // All of them get SIGTERM before the first wait, so they shut down side by side. One that can no
  // longer be opened is skipped and not counted in the result.
  for (const pid_t pid : pids) {
    UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!fd) continue;
    ::syscall(SYS_pidfd_send_signal, fd.get(), SIGTERM, nullptr, 0);
    fds.push_back(std::move(fd));
  }
  // One deadline serves all: with 2000 ms, a first process that takes 1500 leaves 500 for the
  // next.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (UniqueFd& fd : fds) {
    pollfd p{fd.get(), POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // A process descriptor becomes readable when its process ends. The time left is kept from
    // going below 0, because poll takes a negative timeout as waiting without limit.
    if (poll_retry(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count()))) <= 0) {
      ::syscall(SYS_pidfd_send_signal, fd.get(), SIGKILL, nullptr, 0);
      // Gives the killed process up to a second to end, so that the call below can reap it;
      // WNOHANG keeps that call from blocking if it has not.
      poll_retry(&p, 1, 1000);
    }
    siginfo_t info{};
    // GLib may have collected it already; then there is nothing to reap.
    ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd.get()), &info, WEXITED | WNOHANG);
  }
  return static_cast<int>(fds.size());
}

bool webkit_sandbox_switched_off() {
  const char* v = std::getenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS");
  // The value itself does not matter: "0" counts as switched off too, while an empty variable
  // counts as not set.
  return v != nullptr && *v != '\0';
}

std::string webkit_sandbox_problem(const std::string& bwrap) {
  // With the sandbox off bubblewrap is not needed, so its absence is no problem.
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
  // Runs the program "true" inside such a sandbox and waits for it; success shows that the
  // namespaces and mounts can be made here. Error output is kept because bubblewrap states its
  // reason there. No search path flag is given, so bwrap has to be a path.
  const gboolean ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv.data()), nullptr,
                                    static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL),
                                    nullptr, nullptr, nullptr, &err, &status, &error);
  std::string why;
  // A program that could not be started leaves its reason in error; one that ran and failed leaves
  // it in its own output.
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
  // Built once, at the first call, and never released, so every caller shares the same context.
  static WebKitWebContext* const context = [] {
    const WebKitFolders folders = webkit_folders();
    // Comes before the data manager is made on these folders, so that the manager starts with the
    // moved data in place.
    TIYM_NET_DM::move_old_webkit_data(folders.old_data, folders.data, folders.cache);
    WebKitWebsiteDataManager* data =
        webkit_website_data_manager_new("base-data-directory", folders.data.c_str(), "base-cache-directory",
                                        folders.cache.c_str(), nullptr);
    WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_poll_interval(memory, kWebMemoryPollSeconds);
    auto* made = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                 "memory-pressure-settings", memory, nullptr));
    // The context has its own copy of the settings and its own reference to the data manager, so
    // both of these can be let go.
    webkit_memory_pressure_settings_free(memory);
    g_object_unref(data);
    return made;
  }();
  return context;
}

WebKitFolders webkit_folders() {
  // WebKit's own choice for a program, which was the data area itself.
  const char* prg = g_get_prgname();
  // A program name that is null or empty would leave the cache and old data paths pointing at the
  // shared user folders themselves; app_word takes its place.
  const std::string name = prg && *prg ? prg : std::string(app_word);
  WebKitFolders f;
  f.data = app_data_os_path() + TIYM_NET_DM::kWebKitDataFolder;
  f.cache = std::string(g_get_user_cache_dir()) + "/" + name;
  f.old_data = std::string(g_get_user_data_dir()) + "/" + name;
  return f;
}

void webkit_sandbox_enable() { webkit_web_context_set_sandbox_enabled(qelt_web_context(), TRUE); }

}  // namespace qelt

// Whether WebKit's web-process sandbox can start on this machine. WebKit runs its web
// processes inside bubblewrap; where bubblewrap is missing or the kernel refuses it the
// namespaces it needs, every page load fails with a bare crash of the web process. The
// program looks first and says why instead. It never turns the sandbox off itself.
#pragma once

#include <string>

typedef struct _WebKitWebContext WebKitWebContext;

namespace qelt {

// The one web context of the program, made at the first call (main thread). Every web
// view shares it. Its web processes measure their memory (a walk of /proc/self/smaps,
// tens of milliseconds of a core) every kWebMemoryPollSeconds instead of WebKit's
// default 30 s, so an idle window costs next to nothing. Its website data (local storage,
// databases) lives in the folders of webkit_folders(), moved there from the old place the
// first time.
inline constexpr double kWebMemoryPollSeconds = 300;
WebKitWebContext* qelt_web_context();

// Where WebKit keeps the program's website data (system paths, UTF-8). WebKit's default
// for a program is the XDG data folder named after it, which for this program is the data
// area, the local web server's root; the data gets a folder of its own there instead,
// which the server never serves. The caches stay in WebKit's default cache folder, and so
// does the list of HTTPS-only hosts, which WebKit keeps beside the caches once it is told
// where they go.
struct WebKitFolders {
  std::string data;      // the data area + "webkit"
  std::string cache;     // $XDG_CACHE_HOME/<program name>, WebKit's default
  std::string old_data;  // $XDG_DATA_HOME/<program name>, where WebKit kept the data before
};
WebKitFolders webkit_folders();

// Where WebKit looks for bubblewrap on this system.
inline constexpr const char* kWebKitBwrap = "/usr/bin/bwrap";

// Empty when the sandbox can start; otherwise one line saying why not. Runs bwrap (the
// given program) once, with the namespaces a web process gets, around "true". With
// WebKit's own switch-off variable set it answers empty too (the user chose it).
std::string webkit_sandbox_problem(const std::string& bwrap = kWebKitBwrap);

// Ends the web context's processes that are children of this one (WebKit's web, network
// and GPU processes, or the bubblewrap around them), once every web view is gone: left
// alone they notice the closed connection only seconds after the program has ended. Each
// gets SIGTERM; what has not ended within wait_ms gets SIGKILL. Reaps them; answers how
// many there were.
int end_web_processes(int wait_ms);

// Whether the user has switched WebKit's sandbox off through WebKit's own variable.
bool webkit_sandbox_switched_off();

// Asks WebKit to run every web process of the program in its sandbox (its 4.1 interface
// leaves that off unless asked). Main thread, after GTK's start, before any web view.
void webkit_sandbox_enable();

}  // namespace qelt

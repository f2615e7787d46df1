/*
 * Answers for Linux where the user's folders and the installed files lie, opens URLs and runs the
 * dialogs. Folder queries start from home_os_path and consult the XDG variables and the user-dirs
 * file. openURL checks the text, finds the opener along PATH and starts it through a double fork.
 * The dialogs share one provider slot behind a mutex: each takes its own reference, runs the
 * panel, lets the reference go and then reports to the callback, with a cancel result when no
 * provider is set.
 */
#include "foundation/system/os_funcs_linux.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>

#include "foundation/json/json_escape.h"
#include "foundation/system/ex_funcs_file.h"
#include "foundation/system/os_funcs_platform.h"
#include "foundation/system/posix_io.h"
#include "foundation/text/ex_funcs_cp.h"
#include "foundation/text/yq_encoder_utf8.h"
#include "foundation/threads/guarded_call.h"

namespace qelt {

namespace {


// Trims spaces and control bytes. The cast matters: in a signed char the bytes of a UTF-8 sequence
// are negative and would be trimmed as well.
std::string_view trim_bytes(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);
  return s;
}

// What a URL object accepts: a scheme, then printable ASCII without the characters a URL
// may not hold literally, and "%" only before two hexadecimal digits.
bool is_valid_url(std::string_view u) {
  size_t colon = u.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  // Since the first character must be a letter, the URL can't be taken for an option when it
  // becomes the opener's argument.
  if (!alpha(u[0])) return false;
  for (size_t i = 1; i < colon; ++i) {
    char c = u[i];
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  for (size_t i = colon + 1; i < u.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(u[i]);
    if (c <= 0x20 || c >= 0x7F) return false;
    // strchr would also match the terminating zero of the list, but c is above 0x20 here.
    if (std::strchr("\"<>\\^`{|}", c)) return false;
    // Both digits must lie inside the text: in "a:%4" the "%" is at 2 and 2 + 2 < 4 fails, while
    // "a:%41" has size 5 and passes.
    if (c == '%' && !(i + 2 < u.size() && hex(u[i + 1]) && hex(u[i + 2]))) return false;
  }
  return true;
}

std::string find_in_path(const char* prog) {
  const char* env = std::getenv("PATH");
  std::string path = env ? env : "/usr/local/bin:/usr/bin:/bin";
  size_t i = 0;
  // The bound is inclusive so that an empty last entry counts too: for "/bin:" the second round
  // starts at 5, the size, and tries the current folder. An empty PATH gets one such round.
  while (i <= path.size()) {
    size_t j = path.find(':', i);
    if (j == std::string::npos) j = path.size();
    // An empty entry stands for the current folder.
    std::string cand = j > i ? path.substr(i, j - i) + "/" + prog : std::string("./") + prog;
    struct stat st;
    // Folders can carry the execute bit as well, so a regular file is asked for besides X_OK.
    if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(cand.c_str(), X_OK) == 0)
      return cand;
    i = j + 1;
  }
  return {};
}

// Starts argv[0] with the given arguments, detached: the program is not waited for and
// no zombie is left behind (the intermediate child exits at once and is reaped here).
void spawn_detached(const std::vector<std::string>& args) {
  // The array is built before the fork because allocating memory in the child is not
  // async-signal-safe. Its pointers borrow from args, which must stay alive until execv; args[0]
  // must already be a path, as execv does not search PATH.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t child = ::fork();
  if (child < 0) return;
  if (child == 0) {
    // Only async-signal-safe calls from here on: the parent may have other threads.
    pid_t grandchild = ::fork();
    if (grandchild == 0) {
      ::setsid();
      ::close_range(3, ~0U, 0);  // none of the client's sockets and files go along
      // Signals the client ignores or blocks (SIGPIPE) are the opener's own business.
      struct sigaction dfl {};
      // An ignored signal and the signal mask both pass through execv, so they are reset by hand.
      dfl.sa_handler = SIG_DFL;
      ::sigaction(SIGPIPE, &dfl, nullptr);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::_exit(grandchild < 0 ? 1 : 0);
  }
  int st = 0;
  // The wait is short, since the intermediate child only forks and exits. Giving up on an
  // interrupted wait would leave it behind as a zombie.
  retry_eintr([&] { return ::waitpid(child, &st, 0); });
}

// The mutex and the slot are function-local statics, made on first use, so they work even when
// called from another file's static initializer.
std::mutex& ui_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<TYQ_UI_Provider>& ui_slot() {
  static std::shared_ptr<TYQ_UI_Provider> p;
  return p;
}

// A JSON string body of the dialog lists.
void append_json_escaped(WideString& out, const WideString& s) {
  auto it = std::back_inserter(out);
  for (char16_t c : s) it = json_escape_unit<JsonEscapeStyle::facade>(it, c);
}

// "/a/b.txt" gives "b.txt"; a path ending in "/" gives an empty name.
WideString file_name_part(const WideString& path) {
  size_t slash = path.rfind(u'/');
  return slash == WideString::npos ? path : path.substr(slash + 1);
}

}  // namespace

// ---- platform queries -------------------------------------------------------------------

std::string xdg_user_dir(std::string_view config_text, std::string_view key,
                         std::string_view home) {
  // Reads the text line by line and keeps the last well-formed value of key. A line that fails a
  // check is skipped without touching what an earlier line gave.
  std::string found;
  size_t i = 0;
  while (i < config_text.size()) {
    size_t j = config_text.find('\n', i);
    if (j == std::string_view::npos) j = config_text.size();
    std::string_view line = trim_bytes(config_text.substr(i, j - i));
    i = j + 1;
    if (line.empty() || line.front() == '#') continue;
    if (line.substr(0, key.size()) != key) continue;
    line = trim_bytes(line.substr(key.size()));
    // The comparison above is only a prefix match; asking for "=" next rejects longer keys that
    // begin with the same text.
    if (line.empty() || line.front() != '=') continue;
    line = trim_bytes(line.substr(1));
    if (line.size() < 2 || line.front() != '"') continue;
    // The quoted value, with backslash escapes taken literally.
    std::string value;
    bool closed = false;
    for (size_t k = 1; k < line.size(); ++k) {
      char c = line[k];
      if (c == '\\' && k + 1 < line.size()) {
        value += line[++k];
      } else if (c == '"') {
        // The closing quote must end the trimmed line, so a line with anything after the value,
        // even a comment, is dropped.
        closed = k + 1 == line.size();
        break;
      } else {
        value += c;
      }
    }
    if (!closed) continue;
    // The home comes with a trailing "/", which is taken off because the rest of the value brings
    // its own: "/home/u/" with "$HOME/Docs" gives "/home/u" + "/Docs".
    std::string h(home);
    while (!h.empty() && h.back() == '/') h.pop_back();
    std::string path;
    if (value == "$HOME") {
      path = h;
    } else if (value.rfind("$HOME/", 0) == 0) {
      path = h + value.substr(5);
    } else if (!value.empty() && value.front() == '/') {
      path = value;
    } else {
      // Other relative values have no defined base, so the line is ignored.
      continue;
    }
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    found = path;  // the last valid line wins, as when the file is sourced
  }
  return found;
}

// Documents is the default that the other kinds replace. The configured folder wins over the
// fallback name under the home folder, and the result carries no trailing "/" unless it is the
// root itself.
std::string platform_user_folder(TUserFolder kind) {
  std::string home = home_os_path();
  const char* key = "XDG_DOCUMENTS_DIR";
  const char* fallback = "Documents";
  if (kind == TUserFolder::downloads) {
    key = "XDG_DOWNLOAD_DIR";
    fallback = "Downloads";
  } else if (kind == TUserFolder::pictures) {
    key = "XDG_PICTURES_DIR";
    fallback = "Pictures";
  } else if (kind == TUserFolder::public_share) {
    key = "XDG_PUBLICSHARE_DIR";
    fallback = "Public";
  }
  std::string config;
  if (const char* c = std::getenv("XDG_CONFIG_HOME"); c && c[0] == '/') config = c;
  else config = home + ".config";
  std::string conf;
  try {
    conf = file_to_text(ByteString(config + "/user-dirs.dirs", CP_UTF8)).str();
  } catch (const std::exception&) {
    // unreadable: as if there were none
  }
  // An unreadable file leaves conf empty, which yields no folder and leads to the fallback below.
  std::string dir = xdg_user_dir(conf, key, home);
  if (dir.empty()) dir = home + fallback;
  force_dir(ByteString(dir, CP_UTF8));
  struct stat st;
  // The outcome of force_dir is judged by looking at the disk: if the folder could not be made, or
  // a plain file has its name, the caller gets an empty string.
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? dir : std::string();
}

std::string platform_program_argument() {
  // A /proc file announces size 0, so it is read to its end rather than by its size.
  std::string cmdline;
  UniqueFd fd(::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  char buf[4096];
  for (;;) {
    ssize_t r = read_some(fd.get(), buf, sizeof buf);
    if (r <= 0) break;
    cmdline.append(buf, static_cast<size_t>(r));
    // Arguments are separated by zero bytes and only the first one is wanted, so reading stops
    // once it is complete.
    if (cmdline.find('\0') != std::string::npos) break;
  }
  // If no zero byte was read, find gives npos and the whole text is returned.
  return cmdline.substr(0, cmdline.find('\0'));
}

// ---- the facade -------------------------------------------------------------------------

TYQ_OS_Funcs* TYQ_OS_Funcs::init() { return new TYQ_OS_Funcs_linux(); }

// An invalid URL or a missing xdg-open ends the call silently. The URL travels as an argument of
// its own, so no shell interprets its characters.
void TYQ_OS_Funcs_linux::openURL(const WideString& url) {
  guarded_call("openURL", [&] {
    std::string u = utf16_to_utf8(url);
    if (!is_valid_url(u)) return;
    std::string prog = find_in_path("xdg-open");
    if (prog.empty()) return;
    spawn_detached({prog, u});
  });
}

void TYQ_OS_Funcs_linux::showHint(const WideString& msg) {
  if (auto p = ui_provider()) guarded_call("showHint", [&] { p->show_hint(msg); });
}

ByteString TYQ_OS_Funcs_linux::get_app_id_name() { return unicode_to_ansi(getBundleName(), false); }

WideString TYQ_OS_Funcs_linux::getBundleName() { return utf8_to_utf16(app_word); }

std::string TYQ_OS_Funcs_linux::bundle_executable_path() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  // readlink neither ends the text with a zero nor reports that it was cut short, so a completely
  // filled buffer is treated as a failure.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
  return std::string(buf, static_cast<size_t>(n));
}

std::string TYQ_OS_Funcs_linux::bundle_resource_path() {
  std::string exe = bundle_executable_path();
  if (exe.empty()) return {};
  // The first ".." removes the program's file name and the second its folder: "/usr/bin/qelt"
  // leads to "/usr/lib/qelt" when the application's word is "qelt".
  std::string p = normalize_os_path(exe + "/../../lib/" + std::string(app_word));
  return p;
}

void TYQ_OS_Funcs_linux::copyStartUpFilesByVersion(const ByteString& app_path, int32_t ver) {
  copy_startup_files(data_home_os_path(), bundle_resource_path(), bundle_executable_path(),
                     os_text_of(app_path), ver);
}

bool TYQ_OS_Funcs_linux::IsAppSandboxed() {
  // Flatpak starts its programs with FLATPAK_ID set and /.flatpak-info in their file
  // system; Snap with SNAP and SNAP_NAME set.
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    // A variable that is set but empty counts as not set.
    return v && *v;
  };
  if (set("FLATPAK_ID") || ::access("/.flatpak-info", F_OK) == 0) return true;
  return set("SNAP") && set("SNAP_NAME");
}

void TYQ_OS_Funcs_linux::set_ui_provider(std::shared_ptr<TYQ_UI_Provider> provider) {
  std::lock_guard<std::mutex> g(ui_mutex());
  ui_slot() = std::move(provider);
}

// Returns a copy of the pointer made under the lock, so a provider that is replaced during a
// dialog lives until that dialog lets go of it. The lock is not held while the dialog runs.
std::shared_ptr<TYQ_UI_Provider> TYQ_OS_Funcs_linux::ui_provider() {
  std::lock_guard<std::mutex> g(ui_mutex());
  return ui_slot();
}

void TYQ_OS_Funcs_linux::dlg_msgbox(const WideString& title, const WideString& text,
                                    const std::vector<WideString>& btns,
                                    std::function<void(int32_t)> func_btn_click) {
  int32_t response = 0;
  if (auto p = ui_provider()) {
    std::vector<WideString> buttons = btns;
    // An alert without buttons could not be answered, so it gets one.
    if (buttons.empty()) buttons.push_back(u"OK");
    guarded_call("dlg_msgbox", [&] { response = p->run_alert(title, text, buttons); });
  }
  // Button answers start at 1000: 1001 becomes index 1. Lower values, including the initial 0 that
  // remains without a provider, become -1.
  int32_t index = response >= 1000 ? response - 1000 : -1;
  if (func_btn_click) guarded_call("dlg_msgbox", [&] { func_btn_click(index); });
}

void TYQ_OS_Funcs_linux::dlg_openfiles(const WideString& title, const WideString& init_path,
                                       bool is_allow_multi, bool is_include_path,
                                       std::function<void(int32_t, const WideString&)> func_select) {
  std::vector<WideString> chosen;
  bool ok = false;
  if (auto p = ui_provider()) {
    TYQ_UI_Provider::OpenPanel panel;
    panel.title = title;
    panel.directory = init_path;
    panel.can_choose_files = true;
    panel.can_choose_directories = false;
    panel.allows_multiple_selection = is_allow_multi;
    guarded_call("dlg_openfiles", [&] { ok = p->run_open_panel(panel, chosen); });
  }
  // Paths the panel may have stored before a cancel are dropped, so the callback gets 0 and "[]".
  if (!ok) chosen.clear();
  // The selection is passed on as a JSON array: for /a/x.txt and /a/y.txt without paths the
  // callback gets 2 and ["x.txt","y.txt"].
  WideString list = u"[";
  for (size_t i = 0; i < chosen.size(); ++i) {
    if (i) list += u',';
    list += u'"';
    append_json_escaped(list, is_include_path ? chosen[i] : file_name_part(chosen[i]));
    list += u'"';
  }
  list += u']';
  int32_t count = static_cast<int32_t>(chosen.size());
  if (func_select) guarded_call("dlg_openfiles", [&] { func_select(count, list); });
}

void TYQ_OS_Funcs_linux::dlg_select_path(const WideString& title, const WideString& init_path,
                                         const std::vector<WideString>& /*btns*/,
                                         std::function<void(const WideString&)> func_btn_click) {
  WideString result;
  if (auto p = ui_provider()) {
    TYQ_UI_Provider::OpenPanel panel;
    panel.title = title;
    panel.directory = init_path;
    panel.can_choose_files = false;
    panel.can_choose_directories = true;
    panel.allows_multiple_selection = false;
    std::vector<WideString> chosen;
    bool ok = false;
    guarded_call("dlg_select_path", [&] { ok = p->run_open_panel(panel, chosen); });
    // An empty result is how the callback learns of a cancel.
    if (ok && !chosen.empty()) result = chosen.front();
  }
  if (func_btn_click) guarded_call("dlg_select_path", [&] { func_btn_click(result); });
}

void TYQ_OS_Funcs_linux::dlg_saveFile(const WideString& title, const WideString& init_path,
                                      std::function<void(const WideString&)> func_select) {
  WideString result;
  if (auto p = ui_provider()) {
    TYQ_UI_Provider::SavePanel panel;
    panel.title = title;
    if (!init_path.empty()) {
      // init_path is split into folder and proposed name: "/home/u/a.txt" gives "/home/u/" and
      // "a.txt", a bare "a.txt" leaves the folder to the panel, and "/home/u/" proposes no name.
      size_t slash = init_path.rfind(u'/');
      panel.directory = slash == WideString::npos ? WideString() : init_path.substr(0, slash + 1);
      panel.name = slash == WideString::npos ? init_path : init_path.substr(slash + 1);
    }
    WideString chosen;
    bool ok = false;
    guarded_call("dlg_saveFile", [&] { ok = p->run_save_panel(panel, chosen); });
    if (ok) result = chosen;
  }
  if (func_select) guarded_call("dlg_saveFile", [&] { func_select(result); });
}

bool set_allocator_to_unmap_big_blocks() noexcept {
  // The variable's mere presence counts as the user's choice, whatever its value.
  if (std::getenv("MALLOC_MMAP_THRESHOLD_") != nullptr) return false;
  // GLIBC_TUNABLES holds a list of settings, so the name is searched for anywhere in it.
  if (const char* t = std::getenv("GLIBC_TUNABLES"); t != nullptr && std::strstr(t, "mmap_threshold") != nullptr)
    return false;
  // A fixed bound also stops glibc from moving the heap's trim bound along with it.
  return ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kAllocatorMapFrom)) == 1;
}

}  // namespace qelt


/*
 * Implements the facade on Linux: opens URLs through xdg-open, shows dialogs through a replaceable
 * UI provider, saves pictures, finds user folders and makes blocking HTTP requests with libcurl.
 * The dialog methods run a panel on the provider held in a shared slot and report through the
 * caller's callback even when there is no provider or the user cancels. A photo save claims one
 * busy flag, goes through SaveImageToPhotoLibrary and add_picture, and is released by
 * photo_save_completion. Both HTTP methods end in url_session_request, which runs the transfer on
 * the calling thread.
 */
#include "foundation/os_funcs_linux.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>

#include "foundation/ex_funcs_cp.h"
#include "foundation/ex_funcs_file.h"
#include "foundation/ex_funcs_text.h"
#include "foundation/guarded_call.h"
#include "foundation/json_escape.h"
#include "foundation/os_funcs_platform.h"
#include "foundation/posix_io.h"
#include "foundation/yq_encoder_utf8.h"

namespace qelt {

namespace {


// Strips spaces and control bytes. The cast keeps bytes from 0x80 up, which are negative in a
// signed char, from counting as blanks.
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
  // The first character must be a letter, so text beginning with "-" is refused and cannot reach
  // xdg-open as an option.
  if (!alpha(u[0])) return false;
  for (size_t i = 1; i < colon; ++i) {
    char c = u[i];
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  for (size_t i = colon + 1; i < u.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(u[i]);
    if (c <= 0x20 || c >= 0x7F) return false;
    if (std::strchr("\"<>\\^`{|}", c)) return false;
    // "%4" at the end fails the length test and "%zz" the digit test; "%20" passes.
    if (c == '%' && !(i + 2 < u.size() && hex(u[i + 1]) && hex(u[i + 2]))) return false;
  }
  return true;
}

// Returns the first executable regular file called prog on PATH, or an empty string. openURL does
// this lookup before the fork, as it allocates memory.
std::string find_in_path(const char* prog) {
  const char* env = std::getenv("PATH");
  std::string path = env ? env : "/usr/local/bin:/usr/bin:/bin";
  size_t i = 0;
  // The bound is <= so that a trailing ":" still yields its empty last entry.
  while (i <= path.size()) {
    size_t j = path.find(':', i);
    if (j == std::string::npos) j = path.size();
    // An empty entry stands for the current folder.
    std::string cand = j > i ? path.substr(i, j - i) + "/" + prog : std::string("./") + prog;
    struct stat st;
    if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(cand.c_str(), X_OK) == 0)
      return cand;
    i = j + 1;
  }
  return {};
}

// Starts argv[0] with the given arguments, detached: the program is not waited for and
// no zombie is left behind (the intermediate child exits at once and is reaped here).
void spawn_detached(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The pointers borrow the strings in args, and the array is built before the fork because
  // allocating memory in the child is not async-signal-safe. execv needs the closing null.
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
  // The wait is brief, as the child exits right after its own fork. It is repeated when a signal
  // interrupts it, or the child would stay a zombie.
  retry_eintr([&] { return ::waitpid(child, &st, 0); });
}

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

WideString file_name_part(const WideString& path) {
  size_t slash = path.rfind(u'/');
  return slash == WideString::npos ? path : path.substr(slash + 1);
}

void ensure_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Keeps the answer up to kUrlSessionMaxBody; past that the transfer ends as an error
// (a count other than the one handed in).
size_t curl_collect(char* p, size_t size, size_t n, void* user) {
  auto* out = static_cast<std::string*>(user);
  const size_t len = size * n;
  // Written as a subtraction so that no sum can overflow; out never holds more than the cap, so
  // the difference cannot wrap. With 10 bytes of room, a block of 11 returns 0 and curl stops with
  // a write error.
  if (len > kUrlSessionMaxBody - out->size()) return 0;
  out->append(p, len);
  return len;
}

// The photo save in progress: touched on the caller's thread and by its completion.
std::mutex g_photo_mutex;
// True from the moment a save is accepted until its completion; g_photo_done belongs to that save,
// and both change only under g_photo_mutex.
bool g_photo_busy = false;
std::function<void()> g_photo_done;

// Takes ownership of error, which comes from strdup. The callback is taken out under the lock but
// run after it, so it may start the next save. It is not told whether this one worked.
void photo_save_completion(int /*success*/, const char* error, void* /*user*/) {
  std::free(const_cast<char*>(error));
  std::function<void()> done;
  {
    std::lock_guard<std::mutex> g(g_photo_mutex);
    g_photo_busy = false;
    done = std::move(g_photo_done);
    g_photo_done = nullptr;
  }
  if (done) guarded_call("saveJpgToImgLib", done);
}

// Copies src into folder under its own name, or "name-N.ext" when that is taken; an
// existing picture is never replaced.
bool add_picture(const std::string& src, const std::string& folder, std::string& err) {
  // O_NONBLOCK keeps the open of a named pipe from hanging until a writer comes; the fstat below
  // then refuses it. Testing the open descriptor, not the path, makes sure the file checked is the
  // file copied.
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!in) {
    err = std::strerror(errno);
    return false;
  }
  struct stat st;
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    err = "not a regular file";
    return false;
  }
  std::string name = src.substr(src.rfind('/') + 1);
  size_t dot = name.rfind('.');
  // A dot in first place starts a hidden file's name, not an extension: ".cover" becomes
  // ".cover-1", while "a.b.jpg" becomes "a.b-1.jpg".
  std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
  UniqueFd out;
  std::string target;
  for (int n = 0; n < 10000 && !out; ++n) {
    target = folder + "/" + (n == 0 ? name : stem + "-" + std::to_string(n) + ext);
    // O_EXCL makes testing and creating one step, so two saves at once cannot take the same name.
    // Only EEXIST moves on to the next number; any other error ends the search.
    out.reset(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!out && errno != EEXIST) break;
  }
  if (!out) {
    err = std::strerror(errno);
    return false;
  }
  // Closing can report a late write error, so it counts as part of the copy.
  bool ok = copy_fd(in.get(), out.get()) >= 0 && out.close();
  if (!ok) {
    // errno is read before unlink, which may change it. The unlink keeps a partial picture from
    // staying behind.
    err = std::strerror(errno);
    ::unlink(target.c_str());
  }
  return ok;
}

}  // namespace

// ---- platform queries -------------------------------------------------------------------

std::string xdg_user_dir(std::string_view config_text, std::string_view key,
                         std::string_view home) {
  // A line that does not fit the format is skipped rather than ending the parse, and an empty
  // result means the key has no usable entry.
  std::string found;
  size_t i = 0;
  while (i < config_text.size()) {
    size_t j = config_text.find('\n', i);
    if (j == std::string_view::npos) j = config_text.size();
    std::string_view line = trim_bytes(config_text.substr(i, j - i));
    i = j + 1;
    if (line.empty() || line.front() == '#') continue;
    // A longer key that starts with this one passes here but stops at the "=" test:
    // "XDG_DOWNLOAD_DIRS" leaves "S".
    if (line.substr(0, key.size()) != key) continue;
    line = trim_bytes(line.substr(key.size()));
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
        closed = k + 1 == line.size();
        break;
      } else {
        value += c;
      }
    }
    if (!closed) continue;
    // Slashes at the end of home go, because the rest of the value brings its own. With home
    // "/home/u/", "$HOME/Pics" keeps "/Pics" after its first five characters and gives
    // "/home/u/Pics".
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
      continue;
    }
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    found = path;  // the last valid line wins, as when the file is sourced
  }
  return found;
}

std::string platform_user_folder(TUserFolder kind) {
  // home has to end in a slash, since ".config" and the fallback name are joined to it directly.
  // Documents serve for a kind that is neither downloads nor pictures.
  std::string home = home_os_path();
  const char* key = "XDG_DOCUMENTS_DIR";
  const char* fallback = "Documents";
  if (kind == TUserFolder::downloads) {
    key = "XDG_DOWNLOAD_DIR";
    fallback = "Downloads";
  } else if (kind == TUserFolder::pictures) {
    key = "XDG_PICTURES_DIR";
    fallback = "Pictures";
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
  std::string dir = xdg_user_dir(conf, key, home);
  if (dir.empty()) dir = home + fallback;
  // The folder is created when missing, and the stat afterwards decides: the result is either an
  // existing folder or an empty string.
  force_dir(ByteString(dir, CP_UTF8));
  struct stat st;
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
    // The arguments are separated by zero bytes, so the first one is complete at the first zero.
    if (cmdline.find('\0') != std::string::npos) break;
  }
  return cmdline.substr(0, cmdline.find('\0'));
}

// ---- the facade -------------------------------------------------------------------------

TYQ_OS_Funcs* TYQ_OS_Funcs::init() { return new TYQ_OS_Funcs_linux(); }

void TYQ_OS_Funcs_linux::openURL(const WideString& url) {
  guarded_call("openURL", [&] {
    std::string u = utf16_to_utf8(url);
    // Failures here are silent: a malformed URL or a missing xdg-open ends the call with nothing
    // started.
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
  // readlink adds no closing zero and cuts a long path without an error, so a completely filled
  // buffer is treated as a failure.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
  return std::string(buf, static_cast<size_t>(n));
}

std::string TYQ_OS_Funcs_linux::bundle_resource_path() {
  std::string exe = bundle_executable_path();
  if (exe.empty()) return {};
  // The first ".." drops the program name and the second its folder, so a program in /usr/bin gets
  // /usr/share/ plus app_word. The joined text needs normalizing because the kernel refuses to
  // step up out of a regular file.
  std::string p = normalize_os_path(exe + "/../../share/" + std::string(app_word));
  return p;
}

void TYQ_OS_Funcs_linux::copyStartUpFilesByVersion(const ByteString& app_path, int32_t ver) {
  copy_startup_files(home_os_path(), bundle_resource_path(), bundle_executable_path(),
                     os_text_of(app_path), ver);
}

bool TYQ_OS_Funcs_linux::IsAppSandboxed() {
  // Flatpak starts its programs with FLATPAK_ID set and /.flatpak-info in their file
  // system; Snap with SNAP and SNAP_NAME set.
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
  };
  if (set("FLATPAK_ID") || ::access("/.flatpak-info", F_OK) == 0) return true;
  return set("SNAP") && set("SNAP_NAME");
}

// The limit is 20 seconds here and in NS_http_post. Both drop the status, so the caller gets an
// empty string for a failure and for an empty answer alike.
ByteString TYQ_OS_Funcs_linux::NS_http_get(const ByteString& url, const ByteString& headers) {
  int32_t status = 0;
  return url_session_request(url, "GET", headers, ByteString(), 20, status);
}

ByteString TYQ_OS_Funcs_linux::NS_http_post(const ByteString& url, const ByteString& headers,
                                            const ByteString& data) {
  int32_t status = 0;
  return url_session_request(url, "POST", headers, data, 20, status);
}

bool TYQ_OS_Funcs_linux::saveJpgToImgLib(const ByteString& jpg_filename,
                                         std::function<void()> func_ret) {
  // A refused save still runs the callback, so a caller waiting for it is not left hanging.
  auto refuse = [&] {
    if (func_ret) guarded_call("saveJpgToImgLib", func_ret);
    return false;
  };
  std::string path = os_text_of(jpg_filename);
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return refuse();
  {
    std::lock_guard<std::mutex> g(g_photo_mutex);
    if (g_photo_busy) return refuse();
    g_photo_busy = true;
    g_photo_done = std::move(func_ret);
  }
  // The lock must be free by now: SaveImageToPhotoLibrary calls photo_save_completion before it
  // returns, and that takes the same mutex. The result true means the save was accepted and is
  // over, not that the picture was stored.
  SaveImageToPhotoLibrary(path.c_str(), &photo_save_completion, nullptr);
  return true;
}

void TYQ_OS_Funcs_linux::set_ui_provider(std::shared_ptr<TYQ_UI_Provider> provider) {
  std::lock_guard<std::mutex> g(ui_mutex());
  ui_slot() = std::move(provider);
}

// Returns a counted copy, so the provider stays alive through a dialog even if set_ui_provider
// replaces it meanwhile, and the mutex is not held while the dialog is open.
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
    if (buttons.empty()) buttons.push_back(u"OK");
    guarded_call("dlg_msgbox", [&] { response = p->run_alert(title, text, buttons); });
  }
  // Buttons are numbered from 1000: 1000 gives index 0 and 1001 gives index 1. Anything lower,
  // including the 0 left when there is no provider, gives -1.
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
  if (!ok) chosen.clear();
  // The list is a JSON array: two picks without paths give ["a.jpg","b.jpg"] with count 2, and no
  // pick gives [] with count 0.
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
  // An empty string tells the caller that nothing was chosen, whether by cancelling or for want of
  // a provider. The button texts are not used.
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
    // "/tmp/a.txt" splits into folder "/tmp/" and name "a.txt"; a bare "a.txt" has no folder, and
    // "/tmp/" has an empty name.
    if (!init_path.empty()) {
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

// ---- blocking HTTP ----------------------------------------------------------------------

void TNSURLSyncHelper::TEvent::set() {
  {
    // set_ changes under the mutex, so a waiter cannot test it, miss the notice and then go to
    // sleep.
    std::lock_guard<std::mutex> g(m_);
    set_ = true;
  }
  cv_.notify_all();
}

bool TNSURLSyncHelper::TEvent::wait_for(int64_t ms) {
  std::unique_lock<std::mutex> g(m_);
  if (ms <= 0) return set_;
  return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return set_; });
}

void TNSURLSyncHelper::Handler(const std::string* data, std::optional<int32_t> response_status,
                               std::optional<int32_t> error) {
  // Ev is set last, so a thread that gets past wait_for finds the other fields filled. Status and
  // ErrCode keep their old value when none is given.
  Body = data ? ByteString(*data) : ByteString();
  if (response_status) Status = *response_status;
  if (error) ErrCode = *error;
  Ev.set();
}

ByteString url_session_request(const ByteString& url, const ByteString& method,
                               const ByteString& headers, const ByteString& body,
                               int32_t timeout, int32_t& status) {
  status = 0;
  ByteString result;
  // To curl a time-out of 0 means no limit, so passing it on would do the opposite.
  if (timeout <= 0) return result;  // no time to wait at all
  guarded_call("url_session_request", [&] {
    std::string u = os_text_of(url);
    if (u.empty() || u.find('\0') != std::string::npos) return;
    ensure_curl();
    std::unique_ptr<CURL, void (*)(CURL*)> c(curl_easy_init(), curl_easy_cleanup);
    if (!c) return;
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> list(nullptr, curl_slist_free_all);
    CURL* h = c.get();
    std::string response;
    // curl keeps only a pointer to the POST data, so payload must live until the transfer ends.
    std::string payload = os_text_of(body);
    std::string verb = method.empty() ? std::string("GET") : std::string(method.view());
    if (curl_easy_setopt(h, CURLOPT_URL, u.c_str()) != CURLE_OK) return;
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 16L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout) * 1000L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &curl_collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &response);
    // An announced length above the cap is refused before any of it is read.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kUrlSessionMaxBody));
    if (!payload.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.data());
      // POSTFIELDS turns the request into a POST, so another verb, such as PUT, has to be put back
      // by name.
      if (verb != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, verb.c_str());
    } else if (verb == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (verb == "HEAD") {
      // With only the verb changed to HEAD, curl would wait for a body that never comes.
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, verb.c_str());
    }

    // Header lines: a later line of the same name (any letter case) replaces the value.
    std::vector<std::pair<std::string, std::string>> fields;
    std::string_view all = headers.view();
    size_t i = 0;
    while (i < all.size()) {
      size_t j = all.find('\n', i);
      if (j == std::string_view::npos) j = all.size();
      ByteString line = trim_text(ByteString(all.substr(i, j - i)));
      i = j + 1;
      size_t colon = line.view().find(':');
      if (colon == std::string_view::npos) continue;
      std::string name = trim_text(ByteString(line.view().substr(0, colon))).str();
      std::string value = trim_text(ByteString(line.view().substr(colon + 1))).str();
      // Header names ignore letter case: "HOST" is the same field as "Host".
      auto same_name = [](std::string_view a, std::string_view b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                 return std::tolower(static_cast<unsigned char>(x)) ==
                        std::tolower(static_cast<unsigned char>(y));
               });
      };
      // Host is left out, so curl derives it from the URL, also after a redirect.
      if (name.empty() || same_name(name, "host")) continue;
      bool replaced = false;
      for (auto& f : fields) {
        if (same_name(f.first, name)) {
          // The first spelling and position stay and only the value changes: "Accept: a" then
          // "accept: b" sends "Accept: b".
          f.second = value;
          replaced = true;
        }
      }
      if (!replaced) fields.emplace_back(std::move(name), std::move(value));
    }
    for (const auto& f : fields) {
      // "Name;" is how an empty value is sent; "Name:" alone would remove the field.
      std::string line = f.second.empty() ? f.first + ";" : f.first + ": " + f.second;
      curl_slist* next = curl_slist_append(list.get(), line.c_str());
      if (!next) return;
      // curl_slist_append returns the head of the same list, so the old pointer is released, not
      // freed. When it returns null, list still owns the earlier nodes and frees them.
      list.release();
      list.reset(next);
    }
    if (list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());

    // The transfer runs on this thread under curl's own time-out, so a completion can
    // never arrive after the caller has given up and freed the waiting state.
    TNSURLSyncHelper sync;
    CURLcode rc = curl_easy_perform(h);
    if (rc == CURLE_OK) {
      long code = 0;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
      // An HTTP error status counts as a finished transfer: a 404 still hands over its body and
      // code.
      sync.Handler(&response, static_cast<int32_t>(code), std::nullopt);
    } else {
      // The body stays empty, and the curl code goes to ErrCode, which is not passed on to the
      // caller.
      sync.Handler(nullptr, std::nullopt, static_cast<int32_t>(rc));
    }
    if (sync.Ev.wait_for(static_cast<int64_t>(timeout) * 1000)) {
      result = sync.Body;
      status = sync.Status;
    }
  });
  return result;
}

}  // namespace qelt

extern "C" void SaveImageToPhotoLibrary(const char* path,
                                        void (*callback)(int, const char*, void*),
                                        void* user_data) {
  if (!path || !callback) return;
  std::string err;
  bool ok = false;
  qelt::guarded_call("SaveImageToPhotoLibrary", [&] {
    std::string folder = qelt::platform_user_folder(qelt::TUserFolder::pictures);
    if (folder.empty()) {
      err = "no pictures folder";
      return;
    }
    ok = qelt::add_picture(path, folder, err);
  });
  // The callback runs on this thread before the function returns. It owns the message and must
  // free it; on success the message is null.
  callback(ok ? 1 : 0, ok ? nullptr : ::strdup(err.empty() ? "failed" : err.c_str()), user_data);
}

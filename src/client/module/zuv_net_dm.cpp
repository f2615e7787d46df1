/*
 * Sets up the process's data module, keeps its records and shared objects consistent between
 * threads, and takes it down in a fixed order. Construction fixes the paths first, then reads the
 * settings text and spreads it over the records, from which the web server is configured when it
 * is first started. Records, object slots, the server pointer and pack installs have separate
 * mutexes, and slow work such as file reads, server switching and client commands runs without the
 * records' lock. Callers receive copies or shared pointers, so what they hold outlives a later
 * change.
 */
#include "client/module/zuv_net_dm.h"

#include <sys/stat.h>

#include <cstdio>
#include <exception>
#include <string>
#include <utility>

#include "foundation/json/ex_funcs_json.h"
#include "foundation/process/ex_funcs_process.h"
#include "foundation/system/ex_funcs_file.h"
#include "foundation/system/ex_funcs_log.h"
#include "foundation/system/ex_funcs_summary.h"
#include "foundation/system/os_funcs.h"
#include "foundation/system/os_funcs_platform.h"
#include "foundation/system/posix_io.h"
#include "foundation/text/ex_funcs_num.h"
#include "foundation/text/ex_funcs_text.h"
#include "foundation/threads/guarded_call.h"
#include "http/server/iy_web_svr.h"
#include "overlay/core/lib_vorn_cli_interface.h"
#include "storage/files/yq_file_pack.h"
#include "storage/keyvalue/zuv_local_db.h"
#include "storage/sqlite/yq_sqlite_v2_class.h"

namespace qelt {

namespace {

// The platform as the page knows it.
constexpr const char* dm_device_os() {
#if defined(__APPLE__)
  return "MACOS";
#elif defined(__ANDROID__)
  return "Android";
#elif defined(__linux__)
  return "Linux";
#else
  return "win";
#endif
}

constexpr const char* dm_device_cpu() {
#if defined(__aarch64__)
  return "arm64";
#else
  // Every target other than 64-bit ARM is reported as "x64".
  return "x64";
#endif
}

// A regular file (links followed).
bool dm_is_file(const ByteString& name) {
  struct stat st {};
  return !name.empty() && ::stat(file_os_name(name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whether the file opens as a UI pack: its head and index read and valid.
bool dm_opens_as_pack(const ByteString& name) {
  try {
    TYQ_File_Pack p(name, 0);
    return p.file_valided();
  } catch (const std::exception& e) {
    // A damaged file may make the reader throw; that is noted and answered as "no pack" so the
    // install can refuse it in the ordinary way.
    note_guarded_error("TIYM_NET_DM.pack", e.what());
  }
  return false;
}

// The whole file; empty, and noted, when it exists but cannot be read.
ByteString dm_read_file(const ByteString& name, bool& failed) {
  // The flag separates an unreadable file from an empty one, a difference client_id_from_file
  // needs before it writes a new id.
  failed = false;
  try {
    return file_to_text(name);
  } catch (const std::exception& e) {
    note_guarded_error("TIYM_NET_DM.read", e.what());
    failed = true;
  }
  return ByteString();
}

}  // namespace

// ---- creation and destruction ----

TIYM_NET_DM::TIYM_NET_DM() : xlock_(std::make_unique<RecursiveLock>()) {
  // Must be set before config_net_dm runs, which takes "auto" as the request to load or make the
  // client id.
  RT.self_app_uuid = "auto";
  paths.selfpath = app_dir(true);
  const ByteString data = os_text_to_byte_string(app_data_os_path());
  force_dir(data);
  make_data_area_private(data);
  // The paths have to be in place before config_string reads the file and config_net_dm looks for
  // the id. No lock is needed for them, as no other thread has the object yet.
  paths.dataPath = data;
  paths.index_config_file = replace_char(data + "conf/index.json", '\\', '/');
  RT.rt_config_string.clear();
  config_net_dm(config_string());
  paths.temp_path = data + "temp" + "/";
  for (const char* folder : {"zuv", "temp", "data", "cache", "log"}) force_dir(data + folder);
}

TIYM_NET_DM::~TIYM_NET_DM() {
  std::shared_ptr<TIYM_web_svr> s;
  {
    std::lock_guard<std::mutex> g(svr_m_);
    // Emptying the slot first makes get_web_svr answer null from here on. The switch-off below
    // then runs without svr_m_, which a request still in progress may need in order to finish.
    s = std::move(web_svr);
  }
  // Switched off first: that waits for the requests in progress, so none of them is left
  // holding the server (or this module) once it is let go.
  if (s) guarded_call("TIYM_NET_DM.web_svr", [&] { s->SetActive(false); });
  s.reset();
  std::shared_ptr<TVORN_Cli_class> cli = swap_VORN_Cli(nullptr);
  guarded_call("TIYM_NET_DM.VORN_Cli", [&] { cli.reset(); });
  // Freed only after the server is off, since a sign-in request could still be using the lock
  // before that.
  xlock_.reset();
  {
    std::lock_guard<std::mutex> g(fields_m_);
    paths = {};
    params = {};
    RT = {};
    last_login = {};
    urls = {};
    pac_proxy = {};
  }
  std::shared_ptr<TYQ_KVDB_SQLITE_V2_DB> d = swap_db(nullptr);
  // This drops the module's share only; a holder elsewhere keeps the database alive until it lets
  // go.
  guarded_call("TIYM_NET_DM.db", [&] { d.reset(); });
}

// ---- paths and configuration ----

ByteString TIYM_NET_DM::DataPath() const {
  std::lock_guard<std::mutex> g(fields_m_);
  return paths.dataPath;
}

void TIYM_NET_DM::log_event(std::string_view tag, std::string_view text) {
  const ByteString data = DataPath();
  // The path is empty once the destructor has cleared the records, so a late line is dropped.
  if (data.empty()) return;
  const ByteString file = data + kLogFile;
  const std::string os = file_os_name(file);
  // One log per process; the size check and the move go with the line they make room for.
  static std::mutex m;
  std::lock_guard<std::mutex> g(m);
  struct stat st {};
  // The size is tested before the line is added: at 1048575 bytes the file still takes the line
  // and may end above the cap, while at 1048576 bytes it is moved away first.
  if (::stat(os.c_str(), &st) == 0 && st.st_size >= kLogCap) ::rename(os.c_str(), (os + ".1").c_str());
  log_to_file(file, tag, text);
}

ByteString TIYM_NET_DM::config_string() {
  ByteString file;
  {
    std::lock_guard<std::mutex> g(fields_m_);
    if (!RT.rt_config_string.empty()) return RT.rt_config_string;
    file = paths.index_config_file;
  }
  bool failed = false;
  // The disk is read without fields_m_, so other threads can use the records meanwhile.
  const ByteString text = dm_read_file(file, failed);
  std::lock_guard<std::mutex> g(fields_m_);
  // Another thread may have stored its text during the read; the first one stored wins, so that
  // all callers work from the same configuration.
  if (RT.rt_config_string.empty()) RT.rt_config_string = text;
  return RT.rt_config_string;
}

ByteString TIYM_NET_DM::client_id_from_file(const ByteString& data_path) {
  const ByteString file = data_path + kClientIdFile;
  bool failed = false;
  ByteString id = dm_read_file(file, failed);
  // A file that is there but cannot be read is left alone: rewriting it would change the
  // id of a client that has one.
  if (!id.empty() || failed) return id;
  delete_file(file);
  const std::string fresh = rand_hex_text(12).str();
  // The id goes through a file made with mode 0600, and the value returned is read back from disk,
  // so a start never uses an id that the next start would not find.
  replace_os_file(file_os_name(file), 0600, false,
                  [&](int fd) { return write_all(fd, fresh.data(), fresh.size()); });
  // What the file holds is the id: a write that failed leaves none.
  return dm_read_file(file, failed);
}

void TIYM_NET_DM::config_net_dm(const ByteString& text) {
  const ByteString rkhttp_proxy = json_get(text, "rkhttp_proxy");
  ByteString start_page = json_get(text, "start_page");
  if (start_page.empty()) start_page = "index.htm";
  const ByteString ui_pack_file = json_get(text, "ui_pack_file");
  const ByteString base = json_get(text, "baseUrl");
  const ByteString login = replace_text(json_get(text, "loginUrl"), "$base$", base.view(), false);
  const ByteString charset = json_get(text, "charset");
  bool want_id = false;
  ByteString data;
  {
    std::lock_guard<std::mutex> g(fields_m_);
    params.rkhttp_proxy = rkhttp_proxy;
    params.start_page_url = start_page;
    params.ui_pack_file = ui_pack_file;
    urls.base = base;
    urls.login = login;
    // The id is wanted only while the marker "auto" is still there, so applying another
    // configuration later keeps the id already in use.
    want_id = same_text(RT.self_app_uuid.view(), "auto");
    data = paths.dataPath;
  }
  // The file is read and written outside the lock.
  ByteString id;
  if (want_id) id = client_id_from_file(data);
  std::lock_guard<std::mutex> g(fields_m_);
  if (want_id) RT.self_app_uuid = id;
  // When the id could be neither read nor stored, random digits serve instead; they are not
  // written anywhere and last only as long as this process.
  if (RT.self_app_uuid.empty()) RT.self_app_uuid = rand_digits(16);
  params.web_svr_char_set = charset;
}

ByteString TIYM_NET_DM::cfg_key_get(const ByteString& key) {
  if (key.empty()) return ByteString();
  // The text comes through config_string, so the first lookup may read the file and later ones use
  // the text held.
  return json_get(json_get_object(config_string(), "cfg"), key.view());
}

// ---- records ----

TIYM_NET_DM_Paths TIYM_NET_DM::get_paths() const {
  std::lock_guard<std::mutex> g(fields_m_);
  // The copy is complete before the guard lets go, because the return value is built before local
  // objects are destroyed. The same holds for the getters below.
  return paths;
}

TIYM_NET_DM_Params TIYM_NET_DM::get_params() const {
  std::lock_guard<std::mutex> g(fields_m_);
  return params;
}

TIYM_NET_DM_RT TIYM_NET_DM::get_RT() const {
  std::lock_guard<std::mutex> g(fields_m_);
  return RT;
}

TIYM_NET_DM_Last_Login TIYM_NET_DM::get_last_login() const {
  std::lock_guard<std::mutex> g(fields_m_);
  return last_login;
}

TIYM_NET_DM_Urls TIYM_NET_DM::get_urls() const {
  std::lock_guard<std::mutex> g(fields_m_);
  return urls;
}

TIYM_NET_DM_Pac_Proxy TIYM_NET_DM::get_pac_proxy() const {
  std::lock_guard<std::mutex> g(fields_m_);
  return pac_proxy;
}

void TIYM_NET_DM::edit_params(const std::function<void(TIYM_NET_DM_Params&)>& f) {
  // The mutex is not recursive, so a getter called from inside f would block forever. Several
  // fields changed in one call are seen together by other threads.
  std::lock_guard<std::mutex> g(fields_m_);
  f(params);
}

void TIYM_NET_DM::edit_RT(const std::function<void(TIYM_NET_DM_RT&)>& f) {
  std::lock_guard<std::mutex> g(fields_m_);
  f(RT);
}

void TIYM_NET_DM::edit_last_login(const std::function<void(TIYM_NET_DM_Last_Login&)>& f) {
  std::lock_guard<std::mutex> g(fields_m_);
  f(last_login);
}

void TIYM_NET_DM::edit_urls(const std::function<void(TIYM_NET_DM_Urls&)>& f) {
  std::lock_guard<std::mutex> g(fields_m_);
  f(urls);
}

// ---- slots ----

std::shared_ptr<TVORN_Cli_class> TIYM_NET_DM::get_VORN_Cli() const {
  std::lock_guard<std::mutex> g(slots_m_);
  return VORN_Cli;
}

std::shared_ptr<TVORN_Cli_class> TIYM_NET_DM::swap_VORN_Cli(std::shared_ptr<TVORN_Cli_class> v) {
  std::lock_guard<std::mutex> g(slots_m_);
  // After the swap the parameter carries the old object out to the caller. Its destructor
  // therefore never runs under slots_m_, where a slow shutdown would hold up every user of the
  // slots.
  VORN_Cli.swap(v);
  return v;
}

std::shared_ptr<TYQ_KVDB_SQLITE_V2_DB> TIYM_NET_DM::get_db() const {
  std::lock_guard<std::mutex> g(slots_m_);
  return db;
}

std::shared_ptr<TYQ_KVDB_SQLITE_V2_DB> TIYM_NET_DM::swap_db(std::shared_ptr<TYQ_KVDB_SQLITE_V2_DB> v) {
  std::lock_guard<std::mutex> g(slots_m_);
  db.swap(v);
  return v;
}

// ---- local store and web server ----

std::shared_ptr<TIYM_Local_DB> TIYM_NET_DM::init_local_db(bool shared) {
  const ByteString folder = DataPath() + "data/";
  force_dir(folder);
  if (shared) return TIYM_Local_DB::init_db(folder + "zuv_share.kv.db", true);
  // The process type must be set before this call, as it chooses the file: type 2 opens
  // "zuv.kv.db.2", so processes of different types do not share one.
  return TIYM_Local_DB::init_db(folder + "zuv.kv.db." + int_to_text_fast(ProcessType()), false);
}

bool TIYM_NET_DM::start_web_svr() {
  std::shared_ptr<TIYM_web_svr> s;
  {
    // Held while the server is built, so two first callers cannot make two servers. The getters
    // below take fields_m_ inside it; code holding fields_m_ must not ask for svr_m_, or the two
    // could deadlock.
    std::lock_guard<std::mutex> g(svr_m_);
    if (!web_svr) {
      const TIYM_NET_DM_Paths p = get_paths();
      const TIYM_NET_DM_Params pr = get_params();
      const bool debug = Debug_mode();
      auto n = std::make_shared<TIYM_web_svr>();
      // Port 0 lets the system choose a free one, so the real port is known only after the server
      // is switched on.
      n->SetListen_Port(0);
      n->Setis_Allow_Localhost_only(true);
      // The hooks keep a bare pointer to this module, which is why the destructor switches the
      // server off before it clears anything they use.
      n->on_func_call = [this](int32_t socketHandle, const ByteString& name, const ByteString& prm,
                               const ByteString& headers, int32_t& code) {
        return on_web_func_call(socketHandle, name, prm, headers, code);
      };
      n->on_get_proxy_pac = [this](const ByteString& path, const ByteString& querys) {
        return build_proxy_pac(path, querys);
      };
      // The root folder is the data area: its private files are never the page's.
      n->is_private_file = &TIYM_NET_DM::is_private_file;
      // In debug mode a server that has a root folder gets no pack, so pages come from loose
      // files; otherwise the pack is the data area's path plus the configured name. These settings
      // are applied only when the server is made, so a later edit of the parameters does not reach
      // it.
      n->Setpack_file(debug && !n->RootFilePath().empty() ? ByteString() : p.dataPath + pr.ui_pack_file);
      n->Setdefault_page(pr.start_page_url);
      n->Setdefault_charset(pr.web_svr_char_set);
      n->Setdebug_mode(debug);
      web_svr = std::move(n);
    }
    s = web_svr;
  }
  // Outside svr_m_, because a request that arrives at once, or the ready event below, may call
  // get_web_svr.
  s->SetActive(true);
  if (on_web_svr_ready) on_web_svr_ready(s->LocalFullURL());
  return s->Active();
}

std::shared_ptr<TIYM_web_svr> TIYM_NET_DM::get_web_svr() const {
  std::lock_guard<std::mutex> g(svr_m_);
  return web_svr;
}

ByteString TIYM_NET_DM::get_web_svr_url() {
  start_web_svr();
  // The pointer is not null here: start_web_svr leaves the server in its slot even when it could
  // not be made active.
  return get_web_svr()->LocalFullURL();
}

void TIYM_NET_DM::set_web_svr_root_path(const ByteString& path) {
  start_web_svr();
  std::shared_ptr<TIYM_web_svr> s = get_web_svr();
  s->SetRootFilePath(path);
  // If the server holds no root after the call, as with an empty path, the data area takes its
  // place.
  if (s->RootFilePath().empty()) s->SetRootFilePath(DataPath());
}

ByteString TIYM_NET_DM::ReStart_Websvr(int32_t port) {
  if (std::shared_ptr<TIYM_web_svr> s = get_web_svr()) {
    // The server is taken down before its port is changed, so the new number is used when it
    // starts listening again.
    s->SetActive(false);
    s->SetListen_Port(port);
    s->SetActive(true);
  } else {
    start_web_svr();
  }
  // This goes through start_web_svr once more, so on_web_svr_ready is also told the URL after the
  // restart.
  return get_web_svr_url();
}

ByteString TIYM_NET_DM::trusted_origin() const {
  std::shared_ptr<TIYM_web_svr> s = get_web_svr();
  if (!s || !s->Active() || s->Listen_Port() <= 0) return ByteString();
  return ByteString("http://127.0.0.1:" + std::to_string(s->Listen_Port()));
}

// ---- for the page ----

ByteString TIYM_NET_DM::get_device_info() {
  const TIYM_NET_DM_Paths p = get_paths();
  const ByteString cuuid = get_RT().self_app_uuid;
  return json_make({"os", dm_device_os(), "cpu", dm_device_cpu(), "self_path", p.selfpath, "ver", kDeviceVer,
                    "debug_mode", Debug_mode() ? 1 : 0, "temp_path", p.temp_path, "cuuid", cuuid});
}

bool TIYM_NET_DM::start_umeng_pms() { return json_get_int(config_string(), "umeng_enabled") > 0; }

bool TIYM_NET_DM::move_file(const ByteString& from, const ByteString& to) {
  // rename replaces an existing target in one step, but fails between different file systems; a
  // download should therefore lie on the same one as the pack.
  return std::rename(file_os_name(from).c_str(), file_os_name(to).c_str()) == 0;
}

int32_t TIYM_NET_DM::update_zuv_wpkFile(const ByteString& source) {
  // Held for the whole install, because two at once would use the same backup name and could each
  // move the other's pack away.
  std::lock_guard<std::mutex> one(install_m_);
  if (!dm_is_file(source)) {
    debug_log("update", ByteString("update file src=") + source + " not found !", ByteString());
    return -1;
  }
  // A cut or foreign download would leave the server with a pack it cannot open, and the
  // page with nothing to show.
  if (!dm_opens_as_pack(source)) {
    debug_log("update", ByteString("update file src=") + source + " is no pack !", ByteString());
    return -1;
  }
  const std::shared_ptr<TIYM_web_svr> s = get_web_svr();
  ByteString name = s ? s->pack_file() : ByteString();
  // Without a server, or with none of its packs named, the install goes to "pages/apps.wpk" in the
  // data area.
  if (name.empty()) name = DataPath() + "pages" + "/" + "apps.wpk";
  // Closed while its file moves; opened again (the new one, or the old one put back) at
  // the end, whatever happened.
  if (s) s->Setpack_file(ByteString());
  const auto reopen = [&] {
    if (s) s->Setpack_file(name);
  };
  const ByteString backup = name + ".1";
  // Remembered because the moves below change the answer: only a pack that was really there can be
  // put back.
  const bool had_pack = dm_is_file(name);
  if (had_pack) {
    // One older pack is kept. An install turns "apps.wpk" into "apps.wpk.1" and the source into
    // "apps.wpk", after the previous "apps.wpk.1" is gone.
    delete_file(backup);
    if (!move_file(name, backup)) {
      reopen();
      return -1;
    }
  } else {
    force_dir(extract_file_path(name.view()));
  }
  // The source is moved, not copied, so it no longer exists under its old name after a success. If
  // the move fails, the backup returns to its place before the server opens the name again.
  if (!move_file(source, name)) {
    if (had_pack && !move_file(backup, name)) {
      debug_log("update", ByteString("update file dest=") + name + " not restored !", ByteString());
    }
    reopen();
    return -1;
  }
  reopen();
  return 1;
}

void TIYM_NET_DM::set_pac_proxy_opt(int32_t port) {
  std::lock_guard<std::mutex> g(fields_m_);
  pac_proxy.local_px_port = port;
  pac_proxy.px_url = ByteString("127.0.0.1:" + std::to_string(port));
}

ByteString TIYM_NET_DM::get_pac_proxy_base() const {
  std::lock_guard<std::mutex> g(fields_m_);
  return pac_proxy.px_url;
}

int32_t TIYM_NET_DM::get_local_socks_px_port() const {
  std::lock_guard<std::mutex> g(fields_m_);
  return pac_proxy.local_px_port;
}

void TIYM_NET_DM::Resume_VORN_CLI() {
  // The local pointer keeps the facade alive through both calls, even if another thread swaps the
  // slot in between.
  const std::shared_ptr<TVORN_Cli_class> cli = get_VORN_Cli();
  if (!cli) return;
  cli->SetActive(true);
  cli->ConnState(996);
}

ByteString TIYM_NET_DM::vorn_cli_cmd(const ByteString& cmd, const ByteString& params_text) {
  // Only the fetch takes the slots' lock; the command itself runs without it, so a slow one does
  // not stop others from reading or replacing the slot.
  const std::shared_ptr<TVORN_Cli_class> cli = get_VORN_Cli();
  if (!cli) return ByteString("{\"ret\":-2}");
  ByteString answer = cli->conn_cli_cmd(cmd.view(), params_text.view());
  note_vorn_cmd_answer(cmd, answer);
  return answer;
}

void TIYM_NET_DM::handle_async_cmd(const ByteString& cmd, const ByteString& param) {
  (void)cmd;
  (void)param;
}

// ---- the module of the process ----

namespace {

std::once_flag g_net_dm_once;
std::atomic<TIYM_NET_DM*> g_net_dm{nullptr};

}  // namespace

TIYM_NET_DM* get_net_dm() {
  // The constructor must not reach get_net_dm, since entering call_once again on the same flag
  // from inside it would never return.
  std::call_once(g_net_dm_once, [] {
    g_net_dm.store(new TIYM_NET_DM());
    // Registered only after the module exists, so a constructor that throws leaves no hook behind.
    add_shutdown_hook(free_net_dm);
  });
  return g_net_dm.load();
}

// The pointer is cleared before the destructor starts, so get_net_dm answers null during the
// tear-down. A second call deletes null, which does nothing, and the used flag keeps a new module
// from being made.
void free_net_dm() { delete g_net_dm.exchange(nullptr); }

}  // namespace qelt

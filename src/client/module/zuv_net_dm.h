// The service data module: one object for the whole process that owns the data area and
// its folders, the configuration text of "conf/index.json", the client id, the local web
// server with its two hooks, and the slots of the overlay client facade and the page
// database that the function routes fill.
//
// Threads: the module is made on the main thread (get_net_dm) before any web-server
// thread exists. After that the function routes run on the server's workers side by side
// and the bridge calls on the main thread, so every field is reached through this
// object: the text records under one lock, copied out whole (get_RT, get_urls, ...) or
// changed in place (edit_RT, edit_urls, ...); the facade and the page database as shared
// slots, so a request holds the object it took for as long as it works with it and a
// replacement frees the old one only when the last holder lets go. The two events are set
// before the server starts and only read afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/bytes/byte_string.h"
#include "foundation/threads/rlock.h"

namespace qelt {

class IUDP_Socket;
class TIYM_web_svr;
class TIYM_Local_DB;
class TVORN_Cli_class;
class TYQ_KVDB_SQLITE_V2_DB;

// Folders and files of the module; all end in "/" but index_config_file.
struct TIYM_NET_DM_Paths {
  ByteString temp_path;          // dataPath + "temp/"
  ByteString selfpath;           // the running program's folder
  ByteString dataPath;           // the data area
  ByteString index_config_file;  // dataPath + "conf/index.json"
};

struct TIYM_NET_DM_Params {
  ByteString start_page_url;  // start page of the web server
  ByteString ui_pack_file;    // UI pack, relative to the data area
  ByteString user;            // user, pass, server_url and conn_mode are kept, never read
  ByteString pass;
  ByteString server_url;
  ByteString conn_mode;
  ByteString rkhttp_proxy;      // the rk-http proxy of the "proxy" route
  ByteString web_svr_char_set;  // default character set of the web server
};

struct TIYM_NET_DM_RT {
  ByteString login_token;           // token of the signed-in user
  ByteString self_app_uuid;         // the client id
  ByteString login_headers;         // header lines the page handed over
  ByteString rt_config_string;      // the configuration text as read
  ByteString vorn_cli_init_params;  // parameters of the last "connect"
};

// The last two-step sign-in; xlock() serialises sign-ins.
struct TIYM_NET_DM_Last_Login {
  int64_t at_time = 0;  // Unix milliseconds
  ByteString md5_params;
  ByteString login_ret;
};

struct TIYM_NET_DM_Urls {
  ByteString login;  // sign-in URL
  ByteString base;   // base URL of the service
};

// One function-route request as the web server hands it over. A route sets `code`: 404
// makes the server answer "func not found!", 999 means the route handed the connection to
// an uplink that writes the whole answer.
struct TIYM_Func_Request {
  int32_t socketHandle = 0;
  ByteString name;     // the text after "/@func/"
  ByteString params;   // the body, or the decoded query when there is none
  ByteString headers;  // the request head with "\r\nhttp_querys:" and the query
  int32_t code = 200;
};

struct TIYM_NET_DM_Pac_Proxy {
  int32_t local_px_port = 0;
  ByteString px_url;  // "127.0.0.1:<port>", empty until set_pac_proxy_opt
};

class TIYM_NET_DM {
 public:
  using TOnWebSvrReady = std::function<void(const ByteString& url)>;
  using TOnWebSvrMockUrl = std::function<ByteString(const ByteString& name, const ByteString& params,
                                                    const ByteString& headers, int32_t& code)>;

  // The version the page is told in the device information.
  static constexpr const char* kDeviceVer = "1.0.3";
  // The file of the client id, in the data area.
  static constexpr const char* kClientIdFile = "cuuid.inf";
  // The folder of the data area where WebKit keeps the page's website data (local
  // storage, databases): never served.
  static constexpr const char* kWebKitDataFolder = "webkit";

  // ---- the data area's private files (zuv_net_dm_files.cpp) ----
  // Whether a path below the data area (as the web server normalises a request:
  // "conf/index.json", no leading "/", no "." or empty segments) names a file that only the
  // client reads: the settings in "conf", the client id, the databases and key-value store
  // in "data", the logs in "log", and WebKit's website data, in its folder or where an
  // older start left it at the top of the area. Names compare without ASCII letter case,
  // as a file system that folds case would. The web server answers 404 for these.
  static bool is_private_file(std::string_view relative);
  // Moves WebKit's website data that an older start left at the top of the data area
  // (system paths, UTF-8) into webkit_data, the folder WebKit is now given, and its list of
  // HTTPS-only hosts into webkit_cache, WebKit's cache folder. Each item is renamed whole;
  // one whose new place is taken, or that cannot be renamed there, stays where it is
  // (still refused by is_private_file). Call before WebKit opens its data.
  static void move_old_webkit_data(const std::string& data_area, const std::string& webkit_data,
                                   const std::string& webkit_cache);

  // Makes the data area and its folders under the home folder and reads the configuration.
  // A folder or file that cannot be written never stops it.
  TIYM_NET_DM();
  // Frees the web server, then the facade, the sign-in lock, the fields and the database.
  virtual ~TIYM_NET_DM();
  TIYM_NET_DM(const TIYM_NET_DM&) = delete;
  TIYM_NET_DM& operator=(const TIYM_NET_DM&) = delete;

  // ---- paths and configuration ----
  ByteString DataPath() const;
  // One line of what the client does (sign-in, joining, the proxy, port maps, errors) in
  // the data area's kLogFile, "<local time> [<tag>] <text>"; the file is moved to
  // kLogFile + ".1" (replacing the older one) once it reaches kLogCap bytes. Never given a
  // secret: callers name steps, addresses without their query, ports and answer codes.
  static constexpr const char* kLogFile = "log/qelt.log";
  static constexpr int64_t kLogCap = 1 << 20;
  void log_event(std::string_view tag, std::string_view text);
  // The configuration text: the file is read whole when the text held is empty, so a
  // missing or empty file is read again on every call.
  ByteString config_string();
  // Applies a configuration text: the parameters, the URLs, the client id, the charset.
  void config_net_dm(const ByteString& text);
  // The key's value in the first object after "cfg" (up to its first "}"); empty for an
  // empty key.
  ByteString cfg_key_get(const ByteString& key);

  // ---- the records, copied out under the lock or changed in place under it ----
  TIYM_NET_DM_Paths get_paths() const;
  TIYM_NET_DM_Params get_params() const;
  TIYM_NET_DM_RT get_RT() const;
  TIYM_NET_DM_Last_Login get_last_login() const;
  TIYM_NET_DM_Urls get_urls() const;
  TIYM_NET_DM_Pac_Proxy get_pac_proxy() const;
  // f runs under the records' lock: it must not call back into this object.
  void edit_params(const std::function<void(TIYM_NET_DM_Params&)>& f);
  void edit_RT(const std::function<void(TIYM_NET_DM_RT&)>& f);
  void edit_last_login(const std::function<void(TIYM_NET_DM_Last_Login&)>& f);
  void edit_urls(const std::function<void(TIYM_NET_DM_Urls&)>& f);
  // Serialises two-step sign-ins; lives as long as the module.
  RecursiveLock& xlock() { return *xlock_; }

  // ---- properties ----
  bool Debug_mode() const noexcept { return FDebug_mode.load(); }
  void SetDebug_mode(bool v) noexcept { FDebug_mode.store(v); }
  int32_t ProcessType() const noexcept { return FProcessType.load(); }
  void SetProcessType(int32_t v) noexcept { FProcessType.store(v); }

  // ---- shared slots ----
  std::shared_ptr<TVORN_Cli_class> get_VORN_Cli() const;
  // Puts v in the slot and answers what was there; the old facade is freed when its last
  // holder lets it go.
  std::shared_ptr<TVORN_Cli_class> swap_VORN_Cli(std::shared_ptr<TVORN_Cli_class> v);
  std::shared_ptr<TYQ_KVDB_SQLITE_V2_DB> get_db() const;
  std::shared_ptr<TYQ_KVDB_SQLITE_V2_DB> swap_db(std::shared_ptr<TYQ_KVDB_SQLITE_V2_DB> v);

  // ---- local store and web server ----
  // Opens the process-wide local key-value store in the folder "data": "zuv_share.kv.db"
  // shared, else "zuv.kv.db." + ProcessType.
  std::shared_ptr<TIYM_Local_DB> init_local_db(bool shared);
  // Makes the server on the first call (free port, this host's peers only, both hooks,
  // pack, start page, charset) and switches it on, again on every call. Whether it runs.
  bool start_web_svr();
  // The running server, null before start_web_svr.
  std::shared_ptr<TIYM_web_svr> get_web_svr() const;
  // "http://127.0.0.1:<port>/" and the start page.
  ByteString get_web_svr_url();
  // The root folder of static files; the data area when path is empty.
  void set_web_svr_root_path(const ByteString& path);
  // Switches the server off and on again on that port; answers get_web_svr_url.
  ByteString ReStart_Websvr(int32_t port);
  // The one origin whose pages the host trusts, "http://127.0.0.1:<port>": the pages the
  // server serves. Empty while no server listens.
  ByteString trusted_origin() const;

  // ---- for the page ----
  // {"os", "cpu", "self_path", "ver", "debug_mode", "temp_path", "cuuid"} in that order.
  ByteString get_device_info();
  // Whether "umeng_enabled" of the configuration is above 0; nothing is started.
  bool start_umeng_pms();
  // Installs a downloaded UI pack in place of the open one, keeping the old one as
  // name + ".1": 1 when the new pack is in place, -1 when the source is missing or no
  // pack, or a step failed (the old pack is then back in place and open).
  int32_t update_zuv_wpkFile(const ByteString& source);

  void set_pac_proxy_opt(int32_t port);
  ByteString get_pac_proxy_base() const;
  int32_t get_local_socks_px_port() const;
  // Follows the local proxy service through the overlay client's text commands
  // (zuv_net_dm_pac.cpp): a "start_ens" answering a "listen_port" sets the proxy address
  // of the auto-configuration script, a "stop_ens" clears it.
  void note_vorn_cmd_answer(const ByteString& cmd, const ByteString& answer);

  // ---- the overlay client ----
  // Switches a held facade on again and asks its connection state (the answer is dropped).
  void Resume_VORN_CLI();
  // The facade's answer to the command (passed to note_vorn_cmd_answer); {"ret":-2}
  // without a facade.
  ByteString vorn_cli_cmd(const ByteString& cmd, const ByteString& params);

  // The client's events into the page (on the client's threads; never raises): type 20
  // as "async_http", other types above 0 as "on_sdn_cli_event" with the data in UTF-8.
  void on_sdn_cli_callback(int32_t type, int32_t subtype, const ByteString& name, const uint8_t* data, int32_t len);
  // The overlay connectors' socket factory: a datagram socket of the current facade's
  // card, null without a facade.
  std::shared_ptr<IUDP_Socket> create_vudp_socket();

  // ---- the page's asynchronous HTTP calls ----
  // The request JSON {"url", "headers", "Data", "tagId", "timeout"}: "$base$" becomes the
  // base URL (with the sign-in headers in front of the given ones); an http(s) URL is
  // POSTed through the process's request pool, a "vuhttp:/" URL through the overlay
  // client; the answer reaches the page as "async_http". Any other URL: nothing.
  void http_async_call(const ByteString& json);
  // The overlay client's asynchronous request when a facade exists; else nothing.
  void vuhttp_async_call(const ByteString& method, const ByteString& url, const ByteString& headers,
                         const ByteString& data, const ByteString& tag, int32_t timeout_sec);
  // The pool's answer to the page: "async_http" with {"p1", "tag", "p2", "p2f"}.
  void on_http_async_done(int32_t code, const ByteString& body, const ByteString& userData);

  // Commands of the event-bus destination "net": none is defined.
  void handle_async_cmd(const ByteString& cmd, const ByteString& param);
  void Execute() {}

  // ---- the web server's hooks ----
  // Function routes (zuv_net_dm_routes.cpp): the mock hook, then the route table; an
  // unknown name answers an empty text with the code kept.
  ByteString on_web_func_call(int32_t socketHandle, const ByteString& name, const ByteString& params,
                              const ByteString& headers, int32_t& code);

  // ---- the routes, each (request) -> answer text, setting rq.code where it must ----
  // "call": the page's general commands (zuv_net_dm_routes.cpp).
  ByteString do_web_call(TIYM_Func_Request& rq);
  // Routes with units of their own.
  ByteString do_proxy_call(TIYM_Func_Request& rq);  // "proxy"
  ByteString do_vorn_call(TIYM_Func_Request& rq);   // "vorn"
  ByteString do_login(TIYM_Func_Request& rq);       // "dologin"
  ByteString do_udf_call(TIYM_Func_Request& rq);    // "udf"
  ByteString do_link_url(TIYM_Func_Request& rq);    // "link"
  ByteString do_db_call(TIYM_Func_Request& rq);     // names beginning "db/"

  // ---- transfers started by "call" ----
  // Queues a resumable download into file on the process's request pool: {"ret":1}.
  // Progress goes to the page as "sys_event" reports carrying tag_id.
  ByteString http_down_file_async(const ByteString& url, const ByteString& file, const ByteString& tag_id);
  // Queues a multipart upload of file on the process's polled client pool; progress and
  // the answer go to the page as "sys_event" reports carrying tag_id.
  void http_post_file_multi_part(const ByteString& url, const ByteString& file, const ByteString& tag_id);
  // Whether the file exists under name, its UTF-8 form or its decoded (936) form, tried in
  // that order; the name found goes to found.
  static bool find_file_variant(const ByteString& name, ByteString& found);
  // The proxy auto-configuration script for the mode that ends path (zuv_net_dm_pac.cpp).
  ByteString build_proxy_pac(const ByteString& path, const ByteString& querys);

  // Called with the server's full URL after each start_web_svr; unset by default.
  TOnWebSvrReady on_web_svr_ready;
  // Consulted first by the route router; unset by default.
  TOnWebSvrMockUrl on_web_svr_mock_url;

 protected:
  // Renames a file (the pack install's one file operation that can fail halfway); true
  // when done.
  virtual bool move_file(const ByteString& from, const ByteString& to);
  // The LAN device search of "device_search": blocks for timeout_msec and answers the
  // JSON array of the devices found.
  virtual ByteString dev_searching(const ByteString& dev_types, int32_t timeout_msec);
  // Binds the overlay client's function table for "connect": the in-program one.
  virtual bool bind_vorn_link();

 private:
  // Makes and opens the page database on the first call (one object, under slots_m_),
  // then makes its table when missing and purges expired keys (zuv_net_dm_db.cpp). Null
  // when the file cannot be opened.
  std::shared_ptr<TYQ_KVDB_SQLITE_V2_DB> open_page_db();
  // The id read from, or first written to, "cuuid.inf" (made 0600); empty when neither
  // worked.
  ByteString client_id_from_file(const ByteString& data_path);
  // The data area made the owner's alone (0700), also when an older start made it open to
  // others; a folder of another owner, or one that cannot be changed, is left as it is.
  static void make_data_area_private(const ByteString& data_path);
  // The "vorn" commands with bodies of their own (zuv_net_dm_vorn.cpp).
  ByteString vorn_connect(const ByteString& prm);
  ByteString vorn_http_get(TIYM_Func_Request& rq, const std::shared_ptr<TVORN_Cli_class>& cli);

  mutable std::mutex svr_m_;  // web_svr
  std::shared_ptr<TIYM_web_svr> web_svr;

  mutable std::mutex fields_m_;  // the records below
  TIYM_NET_DM_Paths paths;
  TIYM_NET_DM_Params params;
  TIYM_NET_DM_RT RT;
  TIYM_NET_DM_Last_Login last_login;
  std::unique_ptr<RecursiveLock> xlock_;
  TIYM_NET_DM_Urls urls;

  std::atomic<bool> FDebug_mode{false};

  mutable std::mutex slots_m_;  // VORN_Cli and db
  std::shared_ptr<TVORN_Cli_class> VORN_Cli;

  std::atomic<int32_t> FProcessType{0};

  std::shared_ptr<TYQ_KVDB_SQLITE_V2_DB> db;

  TIYM_NET_DM_Pac_Proxy pac_proxy;  // under fields_m_

  std::mutex install_m_;  // one pack install at a time
};

// The module of the process, made by the first call; null once the process has shut down.
TIYM_NET_DM* get_net_dm();
// Frees the module of the process (the unit's shut-down; process_shutdown calls it).
void free_net_dm();

}  // namespace qelt

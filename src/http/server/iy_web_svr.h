// The local web server of the user interface: an HTTP-only server core on 127.0.0.1 at a
// free port, one handler for every request. "/@func/<name>" goes to the function hook,
// "/@proxy-pac" to the proxy auto-configuration hook, every other path is a static file
// from the UI pack or, failing that, from the root folder (conditional answers, and byte
// ranges for root files).
//
// Only this host's own pages may call function routes: the Host must name this server
// ("127.0.0.1:<port>" or "localhost:<port>") and an Origin, when sent, must be "http://"
// and one of those, else 403 without calling the hook; any page of any other site could
// otherwise post to them (a simple request needs no preflight), and a name of its own
// that resolves to 127.0.0.1 could read the answers. Static files and the proxy script
// get the same Host rule (403): the root folder holds the client's own files. Root files
// are found through the document-to-path mapping, so no request reaches a file outside
// the root folder; the owner's is_private_file rule keeps the files of the root folder
// that are its own alone (404, as for a missing file).
//
// Under the localhost rule the server belongs to the user who runs it: a connection
// whose far end another user's process opened is closed unread (any local process reaches
// a loopback port, and the Host and Origin checks only stop browsers), and other peers
// than 127.0.0.1 get "OK:" and the time.
//
// What a function route answers is never the user interface's own document: a device's
// page relayed by a route, or any text a route returns, would otherwise run with this
// origin's rights (the routes, the bridge, the page's storage) when it is shown as a
// document, top-level or in a frame. So every route answer carries
// "Content-Security-Policy: sandbox allow-scripts allow-forms", routes' own answers in
// their head and relayed ones in the far side's head (see TIYM_Route_Uplink): such a
// document runs its scripts and forms in an origin of its own that no route and no
// bridge answers. The policy binds documents only; the page's fetches and media of the
// same answers are as before.
//
// Threads: the handler runs on the core's 12 workers, several requests at once. Hooks
// are set while the server is off; they must be safe to call concurrently. Settings
// (root, pack, start page, character set, flags) may change from any thread while it
// runs: each request reads them once. A pack replaced while a request copies from it
// stays open until that copy ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/bytes/byte_string.h"
#include "foundation/containers/ext_list_dict.h"
#include "foundation/threads/yq_classes_active.h"
#include "http/messages/yq_http_common.h"
#include "http/server/yq_websockets_newcore.h"
#include "storage/files/yq_file_pack.h"

namespace qelt {

// The policy every function-route answer carries (see above).
inline constexpr const char* kRouteAnswerPolicy = "sandbox allow-scripts allow-forms";

// A relayed answer with the route policy in its head: the far side's status line, the
// line "Content-Security-Policy: " + kRouteAnswerPolicy, then the far side's bytes as they
// came. Interim answers (1xx other than 101) are dropped, so the head the browser reads
// is the one with the line; a stream that does not begin with an HTTP status line, or
// whose status line or interim answers run past their caps, ends with nothing more sent.
// Called as the wrapped uplink is: by the relaying worker, one call at a time.
class TIYM_Route_Uplink : public IHttp_Uplink_Proxy {
 public:
  static constexpr size_t kStatusLineMax = 8192;
  static constexpr size_t kInterimMax = 65'536;

  explicit TIYM_Route_Uplink(std::shared_ptr<IHttp_Uplink_Proxy> inner);

  int32_t Response_Code() override { return inner_->Response_Code(); }
  int32_t Poll() override;
  ByteString Response_Text() override { return inner_->Response_Text(); }
  int32_t Read_Data(int64_t offset, void* buffer, int32_t length) override;
  int32_t Write_Data(const void* buffer, int32_t length) override { return inner_->Write_Data(buffer, length); }
  bool Idle_Prepare(TSvr_Idle_Wait& w) override { return inner_->Idle_Prepare(w); }
  void Idle_Quiet(bool quiet) override { inner_->Idle_Quiet(quiet); }
  // The wrapped uplink once the head went out.
  IHttp_Uplink_Proxy* Bulk_Source() override;

 private:
  enum class Stage { kStatus, kInterim, kPass, kRefused };
  // Reads the far side's head through the parser until it is passed or more must come.
  void pull_head();
  void feed(const char* data, size_t n);

  std::shared_ptr<IHttp_Uplink_Proxy> inner_;
  Stage stage_ = Stage::kStatus;
  std::string line_;   // the status line so far
  std::string ready_;  // bytes for the relay before the wrapped uplink's own
  size_t ready_at_ = 0;
  int64_t inner_read_ = 0;
  size_t interim_ = 0;
  bool interim_text_ = false;  // the interim head's current line has more than CR
};

class TIYM_web_svr : public TActive_Base_Class {
 public:
  // (socket handle, name, params, headers, code preset to 200): the answer's body.
  using TOnFuncCall = std::function<ByteString(int32_t socketHandle, const ByteString& name, const ByteString& params,
                                               const ByteString& headers, int32_t& code)>;
  // (document path, raw query): the script; empty for the default one.
  using TOnGetProxyPac = std::function<ByteString(const ByteString& path, const ByteString& querys)>;
  // (a path below the root folder as TYQ_HTTP_Base::document_relative gives it, "conf/x"
  // for "/conf/./x"): whether the root folder's file there is never served.
  using TIsPrivateFile = std::function<bool(std::string_view relative)>;

  // The hook handed the connection to an uplink with ProxyResponse: nothing is written here.
  static constexpr int32_t kCodeProxied = 999;
  // Root files and ranged parts up to kSmallFileMax are answered from memory, and so are
  // whole files up to kMemoryFileMax while their tag is not known yet; anything larger goes
  // from the file to the socket.
  static constexpr int64_t kSmallFileMax = 65'536;
  static constexpr int64_t kMemoryFileMax = 1'048'576;
  // MD5 tags kept for root files (by path, size and modification time).
  static constexpr size_t kTagCacheMax = 4096;
  static constexpr const char* kDirectScript = "function FindProxyForURL(url, host) { return \"DIRECT\";}";

  TIYM_web_svr();
  ~TIYM_web_svr() override;

  // 0 until a port is chosen: activation then picks a free one, kept for the object's life.
  int32_t Listen_Port() const noexcept { return FListen_Port.load(); }
  void SetListen_Port(int32_t port) noexcept { FListen_Port.store(port); }
  ByteString RootFilePath() const;
  void SetRootFilePath(const ByteString& path);
  ByteString pack_file() const;
  // A new name closes the open pack and opens the new file; the name of a missing file is
  // cleared.
  void Setpack_file(const ByteString& name);
  void reload_packfile();
  ByteString default_page() const;
  void Setdefault_page(const ByteString& page);
  bool debug_mode() const noexcept { return Fdebug_mode.load(); }
  void Setdebug_mode(bool v) noexcept { Fdebug_mode.store(v); }
  bool is_Allow_Localhost_only() const noexcept { return f_is_Allow_Localhost_only.load(); }
  // Also closes, as they are accepted and before a byte is read, connections that another
  // user of this host opened (the server core's SetOwnUserOnly).
  void Setis_Allow_Localhost_only(bool v);
  ByteString default_charset() const;
  void Setdefault_charset(const ByteString& cs);

  // "http://127.0.0.1:<port>/" and the start page: default_page, else the first of
  // index.html, index.htm, default.html and start.html found in the root folder.
  ByteString LocalFullURL();
  // Hands the connection of the socket handle to the uplink, wrapped in a
  // TIYM_Route_Uplink, while this server is on; otherwise the uplink is let go.
  void ProxyResponse(int32_t socketHandle, std::shared_ptr<IHttp_Uplink_Proxy> ProxyInter);
  void closeAllConn();
  int32_t LoadStoredFile(const ByteString& fname) {
    (void)fname;
    return 0;
  }

  // The open pack (null when none).
  std::shared_ptr<TYQ_File_Pack> pack() const;
  // The running core; null before the first activation.
  std::shared_ptr<TYQ_New_HTTP_Server> svr() const;
  // Emptied by the function route "clearCache".
  TDictionary& kvdb() { return *kvdb_; }
  // Function-route requests refused by the Host/Origin rule since creation.
  int64_t refused_func_calls() const noexcept { return refused_func_.load(); }
  // Static-file and proxy-script requests refused by the Host rule since creation.
  int64_t refused_host_requests() const noexcept { return refused_host_.load(); }

  TOnFuncCall on_func_call;
  TOnGetProxyPac on_get_proxy_pac;
  // Asked for every root-folder file before it is answered, with the request's path and,
  // when links lead elsewhere, with the path where the file really lies below the root; a
  // file it names gets the missing file's 404. Unset: every file of the root is served.
  // Pack entries are the user interface's own and are not asked about.
  TIsPrivateFile is_private_file;

  // The handler the core calls for every request; public so it can be driven directly.
  void handle_request(THttp_Request& rq, Thttp_Response& rs);

 protected:
  void Activate() override;
  void Deactivate() override;
  // The port tried first when none was set (the free-port probe of the socket layer).
  virtual int32_t choose_free_port();

 private:
  struct TagEntry {
    int64_t size = 0;
    int64_t mtime_ns = 0;
    ByteString md5;
  };

  void func_route(THttp_Request& rq, Thttp_Response& rs, const ByteString& doc);
  void pac_route(THttp_Request& rq, Thttp_Response& rs, const ByteString& doc);
  void static_file(THttp_Request& rq, Thttp_Response& rs, const ByteString& doc);
  // True when the pack held the entry and it was answered.
  bool pack_entry(THttp_Request& rq, Thttp_Response& rs, const ByteString& doc, const ByteString& root);
  void root_file(THttp_Request& rq, Thttp_Response& rs, const ByteString& doc, const ByteString& root);
  // Whether is_private_file refuses the root file that doc names (mapped, an existing
  // file), by the document's path or by the file's real path below the root.
  bool private_root_file(std::string_view doc, const ByteString& root, const ByteString& mapped) const;
  // Host, and Origin, Referer and Sec-Fetch-Site when sent, name this server.
  bool own_page(THttp_Request& rq) const;
  // "127.0.0.1:<port>" or "localhost:<port>" of this server (letter case ignored).
  bool names_this_server(std::string_view hostport) const;
  // The MD5 tag kept for the file as it is now; empty when none is.
  ByteString cached_tag(const std::string& path, int64_t size, int64_t mtime_ns);
  // file is the system's name of the file (tagged UTF-8), as document_path gives it.
  ByteString md5_tag(const ByteString& file, int64_t size, int64_t mtime_ns, const std::vector<uint8_t>* body);
  // The pack in that file (null when it cannot be opened); exists says whether the file does.
  static std::shared_ptr<TYQ_File_Pack> open_pack(const ByteString& name, bool& exists);
  // Opens name as the pack in use; a missing file clears pack_file. pack_switch_m_ held.
  void switch_pack(const ByteString& name);

  std::unique_ptr<TDictionary> kvdb_;
  std::atomic<int32_t> FListen_Port{0};
  std::atomic<bool> Fdebug_mode{false};
  std::atomic<bool> f_is_Allow_Localhost_only{false};
  std::atomic<int64_t> refused_func_{0};
  std::atomic<int64_t> refused_host_{0};

  mutable std::mutex cfg_m_;  // the texts below
  ByteString FRootFilePath;
  ByteString Fdefault_page;
  ByteString f_default_charset;

  std::mutex pack_switch_m_;   // one pack change at a time
  mutable std::mutex pack_m_;  // pack_ and Fpack_file
  ByteString Fpack_file;
  std::shared_ptr<TYQ_File_Pack> pack_;

  mutable std::mutex svr_m_;
  std::shared_ptr<TYQ_New_HTTP_Server> svr_;

  std::mutex tags_m_;
  std::map<std::string, TagEntry> tags_;
};

// Text as it stands inside a page: & < > " ' as character references.
std::string web_html_escape(std::string_view s);

}  // namespace qelt

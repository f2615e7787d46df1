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
// the root folder.
//
// Under the localhost rule the server belongs to the user who runs it: a connection
// whose far end another user's process opened is closed unread (any local process reaches
// a loopback port, and the Host and Origin checks only stop browsers), and other peers
// than 127.0.0.1 get "OK:" and the time.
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

#include "foundation/byte_string.h"
#include "foundation/ext_list_dict.h"
#include "foundation/yq_classes_active.h"
#include "http/yq_http_common.h"
#include "http/yq_websockets_newcore.h"
#include "storage/yq_file_pack.h"

namespace qelt {

class TIYM_web_svr : public TActive_Base_Class {
 public:
  // (socket handle, name, params, headers, code preset to 200): the answer's body.
  using TOnFuncCall = std::function<ByteString(int32_t socketHandle, const ByteString& name, const ByteString& params,
                                               const ByteString& headers, int32_t& code)>;
  // (document path, raw query): the script; empty for the default one.
  using TOnGetProxyPac = std::function<ByteString(const ByteString& path, const ByteString& querys)>;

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
  // Hands the connection of the socket handle to the uplink while this server is on;
  // otherwise the uplink is let go.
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

}  // namespace qelt

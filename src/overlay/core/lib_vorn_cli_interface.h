// How the application holds one overlay client: the facade binds the 21 functions of the
// client API once per process (from the in-program table, or from a shared library that
// exports the same names), keeps its client's parameter text and that text's MD5, starts
// and stops the client through Active, turns the API's results into ordinary texts and
// integers, and forwards the client's events to its owner's handler.
//
// Threads: the owner switches a facade on and off from one place; the wrappers may be
// called from several threads at once (each reads the handle and calls the API). The
// event handler runs on the client's threads and must be thread-safe. Destroying a facade
// waits for a handler call in progress; an event that comes for a facade that is gone is
// dropped. The client knows its facade by an id never reused in the process, so a late
// event of a closed client never reaches a newer facade at the same address.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "foundation/bytes/byte_string.h"
#include "net/sockets/yq_cli_socket_udp.h"

namespace qelt {

// The owner's handler: (type, subtype, name, data, length); data is valid during the call.
using TVorn_Cli_Event =
    std::function<void(int32_t type, int32_t subtype, const ByteString& name, const uint8_t* data, int32_t len)>;

class TVORN_Cli_class {
 public:
  explicit TVORN_Cli_class(std::string_view params);
  ~TVORN_Cli_class();
  TVORN_Cli_class(const TVORN_Cli_class&) = delete;
  TVORN_Cli_class& operator=(const TVORN_Cli_class&) = delete;

  // ---- The process-wide binding ----
  // With at least 21 entries binds every entry except index 2 (the version) and returns
  // true; otherwise false and nothing changes.
  static bool load_vorn_static_link(std::span<void* const> table);
  // Binds the 21 names from the shared library at path (UTF-8), once: true when the
  // library was bound before, or it opens and its "vorn_cli_version" gives more than 0.
  static bool load_vorn_libs(std::string_view path);
  // The bound vorn_cli_version; 0 while none is bound.
  static int32_t Version();
  // Whether a library was bound.
  static bool lib_loaded();

  // ---- The client ----
  bool Active() const noexcept { return FActive.load(std::memory_order_acquire); }
  // On: a new client with the parameter text (a refused one leaves the facade off). Off:
  // the client is closed.
  void SetActive(bool on);
  // The MD5 of text equals that of the facade's parameters (letter case counts).
  bool SameParams(std::string_view text) const;
  const ByteString& raw_params() const noexcept { return raw_params_; }
  const ByteString& raw_params_md5() const noexcept { return raw_params_md5_; }
  // The API handle while on, else null.
  void* cli() const noexcept { return cli_.load(std::memory_order_acquire); }

  // The wrappers: each returns its "off" value at once while the facade is off or has no
  // handle, and the API's result otherwise.
  void Execute();
  ByteString ConnState(int32_t what);                              // off: ""
  ByteString set_params(std::string_view text);                    // off: ""
  ByteString conn_cli_cmd(std::string_view cmd, std::string_view params);  // off: ""
  int32_t ping(std::string_view destinations);                     // off: -2
  int32_t vudp_create(int32_t port);                               // off or port < 1: -1
  int32_t vudp_close(int32_t index);                               // off or index < 1: -1
  // A handle is enough: Active is not looked at. Null when there is none.
  std::shared_ptr<IUDP_Socket> vudp_create2();
  // off or empty url: ""
  ByteString vudp_http_get(std::string_view url, std::string_view headers, int32_t timeout_sec);
  ByteString vudp_http_post(std::string_view url, std::string_view headers, const void* data, int32_t len,
                            int32_t timeout_sec);
  ByteString vudp_tasks(std::string_view params);  // off: ""
  // off or empty url: -10
  int32_t vudp_http_download(std::string_view url, std::string_view headers, std::string_view save_path,
                             std::string_view tag);
  int32_t vudp_http_upload(std::string_view url, std::string_view headers, std::string_view source,
                           std::string_view tag, int64_t offset);
  int32_t vudp_http_async(std::string_view method, std::string_view url, std::string_view headers,
                          std::string_view post_data, std::string_view tag, int32_t timeout_sec);
  // A GET with empty post data and a 30-second time-out.
  int32_t vudp_http_async(std::string_view url, std::string_view headers, std::string_view tag);

  // The owner's handler. It is swapped under the lock the event callback holds: an event
  // may come for a new facade before its owner gets to this.
  void set_on_sdn_cb_event(TVorn_Cli_Event handler);

  // What the facade gives the client as the event callback's user data: its id.
  void* event_user_data() const noexcept { return reinterpret_cast<void*>(id_); }

  // The event callback given to the API with the facade's id as user data: -1 (nothing
  // done) when the user data is no live facade's; types 1 and 2 dropped; 20 and above 100
  // forwarded to on_sdn_cb_event; 0.
  static int32_t on_cli_event(void* userData, int32_t type, int32_t subtype, const char* name, const uint8_t* data,
                              int32_t len);

 private:
  struct Link;

  std::atomic<bool> FActive{false};
  const ByteString raw_params_;
  const ByteString raw_params_md5_;
  const uintptr_t id_;
  std::atomic<void*> cli_{nullptr};
  const std::shared_ptr<Link> link_;
  TVorn_Cli_Event on_sdn_cb_event;  // guarded by link_->m
};

}  // namespace qelt

// The overlay client core: one running client behind an API handle. It owns the VPN
// connection client `sdn_cli`, the in-process card `vtap`, the two pumps between them
// (`th`: the card's timers and its outbound frames to the VPN; `th2`: the VPN client's
// socket and timers, inbound frames into the card, text commands, and the freeing of
// returned text blocks), a table of 256 card datagram sockets for the API, and the HTTP
// client pool whose connections run KCP over card sockets, and the list of upload tasks.
//
// The API (the 21 functions below, in table order) is how the application reaches it: a
// flat table of plain functions, so that the same client may also come from a separately
// loaded library exporting the same names (lib_vorn_cli_interface binds either).
//
// Threads: `th` and `th2` are loop threads that idle between passes: `th` on the card's
// wake handle and next due time, `th2` on what the VPN client's Idle_Prepare names (its
// socket and timers) and on the event bus's next due block. A frame the card queues on
// another thread (a KCP session's on a pool worker, an answer `th2`'s pass makes) is
// passed to the VPN client by that thread, through the card's drain, so `th` wakes only
// for its own work. API callers run on their own
// threads; one lock guards the socket table and the parameter text. The core's other
// fields change only at start and stop.
//
// Lifetime: an API handle is the core's address, looked up in a registry of live cores.
// A call holds the core while it runs, so closing a handle while another thread is inside
// one of its functions frees the core only when the last call leaves. A core closed from
// inside one of its own pump passes (an event handler that closes the client) is freed at
// the end of that pass.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "foundation/bytes/byte_string.h"
#include "foundation/threads/threadfunc.h"
#include "foundation/threads/yq_classes_active.h"
#include "http/client/yq_http_cli_v3.h"
#include "net/sockets/yq_cli_socket_udp.h"
#include "overlay/card/yq_tap_vn_virtual_v2.h"
#include "overlay/core/vorn_cli_common.h"
#include "overlay/core/vorn_cli_http.h"
#include "overlay/vpn/qj_common_cli_v7.h"

namespace qelt {

class TVORN_pxy_state;

// The event callback of the API: (user data, type, subtype, name, data, length); the
// result is ignored. Called on the core's threads; data is valid during the call only.
using func_vorn_cli = int32_t (*)(void* userData, int32_t type, int32_t subtype, const char* name,
                                  const uint8_t* data, int32_t len);

inline constexpr int32_t kVorn_Cli_Version = 65574;
inline constexpr int32_t kVorn_Func_Count = 21;
inline constexpr int32_t kVorn_Socket_Slots = 256;
// Outbound frames one `th` pass moves, and returned blocks one `th2` pass frees.
inline constexpr int32_t kVorn_Frames_Per_Pass = 50;
inline constexpr int32_t kVorn_Blocks_Per_Pass = 101;
// How long a returned text block stays readable.
inline constexpr int32_t kVorn_Block_Msec = 3000;
// A returned block: [int32 LE n][n bytes][0] in n + 64 bytes.
inline constexpr int32_t kVorn_Block_Extra = 64;

// The parameter JSON as the core reads it at start (keys ignoring ASCII case).
struct TVorn_Cli_Start_Params {
  ByteString host;
  ByteString dev_sn;  // "dev_sn", or "uuid" when that is empty
  ByteString key;
  ByteString group;
  ByteString ip_addr;  // as given
  ByteString mac;      // trimmed
  // From ip_addr: whether it gives the card an address, and which.
  bool has_ip = false;
  ByteString ip;
  ByteString mask;
};
// Reads the parameter text. The random digits of "auto" come from the kernel's source.
TVorn_Cli_Start_Params vorn_cli_read_params(const ByteString& raw);
// The dotted netmask with the top n bits set (n below 1 counts as 1, above 32 as 32).
ByteString vorn_cli_mask_text(int32_t n);

// A returned text: null for an empty text; otherwise a block posted on the default event
// bus as kind 101 due kVorn_Block_Msec later, and the address of its first text byte.
const char* vorn_cli_text_block(std::string_view text);

class TYQ_Vorn_cli : public TActive_Base_Class {
 public:
  struct TParams {
    std::atomic<bool> Drop_Multi_Cast_Data{false};
    ByteString raw;  // under the core's lock once started
    void* userData = nullptr;
  };

  // with_threads: `th` and `th2` are made (suspended until start); without, the owner
  // drives the core with execute().
  explicit TYQ_Vorn_cli(bool with_threads);
  ~TYQ_Vorn_cli() override;

  // One pass of `th`, then one of `th2`, on the caller's thread.
  void execute();
  bool has_threads() const noexcept { return with_threads_; }
  // A new card datagram socket on port 0, switched on; null without an active card.
  std::shared_ptr<IUDP_Socket> create_vtap_udp();
  // Frees every socket of the table; 256.
  int32_t vudp_clear_all();
  // The text behind vorn_cli_state.
  ByteString state_asJson(int32_t what);
  // Commands of vorn_cli_cmd: the local proxy service's (an empty answer for others).
  ByteString handle_vorn_cli_cmd_call(std::string_view cmd, std::string_view params);
  // The local proxy service and its key text (made on first use).
  TVORN_pxy_state& pxy();
  int32_t set_params(std::string_view) { return 0; }
  void change_group() {}

  // The socket table (indexes 1..255; see the API for the results).
  int32_t api_vudp_create(int32_t port);
  int32_t api_vudp_send_to(int32_t index, uint32_t ip, int32_t port, const void* data, int32_t len);
  int32_t api_vudp_recv_from(int32_t index, uint32_t* ip, int32_t* port, void* buf, int32_t size);
  int32_t api_vudp_close(int32_t index);
  std::shared_ptr<IUDP_Socket> api_vudp_create2(int32_t port);
  // One echo request to every address of the list text.
  void api_ping(std::string_view list);

  // The inbound path and the text commands (given to sdn_cli; public for tests).
  void on_vpn_data_come(const TYQ_TLQN_Packet& p, uint32_t ip, uint32_t port);
  void on_cloud_text_cmd(const ByteString& name, const ByteString& data);

  // HTTP over the overlay on the core's pool (vorn_cli_main_dm_http.cpp). The blocking
  // requests run on the caller's thread and give the answer body (code page 936 when it
  // decodes as UTF-8), empty on failure; the others queue and report through the event
  // callback: type 20 for a request, 101/2 for downloads.
  ByteString http_get(std::string_view url, std::string_view headers, int32_t timeout_sec);
  ByteString http_post(std::string_view url, std::string_view headers, std::string_view body, int32_t timeout_sec);
  // 1 once queued (the pool throws: the API's -2).
  int32_t http_async(std::string_view method, std::string_view url, std::string_view headers,
                     std::string_view post_data, std::string_view tag, int32_t timeout_sec);
  int32_t http_async2(const ByteString& params);
  // A url list, or "PATH@" + a remote folder's url; 1 once handled or queued.
  int32_t http_download(std::string_view urls, std::string_view headers, std::string_view save_path,
                        std::string_view tag);
  // A downloader's event as the owner's 101/2, named by its "tag".
  void on_download_event(int32_t ev, const ByteString& json);
  // A folder listing's answer: the files it names queued for download.
  void on_folder_listing(const TVorn_Folder_Download& d, int32_t code, const ByteString& body);
  // Uploads over the overlay (vorn_cli_main_dm_upload.cpp): a file, a JSON array of files,
  // or "PATH@" + a local folder sent as one container and recorded as a task named by the
  // tag. 1 once started, -404 when the source holds nothing to upload; throws when it
  // cannot start (the API's -3).
  int32_t http_upload(std::string_view url, std::string_view headers, std::string_view source,
                      std::string_view tag);
  // A file, or a JSON array of files: the number of uploads started, -404 for none.
  int32_t upload_file_1(std::string_view source, std::string_view url, std::string_view headers,
                        std::string_view tag);
  void upload_file_2(const ByteString& local_file, std::string_view url, std::string_view headers,
                     std::string_view tag, bool is_container, int64_t container_size);
  int32_t upload_path_task(std::string_view folder, std::string_view url, std::string_view headers,
                           std::string_view tag);
  // The pool's upload events (110 to 114) as the owner's 101/1 events, the folder task's
  // progress, and the extraction once a container's data is complete.
  void on_vt_ws_cli_v3_event(TYQ_HTTP_Cli_Request* requ, int32_t ev, const ByteString& json);
  // The extraction's answer (code, body) for the event text of the upload it follows.
  void on_extract_done(const ByteString& ev_text, const ByteString& tag, int32_t code, const ByteString& body);
  void resume_upload_path_task(std::string_view id);
  void remove_upload_path_task(std::string_view id);
  // The text behind vudp_http_task_state: the unfinished tasks, {"ret":1}, or empty.
  ByteString task_state(const ByteString& params);
  // The upload tasks, while on.
  TZV_Task_v3_Pools* tasks() const noexcept { return up_task_list.get(); }
  // Test entry points nothing calls: the card's TCP client test, and a card datagram
  // server on port 23000 (kept until stop).
  bool test_vtap_tcp();
  bool test_udp_svr();

  // The parts, while on (null otherwise). Read-only outside start and stop.
  TQJ_Common_net_cli_v7* sdn() const noexcept;
  TYQ_Tap_Drivers_virtual* card() const noexcept { return vtap.get(); }
  TYQ_HTTP_Cli_pool_v3* pool() const noexcept { return VT_http_cli_pool.get(); }
  // Whether card is on: the API's "active card".
  bool card_active() const noexcept { return vtap && vtap->Active(); }
  // Counters: blocks freed by `th2`; the card's frames handed on and dropped (by `th` or
  // the threads that queued them); inbound frames written into the card and dropped;
  // control requests of "is_more" done; passes of `th` (one for each of its wakes).
  int64_t blocks_freed() const noexcept { return blocks_freed_.load(); }
  int64_t frames_out() const noexcept { return frames_out_.load(); }
  int64_t frames_out_dropped() const noexcept { return frames_out_dropped_.load(); }
  int64_t frames_in() const noexcept { return frames_in_.load(); }
  int64_t frames_in_dropped() const noexcept { return frames_in_dropped_.load(); }
  int64_t more_requests_done() const noexcept { return more_done_.load(); }
  int64_t th_passes() const noexcept { return th_passes_.load(); }
  // Whether `th` is in its idle wait with no wake pending.
  bool th_waiting() const noexcept { return th_waker_ && th_waker_->waiting(); }
  // Where the control request of "is_more" goes; tests shorten its waits.
  void set_rpc_limits(const TNode_Rpc_Limits& l);

  TParams params;
  func_vorn_cli func_cb = nullptr;
  const bool f_using_vtap = true;

  // The registry behind the API handles: the core with this address while it is open.
  static std::shared_ptr<TYQ_Vorn_cli> hold(const void* handle);
  static void open_handle(const std::shared_ptr<TYQ_Vorn_cli>& core);
  // Takes the handle out of the registry and lets the caller's hold go; false when it was
  // not open.
  static bool close_handle(const void* handle);
  // Lets a hold go; from inside one of the core's own passes the last one is kept until
  // the pass ends.
  static void release(std::shared_ptr<TYQ_Vorn_cli>& core);

 protected:
  void Activate() override;
  void Deactivate() override;
  // A new datagram socket of the card for the socket table; null when the card makes none.
  // Virtual so that a test can stand in a card that makes none.
  virtual std::shared_ptr<TYQ_VM_UDP_Client> new_card_socket();

 private:
  class Net_Cli;
  struct Rpc_Gate;

  void th_pass(TExThread* t);
  // Hands up to kVorn_Frames_Per_Pass of the card's queued frames to the VPN client, in
  // one send batch; how many it took. Under the card's out lock.
  int32_t send_queued_frames();
  void th2_pass(TExThread* t);
  int32_t free_due_blocks();
  void raise_event(int32_t type, int32_t subtype, std::string_view name, std::string_view data);
  void dev_cfg2(const ByteString& data);
  // The card's address from the entries of a "vpn_list" array node.
  void apply_vpn_list(const ByteString& list_text);
  void card_fallback_address();
  void request_more();
  void stop_parts();
  std::shared_ptr<TYQ_VM_UDP_Client> slot(int32_t index);

  std::recursive_mutex lock_;  // the socket table and params.raw
  std::array<std::shared_ptr<TYQ_VM_UDP_Client>, kVorn_Socket_Slots> vudp_list;
  std::unique_ptr<Net_Cli> sdn_cli;
  std::unique_ptr<TYQ_Tap_Drivers_virtual> vtap;
  std::shared_ptr<TYQ_HTTP_Cli_pool_v3> VT_http_cli_pool;
  std::unique_ptr<TZV_Task_v3_Pools> up_task_list;
  std::shared_ptr<TYQ_VM_UDP_SVR> udp_svr_;
  TExThreadRef th;
  TExThreadRef th2;
  const bool with_threads_;
  bool started_once_ = false;
  ByteString dev_sn_;  // as registered
  ByteString sn_host_;
  std::shared_ptr<Rpc_Gate> rpc_gate_;
  std::shared_ptr<TLoopWaker> th_waker_;
  std::shared_ptr<TLoopWaker> th2_waker_;
  // The frame buffer of send_queued_frames, under the card's out lock.
  std::array<uint8_t, kVTap_Frame_Max> out_buf_{};
  // The last hold, when the core was closed from inside one of its passes.
  std::shared_ptr<TYQ_Vorn_cli> deferred_self_;
  std::mutex deferred_m_;
  std::atomic<int64_t> blocks_freed_{0};
  std::atomic<int64_t> frames_out_{0};
  std::atomic<int64_t> frames_out_dropped_{0};
  std::atomic<int64_t> frames_in_{0};
  std::atomic<int64_t> frames_in_dropped_{0};
  std::atomic<int64_t> more_done_{0};
  std::atomic<int64_t> th_passes_{0};
  std::once_flag pxy_once_;
  // Last: freed first, once the destructor has switched the core off.
  std::unique_ptr<TVORN_pxy_state> pxy_;
};

// ---- The API: the 21 functions in table order ----
void* vorn_cli_init(const char* params, func_vorn_cli cb, void* user_data);
int32_t vorn_cli_close(void* handle);
int32_t vorn_cli_version();
int32_t vorn_cli_execute(void* handle);
const char* vorn_cli_state(void* handle, int32_t what);
const char* vorn_cli_set_params(void* handle, const char* params);
int32_t vorn_cli_change_group(void* handle);
int32_t vorn_cli_ping(void* handle, const char* list);
int32_t vudp_create(void* handle, int32_t port);
// ip: network order (the first octet in the lowest byte), as the card's sockets take it.
int32_t vudp_send_to(void* handle, int32_t index, uint32_t ip, int32_t port, const void* data, int32_t len);
int32_t vudp_recv_from(void* handle, int32_t index, uint32_t* ip, int32_t* port, void* buf, int32_t size);
int32_t vudp_close(void* handle, int32_t index);
// The socket through out (the caller's reference); out is emptied when there is none.
void vudp_create2(void* handle, int32_t port, std::shared_ptr<IUDP_Socket>* out);
const char* vudp_http_get(void* handle, const char* url, const char* headers, int32_t timeout_sec);
const char* vudp_http_post(void* handle, const char* url, const char* headers, const void* body, int32_t len,
                           int32_t timeout_sec);
int32_t vudp_http_download(void* handle, const char* urls, const char* headers, const char* save_path,
                           const char* tag);
int32_t vudp_http_upload(void* handle, const char* url, const char* headers, const char* source, const char* tag,
                         int64_t offset);
const char* vudp_http_task_state(void* handle, const char* params);
int32_t vudp_http_async(void* handle, const char* method, const char* url, const char* headers, const char* post_data,
                        const char* tag, int32_t timeout_sec);
int32_t vudp_http_async2(void* handle, const char* params);
const char* vorn_cli_cmd(void* handle, const char* cmd, const char* params);

// The function types of the table, by index.
using TVorn_f_init = void* (*)(const char*, func_vorn_cli, void*);
using TVorn_f_close = int32_t (*)(void*);
using TVorn_f_version = int32_t (*)();
using TVorn_f_execute = int32_t (*)(void*);
using TVorn_f_state = const char* (*)(void*, int32_t);
using TVorn_f_set_params = const char* (*)(void*, const char*);
using TVorn_f_change_group = int32_t (*)(void*);
using TVorn_f_ping = int32_t (*)(void*, const char*);
using TVorn_f_vudp_create = int32_t (*)(void*, int32_t);
using TVorn_f_vudp_send_to = int32_t (*)(void*, int32_t, uint32_t, int32_t, const void*, int32_t);
using TVorn_f_vudp_recv_from = int32_t (*)(void*, int32_t, uint32_t*, int32_t*, void*, int32_t);
using TVorn_f_vudp_close = int32_t (*)(void*, int32_t);
using TVorn_f_vudp_create2 = void (*)(void*, int32_t, std::shared_ptr<IUDP_Socket>*);
using TVorn_f_http_get = const char* (*)(void*, const char*, const char*, int32_t);
using TVorn_f_http_post = const char* (*)(void*, const char*, const char*, const void*, int32_t, int32_t);
using TVorn_f_http_download = int32_t (*)(void*, const char*, const char*, const char*, const char*);
using TVorn_f_http_upload = int32_t (*)(void*, const char*, const char*, const char*, const char*, int64_t);
using TVorn_f_task_state = const char* (*)(void*, const char*);
using TVorn_f_http_async = int32_t (*)(void*, const char*, const char*, const char*, const char*, const char*,
                                       int32_t);
using TVorn_f_http_async2 = int32_t (*)(void*, const char*);
using TVorn_f_cmd = const char* (*)(void*, const char*, const char*);

// The exported names in table order.
inline constexpr const char* kVorn_Func_Names[kVorn_Func_Count] = {
    "vorn_cli_init",     "vorn_cli_close",     "vorn_cli_version",      "vorn_cli_execute",  "vorn_cli_state",
    "vorn_cli_set_params", "vorn_cli_change_group", "vorn_cli_ping",    "vudp_create",       "vudp_send_to",
    "vudp_recv_from",    "vudp_close",         "vudp_create2",          "vudp_http_get",     "vudp_http_post",
    "vudp_http_download", "vudp_http_upload",  "vudp_http_task_state",  "vudp_http_async",   "vudp_http_async2",
    "vorn_cli_cmd"};

// Sizes table to 21 entries, fills it with the in-program functions in index order and
// returns it.
std::vector<void*>& vorn_cli_static_link_table(std::vector<void*>& table);

}  // namespace qelt

// TCP port mapping: a program on this computer connects to a local port and the mapper
// relays its bytes to the destination configured for that port, over an uplink
// (ISocks_uplink_socket): a direct TCP connection, or whatever the owner's uplink hook
// gives for the rule's uplink text (a SOCKS uplink URL).
//
// - TYQ_Map_port: one rule; TWS_map_ports: the rules, by local port, under one lock.
// - TPM_Local_tcp_Svr: the listener of every mapped port (the pooled TCP server) and the
//   rules; TPM_local_tcp_svr_conn: one accepted connection and its uplink.
//
// Threads: the listener's pool workers run the connections (each by one worker at a time;
// its uplink's events are raised inside its Execute, on that worker); the owner's command
// threads change rules and ports. The rule table's lock covers lookups and changes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/bytes/byte_string.h"
#include "foundation/containers/ext_mem_fifo.h"
#include "foundation/threads/rlock.h"
#include "foundation/threads/yq_classes_active.h"
#include "net/servers/yq_svr_socket_tcp.h"
#include "overlay/services/yq_socks_svr_base.h"

namespace qelt {

class TPM_Local_tcp_Svr;

struct TYQ_Map_port {
  int32_t xid = 0;
  int32_t local_port = 0;
  uint32_t dest_host = 0;  // network order; 0 when the host is not a dotted quad
  uint32_t dest_port = 0;
  ByteString via_dev;        // uplink text; empty: direct
  ByteString dest_host_str;  // "host:port"
};

// One rule text split: "bind:port=>[uplink=>]host:port".
struct TPM_Rule_Parts {
  int32_t local_port = 0;
  ByteString via_dev;
  ByteString dest_host;
  uint32_t dest_port = 0;
};
// Splits a rule text as the table reads it; an uplink text of two characters or fewer is
// taken as empty. local_port is 0 when the rule is refused: the bind part holds no port
// in 1..65535, or the destination's port is a number above 65535.
TPM_Rule_Parts pm_split_rule(std::string_view text);

// The rules of a JSON array of {"local_port", "dev_ip", "dest_host", "enabled"}, in order:
// each element with a local port in 1..65535 as its rule text "0.0.0.0:%d=>dev_ip=>
// dest_host" and its "enabled". Anything but an array gives none.
struct TPM_Json_Rule {
  int32_t local_port = 0;
  ByteString text;
  bool enabled = false;
};
std::vector<TPM_Json_Rule> pm_rules_from_json(std::string_view json_text);

class TWS_map_ports {
 public:
  struct TDest {
    uint32_t dest_host = 0;
    uint32_t dest_port = 0;
    ByteString via_dev;
    ByteString dest_host_str;
  };

  // Replaces the table by the rules of the text, one a line.
  void init(std::string_view text);
  bool get_Dest(int32_t local_port, uint32_t& dest_host, uint32_t& dest_port, ByteString& via_dev);
  // The whole destination (with its host text).
  bool get_Dest(int32_t local_port, TDest& d);
  // Index of the removed rule, -1 when there was none.
  int32_t remove_by_local_port(int32_t port);
  // True when a new rule was added; local_port receives the rule's port.
  bool rule_update(std::string_view text, int32_t& local_port);
  void clear();
  // The local ports of the rules, in table order.
  std::vector<int32_t> local_ports();
  int32_t count();

  RecursiveLock lock;

 private:
  // The rules under their port's decimal text (a TAnsiStringList of owned objects).
  std::vector<std::pair<ByteString, std::unique_ptr<TYQ_Map_port>>> local_port_list;
};

class TPM_local_tcp_svr_conn : public TYQ_TCP_SVR_Conn {
 public:
  static constexpr int32_t kPiece = 16384;
  static constexpr int32_t kPumpReads = 20;
  static constexpr int64_t kIdleMsec = 600'000;
  static constexpr int32_t kTempInitial = 8192;
  static constexpr int32_t kForeignCloseMsec = 100;
  static constexpr int32_t kNoRuleCloseMsec = 2000;

  struct Trt {
    std::shared_ptr<ISocks_uplink_socket> uplink;
    int64_t at_last_got_data = 0;
    int32_t uplink_state = 0;  // 0 connecting, 2 connected
  };
  struct Tparams {
    uint32_t dest_host = 0;
    uint32_t dest_port = 0;
    ByteString via_dev;
    ByteString map_uuid;
  };

  TPM_local_tcp_svr_conn(int socket, TPM_Local_tcp_Svr* owner);
  ~TPM_local_tcp_svr_conn() override;

  Trt rt;
  Tfifo_Mem_stream temp_data;
  Tparams params;

 protected:
  void onConnect() override;
  void onRead() override;
  void onWrite() override;
  void onDisconnect() override;
  // Relaying, it waits between steps on its uplink (what the uplink names, and its send
  // room while client bytes wait for it) and on the idle limit; connecting, it is stepped
  // at the pool's pace.
  bool Idle_Extra(TIdle_Wait& w) override;

 private:
  void on_uplink_event(int32_t code);
  // Client bytes (held ones first) to the uplink in pieces, as far as it takes them.
  void relay_to_uplink();
  // Moves what the uplink took out of the FIFO; false when it took nothing.
  bool write_fifo(Tfifo_Mem_stream& f);
  // Destination bytes to the client while its output is below the high-water mark.
  enum class Pump { moved, at_mark, empty };
  Pump pump_to_client();
  // Each direction's end passed on, and the close once both have ended.
  void half_close_step(Pump pumped);

  TPM_Local_tcp_Svr* owner_;
  bool closing_ = false;
  // The uplink ended as a whole (it cannot end one direction alone): what it still holds
  // goes to the client, then it is closed.
  bool up_gone_ = false;
  // The client's end passed on to an uplink that can take it.
  bool up_shut_ = false;
  // Nothing more comes from the destination: the client's sending side is shut.
  bool down_done_ = false;
};

class TPM_Local_tcp_Svr : public TActive_Base_Class {
 public:
  using TCreate_Uplink = std::function<std::shared_ptr<ISocks_uplink_socket>(const ByteString& via_dev,
                                                                             TPM_Local_tcp_Svr* sender)>;
  // Client bytes held while an uplink connects: the connection reads no more beyond this
  // (the listener's high-water mark bounds what its socket buffer still holds).
  static constexpr int32_t kHoldMark = 1024 * 1024;

  TPM_Local_tcp_Svr();
  ~TPM_Local_tcp_Svr() override;

  bool portmap_update(std::string_view json_text);
  int32_t portmap_remove(int32_t port);
  int32_t portmap_state(int32_t port);
  bool portmap_state_sw(int32_t port, bool on);
  // With a text: its rules, listening on their ports. Without (nullptr): the listener
  // off, rules and ports kept.
  int32_t init_ports_map(const ByteString* text);
  ByteString get_portmap_list() { return ByteString(); }

  bool is_local_ip_only() const noexcept { return f_is_local_ip_only.load(); }
  // Takes effect at the next activation of the listener's binding (127.0.0.1 while true).
  void set_is_local_ip_only(bool v) noexcept { f_is_local_ip_only.store(v); }

  TYQ_TCP_SVR_Base* listener() const noexcept { return tcp_svr.get(); }
  TWS_map_ports* rules() const noexcept { return map_ports.get(); }

  TCreate_Uplink on_create_uplink_socket;

  struct {
    int32_t mode = 0;
  } tunnel;
  struct {
    int32_t not_in_use = 0;
  } RT;

 protected:
  void Activate() override;
  void Deactivate() override;

 private:
  friend class TPM_local_tcp_svr_conn;

  std::unique_ptr<TYQ_TCP_SVR_Base> tcp_svr;
  std::unique_ptr<TWS_map_ports> map_ports;
  std::atomic<bool> f_is_local_ip_only{true};
  RecursiveLock ports_lock_;  // the listener's ports and switch, against commands at once
};

}  // namespace qelt

// LAN device discovery: the searcher broadcasts a search datagram from every local IPv4
// address to UDP port 36500 and lists the devices that answer with their information;
// devSearching runs one search on its caller's thread and gives the devices as a JSON
// array text. The device side (TZV_Dev_Search_Listener) is here too, though the program
// never makes one: it fixes the answer format and serves tests as the device.
//
// Datagrams (little-endian): search, 32 bytes: 47 AA 76 98, 00 00 AA 0A at offset 12,
// zeros elsewhere; device information: 76 98, the text length, the scrambled text;
// command: 48 AA 76 98, "AAAA", the scrambled text; command answer: 77 98, the text
// length, the scrambled text. Texts are "name=value," lists under hex_xor_encode.
//
// Threads: in thread mode the searcher's loop thread runs the poll step (and with it every
// event) and idles on its socket and the next search in between; Find_Dev, Dev_Count and
// Get_Device may be called from any thread. Devices are handed out as shared references to
// records that never change: an answer that updates a device replaces its record, so a
// holder keeps reading what it was given after an update, an expiry or a reset.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/bytes/byte_string.h"
#include "foundation/threads/threadfunc.h"
#include "foundation/threads/yq_classes_active.h"

namespace qelt {

class TYQ_UDP_Special_socket;

inline constexpr int32_t kZV_Search_Port = 36500;
inline constexpr int32_t kZV_Command_Source_Port = 36555;
inline constexpr uint32_t kZV_Search_Tag = 0x9876AA47u;
inline constexpr uint32_t kZV_Search_Fixed = 0x0AAA0000u;
inline constexpr uint32_t kZV_Command_Tag = 0x9876AA48u;
inline constexpr uint16_t kZV_Dev_Info_Kind = 0x9876;
inline constexpr uint16_t kZV_Command_Answer_Kind = 0x9877;
inline constexpr int64_t kZV_Device_Expiry_Msec = 15'000;
inline constexpr int32_t kZV_Default_Search_Msec = 2'500;
// Devices a searcher keeps: the one that answered longest ago leaves for a new one.
inline constexpr size_t kZV_Max_Devices = 1'024;
inline constexpr const char* kZV_Need_Dev_Type = "need to set dev_type... e.g: tdt_yq, tdt_xxx, ";

struct TZV_Device_Info {
  int64_t last_popo = 0;
  ByteString raw_str;
  ByteString uuid;
  ByteString GateWay;
  ByteString HostIP;
  ByteString HostName;
  uint32_t SSLPort = 0;
  uint32_t HTTP_Port = 0;
  uint32_t TCP_Port = 0;
  uint32_t UDP_Port = 0;
  ByteString Dev_SN;
  ByteString Dev_type;
  ByteString Mac_Addr;
  ByteString dev_user;
  ByteString dev_pass;
  uint16_t dev_id = 0;
};
using TZV_Device_Ref = std::shared_ptr<const TZV_Device_Info>;

using TZV_Device_Event = std::function<void(const TZV_Device_Ref& device)>;
// (from identity, text) -> answer text
using TZV_Command_Event = std::function<ByteString(const ByteString& from_uuid, const ByteString& text)>;

// The 32-byte search datagram.
std::string zv_search_datagram();
// A discovery datagram socket bound to port on every interface, with address reuse (two
// searchers on one host both hear the answers) and broadcast; nullptr when the bind fails.
std::unique_ptr<TYQ_UDP_Special_socket> zv_open_socket(int32_t port);

class TZV_Search_Base : public TActive_Base_Class {
 public:
  static constexpr size_t kMax_Msg_Ids = 21;
  // Remembers id unless it is known already: false for a known id. The oldest goes once
  // more than 20 are held.
  bool remember_msg_id(const ByteString& id);
  bool knows_msg_id(const ByteString& id) const;
  size_t msg_id_count() const;

 protected:
  void clear_msg_ids();

 private:
  mutable std::mutex msg_m_;
  std::deque<ByteString> msg_ids;
};

class TZV_Dev_Searchor : public TZV_Search_Base {
 public:
  struct Tparams {
    int32_t re_send_time_span_msec = 2'000;
  };

  // Switching on (SetActive) with an empty Dev_TYpe throws
  // std::runtime_error(kZV_Need_Dev_Type) and leaves the searcher off.
  explicit TZV_Dev_Searchor(bool thread_mode);
  ~TZV_Dev_Searchor() override;

  // Non-thread mode: one poll step. Thread mode: nothing (the thread runs it). A step reads
  // what has arrived until nothing is left, the next search is due or the end set below
  // has come, whichever is first: a flood of datagrams holds no step for longer.
  void Execute();
  // A tick time (tick_msec) after which no step reads any more; 0: none.
  void set_read_end(int64_t tick) noexcept { read_end_ = tick; }

  TZV_Device_Ref Find_Dev(std::string_view uuid) const;
  int32_t Dev_Count() const;
  TZV_Device_Ref Get_Device(int32_t index) const;
  void reset();

  // A command to the device with that identity, from every local address (source port
  // 36555); only while on.
  void send_command(std::string_view target_uuid, std::string_view text);

  // Runs one search for the types (several may be listed) for timeout_msec (2,500 when
  // not positive) and gives [{"uuid", "dev_sn", "data"}, ...], "data" the Base64 of the
  // device's text; "[]" for none. Throws as SetActive for an empty type list.
  static ByteString devSearching(std::string_view dev_types, int32_t timeout_msec);

  // One received datagram (what the poll step does with each).
  void on_datagram(const uint8_t* data, size_t len);

  Tparams params;
  ByteString searchor_uuid;
  ByteString Dev_TYpe;
  // Port the socket binds (36500). Below 0: no socket; datagrams come only through
  // on_datagram (what tests of the datagram steps use).
  int32_t bind_port = kZV_Search_Port;
  TZV_Device_Event on_dev_update, on_dev_offline, on_dev_online;
  TZV_Command_Event on_recv_command;

 protected:
  void Activate() override;
  void Deactivate() override;

 private:
  void poll_step(TExThread* th);
  void send_search();
  void expire();
  void device_info(std::string_view scrambled);
  void command_answer(std::string_view scrambled);

  // The device list: records by identity (folded to lower case) for lookups in constant
  // time, and two orders of them: as found (Get_Device) and by their last answer, the
  // stalest first (what leaves when the list is full). Map nodes stay put, so the orders
  // point at them.
  struct TDev_Slot;
  using TDev_Order = std::list<TDev_Slot*>;
  struct TDev_Slot {
    TZV_Device_Ref dev;
    TDev_Order::iterator found, age;
  };
  void clear_devices(std::vector<TZV_Device_Ref>& gone);

  std::unique_ptr<TYQ_UDP_Special_socket> UDP_SVR;
  TExThreadRef Th;
  const bool f_thread_mode;
  int64_t last_sent_request = 0;  // tick time
  bool sent_once_ = false;
  std::atomic<int64_t> read_end_{0};
  mutable std::mutex lock;  // guards Device_List and its orders
  std::unordered_map<std::string, TDev_Slot> Device_List;
  TDev_Order found_order_, age_order_;
};

// The device side: answers searches with its information and commands with what
// on_recv_command gives.
class TZV_Dev_Search_Listener : public TZV_Search_Base {
 public:
  struct Tparams {
    ByteString uuid, dev_type, GateWay, Dev_IP, MAC_addr, HostName;
    int32_t SSLPort = 0, HTTP_Port = 0, TCP_Port = 0, UDP_Port = 0;
    ByteString addtional_param;
  };

  TZV_Dev_Search_Listener();
  ~TZV_Dev_Search_Listener() override;
  // At most every 30 ms: up to five datagrams.
  void Execute();

  Tparams params;
  std::function<bool(const ByteString& text)> on_before_send_msg;
  TZV_Command_Event on_recv_command;

 protected:
  void Activate() override;
  void Deactivate() override;

 private:
  void answer_search();
  void answer_command(std::string_view scrambled);

  std::unique_ptr<TYQ_UDP_Special_socket> udp;
  int64_t at_last_send_info = 0;
  int64_t at_last_execute = 0;
};

}  // namespace qelt

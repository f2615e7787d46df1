// Block flow control for bulk transfers over datagrams, and a hub that steps many client
// objects on one thread.
//
// Control packet (little-endian): magic 14632 twice (u16, u16), type (u8: 1 progress,
// 2 missing list, 3 complete), reserved (u8), session id (u32), index (i16: every block
// up to it has arrived, -1 for none), list length in bytes (u16), then in type 2 the
// missing block numbers (u16 each).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/bytes/byte_string.h"
#include "foundation/containers/ext_mem_idx_block.h"
#include "foundation/threads/threadfunc_timer.h"
#include "foundation/threads/yq_classes_active.h"

namespace qelt {

class TExThread;

// (destination address, destination port, data, length) -> the writer's result.
using TFC_Write_Func = std::function<int32_t(uint32_t dest_ip, int32_t dest_port, const void* data, int32_t len)>;
// (buffer, buffer length, wait in ms) -> bytes read, 0 or less for none.
using TFC_Read_Func = std::function<int32_t(void* buf, int32_t len, int32_t wait_msec)>;

struct TFC_Packet {
  static constexpr uint16_t kMagic = 14632;
  static constexpr int32_t kHeadSize = 14;
  static constexpr uint8_t kProgress = 1;
  static constexpr uint8_t kMissing = 2;
  static constexpr uint8_t kComplete = 3;
  // A missing list holds at most this many numbers (a packet of 2080 bytes).
  static constexpr int32_t kMaxMissing = 1033;

  uint8_t type = 0;
  uint32_t sess_id = 0;
  int16_t index = -1;
  std::vector<uint16_t> missing;  // type 2

  // A packet longer than 13 bytes with both magic fields; the list is what the datagram
  // holds of it (never more than its length field says).
  static bool parse(const void* data, int32_t len, TFC_Packet& out);
  std::string encode() const;
};

// The block store with the writer and the session both controllers share.
class TYQ_Flow_controler_base : public TYQ_IDX_Block_MEM {
 public:
  // True for a control packet; its session id in _sess_id.
  static bool is_fc_pkt(const void* data, int32_t len, uint32_t& _sess_id);

  TFC_Write_Func func_writeData;
  uint32_t sess_id = 0;
  int32_t window_size() const noexcept { return Fwindow_size; }
  void Setwindow_size(int32_t v) noexcept { Fwindow_size = v; }

 protected:
  int32_t write(uint32_t ip, int32_t port, const std::string& pkt);
  int32_t Fwindow_size = 30;
};

// The sending side: which of its max_pkts blocks the receiver has.
class TYQ_Flow_controler_send : public TYQ_Flow_controler_base {
 public:
  static constexpr uint16_t kNotAcked = 0;
  static constexpr uint16_t kAcked = 1;
  static constexpr uint16_t kMissing = 2;
  static constexpr int32_t kResendPerPacket = 3;

  int32_t max_pkts() const noexcept { return f_max_pkts; }
  // Every block's state starts not acknowledged.
  void Setmax_pkts(int32_t n);
  uint16_t pkt_state(int32_t idx) const;

  // -1 for anything but a control packet, else its type. Progress and missing lists
  // acknowledge blocks 0..index (cut to the blocks there are); a list then marks each
  // listed block above the index that is not acknowledged as missing (numbers at or above
  // max_pkts are ignored) and, with resend_now, resends up to three of them to address 0,
  // port 0. Complete acknowledges every block.
  int32_t S_handle_fc_pkt(const void* data, int32_t len, bool resend_now);
  // Resends the first missing block (it is then no longer missing); false when none.
  bool s_check_lost_idx_and_resend(uint32_t dest_ip, int32_t dest_port);
  // window_size + the first unacknowledged block - last_sent_idx; -1 when all are acked.
  int32_t s_calc_win_size(int32_t last_sent_idx);
  // Reads up to 1001 datagrams of at most 2048 bytes (no wait, or 3 ms after an empty
  // read): ends with 3 on a complete packet, handles other control packets with resends,
  // ends on any other datagram of 100 bytes or more, resends the first missing block
  // after an empty read. The last result.
  int32_t s_finished_check(const TFC_Read_Func& func_readData, int32_t wait_msec);
  // One read without waiting; a control packet read is handled without resending. The
  // packet's type, or -1.
  int32_t s_check_feedback(const TFC_Read_Func& func_readData, int32_t count);

 private:
  bool resend(int32_t idx, uint32_t ip, int32_t port);

  std::mutex state_m_;
  int32_t f_max_pkts = 0;
  std::vector<uint16_t> r_pkts_state;
};

// The receiving side: reports which blocks it has.
class TYQ_Flow_controler_recv : public TYQ_Flow_controler_base {
 public:
  // 0 for a control packet, -1 otherwise.
  int32_t R_handle_fc_pkt(const void* data, int32_t len);
  // cmd 1 progress (the last complete block), 2 the missing list (only when blocks are
  // missing), 3 complete. The writer's result, 0 when nothing was sent.
  int32_t R_send_state(int32_t cmd, uint32_t dest_ip, int32_t dest_port);
};

// A client object stepped by a hub.
class TYQ_TCP_cli_base : public TActive_Base_Class {
 public:
  struct TUserData {
    int64_t P1 = 0;
    int64_t P2 = 0;
    ByteString P3;
    void* P4 = nullptr;
  };

  TYQ_TCP_cli_base() = default;
  ~TYQ_TCP_cli_base() override { SetActive(false); }

  int32_t IDX() const noexcept { return f_idx.load(); }
  virtual void onTimer() {}
  virtual bool Match_Param(std::string_view /*param*/) { return false; }
  virtual void Execute() {}

  std::atomic<int32_t> f_idx{-1};
  std::atomic<int64_t> exec_count{0};
  TUserData userData;

 protected:
  void Activate() override {}
  void Deactivate() override {}
};

using TYQ_TCP_cli_Class = std::function<std::unique_ptr<TYQ_TCP_cli_base>()>;

// Up to 256 clients, owned by the hub: stepped on its thread (thread mode) or on each
// call of Execute, ticked once a second, and freed once they turned off after a step.
// Pointers the hub hands out stay valid until the client is freed that way, by clear or
// with the hub.
class TYQ_tcp_socket_cli_hub {
 public:
  static constexpr int32_t kSlots = 256;

  explicit TYQ_tcp_socket_cli_hub(bool threadMode);
  ~TYQ_tcp_socket_cli_hub();
  TYQ_tcp_socket_cli_hub(const TYQ_tcp_socket_cli_hub&) = delete;
  TYQ_tcp_socket_cli_hub& operator=(const TYQ_tcp_socket_cli_hub&) = delete;

  // Takes the client into the first free slot from minIdx on (conn is then empty); the
  // slot, or -1 when all are taken (conn is left with the caller).
  int32_t add(std::unique_ptr<TYQ_TCP_cli_base>& conn);
  // A new client of the class in a reserved slot; null when all are taken.
  TYQ_TCP_cli_base* NewClient(const TYQ_TCP_cli_Class& cls);
  TYQ_TCP_cli_base* FindClient(std::string_view param);
  TYQ_TCP_cli_base* Get(int32_t idx);
  // A client of this hub is turned off (the hub frees it after its next step): true.
  // Anything else is not the hub's to free: false.
  bool closeClient(TYQ_TCP_cli_base* cli);
  bool closeClient(int32_t idx);
  // Frees every client but except_cli (the hub thread is stopped first; the next add
  // starts it again).
  void clear(TYQ_TCP_cli_base* except_cli);

  // One pass: every client from minIdx is stepped, clients that turned off after a step
  // are freed, then the due timer work runs.
  void Execute();

  int32_t minIdx() const noexcept { return FminIdx.load(); }
  void SetminIdx(int32_t v) noexcept { FminIdx.store(v); }
  int32_t MaxIdx() const noexcept { return fmaxIdx.load(); }
  int32_t count() const noexcept { return fcount.load(); }
  std::function<void(TYQ_tcp_socket_cli_hub* Sender)> on_ext_exec;

 private:
  void start_thread_locked();
  void stop_thread();
  void tick();

  std::recursive_mutex lock;
  std::array<std::unique_ptr<TYQ_TCP_cli_base>, kSlots> cli_list;
  std::array<bool, kSlots> reserved{};
  TExThreadRef th;  // under lock
  const bool f_thread_mode;
  std::atomic<int32_t> FminIdx{1};
  std::atomic<int32_t> fmaxIdx{20};
  std::atomic<int32_t> fcount{0};
  std::shared_ptr<ITimer_Task> timer_task;
};

}  // namespace qelt

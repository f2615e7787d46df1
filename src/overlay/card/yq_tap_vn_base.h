// The network-card driver base: a driver moves whole Ethernet frames between the overlay
// and a card (the in-process virtual card, or an operating-system tap device). The base
// holds the card parameters, a one-second timer that only advances when the owner calls
// Execute, and a few frame tests and utilities.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "foundation/bytes/byte_string.h"
#include "foundation/threads/rlock.h"
#include "foundation/threads/threadfunc_timer.h"
#include "foundation/threads/yq_classes_active.h"
#include "overlay/vpn/tlqn_common.h"

namespace qelt {

struct TYQ_Tap_Params {
  ByteString NC_Mac_Addr_String;  // "aa:bb:cc:dd:ee:ff"
  ByteString NC_ID;
  ByteString NC_Name;
  TByte6 NC_Mac_Addr{};
  ByteString Static_IP_Addr = "0.0.0.0";
  ByteString Static_IP_Mask = "255.255.255.0";
  ByteString address_mode = "dhcp";
  uint32_t Current_IP_Int = 0;   // network order, first octet in the low byte
  uint32_t Current_IP_Int2 = 0;  // same form
  int32_t MTU_Length = 1420;
  ByteString TunTap_mode = "tap";
};

// The interval of a driver's periodic task (tick_1s).
inline constexpr int64_t kTap_Tick_Msec = 1000;

class TYQ_Tap_Drivers_base;
using TYQ_Tap_Notify = std::function<void(TYQ_Tap_Drivers_base* sender)>;

class TYQ_Tap_Drivers_base : public TActive_Base_Class {
 public:
  // Switches itself off first: a subclass's destructor must do the same before its own
  // fields go (the base cannot reach a subclass's Deactivate).
  ~TYQ_Tap_Drivers_base() override;

  // Called when the per-second task runs, with the task's run count (1, 2, ...). At
  // n mod 30 = 20, while active, calls tick_30s.
  virtual void tick_1s(int64_t n);
  virtual void tick_30s() {}
  // Runs the due timer tasks while active; true.
  virtual bool Execute();
  // A frame from the overlay into the card; the result is the driver's.
  virtual int32_t Write_Data(const uint8_t* frame, int32_t len);
  // The next frame leaving the card: points data at it (valid until the next call).
  virtual int32_t Read_Data(const uint8_t*& data, int32_t& len);
  // The same, copied into the caller's buffer.
  virtual int32_t Read_Data_Directly(uint8_t* buf, int32_t size);
  virtual void set_ip_address(std::string_view ip, std::string_view mask);
  // Drivers that have no such address raise EAbstractError.
  virtual void set_ppp_ip_addr();
  virtual void set_add_ip_address2(int32_t index, std::string_view ip, std::string_view mask);
  // Only a trimmed text of exactly 17 characters ("aa:bb:cc:dd:ee:ff") is taken.
  virtual void set_mac_addr(std::string_view text);

  // Runs a program from its words (never through a shell). With wait its standard output
  // (and error) is returned once it ends; without, it is started in the background and
  // the result is empty.
  static ByteString RunCMD(const std::vector<ByteString>& argv, bool wait);
  static ByteString socket_ip_intToStr(uint32_t ip);
  // The first virtual card (virtual_card true), else the operating system's tap driver.
  // Null when that driver is not built on this platform.
  static std::unique_ptr<TYQ_Tap_Drivers_base> CreateNew(bool virtual_card);
  // Longer than 13 bytes with a destination beginning 33:33.
  static bool is_ip6_discovery(const uint8_t* frame, int32_t len) noexcept;
  // At least 14 bytes with a destination beginning 01:00:5e and a fourth byte below 0x80.
  static bool is_ethMulticast(const uint8_t* frame, int32_t len) noexcept;
  // Hands a 42-byte ARP reply from this card to Write_Data: only while active in "tap"
  // mode with a target address and MAC given. An empty or unreadable sender text means
  // Current_IP_Int.
  void set_arp_response(std::string_view target_ip, std::string_view sender_ip, std::string_view target_mac);

  // How many times the per-second task has run (ticks a driver slept through included).
  int64_t tick_count();
  ByteString Error_Text() const;
  TYQ_Tap_Params params;
  TYQ_Tap_Notify On_NC_IP_Addr_Change;
  int64_t dev_handle = -1;

 protected:
  TYQ_Tap_Drivers_base();
  void Activate() override {}
  void Deactivate() override {}
  void set_error_text(ByteString t);
  // The callback, read under the lock and called outside it.
  void fire_ip_addr_change();

  std::shared_ptr<ITimer_Task> Timer_Task;
  // The handle of the per-second task in Timer_Task.
  int64_t tick_task_ = 0;
  RecursiveLock lock;

 private:
  mutable std::mutex error_m_;
  ByteString fError_Text;
};

// "aa:bb:cc:dd:ee:ff" (17 characters, hexadecimal pairs) into six bytes; false otherwise.
bool tap_parse_mac_text(std::string_view text, TByte6& out) noexcept;

}  // namespace qelt

/*
 * Supplies what card drivers share: strict MAC text parsing, a periodic tick, program launching,
 * frame tests and an ARP reply builder. Time moves only when the owner calls Execute on an active
 * driver, which runs the timer task and through it tick_1s. The card parameters and the address
 * callback are guarded by lock, the error text by a mutex of its own. Values are copied out under
 * the lock before a callback or Write_Data is called.
 */
#include "overlay/card/yq_tap_vn_base.h"

#include <mutex>
#include <string>

#include "foundation/process/yq_sys_process_runner.h"
#include "foundation/system/os_funcs.h"
#include "foundation/text/ex_funcs_text.h"
#include "foundation/threads/guarded_call.h"
#include "net/sockets/yq_socket_basefunc.h"
#include "net/sockets/yq_socket_common.h"

namespace qelt {

namespace {

int tap_hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool tap_parse_mac_text(std::string_view text, TByte6& out) noexcept {
  if (text.size() != 17) return false;
  TByte6 m{};
  for (size_t i = 0; i < 6; ++i) {
    // Pairs start at 0, 3, 6, 9, 12 and 15, so the colons sit at 2, 5, 8, 11 and 14; nothing
    // follows the last pair.
    const size_t at = i * 3;
    const int hi = tap_hex_digit(text[at]);
    const int lo = tap_hex_digit(text[at + 1]);
    if (hi < 0 || lo < 0) return false;
    if (i < 5 && text[at + 2] != ':') return false;
    m[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  // Written only after all six pairs have parsed, so a refused text leaves the caller's value as
  // it was.
  out = m;
  return true;
}

TYQ_Tap_Drivers_base::TYQ_Tap_Drivers_base() : Timer_Task(new_timer_task(false)) {
  // The task holds no reference to the driver's lifetime beyond the list, which the
  // driver owns: it goes with the driver.
  tick_task_ = Timer_Task->Add_Task(kTap_Tick_Msec, 0, [this](int64_t, int64_t n, bool&) { tick_1s(n); });
}

TYQ_Tap_Drivers_base::~TYQ_Tap_Drivers_base() {
  SetActive(false);
  if (Timer_Task) Timer_Task->Clear();
}

void TYQ_Tap_Drivers_base::tick_1s(int64_t n) {
  // True on runs 20, 50, 80 and so on.
  if (Active() && n % 30 == 20) tick_30s();
}

bool TYQ_Tap_Drivers_base::Execute() {
  if (Active() && Timer_Task) Timer_Task->Execute();
  return true;
}

int32_t TYQ_Tap_Drivers_base::Write_Data(const uint8_t*, int32_t) { return 0; }

int32_t TYQ_Tap_Drivers_base::Read_Data(const uint8_t*& data, int32_t& len) {
  data = nullptr;
  len = 0;
  return 0;
}

int32_t TYQ_Tap_Drivers_base::Read_Data_Directly(uint8_t*, int32_t) { return 0; }

void TYQ_Tap_Drivers_base::set_ip_address(std::string_view, std::string_view) {}

void TYQ_Tap_Drivers_base::set_ppp_ip_addr() { throw EAbstractError("TYQ_Tap_Drivers_base.set_ppp_ip_addr"); }

void TYQ_Tap_Drivers_base::set_add_ip_address2(int32_t, std::string_view, std::string_view) {
  throw EAbstractError("TYQ_Tap_Drivers_base.set_add_ip_address2");
}

void TYQ_Tap_Drivers_base::set_mac_addr(std::string_view text) {
  const ByteString t = trim_text(ByteString(text));
  TByte6 m{};
  // A text that does not parse keeps the previous address; otherwise text and bytes change
  // together under the lock, so they cannot disagree.
  if (t.size() != 17 || !tap_parse_mac_text(t.view(), m)) return;
  LockGuard g(lock);
  params.NC_Mac_Addr_String = t;
  params.NC_Mac_Addr = m;
}

ByteString TYQ_Tap_Drivers_base::RunCMD(const std::vector<ByteString>& argv, bool wait) {
  if (argv.empty()) return {};
  if (!wait) {
    guarded_call("TYQ_Tap_Drivers_base.RunCMD", [&] { TProcess::spawn_detached(argv); });
    return {};
  }
  std::string out;
  guarded_call("TYQ_Tap_Drivers_base.RunCMD", [&] {
    TProcess p;
    p.SetArgv(argv);
    p.SetOptions(po(poUsePipes) | po(poStderrToOutPut));
    p.Execute();
    // A program that reads its input sees the end at once instead of waiting for text that will
    // not come.
    p.CloseInput();
    char buf[4096];
    // The pipe ends when the program (and whatever it left holding the pipe) is done.
    for (int32_t got; (got = p.Output()->Read(buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(got));
    // Waiting comes after draining: a program that fills the pipe would block on it while this
    // side waited for its exit.
    p.WaitOnExit();
  });
  return ByteString(std::move(out));
}

ByteString TYQ_Tap_Drivers_base::socket_ip_intToStr(uint32_t ip) { return sock_ip_int_to_str(ip); }

bool TYQ_Tap_Drivers_base::is_ip6_discovery(const uint8_t* frame, int32_t len) noexcept {
  // 33:33 begins the MAC of any IPv6 multicast, so more than neighbour discovery passes; the
  // payload is not looked at.
  return frame != nullptr && len > 13 && frame[0] == 0x33 && frame[1] == 0x33;
}

bool TYQ_Tap_Drivers_base::is_ethMulticast(const uint8_t* frame, int32_t len) noexcept {
  // IPv4 multicast fills just the low 23 bits of the MAC, which leaves the top bit of the fourth
  // byte clear.
  return frame != nullptr && len >= 14 && frame[0] == 0x01 && frame[1] == 0x00 && frame[2] == 0x5e && frame[3] < 0x80;
}

void TYQ_Tap_Drivers_base::set_arp_response(std::string_view target_ip, std::string_view sender_ip,
                                            std::string_view target_mac) {
  if (!Active() || target_ip.empty() || target_mac.empty()) return;
  TByte6 mac{};
  TByte6 own{};
  uint32_t sender = 0;
  {
    // Mode, MAC and address are taken in one hold, which ends before the virtual Write_Data is
    // called.
    LockGuard g(lock);
    if (params.TunTap_mode.view() != "tap") return;
    own = params.NC_Mac_Addr;
    sender = params.Current_IP_Int;
  }
  if (!tap_parse_mac_text(trim_text(ByteString(target_mac)).view(), mac)) return;
  const uint32_t s = TYQ_Socket_Funcs::IP_StrToint(sender_ip);
  if (!sender_ip.empty() && s != 0) sender = s;
  uint8_t frame[TYQ_Ether_ARP_PKT::size];
  make_arp_frame(2, own, mac, sender, own, TYQ_Socket_Funcs::IP_StrToint(target_ip), mac, frame);
  Write_Data(frame, TYQ_Ether_ARP_PKT::size);
}

int64_t TYQ_Tap_Drivers_base::tick_count() {
  int64_t n = 0;
  int64_t last = 0;
  return Timer_Task->Task_Runs(tick_task_, n, last) ? n : 0;
}

ByteString TYQ_Tap_Drivers_base::Error_Text() const {
  std::lock_guard<std::mutex> g(error_m_);
  return fError_Text;
}

void TYQ_Tap_Drivers_base::set_error_text(ByteString t) {
  std::lock_guard<std::mutex> g(error_m_);
  fError_Text = std::move(t);
}

void TYQ_Tap_Drivers_base::fire_ip_addr_change() {
  TYQ_Tap_Notify cb;
  {
    LockGuard g(lock);
    // The copy lets the callback change the card, or replace itself, without the lock being held
    // around it.
    cb = On_NC_IP_Addr_Change;
  }
  if (cb) cb(this);
}

}  // namespace qelt

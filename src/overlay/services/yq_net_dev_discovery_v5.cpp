/*
 * Finds devices on the local network over UDP broadcast, from both the asking and the answering
 * side. The searcher's poll step broadcasts a search, drops devices that fell silent, then reads
 * datagrams; each goes through on_datagram to device_info, which keeps the list and raises the
 * online, update and offline events, or to command_answer. The listener's Execute takes searches
 * and commands from the same port and broadcasts its replies to it. Both sides pack their fields
 * as scrambled name=value text and share the base's short memory of message ids, which drops
 * repeats. A side must be switched on first, since that opens its socket.
 */
#include "overlay/services/yq_net_dev_discovery_v5.h"

#include <poll.h>

#include <array>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "foundation/bytes/bounded_reader.h"
#include "foundation/bytes/byte_order.h"
#include "foundation/digest/yq_encoder_base64.h"
#include "foundation/json/ex_funcs_json.h"
#include "foundation/system/ex_funcs_time.h"
#include "foundation/text/ex_funcs_num.h"
#include "foundation/text/ex_funcs_param.h"
#include "foundation/text/ex_funcs_text.h"
#include "foundation/threads/guarded_call.h"
#include "net/sockets/yq_cli_socket_udp.h"
#include "net/sockets/yq_socket_basefunc.h"
#include "overlay/vpn/overlay_constants.h"

namespace qelt {

namespace {

constexpr int32_t kZV_Read_Size = 8'192;
constexpr std::string_view kZV_Broadcast = "255.255.255.255";

// The local IPv4 addresses, loopback and 0.0.0.0 left out.
std::vector<ByteString> zv_local_addresses() {
  // fetch_token takes one piece off the front of rest, so the loop ends when rest is used up;
  // empty pieces are skipped.
  std::vector<ByteString> out;
  ByteString rest = sock_local_ips();
  while (!rest.empty()) {
    ByteString ip = fetch_token(rest, ",");
    if (!ip.empty()) out.push_back(std::move(ip));
  }
  return out;
}

ByteString zv_param(std::string_view text, std::string_view name) { return param_get(text, name, ",", "="); }

// A value outside 32 bits becomes 0 instead of being cut: 4294967296 and -1 both give 0.
uint32_t zv_param_u32(std::string_view text, std::string_view name) {
  const int64_t v = param_get_int(text, name, ",");
  return v < 0 || v > 0xFFFFFFFFll ? 0 : static_cast<uint32_t>(v);
}

// A device's identity as the list's key: identities differ by more than ASCII case.
std::string zv_device_key(std::string_view uuid) {
  // Lookups, inserts and erases in Device_List must all use this key; an erase with the raw
  // identity could miss its entry and leave it behind after its order nodes are gone.
  std::string k(uuid);
  for (char& c : k) c = static_cast<char>(fold_byte(static_cast<unsigned char>(c)));
  return k;
}

// An empty needle matches nothing, so a device that names no type is not taken for a match.
bool zv_contains_nocase(std::string_view hay, std::string_view needle) {
  if (needle.empty() || needle.size() > hay.size()) return false;
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    size_t k = 0;
    while (k < needle.size() && fold_byte(static_cast<unsigned char>(hay[i + k])) ==
                                    fold_byte(static_cast<unsigned char>(needle[k]))) {
      ++k;
    }
    if (k == needle.size()) return true;
  }
  return false;
}

// A datagram to dest:port from bind_ip (source port chosen by the system); broadcast
// allowed, so that a subnet's broadcast address can be the destination too.
void zv_send_from(std::string_view bind_ip, std::string_view dest, int32_t port, const std::string& data) {
  // Best effort: a failure at any step sends nothing and is not reported to the caller.
  const int fd = sock_new_udp();
  if (fd < 0) return;
  sock_set_option(fd, 5, 1);
  sock_set_option(fd, 6, 1);
  if (sock_bind_host(fd, bind_ip, 0) != 0) {
    // Until the socket object below takes the descriptor, this function has to close it itself.
    sock_close(fd);
    return;
  }
  TYQ_UDP_Special_socket s(fd);
  s.SetActive(true);
  if (s.Active()) s.WriteDataTo(dest, port, data.data(), static_cast<int32_t>(data.size()));
}

// kind, 16-bit length, text (a longer text cannot be framed and is not sent).
std::string zv_kind_datagram(uint16_t kind, std::string_view text) {
  // A 300-byte text under kind 0x9876 becomes 76 98 2C 01 and then the text, 304 bytes in all.
  // Callers test for the empty result before sending.
  std::string out;
  if (text.size() > 0xFFFF) return out;
  ByteWriter(out).u16le(kind).u16le(static_cast<uint16_t>(text.size())).text(text);
  return out;
}

// The /24 broadcast address of a dotted quad ("a.b.c.255").
ByteString zv_subnet_broadcast(std::string_view ip) {
  const size_t dot = ip.rfind('.');
  if (dot == std::string_view::npos) return ByteString();
  std::string s(ip.substr(0, dot));
  s += ".255";
  return ByteString(std::move(s));
}

}  // namespace

std::string zv_search_datagram() {
  // The length matters as much as the tag: the listener ignores anything under 32 bytes.
  std::string d(32, '\0');
  auto b = as_writable_bytes(d);
  store_le32(b, 0, kZV_Search_Tag);
  store_le32(b, 12, kZV_Search_Fixed);
  return d;
}

std::unique_ptr<TYQ_UDP_Special_socket> zv_open_socket(int32_t port) {
  const int fd = sock_new_udp();
  if (fd < 0) return nullptr;
  sock_set_option(fd, 5, 1);
  sock_set_option(fd, 6, 1);
  sock_set_option(fd, 2, 1'048'576);
  if (sock_bind_host(fd, "0.0.0.0", port) != 0) {
    // A failed bind must release the descriptor here, because no socket object holds it yet.
    sock_close(fd);
    return nullptr;
  }
  auto s = std::make_unique<TYQ_UDP_Special_socket>(fd);
  s->SetActive(true);
  if (!s->Active()) return nullptr;
  return s;
}

// ---- TZV_Search_Base ----

bool TZV_Search_Base::remember_msg_id(const ByteString& id) {
  // The scan and the insert share one lock, so two threads bringing the same id cannot both get
  // true. A known id keeps its place in the queue; seeing it again does not make it stay longer.
  std::lock_guard g(msg_m_);
  for (const auto& k : msg_ids) {
    if (k == id) return false;
  }
  while (msg_ids.size() >= kMax_Msg_Ids) msg_ids.pop_front();
  msg_ids.push_back(id);
  return true;
}

bool TZV_Search_Base::knows_msg_id(const ByteString& id) const {
  std::lock_guard g(msg_m_);
  for (const auto& k : msg_ids) {
    if (k == id) return true;
  }
  return false;
}

size_t TZV_Search_Base::msg_id_count() const {
  std::lock_guard g(msg_m_);
  return msg_ids.size();
}

void TZV_Search_Base::clear_msg_ids() {
  std::lock_guard g(msg_m_);
  // After a restart, ids seen before it count as new again.
  msg_ids.clear();
}

// ---- TZV_Dev_Searchor ----

TZV_Dev_Searchor::TZV_Dev_Searchor(bool thread_mode) : f_thread_mode(thread_mode) {}

// Switching off has to happen here: in the base destructor this class's Deactivate could no longer
// be reached, and its members would already be gone.
TZV_Dev_Searchor::~TZV_Dev_Searchor() { SetActive(false); }

void TZV_Dev_Searchor::Activate() {
  // Command answers are matched against this identity, so a caller that leaves it empty gets a
  // random one of 24 digits.
  if (searchor_uuid.empty()) searchor_uuid = rand_digits(24);
  if (Dev_TYpe.empty()) {
    FActive.store(false, std::memory_order_release);
    throw std::runtime_error(kZV_Need_Dev_Type);
  }
  // A failed bind does not stop the start: UDP_SVR stays null, and the poll step then only expires
  // devices.
  if (bind_port >= 0) UDP_SVR = zv_open_socket(bind_port);
  std::vector<TZV_Device_Ref> gone;
  {
    std::lock_guard g(lock);
    clear_devices(gone);
  }
  // Makes the first poll step search at once, whatever last_sent_request still holds from an
  // earlier run.
  sent_once_ = false;
  if (f_thread_mode) {
    TExThread* t = TExThread::Create();
    t->Name = "discovery";
    t->onExec = [this](TExThread* sender) { poll_step(sender); };
    Th = TExThreadRef(t);
    t->start();
  }
}

void TZV_Dev_Searchor::Deactivate() {
  // The loop thread goes first, since its step uses the socket and the list taken down below.
  TExThread::CloseAndNil(Th);
  std::vector<TZV_Device_Ref> gone;
  {
    std::lock_guard g(lock);
    clear_devices(gone);
  }
  UDP_SVR.reset();
  clear_msg_ids();
}

void TZV_Dev_Searchor::Execute() {
  if (f_thread_mode) return;
  guarded_call("TZV_Dev_Searchor.Execute", [&] { poll_step(nullptr); });
}

void TZV_Dev_Searchor::send_search() {
  const std::string d = zv_search_datagram();
  // One broadcast per local address, so that each attached network is asked and not just the
  // default route's. The source port does not matter, because devices answer to the search port.
  for (const ByteString& ip : zv_local_addresses()) {
    udp_send_once(kZV_Broadcast, kZV_Search_Port, d.data(), static_cast<int32_t>(d.size()), ip.view(), 0);
  }
}

void TZV_Dev_Searchor::poll_step(TExThread* th) {
  if (!Active()) return;
  const int64_t t = tick_msec();
  // With a span of 2,000 and the last search at tick 10,000, the next is due at 12,001. The read
  // limit and the idle times below add 1 to agree with this strict comparison; without it the
  // thread would wake one tick early.
  if (!sent_once_ || t - last_sent_request > params.re_send_time_span_msec) {
    sent_once_ = true;
    last_sent_request = t;
    expire();
    if (UDP_SVR) send_search();
  }
  // Without a socket there is nothing to read, but the thread must still wake for the next expiry
  // pass.
  if (!UDP_SVR) {
    if (th) th->IdleUntil(last_sent_request + params.re_send_time_span_msec + 1);
    return;
  }
  std::array<uint8_t, kZV_Read_Size> buf{};
  // Thread mode waits on the socket between passes instead of inside the read.
  const int32_t wait = th ? 0 : 5;
  // Datagrams may keep coming for ever: the step ends when the next search is due, or at
  // the end its owner set, whatever is still waiting.
  int64_t end = last_sent_request + params.re_send_time_span_msec + 1;
  if (const int64_t e = read_end_.load(); e > 0 && e < end) end = e;
  while (Active() && tick_msec() < end) {
    const int32_t n = UDP_SVR->ReadData(buf.data(), kZV_Read_Size, wait, nullptr, nullptr);
    if (n <= 0) break;
    guarded_call("TZV_Dev_Searchor.datagram", [&] { on_datagram(buf.data(), static_cast<size_t>(n)); });
  }
  if (th) {
    // The thread sleeps until a datagram arrives or the next search is due, whichever comes first.
    th->IdleWatch(UDP_SVR->socketHandle(), POLLIN);
    th->IdleUntil(last_sent_request + params.re_send_time_span_msec + 1);
  }
}

void TZV_Dev_Searchor::on_datagram(const uint8_t* data, size_t len) {
  if (len < 21) return;
  BoundedReader r(ByteSpan(data, len));
  uint16_t kind = 0, n = 0;
  r.u16le(kind);
  r.u16le(n);
  // Searches and commands arrive on this port too; their first two bytes read as 0xAA47 or 0xAA48,
  // so they are dropped here.
  if (kind != kZV_Dev_Info_Kind && kind != kZV_Command_Answer_Kind) return;
  // A length past the datagram's end reads what came.
  std::string_view text;
  // For a 30-byte datagram that claims 100 bytes of text, 26 remain after the header and 26 are
  // read.
  if (!r.text(n < r.remaining() ? n : r.remaining(), text)) return;
  if (kind == kZV_Dev_Info_Kind) {
    device_info(text);
  } else {
    command_answer(text);
  }
}

void TZV_Dev_Searchor::device_info(std::string_view scrambled) {
  const ByteString text = hex_xor_decode(scrambled);
  const ByteString uuid = zv_param(text, "uuid");
  if (uuid.empty()) return;
  const ByteString type = zv_param(text, "dev_type");
  // Dev_TYpe may list several types, so the device's type is searched for inside it, ignoring
  // case. A device of type "all" matches every searcher.
  if (!(type.view() == "all" || zv_contains_nocase(Dev_TYpe, type))) return;
  const int64_t now = now_msec();
  const std::string key = zv_device_key(uuid);
  TZV_Device_Ref updated, added, evicted;
  {
    std::lock_guard g(lock);
    if (const auto it = Device_List.find(key); it != Device_List.end()) {
      TDev_Slot& slot = it->second;
      // Holders may be reading the old record without the lock, so a copy is changed and swapped
      // in. Only the raw text and the time are renewed; the parsed fields keep the values of the
      // first answer.
      auto copy = std::make_shared<TZV_Device_Info>(*slot.dev);
      copy->raw_str = text;
      copy->last_popo = now;
      slot.dev = copy;
      // splice moves the node to the fresh end without invalidating slot.age.
      age_order_.splice(age_order_.end(), age_order_, slot.age);
      updated = slot.dev;
    } else if (Active()) {
      if (Device_List.size() >= kZV_Max_Devices) {
        TDev_Slot* stalest = age_order_.front();
        // Keeps the record alive past the erase below, which destroys the slot; its identity is
        // still needed for the key and for the offline event.
        evicted = stalest->dev;
        found_order_.erase(stalest->found);
        age_order_.pop_front();
        Device_List.erase(zv_device_key(evicted->uuid));
      }
      auto dev = std::make_shared<TZV_Device_Info>();
      dev->raw_str = text;
      dev->uuid = uuid;
      dev->Mac_Addr = zv_param(text, "mac");
      dev->Dev_type = type;
      dev->HostIP = zv_param(text, "ip");
      dev->TCP_Port = zv_param_u32(text, "TCPPort");
      dev->UDP_Port = zv_param_u32(text, "UDPPort");
      dev->HTTP_Port = zv_param_u32(text, "HTTPPort");
      dev->Dev_SN = zv_param(text, "dev_sn");
      dev->last_popo = now;
      TDev_Slot& slot = Device_List[key];
      slot.dev = dev;
      slot.found = found_order_.insert(found_order_.end(), &slot);
      slot.age = age_order_.insert(age_order_.end(), &slot);
      added = std::move(dev);
    }
  }
  // Events run after the lock is released, so a handler may call Find_Dev, Dev_Count or reset
  // without deadlocking on this non-recursive mutex.
  if (evicted && on_dev_offline) on_dev_offline(evicted);
  if (updated && on_dev_update) on_dev_update(updated);
  if (added && on_dev_online) on_dev_online(added);
}

// The caller holds the lock. The references move to gone so that records are freed only after it
// is released, and the orders are emptied before the map nodes they point at.
void TZV_Dev_Searchor::clear_devices(std::vector<TZV_Device_Ref>& gone) {
  for (TDev_Slot* slot : found_order_) gone.push_back(std::move(slot->dev));
  found_order_.clear();
  age_order_.clear();
  Device_List.clear();
}

void TZV_Dev_Searchor::expire() {
  std::vector<TZV_Device_Ref> gone;
  {
    std::lock_guard g(lock);
    if (!Active()) return;
    const int64_t now = now_msec();
    for (auto it = found_order_.begin(); it != found_order_.end();) {
      TDev_Slot* slot = *it;
      // Runs only when a search is due, so a silent device leaves at the first search after its
      // 15,000 ms have passed, not exactly then.
      if (now - slot->dev->last_popo <= kZV_Device_Expiry_Msec) {
        ++it;
        continue;
      }
      // The reference is saved first and the map entry erased last, because the slot holds the
      // iterators used in between and lives in the map.
      gone.push_back(slot->dev);
      age_order_.erase(slot->age);
      it = found_order_.erase(it);
      Device_List.erase(zv_device_key(gone.back()->uuid));
    }
  }
  if (!on_dev_offline) return;
  for (const auto& d : gone) guarded_call("TZV_Dev_Searchor.on_dev_offline", [&] { on_dev_offline(d); });
}

void TZV_Dev_Searchor::command_answer(std::string_view scrambled) {
  const ByteString text = hex_xor_decode(scrambled);
  // Answers for other searchers are turned away before their id is remembered, so they cannot push
  // out ids that matter here.
  if (!on_recv_command || !same_text(zv_param(text, "uuid"), searchor_uuid)) return;
  if (!remember_msg_id(zv_param(text, "msg_uuid"))) return;
  on_recv_command(zv_param(text, "from_uuid"), text);
}

TZV_Device_Ref TZV_Dev_Searchor::Find_Dev(std::string_view uuid) const {
  const std::string key = zv_device_key(uuid);
  std::lock_guard g(lock);
  const auto it = Device_List.find(key);
  return it == Device_List.end() ? nullptr : it->second.dev;
}

int32_t TZV_Dev_Searchor::Dev_Count() const {
  std::lock_guard g(lock);
  return static_cast<int32_t>(Device_List.size());
}

TZV_Device_Ref TZV_Dev_Searchor::Get_Device(int32_t index) const {
  std::lock_guard g(lock);
  if (index < 0 || static_cast<size_t>(index) >= found_order_.size()) return nullptr;
  // From the nearer end: a caller walking the list pays at most half of it per device.
  if (static_cast<size_t>(index) < found_order_.size() / 2)
    return (*std::next(found_order_.begin(), index))->dev;
  // With 10 devices, index 7 is in the far half and is reached by stepping back 3 from the end.
  return (*std::prev(found_order_.end(), static_cast<std::ptrdiff_t>(found_order_.size()) - index))->dev;
}

void TZV_Dev_Searchor::reset() {
  // Declared before the guard and so destroyed after it: the records are freed outside the lock.
  // No offline events are raised.
  std::vector<TZV_Device_Ref> gone;
  std::lock_guard g(lock);
  clear_devices(gone);
}

void TZV_Dev_Searchor::send_command(std::string_view target_uuid, std::string_view text) {
  if (!Active()) return;
  const ByteString id = rand_digits(24);
  // Marks the id as seen, so an answer carrying it back would be dropped; the listener puts a new
  // id in each answer.
  remember_msg_id(id);
  ByteString t{text};
  param_set(t, "uuid", target_uuid, "=", ",");
  param_set(t, "from_uuid", searchor_uuid, "=", ",");
  param_set(t, "msg_uuid", id, "=", ",");
  const ByteString scrambled = hex_xor_encode(t, overlay_constants().discovery_command_key);
  std::string d;
  // The tag and the four filler bytes make the 8-byte head that the listener skips.
  ByteWriter(d).u32le(kZV_Command_Tag).text("AAAA").text(scrambled);
  for (const ByteString& ip : zv_local_addresses()) {
    udp_send_once(kZV_Broadcast, kZV_Search_Port, d.data(), static_cast<int32_t>(d.size()), ip.view(),
                  kZV_Command_Source_Port);
  }
}

ByteString TZV_Dev_Searchor::devSearching(std::string_view dev_types, int32_t timeout_msec) {
  if (timeout_msec <= 0) timeout_msec = kZV_Default_Search_Msec;
  TZV_Dev_Searchor s(false);
  s.params.re_send_time_span_msec = 600;
  s.Dev_TYpe = ByteString(dev_types);
  const int64_t start = tick_msec();
  // Keeps a stream of datagrams from holding a step past the timeout; the loop below checks the
  // time only between steps.
  s.set_read_end(start + timeout_msec + 1);
  s.SetActive(true);
  // At the default 2,500 ms and a 600 ms span this sends about five searches, so one lost datagram
  // does not hide a device.
  while (tick_msec() - start <= timeout_msec) {
    s.Execute();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string out = "[";
  // Devices come in the order found; the first index past the end gives null and ends the loop.
  for (int32_t i = 0;; ++i) {
    const TZV_Device_Ref d = s.Get_Device(i);
    if (!d) break;
    if (i > 0) out += ",";
    out += json_make({"uuid", d->uuid, "dev_sn", d->Dev_SN, "data", base64_encode(d->raw_str)}).view();
  }
  out += "]";
  return ByteString(std::move(out));
}

// ---- TZV_Dev_Search_Listener ----

TZV_Dev_Search_Listener::TZV_Dev_Search_Listener() = default;

TZV_Dev_Search_Listener::~TZV_Dev_Search_Listener() { SetActive(false); }

void TZV_Dev_Search_Listener::Activate() { udp = zv_open_socket(kZV_Search_Port); }

void TZV_Dev_Search_Listener::Deactivate() {
  udp.reset();
  clear_msg_ids();
}

void TZV_Dev_Search_Listener::Execute() {
  if (!Active() || !udp) return;
  const int64_t t = tick_msec();
  // Calls closer together than 30 ms return at once, so an owner may call this from a fast loop.
  if (t - at_last_execute < 30) return;
  at_last_execute = t;
  std::array<uint8_t, kZV_Read_Size> buf{};
  for (int i = 0; i < 5; ++i) {
    const int32_t n = udp->ReadData(buf.data(), kZV_Read_Size, 2, nullptr, nullptr);
    // Ends the pass when nothing more came, and also guarantees the bytes for the tag and the
    // 8-byte command head read below.
    if (n < 32) break;
    const uint32_t tag = load_le32(ByteSpan(buf.data(), static_cast<size_t>(n)), 0);
    if (tag == kZV_Search_Tag && !params.dev_type.empty()) {
      answer_search();
    } else if (tag == kZV_Command_Tag) {
      answer_command(std::string_view(reinterpret_cast<const char*>(buf.data()) + 8, static_cast<size_t>(n) - 8));
    }
  }
}

void TZV_Dev_Search_Listener::answer_search() {
  at_last_send_info = now_msec();
  for (const ByteString& ip : zv_local_addresses()) {
    ByteString t;
    // Without a configured address the device reports the one it is sending from, so the text is
    // built anew for each interface.
    const ByteString& dev_ip = params.Dev_IP.empty() || params.Dev_IP.view() == "0.0.0.0" ? ip : params.Dev_IP;
    param_set(t, "dev_type", params.dev_type, "=", ",");
    param_set(t, "uuid", params.uuid, "=", ",");
    param_set(t, "ip", dev_ip, "=", ",");
    param_set(t, "mac", params.MAC_addr, "=", ",");
    // Fields such as dev_sn or TCPPort, which the searcher reads, are not set above and have to
    // come in through this text.
    if (!params.addtional_param.empty()) t = ByteString(std::string(t.view()) + "," + std::string(params.addtional_param.view()));
    // A refusal skips this address only; the others are still tried.
    if (on_before_send_msg && !on_before_send_msg(t)) continue;
    const std::string d = zv_kind_datagram(kZV_Dev_Info_Kind, hex_xor_encode(t, overlay_constants().discovery_device_key));
    if (!d.empty()) zv_send_from(ip, kZV_Broadcast, kZV_Search_Port, d);
  }
}

void TZV_Dev_Search_Listener::answer_command(std::string_view scrambled) {
  const ByteString text = hex_xor_decode(scrambled);
  if (!on_recv_command || !same_text(zv_param(text, "uuid"), params.uuid)) return;
  // The same command arrives once per sending address with one id; this runs the handler for the
  // first copy only. The id stays remembered even when the handler gives no answer.
  if (!remember_msg_id(zv_param(text, "msg_uuid"))) return;
  const ByteString from = zv_param(text, "from_uuid");
  ByteString answer = on_recv_command(from, text);
  if (answer.empty()) return;
  // Sender and target change places, so the searcher finds its own identity under uuid.
  param_set(answer, "uuid", from, "=", ",");
  param_set(answer, "from_uuid", params.uuid, "=", ",");
  // One id for the whole answer, set before the loop below, lets the searcher drop the copies sent
  // from the other addresses.
  param_set(answer, "msg_uuid", rand_digits(24), "=", ",");
  const std::string d = zv_kind_datagram(kZV_Command_Answer_Kind, hex_xor_encode(answer, ""));
  if (d.empty()) return;
  for (const ByteString& ip : zv_local_addresses()) zv_send_from(ip, zv_subnet_broadcast(ip).view(), kZV_Search_Port, d);
}

}  // namespace qelt

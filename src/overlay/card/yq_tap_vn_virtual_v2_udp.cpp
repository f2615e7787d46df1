// The virtual card's datagram sockets.
#include <sys/eventfd.h>

#include <algorithm>
#include <cstring>

#include "foundation/text/ex_funcs_num.h"
#include "net/sockets/yq_socket_basefunc.h"
#include "net/sockets/yq_socket_common.h"
#include "overlay/card/yq_tap_vn_virtual_v2.h"

namespace qelt {

namespace {

// Calls f with the card while it lives and is on; false otherwise.
template <class F>
bool with_vtap_card(const std::weak_ptr<TVTap_Anchor>& origin, F&& f) {
  const std::shared_ptr<TVTap_Anchor> a = origin.lock();
  if (!a) return false;
  // The shared lock stays held until f returns, so the card pointer read below cannot be changed
  // by an exclusive holder while f runs. For the same reason f must not take this lock
  // exclusively.
  std::shared_lock<std::shared_mutex> g(a->m);
  if (a->card == nullptr) return false;
  f(*a->card);
  return true;
}

// The event descriptor's counter is non-zero exactly while a queue holds a datagram.
void ready_signal(const std::shared_ptr<UniqueFd>& fd) {
  if (!fd) return;
  const uint64_t one = 1;
  (void)write_some(fd->get(), &one, sizeof one);
}

void ready_clear(const std::shared_ptr<UniqueFd>& fd) {
  if (!fd) return;
  // One read returns the whole counter and resets it to zero, however many signals were added, so
  // nobody has to count them.
  uint64_t v = 0;
  (void)read_some(fd->get(), &v, sizeof v);
}

}  // namespace

std::shared_ptr<TYQ_VM_UDP_Client> TYQ_Tap_Drivers_virtual::Create_UDP_Client() {
  if (!TActive_Base_Class::Active()) return nullptr;
  return TYQ_VM_UDP_Client::CreateFromTap(*this);
}

std::shared_ptr<TYQ_VM_UDP_SVR> TYQ_Tap_Drivers_virtual::Create_UDP_SVR(int32_t port) {
  if (!TActive_Base_Class::Active()) return nullptr;
  auto s = std::make_shared<TYQ_VM_UDP_SVR>(*this);
  s->set_Listen_port(port);
  return s;
}

// ---------------------------------------------------------------------------------------

void TYQ_VM_UDP_Client::Receiver::deliver(uint32_t src_ip, uint16_t src_port, const uint8_t* data, int32_t len) {
  // A negative length is ignored and not counted as dropped, while a length of zero is queued as
  // an empty datagram.
  if (len < 0) return;
  const int32_t n = std::min(len, kMaxDatagram);
  const bool hold = TVTap_Wake_Hold::held();
  bool first_held = false;
  std::shared_ptr<TLoopWaker> w;
  {
    std::lock_guard<std::mutex> g(m_);
    // When the payload limit would be passed, the new datagram is the one lost; those already
    // queued keep their place and order.
    if (bytes_ + n > kRecvQueueBytes) {
      dropped_->fetch_add(1);
      return;
    }
    if (hold) {
      // Only the step from empty to non-empty owes a mark, because a queue that already holds
      // something was marked or has its mark owed.
      if (q_.empty()) signal_held_ = true;
      // Only the first delivery of a hold registers this queue, so later ones just append and
      // release_held has one call to answer.
      first_held = !held_;
      held_ = true;
    } else {
      // A mark another thread's hold still owes is given now too.
      if (q_.empty() || signal_held_) ready_signal(ready_fd_);
      signal_held_ = false;
      // Copied under the lock but called after it is released, so Wake never runs with m_ held.
      w = waker_;
    }
    std::vector<uint8_t> buf;
    // A buffer given back by take_into keeps its capacity, which usually spares an allocation
    // here.
    if (!spare_.empty()) {
      buf = std::move(spare_.back());
      spare_.pop_back();
    }
    buf.assign(data, data + n);
    q_.push_back(Datagram{src_ip, src_port, std::move(buf)});
    bytes_ += n;
  }
  if (first_held) TVTap_Wake_Hold::defer(shared_from_this());
  if (w) w->Wake();
}

// Settles what deliver postponed. If three datagrams reach an empty queue during one hold, the
// first sets both flags, the other two only append, and this call gives one mark and one wake.
void TYQ_VM_UDP_Client::Receiver::release_held() noexcept {
  std::shared_ptr<TLoopWaker> w;
  {
    std::lock_guard<std::mutex> g(m_);
    held_ = false;
    // The reader may have taken everything meanwhile: an empty queue stays unmarked.
    if (signal_held_ && !q_.empty()) ready_signal(ready_fd_);
    signal_held_ = false;
    w = waker_;
  }
  if (w) w->Wake();
}

// Removes the front datagram even when it does not fit. With 1500 bytes queued and size 1000,
// nothing is copied, len becomes 1500 and the result is true, so the caller must compare len with
// size. On false the outputs are left untouched.
bool TYQ_VM_UDP_Client::Receiver::take_into(void* buf, int32_t size, uint32_t& ip, uint16_t& port, int32_t& len) {
  std::lock_guard<std::mutex> g(m_);
  if (q_.empty()) return false;
  Datagram& d = q_.front();
  len = static_cast<int32_t>(d.data.size());
  if (len <= size && len > 0) std::memcpy(buf, d.data.data(), d.data.size());
  ip = d.ip;
  port = d.port;
  bytes_ -= len;
  // The buffer has to be moved out before pop_front, which destroys the element d refers to.
  if (spare_.size() < kSpareMax) spare_.push_back(std::move(d.data));
  q_.pop_front();
  if (q_.empty()) ready_clear(ready_fd_);
  return true;
}

void TYQ_VM_UDP_Client::Receiver::set_waker(std::shared_ptr<TLoopWaker> w) {
  std::lock_guard<std::mutex> g(m_);
  waker_ = std::move(w);
}

void TYQ_VM_UDP_Client::Receiver::set_ready_fd(std::shared_ptr<UniqueFd> fd) {
  std::lock_guard<std::mutex> g(m_);
  ready_fd_ = std::move(fd);
  // A descriptor attached late must show what is already waiting, since deliver signals only when
  // the queue was empty or a mark is owed.
  if (!q_.empty()) ready_signal(ready_fd_);
}

TYQ_VM_UDP_Client::TYQ_VM_UDP_Client(TYQ_Tap_Drivers_virtual& card) : origin_(card.anchor()) {}

TYQ_VM_UDP_Client::~TYQ_VM_UDP_Client() { SetActive(false); }

TYQ_VM_UDP_Client::Icmp_Rec TYQ_VM_UDP_Client::icmp() const {
  std::lock_guard<std::mutex> g(m_);
  return icmp_;
}

// Hands out a shared reference, so a reader can finish with the queue even if Deactivate lets go
// of it meanwhile.
std::shared_ptr<TYQ_VM_UDP_Client::Receiver> TYQ_VM_UDP_Client::receiver() {
  std::lock_guard<std::mutex> g(m_);
  return recv_;
}

void TYQ_VM_UDP_Client::Activate() {
  std::shared_ptr<Receiver> r;
  {
    std::lock_guard<std::mutex> g(m_);
    icmp_ = Icmp_Rec{};
    r = std::make_shared<Receiver>(dropped_, waker_);
    // The last queue went with the last switch; a fresh one is empty.
    ready_clear(ready_fd_);
    r->set_ready_fd(ready_fd_);
  }
  // A positive listen port takes precedence over the bind port at each switch-on.
  if (FListen_port.load() > 0) FBind_port.store(FListen_port.load());
  // Stays -1 when the card is gone or off, so those cases take the same failure path as a refused
  // bind.
  int32_t idx = -1;
  int32_t port = FBind_port.load();
  // The card it came from, while it lives and is on: the port check and the table entry
  // are one step under the card's lock.
  with_vtap_card(origin_, [&](TYQ_Tap_Drivers_virtual& card) {
    if (card.TActive_Base_Class::Active()) idx = card.udp_bind(r, port);
  });
  if (idx < 0) {
    r->on.store(false);
    FActive.store(false);
    FSocketHandle.store(-1);
    return;
  }
  FBind_port.store(port);
  FSocketHandle.store(idx);
  // The socket's lock was not held during the bind. Datagrams arriving since then are already in r
  // and become readable once it is published here.
  std::lock_guard<std::mutex> g(m_);
  recv_ = std::move(r);
  // A descriptor made while the socket was switching on.
  if (ready_fd_) recv_->set_ready_fd(ready_fd_);
}

void TYQ_VM_UDP_Client::Deactivate() {
  std::shared_ptr<Receiver> r;
  {
    std::lock_guard<std::mutex> g(m_);
    // Taking the queue out first means recv_from finds none and wait_handle cannot attach a
    // descriptor to it while the rest is undone.
    r.swap(recv_);
  }
  const int32_t idx = FSocketHandle.exchange(-1);
  if (r) {
    r->on.store(false);
    // A delivery still in flight to the old queue no longer marks the descriptor ready.
    r->set_ready_fd(nullptr);
    with_vtap_card(origin_, [&](TYQ_Tap_Drivers_virtual& card) { card.udp_unbind(idx, r.get()); });
  }
  // The queue goes with the last reference: ours here, or a delivery in flight.
}

// True only if both the socket and its card are on. recv_from checks just the socket's own switch,
// so queued datagrams stay readable while the card is off.
bool TYQ_VM_UDP_Client::Active() {
  if (!TActive_Base_Class::Active()) return false;
  bool on = false;
  with_vtap_card(origin_, [&](TYQ_Tap_Drivers_virtual& card) { on = card.TActive_Base_Class::Active(); });
  return on;
}

int32_t TYQ_VM_UDP_Client::recv_from(void* buf, int32_t size, uint32_t& ip, uint32_t& port) {
  ip = 0;
  port = 0;
  // Zero stands for several outcomes: socket off, no buffer, nothing queued, a datagram too large
  // for the buffer, or an empty datagram.
  if (!TActive_Base_Class::Active() || buf == nullptr) return 0;
  const std::shared_ptr<Receiver> r = receiver();
  uint16_t from_port = 0;
  int32_t len = 0;
  if (!r || !r->take_into(buf, size, ip, from_port, len)) return 0;
  if (len > size) {
    // Cut, it would pass for a whole datagram: dropped, as the kernel sockets do.
    ip = 0;
    dropped_->fetch_add(1);
    return 0;
  }
  port = from_port;
  return len;
}

int32_t TYQ_VM_UDP_Client::send_to(uint32_t ip, int32_t port, const void* data, int32_t len) {
  // The result is -1 when the socket is off or the card is gone, 0 for a port outside 1 to 65535,
  // and otherwise whatever the card reports.
  if (!TActive_Base_Class::Active()) return -1;
  if (port <= 0 || port > 65535) return 0;
  int32_t r = 0;
  const int32_t idx = FSocketHandle.load();
  if (!with_vtap_card(origin_, [&](TYQ_Tap_Drivers_virtual& card) {
        r = card.send_udp_datagram(idx, ip, static_cast<uint16_t>(port), static_cast<const uint8_t*>(data), len);
      })) {
    return -1;
  }
  return r;
}

int32_t TYQ_VM_UDP_Client::send_to(std::string_view addr, const void* data, int32_t len) {
  const size_t colon = addr.find(':');
  if (colon == std::string_view::npos) return send_to(TYQ_Socket_Funcs::IP_StrToint(addr), 0, data, len);
  int32_t port = 0;
  for (char c : addr.substr(colon + 1)) {
    // The range is tested before each multiplication, so a long digit string cannot overflow:
    // "999999" reaches 99999 after five digits and the sixth resets the port to 0. A five-digit
    // "99999" leaves the loop intact and is refused by the other send_to.
    if (c < '0' || c > '9' || port > 65535) {
      port = 0;
      break;
    }
    port = port * 10 + (c - '0');
  }
  return send_to(TYQ_Socket_Funcs::IP_StrToint(addr.substr(0, colon)), port, data, len);
}

void TYQ_VM_UDP_Client::ping(uint32_t ip) {
  // Needs only a living card, not an active socket, and gives the caller no sign when the card is
  // gone.
  with_vtap_card(origin_, [&](TYQ_Tap_Drivers_virtual& card) { card.ping(ip, 8); });
}

void TYQ_VM_UDP_Client::ping(std::string_view ip) { ping(TYQ_Socket_Funcs::IP_StrToint(ip)); }

int32_t TYQ_VM_UDP_Client::ReadData(void* Data, int32_t buflen, int32_t, ByteString* from_ip, int32_t* From_port) {
  uint32_t ip = 0, port = 0;
  const int32_t n = recv_from(Data, buflen, ip, port);
  // Both outputs are optional; without payload the address text is empty.
  if (from_ip) *from_ip = n > 0 ? sock_ip_int_to_str(ip) : ByteString();
  if (From_port) *From_port = static_cast<int32_t>(port);
  return n;
}

int32_t TYQ_VM_UDP_Client::ReadData(void* Data, int32_t buflen, int32_t, uint32_t& from_ip, uint32_t& From_port) {
  return recv_from(Data, buflen, from_ip, From_port);
}

int32_t TYQ_VM_UDP_Client::ReadData(void* Data, int32_t buflen, uint32_t& from_ip, uint32_t& From_port) {
  return recv_from(Data, buflen, from_ip, From_port);
}

int32_t TYQ_VM_UDP_Client::WriteDataTo(std::string_view dest_ip, int32_t dest_port, const void* data, int32_t dlen) {
  return send_to(TYQ_Socket_Funcs::IP_StrToint(dest_ip), dest_port, data, dlen);
}

int32_t TYQ_VM_UDP_Client::WriteDataTo(uint32_t dest_ip, int32_t dest_port, const void* data, int32_t dlen) {
  return send_to(dest_ip, dest_port, data, dlen);
}

void TYQ_VM_UDP_Client::reopen_on_port(int32_t port) {
  SetActive(false);
  // A negative port keeps the previous one. Switching on builds a new queue, so unread datagrams
  // do not survive the reopening.
  if (port >= 0) FBind_port.store(port);
  SetActive(true);
}

int TYQ_VM_UDP_Client::wait_handle() {
  // Under the socket's lock, so that a switch-off cannot take the queue away between the
  // look and the hand-over (an old queue would then mark the descriptor ready).
  std::lock_guard<std::mutex> g(m_);
  // Made on first request and kept across switch-offs, so a caller may go on polling the same
  // number. The socket owns it: callers must neither close it nor read it, since its counter is
  // the queue's mark. After a failure nothing is stored and the next call tries again.
  if (!ready_fd_) {
    auto made = std::make_shared<UniqueFd>(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (made->get() < 0) return -1;
    ready_fd_ = std::move(made);
    if (recv_) recv_->set_ready_fd(ready_fd_);
  }
  return ready_fd_->get();
}

void TYQ_VM_UDP_Client::set_data_waker(std::shared_ptr<TLoopWaker> waker) {
  std::lock_guard<std::mutex> g(m_);
  // Remembered here as well, so that Activate can give it to the next queue; a null waker turns
  // waking off.
  waker_ = waker;
  if (recv_) recv_->set_waker(std::move(waker));
}

void TYQ_VM_UDP_SVR::Execute() {
  uint8_t buf[4096];
  TData_Come cb = on_data_come;
  // At most 31 datagrams are handled per call, so a busy socket cannot keep the thread; what
  // remains stays queued for the next call.
  for (int i = 0; i < 31; ++i) {
    uint32_t ip = 0, port = 0;
    const int32_t n = recv_from(buf, sizeof buf, ip, port);
    if (n <= 0) break;
    // The buffer is reused by the next round, so the handler must copy whatever it wants to keep.
    // Without a handler the datagrams are still taken and discarded.
    if (cb) cb(ip, port, buf, n);
  }
}

}  // namespace qelt

/*
 * Opens a kernel tap device and moves Ethernet frames between it and the overlay. Activate creates
 * the interface, configures it through ioctls and only as its last step publishes the descriptor
 * in nc_; until then the read and write calls find -1 and return at once. Deactivate takes the
 * descriptor back. Where several locks are held together their order is dev_m_, lock, nc_m_; frame
 * calls hold dev_m_ shared and closing holds it whole. Batches of frames go through a private
 * io_uring, with plain writes for what it does not take.
 */
#include "overlay/card/tap_linux.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <linux/io_uring.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "foundation/system/posix_io.h"
#include "foundation/text/ex_funcs_text.h"
#include "net/sockets/yq_socket_basefunc.h"
#include "net/sockets/yq_socket_common.h"
#include "overlay/card/yq_tap_vn_virtual.h"
#include "overlay/card/yq_tap_vn_virtual_v2.h"

namespace qelt {

namespace {

// Also the error text when the device opens but the kernel refuses TUNSETIFF or the offload
// setting.
constexpr const char* kTapOpenError = "Open TAP device error. No /dev/tapN available.";
constexpr const char* kTapNonblockError = "fcntl set nonblock failed.";

// An ioctl on the interface through a datagram socket of the calling thread's namespace.
bool tap_if_ioctl(unsigned long req, ifreq& ifr) {
  UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s) return false;
  return ::ioctl(s.get(), req, &ifr) == 0;
}

// Copies at most 15 characters into a zeroed record, so the name stays terminated; a longer name
// is cut and would address another interface.
ifreq tap_ifreq(const ByteString& name) {
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  return ifr;
}

bool tap_set_ipv4(const ByteString& name, unsigned long req, uint32_t ip) {
  ifreq ifr = tap_ifreq(name);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = ip;  // already in network order
  // ifr_addr is declared as a generic sockaddr of the same 16 bytes; copying avoids accessing it
  // through a pointer of the wrong type.
  std::memcpy(&ifr.ifr_addr, &sa, sizeof sa);
  return tap_if_ioctl(req, ifr);
}

bool tap_get_ipv4(const ByteString& name, unsigned long req, uint32_t& ip) {
  ifreq ifr = tap_ifreq(name);
  if (!tap_if_ioctl(req, ifr)) return false;
  sockaddr_in sa{};
  std::memcpy(&sa, &ifr.ifr_addr, sizeof sa);
  ip = sa.sin_addr.s_addr;
  return true;
}

bool tap_set_mtu(const ByteString& name, int32_t mtu) {
  ifreq ifr = tap_ifreq(name);
  ifr.ifr_mtu = mtu;
  return tap_if_ioctl(SIOCSIFMTU, ifr);
}

bool tap_set_up(const ByteString& name, bool up) {
  ifreq ifr = tap_ifreq(name);
  // The flags are read first because SIOCSIFFLAGS replaces the whole set: writing IFF_UP alone
  // would clear the others.
  if (!tap_if_ioctl(SIOCGIFFLAGS, ifr)) return false;
  if (up) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  } else {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags & ~IFF_UP);
  }
  return tap_if_ioctl(SIOCSIFFLAGS, ifr);
}

// Address, mask (when given), MTU, and up: the one configuration step of the interface.
void tap_configure(const ByteString& name, uint32_t ip, const uint32_t* mask, int32_t mtu) {
  // The address goes before the mask, because the kernel gives an interface a default mask when
  // its address is set and would overwrite one set earlier. An ip of 0 leaves both untouched,
  // while MTU and the up flag are still applied.
  if (ip != 0) tap_set_ipv4(name, SIOCSIFADDR, ip);
  if (mask != nullptr && ip != 0) tap_set_ipv4(name, SIOCSIFNETMASK, *mask);
  tap_set_mtu(name, mtu);
  tap_set_up(name, true);
}

}  // namespace

std::unique_ptr<TYQ_Tap_Drivers_base> TYQ_Tap_Drivers_base::CreateNew(bool virtual_card) {
  if (virtual_card) return std::make_unique<yq_tap_vn_virtual::TYQ_Tap_Drivers_virtual>();
  return std::make_unique<TYQ_Tap_Drivers_linux>();
}

TYQ_Tap_Drivers_linux::TYQ_Tap_Drivers_linux() = default;

// Runs of writes to one descriptor handed to the kernel with one system call: an io_uring
// of the driver's own. A tap takes a write at once, so the writes are done (in order)
// inside the submitting call. Should a kernel defer one instead, the ring waits for it and
// is not used again, since deferred writes may overtake each other.
class TTap_Write_Ring {
 public:
  static constexpr unsigned kEntries = 64;

  // usable_ turns true only at the very end, so a kernel without io_uring, or a failed mapping,
  // leaves a ring that Write_Frames passes over in favour of plain writes.
  TTap_Write_Ring() {
    io_uring_params p{};
    fd_ = static_cast<int>(::syscall(__NR_io_uring_setup, static_cast<unsigned long>(kEntries), &p));
    if (fd_ < 0) return;
    // The index array and the completion entries each come last in their ring, so offset plus size
    // is the length to map; 64 submission entries put 256 bytes after the array's offset.
    sq_len_ = p.sq_off.array + p.sq_entries * sizeof(uint32_t);
    cq_len_ = p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe);
    const bool single = (p.features & IORING_FEAT_SINGLE_MMAP) != 0;
    // With this feature both rings live in one mapping, which must be long enough for the longer
    // of them; cq_ then equals sq_.
    if (single) sq_len_ = cq_len_ = std::max(sq_len_, cq_len_);
    sqes_len_ = p.sq_entries * sizeof(io_uring_sqe);
    sq_ = map(sq_len_, IORING_OFF_SQ_RING);
    cq_ = single ? sq_ : map(cq_len_, IORING_OFF_CQ_RING);
    sqes_ = static_cast<io_uring_sqe*>(map(sqes_len_, IORING_OFF_SQES));
    if (sq_ == nullptr || cq_ == nullptr || sqes_ == nullptr) {
      release();
      return;
    }
    entries_ = std::min<unsigned>(p.sq_entries, kEntries);
    sq_head_ = at(sq_, p.sq_off.head);
    sq_tail_ = at(sq_, p.sq_off.tail);
    sq_mask_ = *at(sq_, p.sq_off.ring_mask);
    sq_array_ = at(sq_, p.sq_off.array);
    cq_head_ = at(cq_, p.cq_off.head);
    cq_tail_ = at(cq_, p.cq_off.tail);
    cq_mask_ = *at(cq_, p.cq_off.ring_mask);
    cqes_ = reinterpret_cast<io_uring_cqe*>(static_cast<char*>(cq_) + p.cq_off.cqes);
    usable_ = true;
  }
  ~TTap_Write_Ring() { release(); }
  TTap_Write_Ring(const TTap_Write_Ring&) = delete;
  TTap_Write_Ring& operator=(const TTap_Write_Ring&) = delete;

  bool usable() const { return usable_; }
  unsigned entries() const { return entries_; }

  // Writes frames[0..n) (n <= entries()) to fd: how many the kernel took (the first ones;
  // the caller writes the rest itself), whole counting those written whole into whole.
  unsigned write(int fd, const iovec* frames, unsigned n, int32_t& whole) {
    // On entry the submission queue is empty, since each call leaves the tail equal to the
    // kernel's head. Only this side moves the tail, so a relaxed load is enough, but callers must
    // not overlap; Write_Frames holds the driver's lock for that.
    const uint32_t tail = std::atomic_ref<uint32_t>(*sq_tail_).load(std::memory_order_relaxed);
    for (unsigned i = 0; i < n; ++i) {
      // Positions run on without limit and the mask folds them into the ring: with 64 slots, tail
      // 62 and i 3 give 65 & 63 = 1.
      const uint32_t idx = (tail + i) & sq_mask_;
      io_uring_sqe& e = sqes_[idx];
      std::memset(&e, 0, sizeof e);
      e.opcode = IORING_OP_WRITE;
      e.fd = fd;
      e.addr = reinterpret_cast<uint64_t>(frames[i].iov_base);
      e.len = static_cast<uint32_t>(frames[i].iov_len);
      e.off = ~uint64_t{0};  // the descriptor's own position: a device has none
      // Comes back in the completion, which is how the result is matched to the length of its
      // frame.
      e.user_data = i;
      sq_array_[idx] = idx;
    }
    // The release order makes the filled entries visible to the kernel before the tail that
    // announces them.
    std::atomic_ref<uint32_t>(*sq_tail_).store(tail + n, std::memory_order_release);
    // Arguments as full words: syscall() takes them as varargs.
    ::syscall(__NR_io_uring_enter, static_cast<long>(fd_), static_cast<unsigned long>(n), 0UL, 0UL, nullptr, 0UL);
    // What the kernel did not take leaves the ring, or a later call would submit it again
    // after the caller has written it itself.
    const uint32_t head = std::atomic_ref<uint32_t>(*sq_head_).load(std::memory_order_acquire);
    // The kernel's head has advanced by the entries it took: from tail 100 with n 5, a head of 103
    // means 3 taken and frames 3 and 4 left to the caller. A failed call leaves the head alone and
    // gives 0. Unsigned subtraction stays right when the counters wrap.
    const unsigned taken = head - tail;
    if (taken != n) {
      std::atomic_ref<uint32_t>(*sq_tail_).store(head, std::memory_order_release);
      usable_ = false;
    }
    unsigned done = 0;
    // Each taken entry yields one completion, normally present already, so one pass is enough.
    while (done < taken) {
      uint32_t h = std::atomic_ref<uint32_t>(*cq_head_).load(std::memory_order_relaxed);
      const uint32_t t = std::atomic_ref<uint32_t>(*cq_tail_).load(std::memory_order_acquire);
      for (; h != t; ++h, ++done) {
        const io_uring_cqe& c = cqes_[h & cq_mask_];
        // A failed or short write is not counted, yet it is still among those taken, so the caller
        // does not send that frame again.
        if (c.user_data < n && c.res >= 0 && static_cast<size_t>(c.res) == frames[c.user_data].iov_len) ++whole;
      }
      std::atomic_ref<uint32_t>(*cq_head_).store(h, std::memory_order_release);
      if (done < taken) {
        // A completion is outstanding, so the kernel deferred a write and may still be reading the
        // caller's buffer. The wait has no time-out, and the ring is retired for later calls.
        usable_ = false;
        pollfd pf{fd_, POLLIN, 0};
        if (poll_retry(&pf, 1, -1) < 0) break;
      }
    }
    return taken;
  }

 private:
  void* map(size_t len, uint64_t off) {
    void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_, static_cast<off_t>(off));
    return p == MAP_FAILED ? nullptr : p;
  }
  static uint32_t* at(void* base, uint32_t off) {
    return reinterpret_cast<uint32_t*>(static_cast<char*>(base) + off);
  }
  // Serves the destructor and a constructor that failed halfway, hence the null checks. A shared
  // ring mapping is unmapped once, through sq_.
  void release() {
    if (sqes_ != nullptr) ::munmap(sqes_, sqes_len_);
    if (cq_ != nullptr && cq_ != sq_) ::munmap(cq_, cq_len_);
    if (sq_ != nullptr) ::munmap(sq_, sq_len_);
    sq_ = cq_ = nullptr;
    sqes_ = nullptr;
    close_fd(fd_);
    usable_ = false;
  }

  int fd_ = -1;
  bool usable_ = false;
  unsigned entries_ = 0;
  size_t sq_len_ = 0, cq_len_ = 0, sqes_len_ = 0;
  void* sq_ = nullptr;
  void* cq_ = nullptr;
  io_uring_sqe* sqes_ = nullptr;
  uint32_t* sq_head_ = nullptr;
  uint32_t* sq_tail_ = nullptr;
  uint32_t sq_mask_ = 0;
  uint32_t* sq_array_ = nullptr;
  uint32_t* cq_head_ = nullptr;
  uint32_t* cq_tail_ = nullptr;
  uint32_t cq_mask_ = 0;
  io_uring_cqe* cqes_ = nullptr;
};

// Placed after TTap_Write_Ring because destroying ring_ needs its complete type. Switching off
// here lets this class's own Deactivate run, while its members still exist.
TYQ_Tap_Drivers_linux::~TYQ_Tap_Drivers_linux() { SetActive(false); }

TYQ_Tap_Drivers_linux::NC_Rec TYQ_Tap_Drivers_linux::nc() const {
  std::lock_guard<std::mutex> g(nc_m_);
  return nc_;
}

int TYQ_Tap_Drivers_linux::fd() const {
  std::lock_guard<std::mutex> g(nc_m_);
  return nc_.device_handle;
}

// The descriptor is still owned by Activate's local UniqueFd when this is called, and nc_ holds
// none, so Deactivate finds nothing to close and the local closes it on return.
void TYQ_Tap_Drivers_linux::fail_open(ByteString text) {
  set_error_text(std::move(text));
  // Switching off from inside Activate: the stored flag goes false, Deactivate closes.
  SetActive(false);
}

// Settings are copied out under the lock and the ioctls run without it, so a slow kernel call does
// not hold up other users of params.
void TYQ_Tap_Drivers_linux::Activate() {
  ByteString name;
  bool offload = false;
  {
    LockGuard g(lock);
    if (params.TunTap_mode.empty()) params.TunTap_mode = "tap";
    name = params.NC_Name;
    std::lock_guard<std::mutex> n(nc_m_);
    nc_.Device_UUID = params.NC_ID;
    nc_.device_name = params.NC_Name;
    nc_.tapname.clear();
    offload = offload_header_;
  }
  set_error_text({});

  UniqueFd dev(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  ifreq ifr = tap_ifreq(name);
  // With offload the flags are 0x0002 | 0x1000 | 0x4000 = 0x5002, which fits the signed short. An
  // empty name lets the kernel choose one.
  ifr.ifr_flags = static_cast<short>(IFF_TAP | IFF_NO_PI | (offload ? IFF_VNET_HDR : 0));
  if (!dev || ::ioctl(dev.get(), TUNSETIFF, &ifr) != 0) return fail_open(kTapOpenError);
  // Possible only after TUNSETIFF has attached the descriptor to an interface. The TSO flag takes
  // effect only together with the checksum flag.
  if (offload && ::ioctl(dev.get(), TUNSETOFFLOAD, static_cast<unsigned long>(TUN_F_CSUM | TUN_F_TSO4)) != 0)
    return fail_open(kTapOpenError);
  if (!set_nonblocking(dev.get())) return fail_open(kTapNonblockError);
  // The kernel writes the final name back into ifr; all later ioctls must use it, as the requested
  // name may have been empty or cut.
  name = ByteString(std::string(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ)));

  ByteString mac_text;
  ByteString mode;
  ByteString addr_text;
  ByteString mask_text;
  int32_t mtu = 0;
  TByte6 mac{};
  {
    LockGuard g(lock);
    mac_text = params.NC_Mac_Addr_String;
    mac = params.NC_Mac_Addr;
    mode = params.address_mode;
    addr_text = params.Static_IP_Addr;
    mask_text = params.Static_IP_Mask;
    mtu = params.MTU_Length;
  }
  // The text only tells whether an address was asked for; the bytes come from NC_Mac_Addr. A
  // refusal is not fatal, since the real address is read back below.
  if (!mac_text.empty()) {
    ifreq m = tap_ifreq(name);
    m.ifr_hwaddr.sa_family = 1;  // ARPHRD_ETHER
    std::memcpy(m.ifr_hwaddr.sa_data, mac.data(), 6);
    tap_if_ioctl(SIOCSIFHWADDR, m);
  }
  const uint32_t ip = TYQ_Socket_Funcs::IP_StrToint(addr_text.view());
  // Under dhcp a stored address is applied without a mask. In another mode with no address text,
  // the interface is not configured here at all: neither its MTU nor its up flag is touched.
  if (same_text(mode, "dhcp")) {
    tap_configure(name, ip, nullptr, mtu);
  } else if (!addr_text.empty()) {
    const uint32_t mask = TYQ_Socket_Funcs::IP_StrToint(mask_text.view());
    tap_configure(name, ip, &mask, mtu);
    LockGuard g(lock);
    params.Current_IP_Int = ip;
  }
  // The MAC the interface really has (the one set, or the kernel's own).
  ifreq hw = tap_ifreq(name);
  if (!tap_if_ioctl(SIOCGIFHWADDR, hw)) {
    return fail_open(ByteString("tap=") + name + ByteString(", get mac address error."));
  }
  std::memcpy(mac.data(), hw.ifr_hwaddr.sa_data, 6);
  {
    LockGuard g(lock);
    params.NC_Mac_Addr = mac;
    params.NC_Mac_Addr_String = mac_to_text(mac);
    dev_handle = dev.get();
    std::lock_guard<std::mutex> n(nc_m_);
    nc_.device_name = name;
    nc_.tapname = name;
    nc_.mac_addr = mac;
    // Ownership passes from the local to nc_, and from here fd() gives frame calls a live
    // descriptor.
    nc_.device_handle = dev.release();
  }
}

// Taking dev_m_ whole waits for reads and writes in progress, including a Read_Data still in its
// poll. The interface is taken down first, while its descriptor still keeps it in existence.
void TYQ_Tap_Drivers_linux::Deactivate() {
  std::unique_lock<std::shared_mutex> d(dev_m_);
  LockGuard g(lock);
  std::lock_guard<std::mutex> n(nc_m_);
  if (nc_.device_handle >= 0) {
    tap_set_up(nc_.device_name, false);
    close_fd(nc_.device_handle);
  }
  nc_.device_handle = -1;
  dev_handle = -1;
}

// In modes other than static, something outside the driver may set the address, so the interface's
// present one is copied into params. Activate starts from that address next time.
void TYQ_Tap_Drivers_linux::tick_30s() {
  if (!Active()) return;
  ByteString name;
  {
    LockGuard g(lock);
    if (same_text(params.address_mode, "static")) return;
    name = nc().device_name;
  }
  uint32_t ip = 0;
  uint32_t mask = 0;
  if (!tap_get_ipv4(name, SIOCGIFADDR, ip)) return;
  // On failure mask stays 0 and the stored mask is kept.
  tap_get_ipv4(name, SIOCGIFNETMASK, mask);
  const ByteString ip_text = sock_ip_int_to_str(ip);
  bool changed = false;
  {
    LockGuard g(lock);
    changed = params.Static_IP_Addr != ip_text;
    params.Static_IP_Addr = ip_text;
    if (mask != 0) params.Static_IP_Mask = sock_ip_int_to_str(mask);
    params.Current_IP_Int = ip;
  }
  // Fired after the lock is released, so a handler may call back into the driver. A change of the
  // mask alone is stored without an event.
  if (changed) fire_ip_addr_change();
}

int32_t TYQ_Tap_Drivers_linux::Write_Data(const uint8_t* frame, int32_t len) {
  if (frame == nullptr || len <= 0) return -1;
  std::shared_lock<std::shared_mutex> dl(dev_m_);
  LockGuard g(lock);
  const int d = fd();
  if (d < 0) return -1;
  const ssize_t n = write_some(d, frame, static_cast<size_t>(len));
  return n < 0 ? -1 : static_cast<int32_t>(n);
}

int32_t TYQ_Tap_Drivers_linux::Write_Frames(const iovec* frames, int32_t n) {
  if (frames == nullptr || n <= 0) return 0;
  std::shared_lock<std::shared_mutex> dl(dev_m_);
  LockGuard g(lock);
  const int d = fd();
  if (d < 0) return 0;
  // One attempt per driver object: a ring that could not be set up is not tried again on each
  // batch. It survives switching off, as the descriptor is named in every entry.
  if (!ring_tried_) {
    ring_tried_ = true;
    ring_ = std::make_unique<TTap_Write_Ring>();
  }
  int32_t whole = 0;
  int32_t i = 0;
  // One frame alone goes the plain way: a write costs no more than a submission.
  while (n - i > 1 && ring_ && ring_->usable()) {
    // With 64 entries, 129 frames go as 64 and 64, and the last one takes the plain write below.
    // Should the ring take fewer than k, it is no longer usable and the loop ends.
    const unsigned k = std::min<unsigned>(ring_->entries(), static_cast<unsigned>(n - i));
    i += static_cast<int32_t>(ring_->write(d, frames + i, k, whole));
  }
  // Continues at the first frame the ring did not take, so order is kept. A failed frame is left
  // out of the count and the next one still goes.
  for (; i < n; ++i) {
    const ssize_t w = write_some(d, frames[i].iov_base, frames[i].iov_len);
    if (w >= 0 && static_cast<size_t>(w) == frames[i].iov_len) ++whole;
  }
  return whole;
}

int32_t TYQ_Tap_Drivers_linux::Read_Data(const uint8_t*& data, int32_t& len) { return Read_Data(data, len, 0); }

int32_t TYQ_Tap_Drivers_linux::Read_Data(const uint8_t*& data, int32_t& len, int32_t timeout_msec) {
  data = nullptr;
  len = 0;
  if (!Active()) return 0;
  // Held across the wait so that switching off cannot close (and the process reuse) the
  // descriptor under it; switching off waits at most the caller's time-out.
  std::shared_lock<std::shared_mutex> dl(dev_m_);
  const int d = fd();
  if (d < 0) return 0;
  pollfd p{d, POLLIN, 0};
  const int r = poll_retry(&p, 1, timeout_msec);
  if (r < 0) return -1;
  if (r == 0) return -2;
  const ssize_t n = read_some(d, ReadBuf, sizeof ReadBuf);
  // Another reader can take the frame between the poll and this read; that counts as nothing read,
  // not as an error.
  if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
  // The caller gets the driver's own buffer, which the next Read_Data overwrites, so the frame
  // must be used or copied before then.
  data = ReadBuf;
  len = static_cast<int32_t>(n);
  return len;
}

int32_t TYQ_Tap_Drivers_linux::Read_Data_Directly(uint8_t* buf, int32_t size) {
  if (!Active() || buf == nullptr || size <= 0) return 0;
  std::shared_lock<std::shared_mutex> dl(dev_m_);
  const int d = fd();
  if (d < 0) return 0;
  // Never waits, because the descriptor is non-blocking; one read takes one frame.
  const ssize_t n = read_some(d, buf, static_cast<size_t>(size));
  if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
  return static_cast<int32_t>(n);
}

// Activate alone reads the flag, so a change on an open device has no effect until it is switched
// on again.
void TYQ_Tap_Drivers_linux::set_offload_header(bool on) {
  std::lock_guard<std::mutex> n(nc_m_);
  offload_header_ = on;
}

// Ignored, and not stored either, while the driver is off. The ioctls run after the lock is
// released, and no address-change event is fired.
void TYQ_Tap_Drivers_linux::set_ip_address(std::string_view ip, std::string_view mask) {
  if (!Active()) return;
  int32_t mtu = 0;
  {
    LockGuard g(lock);
    params.Static_IP_Addr = ByteString(ip);
    params.Static_IP_Mask = ByteString(mask);
    params.Current_IP_Int = TYQ_Socket_Funcs::IP_StrToint(ip);
    mtu = params.MTU_Length;
  }
  const uint32_t m = TYQ_Socket_Funcs::IP_StrToint(mask);
  tap_configure(nc().device_name, TYQ_Socket_Funcs::IP_StrToint(ip), &m, mtu);
}

}  // namespace qelt

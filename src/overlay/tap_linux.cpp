/*
 * Opens, configures, reads and writes a Linux TAP interface, with a factory that can hand out the
 * virtual card's driver instead. Activate copies the settings from params, makes the interface,
 * sets it up and only then publishes the descriptor in nc_; reads, writes and the tick use it
 * until Deactivate closes it. dev_m_ keeps the descriptor open (shared for I/O, exclusive for
 * closing), lock guards params and nc_m_ guards nc_. Code that holds several takes them in that
 * order, which prevents a deadlock.
 */
#include "overlay/tap_linux.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "foundation/ex_funcs_text.h"
#include "foundation/posix_io.h"
#include "net/yq_socket_basefunc.h"
#include "net/yq_socket_common.h"
#include "overlay/yq_tap_vn_virtual.h"
#include "overlay/yq_tap_vn_virtual_v2.h"

namespace qelt {

namespace {

constexpr const char* kTapOpenError = "Open TAP device error. No /dev/tapN available.";
constexpr const char* kTapNonblockError = "fcntl set nonblock failed.";

// An ioctl on the interface through a datagram socket of the calling thread's namespace.
bool tap_if_ioctl(unsigned long req, ifreq& ifr) {
  // The socket only gives the ioctl a descriptor to go through; no traffic uses it, and it closes
  // on return.
  UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s) return false;
  return ::ioctl(s.get(), req, &ifr) == 0;
}

ifreq tap_ifreq(const ByteString& name) {
  ifreq ifr{};
  // At most 15 bytes are copied into the zeroed 16-byte field, so the name stays terminated; a
  // longer one is cut.
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  return ifr;
}

bool tap_set_ipv4(const ByteString& name, unsigned long req, uint32_t ip) {
  ifreq ifr = tap_ifreq(name);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = ip;  // already in network order
  // ifr_addr and ifr_netmask share one union, so this copy serves the address request and the mask
  // request alike.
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
  // The present flags are read first so that only IFF_UP changes and the interface's other flags
  // survive.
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
  // The address goes before the mask: the kernel gives a new address a default mask, which would
  // replace one set earlier. A step that fails does not stop those after it.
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

// Switching off has to happen here, while the object is still this class; in the base destructor
// this class's Deactivate would no longer be reached.
TYQ_Tap_Drivers_linux::~TYQ_Tap_Drivers_linux() { SetActive(false); }

TYQ_Tap_Drivers_linux::NC_Rec TYQ_Tap_Drivers_linux::nc() const {
  std::lock_guard<std::mutex> g(nc_m_);
  return nc_;
}

// The number stays open only while the caller holds dev_m_, as the read and write methods do.
int TYQ_Tap_Drivers_linux::fd() const {
  std::lock_guard<std::mutex> g(nc_m_);
  return nc_.device_handle;
}

// Called before nc_ owns the new descriptor, so Activate's local UniqueFd closes it. The caller
// must not hold dev_m_ or nc_m_, since Deactivate takes both.
void TYQ_Tap_Drivers_linux::fail_open(ByteString text) {
  set_error_text(std::move(text));
  // Switching off from inside Activate: the stored flag goes false, Deactivate closes.
  SetActive(false);
}

void TYQ_Tap_Drivers_linux::Activate() {
  ByteString name;
  bool offload = false;
  {
    // The settings are copied under the locks so that the system calls below run without them.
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
  // IFF_NO_PI leaves out the packet information prefix. With offload on, a virtio header precedes
  // each frame in both directions.
  ifr.ifr_flags = static_cast<short>(IFF_TAP | IFF_NO_PI | (offload ? IFF_VNET_HDR : 0));
  if (!dev || ::ioctl(dev.get(), TUNSETIFF, &ifr) != 0) return fail_open(kTapOpenError);
  // Tells the kernel it may hand over frames with unfinished checksums and large IPv4 TCP
  // segments, which the virtio header describes.
  if (offload && ::ioctl(dev.get(), TUNSETOFFLOAD, static_cast<unsigned long>(TUN_F_CSUM | TUN_F_TSO4)) != 0)
    return fail_open(kTapOpenError);
  // A read with nothing waiting must return at once, because readers hold dev_m_ and would
  // otherwise block switching off.
  if (!set_nonblocking(dev.get())) return fail_open(kTapNonblockError);
  // The kernel writes back the name it chose: an empty request may come back as "tap0". The later
  // ioctls need this real name.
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
  // The text decides whether a MAC is set, the bytes which one. A refusal is not an error here, as
  // the real MAC is read back below.
  if (!mac_text.empty()) {
    ifreq m = tap_ifreq(name);
    m.ifr_hwaddr.sa_family = 1;  // ARPHRD_ETHER
    std::memcpy(m.ifr_hwaddr.sa_data, mac.data(), 6);
    tap_if_ioctl(SIOCSIFHWADDR, m);
  }
  const uint32_t ip = TYQ_Socket_Funcs::IP_StrToint(addr_text.view());
  // Under dhcp no mask is set and Current_IP_Int is left for tick_30s to fill. In another mode
  // with no address text, the configuration step is skipped altogether.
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
    // Ownership moves to nc_ only at the end: until release() a return closes the descriptor, and
    // fd() cannot give it out before the setup is done.
    dev_handle = dev.get();
    std::lock_guard<std::mutex> n(nc_m_);
    nc_.device_name = name;
    nc_.tapname = name;
    nc_.mac_addr = mac;
    nc_.device_handle = dev.release();
  }
}

void TYQ_Tap_Drivers_linux::Deactivate() {
  // Waits for reads and writes in progress, so none of them is left using a closed descriptor
  // number.
  std::unique_lock<std::shared_mutex> d(dev_m_);
  LockGuard g(lock);
  std::lock_guard<std::mutex> n(nc_m_);
  if (nc_.device_handle >= 0) {
    // Must precede the close, because an interface that is not persistent disappears with its
    // descriptor.
    tap_set_up(nc_.device_name, false);
    close_fd(nc_.device_handle);
  }
  nc_.device_handle = -1;
  dev_handle = -1;
}

// Outside static mode the interface is the source of the address: what it has now is copied back
// into params. With no address on it, the last known values stay.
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
  // Fired after lock is released, so a handler that takes it does not wait on this thread.
  if (changed) fire_ip_addr_change();
}

int32_t TYQ_Tap_Drivers_linux::Write_Data(const uint8_t* frame, int32_t len) {
  if (frame == nullptr || len <= 0) return -1;
  std::shared_lock<std::shared_mutex> dl(dev_m_);
  // Writers take turns under lock; readers do not take it, so a long wait for a frame does not
  // hold up writing.
  LockGuard g(lock);
  const int d = fd();
  if (d < 0) return -1;
  const ssize_t n = write_some(d, frame, static_cast<size_t>(len));
  return n < 0 ? -1 : static_cast<int32_t>(n);
}

int32_t TYQ_Tap_Drivers_linux::Read_Data(const uint8_t*& data, int32_t& len) { return Read_Data(data, len, 0); }

// Returns the frame's length, 0 when off or nothing could be read, -1 on an error and -2 when the
// time ran out. data points into ReadBuf and holds until the next call, so one thread at a time
// may read this way.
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
  // Another reader can take the frame between the poll and this read; that counts as no data, not
  // as an error.
  if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
  data = ReadBuf;
  len = static_cast<int32_t>(n);
  return len;
}

// Does not wait and does not touch ReadBuf. One read takes one frame, so size must hold the
// longest frame, including the virtio header when offload is on.
int32_t TYQ_Tap_Drivers_linux::Read_Data_Directly(uint8_t* buf, int32_t size) {
  if (!Active() || buf == nullptr || size <= 0) return 0;
  std::shared_lock<std::shared_mutex> dl(dev_m_);
  const int d = fd();
  if (d < 0) return 0;
  const ssize_t n = read_some(d, buf, static_cast<size_t>(size));
  if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
  return static_cast<int32_t>(n);
}

// Takes effect at the next Activate; an interface already open keeps its mode.
void TYQ_Tap_Drivers_linux::set_offload_header(bool on) {
  std::lock_guard<std::mutex> n(nc_m_);
  offload_header_ = on;
}

void TYQ_Tap_Drivers_linux::set_ip_address(std::string_view ip, std::string_view mask) {
  if (!Active()) return;
  int32_t mtu = 0;
  {
    // params is updated before the interface, and the ioctls run after lock is released. Outside
    // static mode the next tick_30s replaces these values with what the interface reports.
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

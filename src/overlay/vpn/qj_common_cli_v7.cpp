/*
 * Keeps a client registered with an overlay VPN node over one unconnected UDP socket and moves
 * commands and data through it. Activate resolves the node, opens the socket and sends the first
 * registration; after that the owner calls Execute for each pass, which reads datagrams and then
 * runs the timer list, and may call Idle_Prepare to learn how long it can sleep. A received
 * datagram goes through handle_datagram and handle_packet to a handler for its message type, while
 * outgoing text goes through send_to_node and send_datagram, which may hold it in an open
 * Send_Batch. The registration, log-in and configuration state is shared under the recursive
 * lock_; methods copy what they need under it before sending or calling back. The one-second
 * timer_routine drives the retries, and tick_empty has to agree with it about which ticks do
 * nothing.
 */
#include "overlay/vpn/qj_common_cli_v7.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

#include "foundation/json/ex_funcs_json.h"
#include "foundation/system/ex_funcs_log.h"
#include "foundation/system/ex_funcs_time.h"
#include "foundation/system/posix_io.h"
#include "foundation/text/ex_funcs_num.h"
#include "foundation/text/ex_funcs_text.h"
#include "foundation/threads/guarded_call.h"
#include "net/sockets/yq_socket_basefunc.h"
#include "overlay/vpn/overlay_constants.h"
#include "overlay/vpn/qj_data_encoder.h"
#include "overlay/vpn/yq_net_interface.h"

namespace qelt {

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

// Errors after which the socket is still good: the pass ends and the next one reads on.
bool cli_v7_reset_error(int e) noexcept {
  return e == ECONNRESET || e == ENETRESET || e == ECONNREFUSED || e == EHOSTUNREACH ||
         e == ENETUNREACH;
}

// The system does not change under a running process: looked up once, not at every
// registration (a file lookup there sat between switch-on and the first datagram).
const ByteString& cli_v7_os_name() {
  static const ByteString name = [] {
    const TYQ_Net_Interface ni = yq_net_interface();
    return ni.os_name == "OpenWRT" ? ByteString("WRT-OS") : ByteString("Linux");
  }();
  return name;
}

}  // namespace

// Splits at the first colon and keeps the host part even when the port is unusable. "host:7000"
// gives port 7000; "host", "host:", "host:0" and "host:70000" give kQJ_Default_Node_Port.
void qj_split_sn_host(std::string_view sn_host, ByteString& host, int32_t& port) {
  port = kQJ_Default_Node_Port;
  const size_t colon = sn_host.find(':');
  host = ByteString(sn_host.substr(0, colon));
  if (colon == std::string_view::npos) return;
  const std::string_view p = sn_host.substr(colon + 1);
  int32_t v = 0;
  const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  // from_chars stops at the first non-digit without an error, so comparing end with the end of the
  // text is what refuses "70x". A number too large for 32 bits is refused through ec.
  if (ec == std::errc() && end == p.data() + p.size() && v >= 1 && v <= 65535) port = v;
}

// Just the byte-order suffix depends on the build target; the architecture part is fixed text.
// send_registration reports the result in "dev_os_cpu".
ByteString qj_cpu_text() {
  return ByteString(std::string("X86") + "_64" +
                    (std::endian::native == std::endian::little ? "-LE" : "-BE"));
}

TQJ_Common_net_cli_v7::TQJ_Common_net_cli_v7() : Timer_Task(new_timer_task(false)) {
  params.Allow_p2p = true;
  params.allow_routing = true;
  params.OS = cli_v7_os_name();
  // The tick number n decides in timer_routine which jobs a tick does. The task id is kept because
  // Execute and Idle_Prepare ask the list about this task by id.
  tick_task_ = Timer_Task->Add_Task(1000, 0, [this](int64_t, int64_t n, bool&) { timer_routine(n); });
}

TQJ_Common_net_cli_v7::~TQJ_Common_net_cli_v7() {
  SetActive(false);
  // The tick and the delayed group requests capture this, so the list is emptied before the
  // members they use are destroyed.
  Timer_Task->Clear();
  Arp_Tabs.clear();
}

// ---- configuration and state ----

void TQJ_Common_net_cli_v7::edit(
    const std::function<void(TQJ_Cli_Params&, TQJ_Device_State&, TQJ_Route_Lan&)>& f) {
  // f runs with lock_ held, so other threads see its changes to the three structures together. The
  // lock is recursive, so f may call the snapshot getters, but a slow f holds up receiving and
  // sending.
  Guard g(lock_);
  f(params, device, route_lan);
}

void TQJ_Common_net_cli_v7::set_On_Data_come(TQJ_On_Data_Come f) {
  Guard g(lock_);
  On_Data_come = std::move(f);
}

void TQJ_Common_net_cli_v7::set_on_cloud_text_cmd(TQJ_On_Cloud_Text_Cmd f) {
  Guard g(lock_);
  on_cloud_text_cmd = std::move(f);
}

void TQJ_Common_net_cli_v7::set_Error_log_file(const ByteString& file) {
  Guard g(lock_);
  Error_log_file = file;
}

TQJ_SN_State TQJ_Common_net_cli_v7::sn_snapshot() const {
  // A copy, as with the other snapshots: the fields belong to one moment, and the caller can read
  // them without holding lock_.
  Guard g(lock_);
  return sn;
}

TQJ_Device_State TQJ_Common_net_cli_v7::device_snapshot() const {
  Guard g(lock_);
  return device;
}

TQJ_Cli_Params TQJ_Common_net_cli_v7::params_snapshot() const {
  Guard g(lock_);
  return params;
}

TQJ_Local_IPS TQJ_Common_net_cli_v7::local_ips_snapshot() const {
  Guard g(lock_);
  return Local_IPS;
}

bool TQJ_Common_net_cli_v7::registered() const {
  Guard g(lock_);
  // Registration and log-in are separate states. This one is set by a valid registration ack; the
  // one logged_in returns is set by the "auth_ret" and "#on_login_ok" commands.
  return sn.LoginOK;
}

bool TQJ_Common_net_cli_v7::logged_in() const {
  Guard g(lock_);
  return device.LoginOK;
}

int32_t TQJ_Common_net_cli_v7::net_bind_port() const {
  Guard g(lock_);
  return static_cast<int32_t>(sn.local_inter_port);
}

std::vector<std::pair<uint32_t, uint32_t>> TQJ_Common_net_cli_v7::node_addresses() const {
  Guard g(lock_);
  // The configured address comes first, then the learned ones with the most recently confirmed at
  // the front, the order learn_node_address keeps.
  std::vector<std::pair<uint32_t, uint32_t>> out{{sn.DestIP, sn.DestPort}};
  out.insert(out.end(), node_learned_.begin(), node_learned_.end());
  return out;
}

int64_t TQJ_Common_net_cli_v7::vpn_recv_total() const {
  Guard g(lock_);
  return summary.vpn_recv.sum;
}

int64_t TQJ_Common_net_cli_v7::vpn_send_total() const {
  Guard g(lock_);
  return summary.vpn_send.sum;
}

std::shared_ptr<IUDP_Socket> TQJ_Common_net_cli_v7::net() const {
  Guard g(lock_);
  // The returned reference keeps the socket open for the caller even if Reset_conn or Deactivate
  // replaces net_ meanwhile.
  return net_;
}

// The callback is copied under lock_ and called after this function has released it, so it may
// take its time, call back into the client or be replaced while it runs.
void TQJ_Common_net_cli_v7::pass_on(const ByteString& name, const ByteString& data) {
  TQJ_On_Cloud_Text_Cmd cb;
  {
    Guard g(lock_);
    cb = on_cloud_text_cmd;
  }
  if (cb) guarded_call("TQJ_Common_net_cli_v7.on_cloud_text_cmd", [&] { (void)cb(name, data); });
}

// ---- switching ----

void TQJ_Common_net_cli_v7::Activate() {
  // The tick scans in Execute and Idle_Prepare count from this moment, so ticks that came due
  // before the switch-on are not counted as empty runs.
  on_since_.store(tick_msec(), std::memory_order_relaxed);
  ByteString sn_host;
  {
    Guard g(lock_);
    Arp_Tabs.clear();
    planned_checks_.clear();
    slept_checks_.clear();
    Local_IPS.had_sent = 2000;
    sn.fail_retry_count = 0;
    avg_summary_clear(summary.vpn_recv);
    avg_summary_clear(summary.vpn_send);
    route_lan = TQJ_Route_Lan{};
    // Zero means that no group configuration has arrived in this session, which is what keeps
    // schedule_group_request asking.
    device.couter_get_dev_x_vpn = 0;
    device.LoginOK = false;
    // The silence that counts as a lost registration is measured from the start.
    sn.at_Last_Popo = now_msec();
    sn_host = params.sn_host;
  }
  ByteString host;
  int32_t port = kQJ_Default_Node_Port;
  qj_split_sn_host(sn_host.view(), host, port);
  // Resolved without lock_, because a name lookup may block for long. An empty host skips the
  // lookup; either way an address of 0 ends the activation with the client off.
  const uint32_t ip = host.empty() ? 0 : sock_resolve_host(host.view());
  if (ip == 0) {
    FActive.store(false);
    return;
  }
  {
    Guard g(lock_);
    sn.DestIP = ip;
    sn.DestPort = static_cast<uint32_t>(port);
    // Addresses learned from an earlier node must not pass from_node for the new one.
    node_learned_.clear();
  }
  std::shared_ptr<IUDP_Socket> s = create_net_socket();
  if (!s || !s->Active()) {
    FActive.store(false);
    return;
  }
  uint16_t bound = 0;
  {
    Guard g(lock_);
    net_ = s;
    // A negative port from the socket becomes 0 before the cast, which would otherwise turn it
    // into a huge unsigned number.
    sn.local_inter_port = static_cast<uint32_t>(std::max(0, s->bind_port()));
    bound = static_cast<uint16_t>(sn.local_inter_port);
    sn.Local_Inter_IP = sock_ip_str_to_int(params.edge_out_ip.view());
    // The interface description names only the OS here: the LAN texts stay empty.
  }
  socket_handle_.store(s->socketHandle());
  refresh_local_ips(bound);
  // at_Last_Popo was set to now at the top, so unless the lookup outlasted kQJ_Node_Silence_Msec
  // this makes a fresh cookie and sends a single registration.
  register_step(1);
  // The loop may sleep to a tick planned before: the registration interval may have
  // changed, and the ticks count from now.
  wake_loop();
}

// Does nothing until Idle_Prepare has stored a waker. The handle is copied under lock_ and used
// after the lock is released.
void TQJ_Common_net_cli_v7::wake_loop() {
  std::shared_ptr<TLoopWaker> w;
  {
    Guard g(lock_);
    w = loop_waker_;
  }
  if (w) w->Wake();
}

// The socket reference is moved out under lock_ and dropped after it, so closing never happens
// with the lock held. A pass that still reads the socket keeps it open until that pass lets go.
void TQJ_Common_net_cli_v7::Deactivate() {
  std::shared_ptr<IUDP_Socket> old;
  {
    Guard g(lock_);
    device.LoginOK = false;
    sn.LeftTime_Sec = 30;
    old = std::move(net_);
    net_.reset();
  }
  socket_handle_.store(-1);
  Arp_Tabs.clear();
  old.reset();
}

std::shared_ptr<IUDP_Socket> TQJ_Common_net_cli_v7::create_net_socket() {
  // Bound and not connected: it sends to the node and, later, to peers.
  auto s = std::make_shared<TYQ_UDP_SVR_Socket>();
  s->bind_host = "0.0.0.0";
  // Port 0 lets the system choose a free port; Activate and Reset_conn read it back through
  // bind_port into sn.local_inter_port.
  s->set_bind_port(0);
  s->SetActive(true);
  if (!s->Active()) return nullptr;
  // IP_PKTINFO makes the kernel report the local address each datagram arrived on. rx_next puts it
  // in arrival_ip_, from where an answer can be sent with the same source address.
  const int one = 1;
  ::setsockopt(s->socketHandle(), IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
  // Peers that segment their runs (our own send batches) reach it a run a message.
  (void)sock_set_udp_gro(s->socketHandle(), true);
  return s;
}

// Replaces the socket by a new one on a new port and tells the callback with "#reset_conn". It
// sends no registration itself, so the node learns the new port from the caller's next
// registration or from the timer. code goes to the log and changes nothing else.
void TQJ_Common_net_cli_v7::Reset_conn(int32_t code) {
  if (!Active()) return;
  // Read first, since making the new socket can overwrite the error that led here.
  const int err = sock_errno();
  // Made and swapped without the client lock, so that a socket whose own thread calls
  // back into the client can be switched off here; the old one closes when its last user
  // (a pass reading it) lets go.
  std::shared_ptr<IUDP_Socket> s = create_net_socket();
  std::shared_ptr<IUDP_Socket> old;
  ByteString log_file;
  {
    Guard g(lock_);
    old = std::move(net_);
    // s is null when no socket could be made. The client then stays active without one: sends
    // return 0 and passes read nothing until a later reset succeeds.
    net_ = s;
    sn.local_inter_port = s ? static_cast<uint32_t>(std::max(0, s->bind_port())) : 0;
    sn.Local_Inter_IP = sock_ip_str_to_int(params.edge_out_ip.view());
    log_file = Error_log_file;
  }
  socket_handle_.store(s ? s->socketHandle() : -1);
  resets_.fetch_add(1);
  old.reset();
  pass_on("#reset_conn", "");
  log_to_file(log_file, "net-conn",
              "TQJ_Conn_cli.Reset_conn  Happend. code=" + std::to_string(err) +
                  ", reson=" + std::to_string(code));
}

// ---- receiving ----

void TQJ_Common_net_cli_v7::Execute(int32_t mode) {
  // One pass: reads datagrams in mode 0 and in any mode runs the timers that are due. Slept peer
  // checks are stamped first, so the handlers and ticks of this pass already see the peers'
  // updated times.
  if (!Active()) return;
  stamp_slept_checks();
  if (mode == 0) {
    // Holding s for the whole read keeps its descriptor from being closed, and its number reused,
    // if a handler resets the connection.
    if (std::shared_ptr<IUDP_Socket> s = net()) {
      // Under an owner's idle wait a read that waited would only add two sleeps to every
      // pass, a timer tick's included.
      const int32_t wait = loop_watches_.load(std::memory_order_relaxed) ? 0 : kQJ_Read_Wait_Msec;
      const int fd = s->socketHandle();
      if (wait == 0 && fd >= 0) {
        execute_batch_reads(fd);
      } else {
        execute_single_reads(*s, wait);
      }
    }
  }
  // Asked again because a handler or callback in the reads may have switched the client off.
  if (!Active()) return;
  // Ticks that came due while the client was off are left to the list, which runs one.
  ticks_.fetch_add(Timer_Task->Count_Empty_Runs(tick_task_, on_since_.load(std::memory_order_relaxed),
                                                [this](int64_t n, int64_t at) {
                                                  // Peer checks fall on ticks 5, 17, 29 and so on.
                                                  // Such a tick counts as empty here only if its due
                                                  // time is among those stamp_slept_checks collected
                                                  // at the start of this pass.
                                                  bool slept = false;
                                                  if (n % 12 == 5) {
                                                    Guard g(lock_);
                                                    slept = std::find(slept_checks_.begin(), slept_checks_.end(),
                                                                      at) != slept_checks_.end();
                                                  }
                                                  return tick_empty(n, at, slept);
                                                }));
  {
    Guard g(lock_);
    slept_checks_.clear();
  }
  Timer_Task->Execute();
}

void TQJ_Common_net_cli_v7::execute_single_reads(IUDP_Socket& s, int32_t wait) {
  // One datagram a read, each read waiting up to `wait` ms; two empty reads end the pass.
  int empties = 0;
  // empties is not set back by a datagram, so two empty reads end the pass even with datagrams
  // between them. The loop limit keeps a busy socket from starving the timers.
  for (int i = 0; i < kQJ_Reads_Per_Pass && Active(); ++i) {
    uint32_t ip = 0;
    uint32_t port = 0;
    // Cleared so that the test after a failed read cannot see an error left by an earlier call.
    errno = 0;
    // Stays 0 for a socket without a descriptor, where the arrival address is not known;
    // send_datagram_from takes 0 as no fixed source.
    arrival_ip_ = 0;
    const int fd = s.socketHandle();
    ByteSpan datagram;
    int32_t r = 0;
    if (fd >= 0) {
      // A kernel socket is read with the local address each datagram arrived on, so an
      // answer to a hello leaves from it; a run it took whole gives a datagram a read.
      r = rx_pending() ? 1 : rx_read(fd, 1, wait);
      if (r > 0 && rx_next(datagram, ip, port)) r = static_cast<int32_t>(datagram.size());
    } else {
      r = s.ReadData(rx_.data(), static_cast<int32_t>(rx_.size()), wait, ip, port);
      if (r > 0) datagram = ByteSpan(rx_.data(), static_cast<size_t>(r));
    }
    if (r < 0) {
      const int e = errno;
      if (r == -1 && (e == EAGAIN || e == EWOULDBLOCK)) {
        if (++empties >= 2) break;
        continue;
      }
      // Codes other than -1 and the network errors of cli_v7_reset_error end the pass and keep the
      // socket; what remains replaces it.
      if (r != -1 || cli_v7_reset_error(e)) break;
      Reset_conn(1);
      break;
    }
    if (r == 0) {
      if (++empties >= 2) break;
      continue;
    }
    handle_datagram(datagram, ip, port, false);
  }
}

// Reads up to want messages into rx_msgs_ and returns how many came, 0 if there were none in the
// wait, or a negative number with the error in errno. With a zero wait it does not poll at all.
int32_t TQJ_Common_net_cli_v7::rx_read(int fd, int32_t want, int32_t wait_msec) {
  // Allocated on the first read and kept. Each message gets kSock_Gro_Room bytes because the
  // kernel may join a run of datagrams from one sender into one message.
  if (!rx_room_) rx_room_.reset(new uint8_t[static_cast<size_t>(kSock_Gro_Room) * kQJ_Recv_Batch]);
  want = std::clamp(want, 1, kQJ_Recv_Batch);
  for (int32_t i = 0; i < want; ++i) {
    TSock_Datagram& g = rx_msgs_[static_cast<size_t>(i)];
    g = TSock_Datagram{};
    g.data = rx_room_.get() + static_cast<size_t>(kSock_Gro_Room) * static_cast<size_t>(i);
    g.size = kSock_Gro_Room;
  }
  // Drops whatever was not yet taken from the previous read, so callers must find rx_pending()
  // false before they read again.
  rx_count_ = rx_at_ = rx_off_ = 0;
  int32_t got = sock_recvmmsg_at(fd, rx_msgs_.data(), want);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    if (wait_msec == 0) return 0;
    pollfd p{fd, POLLIN, 0};
    const int w = poll_retry(&p, 1, wait_msec);
    if (w < 0) return -1;
    if (w == 0) return 0;
    got = sock_recvmmsg_at(fd, rx_msgs_.data(), want);
    // Readiness from poll is no promise: the datagram may be gone by the time of the read, which
    // then counts as nothing received.
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  }
  if (got > 0) rx_count_ = got;
  return got;
}

// Takes the next datagram from the messages read, stepping through a joined run. If
// sock_datagram_at reports 1000, 1000 and 500 bytes for a message of 2500, three calls give
// offsets 0, 1000 and 2000, and the third moves on to the next message. The span points into
// rx_room_ and is valid until the next rx_read.
bool TQJ_Common_net_cli_v7::rx_next(ByteSpan& datagram, uint32_t& ip, uint32_t& port) {
  if (!rx_pending()) return false;
  const TSock_Datagram& g = rx_msgs_[static_cast<size_t>(rx_at_)];
  // A message longer than its room is refused whole, as one datagram too long.
  const int32_t n = g.cut ? g.len : sock_datagram_at(g, rx_off_);
  datagram = ByteSpan(g.data + rx_off_, static_cast<size_t>(std::max(n, 0)));
  ip = g.ip;
  port = static_cast<uint32_t>(g.port);
  arrival_ip_ = g.local_ip;
  rx_off_ += std::max(n, 0);
  if (g.cut || rx_off_ >= g.len) {
    ++rx_at_;
    rx_off_ = 0;
  }
  return true;
}

void TQJ_Common_net_cli_v7::execute_batch_reads(int fd) {
  // Several messages a system call. The pass ends once a read finds fewer than it asked
  // for and its datagrams are handled: the socket was empty then, and the owner's idle
  // wait watches it for the next.
  int32_t done = 0;
  bool drained = false;
  while (done < kQJ_Reads_Per_Pass && Active()) {
    // Datagrams left over from the previous pass are handled before a new read, which would
    // discard them.
    if (!rx_pending()) {
      if (drained) return;
      const int32_t want = std::min(kQJ_Recv_Batch, kQJ_Reads_Per_Pass - done);
      errno = 0;
      const int32_t got = rx_read(fd, want, 0);
      if (got <= 0) {
        const int e = errno;
        if (got < 0 && e != EAGAIN && e != EWOULDBLOCK && !cli_v7_reset_error(e)) Reset_conn(1);
        return;
      }
      // With 8 asked for and 3 received, the socket had no more, and the pass returns after those
      // 3 without spending a system call on finding it empty.
      drained = got < want;
    }
    ByteSpan datagram;
    uint32_t ip = 0;
    uint32_t port = 0;
    // The limit can stop in the middle of a message; the rest stays pending and Idle_Prepare then
    // asks for an immediate next pass. Active() is asked for each datagram because its handler may
    // switch the client off.
    while (done < kQJ_Reads_Per_Pass && Active() && rx_next(datagram, ip, port)) {
      handle_datagram(datagram, ip, port, false);
      ++done;
    }
  }
}

// Tells the owner's loop what to wait for: the socket, and the first tick that has work to do.
// From the first call on, loop_watches_ makes Execute read without waiting, since the loop does
// the waiting.
void TQJ_Common_net_cli_v7::Idle_Prepare(TIdle_Sink sink) {
  loop_watches_.store(true, std::memory_order_relaxed);
  std::shared_ptr<TLoopWaker> waker = sink.WakeHandle();
  Timer_Task->Set_Wake_Handle(waker);
  {
    Guard g(lock_);
    if (loop_waker_ != waker) loop_waker_ = waker;
  }
  if (std::shared_ptr<IUDP_Socket> s = net()) {
    const int fd = s->socketHandle();
    if (fd >= 0) {
      sink.IdleWatch(fd, POLLIN);
    } else {
      // Without a descriptor there is nothing to poll, so the socket gets the waker to signal
      // arriving data itself.
      s->set_data_waker(waker);
    }
  }
  // Datagrams read and not yet handled are the next pass's work.
  if (rx_pending()) sink.IdleUntil(tick_msec());
  // A peer check after now that would send nothing is slept through; the next pass
  // stamps it (stamp_slept_checks).
  {
    Guard g(lock_);
    // The scan below builds the list anew; entries from an earlier plan would be stamped as slept
    // although they may have run.
    planned_checks_.clear();
  }
  const int64_t now = tick_msec();
  const bool quiet_checks = peer_check_sends_nothing();
  sink.IdleUntil(Timer_Task->Next_Due_Msec_Skipping(
      tick_task_, on_since_.load(std::memory_order_relaxed), [this, now, quiet_checks](int64_t n, int64_t at) {
        // A check that is already due is not slept through but left to run, hence at > now.
        // quiet_checks was asked once before the scan, so each tick is judged by the same answer.
        const bool slept = n % 12 == 5 && quiet_checks && at > now;
        if (!tick_empty(n, at, slept)) return false;
        if (slept) {
          Guard g(lock_);
          planned_checks_.push_back(at);
        }
        return true;
      }));
}

// Reads one datagram outside the Execute passes and, unlike them, answers probes. Returns the
// datagram's size, 0 if nothing was taken, a negative read error, or -999 without a socket. A read
// error here replaces the socket whatever its cause.
int32_t TQJ_Common_net_cli_v7::Execute_ReadData() {
  std::shared_ptr<IUDP_Socket> s = net();
  if (!s) return -999;
  uint32_t ip = 0;
  uint32_t port = 0;
  const int fd = s->socketHandle();
  if (fd >= 0) {
    // As Execute reads a kernel socket, so a run it took whole gives a datagram a read.
    arrival_ip_ = 0;
    const int32_t r = rx_pending() ? 1 : rx_read(fd, 1, -1);
    ByteSpan datagram;
    if (r < 0) {
      Reset_conn(1);
      return r;
    }
    if (r == 0 || !rx_next(datagram, ip, port)) return 0;
    if (!datagram.empty()) handle_datagram(datagram, ip, port, true);
    return static_cast<int32_t>(datagram.size());
  }
  const int32_t r = s->ReadData(rx_.data(), static_cast<int32_t>(rx_.size()), ip, port);
  if (r < 0) {
    Reset_conn(1);
  } else if (r > 0) {
    handle_datagram(ByteSpan(rx_.data(), static_cast<size_t>(r)), ip, port, true);
  }
  return r;
}

void TQJ_Common_net_cli_v7::handle_datagram(ByteSpan datagram, uint32_t ip, uint32_t port,
                                            bool answer_probes) {
  // Counts in its destructor, so handled_ grows on each way out, refused datagrams included, and
  // not before the handling is finished.
  struct CountDone {
    std::atomic<int64_t>& n;
    ~CountDone() { n.fetch_add(1); }
  } done{handled_};
  // Tested on the raw bytes before parsing, and just for Execute_ReadData; Execute passes false,
  // so there a probe takes the ordinary path.
  if (answer_probes && tlqn_is_probe(datagram)) {
    send_datagram(ip, static_cast<int32_t>(port), TLQN_PROBE_ANSWER.data(),
                  static_cast<int32_t>(TLQN_PROBE_ANSWER.size()));
    return;
  }
  if (datagram.size() > static_cast<size_t>(TLQN_WIRE_SIZE)) {
    oversize_.fetch_add(1);
    return;
  }
  TYQ_TLQN_Packet p;
  packet_init(p, 2);
  if (packet_unpack(p, datagram) == 0) return;
  // Set after unpacking, from the address the socket reported; from_node and the learning of node
  // addresses depend on these two fields.
  p.sender_ip = ip;
  p.sender_port = port;
  handle_packet(p);
}

bool TQJ_Common_net_cli_v7::from_node(uint32_t ip, uint32_t port) const {
  Guard g(lock_);
  if (ip == sn.DestIP && port == sn.DestPort) return true;
  return std::find(node_learned_.begin(), node_learned_.end(), std::make_pair(ip, port)) !=
         node_learned_.end();
}

// Moves the address to the front and drops the oldest beyond kQJ_Node_Addr_Slots: with A, B
// stored, an answer from B gives B, A. The callers have matched the MAC and cookie first, and they
// already hold lock_, which works because it is recursive.
void TQJ_Common_net_cli_v7::learn_node_address(uint32_t ip, uint32_t port) {
  Guard g(lock_);
  if (ip == sn.DestIP && port == sn.DestPort) return;
  const auto at = std::make_pair(ip, port);
  auto it = std::find(node_learned_.begin(), node_learned_.end(), at);
  if (it != node_learned_.end()) node_learned_.erase(it);
  node_learned_.insert(node_learned_.begin(), at);
  if (node_learned_.size() > kQJ_Node_Addr_Slots) node_learned_.resize(kQJ_Node_Addr_Slots);
}

void TQJ_Common_net_cli_v7::handle_packet(TYQ_TLQN_Packet& p) {
  if (NC_binder.is_local_ip(p.sender_ip)) return;
  {
    Guard g(lock_);
    avg_summary_add(summary.vpn_recv, 50);
  }
  switch (p.msg_type) {
    case MSG_TYPE_REGISTER_SUPER_ACK:
      handle_register_ack(p);
      break;
    case MSG_TYPE_REGISTER_SUPER_NAK:
      handle_register_nak(p);
      break;
    case MSG_TYPE_CMD_MSG:
      // No cookie is checked for a text command, so the sender address ties it to the node. The
      // registration answers are matched by cookie instead and may come from a new address, which
      // they add to the accepted ones.
      if (!from_node(p.sender_ip, p.sender_port)) {
        forged_.fetch_add(1);
        return;
      }
      if (p.payload_len > 0) handle_text_cmd(p);
      break;
    case MSG_TYPE_REGISTER:
      handle_peer_hello(p);
      break;
    case MSG_TYPE_PACKET:
      handle_data_packet(p);
      break;
    case MSG_TYPE_REGISTER_ACK:
      handle_peer_ack(p);
      break;
    case MSG_TYPE_PACKET_EX:
      handle_packet_ex(p);
      break;
    default:
      break;
  }
}

// Accepts an ack only for this client's MAC and the cookie of the latest register_step; cookie 0
// means none was made yet. Several acks for one cookie are fine: each refreshes the sign of life,
// while the start-up work runs just on the change from unregistered to registered.
void TQJ_Common_net_cli_v7::handle_register_ack(const TYQ_TLQN_Packet& p) {
  bool first = false;
  TQJ_On_Data_Come cb;
  uint16_t port = 0;
  {
    Guard g(lock_);
    if (p.mac != NC_binder.NC_Mac_Addr || p.cookie != sn.Last_Cookie || sn.Last_Cookie == 0) {
      forged_.fetch_add(1);
      return;
    }
    learn_node_address(p.sender_ip, p.sender_port);
    // Must be read before LoginOK is set on the next line, or the start-up work would never run.
    first = !sn.LoginOK;
    sn.LoginOK = true;
    params.Public_Socket = p.addr;
    sn.Mac_Addr = p.mac;
    sn.at_Last_Popo = now_msec();
    sn.fail_retry_count = 0;
    cb = On_Data_come;
    port = static_cast<uint16_t>(sn.local_inter_port);
  }
  if (first) {
    do_send_arp_my_data(true);
    refresh_local_ips(port);
    send_lan_info();
    pass_on("#on_vpn_init", "");
  }
  if (cb) {
    guarded_call("TQJ_Common_net_cli_v7.On_Data_come",
                 [&] { cb(p, p.sender_ip, p.sender_port); });
  }
}

void TQJ_Common_net_cli_v7::handle_register_nak(const TYQ_TLQN_Packet& p) {
  bool login = false;
  {
    Guard g(lock_);
    if (p.mac != NC_binder.NC_Mac_Addr || p.cookie != sn.Last_Cookie || sn.Last_Cookie == 0) {
      forged_.fetch_add(1);
      return;
    }
    learn_node_address(p.sender_ip, p.sender_port);
    device.LoginOK = false;
    sn.LoginOK = false;
    // Paces the log-in that a refusal triggers by the later of the last sign of life and the last
    // log-in. With those at 10,000 and 12,500 ms, a refusal at 13,200 sends nothing (700 ms) and
    // one at 13,600 logs in (1100 ms).
    login = now_msec() - std::max(sn.at_Last_Popo, at_last_login_) > 1000;
  }
  if (login) send_login(true);
}

// Decodes one command from the node and either handles it here or hands it to the callback. The
// sign of life is noted before decoding, so a command that fails to decode still counts against
// the silence limits.
void TQJ_Common_net_cli_v7::handle_text_cmd(TYQ_TLQN_Packet& p) {
  const int64_t now = now_msec();
  {
    Guard g(lock_);
    sn.at_Last_Popo = now;
  }
  MutableByteSpan pl = packet_payload(p);
  // Room for a compressed payload's text: a command never exceeds one run.
  std::array<uint8_t, 4 * TLQN_MAX_RUN> room;
  uint8_t* out = room.data();
  int32_t out_len = 0;
  if (!TQJ_Encoder_Core::Decode_Data(p.key_index, pl.data(), static_cast<int32_t>(pl.size()),
                                     overlay_constants().fixed_key, out,
                                     static_cast<int32_t>(room.size()), out_len) ||
      out_len <= 0) {
    return;
  }
  const std::string_view text(reinterpret_cast<const char*>(out), static_cast<size_t>(out_len));
  // The name ends at the first blank and the rest is data, the form send_text_cmd_to_sn builds.
  // "auth_ret {...}" splits into "auth_ret" and "{...}"; without a blank the whole text is the
  // name and data is empty.
  const size_t blank = text.find(' ');
  const ByteString name(text.substr(0, blank));
  const ByteString data(blank == std::string_view::npos ? std::string_view() : text.substr(blank + 1));

  // Handled here and not passed on to the callback. Before the log-in it changes nothing beyond
  // the sign of life already noted.
  if (same_text(name.view(), "#popo")) {
    Guard g(lock_);
    if (device.LoginOK) {
      sn.at_Last_Popo = now;
      const int64_t d = now - json_get_int(data, "t");
      device.Delay_ms_from_edge_to_clound = static_cast<int32_t>(
          std::clamp<int64_t>(d, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
    }
    return;
  }
  if (same_text(name.view(), "auth_ret")) {
    ByteString cfg;
    bool ok = false;
    {
      Guard g(lock_);
      // send_login sends two copies, so two answers can follow closely; a second one within 200 ms
      // is dropped and does not start another group request or registration.
      if (device.at_last_recv_auth_ret != 0 && now - device.at_last_recv_auth_ret < 200) return;
      device.at_last_recv_auth_ret = now;
      ok = json_get_int(data, "ret") == 1;
      device.LoginOK = ok;
      device.token_id = json_get(data, "token_id");
      device.bind_dev_id = static_cast<uint32_t>(json_get_int(data, "dev_id"));
      sn.at_Last_Popo = now;
      device.couter_get_dev_x_vpn = 0;
      cfg = device.last_got_vpn_x_cfg;
    }
    if (ok) {
      // The last configuration is applied again at once, so the client need not wait for the one
      // it is about to request.
      if (!cfg.empty()) NC_binder.set_param(cfg);
      schedule_group_request(5000);
      // Registers after set_param, because the registration carries the group id and key that the
      // configuration may have changed.
      register_step(1);
    }
    pass_on(name, data);
    return;
  }
  // The configuration has arrived: the raised counter ends the repeating group request, and the
  // text is kept for the next log-in.
  if (same_text(name.view(), "vpn_x_dev_cfg2")) {
    {
      Guard g(lock_);
      device.couter_get_dev_x_vpn++;
    }
    NC_binder.set_param(data);
    {
      Guard g(lock_);
      // An empty configuration does not replace the stored one.
      if (!data.empty()) device.last_got_vpn_x_cfg = data;
    }
    do_send_arp_my_data(false);
    pass_on(name, data);
    {
      Guard g(lock_);
      // Makes the next registration carry "reset_count".
      sn.need_reset_count = true;
    }
    do_send_arp_my_data(false);
    return;
  }
  if (same_text(name.view(), "notify_cust")) {
    const uint32_t uuid = static_cast<uint32_t>(json_get_int(data, "uuid"));
    {
      Guard g(lock_);
      // Drops a repeat of the notification seen last; id 0 always passes. Just one id is
      // remembered, so 5, 5, 6, 5 passes on 5, 6 and 5.
      if (uuid != 0 && uuid == rt.last_notify_id) return;
      rt.last_notify_id = uuid;
    }
    pass_on(name, data);
    return;
  }
  if (same_text(name.view(), "#on_login_ok")) {
    {
      Guard g(lock_);
      device.token_id = json_get(data, "token_id");
      device.LoginOK = true;
    }
    pass_on(name, data);
    return;
  }
  // Commands not known here reach the callback unchanged.
  pass_on(name, data);
}

// ---- sending ----

namespace {
// The send batch open on this thread, if any (they nest per client).
thread_local TQJ_Common_net_cli_v7::Send_Batch* t_qj_send_batch = nullptr;
}  // namespace

// While a batch is open, datagrams this client sends from the same thread are collected. If
// batch_m_ is already taken, or there is no descriptor, the batch is not linked in and sends go
// straight out. sock_ holds the socket open, so fd_ stays valid for the flush even after a reset.
TQJ_Common_net_cli_v7::Send_Batch::Send_Batch(TQJ_Common_net_cli_v7& cli) : cli_(cli), own_(cli.batch_m_, std::try_to_lock) {
  if (!own_.owns_lock()) return;
  sock_ = cli.net();
  fd_ = sock_ ? sock_->socketHandle() : -1;
  if (fd_ < 0) return;
  if (cli.batch_room_.empty()) cli.batch_room_.resize(static_cast<size_t>(TLQN_WIRE_SIZE) * kQJ_Send_Batch);
  // Batches on a thread form a chain that the destructor unwinds, so they must end on the thread
  // that opened them and in reverse order, as scoped objects do.
  outer_ = t_qj_send_batch;
  t_qj_send_batch = this;
}

TQJ_Common_net_cli_v7::Send_Batch::~Send_Batch() {
  if (fd_ < 0) return;
  flush();
  t_qj_send_batch = outer_;
}

// Copies the bytes, so the caller may reuse its buffer at once. False means that the batch cannot
// take the datagram and the caller has to send it directly.
bool TQJ_Common_net_cli_v7::Send_Batch::add(uint32_t from_ip, uint32_t ip, int32_t port, const void* data,
                                            int32_t len) {
  if (fd_ < 0 || len <= 0 || len > TLQN_WIRE_SIZE || data == nullptr) return false;
  // A full batch is sent to make room, which also keeps the datagrams in their order.
  if (count_ == kQJ_Send_Batch) flush();
  TSock_Datagram& g = d_[static_cast<size_t>(count_)];
  g.data = cli_.batch_room_.data() + static_cast<size_t>(TLQN_WIRE_SIZE) * static_cast<size_t>(count_);
  std::memcpy(g.data, data, static_cast<size_t>(len));
  g.len = len;
  g.ip = ip;
  g.port = port;
  g.local_ip = from_ip;
  ++count_;
  return true;
}

void TQJ_Common_net_cli_v7::Send_Batch::flush() noexcept {
  sock_sendmmsg_runs(fd_, d_.data(), count_, cli_.batch_unsegmented_);
  // Emptied whatever the outcome: a datagram that could not be sent is not tried again, as its
  // sender was already told its length.
  count_ = 0;
}

bool TQJ_Common_net_cli_v7::held_in_batch(uint32_t from_ip, uint32_t ip, int32_t port, const void* buffer,
                                          int32_t length) {
  // Nested batches may belong to different clients, so the chain is searched from the innermost
  // outwards for one of this client.
  for (Send_Batch* b = t_qj_send_batch; b != nullptr; b = b->outer_) {
    if (&b->cli_ == this) return b->add(from_ip, ip, port, buffer, length);
  }
  return false;
}

// Returns the length when a batch took the datagram, which means accepted and not yet sent, and 0
// when there is no socket.
int32_t TQJ_Common_net_cli_v7::send_datagram(uint32_t ip, int32_t port, const void* buffer,
                                             int32_t length) {
  if (held_in_batch(0, ip, port, buffer, length)) return length;
  std::shared_ptr<IUDP_Socket> s = net();
  if (!s) return 0;
  return s->WriteDataTo(ip, port, buffer, length);
}

int32_t TQJ_Common_net_cli_v7::send_datagram_from(uint32_t from_ip, uint32_t ip, int32_t port,
                                                  const void* buffer, int32_t length) {
  // from_ip 0 leaves the choice of the source address to the system.
  if (from_ip == 0) return send_datagram(ip, port, buffer, length);
  if (held_in_batch(from_ip, ip, port, buffer, length)) return length;
  std::shared_ptr<IUDP_Socket> s = net();
  if (!s) return 0;
  const int fd = s->socketHandle();
  // A socket without a descriptor cannot be given a source address, so the datagram goes the
  // ordinary way.
  if (fd < 0) return send_datagram(ip, port, buffer, length);
  return sock_sendto_ip_from(fd, from_ip, ip, port, buffer, length);
}

// Encodes the text as payload, packs the packet and sends it to the configured node address, not
// to a learned one. Returns 0 when the text is too long, the payload does not fit or packing
// fails; empty text sends a packet without payload.
int32_t TQJ_Common_net_cli_v7::send_to_node(TYQ_TLQN_Packet& p, std::string_view text) {
  if (text.size() > static_cast<size_t>(TLQN_MAX_RUN)) return 0;
  if (!text.empty()) {
    std::array<uint8_t, TLQN_MAX_RUN> plain;
    std::array<uint8_t, TLQN_MAX_RUN> packed;
    std::memcpy(plain.data(), text.data(), text.size());
    uint8_t* out = packed.data();
    int32_t out_len = 0;
    uint8_t key_index = 0;
    TQJ_Encoder_Core::Encode_Data(plain.data(), static_cast<int32_t>(text.size()),
                                  overlay_constants().fixed_key, out,
                                  static_cast<int32_t>(packed.size()), out_len, key_index, false);
    // Travels in the packet because the receiver needs it to decode, as handle_text_cmd does with
    // the index it receives.
    p.key_index = key_index;
    if (!packet_append_payload(p, out, out_len)) return 0;
  }
  const ByteSpan wire = packet_pack(p);
  if (wire.empty()) return 0;
  uint32_t ip = 0;
  uint32_t port = 0;
  {
    // Address and port are read under one lock, so that they belong to the same node if Activate
    // changes them.
    Guard g(lock_);
    ip = sn.DestIP;
    port = sn.DestPort;
  }
  return send_datagram(ip, static_cast<int32_t>(port), wire.data(), static_cast<int32_t>(wire.size()));
}

int32_t TQJ_Common_net_cli_v7::send_text_cmd_to_sn(std::string_view name, std::string_view data) {
  std::string text;
  text.reserve(name.size() + 1 + data.size());
  text.append(name).append(" ").append(data);
  // The limit covers name, blank and data together: a name of 4 and data of 100 bytes make 105. An
  // oversized command is counted and logged, never cut short.
  if (text.size() > static_cast<size_t>(TLQN_MAX_RUN)) {
    refused_cmds_.fetch_add(1);
    ByteString log_file;
    {
      Guard g(lock_);
      log_file = Error_log_file;
    }
    // Only the name: the data may hold keys and tokens.
    log_to_file(log_file, "net-cmd",
                "text command too long, not sent: " + std::string(name.substr(0, 64)));
    return 0;
  }
  const auto main = NC_binder.Main_snapshot();
  TYQ_TLQN_Packet p;
  packet_init(p, 2);
  p.msg_type = MSG_TYPE_CMD_MSG;
  p.cookie = 0;
  p.mac = NC_binder.NC_Mac_Addr;
  packet_set_group_id(p, main ? main->group_id : 0);
  return send_to_node(p, text);
}

// Uses the cookie register_step made last and does not change it, so repeated registrations share
// one and an ack to any of them is accepted. Without a main configuration it registers with group
// id and key 0.
void TQJ_Common_net_cli_v7::send_registration() {
  const auto main = NC_binder.Main_snapshot();
  const uint32_t group_id = main ? main->group_id : 0;
  const uint32_t group_key = main ? main->group_key : 0;
  TYQ_TLQN_Packet p;
  packet_init(p, 2);
  p.msg_type = MSG_TYPE_REGISTER_SUPER;
  p.value16 = 0;
  p.mac = NC_binder.NC_Mac_Addr;
  packet_set_group_id(p, group_id);
  ByteString text;
  {
    Guard g(lock_);
    p.cookie = sn.Last_Cookie;
    // Names and values alternate, so the optional entries below must be added in pairs.
    std::vector<TaggedValue> v = {
        "dev_sn", device.dev_sn,
        "key", device.dev_key,
        "token_id", device.token_id,
        "mac_addr", mac_to_text(NC_binder.NC_Mac_Addr),
        "os", params.OS,
        "ver", params.Ver,
        "edge_out_ip", params.edge_out_ip,
        "dev_os_cpu", ByteString(cli_v7_os_name().str() + "/" + qj_cpu_text().str()),
        "group_id", static_cast<int64_t>(group_id),
        "group_key", static_cast<int64_t>(group_key),
        "edge_lan", ByteString(route_lan.ip_str.str() + "/" + route_lan.mask_str.str()),
    };
    if (!route_lan.wifi_ssid.empty()) {
      v.emplace_back("wifi");
      // The prefix tells whether the network name is hidden: a visible "home" becomes "1:home", a
      // hidden one "0:home".
      v.emplace_back(ByteString((route_lan.wifi_hide_ssid ? "0:" : "1:") + route_lan.wifi_ssid.str()));
    }
    if (sn.need_reset_count) {
      v.emplace_back("reset_count");
      v.emplace_back(int64_t{1});
    }
    v.emplace_back("params");
    v.emplace_back(params.Additional_Info);
    text = json_make(TaggedList(v.data(), v.size()));
    // Cleared under the same lock that read it, so a request made by another thread in between
    // cannot be lost, and one request marks one registration.
    sn.need_reset_count = false;
  }
  send_to_node(p, text.view());
}

// Sends n registrations, at least one, under a new cookie. After a silence longer than
// kQJ_Node_Silence_Msec both logins are dropped, one more registration is sent and the interval
// falls to 15 ticks.
void TQJ_Common_net_cli_v7::register_step(int32_t n) {
  bool lost = false;
  bool reset = false;
  {
    Guard g(lock_);
    const int64_t now = now_msec();
    if (now - sn.at_Last_Popo > kQJ_Node_Silence_Msec) {
      lost = sn.LoginOK;
      sn.LoginOK = false;
      device.LoginOK = false;
      n++;
      sn.LeftTime_Sec = 15;
      // at_Last_Popo stays old until an answer or the reset, so each step in the silence counts.
      // With steps 15 ticks apart the ninth comes 120 ticks after the first; it replaces the
      // socket and starts a new silence period.
      if (++sn.fail_retry_count >= 9) {
        sn.at_Last_Popo = now;
        sn.fail_retry_count = 0;
        reset = true;
      }
    }
  }
  if (lost) pass_on("#on_vpn_done", "");
  // Comes before the registrations, so that they leave from the new socket and show the node its
  // port.
  if (reset) Reset_conn(5);
  {
    Guard g(lock_);
    // Never 0, which the ack and nak handlers take as no registration sent. From here on, late
    // answers to the previous cookie are refused.
    sn.Last_Cookie = static_cast<uint32_t>(rand_int(1000, 134'217'727));
  }
  for (int32_t i = 0; i < std::max(n, 1); ++i) send_registration();
}

void TQJ_Common_net_cli_v7::send_login(bool forced) {
  ByteString text;
  {
    Guard g(lock_);
    // An unforced log-in is just a retry, so the timer can call this every 30 ticks without effect
    // once logged in.
    if (!forced && device.LoginOK) return;
    // A log-in is no sign of life from the node: it only paces the next forced one.
    at_last_login_ = now_msec();
    text = json_make({"dev_sn", device.dev_sn, "key", device.dev_key, "token_id", device.token_id,
                      "capa", params.dev_capa, "os", params.OS, "ver", params.Ver, "sn_host",
                      params.sn_host, "type", "lib_sdn_cli"});
  }
  // Sent twice because UDP may lose either copy; the "auth_ret" handler drops the second of two
  // close answers.
  send_text_cmd_to_sn("auth", text.view());
  send_text_cmd_to_sn("auth", text.view());
}

// Asks for the group configuration after the delay and then plans itself again every 12 seconds
// until one arrives. After a log-in the requests go out at about 5, 17 and 29 seconds.
void TQJ_Common_net_cli_v7::schedule_group_request(int32_t delay_msec) {
  Timer_Task->Delay_Run(delay_msec, [this] {
    ByteString text;
    {
      Guard g(lock_);
      if (device.couter_get_dev_x_vpn >= 1) return;
      text = json_make({"dev_id", static_cast<int64_t>(device.bind_dev_id), "dev_sn", device.dev_sn});
    }
    send_text_cmd_to_sn("get_dev_x_vpn", text.view());
    schedule_group_request(12'000);
  });
}

void TQJ_Common_net_cli_v7::re_request_dev_x_vpn_info() {
  {
    Guard g(lock_);
    // A counter of 0 means that the earlier request is still repeating; returning here avoids
    // starting a second one beside it.
    if (device.couter_get_dev_x_vpn < 1) return;
    device.couter_get_dev_x_vpn = 0;
  }
  schedule_group_request(5000);
}

void TQJ_Common_net_cli_v7::supernode_reset_count() {
  Guard g(lock_);
  sn.need_reset_count = true;
}

void TQJ_Common_net_cli_v7::node_resume(const TByte6& mac) { Arp_Tabs.Node_Resume(mac); }

// Starts over without waiting for the silence limit. The flags are cleared first, or the unforced
// log-in would be skipped, and the socket is replaced before anything is sent. Both registrations
// reuse the current cookie, so an ack to either is accepted.
void TQJ_Common_net_cli_v7::quick_Resume_connection() {
  {
    Guard g(lock_);
    sn.LoginOK = false;
    device.LoginOK = false;
  }
  Arp_Tabs.clear_all_node_p2p_flag();
  Reset_conn(0);
  send_registration();
  send_login(false);
  send_registration();
  // The 30-second log-in is work again: a loop asleep past it would send it late.
  wake_loop();
}

// Rebuilds the list of local addresses, at most 50, outside lock_ and stores it together with the
// port in one step. List_Str keeps the text before the filtering below, so it can name addresses
// that list leaves out.
void TQJ_Common_net_cli_v7::refresh_local_ips(uint16_t port) {
  if (!NC_binder.Main()) return;
  const ByteString text = NC_binder.remove_local_ips(sock_local_ips().view());
  std::vector<uint32_t> list;
  std::string_view rest = text.view();
  while (!rest.empty() && list.size() < 50) {
    const size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    // The shortest dotted IPv4 text has 7 characters, and 169.254 addresses are link-local, of no
    // use beyond the link.
    if (item.size() < 7 || item.starts_with("169.254.")) continue;
    const uint32_t ip = sock_ip_str_to_int(item);
    if (ip == 0 || ip == 0xFFFFFFFFu) continue;
    list.push_back(ip);
  }
  Guard g(lock_);
  Local_IPS.List_Str = text;
  Local_IPS.list = std::move(list);
  Local_IPS.Port = port;
}

// ---- the timer routine ----

void TQJ_Common_net_cli_v7::stamp_slept_checks() {
  // Gives the peers the stamps that the slept checks would have left. With checks planned at
  // 40,000 and 52,000 and the time now 45,000, the first is stamped as slept and the second is
  // forgotten, to be run or planned again.
  const int64_t now = tick_msec();
  int64_t last = std::numeric_limits<int64_t>::min();
  bool any = false;
  {
    Guard g(lock_);
    slept_checks_.clear();
    for (const int64_t at : planned_checks_) {
      if (at >= now) continue;
      slept_checks_.push_back(at);
      last = std::max(last, at);
    }
    planned_checks_.clear();
    any = !slept_checks_.empty();
  }
  if (!any) return;
  // Only the last one counts: nothing read the stamps in between.
  Arp_Tabs.for_each([last](TQJ_Peer_Node& peer) {
    peer.update([last](TQJ_Peer_Fields& pf) {
      pf.at_last_send_Peer_popo = last;
      pf.peer_popo_send_by = 2;
    });
  });
}

// Tells whether tick n, due at the time at, would do nothing in timer_routine. The two must be
// changed together: a job added there without a test here would be slept through.
bool TQJ_Common_net_cli_v7::tick_empty(int64_t n, int64_t at, bool check_slept) {
  if (!Active()) return false;
  int32_t left = 0;
  bool logged_in = false;
  {
    Guard g(lock_);
    left = sn.LeftTime_Sec;
    logged_in = device.LoginOK;
  }
  // Out of 10..30 the tick itself brings it in.
  if (left < 10 || left > 30) return false;
  // The remainders are those of timer_routine. With left at 30, ticks 6 to 16 match none of them,
  // 17 is a peer check and 18 refreshes the local addresses, so a loop with quiet checks can sleep
  // to 18 if the peer list has nothing to do.
  if (n % left == 1 || n % 15 == 3 || n % 35 == 20 || n % 300 == 100) return false;
  if (n % 12 == 5 && !check_slept) return false;
  // The unforced log-in sends nothing while logged in.
  if (n % 30 == 2 && (!logged_in || wants_30sec_.load(std::memory_order_relaxed))) return false;
  // The peer list's own work leaves the tick empty when it does not act on n or when no peer will
  // have expired by that time.
  return !TQJ_Peer_List::timer_1sec_acts(n) || !Arp_Tabs.any_expire_longtime_at(at);
}

void TQJ_Common_net_cli_v7::timer_routine(int64_t n) {
  if (!Active()) {
    ticks_.fetch_add(1);
    return;
  }
  int32_t left = 10;
  {
    Guard g(lock_);
    // Keeps the modulus below from being 0 and the registration interval between 10 and 30 ticks:
    // at 30 it registers on ticks 1, 31 and 61, at 15 on 1, 16 and 31.
    sn.LeftTime_Sec = std::clamp(sn.LeftTime_Sec, 10, 30);
    left = sn.LeftTime_Sec;
  }
  if (n % left == 1) register_step(1);
  Arp_Tabs.timer_1sec_exec(n);
  if (n % 12 == 5) Arp_Tabs.for_each([this](TQJ_Peer_Node& peer) { Check_Each_Node(peer); });
  if (n % 15 == 3 && net()) {
    uint16_t port = 0;
    {
      Guard g(lock_);
      port = static_cast<uint16_t>(sn.local_inter_port);
    }
    refresh_local_ips(port);
    send_lan_info();
  }
  if (n % 30 == 2) {
    // Repeats the log-in until it succeeds; while logged in it sends nothing.
    send_login(false);
    pass_on("#30sec", "");
  }
  if (n % 35 == 20 && logged_in()) {
    const int64_t now = now_msec();
    int32_t delay = 0;
    {
      Guard g(lock_);
      delay = device.Delay_ms_from_edge_to_clound;
    }
    // The node reads "t" as 32 bits.
    send_text_cmd_to_sn("#popo", "{\"t\":" + std::to_string(static_cast<uint32_t>(now)) +
                                     ",\"delay\":" + std::to_string(delay) + "}");
    Guard g(lock_);
    // Too long without a word from the node ends the log-in, and the next tick with n % 30 == 2
    // sends a new one. Moving at_Last_Popo to now starts the silence count over, for register_step
    // as well.
    if (now - sn.at_Last_Popo > kQJ_Login_Silence_Msec) {
      sn.at_Last_Popo = now;
      device.LoginOK = false;
    }
  }
  if (n % 300 == 100) {
    pass_on("#update_local_info", "");
    if (registered()) edge_refresh_routing_setting();
  }
  // Counted last, so a reader of ticks_ that sees the new value knows this tick's work is done.
  ticks_.fetch_add(1);
}

}  // namespace qelt

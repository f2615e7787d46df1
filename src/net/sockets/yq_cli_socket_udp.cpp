/*
 * Sends and receives datagrams through a client socket and several variants that differ in how
 * SetActive obtains and prepares the descriptor. Data arrives in one of two ways: the caller polls
 * with the ReadData methods, or, in OS_AIO mode, the hub calls aio_event, which forwards to
 * On_AIO_Data_come, and the read methods return 0. Have_Call_Connect records whether the socket is
 * considered set up for the current destination; the destination setters clear it and WriteData
 * connects again when needed. The opening paths finish with hub_register, and close_socket undoes
 * everything, also after a partly failed opening.
 */
#include "net/sockets/yq_cli_socket_udp.h"

#include <sys/socket.h>

#include <cerrno>

#include "foundation/text/ex_funcs_text.h"
#include "net/sockets/yq_net_aio_class.h"
#include "net/sockets/yq_socket_basefunc.h"

namespace qelt {

namespace {

constexpr std::string_view kBroadcast = "255.255.255.255";

// Shared checks for the sends that name their own destination. They do not look at
// Have_Call_Connect, because such a send needs no connected peer.
bool preconditions_hold(bool active, int fd, const void* data, int32_t dlen, int32_t port) {
  return active && fd >= 0 && data != nullptr && dlen > 0 && port != 0;
}

}  // namespace

// ---- TYQ_UDP_Cli_Socket ----

TYQ_UDP_Cli_Socket::~TYQ_UDP_Cli_Socket() { close_socket(); }

int32_t TYQ_UDP_Cli_Socket::aio_event(void* userData, int SocketHandle, int32_t Event,
                                      const void* Data, int32_t DataLen) {
  // userData is the object pointer that hub_register handed to the hub, so the object must stay
  // alive until its descriptor is taken off the hub.
  auto* self = static_cast<TYQ_UDP_Cli_Socket*>(userData);
  if (!self->On_AIO_Data_come) return 0;
  // Events other than data reach the callback as a null pointer with length 0, which is how the
  // owner can tell them apart.
  if (Event != TYQ_AIO_HUB::kEventData) Data = nullptr, DataLen = 0;
  self->On_AIO_Data_come(Data, DataLen, sock_remote_ip_text(SocketHandle),
                         sock_remote_port(SocketHandle));
  return 0;
}

// Does nothing unless both the mode is on and a descriptor exists. SetActive and set_OS_AIO_Mode
// can therefore both call it, in whichever order the owner uses them.
void TYQ_UDP_Cli_Socket::hub_register() {
  if (FOS_AIO_Mode && FSocketHandle >= 0) default_aio_hub().Add_Socket_IO_Func(FSocketHandle, this, &aio_event);
}

// Can be called at any stage and more than once: SetActive uses it to back out of a failed
// opening, and the destructors call it so that the hub loses its pointer to the object before the
// members are destroyed.
void TYQ_UDP_Cli_Socket::close_socket() noexcept {
  // Off the hub before the descriptor number can be reused.
  if (FOS_AIO_Mode && FSocketHandle >= 0) default_aio_hub().Del_Socket_IO_Func(FSocketHandle);
  if (FSocketHandle >= 0) sock_close(FSocketHandle);
  FSocketHandle = -1;
  FActive = false;
  Have_Call_Connect = false;
}

void TYQ_UDP_Cli_Socket::SetActive(bool on) {
  if (!on) {
    close_socket();
    return;
  }
  // An open socket is left alone, so changed bind settings take effect only after switching off
  // and on again; reopen_on_port does that for the port.
  if (FActive) return;
  FSocketHandle = sock_new_udp();
  if (FSocketHandle < 0) return close_socket();
  sock_set_option(FSocketHandle, 5, 1);
  sock_set_option(FSocketHandle, 3, 4'194'304);
  sock_set_option(FSocketHandle, 2, 4'194'304);
  if (Fdest_host == kBroadcast) sock_set_option(FSocketHandle, 6, 1);
  std::string_view bh = bind_host;
  if (Fbind_port >= 1 || !(bh.empty() || bh == "0.0.0.0" || bh == "127.0.0.1")) {
    if (sock_bind_host(FSocketHandle, bh, Fbind_port) != 0) return close_socket();
  }
  sock_set_option(FSocketHandle, 7, fConnect_Timeout_MSec);
  if (!bind_dev_name.empty()) sock_bind_device(FSocketHandle, bind_dev_name);
  // Multicast and broadcast addresses (240.0.0.0 and above) are sent to, never connected.
  uint32_t ip = sock_ip_str_to_int(Fdest_host);
  bool unconnectable = ip != 0 && (ip & 0xFF) >= 240;
  if (!unconnectable && sock_connect_host(FSocketHandle, Fdest_host, Fdest_port) != 0) {
    return close_socket();
  }
  Have_Call_Connect = true;
  FActive = true;
  // Last, so that the hub gets the descriptor only after binding, connecting and the state flags
  // are done.
  hub_register();
}

void TYQ_UDP_Cli_Socket::set_dest_host(std::string_view host) {
  // Only a real change clears the mark. Setting the same host again costs nothing, while a new one
  // makes the next WriteData connect the open socket to it before sending.
  if (Have_Call_Connect && std::string_view(Fdest_host) != host) Have_Call_Connect = false;
  Fdest_host = ByteString(host);
}

void TYQ_UDP_Cli_Socket::set_dest_port(int32_t port) {
  if (Have_Call_Connect && Fdest_port != port) Have_Call_Connect = false;
  Fdest_port = port;
}

void TYQ_UDP_Cli_Socket::set_MulticastTTL(int32_t ttl) {
  FMulticastTTL = ttl;
  if (FSocketHandle >= 0) sock_set_option(FSocketHandle, 11, ttl);
}

void TYQ_UDP_Cli_Socket::set_OS_AIO_Mode(bool on) {
  if (on == FOS_AIO_Mode) return;
  // Uses the descriptor alone, not FActive, because a socket can be held before it is switched on,
  // as in TYQ_UDP_Special_socket.
  if (!on && FSocketHandle >= 0) default_aio_hub().Del_Socket_IO_Func(FSocketHandle);
  // Must change before hub_register, which tests it: switching on registers an open socket at
  // once, and switching off makes that call do nothing.
  FOS_AIO_Mode = on;
  hub_register();
}

int32_t TYQ_UDP_Cli_Socket::WriteData(const void* data, int32_t dlen) {
  if (!FActive || data == nullptr || dlen <= 0 || FSocketHandle < 0) return 0;
  if (!Have_Call_Connect) {
    // A failed connect leaves the mark clear; the send below then fails on its own.
    if (sock_connect_host(FSocketHandle, Fdest_host, Fdest_port) == 0) Have_Call_Connect = true;
  }
  return sock_send(FSocketHandle, data, dlen);
}

int32_t TYQ_UDP_Cli_Socket::WriteString(std::string_view str) {
  return WriteData(str.data(), static_cast<int32_t>(str.size()));
}

int32_t TYQ_UDP_Cli_Socket::WriteDataTo(std::string_view dest_ip, int32_t dest_port,
                                        const void* data, int32_t dlen) {
  if (!preconditions_hold(FActive, FSocketHandle, data, dlen, dest_port) || dest_ip.empty()) return 0;
  // A colon occurs in IPv6 text but not in a dotted quad or a host name, so it selects the address
  // family.
  if (dest_ip.find(':') != std::string_view::npos) {
    return sock_sendto_v6(FSocketHandle, dest_ip, dest_port, data, dlen);
  }
  return sock_sendto_host(FSocketHandle, dest_ip, dest_port, data, dlen);
}

int32_t TYQ_UDP_Cli_Socket::WriteDataTo(uint32_t dest_ip, int32_t dest_port, const void* data,
                                        int32_t dlen) {
  if (!preconditions_hold(FActive, FSocketHandle, data, dlen, dest_port) || dest_ip == 0) return 0;
  return sock_sendto_ip(FSocketHandle, dest_ip, dest_port, data, dlen);
}

// Returns 1 when a datagram can be read, 0 for a time-out or in OS_AIO mode, -1 for a socket error
// and -999 without a socket. A negative time-out means default_read_wait_msec, and read_first
// passes every result except 1 on to its caller.
int32_t TYQ_UDP_Cli_Socket::wait_readable(int32_t timeout_msec) {
  if (FOS_AIO_Mode) return 0;
  if (FSocketHandle < 0) return -999;
  if (timeout_msec < 0) timeout_msec = default_read_wait_msec;
  // The flags go in as the events to watch and come back as the events that occurred.
  bool readable = true;
  bool error = true;
  if (!sock_select_wait(FSocketHandle, timeout_msec, &readable, nullptr, &error)) return 0;
  if (error) return -1;
  return readable ? 1 : 0;
}

// A datagram already queued is taken at once: the wait (a poll) comes only when the queue
// is empty, so a busy socket costs one system call per datagram instead of two.
template <class Recv>
int32_t TYQ_UDP_Cli_Socket::read_first(int32_t timeout_msec, Recv&& recv, bool& read) {
  // read tells the caller whether a receive was the last step. The return value cannot: 0 is both
  // an empty datagram, with read true, and a time-out, with read false.
  read = false;
  if (FOS_AIO_Mode) return 0;
  if (FSocketHandle < 0) return -999;
  read = true;
  int32_t r = recv(MSG_DONTWAIT);
  // Relies on recv leaving errno as the system call set it. Only an empty queue goes on to the
  // wait; any other failure is returned as a finished receive, with read still true.
  if (r >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return r;
  read = false;  // the sender is left as it was, as when the wait ends without data
  const int32_t w = wait_readable(timeout_msec);
  if (w != 1) return w;
  read = true;
  // Without MSG_DONTWAIT this time, since the wait has just reported data.
  return recv(0);
}

int32_t TYQ_UDP_Cli_Socket::ReadData(void* Data, int32_t buflen, int32_t timeout_msec,
                                     ByteString* from_ip, int32_t* From_port) {
  // The sender is collected in locals and copied out only if a receive ran, so a time-out leaves
  // the caller's variables untouched. Either pointer may be null when the caller does not need
  // that part.
  ByteString ip;
  int32_t port = 0;
  bool read = false;
  const int32_t r = read_first(
      timeout_msec,
      [&](int flags) { return sock_recvfrom_text(FSocketHandle, Data, buflen, ip, port, flags); },
      read);
  if (!read) return r;
  if (from_ip != nullptr) *from_ip = std::move(ip);
  if (From_port != nullptr) *From_port = port;
  return r;
}

int32_t TYQ_UDP_Cli_Socket::ReadData(void* Data, int32_t buflen, int32_t timeout_msec,
                                     uint32_t& from_ip, uint32_t& From_port) {
  int32_t port = 0;
  uint32_t ip = 0;
  bool read = false;
  const int32_t r = read_first(
      timeout_msec,
      [&](int flags) { return sock_recvfrom_int(FSocketHandle, Data, buflen, ip, port, flags); },
      read);
  // On a time-out, in OS_AIO mode or without a socket, the function leaves here and from_ip and
  // From_port keep their values.
  if (!read) return r;
  from_ip = ip;
  From_port = static_cast<uint32_t>(port);
  return r;
}

int32_t TYQ_UDP_Cli_Socket::ReadData(void* Data, int32_t buflen, uint32_t& from_ip,
                                     uint32_t& From_port) {
  if (FOS_AIO_Mode) return 0;
  if (FSocketHandle < 0) return -999;
  int32_t port = 0;
  // Receives directly, without the poll and time-out of the other overloads, so the socket's own
  // settings decide how long it may block.
  int32_t r = sock_recvfrom_int(FSocketHandle, Data, buflen, from_ip, port);
  From_port = static_cast<uint32_t>(port);
  return r;
}

int32_t TYQ_UDP_Cli_Socket::ReadData_v6(void* Data, int32_t buflen, int32_t timeout_msec,
                                        ByteString& from_ip, int32_t& From_port) {
  // A datagram that does not come leaves the sender as it was.
  ByteString ip = from_ip;
  // Starting from the caller's values means that a receive which fails without filling in a sender
  // hands the same values back.
  int32_t port = From_port;
  bool read = false;
  const int32_t r = read_first(
      timeout_msec,
      [&](int flags) { return sock_recvfrom_v6(FSocketHandle, Data, buflen, ip, port, flags); },
      read);
  if (read) {
    from_ip = std::move(ip);
    From_port = port;
  }
  return r;
}

// A negative port keeps the current one, and 0 is stored like any other. The socket has to be
// closed first, because SetActive(true) does nothing while FActive is set; the owner checks
// afterwards whether the new opening worked.
void TYQ_UDP_Cli_Socket::reopen_on_port(int32_t port) {
  SetActive(false);
  if (port >= 0) Fbind_port = port;
  SetActive(true);
}

// ---- TYQ_UDP_SVR_Socket ----

TYQ_UDP_SVR_Socket::~TYQ_UDP_SVR_Socket() { close_socket(); }

// Opens a bound socket without a connected peer, so it can receive from many senders, and replies
// go out through WriteDataTo with an explicit destination.
void TYQ_UDP_SVR_Socket::SetActive(bool on) {
  if (!on) {
    close_socket();
    return;
  }
  if (FActive) return;
  FSocketHandle = sock_new_udp();
  if (FSocketHandle < 0) return close_socket();
  // No address reuse: on a datagram socket it would let a second socket bind the same port
  // and take a share of its datagrams. A port in use must fail the bind, so that an owner
  // drawing random ports (the mixed TCP and KCP server) notices and tries another one.
  sock_set_option(FSocketHandle, 6, 1);
  sock_set_option(FSocketHandle, 2, 1'048'576);
  sock_set_option(FSocketHandle, 3, 1'048'576);
  if (sock_bind_check(FSocketHandle, bind_host, Fbind_port) != 0) return close_socket();
  // With port 0 the system picks one, and storing it lets the owner read the number. It also
  // sticks: if 50123 was picked, switching off and on asks for 50123 again.
  if (Fbind_port == 0) Fbind_port = sock_local_port(FSocketHandle);
  sock_set_option(FSocketHandle, 7, fConnect_Timeout_MSec);
  FActive = true;
  hub_register();
}

void TYQ_UDP_SVR_Socket::Add_Multicast_channel(std::string_view /*channel*/) {}

// ---- TYQ_UDP_SVR_Socket_V6 ----

TYQ_UDP_SVR_Socket_V6::~TYQ_UDP_SVR_Socket_V6() { close_socket(); }

void TYQ_UDP_SVR_Socket_V6::SetActive(bool on) {
  if (!on) return close_socket();
  if (FActive) return;
  FSocketHandle = sock_new_udp6();
  if (FSocketHandle < 0) return close_socket();
  // Serves its port alone, like TYQ_UDP_SVR_Socket.
  sock_set_option(FSocketHandle, 6, 1);
  // The IPv6 variant binds through sock_bind6; a failed bind closes the new descriptor and leaves
  // the object inactive.
  if (sock_bind6(FSocketHandle, bind_host, Fbind_port) != 0) return close_socket();
  sock_set_option(FSocketHandle, 7, fConnect_Timeout_MSec);
  FActive = true;
  hub_register();
}

// ---- TYQ_RAW_SVR_Socket ----

TYQ_RAW_SVR_Socket::~TYQ_RAW_SVR_Socket() { close_socket(); }

// Opens the same kind of socket as TYQ_UDP_SVR_Socket, through sock_new_udp, but with its own
// buffer and option values.
void TYQ_RAW_SVR_Socket::SetActive(bool on) {
  if (!on) return close_socket();
  if (FActive) return;
  FSocketHandle = sock_new_udp();
  if (FSocketHandle < 0) return close_socket();
  // Serves its port alone, like TYQ_UDP_SVR_Socket.
  sock_set_option(FSocketHandle, 6, 1);
  sock_set_option(FSocketHandle, 2, 524'288);
  sock_set_option(FSocketHandle, 3, 65'536);
  sock_set_option(FSocketHandle, 20, 1);
  if (sock_bind_check(FSocketHandle, bind_host, Fbind_port) != 0) return close_socket();
  sock_set_option(FSocketHandle, 20, 1);
  // As in TYQ_UDP_SVR_Socket, a port picked by the system replaces the 0.
  if (Fbind_port == 0) Fbind_port = sock_local_port(FSocketHandle);
  sock_set_option(FSocketHandle, 7, fConnect_Timeout_MSec);
  FActive = true;
  hub_register();
}

// ---- TYQ_UDP_Special_socket ----

TYQ_UDP_Special_socket::TYQ_UDP_Special_socket(int fSocket, bool /*CopyIt*/, void* /*PRInfo*/) {
  // Takes over a descriptor made elsewhere. From here on this object closes it, even if it is
  // never switched on, so the creator must not close it too.
  FSocketHandle = fSocket;
}

TYQ_UDP_Special_socket::~TYQ_UDP_Special_socket() { close_socket(); }

void TYQ_UDP_Special_socket::SetActive(bool on) {
  if (!on) return close_socket();
  if (FActive) return;
  // Switching off closes the adopted descriptor for good. A later SetActive(true) finds -1 and the
  // object stays inactive, since it makes no socket of its own.
  if (FSocketHandle < 0) return close_socket();
  // The addresses are read from the descriptor instead of being applied to it, so values set
  // earlier by the owner are overwritten.
  bind_host = sock_local_ip_text(FSocketHandle);
  Fbind_port = sock_local_port(FSocketHandle);
  Fdest_host = sock_remote_ip_text(FSocketHandle);
  Fdest_port = sock_remote_port(FSocketHandle);
  sock_set_option(FSocketHandle, 5, 1);
  sock_set_option(FSocketHandle, 6, 1);
  // The peer was just read from the socket, so WriteData sends without connecting until a setter
  // changes the destination.
  Have_Call_Connect = true;
  FActive = true;
  hub_register();
}

// ---- TYQ_Sync_UDP_Socket ----

bool TYQ_Sync_UDP_Socket::WaitData(void* Buf, int32_t BufLen, int32_t Timeout_Msec) {
  // True only when at least one byte arrived: a time-out, an error and an empty datagram all give
  // false, and the sender is dropped.
  return ReadData(Buf, BufLen, Timeout_Msec, nullptr, nullptr) > 0;
}

// ---- One-shot senders ----

int32_t udp_send_once(std::string_view dest_host, int32_t dest_port, const void* data,
                      int32_t len, std::string_view bind_host, int32_t bind_port) {
  // The temporary socket closes when the function returns, so an answer cannot be received through
  // it. Host and port are set before SetActive, which connects to them.
  TYQ_UDP_Cli_Socket s;
  s.set_dest_host(dest_host);
  s.set_dest_port(dest_port);
  s.bind_host = ByteString(bind_host);
  s.set_bind_port(bind_port);
  s.set_Connect_Timeout_MSec(4'000);
  s.SetActive(true);
  // -1 means the socket could not be opened, bound or connected; otherwise the result is that of
  // the send.
  if (!s.Active()) return -1;
  // A unicast datagram goes to its destination only, never to the broadcast address too.
  if (dest_host == kBroadcast) return s.WriteDataTo(kBroadcast, dest_port, data, len);
  return s.WriteData(data, len);
}

int32_t udp_send_to_ip_once(uint32_t ip, int32_t port, const void* data, int32_t len) {
  // The server class is used because its SetActive connects to nothing, which suits a send that
  // names its address.
  TYQ_UDP_SVR_Socket s;
  s.SetActive(true);
  // Here a failed opening gives 0, unlike the -1 of udp_send_once.
  if (!s.Active()) return 0;
  return s.WriteDataTo(ip, port, data, len);
}

}  // namespace qelt

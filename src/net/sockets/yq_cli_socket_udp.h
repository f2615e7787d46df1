// Datagram sockets. Whoever sends and receives datagrams (the KCP transport, the UDP
// server, the VPN connection, LAN discovery) holds its socket through IUDP_Socket, so an
// operating-system socket and a socket of the in-process virtual card are interchangeable;
// Tfunc_on_create_udp lets an owner choose which kind a client gets.
//
// Addresses as integers are in the socket layer's IPv4 form (yq_socket_basefunc.h).
// Read results: bytes read; 0 when the wait timed out (or in event-hub mode); -1 when the
// socket reported an error or the receive failed; -999 without a socket. Write results:
// bytes sent; 0 when a precondition failed (no system call is made then); -1 when the
// system refused the send.
//
// The sockets have no lock: one owner thread reads; another thread may send meanwhile,
// since sends and receives are independent system calls on one descriptor.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "foundation/bytes/byte_string.h"
#include "foundation/threads/loop_waker.h"
#include "net/sockets/yq_cli_socket_base.h"

namespace qelt {

// Operations in their fixed order.
class IUDP_Socket {
 public:
  virtual ~IUDP_Socket() = default;
  // The descriptor, -1 when closed.
  virtual int socketHandle() = 0;
  virtual bool Active() = 0;
  // The bound local port.
  virtual int32_t bind_port() = 0;
  // 10 for every datagram socket class.
  virtual int32_t socket_kind() = 0;
  // Waits up to timeout_msec (negative: 5,000 ms; 0: about 100 microseconds) for one
  // datagram; the sender's address text and port go where pointers are given.
  virtual int32_t ReadData(void* Data, int32_t buflen, int32_t timeout_msec, ByteString* from_ip,
                           int32_t* From_port) = 0;
  virtual int32_t ReadData(void* Data, int32_t buflen, int32_t timeout_msec, uint32_t& from_ip,
                           uint32_t& From_port) = 0;
  // One receive at once, without a wait of its own: it blocks as long as the socket's own
  // receive time-out allows.
  virtual int32_t ReadData(void* Data, int32_t buflen, uint32_t& from_ip, uint32_t& From_port) = 0;
  // A text containing ":" is an IPv6 address; any other is a dotted quad or a host name.
  virtual int32_t WriteDataTo(std::string_view dest_ip, int32_t dest_port, const void* data,
                              int32_t dlen) = 0;
  virtual int32_t WriteDataTo(uint32_t dest_ip, int32_t dest_port, const void* data,
                              int32_t dlen) = 0;
  // Switches off; a port of 0 or more becomes the bind port; switches on again.
  virtual void reopen_on_port(int32_t port) = 0;
  // For a socket without a descriptor a loop could watch (a kind other than 10): the
  // handle it wakes after queuing a datagram, so that a loop reading it may wait idle.
  // Sockets with a descriptor ignore it.
  virtual void set_data_waker(std::shared_ptr<TLoopWaker> waker) { (void)waker; }
  // A descriptor an owner's idle wait watches for reading: ready whenever a datagram
  // waits, as a kernel socket is. The socket's own for kind 10; a socket of the virtual
  // card has an event descriptor of its own that stays the same for the socket's life;
  // -1 when there is none. A watched descriptor cannot miss a datagram that comes between
  // the owner's last read and its wait, nor depend on which loop last handed its waker.
  virtual int wait_handle() { return socket_kind() == 10 ? socketHandle() : -1; }
};

using Tfunc_on_create_udp = std::function<std::shared_ptr<IUDP_Socket>()>;

// The datagram event of event-hub mode: (data, length, sender address text, sender port).
using TUDP_AIO_Data_Event =
    std::function<void(const void* data, int32_t len, std::string_view from_ip, int32_t from_port)>;

// Optionally bound, connected to one destination (dest_host:dest_port) when switched on.
class TYQ_UDP_Cli_Socket : public TYQ_Socket_base, public IUDP_Socket {
 public:
  static constexpr int32_t kDefaultReadWaitMsec = 5'000;
  // How long the ReadData forms wait when given a negative time-out.
  int32_t default_read_wait_msec = kDefaultReadWaitMsec;

  TYQ_UDP_Cli_Socket() = default;
  ~TYQ_UDP_Cli_Socket() override;
  TYQ_UDP_Cli_Socket(const TYQ_UDP_Cli_Socket&) = delete;
  TYQ_UDP_Cli_Socket& operator=(const TYQ_UDP_Cli_Socket&) = delete;

  // ---- IUDP_Socket ----
  int socketHandle() override { return TYQ_Socket_base::socketHandle(); }
  bool Active() override { return FActive; }
  int32_t bind_port() override { return Fbind_port; }
  int32_t socket_kind() override { return 10; }
  int32_t ReadData(void* Data, int32_t buflen, int32_t timeout_msec, ByteString* from_ip,
                   int32_t* From_port) override;
  int32_t ReadData(void* Data, int32_t buflen, int32_t timeout_msec, uint32_t& from_ip,
                   uint32_t& From_port) override;
  int32_t ReadData(void* Data, int32_t buflen, uint32_t& from_ip, uint32_t& From_port) override;
  int32_t WriteDataTo(std::string_view dest_ip, int32_t dest_port, const void* data,
                      int32_t dlen) override;
  int32_t WriteDataTo(uint32_t dest_ip, int32_t dest_port, const void* data,
                      int32_t dlen) override;
  void reopen_on_port(int32_t port) override;

  // Switching on makes, configures, binds and connects the socket; any failure leaves it
  // off with no descriptor. Switching off closes it.
  virtual void SetActive(bool on);

  // On the connected socket; connects to dest_host:dest_port first when not yet connected.
  // 0 when inactive, without data, for dlen <= 0 or without a socket.
  int32_t WriteData(const void* data, int32_t dlen);
  int32_t WriteString(std::string_view str);
  // As the text-sender ReadData, on an IPv6 socket.
  int32_t ReadData_v6(void* Data, int32_t buflen, int32_t timeout_msec, ByteString& from_ip,
                      int32_t& From_port);

  const ByteString& dest_host() const { return Fdest_host; }
  int32_t dest_port() const { return Fdest_port; }
  // A changed destination clears the connected mark, so the next WriteData connects again.
  void set_dest_host(std::string_view host);
  void set_dest_port(int32_t port);
  void set_bind_port(int32_t port) { Fbind_port = port; }
  int32_t Connect_Timeout_MSec() const { return fConnect_Timeout_MSec; }
  void set_Connect_Timeout_MSec(int32_t ms) { fConnect_Timeout_MSec = ms; }
  int32_t MulticastTTL() const { return FMulticastTTL; }
  void set_MulticastTTL(int32_t ttl);
  bool OS_AIO_Mode() const { return FOS_AIO_Mode; }
  // Event-hub delivery: while on, the ReadData forms give 0 and datagrams reach
  // On_AIO_Data_come from the default hub's threads (with the socket's peer address; an
  // error comes without data). Set the event before switching the mode on.
  void set_OS_AIO_Mode(bool on);
  bool connected() const { return Have_Call_Connect; }

  ByteString bind_host{"0.0.0.0"};
  ByteString bind_dev_name;
  TUDP_AIO_Data_Event On_AIO_Data_come;

 protected:
  void close_socket() noexcept;
  void hub_register();
  static int32_t aio_event(void* userData, int SocketHandle, int32_t Event, const void* Data,
                           int32_t DataLen);

  bool FActive = false;
  ByteString Fdest_host;
  int32_t Fdest_port = 0;
  int32_t fConnect_Timeout_MSec = 6'000;
  int32_t FMulticastTTL = 0;
  bool FOS_AIO_Mode = false;
  bool Have_Call_Connect = false;
  int32_t Fbind_port = 0;

 private:
  // 0 timed out, -1 error, 1 readable; -999 without a socket; 0 in event-hub mode.
  int32_t wait_readable(int32_t timeout_msec);
  template <class Recv>
  int32_t read_first(int32_t timeout_msec, Recv&& recv, bool& read);
};

// Bound, unconnected: the socket nearly every user creates. Switching on reads the port the
// system chose back into bind_port. The server kinds never share their port: switching on
// fails while another socket holds it.
class TYQ_UDP_SVR_Socket : public TYQ_UDP_Cli_Socket {
 public:
  ~TYQ_UDP_SVR_Socket() override;
  void SetActive(bool on) override;
  // Multicast channels are not joined: does nothing.
  void Add_Multicast_channel(std::string_view channel);
};

// An IPv6 datagram socket on the IPv6 any-address and bind_port (the port is not read
// back). Its datagrams are read with ReadData_v6 and sent with the text WriteDataTo.
class TYQ_UDP_SVR_Socket_V6 : public TYQ_UDP_Cli_Socket {
 public:
  ~TYQ_UDP_SVR_Socket_V6() override;
  void SetActive(bool on) override;
};

// As TYQ_UDP_SVR_Socket with a 524,288-byte receive and a 65,536-byte send buffer.
class TYQ_RAW_SVR_Socket : public TYQ_UDP_Cli_Socket {
 public:
  ~TYQ_RAW_SVR_Socket() override;
  void SetActive(bool on) override;
};

// Wraps a descriptor made elsewhere; switching on reads its local and peer addresses into
// bind_host/bind_port and dest_host/dest_port. The socket owns the descriptor from then on.
class TYQ_UDP_Special_socket : public TYQ_UDP_Cli_Socket {
 public:
  TYQ_UDP_Special_socket(int fSocket, bool CopyIt = false, void* PRInfo = nullptr);
  ~TYQ_UDP_Special_socket() override;
  void SetActive(bool on) override;
};

// Adds a wait for one datagram.
class TYQ_Sync_UDP_Socket : public TYQ_UDP_Cli_Socket {
 public:
  // True when a datagram of at least one byte arrived within the time-out.
  bool WaitData(void* Buf, int32_t BufLen, int32_t Timeout_Msec);
};

// Makes a TYQ_UDP_Cli_Socket to dest_host:dest_port bound to bind_host:bind_port, sends the
// datagram once and frees the socket. "255.255.255.255" is sent as a broadcast on an
// unconnected socket; any other destination on the connected socket, and only there.
// -1 when the socket cannot be switched on (also for a host without address).
int32_t udp_send_once(std::string_view dest_host, int32_t dest_port, const void* data,
                      int32_t len, std::string_view bind_host = {}, int32_t bind_port = 0);
// From a TYQ_UDP_SVR_Socket on the any-address and a port the system chooses; the send's
// result, 0 when the socket cannot be switched on.
int32_t udp_send_to_ip_once(uint32_t ip, int32_t port, const void* data, int32_t len);

}  // namespace qelt

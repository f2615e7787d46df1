// The TCP client for short request and answer exchanges in which the caller simply waits:
// connect with a time-out, write, wait for data or for a line end, disconnect. Owners hold
// it through ITCP_Socket, so an exchange can also run over a socket of the in-process
// virtual card; Tfunc_on_create_tcp lets an owner supply one.
//
// No lock: one caller thread uses an object at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "foundation/bytes/byte_string.h"
#include "net/sockets/yq_cli_socket_base.h"

namespace qelt {

// Operations in their fixed order.
class ITCP_Socket {
 public:
  virtual ~ITCP_Socket() = default;
  // dest_host is "host:port". False for every failure; the socket is then closed.
  virtual bool Connect(std::string_view dest_host, int32_t wait_Timeout_MSec) = 0;
  // Bytes read; -1 time-out or failed read; -2 socket error (the call disconnects);
  // 0 the peer closed.
  virtual int32_t WaitData(void* data, int32_t datalen, int32_t wait_timeout_MSec) = 0;
  // Receives into Data until it holds eol (ASCII letter case ignored): true; false when
  // the connection ends first or after too many empty waits. Data keeps what arrived.
  virtual bool WaitForString(std::string_view eol, ByteString& Data) = 0;
  virtual int32_t WriteData(const void* data, int32_t len) = 0;
  virtual int32_t WriteString(std::string_view Data) = 0;
  virtual void Disconnect() = 0;
  virtual bool Connected() = 0;
};

using Tfunc_on_create_tcp = std::function<std::shared_ptr<ITCP_Socket>()>;

class TYQ_Sync_TCP_Socket : public TYQ_Socket_base, public ITCP_Socket {
 public:
  // WaitForString's receive size.
  static constexpr int32_t kWaitForStringBuffer = 4'096;
  // Receive time-out of the connected socket.
  static constexpr int32_t kReceiveTimeoutMsec = 30'000;

  TYQ_Sync_TCP_Socket() = default;
  ~TYQ_Sync_TCP_Socket() override;
  TYQ_Sync_TCP_Socket(const TYQ_Sync_TCP_Socket&) = delete;
  TYQ_Sync_TCP_Socket& operator=(const TYQ_Sync_TCP_Socket&) = delete;

  bool Connect(std::string_view dest_host, int32_t wait_Timeout_MSec) override;
  int32_t WaitData(void* data, int32_t datalen, int32_t wait_timeout_MSec) override;
  bool WaitForString(std::string_view eol, ByteString& Data) override;
  int32_t WriteData(const void* data, int32_t len) override;
  int32_t WriteString(std::string_view Data) override;
  // Both texts, one send each; the sum of the two results.
  int32_t WriteString(std::string_view D1, std::string_view D2);
  void Disconnect() override;
  bool Connected() override { return fConnected; }

  // Local port to bind before connecting; 0 binds nothing.
  int32_t Bind_port() const { return FBind_port; }
  void set_Bind_port(int32_t port) { FBind_port = port; }
  // Unix milliseconds of the last Connect.
  int64_t at_Start_connect = 0;

  // WaitForString waits this long for each receive and gives up at the failed wait
  // numbered WaitForString_max_waits (100 ms and 501: about 50 seconds of silence).
  int32_t WaitForString_step_msec = 100;
  int32_t WaitForString_max_waits = 501;

 private:
  bool fConnected = false;
  int32_t FBind_port = 0;
};

}  // namespace qelt

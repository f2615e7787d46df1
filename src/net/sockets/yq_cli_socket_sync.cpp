/*
 * Runs a blocking TCP exchange for one caller. Connect opens the socket in non-blocking mode to
 * limit the wait, then makes it blocking again; WaitData does one timed receive, and WaitForString
 * repeats it until the wanted text has arrived. fConnected and the handle are the shared state,
 * and Disconnect resets both, whether the caller, a failed connect, a socket error or the peer's
 * close leads to it.
 */
#include "net/sockets/yq_cli_socket_sync.h"

#include <charconv>
#include <chrono>
#include <thread>

#include "foundation/system/ex_funcs_time.h"
#include "foundation/text/ex_funcs_text.h"
#include "net/sockets/yq_socket_basefunc.h"

namespace qelt {

namespace {

// The decimal port after the first ":", 0 when there is none or it is not a number.
int32_t port_part(std::string_view rest) {
  int32_t port = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
  // The whole text must be digits: "80" gives 80, while "80x" and an empty text give 0. A minus
  // sign does parse, and Connect turns the negative port away.
  if (ec != std::errc() || end != rest.data() + rest.size()) return 0;
  return port;
}

}  // namespace

TYQ_Sync_TCP_Socket::~TYQ_Sync_TCP_Socket() { Disconnect(); }

bool TYQ_Sync_TCP_Socket::Connect(std::string_view dest_host, int32_t wait_Timeout_MSec) {
  at_Start_connect = now_msec();
  size_t colon = dest_host.find(':');
  std::string_view host = dest_host.substr(0, colon);
  int32_t port = colon == std::string_view::npos ? 0 : port_part(dest_host.substr(colon + 1));
  if (host.empty() || port <= 0) return false;

  Disconnect();
  FSocketHandle = sock_new_tcp();
  if (FSocketHandle < 0) {
    fConnected = false;
    return false;
  }
  // Non-blocking for the connect only, so that the loop below can limit the wait. Both success
  // paths switch back, since later calls expect a blocking socket.
  sock_set_nonblocking(FSocketHandle, true);
  sock_set_option(FSocketHandle, 5, 1);
  sock_set_option(FSocketHandle, 7, kReceiveTimeoutMsec);
  if (FBind_port > 0) sock_bind_host(FSocketHandle, "0.0.0.0", FBind_port);

  if (sock_connect_host(FSocketHandle, host, port) == 0) {
    fConnected = true;
    sock_set_nonblocking(FSocketHandle, false);
    return true;
  }
  // "Would block" means the connect is still under way; any other error is final.
  if (!sock_would_block(sock_errno())) {
    Disconnect();
    return false;
  }
  bool writable = false;
  bool error = false;
  for (;;) {
    // The limit is checked between rounds of about 202 ms, so the wait can overrun: with 500 ms
    // and no answer, the loop ends near 606 ms.
    if (now_msec() - at_Start_connect > wait_Timeout_MSec) break;
    writable = true;
    error = true;
    if (sock_select_wait(FSocketHandle, 200, nullptr, &writable, &error)) break;
    // Cleared again so that leaving the loop by time-out is not taken for a finished connect.
    writable = false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (writable && !error) {
    fConnected = true;
    sock_set_nonblocking(FSocketHandle, false);
    sock_wait_writable(FSocketHandle, 1'000);
    return true;
  }
  Disconnect();
  return false;
}

int32_t TYQ_Sync_TCP_Socket::WaitData(void* data, int32_t datalen, int32_t wait_timeout_MSec) {
  if (FSocketHandle < 0) return -2;
  bool readable = true;
  bool error = true;
  if (!sock_select_wait(FSocketHandle, wait_timeout_MSec, &readable, nullptr, &error)) return -1;
  if (error) {
    Disconnect();
    return -2;
  }
  int32_t n = sock_recv(FSocketHandle, data, datalen, false);
  // A failed receive keeps the connection; only a socket error or the peer's close ends it here.
  if (n < 0) return -1;
  // The peer closed: this request-and-answer exchange is over.
  if (n == 0) Disconnect();
  return n;
}

bool TYQ_Sync_TCP_Socket::WaitForString(std::string_view eol, ByteString& Data) {
  Data = ByteString();
  if (eol.empty()) return false;
  char buf[kWaitForStringBuffer];
  int32_t failed = 0;
  std::string& acc = Data.str();
  while (fConnected) {
    int32_t n = WaitData(buf, sizeof buf, WaitForString_step_msec);
    // The count covers the whole call and is not reset when data arrives. After a disconnect the
    // wait is counted once and the loop condition then ends the search.
    if (n <= 0) {
      if (++failed >= WaitForString_max_waits) return false;
      continue;
    }
    // Search from just before the new bytes, so a line end split over two receives counts.
    size_t back = std::min(acc.size(), eol.size() - 1);
    // With 10 bytes held and a 2-byte eol, back is 1 and from is 9, so the search starts at
    // 1-based position 10, the last old byte.
    size_t from = acc.size() - back;
    acc.append(buf, static_cast<size_t>(n));
    if (pos_text_from(eol, acc, static_cast<int32_t>(from) + 1) > 0) return true;
  }
  return false;
}

int32_t TYQ_Sync_TCP_Socket::WriteData(const void* data, int32_t len) {
  return sock_send(FSocketHandle, data, len);
}

int32_t TYQ_Sync_TCP_Socket::WriteString(std::string_view Data) {
  return WriteData(Data.data(), static_cast<int32_t>(Data.size()));
}

int32_t TYQ_Sync_TCP_Socket::WriteString(std::string_view D1, std::string_view D2) {
  return WriteString(D1) + WriteString(D2);
}

void TYQ_Sync_TCP_Socket::Disconnect() {
  fConnected = false;
  // The check lets Disconnect be called repeatedly, as Connect and the destructor do without
  // looking first.
  if (FSocketHandle >= 0) sock_close(FSocketHandle);
  FSocketHandle = -1;
}

}  // namespace qelt

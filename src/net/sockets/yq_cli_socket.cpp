#include "net/sockets/yq_cli_socket.h"

#include <openssl/ssl.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "foundation/system/ex_funcs_time.h"
#include "foundation/system/posix_io.h"
#include "foundation/text/ex_funcs_cp.h"
#include "foundation/text/ex_funcs_num.h"
#include "foundation/threads/guarded_call.h"
#include "foundation/threads/threadfunc.h"
#include "net/sockets/yq_socket_basefunc.h"

namespace qelt {

namespace {

// A port text read as a decimal number; 0 when it is not one.
int32_t port_number(std::string_view s) noexcept {
  if (s.empty() || s.size() > 10) return 0;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v > INT32_MAX ? 0 : static_cast<int32_t>(v);
}

// The error the socket reports, for the disconnect codes: a look at the pending data gives
// the socket's error number when it has one.
int socket_error_number(int fd) noexcept {
  errno = 0;
  char b;
  if (sock_recv(fd, &b, 1, true) < 0 && !sock_would_block(sock_errno())) return sock_errno();
  return 0;
}

// A number for each descriptor a socket opens, never given twice in the process.
uint64_t next_handle_ident() noexcept {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// TYQ_tcp_Socket_base

TYQ_tcp_Socket_base::TYQ_tcp_Socket_base() : timer_Task_(new_timer_task(false)) {}

TYQ_tcp_Socket_base::~TYQ_tcp_Socket_base() {
  // Subclasses switch off in their own destructor (their do_close is gone by now); this
  // only makes sure no descriptor outlives the object.
  FActive.store(false);
  close_handle();
  if (timer_Task_) timer_Task_->Clear();
}

void TYQ_tcp_Socket_base::close_handle() noexcept {
  handle_ident_ = 0;
  int fd = FSocketHandle.exchange(-1);
  if (fd >= 0) sock_close(fd);
}

void TYQ_tcp_Socket_base::set_Server_host(std::string_view host) {
  connect_info.Fsvr_host = fullwidth_to_ascii(host);
}

void TYQ_tcp_Socket_base::SetSSLMode(std::shared_ptr<ISocket_SSL> SSLHandler) {
  ssl_socket_handler = std::move(SSLHandler);
}

void TYQ_tcp_Socket_base::SetActive(bool on) {
  if (FActive.load() == on) return;
  if (!on) {
    FActive.store(false);
    guarded_call("TYQ_tcp_Socket_base.do_close", [&] { do_close(); });
    return;
  }
  FActive.store(true);
  if (ssl_socket_handler) guarded_call("TYQ_tcp_Socket_base.ssl_reset", [&] { ssl_socket_handler->ssl_reset(); });
  guarded_call("TYQ_tcp_Socket_base.adjust_server_host", [&] { adjust_server_host(connect_info.Fsvr_host); });
  choose_destination();
  if (connect_info.dest_port == 0) connect_info.dest_port = FDefault_dest_port;
  guarded_call("TYQ_tcp_Socket_base.do_open", [&] { do_open(); });
}

void TYQ_tcp_Socket_base::choose_destination() {
  connect_info.dest_host = ByteString();
  connect_info.dest_port = 0;
  guarded_call("TYQ_tcp_Socket_base.choose_destination", [&] {
    if (connect_info.Fsvr_host.empty()) return;
    std::string list(std::string_view(connect_info.Fsvr_host));
    std::replace(list.begin(), list.end(), ';', ',');
    std::replace(list.begin(), list.end(), '|', ',');
    std::vector<std::string_view> entries;
    std::string_view rest(list);
    for (;;) {
      size_t at = rest.find(',');
      entries.push_back(rest.substr(0, at));
      if (at == std::string_view::npos) break;
      rest.remove_prefix(at + 1);
    }
    const auto n = static_cast<int32_t>(entries.size());
    int32_t& id = connect_info.Current_Server_id;
    if (id < 0 || id >= n) id = 0;
    // Empty entries (a doubled or trailing separator) are skipped, wrapping around, so a
    // list with any address in it never yields an empty one.
    std::string_view entry;
    for (int32_t tries = 0; tries < n && entry.empty(); ++tries) {
      if (id >= n) id = 0;
      entry = entries[static_cast<size_t>(id)];
      ++id;
    }
    size_t colon = entry.rfind(':');
    std::string_view host = entry;
    if (colon == std::string_view::npos) {
      connect_info.dest_port = port_number(entry);
    } else {
      connect_info.dest_port = port_number(entry.substr(colon + 1));
      host = entry.substr(0, colon);
    }
    connect_info.dest_host = ByteString(host);
    if (on_Resvole_Host) on_Resvole_Host(host, connect_info.dest_host);
  });
}

void TYQ_tcp_Socket_base::do_open() {
  connect_info.Socket_connected.store(false);
  connect_info.Connect_Result = 0;
  // Made non-blocking at once: the same socket as one switched afterwards, without the
  // two system calls of reading and writing its flags (a pooled request makes one per
  // request).
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    report_connect_result(-1);
    SetActive(false);
    return;
  }
  handle_ident_ = next_handle_ident();
  FSocketHandle.store(fd);
  connect_info.at_Start_connect = now_msec();
  sock_set_option(fd, 5, 1);
  sock_set_option(fd, 7, 15'000);
  sock_set_option(fd, 2, connect_info.receive_buffer);
  sock_set_option(fd, 3, 65'536);
  if (connect_info.no_delay) sock_set_option(fd, 21, 1);
  // Kinds 8 and 9 are the same send time-out: one call sets what both would.
  sock_set_option(fd, 8, 15'000);
  if (connect_info.bind_local_port > 0) sock_bind_host(fd, "0.0.0.0", connect_info.bind_local_port);
  errno = 0;
  int32_t r = sock_connect_host(fd, connect_info.dest_host, connect_info.dest_port);
  if (r == 0) {
    connect_done();
    return;
  }
  const int err = sock_errno();
  // A host without an address fails before any system call, with no error number of its
  // own; only a connect that is really under way waits.
  if (sock_would_block(err)) {
    set_state(kStateConnecting);
    return;
  }
  report_connect_result(-1);
  SetActive(false);
}

void TYQ_tcp_Socket_base::connect_done() {
  connect_info.at_last_non_idle = now_msec();
  if (ssl_socket_handler) {
    connect_info.Socket_connected.store(false);
    set_state(kStateHandshake);
    // The first handshake message goes now: waiting for the peer's reply before it was
    // sent would only end at the handshake's re-check time.
    handshake_step();
    return;
  }
  set_state(kStateConnected);
  prepare_connected();
  connect_info.Socket_connected.store(true);
  report_connect_result(0);
}

void TYQ_tcp_Socket_base::do_close() {
  // The session says goodbye while its descriptor is still this socket's; afterwards the
  // number may belong to another file.
  if (ssl_socket_handler) guarded_call("TYQ_tcp_Socket_base.ssl_reset", [&] { ssl_socket_handler->ssl_reset(); });
  close_handle();
  set_state(kStateIdle);
  connect_info.Socket_connected.store(false);
}

void TYQ_tcp_Socket_base::adjust_server_host(ByteString&) {}

bool TYQ_tcp_Socket_base::do_execute() {
  if (!Active()) return false;
  switch (Socket_Connect_Status_) {
    case kStateConnecting:
      connect_step();
      return false;
    case kStateConnected: {
      bool more = false;
      bool ok = guarded_call("TYQ_tcp_Socket_base.on_socket_read", [&] { on_socket_read(more); });
      if (ok && Active()) ok = guarded_call("TYQ_tcp_Socket_base.on_socket_write", [&] { on_socket_write(); });
      return ok && more;
    }
    case kStateConnectFailed:
      // Already reported when it failed: only move on.
      set_state(kStateFailed);
      connect_info.Socket_connected.store(false);
      return false;
    case kStateHubDisconnected:
      set_state(kStateFailed);
      report_disconnected(0);
      return false;
    case kStateHandshake:
      handshake_step();
      return false;
    default:
      return false;
  }
}

void TYQ_tcp_Socket_base::connect_step() {
  const int fd = socketHandle();
  bool failed = now_msec() - connect_info.at_Start_connect > connect_info.Connect_timeout_Msec;
  if (!failed) {
    pollfd p{fd, static_cast<short>(POLLIN | POLLOUT | POLLPRI), 0};
    const int n = poll_retry_us(&p, 1, int64_t{kConnectStepWaitMsec} * 1000);
    if (n == 0) return;
    // A refused or reset connect can also show as writable: only a socket with a peer is
    // connected, and a TCP socket without one (closed) reports a hang-up, which spares
    // asking for the peer's address.
    const short ev = n < 0 ? static_cast<short>(POLLERR) : p.revents;
    failed = (ev & (POLLPRI | POLLERR | POLLNVAL | POLLHUP)) != 0 || (ev & (POLLIN | POLLOUT)) == 0;
  }
  if (failed) {
    set_state(kStateConnectFailed);
    connect_info.Socket_connected.store(false);
    report_connect_result(-1);
    return;
  }
  connect_done();
}

void TYQ_tcp_Socket_base::handshake_step() {
  int32_t r = -2;
  guarded_call("TYQ_tcp_Socket_base.ssl_handshake", [&] { r = ssl_socket_handler->ssl_handshake(socketHandle()); });
  if (r == 1) {
    set_state(kStateConnected);
    prepare_connected();
    connect_info.Socket_connected.store(true);
    connect_info.at_last_non_idle = now_msec();
    report_connect_result(0);
    return;
  }
  // A peer that accepts the connection but never finishes the handshake would otherwise
  // hold the socket forever: the connect time-out covers the handshake too.
  if (r == -1 && now_msec() - connect_info.at_Start_connect <= connect_info.Connect_timeout_Msec) return;
  connect_info.Socket_connected.store(false);
  set_state(kStateFailed);
  connect_info.at_last_non_idle = now_msec();
  report_connect_result(-11);
}

void TYQ_tcp_Socket_base::on_socket_read(bool&) {}
void TYQ_tcp_Socket_base::on_socket_write() {}

void TYQ_tcp_Socket_base::on_connect_result(int32_t code) {
  if (code != 0) {
    connect_info.Socket_connected.store(false);
    connect_info.Connect_Result = -1;
    return;
  }
  connect_info.Connect_Result = 1;
  if (on_resvoled_host_ip) on_resvoled_host_ip(connect_info.dest_host, Remote_ip());
}

void TYQ_tcp_Socket_base::on_disconnected(int32_t) { connect_info.Socket_connected.store(false); }

void TYQ_tcp_Socket_base::report_connect_result(int32_t code) {
  guarded_call("TYQ_tcp_Socket_base.on_connect_result", [&] { on_connect_result(code); });
}

void TYQ_tcp_Socket_base::report_disconnected(int32_t code) {
  guarded_call("TYQ_tcp_Socket_base.on_disconnected", [&] { on_disconnected(code); });
}

void TYQ_tcp_Socket_base::check_execute(bool) {
  guarded_call("TYQ_tcp_Socket_base.check_execute", [&] {
    timer_Task_->Execute();
    bool more = false;
    guarded_call("TYQ_tcp_Socket_base.do_execute", [&] { more = do_execute(); });
    if (more) guarded_call("TYQ_tcp_Socket_base.do_execute", [&] { do_execute(); });
  });
}

void TYQ_tcp_Socket_base::Set_Wake_Handle(std::shared_ptr<TLoopWaker> waker) {
  waker_ = waker;
  timer_Task_->Set_Wake_Handle(std::move(waker));
}

void TYQ_tcp_Socket_base::Idle_Prepare(TIdle_Sink th) {
  th.IdleUntil(timer_Task_->Next_Due_Msec());
  const int fd = socketHandle();
  if (!Active() || fd < 0) return;
  // Read only while connecting: a connected socket is prepared at every park of its owner.
  const auto left = [&] { return connect_info.at_Start_connect + connect_info.Connect_timeout_Msec - now_msec(); };
  switch (Socket_Connect_Status_) {
    case kStateConnecting:
      th.IdleWatch(fd, POLLOUT);
      th.IdleUntil(tick_msec() + std::max<int64_t>(left() + 1, 0));
      break;
    case kStateHandshake:
      // The session does not say which way it waits; a reply is by far the usual case,
      // and a short due time covers a handshake message that waits for send room.
      th.IdleWatch(fd, POLLIN);
      th.IdleUntil(tick_msec() + std::clamp<int64_t>(left() + 1, 0, 50));
      break;
    case kStateConnected:
      if (Wants_Input()) th.IdleWatch(fd, POLLIN);
      break;
    case kStateConnectFailed:
    case kStateHubDisconnected:
      th.IdleUntil(tick_msec());  // a report is pending: no wait
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------------------
// TYQ_super_tcp_socket

TYQ_super_tcp_socket::TYQ_super_tcp_socket()
    : out_buf_(std::make_unique<Tfifo_Mem_stream>(kFifoInitialSize)),
      in_buf_(std::make_unique<Tfifo_Mem_stream>(kFifoInitialSize)),
      at_last_date_active(now_msec()) {
  // The rates count from the client's making; left at zero, the first window would reach
  // back to the epoch and every reading would round to 0.
  summary_reset(ex_send_speed);
  summary_reset(ex_recv_speed);
}

TYQ_super_tcp_socket::~TYQ_super_tcp_socket() {
  // No event may fire during teardown.
  events = Tevents{};
  SetActive(false);
  timer_Task_->Clear();
}

void TYQ_super_tcp_socket::fire(const TNotifyEvent& ev,
                                void (TYQ_super_tcp_socket::*fallback)(TObject*),
                                const char* where) {
  guarded_call(where, [&] {
    if (ev) {
      ev(this);
    } else if (fallback) {
      (this->*fallback)(this);
    }
  });
}

void TYQ_super_tcp_socket::fire_reconnect() {
  guarded_call("TYQ_super_tcp_socket.Reconnect_Event", [&] {
    if (events.Reconnect_Event) {
      events.Reconnect_Event(this);
    } else {
      do_reconnect_event();
    }
  });
}

void TYQ_super_tcp_socket::do_connected_event(TObject*) {}
bool TYQ_super_tcp_socket::do_data_event(TObject*, Tfifo_Mem_stream&) { return false; }
void TYQ_super_tcp_socket::do_reconnect_event() {}
void TYQ_super_tcp_socket::do_disconnected_event(TObject*) {}

int32_t TYQ_super_tcp_socket::WriteData(const void* data, int32_t len) {
  if (!Active() || len <= 0 || !data || !Connected()) return 0;
  if (out_buf_->DataLength() > kWriteFlushAbove)
    guarded_call("TYQ_super_tcp_socket.WriteData", [&] { on_socket_write(); });
  int32_t r = out_buf_->Write(data, len);
  if (r <= 0) return 0;
  if (waker_) waker_->Wake();
  return r;
}

int32_t TYQ_super_tcp_socket::WriteStrln(std::string_view str, std::string_view eol) {
  if (!Active() || !Connected()) return 0;
  auto held = out_buf_->Hold();
  int32_t a = out_buf_->Write(str.data(), static_cast<int32_t>(str.size()));
  if (a < 0) return 0;
  int32_t b = out_buf_->Write(eol.data(), static_cast<int32_t>(eol.size()));
  if (waker_) waker_->Wake();
  return a + std::max(b, 0);
}

int32_t TYQ_super_tcp_socket::WriteBytes(std::span<const uint8_t> bytes) {
  return WriteData(bytes.data(), static_cast<int32_t>(bytes.size()));
}

int32_t TYQ_super_tcp_socket::ReadData(void* PBuf, int32_t BufLen) {
  auto held = in_buf_->Hold();
  const int32_t n = std::min(std::max(BufLen, 0), in_buf_->DataLength());
  if (n <= 0) return 0;
  if (PBuf) in_buf_->Read(PBuf, n);
  in_buf_->Delete(n);
  return n;
}

ByteString TYQ_super_tcp_socket::ReadLn(std::string_view eol) {
  auto held = in_buf_->Hold();
  if (eol.empty()) {
    ByteString all = in_buf_->asString(0);
    in_buf_->Delete(static_cast<int32_t>(all.size()));
    return all;
  }
  return in_buf_->fsc_Exists(eol);
}

void TYQ_super_tcp_socket::Clear_Recv_buf() { in_buf_->Reset(true); }
void TYQ_super_tcp_socket::Clear_Sending_Buf() { out_buf_->Reset(true); }

void TYQ_super_tcp_socket::flashData() {
  guarded_call("TYQ_super_tcp_socket.flashData", [&] { on_socket_write(); });
}

int32_t TYQ_super_tcp_socket::Idle_Time_msec() {
  const int64_t now = now_msec();
  int64_t expected = 0;
  at_last_date_active.compare_exchange_strong(expected, now);
  return static_cast<int32_t>(now - at_last_date_active.load());
}

// Recomputed at each reading: the rate is otherwise computed only as bytes are counted,
// and would hold its last value once traffic stops.
uint32_t TYQ_super_tcp_socket::Send_Speed() {
  auto held = out_buf_->Hold();
  summary_update(ex_send_speed);
  return ex_send_speed.win_speed;
}

uint32_t TYQ_super_tcp_socket::Recv_Speed() {
  auto held = in_buf_->Hold();
  summary_update(ex_recv_speed);
  return ex_recv_speed.win_speed;
}

void TYQ_super_tcp_socket::ReConnect(int32_t Delay_MSec) {
  SetActive(false);
  if (Timer_Delay_Reconnect_id_ != 0) timer_Task_->Remove_Task(Timer_Delay_Reconnect_id_);
  Timer_Delay_Reconnect_id_ = timer_Task_->Delay_Run(Delay_MSec, 0, [this](int64_t, bool&) {
    Timer_Delay_Reconnect_id_ = 0;
    SetActive(true);
  });
}

void TYQ_super_tcp_socket::do_close() {
  // A writer on another thread sends under out_buf's lock: the descriptor is never closed
  // (and its number reused) under a send in progress.
  auto held = out_buf_->Hold();
  TYQ_tcp_Socket_base::do_close();
}

void TYQ_super_tcp_socket::deliver_data() {
  if (in_buf_->DataLength() <= 0) return;
  at_last_date_active.store(coarse_now_msec());
  guarded_call("TYQ_super_tcp_socket.onData_Event", [&] {
    if (events.onData_Event) {
      events.onData_Event(this, *in_buf_);
    } else {
      do_data_event(this, *in_buf_);
    }
  });
}

void TYQ_super_tcp_socket::on_socket_read(bool&) {
  if (!Active()) return;
  const int fd = socketHandle();
  ISocket_SSL* ssl = ssl_socket_handler.get();
  // Bytes the session already decrypted do not make the socket readable: look first.
  bool readable = ssl && ssl->ssl_pending() > 0;
  if (!Wants_Input()) {
    // The handler has not taken what is there: nothing more comes in until it does, but a
    // failed socket still ends the connection.
    pollfd p{fd, 0, 0};
    if (poll_retry(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLNVAL)) != 0) {
      const int err = socket_error_number(fd);
      report_disconnected(err != 0 ? err : -1);
      SetActive(false);
      return;
    }
    readable = false;
  } else if (!readable && !ssl && read_wait_msec_ == 0) {
    // The read itself looks, never waiting: a look before it would cost a system call in
    // every step, which a busy relay takes thousands of times a second.
    readable = true;
  } else if (!readable) {
    bool r = true, e = true;
    bool seen = false;
    if (read_wait_msec_ == 0) {
      // A look, no wait (the select helper waits 100 us even for 0).
      pollfd p{fd, static_cast<short>(POLLIN | POLLPRI), 0};
      seen = poll_retry(&p, 1, 0) != 0;
      if (seen) {
        r = (p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
        e = (p.revents & (POLLPRI | POLLERR | POLLNVAL)) != 0;
      }
    } else {
      seen = sock_select_wait(fd, read_wait_msec_, &r, nullptr, &e);
    }
    if (seen) {
      if (e) {
        const int err = socket_error_number(fd);
        report_disconnected(err != 0 ? err : -1);
        SetActive(false);
        return;
      }
      readable = r;
    }
  }
  if (readable && !ssl && reads_on_report_ && drained_) readable = false;
  if (readable && !ssl) {
    read_plain_step(fd);
  } else if (readable) {
    // Through the TLS session, a read of at most kSslReadSize at a time.
    int32_t total = 0;
    while (Active() && total < kReadStepLimit) {
      const int32_t want = std::min(kSslReadSize, kReadStepLimit - total);
      errno = 0;
      int32_t n = 0;
      int err = 0;
      bool refused = false;
      {
        // Straight into the FIFO's free space: a copy less of every byte received. The
        // read does not wait, so the lock is held only for the call.
        auto held = in_buf_->Hold();
        uint8_t* dst = held.WriteSpace(want);
        if (!dst) {
          refused = true;
        } else {
          n = ssl->ssl_read(dst, want);
          err = sock_errno();
          if (n > 0) held.Commit(n);
        }
      }
      if (refused) {
        // The FIFO cannot grow for another read.
        deliver_data();
        report_disconnected(-3);
        SetActive(false);
        return;
      }
      if (n > 0) {
        total += n;
        if (in_buf_->DataLength() > kInBufHighWater || n < want) break;
        // A session's read on a blocking socket would wait: go on only while data is there.
        if (!connect_info.AIO_Mode && ssl->ssl_pending() <= 0) {
          pollfd p{fd, POLLIN, 0};
          if (poll_retry(&p, 1, 0) <= 0) break;
        }
        continue;
      }
      const int32_t cat = ssl->ssl_last_error(n == 0 ? -1 : n);
      if (cat == SSL_ERROR_WANT_READ || cat == SSL_ERROR_WANT_WRITE) break;
      const bool closed_by_peer = cat == SSL_ERROR_ZERO_RETURN;
      deliver_data();
      report_disconnected((closed_by_peer ? 100'000 : 110'000) + err);
      SetActive(false);
      if (!closed_by_peer) return;
      break;
    }
    auto held = in_buf_->Hold();
    summary_add(ex_recv_speed, total);
  }
  if (Active()) deliver_data();
}

void TYQ_super_tcp_socket::read_plain_step(int fd) {
  int32_t total = 0;
  drained_ = false;
  while (Active() && total < kReadStepLimit) {
    // One read takes what a run of kPlainReadSize reads would have, up to the first short
    // one: the same bytes in the same order. The kernel sends one window update for it
    // instead of one per 16 KiB, and on loopback each update makes this thread carry the
    // far sender's next segments too. A read never asks for more than the one-by-one loop
    // would (the step's limit, the high water); it fits the FIFO's room, or at most
    // doubles what the step took, so a short answer does not grow the buffer for reads
    // that find nothing.
    int32_t n = 0;
    int32_t len = 0;
    int32_t err = 0;
    bool refused = false;
    {
      auto held = in_buf_->Hold();
      const int32_t have = in_buf_->DataLength();
      const int32_t room_pieces = std::max(1, (in_buf_->SpaceSize() - have) / kPlainReadSize);
      int32_t count = (kReadStepLimit - total + kPlainReadSize - 1) / kPlainReadSize;
      count = std::min(count, 1 + std::max(0, kInBufHighWater - have) / kPlainReadSize);
      count = std::min(count, std::max(room_pieces, total / kPlainReadSize));
      len = std::min(kReadStepLimit - total, count * kPlainReadSize);
      uint8_t* dst = held.WriteSpace(len);
      if (!dst) {
        refused = true;
      } else {
        errno = 0;
        n = sock_recv_now(fd, dst, len);
        err = sock_errno();
        held.Commit(std::max(n, 0));
      }
    }
    if (refused) {
      // The FIFO cannot grow for another read.
      deliver_data();
      report_disconnected(-3);
      SetActive(false);
      return;
    }
    if (n == 0) {
      deliver_data();
      report_disconnected(100'000 + err);
      SetActive(false);
      break;
    }
    if (n < 0) {
      if (sock_would_block(err) || (err == 0 && Active())) {
        drained_ = true;
        break;
      }
      deliver_data();
      report_disconnected(110'000 + err);
      SetActive(false);
      return;
    }
    total += n;
    // A read that found the socket emptied ends the step as a read that would block did.
    drained_ = n < len;
    if (n < len || in_buf_->DataLength() > kInBufHighWater) break;
  }
  auto held = in_buf_->Hold();
  summary_add(ex_recv_speed, total);
}

void TYQ_super_tcp_socket::on_socket_write() {
  // Nothing queued (most steps of a conversation): no lock and no count. Bytes queued
  // after this look go at the next step, as those queued during a send below do.
  if (!Active() || !out_buf_ || out_buf_->DataLength() == 0) return;
  ISocket_SSL* ssl = ssl_socket_handler.get();
  const int32_t chunk = ssl ? kSslWriteChunk : kPlainWriteChunk;
  int32_t total = 0;
  {
    // Copy, send and remove under one hold of the lock: two threads running this step
    // at once would otherwise send the same front bytes twice.
    auto held = out_buf_->Hold();
    const int fd = socketHandle();
    while (Active() && Connected() && fd >= 0) {
      const int32_t len = std::min(chunk, out_buf_->DataLength());
      if (len <= 0) break;
      const uint8_t* p = held.DataPointer(0);
      const int32_t sent = ssl ? ssl->ssl_write(p, len) : sock_send(fd, p, len);
      if (sent <= 0) break;
      out_buf_->Delete(sent);
      total += sent;
    }
    summary_add(ex_send_speed, total);
  }
  if (total > 0) at_last_date_active.store(coarse_now_msec());
}

void TYQ_super_tcp_socket::on_connect_result(int32_t code) {
  TYQ_tcp_Socket_base::on_connect_result(code);
  if (code != 0) {
    connect_info.Connect_Result = -1;
    connect_info.Socket_connected.store(false);
    fire(events.connecte_fail, nullptr, "TYQ_super_tcp_socket.connecte_fail");
    if (connect_info.FAuto_Reconnect) {
      ReConnect(2 * connect_info.Reconnect_Timeout_Msec);
      fire_reconnect();
    }
    return;
  }
  if (!connect_info.AIO_Mode) sock_set_nonblocking(socketHandle(), false);
  connect_info.Socket_connected.store(true);
  connect_info.Connect_Result = 1;
  fire(events.Connected_event, &TYQ_super_tcp_socket::do_connected_event,
       "TYQ_super_tcp_socket.Connected_event");
}

// A new connection starts with empty buffers. Emptied here, before the connection shows as
// connected: emptied afterwards they could lose what a writer on another thread queued as
// soon as it saw the connection up.
void TYQ_super_tcp_socket::prepare_connected() {
  drained_ = false;
  in_buf_->Reset(true);
  out_buf_->Reset(true);
}

void TYQ_super_tcp_socket::on_disconnected(int32_t) {
  connect_info.Socket_connected.store(false);
  fire(events.Disconnected_event, &TYQ_super_tcp_socket::do_disconnected_event,
       "TYQ_super_tcp_socket.Disconnected_event");
  if (connect_info.FAuto_Reconnect) {
    ReConnect(connect_info.Reconnect_Timeout_Msec);
    fire_reconnect();
  }
}

void TYQ_super_tcp_socket::Idle_Prepare(TIdle_Sink th) {
  TYQ_tcp_Socket_base::Idle_Prepare(th);
  const int fd = socketHandle();
  if (!Active() || fd < 0 || Socket_Connect_Status_ != kStateConnected) return;
  if (ssl_socket_handler && ssl_socket_handler->ssl_pending() > 0) th.IdleUntil(tick_msec());
  if (out_buf_->DataLength() > 0) th.IdleWatch(fd, static_cast<short>((Wants_Input() ? POLLIN : 0) | POLLOUT));
}

// ---------------------------------------------------------------------------------------
// TYQ_TCP_Tiny_Socket

TYQ_TCP_Tiny_Socket::~TYQ_TCP_Tiny_Socket() {
  events = Tevents{};
  SetActive(false);
}

int32_t TYQ_TCP_Tiny_Socket::WaitData(void* data, int32_t datalen, int32_t wait_timeout_MSec) {
  if (!Connected()) return -1;
  if (peer_ended_) return 0;
  const int fd = socketHandle();
  ISocket_SSL* ssl = ssl_socket_handler.get();
  if (!(ssl && ssl->ssl_pending() > 0)) {
    bool r = true, e = true;
    if (!sock_select_wait(fd, wait_timeout_MSec, &r, nullptr, &e)) return -1;
    if (e) {
      report_disconnected(-1);
      return -2;
    }
  }
  errno = 0;
  int32_t n = ssl ? ssl->ssl_read(data, datalen) : sock_recv(fd, data, datalen, false);
  if (n > 0) return n;
  if (ssl) {
    const int32_t cat = ssl->ssl_last_error(n == 0 ? -1 : n);
    if (cat == SSL_ERROR_WANT_READ || cat == SSL_ERROR_WANT_WRITE) return -1;
    n = cat == SSL_ERROR_ZERO_RETURN ? 0 : -1;
  } else if (n < 0 && sock_would_block(sock_errno())) {
    return -1;
  }
  if (n == 0 && !ssl && keep_after_peer_end) {
    peer_ended_ = true;
    return 0;
  }
  // The peer closed, or the read failed: either way the connection is over.
  report_disconnected(-1);
  return n;
}

int32_t TYQ_TCP_Tiny_Socket::WriteData(const void* data, int32_t len) {
  if (ssl_socket_handler) {
    if (!Connected() || !data || len <= 0) return 0;
    return ssl_socket_handler->ssl_write(data, len);
  }
  return sock_send(socketHandle(), data, len);
}

int32_t TYQ_TCP_Tiny_Socket::WriteString(std::string_view text) {
  return WriteData(text.data(), static_cast<int32_t>(text.size()));
}

void TYQ_TCP_Tiny_Socket::Shutdown_Write() {
  const int fd = socketHandle();
  if (Connected() && fd >= 0 && !ssl_socket_handler) ::shutdown(fd, SHUT_WR);
}

void TYQ_TCP_Tiny_Socket::on_connect_result(int32_t code) {
  peer_ended_ = false;
  const TNotifyEvent& ev = code == 0 ? events.on_connected : events.on_connecte_error;
  if (ev) guarded_call("TYQ_TCP_Tiny_Socket.on_connect_result", [&] { ev(this); });
}

void TYQ_TCP_Tiny_Socket::on_disconnected(int32_t) {
  if (events.on_disconnected)
    guarded_call("TYQ_TCP_Tiny_Socket.on_disconnected", [&] { events.on_disconnected(this); });
}

// ---------------------------------------------------------------------------------------
// TYQ_TCP_Listen_Socket

namespace {

// A descriptor to give up when the process runs out of them (-1 when none is left even
// for it).
UniqueFd open_spare_descriptor() {
  return UniqueFd(retry_eintr([] { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }));
}

}  // namespace

TYQ_TCP_Listen_Socket::TYQ_TCP_Listen_Socket(std::string_view bind_host) : FBind_host(bind_host) {}

TYQ_TCP_Listen_Socket::~TYQ_TCP_Listen_Socket() { SetActive(false); }

int TYQ_TCP_Listen_Socket::open_listener(int32_t& port) {
  // The any-address check sees a port held on any interface; a bind to one address is
  // checked by the bind itself.
  if (port != 0 && !sock_tcp_port_is_free(port)) return -1;
  int fd = sock_new_tcp();
  if (fd < 0) return -1;
  connect_info.at_Start_connect = now_msec();
  sock_set_nonblocking(fd, connect_info.AIO_Mode);
  sock_set_option(fd, 5, 1);
  sock_set_option(fd, 2, kReceiveBuffer);
  if (onSocketOpt) guarded_call("TYQ_TCP_Listen_Socket.onSocketOpt", [&] { onSocketOpt(this, fd); });
  if (sock_listen_host(fd, FBind_host, port) != 0) {
    sock_close(fd);
    return -1;
  }
  if (port == 0) port = sock_local_port(fd);
  if (!spare_fd_) spare_fd_ = open_spare_descriptor();
  return fd;
}

void TYQ_TCP_Listen_Socket::do_open() {
  connect_info.Socket_connected.store(false);
  connect_info.Connect_Result = 0;
  int fd = open_listener(FListen_port);
  if (fd < 0) {
    report_connect_result(-1);
    SetActive(false);
    return;
  }
  FSocketHandle.store(fd);
}

void TYQ_TCP_Listen_Socket::do_close() {
  close_handle();
  spare_fd_.reset();
  accept_pause_until_ = 0;
  set_state(kStateIdle);
}

void TYQ_TCP_Listen_Socket::report_error() {
  FErrorCode = socket_error_number(socketHandle());
  if (onError) guarded_call("TYQ_TCP_Listen_Socket.onError", [&] { onError(this); });
}

int TYQ_TCP_Listen_Socket::shed_one(int fd) {
  if (!spare_fd_) return -1;
  spare_fd_.reset();
  const int s = sock_accept(fd);
  const int err = s < 0 ? sock_errno() : 0;
  if (s >= 0) {
    // The peer learns at once that there is no room, instead of waiting in the queue.
    sock_close(s);
    shed_count_.fetch_add(1);
  }
  spare_fd_ = open_spare_descriptor();
  if (s >= 0) return 1;
  return err == EMFILE || err == ENFILE ? -1 : 0;
}

bool TYQ_TCP_Listen_Socket::accept_resting() const {
  return accept_pause_until_ != 0 && tick_msec() < accept_pause_until_;
}

bool TYQ_TCP_Listen_Socket::accept_pending(int fd) {
  bool emptied = false;
  return accept_pending(fd, INT_MAX, &emptied) > 0;
}

int TYQ_TCP_Listen_Socket::accept_pending(int fd, int most, bool* emptied) {
  int accepted = 0;
  *emptied = false;
  while (accepted < most) {
    int s = -1;
    int err = 0;
    uint32_t peer_ip = 0;
    int32_t peer_port = 0;
    if (!guarded_call("TYQ_TCP_Listen_Socket.accept", [&] {
          s = onAcceptFrom ? sock_accept_from(fd, accept_nonblocking, peer_ip, peer_port)
                           : sock_accept(fd, accept_nonblocking);
          if (s < 0) err = sock_errno();
        })) {
      break;
    }
    if (s < 0) {
      // Out of descriptors: the pending connection stays queued and the listener readable,
      // so a loop that waits on it would spin. Shed what waits; rest when even that fails.
      // Accepting goes on as usual as soon as descriptors are free again.
      if (err == EMFILE || err == ENFILE) {
        const int r = shed_one(fd);
        if (r > 0) continue;
        if (r < 0) accept_pause_until_ = tick_msec() + kLimitPauseMsec;
      } else if (err == EAGAIN || err == EWOULDBLOCK) {
        *emptied = true;
      }
      break;
    }
    ++accepted;
    // Sends pass MSG_NOSIGNAL, so the new socket needs no option against SIGPIPE.
    if (onAcceptFrom) {
      guarded_call("TYQ_TCP_Listen_Socket.onAccept", [&] { onAcceptFrom(fd, s, peer_ip, peer_port); });
    } else if (onAccept) {
      guarded_call("TYQ_TCP_Listen_Socket.onAccept", [&] { onAccept(fd, s); });
    } else {
      sock_close(s);
    }
    // A blocking listener would wait in the next accept for a connection to come.
    if (!connect_info.AIO_Mode) break;
  }
  return accepted;
}

bool TYQ_TCP_Listen_Socket::do_execute() {
  const int fd = socketHandle();
  if (!Active() || fd < 0 || accept_resting()) return false;
  bool r = true, e = true;
  if (!sock_select_wait(fd, kAcceptWaitMsec, &r, nullptr, &e)) return false;
  if (e) {
    report_error();
    return false;
  }
  return r && accept_pending(fd);
}

int TYQ_TCP_Listen_Socket::accept_ready(int most, bool* emptied) {
  *emptied = false;
  const int fd = socketHandle();
  if (!Active() || fd < 0 || accept_resting()) return 0;
  return accept_pending(fd, most, emptied);
}

void TYQ_TCP_Listen_Socket::Idle_Prepare(TIdle_Sink th) {
  th.IdleUntil(timer_Task_->Next_Due_Msec());
  if (accept_resting()) {
    th.IdleUntil(accept_pause_until_);
    return;
  }
  const int fd = socketHandle();
  if (Active() && fd >= 0) th.IdleWatch(fd, POLLIN);
}

// ---------------------------------------------------------------------------------------
// TYQ_TCP_Listen_Socket_list

TYQ_TCP_Listen_Socket_list::TYQ_TCP_Listen_Socket_list(std::string_view bind_host)
    : TYQ_TCP_Listen_Socket(bind_host) {
  FSockets.fill(-1);
}

TYQ_TCP_Listen_Socket_list::~TYQ_TCP_Listen_Socket_list() { SetActive(false); }

void TYQ_TCP_Listen_Socket_list::do_open() {
  connect_info.Socket_connected.store(false);
  connect_info.Connect_Result = 0;
  do_close();
  if (!add_listen_port(FListen_port) && FCount == 0 && Active()) {
    report_connect_result(-1);
    SetActive(false);
  }
}

bool TYQ_TCP_Listen_Socket_list::add_listen_port(int32_t port) {
  if (FCount >= kMaxPorts) return false;
  if (port != 0 && is_listen_port_exists(port)) return true;
  const bool first = FCount == 0;
  int fd = open_listener(port);
  if (fd < 0) {
    if (first && Active()) {
      report_connect_result(-1);
      SetActive(false);
    }
    return false;
  }
  if (first) {
    FListen_port = port;
    FSocketHandle.store(fd);
  }
  FList[static_cast<size_t>(FCount)] = TListen_Rec{true, port, fd};
  FSockets[static_cast<size_t>(FCount)] = fd;
  ++FCount;
  return true;
}

bool TYQ_TCP_Listen_Socket_list::remove_listen_port(int32_t port) {
  if (FCount == 0 || port == FListen_port) return false;
  for (int32_t i = 0; i < FCount; ++i) {
    auto& rec = FList[static_cast<size_t>(i)];
    if (!rec.in_use || rec.port != port) continue;
    sock_close(rec.socket);
    const auto last = static_cast<size_t>(FCount - 1);
    rec = FList[last];
    FSockets[static_cast<size_t>(i)] = FSockets[last];
    FList[last] = TListen_Rec{};
    FSockets[last] = -1;
    --FCount;
    return true;
  }
  return false;
}

bool TYQ_TCP_Listen_Socket_list::is_listen_port_exists(int32_t port) const {
  for (int32_t i = 0; i < FCount; ++i) {
    const auto& rec = FList[static_cast<size_t>(i)];
    if (rec.in_use && rec.port == port) return true;
  }
  return false;
}

bool TYQ_TCP_Listen_Socket_list::do_execute() {
  if (!Active() || FCount == 0 || accept_resting()) return false;
  bool ready[kMaxPorts];
  bool error = false;
  sock_select_read_many(FSockets.data(), FCount, kWaitMsec, ready, error);
  if (error) {
    // The first socket in error is the one the wait stopped at.
    for (int32_t i = 0; i < FCount; ++i) {
      pollfd p{FSockets[static_cast<size_t>(i)], POLLIN, 0};
      if (poll_retry(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLNVAL))) {
        FErrorCode = socket_error_number(p.fd);
        break;
      }
    }
    if (onError) guarded_call("TYQ_TCP_Listen_Socket.onError", [&] { onError(this); });
    return false;
  }
  for (int32_t i = 0; i < FCount && Active(); ++i)
    if (ready[i]) accept_pending(FSockets[static_cast<size_t>(i)]);
  return false;
}

void TYQ_TCP_Listen_Socket_list::do_close() {
  for (int32_t i = 0; i < FCount; ++i) {
    sock_close(FSockets[static_cast<size_t>(i)]);
    FSockets[static_cast<size_t>(i)] = -1;
    FList[static_cast<size_t>(i)] = TListen_Rec{};
  }
  FCount = 0;
  FSocketHandle.store(-1);
  spare_fd_.reset();
  accept_pause_until_ = 0;
  set_state(kStateIdle);
}

void TYQ_TCP_Listen_Socket_list::Idle_Prepare(TIdle_Sink th) {
  th.IdleUntil(timer_Task_->Next_Due_Msec());
  if (accept_resting()) {
    th.IdleUntil(accept_pause_until_);
    return;
  }
  if (!Active()) return;
  for (int32_t i = 0; i < FCount; ++i) th.IdleWatch(FSockets[static_cast<size_t>(i)], POLLIN);
}

// ---------------------------------------------------------------------------------------
// TYQ_TCP_Listen_Socket_tiny

TYQ_TCP_Listen_Socket_tiny::TYQ_TCP_Listen_Socket_tiny(std::string_view bind_host)
    : FBind_host(bind_host) {}

TYQ_TCP_Listen_Socket_tiny::~TYQ_TCP_Listen_Socket_tiny() { SetActive(false); }

bool TYQ_TCP_Listen_Socket_tiny::Active() const {
  std::lock_guard<std::mutex> g(m_);
  return FActive;
}

int TYQ_TCP_Listen_Socket_tiny::SocketHandle() const {
  std::lock_guard<std::mutex> g(m_);
  return FSocketHandle;
}

void TYQ_TCP_Listen_Socket_tiny::SetActive(bool on) {
  {
    std::lock_guard<std::mutex> g(m_);
    if (FActive == on) return;
    FActive = on;
  }
  if (on) {
    guarded_call("TYQ_TCP_Listen_Socket_tiny.open", [&] { open(); });
  } else {
    guarded_call("TYQ_TCP_Listen_Socket_tiny.close", [&] { close(); });
  }
}

void TYQ_TCP_Listen_Socket_tiny::open() {
  int fd = sock_new_tcp();
  if (fd < 0) {
    std::lock_guard<std::mutex> g(m_);
    FErrorCode = -1;
    FActive = false;
    return;
  }
  sock_set_option(fd, 5, 1);
  if (FListen_port == 0) FListen_port = rand_int(10'000, 50'000);
  if (onSocketOpt) guarded_call("TYQ_TCP_Listen_Socket_tiny.onSocketOpt", [&] { onSocketOpt(this, fd); });
  std::lock_guard<std::mutex> g(m_);
  if (sock_listen_host(fd, FBind_host, FListen_port) != 0) {
    sock_close(fd);
    FErrorCode = -2;
    FActive = false;
    return;
  }
  FErrorCode = 0;
  FSocketHandle = fd;
}

void TYQ_TCP_Listen_Socket_tiny::close() {
  std::lock_guard<std::mutex> g(m_);
  if (FSocketHandle < 0) return;
  if (running_) {
    // The accept loop still uses the descriptor: end its accept now and let it close the
    // descriptor on its way out, so the number is never reused under it.
    ::shutdown(FSocketHandle, SHUT_RDWR);
    return;
  }
  sock_close(FSocketHandle);
  FSocketHandle = -1;
}

void TYQ_TCP_Listen_Socket_tiny::execute() {
  int fd;
  {
    std::lock_guard<std::mutex> g(m_);
    if (!FActive || FSocketHandle < 0 || running_) return;
    running_ = true;
    fd = FSocketHandle;
  }
  for (;;) {
    int s = sock_accept(fd);
    if (s < 0) break;
    {
      std::lock_guard<std::mutex> g(m_);
      if (!FActive) {
        sock_close(s);
        break;
      }
    }
    if (onAccept) {
      guarded_call("TYQ_TCP_Listen_Socket_tiny.onAccept", [&] { onAccept(fd, s); });
    } else {
      guarded_call("TYQ_TCP_Listen_Socket_tiny.on_accept", [&] { on_accept(s); });
    }
  }
  std::lock_guard<std::mutex> g(m_);
  running_ = false;
  if (!FActive && FSocketHandle >= 0) {
    sock_close(FSocketHandle);
    FSocketHandle = -1;
  }
}

void TYQ_TCP_Listen_Socket_tiny::on_accept(int new_socket) { sock_close(new_socket); }

}  // namespace qelt

// The mixed client connection: one set of operations over a buffered TCP socket or a KCP
// stream, forwarded to whichever the owner selected.
#include <poll.h>

#include <algorithm>
#include <utility>

#include "http/client/yq_http_cli_v3.h"
#include "net/sockets/yq_socket_basefunc.h"

namespace qelt {

TYQ_VSocket_mix::~TYQ_VSocket_mix() {
  SetActive(false);
  f_on_data_event = nullptr;
  kcp_data_event_ = nullptr;
  if (tcp_) tcp_->events.onData_Event = nullptr;
  if (udp_) udp_->onDataCome = nullptr;
  tcp_.reset();
  udp_.reset();
}

void TYQ_VSocket_mix::make_transport(int32_t t) {
  if (t == st_tcp && !tcp_) {
    tcp_ = std::make_unique<TYQ_super_tcp_socket>();
    tcp_->set_Auto_Reconnect(FautoReconnect);
    tcp_->events.onData_Event = f_on_data_event;
  } else if (t == st_udp && !udp_) {
    udp_ = std::make_unique<TYQ_KCP_UDP_Cli>(false);
    udp_->set_autoReconnect(FautoReconnect);
    install_kcp_data(f_on_data_event);
  }
}

void TYQ_VSocket_mix::install_kcp_data(TConn_onData_event ev) {
  kcp_data_event_ = std::move(ev);
  if (!kcp_data_event_) {
    udp_->onDataCome = nullptr;
    return;
  }
  // The KCP client hands over its own pointer, which is no TObject: the owner gets this
  // connection instead, and the FIFO by reference as over TCP.
  udp_->onDataCome = [this](TYQ_KCP_UDP_Cli*, Tfifo_Mem_stream* buf) {
    return buf != nullptr && kcp_data_event_ && kcp_data_event_(this, *buf);
  };
}

void TYQ_VSocket_mix::set_server_host(std::string_view host) {
  f_Server_host = ByteString(host);
  if (f_socket_type == st_tcp && tcp_) tcp_->set_Server_host(host);
  if (f_socket_type == st_udp && udp_) udp_->set_ServerHost(host);
}

void TYQ_VSocket_mix::set_socket_type(int32_t t) {
  f_socket_type = t;
  make_transport(t);
}

void TYQ_VSocket_mix::set_autoReconnect(bool v) {
  FautoReconnect = v;
  if (tcp_) tcp_->set_Auto_Reconnect(v);
  if (udp_) udp_->set_autoReconnect(v);
}

TConn_onData_event TYQ_VSocket_mix::func_on_conn_data_come() const {
  if (f_socket_type == st_tcp && tcp_ && tcp_->events.onData_Event) return tcp_->events.onData_Event;
  if (f_socket_type == st_udp && udp_ && udp_->onDataCome && kcp_data_event_) return kcp_data_event_;
  return f_on_data_event;
}

void TYQ_VSocket_mix::set_func_on_conn_data_come(TConn_onData_event ev) {
  f_on_data_event = std::move(ev);
  if (tcp_) tcp_->events.onData_Event = f_on_data_event;
  if (udp_) install_kcp_data(f_on_data_event);
}

void TYQ_VSocket_mix::Activate() {
  if (f_socket_type == st_tcp) {
    make_transport(st_tcp);
    tcp_->SetActive(false);
    if (!f_Server_host.empty()) tcp_->set_Server_host(f_Server_host);
    if (!tcp_->events.onData_Event) tcp_->events.onData_Event = f_on_data_event;
    auto& ev = tcp_->events;
    ev.Reconnect_Event = [this](TObject*) {
      if (func_on_reconnect && Active()) func_on_reconnect(this);
    };
    ev.Connected_event = [this](TObject*) {
      // Requests and WebSocket frames go out as the owner hands them over: with Nagle on, a
      // message's tail below one segment waits for the peer's delayed acknowledgement
      // (40 ms on Linux) whenever an earlier piece is still unacknowledged, so every 64 KiB
      // echo stalled twice.
      sock_set_option(tcp_->socketHandle(), 21, 1);
      if (func_on_connected && Active()) func_on_connected(this);
    };
    ev.connecte_fail = [this](TObject*) {
      if (func_on_connect_error && Active()) func_on_connect_error(this, -1);
    };
    ev.Disconnected_event = [this](TObject*) {
      if (func_on_disconnect) func_on_disconnect(this);
    };
    tcp_->SetActive(true);
  } else if (f_socket_type == st_udp) {
    make_transport(st_udp);
    udp_->SetActive(false);
    if (!f_Server_host.empty()) udp_->set_ServerHost(f_Server_host);
    udp_->func_on_create_udp = func_on_create_udp;
    if (!udp_->onDataCome) install_kcp_data(f_on_data_event);
    // Both ends of a KCP link in this program talk unscrambled.
    udp_->set_is_udp_encrypt(false);
    udp_->onReconnect = [this](TYQ_KCP_UDP_Cli*, int32_t) {
      if (func_on_reconnect && Active()) func_on_reconnect(this);
    };
    udp_->onConnected = [this](TYQ_KCP_UDP_Cli*, int32_t) {
      if (func_on_connected && Active()) func_on_connected(this);
    };
    udp_->onConnectError = [this](TYQ_KCP_UDP_Cli*, int32_t) {
      if (func_on_connect_error && Active()) func_on_connect_error(this, -1);
    };
    udp_->onDisconnected = [this](TYQ_KCP_UDP_Cli*, int32_t) {
      if (func_on_disconnect) func_on_disconnect(this);
    };
    udp_->SetActive(true);
  }
}

void TYQ_VSocket_mix::Deactivate() {
  // Switched off first, so that the disconnect it reports still reaches the owner.
  if (tcp_) {
    tcp_->SetActive(false);
    auto& ev = tcp_->events;
    ev.Disconnected_event = nullptr;
    ev.Reconnect_Event = nullptr;
    ev.connecte_fail = nullptr;
    ev.Connected_event = nullptr;
    ev.onData_Event = nullptr;
  }
  if (udp_) {
    udp_->SetActive(false);
    udp_->func_on_create_udp = nullptr;
    udp_->onReconnect = nullptr;
    udp_->onConnected = nullptr;
    udp_->onConnectError = nullptr;
    udp_->onDisconnected = nullptr;
    udp_->onDataCome = nullptr;
    kcp_data_event_ = nullptr;
  }
}

bool TYQ_VSocket_mix::connected() const {
  if (!Active()) return false;
  if (f_socket_type == st_tcp && tcp_) return tcp_->Connected();
  if (f_socket_type == st_udp && udp_) return udp_->connected();
  return false;
}

void TYQ_VSocket_mix::execute() {
  if (!Active()) return;
  if (f_socket_type == st_tcp && tcp_) {
    tcp_->check_execute();
  } else if (f_socket_type == st_udp && udp_) {
    udp_->execute();
  }
}

int32_t TYQ_VSocket_mix::Send_Data(const void* data, int32_t len) {
  if (!Active()) return 0;
  if (f_socket_type == st_tcp && tcp_) {
    if (!tcp_->Connected()) return -1;
    if (tcp_->DataIn_Send_Buffer_Size() > kTcpSendQueueMax) return 0;
    return tcp_->WriteData(data, len);
  }
  if (f_socket_type == st_udp && udp_) {
    if (!udp_->connected()) return -1;
    return udp_->SendData(data, len);
  }
  return 0;
}

int32_t TYQ_VSocket_mix::send_string(std::string_view text) {
  if (f_socket_type == st_tcp && tcp_) return tcp_->WriteStrln(text, "");
  if (f_socket_type == st_udp && udp_) return udp_->sendString(text);
  return 0;
}

int32_t TYQ_VSocket_mix::waitString(std::string_view eol, ByteString& text) {
  text.clear();
  if (f_socket_type == st_tcp && tcp_) {
    text = tcp_->ReadLn(eol);
  } else if (f_socket_type == st_udp && udp_) {
    text = udp_->readStringEol(eol);
  }
  return static_cast<int32_t>(text.size());
}

int32_t TYQ_VSocket_mix::readData(void* buf, int32_t len) {
  if (f_socket_type == st_tcp && tcp_) return tcp_->ReadData(buf, len);
  if (f_socket_type == st_udp && udp_) return udp_->readData(buf, len);
  return 0;
}

uint32_t TYQ_VSocket_mix::DataIn_Send_Buffer_Size() const {
  if (f_socket_type == st_tcp && tcp_) return static_cast<uint32_t>(std::max(0, tcp_->DataIn_Send_Buffer_Size()));
  if (f_socket_type == st_udp && udp_) {
    return static_cast<uint32_t>(std::clamp<int64_t>(udp_->DataIn_Send_Buffer_Size(), 0, UINT32_MAX));
  }
  return 0;
}

uint32_t TYQ_VSocket_mix::DataIn_Recv_Buffer_Size() const {
  if (f_socket_type == st_tcp && tcp_) return static_cast<uint32_t>(std::max(0, tcp_->DataIn_Recv_Buffer_Size()));
  if (f_socket_type == st_udp && udp_) return static_cast<uint32_t>(std::max(0, udp_->DataIn_Recv_Buffer_Size()));
  return 0;
}

void TYQ_VSocket_mix::flush() {
  if (!Active()) return;
  if (f_socket_type == st_tcp && tcp_) {
    tcp_->flashData();
  } else if (f_socket_type == st_udp && udp_) {
    udp_->flush();
  }
}

ByteString TYQ_VSocket_mix::remote_ip() const {
  ByteString r;
  if (tcp_) r = tcp_->Remote_ip();
  if (udp_) r = udp_->remote_ip();
  return r;
}

ByteString TYQ_VSocket_mix::local_ip() const {
  ByteString r;
  if (tcp_) r = tcp_->Local_ip();
  if (udp_) r = udp_->local_ip();
  return r;
}

int32_t TYQ_VSocket_mix::remote_port() const {
  int32_t r = 0;
  if (tcp_) r = tcp_->Remote_port();
  if (udp_) r = udp_->remote_port();
  return r;
}

int32_t TYQ_VSocket_mix::local_port() const {
  int32_t r = 0;
  if (tcp_) r = tcp_->Local_port();
  if (udp_) r = udp_->local_port();
  return r;
}

uint32_t TYQ_VSocket_mix::Send_Speed() const {
  if (f_socket_type == st_tcp && tcp_) return tcp_->Send_Speed();
  if (f_socket_type == st_udp && udp_) return udp_->send_speed();
  return 0;
}

uint32_t TYQ_VSocket_mix::Recv_Speed() const {
  if (f_socket_type == st_tcp && tcp_) return tcp_->Recv_Speed();
  if (f_socket_type == st_udp && udp_) return udp_->recv_speed();
  return 0;
}

void TYQ_VSocket_mix::Idle_Prepare(TIdle_Sink to) {
  if (!Active()) return;
  if (f_socket_type == st_tcp && tcp_) {
    tcp_->Idle_Prepare(to);
  } else if (f_socket_type == st_udp && udp_) {
    // A socket of the virtual card names its event descriptor here: watched like a
    // kernel socket, it also wakes a wait that is not the loop's own (a relaying server
    // connection copies the descriptors it is named).
    const int fd = udp_->wait_handle();
    if (fd >= 0) {
      to.IdleWatch(fd, POLLIN);
    } else {
      // A socket without any descriptor wakes the waiting loop itself when a datagram comes.
      udp_->set_data_waker(to.WakeHandle());
    }
    to.IdleUntil(udp_->next_due_msec());
  }
}

}  // namespace qelt

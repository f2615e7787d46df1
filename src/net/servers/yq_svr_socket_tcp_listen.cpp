// The pooled server's listening side: ports, the listen thread and the switch.
#include "foundation/system/ex_funcs_time.h"
#include <algorithm>

#include "foundation/threads/guarded_call.h"
#include "foundation/threads/threadfunc.h"
#include "net/servers/yq_svr_socket_tcp.h"
#include "net/sockets/yq_cli_socket.h"
#include "net/sockets/yq_socket_basefunc.h"

namespace qelt {

TYQ_TCP_SVR_Base::TListen::~TListen() = default;

void TYQ_TCP_SVR_Base::wake_listen_thread() {
  std::lock_guard<std::mutex> g(hub_m_);
  if (listen_thread) listen_thread->Wake();
}

std::unique_ptr<TYQ_TCP_SVR_Base::TListen> TYQ_TCP_SVR_Base::open_listen_socket(int32_t port) {
  auto l = std::make_unique<TListen>();
  l->sock = std::make_unique<TYQ_TCP_Listen_Socket>(Bind_IP.view());
  TListen* raw = l.get();
  l->sock->set_Listen_port(port);
  l->sock->onAccept = [this](int /*listen*/, int sock) { on_accept(sock); };
  l->sock->onSocketOpt = [this](TObject* /*sender*/, int sock) { do_onSocketOpt(sock); };
  // An error turns the listening socket off after its step; the next pass opens it again.
  l->sock->onError = [raw](TObject* /*sender*/) { raw->failed = true; };
  l->sock->SetActive(true);
  if (!l->sock->Active()) return nullptr;
  return l;
}

bool TYQ_TCP_SVR_Base::Add_Listen_port(int32_t port) {
  if (listen_ports.IndexOf(port) >= 0) return false;
  listen_ports.add(port);
  if (Active()) {
    if (auto ls = open_listen_socket(port)) {
      if (port == 0) listen_ports.SetItems(listen_ports.IndexOf(0), ls->sock->Listen_port());
      LockGuard g(listen_sockets_lock);
      listen_sockets.push_back(std::move(ls));
    }
    wake_listen_thread();
  }
  return true;
}

void TYQ_TCP_SVR_Base::close_listen_socket(int32_t port) {
  std::unique_ptr<TListen> gone;
  {
    // Taken out under the lock, so the listen pass is not inside its step.
    LockGuard g(listen_sockets_lock);
    auto it = std::find_if(listen_sockets.begin(), listen_sockets.end(),
                           [&](const auto& s) { return s->sock->Listen_port() == port; });
    if (it != listen_sockets.end()) {
      gone = std::move(*it);
      listen_sockets.erase(it);
    }
  }
  if (gone) gone->sock->SetActive(false);
}

bool TYQ_TCP_SVR_Base::Remove_listen_port(int32_t port) {
  if (listen_ports.IndexOf(port) < 0) return false;
  listen_ports.Remove(port);
  close_listen_socket(port);
  return true;
}

void TYQ_TCP_SVR_Base::Clear_Listen_ports() { listen_ports.Clear(); }

void TYQ_TCP_SVR_Base::SetListen_port(int32_t port) {
  FListen_port = port;
  Add_Listen_port(port);
}

bool TYQ_TCP_SVR_Base::is_listen_port_in_use(int32_t port) {
  LockGuard g(listen_sockets_lock);
  return std::any_of(listen_sockets.begin(), listen_sockets.end(),
                     [&](const auto& s) { return s->sock->Listen_port() == port && s->sock->Active(); });
}

int32_t TYQ_TCP_SVR_Base::inRunning_Add_listen_port(int32_t port) {
  if (!Active()) {
    if (listen_ports.IndexOf(port) < 0) listen_ports.add(port);
    return 0;
  }
  if (is_listen_port_in_use(port)) return -2;
  auto ls = open_listen_socket(port);
  if (!ls) return -9;
  {
    LockGuard g(listen_sockets_lock);
    listen_sockets.push_back(std::move(ls));
  }
  wake_listen_thread();
  return 0;
}

int32_t TYQ_TCP_SVR_Base::inRunning_Del_Listen_port(int32_t port, bool Close_Client_Socket) {
  close_listen_socket(port);
  if (Close_Client_Socket) {
    ForEachConn(
        [&](TYQ_TCP_SVR_Conn* c, int64_t, bool&) {
          if (c->Local_port() == port) c->Request_Close();
        },
        0);
  }
  return 0;
}

void TYQ_TCP_SVR_Base::Activate() {
  const std::vector<int64_t> ports = listen_ports.asArray();
  std::vector<std::unique_ptr<TListen>> opened;
  for (auto it = ports.rbegin(); it != ports.rend(); ++it) {
    const auto port = static_cast<int32_t>(*it);
    if (auto ls = open_listen_socket(port)) {
      // Port 0 listens on a port the system chose: the list names that one.
      if (port == 0) listen_ports.SetItems(listen_ports.IndexOf(0), ls->sock->Listen_port());
      opened.push_back(std::move(ls));
    } else {
      listen_ports.Remove(port);
    }
  }
  {
    LockGuard g(listen_sockets_lock);
    for (auto& ls : opened) listen_sockets.push_back(std::move(ls));
  }
  if (static_cast<int32_t>(opened.size()) < listen_ports.count()) {
    SetActive(false);
    return;
  }
  Conn_Poll->ClearAll(true);
  auto hub = std::make_shared<TYQ_TCP_SVR_Select_listener>();
  hub->SetListener_count(1);
  TExThreadRef th = TExThread::Create();
  th->Name = "tcp-listen";
  th->onExec = [this](TExThread* t) { listen_pass(t); };
  {
    std::lock_guard<std::mutex> g(hub_m_);
    hub_listener_ = std::move(hub);
    listen_thread = th;
    // Under the lock: a Deactivate on another thread closes it only after this.
    th->start();
  }
}

void TYQ_TCP_SVR_Base::Deactivate() {
  TExThreadRef th;
  {
    std::lock_guard<std::mutex> g(hub_m_);
    th = std::exchange(listen_thread, nullptr);
  }
  TExThread::CloseAndNil(th);
  // After the last accept: every connection made so far belongs to the ending activation.
  FEpoch.fetch_add(1);
  std::vector<std::unique_ptr<TListen>> gone;
  {
    LockGuard g(listen_sockets_lock);
    gone.swap(listen_sockets);
  }
  for (auto& ls : gone) ls->sock->SetActive(false);
  gone.clear();
  // Every connection of the activation ends before the switch-off returns, with its
  // onDisconnect: an owner may free what it keeps for its connections as soon as it has
  // switched the server off. One still in a hook on this thread ends after it.
  end_all_conns();
  std::lock_guard<std::mutex> g(hub_m_);
  hub_listener_.reset();
}

void TYQ_TCP_SVR_Base::listen_pass(TExThread* th) {
  if (!Active()) return;
  bool visited = false;
  bool reopen = false;
  for (size_t i = 0;; ++i) {
    // One socket at a time under the lock, so ports may come and go meanwhile.
    LockGuard g(listen_sockets_lock);
    if (i >= listen_sockets.size()) break;
    TListen& l = *listen_sockets[i];
    visited = true;
    if (l.sock->Active()) {
      l.sock->check_execute();
      if (l.failed) {
        l.failed = false;
        l.sock->SetActive(false);
      }
    } else {
      l.sock->SetActive(true);
    }
    if (l.sock->Active()) {
      l.sock->Idle_Prepare(*th);
    } else {
      reopen = true;
    }
  }
  // Between connections the loop waits on the listening sockets; a socket that could not
  // be opened again is retried after a short pause.
  if (!visited) th->IdleUntil(TExThread::kNoDue);
  if (reopen) th->IdleUntil(tick_msec() + 100);
}

}  // namespace qelt

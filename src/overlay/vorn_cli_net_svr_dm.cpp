#include "overlay/vorn_cli_net_svr_dm.h"

#include "foundation/ex_funcs_time.h"

namespace qelt {

TVORN_PX_svr_conn::~TVORN_PX_svr_conn() { SetActive(false); }

void TVORN_PX_svr_conn::Activate() {
  socks.reset();
  protocol_type_ = kHandshake;
  close_when_sent_ = false;
  TYQ_Socket_svr_conn_v3::Activate();
}

void TVORN_PX_svr_conn::Deactivate() {
  TYQ_Socket_svr_conn_v3::Deactivate();
  socks.reset();
}

bool TVORN_PX_svr_conn::client_has_room() {
  const int64_t mark = hub() ? hub()->HighWaterMark.load() : TYQ_Socket_svr_New_mix::kDefaultHighWaterMark;
  return out_buf_data_len() < mark;
}

void TVORN_PX_svr_conn::onConnect() {
  protocol_type_ = kHandshake;
  if (handler_) handler_->handle_tcp_conn_ev(SocketHandle(), 1, 0);
  TYQ_Socket_svr_conn_v3::onConnect();
}

void TVORN_PX_svr_conn::onDisconnect() {
  if (handler_) handler_->handle_tcp_conn_ev(SocketHandle(), 2, 0);
  TYQ_Socket_svr_conn_v3::onDisconnect();
}

void TVORN_PX_svr_conn::onRead() {
  if (!handler_) return;
  if (protocol_type_ == kHandshake) {
    if (!socks) {
      socks = std::make_unique<TYQ_Socks_svr_handler_conn>();
      socks->parent_handler = handler_;
      socks->on_write_data_out = [this](const void* b, int32_t n) { return SendData(b, n); };
      socks->on_conn_state = [this](int32_t code, int32_t ms) {
        if (code != -1) return;
        // A short close (the uplink ended, a refusal) waits for what the client is still
        // owed: the destination's last bytes would otherwise be cut off.
        if (ms <= 10 && out_buf_data_len() > 0) {
          close_when_sent_ = true;
        } else {
          DelayToClose(ms);
        }
      };
      socks->on_client_room = [this] { return client_has_room(); };
    }
    socks->reset();
    const int32_t r = handler_->handle_tcp_data_come(SocketHandle(), *socks, *in_buf());
    if (r == TYQ_Socks_svr_handler::kSocks4Accepted || r == TYQ_Socks_svr_handler::kSocks5Greeting ||
        r == TYQ_Socks_svr_handler::kVariantAccepted)
      protocol_type_ = kRelaying;
  }
  if (protocol_type_ == kRelaying && socks) handler_->handle_tcp_data_come(SocketHandle(), *socks, *in_buf());
}

void TVORN_PX_svr_conn::Execute() {
  TYQ_Socket_svr_conn_v3::Execute();
  if (close_when_sent_ && out_buf_data_len() == 0) {
    close_when_sent_ = false;
    DelayToClose(10);
  }
  if (!socks) return;
  socks->Execute();
  // Bytes that came behind a request while the uplink was connecting go once it is up.
  if (protocol_type_ == kRelaying && in_buf()->DataLength() > 0 &&
      socks->state == TYQ_Socks_svr_handler_conn::kStateRelay)
    handler_->handle_tcp_data_come(SocketHandle(), *socks, *in_buf());
}

void TVORN_PX_svr_conn::onTimer() {
  if (protocol_type_ == kHandshake && now_msec() - get_at_created() > kHandshakeLimitMsec) {
    protocol_type_ = kClosing;
    DelayToClose(10);
  }
}

void TVORN_PX_svr_conn::Idle_Extra(TIdle_Wait& w) {
  if (!socks || !socks->uplink()) return;
  // With the client's output at the mark the uplink's bytes wait in its socket; the
  // client's socket becoming writable steps the connection again.
  if (socks->state == TYQ_Socks_svr_handler_conn::kStateRelay && !client_has_room()) return;
  socks->uplink()->Idle_Prepare(w);
  // Client bytes the uplink could not take yet go on when it has room.
  if (socks->state == TYQ_Socks_svr_handler_conn::kStateRelay && in_buf()->DataLength() > 0)
    socks->uplink()->Idle_Prepare_Write(w);
  // The idle limit needs a step when it comes due.
  w.IdleUntil(tick_msec() + TYQ_Socks_svr_handler_conn::kIdleMsec);
}

}  // namespace qelt

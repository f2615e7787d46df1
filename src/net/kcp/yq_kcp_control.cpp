/*
 * Encodes, checks and sends the 13-byte control datagrams, and wraps a session's work on its KCP
 * block: making, feeding and draining it. Control bytes go from kcp_ctl_make to kcp_ctl_send, and
 * on arrival through kcp_ctl_read to the receiver's nonce filter. Only TKcpSourceRate takes a
 * lock; the nonce filter and the block calls rely on their caller to serialise them.
 */
#include "net/kcp/yq_kcp_control.h"

#include <algorithm>
#include <vector>

#include "foundation/bytes/bounded_reader.h"
#include "foundation/text/ex_funcs_num.h"
#include "net/sockets/yq_cli_socket_udp.h"

namespace qelt {

TKcpCtlBytes kcp_ctl_write(const TKcpCtlMsg& msg) noexcept {
  TKcpCtlBytes b{};
  b[0] = msg.type;
  detail::store_le_raw<uint16_t>(b.data() + 1, KCP_CTL_MAGIC);
  detail::store_le_raw<uint16_t>(b.data() + 3, msg.nonce);
  detail::store_le_raw<uint32_t>(b.data() + 5, msg.session);
  detail::store_le_raw<uint32_t>(b.data() + 9, msg.extra);
  return b;
}

bool kcp_ctl_read(ByteSpan datagram, TKcpCtlMsg& msg) noexcept {
  if (datagram.size() != KCP_CTL_SIZE) return false;
  BoundedReader r(datagram);
  TKcpCtlMsg m;
  uint16_t magic = 0;
  r.u8(m.type);
  r.u16le(magic);
  r.u16le(m.nonce);
  r.u32le(m.session);
  r.u32le(m.extra);
  if (!r.ok() || magic != KCP_CTL_MAGIC) return false;
  msg = m;
  return true;
}

uint16_t kcp_ctl_new_nonce() noexcept {
  for (;;) {
    const auto n = static_cast<uint16_t>(static_cast<uint32_t>(rand_int(10000, 999999999)) & 0xFFFFu);
    // A draw of 65536 has low bits 0 and is repeated: the filter never refuses nonce 0, so both
    // copies would take effect.
    if (n != 0) return n;
  }
}

TKcpCtlBytes kcp_ctl_make(uint8_t type, uint32_t session, uint32_t extra) noexcept {
  return kcp_ctl_write(TKcpCtlMsg{type, kcp_ctl_new_nonce(), session, extra});
}

int32_t kcp_ctl_send(IUDP_Socket* sock, uint32_t ip, int32_t port, const TKcpCtlBytes& bytes,
                     int copies) {
  int32_t r = 0;
  if (!sock) return 0;
  for (int i = 0; i < copies; ++i)
    r = sock->WriteDataTo(ip, port, bytes.data(), static_cast<int32_t>(bytes.size()));
  return r;
}

bool TKcpSourceRate::allow(uint32_t ip, int32_t limit, int64_t now_ms) {
  std::lock_guard g(m_);
  if (w_.size() > kTrimAbove) {
    // Forgets nothing that counts: a finished window would restart at its address's next event
    // anyway.
    std::erase_if(w_, [&](const auto& kv) { return now_ms - kv.second.start >= 1000 || now_ms < kv.second.start; });
  }
  auto it = w_.find(ip);
  if (it == w_.end()) {
    // Only a new address is refused here; those already in the table are still counted.
    if (w_.size() >= kMaxSources) return false;
    it = w_.emplace(ip, Window{now_ms, 0}).first;
  }
  Window& w = it->second;
  // A window that starts at 5000 covers 5999, and 6000 opens a new one; a clock that stepped back
  // also restarts it.
  if (now_ms - w.start >= 1000 || now_ms < w.start) w = Window{now_ms, 0};
  if (w.count >= limit) return false;
  ++w.count;
  return true;
}

void TKcpSourceRate::clear() {
  std::lock_guard g(m_);
  w_.clear();
}

bool TKcpNonceFilter::accept(uint16_t nonce, int64_t now_ms) noexcept {
  int64_t at = 0;
  if (nonce != 0 && last_.is_last_value(nonce, at)) return false;
  last_.set_last_value(nonce, now_ms);
  return true;
}

bool kcp_recv_into(TKcpCb* kcp, Tfifo_Mem_stream& out, int32_t max_messages, int64_t* bytes) {
  constexpr int kStackBuf = 16384;
  bool got = false;
  std::vector<char> big;
  char buf[kStackBuf];
  for (int32_t i = 0; i < max_messages; ++i) {
    const int size = kcp_peek_size(kcp);
    if (size < 0) break;
    char* dst = buf;
    if (size > kStackBuf) {
      big.resize(static_cast<size_t>(size));
      dst = big.data();
    }
    // An empty message has size 0, yet is taken with room for 1 byte and makes the result true.
    const int n = kcp_recv(kcp, dst, std::max(size, 1));
    if (n < 0) break;
    out.Write(dst, n);
    if (bytes) *bytes += n;
    got = true;
  }
  return got;
}

TKcpCb* kcp_make_server_block(uint32_t conv, void* user, int kcp_mode, TOutPut output, int64_t now) {
  TKcpCb* kcp = kcp_create(conv, user);
  if (!kcp) return nullptr;
  kcp_apply_session_profile(kcp, kcp_mode, true);
  // Set before the first update, which may already send through it.
  kcp_set_output(kcp, output);
  kcp_update(kcp, kcp_clock(now));
  return kcp;
}

int kcp_input_at(TKcpCb* kcp, const char* data, int len, int64_t now) {
  if (!kcp) return -1;
  kcp_update(kcp, kcp_clock(now));
  const int r = kcp_input(kcp, data, len);
  // Runs even when kcp_input failed, since segments before the bad one stay in effect and may have
  // queued acknowledgements.
  if (kcp->ackcount > 0 && kcp_wait_snd(kcp) == 0) kcp_flush(kcp);
  return r;
}

bool kcp_datagram_is_of(ByteSpan datagram, uint32_t conv) noexcept {
  if (datagram.size() < KCP_OVERHEAD) return false;
  BoundedReader r(datagram);
  uint32_t c = 0;
  r.u32le(c);
  return r.ok() && c == conv;
}

}  // namespace qelt

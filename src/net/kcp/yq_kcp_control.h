// The control datagrams of every KCP endpoint: exactly 13 little-endian bytes
//
//   offset 0  u8   type     1 connect, 2 accepted, 3 keep-alive, 4 close, 5 echo
//   offset 1  u16  magic    7066 (bytes 9A 1B); anything else is not a control datagram
//   offset 3  u16  nonce    random, so that receivers can drop the second copy
//   offset 5  u32  session  the session id (also the KCP conversation)
//   offset 9  u32  extra    0, except 2 in the close of a client that is switched off
//
// They are never scrambled and never acknowledged: senders write each one twice back to
// back (a client's connect retry once), and receivers keep the last three nonces they
// accepted so that the copy, or a stale one, has no effect. A KCP data datagram always
// holds at least one 24-byte segment head, so a 13-byte datagram is always a control one.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "foundation/bytes/byte_order.h"
#include "foundation/containers/ext_mem_fifo.h"
#include "foundation/containers/yq_classes_values.h"
#include "net/kcp/kcp.h"

namespace qelt {

class IUDP_Socket;

constexpr size_t KCP_CTL_SIZE = 13;
constexpr uint16_t KCP_CTL_MAGIC = 7066;

constexpr uint8_t KCP_CTL_CONNECT = 1;
constexpr uint8_t KCP_CTL_ACCEPTED = 2;
constexpr uint8_t KCP_CTL_KEEPALIVE = 3;
constexpr uint8_t KCP_CTL_CLOSE = 4;
constexpr uint8_t KCP_CTL_ECHO = 5;

// `extra` of the close a client sends when it is switched off.
constexpr uint32_t KCP_CTL_EXTRA_SWITCH_OFF = 2;

using TKcpCtlBytes = std::array<uint8_t, KCP_CTL_SIZE>;

struct TKcpCtlMsg {
  uint8_t type = 0;
  uint16_t nonce = 0;
  uint32_t session = 0;
  uint32_t extra = 0;
};

// The 13 bytes of msg, with the magic.
TKcpCtlBytes kcp_ctl_write(const TKcpCtlMsg& msg) noexcept;
// True for exactly 13 bytes carrying the magic 7066; msg then holds the fields (any type:
// the receiver decides what a type means to it). False leaves msg untouched.
bool kcp_ctl_read(ByteSpan datagram, TKcpCtlMsg& msg) noexcept;

// A fresh nonce: the low 16 bits of a cryptographic draw between 10000 and 999999999,
// drawn again while they are 0.
uint16_t kcp_ctl_new_nonce() noexcept;
// A control datagram of the given type with a fresh nonce.
TKcpCtlBytes kcp_ctl_make(uint8_t type, uint32_t session, uint32_t extra = 0) noexcept;

// Writes the same bytes `copies` times to ip:port (IPv4 integer of the socket layer).
// The result of the last write; 0 without a socket or for copies below 1.
int32_t kcp_ctl_send(IUDP_Socket* sock, uint32_t ip, int32_t port, const TKcpCtlBytes& bytes,
                     int copies = 2);

// The duplicate filter of one client or session: the last three distinct nonces it
// accepted. No lock of its own; its owner serialises the calls.
class TKcpNonceFilter {
 public:
  // False when nonce is non-zero and one of the last three accepted; otherwise records it
  // (newest first, the oldest forgotten) and returns true. 0 is never refused.
  bool accept(uint16_t nonce, int64_t now_ms) noexcept;
  void clear() noexcept { last_ = TYQ_Last_3_value(3); }

 private:
  TYQ_Last_3_value last_{3};
};

// Counts events per source address in one-second windows (control replies, new sessions),
// so that a flood from one address, or from someone spoofing it, gets no more than the
// limit. Finished windows are forgotten once the table grows, and while too many addresses
// are active at once everything is refused, so spoofed sources cannot grow it without bound.
class TKcpSourceRate {
 public:
  static constexpr size_t kTrimAbove = 4096;
  static constexpr size_t kMaxSources = 65536;
  // Counts one event of ip at now_ms; false (not counted) once limit events fell in its
  // current window.
  bool allow(uint32_t ip, int32_t limit, int64_t now_ms);
  void clear();

 private:
  struct Window {
    int64_t start = 0;
    int32_t count = 0;
  };
  std::mutex m_;
  std::unordered_map<uint32_t, Window> w_;
};

// Moves up to max_messages whole messages from a session's KCP block into out (a message
// larger than the 16 KiB stack buffer goes through a heap one). True when any was taken;
// their bytes are added to *bytes when given. The caller holds the session's lock.
bool kcp_recv_into(TKcpCb* kcp, Tfifo_Mem_stream& out, int32_t max_messages, int64_t* bytes = nullptr);

// A server session's KCP block, made only once the session carries data (its peer's or its
// own): a flood of connects that never send anything then costs no block. It gets the
// server's session profile for kcp_mode, the datagram writer, and one update at now, as
// the session's steps would have given a block made at the connect. Null when memory runs
// out.
TKcpCb* kcp_make_server_block(uint32_t conv, void* user, int kcp_mode, TOutPut output, int64_t now);
// Feeds one received datagram to a session's block: the block's clock first set to now, so
// that the acknowledgements it reads time the round trip from now rather than from the
// session's last step. Then, when the datagram carried data and the block has nothing of
// its own to send, the block is flushed at once, so that a receiving block acknowledges
// every data datagram with a datagram of its own. The sender's window grows by one segment
// for each acknowledging datagram that moves it on: acknowledgements gathered over many
// datagrams into one would hold its growth to a segment per gathering, which after every
// loss keeps the window small for many round trips. A block that is sending too leaves its
// acknowledgements to its owner's next flush, packed with its data: flushed per datagram on
// a server's receive threads, which feed every session, such blocks cost more than the
// window gained (eight echoing sessions lost a third of their goodput). kcp_input's result.
int kcp_input_at(TKcpCb* kcp, const char* data, int len, int64_t now);
// Whether a datagram opens with a segment head of conversation conv: only such a datagram
// may make a session's block.
bool kcp_datagram_is_of(ByteSpan datagram, uint32_t conv) noexcept;

}  // namespace qelt

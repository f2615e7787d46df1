// The KCP protocol engine: reliable, ordered delivery of messages over datagrams.
//
// A control block `TKcpCb` and free operations on it; no sockets, threads or clocks of
// its own. The owner feeds received datagrams to `kcp_input`, drives time with
// `kcp_update` (a monotonic millisecond clock, wrapping as u32), queues messages with
// `kcp_send`, takes whole messages with `kcp_recv`, and receives every datagram to send
// through the block's output callback, which runs inside those calls.
//
// No lock of its own: the owner serialises every call on one block.
//
// Wire form: a datagram holds one or more segments back to back, each a 24-byte
// little-endian head (conv u32, cmd u8, frg u8, wnd u16, ts u32, sn u32, una u32,
// len u32) followed by `len` data bytes. Sequence numbers and times compare by their
// signed 32-bit difference, so both wrap around.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qelt {

struct TKcpCb;

// Datagram writer: (data, length, block, user) -> anything; the result is not read.
using TOutPut = int (*)(const char* buf, int len, TKcpCb* kcp, void* user);
// Log writer: (text, block, user); the text ends with CR LF.
using TWriteLog = void (*)(const char* text, TKcpCb* kcp, void* user);
// Allocation hooks of every block, segment and buffer of the engine.
using TMalloc = void* (*)(size_t size);
using TFree = void (*)(void* ptr);

// Segment commands.
constexpr uint32_t KCP_CMD_PUSH = 81;
constexpr uint32_t KCP_CMD_ACK = 82;
constexpr uint32_t KCP_CMD_WASK = 83;  // window probe: ask the peer for its window
constexpr uint32_t KCP_CMD_WINS = 84;  // window tell
// Bits of `probe`.
constexpr uint32_t KCP_ASK_SEND = 1;
constexpr uint32_t KCP_ASK_TELL = 2;
// Log categories of `logmask`.
constexpr int KCP_LOG_OUTPUT = 1;
constexpr int KCP_LOG_INPUT = 2;
constexpr int KCP_LOG_RECV = 8;
constexpr int KCP_LOG_IN_DATA = 16;
constexpr int KCP_LOG_IN_ACK = 32;
constexpr int KCP_LOG_IN_PROBE = 64;
constexpr int KCP_LOG_IN_WINS = 128;

constexpr uint32_t KCP_OVERHEAD = 24;            // bytes of a segment head
constexpr uint32_t KCP_MAX_DATAGRAM = 16384;     // larger input is refused whole
constexpr uint32_t KCP_MAX_SEG_DATA = 65536;     // larger segments are never allocated
constexpr uint32_t KCP_MAX_FRAGMENTS = 255;      // fragments of one message
constexpr uint32_t KCP_PROBE_INIT = 7000;        // first window-probe wait (ms)
constexpr uint32_t KCP_PROBE_LIMIT = 120000;     // longest window-probe wait (ms)
constexpr int32_t KCP_RTO_MAX = 60000;
constexpr int32_t KCP_RTO_MIN_NORMAL = 100;
constexpr int32_t KCP_RTO_MIN_NODELAY = 30;
constexpr uint32_t KCP_DEADLINK = 20;
// `kcp_next_update` looks no further ahead than this when nothing is pending.
constexpr uint32_t KCP_IDLE_WAIT = 10000;

// The engine's clock from a tick_msec reading: the monotonic milliseconds, wrapping as u32.
constexpr uint32_t kcp_clock(int64_t tick) noexcept { return static_cast<uint32_t>(tick); }

// The circular list link; a list head is a link whose neighbours are its segments.
struct TKcpLink {
  TKcpLink* next;
  TKcpLink* prev;
};

// One segment: head fields, then `len` data bytes in the same allocation.
struct TKcpSeg : TKcpLink {
  uint32_t conv;
  uint32_t cmd;
  uint32_t frg;
  uint32_t wnd;
  uint32_t ts;
  uint32_t sn;
  uint32_t una;
  uint32_t len;
  uint32_t resendts;  // time of the next time-out resend
  uint32_t rto;       // this segment's time-out
  uint32_t fastack;   // acks seen that skipped it
  uint32_t xmit;      // times sent
  uint32_t cap;       // data bytes the allocation holds (>= len)

  uint8_t* data() noexcept { return reinterpret_cast<uint8_t*>(this + 1); }
  const uint8_t* data() const noexcept { return reinterpret_cast<const uint8_t*>(this + 1); }
};

struct TKcpCb {
  uint32_t conv;
  uint32_t mtu;
  uint32_t mss;
  uint32_t state;
  uint32_t snd_una;
  uint32_t snd_nxt;
  uint32_t rcv_nxt;
  uint32_t ts_recent;
  uint32_t ts_lastack;
  uint32_t ssthresh;
  int32_t rx_rttval;
  int32_t rx_srtt;
  int32_t rx_rto;
  int32_t rx_minrto;
  uint32_t snd_wnd;
  uint32_t rcv_wnd;
  uint32_t rmt_wnd;
  uint32_t cwnd;
  uint32_t probe;
  uint32_t current;
  uint32_t interval;
  uint32_t ts_flush;
  uint32_t xmit;
  uint32_t nrcv_buf;
  uint32_t nsnd_buf;
  uint32_t nrcv_que;
  uint32_t nsnd_que;
  uint32_t nodelay;
  uint32_t updated;
  uint32_t ts_probe;
  uint32_t probe_wait;
  uint32_t dead_link;
  uint32_t incr;
  TKcpLink snd_queue;  // messages waiting for the window
  TKcpLink rcv_queue;  // whole received messages, in order
  TKcpLink snd_buf;    // sent, not yet acknowledged
  TKcpLink rcv_buf;    // received out of order
  uint32_t* acklist;   // pending acknowledgements as (sn, ts) pairs
  uint32_t ackcount;
  uint32_t ackblock;
  void* user;
  uint8_t* buffer;     // datagram assembly buffer
  int32_t fastresend;
  int32_t nocwnd;
  int32_t stream;
  int32_t logmask;
  TOutPut output;
  TWriteLog writelog;

  // Recycled segments (not part of the protocol state): segments of `pool_cap` data
  // bytes, so that steady traffic allocates nothing per segment.
  TKcpLink pool;
  uint32_t npool;
  uint32_t pool_cap;
  uint32_t buffer_size;  // bytes of `buffer`
  // The segment of each sn in [snd_una, snd_nxt) still in snd_buf, at sn & snd_index_mask,
  // so that an ack finds its segment without walking the list.
  TKcpSeg** snd_index;
  uint32_t snd_index_mask;
};

// Replaces the allocation hooks (nullptr restores the general heap). Only between blocks:
// memory is freed through the hook that is current when it is freed.
void kcp_allocator(TMalloc new_malloc, TFree new_free);

TKcpCb* kcp_create(uint32_t conv, void* user);
void kcp_release(TKcpCb* kcp);
void kcp_set_output(TKcpCb* kcp, TOutPut output);

// 0 queued; -1 negative length, no block or mss 0; -2 256 or more fragments or no memory
// (nothing queued then).
int kcp_send(TKcpCb* kcp, const char* buffer, int len);
// Length of the message copied out; a negative len peeks (|len| bytes of room, the
// message stays). -1 nothing whole queued, -2 first message incomplete, -3 buffer too
// small (nothing removed), 0 no block. A null buffer still consumes the message.
int kcp_recv(TKcpCb* kcp, char* buffer, int len);
int kcp_peek_size(const TKcpCb* kcp);
// 0 done; -1 no block or data, size outside [24, 16384] or a foreign conv; -2 a segment
// longer than the rest or no memory; -3 unknown command. Earlier segments stay in effect.
int kcp_input(TKcpCb* kcp, const char* data, long size);
void kcp_update(TKcpCb* kcp, uint32_t current);
void kcp_flush(TKcpCb* kcp);
int kcp_set_mtu(TKcpCb* kcp, int mtu);
int kcp_set_wnd_size(TKcpCb* kcp, int sndwnd, int rcvwnd);
int kcp_set_nodelay(TKcpCb* kcp, int nodelay, int interval, int resend, int nc);
int kcp_wait_snd(const TKcpCb* kcp);

// The time (same clock as `kcp_update`) at which the block next needs `kcp_update`:
// `current` when it must run now, otherwise the earliest of the flush that has
// acknowledgements, a window probe or tell, new segments or a resend to send, and at
// most `current` + KCP_IDLE_WAIT when nothing is pending. Reads only; input, send and
// receive can make an update due earlier, so owners ask again after those. An owner may
// sleep until then instead of updating on every pass of its loop.
uint32_t kcp_next_update(const TKcpCb* kcp, uint32_t current);

// The session settings of the connection classes: mtu 1340 for a client, 1360 for a
// server, windows 256 (send) and 512 (receive), message mode, and the row of `kcp_mode`:
// 0 normal mode with interval 3 ms (client) or 5 ms (server); 1 no congestion window,
// interval 10; 2 no-delay with fast resend after 1 skipping ack, interval 10, minimum
// time-out 10 ms; 3 and above as 2 without the congestion window.
void kcp_apply_session_profile(TKcpCb* kcp, int kcp_mode, bool server);

}  // namespace qelt

/*
 * Keeps a reliable, ordered message channel over datagrams: it cuts messages into numbered
 * segments, resends lost ones and rebuilds messages on arrival. On the way out, kcp_send fills
 * snd_queue, and kcp_flush moves segments to snd_buf as the windows allow and packs them for the
 * output callback. On the way in, kcp_input applies acknowledgements to snd_buf and sorts data
 * into rcv_buf, from which in-order segments pass to rcv_queue for kcp_recv. Time comes only from
 * the caller through kcp_update, which must run before anything is sent. All state hangs off one
 * TKcpCb without locks, so calls on it must not overlap.
 */
#include "net/kcp/kcp.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/bytes/bounded_reader.h"
#include "foundation/bytes/byte_order.h"

namespace qelt {

namespace {

// Shared by every control block in the process; while null, the C library's malloc and free are
// used.
TMalloc g_malloc = nullptr;
TFree g_free = nullptr;

void* kcp_malloc(size_t size) { return g_malloc ? g_malloc(size) : std::malloc(size); }
void kcp_free(void* p) {
  if (!p) return;
  if (g_free) g_free(p);
  else std::free(p);
}

// Wrap-around order of sequence numbers and times.
inline int32_t diff(uint32_t later, uint32_t earlier) { return static_cast<int32_t>(later - earlier); }

// Lists are circular around a head that carries no segment. An empty list is a head linked to
// itself, so inserting and removing need no null checks.
inline void list_init(TKcpLink* head) { head->next = head->prev = head; }
inline bool list_empty(const TKcpLink* head) { return head->next == head; }
inline void list_insert_after(TKcpLink* node, TKcpLink* pos) {
  node->prev = pos;
  node->next = pos->next;
  pos->next->prev = node;
  pos->next = node;
}
inline void list_add_tail(TKcpLink* node, TKcpLink* head) { list_insert_after(node, head->prev); }
inline void list_del(TKcpLink* node) {
  node->prev->next = node->next;
  node->next->prev = node->prev;
  node->next = node->prev = nullptr;
}
// Valid only for links inside a TKcpSeg; on a list head the cast would yield a segment that does
// not exist, hence the empty or end-of-list checks before its uses.
inline TKcpSeg* seg_of(TKcpLink* link) { return static_cast<TKcpSeg*>(link); }

// Data bytes of a recycled segment: room for the largest segment of a 1500-byte path
// even when our own mss is smaller, so a peer's full segments recycle too.
constexpr uint32_t kPoolMinCap = 1500 - KCP_OVERHEAD;
constexpr uint32_t kPoolMax = 4096;

uint32_t pool_cap_for(uint32_t mss) { return std::max(mss, kPoolMinCap); }

void seg_free_raw(TKcpSeg* seg) {
  seg->~TKcpSeg();
  kcp_free(seg);
}

// Returns a segment with len set and its data bytes uninitialised, or null when size is too large
// or memory runs out. Pooled segments all have exactly pool_cap bytes, so any of them fits a
// request up to that size.
TKcpSeg* seg_new(TKcpCb* kcp, uint32_t size) {
  if (size > KCP_MAX_SEG_DATA) return nullptr;
  if (size <= kcp->pool_cap && kcp->npool > 0) {
    TKcpSeg* seg = seg_of(kcp->pool.next);
    list_del(seg);
    kcp->npool--;
    // The reset wipes cap as well, yet the block keeps its real size, so cap is carried across.
    const uint32_t cap = seg->cap;
    *seg = TKcpSeg{};
    seg->cap = cap;
    seg->len = size;
    return seg;
  }
  // Small requests are rounded up to pool_cap so that the segment can enter the pool later; larger
  // ones get their exact size.
  const uint32_t cap = size <= kcp->pool_cap ? kcp->pool_cap : size;
  void* p = kcp_malloc(sizeof(TKcpSeg) + cap);
  if (!p) return nullptr;
  TKcpSeg* seg = new (p) TKcpSeg{};
  seg->cap = cap;
  seg->len = size;
  return seg;
}

// The segment must already be off its list, because pooling relinks it. With both windows at 32
// the pool holds up to 32 + 32 + 64 = 128 segments; the sum is taken in 64 bits so that huge
// windows cannot wrap it.
void seg_delete(TKcpCb* kcp, TKcpSeg* seg) {
  const uint32_t limit = std::min<uint64_t>(kPoolMax, uint64_t{kcp->snd_wnd} + kcp->rcv_wnd + 64);
  if (seg->cap == kcp->pool_cap && kcp->npool < limit) {
    list_add_tail(seg, &kcp->pool);
    kcp->npool++;
    return;
  }
  seg_free_raw(seg);
}

void free_list(TKcpLink* head) {
  while (!list_empty(head)) {
    TKcpSeg* seg = seg_of(head->next);
    list_del(seg);
    seg_free_raw(seg);
  }
}

bool can_log(const TKcpCb* kcp, int mask) { return (kcp->logmask & mask) != 0 && kcp->writelog; }

__attribute__((format(printf, 2, 3))) void write_log(TKcpCb* kcp, const char* fmt, ...) {
  char line[256];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(line, sizeof line - 2, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  // vsnprintf returns the length it wanted, which may exceed the buffer. At most 253 characters
  // are kept, leaving bytes 253 to 255 for CR, LF and the terminator.
  size_t end = std::min<size_t>(static_cast<size_t>(n), sizeof line - 3);
  line[end] = '\r';
  line[end + 1] = '\n';
  line[end + 2] = '\0';
  kcp->writelog(line, kcp, kcp->user);
}

// The callback gets the assembly buffer itself, which is refilled after it returns, so it must
// send or copy the bytes before returning. Its result is ignored: a lost data segment is recovered
// by the resend timer.
void output(TKcpCb* kcp, const uint8_t* data, uint32_t size) {
  if (size == 0) return;
  if (can_log(kcp, KCP_LOG_OUTPUT)) write_log(kcp, "[RO] %d bytes", static_cast<int>(size));
  if (kcp->output) kcp->output(reinterpret_cast<const char*>(data), static_cast<int>(size), kcp, kcp->user);
}

uint32_t wnd_unused(const TKcpCb* kcp) {
  // The queue can hold more than rcv_wnd after the window is made smaller; without this check the
  // unsigned subtraction would wrap to a huge window.
  if (kcp->nrcv_que >= kcp->rcv_wnd) return 0;
  // The wire field is 16 bits: a larger window is announced as the largest one.
  return std::min<uint32_t>(kcp->rcv_wnd - kcp->nrcv_que, 0xFFFF);
}

// Writes one head at `off` of the assembly buffer.
void encode_head(TKcpCb* kcp, size_t off, const TKcpSeg& seg) {
  MutableByteSpan b(kcp->buffer, kcp->buffer_size);
  store_le32(b, off, seg.conv);
  b[off + 4] = static_cast<uint8_t>(seg.cmd);
  b[off + 5] = static_cast<uint8_t>(seg.frg);
  store_le16(b, off + 6, static_cast<uint16_t>(seg.wnd));
  store_le32(b, off + 8, seg.ts);
  store_le32(b, off + 12, seg.sn);
  store_le32(b, off + 16, seg.una);
  store_le32(b, off + 20, seg.len);
}

// The peer echoes our ts, but a hostile one can send any value: the sums are taken in 64
// bits, where samples of up to 2^31 ms cannot overflow.
void update_ack(TKcpCb* kcp, int32_t rtt) {
  // An rx_srtt of 0 means no sample yet. A first sample of 100 gives srtt 100, rttval 50 and rto
  // 300; a next one of 60 gives rttval (150 + 40) / 4 = 47, srtt (700 + 60) / 8 = 95 and rto 95 +
  // 188 = 283, before the clamp.
  if (kcp->rx_srtt == 0) {
    kcp->rx_srtt = rtt;
    kcp->rx_rttval = rtt / 2;
  } else {
    int64_t delta = int64_t{rtt} - kcp->rx_srtt;
    if (delta < 0) delta = -delta;
    kcp->rx_rttval = static_cast<int32_t>((3 * int64_t{kcp->rx_rttval} + delta) / 4);
    kcp->rx_srtt = static_cast<int32_t>((7 * int64_t{kcp->rx_srtt} + rtt) / 8);
    // Keeps a smoothed value from falling back to 0, which would make the next sample count as the
    // first.
    if (kcp->rx_srtt < 1) kcp->rx_srtt = 1;
  }
  const int64_t rto = int64_t{kcp->rx_srtt} + std::max<int64_t>(1, 4 * int64_t{kcp->rx_rttval});
  kcp->rx_rto = static_cast<int32_t>(std::clamp<int64_t>(rto, kcp->rx_minrto, KCP_RTO_MAX));
}

// snd_buf is in sn order, so its front is the oldest unacknowledged segment; with nothing in
// flight, snd_una catches up with snd_nxt. Must run after each removal from snd_buf that can
// change the front.
void shrink_buf(TKcpCb* kcp) {
  kcp->snd_una = list_empty(&kcp->snd_buf) ? kcp->snd_nxt : seg_of(kcp->snd_buf.next)->sn;
}

// Clears the slot only while it still points at this segment, so an entry for another sn sharing
// the slot survives.
void unindex(TKcpCb* kcp, const TKcpSeg* seg) {
  TKcpSeg*& slot = kcp->snd_index[seg->sn & kcp->snd_index_mask];
  if (slot == seg) slot = nullptr;
}

// Makes room in the index for `span` consecutive sequence numbers. False: no memory.
bool index_reserve(TKcpCb* kcp, uint32_t span) {
  const uint32_t cap = kcp->snd_index ? kcp->snd_index_mask + 1 : 0;
  if (span <= cap) return true;
  uint32_t grown = cap ? cap : 64;
  // The size stays a power of two so that sn & mask picks the slot. As long as it covers the span
  // in flight, no two live segments share one: a span of 100 grows 64 to 128 slots, and sn 130
  // lands in slot 2.
  while (grown < span) {
    if (grown >= (1u << 24)) return false;
    grown *= 2;
  }
  auto** index = static_cast<TKcpSeg**>(kcp_malloc(size_t{grown} * sizeof(TKcpSeg*)));
  if (!index) return false;
  std::fill(index, index + grown, nullptr);
  // The mask changes with the size, so every segment in flight is placed anew before the old table
  // is freed.
  for (TKcpLink* p = kcp->snd_buf.next; p != &kcp->snd_buf; p = p->next) index[seg_of(p)->sn & (grown - 1)] = seg_of(p);
  kcp_free(kcp->snd_index);
  kcp->snd_index = index;
  kcp->snd_index_mask = grown - 1;
  return true;
}

// Removes the one segment that was acknowledged, found through the index without walking snd_buf.
// Only numbers from snd_una up to but not including snd_nxt count: with 5 and 8, that is 5, 6 and
// 7.
void parse_ack(TKcpCb* kcp, uint32_t sn) {
  if (diff(sn, kcp->snd_una) < 0 || diff(sn, kcp->snd_nxt) >= 0 || !kcp->snd_index) return;
  TKcpSeg* seg = kcp->snd_index[sn & kcp->snd_index_mask];
  if (!seg || seg->sn != sn) return;  // acknowledged before
  kcp->snd_index[sn & kcp->snd_index_mask] = nullptr;
  list_del(seg);
  seg_delete(kcp, seg);
  kcp->nsnd_buf--;
}

// The peer has received everything before una, so those segments leave from the front; una itself
// stays. snd_una is not touched here, which is why kcp_input calls shrink_buf afterwards.
void parse_una(TKcpCb* kcp, uint32_t una) {
  while (!list_empty(&kcp->snd_buf)) {
    TKcpSeg* seg = seg_of(kcp->snd_buf.next);
    if (diff(una, seg->sn) <= 0) break;
    unindex(kcp, seg);
    list_del(seg);
    seg_delete(kcp, seg);
    kcp->nsnd_buf--;
  }
}

// Counts a skip for each segment still in flight below an acknowledged sn: if 7 is acknowledged
// while 4 and 5 wait, both gain one. kcp_flush resends early once the count reaches fastresend.
void parse_fastack(TKcpCb* kcp, uint32_t sn) {
  if (diff(sn, kcp->snd_una) < 0 || diff(sn, kcp->snd_nxt) >= 0) return;
  for (TKcpLink* p = kcp->snd_buf.next; p != &kcp->snd_buf; p = p->next) {
    TKcpSeg* seg = seg_of(p);
    if (diff(sn, seg->sn) <= 0) break;
    seg->fastack++;
  }
}

// Collects sn and ts pairs until the next kcp_flush sends them; ts goes back unchanged so the peer
// can measure the round trip. The list doubles from 8 pairs and keeps its memory between flushes.
void ack_push(TKcpCb* kcp, uint32_t sn, uint32_t ts) {
  if (kcp->ackcount >= kcp->ackblock) {
    if (kcp->ackblock >= (1u << 26)) return;
    const uint32_t block = kcp->ackblock ? kcp->ackblock * 2 : 8;
    auto* list = static_cast<uint32_t*>(kcp_malloc(size_t{block} * 2 * sizeof(uint32_t)));
    if (!list) return;  // the acknowledgement is dropped; the peer resends
    if (kcp->acklist) std::memcpy(list, kcp->acklist, size_t{kcp->ackcount} * 2 * sizeof(uint32_t));
    kcp_free(kcp->acklist);
    kcp->acklist = list;
    kcp->ackblock = block;
  }
  kcp->acklist[kcp->ackcount * 2] = sn;
  kcp->acklist[kcp->ackcount * 2 + 1] = ts;
  kcp->ackcount++;
}

// Moves in-order segments from rcv_buf to rcv_queue while the queue has room.
void move_ready(TKcpCb* kcp) {
  while (!list_empty(&kcp->rcv_buf)) {
    TKcpSeg* seg = seg_of(kcp->rcv_buf.next);
    // Stops at a gap or a full queue. rcv_nxt moves only with segments that enter rcv_queue, so
    // what is left waiting here is picked up again when kcp_recv frees room.
    if (seg->sn != kcp->rcv_nxt || kcp->nrcv_que >= kcp->rcv_wnd) break;
    list_del(seg);
    kcp->nrcv_buf--;
    list_add_tail(seg, &kcp->rcv_queue);
    kcp->nrcv_que++;
    kcp->rcv_nxt++;
  }
}

// Stores a pushed segment in sn order unless it is already there. False: no memory.
bool parse_data(TKcpCb* kcp, const TKcpSeg& head, ByteSpan payload) {
  const uint32_t sn = head.sn;
  // Searches from the back, where new numbers usually belong, and leaves p at the node to insert
  // after. With 3 and 5 stored, sn 4 passes 5 and stops at 3; a number below all of them ends at
  // the list head and goes in front.
  TKcpLink* p = kcp->rcv_buf.prev;
  for (; p != &kcp->rcv_buf; p = p->prev) {
    const TKcpSeg* seg = seg_of(p);
    if (seg->sn == sn) return true;  // a copy is stored already
    if (diff(sn, seg->sn) > 0) break;
  }
  TKcpSeg* seg = seg_new(kcp, head.len);
  if (!seg) return false;
  // Copying the head overwrites cap and the links; cap is restored below and list_insert_after
  // sets the links.
  const uint32_t cap = seg->cap;
  *seg = head;
  seg->cap = cap;
  if (head.len) std::memcpy(seg->data(), payload.data(), head.len);
  list_insert_after(seg, p);
  kcp->nrcv_buf++;
  move_ready(kcp);
  return true;
}

}  // namespace

// A block is released with whichever functions are set at that time, so set both before the first
// kcp_create and leave them while any control block lives.
void kcp_allocator(TMalloc new_malloc, TFree new_free) {
  g_malloc = new_malloc;
  g_free = new_free;
}

TKcpCb* kcp_create(uint32_t conv, void* user) {
  void* p = kcp_malloc(sizeof(TKcpCb));
  if (!p) return nullptr;
  TKcpCb* kcp = new (p) TKcpCb{};
  kcp->conv = conv;
  kcp->user = user;
  kcp->mtu = 1400;
  kcp->mss = kcp->mtu - KCP_OVERHEAD;
  kcp->ssthresh = 2;
  kcp->rx_rto = 200;
  kcp->rx_minrto = KCP_RTO_MIN_NORMAL;
  kcp->snd_wnd = 32;
  kcp->rcv_wnd = 32;
  kcp->rmt_wnd = 32;
  kcp->interval = 100;
  kcp->ts_flush = 100;
  kcp->dead_link = KCP_DEADLINK;
  list_init(&kcp->snd_queue);
  list_init(&kcp->rcv_queue);
  list_init(&kcp->snd_buf);
  list_init(&kcp->rcv_buf);
  list_init(&kcp->pool);
  kcp->pool_cap = pool_cap_for(kcp->mss);
  kcp->buffer_size = (kcp->mtu + KCP_OVERHEAD) * 3;
  kcp->buffer = static_cast<uint8_t*>(kcp_malloc(kcp->buffer_size));
  if (!kcp->buffer) {
    kcp->~TKcpCb();
    kcp_free(kcp);
    return nullptr;
  }
  return kcp;
}

// Frees queued and unacknowledged data without sending it. The list heads live inside the control
// block, so the lists are emptied before it goes.
void kcp_release(TKcpCb* kcp) {
  if (!kcp) return;
  free_list(&kcp->snd_buf);
  free_list(&kcp->rcv_buf);
  free_list(&kcp->snd_queue);
  free_list(&kcp->rcv_queue);
  free_list(&kcp->pool);
  kcp_free(kcp->buffer);
  kcp_free(kcp->acklist);
  kcp_free(kcp->snd_index);
  kcp->~TKcpCb();
  kcp_free(kcp);
}

void kcp_set_output(TKcpCb* kcp, TOutPut out) {
  if (kcp) kcp->output = out;
}

// Takes one message and returns its length, or -1 when nothing is queued, -2 when the message is
// incomplete and -3 when it exceeds the room. A negative len peeks: up to -len bytes are copied
// and the message stays queued. A null buffer skips the copy.
int kcp_recv(TKcpCb* kcp, char* buffer, int len) {
  if (!kcp) return 0;
  const bool peek = len < 0;
  const int64_t room = peek ? -int64_t{len} : int64_t{len};
  if (list_empty(&kcp->rcv_queue)) return -1;
  const int size = kcp_peek_size(kcp);
  if (size < 0) return -2;
  if (size > room) return -3;
  const bool recover = kcp->nrcv_que >= kcp->rcv_wnd;

  int copied = 0;
  for (TKcpLink* p = kcp->rcv_queue.next; p != &kcp->rcv_queue;) {
    TKcpSeg* seg = seg_of(p);
    // The next link is read before the segment is deleted, since removal clears its links.
    p = p->next;
    if (buffer && seg->len) std::memcpy(buffer + copied, seg->data(), seg->len);
    copied += static_cast<int>(seg->len);
    const uint32_t frg = seg->frg;
    if (can_log(kcp, KCP_LOG_RECV)) write_log(kcp, "recv sn = %d", static_cast<int>(seg->sn));
    if (!peek) {
      list_del(seg);
      seg_delete(kcp, seg);
      if (kcp->nrcv_que > 0) kcp->nrcv_que--;
    }
    if (frg == 0) break;
  }

  move_ready(kcp);
  // A peer told of a zero window stops sending new data, so it is told once room returns after a
  // full queue.
  if (recover && kcp->nrcv_que < kcp->rcv_wnd) kcp->probe |= KCP_ASK_TELL;
  return copied;
}

int kcp_peek_size(const TKcpCb* kcp) {
  if (!kcp || list_empty(&kcp->rcv_queue)) return -1;
  const TKcpSeg* first = seg_of(kcp->rcv_queue.next);
  if (first->frg == 0) return static_cast<int>(first->len);
  // frg counts the fragments still to follow, so a first value of 2 needs three segments in the
  // queue.
  if (kcp->nrcv_que < first->frg + 1) return -1;
  int64_t length = 0;
  for (TKcpLink* p = kcp->rcv_queue.next; p != &kcp->rcv_queue; p = p->next) {
    const TKcpSeg* seg = seg_of(p);
    length += seg->len;
    if (seg->frg == 0) return length > INT32_MAX ? -1 : static_cast<int>(length);
  }
  return -1;  // the last fragment has not arrived
}

int kcp_send(TKcpCb* kcp, const char* buffer, int len) {
  if (!kcp || len < 0 || kcp->mss == 0) return -1;
  const uint32_t mss = kcp->mss;
  // Copies the next n bytes and advances buffer, so the calls must follow message order: the
  // top-up first, then the chain. A null buffer sends zeros.
  auto take = [&](uint8_t* dst, uint32_t n) {
    if (n == 0) return;
    if (buffer) {
      std::memcpy(dst, buffer, n);
      buffer += n;
    } else {
      std::memset(dst, 0, n);
    }
  };
  uint32_t remaining = static_cast<uint32_t>(len);

  // Stream mode first tops up the last queued segment.
  TKcpSeg* top = nullptr;
  uint32_t extend = 0;
  if (kcp->stream && !list_empty(&kcp->snd_queue)) {
    TKcpSeg* last = seg_of(kcp->snd_queue.prev);
    if (last->len < mss) {
      top = last;
      extend = std::min(remaining, mss - last->len);
    }
  }
  const uint32_t rest = remaining - extend;
  // With a top-up that takes everything, no new segment is needed.
  const uint32_t count = (top && rest == 0) ? 0 : (rest <= mss ? 1 : (rest + mss - 1) / mss);
  // With an mss of 1376, 3000 bytes need three segments of 1376, 1376 and 248. An empty message
  // still makes one empty segment, unless stream mode found a tail with room, in which case
  // nothing is added.
  if (count > KCP_MAX_FRAGMENTS) return -2;

  // Everything is allocated before anything is queued, so a refusal leaves the queue as
  // it was.
  TKcpLink chain;
  list_init(&chain);
  auto drop_chain = [&] {
    while (!list_empty(&chain)) {
      TKcpSeg* s = seg_of(chain.next);
      list_del(s);
      seg_delete(kcp, s);
    }
  };
  uint32_t left = rest;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t size = std::min(left, mss);
    TKcpSeg* seg = seg_new(kcp, size);
    if (!seg) {
      drop_chain();
      return -2;
    }
    // Counts down to 0 on the last fragment, which is how the receiver finds the end: three
    // segments carry 2, 1, 0. Stream mode keeps no message borders, so each carries 0.
    seg->frg = kcp->stream ? 0 : count - i - 1;
    list_add_tail(seg, &chain);
    left -= size;
  }
  if (top) {
    const uint32_t new_len = top->len + extend;
    if (top->cap < new_len) {
      // The last segment was cut for a smaller mss: a larger copy replaces it.
      TKcpSeg* grown = seg_new(kcp, new_len);
      if (!grown) {
        drop_chain();
        return -2;
      }
      const uint32_t cap = grown->cap;
      *grown = *top;
      grown->cap = cap;
      std::memcpy(grown->data(), top->data(), top->len);
      // The copy brought the old links along; inserting after the old segment rewrites them and
      // keeps the place in the queue, and nsnd_que stays right because one segment replaces
      // another.
      list_insert_after(grown, top);
      list_del(top);
      seg_delete(kcp, top);
      top = grown;
    }
    take(top->data() + top->len, extend);
    top->len = new_len;
    top->frg = 0;
  }
  while (!list_empty(&chain)) {
    TKcpSeg* seg = seg_of(chain.next);
    list_del(seg);
    take(seg->data(), seg->len);
    list_add_tail(seg, &kcp->snd_queue);
    kcp->nsnd_que++;
  }
  return 0;
}

int kcp_input(TKcpCb* kcp, const char* data, long size) {
  // Returns 0, -1 for bad arguments, size or a foreign conv, -2 for a cut-off payload or no
  // memory, -3 for an unknown command. Segments ahead of the failing one have already taken
  // effect, but the window growth at the end is then skipped.
  if (!kcp || !data || size < static_cast<long>(KCP_OVERHEAD) || size > static_cast<long>(KCP_MAX_DATAGRAM)) return -1;
  if (can_log(kcp, KCP_LOG_INPUT)) write_log(kcp, "[RI] %d bytes", static_cast<int>(size));

  const uint32_t prev_una = kcp->snd_una;
  uint32_t maxack = 0;
  bool ack_seen = false;
  BoundedReader r(ByteSpan(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(size)));
  while (r.remaining() >= KCP_OVERHEAD) {
    TKcpSeg head{};
    uint8_t cmd = 0, frg = 0;
    uint16_t wnd = 0;
    r.u32le(head.conv);
    r.u8(cmd);
    r.u8(frg);
    r.u16le(wnd);
    r.u32le(head.ts);
    r.u32le(head.sn);
    r.u32le(head.una);
    r.u32le(head.len);
    head.cmd = cmd;
    head.frg = frg;
    head.wnd = wnd;
    if (head.conv != kcp->conv) return -1;
    ByteSpan payload;
    if (!r.bytes(head.len, payload)) return -2;
    if (cmd < KCP_CMD_PUSH || cmd > KCP_CMD_WINS) return -3;

    // Every segment, whatever its command, carries the peer's free window and its una, so both are
    // applied before the command is looked at.
    kcp->rmt_wnd = wnd;
    parse_una(kcp, head.una);
    shrink_buf(kcp);

    if (cmd == KCP_CMD_ACK) {
      // current is the time of the last kcp_update, so the sample is only as fine as the update
      // calls. A negative value means a ts ahead of our clock and is not used.
      const int32_t rtt = diff(kcp->current, head.ts);
      if (rtt >= 0) update_ack(kcp, rtt);
      parse_ack(kcp, head.sn);
      shrink_buf(kcp);
      if (!ack_seen || diff(head.sn, maxack) > 0) maxack = head.sn;
      ack_seen = true;
      if (can_log(kcp, KCP_LOG_IN_DATA | KCP_LOG_IN_ACK))
        write_log(kcp, "input ack: sn=%d rtt=%d rto=%d", static_cast<int>(head.sn), rtt, kcp->rx_rto);
    } else if (cmd == KCP_CMD_PUSH) {
      if (can_log(kcp, KCP_LOG_IN_DATA | KCP_LOG_IN_ACK))
        write_log(kcp, "input psh: sn=%d ts=%d", static_cast<int>(head.sn), static_cast<int>(head.ts));
      // With rcv_nxt 10 and a window of 32, sn 41 is taken and 42 is ignored without an
      // acknowledgement, so the peer resends it. Numbers below rcv_nxt are acknowledged again but
      // not stored, because the earlier acknowledgement may have been lost.
      if (diff(head.sn, kcp->rcv_nxt + kcp->rcv_wnd) < 0) {
        ack_push(kcp, head.sn, head.ts);
        if (diff(head.sn, kcp->rcv_nxt) >= 0 && !parse_data(kcp, head, payload)) return -2;
      }
    } else if (cmd == KCP_CMD_WASK) {
      kcp->probe |= KCP_ASK_TELL;
      if (can_log(kcp, KCP_LOG_IN_PROBE)) write_log(kcp, "input probe");
    } else {
      if (can_log(kcp, KCP_LOG_IN_WINS)) write_log(kcp, "input wins: %d", static_cast<int>(wnd));
    }
  }

  // Runs once per datagram with its highest acknowledged sn, so a datagram full of
  // acknowledgements counts as one skip, not many.
  if (ack_seen) parse_fastack(kcp, maxack);

  // cwnd grows by at most one segment per datagram, and only if snd_una moved forward.
  if (diff(kcp->snd_una, prev_una) > 0 && kcp->cwnd < kcp->rmt_wnd) {
    const uint32_t mss = kcp->mss;
    if (kcp->cwnd < kcp->ssthresh) {
      kcp->cwnd++;
      kcp->incr += mss;
    } else {
      if (kcp->incr < mss) kcp->incr = mss;
      // incr holds the window in bytes so that growth can build up in fractions of a segment. With
      // mss 1376, cwnd 4 and incr 5504, one step adds 344 + 86 = 430; cwnd becomes 5 on the fourth
      // step, when incr passes 6880.
      kcp->incr += (mss * mss) / kcp->incr + (mss / 16);
      if ((kcp->cwnd + 1) * mss <= kcp->incr) kcp->cwnd++;
    }
    if (kcp->cwnd > kcp->rmt_wnd) {
      kcp->cwnd = kcp->rmt_wnd;
      kcp->incr = kcp->rmt_wnd * mss;
    }
  }
  return 0;
}

void kcp_flush(TKcpCb* kcp) {
  // Before the first kcp_update there is no valid current time to stamp segments with.
  if (!kcp || !kcp->updated) return;
  const uint32_t current = kcp->current;
  const uint32_t mtu = kcp->mtu;
  uint32_t used = 0;
  // Hands over what is assembled when `need` more bytes would pass the mtu.
  auto make_room = [&](uint32_t need) {
    if (used > 0 && used + need > mtu) {
      output(kcp, kcp->buffer, used);
      used = 0;
    }
  };

  // One head serves all acknowledgements and probes; only cmd, sn and ts change. The free window
  // is computed once here and also goes into the data segments below.
  TKcpSeg tmpl{};
  tmpl.conv = kcp->conv;
  tmpl.cmd = KCP_CMD_ACK;
  tmpl.wnd = wnd_unused(kcp);
  tmpl.una = kcp->rcv_nxt;

  for (uint32_t i = 0; i < kcp->ackcount; ++i) {
    make_room(KCP_OVERHEAD);
    tmpl.sn = kcp->acklist[i * 2];
    tmpl.ts = kcp->acklist[i * 2 + 1];
    encode_head(kcp, used, tmpl);
    used += KCP_OVERHEAD;
  }
  kcp->ackcount = 0;

  // A zero window stops new data, and the peer's notice that it reopened can get lost. So we ask
  // now and then: the first flush only starts the clock, and each later wait is half as long
  // again, up to KCP_PROBE_LIMIT.
  if (kcp->rmt_wnd == 0) {
    if (kcp->probe_wait == 0) {
      kcp->probe_wait = KCP_PROBE_INIT;
      kcp->ts_probe = current + kcp->probe_wait;
    } else if (diff(current, kcp->ts_probe) >= 0) {
      if (kcp->probe_wait < KCP_PROBE_INIT) kcp->probe_wait = KCP_PROBE_INIT;
      kcp->probe_wait += kcp->probe_wait / 2;
      if (kcp->probe_wait > KCP_PROBE_LIMIT) kcp->probe_wait = KCP_PROBE_LIMIT;
      kcp->ts_probe = current + kcp->probe_wait;
      kcp->probe |= KCP_ASK_SEND;
    }
  } else {
    kcp->ts_probe = 0;
    kcp->probe_wait = 0;
  }
  if (kcp->probe & KCP_ASK_SEND) {
    tmpl.cmd = KCP_CMD_WASK;
    make_room(KCP_OVERHEAD);
    encode_head(kcp, used, tmpl);
    used += KCP_OVERHEAD;
  }
  if (kcp->probe & KCP_ASK_TELL) {
    tmpl.cmd = KCP_CMD_WINS;
    make_room(KCP_OVERHEAD);
    encode_head(kcp, used, tmpl);
    used += KCP_OVERHEAD;
  }
  kcp->probe = 0;

  uint32_t cwnd = std::min(kcp->snd_wnd, kcp->rmt_wnd);
  if (!kcp->nocwnd) cwnd = std::min(kcp->cwnd, cwnd);

  // New numbers go out while fewer than cwnd are in flight: with snd_una 10 and cwnd 4, sn 13 is
  // the last one moved.
  while (diff(kcp->snd_nxt, kcp->snd_una + cwnd) < 0 && !list_empty(&kcp->snd_queue)) {
    // Without room in the index the segment waits in the queue (only when memory runs out).
    if (!index_reserve(kcp, kcp->snd_nxt - kcp->snd_una + 1)) break;
    TKcpSeg* seg = seg_of(kcp->snd_queue.next);
    list_del(seg);
    list_add_tail(seg, &kcp->snd_buf);
    kcp->nsnd_que--;
    kcp->nsnd_buf++;
    seg->conv = kcp->conv;
    seg->cmd = KCP_CMD_PUSH;
    seg->wnd = tmpl.wnd;
    seg->ts = current;
    seg->sn = kcp->snd_nxt++;
    kcp->snd_index[seg->sn & kcp->snd_index_mask] = seg;
    seg->una = kcp->rcv_nxt;
    seg->resendts = current;
    seg->rto = static_cast<uint32_t>(kcp->rx_rto);
    seg->fastack = 0;
    // Zero marks a segment as not yet sent, which the loop below uses for its first transmission.
    seg->xmit = 0;
  }

  // Without fast resend, the limit is a count that fastack does not reach in practice.
  const uint32_t resent = kcp->fastresend > 0 ? static_cast<uint32_t>(kcp->fastresend) : 0xFFFFFFFFu;
  const uint32_t rtomin = kcp->nodelay == 0 ? static_cast<uint32_t>(kcp->rx_rto >> 3) : 0;
  bool change = false;
  bool lost = false;

  for (TKcpLink* p = kcp->snd_buf.next; p != &kcp->snd_buf; p = p->next) {
    TKcpSeg* seg = seg_of(p);
    bool send = false;
    if (seg->xmit == 0) {
      send = true;
      seg->xmit++;
      seg->rto = static_cast<uint32_t>(kcp->rx_rto);
      seg->resendts = current + seg->rto + rtomin;
    } else if (diff(current, seg->resendts) >= 0) {
      send = true;
      seg->xmit++;
      kcp->xmit++;
      // The wait grows by a fixed step at each timeout, not by doubling. With rx_rto steady at
      // 200, it goes 200, 400, 600 normally and 200, 300, 400 with nodelay; the first normal wait
      // also gets rtomin, 25 here.
      seg->rto += static_cast<uint32_t>(kcp->nodelay == 0 ? kcp->rx_rto : kcp->rx_rto / 2);
      seg->resendts = current + seg->rto;
      lost = true;
    } else if (seg->fastack >= resent) {
      send = true;
      seg->xmit++;
      // Skips are counted afresh after an early resend, and the timeout restarts without growing.
      seg->fastack = 0;
      seg->resendts = current + seg->rto;
      change = true;
    }
    if (!send) continue;
    seg->ts = current;
    seg->wnd = tmpl.wnd;
    seg->una = kcp->rcv_nxt;
    // Small segments share a datagram up to the mtu. One cut for an earlier, larger mtu goes out
    // alone, which the buffer has room for.
    const uint32_t need = KCP_OVERHEAD + seg->len;
    make_room(need);
    encode_head(kcp, used, *seg);
    used += KCP_OVERHEAD;
    if (seg->len) {
      std::memcpy(kcp->buffer + used, seg->data(), seg->len);
      used += seg->len;
    }
    // Marks the link as dead after too many transmissions of one segment; sending goes on, so the
    // owner has to check state.
    if (seg->xmit >= kcp->dead_link) kcp->state = 0xFFFFFFFFu;
  }

  output(kcp, kcp->buffer, used);

  // Early resends show that data still gets through, so the window is only cut: 20 in flight and a
  // limit of 2 give ssthresh 10 and cwnd 12.
  if (change) {
    const uint32_t inflight = kcp->snd_nxt - kcp->snd_una;
    kcp->ssthresh = std::max<uint32_t>(inflight / 2, 2);
    kcp->cwnd = kcp->ssthresh + resent;
    kcp->incr = kcp->cwnd * kcp->mss;
  }
  // A timeout is the stronger sign of loss. It comes second so that it overrides the milder cut,
  // and sending starts again from one segment.
  if (lost) {
    kcp->ssthresh = std::max<uint32_t>(cwnd / 2, 2);
    kcp->cwnd = 1;
    kcp->incr = kcp->mss;
  }
  if (kcp->cwnd < 1) {
    kcp->cwnd = 1;
    kcp->incr = kcp->mss;
  }
}

void kcp_update(TKcpCb* kcp, uint32_t current) {
  if (!kcp) return;
  kcp->current = current;
  if (!kcp->updated) {
    kcp->updated = 1;
    kcp->ts_flush = current;
  }
  int32_t lag = diff(current, kcp->ts_flush);
  // A gap of ten seconds either way is taken as a clock jump: the schedule restarts at current and
  // flushes at once.
  if (lag >= 10000 || lag < -10000) {
    kcp->ts_flush = current;
    lag = 0;
  }
  if (lag >= 0) {
    kcp->ts_flush += kcp->interval;
    // With ts_flush 1000 and interval 100, a call at 1030 sets the next flush to 1100. At 1250
    // that is already past, so it becomes 1350 and missed flushes are not made up.
    if (diff(current, kcp->ts_flush) >= 0) kcp->ts_flush = current + kcp->interval;
    kcp_flush(kcp);
  }
}

// Tells when kcp_update next has work, without changing anything. It repeats the conditions of
// kcp_flush, so a new reason to send there needs a matching check here, or callers sleep through
// it.
uint32_t kcp_next_update(const TKcpCb* kcp, uint32_t current) {
  if (!kcp || !kcp->updated) return current;
  const int32_t lag = diff(current, kcp->ts_flush);
  if (lag >= 10000 || lag < -10000) return current;
  // The next flush runs at ts_flush, or at the next update when that is already past.
  const uint32_t flush_at = lag >= 0 ? current : kcp->ts_flush;
  if (kcp->ackcount > 0 || kcp->probe != 0) return flush_at;
  if (kcp->rmt_wnd == 0 && kcp->probe_wait == 0) return flush_at;  // starts the probe clock
  if (kcp->rmt_wnd != 0 && kcp->probe_wait != 0) return flush_at;  // stops it
  if (!list_empty(&kcp->snd_queue)) {
    uint32_t cwnd = std::min(kcp->snd_wnd, kcp->rmt_wnd);
    if (!kcp->nocwnd) cwnd = std::min(kcp->cwnd, cwnd);
    // A cwnd of 0 is raised to 1 only at the end of a flush, so queued data needs that flush
    // before it can move at all.
    if ((!kcp->nocwnd && kcp->cwnd == 0) || diff(kcp->snd_nxt, kcp->snd_una + cwnd) < 0) return flush_at;
  }

  uint32_t due = current + KCP_IDLE_WAIT;
  // Keeps the earliest due time, but never one before flush_at, since nothing is sent between
  // flushes.
  auto consider = [&](uint32_t t) {
    if (diff(t, flush_at) < 0) t = flush_at;
    if (diff(t, due) < 0) due = t;
  };
  if (kcp->rmt_wnd == 0) consider(kcp->ts_probe);
  const uint32_t resent = kcp->fastresend > 0 ? static_cast<uint32_t>(kcp->fastresend) : 0xFFFFFFFFu;
  for (const TKcpLink* p = kcp->snd_buf.next; p != &kcp->snd_buf; p = p->next) {
    const TKcpSeg* seg = static_cast<const TKcpSeg*>(p);
    if (seg->xmit == 0 || seg->fastack >= resent) return flush_at;
    consider(seg->resendts);
  }
  return due;
}

// A failure leaves the old mtu and buffer in use. Segments already cut keep their size. Must not
// be called from the output callback, which is still holding the buffer freed here.
int kcp_set_mtu(TKcpCb* kcp, int mtu) {
  if (!kcp || mtu < 50) return -1;
  // The buffer never shrinks below a size that segments cut for an earlier, larger mtu
  // still need when they are resent.
  const uint64_t want = (uint64_t{static_cast<uint32_t>(mtu)} + KCP_OVERHEAD) * 3;
  if (want > UINT32_MAX) return -2;
  const uint32_t size = std::max(static_cast<uint32_t>(want), kcp->buffer_size);
  auto* buffer = static_cast<uint8_t*>(kcp_malloc(size));
  if (!buffer) return -2;
  kcp_free(kcp->buffer);
  kcp->buffer = buffer;
  kcp->buffer_size = size;
  kcp->mtu = static_cast<uint32_t>(mtu);
  kcp->mss = kcp->mtu - KCP_OVERHEAD;
  const uint32_t cap = pool_cap_for(kcp->mss);
  // Every pooled segment must have exactly pool_cap bytes, so a new cap empties the pool. Going
  // from 1400 to 1340 keeps it, as both fall under kPoolMinCap.
  if (cap != kcp->pool_cap) {
    free_list(&kcp->pool);
    kcp->npool = 0;
    kcp->pool_cap = cap;
  }
  return 0;
}

// Windows count segments, not bytes; zero or a negative value leaves that side as it is.
int kcp_set_wnd_size(TKcpCb* kcp, int sndwnd, int rcvwnd) {
  if (!kcp) return -1;
  if (sndwnd > 0) kcp->snd_wnd = static_cast<uint32_t>(sndwnd);
  if (rcvwnd > 0) kcp->rcv_wnd = static_cast<uint32_t>(rcvwnd);
  return 0;
}

// A negative argument leaves its setting alone. An interval of 0 is not negative, so it becomes 3.
int kcp_set_nodelay(TKcpCb* kcp, int nodelay, int interval, int resend, int nc) {
  if (!kcp) return -1;
  if (nodelay >= 0) {
    kcp->nodelay = static_cast<uint32_t>(nodelay);
    kcp->rx_minrto = nodelay ? KCP_RTO_MIN_NODELAY : KCP_RTO_MIN_NORMAL;
  }
  if (interval >= 0) kcp->interval = static_cast<uint32_t>(std::clamp(interval, 3, 5000));
  if (resend >= 0) kcp->fastresend = resend;
  if (nc >= 0) kcp->nocwnd = nc;
  return 0;
}

// Counts segments, both queued and unacknowledged, so a sender can hold back when it grows.
int kcp_wait_snd(const TKcpCb* kcp) {
  if (!kcp) return 0;
  return static_cast<int>(kcp->nsnd_buf + kcp->nsnd_que);
}

void kcp_apply_session_profile(TKcpCb* kcp, int kcp_mode, bool server) {
  if (!kcp) return;
  kcp_set_mtu(kcp, server ? 1360 : 1340);
  kcp_set_wnd_size(kcp, 256, 512);
  kcp->stream = 0;
  // Mode 0 and below keeps the congestion window and resends on timeout alone; 1 drops that
  // window; 2 and above use nodelay and resend after a single skip, with the congestion window
  // kept only in mode 2.
  if (kcp_mode <= 0) {
    kcp_set_nodelay(kcp, 0, server ? 5 : 3, 0, 0);
  } else if (kcp_mode == 1) {
    kcp_set_nodelay(kcp, 0, 10, 0, 1);
  } else {
    kcp_set_nodelay(kcp, 1, 10, 1, kcp_mode == 2 ? 0 : 1);
    // Must follow kcp_set_nodelay, which sets rx_minrto itself.
    kcp->rx_minrto = 10;
  }
}

}  // namespace qelt

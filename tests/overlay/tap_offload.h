// The harness's side of a tap with the offload header (TYQ_Tap_Drivers_linux's
// set_offload_header): what the kernel hands over is cut into the frames the card takes
// (TCP segments of up to 64 KiB into segments of the size the kernel names, checksums it
// left open finished), and runs of the card's in-order TCP segments are joined into one
// large segment for the kernel to take whole, as a network card's receive coalescing
// would. Every frame the card sees or sends stays as it is; only the number of system
// calls and of trips through the kernel's stack changes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "overlay/card/yq_tap_vn_virtual_v2.h"

namespace qelt::testing {

// The kernel's virtio-net header (its own header file does not compile as C++), in the
// machine's byte order, as the tap takes it by default.
struct virtio_net_hdr {
  uint8_t flags;
  uint8_t gso_type;
  uint16_t hdr_len;
  uint16_t gso_size;
  uint16_t csum_start;
  uint16_t csum_offset;
};
inline constexpr uint8_t VIRTIO_NET_HDR_F_NEEDS_CSUM = 1;
inline constexpr uint8_t VIRTIO_NET_HDR_GSO_NONE = 0;
inline constexpr uint8_t VIRTIO_NET_HDR_GSO_TCPV4 = 1;
inline constexpr size_t kTapVnetHdr = sizeof(virtio_net_hdr);
static_assert(kTapVnetHdr == 10);
// A read buffer that holds the largest segment the kernel hands over.
inline constexpr size_t kTapOffloadReadMax = kTapVnetHdr + 14 + 65535;

inline uint16_t tap_off_be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t tap_off_be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
inline void tap_off_put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void tap_off_put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Where a frame's IPv4/TCP headers lie; false for anything else (or a fragment).
struct TapTcpView {
  size_t ihl = 0, thl = 0, total = 0;  // IPv4 header, TCP header, IPv4 total length
};
inline bool tap_tcp_view(const uint8_t* f, size_t n, TapTcpView& v) {
  if (n < 54 || f[12] != 0x08 || f[13] != 0x00 || (f[14] >> 4) != 4 || f[23] != 6) return false;
  v.ihl = (f[14] & 0x0Fu) * 4u;
  v.total = tap_off_be16(f + 16);
  if (v.ihl < 20 || (tap_off_be16(f + 20) & 0x3FFF) != 0 || 14 + v.total > n || v.total < v.ihl + 20) return false;
  v.thl = (f[14 + v.ihl + 12] >> 4) * 4u;
  return v.thl >= 20 && v.ihl + v.thl <= v.total;
}

// A frame read from the tap (header in front) as the frames the card takes, each handed to
// out(p, n, sum_open). The cut is made in place, without copying the payload: each piece's
// headers are written just in front of its payload, over the end of the piece before it,
// which out has had by then (out must not keep the pointer). With fill, every piece leaves
// with sound checksums, as on a wire; without, a TCP checksum the kernel left open stays
// open and sum_open says so: the frame came whole from the kernel, whose sum there is
// nothing to check (Write_Data_Sum_Known). False when the header asks for what cannot be
// done (the frame is dropped).
template <class F>
bool tap_offload_split(uint8_t* p, size_t n, bool fill, F&& out) {
  if (n < kTapVnetHdr) return false;
  virtio_net_hdr h;
  std::memcpy(&h, p, sizeof h);
  uint8_t* const f = p + kTapVnetHdr;
  const size_t fn = n - kTapVnetHdr;
  if (h.gso_type == VIRTIO_NET_HDR_GSO_NONE) {
    const bool open = (h.flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) != 0;
    if (open) {
      // The field holds the pseudo-header's sum; the sum over the rest finishes it.
      const size_t at = size_t{h.csum_start} + h.csum_offset;
      if (h.csum_start >= fn || at + 2 > fn) return false;
      if (fill) tap_off_put16(f + at, vtap_checksum(f + h.csum_start, fn - h.csum_start));
    }
    out(f, static_cast<int32_t>(fn), open && !fill);
    return true;
  }
  TapTcpView v;
  if (h.gso_type != VIRTIO_NET_HDR_GSO_TCPV4 || h.gso_size == 0 || !tap_tcp_view(f, fn, v)) return false;
  const size_t head = 14 + v.ihl + v.thl;
  const size_t end = 14 + v.total;
  // The headers as they came: the pieces' headers are made from this copy, since the
  // frame's own are written over by the second piece's.
  uint8_t tmpl[14 + 60 + 60];
  std::memcpy(tmpl, f, head);
  const uint8_t* tip = tmpl + 14;
  const uint8_t* ttcp = tip + v.ihl;
  const uint32_t seq = tap_off_be32(ttcp + 4);
  const uint16_t id = tap_off_be16(tip + 4);
  const uint8_t flags = ttcp[13];
  // Without fill the TCP field keeps the sum the kernel left: that of its pseudo-header
  // over the whole length. Each piece's own is that with its own length.
  uint8_t ph[12];
  std::memcpy(ph, tip + 12, 8);
  ph[8] = 0;
  ph[9] = 6;
  size_t k = 0;
  for (size_t off = head; off < end; off += h.gso_size, ++k) {
    const size_t len = std::min<size_t>(h.gso_size, end - off);
    const bool last = off + len == end;
    uint8_t* seg = f + off - head;
    if (k > 0) std::memcpy(seg, tmpl, head);
    uint8_t* sip = seg + 14;
    uint8_t* stcp = sip + v.ihl;
    tap_off_put16(sip + 2, static_cast<uint16_t>(v.ihl + v.thl + len));
    tap_off_put16(sip + 4, static_cast<uint16_t>(id + k));
    tap_off_put16(sip + 10, 0);
    tap_off_put16(sip + 10, vtap_checksum(sip, v.ihl));
    tap_off_put32(stcp + 4, seq + static_cast<uint32_t>(off - head));
    // FIN and PSH belong to the last piece, CWR to the first.
    stcp[13] = static_cast<uint8_t>(flags & ~((last ? 0 : 0x09) | (k == 0 ? 0 : 0x80)));
    const int32_t tlen = static_cast<int32_t>(v.thl + len);
    if (fill) {
      tap_off_put16(stcp + 16, 0);
      tap_off_put16(stcp + 16, vtap_tcp_checksum(sip + 12, stcp, tlen));
    } else {
      tap_off_put16(ph + 10, static_cast<uint16_t>(tlen));
      tap_off_put16(stcp + 16, static_cast<uint16_t>(~vtap_checksum(ph, sizeof ph)));
    }
    out(seg, static_cast<int32_t>(head + len), !fill);
  }
  return true;
}

// Joins the card's frames for the kernel: consecutive full-sized data segments of one
// connection with the same acknowledgement, window and options (pushed or not) become one segment with the
// offload header (the kernel takes it as one, as from a card that coalesces); anything else
// goes alone behind an empty header. Frames are held until flush().
class TapCoalescer {
 public:
  template <class F>
  void add(const uint8_t* p, int32_t n, F&& out) {
    TapTcpView v;
    const size_t un = static_cast<size_t>(n);
    const bool data = n > 0 && tap_tcp_view(p, un, v) && 14 + v.total == un && v.total > v.ihl + v.thl &&
                      (p[14 + v.ihl + 13] & ~0x08) == 0x10;  // ACK, maybe PSH, nothing else
    if (!data || !joins(p, v)) flush(out);
    if (!data) {
      emit_alone(p, un, out);
      return;
    }
    const size_t len = v.total - v.ihl - v.thl;
    if (buf_.empty()) {
      buf_.assign(kTapVnetHdr, 0);
      buf_.insert(buf_.end(), p, p + un);
      v_ = v;
      gso_ = len;
      segs_ = 1;
    } else {
      buf_.insert(buf_.end(), p + 14 + v.ihl + v.thl, p + un);
      ++segs_;
    }
    next_seq_ = tap_off_be32(p + 14 + v.ihl + 4) + static_cast<uint32_t>(len);
    // A short segment ends the run. A pushed one does not: the card pushes every segment,
    // and the kernel's receive makes nothing of a push inside a run.
    if (len < gso_) flush(out);
  }

  template <class F>
  void flush(F&& out) {
    if (buf_.empty()) return;
    uint8_t* f = buf_.data() + kTapVnetHdr;
    uint8_t* ip = f + 14;
    uint8_t* tcp = ip + v_.ihl;
    const size_t total = buf_.size() - kTapVnetHdr - 14;
    virtio_net_hdr h{};
    if (segs_ > 1) {
      tap_off_put16(ip + 2, static_cast<uint16_t>(total));
      tap_off_put16(ip + 10, 0);
      tap_off_put16(ip + 10, vtap_checksum(ip, v_.ihl));
      // Pushed if any piece was.
      tcp[13] = static_cast<uint8_t>(tcp[13] | last_psh_);
      // The kernel finishes the checksum: the field holds the pseudo-header's sum.
      uint8_t ph[12];
      std::memcpy(ph, ip + 12, 8);
      ph[8] = 0;
      ph[9] = 6;
      tap_off_put16(ph + 10, static_cast<uint16_t>(total - v_.ihl));
      tap_off_put16(tcp + 16, static_cast<uint16_t>(~vtap_checksum(ph, sizeof ph)));
      h.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
      h.gso_type = VIRTIO_NET_HDR_GSO_TCPV4;
      h.hdr_len = static_cast<uint16_t>(14 + v_.ihl + v_.thl);
      h.gso_size = static_cast<uint16_t>(gso_);
      h.csum_start = static_cast<uint16_t>(14 + v_.ihl);
      h.csum_offset = 16;
      ++joined_;
    }
    std::memcpy(buf_.data(), &h, sizeof h);
    out(buf_.data(), static_cast<int32_t>(buf_.size()));
    buf_.clear();
    last_psh_ = 0;
  }

  // Writes that joined two segments or more.
  uint64_t joined() const { return joined_; }

  template <class F>
  void emit_alone(const uint8_t* p, size_t n, F&& out) {
    one_.assign(kTapVnetHdr, 0);
    one_.insert(one_.end(), p, p + n);
    out(one_.data(), static_cast<int32_t>(one_.size()));
  }

 private:
  bool joins(const uint8_t* p, const TapTcpView& v) {
    if (buf_.empty()) return true;
    const uint8_t* f = buf_.data() + kTapVnetHdr;
    const size_t len = v.total - v.ihl - v.thl;
    const uint8_t* tcp = p + 14 + v.ihl;
    const uint8_t* ftcp = f + 14 + v_.ihl;
    if (v.ihl != v_.ihl || v.thl != v_.thl || len > gso_ || tap_off_be32(tcp + 4) != next_seq_) return false;
    if (buf_.size() + len > kTapVnetHdr + 14 + 65535 || segs_ >= 44) return false;
    if (std::memcmp(p, f, 14) != 0 || std::memcmp(p + 14 + 12, f + 14 + 12, 8) != 0 || p[15] != f[15] ||
        p[22] != f[22])
      return false;  // Ethernet header, addresses, TOS, TTL
    // Ports, then acknowledgement; window and options.
    if (std::memcmp(tcp, ftcp, 4) != 0 || std::memcmp(tcp + 8, ftcp + 8, 4) != 0 ||
        std::memcmp(tcp + 14, ftcp + 14, 2) != 0 || std::memcmp(tcp + 20, ftcp + 20, v.thl - 20) != 0)
      return false;
    last_psh_ = static_cast<uint8_t>(last_psh_ | (tcp[13] & 0x08));
    return true;
  }

  std::vector<uint8_t> buf_;  // header, then the first frame, then the others' payloads
  std::vector<uint8_t> one_;
  TapTcpView v_;
  size_t gso_ = 0;
  int segs_ = 0;
  uint32_t next_seq_ = 0;
  uint8_t last_psh_ = 0;
  uint64_t joined_ = 0;
};

}  // namespace qelt::testing

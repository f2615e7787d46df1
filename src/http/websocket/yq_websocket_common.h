// The WebSocket frame codec both ends of the system use (the polled client and its file
// transfers, the server core), and the 20-byte file-transfer block head laid into and
// out of a binary frame's payload.
//
// The codec is the base framing of RFC 6455 and nothing more: no extensions, no
// reassembly of fragments, no special handling of control frames. Callers act on the
// opcode and the FIN flag of every frame.
//
// No state of its own: a frame record belongs to one thread at a time. Encoding appends
// a whole frame under the FIFO's lock, so frames of two threads on one FIFO never
// interleave.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/bytes/byte_string.h"
#include "foundation/containers/ext_mem_fifo.h"
#include "net/sockets/yq_socket_common.h"
#include "storage/files/yq_file_io.h"

namespace qelt {

// Opcodes the callers use.
inline constexpr uint8_t ws_op_continuation = 0;
inline constexpr uint8_t ws_op_text = 1;
inline constexpr uint8_t ws_op_binary = 2;
inline constexpr uint8_t ws_op_close = 8;
inline constexpr uint8_t ws_op_ping = 9;
inline constexpr uint8_t ws_op_pong = 10;

// The largest payload a received frame may announce; a longer one is a protocol error.
inline constexpr int64_t ws_frame_max_payload = 268'435'456;
// ws_frame_decode's result for a frame that cannot be read: an announced length above
// ws_frame_max_payload, or a 64-bit length with its top bit set. The stream is out of
// step from there on; the caller closes the connection.
inline constexpr int64_t ws_frame_protocol_error = -1;
// Payloads up to this size are decoded into the record's own head, without allocation.
inline constexpr int64_t ws_frame_inline_max = 125;

// One frame being built or parsed. Owned by its user (a local or a connection field);
// not copyable, since `data` may point into the record itself.
struct TYQ_WS_Data_Frame {
  TYQ_WS_Data_Frame() = default;
  TYQ_WS_Data_Frame(const TYQ_WS_Data_Frame&) = delete;
  TYQ_WS_Data_Frame& operator=(const TYQ_WS_Data_Frame&) = delete;

  // The head as ws_frame_encode built it (a payload of at most 125 bytes follows it
  // there, masked: such a frame goes out in one append); after ws_frame_decode of a frame
  // whose payload is at most 125 bytes, a copy of the whole frame (payload unmasked).
  uint8_t head[256] = {};
  // The payload. Sending: the caller's buffer, masked in place by the encode. Received:
  // into `head` or `payload_buf`, valid until the next decode into this record.
  uint8_t* data = nullptr;
  int64_t len = 0;
  uint8_t masked = 0;
  // The masking key in wire order.
  uint8_t mask_key[4] = {};
  uint8_t opcode = 0;
  uint8_t fin = 0;
  // 1 when `data` points into `head`.
  uint8_t inline_payload = 0;
  // Holds a received payload longer than 125 bytes; grows, never shrinks, and is reused
  // by the next decode into the same record.
  std::vector<uint8_t> payload_buf;
};

// Prepares a frame for sending: masked, a fresh key, FIN set, opcode 0, no payload. The
// caller then sets opcode, data and len; a server clears `masked` (server frames go out
// unmasked).
//
// The key is drawn from the cryptographic source (a predictable key lets a page steer
// the bytes an intermediary sees), kept between 10,000 and 0x6FFFFFF inclusive and laid
// down as its four little-endian bytes.
void ws_frame_init_send(TYQ_WS_Data_Frame& frame);

// Appends the frame to out: the head (with the key when masked), then the payload, both
// under out's lock. When masked, the caller's payload buffer is masked in place: a caller
// that must keep its bytes passes a copy. Lengths up to 125 go in the first length byte,
// up to 65,535 in the 16-bit form, longer ones in the 64-bit form (always the shortest
// form, which strict peers demand).
//
// Returns the frame's total length; -1, with nothing appended and the payload untouched,
// when the frame cannot be sent (no payload for a positive length, a negative length) or
// out refuses the bytes.
int64_t ws_frame_encode(TYQ_WS_Data_Frame& frame, Tfifo_Mem_stream& out);

// Lays the frame's head (with the key when masked) for its opcode, FIN flag and len into
// frame.head: its length (2 to 14 bytes), or -1 for a negative len. ws_frame_encode starts
// with it; a sender that assembles the frame itself follows it with the payload, masked
// with ws_mask_copy when frame.masked.
int32_t ws_frame_head(TYQ_WS_Data_Frame& frame);

// Parses one frame from the first avail bytes of buf into frame. Returns the bytes the
// frame occupies (the caller removes them from its buffer: the payload now lives in the
// record), 0 while the frame is not complete, or ws_frame_protocol_error. Any length form
// is accepted, also a longer one than needed. A masked payload is unmasked in the record;
// buf is never written.
int64_t ws_frame_decode(TYQ_WS_Data_Frame& frame, const uint8_t* buf, int64_t avail);

// XORs n bytes in place with the key, byte i with key[(i + phase) % 4].
void ws_mask_bytes(uint8_t* p, int64_t n, const uint8_t key[4], uint32_t phase = 0) noexcept;
// dst[i] = src[i] ^ key[(i + phase) % 4]: a masked copy that leaves src alone (dst may be
// src).
void ws_mask_copy(uint8_t* dst, const uint8_t* src, size_t n, const uint8_t key[4], uint32_t phase = 0) noexcept;

// ---- file-transfer blocks: a 20-byte little-endian head, then the block's data ----

inline constexpr uint32_t ws_block_magic = 0x0988FB05;
// The most data bytes one block carries.
inline constexpr int32_t ws_block_max_data = 65200;

// The block head, in wire order: flag (the magic), the session the server gave, the
// command (11 upload start, 12 upload data, 13 upload finished, 22 download data), key
// (0 in what the client builds), the data length, and P1 (the file offset of the data for
// 12 and 22, else 0).
struct TYQ_WS_DATA_REC {
  uint32_t flag = 0;
  uint32_t SESS_ID = 0;
  uint8_t cmd = 0;
  uint8_t key = 0;
  uint16_t data_len = 0;
  int64_t P1 = 0;
};

// A view of one block inside a payload buffer: a copy of its head, where its data starts
// (20 bytes after the block start), and its total length (20 + data_len) once finished.
struct TYQ_WS_EX_DATA {
  TYQ_WS_DATA_REC head;
  uint8_t* data = nullptr;
  int32_t total = 0;
};

constexpr int32_t ws_block_head_size() noexcept { return 20; }

// Starts a block at buffer (which holds at least 20 + 65,200 bytes): a zero head, the
// data 20 bytes in, no data yet, total 20.
void ws_block_begin(TYQ_WS_EX_DATA& blk, uint8_t* buffer) noexcept;
// Adds count bytes from src behind the block's data and returns how many: nothing for a
// null src or a count of 0 or less, and never more than the room left of the 65,200 a
// block holds. Bytes that already lie in place (read straight into the block) are not
// copied. The total is set by ws_block_finish.
int32_t ws_block_append(TYQ_WS_EX_DATA& blk, const void* src, int32_t count) noexcept;
// Sets the magic, writes the head into the 20 bytes in front of the data and sets the
// total: the block is then the first `total` bytes of the buffer, ready to be a binary
// frame's payload.
void ws_block_finish(TYQ_WS_EX_DATA& blk) noexcept;
// Reads a received payload of payload_len bytes as a block: true when it begins with the
// magic and a non-zero session, and its data fits in the payload; then blk holds the head
// and the data pointer. Otherwise false and blk is unchanged.
bool ws_block_parse(TYQ_WS_EX_DATA& blk, uint8_t* payload, int64_t payload_len) noexcept;
inline uint8_t* ws_block_data(const TYQ_WS_EX_DATA& blk) noexcept { return blk.data; }

// The state of one WebSocket file transfer. Nothing in the system creates it yet.
class TYQ_WS_File_info {
 public:
  struct TRecv {
    int64_t at_last_recv_data = 0;
    int64_t got_file_size = 0;
  };
  struct TSend {
    int64_t at_last_sent_data = 0;
    int64_t file_sent_pos = 0;
  };

  // Flags, texts and both time records clear.
  TYQ_WS_File_info() = default;
  // Frees link_fh and sour_ds.
  ~TYQ_WS_File_info() = default;
  TYQ_WS_File_info(const TYQ_WS_File_info&) = delete;
  TYQ_WS_File_info& operator=(const TYQ_WS_File_info&) = delete;

  std::unique_ptr<TShareFile> link_fh;
  std::unique_ptr<TYQ_Data_source_base> sour_ds;
  ByteString efs_area;
  ByteString efs_url;
  ByteString phy_file_name;
  bool efs_file_exists = false;
  bool Exists = false;
  bool Ready = false;
  uint32_t session_id = 0;
  ByteString file_open_for;
  TRecv recv;
  TSend send;
  int64_t file_sum_size = 0;
  bool is_http_url_file = false;
  bool is_vpath_file = false;
  int64_t at_last_pop_proc_ev = 0;
  ByteString requ_headers;
  ByteString tag_str;
  void* userData = nullptr;
};

}  // namespace qelt

// Small shared pieces of the socket layer: IPv4 and MAC address helpers, the readable data
// source the senders read from, the host's own address list, the connection interface of
// the server frameworks, and the datagram scrambler.
//
// IPv4 addresses are 32-bit integers with the first octet in the lowest byte (network
// order in memory), as in yq_socket_basefunc.h.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "foundation/bytes/byte_string.h"
#include "foundation/containers/stream.h"

namespace qelt {

class Tfifo_Mem_stream;

using TByte6 = std::array<uint8_t, 6>;
using PByte6 = TByte6*;

// Class functions only.
class TYQ_Socket_Funcs {
 public:
  TYQ_Socket_Funcs() = delete;

  // Four "."-separated numbers 0..255; 0 for anything else (fewer parts, a part that is
  // not a number or out of range).
  static uint32_t IP_StrToint(std::string_view str) noexcept;
  static ByteString IP_IntToStr(uint32_t ip_int);
  // a.b.c.d: a in the lowest byte, d in the highest.
  static uint32_t ip_addr(uint8_t a, uint8_t b, uint8_t c, uint8_t d) noexcept;
  // The mask of a prefix length in network order: 0 gives 0, 1..32 set the first size bits
  // (high bits of the first octet first), anything else gives all ones.
  static uint32_t Ip_Mask_Bit(int32_t size) noexcept;
  // "aa:bb:cc:dd:ee:ff" in lower case.
  static ByteString MacToStr(const TByte6& Mac);
  // Six ":"-separated hex parts; a part that is not hex (or missing) gives 0.
  static TByte6 StrToMac(std::string_view mstr) noexcept;
  static bool is_same_mac(const TByte6& M1, const TByte6& M2) noexcept;
  static bool is_zero_mac(const TByte6& M1) noexcept;
  static bool is_bcast_mac(const TByte6& m1) noexcept;
  static bool copy_mac(const TByte6& sour, TByte6& dest) noexcept;
  // local_netmask 0..24 is a prefix length, anything else a mask in network order
  // (so prefixes 25..32 must be given as masks). True when both agree under the mask.
  static bool is_ip_same_net(uint32_t local_ip, uint32_t local_netmask, uint32_t dest_ip) noexcept;
  // start <= ip <= end with the octets read as one big-endian number.
  static bool ip_inRange(uint32_t ip, uint32_t ip_start, uint32_t ip_end) noexcept;
  static bool ip_inRange(std::string_view ip, std::string_view ip_start,
                         std::string_view ip_end) noexcept;
  static bool ip_inRange(std::string_view ip, uint32_t ip_start, uint32_t ip_end) noexcept;
};

// (userData, position of the block's first byte in the file, data, len, the output stream).
using TYQ_Sendfile_Func = std::function<void(void* userData, int64_t position, const void* data,
                                             int32_t len, Tfifo_Mem_stream* out_buf)>;

// How a server connection sends a file: the byte range, the block size and the callbacks
// around each block. Each server sets its own default block size.
struct TYQ_Sendfile_Params {
  void* userData = nullptr;
  uint16_t BlockSize = 0;         // bytes per read; 0: the server's default
  int64_t offset = 0;             // first byte of the file to send
  int64_t want_Send_length = 0;   // 0 or less: to the end of the file
  TYQ_Sendfile_Func AfterSend_Func;   // after each block has been queued
  TYQ_Sendfile_Func beforeSend_func;  // with each block before it is queued
};
using PYQ_Sendfile_Params = TYQ_Sendfile_Params*;

// A readable source of Size bytes that the senders read block by block. The sender that
// finishes with a source frees it when isFreeMe is set.
class TYQ_Data_source_base {
 public:
  TYQ_Data_source_base() = default;
  virtual ~TYQ_Data_source_base() = default;
  TYQ_Data_source_base(const TYQ_Data_source_base&) = delete;
  TYQ_Data_source_base& operator=(const TYQ_Data_source_base&) = delete;

  int64_t Size() const noexcept { return f_size; }
  void SetSize(int64_t v) noexcept { f_size = v; }
  bool isFreeMe() const noexcept { return f_free_me; }
  void SetisFreeMe(bool v) noexcept { f_free_me = v; }

  // Called before reading and between blocks, so a source that makes its bytes lazily can
  // advance. Empty here.
  virtual void execute() {}
  // Copies up to buflen bytes from byte offset of the source; the count, 0 or less at the
  // end or on failure.
  virtual int32_t ReadData(void* buf, int32_t buflen, int64_t offset) = 0;
  // Appends up to size bytes from offset (negative counts as 0) to st, reading blocks of
  // at most 65,536 bytes through ReadData until a read gives nothing; the count appended.
  virtual int64_t CopyDataTo(TStream& st, int64_t offset, int64_t size);

 protected:
  int64_t f_size = 0;
  bool f_free_me = true;
};

// A source over a memory block, either the caller's (which must outlive the source) or a
// private copy.
class TYQ_Data_source_MemPTR : public TYQ_Data_source_base {
 public:
  static std::unique_ptr<TYQ_Data_source_MemPTR> CreateMemDataSource(const void* dataPtr,
                                                                     int64_t len, bool copyMem,
                                                                     bool freeMe);
  static std::unique_ptr<TYQ_Data_source_MemPTR> CreateMemDataSource(
      std::span<const uint8_t> Memdata, bool copyMem, bool freeMe);

  int32_t ReadData(void* buf, int32_t buflen, int64_t offset) override;
  // min(size, Size - offset) bytes in one write; 0 at or past the end.
  int64_t CopyDataTo(TStream& st, int64_t offset, int64_t size) override;

  const uint8_t* Data = nullptr;
  std::vector<uint8_t> buf;
};

// The host's own IPv4 addresses, with helpers for "host:port" texts.
class TYQ_Host_Info {
 public:
  struct TLocal_Ips {
    std::array<uint32_t, 128> ips{};
    ByteString str;
    int32_t count = 0;
  };
  TLocal_Ips local_ips;

  // Fills the list from sock_local_ips: parts shorter than 7 characters or containing
  // "0.0.0." are skipped; at most 128.
  void init_local_ips();
  // False for 0, true for 127.0.0.1, else whether the address is in the list.
  bool ip_is_local(uint32_t ip) const noexcept;
  bool ip_is_local(std::string_view ip) const noexcept;

  // The host part before the first ":" with ":newPort".
  static ByteString Change_Port(std::string_view svr_host, int32_t newPort);
  // Unchanged when the text after the first ":" is a number above 0, else the host part
  // with ":DefaultPort".
  static ByteString Check_Default_Port(std::string_view svr_host, int32_t DefaultPort);
  // The number after the first ":", 0 when there is none.
  static int32_t Get_Port(std::string_view svr_host) noexcept;
  // "ip:port" (a full-width colon counts as ":"); true when both are non-zero.
  static bool parse_dest_host(std::string_view dest_host, uint32_t& ip, int32_t& port);
};

// The connection interface of the three server frameworks, so protocol code handles a
// peer the same way whichever server accepted it. A reference does not own the
// connection: its server frees it.
class ITF_TCP_SVR_Conn {
 public:
  virtual ByteString Remote_IP() = 0;
  virtual ByteString Local_ip() = 0;
  virtual int32_t Local_port() = 0;
  virtual int32_t Remote_port() = 0;
  // Queues str, then str2 (each only when not empty); the bytes queued.
  virtual int32_t SendString(std::string_view str, std::string_view str2) = 0;
  // Queues len bytes; with thenCloseConn the connection closes once all is sent.
  virtual int32_t SendData(const void* data, int32_t len, bool thenCloseConn) = 0;
  // The size of the body being answered with (0 in the frameworks' own connections).
  virtual int64_t Sending_Size() = 0;
  // -1 when closed.
  virtual int32_t SocketHandle() = 0;
  // The output buffer; bytes appended to it are sent in order.
  virtual Tfifo_Mem_stream* out_buf() = 0;

 protected:
  ~ITF_TCP_SVR_Conn() = default;
};

// The scrambler for whole KCP datagrams: sixteen 32-bit key words XORed over the bytes. It
// only hides datagrams from casual inspection and makes both ends agree on the key text;
// it gives no confidentiality or integrity.
class TYQ_Socket_Encoder {
 public:
  // Key words 0-7 and 8-15 from the two tables of the constants in force.
  TYQ_Socket_Encoder();
  // Mixes the key text into the words: byte 1 of its XXH64 digest (seed of the constants)
  // into the lowest byte of words 0-7, byte 0 into that of words 8-15.
  void init_key(std::string_view key);
  // The same operation both ways: each whole 4-byte group i XORed with word i mod 16
  // (little-endian), each remaining byte at position p with the lowest byte of word
  // p mod 16. Both give 0.
  int32_t Encode(void* buf, int32_t len) const noexcept;
  int32_t Decode(void* buf, int32_t len) const noexcept { return Encode(buf, len); }

  std::array<uint32_t, 16> keys{};
};

}  // namespace qelt

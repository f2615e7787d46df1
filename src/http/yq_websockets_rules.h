// The request rules the server core (yq_websockets_newcore) and the older server on the
// pooled TCP server (yq_websockets) share: taking a request head off the input, the
// WebSocket upgrade and its 101 answer, header and cookie lookups, the request parse with
// its body store (in memory up to a limit, else in the private spool folder), the hook
// call with its 505 answer, and reading frames with fragmented messages put together.
//
// Threads: none; every routine works on the caller's connection, on its worker.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/byte_string.h"
#include "foundation/ext_mem_fifo.h"
#include "http/yq_http_common.h"
#include "http/yq_websocket_common.h"
#include "net/yq_socket_common.h"

namespace qelt {

struct TWs_Svr_Rules {
  // A head that has not ended within this many bytes is answered 431 and closed.
  static constexpr int32_t kMaxHead = 65'536;
  // A fragmented message longer than this closes the connection.
  static constexpr int64_t kMaxMessage = 268'435'456;
  static constexpr std::string_view kUpgradeFailed = "HTTP/1.0 404 Not-Found\r\nConnection: Close\r\n\r\n";
  static constexpr std::string_view kHeadTooLarge =
      "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: Close\r\nContent-Length: 0\r\n\r\n";

  // Takes one head off the front of in (more than 10 bytes buffered, ended by CR LF CR LF
  // or, without one, LF LF; a buffer that ends with the terminator is taken whole, so a
  // body that came with it follows the terminator inside head). 1 taken, 0 not yet, -1
  // longer than kMaxHead (the input is emptied).
  static int32_t take_head(Tfifo_Mem_stream& in, ByteString& head);
  // The head asks for a WebSocket ("websocket", "Upgrade" and "Sec-WebSocket-Key", each
  // past the first byte, ASCII case ignored).
  static bool is_ws_request(std::string_view head);
  // The first four bytes of head are four, ASCII case ignored.
  static bool head_is(std::string_view head, std::string_view four);

  // What an upgrade request names.
  struct TUpgrade {
    ByteString ScriptFileName, Session_ID, Raw_Header, Sec_WebSocket_Key, Sec_WebSocket_Protocol;
    ByteString User_Agent, host, Real_Peer_IP, Origin;
  };
  // Reads the upgrade head into u (filled as far as it goes, also on failure); true with
  // the 101 answer in answer when every condition holds.
  static bool upgrade(std::string_view head, TUpgrade& u, std::string& answer);

  // Moves what u names into the connection's fields of the same names.
  template <class Conn>
  static void apply_upgrade(Conn& c, TUpgrade&& u) {
    c.ScriptFileName = std::move(u.ScriptFileName);
    c.set_session_id(std::move(u.Session_ID));
    c.Raw_Header = std::move(u.Raw_Header);
    c.Sec_WebSocket_Key = std::move(u.Sec_WebSocket_Key);
    c.Sec_WebSocket_Protocol = std::move(u.Sec_WebSocket_Protocol);
    c.User_Agent = std::move(u.User_Agent);
    c.host = std::move(u.host);
    c.Real_Peer_IP = std::move(u.Real_Peer_IP);
    c.Origin = std::move(u.Origin);
    if (c.Real_Peer_IP.empty()) c.Real_Peer_IP = c.Remote_IP();
  }
  // A head taken with a body after its terminator: the part before it and the body bytes.
  static std::string_view head_part(std::string_view head, std::string_view* first);

  // The value of header key in raw (lines split at LF, name and value at ":"), trimmed.
  static ByteString header_of(std::string_view raw, std::string_view key);
  // The value of key in the "cookie" header of raw (blanks removed), trimmed.
  static ByteString cookie_of(std::string_view raw, std::string_view key);

  // Parses head into rq, adds the four address headers from c and chooses the body store:
  // PUT, POST, PROPFIND, PROPPATCH and PATCH bodies up to memory_max bytes in memory,
  // longer ones in a new spool file (Mode -1 when none can be made); no body otherwise.
  static void parse_request(THttp_Request& rq, ITF_TCP_SVR_Conn& c, const ByteString& head, int64_t memory_max);
  // Stores first and then the input as body bytes (the input emptied); whether the body
  // is complete. Mode -1 takes nothing and never completes.
  static bool take_body(THttp_Request& rq, Tfifo_Mem_stream& in, std::string_view first);
  // Calls hook, or answers without one; an exception it raises becomes a 505 answer.
  static void call_hook(const std::function<void(THttp_Request&, Thttp_Response&)>& hook, THttp_Request& rq,
                        Thttp_Response& rs);
};

// Reads the frames a peer sends off a connection's input and puts fragmented messages
// together (up to TWs_Svr_Rules::kMaxMessage).
class TWs_Svr_Frames {
 public:
  // Gets each whole text or binary message and each other frame, in order; false stops
  // the reading (the rest stays in the input).
  using TOn_Frame = std::function<bool(uint8_t opcode, const uint8_t* data, int64_t len)>;
  // Reads while whole frames are buffered. False when the peer broke the framing (the
  // input is then emptied when it can no longer be read): the connection should close.
  bool read(Tfifo_Mem_stream& in, const TOn_Frame& on);
  void reset();

 private:
  TYQ_WS_Data_Frame frame_;
  std::vector<uint8_t> message_;  // a fragmented message so far
  uint8_t message_op_ = 0;        // its first opcode; 0 while none is open
};

}  // namespace qelt

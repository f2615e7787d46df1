// The request rules the server core (yq_websockets_newcore) and the older server on the
// pooled TCP server (yq_websockets) share: taking a request head off the input, the
// WebSocket upgrade and its 101 answer, header and cookie lookups, the request parse with
// its body store (in memory up to a limit, else in the private spool folder), the hook
// call with its 505 answer, and reading frames with fragmented messages put together.
//
// Threads: none; every routine works on the caller's connection, on its worker.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/bytes/byte_string.h"
#include "foundation/containers/ext_mem_fifo.h"
#include "foundation/system/ex_funcs_time.h"
#include "foundation/text/ex_funcs_text.h"
#include "foundation/text/yq_encoder_utf8.h"
#include "http/messages/yq_http_common.h"
#include "http/websocket/yq_websocket_common.h"
#include "net/sockets/yq_socket_common.h"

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

// The WebSocket side of a server connection, the same in both servers: Conn has the
// request states (State, SetState, kHandshake, kWsOpen, kGone), the frame reader frames,
// Write_Frame, session_id and set_session_id, and the fields the upgrade fills.
template <class Conn>
struct TWs_Svr_Conn_Ops {
  // One text frame of str in UTF-8; nothing for an empty text.
  static int32_t send_text(Conn& c, const ByteString& str) {
    if (str.empty()) return 0;
    std::string bytes = (str.code_page() == CP_UTF8 ? str : TYQ_UTF8::Encode(str)).str();
    return send(c, ws_op_text, bytes.data(), static_cast<int64_t>(bytes.size()));
  }
  // One binary frame when data is set and len > 0; the caller's bytes are not written
  // (server frames are not masked).
  static int32_t send_binary(Conn& c, const void* data, int32_t len) {
    if (!data || len <= 0) return 0;
    return send(c, ws_op_binary, const_cast<void*>(data), len);
  }
  // A control frame of at most 125 bytes of data.
  static int32_t send_control(Conn& c, uint8_t opcode, std::string_view data) {
    std::string bytes(data.substr(0, 125));
    return send(c, opcode, bytes.data(), static_cast<int64_t>(bytes.size()));
  }

  // The first four bytes of the requests a server dispatches, without a body and with one.
  struct TWords {
    std::initializer_list<std::string_view> bare;
    std::initializer_list<std::string_view> with_body;
  };

  // One data-read step of the states both servers share; another state goes to
  // other(state) and ends the step. Svr has read_frames, take_body and what read_head
  // needs; head reads what Svr's read_head gives.
  template <class Svr, class Other>
  static void data_read(Svr& s, Conn& c, Other other) {
    if (c.State() < 0) {
      c.DelayToClose(1);
      return;
    }
    Tfifo_Mem_stream& in = *c.in_buf();
    while (in.DataLength() > 0) {
      switch (const int32_t st = c.State()) {
        case Conn::kWaitHead:
          if (!s.read_head(&c)) return;
          break;
        case Conn::kHandshake:
          in.Reset(true);
          return;
        case Conn::kWsOpen:
          s.read_frames(&c);
          return;
        case Conn::kBody:
          s.take_body(&c, {});
          return;
        case Conn::kAnswered:
          // One request a connection: what comes after the answer ends it.
          in.Reset(true);
          c.DelayToClose(3);
          return;
        default:
          other(st);
          return;
      }
    }
  }

  // Takes the request head (more bytes are needed: false): a WebSocket request when ws
  // is allowed is upgraded (Svr's handshake), an HTTP one when http is allowed goes to
  // Svr's prepare_http and dispatch (a word of words.bare: the rest of the input dropped)
  // or on to its body (words.with_body); anything else, and a head longer than
  // kMaxHead (answered 431), ends the connection.
  template <class Svr>
  static bool read_head(Svr& s, Conn& c, bool ws, bool http, const TWords& words, int64_t memory_max) {
    Tfifo_Mem_stream& in = *c.in_buf();
    ByteString head;
    const int32_t took = TWs_Svr_Rules::take_head(in, head);
    if (took < 0) {
      c.SetState(Conn::kRejected);
      c.SendString(TWs_Svr_Rules::kHeadTooLarge, "");
      c.SendData(nullptr, 0, true);
    }
    if (took <= 0) return false;
    const std::string_view hv = head.view();
    auto word_in = [&](std::initializer_list<std::string_view> list) {
      return std::any_of(list.begin(), list.end(), [&](std::string_view w) { return TWs_Svr_Rules::head_is(hv, w); });
    };
    if (ws && TWs_Svr_Rules::is_ws_request(hv)) {
      c.SetState(Conn::kHandshake);
      c.protocol_type = 1;
      s.handshake(&c, head);
      return false;
    }
    if (http) {
      c.protocol_type = 2;
      c.loginOK.store(true);
    }
    if (http && word_in(words.bare)) {
      c.SetState(Conn::kDispatch);
      s.prepare_http(&c);
      // Bytes after the head (a pipelined request) go with the emptied input. A peer that
      // sent any may send more: a connection that closes at once after a lone request
      // lingers after this answer.
      if constexpr (requires { c.close_at_answer; }) {
        std::string_view after;
        TWs_Svr_Rules::head_part(hv, &after);
        c.close_at_answer = after.empty() && in.DataLength() == 0;
      }
      in.Reset(true);
      c.out_buf()->Reset(true);
      TWs_Svr_Rules::parse_request(*c.http.Request, c, head, memory_max);
      s.dispatch(&c);
      return false;
    }
    if (http && word_in(words.with_body)) {
      c.SetState(Conn::kBody);
      s.prepare_http(&c);
      c.out_buf()->Reset(true);
      std::string_view first;
      TWs_Svr_Rules::parse_request(*c.http.Request, c, ByteString(TWs_Svr_Rules::head_part(hv, &first)), memory_max);
      if (c.http.Request->Content.Mode < 0) {
        // A word that names no body method (or a body with nowhere to go) never completes.
        c.SetState(Conn::kRejected);
        c.DelayToClose(1);
        return false;
      }
      s.take_body(&c, first);
      return false;
    }
    c.SetState(Conn::kRejected);
    c.DelayToClose(1);
    return false;
  }

  // Answers the upgrade head: the 404 text and a close after 500 ms when it fails, else
  // the 101 (a frame that came with the head goes with the emptied input), the open
  // state and opened().
  template <class Opened>
  static void answer_upgrade(Conn& c, const ByteString& head, Opened opened) {
    TWs_Svr_Rules::TUpgrade u;
    std::string answer;
    const bool ok = TWs_Svr_Rules::upgrade(head.view(), u, answer);
    TWs_Svr_Rules::apply_upgrade(c, std::move(u));
    if (!ok) {
      c.SendString(TWs_Svr_Rules::kUpgradeFailed, "");
      c.DelayToClose(500);
      return;
    }
    c.in_buf()->Reset(true);
    c.SendString(answer, "");
    c.SetState(Conn::kWsOpen);
    c.at_last_popo = now_msec();
    opened();
  }

  // Reads the frames buffered: messages to on_text (decoded from UTF-8) and on_binary, a
  // ping answered, a close (or broken framing) closing the connection after 10 ms.
  template <class OnText, class OnBinary>
  static void read_frames(Conn& c, OnText on_text, OnBinary on_binary) {
    const bool in_step = c.frames.read(*c.in_buf(), [&](uint8_t op, const uint8_t* data, int64_t len) {
      const std::string_view bytes(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
      if (op == ws_op_text) {
        on_text(TYQ_UTF8::Decode(ByteString(bytes, CP_UTF8)));
      } else if (op == ws_op_binary) {
        on_binary(data, static_cast<int32_t>(std::min<int64_t>(len, INT32_MAX)));
      } else if (op == ws_op_close) {
        c.DelayToClose(10);
      } else if (op == ws_op_ping) {
        c.ws_sendPong(bytes);
      }
      return c.State() == Conn::kWsOpen;
    });
    if (!in_step) c.DelayToClose(10);
  }

  // The connection is gone: an open WebSocket reports it through closed().
  template <class Closed>
  static void disconnected(Conn& c, Closed closed) {
    const int32_t old = c.State();
    c.SetState(Conn::kGone);
    c.drop_body();
    if (old == Conn::kWsOpen) closed();
  }

  // Sends Data as one text frame to the first connection of the server whose session id
  // is SessionID (ASCII case ignored): the length of Data when both are non-empty, else 0.
  template <class Svr>
  static int32_t write_by_session(Svr& s, const ByteString& SessionID, const ByteString& Data) {
    if (SessionID.empty() || Data.empty()) return 0;
    s.ForEachConn(
        [&](auto* c, int64_t, bool& stop) {
          auto* w = dynamic_cast<Conn*>(c);
          if (w && same_text(w->session_id().view(), SessionID.view())) {
            w->ws_sendString(Data);
            stop = true;
          }
        },
        0);
    return static_cast<int32_t>(Data.size());
  }

 private:
  static int32_t send(Conn& c, uint8_t opcode, void* data, int64_t len) {
    TYQ_WS_Data_Frame f;
    ws_frame_init_send(f);
    f.opcode = opcode;
    f.masked = 0;
    f.data = static_cast<uint8_t*>(data);
    f.len = len;
    return c.Write_Frame(f);
  }
};

}  // namespace qelt

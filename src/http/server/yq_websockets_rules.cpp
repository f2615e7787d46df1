/*
 * Takes HTTP request heads and bodies and WebSocket frames off a connection's input buffer and
 * turns them into parsed requests, a 101 answer or whole messages. For a plain request, take_head
 * comes first, then head_part separates body bytes that arrived with the head, parse_request picks
 * the body store, take_body fills it, and call_hook runs the handler. A WebSocket request goes
 * from take_head through is_ws_request to upgrade; from then on the frame reader consumes the
 * input. The rules hold no state of their own, while the frame reader keeps an unfinished message
 * between calls, so each connection needs its own reader.
 */
#include "http/server/yq_websockets_rules.h"

#include <cstring>
#include <exception>

#include "foundation/digest/yq_encoder_base64.h"
#include "foundation/digest/yq_encoder_sha1_ex.h"
#include "foundation/text/ex_funcs_num.h"
#include "foundation/text/ex_funcs_text.h"
#include "foundation/threads/guarded_call.h"

namespace qelt {

namespace {

constexpr std::string_view kWsGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// The value of name in items of "name<eq>value" separated by sep (name compared ignoring
// ASCII case), trimmed; empty when absent.
ByteString rules_item_value(std::string_view text, std::string_view name, std::string_view sep, char eq) {
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find(sep, at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view item = text.substr(at, end - at);
    // Only the first eq splits the item, so the value may hold more of them: "Host: a:80" with ':'
    // gives "a:80". An item without eq is passed over, and the first matching name wins over later
    // duplicates.
    const size_t e = item.find(eq);
    if (e != std::string_view::npos && same_text(trim_text(ByteString(item.substr(0, e))).view(), name)) {
      return trim_text(ByteString(item.substr(e + 1)));
    }
    if (end == text.size()) break;
    at = end + sep.size();
  }
  return ByteString();
}

// The first protocol of a "Sec-WebSocket-Protocol" offer ("chat, superchat" gives
// "chat"), blanks around it dropped; empty items are skipped.
std::string_view rules_first_protocol(std::string_view offer) {
  // The result is a view into offer, so the caller's text must outlive it.
  size_t at = 0;
  while (at < offer.size()) {
    size_t end = offer.find(',', at);
    if (end == std::string_view::npos) end = offer.size();
    std::string_view item = offer.substr(at, end - at);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) return item;
    at = end + 1;
  }
  return {};
}

}  // namespace

int32_t TWs_Svr_Rules::take_head(Tfifo_Mem_stream& in, ByteString& head) {
  // Nothing is tried below 11 bytes, even if a terminator is already there.
  if (in.DataLength() <= 10) return 0;
  // Held through the search and the removal, so the length and positions found stay true until the
  // head is out.
  Tfifo_Mem_stream::Held h = in.Hold();
  const int32_t len = h->DataLength();
  const int32_t crlf = h->Pos("\r\n\r\n");
  // Tested before the search result is used: with a body that itself ends in CR LF CR LF, the
  // buffer is still taken in one piece, and head_part later cuts at the first terminator. The
  // limit is 65536 bytes plus the 4 of the terminator.
  if (len >= 4 && std::memcmp(h.DataPointer(static_cast<uint32_t>(len - 4)), "\r\n\r\n", 4) == 0 &&
      len <= kMaxHead + 4) {
    // Taken whole, terminator included: a body that came with it follows the terminator.
    head = h->asString(len);
    h->Reset(true);
    return 1;
  }
  if (crlf >= 0 && crlf <= kMaxHead) {
    head = h->fsc("\r\n\r\n");
    return 1;
  }
  // LF LF counts only when there is no CR LF CR LF anywhere in the buffer; one found past the
  // limit does not fall back to this search.
  if (const int32_t lf = crlf < 0 ? h->Pos("\n\n") : -1; lf >= 0 && lf <= kMaxHead) {
    head = h->fsc("\n\n");
    return 1;
  }
  // Exactly 65536 bytes without a terminator still wait for more; 65537 give -1, which read_head
  // turns into the 431 answer.
  if (len > kMaxHead) {
    // A head that does not end would grow without bound.
    h->Reset(true);
    return -1;
  }
  return 0;
}

bool TWs_Svr_Rules::is_ws_request(std::string_view head) {
  // The words may stand anywhere in the head, so this only routes the request. The header values
  // themselves are checked in upgrade.
  return pos_text("websocket", head) > 1 && pos_text("Upgrade", head) > 1 && pos_text("Sec-WebSocket-Key", head) > 1;
}

bool TWs_Svr_Rules::head_is(std::string_view head, std::string_view four) {
  return head.size() >= 4 && same_text(head.substr(0, 4), four);
}

bool TWs_Svr_Rules::upgrade(std::string_view h, TUpgrade& u, std::string& answer) {
  // Failed conditions are gathered in ok instead of returning at once, because apply_upgrade moves
  // the fields of u into the connection on failure too.
  bool ok = pos_text("websocket", h) > 0;
  const size_t eol = h.find("\r\n");
  const std::string_view line = eol == std::string_view::npos ? h : h.substr(0, eol);
  const std::string_view lines = eol == std::string_view::npos ? std::string_view() : h.substr(eol + 2);
  const size_t sp = line.find(' ');
  ok = ok && same_text(trim_text(ByteString(line.substr(0, sp))).view(), "get");
  std::string_view target;
  if (sp != std::string_view::npos) {
    target = line.substr(sp + 1);
    while (!target.empty() && target.front() == ' ') target.remove_prefix(1);
    target = target.substr(0, target.find(' '));
  }
  u.ScriptFileName = ByteString(target);
  const size_t q = target.find('?');
  // "GET /ws?a=1,sid=42 HTTP/1.1" gives the target "/ws?a=1,sid=42" and the session "42": items of
  // the query are separated by commas here. ScriptFileName keeps the query.
  u.Session_ID = q == std::string_view::npos ? ByteString() : rules_item_value(target.substr(q + 1), "sid", ",", '=');
  u.Raw_Header = ByteString(lines);
  auto header = [&](std::string_view name) { return rules_item_value(lines, name, "\r\n", ':'); };
  // Searched for inside the value, not compared whole, since Connection can be a list such as
  // "keep-alive, Upgrade".
  ok = ok && pos_text("websocket", header("Upgrade").view()) > 0 && pos_text("upgrade", header("Connection").view()) > 0;
  u.Sec_WebSocket_Key = header("Sec-WebSocket-Key");
  // The key must decode to the 16 bytes the WebSocket protocol asks for, but the accept value
  // below is hashed from its base64 text as sent.
  ok = ok && base64_decode(u.Sec_WebSocket_Key.view()).size() == 16;
  u.Sec_WebSocket_Protocol = header("Sec-WebSocket-Protocol");
  u.User_Agent = header("User-Agent");
  u.host = header("Host");
  u.Real_Peer_IP = header("X-Real-IP");
  u.Origin = header("Origin");
  if (!ok) return false;
  const ByteString accept = sha1_base64(std::string(u.Sec_WebSocket_Key.view()) + std::string(kWsGuid));
  answer =
      "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nServer: Zendal-DLQ-server\r\nUpgrade: "
      "WebSocket\r\nAccess-Control-Allow-Credentials: true\r\nAccess-Control-Allow-Headers: "
      "content-type\r\nSec-WebSocket-Accept: ";
  answer.append(accept.view()).append("\r\n");
  // The offer is a list; the answer names one of its protocols or none, else a browser
  // fails the connection. The first one offered is taken.
  if (const std::string_view chosen = rules_first_protocol(u.Sec_WebSocket_Protocol.view()); !chosen.empty()) {
    answer.append("Sec-WebSocket-Protocol: ").append(chosen).append("\r\n");
  }
  answer.append("\r\n");
  return true;
}

// Both results are views into head, which must stay alive while they are used. Without a
// terminator the whole head comes back and first is empty.
std::string_view TWs_Svr_Rules::head_part(std::string_view head, std::string_view* first) {
  const size_t cut = head.find("\r\n\r\n");
  *first = cut == std::string_view::npos ? std::string_view() : head.substr(cut + 4);
  return cut == std::string_view::npos ? head : head.substr(0, cut);
}

ByteString TWs_Svr_Rules::header_of(std::string_view raw, std::string_view key) {
  // Splitting at LF alone also serves heads whose lines end without a CR.
  return rules_item_value(raw, key, "\n", ':');
}

ByteString TWs_Svr_Rules::cookie_of(std::string_view raw, std::string_view key) {
  std::string cookie = header_of(raw, "cookie").str();
  // Removes blanks inside values as well: "a=1; sid=x y" yields "xy" for sid.
  std::erase(cookie, ' ');
  return rules_item_value(cookie, key, ";", '=');
}

void TWs_Svr_Rules::parse_request(THttp_Request& rq, ITF_TCP_SVR_Conn& c, const ByteString& head,
                                  int64_t memory_max) {
  rq.Init_header(head);
  // An address already present after Init_header is kept and goes into REMOTE_ADDR; the port and
  // both server values below come from the connection.
  if (rq.RemoteIP.empty()) rq.RemoteIP = c.Remote_IP();
  if (rq.LocalIP.empty()) rq.LocalIP = c.Local_ip();
  // Set over any header of these names the client sent. A head without them (the usual
  // one) gets them appended, which is the same without a walk of the list for each.
  const bool append = !rq.HeadNamedServerHeaders();
  const auto put = [&](const char* name, const ByteString& value) {
    if (append) {
      rq.Headers().Add(name, value);
    } else {
      rq.SetHeaders(name, value);
    }
  };
  put("REMOTE_ADDR", rq.RemoteIP);
  put("REMOTE_PORT", int_to_text_fast(c.Remote_port()));
  put("SERVER_ADDR", c.Local_ip());
  put("SERVER_PORT", int_to_text_fast(c.Local_port()));
  switch (rq.Method) {
    case THTTPProtocols::hpPUT:
    case THTTPProtocols::hpPOST:
    case THTTPProtocols::hpPROPFIND:
    case THTTPProtocols::hpPropPatch:  // its body is like PROPFIND's
    case THTTPProtocols::hpPatch:
      // A body of exactly memory_max bytes still stays in memory.
      if (rq.Content_length <= memory_max) {
        rq.Content.Mode = 0;
        rq.Content.buf->Reset(true);
      } else {
        rq.Content.Mode = 1;
        rq.Content.TMP_FileName = TYQ_HTTP_Base::spool_file();
        try {
          if (!rq.Content.TMP_FileName.empty()) rq.Content.FH = TShareFile::OpenWrite(rq.Content.TMP_FileName);
        } catch (const std::exception& e) {
          note_guarded_error("TWs_Svr_Rules.spool", e.what());
        }
        // One test covers both an empty file name and a failed open. Mode 1 therefore implies an
        // open FH, which take_body dereferences without checking.
        if (!rq.Content.FH) rq.Content.Mode = -1;
      }
      break;
    default:
      rq.Content.Mode = -1;
  }
}

bool TWs_Svr_Rules::take_body(THttp_Request& rq, Tfifo_Mem_stream& in, std::string_view first) {
  if (rq.Content.Mode == 0) {
    if (!first.empty()) rq.Content.buf->Write(first.data(), static_cast<int32_t>(first.size()));
    in.MoveTo(*rq.Content.buf);
    rq.Content.Get_Data_len = rq.Content.buf->DataLength();
    // Complete once at least Content_length bytes are stored: for a length of 10, 4 bytes with the
    // head give false and 6 more give true. A length of 0 completes on the first call.
    return rq.Content_length <= rq.Content.buf->DataLength();
  }
  if (rq.Content.Mode == 1) {
    TShareFile& f = *rq.Content.FH;
    if (!first.empty()) f.WriteBuf(first.data(), static_cast<int32_t>(first.size()));
    {
      // Under the input's lock, so nothing is appended between the write and the removal.
      Tfifo_Mem_stream::Held h = in.Hold();
      const int32_t n = h->DataLength();
      // Bytes leave the input only after the write succeeded; after a failed one they are still
      // there.
      if (n > 0 && f.WriteBuf(h.DataPointer(0), n) > 0) h->Delete(n);
    }
    return rq.Content_length <= f.GetSize();
  }
  return false;
}

void TWs_Svr_Rules::call_hook(const std::function<void(THttp_Request&, Thttp_Response&)>& hook, THttp_Request& rq,
                              Thttp_Response& rs) {
  // Pushes buffered body bytes out before the hook can read the spool file.
  if (rq.Content.FH) rq.Content.FH->FlushBuffer();
  if (!hook) {
    rs.Response(200, "OK", ByteString("ws_svr.on_http_exec does not defined."));
    return;
  }
  try {
    hook(rq, rs);
  } catch (const std::exception& e) {
    rs.set_responseCode(505);
    const std::string msg = std::string("internal error 505 <br><br>") + e.what();
    rs.Content.assign(msg.begin(), msg.end());
  } catch (...) {
    rs.set_responseCode(505);
    const std::string msg = "internal error 505 <br><br>";
    rs.Content.assign(msg.begin(), msg.end());
  }
}

void TWs_Svr_Frames::reset() {
  message_.clear();
  // Clearing alone would keep the capacity, which can be large after a long fragmented message.
  message_.shrink_to_fit();
  message_op_ = 0;
}

bool TWs_Svr_Frames::read(Tfifo_Mem_stream& in, const TOn_Frame& on) {
  for (;;) {
    int64_t used = 0;
    {
      Tfifo_Mem_stream::Held h = in.Hold();
      const int32_t len = h->DataLength();
      if (len <= 0) return true;
      used = ws_frame_decode(frame_, h.DataPointer(0), len);
      if (used > 0) h->Delete(static_cast<int32_t>(used));
    }
    // The next frame is still incomplete; its bytes stay in the input for a later call.
    if (used == 0) return true;
    if (used < 0) {
      // The stream is out of step: nothing after this can be read.
      in.Reset(true);
      return false;
    }
    if (!frame_.masked) {
      // A client masks every frame it sends; one that does not is no client to answer.
      in.Reset(true);
      reset();
      return false;
    }
    const uint8_t* data = frame_.data;
    int64_t len = frame_.len;
    uint8_t op = frame_.opcode;
    std::vector<uint8_t> whole;
    if (op == ws_op_text || op == ws_op_binary) {
      // A new message while another is unfinished: the peer broke the framing.
      if (message_op_ != 0) return false;
      if (!frame_.fin) {
        message_op_ = op;
        message_.assign(data, data + len);
        continue;
      }
    } else if (op == ws_op_continuation) {
      if (message_op_ == 0) continue;  // a continuation of nothing
      // Checked before appending, so a continuation can bring the message to exactly kMaxMessage
      // but not past it.
      if (static_cast<int64_t>(message_.size()) + len > TWs_Svr_Rules::kMaxMessage) {
        reset();
        return false;
      }
      message_.insert(message_.end(), data, data + len);
      if (!frame_.fin) continue;
      // The message is delivered under its first fragment's opcode. Text "ab" unfinished, a ping,
      // then a final continuation "c" reach on as the ping followed by text "abc".
      op = message_op_;
      message_op_ = 0;
      // Leaves message_ empty for the next message, while whole keeps the bytes alive during the
      // call to on.
      whole.swap(message_);
      data = whole.data();
      len = static_cast<int64_t>(whole.size());
    }
    // Starts true, so reading goes on if the guarded call ends without on having returned a value.
    bool go_on = true;
    guarded_call("TWs_Svr_Frames.frame", [&] { go_on = on(op, data, len); });
    // A stop asked for by on is not a framing error, hence true: read_frames closes the connection
    // itself on false.
    if (!go_on) return true;
  }
}

}  // namespace qelt

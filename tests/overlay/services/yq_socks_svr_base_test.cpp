/*
 * Runs the server side of the SOCKS handshake in memory and compares answers, close delays, states
 * and the host that gets dialled. Client bytes go through feed into handle_tcp_data_come, which
 * parses SOCKS 4, 4a, 5 or the masked version 6 request and asks the create hook for a scripted
 * uplink. Events and reads queued on that uplink take effect when conn.Execute runs, so a test has
 * to connect the uplink before it can expect relayed data. The fixture swaps in constants of its
 * own, so that masked bytes can be worked out by hand.
 */
#include "overlay/services/yq_socks_svr_base.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "foundation/json/ex_funcs_json.h"
#include "overlay/overlay_hex.h"
#include "overlay/services/yq_socks_cli.h"
#include "overlay/vpn/overlay_constants.h"
#include "support/test_clock.h"

namespace qelt {
namespace yq_socks_svr_base_test {

using Bytes = std::vector<uint8_t>;
using overlay_test_support::hex;

// An uplink that does what the test says: it accepts at most `accept_limit` bytes a write,
// hands out queued reads, and raises queued events from Execute.
class ScriptUplink : public ISocks_uplink_socket {
 public:
  // Gives -1 both when not connected and when nothing is queued. A block longer than len keeps its
  // rest at the front for the next call, and two queued blocks are never joined in one read.
  int32_t Read_Data(void* buf, int32_t len, int32_t /*wait*/) override {
    if (!connected || reads.empty()) return -1;
    Bytes& front = reads.front();
    const int32_t n = std::min<int32_t>(len, static_cast<int32_t>(front.size()));
    std::copy(front.begin(), front.begin() + n, static_cast<uint8_t*>(buf));
    front.erase(front.begin(), front.begin() + n);
    if (front.empty()) reads.pop_front();
    return n;
  }
  // May take less than offered: with accept_limit 3, a write of 40 bytes returns 3 and the caller
  // has to keep the other 37. A limit of 0 looks like a full send buffer.
  int32_t Write_Data(const void* buf, int32_t len) override {
    if (!connected) return 0;
    const int32_t n = std::min(len, accept_limit);
    const auto* p = static_cast<const uint8_t*>(buf);
    written.insert(written.end(), p, p + n);
    return n;
  }
  bool Connected() override { return connected; }
  int32_t Remote_Port() override { return 4567; }
  ByteString Remote_IP() override { return ByteString("10.1.2.3"); }
  int32_t Local_Port() override { return 0; }
  ByteString Local_IP() override { return ByteString(); }
  void Set_Server_Host(std::string_view h) override { host = std::string(h); }
  void Set_Conn_Event(TYQ_Socks_conn_event ev) override { event = std::move(ev); }
  void Open() override { opened++; }
  void Close() override { closed++; }
  // Each event is taken off the queue before its callback runs, so a callback may queue more. Code
  // 1 sets connected first, which lets the callback already write to the uplink; other codes leave
  // the flag alone.
  void Execute() override {
    while (!events.empty()) {
      const int32_t code = events.front();
      events.pop_front();
      if (code == 1) connected = true;
      if (event) event(this, code);
    }
  }

  bool connected = false;
  // High enough that writes are whole unless a test lowers it.
  int32_t accept_limit = 1 << 30;
  std::deque<Bytes> reads;
  std::deque<int32_t> events;
  Bytes written;
  std::string host;
  TYQ_Socks_conn_event event;
  int opened = 0;
  int closed = 0;
};

// Wires one client connection to a handler and records what would leave it: answer bytes in sent,
// close requests in closes. The hooks capture this, so a Session must not be copied or moved. The
// handler is declared before conn and so outlives it, which keeps parent_handler valid.
struct Session {
  Session() {
    // Two accounts exist: ok with an empty password, for requests that carry a user name alone,
    // and alice with secret for the SOCKS 5 exchange.
    handler.on_socks_auth = [](int32_t, const ByteString& user, const ByteString& pass) {
      return (user == "ok" && pass.empty()) || (user == "alice" && pass == "secret");
    };
    handler.on_create_uplink_socket = [this](TYQ_Socks_svr_handler_conn&, const ByteString& j) {
      json = std::string(j.view());
      up = std::make_shared<ScriptUplink>();
      return up;
    };
    conn.parent_handler = &handler;
    conn.on_write_data_out = [this](const void* b, int32_t n) {
      const auto* p = static_cast<const uint8_t*>(b);
      sent.insert(sent.end(), p, p + n);
      return n;
    };
    conn.on_conn_state = [this](int32_t code, int32_t ms) {
      // Code -1 asks for a close after ms milliseconds; other codes are not recorded.
      if (code == -1) closes.push_back(ms);
    };
  }
  // Appends to what is still unread, so a request can be fed in pieces. The 7 is the connection id
  // that link_conn_id later returns.
  int32_t feed(const Bytes& b) {
    input.Write(b.data(), static_cast<int32_t>(b.size()));
    return handler.handle_tcp_data_come(7, conn, input);
  }
  // Hands over the bytes sent since the last call, so each check sees only its own step. The clear
  // is needed because a moved-from vector has no guaranteed content.
  Bytes take_sent() {
    Bytes s = std::move(sent);
    sent.clear();
    return s;
  }
  // Without an uplink the ASSERT leaves only this helper; the failure is recorded, but the calling
  // test runs on.
  void connect() {
    ASSERT_TRUE(up);
    up->events.push_back(1);
    conn.Execute();
  }

  TYQ_Socks_svr_handler handler;
  TYQ_Socks_svr_handler_conn conn;
  Tfifo_Mem_stream input;
  Bytes sent;
  std::vector<int32_t> closes;
  // Stays null until the create hook runs, so a null here proves that a refused or incomplete
  // request never asked for an uplink.
  std::shared_ptr<ScriptUplink> up;
  std::string json;
};

// Variant values written out by hand in the tests below.
TOverlay_Constants socks_test_constants() {
  // Starts from the defaults and replaces only the variant's values. Mask byte i is 10 hex plus i,
  // so the mask can be read off a byte's position.
  TOverlay_Constants c = overlay_default_constants();
  for (int i = 0; i < 16; i++) c.socks6_request_mask[i] = static_cast<uint8_t>(0x10 + i);
  c.socks6_stream_mask = 0x5C;
  c.socks6_success_marker = {0x01, 0x77};
  c.socks6_filler = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA};
  return c;
}

// The constants are shared by the whole process, so they are saved before and restored after each
// test; otherwise later tests would run with these values.
class SocksHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = overlay_constants();
    set_overlay_constants(socks_test_constants());
  }
  void TearDown() override { set_overlay_constants(saved_); }
  TOverlay_Constants saved_;
};

TEST_F(SocksHandler, Socks4InPiecesIsTakenOnlyWhenWhole) {
  Session s;
  // Command 2 (bind) to 192.168.1.9:8080, user "ok".
  const Bytes req = hex("04 02 1F 90 C0 A8 01 09 6F 6B 00");
  // An incomplete request returns 0 and stays in the stream, to be parsed again from its first
  // byte when more arrives.
  EXPECT_EQ(s.feed(Bytes(req.begin(), req.begin() + 5)), 0);
  EXPECT_EQ(s.input.DataLength(), 5);
  EXPECT_FALSE(s.up);
  // Only the zero that ends the user name is still to come, and without it the request does not
  // count as whole.
  EXPECT_EQ(s.feed(Bytes(req.begin() + 5, req.end() - 1)), 0);
  EXPECT_FALSE(s.up);
  EXPECT_EQ(s.feed(Bytes{0x00}), TYQ_Socks_svr_handler::kSocks4Accepted);
  EXPECT_EQ(s.input.DataLength(), 0);
  ASSERT_TRUE(s.up);
  EXPECT_EQ(s.up->host, "192.168.1.9:8080");
  EXPECT_EQ(s.up->opened, 1);
  EXPECT_EQ(s.conn.state, TYQ_Socks_svr_handler_conn::kStateConnecting);
  EXPECT_EQ(s.conn.link_conn_id(), 7);
  // The client hears nothing while the uplink is connecting; the grant goes out with the connected
  // event.
  EXPECT_TRUE(s.sent.empty());
  s.connect();
  // Granted, with the uplink peer's port and address.
  EXPECT_EQ(s.take_sent(), hex("00 5A 11 D7 0A 01 02 03"));
  EXPECT_EQ(s.conn.state, TYQ_Socks_svr_handler_conn::kStateRelay);
}

TEST_F(SocksHandler, Socks4ZeroAddressIsSocks4aWithTrimmedHost) {
  Session s;
  const Bytes req = hex("04 01 00 50 00 00 00 00 6F 6B 00 20 77 77 77 2E 65 78 0A 00");
  EXPECT_EQ(s.feed(req), TYQ_Socks_svr_handler::kSocks4Accepted);
  ASSERT_TRUE(s.up);
  // 3 is also the SOCKS 5 address type for a name.
  EXPECT_EQ(s.conn.dest.dest_type, 3);
  EXPECT_EQ(s.up->host, "www.ex:80");
  EXPECT_EQ(s.json,
            R"({"ver":4, "dest_ip":0, "dest_host":"www.ex", "dest_port":80, "user":"ok", "pass":""})");
}

TEST_F(SocksHandler, Socks4RefusedGetsCode91AndKeepsTheRequest) {
  Session s;
  const Bytes req = hex("04 01 00 50 7F 00 00 01 62 61 64 00");
  // The result is 0, the same as for an incomplete request, so only the answer tells a refusal
  // from waiting. The user here is bad, which the auth hook does not know.
  EXPECT_EQ(s.feed(req), 0);
  EXPECT_EQ(s.take_sent(), hex("00 5B 00 00 00 00 00 00"));
  EXPECT_EQ(s.input.DataLength(), static_cast<int32_t>(req.size()));
  EXPECT_EQ(s.conn.state, TYQ_Socks_svr_handler_conn::kStateFirst);
  EXPECT_FALSE(s.up);
}

TEST_F(SocksHandler, GreetingTable) {
  struct Case {
    bool must_auth;
    const char* greeting;
    const char* answer;
    int32_t close_ms;  // -1: no close
    int32_t state;
  };
  // State 2 waits for credentials, 3 for the request, and 9 ends the session. A single offered
  // method of 00 or 02 is answered with 02 under must_auth, otherwise with itself; any other
  // single method, or none, closes after 1000 ms without an answer. With several methods, 02 must
  // be among them under must_auth and 00 otherwise: 01 02 without must_auth gets FF. FF asks for
  // no close yet.
  const Case cases[] = {
      {false, "05 01 00", "05 00", -1, 3},   {true, "05 01 00", "05 02", -1, 2},
      {false, "05 01 02", "05 02", -1, 2},   {true, "05 01 02", "05 02", -1, 2},
      {false, "05 01 01", "", 1000, 9},      {true, "05 01 01", "", 1000, 9},
      {false, "05 02 02 00", "05 00", -1, 3}, {true, "05 02 01 00", "05 FF", -1, 9},
      {true, "05 02 00 02", "05 02", -1, 2}, {false, "05 02 01 02", "05 FF", -1, 9},
      {false, "05 02 01 03", "05 FF", -1, 9}, {true, "05 02 01 03", "05 FF", -1, 9},
      {false, "05 00", "", 1000, 9},         {false, "05 03 00 01 02", "05 00", -1, 3},
      {true, "05 03 00 01 02", "05 02", -1, 2}, {false, "05 03 01 03 04", "05 FF", -1, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.greeting) + (c.must_auth ? " must_auth" : ""));
    Session s;
    s.handler.set_must_auth(c.must_auth);
    // The result says that a greeting was consumed, not that it was accepted: refused rows return
    // it too.
    EXPECT_EQ(s.feed(hex(c.greeting)), TYQ_Socks_svr_handler::kSocks5Greeting);
    EXPECT_EQ(s.take_sent(), hex(c.answer));
    EXPECT_EQ(s.closes, c.close_ms < 0 ? std::vector<int32_t>{} : std::vector<int32_t>{c.close_ms});
    EXPECT_EQ(s.conn.state, c.state);
    EXPECT_EQ(s.conn.dest.socks_ver, 5);
    // need_auth has to agree with the method announced to the client, whichever methods were
    // offered.
    EXPECT_EQ(s.conn.rt.need_auth, hex(c.answer) == hex("05 02"));
  }
}

TEST_F(SocksHandler, RefusedGreetingClosesAtTheNextCall) {
  Session s;
  EXPECT_EQ(s.feed(hex("05 02 01 03")), TYQ_Socks_svr_handler::kSocks5Greeting);
  EXPECT_EQ(s.take_sent(), hex("05 FF"));
  EXPECT_TRUE(s.closes.empty());
  // The close comes only with this next input, and the well-formed request in it is not acted on.
  s.feed(hex("05 01 00 01 7F 00 00 01 00 50"));
  EXPECT_EQ(s.closes, std::vector<int32_t>{10});
  EXPECT_FALSE(s.up);
}

TEST_F(SocksHandler, GreetingWaitsForAllItsMethods) {
  Session s;
  // The count byte promises two methods and one has arrived, so even the version and count stay
  // unread until the fourth byte.
  EXPECT_EQ(s.feed(hex("05 02 01")), 0);
  EXPECT_TRUE(s.sent.empty());
  EXPECT_EQ(s.feed(hex("00")), TYQ_Socks_svr_handler::kSocks5Greeting);
  EXPECT_EQ(s.take_sent(), hex("05 00"));
}

TEST_F(SocksHandler, UsernamePasswordTable) {
  struct Case {
    const char* message;
    const char* answer;
    std::vector<int32_t> closes;
    int32_t state;
  };
  // A message is version, user length, user, password length, password: 05 before alice, 06 before
  // secret. A wrong password is answered and closed after 3000 ms; a wrong version gets no answer
  // and closes after 100 ms.
  const Case cases[] = {
      // alice / secret
      {"01 05 61 6C 69 63 65 06 73 65 63 72 65 74", "01 00", {}, 3},
      // alice / wrong
      {"01 05 61 6C 69 63 65 05 77 72 6F 6E 67", "01 01", {3000}, 9},
      // another sub-negotiation version
      {"02 05 61 6C 69 63 65 06 73 65 63 72 65 74", "", {100}, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Session s;
    s.feed(hex("05 01 02"));
    ASSERT_EQ(s.take_sent(), hex("05 02"));
    const Bytes m = hex(c.message);
    if (m[0] == 1) {
      // Short of its last byte it waits.
      EXPECT_EQ(s.feed(Bytes(m.begin(), m.end() - 1)), 0);
      EXPECT_TRUE(s.sent.empty());
      // Good and bad credentials give the same result; only the answer and the state differ.
      EXPECT_EQ(s.feed(Bytes{m.back()}), TYQ_Socks_svr_handler::kAuthHandled);
    } else {
      EXPECT_EQ(s.feed(m), TYQ_Socks_svr_handler::kAuthHandled);
    }
    EXPECT_EQ(s.take_sent(), hex(c.answer));
    EXPECT_EQ(s.closes, c.closes);
    EXPECT_EQ(s.conn.state, c.state);
  }
}

TEST_F(SocksHandler, RefusedCredentialsDoNotLetARequestThrough) {
  Session s;
  s.feed(hex("05 01 02"));
  // The password x is wrong and a valid request follows in the same write. Parsing has to stop at
  // the refusal, or the request would still open an uplink.
  s.feed(hex("01 05 61 6C 69 63 65 01 78  05 01 00 01 7F 00 00 01 00 50"));
  EXPECT_FALSE(s.up);
}

TEST_F(SocksHandler, RequestTable) {
  struct Case {
    const char* request;
    const char* host;     // "" when refused
    const char* answer;   // sent before the uplink connects
    std::vector<int32_t> closes;
  };
  // The byte after the version is the command, the fourth the address type. Type 3 has a length
  // byte: 09 covers a space and host.tst, and the space is trimmed. The port has its high byte
  // first, so 01 BB is 443. Address type 4 is answered with 08, commands 2 and 3 with 07, and each
  // refusal closes after 10 ms.
  const Case cases[] = {
      {"05 01 00 01 0A 00 00 02 01 BB", "10.0.0.2:443", "", {}},
      {"05 01 00 03 09 20 68 6F 73 74 2E 74 73 74 00 50", "host.tst:80", "", {}},
      {"05 01 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 50", "",
       "05 08 00 01 00 00 00 00 00 00", {10}},
      {"05 02 00 01 0A 00 00 02 01 BB", "", "05 07 00 01 00 00 00 00 00 00", {10}},
      {"05 03 00 01 0A 00 00 02 01 BB", "", "05 07 00 01 00 00 00 00 00 00", {10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Session s;
    s.feed(hex("05 01 00"));
    ASSERT_EQ(s.take_sent(), hex("05 00"));
    const Bytes r = hex(c.request);
    // One byte short of the whole: nothing happens yet.
    if (std::string(c.host).size() > 0) {
      // Only accepted rows are split; the refused ones go in whole.
      s.feed(Bytes(r.begin(), r.end() - 1));
      EXPECT_FALSE(s.up);
      s.feed(Bytes{r.back()});
    } else {
      s.feed(r);
    }
    EXPECT_EQ(s.take_sent(), hex(c.answer));
    EXPECT_EQ(s.closes, c.closes);
    if (std::string(c.host).empty()) {
      EXPECT_FALSE(s.up);
      EXPECT_EQ(s.conn.state, TYQ_Socks_svr_handler_conn::kStateClosing);
    } else {
      ASSERT_TRUE(s.up);
      EXPECT_EQ(s.up->host, c.host);
      s.connect();
      // The bound address and port in this answer are zero, whereas the SOCKS 4 grant names the
      // uplink's peer.
      EXPECT_EQ(s.take_sent(), hex("05 00 00 01 00 00 00 00 00 00"));
    }
  }
}

// A destination name is dialled as one host at the port asked for: a name the connect path
// would read as a server list, or with a port of its own, is refused before any uplink.
TEST_F(SocksHandler, NamesThatAreNotOneHostAreRefused) {
  // The name is a std::string because one row holds a zero byte, at which a C string would end.
  struct Case {
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {"127.0.0.1:8080;", false},
      {"127.0.0.1:8080,", false},
      {"127.0.0.1:8080|", false},
      {"10.0.0.1;127.0.0.1", false},
      {"127.0.0.1:8080", false},
      {"host/path", false},
      {"a b", false},
      {"a\x01z", false},
      {"a\x7Fz", false},
      {std::string("a\0z", 3), false},
      {"", false},
      {"  ", false},
      // Full-width colon and bar of code page 936, folded to ASCII on the way to connect.
      {"127.0.0.1\xA3\xBA" "8080", false},
      {"a\xA3\xFC" "b", false},
      {"host.tst", true},
      {"127.0.0.1", true},
      {"xn--bcher-kva.example", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.name));
    {
      Session s;
      s.feed(hex("05 01 00"));
      ASSERT_EQ(s.take_sent(), hex("05 00"));
      Bytes r = hex("05 01 00 03");
      // SOCKS 5 gives the name's length in one byte, so a row can have at most 255 bytes. The 00
      // 50 behind the name is port 80.
      r.push_back(static_cast<uint8_t>(c.name.size()));
      r.insert(r.end(), c.name.begin(), c.name.end());
      r.insert(r.end(), {0x00, 0x50});
      s.feed(r);
      if (c.ok) {
        ASSERT_TRUE(s.up);
        EXPECT_EQ(s.up->host, c.name + ":80");
      } else {
        EXPECT_FALSE(s.up);
        EXPECT_EQ(s.take_sent(), hex("05 04 00 01 00 00 00 00 00 00"));
        EXPECT_EQ(s.closes, std::vector<int32_t>{10});
        // The refused request has left the stream completely, so no part of it can be read as a
        // new message.
        EXPECT_EQ(s.input.DataLength(), 0);
      }
    }
    if (c.name.find('\0') != std::string::npos) continue;  // a SOCKS 4a name ends at its zero
    for (const uint8_t ver : {uint8_t{4}, uint8_t{6}}) {
      SCOPED_TRACE(ver == 4 ? "SOCKS 4a" : "variant");
      Session s;
      Bytes r = {ver, 0x01, 0x00, 0x50, 0x00, 0x00, 0x00, 0x01, 'o', 'k', 0x00};
      r.insert(r.end(), c.name.begin(), c.name.end());
      r.push_back(0);
      // The mask depends on each byte's position, so it is applied after the whole request is
      // built.
      if (ver == 6) socks6_mask_request(r);
      const int32_t result = s.feed(r);
      if (c.ok) {
        EXPECT_EQ(result, ver == 4 ? TYQ_Socks_svr_handler::kSocks4Accepted
                                   : TYQ_Socks_svr_handler::kVariantAccepted);
        ASSERT_TRUE(s.up);
        EXPECT_EQ(s.up->host, c.name + ":80");
      } else {
        // The result is kNothing although an answer went out. The variant is refused in the same
        // form as SOCKS 4.
        EXPECT_EQ(result, TYQ_Socks_svr_handler::kNothing);
        EXPECT_FALSE(s.up);
        EXPECT_EQ(s.take_sent(), hex("00 5B 00 00 00 00 00 00"));
        EXPECT_EQ(s.closes, std::vector<int32_t>{10});
      }
    }
  }
}

TEST_F(SocksHandler, GreetingCredentialsRequestAndDataInOneWrite) {
  Session s;
  const Bytes all = hex(
      "05 01 02  01 05 61 6C 69 63 65 06 73 65 63 72 65 74  05 01 00 01 7F 00 00 01 1F 90 "
      "68 65 6C 6C 6F");
  // One call works through greeting, credentials and request, but returns the result of the first
  // step. Both answers therefore stand one after the other in sent.
  EXPECT_EQ(s.feed(all), TYQ_Socks_svr_handler::kSocks5Greeting);
  EXPECT_EQ(s.take_sent(), hex("05 02 01 00"));
  ASSERT_TRUE(s.up);
  EXPECT_EQ(s.up->host, "127.0.0.1:8080");
  // dest_ip holds the first octet in the lowest byte: 127 + 1 * 16777216 = 16777343 for 127.0.0.1.
  EXPECT_EQ(s.json,
            R"({"ver":5, "dest_ip":16777343, "dest_host":"", "dest_port":8080, "user":"alice", "pass":"secret"})");
  // The data behind the request waits for the uplink.
  EXPECT_EQ(s.input.asString().view(), "hello");
  s.connect();
  EXPECT_EQ(s.take_sent(), hex("05 00 00 01 00 00 00 00 00 00"));
  // Connecting does not move the waiting bytes by itself; it takes another call with the input
  // stream.
  EXPECT_EQ(s.handler.handle_tcp_data_come(7, s.conn, s.input), TYQ_Socks_svr_handler::kRelayed);
  EXPECT_EQ(std::string(s.up->written.begin(), s.up->written.end()), "hello");
  EXPECT_EQ(s.input.DataLength(), 0);
}

TEST_F(SocksHandler, PartialUplinkWritesLoseAndRepeatNothing) {
  Session s;
  s.feed(hex("05 01 00"));
  s.feed(hex("05 01 00 01 7F 00 00 01 1F 90"));
  s.connect();
  s.up->accept_limit = 3;
  std::string data;
  // The running alphabet makes a lost or repeated piece visible, since the letters after it would
  // no longer line up.
  for (int i = 0; i < 40; i++) data += static_cast<char>('a' + i % 26);
  s.input.Write(data.data(), static_cast<int32_t>(data.size()));
  int calls = 0;
  // The cap on calls turns a stalled relay into a failed comparison instead of an endless loop.
  while (s.input.DataLength() > 0 && calls < 100) {
    s.handler.handle_tcp_data_come(7, s.conn, s.input);
    calls++;
    s.up->accept_limit = calls % 2 ? 0 : 3;  // every other pass the uplink takes nothing
  }
  EXPECT_EQ(std::string(s.up->written.begin(), s.up->written.end()), data);
}

TEST_F(SocksHandler, UplinkFailureEventsClose) {
  // Each code arrives before the uplink ever connected. All three lead to the same close after 10
  // ms, with no SOCKS answer to the client.
  for (int32_t code : {-1, 2, -2}) {
    SCOPED_TRACE(code);
    Session s;
    s.feed(hex("05 01 00"));
    s.feed(hex("05 01 00 01 7F 00 00 01 1F 90"));
    ASSERT_TRUE(s.up);
    // Drops the greeting's answer, so that the check on sent below sees only what the failure
    // caused.
    s.take_sent();
    s.up->events.push_back(code);
    s.conn.Execute();
    EXPECT_EQ(s.closes, std::vector<int32_t>{10});
    EXPECT_EQ(s.conn.state, TYQ_Socks_svr_handler_conn::kStateClosing);
    EXPECT_TRUE(s.sent.empty());
  }
}

TEST_F(SocksHandler, UplinkBytesReachTheClientAndStopAtTheMark) {
  Session s;
  s.feed(hex("05 01 00"));
  s.feed(hex("05 01 00 01 7F 00 00 01 1F 90"));
  s.connect();
  s.take_sent();
  bool room = false;
  // While this returns false the uplink's data must not be lost: the 100 bytes come through
  // unchanged in the first pass that has room.
  s.conn.on_client_room = [&] { return room; };
  s.up->reads.push_back(Bytes(100, 0x42));
  s.conn.Execute();
  EXPECT_TRUE(s.sent.empty());
  room = true;
  s.conn.Execute();
  EXPECT_EQ(s.take_sent(), Bytes(100, 0x42));
}

TEST_F(SocksHandler, VariantAgainstHandWrittenBytes) {
  Session s;
  // Plain: 06 01 00 50 7F 00 00 01 6F 6B 00 (127.0.0.1:80, user "ok"); every byte from the
  // second on XOR 10 + position.
  const Bytes req = hex("06 10 12 43 6B 15 16 16 77 72 1A");
  EXPECT_EQ(s.feed(req), TYQ_Socks_svr_handler::kVariantAccepted);
  ASSERT_TRUE(s.up);
  EXPECT_EQ(s.up->host, "127.0.0.1:80");
  s.connect();
  // The success answer is the two marker bytes followed by all eleven filler bytes, 13 in total,
  // in place of a SOCKS 4 grant.
  EXPECT_EQ(s.take_sent(), hex("01 77 A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA"));
  // Client bytes are unmasked with 5C; bytes toward the client pass unchanged.
  s.input.Write("\x34\x39\x30\x30\x33", 5);
  s.handler.handle_tcp_data_come(7, s.conn, s.input);
  EXPECT_EQ(std::string(s.up->written.begin(), s.up->written.end()), "hello");
  s.up->reads.push_back(hex("34 39"));
  s.conn.Execute();
  EXPECT_EQ(s.take_sent(), hex("34 39"));
}

TEST_F(SocksHandler, IdleLimitCountsFromTheStartAndFromTheLastBytes) {
  testing::ManualClock clock;
  Session s;
  // Starts the session afresh while the manual clock is in force, so the idle count begins at that
  // clock's time.
  s.conn.reset();
  s.conn.Execute();
  EXPECT_TRUE(s.closes.empty());  // a fresh session is not idle
  s.feed(hex("05 01 00"));
  s.feed(hex("05 01 00 01 7F 00 00 01 1F 90"));
  clock.advance(600'000);
  s.connect();
  clock.advance(1'000'000);
  // By now 1,600,000 ms have passed since the start, more than the limit, yet the session has to
  // survive.
  s.up->reads.push_back(Bytes{1});
  s.conn.Execute();  // bytes moved: the count starts again
  // The limit itself is still allowed: after exactly 1,200,000 ms (20 minutes) without bytes the
  // session lives, and one millisecond more closes it.
  clock.advance(1'200'000);
  s.conn.Execute();
  EXPECT_TRUE(s.closes.empty());
  clock.advance(1);
  s.conn.Execute();
  EXPECT_EQ(s.closes, std::vector<int32_t>{10});
}

TEST_F(SocksHandler, NoUplinkFromTheHookMeansADirectTcpUplink) {
  TYQ_Socks_svr_handler handler;
  // A hook that returns null and a handler with no hook at all, like bare below, both fall back to
  // the default TCP uplink.
  handler.on_create_uplink_socket = [](TYQ_Socks_svr_handler_conn&, const ByteString&) {
    return std::shared_ptr<ISocks_uplink_socket>();
  };
  TYQ_Socks_svr_handler_conn conn;
  EXPECT_TRUE(std::dynamic_pointer_cast<TYQ_Socks_uplink_default_tcp_conn>(
      handler.create_uplink_socket(conn)));
  TYQ_Socks_svr_handler bare;
  EXPECT_TRUE(std::dynamic_pointer_cast<TYQ_Socks_uplink_default_tcp_conn>(
      bare.create_uplink_socket(conn)));
}

TEST_F(SocksHandler, DirectStartSendsNoAnswer) {
  Session s;
  // The address has its first octet in the lowest byte, so 0x0100007F is 127.0.0.1. No client
  // request came before this, so connecting goes straight to relaying with nothing to answer.
  s.conn.sock_type_9_start_connect(3, 0x0100007Fu, 9000);
  ASSERT_TRUE(s.up);
  EXPECT_EQ(s.up->host, "127.0.0.1:9000");
  s.connect();
  EXPECT_EQ(s.conn.state, TYQ_Socks_svr_handler_conn::kStateRelay);
  EXPECT_TRUE(s.sent.empty());
}

}  // namespace yq_socks_svr_base_test
}  // namespace qelt

// The rk-http packet and hello: bytes written by hand from the wire description for the
// tests' own table values, the mends (an 8-byte packet is whole, an oversized header text is
// refused), and an independent Python codec reading what we write and writing what we read.
#include "http/messages/yq_rkhttp_common.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "http/messages/http_constants.h"
#include "http/rkhttp_test_support.h"
#include "support/temp_tree.h"

namespace qelt {
namespace yq_rkhttp_common_test {

using testing::rkhttp_hex;
using testing::rkhttp_hex_field;
using testing::rkhttp_unhex;

// Checks the packet and hello codecs against fixed bytes, through round trips and against a
// separate Python program. A packet is a marker, a method code, a two-byte header-text length and
// a four-byte body length, then the header text and the body; all but the first two bytes is
// masked. The key does not travel, so each decode needs scramble_value set first. Encoding masks
// the record it is given, so this helper takes a copy, and expected bytes hold only while the
// tests' own constants are in place.
std::string encode_to_string(TYQ_RKHTTP_Packet p) {
  Tfifo_Mem_stream fifo(64);
  const int32_t n = rkhttp_packet_encode(p, fifo);
  // Seven characters, one fewer than the smallest packet, so this can't be mistaken for encoded
  // bytes.
  if (n < 0) return "refused";
  std::string out = fifo.asString().str();
  EXPECT_EQ(static_cast<size_t>(n), out.size());
  return out;
}

TYQ_RKHTTP_Packet make_packet(std::string_view method, std::string_view url, std::string_view header,
                              std::string_view body, int32_t key) {
  TYQ_RKHTTP_Packet p;
  // The init call takes neither the header text nor the key, so both are set after it.
  rkhttp_packet_init(p, method, url, body);
  p.header = ByteString(header);
  p.scramble_value = key;
  return p;
}

class RkhttpCodec : public ::testing::Test {
 protected:
  // Puts the tests' table values in place while the fixture lives; the fixed bytes below depend on
  // them.
  testing::RkhttpTestConstants constants_;
};

// Worked out by hand. Key 2 is even: table 0, key word i = t0[i] ^ (2 << 4i), tail byte
// 0x02 ^ 0x05 (top byte of t0[1]). Key 3 is odd: table 1, key word 0 = 0xA0A1A2A3 ^ 3, tail
// byte 0x03 ^ 0xB0.
struct GoldenCase {
  const char* name;
  const char* method;
  const char* url;
  const char* body;
  int32_t key;
  const char* wire;
};

// Lengths are big-endian, and the mask starts afresh for the length bytes, the header text and the
// body. In the first row the key bytes are 06 03 02 01, then 07 for the tail: the lengths 00 09
// and 00 00 00 00 become 06 0a 02 01 07 07. In the last row "hello" starts again at 06, so 'h'
// (68) becomes 6e and 'o' (6f), the tail byte, becomes 68.
const GoldenCase kGolden[] = {
    // "_url_=/a," is the whole header text: two whole words and one tail byte.
    {"get_with_only_url", "GET", "/a", "", 2, "b1 01 06 0a 02 01 07 07 59 76 70 6d 77 3a 29 64 2b"},
    // Nothing but the head: complete at 8 bytes.
    {"empty_resp_ok", "RESP_OK", "", "", 3, "b1 65 a0 a2 a1 a0 b3 b3"},
    {"post_body_with_tail", "POST", "", "hello", 2, "b1 02 06 03 02 01 07 02 6e 66 6e 6d 68"},
};

TEST_F(RkhttpCodec, GoldenBytesBothWays) {
  for (const GoldenCase& g : kGolden) {
    SCOPED_TRACE(g.name);
    const std::string wire = rkhttp_unhex(g.wire);
    EXPECT_EQ(rkhttp_hex(encode_to_string(make_packet(g.method, g.url, "", g.body, g.key))), rkhttp_hex(wire));

    TYQ_RKHTTP_Packet d;
    // The packet carries no trace of its key, so a reader has to know it beforehand.
    d.scramble_value = g.key;
    ASSERT_EQ(rkhttp_packet_decode(d, as_bytes(wire)), static_cast<int64_t>(wire.size()));
    EXPECT_EQ(d.method.str(), g.method);
    EXPECT_EQ(d.url.str(), g.url);
    EXPECT_EQ(d.header.str(), "");
    EXPECT_EQ(d.body.str(), g.body);
    // The wire length comes from the same bytes without filling in a record, and has to agree with
    // what decoding consumed.
    EXPECT_EQ(rkhttp_packet_wire_length(g.key, as_bytes(wire)), static_cast<int64_t>(wire.size()));
  }
}

TEST_F(RkhttpCodec, HelloGoldenBytes) {
  // 5 ^ 0x11223344 and 0x01020304 ^ 0x11223344, big-endian, with digit fillers.
  const std::string in = rkhttp_unhex("c1 00 00 11 22 33 41 37 10 20 30 40 31 32 33 34");
  TYQ_RKHTTP_Handshank_packet h;
  // Byte 0 is the marker, bytes 3 to 6 hold the first value (11 22 33 41) and bytes 8 to 11 the
  // second (10 20 30 40). Bytes 7 and 12 to 15 are fillers the reader ignores.
  ASSERT_EQ(rkhttp_handshake_decode(h, as_bytes(in)), 16);
  EXPECT_EQ(h.first_value, 5u);
  EXPECT_EQ(h.second_value, 0x01020304u);

  std::array<uint8_t, 16> out{};
  ASSERT_EQ(rkhttp_handshake_encode(h, out), 16);
  const std::string got(reinterpret_cast<const char*>(out.data()), out.size());
  EXPECT_EQ(rkhttp_hex(got.substr(0, 7)), "c1000011223341");
  EXPECT_EQ(rkhttp_hex(got.substr(8, 4)), "10203040");
  // The writer may put any digits in the filler places, so they are checked only for being digits
  // and are left out of the two comparisons above.
  for (size_t i : {7, 12, 13, 14, 15}) EXPECT_TRUE(got[i] >= '0' && got[i] <= '9') << i;
}

TEST_F(RkhttpCodec, HelloWithWrongMarkerOrShortLeavesTheRecord) {
  std::string in = rkhttp_unhex("c1 00 00 11 22 33 41 37 10 20 30 40 31 32 33 34");
  TYQ_RKHTTP_Handshank_packet h{7, 9};
  // Fifteen of sixteen bytes and a wrong marker both give 0 here, unlike a packet, where a
  // complete head with a wrong marker gives -1.
  EXPECT_EQ(rkhttp_handshake_decode(h, as_bytes(std::string_view(in).substr(0, 15))), 0);
  in[0] = static_cast<char>(0xB1);
  EXPECT_EQ(rkhttp_handshake_decode(h, as_bytes(in)), 0);
  EXPECT_EQ(h.first_value, 7u);
  EXPECT_EQ(h.second_value, 9u);
}

TEST_F(RkhttpCodec, MethodNamesInAnyCaseAndUnknownCodes) {
  struct Row {
    const char* sent;
    uint8_t code;
    const char* decoded;
  };
  // Names match in any case but not with extra characters: "GET " with its trailing space gets
  // code 0, like an unknown name.
  const Row rows[] = {{"get", 1, "GET"},         {"Post", 2, "POST"},         {"POST", 2, "POST"},
                      {"head", 3, "HEAD"},       {"pUT", 4, "PUT"},           {"delete", 5, "DELETE"},
                      {"resp_ok", 101, "RESP_OK"}, {"Resp_Err", 102, "RESP_ERR"},
                      {"RESP_HEADER", 103, "RESP_HEADER"}, {"resp_data", 104, "RESP_DATA"},
                      {"FETCH", 0, "NONE"},      {"", 0, "NONE"},             {"GET ", 0, "NONE"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.sent);
    const std::string wire = encode_to_string(make_packet(r.sent, "", "", "", 11));
    ASSERT_EQ(wire.size(), 8u);
    // The method code is not masked, so it can be read, and further down overwritten, directly in
    // the wire bytes.
    EXPECT_EQ(static_cast<uint8_t>(wire[1]), r.code);
    TYQ_RKHTTP_Packet d;
    d.scramble_value = 11;
    d.method = "before";
    ASSERT_EQ(rkhttp_packet_decode(d, as_bytes(wire)), 8);
    // Code 0 is a known code: it replaces "before" with "NONE", whereas a code outside the table
    // leaves the field alone.
    EXPECT_EQ(d.method.str(), r.decoded);
  }
  // A code outside the table leaves the method as it was.
  for (uint8_t code : {6, 100, 105, 255}) {
    std::string wire = encode_to_string(make_packet("GET", "", "", "x", 11));
    wire[1] = static_cast<char>(code);
    TYQ_RKHTTP_Packet d;
    d.scramble_value = 11;
    d.method = "before";
    // An unknown code does not spoil the packet: 8 head bytes and 1 body byte are still consumed
    // and the body still comes out.
    ASSERT_EQ(rkhttp_packet_decode(d, as_bytes(wire)), 9) << int{code};
    EXPECT_EQ(d.method.str(), "before");
    EXPECT_EQ(d.body.str(), "x");
  }
}

TEST_F(RkhttpCodec, UrlItemIsSetInFrontOrInPlaceEscapedAndTakenOutOnDecode) {
  struct Row {
    const char* name;
    const char* url;
    const char* header;
    const char* on_wire;     // the header text as it travels
    const char* url_back;    // what decoding gives
    const char* header_back;
  };
  // The url travels as a "_url_" item inside the header text, with a comma escaped as %2C and an
  // equals sign as %3d so that they don't end the item early. Decoding takes that item out again
  // and leaves the other items, escapes included, as they were.
  const Row rows[] = {
      {"front", "/p", "k=v,", "_url_=/p,k=v,", "/p", "k=v,"},
      {"escaped", "a,b=c", "", "_url_=a%2Cb%3dc,", "a,b=c", ""},
      {"in_place", "/new", "a=1,_url_=/old,b=2,", "a=1,_url_=/new,b=2,", "/new", "a=1,b=2,"},
      // Without a url the header text goes as it is; its own "_url_" is still the target.
      {"escaped_comma_in_given_url", "", "_url_=x%2Cy,", "_url_=x%2Cy,", "x,y", ""},
      {"values_with_escaped_commas", "/q", "list=1%2C2%2C3,n=%3d,", "_url_=/q,list=1%2C2%2C3,n=%3d,", "/q",
       "list=1%2C2%2C3,n=%3d,"},
      {"no_url_at_all", "", "k=v,", "k=v,", "", "k=v,"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TYQ_RKHTTP_Packet p = make_packet("POST", r.url, r.header, "body", -123456789);
    const std::string wire = encode_to_string(p);
    ASSERT_GE(wire.size(), 8u);
    const std::string expected_header = r.on_wire;
    // Masking does not change lengths. For "front" the header text is 13 bytes, so the wire has 8
    // + 13 + 4 = 25.
    ASSERT_EQ(wire.size(), 8 + expected_header.size() + 4);
    std::string header = wire.substr(8, expected_header.size());
    // Because the mask starts again at the header text, this slice can be unmasked by itself.
    rkhttp_mask(-123456789, as_writable_bytes(header));
    EXPECT_EQ(header, expected_header);

    TYQ_RKHTTP_Packet d;
    d.scramble_value = -123456789;
    ASSERT_EQ(rkhttp_packet_decode(d, as_bytes(wire)), static_cast<int64_t>(wire.size()));
    EXPECT_EQ(d.url.str(), r.url_back);
    EXPECT_EQ(d.header.str(), r.header_back);
    EXPECT_EQ(d.body.str(), "body");
  }
}

TEST_F(RkhttpCodec, EncodingMasksTheRecordInPlace) {
  TYQ_RKHTTP_Packet p = make_packet("PUT", "/u", "a=b,", "0123456789", 77);
  std::string out;
  ASSERT_EQ(rkhttp_packet_encode(p, out), static_cast<int32_t>(out.size()));
  // After encoding, p holds the masked bytes with the "_url_" item added: 13 header bytes at
  // offset 8 and the body from offset 21. Encoding the same record twice would mask it twice, so
  // the comparison below builds a new one.
  EXPECT_EQ(p.header.str(), out.substr(8, p.header.size()));
  EXPECT_EQ(p.body.str(), out.substr(8 + p.header.size()));
  // The string form writes what the stream form writes.
  EXPECT_EQ(encode_to_string(make_packet("PUT", "/u", "a=b,", "0123456789", 77)), out);
}

TEST_F(RkhttpCodec, ShortBuffersWaitAndAWrongMarkerIsRefused) {
  const std::string wire = encode_to_string(make_packet("RESP_DATA", "/x", "h=1,", "some body", 5));
  // The packet is 8 + 13 + 9 = 30 bytes, and every prefix of 0 to 29 bytes has to be answered with
  // "wait", which is 0.
  for (size_t n = 0; n < wire.size(); n++) {
    TYQ_RKHTTP_Packet d;
    d.scramble_value = 5;
    EXPECT_EQ(rkhttp_packet_decode(d, as_bytes(std::string_view(wire).substr(0, n))), 0) << n;
  }
  // A following packet's bytes are left alone.
  const std::string two = wire + wire.substr(0, 3);
  TYQ_RKHTTP_Packet d;
  d.scramble_value = 5;
  // Thirty of the 33 bytes are consumed, so the caller can go on with the next packet from there.
  EXPECT_EQ(rkhttp_packet_decode(d, as_bytes(two)), static_cast<int64_t>(wire.size()));

  std::string bad = wire;
  bad[0] = static_cast<char>(0xB2);
  // The marker is judged only once the 8-byte head is complete: seven bytes with a wrong marker
  // still give 0, and from eight on the answer is -1.
  EXPECT_EQ(rkhttp_packet_decode(d, as_bytes(std::string_view(bad).substr(0, 7))), 0);
  for (size_t n : {size_t{8}, size_t{9}, bad.size()}) {
    EXPECT_EQ(rkhttp_packet_decode(d, as_bytes(std::string_view(bad).substr(0, n))), -1) << n;
    EXPECT_EQ(rkhttp_packet_wire_length(5, as_bytes(std::string_view(bad).substr(0, n))), -1) << n;
  }
}

TEST_F(RkhttpCodec, LengthIsKnownFromTheHeadAlone) {
  // A head announcing 4 GiB - 1 body bytes: the reader learns it from 8 bytes.
  std::string head = rkhttp_unhex("b1 68 00 00 ff ff ff ff");
  // Only the six length bytes are masked; the marker and the method code in front stay plain.
  rkhttp_mask(9, as_writable_bytes(head).subspan(2));
  // The sum is 4,294,967,303, more than 32 bits hold, so the length has to be an int64_t.
  EXPECT_EQ(rkhttp_packet_wire_length(9, as_bytes(head)), int64_t{8} + 0xFFFFFFFFll);
  EXPECT_EQ(rkhttp_packet_wire_length(9, as_bytes(std::string_view(head).substr(0, 7))), 0);
  TYQ_RKHTTP_Packet d;
  d.scramble_value = 9;
  // The head is valid but its body has not arrived, so decoding waits rather than refusing.
  EXPECT_EQ(rkhttp_packet_decode(d, as_bytes(head)), 0);
}

TEST_F(RkhttpCodec, HeaderTextAboveSixteenBitsIsRefusedUntouched) {
  const std::string big(65'535 - 9, 'h');  // with "_url_=/a," exactly 65,535
  TYQ_RKHTTP_Packet ok = make_packet("GET", "/a", big, "b", 1);
  Tfifo_Mem_stream fifo(64);
  // The length field has 16 bits, so 65,535 header bytes are the most that fit: 8 + 65,535 + 1 =
  // 65,544 bytes in all.
  ASSERT_EQ(rkhttp_packet_encode(ok, fifo), 8 + 65'535 + 1);
  TYQ_RKHTTP_Packet d;
  d.scramble_value = 1;
  std::string wire = fifo.asString().str();
  ASSERT_EQ(rkhttp_packet_decode(d, as_bytes(wire)), static_cast<int64_t>(wire.size()));
  EXPECT_EQ(d.header.str(), big);

  // One more url character makes the header text 65,536 bytes. The refusal has to come before any
  // masking or writing, so the record and both kinds of output must be unchanged afterwards.
  TYQ_RKHTTP_Packet over = make_packet("GET", "/ab", big, "b", 1);
  Tfifo_Mem_stream empty(64);
  EXPECT_EQ(rkhttp_packet_encode(over, empty), -1);
  EXPECT_EQ(empty.DataLength(), 0);
  EXPECT_EQ(over.header.str(), big);
  EXPECT_EQ(over.body.str(), "b");
  std::string out = "keep";
  EXPECT_EQ(rkhttp_packet_encode(over, out), -1);
  EXPECT_EQ(out, "keep");
}

TEST_F(RkhttpCodec, MaskIsItsOwnInverseOverEveryTailLength) {
  // Even and odd keys reach both tables, and the extremes bring in the sign bit.
  for (int32_t key : {0, 1, 2, -1, 0x7FFFFFFF, static_cast<int32_t>(0x80000000u)}) {
    // Covers tails of 0 to 3 bytes behind whole words, and runs past the 32 bytes that the eight
    // words of a table cover.
    for (size_t n = 0; n <= 70; n++) {
      std::string plain;
      for (size_t i = 0; i < n; i++) plain += static_cast<char>(i * 7 + 1);
      std::string m = plain;
      rkhttp_mask(key, as_writable_bytes(m));
      // With no bytes there is nothing to change, so the masked text is expected to differ only
      // from length 1 on.
      if (n > 0) {
        EXPECT_NE(m, plain) << key << " " << n;
      }
      rkhttp_mask(key, as_writable_bytes(m));
      EXPECT_EQ(m, plain) << key << " " << n;
    }
  }
}

// The Python codec decodes what we encode and encodes the same cases itself: its bytes must
// equal ours, and we must decode them.
TEST_F(RkhttpCodec, IndependentPythonCodecAgrees) {
  struct Case {
    int32_t key;
    std::string method, url, header, body;
  };
  std::vector<Case> cases;
  // "fetch" is not in the method table, so it travels as code 0 and comes back as "NONE".
  const char* methods[] = {"GET", "POST", "HEAD", "PUT", "DELETE", "RESP_OK", "RESP_ERR", "RESP_HEADER",
                           "RESP_DATA", "fetch"};
  uint32_t key = 1'112'211;
  for (const char* m : methods) {
    for (size_t n = 0; n <= 9; n++) {
      std::string body;
      for (size_t i = 0; i < n; i++) body += static_cast<char>(0xF0 + i);
      // The length n also picks the parts: 0 has neither url nor header text, 1 has both, 2 only
      // header text and 3 only a url.
      cases.push_back({static_cast<int32_t>(key), m, n % 2 ? "/t,x=1" : "", n % 3 ? "k=a%2Cb,z=%3d," : "", body});
      // Unsigned arithmetic wraps, so each run gets the same keys. An odd factor and an odd addend
      // turn an odd key into an even one and back, so the cases alternate between the two tables.
      key = key * 2'654'435'761u + 17;
    }
  }
  // 70,000 does not fit in 16 bits, so the upper half of the body length field is used too.
  std::string large(70'000, '\0');
  for (size_t i = 0; i < large.size(); i++) large[i] = static_cast<char>(i * 131 + (i >> 8));
  cases.push_back({-5, "POST", "/large", "n=1%2C2,", large});
  cases.push_back({1'879'048'191, "RESP_DATA", "", "", large});

  testing::TempDir dir;
  std::ostringstream in;
  std::vector<std::string> ours;
  for (const Case& c : cases) {
    // Kept in case order: the Python program's output is matched to these entries by position
    // only.
    ours.push_back(encode_to_string(make_packet(c.method, c.url, c.header, c.body, c.key)));
    in << "P " << c.key << " " << c.method << " " << rkhttp_hex_field(c.url) << " " << rkhttp_hex_field(c.header)
       << " " << rkhttp_hex_field(c.body) << " " << rkhttp_hex(ours.back()) << "\n";
  }
  TYQ_RKHTTP_Handshank_packet hello{424242u, 0xFEDCBA98u};
  std::array<uint8_t, 16> hb{};
  rkhttp_handshake_encode(hello, hb);
  in << "H " << hello.first_value << " " << hello.second_value << " "
     << rkhttp_hex(std::string_view(reinterpret_cast<const char*>(hb.data()), hb.size())) << "\n";
  testing::write_file(dir / "in.txt", in.str());

  const auto r = testing::run_command({"/usr/bin/python3", testing::rkhttp_peer_script(), testing::rkhttp_peer_config(),
                                       "cases", dir / "in.txt", dir / "out.txt"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  std::istringstream out(testing::read_file(dir / "out.txt").value_or(""));
  for (size_t i = 0; i < cases.size(); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::to_string(i) + " " + c.method + " body " + std::to_string(c.body.size()));
    std::string method, url, header, body, length, wire;
    // The words are read by white space, so an empty field still has to be written as one word;
    // otherwise all the fields after it would shift.
    ASSERT_TRUE(out >> method >> url >> header >> body >> length >> wire);
    const uint8_t code = rkhttp_method_code(c.method);
    EXPECT_EQ(method, code ? std::string(rkhttp_method_name(code)) : "NONE");
    EXPECT_EQ(rkhttp_unhex(url), c.url);
    EXPECT_EQ(rkhttp_unhex(header), c.header);
    EXPECT_EQ(rkhttp_unhex(body), c.body);
    EXPECT_EQ(length, std::to_string(ours[i].size()));
    const std::string theirs = rkhttp_unhex(wire);
    // On a mismatch only the first 80 hex digits, 40 bytes, are printed, not a packet of 70,000.
    EXPECT_TRUE(theirs == ours[i]) << "python wrote " << wire.substr(0, 80);
    TYQ_RKHTTP_Packet d;
    d.scramble_value = c.key;
    ASSERT_EQ(rkhttp_packet_decode(d, as_bytes(theirs)), static_cast<int64_t>(theirs.size()));
    EXPECT_EQ(d.url.str(), c.url);
    EXPECT_EQ(d.header.str(), c.header);
    EXPECT_TRUE(d.body.str() == c.body);
  }
  std::string first, second, wire;
  // The hello was the last input line, so its answer is reached only after the loop has taken the
  // words of every case.
  ASSERT_TRUE(out >> first >> second >> wire);
  EXPECT_EQ(first, "424242");
  EXPECT_EQ(second, std::to_string(0xFEDCBA98u));
  TYQ_RKHTTP_Handshank_packet back;
  // The hello from Python is decoded and not compared byte for byte, since its filler digits may
  // differ from ours.
  ASSERT_EQ(rkhttp_handshake_decode(back, as_bytes(rkhttp_unhex(wire))), 16);
  EXPECT_EQ(back.first_value, 424242u);
  EXPECT_EQ(back.second_value, 0xFEDCBA98u);
}

TEST(RkhttpConstants, SettingsFileReplacesWhatReadsAndKeepsTheRest) {
  // Gives the test known starting values, such as the access code 424242, against which a kept
  // setting can be told from a replaced one.
  testing::RkhttpTestConstants guard;
  testing::TempDir dir;
  testing::write_file(dir / "rt.cfg",
                      "[http]\n"
                      "rkhttp_table0=1,2,3,4,5,6,7,0xFFFFFFFF\n"
                      "rkhttp_table1=1,2,3\n"
                      "rkhttp_hello_xor=0xABCDEF01\n"
                      "rkhttp_access_code=12x\n");
  // A setting that can't be read does not make the load fail: the call returns true although the
  // second table and the access code are unusable.
  ASSERT_TRUE(load_http_constants(ByteString(dir / "rt.cfg")));
  const THttp_Constants& c = http_constants();
  EXPECT_EQ(c.rkhttp_table0, (std::array<uint32_t, 8>{1, 2, 3, 4, 5, 6, 7, 0xFFFFFFFFu}));
  // Three of eight words do not count as a table, so the old one is kept whole instead of being
  // partly overwritten.
  EXPECT_EQ(c.rkhttp_table1, testing::rkhttp_test_constants().rkhttp_table1);
  EXPECT_EQ(c.rkhttp_hello_xor, 0xABCDEF01u);
  // "12x" is refused as a whole; its leading digits are not taken as 12.
  EXPECT_EQ(c.rkhttp_access_code, 424242u);

  testing::write_file(dir / "rt.cfg", "[http]\nrkhttp_access_code=987654\n");
  ASSERT_TRUE(load_http_constants(ByteString(dir / "rt.cfg")));
  EXPECT_EQ(http_constants().rkhttp_access_code, 987654u);
  // A file that can't be opened is the case that returns false.
  EXPECT_FALSE(load_http_constants(ByteString(dir / "missing.cfg")));
}

}  // namespace yq_rkhttp_common_test
}  // namespace qelt

// The answer object's head rules and its chunked decoder: a fixture with extensions,
// trailers and upper-case hex cut at every position, byte by byte and drained between
// pieces, in decoded and raw-relay mode; malformed bodies fail cleanly.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/containers/ext_mem_fifo.h"
#include "http/client/yq_http_cli_v3.h"

namespace qelt {
namespace yq_http_cli_v3_test {

// Feeds heads and body bytes to the answer object and checks what it keeps, what it counts and
// when it calls itself complete. take_header picks the rules for the body (chunked, a given
// length, or neither), and add_resp_data then applies them to pieces cut anywhere. Kept bytes wait
// in a FIFO that may be drained midway without upsetting the counts. In raw relay mode the chunk
// framing is kept along with the data. A malformed chunked body fails for good until the object is
// reset or replaced.
const std::string kChunkedHead = "Transfer-Encoding: chunked\r\n";

// Three chunks (one with an extension, one with an upper-case size), the last chunk with
// an extension, two trailers, then bytes of a next answer that must be left alone.
const std::string kBody = "Hello, chunked world! 0123456789ABCDEF-and-more!";
// The sizes are hexadecimal: 7, f = 15 and 1A = 26, which add up to the 48 bytes of kBody. The
// quoted semicolon in the second size line belongs to the extension and must not disturb the size.
const std::string kFramed =
    "7\r\nHello, \r\n"
    "f;name=\"v;x\"\r\nchunked world! \r\n"
    "1A\r\n0123456789ABCDEF-and-more!\r\n"
    "0;last\r\n"
    "X-Sum: 1\r\n"
    "X-Other: 2\r\n"
    "\r\n";
const std::string kAfter = "HTTP/1.1 200 OK\r\n";

struct Feed {
  std::string kept;  // what a drainer took, plus what is still in the FIFO
  bool all = false;
  int64_t length = 0;
};

// Feeds pieces of the given sizes (0: the rest), draining the FIFO after each when drain.
Feed feed_pieces(const std::string& wire, const std::vector<size_t>& cuts, bool raw, bool drain) {
  TYQ_HTTP_Cli_Response r;
  r.set_raw_relay(raw);
  r.take_header("HTTP/1.1 200 OK\r\n", kChunkedHead, 200);
  Feed f;
  size_t at = 0;
  for (size_t c : cuts) {
    const size_t n = c == 0 ? wire.size() - at : c;
    // The whole piece is reported as taken even when it runs past the end of the body into kAfter;
    // those extra bytes just do not show up in what is kept.
    EXPECT_EQ(r.add_resp_data(wire.data() + at, static_cast<int32_t>(n)), static_cast<int32_t>(n));
    at += n;
    if (drain) {
      Tfifo_Mem_stream sink;
      r.move_in_buf_to(sink);
      f.kept += sink.asString().str();
    }
  }
  // Picks up whatever was not drained, so kept holds the full body in either way of feeding.
  f.kept += r.Content_asString().str();
  f.all = r.have_got_all_resp_data();
  f.length = r.content_length();
  return f;
}

TEST(CliV3Chunked, EveryTwoPieceCutByteByByteAndDrainedInBothModes) {
  const std::string wire = kFramed + kAfter;
  for (bool raw : {false, true}) {
    const std::string want = raw ? kFramed : kBody;
    // Stops short of both ends so that neither piece is empty: a cut of 0 would mean "the rest" to
    // feed_pieces, and add_resp_data refuses a length of 0.
    for (size_t cut = 1; cut < wire.size(); ++cut) {
      for (bool drain : {false, true}) {
        Feed f = feed_pieces(wire, {cut, 0}, raw, drain);
        ASSERT_EQ(f.kept, want) << "raw " << raw << " cut " << cut << " drain " << drain;
        ASSERT_TRUE(f.all);
        // The length follows the mode: 48 decoded bytes, or the full size of kFramed, trailers
        // included, when relaying raw.
        ASSERT_EQ(f.length, static_cast<int64_t>(want.size()));
      }
    }
    // One-byte pieces put a break inside every size line, CRLF and trailer, so the decoder must
    // carry its state from call to call.
    Feed bytes = feed_pieces(wire, std::vector<size_t>(wire.size(), 1), raw, true);
    EXPECT_EQ(bytes.kept, want);
    EXPECT_TRUE(bytes.all);
  }
}

TEST(CliV3Chunked, CompletesOnlyWhenTheEndArrives) {
  TYQ_HTTP_Cli_Response r;
  r.take_header("HTTP/1.1 200 OK\r\n", kChunkedHead, 200);
  const std::string wire = "5\r\nabcde\r\n0\r\n\r\n";
  // Leaves out the final LF. The 0 chunk alone does not complete the answer; the blank line that
  // closes the trailer section does.
  for (size_t i = 0; i + 1 < wire.size(); ++i) {
    r.add_resp_data(wire.data() + i, 1);
    ASSERT_FALSE(r.have_got_all_resp_data()) << i;
  }
  r.add_resp_data(wire.data() + wire.size() - 1, 1);
  EXPECT_TRUE(r.have_got_all_resp_data());
  EXPECT_EQ(r.Content_asString().str(), "abcde");
  // Now that the end is known, the length is the 5 decoded bytes and not the 15 bytes on the wire.
  EXPECT_EQ(r.content_length(), 5);
  EXPECT_EQ(r.content_got_size(), 5);
}

TEST(CliV3Chunked, AnEmptyBodyCompletes) {
  TYQ_HTTP_Cli_Response r;
  r.take_header("HTTP/1.1 200 OK\r\n", kChunkedHead, 200);
  // All 5 framing bytes are taken, yet none of them counts as body.
  EXPECT_EQ(r.add_resp_data("0\r\n\r\n", 5), 5);
  EXPECT_TRUE(r.have_got_all_resp_data());
  EXPECT_EQ(r.content_length(), 0);
  EXPECT_EQ(r.body().DataLength(), 0);
}

TEST(CliV3Chunked, MalformedBodiesFail) {
  // The two characters in front of the filler bring this size line to kMaxLine + 2, so it is the
  // length that fails it and not its syntax.
  const std::string long_ext = "1;" + std::string(TYQ_Chunked_Decoder::kMaxLine, 'e') + "\r\nx\r\n0\r\n\r\n";
  const std::string long_trailer = "0\r\nX: " + std::string(TYQ_Chunked_Decoder::kMaxLine, 't') + "\r\n\r\n";
  // Each row breaks one rule. For example, 10000000001 in hex is 2^40 + 1, one above the largest
  // size allowed, and "2\r\nabc" has a c where the line end after two data bytes should be.
  const struct {
    const char* name;
    std::string wire;
  } cases[] = {
      {"not hex", "zz\r\nab\r\n0\r\n\r\n"},
      {"empty size line", "\r\nab\r\n0\r\n\r\n"},
      {"leading blank", " 2\r\nab\r\n0\r\n\r\n"},
      {"junk after size", "2x\r\nab\r\n0\r\n\r\n"},
      {"negative", "-2\r\nab\r\n0\r\n\r\n"},
      {"above 2^40", "10000000001\r\n"},
      {"overflowing digits", "FFFFFFFFFFFFFFFFFFFFFFFF\r\n"},
      {"chunk longer than its size", "2\r\nabc\r\n0\r\n\r\n"},
      {"size line over the limit", long_ext},
      {"trailer line over the limit", long_trailer},
      {"size line without end over the limit", std::string(TYQ_Chunked_Decoder::kMaxLine + 2, '1')},
  };
  for (const auto& c : cases) {
    for (bool raw : {false, true}) {
      TYQ_HTTP_Cli_Response r;
      r.set_raw_relay(raw);
      r.take_header("HTTP/1.1 200 OK\r\n", kChunkedHead, 200);
      int32_t last = 0;
      for (char ch : c.wire) {  // byte by byte, so the limits hold across pieces too
        last = r.add_resp_data(&ch, 1);
        // Stops at the first refusal, so last holds the code given for the byte that broke the
        // rule.
        if (last < 0) break;
      }
      EXPECT_EQ(last, TYQ_HTTP_Cli_Response::kBadChunkedBody) << c.name;
      EXPECT_TRUE(r.chunked_failed()) << c.name;
      EXPECT_FALSE(r.have_got_all_resp_data()) << c.name;
      // The failure sticks: even a well-formed last chunk gets the same code afterwards.
      EXPECT_EQ(r.add_resp_data("0\r\n\r\n", 5), TYQ_HTTP_Cli_Response::kBadChunkedBody) << c.name;
    }
  }
  // The largest size allowed is read as a size, not refused.
  TYQ_Chunked_Decoder d;
  const std::string max = "10000000000\r\nab";
  // The 15 bytes are 11 digits, CRLF and two data bytes. All are consumed, and the chunk simply
  // stays open with 2 bytes decoded.
  EXPECT_EQ(d.feed(reinterpret_cast<const uint8_t*>(max.data()), max.size(), nullptr), max.size());
  EXPECT_FALSE(d.failed());
  EXPECT_EQ(d.decoded(), 2);
}

TEST(CliV3Chunked, BareLineFeedsAreTaken) {
  TYQ_HTTP_Cli_Response r;
  r.take_header("HTTP/1.1 200 OK\r\n", kChunkedHead, 200);
  // A lone LF ends the size line, the chunk data, the last chunk, the trailer and the closing
  // blank line.
  const std::string wire = "3\nabc\n0\nT: 1\n\n";
  EXPECT_EQ(r.add_resp_data(wire.data(), static_cast<int32_t>(wire.size())), static_cast<int32_t>(wire.size()));
  EXPECT_TRUE(r.have_got_all_resp_data());
  EXPECT_EQ(r.Content_asString().str(), "abc");
}

TEST(CliV3Response, HeadRules) {
  const struct {
    const char* head;
    // A length of -1 means unknown. That covers a missing header, a value such as 12a that is not
    // all digits, and a chunked answer, where Transfer-Encoding overrides Content-Length.
    int64_t length;
    // A zero length written as 0 or 00 marks the answer empty, while 000 reads as 0 without that
    // mark. The chunked flag ignores case but needs chunked as the sole coding, so "gzip, chunked"
    // does not set it.
    bool empty, chunked, range;
    // With a Content-Range header, parts that cannot be read become -1; without one all four stay
    // 0. In the range rows clip equals the content length: 100, -1 and 0.
    int64_t start, end, full, clip;
    const char* type;
    // Aliases are folded to one name: UTF8 and 65001 give utf-8, while GBK, cp936 and gb-2312 give
    // gb2312. Other names pass through, and a separate charset header takes over from the
    // incomplete charset=utf.
    const char* charset;
  } cases[] = {
      {"Content-Length: 100\r\ncontent-range: bytes 100-199/1000\r\n", 100, false, false, true, 100, 199, 1000, 100, "", ""},
      {"Content-Range: bytes */5000\r\n", -1, false, false, true, -1, -1, 5000, -1, "", ""},
      {"Content-Range: bytes x-y/z\r\nContent-Length: 00\r\n", 0, true, false, true, -1, -1, -1, 0, "", ""},
      {"Content-Length: 0\r\n", 0, true, false, false, 0, 0, 0, 0, "", ""},
      {"Content-Length: 000\r\n", 0, false, false, false, 0, 0, 0, 0, "", ""},
      {"Content-Length: 12a\r\n", -1, false, false, false, 0, 0, 0, 0, "", ""},
      {"Content-Length: 50\r\nTransfer-Encoding: Chunked\r\n", -1, false, true, false, 0, 0, 0, 0, "", ""},
      {"Transfer-Encoding: gzip, chunked\r\n", -1, false, false, false, 0, 0, 0, 0, "", ""},
      {"Content-Type: text/html; charset=UTF8\r\n", -1, false, false, false, 0, 0, 0, 0, "text/html", "utf-8"},
      {"content-type:  text/plain ;Charset = \"GBK\" ; q=1\r\n", -1, false, false, false, 0, 0, 0, 0, "text/plain", "gb2312"},
      {"Content-Type: text/plain; charset=utf\r\ncharset: cp936\r\n", -1, false, false, false, 0, 0, 0, 0, "text/plain", "gb2312"},
      {"Content-Type: a/b; charset=65001\r\n", -1, false, false, false, 0, 0, 0, 0, "a/b", "utf-8"},
      {"Content-Type: a/b; charset=gb-2312\r\n", -1, false, false, false, 0, 0, 0, 0, "a/b", "gb2312"},
      {"Content-Type: a/b; charset=iso-8859-1\r\n", -1, false, false, false, 0, 0, 0, 0, "a/b", "iso-8859-1"},
  };
  for (const auto& c : cases) {
    TYQ_HTTP_Cli_Response r;
    // The status is 206 in every row, so whether Range is enabled depends on the Content-Range
    // header and not on the code.
    r.take_header("HTTP/1.1 206 Partial\r\n", c.head, 206);
    EXPECT_EQ(r.content_length(), c.length) << c.head;
    EXPECT_EQ(r.is_empty_content(), c.empty) << c.head;
    // No body bytes have been fed, so only an answer marked empty can already be complete.
    EXPECT_EQ(r.have_got_all_resp_data(), c.empty) << c.head;
    EXPECT_EQ(r.is_chunked_data(), c.chunked) << c.head;
    EXPECT_EQ(r.Range.Enabled, c.range) << c.head;
    EXPECT_EQ(r.Range.pos_start, c.start) << c.head;
    EXPECT_EQ(r.Range.pos_end, c.end) << c.head;
    EXPECT_EQ(r.Range.full_content_length, c.full) << c.head;
    EXPECT_EQ(r.Range.clip_length, c.clip) << c.head;
    EXPECT_EQ(r.content_type().str(), c.type) << c.head;
    EXPECT_EQ(r.charset().str(), c.charset) << c.head;
  }
}

TEST(CliV3Response, HeadersAreLookedUpByWholeNameAndDecoded) {
  TYQ_HTTP_Cli_Response r;
  EXPECT_EQ(r.get_header("Server").str(), "");  // before the head
  r.take_header("HTTP/1.1 302 Found\r\n",
                "X-Server-Id: 9\r\nServer: tiny+srv%2F1.0 \r\nLocation: /a%20b+c\r\nX-Empty:\r\n", 302);
  EXPECT_EQ(r.Response_code(), 302);
  // server_ver gives the trimmed raw value, whereas get_header also decodes it, turning + into a
  // space and %2F into a slash.
  EXPECT_EQ(r.server_ver().str(), "tiny+srv%2F1.0");
  EXPECT_EQ(r.get_header("SERVER").str(), "tiny srv/1.0");
  EXPECT_EQ(r.get_header("location").str(), "/a b c");
  EXPECT_EQ(r.get_header_raw("Location").str(), "/a%20b+c");
  // X-Server is just the beginning of X-Server-Id, and a partial name must not match.
  EXPECT_EQ(r.get_header("X-Server").str(), "");
  EXPECT_EQ(r.get_header("").str(), "");
  EXPECT_EQ(r.get_header("X-Empty").str(), "");
}

TEST(CliV3Response, IntakeAndCompletionFollowTheLength) {
  TYQ_HTTP_Cli_Response r;
  EXPECT_EQ(r.add_resp_data("ab", 2), -1);  // no head yet
  r.take_header("HTTP/1.1 200 OK\r\n", "Content-Length: 5\r\n", 200);
  // A null pointer or a length of 0 is refused with -1 and leaves the count alone, as the
  // completion at exactly 5 bytes further down shows.
  EXPECT_EQ(r.add_resp_data(nullptr, 2), -1);
  EXPECT_EQ(r.add_resp_data("ab", 0), -1);
  EXPECT_EQ(r.add_resp_data("abc", 3), 3);
  EXPECT_FALSE(r.have_got_all_resp_data());
  Tfifo_Mem_stream sink;
  // Draining returns the number of bytes moved and empties the body, but the received count stays
  // at 3.
  EXPECT_EQ(r.move_in_buf_to(sink), 3);
  EXPECT_EQ(r.body().DataLength(), 0);
  EXPECT_EQ(r.add_resp_data("de", 2), 2);
  EXPECT_TRUE(r.have_got_all_resp_data());  // the drained bytes still count
  // Bytes drained earlier and bytes still held join without loss or overlap: "abc" and "de".
  EXPECT_EQ(sink.asString().str() + r.Content_asString().str(), "abcde");
  const std::vector<uint8_t> want{'d', 'e'};
  EXPECT_EQ(r.Content_Data(), want);
  r.reset();
  EXPECT_FALSE(r.have_got_header());
  EXPECT_EQ(r.body().DataLength(), 0);
  // After a reset the length is unknown again, not 0, which would mean an empty body.
  EXPECT_EQ(r.content_length(), -1);
}

// The length ends the body: bytes past it, however they are cut, stay out of it.
TEST(CliV3Response, BytesPastTheLengthAreNotTheBody) {
  struct Case {
    const char* name;
    const char* head;
    std::vector<std::string> pieces;
    std::string body;
    // Whether the answer counts as complete. Without a length the end cannot be told from the
    // bytes, so that row stays incomplete.
    bool whole;
  };
  const Case cases[] = {
      {"one piece past the end", "Content-Length: 5\r\n", {"abcdefgh"}, "abcde", true},
      {"the end inside the second piece", "Content-Length: 5\r\n", {"abc", "defgh"}, "abcde", true},
      {"pieces after the end", "Content-Length: 2\r\n", {"ab", "cd", "e"}, "ab", true},
      {"a length of 0", "Content-Length: 0\r\n", {"abc"}, "", true},
      {"no length", "", {"abc", "def"}, "abcdef", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TYQ_HTTP_Cli_Response r;
    r.take_header("HTTP/1.1 200 OK\r\n", c.head, 200);
    for (const std::string& p : c.pieces) {
      // The result is the size of the piece, not the amount kept: "abcdefgh" returns 8 although 5
      // bytes go into the body. A caller cannot use it to find the surplus.
      EXPECT_EQ(r.add_resp_data(p.data(), static_cast<int32_t>(p.size())), static_cast<int32_t>(p.size()));
    }
    EXPECT_EQ(r.Content_asString().str(), c.body);
    EXPECT_EQ(r.content_got_size(), static_cast<int64_t>(c.body.size()));
    EXPECT_EQ(r.have_got_all_resp_data(), c.whole);
  }
  // A HEAD answer names the length of a body it does not carry.
  TYQ_HTTP_Cli_Response head;
  head.take_header("HTTP/1.1 200 OK\r\n", "Content-Length: 5\r\n", 200);
  // Called after the head, because it has to override the length of 5 given there. The bytes that
  // follow are then taken and dropped.
  head.set_empty_content();
  EXPECT_EQ(head.add_resp_data("abcde", 5), 5);
  EXPECT_EQ(head.Content_asString().str(), "");
}

TEST(CliV3Response, TwoDifferentLengthsConflict) {
  struct Case {
    const char* head;
    // Repeated lengths conflict when their values differ after trimming, whatever the case of the
    // name or the headers in between. Chunked coding lifts the conflict, since the length is then
    // not used.
    bool conflict;
  };
  const Case cases[] = {
      {"Content-Length: 5\r\n", false},
      {"Content-Length: 5\r\ncontent-length:  5 \r\n", false},
      {"Content-Length: 5\r\nContent-Length: 7\r\n", true},
      {"Content-Length: 5\r\nX-A: 1\r\nCONTENT-LENGTH: 50\r\n", true},
      {"Content-Length: 5\r\nContent-Length: 7\r\nTransfer-Encoding: chunked\r\n", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    TYQ_HTTP_Cli_Response r;
    r.take_header("HTTP/1.1 200 OK\r\n", c.head, 200);
    EXPECT_EQ(r.length_conflict(), c.conflict);
    r.reset();
    // The flag belongs to one answer and must not carry over to the next one read into the same
    // object.
    EXPECT_FALSE(r.length_conflict());
  }
}

// Taking a whole FIFO by exchanging buffers: only a plain body with nothing held takes it;
// every other case leaves both sides as they were, so the caller copies instead.
TEST(CliV3Response, TakingAWholeFifoOnlyIntoAnEmptyPlainBody) {
  struct Case {
    const char* name;
    const char* head;  // "" for no head yet
    const char* held;  // body bytes already held
    const char* from;
    // Chunked bytes have to pass through the decoder, and a FIFO longer than the body would need
    // cutting. A plain exchange can do neither, so 6 bytes go into a length of 6 but not into a
    // length of 4.
    bool taken;
  };
  const Case cases[] = {
      {"plain, empty body", "Content-Length: 10\r\n", "", "abcdef", true},
      {"no length, empty body", "", "", "abc", true},
      {"body holds bytes", "Content-Length: 10\r\n", "xy", "abc", false},
      {"chunked", "Transfer-Encoding: chunked\r\n", "", "3\r\nabc\r\n", false},
      {"nothing to take", "Content-Length: 10\r\n", "", "", false},
      {"before the head", nullptr, "", "abc", false},
      {"exactly the length", "Content-Length: 6\r\n", "", "abcdef", true},
      {"more than the length", "Content-Length: 4\r\n", "", "abcdef", false},
      {"an answer without a body", "Content-Length: 0\r\n", "", "abc", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TYQ_HTTP_Cli_Response r;
    // Here nullptr is what leaves the object without a head; an empty string still gives it one,
    // with no header lines.
    if (c.head) r.take_header("HTTP/1.1 200 OK\r\n", c.head, 200);
    if (*c.held) {
      // The 2 is the size of "xy", the one row that holds bytes beforehand.
      ASSERT_EQ(r.add_resp_data(c.held, static_cast<int32_t>(strlen(c.held))), 2);
    }
    // Taken before the exchange so that both outcomes can be compared with it: grown by the size
    // of the FIFO, or unchanged.
    const int64_t got_before = r.content_got_size();
    Tfifo_Mem_stream from;
    from.WriteString(c.from);
    EXPECT_EQ(r.take_resp_fifo(from), c.taken);
    if (c.taken) {
      EXPECT_EQ(r.Content_asString().str(), c.from);
      EXPECT_EQ(from.DataLength(), 0);
      // Exchanged bytes must count like copied ones, or completion by length would not be reached.
      EXPECT_EQ(r.content_got_size(), got_before + static_cast<int64_t>(strlen(c.from)));
      // The emptied side takes new bytes again.
      from.WriteString("next");
      EXPECT_EQ(from.asString().str(), "next");
    } else {
      EXPECT_EQ(r.Content_asString().str(), c.held);
      // After a refusal the source must still hold all its bytes, because the caller goes on to
      // copy from it.
      EXPECT_EQ(from.asString().str(), c.from);
      EXPECT_EQ(r.content_got_size(), got_before);
    }
  }
}

}  // namespace yq_http_cli_v3_test
}  // namespace qelt

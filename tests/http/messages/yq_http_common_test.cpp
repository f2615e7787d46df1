// The HTTP message objects: the request head parse, ranges, the body text, the query
// lookups, the reason and media-type tables, the document-to-path mapping, the answer
// writer's bytes and the deferred answer.
#include <gtest/gtest.h>
#include <time.h>

#include <optional>
#include <string>
#include <vector>

#include "foundation/system/ex_funcs_file.h"
#include "foundation/system/ex_funcs_time.h"
#include "http/http_memory_conn.h"
#include "http/messages/yq_http_common.h"
#include "support/temp_tree.h"
#include "support/test_clock.h"

namespace qelt {
namespace yq_http_common_test {

using testing::MemoryConn;

// Pins the exact results of parsing and answering, mostly with tables of input and expected
// output, where a trace or message names the failing row. Request tests feed a raw head to
// Init_header and read the public fields; body tests write straight into Content.buf before asking
// for the text. Writer tests set up a response, call Send_header and compare what a MemoryConn
// collected. The deferred-answer tests move a ManualClock by hand, so no test waits for real time.
// body_of copies a response's Content into a string for comparison.
std::string body_of(const Thttp_Response& r) { return std::string(r.Content.begin(), r.Content.end()); }

// ---- request head ----

TEST(HttpHead, RequestLineTable) {
  struct Case {
    std::string line;
    THTTPProtocols method;
    // LastError after the parse: 0 for a known method word, -1 for an unknown or absent one. The
    // rest of the line is parsed in both cases, as the TRACE row with its document "/" shows.
    int32_t error;
    std::string document, querys, url;
    THttp_ver ver;
  };
  // A coded question mark splits the target like a plain one: "/a%3fb=1" gives document "/a" and
  // query "b=1". The split comes before the query is decoded, so "%41" stays as it is in Querys.
  // Method and version words match in any letter case, and a line without a version counts as 1.0.
  const Case cases[] = {
      {"GET /a%3fb=1 HTTP/1.1", THTTPProtocols::hpGET, 0, "/a", "b=1", "http://h.example/a?b=1", THttp_ver::ver_1_1},
      {"GET /a%3Fb=1&c=%41 HTTP/1.1", THTTPProtocols::hpGET, 0, "/a", "b=1&c=%41", "http://h.example/a?b=1&c=%41",
       THttp_ver::ver_1_1},
      {"post /x/y.htm?z HTTP/1.0", THTTPProtocols::hpPOST, 0, "/x/y.htm", "z", "http://h.example/x/y.htm?z",
       THttp_ver::ver_1_0},
      {"QUERY /q HTTP/1.1", THTTPProtocols::hpHEAD, 0, "/q", "", "http://h.example/q", THttp_ver::ver_1_1},
      {"DEL /d HTTP/2.0", THTTPProtocols::hpDELETE, 0, "/d", "", "http://h.example/d", THttp_ver::ver_2_0},
      {"PropPatch /p HTTP/1.1", THTTPProtocols::hpPropPatch, 0, "/p", "", "http://h.example/p", THttp_ver::ver_1_1},
      {"MKCOL /m http/1.1", THTTPProtocols::hpMkCol, 0, "/m", "", "http://h.example/m", THttp_ver::ver_1_1},
      {"UNLOCK /u HTTP/1.1", THTTPProtocols::hpUnlock, 0, "/u", "", "http://h.example/u", THttp_ver::ver_1_1},
      // A blank or control byte inside the target disappears; "+" and "%20" decode to blanks.
      {"GET /a b HTTP/1.1", THTTPProtocols::hpGET, 0, "/ab", "", "http://h.example/ab", THttp_ver::ver_1_1},
      {"GET /a\tc+d%20e HTTP/1.1", THTTPProtocols::hpGET, 0, "/ac d e", "", "http://h.example/ac+d%20e",
       THttp_ver::ver_1_1},
      // No "/" in front, a leading backslash, no version at all.
      {"GET index.htm HTTP/1.1", THTTPProtocols::hpGET, 0, "/index.htm", "", "http://h.exampleindex.htm",
       THttp_ver::ver_1_1},
      {"GET \\w.js", THTTPProtocols::hpGET, 0, "/w.js", "", "http://h.example\\w.js", THttp_ver::ver_1_0},
      {"TRACE / HTTP/1.1", THTTPProtocols::hpnone, -1, "/", "", "http://h.example/", THttp_ver::ver_1_1},
      {"CONNECT h:443 HTTP/1.1", THTTPProtocols::hpnone, -1, "/h:443", "", "http://h.exampleh:443",
       THttp_ver::ver_1_1},
      {"", THTTPProtocols::hpnone, -1, "/", "", "http://h.example", THttp_ver::ver_1_0},
  };
  for (const Case& c : cases) {
    THttp_Request r;
    // The Host line is the same for all rows because Url is put together from it and the target.
    r.Init_header(ByteString(c.line + "\r\nHost: h.example\r\n\r\n"));
    SCOPED_TRACE(c.line);
    EXPECT_EQ(r.Method, c.method);
    EXPECT_EQ(r.LastError(), c.error);
    EXPECT_EQ(r.Document.str(), c.document);
    EXPECT_EQ(r.Querys.str(), c.querys);
    EXPECT_EQ(r.Url.str(), c.url);
    EXPECT_EQ(r.Http_ver, c.ver);
    EXPECT_EQ(r.Host.str(), "h.example");
  }
}

TEST(HttpHead, MethodStrKeepsTheWordAndHeadersAreCaseFree) {
  THttp_Request r;
  r.Init_header("GeT /p HTTP/1.1\nUser-Agent:  ua 1 \r\nx-EMPTY:\nno colon line\r\nReferer: http://r/\n\n");
  EXPECT_EQ(r.Method_Str.str(), "GeT");
  EXPECT_EQ(r.GetHeaders("user-agent").str(), "ua 1");
  EXPECT_EQ(r.GetHeaders("X-Empty").str(), "");
  EXPECT_EQ(r.GetHeaders("no colon line").str(), "");
  EXPECT_EQ(r.Referer.str(), "http://r/");
  // A lookup gives "" both for an empty header and for a missing one, so the count is what tells
  // them apart: x-EMPTY is kept, and the line without a colon is not.
  EXPECT_EQ(r.Headers().Count(), 3);
  // The raw text starts after the request line and keeps the blanks, the mixed line ends and the
  // closing empty line untouched.
  EXPECT_EQ(r.RawHeaders().str(), "User-Agent:  ua 1 \r\nx-EMPTY:\nno colon line\r\nReferer: http://r/\n\n");
}

TEST(HttpHead, TargetIsCutBeforeTheQuerySplit) {
  // The whole target is 5001 + 4 = 5005 bytes. The cut at 4096 falls inside the path, so "?q=1" is
  // gone before the split and the query is empty.
  const std::string long_path = "/" + std::string(5000, 'a');
  THttp_Request r;
  r.Init_header(ByteString("GET " + long_path + "?q=1 HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(r.Document.size(), 4096u);
  EXPECT_EQ(r.Querys.str(), "");
  // Blanks and control bytes go after the cut: the kept target is shorter still.
  THttp_Request r2;
  // "/" and 4094 letters make 4095 bytes, and the \x01 is the 4096th. The cut drops \x02 and the
  // query, then the \x01 is removed, which leaves 4095.
  r2.Init_header(ByteString("GET /" + std::string(4094, 'b') + "\x01\x02?x=1 HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(r2.Document.size(), 4095u);
  EXPECT_EQ(r2.Querys.str(), "");
}

TEST(HttpHead, ContentLengthAndKeepAliveTable) {
  struct Case {
    std::string version;
    std::string headers;
    int64_t length;
    bool keep_alive;
  };
  // A length counts when the value is plain digits up to 2147483647. One more, a sign, a hex
  // prefix, trailing letters or an inner blank makes it -1, the same as no header. Without a
  // Connection value the version decides: 1.1 keeps the connection, 1.0 does not.
  const Case cases[] = {
      {"HTTP/1.1", "", -1, true},
      {"HTTP/1.0", "", -1, false},
      {"HTTP/1.1", "Connection: close\r\n", -1, false},
      {"HTTP/1.1", "Connection:\r\n", -1, true},
      {"HTTP/1.0", "connection:  Keep-Alive \r\n", -1, true},
      {"HTTP/1.1", "Content-Length: 12\r\n", 12, true},
      {"HTTP/1.1", "content-length: 2147483647\r\n", 2147483647, true},
      {"HTTP/1.1", "Content-Length: 2147483648\r\n", -1, true},
      {"HTTP/1.1", "Content-Length: 3000000000\r\n", -1, true},
      {"HTTP/1.1", "Content-Length: 12abc\r\n", -1, true},
      {"HTTP/1.1", "Content-Length: 0x10\r\n", -1, true},
      {"HTTP/1.1", "Content-Length: \r\n", -1, true},
      {"HTTP/1.1", "Content-Length: +3\r\n", -1, true},
      {"HTTP/1.1", "Content-Length: -1\r\n", -1, true},
      {"HTTP/1.1", "Content-Length: - 3\r\n", -1, true},
      {"HTTP/1.1", "Content-Length: 1 2\r\n", -1, true},
  };
  for (const Case& c : cases) {
    THttp_Request r;
    r.Init_header(ByteString("POST / " + c.version + "\r\n" + c.headers + "\r\n"));
    SCOPED_TRACE(c.version + " " + c.headers);
    EXPECT_EQ(r.Content_length, c.length);
    EXPECT_EQ(r.KeepAlive, c.keep_alive);
  }
}

// Whether the client said it sends nothing after this head (the server may then close at
// once after its answer without looking for unread bytes).
TEST(HttpHead, LastOnConnectionOnlyWhenTheClientEndsWithThisBodilessRequest) {
  struct Case {
    std::string version;
    std::string headers;
    bool last;
  };
  // True needs both a connection that ends and no sign of a body. "Content-Length: 0" announces
  // none, but the unreadable "x" gives false, so a Content_length of -1 is not enough to decide
  // this. "close, TE" gives false too: the value has to be "close" itself, in any letter case.
  const Case cases[] = {
      {"HTTP/1.0", "", true},
      {"HTTP/1.0", "Connection: close\r\n", true},
      {"HTTP/1.1", "connection:  Close \r\n", true},
      {"HTTP/1.1", "", false},
      {"HTTP/1.0", "Connection: keep-alive\r\n", false},
      {"HTTP/1.0", "Connection:\r\n", false},
      {"HTTP/1.1", "Connection: Upgrade\r\n", false},
      {"HTTP/1.1", "Connection: close, TE\r\n", false},
      {"HTTP/1.0", "Content-Length: 0\r\n", true},
      {"HTTP/1.0", "Content-Length: 5\r\n", false},
      {"HTTP/1.0", "Content-Length: x\r\n", false},
      {"HTTP/1.1", "Connection: close\r\nTransfer-Encoding: chunked\r\n", false},
  };
  THttp_Request r;  // one object for all: nothing stays from the head before
  for (const Case& c : cases) {
    r.Init_header(ByteString("GET / " + c.version + "\r\n" + c.headers + "\r\n"));
    SCOPED_TRACE(c.version + " " + c.headers);
    EXPECT_EQ(r.LastOnConnection, c.last);
  }
  // The flag is first brought to true, so that a value left from this head would show after the
  // next one. The second head is also 1.0 without a body; the unknown method alone makes it false.
  r.Init_header("GET / HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(r.LastOnConnection);
  r.Init_header("BREW / HTTP/1.0\r\n\r\n");
  EXPECT_FALSE(r.LastOnConnection);
}

TEST(HttpHead, UnknownMethodOnAReusedRequestIsNotTheOldOne) {
  THttp_Request r;
  // Leaves hpGET and a length behind on purpose. If the parse set Method only when a word matched,
  // the TRACE request below would still look like a GET.
  r.Init_header("GET /a HTTP/1.1\r\nContent-Length: 5\r\n\r\n");
  ASSERT_EQ(r.Method, THTTPProtocols::hpGET);
  r.Init();
  r.Init_header("TRACE /a HTTP/1.1\r\n\r\n");
  EXPECT_EQ(r.Method, THTTPProtocols::hpnone);
  EXPECT_EQ(r.LastError(), -1);
}

TEST(HttpHead, RangeTable) {
  struct Case {
    std::string header;
    bool enabled;
    int64_t start, end, part, sum;
  };
  // The part length is end - start + 1, worked out even for open ranges: "0-99" gives 100, "100-"
  // has end 0 and gives -99, "-500" has start -500 and gives 501. "0-" is the one open form with
  // end -1, which makes the part 0. At the 64-bit ends the sum wraps: INT64_MAX - 0 + 1 is
  // INT64_MIN. A number too long for 64 bits reads as 0.
  const Case cases[] = {
      {"bytes=0-", true, 0, -1, 0, 0},
      {"bytes=0-99", true, 0, 99, 100, 0},
      {"Bytes = 100-", true, 100, 0, -99, 0},
      {"bytes=-500", true, -500, 0, 501, 0},
      {"bytes=10-19/1000", true, 10, 19, 10, 1000},
      {"bytes=abc-5", false, -1, 0, 0, 0},
      {"items=0-5", false, 0, 0, 0, 0},
      {"bytes=-abc", false, 0, 0, 1, 0},
      {"bytes=5", false, 0, 0, 0, 0},
      {"", false, 0, 0, 0, 0},
      // Numbers at the 64-bit ends must not overflow.
      {"bytes=-9223372036854775808", true, INT64_MIN, 0, INT64_MIN + 1, 0},
      {"bytes=0-9223372036854775807", true, 0, INT64_MAX, INT64_MIN, 0},
      {"bytes=0-99999999999999999999", true, 0, 0, 1, 0},
  };
  for (const Case& c : cases) {
    THttp_Request r;
    std::string head = "GET /f HTTP/1.1\r\n";
    // The empty row sends no Range header at all, rather than one with an empty value.
    if (!c.header.empty()) head += "Range: " + c.header + "\r\n";
    r.Init_header(ByteString(head + "\r\n"));
    SCOPED_TRACE(c.header);
    EXPECT_EQ(r.Range.enabled, c.enabled);
    // For a refused range the start is compared only where the row expects something other than 0,
    // as "abc-5" does with its -1. In the other refused rows just the flag is checked.
    if (c.enabled || c.start != 0) {
      EXPECT_EQ(r.Range.Range_Start, c.start);
    }
    // The remaining fields have a meaning only for an accepted range. "bytes=-abc", for one, is
    // refused although its row lists a part length of 1.
    if (c.enabled) {
      EXPECT_EQ(r.Range.Range_End, c.end);
      EXPECT_EQ(r.Range.part_length, c.part);
      EXPECT_EQ(r.Range.sum_length, c.sum);
    }
  }
}

TEST(HttpHead, ForwardedAddressCountsOnlyFromALoopbackPeer) {
  struct Case {
    std::string peer;
    std::string headers;
    std::string remote;
  };
  const Case cases[] = {
      {"127.0.0.1", "X-Real-IP: 10.1.2.3\r\nX-Forwarded-For: 10.1.2.3\r\n", "10.1.2.3"},
      {"127.8.9.10", "X-Real-IP: 10.1.2.3\r\nX-Forwarded-For: 10.1.2.3\r\n", "10.1.2.3"},
      {"127.0.0.1", "X-Real-IP: 10.1.2.3\r\n", "127.0.0.1"},
      {"127.0.0.1", "X-Real-IP: 10.1.2.3\r\nX-Forwarded-For: \r\n", "127.0.0.1"},
      // A LAN host must not pass for 127.0.0.1 with two headers.
      {"192.168.1.5", "X-Real-IP: 127.0.0.1\r\nX-Forwarded-For: 127.0.0.1\r\n", "192.168.1.5"},
      {"10.0.0.127", "X-Real-IP: 127.0.0.1\r\nX-Forwarded-For: 127.0.0.1\r\n", "10.0.0.127"},
  };
  for (const Case& c : cases) {
    MemoryConn conn(c.peer, "127.0.0.1");
    THttp_Request r;
    r.set_Conn(&conn);
    // set_Conn already fills in the peer's address, and Init_header may then replace it. The
    // connection therefore has to be set before the head is parsed.
    EXPECT_EQ(r.RemoteIP.str(), c.peer);
    r.Init_header(ByteString("GET / HTTP/1.1\r\n" + c.headers + "\r\n"));
    SCOPED_TRACE(c.peer + " " + c.headers);
    EXPECT_EQ(r.RemoteIP.str(), c.remote);
    EXPECT_EQ(r.LocalIP.str(), "127.0.0.1");
  }
  // Without a connection no peer vouches for the headers.
  THttp_Request r;
  r.Init_header("GET / HTTP/1.1\r\nX-Real-IP: 127.0.0.1\r\nX-Forwarded-For: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(r.RemoteIP.str(), "");
}

// ---- body text and queries ----

TEST(HttpBody, PostParamsByMode) {
  THttp_Request r;
  r.Init_header("POST /f HTTP/1.1\r\nContent-Length: 7\r\n\r\n");
  // Stands for the receiving side: the parse takes the head, and the body bytes go into the buffer
  // afterwards.
  r.Content.buf->WriteString("a=1&b=2");
  EXPECT_EQ(r.PostParams().str(), "a=1&b=2");
  // Building the text does not use up the buffer; the 7 bytes are still there for other readers.
  EXPECT_EQ(r.Content.buf->DataLength(), 7);
  EXPECT_EQ(r.PostParamsOf("B").str(), "2");
  // The text is built once per request.
  r.Content.buf->WriteString("&c=3");
  EXPECT_EQ(r.PostParams().str(), "a=1&b=2");

  // A new head drops the text built for the last request; otherwise the old "a=1&b=2" would come
  // back here. Mode is set after the parse and before the first PostParams, because that call
  // fixes the text.
  r.Init_header("POST /f HTTP/1.1\r\n\r\n");
  r.Content.Mode = 1;
  EXPECT_EQ(r.PostParams().str(), "[FILE OBJECT]");
  r.Init_header("POST /f HTTP/1.1\r\n\r\n");
  // With mode -1 the buffer is not read: the bytes written next do not show up in the text.
  r.Content.Mode = -1;
  r.Content.buf->WriteString("ignored");
  EXPECT_EQ(r.PostParams().str(), "");
}

TEST(HttpBody, ChunkedBodyTable) {
  struct Case {
    std::string body;
    std::string text;
  };
  // Sizes are hexadecimal: "A" is 10 bytes, and "10" asks for 16 where "short" has 5, so that
  // chunk is dropped. A last chunk may lack its line end, as "3" with "abc" does. A bad size line
  // means "take the rest as it is" only in first place; after a good chunk it ends the text.
  // Fifteen hex digits are still a size, sixteen are not.
  const Case cases[] = {
      {"5\r\nhello\r\n0\r\n\r\n", "hello"},
      // Every chunk, not only the first; sizes end at ";".
      {"5\r\nhello\r\n7;ext=1\r\n, world\r\nA \r\n0123456789\r\n0\r\nTrailer: x\r\n\r\n", "hello, world0123456789"},
      // An incomplete chunk at the end is not part of the text.
      {"5\r\nhello\r\n10\r\nshort", "hello"},
      {"3\r\nabc", "abc"},
      // A first line that is no size: everything after it.
      {"zz\r\nraw text", "raw text"},
      {"5\r\nhello\r\nzz\r\nmore", "hello"},
      {"no line end", ""},
      {"", ""},
      // A size past the body is an incomplete chunk; one too long to be a size is no size.
      {"fffffffffffffff\r\nx", ""},
      {"ffffffffffffffff\r\nx", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(THttp_Request::decode_chunked_body(c.body).str(), c.text);
  }
  THttp_Request r;
  // Here the decoder is reached through PostParams: the Transfer-Encoding value, in any letter
  // case, makes it decode the buffer instead of returning it raw.
  r.Init_header("POST /f HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n");
  r.Content.buf->WriteString("2\r\nab\r\n2\r\ncd\r\n0\r\n\r\n");
  EXPECT_EQ(r.PostParams().str(), "abcd");
}

TEST(HttpBody, TemporaryBodyFileGoesOnInitAndDestruction) {
  testing::TempDir dir;
  const std::string f1 = dir / "body1.tmp";
  const std::string f2 = dir / "body2.tmp";
  const std::string f3 = dir / "body3.tmp";
  {
    THttp_Request r;
    r.Content.FH = TShareFile::OpenWrite(ByteString(f1));
    // One byte goes in so that the size of 0 expected after Init cannot come from a file that is
    // still there but empty.
    r.Content.FH->WriteBuf("x", 1);
    r.Content.Mode = 1;
    r.Init();
    EXPECT_FALSE(r.Content.FH);
    EXPECT_EQ(file_size(ByteString(f1)), 0);
    // A size of 0 alone does not prove that the file is gone, so the test also tries to read it
    // and expects no value.
    EXPECT_FALSE(testing::read_file(f1).has_value());

    // A file known only by name goes too.
    testing::write_file(f2, "y");
    // Setting the name hands the file over to the request: the next Init_header deletes it,
    // although this request never opened it. Do not put the name of a file here that must outlive
    // the request.
    r.Content.TMP_FileName = ByteString(f2);
    r.Init_header("GET / HTTP/1.1\r\n\r\n");
    EXPECT_FALSE(testing::read_file(f2).has_value());

    r.Content.FH = TShareFile::OpenWrite(ByteString(f3));
    // Shows that the file exists while the request is alive, so its absence after the block is the
    // work of the destructor.
    ASSERT_TRUE(testing::read_file(f3).has_value());
  }
  EXPECT_FALSE(testing::read_file(f3).has_value());
}

TEST(HttpQuery, QuerysOfTable) {
  THttp_Request r;
  // One query for all lookups. "_ALL_" is also a parameter name here, which lets the two meanings
  // of that word be told apart.
  r.Init_header("GET /p?Name=a%20b&n=42&plus=x+y&enc=%E4%BD%A0&bad=4x&_ALL_=z HTTP/1.1\r\n\r\n");
  // The whole query comes back still coded, while a lookup by name decodes both "%20" and "+" to a
  // blank and finds the name in any letter case.
  EXPECT_EQ(r.QuerysOf("_ALL_").str(), "Name=a%20b&n=42&plus=x+y&enc=%E4%BD%A0&bad=4x&_ALL_=z");
  // Only the exact "_ALL_" means the whole query; other spellings are looked up as names.
  EXPECT_EQ(r.QuerysOf("_all_").str(), "z");
  EXPECT_EQ(r.QuerysOf("name").str(), "a b");
  EXPECT_EQ(r.QuerysOf("plus").str(), "x y");
  EXPECT_EQ(r.QuerysOf("enc").str(), "\xE4\xBD\xA0");
  EXPECT_EQ(r.QuerysOf("missing").str(), "");
  EXPECT_EQ(r.QuerysOfAsInt("n"), 42);
  // "4x" gives 0, not the leading 4. A missing name gives 0 as well, so a caller that must tell
  // these from a real 0 has to look at QuerysOf.
  EXPECT_EQ(r.QuerysOfAsInt("bad"), 0);
  EXPECT_EQ(r.QuerysOfAsInt("missing"), 0);
}

// ---- tables ----

TEST(HttpTables, ReasonPhrases) {
  // Codes outside the table still get a text with their number in it. The response shortcuts do
  // not use these words: the writer tests below expect "302 Moved Temporarily" and "505 Internal
  // Error", while this table has "Found" for 302 and no entry for 505.
  const std::pair<int32_t, std::string> rows[] = {
      {100, "Continue"},         {206, "Partial Content"},
      {302, "Found"},            {307, "Temporary Redirect"},
      {408, "Request Time-out"}, {416, "Requested range not satisfiable"},
      {504, "Gateway Time-out"}, {306, "unknown code: 306"},
      {505, "unknown code: 505"}, {-1, "unknown code: -1"},
  };
  for (const auto& [code, text] : rows) EXPECT_EQ(TYQ_HTTP_Base::httpCode(code).str(), text) << code;
}

TEST(HttpTables, MediaTypeTable) {
  // The type follows the last dot of the last path segment, in any letter case: "a.tar.gz" is
  // judged by "gz", and "dir.d/file" has no extension. Some entries match by their beginning, so
  // "htmx", "png2" and "wave" are found, while "jsx" and "jpe" fall through. Keep this difference
  // when adding rows.
  const std::pair<std::string, std::string> rows[] = {
      {"/a/index.HTML", "text/html"},
      {"page.htmx", "text/html"},
      {"notes.txt", "text/html"},
      {"a.js", "text/javascript"},
      {"a.jsx", "def/ault"},
      {"a.XMLX", "text/xml"},
      {"p.JPEG", "image/jpeg"},
      {"p.jpe", "def/ault"},
      {"p.png2", "image/png"},
      {"clip.webm", "video/webm"},
      {"pic.webp", "image/webp"},
      {"seg.ts", "video/MP2T"},
      {"a.tar.gz", "application/octet-stream"},
      {"a.7Z", "application/octet-stream"},
      {"app.ipa", "application/octet-stream"},
      {"m.wasm", "application/wasm"},
      {"d.json", "application/json"},
      {"i.svg", "image/svg+xml"},
      {"s.css", "text/css"},
      {"sound.wave", "audio/wav"},
      {"README", "def/ault"},
      {"dir.d/file", "def/ault"},
      {"", "def/ault"},
  };
  for (const auto& [name, type] : rows) {
    // The fallback is a type that the table does not hold, so a row that reaches it cannot be
    // mistaken for a match.
    EXPECT_EQ(TYQ_HTTP_Base::content_type_of_file(name, "def/ault").str(), type) << name;
  }
}

// Blanks and line ends around the text are ignored and the scheme must match in full, so "httpx"
// fails. The websocket check accepts plain http as well, but isUrl does not accept ws.
TEST(HttpTables, UrlSchemes) {
  EXPECT_TRUE(TYQ_HTTP_Base::isUrl("  HTTP://x"));
  EXPECT_TRUE(TYQ_HTTP_Base::isUrl("https://x\r\n"));
  EXPECT_FALSE(TYQ_HTTP_Base::isUrl("ws://x"));
  EXPECT_FALSE(TYQ_HTTP_Base::isUrl("httpx://x"));
  EXPECT_TRUE(TYQ_HTTP_Base::isWebsocketUrl(" WSS://x"));
  EXPECT_TRUE(TYQ_HTTP_Base::isWebsocketUrl("ws://x"));
  EXPECT_TRUE(TYQ_HTTP_Base::isWebsocketUrl("http://x"));
  EXPECT_FALSE(TYQ_HTTP_Base::isWebsocketUrl("ftp://x"));
}

TEST(HttpTables, DocumentPathTable) {
  // An empty result means refused. A segment that is exactly ".." is refused wherever it stands,
  // even in "/a/.." which would not leave the root, while "..a" and "b.." are ordinary names.
  // Backslashes count as separators, and a closing slash is kept. The row with a zero byte gives
  // its length, 7, because a plain literal would end at that byte.
  const std::pair<std::string, std::string> rows[] = {
      {"/index.htm", "/srv/www/index.htm"},
      {"/a//b/./c.js", "/srv/www/a/b/c.js"},
      {"/dir/", "/srv/www/dir/"},
      {"/", "/srv/www/"},
      {"/a\\b.txt", "/srv/www/a/b.txt"},
      {"/..a/b..", "/srv/www/..a/b.."},
      {"/../etc/passwd", ""},
      {"/a/../../x", ""},
      {"/..\\..\\x", ""},
      {"/a/..", ""},
      {"\\..", ""},
      {std::string("/a\0.htm", 7), ""},
  };
  for (const auto& [doc, path] : rows) {
    EXPECT_EQ(TYQ_HTTP_Base::document_path("/srv/www/", doc).str(), path) << doc;
  }
  // Without a root there is no path, rather than one that starts at the top of the file system.
  // With "/" as the root the slash is not doubled.
  EXPECT_EQ(TYQ_HTTP_Base::document_path("", "/a").str(), "");
  EXPECT_EQ(TYQ_HTTP_Base::document_path("/", "/a").str(), "/a");
}

// The path below the root that rules about served files read: the same segments as the
// mapping, with nothing that could tell two spellings of one file apart.
TEST(HttpTables, DocumentRelativeTable) {
  // No value stands for a refused document, while "" stands for the root itself. Unlike the full
  // path, the relative one loses its closing slash: "/dir/" becomes "dir".
  const std::pair<std::string, std::optional<std::string>> rows[] = {
      {"/conf/index.json", "conf/index.json"},
      {"//conf//./index.json", "conf/index.json"},
      {"/./conf\\index.json", "conf/index.json"},
      {"\\cuuid.inf", "cuuid.inf"},
      {"/dir/", "dir"},
      {"/", ""},
      {"", ""},
      {"/..a/b..", "..a/b.."},
      {"/a/../conf/x", std::nullopt},
      {"/..", std::nullopt},
      {std::string("/conf\0/x", 8), std::nullopt},
  };
  for (const auto& [doc, want] : rows) {
    SCOPED_TRACE(doc);
    // Filled beforehand so that a refusal which leaves the output untouched is noticed. The string
    // is empty both for the root and for a refusal, so callers have to look at the returned bool.
    std::string rel = "left over";
    EXPECT_EQ(TYQ_HTTP_Base::document_relative(doc, rel), want.has_value());
    EXPECT_EQ(rel, want.value_or(""));
  }
}

// The path is the system's name: a root given in code page 936 or in UTF-8 names the same
// folder, and the document's bytes (UTF-8 from a browser) join it as they are.
TEST(HttpTables, DocumentPathIsTheSystemsNameWhateverTheRootsCodePage) {
  const std::string doc = "/\xE6\x96\x87.txt";                        // UTF-8
  const std::string want = "/srv/\xE6\xA0\xB9/\xE6\x96\x87.txt";  // UTF-8
  // Two spellings of one folder name: two bytes in code page 936, three in UTF-8. Joining the
  // first to the document unconverted would put two encodings into one path.
  for (const ByteString& root : {ByteString(std::string("/srv/\xB8\xF9")),  // 936
                                 ByteString(std::string("/srv/\xE6\xA0\xB9"), CP_UTF8)}) {
    SCOPED_TRACE(root.code_page());
    const ByteString p = TYQ_HTTP_Base::document_path(root, doc);
    EXPECT_EQ(p.str(), want);
    // The code page belongs to the result as much as the bytes do: it marks the joined path as
    // UTF-8 even when the root came in as 936.
    EXPECT_EQ(p.code_page(), CP_UTF8);
    EXPECT_EQ(file_os_name(p), want) << "the file layer takes it as it is";
  }
}

TEST(HttpTables, DocumentPathRefusesTraversalFormsFromTheWire) {
  // The forms arrive percent-coded; the parse decodes them into Document.
  const char* targets[] = {"/../x",       "/..%2fx",   "/..%5c..%5cx", "/%2e%2e/x", "/a/%2E%2E/%2E%2E/x",
                           "/%u002e%u002e/x", "/a%00.htm", "/.%2e/x",      "/x/..%5c"};
  for (const char* t : targets) {
    THttp_Request r;
    // The target goes through the real parse because the mapping itself does not decode: "%2e",
    // "%5c" and "%u002e" have to become dots and backslashes first.
    r.Init_header(ByteString(std::string("GET ") + t + " HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(TYQ_HTTP_Base::document_path("/srv/www", r.Document.view()).str(), "") << t << " -> " << r.Document.str();
  }
  // Coded once more, the same bytes are only an odd name below the root.
  THttp_Request r;
  // "%25" decodes to "%", which leaves "..%5c" as one ordinary name. A second decoding would turn
  // it into ".." and a separator, so this row pins that the target is decoded once.
  r.Init_header("GET /..%255c HTTP/1.1\r\n\r\n");
  EXPECT_EQ(TYQ_HTTP_Base::document_path("/srv/www", r.Document.view()).str(), "/srv/www/..%5c");
}

// ---- the answer writer ----

struct WriterCase {
  const char* name;
  // Runs before Send_header and prepares the response. The connection is passed too, for the case
  // that sets a pending size on it. The lambdas capture nothing, which is what lets them convert
  // to a plain function pointer.
  void (*setup)(Thttp_Response& r, MemoryConn& c);
  std::string bytes;
};

// Whole answers are compared, so the order of the head is pinned as well: status line,
// Content-type, the handler's own headers in the order they were set, Connection, Server,
// Content-Length, Content-Range.
TEST(HttpWriter, GoldenAnswers) {
  const WriterCase cases[] = {
      {"plain handler",
       [](Thttp_Response& r, MemoryConn&) {
         r.SetHeaders("X-A", "1");
         r.SetHeaders("set-cookie", "k=v");
         r.Response200("hello");
       },
       "HTTP/1.1 200 OK\r\nContent-type: text/html\r\nX-A: 1\r\nset-cookie: k=v\r\nConnection: Close\r\n"
       "Content-Length: 5\r\n\r\nhello"},
      {"json keeps the charset, keep-alive, server",
       [](Thttp_Response& r, MemoryConn&) {
         r.set_content_Type("application/json");
         r.CharSet = "utf-8";
         r.KeepAlive = true;
         r.Server = "qs";
         // Names and values alternate in the list. The text has one blank after the comma, which
         // brings it to the 16 bytes announced.
         r.ResponJson({"a", 1, "b", "x"});
       },
       "HTTP/1.1 200 OK\r\nContent-type: application/json; charset=utf-8\r\nConnection: Keep-Alive\r\n"
       "Server: qs\r\nContent-Length: 16\r\n\r\n{\"a\":1, \"b\":\"x\"}"},
      {"image drops the charset",
       [](Thttp_Response& r, MemoryConn&) {
         r.set_content_Type("image/png");
         r.CharSet = "utf-8";
         // An empty reason does not blank the status line; "OK" goes out.
         r.Response(200, "", "PNG");
       },
       "HTTP/1.1 200 OK\r\nContent-type: image/png\r\nConnection: Close\r\nContent-Length: 3\r\n\r\nPNG"},
      {"text keeps the charset",
       [](Thttp_Response& r, MemoryConn&) {
         r.CharSet = "gbk";
         r.Response200("t");
       },
       "HTTP/1.1 200 OK\r\nContent-type: text/html; charset=gbk\r\nConnection: Close\r\nContent-Length: 1\r\n\r\nt"},
      {"length -1 sends no length and no body",
       [](Thttp_Response& r, MemoryConn&) {
         r.Response200("streamed later");
         // -1 wins over the 14 bytes set just before: neither a length nor those bytes are sent.
         r.Content_length = -1;
       },
       "HTTP/1.1 200 OK\r\nContent-type: text/html\r\nConnection: Close\r\n\r\n"},
      {"length from the connection's pending body",
       [](Thttp_Response& r, MemoryConn& c) {
         // With no body and no length set on the response, the size that the connection reports as
         // pending becomes the Content-Length.
         c.sending_size = 123456;
         r.set_content_Type("video/mp4");
       },
       "HTTP/1.1 200 OK\r\nContent-type: video/mp4\r\nConnection: Close\r\nContent-Length: 123456\r\n\r\n"},
      {"range to the end",
       [](Thttp_Response& r, MemoryConn&) {
         r.set_responseCode(206);
         r.set_responseCodeText("Partial Content");
         r.Content_length = 50;
         // The last byte sent in Content-Range comes from start and part length, 100 + 50 - 1 =
         // 149, and not from the end field, which is 0 here as after parsing "bytes=100-".
         r.Range = {true, 100, 0, 50, 1000};
       },
       "HTTP/1.1 206 Partial Content\r\nContent-type: text/html\r\nConnection: Close\r\nContent-Length: 50\r\n"
       "Content-Range: bytes 100-149/1000\r\n\r\n"},
      {"not found",
       [](Thttp_Response& r, MemoryConn&) {
         r.KeepAlive = true;
         // Overrides the KeepAlive set above, so the head says Close, and puts the 15-byte default
         // text in place of the empty body.
         r.Response404("");
       },
       "HTTP/1.1 404 ERROR\r\nContent-type: text/html\r\nConnection: Close\r\nContent-Length: 15\r\n\r\n"
       "File not found."},
      {"redirect keeps the body",
       [](Thttp_Response& r, MemoryConn&) {
         r.Response200("b");
         // Changes the status and adds Location but leaves Content alone, so the "b" from before
         // still goes out.
         r.ReDirect("/next");
       },
       "HTTP/1.1 302 Moved Temporarily\r\nContent-type: text/html\r\nLocation: /next\r\nConnection: Close\r\n"
       "Content-Length: 1\r\n\r\nb"},
      {"a header that would split the head is left out",
       [](Thttp_Response& r, MemoryConn&) {
         // The Location is dropped as a whole, not trimmed at the line end, and the 302 is still
         // sent without it. A line end in a header name has the same effect, while the valid X-Ok
         // goes through.
         r.ReDirect("/x\r\nSet-Cookie: evil=1\r\n\r\n<html>");
         r.SetHeaders("X-Bad\nName", "v");
         r.SetHeaders("X-Ok", "v");
       },
       "HTTP/1.1 302 Moved Temporarily\r\nContent-type: text/html\r\nX-Ok: v\r\nConnection: Close\r\n"
       "Content-Length: 0\r\n\r\n"},
      {"505 and 401",
       [](Thttp_Response& r, MemoryConn&) {
         r.Response401("who?");
         // The later call replaces the status, the reason and the body, so nothing of the 401
         // reaches the wire.
         r.Response505("boom");
       },
       "HTTP/1.1 505 Internal Error\r\nContent-type: text/html\r\nConnection: Close\r\nContent-Length: 4\r\n\r\nboom"},
  };
  for (const WriterCase& c : cases) {
    MemoryConn conn;
    Thttp_Response r;
    r.Init();
    r.set_Conn(&conn);
    c.setup(r, conn);
    r.Send_header();
    EXPECT_EQ(conn.sent, c.bytes) << c.name;
    EXPECT_TRUE(r.HeaderHaveBeenSent) << c.name;
    // A second call sends nothing more.
    const size_t before = conn.sent.size();
    r.Send_header();
    EXPECT_EQ(conn.sent.size(), before) << c.name;
  }
}

TEST(HttpWriter, SplittingHeadersAreCounted) {
  MemoryConn conn;
  Thttp_Response r;
  r.set_Conn(&conn);
  // A lone \r is enough to drop a header, and so is the lone \n in the next one, which makes the
  // count 2.
  r.ReDirect("/x\rY");
  r.SetHeaders("X-A", "a\nb");
  r.Send_header();
  EXPECT_EQ(r.dropped_headers(), 2);
  EXPECT_EQ(conn.sent.find("X-A"), std::string::npos);
  EXPECT_EQ(conn.sent.find("Location"), std::string::npos);
}

TEST(HttpWriter, ExpiresIsTheSameMomentInGmt) {
  // A moment given as a local date-time must come out as that moment in GMT, whatever zone
  // the process runs in (the test also runs under other TZ values).
  const int64_t ms = 1'700'000'000'000;  // Tue, 14 Nov 2023 22:13:20 GMT
  const time_t secs = static_cast<time_t>(ms / 1000);
  tm g{};
  ASSERT_NE(::gmtime_r(&secs, &g), nullptr);
  char want[64];
  // strftime returns 0 when the text does not fit, and the buffer must not be used then.
  ASSERT_GT(::strftime(want, sizeof want, "%a, %d %b %Y %H:%M:%S GMT", &g), 0u);

  MemoryConn conn;
  Thttp_Response r;
  r.set_Conn(&conn);
  // The conversion gives local time, so the writer has to turn it back. Printing it unchanged
  // would pass in a GMT zone and fail in the others.
  r.Expires = msec_to_datetime(ms);
  r.Send_header();
  // The line ends on both sides make this a match of the complete header line.
  EXPECT_NE(conn.sent.find(std::string("\r\nExpires: ") + want + "\r\n"), std::string::npos) << conn.sent;
}

TEST(HttpWriter, NothingWithoutAConnectionAndContentDataOnlyAfterTheHead) {
  Thttp_Response r;
  r.Response200("x");
  r.Send_header();
  // Without a connection the call leaves the flag unset, so the same answer can still go out once
  // a connection is there. A set flag would make the later Send_header do nothing.
  EXPECT_FALSE(r.HeaderHaveBeenSent);
  MemoryConn conn;
  r.set_Conn(&conn);
  EXPECT_EQ(r.send_content_data("abc", 3), 0);
  EXPECT_EQ(conn.sent, "");
  r.Send_header();
  EXPECT_EQ(r.send_content_data("abc", 3), 3);
  // The "x" is the body that went out with the head, and "abc" follows it directly, with no bytes
  // between them.
  EXPECT_EQ(conn.sent.substr(conn.sent.size() - 4), "xabc");
}

TEST(HttpWriter, InitResetsTheAnswer) {
  MemoryConn conn;
  Thttp_Response r;
  r.set_Conn(&conn);
  r.SetHeaders("X", "1");
  // Gives fields values other than the defaults, so the checks after Init cannot pass by accident.
  r.Response(500, "Bad", "body");
  r.CharSet = "x";
  r.Range.enabled = true;
  r.Send_header();
  r.Init();
  EXPECT_EQ(r.responseCode(), 200);
  EXPECT_EQ(r.responseCodeText().str(), "OK");
  EXPECT_FALSE(r.HeaderHaveBeenSent);
  EXPECT_TRUE(r.AutoResponse);
  EXPECT_EQ(r.Content_length, 0);
  EXPECT_TRUE(r.Content.empty());
  EXPECT_FALSE(r.Range.enabled);
  EXPECT_EQ(r.CharSet.str(), "");
  // The handler's "X" is gone, and the one header left is the default Content-type.
  EXPECT_EQ(r.Headers().Count(), 1);
  EXPECT_EQ(r.Headers().GetName_idx(0).str(), "Content-type");
  EXPECT_EQ(r.content_Type().str(), "text/html");
}

// ---- the deferred answer ----

TEST(HttpAsync, UuidAndClamps) {
  auto a = TYQ_Async_Response::Create_Async_Response();
  const std::string id = a->uuid().str();
  ASSERT_EQ(id.size(), 22u);
  EXPECT_EQ(id.substr(0, 2), "AS");
  // The 20 digits after "AS" do not start with a zero.
  EXPECT_NE(id[2], '0');
  for (size_t i = 2; i < id.size(); ++i) EXPECT_TRUE(id[i] >= '0' && id[i] <= '9') << id;
  EXPECT_NE(TYQ_Async_Response::Create_Async_Response()->uuid(), a->uuid());
  EXPECT_EQ(a->state(), TYQ_Async_Response::kWaiting);

  testing::ManualClock clock;
  // Zero and negative times become 30 seconds, and anything above 120 seconds is cut to that; 1 ms
  // is kept, so there is no lower limit beyond zero.
  const std::pair<int32_t, int32_t> clamps[] = {{0, 30'000}, {-5, 30'000}, {1, 1}, {120'000, 120'000},
                                                 {120'001, 120'000}, {500'000, 120'000}};
  for (const auto& [given, armed] : clamps) {
    a->SetTimeoutDefault(given, 504, "late");
    EXPECT_EQ(a->timeout_rec().timeout_msec, armed) << given;
    // The deadline is absolute: the clock's present time plus the limited time. The clock stands
    // still during the loop, so the comparison can be exact.
    EXPECT_EQ(a->timeout_rec().abs_timeout_msec, clock.get() + armed) << given;
  }
}

TEST(HttpAsync, TimeOutAnswersAndLaterResultsAreIgnored) {
  testing::ManualClock clock;
  MemoryConn conn;
  Thttp_Response r;
  r.set_Conn(&conn);
  // Creates the deferred answer, links it to this response and turns AutoResponse off, so the 202
  // waits for its 500 ms.
  r.DelayResponse(202, "delayed", 500);
  ASSERT_TRUE(r.async_resp);
  EXPECT_FALSE(r.AutoResponse);
  EXPECT_EQ(r.async_resp->link_resp(), &r);
  EXPECT_FALSE(r.async_resp->docheck());
  clock.advance(499);
  EXPECT_FALSE(r.async_resp->docheck());
  // Brings the clock to exactly 500 ms. The deadline itself already counts as timed out; at 499 it
  // did not.
  clock.advance(1);
  EXPECT_TRUE(r.async_resp->docheck());
  EXPECT_EQ(r.async_resp->state(), TYQ_Async_Response::kTimedOut);
  r.async_resp->finished(200, "too late");
  // A timed-out answer is final even for a direct call on the response, not just for the deferred
  // result above.
  r.Response(201, "Created", "also late");
  EXPECT_EQ(r.responseCode(), 202);
  EXPECT_EQ(body_of(r), "delayed");
  r.Send_header();
  EXPECT_EQ(conn.sent, "HTTP/1.1 202 OK\r\nContent-type: text/html\r\nConnection: Close\r\nContent-Length: 7\r\n\r\ndelayed");
}

TEST(HttpAsync, ResultBeforeTheTimeOutWins) {
  testing::ManualClock clock;
  Thttp_Response r;
  auto a = TYQ_Async_Response::Create_Async_Response();
  a->SetTimeoutDefault(1000, 504, "timeout");
  a->finished(200, "unlinked");  // nothing to answer yet
  // A result given before the link is made does not use up the object: it stays waiting, and the
  // same call works after StartAsyncResponse.
  EXPECT_EQ(a->state(), TYQ_Async_Response::kWaiting);
  r.StartAsyncResponse(a);
  a->finished(200, "result");
  EXPECT_EQ(a->state(), TYQ_Async_Response::kAnswered);
  EXPECT_TRUE(a->docheck());
  // Goes well past the 1000 ms deadline. An answered object must not fall back to the time-out and
  // overwrite "result" with the 504.
  clock.advance(5000);
  EXPECT_TRUE(a->docheck());
  EXPECT_EQ(a->state(), TYQ_Async_Response::kAnswered);
  EXPECT_EQ(r.responseCode(), 200);
  EXPECT_EQ(body_of(r), "result");
  // Init lets go of the deferred answer; a result that still comes changes nothing.
  r.Init();
  EXPECT_FALSE(r.async_resp);
  // The test still holds the object after Init, so the link back must be cleared; otherwise the
  // late result would write into a response already reset for the next request.
  EXPECT_EQ(a->link_resp(), nullptr);
  a->finished(500, "x");
  EXPECT_TRUE(r.Content.empty());
}

TEST(HttpAsync, ZeroDelayAnswersAtOnce) {
  Thttp_Response r;
  // Zero means "answer now" here and creates no deferred object, whereas SetTimeoutDefault turns a
  // zero into 30 seconds.
  r.DelayResponse(203, "now", 0);
  EXPECT_FALSE(r.async_resp);
  EXPECT_TRUE(r.AutoResponse);
  EXPECT_EQ(r.responseCode(), 203);
  EXPECT_EQ(body_of(r), "now");
}

}  // namespace yq_http_common_test
}  // namespace qelt

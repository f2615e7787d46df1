// multipart/form-data bodies: golden bytes on the test clock (the boundary from libc's
// own local time), the names that would break out of their quotes, an empty file, the
// copy limits, and an independent python3 reader (Debian's) that splits the body at its
// first line and gives every part back.
#include <gtest/gtest.h>
#include <time.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "foundation/system/ex_funcs_time.h"
#include "http/client/yq_http_webuploader.h"
#include "support/temp_tree.h"
#include "support/test_clock.h"

namespace qelt {
namespace yq_http_webuploader_test {

constexpr int64_t kAt = 1'767'225'723'456;  // a fixed instant with milliseconds 456

// Computes the expected boundary independently of the class. It uses local time, so the digits
// depend on the machine's zone and cannot be a literal. The milliseconds are split into seconds
// and a rest: 1'767'225'723'456 gives 1'767'225'723 and 456, and the 456 ends the boundary. tm_mon
// counts from 0 and tm_year from 1900, so a tm_year of 126 is printed as 26.
std::string libc_boundary(int64_t ms) {
  const time_t s = static_cast<time_t>(ms / 1000);
  tm t{};
  localtime_r(&s, &t);
  char b[64];
  snprintf(b, sizeof b, "---------------------------%02d%02d%02d%02d%02d%02d%03d", t.tm_mon + 1, t.tm_mday,
           t.tm_year % 100, t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(ms % 1000));
  return b;
}

// Reads the whole body with one call and rewinds afterwards, so the stream can be read again. The
// count Read returns is not checked: if fewer bytes come than Size announces, the rest of the
// string stays zero.
std::string body_of(TYQ_MultiPart_FormDataStream& m) {
  std::string s(static_cast<size_t>(m.Size()), '\0');
  m.SetPosition(0);
  m.Read(s.data(), static_cast<int32_t>(s.size()));
  m.SetPosition(0);
  return s;
}

// A source that claims more than it gives.
class ShortStream : public TStream {
 public:
  // Gives one byte per call whatever n is, and 0 after the third. A copier has to go on after
  // short reads and take 0, not Size, as the end.
  int32_t Read(void* b, int32_t n) override {
    if (given_ >= 3 || n <= 0) return 0;
    static_cast<char*>(b)[0] = 'x';
    ++given_;
    return 1;
  }
  int32_t Write(const void*, int32_t) override { return 0; }
  int64_t Seek(int64_t, TSeekOrigin) override { return 0; }
  int64_t Size() override { return 1'000'000; }

 private:
  int given_ = 0;
};

TEST(MultipartBody, GoldenBytesOnTheTestClock) {
  // The clock has to stand still before the streams are made, since the boundary comes from the
  // current time; otherwise m and twin could differ by a millisecond.
  testing::ManualClock clock(kAt);
  TYQ_MultiPart_FormDataStream m, twin;
  const std::string b = libc_boundary(kAt);
  EXPECT_EQ(m.Boundary(), b);
  EXPECT_EQ(twin.Boundary(), b) << "the same millisecond, the same boundary";
  EXPECT_EQ(m.RequestContentType(), "multipart/form-data; boundary=" + b);

  m.AddFormField("filename", "a b&\xC3\xBC");
  TYQ_MemoryStream src;
  src.Write("hello", 5);
  // AddFile copies from the source's current position, which stands at 5 after the write; without
  // the rewind the part would be empty.
  src.SetPosition(0);
  m.AddFile("data", "/x/y\\f.txt", "application/octet-stream", src, 0);
  TYQ_MemoryStream empty;
  m.AddFile("e\"vil\r\nX: 1", "none", "text/plain", empty, 0);
  // Appends the closing boundary line and rewinds. Bodies read without this call end after the
  // last part's line end, as the next test relies on.
  m.PrepareStreamForDispatch();
  EXPECT_EQ(m.Position(), 0);
  // Field values are percent-encoded throughout, so the space, the ampersand and both UTF-8 bytes
  // change. In the part name the quote, CR and LF are encoded while the colon and space stay. The
  // file name loses its path at either kind of slash. An empty file leaves its head's empty line
  // followed directly by the part's line end.
  const std::string want = b +
                           "\r\nContent-Disposition: form-data; name=\"filename\"\r\n\r\na%20b%26%C3%BC\r\n" + b +
                           "\r\nContent-Disposition: form-data; name=\"data\"; filename=\"f.txt\"\r\n"
                           "Content-Type: application/octet-stream\r\n\r\nhello\r\n" +
                           b +
                           "\r\nContent-Disposition: form-data; name=\"e%22vil%0D%0AX: 1\"; filename=\"none\"\r\n"
                           "Content-Type: text/plain\r\n\r\n\r\n" +
                           b + "--\r\n";
  EXPECT_EQ(body_of(m), want);
  EXPECT_EQ(m.Size(), static_cast<int64_t>(want.size()));
}

TEST(MultipartBody, CopyLimitsAndShortSources) {
  TYQ_MemoryStream src;
  const std::string data(1000, 'd');
  src.Write(data.data(), 1000);
  // A positive add_size is an upper limit, and zero or less means everything left. From position
  // 950 of 1000 a limit of 100 copies 50; from 1000 nothing is left, so the part is empty.
  struct Case {
    int64_t pos, add_size;
    size_t copied;
  } cases[] = {{950, 100, 50}, {0, 100, 100}, {0, 0, 1000}, {0, -1, 1000}, {1000, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.pos) + " " + std::to_string(c.add_size));
    TYQ_MultiPart_FormDataStream m;
    src.SetPosition(c.pos);
    m.AddFile("f", "n", "t", src, c.add_size);
    const std::string body = body_of(m);
    // The first empty line ends the only part's head, so all that follows is the copied content
    // and its line end.
    const size_t at = body.find("\r\n\r\n") + 4;
    EXPECT_EQ(body.substr(at), std::string(c.copied, 'd') + "\r\n");
  }
  TYQ_MultiPart_FormDataStream m;
  ShortStream short_src;
  m.AddFile("f", "n", "t", short_src, 0);
  EXPECT_TRUE(body_of(m).ends_with("\r\n\r\nxxx\r\n"));

  testing::TempDir dir;
  testing::write_file(dir / "up.bin", "file bytes");
  TYQ_MultiPart_FormDataStream fm;
  fm.AddFile("data", ByteString(dir / "up.bin"), "application/octet-stream");
  EXPECT_TRUE(body_of(fm).ends_with("filename=\"up.bin\"\r\nContent-Type: application/octet-stream\r\n\r\nfile bytes\r\n"));
  TYQ_MultiPart_FormDataStream missing;
  // A missing file fails when it is added, before any of the body is sent.
  EXPECT_ANY_THROW(missing.AddFile("data", ByteString(dir / "none"), "x"));
}

// A file added by name is read from disk as the body is read: reads of any size across
// the parts give the body a whole read gives, a later change to the file shows, and a file
// that shrank ends the read at its end rather than making bytes up.
TEST(MultipartBody, AFileAddedByNameIsReadFromDiskAsTheBodyIsRead) {
  testing::TempDir dir;
  const std::string path = dir / "disk.bin";
  std::string content;
  // The letters repeat every 23 bytes, and none of the read sizes below is a multiple of 23, so a
  // read that lost or repeated one chunk would not match.
  for (int i = 0; i < 200'000; ++i) content += static_cast<char>('a' + i % 23);
  testing::write_file(path, content);
  TYQ_MultiPart_FormDataStream m;
  m.AddFormField("before", "1");
  m.AddFile("data", ByteString(path), "application/octet-stream");
  m.AddFormField("after", "2");
  m.PrepareStreamForDispatch();
  const std::string whole = body_of(m);
  const std::string head = "Content-Type: application/octet-stream\r\n\r\n";
  const size_t at = whole.find(head) + head.size();
  ASSERT_EQ(whole.substr(at, content.size()), content);
  EXPECT_EQ(whole.substr(at + content.size(), 2), "\r\n");
  EXPECT_EQ(m.Size(), static_cast<int64_t>(whole.size()));
  // The sizes run from single bytes to one more than 64 KiB, so reads start and end inside heads,
  // inside the file and across the joins between parts. The last size needs four reads, the fourth
  // of them short.
  for (const int32_t step : {1, 7, 4096, 65'537}) {
    SCOPED_TRACE(step);
    std::string got;
    std::vector<char> buf(static_cast<size_t>(step));
    m.SetPosition(0);
    for (int32_t n; (n = m.Read(buf.data(), step)) > 0;) got.append(buf.data(), static_cast<size_t>(n));
    EXPECT_TRUE(got == whole);
  }
  // The body ends in two dashes, CR and LF, so three bytes from the end one dash is left. The
  // zeroed buffer terminates the string for the comparison.
  m.Seek(-3, TSeekOrigin::soEnd);
  char end[8] = {};
  EXPECT_EQ(m.Read(end, 8), 3);
  EXPECT_STREQ(end, "-\r\n");

  // Rewritten in place (same length): the body carries the bytes on disk now.
  std::string changed = content;
  // The pattern uses only letters, so the mark cannot match the old byte.
  changed[100'000] = '#';
  testing::write_file(path, changed);
  m.SetPosition(0);
  EXPECT_EQ(body_of(m).substr(at, content.size()), changed);
  // Cut short: a read stops where the file ends.
  testing::write_file(path, content.substr(0, 1000));
  std::string got(whole.size(), '\0');
  m.SetPosition(0);
  // Everything before the file and its remaining 1000 bytes arrive, then the read stops. The next
  // read gives 0 as well: the body does not go on with the line end or the field after the file,
  // which would put them at the wrong offsets.
  EXPECT_EQ(m.Read(got.data(), static_cast<int32_t>(got.size())), static_cast<int32_t>(at + 1000));
  EXPECT_EQ(m.Read(got.data(), 10), 0);

  // An empty file: its head and the line end only.
  testing::write_file(dir / "empty.bin", "");
  TYQ_MultiPart_FormDataStream e;
  e.AddFile("data", ByteString(dir / "empty.bin"), "x/y");
  EXPECT_TRUE(body_of(e).ends_with("filename=\"empty.bin\"\r\nContent-Type: x/y\r\n\r\n\r\n"));
}

// Splits at the first line of the body (the delimiter), then each part at its empty line;
// prints every part's head and its content in hex.
const char* kReader = R"(
import sys
body = open(sys.argv[1], "rb").read()
delim = body[:body.index(b"\r\n")]
assert body.endswith(b"\r\n" + delim + b"--\r\n"), "no closing line after a line end"
inner = body[len(delim) + 2 : len(body) - len(delim) - 6]
for part in inner.split(b"\r\n" + delim + b"\r\n"):
    head, _, content = part.partition(b"\r\n\r\n")
    print(head.decode("latin-1").replace("\r\n", "|"), content.hex())
)";

TEST(MultipartBody, AnIndependentReaderGetsEveryPartBack) {
  TYQ_MultiPart_FormDataStream m;
  m.AddFormField("fileSize", "12");
  TYQ_MemoryStream empty, bytes;
  m.AddFile("first", "empty.bin", "application/octet-stream", empty, 0);
  std::string bin;
  // 13 is odd, so every byte value occurs in the content, lone CR and LF bytes among them.
  for (int i = 0; i < 70000; ++i) bin += static_cast<char>(i * 13);
  bytes.Write(bin.data(), static_cast<int32_t>(bin.size()));
  bytes.SetPosition(0);
  m.AddFile("data", "dir/b.bin", "application/octet-stream", bytes, 0);
  m.AddFormField("q\"uote", "v");
  m.PrepareStreamForDispatch();
  testing::TempDir dir;
  testing::write_file(dir / "body", body_of(m));
  const auto r = testing::run_command({"/usr/bin/python3", "-c", kReader, dir / "body"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  std::string hex;
  // unsigned char keeps bytes from 0x80 up from being sign-extended, which would print more than
  // two digits.
  for (unsigned char c : bin) {
    char h[3];
    snprintf(h, sizeof h, "%02x", c);
    hex += h;
  }
  EXPECT_EQ(r.output,
            "Content-Disposition: form-data; name=\"fileSize\" 3132\n"
            "Content-Disposition: form-data; name=\"first\"; filename=\"empty.bin\"|Content-Type: "
            "application/octet-stream \n"
            "Content-Disposition: form-data; name=\"data\"; filename=\"b.bin\"|Content-Type: application/octet-stream " +
                hex +
                "\n"
                "Content-Disposition: form-data; name=\"q%22uote\" 76\n");
}

TEST(MultipartParser, ReadsOurBodiesBackWholeAndWindowed) {
  TYQ_MultiPart_FormDataStream m;
  m.AddFormField("fileSize", "12");
  TYQ_MemoryStream empty, bytes;
  m.AddFile("first", "empty.bin", "application/octet-stream", empty, 0);
  std::string bin;
  for (int i = 0; i < 200'000; ++i) bin += static_cast<char>(i * 13 + (i >> 12));
  bytes.Write(bin.data(), static_cast<int32_t>(bin.size()));
  bytes.SetPosition(0);
  m.AddFile("data", "dir/b.bin", "application/octet-stream", bytes, 0);
  m.AddFormField("q\"uote", "v w");
  m.PrepareStreamForDispatch();
  // Both ways of loading must find the same files. They differ in the fields: the windowed one
  // also lists each file part as name=filename, in body order, while the whole one lists plain
  // fields only.
  for (const bool windowed : {false, true}) {
    SCOPED_TRACE(windowed);
    TYQ_Multipart_FormParser p;
    if (windowed) {
      p.LoadFromStream_Ex(m);
    } else {
      p.LoadFromStream(m);
    }
    // The parser's delimiter includes the line end before it, so that line end is not counted as
    // part of the content.
    EXPECT_EQ(p.Boundary(), "\r\n" + m.Boundary().str());
    ASSERT_EQ(p.Files().Count(), 2);
    EXPECT_EQ(p.Files().GetItem(0)->FieldName, "first");
    EXPECT_EQ(p.Files().GetItem(0)->pos.Size, 0u);
    THTTPFile* f = p.Files().GetItem(1);
    EXPECT_EQ(f->FileName, "b.bin");
    EXPECT_EQ(f->ContentType, "application/octet-stream");
    TYQ_MemoryStream out;
    f->SaveToStream(out);
    EXPECT_EQ(out.Size(), static_cast<int64_t>(bin.size()));
    EXPECT_TRUE(std::string(reinterpret_cast<char*>(out.Memory()), static_cast<size_t>(out.Size())) == bin);
    const std::vector<ByteString> want =
        windowed ? std::vector<ByteString>{"fileSize=12", "first=empty.bin", "data=b.bin", "q%22uote=v%20w"}
                 : std::vector<ByteString>{"fileSize=12", "q%22uote=v%20w"};
    EXPECT_EQ(p.ContentFields(), want);
  }
  // Fed in pieces through the cache, parsed once the announced total is there.
  TYQ_Multipart_FormParser p;
  EXPECT_EQ(p.ParseData("x", 1), 0) << "no cached stream";
  p.set_CachedStream(std::make_unique<TYQ_MemoryStream>());
  const std::string body = body_of(m);
  // The announced total tells ParseData when to parse: pieces of 7000 bytes are only collected,
  // and no file appears until the last one completes the body.
  p.set_TotalByteCount(static_cast<int32_t>(body.size()));
  for (size_t at = 0; at < body.size(); at += 7000) {
    p.ParseData(body.data() + at, static_cast<int32_t>(std::min<size_t>(7000, body.size() - at)));
    if (at + 7000 < body.size()) {
      EXPECT_EQ(p.Files().Count(), 0);
    }
  }
  EXPECT_EQ(p.Files().Count(), 2);
  // Values are encoded once more here, so the %20 already in the body becomes %2520, while the
  // name keeps its single %22. Each pair ends with an ampersand, the last one too.
  EXPECT_EQ(p.GetFieldsAsFormData(), "fileSize=12&first=empty.bin&data=b.bin&q%22uote=v%2520w&");
}

}  // namespace yq_http_webuploader_test
}  // namespace qelt

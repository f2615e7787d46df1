// The file uplink: its head, the file after it, the end signal, buffers shorter than the
// head, files that change size after opening, links and missing files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "http/server/yq_http_proxy_file.h"
#include "support/temp_tree.h"

namespace qelt {
namespace yq_http_proxy_file_test {

std::string head_for(size_t n) {
  return "HTTP/1.0 200 OK\r\nconnection:close\r\ncontent-length: " + std::to_string(n) +
         "\r\ncontent-type:application/octet-stream\r\n\r\n";
}

std::string pattern_bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 31 + i / 251);
  return s;
}

// What a relay takes from the uplink: reads of buf_len bytes while Poll says more is
// there, up to max_reads reads (a relay that never ends fails the test instead of hanging).
std::string relay(IHttp_Uplink_Proxy& up, int32_t buf_len, int max_reads = 100000) {
  std::string out;
  std::vector<char> buf(static_cast<size_t>(buf_len));
  int64_t taken = 0;
  while (up.Poll() > 0 && max_reads-- > 0) {
    const int32_t n = up.Read_Data(taken, buf.data(), buf_len);
    if (n > 0) {
      out.append(buf.data(), static_cast<size_t>(n));
      taken += n;
    }
  }
  return out;
}

TEST(FileUplink, HeadThenFileThenEndForEveryBufferSize) {
  testing::TempDir dir;
  struct Case {
    size_t file_size;
    int32_t buf_len;
  };
  // 96 bytes is the head of a 10-byte file: 100 takes it whole (the file comes after it),
  // 50 and 1 cut it.
  const Case cases[] = {{10, 32768}, {10, 100}, {10, 50}, {10, 1}, {0, 8192}, {0, 7},
                        {100'000, 100}, {100'000, 32768}, {1, 1}};
  for (const Case& c : cases) {
    const std::string path = dir / ("f" + std::to_string(c.file_size));
    const std::string data = pattern_bytes(c.file_size);
    testing::write_file(path, data);
    auto up = TYQ_Http_proxy_from_file::CreateProxylink(ByteString(path));
    ASSERT_TRUE(up);
    SCOPED_TRACE(std::to_string(c.file_size) + " bytes, buffer " + std::to_string(c.buf_len));
    EXPECT_EQ(up->Response_Code(), 200);
    EXPECT_EQ(up->Response_Text().str(), "");
    // A 0-byte file still gets its head before the end is reported.
    EXPECT_EQ(up->Poll(), 1);
    EXPECT_EQ(relay(*up, c.buf_len), head_for(c.file_size) + data);
    EXPECT_EQ(up->Poll(), -99);
    char b[16];
    EXPECT_EQ(up->Read_Data(0, b, sizeof b), 0);
  }
}

TEST(FileUplink, FirstReadIsTheHeadAlone) {
  testing::TempDir dir;
  testing::write_file(dir / "ten", "0123456789");
  auto up = TYQ_Http_proxy_from_file::CreateProxylink(ByteString(dir / "ten"));
  ASSERT_TRUE(up);
  auto* file_up = dynamic_cast<TYQ_Http_proxy_from_file*>(up.get());
  ASSERT_NE(file_up, nullptr);
  EXPECT_EQ(file_up->FileName().str(), dir / "ten");
  EXPECT_FALSE(file_up->RT.is_header_sent);
  char buf[8192];
  const int32_t n = up->Read_Data(0, buf, sizeof buf);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)),
            "HTTP/1.0 200 OK\r\nconnection:close\r\ncontent-length: 10\r\n"
            "content-type:application/octet-stream\r\n\r\n");
  EXPECT_TRUE(file_up->RT.is_header_sent);
  EXPECT_EQ(up->Poll(), 1);
  EXPECT_EQ(up->Read_Data(12345, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "0123");
  EXPECT_EQ(up->Read_Data(0, buf, sizeof buf), 6);
  EXPECT_EQ(std::string(buf, 6), "456789");
  EXPECT_EQ(up->Poll(), -99);
}

TEST(FileUplink, ClientBytesAreDiscarded) {
  testing::TempDir dir;
  testing::write_file(dir / "f", "abc");
  auto up = TYQ_Http_proxy_from_file::CreateProxylink(ByteString(dir / "f"));
  ASSERT_TRUE(up);
  EXPECT_EQ(up->Write_Data("POST body", 9), 0);
  EXPECT_EQ(relay(*up, 4096), head_for(3) + "abc");
}

TEST(FileUplink, GrownFileSendsOnlyWhatTheHeadAnnounced) {
  testing::TempDir dir;
  const std::string path = dir / "grows";
  const std::string first = pattern_bytes(1000);
  testing::write_file(path, first);
  auto up = TYQ_Http_proxy_from_file::CreateProxylink(ByteString(path));
  ASSERT_TRUE(up);
  {
    FILE* f = std::fopen(path.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    const std::string more(500, 'M');
    std::fwrite(more.data(), 1, more.size(), f);
    std::fclose(f);
  }
  EXPECT_EQ(relay(*up, 300), head_for(1000) + first);
  EXPECT_EQ(up->Poll(), -99);
}

TEST(FileUplink, ShrunkFileEndsInsteadOfPollingForever) {
  testing::TempDir dir;
  const std::string path = dir / "shrinks";
  testing::write_file(path, pattern_bytes(100'000));
  auto up = TYQ_Http_proxy_from_file::CreateProxylink(ByteString(path));
  ASSERT_TRUE(up);
  ASSERT_EQ(::truncate(path.c_str(), 10), 0);
  const std::string got = relay(*up, 65536, 1000);
  EXPECT_EQ(up->Poll(), -99);
  EXPECT_EQ(got, head_for(100'000) + pattern_bytes(10));
}

TEST(FileUplink, LinksAreFollowedAndMissingFilesGiveNothing) {
  testing::TempDir dir;
  testing::write_file(dir / "target", "linked bytes");
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
  auto up = TYQ_Http_proxy_from_file::CreateProxylink(ByteString(dir / "link"));
  ASSERT_TRUE(up);
  EXPECT_EQ(relay(*up, 4096), head_for(12) + "linked bytes");
  EXPECT_FALSE(TYQ_Http_proxy_from_file::CreateProxylink(ByteString(dir / "missing")));
  EXPECT_FALSE(TYQ_Http_proxy_from_file::CreateProxylink(ByteString(dir / "dangling")));
  EXPECT_FALSE(TYQ_Http_proxy_from_file::CreateProxylink(ByteString("")));
  // A folder exists but is no file: the open error of the file layer comes out.
  EXPECT_THROW(TYQ_Http_proxy_from_file::CreateProxylink(ByteString(dir.path())), std::system_error);
}

}  // namespace yq_http_proxy_file_test
}  // namespace qelt

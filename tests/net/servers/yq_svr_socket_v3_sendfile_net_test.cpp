// File and data-source sends of the mixed server's connections: the exact bytes a TCP peer
// and our KCP client receive, the close when done, and the output levels at which a send
// waits for a peer that does not read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/kcp/yq_kcp_udp_class.h"
#include "net/servers/yq_svr_socket_v3.h"
#include "support/kcp_test_peers.h"
#include "support/pipe_signal.h"
#include "support/tcp_loopback.h"
#include "support/temp_tree.h"
#include "support/test_clock.h"
#include "support/wait.h"

namespace qelt {
namespace yq_svr_socket_v3_sendfile_net_test {

using testing::pattern;
using testing::TempDir;
using testing::wait_for;
using testing::write_file;

struct SendfileSvr {
  TYQ_Socket_svr_New_mix svr;
  std::atomic<int> connected{0};
  SendfileSvr() {
    svr.bind_ip = ByteString("127.0.0.1");
    svr.onConnected = [this](TYQ_Socket_svr_conn_v3*) { connected.fetch_add(1); };
    svr.SetActive(true);
  }
  ~SendfileSvr() { svr.SetActive(false); }
  std::shared_ptr<TYQ_Socket_svr_conn_v3> first() {
    return svr.ForEachConn([](TYQ_Socket_svr_conn_v3*, int64_t, bool& stop) { stop = true; }, 0);
  }
};

// A TCP peer or our KCP client that keeps everything the server sends until it closes.
class SendfilePeer {
 public:
  SendfilePeer(bool kcp, int32_t port) : kcp_(kcp) {
    if (!kcp) {
      fd_ = testing::connect_loopback(port);
      return;
    }
    cli_ = std::make_unique<TYQ_KCP_UDP_Cli>(true);
    cli_->onDataCome = [this](TYQ_KCP_UDP_Cli*, Tfifo_Mem_stream* data) {
      const ByteString b = data->asString(0);
      data->Delete(static_cast<int32_t>(b.size()));
      std::lock_guard g(m_);
      got_.append(b.view());
      return true;
    };
    cli_->set_ServerHost("127.0.0.1:" + std::to_string(port));
    cli_->SetActive(true);
  }
  ~SendfilePeer() {
    if (fd_ >= 0) close_fd(fd_);
    if (cli_) cli_->SetActive(false);
  }
  bool up() const { return kcp_ ? cli_->connected() : fd_ >= 0; }
  int fd() const { return fd_; }
  // Everything received until the server closed; "<open>" appended when it did not.
  std::string until_close() {
    if (kcp_) {
      const bool closed = wait_for([&] { return !cli_->Active(); });
      std::lock_guard g(m_);
      return closed ? got_ : got_ + "<open>";
    }
    std::string out;
    char buf[65536];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (poll_retry(&p, 1, 60'000) <= 0) return out + "<open>";
      const ssize_t n = read_some(fd_, buf, sizeof buf);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  bool kcp_;
  int fd_ = -1;
  std::unique_ptr<TYQ_KCP_UDP_Cli> cli_;
  std::mutex m_;
  std::string got_;
};

// What the block callbacks saw; they run on the worker, read once the send has ended.
// A client of the server whose receive buffer is 64 KiB, so the kernel holds only a little
// of what is sent; -1 when it cannot connect.
int connect_small_window(int32_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 65536;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) close_fd(fd);
    return -1;
  }
  return fd;
}

// Everything a connection brings until the peer closes it (or a minute passes without a
// byte).
std::string read_until_closed(int fd) {
  std::string got;
  char buf[65536];
  for (;;) {
    pollfd pf{fd, POLLIN, 0};
    if (poll_retry(&pf, 1, 60'000) <= 0) break;
    const ssize_t n = read_some(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

struct SendfileBlocks {
  std::vector<std::pair<int64_t, int32_t>> before, after;  // (position, length)
  bool bytes_match = true;                                 // the block is the file's bytes there
  int32_t max_queued = 0;                                  // out_buf after a block was queued
  const std::string* file = nullptr;
};

void sendfile_before(void* user, int64_t pos, const void* data, int32_t len, Tfifo_Mem_stream*) {
  auto* b = static_cast<SendfileBlocks*>(user);
  b->before.emplace_back(pos, len);
  b->bytes_match = b->bytes_match && b->file->compare(static_cast<size_t>(pos), static_cast<size_t>(len),
                                                      static_cast<const char*>(data), static_cast<size_t>(len)) == 0;
}

void sendfile_after(void* user, int64_t pos, const void*, int32_t len, Tfifo_Mem_stream* out) {
  auto* b = static_cast<SendfileBlocks*>(user);
  b->after.emplace_back(pos, len);
  b->max_queued = std::max(b->max_queued, out->DataLength());
}

TEST(MixSendfileTest, FileBytesReachTcpAndKcpPeers) {
  struct Case {
    const char* name;
    size_t file_size;
    int64_t offset, length;
    uint16_t block;
    bool close_when_done;
    size_t want_from, want_len;  // the part of the file the peer gets
  };
  const Case cases[] = {
      {"empty file", 0, 0, 0, 0, true, 0, 0},
      {"whole file above the stop level", 3'300'001, 0, 0, 0, true, 0, 3'300'001},
      {"slice in 1000-byte blocks, kept open", 300'000, 70'000, 20'001, 1000, false, 70'000, 20'001},
      {"negative offset, length past the end", 5000, -5, 10'000, 0, true, 0, 5000},
  };
  TempDir dir;
  for (bool kcp : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kcp ? "KCP: " : "TCP: ") + c.name);
      const std::string file = pattern(c.file_size, c.file_size + 3);
      const std::string path = dir / "f.bin";
      write_file(path, file);
      SendfileSvr f;
      SendfilePeer peer(kcp, f.svr.Listen_port());
      ASSERT_TRUE(wait_for([&] { return peer.up() && f.connected == 1; }));
      auto conn = f.first();
      ASSERT_NE(conn, nullptr);

      SendfileBlocks blocks;
      blocks.file = &file;
      TYQ_Sendfile_Params p;
      p.userData = &blocks;
      p.offset = c.offset;
      p.want_Send_length = c.length;
      p.BlockSize = c.block;
      p.beforeSend_func = sendfile_before;
      p.AfterSend_Func = sendfile_after;
      ASSERT_TRUE(conn->yq_sendfile(ByteString(path), c.close_when_done, &p));
      EXPECT_EQ(p.offset, std::max<int64_t>(c.offset, 0)) << "a negative offset is written back as 0";
      std::string want = file.substr(c.want_from, c.want_len);
      if (!c.close_when_done) {
        ASSERT_TRUE(wait_for([&] { return !conn->Sendfile_Enabled(); }));
        EXPECT_EQ(conn->SendData("#end", 4, true), 4) << "still open after the file";
        want += "#end";
      }
      const std::string got = peer.until_close();
      EXPECT_EQ(got.size(), want.size());
      EXPECT_TRUE(got == want);
      ASSERT_TRUE(wait_for([&] { return !conn->Sendfile_Enabled(); }));
      // Blocks follow each other through the range, each seen before and after queueing.
      EXPECT_EQ(blocks.before, blocks.after);
      EXPECT_TRUE(blocks.bytes_match);
      int64_t next = static_cast<int64_t>(c.want_from);
      for (auto [pos, len] : blocks.after) {
        EXPECT_EQ(pos, next);
        next += len;
      }
      EXPECT_EQ(next, static_cast<int64_t>(c.want_from + c.want_len));
      if (c.block == 1000) {
        ASSERT_EQ(blocks.after.size(), 21u);
        EXPECT_EQ(blocks.after.front().second, 1000);
        EXPECT_EQ(blocks.after.back().second, 1) << "the last block is what the length leaves";
      }
    }
  }
}

// Without hooks a file goes straight from the page cache (TCP) or is read once into the
// output; either way its bytes follow what was queued before it.
TEST(MixSendfileTest, FilesWithoutHooksFollowWhatWasQueuedBeforeThem) {
  TempDir dir;
  const std::string file = pattern(3'300'001, 8);
  write_file(dir / "f.bin", file);
  struct Case {
    int64_t offset, length;
    std::string want;
  };
  const Case cases[] = {{0, 0, file}, {1000, 700'000, file.substr(1000, 700'000)}, {3'300'000, 50, file.substr(3'300'000)}};
  for (bool ignore_pipe : {false, true}) {
    testing::PipeSignal pipe_signal(ignore_pipe);
    for (bool kcp : {false, true}) {
      // Over KCP the file is always read into the output, whatever SIGPIPE's setting: one
      // pass of those cases is enough.
      if (kcp && ignore_pipe) continue;
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(kcp ? "KCP" : "TCP") + (ignore_pipe ? ", SIGPIPE ignored, from " : ", from ") +
                     std::to_string(c.offset));
        SendfileSvr f;
        SendfilePeer peer(kcp, f.svr.Listen_port());
        ASSERT_TRUE(wait_for([&] { return peer.up() && f.connected == 1; }));
        auto conn = f.first();
        ASSERT_NE(conn, nullptr);
        TYQ_Sendfile_Params p;
        p.offset = c.offset;
        p.want_Send_length = c.length;
        EXPECT_EQ(conn->SendString("HEAD\r\n", "\r\n"), 8);
        ASSERT_TRUE(conn->yq_sendfile(ByteString(dir / "f.bin"), true, &p));
        const std::string got = peer.until_close();
        const std::string want = "HEAD\r\n\r\n" + c.want;
        EXPECT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want) << "first difference at "
                                 << std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin();
      }
    }
  }
}

// Counts the steps of the TCP connection whose peer uses the watched port.
class SendfileStepCountConn : public TYQ_Socket_svr_conn_v3 {
 public:
  static inline std::atomic<int32_t> watched_port{-1};
  static inline std::atomic<int> watched_steps{0};

 protected:
  void Execute() override {
    TYQ_Socket_svr_conn_v3::Execute();
    if (socket_mode() == skm_tcp && Remote_port() == watched_port) watched_steps.fetch_add(1);
  }
};

// A file that leaves the connection open arrives whole, the end of its last segment
// included, without a close to push it out: copied (whole segments go while the file goes
// on) and from the page cache.
TEST(MixSendfileTest, AFileKeptOpenArrivesToItsLastByte) {
  TempDir dir;
  const std::string file = pattern(1'000'001, 11);
  write_file(dir / "f.bin", file);
  for (bool ignore_pipe : {false, true}) {
    testing::PipeSignal pipe_signal(ignore_pipe);
    SCOPED_TRACE(ignore_pipe ? "SIGPIPE ignored" : "copied");
    SendfileSvr f;
    SendfilePeer peer(false, f.svr.Listen_port());
    ASSERT_TRUE(wait_for([&] { return peer.up() && f.connected == 1; }));
    auto conn = f.first();
    ASSERT_NE(conn, nullptr);
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(conn->SendString("HEAD\r\n"), 6);
      ASSERT_TRUE(conn->yq_sendfile(ByteString(dir / "f.bin"), false));
      const std::string want = "HEAD\r\n" + file;
      const std::string got = testing::read_n(peer.fd(), want.size(), 10'000);
      EXPECT_EQ(got.size(), want.size());
      EXPECT_TRUE(got == want) << "first difference at "
                               << std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin();
      ASSERT_TRUE(wait_for([&] { return !conn->Sendfile_Enabled(); }));
    }
  }
}

// A TCP peer that stops reading a file sent from the page cache: the connection waits for
// its socket instead of being stepped over and over, and the peer gets every byte once it
// reads.
TEST(MixSendfileTest, AFileToAPeerThatDoesNotReadWaitsForItsSocket) {
  TempDir dir;
  const std::string file = pattern(8u << 20, 9);
  write_file(dir / "big.bin", file);
  testing::PipeSignal pipe_signal(true);
  testing::ManualClock clock;  // no timer second falls due meanwhile
  TYQ_Socket_svr_New_mix svr;
  svr.bind_ip = ByteString("127.0.0.1");
  svr.set_ConnClass([] { return std::make_shared<SendfileStepCountConn>(); });
  std::atomic<int> connected{0};
  svr.onConnected = [&](TYQ_Socket_svr_conn_v3*) { connected.fetch_add(1); };
  svr.onRead = [](TYQ_Socket_svr_conn_v3* c, Tfifo_Mem_stream* data) {  // the neighbour echoes
    const ByteString b = data->asString(0);
    data->Delete(static_cast<int32_t>(b.size()));
    c->SendData(b.data(), static_cast<int32_t>(b.size()));
  };
  svr.SetActive(true);
  ASSERT_TRUE(svr.Active());
  const int stuck = testing::connect_loopback(svr.Listen_port());
  const int other = testing::connect_loopback(svr.Listen_port());
  ASSERT_GE(stuck, 0);
  ASSERT_GE(other, 0);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(stuck, reinterpret_cast<sockaddr*>(&a), &len), 0);
  SendfileStepCountConn::watched_port = ntohs(a.sin_port);
  ASSERT_TRUE(wait_for([&] { return connected == 2; }));
  std::shared_ptr<TYQ_Socket_svr_conn_v3> conn = svr.ForEachConn(
      [&](TYQ_Socket_svr_conn_v3* c, int64_t, bool& stop) { stop = c->Remote_port() == SendfileStepCountConn::watched_port; },
      0);
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(conn->yq_sendfile(ByteString(dir / "big.bin"), true));
  // The stuck peer's socket fills: a round trip of the neighbour later it still has not
  // taken the whole file.
  ASSERT_TRUE(wait_for([&] {
    int queued = 0;
    return ::ioctl(stuck, FIONREAD, &queued) == 0 && queued > 0;
  }));
  ASSERT_TRUE(write_all(other, "x", 1));
  ASSERT_EQ(testing::read_n(other, 1, 10'000), "x");
  const int before = SendfileStepCountConn::watched_steps;
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(write_all(other, "y", 1));
    ASSERT_EQ(testing::read_n(other, 1, 10'000), "y");
  }
  EXPECT_LE(SendfileStepCountConn::watched_steps - before, 10);
  EXPECT_TRUE(conn->Sendfile_Enabled());
  const std::string got = read_until_closed(stuck);
  EXPECT_EQ(got.size(), file.size());
  EXPECT_TRUE(got == file);
  close_fd(stuck);
  close_fd(other);
  svr.SetActive(false);
}

// A file that grows while its copy waits for a peer that does not read goes out to its new
// end: one longer than the output's stop level, and one the output could hold whole, which
// is not read ahead while the socket takes nothing.
TEST(MixSendfileTest, AFileThatGrowsWhileItIsSentGoesToItsNewEnd) {
  for (const size_t size : {size_t{4} << 20, size_t{512} << 10}) {
    SCOPED_TRACE(size);
    TempDir dir;
    const std::string file = pattern(size, 11);
    const std::string more = pattern(70'000, 12);
    const std::string path = dir / "grows.bin";
    write_file(path, file);
    testing::PipeSignal pipe_signal(false);  // the blocks are copied through the output
    SendfileSvr f;
    // Small buffers both ways, so the send stops before the file's first end.
    UniqueFd sock(connect_small_window(f.svr.Listen_port()));
    const int fd = sock.get();
    ASSERT_GE(fd, 0);
    const int small = 65536;
    ASSERT_TRUE(wait_for([&] { return f.connected == 1; }));
    auto conn = f.first();
    ASSERT_NE(conn, nullptr);
    ASSERT_EQ(::setsockopt(conn->SocketHandle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    ASSERT_TRUE(conn->yq_sendfile(ByteString(path), true));
    ASSERT_TRUE(wait_for([&] {
      int queued = 0;
      return ::ioctl(fd, FIONREAD, &queued) == 0 && queued > 0;
    }));
    ASSERT_TRUE(conn->Sendfile_Enabled());
    {
      UniqueFd out(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
      ASSERT_TRUE(out);
      ASSERT_TRUE(write_all(out.get(), more.data(), more.size()));
    }
    const std::string got = read_until_closed(fd);
    EXPECT_EQ(got.size(), file.size() + more.size());
    EXPECT_TRUE(got == file + more);
  }
}

TEST(MixSendfileTest, NoSendWithoutARegularFile) {
  TempDir dir;
  SendfileSvr f;
  SendfilePeer peer(false, f.svr.Listen_port());
  ASSERT_TRUE(wait_for([&] { return f.connected == 1; }));
  auto conn = f.first();
  ASSERT_NE(conn, nullptr);
  TYQ_Sendfile_Params p;
  p.offset = -1;
  EXPECT_FALSE(conn->yq_sendfile(ByteString(dir / "missing.bin"), true, &p));
  EXPECT_FALSE(conn->yq_sendfile(ByteString(dir.path()), true, &p)) << "a folder";
  EXPECT_FALSE(conn->Sendfile_Enabled());
  EXPECT_EQ(p.offset, -1) << "nothing written back without a send";
  EXPECT_EQ(conn->SendData("still here", 10, true), 10);
  EXPECT_EQ(peer.until_close(), "still here");
}

// A data source over a string that counts its destruction.
struct SendfileCountedSource : TYQ_Data_source_base {
  SendfileCountedSource(std::string b, bool free_me, std::atomic<int>* freed, int64_t fail_at = -1)
      : body(std::move(b)), freed_(freed), fail_at_(fail_at) {
    SetSize(static_cast<int64_t>(body.size()));
    SetisFreeMe(free_me);
  }
  ~SendfileCountedSource() override { freed_->fetch_add(1); }
  int32_t ReadData(void* buf, int32_t len, int64_t offset) override {
    if (offset < 0 || offset >= Size()) return 0;
    if (watch) max_queued_at_read = std::max(max_queued_at_read.load(), watch->DataLength());
    int64_t end = std::min<int64_t>(Size(), offset + len);
    if (fail_at_ >= 0) end = std::min(end, fail_at_);
    if (end <= offset) return 0;
    std::copy(body.begin() + offset, body.begin() + end, static_cast<char*>(buf));
    return static_cast<int32_t>(end - offset);
  }
  std::string body;
  std::atomic<int>* freed_;
  int64_t fail_at_;
  Tfifo_Mem_stream* watch = nullptr;
  std::atomic<int32_t> max_queued_at_read{0};
};

TEST(MixSendfileTest, SourcesSendTheWantedRangeOfTheirBody) {
  const std::string a = pattern(100, 1), b = pattern(300'000, 2), c = pattern(50, 3);
  for (bool kcp : {false, true}) {
    SCOPED_TRACE(kcp ? "KCP" : "TCP");
    std::atomic<int> freed{0};
    SendfileCountedSource kept(c, false, &freed);
    {
      SendfileSvr f;
      SendfilePeer peer(kcp, f.svr.Listen_port());
      ASSERT_TRUE(wait_for([&] { return peer.up() && f.connected == 1; }));
      auto conn = f.first();
      ASSERT_NE(conn, nullptr);
      // The body is a + b + c; 300,070 bytes of it from byte 50: the end of a, b, the start of c.
      std::vector<TYQ_Data_source_base*> list{new SendfileCountedSource(a, true, &freed),
                                              new SendfileCountedSource(b, true, &freed), &kept};
      ASSERT_TRUE(conn->yq_sendFiles(list, true, 50, 300'070));
      const std::string got = peer.until_close();
      const std::string want = a.substr(50) + b + c.substr(0, 20);
      EXPECT_TRUE(got == want) << got.size() << " first difference at "
                               << std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin();
      EXPECT_EQ(freed, 2) << "the send frees only sources marked isFreeMe";
    }
    EXPECT_EQ(freed, 2);
  }
}

TEST(MixSendfileTest, ASourceThatCannotGiveItsBytesEndsTheConnection) {
  std::atomic<int> freed{0};
  SendfileSvr f;
  SendfilePeer peer(false, f.svr.Listen_port());
  ASSERT_TRUE(wait_for([&] { return f.connected == 1; }));
  auto conn = f.first();
  ASSERT_NE(conn, nullptr);
  std::vector<TYQ_Data_source_base*> list{new SendfileCountedSource("abc", true, &freed),
                                          new SendfileCountedSource("0123456789", true, &freed, 2),
                                          new SendfileCountedSource("zzz", true, &freed)};
  ASSERT_TRUE(conn->yq_sendFiles(list, false));
  EXPECT_EQ(peer.until_close(), "abc01") << "no bytes of a later source after the gap";
  ASSERT_TRUE(wait_for([&] { return freed == 3; }));
}

// A peer that reads nothing: the file send stops queueing at its levels, and everything
// arrives once the peer reads.
TEST(MixSendfileTest, SendsWaitAtTheirLevelsForAPeerThatDoesNotRead) {
  TempDir dir;
  // Twice the highest level: the kernel holds little of it (small buffers both ways).
  const std::string file = pattern(8u << 20, 5);
  write_file(dir / "big.bin", file);
  const std::string body = pattern(8u << 20, 6);
  for (bool sources : {false, true}) {
    SCOPED_TRACE(sources ? "data sources" : "file");
    SendfileSvr f;
    // Small buffers both ways, so the kernel holds a few hundred kilobytes of what is sent
    // whatever its limits for buffers it sizes itself.
    const int fd = connect_small_window(f.svr.Listen_port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(wait_for([&] { return f.connected == 1; }));
    auto conn = f.first();
    ASSERT_NE(conn, nullptr);
    const int small = 65536;
    ASSERT_EQ(::setsockopt(conn->SocketHandle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    SendfileBlocks blocks;
    blocks.file = &file;
    TYQ_Sendfile_Params p;
    p.userData = &blocks;
    p.AfterSend_Func = sendfile_after;
    std::atomic<int> freed{0};
    SendfileCountedSource src(body, false, &freed);
    src.watch = conn->out_buf();
    if (sources) {
      ASSERT_TRUE(conn->yq_sendFiles({&src}, true));
    } else {
      ASSERT_TRUE(conn->yq_sendfile(ByteString(dir / "big.bin"), true, &p));
    }
    const int32_t level = sources ? TYQ_Socket_svr_conn_v3::kSourceStopAbove : TYQ_Socket_svr_conn_v3::kFileSlowAbove;
    // Queued output climbs past the level where the send slows, and the send stays on.
    ASSERT_TRUE(wait_for([&] { return conn->out_buf()->DataLength() > level; }));
    EXPECT_TRUE(conn->Sendfile_Enabled());
    EXPECT_FALSE(conn->yq_sendFiles({}, false)) << "one send at a time";
    const std::string got = read_until_closed(fd);
    close_fd(fd);
    EXPECT_TRUE(got == (sources ? body : file)) << got.size();
    ASSERT_TRUE(wait_for([&] { return !conn->Sendfile_Enabled(); }));
    if (sources) {
      EXPECT_LE(src.max_queued_at_read, TYQ_Socket_svr_conn_v3::kSourceWaitAbove)
          << "no piece is read while more than 4 MiB wait, within a source too";
    } else {
      // Above the slow level each pass adds one small block, until the stop level.
      EXPECT_LE(blocks.max_queued, TYQ_Socket_svr_conn_v3::kFileStopAbove + TYQ_Socket_svr_conn_v3::kFileSlowBlock);
      EXPECT_TRUE(std::any_of(blocks.after.begin(), blocks.after.end(),
                              [](auto& b) { return b.second == TYQ_Socket_svr_conn_v3::kFileSlowBlock; }))
          << "above the slow level a pass reads one small block";
    }
  }
}

}  // namespace
}  // namespace qelt

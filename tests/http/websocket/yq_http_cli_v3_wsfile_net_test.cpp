// The WebSocket file transfer against a scripted python3-websockets server on 127.0.0.1
// (tests/support/ws_transfer_server.py), which refuses unmasked frames and checks every
// block it takes: magic, session, key, length, P1 in order; it reports the sha256 of what
// arrived. Clients are stepped on the test's thread (the clock hook where time matters),
// or run by a pool.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <filesystem>
#include <mutex>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "foundation/system/ex_funcs_file.h"
#include "foundation/json/ex_funcs_json.h"
#include "foundation/system/posix_io.h"
#include "foundation/digest/yq_encoder_sha1_ex.h"
#include "http/websocket/yq_http_cli_v3_wsfile.h"
#include "net/sockets/yq_idle_wait.h"
#include "storage/files/yq_file_data_source.h"
#include "storage/files/yq_file_io.h"
#include "net/servers/yq_svr_socket_v3.h"
#include "support/tcp_loopback.h"
#include "support/temp_tree.h"
#include "support/udp_relay.h"
#include "support/test_clock.h"
#include "support/wait.h"
#include "support/ws_transfer_peer.h"

namespace qelt {
namespace yq_http_cli_v3_wsfile_net_test {

using testing::TempDir;
using testing::WsTransferPeer;
using Peer = testing::WsTransferPeer;
using testing::have_websockets;

std::string pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + (i >> 11) * 7 + static_cast<size_t>(seed)) & 0xFF);
  return s;
}


struct Event {
  int32_t ev;
  std::string text;
};

// Speeds vary from run to run: "speed":N becomes "speed":S.
std::string no_speed(const std::string& s) { return std::regex_replace(s, std::regex("\"speed\":[0-9]+"), "\"speed\":S"); }

class WsTransfer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_websockets()) GTEST_SKIP() << "python3-websockets is missing: scripts/setup installs it";
  }

  template <class C>
  void start(C& c, Peer& peer, const std::string& file, const std::string& headers = "key: k-77") {
    ASSERT_GT(peer.port(), 0);
    auto r = TYQ_HTTP_Cli_Request::CreateFromWSConn(peer.url(), peer.headers(headers));
    r->set_tag("t1");
    c.Reset();
    c.set_read_wait_msec(0);
    c.on_out_ws_event = [this](TYQ_HTTP_Cli_Request*, int32_t ev, const ByteString& text, uint8_t*, int32_t) {
      events.push_back({ev, text.str()});
    };
    c.Http_cmd(std::move(r));
    (void)file;
    c.SetActive(true);
  }
  // An upload of file (size bytes) to peer started on c, events from nothing.
  void start_upload(TYQ_ws_uploader_cli& c, Peer& peer, const std::string& file, int64_t size) {
    events.clear();
    start(c, peer, "");
    c.local_sour_fname = ByteString(file);
    c.rt.file_sum_size = size;
  }
  // c, waiting out a reconnect delay_ms long, has not dialled again 1 ms before its end;
  // the clock is then moved to the end.
  void expect_no_reconnect_before(testing::ManualClock& clock, TYQ_http_client_v3& c, Peer& peer, int64_t delay_ms) {
    EXPECT_EQ(c.State(), TYQ_http_client_v3::kStDelayed);
    clock.advance(delay_ms - 1);
    for (int i = 0; i < 5; ++i) c.execute();
    EXPECT_EQ(peer.of("conn").size(), 1u) << "reconnected before " << delay_ms << " ms";
    clock.advance(1);
  }
  // The events given so far but progress (112).
  std::vector<int32_t> events_but_progress() const {
    std::vector<int32_t> evs;
    for (const auto& e : events) {
      if (e.ev != 112) evs.push_back(e.ev);
    }
    return evs;
  }
  // Steps c on this thread, waiting on it and on the server's output, until pred holds or
  // c ends (then pred decides). cap bounds each wait: a test on the clock hook passes a
  // small one, since the due times it names do not move by themselves.
  template <class Pred>
  bool step_until(TYQ_http_client_v3& c, Peer& peer, Pred pred, int64_t cap = 1000, int limit_s = 60) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
    TIdle_Wait w;
    for (;;) {
      peer.drain();
      if (pred()) return true;
      if (!c.Active() || std::chrono::steady_clock::now() > end) return pred();
      w.Reset();
      c.execute();
      peer.drain();
      if (pred()) return true;
      c.Idle_Prepare(w);
      w.IdleWatch(peer.fd(), POLLIN);
      w.Wait(cap);
    }
  }

  std::vector<Event> events;
  TempDir dir;
};

TEST_F(WsTransfer, HundredThousandBytesGoAsTwoBlocksThenTheOkBlock) {
  const std::string body = pattern(100'000, 1);
  testing::write_file(dir / "up.bin", body);
  Peer peer(R"({"key":"k-77","sink":")" + dir / "sink" + R"("})");
  TYQ_ws_uploader_cli c;
  start(c, peer, dir / "up.bin");
  c.local_sour_fname = ByteString(dir / "up.bin");
  c.rt.file_sum_size = 100'000;
  c.raw_params = ByteString(R"({"tag":"t1", "efs_dest_url":"/a/up.bin"})");
  ASSERT_TRUE(step_until(c, peer, [&] { return !c.Active(); }));
  EXPECT_EQ(c.State(), TYQ_http_client_v3::kStFinished);
  EXPECT_TRUE(peer.of("bad").empty()) << peer.last_line();

  const auto texts = peer.of("text");
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(json_get(texts[0], "msg").str(), R"({"cmd":"ws_auth", "key":"k-77"})");
  EXPECT_EQ(json_get(texts[1], "msg").str(),
            R"({"tag":"t1", "efs_dest_url":"/a/up.bin", "cmd":"upload_query", "file_sum_size":100000, "pos":0, )"
            R"("file_md5":")" + md5_file_fast(ByteString(dir / "up.bin")).str() + R"("})");
  const auto blocks = peer.of("block");
  ASSERT_EQ(blocks.size(), 4u);
  struct Want {
    int64_t cmd, p1, len;
  } want[] = {{11, 0, -1}, {12, 0, 64832}, {12, 64832, 35168}, {13, 0, -1}};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(json_get_int(blocks[i], "cmd"), want[i].cmd);
    EXPECT_EQ(json_get_int(blocks[i], "sess"), 7);
    EXPECT_EQ(json_get_int(blocks[i], "key"), 0);
    EXPECT_EQ(json_get_int(blocks[i], "p1"), want[i].p1);
    if (want[i].len >= 0) {
      EXPECT_EQ(json_get_int(blocks[i], "len"), want[i].len);
    }
  }
  EXPECT_EQ(json_get(blocks[0], "json").str(), R"({"cmd":"upload_start", "file_sum_size":100000, "pos":0})");
  TDateTime t = 0;
  ASSERT_TRUE(file_mtime(ByteString(dir / "up.bin"), t));
  EXPECT_EQ(json_get(blocks[3], "json").str(), R"({"cmd":"upload_ok", "file_sum_size":100000, "file_date":")" +
                                                    datetime_to_text(t, false).str() + R"("})");
  const auto done = peer.of("done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(json_get(done[0], "sha256").str(), sha256_hex(body).str());
  EXPECT_EQ(testing::read_file(dir / "sink").value_or(""), body);

  // Golden event texts: 111 on the start, 113 at the end (112 only after 800 ms of sending).
  std::vector<std::string> got;
  for (const auto& e : events) {
    if (e.ev != 112) got.push_back(std::to_string(e.ev) + " " + no_speed(e.text));
  }
  const std::vector<std::string> golden = {
      R"(111 {"tag":"t1", "ev":"upload_start", "pos":0, "sum":100000, "percent":0, "filename":"up.bin"})",
      R"(113 {"tag":"t1", "ev":"upload_ok", "pos":100000, "sum":100000, "percent":100, "speed":S, "filename":"up.bin"})"};
  EXPECT_EQ(got, golden);
}

TEST_F(WsTransfer, ResumeAtTheServersPosition) {
  const std::string body = pattern(200'000, 2);
  testing::write_file(dir / "r.bin", body);
  Peer peer(R"({"query_ret":{"exists":1,"pos":65536}})");
  TYQ_ws_uploader_cli c;
  start(c, peer, "");
  c.local_sour_fname = ByteString(dir / "r.bin");
  c.rt.file_sum_size = 200'000;
  ASSERT_TRUE(step_until(c, peer, [&] { return !c.Active(); }));
  EXPECT_EQ(c.State(), TYQ_http_client_v3::kStFinished);
  const auto blocks = peer.of("block");
  ASSERT_GE(blocks.size(), 3u);
  EXPECT_EQ(json_get(blocks[0], "json").str(), R"({"cmd":"upload_start", "file_sum_size":200000, "pos":65536})");
  EXPECT_EQ(json_get_int(blocks[1], "p1"), 65536);
  EXPECT_TRUE(peer.of("bad").empty());
  const auto done = peer.of("done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(json_get(done[0], "sha256").str(), sha256_hex(std::string_view(body).substr(65536)).str());
}

// How each server script ends an upload of 300,000 bytes: the client's end state, the
// events it gave (112 left out) and whether all the data arrived.
TEST_F(WsTransfer, EndingsByScript) {
  struct Case {
    const char* name;
    std::string script;
    int32_t state;
    std::vector<int32_t> evs;
    int all_data;  // 1 all arrived, 0 not, -1 not asked (the server may take more after it cancels)
  } cases[] = {
      {"cancel", R"({"at_block":{"n":1,"send":{"cmd":"task_op","op":"cancel"}}})", TYQ_http_client_v3::kStFailed,
       {111}, -1},
      {"abort", R"({"at_block":{"n":1,"send":{"cmd":"task_op","op":"abort"}}})", TYQ_http_client_v3::kStFailed,
       {111}, -1},
      {"auth refused", R"({"refuse_auth":true})", TYQ_http_client_v3::kStWsClosing, {114}, 0},
      {"wrong key", R"({"key":"other"})", TYQ_http_client_v3::kStWsClosing, {114}, 0},
      {"session 0", R"({"session":0})", TYQ_http_client_v3::kStFailed, {114}, 0},
      {"exists", R"({"finished":{"file_exists":1}})", TYQ_http_client_v3::kStFinished, {111, 113}, 1},
  };
  const std::string body = pattern(300'000, 3);
  testing::write_file(dir / "e.bin", body);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Peer peer(k.script);
    TYQ_ws_uploader_cli c;
    start_upload(c, peer, dir / "e.bin", 300'000);
    ASSERT_TRUE(step_until(c, peer, [&] { return !c.Active(); }));
    EXPECT_EQ(c.State(), k.state);
    EXPECT_EQ(events_but_progress(), k.evs);
    const auto done = peer.of("done");
    if (k.all_data >= 0) {
      EXPECT_EQ(done.size() == 1 && json_get(done[0], "sha256").str() == sha256_hex(body).str(), k.all_data == 1);
    }
    if (k.evs.back() == 113) {
      EXPECT_EQ(json_get_int(ByteString(events.back().text), "file_exists"), 1);
    }
  }
}

// The server ends the upload at the second block: with "upload_fail", with a close frame,
// or by dropping the connection. Each time the caller hears 114, a whole reconnect follows
// 3,000 ms later on the clock, and the upload goes on from what the server says it has.
TEST_F(WsTransfer, ServerEndingMidUploadReconnectsAndResumes) {
  struct Case {
    const char* name;
    std::string script;
  } cases[] = {
      {"upload_fail", R"({"at_block":{"n":2,"send":{"cmd":"upload_fail"}}})"},
      {"close frame", R"({"close_at_block":{"n":2,"how":"frame"}})"},
      {"dropped", R"({"close_at_block":{"n":2,"how":"drop"}})"},
  };
  testing::ManualClock clock;
  const std::string body = pattern(300'000, 4);
  testing::write_file(dir / "f.bin", body);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Peer peer(k.script);
    TYQ_ws_uploader_cli c;
    start_upload(c, peer, dir / "f.bin", 300'000);
    auto has = [&](int32_t ev) {
      for (const auto& e : events) {
        if (e.ev == ev) return true;
      }
      return false;
    };
    ASSERT_TRUE(step_until(c, peer, [&] { return has(114); }, 20)) << "state " << c.State();
    expect_no_reconnect_before(clock, c, peer, 3000);
    ASSERT_TRUE(step_until(c, peer, [&] { return !c.Active(); }, 20));
    EXPECT_EQ(c.State(), TYQ_http_client_v3::kStFinished);
    EXPECT_EQ(peer.of("conn").size(), 2u);
    EXPECT_TRUE(peer.of("bad").empty());
    // The server kept nothing that followed its end (the client may have sent the rest of
    // the file by then), so the second connection starts after the second block.
    int64_t first_p1 = -1;
    for (const auto& b : peer.of("block")) {
      if (json_get_int(b, "conn") == 2 && json_get_int(b, "cmd") == 12) {
        first_p1 = json_get_int(b, "p1");
        break;
      }
    }
    EXPECT_EQ(first_p1, 2 * 64832);
    const auto done = peer.of("done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(json_get(done[0], "sha256").str(), sha256_hex(body).str());
    EXPECT_EQ(events_but_progress(), (std::vector<int32_t>{111, 114, 111, 113}));
  }
}

// A file that shrinks under the upload: no empty blocks, no endless restarts, but 114.
TEST_F(WsTransfer, SourceCutShortGivesTheErrorEvent) {
  const std::string body = pattern(2'000'000, 5);
  testing::write_file(dir / "s.bin", body);
  Peer peer("");
  TYQ_ws_uploader_cli c;
  start(c, peer, "");
  c.local_sour_fname = ByteString(dir / "s.bin");
  c.rt.file_sum_size = 2'000'000;
  ASSERT_TRUE(step_until(c, peer, [&] { return c.rt.upload_proc_pos > 0; }));
  ASSERT_LT(c.rt.upload_proc_pos, 2'000'000);
  ASSERT_EQ(::truncate((dir / "s.bin").c_str(), 500'000), 0);
  ASSERT_TRUE(step_until(c, peer, [&] { return !c.Active(); }));
  EXPECT_EQ(c.State(), TYQ_http_client_v3::kStFailed);
  EXPECT_EQ(c.ws_state, 5);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().ev, 114);
  EXPECT_TRUE(peer.of("done").empty());
  for (const auto& b : peer.of("block")) EXPECT_GT(json_get_int(b, "size"), 20) << b.str();
}

// Nothing answers the query: 12,000 ms later the watchdog restarts, and 3,000 ms after that
// a new connection authenticates and asks again.
TEST_F(WsTransfer, WatchdogRestartsAQuietUpload) {
  testing::ManualClock clock;
  testing::write_file(dir / "w.bin", pattern(1000, 6));
  Peer peer(R"({"query_ret":"no_answer"})");
  TYQ_ws_uploader_cli c;
  start(c, peer, "");
  c.local_sour_fname = ByteString(dir / "w.bin");
  c.rt.file_sum_size = 1000;
  ASSERT_TRUE(step_until(c, peer, [&] { return c.ws_state == 2 && peer.of("text").size() == 2; }, 20));
  clock.advance(12'000);
  for (int i = 0; i < 5; ++i) c.execute();
  EXPECT_EQ(c.State(), TYQ_http_client_v3::kStWsOpen) << "not restarted at 12,000 ms";
  clock.advance(1);
  c.execute();
  EXPECT_EQ(c.State(), TYQ_http_client_v3::kStDelayed);
  clock.advance(3000);
  ASSERT_TRUE(step_until(c, peer, [&] { return peer.of("text").size() == 4; }, 20));
  EXPECT_EQ(peer.of("conn").size(), 2u);
  EXPECT_EQ(json_get(ByteString(json_get(peer.of("text")[3], "msg")), "cmd").str(), "upload_query");
  c.SetActive(false);
}

// Low-speed mode, switched on by the server: one burst (as many blocks as keep 100,124
// bytes waiting) per 500 ms.
TEST_F(WsTransfer, LowSpeedSendsOneBurstPer500ms) {
  testing::ManualClock clock;
  const std::string body = pattern(400'000, 7);
  testing::write_file(dir / "l.bin", body);
  Peer peer(R"({"after_auth":{"cmd":"task_op","op":"low_speed","val":1}})");
  TYQ_ws_uploader_cli c;
  start(c, peer, "");
  c.local_sour_fname = ByteString(dir / "l.bin");
  c.rt.file_sum_size = 400'000;
  ASSERT_TRUE(step_until(c, peer, [&] { return c.ws_state == 3; }, 20));
  EXPECT_TRUE(c.low_speed_mode);
  EXPECT_EQ(c.rt.upload_proc_pos, 0) << "nothing before 500 ms";
  // A burst (at most two blocks: the second one takes the waiting bytes past 100,124)
  // comes at least 500 ms after the one before; the clock moves 100 ms at a time, with
  // steps in between.
  int64_t last_burst_at = clock.get(), pos = 0;
  int bursts = 0;
  const auto note_burst = [&] {
    if (c.rt.upload_proc_pos == pos) return false;
    EXPECT_GE(clock.get() - last_burst_at, 500);
    EXPECT_LE(c.rt.upload_proc_pos - pos, 2 * 64832);
    last_burst_at = clock.get();
    pos = c.rt.upload_proc_pos;
    ++bursts;
    return true;
  };
  for (int moves = 0; c.rt.upload_proc_pos < 400'000 && moves < 200; ++moves) {
    // The peer reads at its own pace: before the clock moves on, wait (in real time, the
    // clock standing still) until the connection has room for a burst again, so that
    // only the clock holds the next burst back, however loaded the machine.
    ASSERT_TRUE(step_until(c, peer, [&] {
      return note_burst() || !c.Socket || c.Socket->DataIn_Send_Buffer_Size() <= TYQ_ws_uploader_cli::kLowSpeedLimit;
    }, 20, 30)) << "the peer took no more bytes";
    clock.advance(100);
    for (int i = 0; i < 5; ++i) {
      c.execute();
      note_burst();
    }
    peer.drain();
  }
  EXPECT_EQ(c.rt.upload_proc_pos, 400'000);
  EXPECT_GE(bursts, 4);
  ASSERT_TRUE(step_until(c, peer, [&] { return !c.Active(); }, 20));
  EXPECT_EQ(c.State(), TYQ_http_client_v3::kStFinished);
  const auto done = peer.of("done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(json_get(done[0], "sha256").str(), sha256_hex(body).str());
}

// A folder container: the server gets data, index and tail; "is_vpath" is in the events,
// and the index file is gone after 113.
TEST_F(WsTransfer, ContainerUploadSendsTheOneFileFormAndDropsTheIndex) {
  const std::string a = pattern(70'000, 8), b = pattern(30, 9);
  testing::write_file(dir / "folder/a.bin", a);
  testing::write_file(dir / "folder/b.txt", b);
  const ByteString idx(dir / "up.vpath.idx");
  {
    auto vp = TYQ_VPath_in_File::openWrite(idx);
    ASSERT_TRUE(vp);
    ASSERT_EQ(vp->addPath(ByteString(dir / "folder"), false, 0), 2);
  }
  const std::string index = testing::read_file(idx.str()).value_or("");
  ASSERT_FALSE(index.empty());
  auto src = TYQ_Data_source_vpath_file_2in1::CreateVPathFileDS_FromIdx(idx, true);
  ASSERT_TRUE(src);
  const int64_t total = src->Size();
  src.reset();
  // The files in the index's order, then the index, its length and the tail marker.
  const bool a_first = index.find("a.bin") < index.find("b.txt");
  std::string want = a_first ? a + b : b + a;
  want += index;
  const uint32_t n = static_cast<uint32_t>(index.size());
  want += std::string{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                      static_cast<char>(n >> 24)};
  want += std::string("\x98\xF0\xDF\x0D", 4);
  ASSERT_EQ(static_cast<int64_t>(want.size()), total);

  Peer peer(R"({"finished":{"file_exists":1}})");
  TYQ_ws_uploader_cli_vpath c;
  start(c, peer, "");
  c.is_vpath_file = true;
  c.local_sour_fname = idx;
  c.raw_params = ByteString(R"({"is_vpath":1, "vpath_file_size":)" + std::to_string(total) + "}");
  c.rt.file_sum_size = 0;  // taken from "vpath_file_size"
  ASSERT_TRUE(step_until(c, peer, [&] { return !c.Active(); }));
  EXPECT_EQ(c.State(), TYQ_http_client_v3::kStFinished);
  const auto done = peer.of("done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(json_get(done[0], "sha256").str(), sha256_hex(want).str());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().ev, 113);
  EXPECT_EQ(no_speed(events.back().text),
            R"({"file_exists":1, "is_vpath":1, "tag":"t1", "ev":"upload_ok", "pos":)" + std::to_string(total) +
                R"(, "sum":)" + std::to_string(total) +
                R"(, "percent":100, "speed":S, "filename":"up.vpath.idx"})");
  EXPECT_FALSE(std::filesystem::exists(idx.str())) << "the index file stays after the upload";
}

TEST(WsTransferPercent, CeilingCappedAt99) {
  struct Case {
    int64_t pos, sum;
    int32_t want;
  } cases[] = {{0, 100, 0}, {1, 1000, 1}, {10, 1000, 1}, {11, 1000, 2}, {990, 1000, 99}, {999, 1000, 99},
               {1000, 1000, 99}, {5, 0, 0}, {5, -1, 0}, {INT64_MAX / 2, INT64_MAX, 50}};
  for (const auto& k : cases) {
    EXPECT_EQ(ws_transfer_percent(k.pos, k.sum), k.want) << k.pos << "/" << k.sum;
  }
}

// ---- the downloader ----

class WsDownload : public WsTransfer {
 protected:
  // The script serving dir/src.bin, with more members of "download" (each after a comma).
  std::string serve_source(const std::string& more = "") const {
    return R"({"download":{"file":")" + dir / "src.bin" + "\"" + more + "}}";
  }
  // A download into dir/got.bin started on c.
  void start_download(TYQ_ws_downloader_cli& c, Peer& peer) {
    events.clear();
    start(c, peer, "");
    c.local_Save_fname = ByteString(dir / "got.bin");
  }
};

TEST_F(WsDownload, BadBlocksAreDroppedAndTheFileEqualsTheSource) {
  const std::string body = pattern(150'000, 10);
  testing::write_file(dir / "src.bin", body);
  Peer peer(R"({"download":{"file":")" + dir / "src.bin" + R"(","bad":true}})");
  TYQ_ws_downloader_cli c;
  start(c, peer, "");
  c.local_Save_fname = ByteString(dir / "got.bin");
  c.raw_params = ByteString(R"({"task_type":"down", "efs_cmd":"get", "task_id":"9"})");
  ASSERT_TRUE(step_until(c, peer, [&] { return !c.Active(); }));
  EXPECT_EQ(c.State(), TYQ_http_client_v3::kStFinished);
  EXPECT_EQ(c.dropped_blocks(), 4);
  EXPECT_EQ(testing::read_file(dir / "got.bin").value_or(""), body);
  const auto texts = peer.of("text");
  ASSERT_GE(texts.size(), 3u);
  EXPECT_EQ(json_get(texts[1], "msg").str(),
            R"({"cmd":"download_query", "file_pos":0, "efs_cmd":"get", "task_id":"9"})");
  EXPECT_EQ(json_get(texts[2], "msg").str(), R"({"cmd":"download_start", "session_id":7, "pos":0, "sum":150000})");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().ev, 101);
  EXPECT_EQ(events.back().ev, 103);
  EXPECT_EQ(json_get(ByteString(events.back().text), "phy_file").str(), dir / "got.bin");
  EXPECT_EQ(json_get(ByteString(events.back().text), "task_type").str(), "down");
}

TEST_F(WsDownload, SplitFileDownload) {
  const std::string body = pattern(250'000, 11);
  testing::write_file(dir / "src.bin", body);
  Peer peer(R"({"download":{"file":")" + dir / "src.bin" + R"("}})");
  TYQ_ws_downloader_cli c;
  start(c, peer, "");
  c.set_save_multi_file_mode(true, 100'000);
  c.local_Save_fname = ByteString(dir / "split.bin");
  ASSERT_TRUE(step_until(c, peer, [&] { return !c.Active(); }));
  EXPECT_EQ(c.State(), TYQ_http_client_v3::kStFinished);
  EXPECT_EQ(TYQ_Splited_file::getFileLength(ByteString(dir / "split.bin")), 250'000);
  std::string got(250'000, '\0');
  EXPECT_EQ(TYQ_Splited_file::ReadDataFrom(ByteString(dir / "split.bin"), got.data(), 250'000, 0), 250'000);
  EXPECT_EQ(got, body);
  EXPECT_EQ(file_size(TYQ_Splited_file::part_name(ByteString(dir / "split.bin"), 0)), 100'000);
}

// Refused: "ws_auth" again after 1,000 ms, twice, then event 104 and the close.
TEST_F(WsDownload, RefusedAuthenticationIsTriedThreeTimesThenReported) {
  testing::ManualClock clock;
  testing::write_file(dir / "src.bin", "abc");
  Peer peer(R"({"refuse_auth":true,"download":{"file":")" + dir / "src.bin" + R"("}})");
  TYQ_ws_downloader_cli c;
  start(c, peer, "");
  c.local_Save_fname = ByteString(dir / "got.bin");
  auto auths = [&] { return peer.of("text").size(); };
  ASSERT_TRUE(step_until(c, peer, [&] { return c.auth_refusals() == 1; }, 20));
  for (size_t tries = 2; tries <= 3; ++tries) {
    SCOPED_TRACE(tries);
    clock.advance(999);
    for (int i = 0; i < 5; ++i) c.execute();
    EXPECT_EQ(auths(), tries - 1);
    clock.advance(1);
    ASSERT_TRUE(step_until(c, peer, [&] { return c.auth_refusals() == static_cast<int32_t>(tries); }, 20));
    EXPECT_EQ(auths(), tries);
  }
  ASSERT_TRUE(step_until(c, peer, [&] { return !c.Active(); }, 20));
  EXPECT_EQ(c.State(), TYQ_http_client_v3::kStWsClosing);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].ev, 104);
  EXPECT_EQ(json_get(ByteString(events[0].text), "ev").str(), "download_error");
}

// "download_fail", or the server closing after the first block: a whole reconnect
// 6,000 ms later (3,000 x 1 + 3,000), which asks from what the file already holds, then
// the rest of the download.
TEST_F(WsDownload, FailOrCloseRetriesAfterItsDelayAndResumes) {
  struct Case {
    const char* name;
    const char* how;
    int64_t second_file_pos;
  } cases[] = {
      {"download_fail", R"("fail_first":true)", 0},
      {"close frame", R"("close_after":1)", 65000},
  };
  testing::ManualClock clock;
  const std::string body = pattern(70'000, 15);
  testing::write_file(dir / "src.bin", body);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::filesystem::remove(dir / "got.bin");
    Peer peer(serve_source(std::string(",") + k.how));
    TYQ_ws_downloader_cli c;
    start_download(c, peer);
    ASSERT_TRUE(step_until(c, peer, [&] { return c.State() == TYQ_http_client_v3::kStDelayed; }, 20))
        << "state " << c.State();
    EXPECT_EQ(c.rt.err_retry_count, 1);
    expect_no_reconnect_before(clock, c, peer, 6000);
    ASSERT_TRUE(step_until(c, peer, [&] { return !c.Active(); }, 20));
    EXPECT_EQ(c.State(), TYQ_http_client_v3::kStFinished);
    EXPECT_EQ(peer.of("conn").size(), 2u);
    EXPECT_EQ(testing::read_file(dir / "got.bin").value_or(""), body);
    const auto queries = peer.texts("download_query");
    ASSERT_EQ(queries.size(), 2u);
    EXPECT_EQ(json_get_int(queries[1], "file_pos"), k.second_file_pos);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().ev, 103);
  }
}

// A server that fails every download: retried while the count is below 51, after
// min(15,000, count x 3,000 + 3,000) ms, then event 104 on its message (kept as the
// server wrote it) and the close.
TEST_F(WsDownload, FailingServerIsGivenUpOnAtTheFiftyFirstFailure) {
  testing::ManualClock clock;
  testing::write_file(dir / "src.bin", pattern(1000, 16));
  Peer peer(serve_source(R"(,"fail_always":true)"));
  TYQ_ws_downloader_cli c;
  start_download(c, peer);
  for (int32_t count = 1; count < 51; ++count) {
    SCOPED_TRACE(count);
    ASSERT_TRUE(step_until(c, peer, [&] { return c.State() == TYQ_http_client_v3::kStDelayed; }, 20))
        << "state " << c.State();
    ASSERT_EQ(c.rt.err_retry_count, count) << "the count does not survive the reconnect";
    const int64_t delay = std::min<int64_t>(15000, count * 3000 + 3000);
    clock.advance(delay - 1);
    c.execute();
    ASSERT_EQ(c.State(), TYQ_http_client_v3::kStDelayed) << "reconnected before " << delay << " ms";
    clock.advance(1);
    c.execute();
    ASSERT_NE(c.State(), TYQ_http_client_v3::kStDelayed);
  }
  ASSERT_TRUE(step_until(c, peer, [&] { return !c.Active(); }, 20));
  EXPECT_EQ(c.State(), TYQ_http_client_v3::kStWsClosing);
  EXPECT_EQ(c.ws_state, 5);
  EXPECT_EQ(peer.of("conn").size(), 51u);
  std::vector<std::string> got;
  for (const auto& e : events) {
    if (e.ev != 101) got.push_back(std::to_string(e.ev) + " " + e.text);
  }
  const std::vector<std::string> golden = {
      R"(104 {"cmd": "download_fail", "tag":"t1", "ev":"download_error", "pos":0, "sum":1000, "speed":0, )"
      R"("percent":0, "filename":"got.bin"})"};
  EXPECT_EQ(got, golden);
}

// A started download that gets no data: 25,000 ms after the last sign of life (a
// "download_popo" is one, and is answered) the client restarts, 5,000 ms later.
TEST_F(WsDownload, QuietDownloadRestartsAfter25sAndPopoCountsAsLife) {
  testing::ManualClock clock;
  testing::write_file(dir / "src.bin", pattern(1000, 17));
  Peer peer(serve_source(R"(,"stall":true)"));
  TYQ_ws_downloader_cli c;
  start_download(c, peer);
  ASSERT_TRUE(step_until(c, peer, [&] { return peer.texts("download_start").size() == 1; }, 20));
  EXPECT_EQ(c.ws_state, 2);
  clock.advance(20'000);
  c.ws_sendString(R"({"cmd":"say","msg":{"cmd":"download_popo"}})");
  ASSERT_TRUE(step_until(c, peer, [&] { return peer.texts("download_popo_ret").size() == 1; }, 20));
  EXPECT_EQ(peer.texts("download_popo_ret")[0].str(), R"({"cmd":"download_popo_ret"})");
  clock.advance(25'000);
  for (int i = 0; i < 5; ++i) c.execute();
  EXPECT_EQ(c.State(), TYQ_http_client_v3::kStWsOpen) << "restarted at 25,000 ms after the popo";
  clock.advance(1);
  c.execute();
  expect_no_reconnect_before(clock, c, peer, 5000);
  ASSERT_TRUE(step_until(c, peer, [&] { return peer.texts("download_query").size() == 2; }, 20));
  EXPECT_EQ(peer.of("conn").size(), 2u);
  EXPECT_TRUE(events.empty() || events.back().ev == 101) << "a restart tells the caller nothing";
  c.SetActive(false);
}

// The abort the caller sends, byte for byte; the server's answering abort ends the
// download with 105.
TEST_F(WsDownload, TaskAbortTextAndTheServersAbort) {
  testing::write_file(dir / "src.bin", pattern(1000, 18));
  Peer peer(R"({"session":4242,)" + serve_source(R"(,"stall":true)").substr(1));
  TYQ_ws_downloader_cli c;
  start_download(c, peer);
  ASSERT_TRUE(step_until(c, peer, [&] { return c.ws_state == 2; }));
  c.send_ws_msg_4_task_abort();
  ASSERT_TRUE(step_until(c, peer, [&] { return !c.Active(); }));
  EXPECT_EQ(c.State(), TYQ_http_client_v3::kStWsClosing);
  EXPECT_EQ(c.ws_state, 6);
  const auto texts = peer.of("text");
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(json_get(texts.back(), "msg").str(), R"({"cmd":"task_op", "op":"abort", "session_id":4242})");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().ev, 105);
  EXPECT_EQ(events.back().text, R"({"msg":"task_abort", "tag":"t1", "ev":"download_abort", "filename":"got.bin"})");
}

// ---- the pool's entries ----

TEST_F(WsTransfer, PoolEntriesStartReportAndSkipEmptyFiles) {
  const std::string body = pattern(90'000, 12);
  testing::write_file(dir / "p.bin", body);
  testing::write_file(dir / "empty.bin", "");
  Peer peer("");
  ASSERT_GT(peer.port(), 0);
  auto pool = TYQ_HTTP_Cli_pool_v3::Create();
  std::mutex m;
  std::vector<Event> got;
  auto handler = [&](TYQ_HTTP_Cli_Request*, int32_t ev, const ByteString& text, uint8_t*, int32_t) {
    std::lock_guard g(m);
    got.push_back({ev, text.str()});
  };
  // Nothing for an empty or missing file.
  pool->add_ws_put_file(peer.url(), peer.headers("key: k"), ByteString(dir / "empty.bin"), ByteString("{}"), handler);
  pool->add_ws_put_file(peer.url(), peer.headers("key: k"), ByteString(dir / "missing.bin"), ByteString("{}"), handler);
  EXPECT_EQ(pool->running_count(), 0);
  // The second form: url, headers and file name from the params.
  ByteString params = json_make({"url", peer.url(), "headers", peer.headers("key: k"), "filename", dir / "p.bin", "tag", " up-1 "});
  pool->add_ws_put_file(params, handler);
  ASSERT_TRUE(testing::wait_for([&] {
    std::lock_guard g(m);
    return !got.empty() && (got.back().ev == 113 || got.back().ev == 114);
  }));
  pool->Destroy();
  std::lock_guard g(m);
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got.front().ev, 110);
  EXPECT_EQ(got.front().text, R"({"tag":"up-1", "ev":"upload_query", "pos":0, "sum":90000, "percent":0, "filename":"p.bin"})");
  EXPECT_EQ(got.back().ev, 113);
  const auto texts = peer.of("text");
  ASSERT_EQ(texts.size(), 2u);
  const ByteString query = json_get(texts[1], "msg");
  EXPECT_EQ(json_get(query, "url").str(), "");
  EXPECT_EQ(json_get(query, "headers").str(), "");
  EXPECT_EQ(json_get_int(query, "file_sum_size"), 90000);
  const auto done = peer.of("done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(json_get(done[0], "sha256").str(), sha256_hex(body).str());
}

TEST_F(WsTransfer, PoolDownloadIntoAFolderTakesTheUrlsName) {
  const std::string body = pattern(20'000, 13);
  testing::write_file(dir / "src.bin", body);
  Peer peer(R"({"download":{"file":")" + dir / "src.bin" + R"("}})");
  ASSERT_GT(peer.port(), 0);
  std::filesystem::create_directories(dir / "out");
  auto pool = TYQ_HTTP_Cli_pool_v3::Create();
  std::mutex m;
  std::vector<Event> got;
  auto d = pool->add_ws_get_file("ws://127.0.0.1:" + std::to_string(peer.port()) + "/d/%2E%2E%2Fx%20y.bin", peer.headers("key: k"),
                                 ByteString(dir / "out/"), ByteString(R"({"tag":"d1"})"),
                                 [&](TYQ_HTTP_Cli_Request*, int32_t ev, const ByteString& text, uint8_t*, int32_t) {
                                   std::lock_guard g(m);
                                   got.push_back({ev, text.str()});
                                 });
  ASSERT_TRUE(d);
  ASSERT_TRUE(testing::wait_for([&] {
    std::lock_guard g(m);
    return !got.empty() && (got.back().ev == 103 || got.back().ev == 104);
  }));
  pool->Destroy();
  std::lock_guard g(m);
  EXPECT_EQ(got.front().ev, 100);
  EXPECT_EQ(got.back().ev, 103);
  EXPECT_EQ(testing::read_file(dir / "out/x y.bin").value_or(""), body);
  EXPECT_EQ(json_get(d->raw_params, "save_fname").str(), dir / "out/x y.bin");
}

// ---- large ----

// A connection of the mixed TCP and KCP server that carries a KCP stream to the transfer
// server over TCP and its answers back: the transfer server speaks TCP only.
std::atomic<int> kcp_forward_port{0};

class KcpToTcpConn : public TYQ_Socket_svr_conn_v3 {
 public:
  ~KcpToTcpConn() override {
    if (fd_ >= 0) ::close(fd_);
  }

 protected:
  void onRead() override {
    if (fd_ < 0) fd_ = testing::connect_loopback(kcp_forward_port.load());
    const ByteString all = in_buf()->asString(0);
    in_buf()->Delete(static_cast<int32_t>(all.size()));
    if (fd_ >= 0) write_all(fd_, all.data(), all.size());
  }
  void Execute() override {
    TYQ_Socket_svr_conn_v3::Execute();
    if (fd_ < 0) return;
    char buf[16384];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (poll_retry(&p, 1, 0) <= 0) return;
      const ssize_t n = read_some(fd_, buf, sizeof buf);
      if (n <= 0) return;
      SendData(buf, static_cast<int32_t>(n));
    }
  }

 private:
  int fd_ = -1;
};

TEST_F(WsTransfer, HundredMegabytesArriveWhole) {
  if (std::getenv("QELT_HTTP_BIG") == nullptr) GTEST_SKIP() << "set QELT_HTTP_BIG to run";
  const std::string body = pattern(100'000'000, 14);
  testing::write_file(dir / "big.bin", body);
  Peer peer("");
  TYQ_ws_uploader_cli c;
  start(c, peer, "");
  c.local_sour_fname = ByteString(dir / "big.bin");
  c.rt.file_sum_size = 100'000'000;
  ASSERT_TRUE(step_until(c, peer, [&] { return !c.Active(); }));
  EXPECT_EQ(c.State(), TYQ_http_client_v3::kStFinished);
  EXPECT_TRUE(peer.of("bad").empty());
  const auto done = peer.of("done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(json_get(done[0], "sha256").str(), sha256_hex(body).str());

  // Over KCP, through a UDP relay that drops datagrams, to the mixed server that carries
  // the stream on to the transfer server.
  kcp_forward_port.store(peer.port());
  TYQ_Socket_svr_New_mix svr;
  svr.bind_ip = ByteString("127.0.0.1");
  svr.set_ConnClass([] { return std::make_shared<KcpToTcpConn>(); });
  svr.SetActive(true);
  ASSERT_GT(svr.Listen_port(), 0);
  testing::SimLinkConfig up{}, down{};
  up.loss = down.loss = 0.02;
  up.seed = 11;
  down.seed = 12;
  testing::UdpRelay relay(svr.Listen_port(), up, down);
  Peer kcp_peer("");
  TYQ_ws_uploader_cli k;
  auto r = TYQ_HTTP_Cli_Request::CreateFromWSConn("udp-ws://127.0.0.1:" + std::to_string(relay.port()) + "/up",
                                                  kcp_peer.headers("key: k"));
  k.Reset();
  k.set_read_wait_msec(0);
  k.Http_cmd(std::move(r));
  k.local_sour_fname = ByteString(dir / "big.bin");
  k.rt.file_sum_size = 100'000'000;
  k.SetActive(true);
  // KCP under the sanitizers with loss moves about half a megabyte a second.
  ASSERT_TRUE(step_until(k, kcp_peer, [&] { return !k.Active(); }, 10, 900))
      << "state " << k.State() << ", ws_state " << k.ws_state << ", at " << k.rt.upload_proc_pos << ", server "
      << kcp_peer.last_line();
  EXPECT_EQ(k.State(), TYQ_http_client_v3::kStFinished);
  EXPECT_TRUE(kcp_peer.of("bad").empty());
  const auto kdone = kcp_peer.of("done");
  ASSERT_EQ(kdone.size(), 1u);
  EXPECT_EQ(json_get(kdone[0], "sha256").str(), sha256_hex(body).str());
  EXPECT_GT(relay.dropped(), 0u);
  svr.SetActive(false);
}

}  // namespace yq_http_cli_v3_wsfile_net_test
}  // namespace qelt

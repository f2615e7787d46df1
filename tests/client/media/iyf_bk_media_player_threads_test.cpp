// The background player with the system's own ffplay on a tone that ffmpeg makes, with
// SDL's dummy audio driver (no sound card): positions, pause, resume, seek and stop.
#include "client/media/iyf_bk_media_player.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <mutex>
#include <string>
#include <vector>

#include "foundation/json/ex_funcs_json.h"
#include "foundation/process/yq_sys_process_runner.h"
#include "support/temp_tree.h"
#include "support/wait.h"

namespace qelt {
namespace iyf_bk_media_player_threads_test {

using testing::TempDir;
using testing::wait_for;

struct Positions {
  std::mutex m;
  std::vector<int64_t> pos;
  std::vector<std::string> json;
  void add(const ByteString& j) {
    std::lock_guard<std::mutex> g(m);
    pos.push_back(json_get_int(j, "pos"));
    json.push_back(j.str());
  }
  size_t size() {
    std::lock_guard<std::mutex> g(m);
    return pos.size();
  }
  int64_t last() {
    std::lock_guard<std::mutex> g(m);
    return pos.empty() ? -1 : pos.back();
  }
  // The first position above 0 reported after the first `from` reports (ffplay's first
  // status lines, before the clock runs, carry "nan", which reads as 0).
  bool next_after(size_t from, int64_t& out) {
    std::lock_guard<std::mutex> g(m);
    for (size_t i = from; i < pos.size(); ++i) {
      if (pos[i] > 0) {
        out = pos[i];
        return true;
      }
    }
    return false;
  }
};

bool pid_alive(int32_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

TEST(TIYF_BK_Media_player_Ffplay, PlaysPausesResumesSeeksAndStops) {
  if (!testing::program_on_path("ffplay") || !testing::program_on_path("ffmpeg")) {
    GTEST_SKIP() << "ffplay or ffmpeg missing (scripts/setup installs the ffmpeg package)";
  }
  TempDir d;
  const std::string tone = d / "tone.wav";
  const testing::CommandResult made = testing::run_command(
      {"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=30", tone});
  ASSERT_EQ(made.exit_code, 0) << made.output;
  testing::ScopedEnv audio("SDL_AUDIODRIVER", "dummy");

  TIYF_BK_Media_player player;
  player.init(ByteString(d / "ffmpeg/"));  // nothing there: the system's ffplay
  EXPECT_EQ(player.ffplay_program().str(), find_in_path("ffplay").str());
  Positions p;
  player.set_userData_tag("bk");
  player.set_on_playing_event([&](TIYF_BK_Media_player*, const ByteString& name, const ByteString& json) {
    EXPECT_EQ(name.str(), "playing");
    p.add(json);
  });

  player.play(ByteString(tone));
  ASSERT_TRUE(wait_for([&] { return p.size() >= 1; })) << "no position from ffplay";
  EXPECT_LE(p.last(), 2);
  EXPECT_EQ(player.FFMPEG->media_length_sec(), 30);
  {
    std::lock_guard<std::mutex> g(p.m);
    EXPECT_NE(p.json[0].find("\"tag_id\":\"bk\", \"sum\":30, \"pos\":"), std::string::npos) << p.json[0];
  }
  // Playing on: the position moves.
  ASSERT_TRUE(wait_for([&] { return p.last() >= 1; }));

  const int32_t first = player.FFMPEG->process()->ProcessId();
  ASSERT_TRUE(pid_alive(first));
  player.player_op("PAUSE");
  EXPECT_FALSE(pid_alive(first)) << "pause left ffplay running";
  ASSERT_NE(player.FFMPEG->process(), nullptr);
  const int32_t paused_at = player.FFMPEG->media_current_sec();

  // Reports are counted from when the call is back: it waits for a pass of the old child in
  // progress, whose report of the old position would otherwise count as the new one. (The
  // new child's first line comes long after; were it counted out, its next report decides.)
  player.player_op("resume");
  size_t seen = p.size();
  int64_t at = -1;
  ASSERT_TRUE(wait_for([&] { return p.next_after(seen, at); }));
  EXPECT_GE(at, paused_at - 1);
  EXPECT_LE(at, paused_at + 2);

  player.seek_sec(3);
  seen = p.size();
  ASSERT_TRUE(wait_for([&] { return p.next_after(seen, at); }));
  // ffplay starts a hair before the second asked for ("2.98 M-A").
  EXPECT_GE(at, 2);
  EXPECT_LE(at, 5);

  const int32_t last = player.FFMPEG->process()->ProcessId();
  ASSERT_TRUE(pid_alive(last));
  player.stop();
  EXPECT_FALSE(pid_alive(last));
  EXPECT_EQ(player.FFMPEG->process(), nullptr);
  EXPECT_EQ(player.FFMPEG->media_state(), 0);
}

}  // namespace iyf_bk_media_player_threads_test
}  // namespace qelt

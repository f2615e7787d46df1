/*
 * Keeps one audio player and one screen streamer for the process and drives the ffplay and ffmpeg
 * wrappers through them. For audio, init sets the program paths, play wires the wrapper's position
 * callback to on_position, and that turns each report into JSON for the registered event. The
 * streamer makes its capture in set_active, runs it from start and drops it on stop.
 */
#include "client/media/iyf_bk_media_player.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include "foundation/json/ex_funcs_json.h"
#include "foundation/process/yq_sys_process_runner.h"
#include "foundation/system/ex_funcs_file.h"
#include "foundation/text/ex_funcs_text.h"
#include "foundation/threads/guarded_call.h"

namespace qelt {

namespace {

// Made on the main thread; kept to the end of the process (its child is stopped by the
// window that drives it), so no static destructor ever runs it.
std::atomic<TIYF_BK_Media_player*> g_media_player{nullptr};
// Unlike the player, this one can be taken away by stopAndFree; the next Default() then makes a
// new one.
std::atomic<TIYF_BK_screen_liver*> g_screen_liver{nullptr};

// A folder can pass the X_OK test too, hence the check for a regular file.
bool is_program_file(const ByteString& path) {
  if (path.empty()) return false;
  const std::string os = file_os_name(path);
  struct stat st{};
  return ::stat(os.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(os.c_str(), X_OK) == 0;
}

}  // namespace

TIYF_BK_Media_player* TIYF_BK_Media_player::Default() {
  // Load and store are two separate steps, so the first call must not be made by two threads at
  // once: each would make its own object.
  TIYF_BK_Media_player* p = g_media_player.load();
  if (!p) {
    p = new TIYF_BK_Media_player();
    g_media_player.store(p);
  }
  return p;
}

bool TIYF_BK_Media_player::is_Default_exists() noexcept { return g_media_player.load() != nullptr; }

// Stopping comes before the members go: lock_ and the event are destroyed ahead of FFMPEG, whose
// callback uses them.
TIYF_BK_Media_player::~TIYF_BK_Media_player() { stop(); }

void TIYF_BK_Media_player::init(const ByteString& folder) {
  ffmpeg_exec_fname = folder + "ffmpeg";
  ffplay_exec_fname = folder + "ffplay";
}

ByteString TIYF_BK_Media_player::ffplay_program() const {
  if (is_program_file(ffplay_exec_fname)) return ffplay_exec_fname;
  // The data area ships no player on this platform: the system's, when it has one.
  const ByteString found = find_in_path("ffplay");
  return found.empty() ? ffplay_exec_fname : found;
}

void TIYF_BK_Media_player::play(const ByteString& url) {
  stop();
  // The wrapper outlives stop(), so its callback is wired once, before any child runs.
  if (!FFMPEG) {
    FFMPEG = std::make_unique<TDVW_EXT_ffplay_audio_player>();
    FFMPEG->set_ffmpeg_fname(ffmpeg_exec_fname);
    FFMPEG->set_run_mode(1);
    FFMPEG->on_playing_proc = [this](TDVW_EXT_ffplay_audio_player*, int32_t pos, int32_t sum) { on_position(pos, sum); };
  }
  // Looked up again for each play, so a program that has appeared since is found.
  FFMPEG->set_ffplay_fname(ffplay_program());
  // stop() above dropped the process object; a fresh one is made before the address is played.
  FFMPEG->SetActive(true);
  FFMPEG->playUrl(url, 0);
}

void TIYF_BK_Media_player::stop() {
  if (!FFMPEG) return;
  FFMPEG->stop();
  FFMPEG->SetActive(false);
}

void TIYF_BK_Media_player::seek_sec(int32_t sec) {
  if (FFMPEG) FFMPEG->seek(sec);
}

void TIYF_BK_Media_player::player_op(const ByteString& op, int32_t /*param*/) {
  if (!FFMPEG) return;
  if (same_text(op, "pause")) {
    FFMPEG->pause();
  } else if (same_text(op, "resume")) {
    FFMPEG->resume();
  }
}

void TIYF_BK_Media_player::set_on_playing_event(TPlayingEvent ev) {
  std::lock_guard<std::mutex> g(lock_);
  on_playing_event_ = std::move(ev);
}

void TIYF_BK_Media_player::set_userData_tag(const ByteString& tag) {
  std::lock_guard<std::mutex> g(lock_);
  userData_tag_ = tag;
}

ByteString TIYF_BK_Media_player::userData_tag() const {
  std::lock_guard<std::mutex> g(lock_);
  // The copy is made before the guard lets go of the lock.
  return userData_tag_;
}

ByteString TIYF_BK_Media_player::playing_json(const ByteString& tag, int32_t pos_sec, int32_t sum_sec) {
  return json_make({"cmd", "", "tag_id", tag, "sum", sum_sec, "pos", pos_sec});
}

void TIYF_BK_Media_player::on_position(int32_t pos_sec, int32_t sum_sec) {
  TPlayingEvent ev;
  ByteString tag;
  {
    std::lock_guard<std::mutex> g(lock_);
    // Copies let the event run without the lock, so a handler may call set_userData_tag without
    // deadlocking on the non-recursive mutex. An event replaced meanwhile can still get this one
    // report.
    ev = on_playing_event_;
    tag = userData_tag_;
  }
  if (ev) ev(this, "playing", playing_json(tag, pos_sec, sum_sec));
}

// ---- screen streamer ---------------------------------------------------------------------------

TIYF_BK_screen_liver* TIYF_BK_screen_liver::Default() {
  TIYF_BK_screen_liver* p = g_screen_liver.load();
  if (!p) {
    p = new TIYF_BK_screen_liver();
    g_screen_liver.store(p);
  }
  return p;
}

bool TIYF_BK_screen_liver::is_Default_exists() noexcept { return g_screen_liver.load() != nullptr; }

TIYF_BK_screen_liver::~TIYF_BK_screen_liver() { set_active(false); }

void TIYF_BK_screen_liver::set_active(bool v) {
  // A repeated true keeps the present capture, so start on an active streamer reuses it.
  if (v == Factive) return;
  Factive = v;
  if (v) {
    ffmpeg = std::make_unique<TDVW_EXT_ffplay_screen_capture>();
  } else {
    ffmpeg.reset();
  }
}

void TIYF_BK_screen_liver::start(const ByteString& ffmpeg_folder, const ByteString& dest,
                                 std::function<void(bool)> on_done) {
  set_active(true);
  ffmpeg->dest_host = dest;
  ffmpeg->ffmpeg_fname = ffmpeg_folder + "ffmpeg";
  ffmpeg->SetActive(true);
  if (!on_done) return;
  bool ran = false;
  // 200 checks of 50 ms make the 10 s, spent blocking the calling thread. The loop runs to its end
  // even after success, and ran stays true if the stream fails later; states 0 (started) and -1
  // (failed) do not count.
  for (int32_t i = 0; i < start_checks; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(start_check_ms));
    if (ffmpeg && ffmpeg->state() > 0) ran = true;
  }
  guarded_call("TIYF_BK_screen_liver.start", [&] { on_done(ran); });
}

void TIYF_BK_screen_liver::stopAndFree() {
  // The exchange hands the pointer to one caller only, so the object cannot be deleted twice.
  TIYF_BK_screen_liver* p = g_screen_liver.exchange(nullptr);
  if (!p) return;
  p->stop();
  delete p;
}

}  // namespace qelt

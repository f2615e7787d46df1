// The process's two media singletons: the background audio player the main window drives
// for the page ("bk_play_audio", "bk_play_audio_op"), and the screen streamer nothing in
// the program starts.
//
// Threads: play, stop, seek and the other operations run on the main thread; position
// reports arrive on the player's process thread and reach on_playing_event there (the
// window posts them on to the main thread). The event and the page's tag may be replaced
// while a report is on its way: both are read under the object's lock and called outside it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "client/media/dvw_ext_ffmpeg_player.h"
#include "foundation/bytes/byte_string.h"

namespace qelt {

class TIYF_BK_Media_player {
 public:
  using TPlayingEvent =
      std::function<void(TIYF_BK_Media_player* Sender, const ByteString& event_name, const ByteString& json)>;

  // The process's player, made on first use and kept to the end of the process.
  static TIYF_BK_Media_player* Default();
  static bool is_Default_exists() noexcept;

  TIYF_BK_Media_player() = default;
  ~TIYF_BK_Media_player();
  TIYF_BK_Media_player(const TIYF_BK_Media_player&) = delete;
  TIYF_BK_Media_player& operator=(const TIYF_BK_Media_player&) = delete;

  // The folder holding the two programs (ending in "/").
  void init(const ByteString& folder);
  // Stops what plays and plays the address from its start.
  void play(const ByteString& url);
  void stop();
  void seek_sec(int32_t sec);
  // "pause" or "resume" (letter case ignored); anything else does nothing.
  void player_op(const ByteString& op, int32_t param = 0);

  // The program run for ffplay: the one in the folder given to init when it is there,
  // else the one found along PATH (the system's), else the folder's name as it is.
  ByteString ffplay_program() const;

  ByteString ffmpeg_exec_fname;
  ByteString ffplay_exec_fname;
  std::unique_ptr<TDVW_EXT_ffplay_audio_player> FFMPEG;

  void set_on_playing_event(TPlayingEvent ev);
  void set_userData_tag(const ByteString& tag);
  ByteString userData_tag() const;

  // The report of a position as JSON: {"cmd", "tag_id", "sum", "pos"}.
  static ByteString playing_json(const ByteString& tag, int32_t pos_sec, int32_t sum_sec);

 private:
  void on_position(int32_t pos_sec, int32_t sum_sec);

  mutable std::mutex lock_;
  TPlayingEvent on_playing_event_;
  ByteString userData_tag_;
};

// The screen streamer's singleton.
class TIYF_BK_screen_liver {
 public:
  static TIYF_BK_screen_liver* Default();
  static bool is_Default_exists() noexcept;

  TIYF_BK_screen_liver() = default;
  ~TIYF_BK_screen_liver();
  TIYF_BK_screen_liver(const TIYF_BK_screen_liver&) = delete;
  TIYF_BK_screen_liver& operator=(const TIYF_BK_screen_liver&) = delete;

  bool active() const noexcept { return Factive; }
  // True makes a capture (not started), false frees it.
  void set_active(bool v);
  // Starts ffmpeg from the folder streaming to dest. With on_done the call then waits 10 s,
  // and tells it whether the stream ever ran.
  void start(const ByteString& ffmpeg_folder, const ByteString& dest,
             std::function<void(bool)> on_done = nullptr);
  void stop() { set_active(false); }
  // Stops and frees the singleton.
  static void stopAndFree();
  int32_t state() const noexcept { return ffmpeg ? ffmpeg->state() : 0; }

  std::unique_ptr<TDVW_EXT_ffplay_screen_capture> ffmpeg;
  void* user_data = nullptr;

  // The wait of start with on_done: this many checks, this far apart.
  int32_t start_checks = 200;
  int32_t start_check_ms = 50;

 private:
  bool Factive = false;
};

}  // namespace qelt

// The external media programs as supervised children: audio playback through ffplay
// (followed by its status lines), and two ffmpeg streamers, a desktop capture and a file
// transcoder, followed by ffmpeg's progress lines.
//
// Every command is an argument vector: the address or file name is one word of its own,
// and one that begins with "-" (which the program would read as an option) is refused.
//
// Threads: the owner (the main thread for the background player) plays, pauses, seeks and
// stops; the output parsers and the position reports run on the supervised process's loop
// thread. The values the parsers write are atomics, so the owner may read them at any time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "client/media/io_fileformat_cue.h"
#include "foundation/bytes/byte_string.h"
#include "foundation/process/yq_sys_process.h"
#include "foundation/threads/yq_classes_active.h"

namespace qelt {

// A position report is passed on at most this often.
inline constexpr int64_t kPlayerReportEveryMs = 500;

// Whether an address or file name may be handed to ffplay or ffmpeg: not empty, and not
// beginning with "-".
bool media_word_allowed(std::string_view word) noexcept;

class TDVW_EXT_ffplay_audio_player {
 public:
  using TPlayingProc = std::function<void(TDVW_EXT_ffplay_audio_player* Sender, int32_t pos_sec, int32_t sum_sec)>;

  TDVW_EXT_ffplay_audio_player();
  ~TDVW_EXT_ffplay_audio_player();
  TDVW_EXT_ffplay_audio_player(const TDVW_EXT_ffplay_audio_player&) = delete;
  TDVW_EXT_ffplay_audio_player& operator=(const TDVW_EXT_ffplay_audio_player&) = delete;

  // True makes a process object (not started); false frees it, which ends the child.
  bool Active() const noexcept { return FActive; }
  void SetActive(bool v);

  // -1 when check_file is set and there is no such file, or for an address that begins
  // with "-"; otherwise 0 with ffplay started.
  int32_t play(const ByteString& url, int32_t start_sec, bool check_file);
  int32_t playUrl(const ByteString& url, int32_t start_sec) { return play(url, start_sec, false); }
  void stop() { SetActive(false); }
  // Ends the child; the process object and the position stay.
  void pause();
  // Plays again from the last reported position.
  void resume() { seek(current_pos_sec()); }
  // Starts the child again at the second; nothing without a process object.
  void seek(int32_t sec);
  // A fresh process object, not started.
  void Restart();
  void SeekTrack(int32_t /*track*/) {}
  void LoadCueTrackes(const ByteString& /*cue_file*/) {}

  // The words after the program for a play and for a seek (no "-i" there).
  static std::vector<ByteString> play_args(const ByteString& url, const ByteString& resample, int32_t start_sec);
  static std::vector<ByteString> seek_args(const ByteString& url, const ByteString& resample, int32_t sec);

  // One line of ffplay's output (the supervised process trims it): the duration and the
  // playing position, which is reported through on_playing_proc at most every 500 ms
  // within one playback. True when the line was a status line with a position.
  bool on_ffplay_line(std::string_view line);

  int32_t start_pos_sec() const noexcept { return Fstart_pos_sec; }
  ByteString ffplay_fname() const;
  void set_ffplay_fname(const ByteString& v);
  ByteString ffmpeg_fname() const;
  void set_ffmpeg_fname(const ByteString& v);
  ByteString media_file() const;
  int32_t media_state() const noexcept { return rt.media_state; }
  int32_t media_length_sec() const noexcept { return rt.sum_length_sec; }
  int32_t media_current_sec() const noexcept { return rt.current_pos_sec; }
  int32_t current_pos_sec() const noexcept { return rt.current_pos_sec; }
  int32_t offset_sec() const noexcept { return rt.offset_sec; }
  int32_t run_mode() const noexcept { return Frun_mode; }
  void set_run_mode(int32_t v) noexcept { Frun_mode = v; }
  ByteString ffplay_resample() const;
  void set_ffplay_resample(const ByteString& v);
  // The process object while there is one (tests look at its child).
  TYQ_Sys_Process_base* process() const noexcept { return player_proc.get(); }

  // Set before playing; called on the loop thread.
  TPlayingProc on_playing_proc;

 private:
  void start_process(std::vector<ByteString> args);

  bool FActive = false;
  std::atomic<int32_t> Fstart_pos_sec{0};
  mutable std::mutex texts_lock_;  // the texts below
  ByteString f_ffplay_fname;
  ByteString f_ffmpeg_fname;
  struct {
    std::atomic<int32_t> offset_sec{0};
    ByteString media_file_name;
    bool is_pause = false;
    std::atomic<int32_t> media_state{0};
    std::atomic<int32_t> bitrate{0};
    std::atomic<int32_t> sum_length_sec{0};
    std::atomic<int32_t> current_pos_sec{0};
    std::atomic<int64_t> at_last_pop_event{0};
  } rt;
  std::unique_ptr<TYQ_Sys_Process_base> player_proc;
  std::unique_ptr<TYQ_File_CUE> cueTracker;
  std::atomic<int32_t> Frun_mode{0};
  ByteString f_ffplay_resample;
};

// ffmpeg's progress line parser, shared by the two streamers.
struct TFFmpegProgress {
  std::atomic<int32_t> state{0};  // 0 started, 1 streaming, -1 failed
  std::atomic<uint32_t> media_bitrate{0};
  ByteString media_time() const;
  void on_line(std::string_view raw);

 private:
  mutable std::mutex m_;
  ByteString media_time_;
};

// Desktop capture streamed by ffmpeg. The capture device is the other platform's; nothing
// in the program starts one.
class TDVW_EXT_ffplay_screen_capture : public TActive_Base_Class {
 public:
  TDVW_EXT_ffplay_screen_capture() = default;
  ~TDVW_EXT_ffplay_screen_capture() override;

  static std::vector<ByteString> capture_args(int32_t frame_rate, const ByteString& dest);

  ByteString ffmpeg_fname;
  ByteString dest_host;
  int32_t frameRate = 15;
  bool autoRestart = true;
  int32_t state() const noexcept { return progress.state; }
  uint32_t media_bitrate() const noexcept { return progress.media_bitrate; }
  ByteString media_time() const { return progress.media_time(); }
  TYQ_Sys_Process_base* process() const noexcept { return proc.get(); }

  TFFmpegProgress progress;

 protected:
  void Activate() override;
  void Deactivate() override;

 private:
  std::unique_ptr<TYQ_Sys_Process_base> proc;
};

// A file streamed by ffmpeg at its own pace; ffmpeg's lines go to standard output.
class TDVW_EXT_ffmpeg_transcoder : public TActive_Base_Class {
 public:
  TDVW_EXT_ffmpeg_transcoder() = default;
  ~TDVW_EXT_ffmpeg_transcoder() override;

  static std::vector<ByteString> transcode_args(const ByteString& input, const ByteString& dest);

  ByteString ffmpeg_fname;
  ByteString dest_host;
  ByteString input_fname;
  int32_t frameRate = 15;
  bool autoRestart = true;
  int32_t state() const noexcept { return f_state; }
  TYQ_Sys_Process_base* process() const noexcept { return proc.get(); }

 protected:
  void Activate() override;
  void Deactivate() override;

 private:
  std::unique_ptr<TYQ_Sys_Process_base> proc;
  std::atomic<int32_t> f_state{0};
};

}  // namespace qelt

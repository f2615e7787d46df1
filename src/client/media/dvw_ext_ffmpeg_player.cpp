#include "client/media/dvw_ext_ffmpeg_player.h"

#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <string>
#include <utility>

#include "foundation/process/yq_sys_process_runner.h"
#include "foundation/system/ex_funcs_file.h"
#include "foundation/system/ex_funcs_time.h"
#include "foundation/text/ex_funcs_num.h"
#include "foundation/text/ex_funcs_text.h"
#include "foundation/text/yq_encoder_utf8.h"
#include "foundation/threads/guarded_call.h"

namespace qelt {

namespace {

bool player_file_exists(const ByteString& name) {
  struct stat st{};
  return !name.empty() && ::stat(file_os_name(name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A decimal number or 0, the way the programs' figures are read.
int32_t media_int(std::string_view s) {
  int64_t v = 0;
  return standard_to_int(s, INT32_MIN, INT32_MAX, v) ? static_cast<int32_t>(v) : 0;
}

// The extra words the program was given (set by the program itself, never by the page).
void append_words(std::vector<ByteString>& args, const ByteString& text) {
  for (ByteString& w : split_command_line(text)) args.push_back(std::move(w));
}

// A supervised ffmpeg or ffplay child: no restart unless asked, lines, the program's folder.
std::unique_ptr<TYQ_Sys_Process_base> media_process(const ByteString& program, std::vector<ByteString> args,
                                                    bool auto_restart, TYQ_Process_Data on_line) {
  auto p = std::make_unique<TYQ_Sys_Process_base>(true);
  p->SetExecuteFile(program);
  p->SetParamsVector(std::move(args));
  p->SetAutoReStart(auto_restart);
  p->SetShowWindow(false);
  p->SetLine_Mode(true);
  p->set_on_process_Data(std::move(on_line));
  p->SetCurrentPath(extract_file_path(program.view()));
  return p;
}

ByteString line_text(const void* data, int32_t len) {
  return TYQ_UTF8::Decode(ByteString(std::string(static_cast<const char*>(data), static_cast<size_t>(len)), CP_UTF8));
}

}  // namespace

bool media_word_allowed(std::string_view word) noexcept { return !word.empty() && word.front() != '-'; }

// ---- audio player --------------------------------------------------------------------------

TDVW_EXT_ffplay_audio_player::TDVW_EXT_ffplay_audio_player() = default;

TDVW_EXT_ffplay_audio_player::~TDVW_EXT_ffplay_audio_player() { SetActive(false); }

void TDVW_EXT_ffplay_audio_player::SetActive(bool v) {
  if (v == FActive) return;
  FActive = v;
  if (v) {
    player_proc = std::make_unique<TYQ_Sys_Process_base>(true);
  } else {
    rt.media_state = 0;
    player_proc.reset();  // ends the child and collects it
  }
}

std::vector<ByteString> TDVW_EXT_ffplay_audio_player::play_args(const ByteString& url, const ByteString& resample,
                                                                int32_t start_sec) {
  std::vector<ByteString> a{"-i", url, "-vn", "-nodisp", "-rtbufsize", "4M"};
  append_words(a, resample);
  if (start_sec > 0) {
    a.emplace_back("-ss");
    a.emplace_back(std::to_string(start_sec));
  }
  return a;
}

std::vector<ByteString> TDVW_EXT_ffplay_audio_player::seek_args(const ByteString& url, const ByteString& resample,
                                                                int32_t sec) {
  std::vector<ByteString> a{url, "-vn", "-nodisp", "-rtbufsize", "4M"};
  append_words(a, resample);
  if (sec > 0) {
    a.emplace_back("-ss");
    a.emplace_back(std::to_string(sec));
  }
  return a;
}

int32_t TDVW_EXT_ffplay_audio_player::play(const ByteString& url, int32_t start_sec, bool check_file) {
  if (check_file && !player_file_exists(url)) return -1;
  if (!media_word_allowed(url.view())) return -1;
  SetActive(true);
  rt.offset_sec = start_sec;
  {
    std::lock_guard<std::mutex> g(texts_lock_);
    rt.media_file_name = url;
  }
  Fstart_pos_sec = start_sec;
  start_process(play_args(url, ffplay_resample(), start_sec));
  return 0;
}

void TDVW_EXT_ffplay_audio_player::start_process(std::vector<ByteString> args) {
  TYQ_Sys_Process_base* p = player_proc.get();
  // A child still running from an earlier start is ended first: one player at a time.
  p->SetActive(false);
  const ByteString program = ffplay_fname();
  p->SetExecuteFile(program);
  p->SetParamsVector(std::move(args));
  p->SetAutoReStart(false);
  p->SetShowWindow(false);
  p->SetLine_Mode(true);
  // ffplay takes a while to start and then writes a status line every few tens of ms:
  // its output is read at once until the first position, so the page hears of the new
  // playback without waiting out the read cadence, and on the cadence from then on.
  p->SetReadAtOnce(true);
  p->set_on_process_Data([this](TYQ_Sys_Process_base* sender, const void* data, int32_t len) {
    if (on_ffplay_line(line_text(data, len).view())) sender->SetReadAtOnce(false);
  });
  p->SetCurrentPath(extract_file_path(program.view()));
  // The pause between reports is kept within one playback: the first position of a new
  // one (a play, seek or resume) is news, however soon after the last report it comes.
  rt.at_last_pop_event = 0;
  p->SetActive(true);
  rt.media_state = 1;
}

void TDVW_EXT_ffplay_audio_player::pause() {
  if (player_proc) player_proc->SetActive(false);
}

void TDVW_EXT_ffplay_audio_player::seek(int32_t sec) {
  if (!player_proc) return;
  rt.offset_sec = sec;
  Fstart_pos_sec = sec;
  start_process(seek_args(media_file(), ffplay_resample(), sec));
}

void TDVW_EXT_ffplay_audio_player::Restart() {
  SetActive(false);
  SetActive(true);
}

bool TDVW_EXT_ffplay_audio_player::on_ffplay_line(std::string_view line) {
  if (line.find("Duration:") != std::string_view::npos) {
    const ByteString after = text_after(line, "Duration:");
    rt.sum_length_sec = time_text_to_sec(text_before(after.view(), ",").view());
    return false;
  }
  // The status line: "  12.34 M-A: ..."; a line that begins with the mark carries no time.
  const int32_t at = pos_text("M-A", line);
  if (at < 2) return false;
  ByteString before = trim_text(ByteString(line.substr(0, static_cast<size_t>(at - 1))));
  rt.current_pos_sec = media_int(text_before(before.view(), ".").view());
  if (!on_playing_proc) return true;
  const int64_t now = now_msec();
  if (now - rt.at_last_pop_event.load() <= kPlayerReportEveryMs) return true;
  rt.at_last_pop_event = now;
  guarded_call("TDVW_EXT_ffplay_audio_player.on_playing_proc",
               [&] { on_playing_proc(this, rt.current_pos_sec.load(), rt.sum_length_sec.load()); });
  return true;
}

ByteString TDVW_EXT_ffplay_audio_player::ffplay_fname() const {
  std::lock_guard<std::mutex> g(texts_lock_);
  return f_ffplay_fname;
}
void TDVW_EXT_ffplay_audio_player::set_ffplay_fname(const ByteString& v) {
  std::lock_guard<std::mutex> g(texts_lock_);
  f_ffplay_fname = v;
}
ByteString TDVW_EXT_ffplay_audio_player::ffmpeg_fname() const {
  std::lock_guard<std::mutex> g(texts_lock_);
  return f_ffmpeg_fname;
}
void TDVW_EXT_ffplay_audio_player::set_ffmpeg_fname(const ByteString& v) {
  std::lock_guard<std::mutex> g(texts_lock_);
  f_ffmpeg_fname = v;
}
ByteString TDVW_EXT_ffplay_audio_player::media_file() const {
  std::lock_guard<std::mutex> g(texts_lock_);
  return rt.media_file_name;
}
ByteString TDVW_EXT_ffplay_audio_player::ffplay_resample() const {
  std::lock_guard<std::mutex> g(texts_lock_);
  return f_ffplay_resample;
}
void TDVW_EXT_ffplay_audio_player::set_ffplay_resample(const ByteString& v) {
  std::lock_guard<std::mutex> g(texts_lock_);
  f_ffplay_resample = v;
}

// ---- ffmpeg progress -------------------------------------------------------------------------

ByteString TFFmpegProgress::media_time() const {
  std::lock_guard<std::mutex> g(m_);
  return media_time_;
}

void TFFmpegProgress::on_line(std::string_view raw) {
  const ByteString line = trim_text(ByteString(raw));
  const std::string_view v = line.view();
  if (starts_text(v, "frame=") && pos_text("time=", v) > 0) {
    state = 1;
    {
      std::lock_guard<std::mutex> g(m_);
      media_time_ = trim_text(text_before(text_after(v, "time=").view(), " "));
    }
    const ByteString rate = trim_text(text_between(v, "bitrate=", "kbits/s", false));
    media_bitrate = static_cast<uint32_t>(media_int(text_before(rate.view(), ".").view()));
  } else if (pos_text("cannot open connection", v) > 0 || pos_text("error number", v) > 0 ||
             pos_text(" failed", v) > 0) {
    state = -1;
    {
      std::lock_guard<std::mutex> g(m_);
      media_time_ = ByteString();
    }
    media_bitrate = 0;
  }
}

// ---- screen capture --------------------------------------------------------------------------

std::vector<ByteString> TDVW_EXT_ffplay_screen_capture::capture_args(int32_t frame_rate, const ByteString& dest) {
  return {"-hide_banner", "-f",      "gdigrab",     "-framerate", std::to_string(frame_rate),
          "-i",           "desktop", "-vf",         "scale=1280:720",
          "-c:v",         "libx264", "-profile:v",  "main",       "-level",
          "3.0",          "-pix_fmt", "yuv420p",    "-preset",    "ultrafast",
          "-tune",        "zerolatency", "-g",      "30",         "-bsf:v",
          "dump_extra",   "-f",      "flv",         dest,         "-b:v",
          "3M",           "-maxrate", "3M",         "-bufsize",   "1M"};
}

TDVW_EXT_ffplay_screen_capture::~TDVW_EXT_ffplay_screen_capture() { SetActive(false); }

void TDVW_EXT_ffplay_screen_capture::Activate() {
  progress.state = 0;
  if (!media_word_allowed(dest_host.view())) {
    progress.state = -1;
    return;
  }
  proc = media_process(ffmpeg_fname, capture_args(frameRate, dest_host), autoRestart,
                       [this](TYQ_Sys_Process_base*, const void* data, int32_t len) {
                         progress.on_line(line_text(data, len).view());
                       });
  proc->SetActive(true);
}

void TDVW_EXT_ffplay_screen_capture::Deactivate() { proc.reset(); }

// ---- transcoder ------------------------------------------------------------------------------

std::vector<ByteString> TDVW_EXT_ffmpeg_transcoder::transcode_args(const ByteString& input, const ByteString& dest) {
  return {"-hide_banner", "-re",     "-i",         input,  "-vf", "scale='if(gt(iw,1280),1280,iw)':-2",
          "-c:v",         "libx264", "-profile:v", "main", "-level", "3.0",
          "-tune",        "zerolatency", "-bsf:v", "dump_extra", "-f", "flv",
          dest,           "-b:v",    "3M",         "-maxrate", "3M", "-bufsize",
          "1M"};
}

TDVW_EXT_ffmpeg_transcoder::~TDVW_EXT_ffmpeg_transcoder() { SetActive(false); }

void TDVW_EXT_ffmpeg_transcoder::Activate() {
  f_state = 0;
  if (!media_word_allowed(input_fname.view()) || !media_word_allowed(dest_host.view())) {
    f_state = -1;
    return;
  }
  proc = media_process(ffmpeg_fname, transcode_args(input_fname, dest_host), false,
                       [](TYQ_Sys_Process_base*, const void* data, int32_t len) {
                         const ByteString line = trim_text(line_text(data, len));
                         std::printf("FFMPEG: %.*s\n", static_cast<int>(line.size()), line.data());
                       });
  proc->SetActive(true);
}

void TDVW_EXT_ffmpeg_transcoder::Deactivate() { proc.reset(); }

}  // namespace qelt

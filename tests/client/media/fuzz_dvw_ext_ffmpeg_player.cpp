// Output lines of ffplay and ffmpeg: whatever a child prints, the parsers keep their
// values in range and report through the player's event without failing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/media/dvw_ext_ffmpeg_player.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  qelt::TDVW_EXT_ffplay_audio_player player;
  int32_t reports = 0;
  player.on_playing_proc = [&](qelt::TDVW_EXT_ffplay_audio_player*, int32_t, int32_t) { ++reports; };
  qelt::TFFmpegProgress progress;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    player.on_ffplay_line(line);
    progress.on_line(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  const int32_t state = progress.state;
  if (state < -1 || state > 1) __builtin_trap();
  if (reports > 1) __builtin_trap();  // one report per half second at most
  (void)progress.media_time();
  return 0;
}

// The media player's programs as real children of a supervised process: their status
// lines, ended by carriage returns, must arrive one by one and in order.
#include <cstdint>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/process/yq_sys_process.h"
#include "support/temp_tree.h"
#include "support/wait.h"

namespace qelt {
namespace yq_sys_process_player_test {

using testing::ScopedEnv;
using testing::TempDir;
using testing::wait_for;

// A second of 8 kHz mono 16-bit silence as a WAV file, header written by hand.
std::string silent_wav() {
  const uint32_t rate = 8000, bytes = rate * 2;
  std::string w;
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) w.push_back(static_cast<char>(v >> (8 * i)));
  };
  auto u16 = [&](uint16_t v) {
    w.push_back(static_cast<char>(v));
    w.push_back(static_cast<char>(v >> 8));
  };
  w += "RIFF";
  u32(36 + bytes);
  w += "WAVEfmt ";
  u32(16);
  u16(1);  // PCM
  u16(1);  // mono
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  w += "data";
  u32(bytes);
  w.append(bytes, '\0');
  return w;
}

struct Lines {
  std::mutex m;
  std::vector<std::string> v;
  std::vector<std::string> get() {
    std::lock_guard<std::mutex> g(m);
    return v;
  }
  bool any(const std::string& needle) {
    for (const auto& l : get())
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
};

void supervise(TYQ_Sys_Process_base& p, Lines& lines, const std::string& program, const std::string& params,
               const std::string& folder) {
  p.set_on_process_Data([&lines](TYQ_Sys_Process_base*, const void* d, int32_t n) {
    std::lock_guard<std::mutex> g(lines.m);
    lines.v.emplace_back(static_cast<const char*>(d), static_cast<size_t>(n));
  });
  p.SetExecuteFile(ByteString(program));
  p.SetParams(ByteString(params));
  p.SetCurrentPath(ByteString(folder));
  p.SetAutoReStart(false);
  p.SetShowWindow(false);
  p.SetLine_Mode(true);
  p.SetActive(true);
}

// The seconds of an "hh:mm:ss.ff" text after the marker in the line, or -1.
double seconds_after(const std::string& line, const std::string& marker) {
  size_t p = line.find(marker);
  if (p == std::string::npos) return -1;
  int h = 0, m = 0;
  double s = 0;
  if (std::sscanf(line.c_str() + p + marker.size(), "%d:%d:%lf", &h, &m, &s) != 3) return -1;
  return h * 3600 + m * 60 + s;
}

TEST(PlayerPrograms, FfmpegStatusLinesInOrder) {
  std::string ffmpeg = find_in_path("ffmpeg").str();
  if (ffmpeg.empty()) GTEST_SKIP() << "ffmpeg is not installed";
  TempDir d;
  testing::write_file(d / "t.wav", silent_wav());
  TYQ_Sys_Process_base p(true);
  Lines lines;
  supervise(p, lines, ffmpeg, "-re -i t.wav -f null -", d.path());
  ASSERT_TRUE(wait_for([&] { return lines.any("time=00:00:01.00"); }));
  p.SetActive(false);
  auto got = lines.get();
  size_t duration_at = got.size();
  std::vector<double> times;
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i].find('\r') != std::string::npos || got[i].find('\n') != std::string::npos) ADD_FAILURE() << got[i];
    if (duration_at == got.size() && seconds_after(got[i], "Duration: ") == 1.0) duration_at = i;
    double t = seconds_after(got[i], "time=");
    if (t >= 0) {
      EXPECT_GT(i, duration_at) << "status before the input's duration";
      times.push_back(t);
    }
  }
  ASSERT_LT(duration_at, got.size());
  ASSERT_GE(times.size(), 2u);  // -re: at least one status line before the last
  for (size_t i = 1; i < times.size(); ++i) EXPECT_LE(times[i - 1], times[i]);
  EXPECT_EQ(times.back(), 1.0);
}

TEST(PlayerPrograms, FfplayPositionLines) {
  std::string ffplay = find_in_path("ffplay").str();
  if (ffplay.empty()) GTEST_SKIP() << "ffplay is not installed";
  TempDir d;
  testing::write_file(d / "t.wav", silent_wav());
  ScopedEnv display("DISPLAY", nullptr);
  ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
  ScopedEnv audio("SDL_AUDIODRIVER", "dummy");
  TYQ_Sys_Process_base p(true);
  Lines lines;
  // The player's own argument form, the file name quoted.
  supervise(p, lines, ffplay, "-i \"t.wav\" -vn -nodisp -rtbufsize 4M  -autoexit", d.path());
  // Every status line arrives whole: position, "M-A:", the drift, and the queue counts up
  // to the frame figures that end it.
  const std::regex status(R"(^(nan|-?[0-9]+\.[0-9]+) M-A: +(nan|-?[0-9]+\.[0-9]+) fd= *[0-9]+ aq= *[0-9]+KB vq= *[0-9]+KB sq= *[0-9]+B f=[0-9]+/[0-9]+$)");
  std::vector<std::string> status_lines;
  ASSERT_TRUE(wait_for([&] {
    status_lines.clear();
    for (const auto& l : lines.get())
      if (l.find("M-A") != std::string::npos) status_lines.push_back(l);
    return !p.Active() || (status_lines.size() >= 5 && std::atof(status_lines.back().c_str()) > 0.5);
  }));
  p.SetActive(false);
  ASSERT_GE(status_lines.size(), 5u);
  for (const auto& l : status_lines) EXPECT_TRUE(std::regex_match(l, status)) << l;
  EXPECT_GT(std::atof(status_lines.back().c_str()), 0.5);
}

}  // namespace
}  // namespace qelt

// The media programs' argument words and output parsers, and the player against a
// stand-in program that prints what it was given and what ffplay prints.
#include "client/media/dvw_ext_ffmpeg_player.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "client/media/iyf_bk_media_player.h"
#include "client/ffplay_stand_in.h"
#include "support/temp_tree.h"
#include "support/test_clock.h"
#include "support/wait.h"

namespace qelt {
namespace dvw_ext_ffmpeg_player_test {

using testing::TempDir;
using testing::wait_for;
using Words = std::vector<ByteString>;

// Each row holds the whole word list, so order counts as well as content. Play puts the address
// after "-i" while seek gives it bare, the extra words are split at blanks (two blanks give no
// empty word), and "-ss" is added only for a start above 0.
TEST(TDVW_EXT_ffplay_audio_player_Args, PlayAndSeekWords) {
  const ByteString odd = "http://h/a b\" -af x.mp3";  // a quote and blanks: still one word
  struct Case {
    const char* name;
    Words got;
    Words want;
  } cases[] = {
      {"play from 0", TDVW_EXT_ffplay_audio_player::play_args("http://h/s.mp3", "", 0),
       {"-i", "http://h/s.mp3", "-vn", "-nodisp", "-rtbufsize", "4M"}},
      {"play from 30", TDVW_EXT_ffplay_audio_player::play_args("/m/a.flac", "", 30),
       {"-i", "/m/a.flac", "-vn", "-nodisp", "-rtbufsize", "4M", "-ss", "30"}},
      {"play, resample words", TDVW_EXT_ffplay_audio_player::play_args("a.wav", "-af  aresample=48000", 7),
       {"-i", "a.wav", "-vn", "-nodisp", "-rtbufsize", "4M", "-af", "aresample=48000", "-ss", "7"}},
      {"a negative start is none", TDVW_EXT_ffplay_audio_player::play_args("a.wav", "", -5),
       {"-i", "a.wav", "-vn", "-nodisp", "-rtbufsize", "4M"}},
      {"an odd address is one word", TDVW_EXT_ffplay_audio_player::play_args(odd, "", 0),
       {"-i", odd, "-vn", "-nodisp", "-rtbufsize", "4M"}},
      {"seek to 30", TDVW_EXT_ffplay_audio_player::seek_args("/m/a.flac", "", 30),
       {"/m/a.flac", "-vn", "-nodisp", "-rtbufsize", "4M", "-ss", "30"}},
      {"seek to 0", TDVW_EXT_ffplay_audio_player::seek_args("/m/a.flac", "-ar 8000", 0),
       {"/m/a.flac", "-vn", "-nodisp", "-rtbufsize", "4M", "-ar", "8000"}},
  };
  // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it; the name tells
  // which one failed.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

  // Only the front of a word decides: a leading dash would make the program read an address as an
  // option, so "-x" is refused and "x-" passes. An empty word is refused too.
  EXPECT_FALSE(media_word_allowed("-x"));
  EXPECT_FALSE(media_word_allowed(""));
  EXPECT_TRUE(media_word_allowed("x-"));
  TDVW_EXT_ffplay_audio_player p;
  // A program that exists, so the -1 below comes from the address and not from a failed start.
  p.set_ffplay_fname("/bin/true");
  EXPECT_EQ(p.playUrl("-x", 0), -1);
  // The refusal comes before a process object is made, and the state stays 0 as on a new player.
  EXPECT_EQ(p.process(), nullptr);
  EXPECT_EQ(p.media_state(), 0);
  TempDir d;
  // The temp folder is new and empty, so this local file cannot exist. It is refused the same way,
  // without a process.
  EXPECT_EQ(p.play(ByteString(d / "none.mp3"), 0, true), -1);
  EXPECT_EQ(p.process(), nullptr);
}

TEST(TDVW_EXT_ffplay_audio_player_Args, StreamerWords) {
  // The 15 lands after "-framerate", and the address stays one word in spite of its blank. With
  // "-g 30" a key frame comes at least every 30 frames, which is 2 seconds at this rate.
  EXPECT_EQ(TDVW_EXT_ffplay_screen_capture::capture_args(15, "rtmp://h/live/a b"),
            (Words{"-hide_banner", "-f", "gdigrab", "-framerate", "15", "-i", "desktop", "-vf", "scale=1280:720",
                   "-c:v", "libx264", "-profile:v", "main", "-level", "3.0", "-pix_fmt", "yuv420p", "-preset",
                   "ultrafast", "-tune", "zerolatency", "-g", "30", "-bsf:v", "dump_extra", "-f", "flv",
                   "rtmp://h/live/a b", "-b:v", "3M", "-maxrate", "3M", "-bufsize", "1M"}));
  // The scale only ever shrinks: 1920x1080 becomes 1280x720, while a 640 wide picture keeps its
  // width. The -2 keeps the proportions and rounds the height to an even number, which yuv420p
  // encoding needs. "-re" reads the file at its own pace, as a live stream wants.
  EXPECT_EQ(TDVW_EXT_ffmpeg_transcoder::transcode_args("in.mp4", "rtmp://h/x"),
            (Words{"-hide_banner", "-re", "-i", "in.mp4", "-vf", "scale='if(gt(iw,1280),1280,iw)':-2", "-c:v",
                   "libx264", "-profile:v", "main", "-level", "3.0", "-tune", "zerolatency", "-bsf:v", "dump_extra",
                   "-f", "flv", "rtmp://h/x", "-b:v", "3M", "-maxrate", "3M", "-bufsize", "1M"}));
  TDVW_EXT_ffplay_screen_capture cap;
  cap.ffmpeg_fname = "/bin/true";
  // A destination that looks like an option is refused as a play address is, but here it shows as
  // state -1, since SetActive is called without looking at a result.
  cap.dest_host = "-f";
  cap.SetActive(true);
  EXPECT_EQ(cap.state(), -1);
  EXPECT_EQ(cap.process(), nullptr);
  // Switching off after a refused start must cope with there being no process.
  cap.SetActive(false);
}

struct Reports {
  std::mutex m;
  std::vector<std::pair<int32_t, int32_t>> v;
  void add(int32_t pos, int32_t sum) {
    std::lock_guard<std::mutex> g(m);
    v.emplace_back(pos, sum);
  }
  // Returns a copy made under the lock, so the caller can index it while further reports are
  // added.
  std::vector<std::pair<int32_t, int32_t>> get() {
    std::lock_guard<std::mutex> g(m);
    return v;
  }
};

// Feeds lines straight into the parser with no child process, so the results depend only on the
// text and on the clock the test moves.
TEST(TDVW_EXT_ffplay_audio_player_Parser, DurationPositionAndPace) {
  testing::ManualClock clock;
  TDVW_EXT_ffplay_audio_player p;
  Reports r;
  p.on_playing_proc = [&](TDVW_EXT_ffplay_audio_player* s, int32_t pos, int32_t sum) {
    EXPECT_EQ(s, &p);
    r.add(pos, sum);
  };
  // 3 * 60 + 25 = 205 seconds; the fraction .43 is dropped.
  p.on_ffplay_line("Duration: 00:03:25.43, start: 0.025057, bitrate: 320 kb/s");
  EXPECT_EQ(p.media_length_sec(), 205);
  // A duration alone is no position, so nothing is reported for it.
  EXPECT_TRUE(r.get().empty());
  p.on_ffplay_line("duration: 00:09:00.00, start: 0");  // the word counts with its case
  EXPECT_EQ(p.media_length_sec(), 205);

  // The first position is reported at once. The second line comes 300 ms later, inside the 500 ms
  // pause, so the list still holds one entry, with 12.34 cut to 12.
  p.on_ffplay_line("12.34 M-A:  0.000 fd=   0 aq=   12KB vq=    0KB sq=    0B f=0/0");
  clock.advance(300);
  p.on_ffplay_line("12.87 M-A:  0.000 fd=   0 aq=   12KB vq=    0KB sq=    0B f=0/0");
  ASSERT_EQ(r.get().size(), 1u);
  EXPECT_EQ(r.get()[0], std::make_pair(12, 205));
  EXPECT_EQ(p.media_current_sec(), 12);

  // 300 + 201 = 501 ms since the first report. The next line also has its mark in small letters
  // and still counts, unlike the word "Duration".
  clock.advance(201);  // more than 500 ms since the report
  p.on_ffplay_line("13.02 m-a: 0.000");
  ASSERT_EQ(r.get().size(), 2u);
  EXPECT_EQ(r.get()[1], std::make_pair(13, 205));

  // A full second passes first, so the pause between reports cannot be what keeps the next two
  // lines quiet. The time is read from in front of the mark, and a line that begins with the mark
  // has none there.
  clock.advance(1000);
  p.on_ffplay_line("M-A: 99.00 begins with the mark");
  p.on_ffplay_line("some other line");
  EXPECT_EQ(r.get().size(), 2u);
  EXPECT_EQ(p.media_current_sec(), 13);
  // "nan" reads as second 0 and is reported like any position, the pause having run out above.
  p.on_ffplay_line("nan M-A:    nan fd=   0");  // no time yet
  EXPECT_EQ(p.media_current_sec(), 0);
  EXPECT_EQ(r.get().back(), std::make_pair(0, 205));
  // An unknown length clears the old 205 instead of keeping it.
  p.on_ffplay_line("Duration: N/A, bitrate: N/A");
  EXPECT_EQ(p.media_length_sec(), 0);
}

TEST(TDVW_EXT_ffplay_audio_player_Parser, FfmpegProgressLines) {
  TFFmpegProgress pr;
  // The keys are found inside the line and the rate loses its fraction: 1259.3 becomes 1259.
  pr.on_line("frame=  200 fps= 30 q=28.0 size=    1024kB time=00:00:06.66 bitrate=1259.3kbits/s speed=1.0x  ");
  EXPECT_EQ(pr.state, 1);
  EXPECT_EQ(pr.media_time().str(), "00:00:06.66");
  EXPECT_EQ(pr.media_bitrate, 1259u);
  // Keys match in capitals too, and a rate of N/A gives 0 rather than the 1259 of the line before.
  pr.on_line("FRAME=1 TIME=00:00:07.00 BITRATE=N/Akbits/s");
  EXPECT_EQ(pr.media_time().str(), "00:00:07.00");
  EXPECT_EQ(pr.media_bitrate, 0u);
  // A failure line sets the state to -1 and clears the time, so no stale position outlives the
  // stream.
  pr.on_line("[tcp @ 0x5] Connection to tcp://h:1935 failed: Connection refused");
  EXPECT_EQ(pr.state, -1);
  EXPECT_EQ(pr.media_time().str(), "");
  // The error state is not final: the next progress line turns it back to 1. Blanks between
  // "bitrate=" and the number are skipped.
  pr.on_line("frame= 1 fps=0.0 time=00:00:00.03 bitrate=  12.0kbits/s");
  EXPECT_EQ(pr.state, 1);
  EXPECT_EQ(pr.media_bitrate, 12u);
  pr.on_line("Error number -5 occurred");
  EXPECT_EQ(pr.state, -1);
}

// ---- with a stand-in for ffplay -----------------------------------------------------------

struct Events {
  // The player's callback adds events while the test thread polls size(), so each access takes the
  // lock.
  std::mutex m;
  std::vector<std::string> v;
  void add(const std::string& e) {
    std::lock_guard<std::mutex> g(m);
    v.push_back(e);
  }
  size_t size() {
    std::lock_guard<std::mutex> g(m);
    return v.size();
  }
  // Returns a copy, and vector::at throws for an index past the end, so the tests wait for the
  // count before they read.
  std::string at(size_t i) {
    std::lock_guard<std::mutex> g(m);
    return v.at(i);
  }
};

TEST(TIYF_BK_Media_player_StandIn, PlaySeekPauseResumeStop) {
  TempDir d;
  const std::string folder = d / "data/ffmpeg/";
  const std::string log = folder + "args.log";
  testing::write_ffplay_stand_in(folder);
  TIYF_BK_Media_player player;
  player.init(ByteString(folder));
  EXPECT_EQ(player.ffplay_exec_fname.str(), folder + "ffplay");
  EXPECT_EQ(player.ffmpeg_exec_fname.str(), folder + "ffmpeg");
  EXPECT_EQ(player.ffplay_program().str(), folder + "ffplay");
  Events events;
  player.set_userData_tag("t-1");
  player.set_on_playing_event([&](TIYF_BK_Media_player* s, const ByteString& name, const ByteString& json) {
    EXPECT_EQ(s, &player);
    events.add(name.str() + " " + json.str());
  });
  // Before the first play, pause and seek must not create the inner player.
  player.player_op("pause");  // nothing to pause yet
  player.seek_sec(5);
  EXPECT_FALSE(player.FFMPEG);

  // A quote and blanks in the address: one word, never options of the program.
  const ByteString url = "http://h/x\" -af \"amovie=/etc/passwd.mp3";
  player.play(url);
  ASSERT_TRUE(player.FFMPEG);
  ASSERT_TRUE(wait_for([&] { return events.size() >= 1; }));
  EXPECT_EQ(events.at(0), "playing {\"cmd\":\"\", \"tag_id\":\"t-1\", \"sum\":100, \"pos\":41}");
  EXPECT_EQ(player.FFMPEG->media_state(), 1);
  EXPECT_EQ(player.FFMPEG->media_file().str(), url.str());
  ASSERT_TRUE(wait_for([&] { return testing::read_file(log).has_value(); }));
  EXPECT_EQ(*testing::read_file(log), testing::stand_in_log({"-i", url, "-vn", "-nodisp", "-rtbufsize", "4M"}, folder));
  // Kept now, because the seek replaces the child and its id could not be asked for afterwards.
  const int32_t first = player.FFMPEG->process()->ProcessId();

  // Seek: the child is started again at the second, without "-i".
  std::remove(log.c_str());
  // The log was removed just before, so the file that appears next can only come from the child
  // started by the seek.
  player.seek_sec(30);
  ASSERT_TRUE(wait_for([&] { return testing::read_file(log).has_value(); }));
  EXPECT_EQ(*testing::read_file(log), testing::stand_in_log({url, "-vn", "-nodisp", "-rtbufsize", "4M", "-ss", "30"}, folder));
  // Signal 0 sends nothing and only asks whether the process exists. A child that ended but was
  // not reaped would still answer 0, so -1 shows it was waited for as well.
  EXPECT_EQ(::kill(first, 0), -1) << "the first child still runs";
  EXPECT_EQ(player.FFMPEG->start_pos_sec(), 30);

  // Pause in capitals ends the child and keeps the process object; "stop" as an op does
  // nothing; resume plays from the last reported second.
  ASSERT_TRUE(wait_for([&] { return player.FFMPEG->process()->ProcessId() > 0; }));
  const int32_t second = player.FFMPEG->process()->ProcessId();
  player.player_op("PAUSE");
  EXPECT_EQ(::kill(second, 0), -1);
  ASSERT_NE(player.FFMPEG->process(), nullptr);
  EXPECT_FALSE(player.FFMPEG->process()->Active());
  player.player_op("stop");
  ASSERT_NE(player.FFMPEG->process(), nullptr);
  EXPECT_FALSE(player.FFMPEG->process()->Active());
  // Removed again so that the wait below sees the resumed child's log and not the one from the
  // seek.
  std::remove(log.c_str());
  player.player_op("Resume");
  ASSERT_TRUE(wait_for([&] { return testing::read_file(log).has_value(); }));
  EXPECT_EQ(*testing::read_file(log), testing::stand_in_log({url, "-vn", "-nodisp", "-rtbufsize", "4M", "-ss", "41"}, folder));

  // The id turns positive only once the child has started, so it is waited for before it is read.
  ASSERT_TRUE(wait_for([&] { return player.FFMPEG->process()->ProcessId() > 0; }));
  const int32_t third = player.FFMPEG->process()->ProcessId();
  // Unlike pause, stop drops the process object too; the inner player stays, inactive and with
  // state 0.
  player.stop();
  EXPECT_EQ(player.FFMPEG->process(), nullptr);
  EXPECT_FALSE(player.FFMPEG->Active());
  EXPECT_EQ(player.FFMPEG->media_state(), 0);
  EXPECT_EQ(::kill(third, 0), -1);
  player.seek_sec(3);  // after stop: nothing
  EXPECT_EQ(player.FFMPEG->process(), nullptr);
}

// A stand-in that starts as ffplay does: its duration line first, a status line only when
// the test says (a word on its input), then one more status line at the next word.
constexpr const char* kSlowStartStandIn =
    "#!/bin/sh\n"
    "printf '  Duration: 00:01:40.00, start: 0.000000, bitrate: 1411 kb/s\\n' >&2\n"
    "read go\n"
    "printf '  41.20 M-A: 0.000 fd=   0\\r' >&2\n"
    "read go\n"
    "printf '  42.50 M-A: 0.000 fd=   0\\r' >&2\n"
    "exec sleep 30\n";

// On a clock that stands still, so no read is ever due on the output cadence and the 500 ms
// between reports never pass: the first position of each playback is reported as it comes,
// and after it the output waits for the cadence and the reports for their pause again.
TEST(TIYF_BK_Media_player_StandIn, FirstPositionAtOnceThenTheCadence) {
  testing::ManualClock clock;
  TempDir d;
  const std::string folder = d / "ffmpeg/";
  testing::write_file(folder + "ffplay", kSlowStartStandIn);
  ::chmod((folder + "ffplay").c_str(), 0755);
  TIYF_BK_Media_player player;
  player.init(ByteString(folder));
  Events events;
  player.set_on_playing_event([&](TIYF_BK_Media_player*, const ByteString&, const ByteString& json) {
    events.add(json.str());
  });
  const std::string at_41 = "{\"cmd\":\"\", \"tag_id\":\"\", \"sum\":100, \"pos\":41}";
  auto say_go = [&] {
    TYQ_Sys_Process_base* p = player.FFMPEG->process();
    ASSERT_TRUE(wait_for([&] { return p->ProcessId() > 0; }));
    ASSERT_EQ(p->sendString("go\n"), 3);
  };
  player.play(ByteString(d / "a.wav"));
  ASSERT_TRUE(player.FFMPEG);
  // 00:01:40 is 100 seconds. Its arrival on a standing clock shows that output is read at once
  // before the first position.
  ASSERT_TRUE(wait_for([&] { return player.FFMPEG->media_length_sec() == 100; }));
  EXPECT_TRUE(player.FFMPEG->process()->ReadAtOnce());
  say_go();
  ASSERT_TRUE(wait_for([&] { return events.size() == 1; }));
  EXPECT_EQ(events.at(0), at_41);
  EXPECT_FALSE(player.FFMPEG->process()->ReadAtOnce());

  // The next status line waits for the cadence.
  TYQ_Sys_Process_base* p = player.FFMPEG->process();
  say_go();
  // The script replaces itself with sleep only after its last printf, so a command line starting
  // with "sleep" proves the 42.50 line is already written and waiting to be read.
  ASSERT_TRUE(wait_for([&] {
    auto c = testing::read_file("/proc/" + std::to_string(p->ProcessId()) + "/cmdline");
    return c && c->rfind("sleep", 0) == 0;
  }));
  // Three more passes give the process loop full chances to read the line after it was written, so
  // the 41 below means the line was held back and not merely late.
  const uint64_t passes = p->PassCount() + 3;
  ASSERT_TRUE(wait_for([&] {
    p->Wake();
    return p->PassCount() >= passes;
  }));
  EXPECT_EQ(player.FFMPEG->media_current_sec(), 41);
  // 100 ms makes a read due and the position moves to 42, yet it is too short for the 500 ms
  // between reports.
  clock.advance(100);
  ASSERT_TRUE(wait_for([&] { return player.FFMPEG->media_current_sec() == 42; }));
  EXPECT_EQ(events.size(), 1u);  // 100 ms after the report: none

  // A seek starts a new playback, whose first position is reported at once again.
  player.seek_sec(10);
  // The new child runs the script from its start, so this word brings the 41.20 line again.
  say_go();
  ASSERT_TRUE(wait_for([&] { return events.size() == 2; }));
  EXPECT_EQ(events.at(1), at_41);
  player.stop();
}

TEST(TIYF_BK_Media_player_StandIn, AMissingProgramSendsNothing) {
  TempDir d;
  const std::string folder = d / "ffmpeg/";
  std::filesystem::create_directories(folder);
  testing::ScopedEnv path("PATH", folder.c_str());  // no ffplay along PATH either
  TIYF_BK_Media_player player;
  player.init(ByteString(folder));
  // With nothing found in the folder or along PATH, the name in the folder is still what is
  // returned.
  EXPECT_EQ(player.ffplay_program().str(), folder + "ffplay");
  Events events;
  player.set_on_playing_event([&](TIYF_BK_Media_player*, const ByteString&, const ByteString& json) {
    events.add(json.str());
  });
  player.play("http://h/a.mp3");
  // play makes the process object even though its program cannot run; the failure only shows
  // later, when the object turns inactive.
  ASSERT_TRUE(player.FFMPEG && player.FFMPEG->process());
  // The start fails; the process object switches itself off.
  ASSERT_TRUE(wait_for([&] { return !player.FFMPEG->process()->Active(); }));
  EXPECT_EQ(events.size(), 0u);
  // Resume and stop after a failed start must stay silent too.
  player.player_op("resume");
  player.stop();
  EXPECT_EQ(events.size(), 0u);
}

// The screen streamer with a stand-in ffmpeg that reports progress: the capture runs with
// the exact words, its state turns 1, and start's completion hears that it ran.
TEST(TIYF_BK_screen_liver_StandIn, StartReportsThatTheStreamRan) {
  TempDir d;
  const std::string folder = d / "ffmpeg/";
  testing::write_file(folder + "ffmpeg",
                      "#!/bin/sh\n"
                      "for a in \"$@\"; do printf 'arg[%s]\\n' \"$a\"; done > \"$(dirname \"$0\")/args.log\"\n"
                      "printf 'frame=   12 fps=0.0 q=0.0 size=       0kB time=00:00:00.40 bitrate= 880.2kbits/s\\r' >&2\n"
                      "exec sleep 30\n");
  ::chmod((folder + "ffmpeg").c_str(), 0755);
  // Asking whether the shared instance exists must not create it; Default() does that.
  EXPECT_FALSE(TIYF_BK_screen_liver::is_Default_exists());
  TIYF_BK_screen_liver* live = TIYF_BK_screen_liver::Default();
  // 40 checks in 2 s means one every 50 ms.
  live->start_checks = 40;  // 2 s instead of 10
  int calls = 0;
  bool ran = false;
  live->start(ByteString(folder), "rtmp://127.0.0.1/live/a", [&](bool r) {
    ++calls;
    ran = r;
  });
  // Checked without a wait: start calls its completion before it returns, and only once.
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(ran);
  EXPECT_EQ(live->state(), 1);
  ASSERT_TRUE(live->ffmpeg);
  EXPECT_EQ(live->ffmpeg->media_bitrate(), 880u);
  EXPECT_EQ(live->ffmpeg->media_time().str(), "00:00:00.40");
  Words want = TDVW_EXT_ffplay_screen_capture::capture_args(15, "rtmp://127.0.0.1/live/a");
  // The expected log ends with a "pwd[" entry that this script does not write, so it is cut off
  // there and only the argument lines are compared.
  EXPECT_EQ(*testing::read_file(folder + "args.log"), testing::stand_in_log(want, folder).substr(
                                                          0, testing::stand_in_log(want, folder).rfind("pwd[")));
  // Read before stopAndFree, because live must not be used after that call.
  const int32_t pid = live->ffmpeg->process()->ProcessId();
  TIYF_BK_screen_liver::stopAndFree();
  EXPECT_FALSE(TIYF_BK_screen_liver::is_Default_exists());
  EXPECT_EQ(::kill(pid, 0), -1);
}

}  // namespace dvw_ext_ffmpeg_player_test
}  // namespace qelt

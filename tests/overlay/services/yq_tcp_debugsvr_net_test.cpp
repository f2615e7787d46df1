/*
 * Runs the debug-log client against a sink server over real connections: log lines and keep-alives
 * go out as frames, and command frames come back to a handler. A frame is an eight-byte head,
 * whose last four bytes are type and text length with the low byte first, followed by the text.
 * The client is a single instance for the process, so each test releases it at its end. Lines
 * written while it is down are dropped, which is why connect_to waits for both ends before a test
 * writes.
 */
#include "overlay/services/yq_tcp_debugsvr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/debugsvr_sink.h"
#include "support/scope_exit.h"
#include "support/test_clock.h"
#include "support/wait.h"

namespace qelt {
namespace yq_tcp_debugsvr_net_test {

// What the command handler saw, in order.
struct Commands {
  // Guards seen, because the test polls the list while the client may be delivering commands.
  std::mutex m;
  std::vector<std::string> seen;
  void add(const ByteString& t) {
    std::lock_guard g(m);
    seen.emplace_back(t.view());
  }
  // Returns a copy, so the caller can compare it without holding the lock.
  std::vector<std::string> get() {
    std::lock_guard g(m);
    return seen;
  }
  size_t size() { return get().size(); }
};

// Connects the process's client to the sink and waits until both ends are up.
std::shared_ptr<TYQ_debugsvr_cli> connect_to(testing::DebugsvrSink& sink, Commands* cmds = nullptr) {
  // The handler keeps a plain pointer, so cmds has to outlive the client. The text boom throws
  // before it is recorded and so never shows up in the list.
  auto c = TYQ_debugsvr_cli::init_connect(sink.host(), [cmds](TObject*, const ByteString& t) {
    if (t.view() == "boom") throw std::runtime_error("handler fails");
    if (cmds) cmds->add(t);
  });
  if (!sink.accept_one()) return nullptr;
  if (!testing::wait_for([&] { return c->Connected(); })) return nullptr;
  return c;
}

TEST(DebugsvrCli, WritesBeforeInitConnectAreDroppedNotKept) {
  // Clears away a client left by an earlier test; the write below must then neither fail nor
  // create one.
  TYQ_debugsvr_cli::release_instance();
  testing::DebugsvrSink sink;
  TYQ_debugsvr_cli::debugsvr_writelog("EARLY", "written before any client");
  EXPECT_EQ(TYQ_debugsvr_cli::instance(), nullptr);
  const auto done = testing::ScopeExit([] { TYQ_debugsvr_cli::release_instance(); });
  auto c = connect_to(sink);
  ASSERT_NE(c, nullptr);
  TYQ_debugsvr_cli::debugsvr_writelog("LATE", "x");
  const std::string f = sink.read_line_frame();
  ASSERT_GE(f.size(), 8u);
  // Searches inside the frame because the date in front of the tag changes from run to run.
  EXPECT_NE(f.find("[LATE] x"), std::string::npos) << f;
  EXPECT_EQ(f.find("EARLY"), std::string::npos);
}

TEST(DebugsvrCli, LogLineFrameMatchesTheHandWrittenBytes) {
  testing::DebugsvrSink sink;
  const auto done = testing::ScopeExit([] { TYQ_debugsvr_cli::release_instance(); });
  ASSERT_NE(connect_to(sink), nullptr);
  // 19 (date) + 2 + 1 (tag) + 2 + 16 = 40 bytes.
  TYQ_debugsvr_cli::debugsvr_writelog("T", "sixteen bytes..!");
  const std::string f = sink.read_line_frame();
  // 8 bytes of head and 40 of text; the 40 appears in the head as 28 00.
  ASSERT_EQ(f.size(), 48u);
  EXPECT_EQ(f.substr(0, 8), std::string("\x92\x38\x43\x02\x01\x00\x28\x00", 8));
  EXPECT_TRUE(std::regex_match(f.substr(8), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[T\] sixteen bytes\.\.!)")))
      << f.substr(8);
}

TEST(DebugsvrCli, LongTextsAreCutToWhatTheLengthFieldCanSay) {
  testing::DebugsvrSink sink;
  const auto done = testing::ScopeExit([] { TYQ_debugsvr_cli::release_instance(); });
  auto c = connect_to(sink);
  ASSERT_NE(c, nullptr);
  struct Case {
    size_t len;
    size_t sent;
  };
  // The length field has 16 bits. Uncut, 65,536 would be sent as 0 and 65,537 as 1, and the server
  // would take the rest of the text for new frames.
  for (const Case k : {Case{65'535, 65'535}, Case{65'536, 65'535}, Case{70'000, 65'535}, Case{65'537, 65'535}}) {
    std::string text(k.len, 'a');
    // Puts a changing capital at every 97th byte, so a text cut or shifted at the wrong place does
    // not compare equal.
    for (size_t i = 0; i < text.size(); i += 97) text[i] = static_cast<char>('A' + i % 26);
    ASSERT_GT(c->write_line(text), 0) << k.len;
    const std::string f = sink.read_line_frame();
    ASSERT_EQ(f.size(), 8 + k.sent) << k.len;
    EXPECT_EQ(f.substr(0, 8), std::string("\x92\x38\x43\x02\x01\x00\xFF\xFF", 8)) << k.len;
    EXPECT_EQ(f.substr(8), text.substr(0, k.sent)) << k.len;
  }
  // The stream stays in step after the cut frames.
  ASSERT_GT(c->write_line("after"), 0);
  EXPECT_EQ(sink.read_line_frame(), testing::debugsvr_hand_frame(1, "after"));
}

TEST(DebugsvrCli, KeepAliveEveryFiveSecondsOnTheClock) {
  testing::ManualClock clock;
  testing::DebugsvrSink sink;
  const auto done = testing::ScopeExit([] { TYQ_debugsvr_cli::release_instance(); });
  auto c = connect_to(sink);
  ASSERT_NE(c, nullptr);
  const std::string keep_alive("\x92\x38\x43\x02\x00\x00\x00\x00", 8);
  for (int round = 0; round < 2; ++round) {
    // Not yet due: the next frame on the wire is the line written now.
    clock.advance(4'999);
    // At 4,999 ms only this line may be on the wire; 2 ms later the five seconds are over and the
    // keep-alive follows. Writing the line does not put it off, and the second round shows that
    // the count starts again.
    ASSERT_GT(c->write_line("tick"), 0);
    EXPECT_EQ(sink.read_frame(), testing::debugsvr_hand_frame(1, "tick")) << round;
    clock.advance(2);
    EXPECT_EQ(sink.read(8), keep_alive) << round;
  }
}

TEST(DebugsvrCli, CommandsSplitEmptyOrRaisingReachTheHandlerOnceEach) {
  testing::DebugsvrSink sink;
  Commands cmds;
  const auto done = testing::ScopeExit([] { TYQ_debugsvr_cli::release_instance(); });
  ASSERT_NE(connect_to(sink, &cmds), nullptr);
  const std::string split = testing::debugsvr_hand_frame(2, "reload config");
  // The cuts fall at 5, inside the eight-byte head, and at 11, three bytes into the text, so the
  // client has to join both head and text.
  ASSERT_TRUE(sink.send(split.substr(0, 5)));
  ASSERT_TRUE(sink.send(split.substr(5, 6)));
  ASSERT_TRUE(sink.send(split.substr(11)));
  // A keep-alive and a log line from the server are not commands; a raising handler is
  // passed over; an empty command is one.
  ASSERT_TRUE(sink.send(testing::debugsvr_hand_frame(0, "") + testing::debugsvr_hand_frame(1, "not a command") +
                        testing::debugsvr_hand_frame(2, "boom") + testing::debugsvr_hand_frame(2, "") +
                        testing::debugsvr_hand_frame(2, "last")));
  // Waits for three commands, not four, since boom leaves no entry. The empty one counts, and last
  // proves that reading went on after the exception.
  ASSERT_TRUE(testing::wait_for([&] { return cmds.size() >= 3; }));
  EXPECT_EQ(cmds.get(), (std::vector<std::string>{"reload config", "", "last"}));
}

TEST(DebugsvrCli, LinesAreDroppedOnceTheServerGoesUntilConnectTo) {
  testing::DebugsvrSink sink;
  const auto done = testing::ScopeExit([] { TYQ_debugsvr_cli::release_instance(); });
  auto c = connect_to(sink);
  ASSERT_NE(c, nullptr);
  sink.drop();
  // The client notices the loss in its own time, so the test waits for that before writing.
  ASSERT_TRUE(testing::wait_for([&] { return !c->Connected(); }));
  TYQ_debugsvr_cli::debugsvr_writelog("LOST", "while down");
  // 0 means the line was dropped; a line that was taken gives a positive result.
  EXPECT_EQ(c->write_line("while down"), 0);
  // No reconnect of its own: only connectTo brings it back, and nothing written while
  // down comes along.
  c->connectTo(sink.host());
  ASSERT_TRUE(sink.accept_one());
  ASSERT_TRUE(testing::wait_for([&] { return c->Connected(); }));
  ASSERT_GT(c->write_line("back"), 0);
  EXPECT_EQ(sink.read_line_frame(), testing::debugsvr_hand_frame(1, "back"));
}

TEST(DebugsvrCli, InitConnectReusesTheClientForANewServer) {
  testing::DebugsvrSink a, b;
  const auto done = testing::ScopeExit([] { TYQ_debugsvr_cli::release_instance(); });
  auto first = connect_to(a);
  ASSERT_NE(first, nullptr);
  // The second call has to return the same object, now connected to b, and to end the old
  // connection, which a sees as end of file.
  auto second = connect_to(b);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_TRUE(testing::sees_eof(a.fd()));
  TYQ_debugsvr_cli::debugsvr_writelog("B", "to b");
  EXPECT_NE(b.read_line_frame().find("[B] to b"), std::string::npos);
}

}  // namespace yq_tcp_debugsvr_net_test
}  // namespace qelt

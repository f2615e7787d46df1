// The window's worker and the client core's block loop share the default bus: four
// threads post page events (kind 11) and returned blocks (kind 101) side by side, and each
// consumer must get all of its own, once, in each poster's order.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/temp_home.h"
#include "client/window/zuv_main_mac.h"
#include "foundation/threads/threadfunc.h"
#include "foundation/threads/yq_event_bus.h"
#include "support/fake_main_loop.h"
#include "support/fake_platform_services.h"
#include "support/fake_web_view.h"
#include "support/wait.h"

namespace qelt {
namespace zuv_main_mac_threads_test {

class StillWindow : public IMainFormWindow {
 public:
  void set_events(Events) override {}
  INativeForm* native_form() override { return &form; }
  TRectF client_rect() const override { return TRectF{0, 0, 800, 600}; }
  void set_bounds(int32_t, int32_t, int32_t, int32_t) override {}
  void get_bounds(int32_t& l, int32_t& t, int32_t& w, int32_t& h) const override {
    l = t = 0;
    w = 800;
    h = 600;
  }
  void set_maximized(bool) override {}
  void set_caption(const std::string&) override {}
  void set_application_title(const std::string&) override {}
  void show() override {}
  void request_close() override {}
  testing::FakeForm form;
};

TEST(MainFormWorkerThreads, TwoConsumersEachGetAllOfTheirOwnInOrder) {
  constexpr int kPosters = 4;
  constexpr int kEach = 10000;
  testing::TempHome home;
  testing::FakeMainLoop loop;
  auto views = std::make_shared<testing::FakeWebViewFactory>();
  zuv_browser_helper_start(views, &loop.dispatcher, [] { return 1; });
  set_main_dispatcher(&loop.dispatcher);
  testing::FakeWorkArea area;
  StillWindow window;
  TMainFormDeps deps{&window, &area, &loop.dispatcher, true};
  auto form = std::make_unique<Tmain_Form_mac>(deps);
  testing::FakeWebView* view = views->last;
  TYQ_Event_bus* bus = default_event_bus();
  ASSERT_NE(bus, nullptr);

  // The core's loop: kind 101 only, poster and sequence in p1 and p2.
  std::vector<std::vector<int64_t>> blocks(kPosters);
  // The vectors in blocks carry no lock: the core thread alone fills them while it runs. The main
  // thread watches this counter instead, which goes up after the push, so a count of 40000 means
  // 40000 entries are stored.
  std::atomic<int64_t> blocks_seen{0};
  TExThread* core = TExThread::Create();
  TExThreadRef core_ref = core;
  std::shared_ptr<TLoopWaker> core_waker = core->WakeHandle();
  bus->Add_Wake_Handle(core_waker);
  // Takes at most 50 blocks per call. If the bus runs dry first, say at n = 12, the thread idles
  // until the tick the bus names; after a full 50 it skips the idling, as more may be waiting.
  core->onExec = [&](TExThread* t) {
    int n = 0;
    for (; n < 50; ++n) {
      TYQ_Event_Handle h = bus->Take(TYQ_Event_Filter{kEvReturnedText, false});
      if (!h) break;
      blocks[h->Param.p1].push_back(h->Param.p2);
      blocks_seen.fetch_add(1);
    }
    if (n < 50) t->IdleUntil(bus->idle_due_tick());
  };
  core->start();

  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    // p is captured by value because the loop goes on changing it while earlier threads run.
    posters.emplace_back([p, bus] {
      for (int i = 0; i < kEach; ++i) {
        post_cmd("browser", "event_to_browser", std::to_string(p) + ":" + std::to_string(i), 0);
        TYQ_Event ev;
        ev.cmd = kEvReturnedText;
        ev.Param.p1 = p;
        ev.Param.p2 = i;
        bus->Put(&ev, 0);
      }
    });
  }
  for (std::thread& t : posters) t.join();
  // The main loop has to be pumped here, since the form and the browser helper were given its
  // dispatcher.
  ASSERT_TRUE(loop.pump_until([&] { return view->scripts.size() >= size_t(kPosters) * kEach; }));
  ASSERT_TRUE(testing::wait_for([&] { return blocks_seen.load() >= int64_t(kPosters) * kEach; }));
  // The waker leaves the bus before its thread is closed, and the thread is closed before blocks
  // is read below without a lock.
  bus->Remove_Wake_Handle(core_waker);
  TExThread::CloseAndNil(core_ref);

  // Page events: the parameter between the backquotes is "poster:sequence".
  std::vector<std::vector<int>> pages(kPosters);
  for (const std::string& s : view->scripts) {
    // For a parameter `2:17` this files 17 under pages[2]. The colon is searched from the first
    // backquote on, so one earlier in the script does no harm; a missing colon is npos and fails
    // colon < b.
    const size_t a = s.find('`');
    const size_t colon = s.find(':', a);
    const size_t b = s.find('`', a + 1);
    ASSERT_TRUE(a != std::string::npos && colon < b && b != std::string::npos) << s;
    pages[std::stoi(s.substr(a + 1, colon - a - 1))].push_back(std::stoi(s.substr(colon + 1, b - colon - 1)));
  }
  // The pump stops at "at least", so equality is what catches a script delivered twice.
  EXPECT_EQ(view->scripts.size(), size_t(kPosters) * kEach);
  for (int p = 0; p < kPosters; ++p) {
    ASSERT_EQ(pages[p].size(), size_t(kEach)) << p;
    ASSERT_EQ(blocks[p].size(), size_t(kEach)) << p;
    // With exactly 10000 entries, finding i at place i rules out loss, repeats and swaps at once.
    for (int i = 0; i < kEach; ++i) {
      ASSERT_EQ(pages[p][i], i) << "page event of poster " << p;
      ASSERT_EQ(blocks[p][i], i) << "block of poster " << p;
    }
  }
  form.reset();
  unregister_wb_service();
  set_main_dispatcher(nullptr);
}

}  // namespace zuv_main_mac_threads_test
}  // namespace qelt

// The GTK side of the seam under the test's own Xvfb: the dispatcher on GLib's main loop,
// a file dialog holding the queue while it runs, the clipboard and the work area.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/gtk/gtk_platform.h"
#include "support/scope_exit.h"
#include "support/xvfb_session.h"

namespace qelt {
namespace gtk_platform_gui_test {

// Checks pred before each loop iteration and once more after the last, so pred must bear repeated
// calls. A timeout comes back as false instead of a hang.
template <class Pred>
bool run_loop_until(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // A blocking iteration returns only when some source is ready. This one fires every 5 ms, so
  // pred and the deadline are looked at again even when nothing else happens.
  const guint tick = g_timeout_add(5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!pred() && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return pred();
}

// Shared by the whole suite. Where skip is set, loop stays null, and SetUp skips the test before
// d() could dereference it.
struct Platform {
  std::unique_ptr<TGtkMainDispatcher> loop;
  std::string skip;
};
Platform* g_platform = nullptr;

class GtkPlatformGui : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_platform = new Platform;
    testing::XvfbSession& x = testing::xvfb_session();
    if (!x.ready()) {
      g_platform->skip = x.why_not();
      return;
    }
    std::string why;
    if (!gtk_platform_init(&why)) {
      g_platform->skip = why;
      return;
    }
    g_platform->loop = std::make_unique<TGtkMainDispatcher>();
  }
  static void TearDownTestSuite() {
    delete g_platform;
    g_platform = nullptr;
  }
  void SetUp() override {
    if (!g_platform->skip.empty()) GTEST_SKIP() << g_platform->skip;
  }
  TMainDispatcher& d() { return g_platform->loop->dispatcher(); }
};

TEST_F(GtkPlatformGui, PostsFromWorkersRunInOrderOnTheMainLoop) {
  EXPECT_EQ(main_dispatcher(), &d());
  const std::thread::id main_id = std::this_thread::get_id();
  std::vector<int> ran;
  std::atomic<bool> off_main{false};
  std::atomic<bool> sync_ok{false};
  std::thread worker([&] {
    for (int i = 0; i < 100; ++i) {
      d().post([&, i] {
        if (std::this_thread::get_id() != main_id) off_main = true;
        ran.push_back(i);
      });
    }
    // Queued behind the 100 posts, so its 100 must come last in ran. sync_ok turns true only after
    // the call has returned to the worker.
    sync_ok = d().sync_call([&] { ran.push_back(100); });
  });
  // A failed ASSERT returns early, and destroying a joinable std::thread ends the process. The
  // shutdown comes before the join because the worker may still wait in sync_call for a loop that
  // nobody runs any more.
  testing::ScopeExit join([&] {
    if (worker.joinable()) {
      d().shutdown();
      worker.join();
    }
  });
  ASSERT_TRUE(run_loop_until([&] { return sync_ok.load(); }));
  worker.join();
  EXPECT_FALSE(off_main.load());
  ASSERT_EQ(ran.size(), 101u);
  for (int i = 0; i <= 100; ++i) EXPECT_EQ(ran[static_cast<size_t>(i)], i);
}

TEST_F(GtkPlatformGui, AFileDialogHoldsQueuedCallsUntilItCloses) {
  TGtkDialogs dialogs(d());
  std::atomic<bool> ran{false};
  bool ran_while_open = false;
  bool saw_dialog = false;
  std::thread worker;
  // Once the dialog shows, a worker posts; the dialog's own loop keeps running for a while
  // (until a later tick) and then the dialog is cancelled.
  struct Step {
    TMainDispatcher* dispatcher;
    std::thread* worker;
    std::atomic<bool>* ran;
    bool* ran_while_open;
    bool* saw_dialog;
    // -1 until the worker has posted, then the number of ticks since.
    int ticks_after_post = -1;
  } step{&d(), &worker, &ran, &ran_while_open, &saw_dialog};
  const guint tick = g_timeout_add(
      10,
      [](gpointer data) -> gboolean {
        auto* s = static_cast<Step*>(data);
        GtkWidget* dialog = nullptr;
        GList* tops = gtk_window_list_toplevels();
        for (GList* it = tops; it; it = it->next) {
          // A chooser can be in the list before it is on screen; only a mapped one counts as open.
          if (GTK_IS_FILE_CHOOSER_DIALOG(it->data) && gtk_widget_get_mapped(GTK_WIDGET(it->data))) {
            dialog = GTK_WIDGET(it->data);
          }
        }
        g_list_free(tops);
        if (dialog == nullptr) return G_SOURCE_CONTINUE;
        *s->saw_dialog = true;
        if (s->ticks_after_post < 0) {
          *s->worker = std::thread([s] { s->dispatcher->post([s] { *s->ran = true; }); });
          // Joining here puts the post in the queue before any tick is counted. It can't deadlock
          // as long as post returns without waiting for this thread.
          s->worker->join();
          s->ticks_after_post = 0;
          return G_SOURCE_CONTINUE;
        }
        // The count goes 1, 2, 3, 4 and the callback goes on; at 5, some 50 ms after the post, it
        // reads ran and cancels the dialog. A call that wasn't held would have had those loop
        // turns to run.
        if (++s->ticks_after_post < 5) return G_SOURCE_CONTINUE;
        *s->ran_while_open = s->ran->load();
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        return G_SOURCE_REMOVE;
      },
      &step);
  // Blocks until the dialog closes, so the timer that cancels it has to be in place beforehand.
  const std::vector<std::string> chosen = dialogs.open_files("pick", {{"Pages", {"*.html"}}}, true);
  g_source_remove(tick);
  EXPECT_TRUE(saw_dialog);
  EXPECT_TRUE(chosen.empty());
  EXPECT_FALSE(ran_while_open) << "a queued call ran under the dialog";
  EXPECT_FALSE(d().held());
  // The call was held back, not dropped: it runs once the loop turns again. Waiting for it also
  // keeps ran alive until the queued lambda has written to it.
  EXPECT_TRUE(run_loop_until([&] { return ran.load(); }));
}

TEST_F(GtkPlatformGui, ClipboardTextRoundTripsAndTheWorkAreaIsTheScreen) {
  TGtkClipboard clip(d());
  // Multi-byte UTF-8 after ASCII, so a conversion that loses or re-encodes bytes shows up in the
  // comparison.
  clip.set_text("qelt \xE4\xBD\xA0\xE5\xA5\xBD");
  EXPECT_TRUE(clip.has_text());
  EXPECT_EQ(clip.text(), "qelt \xE4\xBD\xA0\xE5\xA5\xBD");
  TGtkWorkArea area;
  EXPECT_EQ(area.work_area(), (TRectF{0, 0, 1280, 800}));
  EXPECT_EQ(area.scale(), 1);
  EXPECT_FALSE(area.keyboard_visible());
}

}  // namespace gtk_platform_gui_test
}  // namespace qelt

// The page's dialogs on the real GTK choosers under the test's own Xvfb: each chooser is
// found by its title and driven with xdotool as a user would (ctrl+L, a path, Return).
// While the first runs, a call posted to the main thread and a second dialog wait; both
// run after it closes, in order.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/gtk/gtk_platform.h"
#include "client/window/zuv_dlg_class.h"
#include "foundation/system/os_funcs_linux.h"
#include "foundation/text/yq_encoder_utf8.h"
#include "support/scope_exit.h"
#include "support/temp_tree.h"
#include "support/wait.h"
#include "support/x_windows.h"
#include "support/xvfb_session.h"

namespace qelt {
namespace zuv_dlg_class_gui_test {

using testing::run_command;

template <class Pred>
bool pump_until(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(90)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  const guint tick = g_timeout_add(5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!pred() && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return pred();
}

// Cancels every chooser on the screen (from the main loop): the way out when driving fails,
// so a broken run ends instead of waiting in a dialog for ever.
gboolean cancel_choosers(gpointer) {
  GList* tops = gtk_window_list_toplevels();
  for (GList* it = tops; it; it = it->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(it->data)) gtk_dialog_response(GTK_DIALOG(it->data), GTK_RESPONSE_CANCEL);
  }
  g_list_free(tops);
  return G_SOURCE_REMOVE;
}

struct Platform {
  std::unique_ptr<TGtkMainDispatcher> loop;
  std::string skip;
  bool wm = false;
};
Platform* g_platform = nullptr;

class DialogsGui : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_platform = new Platform;
    testing::XvfbSession& x = testing::xvfb_session();
    if (!x.ready()) {
      g_platform->skip = x.why_not();
      return;
    }
    if (!testing::program_on_path("xdotool")) {
      g_platform->skip = "xdotool is not installed (scripts/setup installs it)";
      return;
    }
    if (!testing::x_windows().connected()) {
      g_platform->skip = "no connection to the display " + x.display();
      return;
    }
    std::string why;
    if (!gtk_platform_init(&why)) {
      g_platform->skip = why;
      return;
    }
    // Keyboard focus goes where a window manager puts it.
    g_platform->wm = x.start_window_manager();
    g_platform->loop = std::make_unique<TGtkMainDispatcher>();
  }
  static void TearDownTestSuite() {
    delete g_platform;
    g_platform = nullptr;
  }
  void SetUp() override {
    if (!g_platform->skip.empty()) GTEST_SKIP() << g_platform->skip;
    TYQ_ZUV_DLG_Service::clear_remembered();
    TYQ_OS_Funcs_linux::set_ui_provider(std::make_shared<TGtkUIProvider>(d(), nullptr));
  }
  void TearDown() override {
    TYQ_OS_Funcs_linux::set_ui_provider(nullptr);
    TYQ_ZUV_DLG_Service::clear_remembered();
  }
  TMainDispatcher& d() { return g_platform->loop->dispatcher(); }
};

// The visible window with exactly this title, waited for; empty when none comes. A
// sanitized GTK's first file chooser took over a minute to show on a loaded machine.
std::string find_window(const std::string& title) {
  std::string id;
  testing::wait_for_every(testing::kProgramPoll,
      [&] {
        id = testing::x_windows().visible_named(title);
        return !id.empty();
      },
      std::chrono::seconds(180));
  return id;
}

// As a user: focus the chooser, open its location field, type the path, press Return.
bool type_path(const std::string& window, const std::string& path) {
  const bool wm = g_platform->wm;
  if (run_command({"xdotool", wm ? "windowactivate" : "windowfocus", "--sync", window}, false).exit_code != 0) {
    return false;
  }
  return run_command({"xdotool", "key", "--clearmodifiers", "ctrl+l"}, false).exit_code == 0 &&
         run_command({"xdotool", "type", "--delay", "15", path}, false).exit_code == 0 &&
         run_command({"xdotool", "key", "Return"}, false).exit_code == 0;
}

TEST_F(DialogsGui, OpenThenFolderWithQueuedCallsWaiting) {
  testing::TempDir dir;
  const std::string file = dir / "a/x.txt";
  const std::string docs = dir / "Docs";
  testing::write_file(file, "x");
  std::filesystem::create_directories(docs);

  std::atomic<bool> posted_ran{false};
  std::atomic<bool> second_done{false};
  bool first_called = false;
  bool ran_before_first_done = false;
  bool ran_before_second = false;
  TDlgPaths first;
  ByteString second;
  // What went wrong while driving the choosers, written by the worker before it ends.
  std::string drive_failure;
  // Ends a run whose driving hangs; longer than both choosers' waits for their windows.
  const guint watchdog = g_timeout_add_seconds(420, cancel_choosers, nullptr);
  bool watchdog_pending = true;

  std::thread worker([&] {
    const std::string w1 = find_window("Pick a file");
    if (w1.empty()) {
      drive_failure = "no window titled \"Pick a file\"";
      g_idle_add(cancel_choosers, nullptr);
      return;
    }
    // Meanwhile: a call, and the page's second dialog.
    d().post([&] { posted_ran = true; });
    d().post([&] {
      ran_before_second = posted_ran.load();
      TYQ_ZUV_DLG_Service::dlg_select_path("Pick a folder", ByteString(dir.path() + "/"),
                                           [&](const ByteString& p) { second = p; });
      second_done = true;
    });
    if (!type_path(w1, file)) drive_failure = "typing into \"Pick a file\" failed; ";
    const std::string w2 = find_window("Pick a folder");
    if (w2.empty() || !type_path(w2, docs)) {
      drive_failure += w2.empty() ? "no window titled \"Pick a folder\"" : "typing into \"Pick a folder\" failed";
      g_idle_add(cancel_choosers, nullptr);
    }
  });
  testing::ScopeExit join([&] {
    if (worker.joinable()) worker.join();
    if (watchdog_pending) g_source_remove(watchdog);
  });

  TYQ_ZUV_DLG_Service::dlg_select_open_file(ByteString("{\"title\":\"Pick a file\",\"root\":\"" + dir.path() + "\"}"),
                                            [&](const TDlgPaths& p) {
                                              first = p;
                                              first_called = true;
                                              ran_before_first_done = posted_ran.load();
                                            });
  // The second chooser opens only after the first closed, and waits for its window too.
  const bool second_came = pump_until([&] { return second_done.load(); }, std::chrono::seconds(240));
  worker.join();
  if (watchdog_pending) g_source_remove(watchdog);
  watchdog_pending = false;
  ASSERT_TRUE(drive_failure.empty()) << drive_failure;
  ASSERT_TRUE(first_called) << "the first dialog closed without an answer";
  EXPECT_FALSE(ran_before_first_done) << "a queued call ran under the dialog";
  ASSERT_TRUE(second_came);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].str(), file);
  EXPECT_EQ(TYQ_ZUV_DLG_Service::last_open_folder().str(), dir / "a/");
  EXPECT_TRUE(ran_before_second) << "the call posted first ran after the second dialog";
  EXPECT_EQ(second.str(), docs + "/");
  EXPECT_EQ(TYQ_ZUV_DLG_Service::last_path_folder().str(), dir.path() + "/");
  EXPECT_FALSE(d().held());
}

TEST_F(DialogsGui, SaveProposesTheFolderAndNameAndCancelSendsNothing) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "b");
  bool called = false;
  std::atomic<bool> checked{false};
  std::string folder_shown, name_shown;
  // From the main loop: read what the chooser shows, then cancel it.
  struct Look {
    std::string* folder;
    std::string* name;
    std::atomic<bool>* checked;
    int waits = 0;
  } look{&folder_shown, &name_shown, &checked};
  const guint tick = g_timeout_add(
      20,
      [](gpointer data) -> gboolean {
        auto* l = static_cast<Look*>(data);
        GList* tops = gtk_window_list_toplevels();
        GtkWidget* chooser = nullptr;
        for (GList* it = tops; it; it = it->next) {
          if (GTK_IS_FILE_CHOOSER_DIALOG(it->data) && gtk_widget_get_mapped(GTK_WIDGET(it->data))) {
            chooser = GTK_WIDGET(it->data);
          }
        }
        g_list_free(tops);
        if (!chooser) return G_SOURCE_CONTINUE;
        // The chooser takes its folder once it has read it: until then it names none.
        gchar* f = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser));
        if (!f && ++l->waits < 3000) return G_SOURCE_CONTINUE;
        gchar* n = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(chooser));
        *l->folder = f ? f : "";
        *l->name = n ? n : "";
        g_free(f);
        g_free(n);
        *l->checked = true;
        gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
        return G_SOURCE_REMOVE;
      },
      &look);
  testing::ScopeExit stop([&] {
    if (!checked.load()) g_source_remove(tick);
  });
  TYQ_ZUV_DLG_Service::dlg_select_save_file("Save it", ByteString(dir / "b/report.txt"),
                                            [&](const ByteString&) { called = true; });
  EXPECT_TRUE(checked.load());
  EXPECT_EQ(folder_shown, dir / "b");
  EXPECT_EQ(name_shown, "report.txt");
  EXPECT_FALSE(called);
  EXPECT_EQ(TYQ_ZUV_DLG_Service::last_save_folder().str(), "");
}

// The facade's own alert through the same provider: its buttons in order, the pressed one's
// index back; and a call off the main thread waits for the main thread to run it.
TEST_F(DialogsGui, FacadeAlertAnswersWithTheButtonPressed) {
  struct Press {
    std::string text;
    bool done = false;
  } press;
  const guint tick = g_timeout_add(
      20,
      [](gpointer data) -> gboolean {
        auto* p = static_cast<Press*>(data);
        GList* tops = gtk_window_list_toplevels();
        GtkWidget* box = nullptr;
        for (GList* it = tops; it; it = it->next) {
          if (GTK_IS_MESSAGE_DIALOG(it->data) && gtk_widget_get_mapped(GTK_WIDGET(it->data))) box = GTK_WIDGET(it->data);
        }
        g_list_free(tops);
        if (!box) return G_SOURCE_CONTINUE;
        gchar* t = nullptr;
        gchar* t2 = nullptr;
        g_object_get(box, "text", &t, "secondary-text", &t2, nullptr);
        p->text = std::string(t ? t : "") + "|" + (t2 ? t2 : "");
        g_free(t);
        g_free(t2);
        p->done = true;
        gtk_dialog_response(GTK_DIALOG(box), 1001);  // the second button
        return G_SOURCE_REMOVE;
      },
      &press);
  testing::ScopeExit stop([&] {
    if (!press.done) g_source_remove(tick);
  });
  int32_t index = -5;
  std::atomic<bool> answered{false};
  std::thread caller([&] {
    TYQ_OS_Funcs_linux::dlg_msgbox(u"Title", u"Delete it?", {u"Keep", u"Delete"}, [&](int32_t i) {
      index = i;
      answered = true;
    });
  });
  testing::ScopeExit join([&] {
    if (caller.joinable()) {
      if (!answered.load()) d().shutdown();  // releases the waiting caller
      caller.join();
    }
  });
  ASSERT_TRUE(pump_until([&] { return answered.load(); }));
  caller.join();
  EXPECT_EQ(press.text, "Title|Delete it?");
  EXPECT_EQ(index, 1);
}

}  // namespace zuv_dlg_class_gui_test
}  // namespace qelt

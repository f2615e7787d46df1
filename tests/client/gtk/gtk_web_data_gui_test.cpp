// WebKit's website data under the test's own Xvfb: the program's web context keeps it in
// the data area's own WebKit folder (never served) and its HTTPS-only host list in WebKit's
// cache folder, after moving what an older start left where WebKit put it by default; a
// page's database then lands in the new folder and nothing new at the old place.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "client/gtk/gtk_platform.h"
#include "client/gtk/gtk_sandbox.h"
#include "client/gtk/gtk_web_view.h"
#include "foundation/system/os_funcs.h"
#include "http/server/iy_web_svr.h"
#include "support/temp_tree.h"
#include "support/xvfb_session.h"

namespace qelt {
namespace gtk_web_data_gui_test {

// Runs GLib's main loop until pred holds (a 5 ms tick keeps it from blocking for long).
template <class Pred>
bool data_wait(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  const guint tick = g_timeout_add(5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!pred() && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return pred();
}

// The first file named `name` below dir, "" when none.
std::string find_below(const std::string& dir, const std::string& name) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename() == name) return it->path().string();
  }
  return "";
}

std::string text_or_empty(const char* s) { return s ? s : ""; }

// A page that opens an IndexedDB database (its file exists once the open succeeds) and
// then says so in its title.
constexpr const char* kStoringPage =
    "<html><head><title>loading</title></head><body><script>"
    "localStorage.setItem('k', 'v');"
    "var r = indexedDB.open('d', 1);"
    "r.onupgradeneeded = function (e) { e.target.result.createObjectStore('s'); };"
    "r.onsuccess = function () { document.title = 'stored'; };"
    "r.onerror = function () { document.title = 'failed'; };"
    "</script></body></html>";

TEST(GtkWebData, WebsiteDataLivesInItsOwnFolderAndOldDataMovesThere) {
  testing::XvfbSession& x = testing::xvfb_session();
  if (!x.ready()) GTEST_SKIP() << x.why_not();
  std::string why;
  if (!gtk_platform_init(&why)) GTEST_SKIP() << why;

  const WebKitFolders f = webkit_folders();
  const char* prg = g_get_prgname();
  ASSERT_NE(prg, nullptr);
  EXPECT_EQ(f.data, app_data_os_path() + "webkit");
  EXPECT_EQ(f.cache, x.home() + "/.cache/" + prg);
  EXPECT_EQ(f.old_data, x.home() + "/.local/share/" + prg);
  // What an older start left at WebKit's default place.
  testing::write_file(f.old_data + "/localstorage/http_127.0.0.1_9.localstorage", "old local storage");
  // An empty file is an empty SQLite database, as WebKit's network layer reads it.
  testing::write_file(f.old_data + "/hsts-storage.sqlite", "");
  testing::write_file(f.old_data + "/conf/index.json", "{}");

  WebKitWebContext* context = qelt_web_context();
  WebKitWebsiteDataManager* manager = webkit_web_context_get_website_data_manager(context);
  EXPECT_EQ(text_or_empty(webkit_website_data_manager_get_base_data_directory(manager)), f.data);
  EXPECT_EQ(text_or_empty(webkit_website_data_manager_get_base_cache_directory(manager)), f.cache);
  EXPECT_EQ(testing::read_file(f.data + "/localstorage/http_127.0.0.1_9.localstorage").value_or("<missing>"),
            "old local storage");
  EXPECT_TRUE(std::filesystem::exists(f.cache + "/hsts-storage.sqlite"));
  EXPECT_FALSE(std::filesystem::exists(f.old_data + "/localstorage"));
  EXPECT_FALSE(std::filesystem::exists(f.old_data + "/hsts-storage.sqlite"));
  EXPECT_TRUE(std::filesystem::exists(f.old_data + "/conf/index.json")) << "only WebKit's items move";

  testing::TempDir root;
  testing::write_file(root / "store.html", kStoringPage);
  TIYM_web_svr web;
  web.SetRootFilePath(ByteString(root.path()));
  web.SetActive(true);
  ASSERT_TRUE(web.Active());
  {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_ref_sink(window);
    auto view = std::make_unique<TGtkWebView>(TWebViewConfig{});
    ASSERT_EQ(webkit_web_view_get_context(view->native()), context);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view->native()));
    gtk_widget_show_all(window);
    view->load_url("http://127.0.0.1:" + std::to_string(web.Listen_Port()) + "/store.html", 5);
    const auto title = [&] {
      const char* t = webkit_web_view_get_title(view->native());
      return std::string(t ? t : "");
    };
    EXPECT_TRUE(data_wait([&] { return title() == "stored" || title() == "failed"; })) << title();
    EXPECT_EQ(title(), "stored");
    EXPECT_TRUE(data_wait([&] { return !find_below(f.data, "IndexedDB.sqlite3").empty(); }))
        << "the page's database is in the WebKit folder";
    view.reset();
    gtk_widget_destroy(window);
    g_object_unref(window);
  }
  web.SetActive(false);
  for (const char* item : {"localstorage", "databases", "storage", "hsts-storage.sqlite", "mediakeys"}) {
    EXPECT_FALSE(std::filesystem::exists(f.old_data + "/" + item)) << item;
  }
}

}  // namespace gtk_web_data_gui_test
}  // namespace qelt

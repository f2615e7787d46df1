// The toolkit's widgets drawn above a blank page in the main window, under the test's own
// Xvfb: a screenshot of the screen against a committed reference, and the pointer and
// keyboard reaching the widgets through GTK.
//
// The screenshot is kept in the build tree's artefacts folder (with the difference
// picture); to take a new reference, look at that screenshot and copy it over
// tests/client/gtk/data/fmx_widgets_reference.png.
#include "client/gtk/gtk_fmx_scene.h"

#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "client/gtk/gtk_main_timer.h"
#include "client/gtk/gtk_main_window.h"
#include "client/gtk/gtk_platform.h"
#include "client/gtk/gtk_web_view.h"
#include "client/toolkit/yq_fmxui_classes.h"
#include "support/scope_exit.h"
#include "support/temp_tree.h"
#include "support/xvfb_session.h"

namespace qelt::gtk_fmx_scene_gui_test {

using Clock = std::chrono::steady_clock;

template <class Pred>
bool iterate_until(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto end = Clock::now() + limit;
  const guint tick = g_timeout_add(5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!pred() && Clock::now() < end) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return pred();
}

void iterate_for(std::chrono::milliseconds d) {
  const auto end = Clock::now() + d;
  iterate_until([&] { return Clock::now() >= end; }, d + std::chrono::seconds(1));
}

// Whatever is pending now, without waiting, then the X server has every request.
void drain() {
  for (int i = 0; i < 1000 && g_main_context_pending(nullptr); ++i) g_main_context_iteration(nullptr, FALSE);
  gdk_display_sync(gdk_display_get_default());
}

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

struct Window;
struct Platform {
  std::unique_ptr<TGtkMainDispatcher> loop;
  std::unique_ptr<Window> window;  // shared by the cases: one web view to start
  std::string skip;
};
Platform* g_platform = nullptr;

// The main window 1200 by 700 at the screen's corner with a blank page and the scene.
struct Window {
  Window() {
    window = std::make_unique<TGtkMainWindow>();
    window->set_bounds(0, 0, 1200, 700);
    view = std::make_unique<TGtkWebView>(TWebViewConfig{});
    view->attach(window->native_form());
    view->set_frame(TRectF{0, 0, 1200, 700});
    view->load_html("<html><body style=\"margin:0;background:#ffffff\"></body></html>", "http://127.0.0.1/");
    view->show();
    scene = std::make_unique<TGtkFmxScene>(window->window());
    window->show();
  }
  ~Window() {
    scene.reset();
    view.reset();
    window.reset();
    drain();
  }
  bool ready() {
    return iterate_until([&] {
      return scene->form()->Width == 1200 && !view->is_loading() &&
             gtk_widget_get_realized(scene->drawing_area());
    });
  }

  std::unique_ptr<TGtkMainWindow> window;
  std::unique_ptr<TGtkWebView> view;
  std::unique_ptr<TGtkFmxScene> scene;
};

class GtkFmxSceneGui : public ::testing::Test {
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
    if (g_platform->window) g_platform->window.reset();
    delete g_platform;
    g_platform = nullptr;
  }
  void SetUp() override {
    if (!g_platform->skip.empty()) GTEST_SKIP() << g_platform->skip;
    yq_fmxui_classes_start(std::make_unique<TGtkMainTimer>(), &g_platform->loop->dispatcher());
    if (!g_platform->window) g_platform->window = std::make_unique<Window>();
  }
  void TearDown() override {
    if (!g_platform->skip.empty()) return;
    yq_fmxui_classes_end();
    // The next case starts on an empty form.
    TFmxControl* form = g_platform->window->scene->form();
    while (!form->Children().empty()) TFmxControl::Free(form->Children().back().get());
    drain();
  }
  Window& window() { return *g_platform->window; }
};

// A picture of a disc of one colour on a clear square.
TFmxBitmap disc(uint32_t argb, int size = 64) {
  TFmxBitmap b{size, size, std::vector<uint32_t>(static_cast<size_t>(size) * size, 0)};
  const double c = (size - 1) / 2.0, r = size * 0.42;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      if ((x - c) * (x - c) + (y - c) * (y - c) <= r * r) b.Pixels[static_cast<size_t>(y) * size + x] = argb;
    }
  }
  return b;
}

template <class C>
std::shared_ptr<C> put(TFmxControl* parent, float x, float y, float w, float h) {
  auto c = std::make_shared<C>();
  c->SetParent(parent);
  c->SetBounds(x, y, w, h);
  return c;
}

// Every widget of the toolkit on the form: the four overlays each in a quarter of the
// left 800 by 600 (moved there for the picture; each covers the whole form otherwise), the
// others in the column on the right.
struct Widgets {
  explicit Widgets(TFmxControl* form) {
    msgbox = TYQ_msgbox::Create();
    msgbox->doShow("Message box", {"OK", "Cancel", "Retry"}, nullptr);
    msgbox->rect_bk->SetBounds(0, 0, 400, 300);

    input = TYQ_InputBox::Show_InputBox("Input box", {"Name", "Place"}, {"qelt"}, nullptr);
    input->BK->SetAlign(TAlignLayout::None);
    input->BK->SetBounds(400, 0, 400, 300);
    input->layout(2);

    TYQ_Waiting_Popup::ShowMe(true, "");
    waiting = TYQ_Waiting_Popup::Instance();
    waiting->BK->SetAlign(TAlignLayout::None);
    waiting->BK->SetBounds(0, 300, 400, 300);
    waiting->Box->SetPosition((400 - 210) / 2, 360);

    popup = TYQ_Poopup_Buttons::Create({"Take a photo", "Choose a file"}, {0xffffffff});
    popup->fback->SetAlign(TAlignLayout::None);
    popup->fback->SetBounds(400, 300, 400, 300);
    popup->Showit(nullptr);

    images = std::make_shared<TFmxImageList>();
    images->Add(disc(0xff2d7ff9));
    images->Add(disc(0xfff0a020));

    button_rect = put<TFmxRectangle>(form, 820, 16, 160, 44);
    button = TYQ_Rect_button::Create_Link(button_rect.get(), "Button", 0xff2d7ff9, 0xff1a5fc0);
    button->ftext->FontColor = 0xffffffff;
    badge = TYQ_Notify_Number::Create_Link(button_rect.get(), 150, -8);
    badge->SetNumber(7);

    image_rect = put<TFmxRectangle>(form, 1000, 10, 64, 64);
    image_button = TYQ_image_button::Create_Link(image_rect.get(), images, 0, 1, nullptr);
    image_button->SetisDown(true);
    tab_rect = put<TFmxRectangle>(form, 1080, 10, 80, 60);
    tab_button = TYQ_Tab_Image_button::Create_Link(tab_rect.get(), "Home", images, 0, 1, nullptr);
    eventor_rect = put<TFmxRectangle>(form, 1170, 16, 24, 44);
    eventor_rect->FillColor = 0xff888888;
    eventor = TYQ_Control_MouseEventor::Create_Link(eventor_rect.get(), nullptr, nullptr);

    bar = TYQ_Proc_bar::Create(form, 820, 96, 360);
    bar->SetColor(0xff2d7ff9);
    bar->SetPercent(60);
    circle = TYQ_Proc_Circle::Create(form, 820, 120, 100);
    circle->SetPercent(25);
    circle->SetText("25%");
    spinner_image = put<TFmxImage>(form, 960, 146, 48, 48);
    spinner = TYQ_Waiting_IMG::Create_Link(spinner_image.get(), true);
    spinner->SetVisible(true);

    segment_rect = put<TFmxRectangle>(form, 820, 250, 360, 32);
    segments = TYQ_Segment_Bar::Create_Link(segment_rect.get(), 0xff2d7ff9, {"Day", "Week", "Month"}, nullptr);
    segments->SetSegIndex(1);
    strip = put<TFmxRectangle>(form, 810, 300, 380, 50);
    strip->FillColor = 0xff222222;
    strip->StrokeKind = TBrushKind::None;
    tabs = TYQ_Tabs::Create(strip.get(), {"Alpha", "Beta", "Gamma", "Delta"}, "deepBlack");
    tabs->SetLeft_Margin(6);
    fmx_scene_changed();
  }

  std::shared_ptr<TYQ_msgbox> msgbox;
  std::shared_ptr<TYQ_InputBox> input;
  TYQ_Waiting_Popup* waiting = nullptr;
  std::shared_ptr<TYQ_Poopup_Buttons> popup;
  std::shared_ptr<TFmxImageList> images;
  std::shared_ptr<TFmxRectangle> button_rect, image_rect, tab_rect, eventor_rect, segment_rect, strip;
  std::shared_ptr<TFmxImage> spinner_image;
  std::shared_ptr<TYQ_Rect_button> button;
  std::shared_ptr<TYQ_Notify_Number> badge;
  std::shared_ptr<TYQ_image_button> image_button;
  std::shared_ptr<TYQ_Tab_Image_button> tab_button;
  std::shared_ptr<TYQ_Control_MouseEventor> eventor;
  std::shared_ptr<TYQ_Proc_bar> bar;
  std::shared_ptr<TYQ_Proc_Circle> circle;
  std::shared_ptr<TYQ_Waiting_IMG> spinner;
  std::shared_ptr<TYQ_Segment_Bar> segments;
  std::shared_ptr<TYQ_Tabs> tabs;
};

TEST_F(GtkFmxSceneGui, EveryWidgetAboveABlankPageMatchesTheReference) {
  for (const char* prog : {"import", "compare", "xdotool"}) {
    if (!testing::program_on_path(prog)) GTEST_SKIP() << prog << " is not installed (scripts/setup installs it)";
  }
  // The pointer off the window, so no widget is under it and the window draws unfocused
  // (without a window manager the focus follows the pointer).
  ASSERT_EQ(testing::run_command({"xdotool", "mousemove", "1279", "799"}).exit_code, 0);
  Window& w = window();
  ASSERT_TRUE(w.ready());
  Widgets widgets(w.scene->form());
  TFmxControl* panel = widgets.popup->layout_btns_bk.get();
  ASSERT_TRUE(iterate_until([&] { return panel->Y == 300 - panel->Height; }));
  // A settled page; the popup's spinner has turned, and is then stopped at a known angle
  // (its task cancelled), so the picture does not depend on when it is taken.
  TFmxImage* turning = widgets.waiting->img.get();
  ASSERT_TRUE(iterate_until([&] { return turning->RotationAngle != 0; }, std::chrono::seconds(10)));
  fmx_timer_task()->Remove_Task(widgets.waiting->Working_Timer_id);
  turning->RotationAngle = 0;
  fmx_scene_changed();
  iterate_for(std::chrono::milliseconds(500));
  EXPECT_EQ(turning->RotationAngle, 0);
  drain();

  const std::string out_dir = env_or("QELT_BINARY_DIR", ".") + "/artefacts";
  testing::run_command({"mkdir", "-p", out_dir});
  const std::string shot = out_dir + "/fmx_widgets_screenshot.png";
  const std::string diff = out_dir + "/fmx_widgets_difference.png";
  const std::string reference =
      env_or("QELT_SOURCE_DIR", "../..") + "/tests/client/gtk/data/fmx_widgets_reference.png";
  const testing::CommandResult took = testing::run_command({"import", "-window", "root", shot});
  ASSERT_EQ(took.exit_code, 0) << took.output;
  ASSERT_TRUE(std::filesystem::exists(reference)) << "no reference: look at " << shot << " and copy it to " << reference;
  // compare prints the number of pixels that differ by more than the fuzz; 1 means they
  // differ, 2 that it could not compare.
  const testing::CommandResult cmp =
      testing::run_command({"compare", "-metric", "AE", "-fuzz", "8%", reference, shot, diff});
  ASSERT_NE(cmp.exit_code, 2) << cmp.output;
  ASSERT_NE(cmp.exit_code, -1) << cmp.output;
  const double differing = std::strtod(cmp.output.c_str(), nullptr);
  // Some 3,000 pixels: font hinting on another machine; a widget drawn wrong or missing
  // differs by far more (the smallest, the badge, is 18 by 18 with its number; the others
  // thousands of pixels).
  EXPECT_LE(differing, 3000) << "see " << shot << " and " << diff;
}

TEST_F(GtkFmxSceneGui, PointerAndKeyboardReachTheWidgetsThroughGtk) {
  if (!testing::program_on_path("xdotool")) GTEST_SKIP() << "xdotool is not installed";
  Window& w = window();
  ASSERT_TRUE(w.ready());
  TFmxControl* form = w.scene->form();
  auto rect = put<TFmxRectangle>(form, 900, 500, 160, 44);
  auto button = TYQ_Rect_button::CreateEx(rect.get(), "Press", 0xff2d7ff9, 0xff1a5fc0);
  int downs = 0, ups = 0;
  button->on_button_down = [&](TYQ_Link_Object*) { ++downs; };
  button->on_button_up = [&](TYQ_Link_Object*) { ++ups; };
  std::vector<std::string> got;
  int calls = 0;
  auto box = TYQ_InputBox::Show_InputBox("t", {"Name"}, {}, [&](int code, const std::vector<std::string>& texts) {
    calls += code == 1;
    got = texts;
  });
  box->BK->SetAlign(TAlignLayout::None);
  box->BK->SetBounds(0, 0, 800, 300);
  box->layout(1);
  fmx_scene_changed();
  drain();
  iterate_for(std::chrono::milliseconds(300));

  auto xdo = [](std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    return testing::run_command(args).exit_code == 0;
  };
  // The rectangle button: the pointer over it presses it, leaving releases it.
  ASSERT_TRUE(xdo({"mousemove", "980", "522"}));
  ASSERT_TRUE(iterate_until([&] { return downs == 1; }, std::chrono::seconds(20)));
  EXPECT_EQ(rect->FillColor, 0xff1a5fc0u);
  ASSERT_TRUE(xdo({"mousemove", "980", "640"}));
  ASSERT_TRUE(iterate_until([&] { return ups == 1; }, std::chrono::seconds(20)));
  EXPECT_EQ(rect->FillColor, 0xff2d7ff9u);

  // The edit field is GTK's own and has the focus: typed text reaches the model, and OK
  // (a GTK button at the model's place) hands it over.
  TFmxEdit* edit = box->editS[0].get();
  ASSERT_TRUE(xdo({"type", "--delay", "20", "qelt"}));
  ASSERT_TRUE(iterate_until([&] { return edit->Text == "qelt"; }, std::chrono::seconds(20))) << edit->Text;
  const TFmxRect ok = box->btn_ok->AbsoluteRect();
  ASSERT_TRUE(xdo({"mousemove", std::to_string(static_cast<int>(ok.Left + ok.Width / 2)),
                   std::to_string(static_cast<int>(ok.Top + ok.Height / 2)), "click", "1"}));
  ASSERT_TRUE(iterate_until([&] { return calls == 1; }, std::chrono::seconds(20)));
  EXPECT_EQ(got, std::vector<std::string>{"qelt"});
  TFmxRef<TFmxRectangle> bk = box->BK;
  box.reset();
  EXPECT_TRUE(iterate_until([&] { return !bk; }, std::chrono::seconds(20)));
}

}  // namespace qelt::gtk_fmx_scene_gui_test

namespace qelt::gtk_fmx_scene_gui_test {

// Beside the scene's controls the page gets the pointer; on them it does not.
TEST_F(GtkFmxSceneGui, PageGetsThePointerBesideTheControls) {
  if (!testing::program_on_path("xdotool")) GTEST_SKIP() << "xdotool is not installed";
  Window& w = window();
  ASSERT_TRUE(w.ready());
  w.view->load_html(
      "<html><body style=\"margin:0;height:700px;background:#ffffff\" "
      "onmousedown=\"document.title='page ' + event.clientX + ' ' + event.clientY\"></body></html>",
      "http://127.0.0.1/");
  ASSERT_TRUE(iterate_until([&] { return !w.view->is_loading(); }));
  auto title = [&] {
    const gchar* t = webkit_web_view_get_title(w.view->native());
    return std::string(t ? t : "");
  };
  auto rect = put<TFmxRectangle>(w.scene->form(), 100, 400, 200, 100);
  int clicks = 0;
  rect->OnClick = [&](TFmxControl*) { ++clicks; };
  fmx_scene_changed();
  drain();
  iterate_for(std::chrono::milliseconds(200));
  auto click_at = [](int x, int y) {
    return testing::run_command({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"})
               .exit_code == 0;
  };
  ASSERT_TRUE(click_at(150, 450));
  ASSERT_TRUE(iterate_until([&] { return clicks == 1; }, std::chrono::seconds(20)));
  ASSERT_TRUE(click_at(600, 450));
  ASSERT_TRUE(iterate_until([&] { return title() == "page 600 450"; }, std::chrono::seconds(20))) << title();
  // The control's click did not reach the page, and the page's did not reach the control.
  EXPECT_EQ(clicks, 1);
  ASSERT_TRUE(click_at(160, 460));
  ASSERT_TRUE(iterate_until([&] { return clicks == 2; }, std::chrono::seconds(20)));
  iterate_for(std::chrono::milliseconds(200));
  EXPECT_EQ(title(), "page 600 450");
}

}  // namespace qelt::gtk_fmx_scene_gui_test

// The toolkit's widgets on the scene model, a fake clock and a fake main loop: one table or
// case list per class.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/toolkit/yq_fmxui_classes.h"
#include "foundation/system/ex_funcs_time.h"
#include "support/fmx_toolkit_rig.h"

namespace qelt::yq_fmxui_classes_widgets_test {

using testing::FmxToolkitRig;

// Makes a control of class C, attaches it to the parent and then sets its bounds. The parent's
// child list holds the control as well, so a test may drop the returned pointer and go on with a
// raw one, as FmxSceneFree does.
template <class C>
std::shared_ptr<C> child_of(TFmxControl* parent, float x = 0, float y = 0, float w = 100, float h = 40) {
  auto c = std::make_shared<C>();
  c->SetParent(parent);
  c->SetBounds(x, y, w, h);
  return c;
}

// A one-pixel picture per index, so the picture shown tells its index.
std::shared_ptr<TFmxImageList> colour_list(int n) {
  auto l = std::make_shared<TFmxImageList>();
  // The index goes into the low 24 bits as i + 1 under an opaque alpha, so index 0 gives
  // 0xff000001 and index 3 gives 0xff000004. The offset keeps the first picture apart from plain
  // black; shown_index takes it off again.
  for (int i = 0; i < n; ++i) l->Add(TFmxBitmap{1, 1, {0xff000000u | static_cast<uint32_t>(i + 1)}});
  return l;
}
// Reads the first pixel of the fill, which is enough because a colour_list picture has a single
// colour. It masks off the alpha and subtracts one, so 0xff000004 comes back as 3; an empty fill
// gives -1.
int shown_index(const TFmxRectangle& r) {
  if (r.FillBitmap.Empty()) return -1;
  return static_cast<int>(r.FillBitmap.Pixels[0] & 0xffffff) - 1;
}

// Counts direct children only, not grandchildren. The cast also accepts classes derived from
// TFmxRectangle, and the comparison adds 0 or 1 for each child.
size_t children_of_kind_rect(const TFmxControl& c) {
  size_t n = 0;
  for (const auto& k : c.Children()) n += dynamic_cast<TFmxRectangle*>(k.get()) != nullptr;
  return n;
}

// ---------------------------------------------------------------- scene model

TEST(FmxSceneLayout, AlignedChildrenShareTheParentInOrder) {
  // Top is aligned first and uses 130 + 30 = 160 of the height. Bottom then ends 5 above the lower
  // edge, at 200 - 5 - 20 = 175. Client gets the 15 between them less its margins of 2 and 4, so
  // it starts at 162 and is 9 high.
  auto p = std::make_shared<TFmxRectangle>();
  p->SetSize(300, 200);
  auto top = std::make_shared<TFmxRectangle>();
  top->Height = 30;
  top->Margins = {16, 130, 16, 0};
  top->SetParent(p.get());
  top->SetAlign(TAlignLayout::Top);
  auto bottom = std::make_shared<TFmxRectangle>();
  bottom->Height = 20;
  bottom->Margins = {0, 0, 0, 5};
  bottom->SetParent(p.get());
  bottom->SetAlign(TAlignLayout::Bottom);
  auto client = std::make_shared<TFmxRectangle>();
  client->Margins = {1, 2, 3, 4};
  client->SetParent(p.get());
  client->SetAlign(TAlignLayout::Client);
  // Pairs a control with the bounds it should have, in the order left, top, width, height.
  struct Row {
    TFmxControl* c;
    TFmxRect want;
  } rows[] = {
      {top.get(), {16, 130, 268, 30}},
      {bottom.get(), {0, 175, 300, 20}},
      {client.get(), {1, 162, 296, 13 - 4}},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.c->X, r.want.Left);
    EXPECT_EQ(r.c->Y, r.want.Top);
    EXPECT_EQ(r.c->Width, r.want.Width);
    EXPECT_EQ(r.c->Height, r.want.Height);
  }
  // The handler is attached after the first layout, so the count covers the parent's resize alone.
  // One SetSize must lay the client out once: 400 - 1 - 3 = 396 wide, while the top control
  // becomes 400 - 32 = 368.
  int resized = 0;
  client->OnResize = [&](TFmxControl*) { ++resized; };
  p->SetSize(400, 200);
  EXPECT_EQ(top->Width, 368);
  EXPECT_EQ(client->Width, 396);
  EXPECT_EQ(resized, 1);
}

// Drives two overlapping rectangles through TFmxPointer and compares the whole event log, so a
// missing, extra or misplaced event fails the test.
TEST(FmxScenePointer, EnterDownUpClickAndLeaveReachTheTopmostControl) {
  auto root = std::make_shared<TFmxControl>();
  root->HitTest = false;
  root->SetSize(200, 200);
  auto under = child_of<TFmxRectangle>(root.get(), 0, 0, 100, 100);
  auto over = child_of<TFmxRectangle>(root.get(), 50, 50, 100, 100);
  auto label = child_of<TFmxText>(over.get(), 0, 0, 100, 100);  // takes no pointer
  std::vector<std::string> seen;
  // Each handler copies the name, because the parameter refers to a temporary string that is gone
  // once watch returns. The log itself is captured by reference and shared by both controls.
  auto watch = [&](TFmxControl* c, const std::string& name) {
    c->OnMouseEnter = [&, name](TFmxControl*) { seen.push_back(name + " enter"); };
    c->OnMouseLeave = [&, name](TFmxControl*) { seen.push_back(name + " leave"); };
    c->OnMouseDown = [&, name](TFmxControl*) { seen.push_back(name + " down"); };
    c->OnMouseUp = [&, name](TFmxControl*) { seen.push_back(name + " up"); };
    c->OnClick = [&, name](TFmxControl*) { seen.push_back(name + " click"); };
  };
  watch(under.get(), "under");
  watch(over.get(), "over");
  TFmxPointer ptr;
  ptr.Move(root.get(), 10, 10);
  // The pointer jumps from (10, 10) to (60, 60) without a Move. Down must therefore first send the
  // leave and enter events, and then press the later-added rectangle, which covers the earlier one
  // at that point.
  ptr.Down(root.get(), 60, 60);
  ptr.Up(root.get(), 70, 70);
  ptr.Down(root.get(), 70, 70);
  ptr.Up(root.get(), 10, 10);  // up elsewhere: no click
  ptr.Move(root.get(), 190, 10);
  // The last press starts on "over" and is released on "under". The leave and enter come first,
  // then "over" still gets the up because it took the down, and neither control gets a click.
  const std::vector<std::string> want = {"under enter", "under leave", "over enter", "over down", "over up",
                                         "over click",  "over down",   "over leave", "under enter", "over up",
                                         "under leave"};
  EXPECT_EQ(seen, want);
  // With the upper rectangle hidden, the same point must find the one below, so hidden controls
  // are skipped in the search.
  label->Visible = false;
  over->Visible = false;
  EXPECT_EQ(root->ObjectAtPoint(60, 60), under.get());
}

// Keeps one entry per call, so a control announced twice would show up as two entries.
struct Watcher : IFreeNotification {
  std::vector<TFmxControl*> freed;
  void FreeNotification(TFmxControl* c) override { freed.push_back(c); }
};

TEST(FmxSceneFree, WatchersHearOfAFreedControlOnce) {
  auto root = std::make_shared<TFmxControl>();
  auto c = child_of<TFmxRectangle>(root.get());
  TFmxRef<TFmxRectangle> ref = c;
  TFmxControl* raw = c.get();
  // Drops the test's own strong pointer. From here the parent keeps the control alive, and raw
  // stays valid until Free.
  c.reset();
  Watcher w, gone;
  raw->AddFreeNotify(&w);
  // Adds the same watcher a second time on purpose: the list checked below must still hold a
  // single entry.
  raw->AddFreeNotify(&w);
  raw->AddFreeNotify(&gone);
  raw->RemoveFreeNotify(&gone);
  EXPECT_TRUE(ref);
  TFmxControl::Free(raw);
  // Compares the address only; raw must not be dereferenced after Free.
  EXPECT_EQ(w.freed, std::vector<TFmxControl*>{raw});
  EXPECT_TRUE(gone.freed.empty());
  EXPECT_FALSE(ref);
  EXPECT_TRUE(ref.released());
}

// ---------------------------------------------------------------- buttons

TEST(FmxRectButton, EventTable) {
  FmxToolkitRig rig;
  enum Ev { Down, Up, Enter, Leave };
  // One case: whether a down handler is set, the events in order, the calls expected, and the fill
  // colour left after the last event. 0xff111111 is the resting colour and 0xff222222 the pressed
  // one.
  struct Row {
    const char* name;
    bool with_down;
    std::vector<Ev> events;
    int downs, ups;
    TAlphaColor colour;
  } rows[] = {
      {"press", true, {Down, Up}, 1, 1, 0xff111111},
      {"enter is a press, leave a release", true, {Enter, Leave}, 1, 1, 0xff111111},
      {"enter then down: one press", true, {Enter, Down}, 1, 0, 0xff222222},
      {"up without a down", true, {Up}, 0, 0, 0xff111111},
      {"no down handler: no up either", false, {Down, Up, Enter, Leave}, 0, 0, 0xff111111},
  };
  for (const Row& row : rows) {
    auto rect = child_of<TFmxRectangle>(rig.form.get());
    auto b = TYQ_Rect_button::CreateEx(rect.get(), "OK", 0xff111111, 0xff222222);
    int downs = 0, ups = 0;
    // Counts a call only when the sender is the button itself, so a wrong sender shows up as a
    // missing press.
    if (row.with_down) b->on_button_down = [&](TYQ_Link_Object* s) { downs += s == b.get(); };
    b->on_button_up = [&](TYQ_Link_Object* s) { ups += s == b.get(); };
    // Calls the rectangle's handlers directly instead of going through TFmxPointer, so orders such
    // as an up without a down can be played. In the enter-then-down row the button is already
    // pressed at the down, so one press is counted and the pressed colour stays.
    for (Ev e : row.events) {
      TFmxControl* r = rect.get();
      switch (e) {
        case Down: r->OnMouseDown(r); break;
        case Up: r->OnMouseUp(r); break;
        case Enter: r->OnMouseEnter(r); break;
        case Leave: r->OnMouseLeave(r); break;
      }
    }
    EXPECT_EQ(downs, row.downs) << row.name;
    EXPECT_EQ(ups, row.ups) << row.name;
    EXPECT_EQ(rect->FillColor, row.colour) << row.name;
    EXPECT_EQ(b->Text(), "OK");
    EXPECT_EQ(b->ftext->FontSize, 18);
    EXPECT_EQ(rect->StrokeKind, TBrushKind::None);
    EXPECT_EQ(TYQ_Rect_button::Get_link(rect.get()), b);
    // Takes the rectangle off the form so the next row starts without it.
    TFmxControl::Free(rect.get());
  }
  EXPECT_EQ(TYQ_Rect_button::Get_link(nullptr), nullptr);
}

// Create_Link enters the widget in a table keyed by its control. The weak pointer shows who keeps
// it alive: first the table, and nobody once Remove_Link has run.
TEST(FmxRectButton, LinkAndEventsAfterTheWidgetIsGone) {
  FmxToolkitRig rig;
  auto rect = child_of<TFmxRectangle>(rig.form.get());
  std::weak_ptr<TYQ_Rect_button> weak;
  {
    auto b = TYQ_Rect_button::Create_Link(rect.get(), "A", 1, 2);
    weak = b;
    EXPECT_EQ(link_lookup(link_key(rect.get())), b);
  }
  EXPECT_FALSE(weak.expired());  // the table holds it
  TYQ_Rect_button::Remove_Link(rect.get());
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(TYQ_Rect_button::Get_link(rect.get()), nullptr);
  // The rectangle's handlers outlive the widget and do nothing.
  rect->OnMouseDown(rect.get());
  rect->OnMouseUp(rect.get());
  EXPECT_EQ(rect->FillColor, 1u);
}

TEST(FmxImageButton, PicturesFollowPressAndToggle) {
  FmxToolkitRig rig;
  // rest and pressed are picture indexes. A button that is down swaps its two pictures: with 0 and
  // 3 it rests on 3 and shows 0 while pressed.
  struct Row {
    bool is_down;
    int rest, pressed;
  } rows[] = {{false, 0, 3}, {true, 3, 0}};
  for (const Row& row : rows) {
    auto rect = child_of<TFmxRectangle>(rig.form.get(), 0, 0, 64, 64);
    auto b = TYQ_image_button::CreateEx(rect.get(), colour_list(4), 0, 3);
    EXPECT_EQ(rect->FillKind, TBrushKind::Bitmap);
    EXPECT_EQ(rect->FillWrapMode, TWrapMode::TileStretch);
    // The source picture is one pixel wide, so a width of 64 shows that the fill was made to the
    // rectangle's size.
    EXPECT_EQ(rect->FillBitmap.Width, 64);
    b->SetisDown(row.is_down);
    EXPECT_EQ(shown_index(*rect), row.rest);
    int downs = 0;
    b->on_button_down = [&](TYQ_Link_Object*) { ++downs; };
    rect->OnMouseDown(rect.get());
    EXPECT_EQ(shown_index(*rect), row.pressed);
    // A leave ends the press just as an up does, and brings the resting picture back.
    rect->OnMouseLeave(rect.get());
    EXPECT_EQ(shown_index(*rect), row.rest);
    EXPECT_EQ(downs, 1);
  }
  // Without an image list the handlers do nothing; an index past the list shows nothing.
  auto rect = child_of<TFmxRectangle>(rig.form.get());
  auto b = TYQ_image_button::Create(rect.get());
  int downs = 0;
  b->on_button_down = [&](TYQ_Link_Object*) { ++downs; };
  rect->OnMouseDown(rect.get());
  // Without pictures the press is dropped before the callback, so the count stays at zero even
  // though a handler is set.
  EXPECT_EQ(downs, 0);
  b->SetImagelist(colour_list(2));
  // Index 5 lies outside the two-picture list. The fill becomes empty, which shown_index reports
  // as -1.
  b->set_imageindex(5, 1);
  EXPECT_EQ(shown_index(*rect), -1);
  EXPECT_EQ(TYQ_image_button::Get_link(nullptr), nullptr);
}

// Create_Link installs its own click handler only when the rectangle has none. Otherwise the
// handler already there is kept, and the widget's callback is reached through Do_on_Click.
TEST(FmxImageButton, CreateLinkKeepsAnOnClickTheRectangleHas) {
  FmxToolkitRig rig;
  int theirs = 0, ours = 0;
  auto with = child_of<TFmxRectangle>(rig.form.get());
  with->OnClick = [&](TFmxControl*) { ++theirs; };
  auto a = TYQ_image_button::Create_Link(with.get(), colour_list(2), 0, 1, [&](TYQ_image_button*) { ++ours; });
  with->OnClick(with.get());
  EXPECT_EQ(theirs, 1);
  EXPECT_EQ(ours, 0);
  a->Do_on_Click();
  EXPECT_EQ(ours, 1);

  auto without = child_of<TFmxRectangle>(rig.form.get());
  auto b = TYQ_image_button::Create_Link(without.get(), colour_list(2), 0, 1, [&](TYQ_image_button* s) {
    // Adds 10 to the 1 already counted, which gives the 11 expected below. A non-zero Tag would
    // add 1000 and so stand out in the sum.
    ours += s->Tag == 0 ? 10 : 1000;
  });
  without->OnClick(without.get());
  EXPECT_EQ(ours, 11);
  without->Visible = false;  // a hidden button does not click
  without->OnClick(without.get());
  EXPECT_EQ(ours, 11);
  EXPECT_EQ(TYQ_image_button::Get_link(without.get()), b);
  EXPECT_EQ(link_lookup(link_key(without.get())), b);
}

TEST(FmxTabImageButton, GlyphCaptionAndColours) {
  FmxToolkitRig rig;
  auto rect = child_of<TFmxRectangle>(rig.form.get(), 0, 0, 80, 60);
  // Picture 1 is for rest and picture 2 for a press. The click callback may be null.
  auto b = TYQ_Tab_Image_button::Create_Link(rect.get(), "首页", colour_list(4), 1, 2, nullptr);
  ASSERT_TRUE(b->img);
  ASSERT_TRUE(b->text);
  // The rectangle itself has no fill, since the picture sits in b->img. Its index can be read
  // there directly, without shown_index.
  EXPECT_EQ(rect->FillKind, TBrushKind::None);
  EXPECT_EQ(b->text->Text, "首页");
  EXPECT_EQ(b->text->Height, 15);
  // The caption is 15 high and ends 2 above the lower edge: 60 - 2 - 15 = 43.
  EXPECT_EQ(b->text->Y, 60 - 2 - 15);
  EXPECT_EQ(b->img->Width, 80 - 16);  // one tenth of the width off each side
  EXPECT_EQ(b->img->Height, 30);
  EXPECT_EQ(b->img->ImageIndex, 1);
  EXPECT_EQ(b->text->FontColor, 0xf0666666u);
  rect->OnMouseDown(rect.get());
  EXPECT_EQ(b->img->ImageIndex, 2);
  EXPECT_EQ(b->text->FontColor, 0xf0f02222u);
  rect->OnMouseUp(rect.get());
  EXPECT_EQ(b->img->ImageIndex, 1);
  EXPECT_EQ(b->img->Images, b->imglist);
}

// One eventor serves two controls and keeps a single pressed state for both, so a press on one can
// be ended by a release on the other.
TEST(FmxMouseEventor, SameLinkFeedsOneEventor) {
  FmxToolkitRig rig;
  auto a = child_of<TFmxRectangle>(rig.form.get());
  auto b = child_of<TFmxRectangle>(rig.form.get());
  std::vector<std::string> seen;
  auto e = TYQ_Control_MouseEventor::Create_Link(
      a.get(), [&](TFmxControl* c) { seen.push_back(c == a.get() ? "down a" : "down b"); },
      [&](TFmxControl* c) { seen.push_back(c == a.get() ? "up a" : "up b"); });
  // The eventor's table key is the control's key plus 2, while the rectangle and image buttons
  // above use the plain key. The two kinds of entry therefore do not collide on one control.
  EXPECT_EQ(link_lookup(link_key(a.get()) + 2), e);
  // The order of the arguments matters: the first control must already have an eventor, the second
  // one joins it. Here b has none yet, so the result is null and nothing is shared.
  EXPECT_EQ(TYQ_Control_MouseEventor::Same_Link(b.get(), a.get()), nullptr);
  EXPECT_EQ(TYQ_Control_MouseEventor::Same_Link(a.get(), b.get()), e);
  // The down on b sets the shared state, so the down on a is ignored. The up on a clears it, so
  // the up on b is ignored too. Each callback receives the control that raised the event, hence
  // "down b" and "up a".
  b->OnMouseDown(b.get());
  a->OnMouseDown(a.get());  // already down
  a->OnMouseUp(a.get());
  b->OnMouseUp(b.get());  // already up
  EXPECT_EQ(seen, (std::vector<std::string>{"down b", "up a"}));
  TYQ_Control_MouseEventor::Remove_Link(a.get());
  // Releases the test's pointer after the table entry is gone. This destroys the eventor, which is
  // when it clears the handlers.
  e.reset();
  EXPECT_FALSE(a->OnMouseDown);  // the eventor cleared its own control's events
}

// ---------------------------------------------------------------- message box

TEST(FmxMsgbox, ButtonsCaptionsAndClicks) {
  FmxToolkitRig rig;
  auto m = TYQ_msgbox::Create();
  TFmxRectangle* bk = m->rect_bk.get();
  ASSERT_TRUE(bk);
  EXPECT_FALSE(bk->Visible);
  EXPECT_EQ(bk->Width, 800);
  EXPECT_EQ(m->rect_front->Y, 130);
  // The panel leaves 16 free on each side of the 800-wide background, and the buttons share the
  // resulting 768.
  EXPECT_EQ(m->rect_front->Width, 800 - 32);
  std::vector<int> got;
  const std::vector<std::string> six = {"a", "b", "c", "d", "e", "f"};
  m->doShow("hello", six, [&](int i) { got.push_back(i); });
  // Six captions give four buttons, so the captions past the fourth are left out.
  ASSERT_EQ(m->rects.size(), 4u);
  EXPECT_TRUE(bk->Visible);
  EXPECT_EQ(m->text->Text, "hello");
  EXPECT_EQ(m->btn_texts[3]->Text, "d");
  // Four buttons share 768, which is 192 each, so the second starts at 16 + 192 = 208.
  EXPECT_EQ(m->rects[1]->X, 16 + 192);
  EXPECT_EQ(m->rects[1]->Y, 236);
  EXPECT_EQ(m->rects[1]->Width, 192);
  EXPECT_EQ(m->rects[1]->Height, 42);
  // Kept as an identity to compare with the next set; it is not dereferenced after the buttons are
  // replaced.
  const TFmxRectangle* first_set = m->rects[0].get();
  // Six captions again: a new set of four, the old one gone from the background.
  m->doShow("again", six, nullptr);
  EXPECT_NE(m->rects[0].get(), first_set);
  // One panel and four buttons. A set that was replaced but left on the background would raise
  // this count.
  EXPECT_EQ(children_of_kind_rect(*bk), 1u + 4u);
  // Four captions for four buttons: renamed only.
  const TFmxRectangle* kept = m->rects[0].get();
  m->doShow("four", {"w", "x", "y", "z"}, [&](int i) { got.push_back(i); });
  EXPECT_EQ(m->rects[0].get(), kept);
  EXPECT_EQ(m->btn_texts[2]->Text, "y");
  // Two captions: a set of two; the background keeps panel and two buttons.
  m->doShow("two", {"yes", "no"}, [&](int i) { got.push_back(i); });
  EXPECT_EQ(children_of_kind_rect(*bk), 1u + 2u);
  EXPECT_EQ(m->rects[1]->Width, 384);

  TFmxPointer ptr;
  // The second of two buttons starts at 16 + 384 = 400 and spans 236 to 278 in height, so (405,
  // 240) lies inside it. The click reports index 1 and hides the box.
  ptr.Down(rig.form.get(), 16 + 384 + 5, 240);
  ptr.Up(rig.form.get(), 16 + 384 + 5, 240);
  EXPECT_EQ(got, std::vector<int>{1});
  EXPECT_FALSE(bk->Visible);

  // The background with Click_BK_To_Cancel off: -1, and the box stays.
  m->doShow("bk", {"yes", "no"}, [&](int i) { got.push_back(i); });
  m->SetClick_BK_To_Cancel(false);
  // The buttons end at 236 + 42 = 278, so a point at height 500 falls on the background.
  ptr.Down(rig.form.get(), 400, 500);
  ptr.Up(rig.form.get(), 400, 500);
  EXPECT_EQ(got, (std::vector<int>{1, -1}));
  EXPECT_TRUE(bk->Visible);
  m->SetClick_BK_To_Cancel(true);
  bk->OnClick(bk);
  EXPECT_FALSE(bk->Visible);

  // Freed with the widget.
  TFmxRef<TFmxRectangle> ref = m->rect_bk;
  // The form also holds the background as a child, so an empty reference afterwards shows that the
  // widget frees the background and does not merely let go of its own pointer.
  m.reset();
  EXPECT_FALSE(ref);
}

TEST(FmxMsgbox, CentreFrameSizesAndBeforeRemove) {
  FmxToolkitRig rig(1000, 800);
  auto m = TYQ_msgbox::Create();
  // Builds a new frame on each call, always with the same name. The box appends an underscore and
  // four more characters, which the checks on the first 7 characters and the length of 11 confirm.
  auto maker = [] {
    auto f = std::make_shared<TFmxFrame>();
    f->Name = "Frame1";
    f->SetSize(300, 200);
    return f;
  };
  // w and h are the size the frame should end up with. "user" keeps the frame's own 300 by 200.
  // The names are case-sensitive: "Small" and the empty string match none and give a size of zero.
  struct Row {
    const char* size;
    float w, h;
  } rows[] = {{"small", 480, 360}, {"sm", 480, 360},  {"md", 800, 600},  {"lg", 1280, 1024},
              {"user", 300, 200},  {"Small", 0, 0},   {"", 0, 0}};
  for (const Row& row : rows) {
    std::shared_ptr<TFmxFrame> frame;
    TFmxFrame* shown = nullptr;
    m->doShow_Center_Frame(row.size, maker, frame, [&](TFmxFrame* f) { shown = f; }, nullptr);
    ASSERT_TRUE(frame) << row.size;
    EXPECT_EQ(shown, frame.get());
    EXPECT_EQ(frame->Name.substr(0, 7), "Frame1_");
    EXPECT_EQ(frame->Name.size(), 11u);
    EXPECT_EQ(frame->Width, std::max(0.0f, row.w)) << row.size;
    // The frame is centred through its margins, with 10 added at the top: "md" gives (1000 - 800)
    // / 2 = 100 and (800 - 600) / 2 + 10 = 110. "lg" is larger than the form, so its margins are
    // negative, -140 and -102.
    EXPECT_EQ(frame->Margins.Left, std::round((1000 - row.w) / 2)) << row.size;
    EXPECT_EQ(frame->Margins.Top, std::round((800 - row.h) / 2) + 10) << row.size;
    EXPECT_EQ(m->get_center_frame(), frame.get());
    EXPECT_FALSE(m->rect_front->Visible);
    EXPECT_TRUE(m->rect_bk->Visible);
  }
  // A raising before-remove leaves the old frame on the background, forgotten.
  std::shared_ptr<TFmxFrame> first, second;
  m->doShow_Center_Frame("md", maker, first, nullptr, nullptr);
  m->doShow_Center_Frame("md", maker, second, nullptr,
                         [&](TFmxFrame* old) {
                           EXPECT_EQ(old, first.get());
                           // The exception must not leave doShow_Center_Frame. The second frame is
                           // still shown and becomes the current one.
                           throw std::runtime_error("keep it");
                         });
  EXPECT_EQ(first->Parent(), m->rect_bk.get());
  EXPECT_EQ(m->get_center_frame(), second.get());
  // One that returns lets the old frame go from the background; the caller still has it.
  std::shared_ptr<TFmxFrame> third;
  bool asked = false;
  // The callback must be offered the current frame, second, and not the first one that stayed
  // behind on the background.
  m->doShow_Center_Frame("md", maker, third, nullptr, [&](TFmxFrame* old) { asked = old == second.get(); });
  EXPECT_TRUE(asked);
  EXPECT_EQ(second->Parent(), nullptr);
  m->close(true);
  EXPECT_EQ(m->get_center_frame(), nullptr);
}

// ---------------------------------------------------------------- popups

TEST(FmxPopupButtons, LooksSlideAndFreeAfterAChoice) {
  FmxToolkitRig rig;
  // Starts at a value no button reports, so a callback that never ran cannot pass for a choice.
  int chosen = -2;
  TFmxRef<TFmxRectangle> back;
  {
    // Two colours for three buttons: the third falls back to 0xffeeeeee.
    auto p = TYQ_Poopup_Buttons::Create({"one", "two", "three"}, {0xff0000ff, 0xff00ff00});
    ASSERT_EQ(p->btns_rect.size(), 3u);
    EXPECT_EQ(p->layout_btns_bk->Height, 2 * 56 + 106);
    EXPECT_EQ(p->btns_rect[0]->FillColor, 0xff0000ffu);
    EXPECT_EQ(p->btns_rect[1]->FillColor, 0xff00ff00u);
    EXPECT_EQ(p->btns_rect[2]->FillColor, 0xffeeeeeeu);
    EXPECT_EQ(p->btns[2]->Text(), "three");
  }
  // This call hands back no widget, so the test finds the popup through the form's children.
  TYQ_Poopup_Buttons::Create_And_Show_Once({"a", "b"}, {}, [&](int i) { chosen = i; });
  // The newest background is the form's last child.
  back = std::static_pointer_cast<TFmxRectangle>(rig.form->Children().back());
  ASSERT_TRUE(back);
  TFmxControl* panel = back->Children().front().get();
  // The panel starts 20 below the 600-high form, out of sight, and slides up until its lower edge
  // meets the form's.
  EXPECT_EQ(panel->Y, 600 + 20);
  ASSERT_TRUE(rig.run_until([&] { return panel->Y == 600 - panel->Height; }, 2000));
  EXPECT_EQ(panel->Width, 800);
  // The second button (tag 1) lies above the first at the bottom.
  const TFmxRect r1 = panel->Children()[0]->AbsoluteRect();
  // r1 was read after the slide ended. Taken earlier, the rectangle would have been out of date
  // and the click would have missed.
  TFmxPointer ptr;
  ptr.Down(rig.form.get(), r1.Left + 5, r1.Top + 5);
  ptr.Up(rig.form.get(), r1.Left + 5, r1.Top + 5);
  EXPECT_EQ(chosen, 1);
  const int64_t chosen_at = tick_msec();
  ASSERT_TRUE(rig.run_until([&] { return !back; }, 3000));
  // The background is not freed with the click but at least 1500 ms later on the fake clock. The
  // reference reads as empty once that has happened.
  EXPECT_GE(tick_msec() - chosen_at, 1500);
}

TEST(FmxWaitingPopup, TextThenCloseHidesAfterThirteenTicks) {
  FmxToolkitRig rig;
  rig.run_for(30);
  TYQ_Waiting_Popup::ShowTextThenClose(true, "saved", 2);
  TYQ_Waiting_Popup* p = TYQ_Waiting_Popup::Instance();
  ASSERT_TRUE(p);
  // Starting from a count of 12, the loop below sees thirteen changes before the box is hidden.
  EXPECT_EQ(p->Delay_Close_Count, 12);
  EXPECT_TRUE(p->BK->Visible);
  EXPECT_EQ(p->text_label->Text, "saved");
  EXPECT_FALSE(p->img->Visible);
  EXPECT_EQ(p->Box->Width, 210);
  EXPECT_EQ(p->Box->X, (800 - 210) / 2);
  int ticks = 0;
  const int64_t start = tick_msec();
  // The limit of 20 ends the loop when the box never hides; the check on 13 then reports the
  // failure.
  while (p->BK->Visible && ticks < 20) {
    // A tick is recognised by a change in the counter, so the value has to be read before the loop
    // runs on.
    const int32_t before = p->Delay_Close_Count;
    ASSERT_TRUE(rig.run_until([&] { return p->Delay_Close_Count != before; }, 1000));
    ++ticks;
    if (ticks < 13) {
      EXPECT_TRUE(p->BK->Visible) << ticks;
    }
  }
  EXPECT_EQ(ticks, 13);
  EXPECT_FALSE(p->Box->Visible);
  // Thirteen ticks of at least 160 ms each make 2080 ms or more on the fake clock.
  EXPECT_GE(tick_msec() - start, 13 * 160);
  // The task ends once the box is hidden, and the timer goes off.
  ASSERT_TRUE(rig.run_until([&] { return p->Working_Timer_id == 0 && !rig.timer->enabled(); }, 1000));
}

TEST(FmxWaitingPopup, ShowMeTurnsTheSpinnerAndHides) {
  FmxToolkitRig rig;
  // An empty text selects the default caption checked below.
  TYQ_Waiting_Popup::ShowMe(true, "");
  TYQ_Waiting_Popup* p = TYQ_Waiting_Popup::Instance();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->text_label->Text, "请稍候...");
  EXPECT_TRUE(p->img->Visible);
  EXPECT_EQ(p->img->Bitmap.Width, 128);
  // The spinner turns by 57 a step, so the second step reaches 114.
  ASSERT_TRUE(rig.run_until([&] { return p->img->RotationAngle == 57; }, 1000));
  ASSERT_TRUE(rig.run_until([&] { return p->img->RotationAngle == 114; }, 1000));
  TYQ_Waiting_Popup::ShowMe(true, "again");
  EXPECT_EQ(TYQ_Waiting_Popup::Instance(), p);
  // -1 means that no delayed close is pending: ShowMe leaves the box open until it is called with
  // false.
  EXPECT_EQ(p->Delay_Close_Count, -1);
  TYQ_Waiting_Popup::ShowMe(false, "");
  EXPECT_FALSE(p->BK->Visible);
  ASSERT_TRUE(rig.run_until([&] { return !rig.timer->enabled(); }, 1000));
  // The spinner image freed by someone else: the task ends and the image is forgotten.
  TYQ_Waiting_Popup::ShowMe(true, "x");
  // Frees only the image. The popup object itself lives on and must drop both its image reference
  // and its timer task.
  TFmxControl::Free(p->img.get());
  EXPECT_FALSE(p->img);
  EXPECT_EQ(p->Working_Timer_id, 0);
}

TEST(FmxInputBox, FieldsMemoAndButtons) {
  FmxToolkitRig rig;
  std::vector<std::string> got;
  int calls = 0;
  // Two labels but one initial text: the second field starts empty.
  auto b = TYQ_InputBox::Show_InputBox("Sign in", {"user", "password"}, {"alice"},
                                       [&](int code, const std::vector<std::string>& t) {
                                         ++calls;
                                         // OK reports code 1 along with the texts of all fields,
                                         // in field order.
                                         EXPECT_EQ(code, 1);
                                         got = t;
                                       });
  EXPECT_EQ(b->Box->Height, 154);
  EXPECT_EQ(b->Box->Width, 800 - 16);
  ASSERT_EQ(b->editS.size(), 2u);
  EXPECT_EQ(b->editS[0]->Text, "alice");
  EXPECT_EQ(b->editS[1]->Text, "");
  EXPECT_EQ(b->editS[1]->Y, 72);
  EXPECT_EQ(b->editS[1]->X, 100);
  EXPECT_EQ(b->editS[1]->Width, 784 - 100 - 16);
  EXPECT_EQ(b->TextS[1]->Text, "password");
  EXPECT_EQ(b->title->Text, "Sign in");
  EXPECT_EQ(b->btn_ok->Text, "确定");
  EXPECT_EQ(b->btn_cancel->Text, "取消");
  EXPECT_EQ(b->btn_ok->X, 784 - 124);
  EXPECT_EQ(b->btn_ok->Y, 154 - 40);
  EXPECT_EQ(fmx_focused(), b->editS[0].get());
  // Changed after the box was shown, so the result also proves that the texts are read at the
  // click.
  b->editS[1]->Text = "secret";
  TFmxRef<TFmxRectangle> bk = b->BK;
  TFmxControl* ok = b->btn_ok.get();
  // The box must stay alive without the caller's pointer while it waits for an answer. The raw
  // button pointer stays valid because the box is still there.
  b.reset();
  ok->OnClick(ok);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(got, (std::vector<std::string>{"alice", "secret"}));
  // Right after the click the background still exists; it goes on a later pass of the main loop.
  // The button whose handler is running is part of the box, so freeing it inside the click would
  // pull it away from under that handler.
  ASSERT_TRUE(bk);
  ASSERT_TRUE(rig.run_until([&] { return !bk; }, 200));

  // Memo: 170 high; Cancel never calls, and the box still goes.
  auto m = TYQ_InputBox::Show_MemoBox("Note", "line 1\nline 2", [&](int, const std::vector<std::string>&) { ++calls; });
  EXPECT_EQ(m->Box->Height, 170);
  EXPECT_EQ(m->memo->Text, "line 1\nline 2");
  EXPECT_EQ(m->memo->Width, 784 - 40);
  bk = m->BK;
  TFmxControl* cancel = m->btn_cancel.get();
  m.reset();
  cancel->OnClick(cancel);
  // Still 1 from the first box: Cancel removes the memo box without calling the procedure.
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(rig.run_until([&] { return !bk; }, 200));
}

TEST(FmxInputBox, RaisingProcedureIsDroppedAndTheBoxStillGoes) {
  FmxToolkitRig rig;
  auto b = TYQ_InputBox::Show_MemoBox("t", "x", [](int, const std::vector<std::string>&) {
    throw std::runtime_error("caller's fault");
  });
  TFmxRef<TFmxRectangle> bk = b->BK;
  TFmxControl* ok = b->btn_ok.get();
  b.reset();
  // The exception from the procedure must not come out of this call, and the removal must still be
  // scheduled.
  ok->OnClick(ok);
  ASSERT_TRUE(rig.run_until([&] { return !bk; }, 200));
}

// ---------------------------------------------------------------- progress

TEST(FmxProcBar, WidthsFollowThePercentage) {
  FmxToolkitRig rig;
  auto bar = TYQ_Proc_bar::Create(rig.form.get(), 5, 6, 200);
  // A new bar is 4 wide before any percentage is set, whereas SetPercent(0) gives a width of 0.
  EXPECT_EQ(bar->Rect->Width, 4);
  EXPECT_EQ(bar->Rect->X, 5);
  // Input is limited to 0 to 100, and the width is that share of 200: 99 gives 198, while 150 is
  // taken as 100 and gives 200.
  struct Row {
    int in, percent;
    float width;
  } rows[] = {{50, 50, 100}, {150, 100, 200}, {0, 0, 0}, {-5, 0, 0}, {99, 99, 198}, {100, 100, 200}, {1, 1, 2}};
  for (const Row& r : rows) {
    bar->SetPercent(r.in);
    EXPECT_EQ(bar->Percent(), r.percent) << r.in;
    EXPECT_EQ(bar->Rect->Width, r.width) << r.in;
    EXPECT_TRUE(bar->Rect->Visible);
  }
  bar->hide();
  EXPECT_FALSE(bar->Rect->Visible);
  TFmxRef<TFmxRectangle> rect = bar->Rect;
  bar.reset();
  EXPECT_FALSE(rect);
}

// Shared by the bar and the circle; W needs SetAuto_Move and Percent. The widget must start at
// zero per cent, and no other task may be on the shared timer, since the task count and the
// timer's state are checked too.
template <class W>
void check_movement(FmxToolkitRig& rig, W& w) {
  rig.run_for(30);
  w.SetAuto_Move(true);
  // Switching movement on twice must leave one task. A second one would also break the spacing
  // checked below.
  w.SetAuto_Move(true);
  EXPECT_EQ(fmx_timer_task()->Task_Count(), 1);
  std::vector<int> seen;
  std::vector<int64_t> at;
  const int64_t set_at = tick_msec();
  // 101 changes cover a full round and the start of the next: 1 to 99, then 1 and 2. The movement
  // wraps from 99 to 1, so neither 100 nor 0 appears.
  while (seen.size() < 101) {
    const int before = w.Percent();
    ASSERT_TRUE(rig.run_until([&] { return w.Percent() != before; }, 1000));
    seen.push_back(w.Percent());
    at.push_back(tick_msec());
  }
  for (int i = 0; i < 99; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)], i + 1);
  EXPECT_EQ(seen[99], 1);
  EXPECT_EQ(seen[100], 2);
  EXPECT_GE(at[0] - set_at, 150);
  for (size_t i = 1; i < at.size(); ++i) {
    EXPECT_GE(at[i] - at[i - 1], 150) << i;
    // The upper limit leaves 30 ms beyond the 150 ms step, since a task runs only when the main
    // loop reaches it.
    EXPECT_LE(at[i] - at[i - 1], 180) << i;
  }
  w.SetAuto_Move(false);
  const int stopped = w.Percent();
  // 500 ms is room for at least two more steps, so an unchanged percentage shows that the movement
  // has really stopped.
  rig.run_for(500);
  EXPECT_EQ(w.Percent(), stopped);
  EXPECT_FALSE(rig.timer->enabled());
  EXPECT_EQ(fmx_timer_task()->Task_Count(), 0);
}

TEST(FmxProcBar, AutomaticMovementSequence) {
  FmxToolkitRig rig;
  auto bar = TYQ_Proc_bar::Create(rig.form.get(), 0, 0, 200);
  check_movement(rig, *bar);
}

TEST(FmxProcCircle, SectorsAndMovement) {
  FmxToolkitRig rig;
  auto c = TYQ_Proc_Circle::Create(rig.form.get(), 10, 20, 100);
  TFmxPie* pie = c->bk.get();
  ASSERT_TRUE(pie);
  EXPECT_EQ(pie->Width, 100);
  EXPECT_EQ(pie->X, 10);
  EXPECT_EQ(pie->FillColor, 0xff1dc10au);
  EXPECT_EQ(c->circel->Width, 88);
  EXPECT_EQ(c->circel->FillKind, TBrushKind::Gradient);
  // The caption is centred in the inner circle: (88 - 24) / 2 = 32.
  EXPECT_EQ(c->AText->Y, (88 - 24) / 2.0f);
  // One per cent is 3.6 degrees, so 25 ends at 90. Input outside 0 to 100 is limited first: 150
  // ends at 360 and -5 at 0.
  struct Row {
    int in;
    float end;
  } rows[] = {{25, 90}, {100, 360}, {150, 360}, {-5, 0}, {50, 180}};
  for (const Row& r : rows) {
    c->SetPercent(r.in);
    EXPECT_EQ(pie->EndAngle, r.end) << r.in;
    EXPECT_EQ(pie->StartAngle, 0);
  }
  TFmxControl* clicked = nullptr;
  // The click handler belongs to the class and not to c, so the sender is what tells which circle
  // was clicked.
  TYQ_Proc_Circle::on_Circle_click() = [&](TFmxControl* s) { clicked = s; };
  pie->OnClick(pie);
  EXPECT_EQ(clicked, pie);
  // check_movement expects the first step to lead to 1, so the value left by the table has to be
  // cleared.
  c->SetPercent(0);
  check_movement(rig, *c);
  c->Reset();
  EXPECT_EQ(pie->EndAngle, 0);
}

TEST(FmxWaitingImg, TurnsOnlyWhileShownAndMoving) {
  FmxToolkitRig rig;
  auto img = child_of<TFmxImage>(rig.form.get(), 0, 0, 32, 32);
  auto w = TYQ_Waiting_IMG::Create_Link(img.get(), true);
  EXPECT_EQ(TYQ_Waiting_IMG::Get_Link(img.get()), w);
  EXPECT_EQ(img->Bitmap.Width, 128);
  EXPECT_FALSE(img->Visible);
  // A non-zero id means that a timer task is registered, even while the image is hidden.
  EXPECT_NE(w->work_Timer_id, 0);
  w->SetVisible(true);  // visible, not moving
  rig.run_for(500);
  EXPECT_EQ(img->RotationAngle, 0);
  w->ShowAndMoving();
  // Each step turns the image by 36 degrees, a tenth of a full turn.
  ASSERT_TRUE(rig.run_until([&] { return img->RotationAngle == 36; }, 400));
  ASSERT_TRUE(rig.run_until([&] { return img->RotationAngle == 72; }, 400));
  w->hideAndStop();
  EXPECT_FALSE(img->Visible);
  rig.run_for(500);
  // Stopping keeps the angle reached; it is not set back to zero.
  EXPECT_EQ(img->RotationAngle, 72);
  // The image freed: the task goes; a new image and ShowAndMoving start a new one.
  TFmxControl::Free(img.get());
  img.reset();
  EXPECT_EQ(w->work_Timer_id, 0);
  auto img2 = child_of<TFmxImage>(rig.form.get(), 0, 0, 32, 32);
  // The widget takes a replacement through its public reference. The assignment starts nothing;
  // the task comes with ShowAndMoving.
  w->link_img = img2;
  w->ShowAndMoving();
  EXPECT_NE(w->work_Timer_id, 0);
  ASSERT_TRUE(rig.run_until([&] { return img2->RotationAngle == 36; }, 400));
  TYQ_Waiting_IMG::Remove_Link(img2.get());
}

// The image belongs to its form and outlives the widget: a spinner shown when its widget
// goes must not stay on screen.
TEST(FmxWaitingImg, TheImageIsHiddenWhenTheWidgetGoes) {
  FmxToolkitRig rig;
  auto img = child_of<TFmxImage>(rig.form.get(), 0, 0, 32, 32);
  std::weak_ptr<TYQ_Waiting_IMG> gone;
  {
    auto w = TYQ_Waiting_IMG::Create_Link(img.get(), true);
    gone = w;
    w->ShowAndMoving();
    EXPECT_TRUE(img->Visible);
    // The table lets go here, but w still holds the widget, which dies at the end of the block.
    // The weak pointer checks that this really happened before the image is looked at.
    TYQ_Waiting_IMG::Remove_Link(img.get());
  }
  ASSERT_TRUE(gone.expired());
  EXPECT_FALSE(img->Visible);
  const float angle = img->RotationAngle;
  rig.run_for(500);
  EXPECT_EQ(img->RotationAngle, angle) << "nothing turns it any more";
}

TEST(FmxSegmentBar, SelectionLayoutAndClicks) {
  FmxToolkitRig rig;
  auto rect = child_of<TFmxRectangle>(rig.form.get(), 0, 0, 300, 30);
  std::vector<int> clicks;
  auto bar = TYQ_Segment_Bar::Create_Link(rect.get(), 0xff3366ff, {"day", "week", "month"},
                                          [&](int i) { clicks.push_back(i); });
  EXPECT_EQ(TYQ_Segment_Bar::Get_Link(rect.get()), bar);
  ASSERT_EQ(bar->controls.size(), 3u);
  // Each segment is a third of 300 with 1 taken off on both sides: the second starts at 100 + 1
  // and is 98 wide.
  EXPECT_EQ(bar->controls[1]->X, 101);
  EXPECT_EQ(bar->controls[2]->Width, 98);
  EXPECT_EQ(bar->controls[0]->Sides, 0);
  EXPECT_EQ(bar->controls[1]->Sides, kSideLeft);
  // The index is limited to the segments there are, so 7 selects 2 and -1 selects 0. The last row
  // leaves segment 1 selected, which the first click below relies on.
  struct Row {
    int in, selected;
  } rows[] = {{7, 2}, {-1, 0}, {1, 1}};
  for (const Row& r : rows) {
    bar->SetSegIndex(r.in);
    EXPECT_EQ(bar->SegIndex(), r.selected) << r.in;
    EXPECT_EQ(rect->Tag, r.selected);
    for (int i = 0; i < 3; ++i) {
      const bool sel = i == r.selected;
      TFmxText* t = bar->Text_Controls[static_cast<size_t>(i)].get();
      EXPECT_EQ(bar->controls[static_cast<size_t>(i)]->Opacity, sel ? 0.2f : 1.0f);
      EXPECT_EQ(t->FontColor, sel ? 0xfffcfcfcu : 0xff3366ffu);
      // The selected segment is faded to 0.2. Its caption is moved up to the bar's rectangle, so
      // it is no longer a child of the faded control; it goes back once another segment is
      // selected.
      EXPECT_EQ(t->Parent(), sel ? static_cast<TFmxControl*>(rect.get()) : bar->controls[static_cast<size_t>(i)].get());
    }
  }
  // Setting the index from code must not call the click callback, and neither must a click on the
  // segment already selected.
  EXPECT_TRUE(clicks.empty());
  TFmxPointer ptr;
  ptr.Down(rig.form.get(), 150, 15);  // the selected segment
  ptr.Up(rig.form.get(), 150, 15);
  EXPECT_TRUE(clicks.empty());
  // 250 lies in the third segment, 200 to 300, so this click changes the selection and is reported
  // as 2.
  ptr.Down(rig.form.get(), 250, 15);
  ptr.Up(rig.form.get(), 250, 15);
  EXPECT_EQ(clicks, std::vector<int>{2});
  EXPECT_EQ(bar->SegIndex(), 2);
  // Resized: laid out again.
  rect->SetSize(600, 30);
  EXPECT_EQ(bar->controls[1]->X, 201);
}

TEST(FmxTabs, CaptionsPaletteAndChanges) {
  FmxToolkitRig rig;
  auto strip = child_of<TFmxRectangle>(rig.form.get(), 0, 0, 3000, 50);
  std::vector<std::string> captions;
  for (int i = 0; i < 20; ++i) captions.push_back("tab " + std::to_string(i));
  auto tabs = TYQ_Tabs::Create(strip.get(), captions, "DEEPBLACK");
  // Twenty captions give sixteen tabs. The strip is 3000 wide, far more than the tabs need, so it
  // is the number of tabs that is limited and not the room.
  EXPECT_EQ(strip->Children().size(), 16u);
  EXPECT_TRUE(strip->ClipChildren);
  EXPECT_EQ(tabs->ActiveTabIdx(), 0);
  EXPECT_EQ(tabs->active.width, 96);
  EXPECT_EQ(tabs->normal.bk_color, 0xff706f6fu);
  TFmxRectangle* t0 = tabs->tabs[0].get();
  TFmxRectangle* t1 = tabs->tabs[1].get();
  TFmxRectangle* t2 = tabs->tabs[2].get();
  EXPECT_EQ(t0->Width, 96);
  EXPECT_EQ(t0->Y, 12);
  EXPECT_EQ(t0->Height, 44);
  EXPECT_EQ(t0->FillColor, 0xff393939u);
  // Tabs follow each other with a gap of 4: the active one is 96 wide, so the next starts at 100,
  // and after another 80 + 4 the third starts at 184.
  EXPECT_EQ(t1->X, 100);
  EXPECT_EQ(t1->Y, 14);
  EXPECT_EQ(t1->Opacity, 0.7f);
  EXPECT_EQ(t2->X, 184);
  // A tab refers to its caption weakly through TagObject, so the pointer has to be locked and cast
  // before use.
  auto cap1 = std::dynamic_pointer_cast<TFmxText>(t1->TagObject.lock());
  ASSERT_TRUE(cap1);
  EXPECT_EQ(cap1->Text, "tab 1");
  EXPECT_EQ(cap1->FontColor, 0xffa9a9a9u);
  EXPECT_EQ(cap1->FontSize, 13);
  EXPECT_FALSE(tabs->tabs[15].get() == nullptr);

  std::vector<int> changes;
  tabs->onTabChange = [&](int i) { changes.push_back(i); };
  tabs->SetActiveTabIdx(0);  // the same: nothing
  EXPECT_TRUE(changes.empty());
  t2->OnClick(t2);
  EXPECT_EQ(changes, std::vector<int>{2});
  // The widths move with the selection: the new active tab grows to 96 and the old one shrinks to
  // 80.
  EXPECT_EQ(t2->Width, 96);
  EXPECT_EQ(t0->Width, 80);
  EXPECT_EQ(cap1->FontSize, 13);
  tabs->SetLeft_Margin(10);
  EXPECT_EQ(t0->X, 10);
  // The first width is for the active tab, the second for the others. The third tab is active now,
  // so the second starts at 10 + 60 + 4 = 74.
  tabs->Set_tab_width(120, 60);
  EXPECT_EQ(t2->Width, 120);
  EXPECT_EQ(t1->X, 74);

  // Any other palette leaves a new strip's looks at zero.
  auto strip2 = child_of<TFmxRectangle>(rig.form.get(), 0, 60, 300, 50);
  auto light = TYQ_Tabs::Create(strip2.get(), {"a"}, "light");
  EXPECT_EQ(light->active.width, 0);
  EXPECT_EQ(light->normal.bk_color, 0u);
  EXPECT_EQ(light->tabs[0]->Width, 0);
}

// Leaves a waiting popup, an input box and a button popup open when the rig goes. None of them may
// survive it or keep the form alive.
TEST(FmxToolkitEnd, WaitingPopupAndHeldWidgetsGo) {
  TFmxRef<TFmxRectangle> input_bk;
  std::weak_ptr<TFmxControl> form;
  {
    FmxToolkitRig rig;
    // Held weakly, so the test itself does not keep the form from going.
    form = rig.form;
    TYQ_Waiting_Popup::ShowMe(true, "");
    // The returned widget pointer is dropped at the end of this statement, so the box has to be
    // held elsewhere. The reference only watches its background.
    input_bk = TYQ_InputBox::Show_InputBox("t", {"a"}, {}, nullptr)->BK;
    TYQ_Poopup_Buttons::Create_And_Show_Once({"x"}, {}, nullptr);
  }
  EXPECT_EQ(TYQ_Waiting_Popup::Instance(), nullptr);
  EXPECT_TRUE(form.expired());
  EXPECT_FALSE(input_bk);
}

}  // namespace qelt::yq_fmxui_classes_widgets_test

namespace qelt::yq_fmxui_classes_widgets_test {

// Needs neither rig nor form: the badge is laid out on a bare rectangle, and its text takes the
// full 18 by 18 instead of a default size of its own.
TEST(FmxNotifyNumberLayout, NumberFillsTheBadge) {
  auto parent = std::make_shared<TFmxRectangle>();
  auto b = TYQ_Notify_Number::Create(parent.get(), 3, 4);
  EXPECT_EQ(b->Width, 18);
  EXPECT_EQ(b->FText->Width, 18);
  EXPECT_EQ(b->FText->Height, 18);
}

}  // namespace qelt::yq_fmxui_classes_widgets_test

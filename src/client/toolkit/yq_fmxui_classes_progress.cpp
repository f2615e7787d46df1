// The toolkit's progress bar and circle, spinner image, segment bar and tab strip.
#include <algorithm>
#include <cmath>

#include "client/toolkit/yq_fmxui_classes.h"
#include "foundation/threads/guarded_call.h"

namespace qelt {

namespace {

// Builds small widgets out of FMX controls, or attaches them to an image or rectangle that the
// caller supplies. Setters store the new value, push it into the controls and mostly report a
// scene change; the segment bar and the tabs do this by running layout() again after a selection
// change. Each Create stores a weak reference to the new widget, which timer, resize or click
// closures lock before use, so a pending callback neither keeps a widget alive nor touches a dead
// one. Bar and circle own a timer task just while they move, whereas the spinner adds its task on
// creation and idles until shown.
template <class C>
std::shared_ptr<C> new_child(TFmxControl* parent) {
  auto c = std::make_shared<C>();
  if (parent) c->SetParent(parent);
  return c;
}

// The automatic movement shared by bar and circle: a 150 ms task that steps the
// percentage 1 to 99 and then 1 again, for as long as the widget moves.
template <class W>
void set_auto_move(W& w, const std::weak_ptr<W>& self, bool on) {
  // Asking for the present state does nothing, so a second start request cannot add a second task
  // and double the speed.
  if (on == w.FAuto_Move) return;
  w.FAuto_Move = on;
  if (on) {
    w.Timer_ID = Proc_SetTimeout(W::kMoveMsec, [self](bool& repeat) {
      std::shared_ptr<W> s = self.lock();
      // A tick that finds the widget gone or the movement switched off returns before asking for a
      // repeat.
      if (!s || !s->FAuto_Move) return;
      repeat = true;
      s->SetPercent(s->FPercent + 1);
      // At 99 the step sets 100 and this line sets 1 within the same tick, so one round takes 99
      // ticks. The first tick after 0 gives 1.
      if (s->FPercent >= 100) s->SetPercent(1);
    });
  } else {
    // Zero means that no task is held. The id is cleared even if there is no timer object left to
    // remove the task from.
    if (TFMX_Timer_Task* t = fmx_timer_task(); t && w.Timer_ID != 0) t->Remove_Task(w.Timer_ID);
    w.Timer_ID = 0;
  }
}

}  // namespace

// ---------------------------------------------------------------- bar

std::shared_ptr<TYQ_Proc_bar> TYQ_Proc_bar::Create(TFmxControl* parent, float x, float y, int32_t max_width) {
  auto b = std::make_shared<TYQ_Proc_bar>();
  // Must be set before movement starts, because the timer closure copies this reference; an empty
  // one would end the task at its first tick.
  b->self_ = b;
  auto r = new_child<TFmxRectangle>(parent);
  r->SetBounds(x, y, 4, 4);
  r->FillKind = TBrushKind::Solid;
  r->FillColor = b->FColor;
  r->StrokeKind = TBrushKind::None;
  r->BringToFront();
  b->Rect = r;
  b->maxWidth = max_width;
  b->FAuto_Move = false;
  return b;
}

TYQ_Proc_bar::~TYQ_Proc_bar() {
  // The weak self reference has already expired here, but switching off needs just the timer id.
  // The task goes before the rectangle it would resize.
  SetAuto_Move(false);
  TFmxControl::Free(Rect.get());
}

void TYQ_Proc_bar::start() {
  if (Rect) Rect->Visible = true;
  // Reset() leaves a running task alone, so calling start() on a moving bar continues with the
  // same timer, counting from 0.
  Reset();
  SetAuto_Move(true);
}

void TYQ_Proc_bar::Stop() { SetAuto_Move(false); }

void TYQ_Proc_bar::Reset() {
  // Leaves a stub 4 wide as the starting mark, whereas SetPercent(0) shrinks the width to 0.
  if (Rect) Rect->SetSize(4, Rect->Height);
  FPercent = 0;
}

void TYQ_Proc_bar::hide() {
  // The movement has to end first, since a later tick would call SetPercent(), which makes the
  // rectangle visible again.
  Stop();
  if (Rect) Rect->Visible = false;
  fmx_scene_changed();
}

void TYQ_Proc_bar::SetPercent(int32_t p) {
  // Limits the value to 0 to 100: 150 becomes 100 and -5 becomes 0.
  FPercent = p > 99 ? 100 : (p < 1 ? 0 : p);
  if (TFmxRectangle* r = Rect.get()) {
    r->Visible = true;
    // The width is a share of maxWidth: 25 percent of 200 gives 50. The height is passed back
    // unchanged.
    r->SetSize(static_cast<float>(maxWidth) * static_cast<float>(FPercent) / 100.0f, r->Height);
  }
  fmx_scene_changed();
}

void TYQ_Proc_bar::SetAuto_Move(bool on) { set_auto_move(*this, self_, on); }

void TYQ_Proc_bar::SetColor(TAlphaColor c) {
  FColor = c;
  if (Rect) Rect->FillColor = c;
  fmx_scene_changed();
}

// ---------------------------------------------------------------- circle

TYQ_Proc_Circle::TClickProc& TYQ_Proc_Circle::on_Circle_click() {
  // One handler serves all circles. It is looked up at click time, so it may be assigned before or
  // after a circle is created; the sender tells which pie was clicked.
  static TClickProc proc;
  return proc;
}

std::shared_ptr<TYQ_Proc_Circle> TYQ_Proc_Circle::Create(TFmxControl* parent, float x, float y, int32_t size) {
  auto c = std::make_shared<TYQ_Proc_Circle>();
  c->self_ = c;
  const float s = static_cast<float>(size);
  auto pie = std::make_shared<TFmxPie>();
  pie->StartAngle = 0;
  pie->EndAngle = 0;
  pie->Visible = false;  // until it is laid out
  pie->SetParent(parent);
  pie->SetSize(s, s);
  pie->StrokeKind = TBrushKind::None;
  pie->FillKind = TBrushKind::Solid;
  pie->FillColor = 0xff1dc10a;
  pie->OnClick = [](TFmxControl* sender) {
    if (on_Circle_click()) on_Circle_click()(sender);
  };
  pie->HitTest = true;
  c->bk = pie;
  c->FbkColor = pie->FillColor;
  c->FWidth = c->Fheight = size;

  auto disc = std::make_shared<TFmxCircle>();
  // The margins leave a ring of the pie visible around the disc, and that ring shows the progress.
  // A size of 60 gives a disc of 48, the same as the text width of 60 - 12.
  disc->Margins = {6, 6, 6, 6};
  disc->SetParent(pie.get());
  disc->SetAlign(TAlignLayout::Client);
  disc->StrokeKind = TBrushKind::Solid;
  disc->StrokeColor = 0xffdddddd;
  disc->FillKind = TBrushKind::Gradient;
  disc->FillColor = 0xfffefefe;
  disc->FillColor1 = 0xffeaeaea;
  // Disc and text ignore the mouse, so a click on them reaches the pie, which holds the click
  // handler.
  disc->HitTest = false;
  c->circel = disc;
  c->FFrontColor = 0xfefefefe;

  auto t = std::make_shared<TFmxText>();
  t->Height = 24;
  t->Width = s - 12;
  t->SetParent(disc.get());
  t->SetAlign(TAlignLayout::VertCenter);
  t->HitTest = false;
  c->AText = t;

  pie->SetPosition(x, y);
  pie->Visible = true;
  fmx_scene_changed();
  return c;
}

TYQ_Proc_Circle::~TYQ_Proc_Circle() {
  SetAuto_Move(false);
  // The controls belong to the parent.
  bk.reset();
  circel.reset();
  AText.reset();
}

void TYQ_Proc_Circle::start() {
  if (bk) bk->Visible = true;
  Reset();
  // Reset() has just stopped the movement, so this call passes the unchanged-state check and adds
  // a fresh task, even if the circle was already moving.
  SetAuto_Move(true);
}

void TYQ_Proc_Circle::Stop() { SetAuto_Move(false); }

void TYQ_Proc_Circle::Reset() {
  Stop();
  if (TFmxPie* p = bk.get()) {
    p->StartAngle = 0;
    p->EndAngle = 0;
  }
  fmx_scene_changed();
}

void TYQ_Proc_Circle::hide() {
  Stop();
  if (bk) bk->Visible = false;
  fmx_scene_changed();
}

void TYQ_Proc_Circle::MovePos(float x, float y) {
  if (bk) bk->SetPosition(x, y);
}

// Turns the percentage into the pie's end angle: 25 gives 0.25 * 360 = 90 degrees. The cast comes
// before the division, which would otherwise yield 0 for values below 100. Unlike the bar, this
// leaves visibility alone.
void TYQ_Proc_Circle::SetPercent(int32_t p) {
  FPercent = std::clamp(p, 0, 100);
  if (TFmxPie* pie = bk.get()) pie->EndAngle = static_cast<float>(FPercent) / 100.0f * 360.0f;
  fmx_scene_changed();
}

void TYQ_Proc_Circle::SetAuto_Move(bool on) { set_auto_move(*this, self_, on); }

void TYQ_Proc_Circle::SetWidth(int32_t v) {
  // Width and height are kept equal so the circle stays round; Setheight() comes through here too.
  FWidth = Fheight = v;
  if (bk) bk->SetSize(static_cast<float>(v), static_cast<float>(v));
}

void TYQ_Proc_Circle::Setheight(int32_t v) { SetWidth(v); }

void TYQ_Proc_Circle::SetFrontColor(TAlphaColor c) {
  FFrontColor = c;
  if (circel) circel->FillColor = c;
  fmx_scene_changed();
}

void TYQ_Proc_Circle::SetbkColor(TAlphaColor c) {
  FbkColor = c;
  if (bk) bk->FillColor = c;
  fmx_scene_changed();
}

void TYQ_Proc_Circle::SetText(const std::string& t) {
  FText = t;
  if (AText) AText->Text = t;
  fmx_scene_changed();
}

// ---------------------------------------------------------------- spinner image

std::shared_ptr<TYQ_Waiting_IMG> TYQ_Waiting_IMG::Create(TFmxImage* image, bool use_default_img) {
  auto w = std::make_shared<TYQ_Waiting_IMG>();
  // add_task() copies this reference, so it has to be set before that call.
  w->self_ = w;
  if (image) {
    w->link_img = std::static_pointer_cast<TFmxImage>(image->shared_from_this());
    image->AddFreeNotify(w.get());
    // Hidden to agree with FVisible, because SetVisible() skips the image when the flag already
    // has the requested value.
    image->Visible = false;
  }
  w->FVisible = false;
  w->FMoving = false;
  w->Fuse_default_img = use_default_img;
  if (use_default_img && image) image->Bitmap = fmx_spinner_bitmap();
  w->add_task();
  fmx_scene_changed();
  return w;
}

std::shared_ptr<TYQ_Waiting_IMG> TYQ_Waiting_IMG::Create_Link(TFmxImage* image, bool use_default_img) {
  auto w = Create(image, use_default_img);
  if (image) {
    // TagObject is a weak reference: it lets Get_Link() find the widget but does not keep it
    // alive.
    image->TagObject = w;
    link_register(link_key(image), w);
  }
  return w;
}

void TYQ_Waiting_IMG::Remove_Link(TFmxImage* image) {
  if (image) link_unregister(link_key(image));
}

std::shared_ptr<TYQ_Waiting_IMG> TYQ_Waiting_IMG::Get_Link(TFmxImage* image) {
  if (!image) return nullptr;
  // The tag may hold another kind of object or an expired one; both give null.
  return std::dynamic_pointer_cast<TYQ_Waiting_IMG>(image->TagObject.lock());
}

TYQ_Waiting_IMG::~TYQ_Waiting_IMG() {
  FMoving = false;
  // Through the setter: the image outlives the widget and must not stay on screen.
  SetVisible(false);
  // Comes after the setter, which still needs the link to hide the image. The image was given a
  // raw pointer to this widget, so it must be withdrawn before the widget is gone.
  if (TFmxImage* i = link_img.get()) i->RemoveFreeNotify(this);
  link_img.reset();
  if (TFMX_Timer_Task* t = fmx_timer_task(); t && work_Timer_id != 0) t->Remove_Task(work_Timer_id);
}

void TYQ_Waiting_IMG::add_task() {
  // The turning runs on the main-thread list, not on a list with a thread of its own that
  // would wait for the main thread at every step.
  std::weak_ptr<TYQ_Waiting_IMG> w = self_;
  work_Timer_id = Proc_SetTimeout(kStepMsec, [w](bool& repeat) {
    if (std::shared_ptr<TYQ_Waiting_IMG> s = w.lock()) s->timer_200ms(repeat);
  });
}

void TYQ_Waiting_IMG::timer_200ms(bool& repeat) {
  if (!link_img) {
    repeat = false;
    // The task ends itself here, and clearing the id lets ShowAndMoving() know that a new one is
    // needed.
    work_Timer_id = 0;
    return;
  }
  // The task stays on the list while the spinner is hidden or still, so showing it again needs no
  // new task.
  repeat = true;
  if (!FVisible || !FMoving) return;
  TFmxImage* i = link_img.get();
  if (i->Visible) {
    // Each step adds 36 degrees, ten to a full turn, and 324 + 36 wraps to 0. If the guarded step
    // reports failure the link is dropped, and the next tick then ends the task.
    if (!guarded_call("TYQ_Waiting_IMG.turn", [&] { i->RotationAngle = std::fmod(i->RotationAngle + 36, 360.0f); })) {
      link_img.reset();
    }
    fmx_scene_changed();
  }
}

void TYQ_Waiting_IMG::ShowAndMoving() {
  SetVisible(true);
  FMoving = true;
  // The task may have ended after the link was lost. Without a linked image the new one also stops
  // at its first tick.
  if (work_Timer_id == 0) add_task();
}

void TYQ_Waiting_IMG::hideAndStop() {
  SetVisible(false);
  FMoving = false;
}

void TYQ_Waiting_IMG::unlink() {
  if (TFmxImage* i = link_img.get()) i->RemoveFreeNotify(this);
  // With the link gone, SetVisible() below changes the flag but not the image, which keeps its
  // current visibility. A task still on the list ends at its next tick.
  link_img.reset();
  SetVisible(false);
  FMoving = false;
}

void TYQ_Waiting_IMG::SetVisible(bool on) {
  if (on == FVisible) return;
  FVisible = on;
  if (link_img) link_img->Visible = on;
  fmx_scene_changed();
}

void TYQ_Waiting_IMG::FreeNotification(TFmxControl* freed) {
  // Notices about other controls are ignored, unless the link itself reports that its image was
  // released, when the pointers may no longer match.
  if (freed != link_img.get() && !link_img.released()) return;
  link_img.reset();
  if (TFMX_Timer_Task* t = fmx_timer_task(); t && work_Timer_id != 0) t->Remove_Task(work_Timer_id);
  work_Timer_id = 0;
}

// ---------------------------------------------------------------- segment bar

std::shared_ptr<TYQ_Segment_Bar> TYQ_Segment_Bar::Create(TFmxRectangle* rect, TAlphaColor main_color,
                                                         const std::vector<std::string>& texts) {
  auto b = std::make_shared<TYQ_Segment_Bar>();
  b->self_ = b;
  if (rect) b->link_layout = std::static_pointer_cast<TFmxRectangle>(rect->shared_from_this());
  b->texts = texts;
  b->Main_Color = main_color;
  b->selected_index = 0;
  b->layout();
  if (rect) {
    // The rectangle keeps this closure, so it holds a weak reference and does nothing once the bar
    // is gone.
    std::weak_ptr<TYQ_Segment_Bar> w = b;
    rect->OnResize = [w](TFmxControl*) {
      if (auto s = w.lock()) s->layout();
    };
  }
  return b;
}

std::shared_ptr<TYQ_Segment_Bar> TYQ_Segment_Bar::Create_Link(TFmxRectangle* rect, TAlphaColor main_color,
                                                              const std::vector<std::string>& texts,
                                                              TClickFunc func) {
  if (rect) {
    rect->FillKind = TBrushKind::None;
    rect->StrokeKind = TBrushKind::None;
    rect->Cursor = TCursor::HandPoint;
  }
  auto b = Create(rect, main_color, texts);
  b->on_Click = std::move(func);
  if (rect) {
    rect->TagObject = b;
    link_register(link_key(rect), b);
  }
  return b;
}

void TYQ_Segment_Bar::Remove_Link(TFmxRectangle* rect) {
  if (!rect) return;
  // Cleared at once, so Get_Link() returns null even while someone else still holds the bar.
  rect->TagObject.reset();
  link_unregister(link_key(rect));
}

std::shared_ptr<TYQ_Segment_Bar> TYQ_Segment_Bar::Get_Link(TFmxRectangle* rect) {
  if (!rect) return nullptr;
  return std::dynamic_pointer_cast<TYQ_Segment_Bar>(rect->TagObject.lock());
}

void TYQ_Segment_Bar::SetSegIndex(int32_t i) {
  const int32_t n = static_cast<int32_t>(texts.size());
  // The upper limit comes first so that an empty list, where n - 1 is -1, still ends at 0. With
  // three texts, 7 becomes 2. The click callback is not called from here.
  if (i >= n) i = n - 1;
  if (i < 0) i = 0;
  selected_index = i;
  layout();
}

// Can be run again at any time: it creates the controls that are still missing and sets place,
// look and tags of the existing ones afresh. Creation, resizing, SetSegIndex() and clicks all come
// through here.
void TYQ_Segment_Bar::layout() {
  TFmxRectangle* bar = link_layout.get();
  if (!bar) return;
  const size_t n = texts.size();
  controls.resize(n);
  Text_Controls.resize(n);
  bar->XRadius = bar->YRadius = 1;
  bar->FillKind = TBrushKind::Solid;
  bar->FillColor = Main_Color;
  bar->StrokeKind = TBrushKind::Solid;
  bar->StrokeColor = Main_Color;
  bar->ClipChildren = true;
  bar->Tag = selected_index;
  // An empty list would divide by zero.
  const float seg_w = n ? bar->Width / static_cast<float>(n) : 0;
  std::weak_ptr<TYQ_Segment_Bar> w = self_;
  auto on_click = [w](TFmxControl* sender) {
    if (auto s = w.lock()) s->segment_click(sender);
  };
  for (size_t i = 0; i < n; ++i) {
    if (!controls[i]) {
      auto seg = new_child<TFmxRectangle>(bar);
      auto t = new_child<TFmxText>(seg.get());
      t->SetAlign(TAlignLayout::Client);
      t->HorzAlign = t->VertAlign = TTextAlign::Center;
      controls[i] = seg;
      Text_Controls[i] = t;
    }
    TFmxRectangle* seg = controls[i].get();
    TFmxText* t = Text_Controls[i].get();
    if (!seg || !t) continue;
    const bool selected = static_cast<int32_t>(i) == selected_index;
    // The last segment gives up 2 for the border. A bar 300 wide with three texts gets segments at
    // 1, 101 and 201 with widths 100, 100 and 98, ending at 299.
    const float width = i + 1 == n ? seg_w - 2 : seg_w;
    seg->SetBounds(static_cast<float>(i) * seg_w + 1, 1, width, bar->Height - 2);
    seg->FillKind = TBrushKind::Solid;
    seg->FillColor = 0xfffcfcfc;
    seg->StrokeKind = TBrushKind::Solid;
    seg->StrokeColor = Main_Color;
    t->FontColor = selected ? 0xfffcfcfc : Main_Color;
    t->Text = texts[i];
    t->FontSize = 15;
    seg->XRadius = seg->YRadius = 0;
    if (selected) {
      // Light text on the bar's own colour: the segment fades and its text moves behind it.
      seg->Opacity = 0.2f;
      // A child shares its parent's opacity, so the text has to leave the faded segment to stay
      // readable. Alignment is switched off so that the explicit bounds hold.
      t->SetAlign(TAlignLayout::None);
      t->SetParent(bar);
      t->SetBounds(seg->X, seg->Y, seg->Width, seg->Height);
      t->SendToBack();
    } else {
      seg->Opacity = 1;
      seg->Visible = true;
      t->Margins.Left = t->Margins.Right = 0;
      // Undoes the move made while this segment was selected: the text returns to its segment and
      // fills it again.
      t->SetParent(seg);
      t->SetAlign(TAlignLayout::Client);
      t->BringToFront();
    }
    // Just the left edge is drawn, and none on the first segment, so neighbours share a single
    // dividing line.
    seg->Sides = i == 0 ? 0 : kSideLeft;
    seg->HitTest = true;
    t->HitTest = true;
    seg->Tag = static_cast<int64_t>(i);
    // Text and segment carry the same index and handler, because either of them can receive the
    // click.
    t->Tag = static_cast<int64_t>(i);
    seg->OnClick = on_click;
    t->OnClick = on_click;
  }
  fmx_scene_changed();
}

void TYQ_Segment_Bar::segment_click(TFmxControl* sender) {
  if (!dynamic_cast<TFmxRectangle*>(sender) && !dynamic_cast<TFmxText*>(sender)) return;
  const int32_t i = static_cast<int32_t>(sender->Tag);
  const bool changed = i != selected_index;
  selected_index = i;
  // The new look is in place before the callback runs, so a handler sees the updated index.
  // Clicking the selected segment lays out again but does not call it.
  layout();
  if (changed && on_Click) on_Click(i);
}

// ---------------------------------------------------------------- tab strip

std::shared_ptr<TYQ_Tabs> TYQ_Tabs::Create(TFmxRectangle* strip, const std::vector<std::string>& captions,
                                           const std::string& palette) {
  auto t = std::make_shared<TYQ_Tabs>();
  t->self_ = t;
  if (strip) {
    t->fRect_bk = std::static_pointer_cast<TFmxRectangle>(strip->shared_from_this());
    strip->ClipChildren = true;
  }
  // Has to come before the loop, which reads the caption colour and size from the normal look.
  t->SetUI(palette);
  // No tab is active yet. This lets the later SetActiveTabIdx(0) count as a change and lay out the
  // strip, while the negative previous index keeps onTabChange silent.
  t->FActiveTabIdx = -1;
  std::weak_ptr<TYQ_Tabs> w = t;
  // Captions beyond kMaxTabs get no tab.
  const size_t n = std::min<size_t>(kMaxTabs, captions.size());
  for (size_t i = 0; strip && i < n; ++i) {
    auto tab = new_child<TFmxRectangle>(strip);
    tab->FillKind = TBrushKind::Solid;
    tab->StrokeKind = TBrushKind::Solid;
    tab->HitTest = true;
    // Stored one higher than the index, so the click handler can treat 0 as no tab and subtract 1
    // from the rest.
    tab->Tag = static_cast<int64_t>(i) + 1;
    // layout() later replaces position and width but keeps this height. In a strip 40 high the tab
    // is 34 high and, at 12, reaches 46, so its lowest 6 are clipped; the caption's bottom margin
    // of 6 makes up for that.
    tab->SetBounds(tab->X, 12, 100, strip->Height - 6);
    tab->XRadius = tab->YRadius = 8;
    tab->Cursor = TCursor::HandPoint;
    tab->OnClick = [w](TFmxControl* sender) {
      auto s = w.lock();
      if (s && sender->Tag > 0) s->SetActiveTabIdx(static_cast<int32_t>(sender->Tag) - 1);
    };
    auto cap = std::make_shared<TFmxText>();
    cap->Margins = {4, 0, 4, 6};
    cap->SetParent(tab.get());
    cap->SetAlign(TAlignLayout::Client);
    cap->Text = captions[i];
    cap->FontColor = t->normal.text_color;
    cap->FontSize = static_cast<float>(t->normal.font_size);
    cap->HitTest = false;
    tab->TagObject = cap;
    t->tabs[i] = tab;
  }
  t->SetActiveTabIdx(0);
  return t;
}

// Letter case does not matter for the palette name. An unknown name is stored but leaves both
// looks as they are. Existing tabs take on new colours at the next layout().
void TYQ_Tabs::SetUI(const std::string& name) {
  FUI = name;
  std::string lower = name;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower.empty() || lower == "deepblack") {
    normal = {0xff706f6f, 0xffa9a9a9, 0xff868282, 80, 13};
    active = {0xff393939, 0xfff0f8ff, 0xff868282, 96, 14};
  }
}

void TYQ_Tabs::SetActiveTabIdx(int32_t i) {
  if (i == FActiveTabIdx) return;
  const int32_t previous = FActiveTabIdx;
  FActiveTabIdx = i;
  layout();
  // Called after the layout, so the handler sees the new tab already active.
  if (onTabChange && previous >= 0) onTabChange(i);
}

void TYQ_Tabs::Set_tab_width(int32_t active_width, int32_t normal_width) {
  active.width = active_width;
  normal.width = normal_width;
  layout();
}

void TYQ_Tabs::SetLeft_Margin(int32_t v) {
  FLeft_Margin = v;
  layout();
}

void TYQ_Tabs::SetActiveColor(TAlphaColor c) {
  FActiveColor = c;
  active.bk_color = c;
}

// Places the tabs from left to right, starting at the left margin. With margin 10, active width
// 96, normal width 80 and the first tab active, they start at 10, 110 and 194. Empty slots take up
// no room.
void TYQ_Tabs::layout() {
  float x = static_cast<float>(FLeft_Margin);
  for (int i = 0; i < kMaxTabs; ++i) {
    TFmxRectangle* tab = tabs[i].get();
    if (!tab) continue;
    const bool is_active = i == FActiveTabIdx;
    const TTabLook& look = is_active ? active : normal;
    tab->FillColor = look.bk_color;
    tab->StrokeColor = look.border_color;
    tab->Opacity = is_active ? 0.95f : 0.7f;
    // The active tab sits 2 higher than the others, which makes it stand out.
    tab->SetBounds(x, is_active ? 12 : 14, static_cast<float>(look.width), tab->Height);
    // The caption is reached through the tab's weak tag; if it is gone, the tab is still placed
    // and coloured.
    if (auto cap = std::dynamic_pointer_cast<TFmxText>(tab->TagObject.lock())) {
      cap->FontSize = static_cast<float>(look.font_size);
      cap->FontColor = look.text_color;
    }
    x += std::round(tab->Width) + 4;
  }
  fmx_scene_changed();
}

}  // namespace qelt

// The toolkit's overlays: message box, popup button list, waiting popup and input box.
// Each lies over the whole main form.
#include <cmath>
#include <string_view>

#include "client/toolkit/yq_fmxui_classes.h"
#include "foundation/text/ex_funcs_num.h"
#include "foundation/threads/guarded_call.h"

namespace qelt {

namespace {

// Makes a control and puts it on parent before the caller sets bounds or alignment. With a null
// parent it stays unattached.
template <class C>
std::shared_ptr<C> make_on(TFmxControl* parent) {
  auto c = std::make_shared<C>();
  if (parent) c->SetParent(parent);
  return c;
}

// Both sizes are 0 while there is no main form, so an overlay can still be built, just without
// extent.
float main_width() { return fmx_main_form() ? fmx_main_form()->Width : 0; }
float main_height() { return fmx_main_form() ? fmx_main_form()->Height : 0; }

}  // namespace

// ---------------------------------------------------------------- message box

std::shared_ptr<TYQ_msgbox> TYQ_msgbox::Create() {
  auto m = std::make_shared<TYQ_msgbox>();
  m->self_ = m;
  // The handlers on the controls hold the box weakly; a strong pointer would tie its life to
  // controls that its own destructor frees.
  std::weak_ptr<TYQ_msgbox> w = m;
  auto bk = std::make_shared<TFmxRectangle>();
  bk->SetParent(fmx_main_form());
  bk->SetBounds(0, 0, main_width(), main_height());
  bk->FillKind = TBrushKind::Solid;
  bk->FillColor = 0xf0444444;
  bk->Opacity = 0.8f;
  bk->StrokeKind = TBrushKind::None;
  bk->HitTest = true;
  bk->OnClick = [w](TFmxControl*) {
    if (auto s = w.lock()) s->bk_click();
  };
  // The buttons are placed by hand rather than aligned, so they have to be laid out again when the
  // background changes size.
  bk->OnResize = [w](TFmxControl*) {
    if (auto s = w.lock()) s->layout_buttons();
  };
  bk->Visible = false;
  bk->BringToFront();
  // Tells the box when the background is freed by someone else, so that it drops its references
  // instead of freeing the controls again.
  bk->AddFreeNotify(m.get());
  m->rect_bk = bk;

  auto front = std::make_shared<TFmxRectangle>();
  front->Height = 106;
  front->Margins = {16, 130, 16, 0};
  front->SetParent(bk.get());
  front->SetAlign(TAlignLayout::Top);
  front->FillKind = TBrushKind::Solid;
  front->FillColor = 0xf0fefefe;
  front->Opacity = 1;
  // The message panel takes its own clicks; otherwise a click on the text would fall through to
  // the background and count as cancelling.
  front->HitTest = true;
  front->Visible = true;
  front->XRadius = front->YRadius = 0;
  front->StrokeKind = TBrushKind::None;
  m->rect_front = front;

  auto t = make_on<TFmxText>(front.get());
  t->SetAlign(TAlignLayout::Client);
  t->HitTest = false;
  t->FontSize = 16;
  m->text = t;

  m->button = {0xf0fefefe, 0xf0bbbbbb};
  m->FClick_BK_To_Cancel = true;
  return m;
}

TYQ_msgbox::~TYQ_msgbox() {
  if (TFmxRectangle* bk = rect_bk.get()) {
    // Unhooked first, so that freeing the background does not call FreeNotification on an object
    // that is being destroyed.
    bk->RemoveFreeNotify(this);
    // Everything on the background goes with it.
    TFmxControl::Free(bk);
  }
}

void TYQ_msgbox::FreeNotification(TFmxControl* freed) {
  // Goes on when the freed control is the background, or when the reference already reports it as
  // released. Notices about other controls are ignored.
  if (freed != rect_bk.get() && !rect_bk.released()) return;
  rect_bk.reset();
  rect_front.reset();
  text.reset();
}

void TYQ_msgbox::Setmsgtext(const std::string& t) {
  Fmsgtext = t;
  if (text) text->Text = t;
  fmx_scene_changed();
}

float TYQ_msgbox::Opacity() const { return rect_bk ? rect_bk->Opacity : 0; }

void TYQ_msgbox::SetOpacity(float o) {
  if (rect_bk) rect_bk->Opacity = o;
  fmx_scene_changed();
}

// Shares the width between the front panel's margins equally among the buttons. A background 360
// wide with margins of 16 and two buttons gives (360 - 32) / 2 = 164 each, at x 16 and 180. With
// no buttons yet it returns before dividing by zero.
void TYQ_msgbox::layout_buttons() {
  TFmxRectangle* bk = rect_bk.get();
  TFmxRectangle* front = rect_front.get();
  if (!bk || !front || rects.empty()) return;
  const float w = (bk->Width - front->Margins.Left - front->Margins.Right) / static_cast<float>(rects.size());
  for (size_t i = 0; i < rects.size(); ++i) {
    if (TFmxRectangle* r = rects[i].get()) {
      r->SetBounds(front->Margins.Left + static_cast<float>(i) * w, front->Y + front->Height, w, r->Height);
    }
  }
}

void TYQ_msgbox::doShow(const std::string& msg, const std::vector<std::string>& captions, TClickFunc func) {
  TFmxRectangle* bk = rect_bk.get();
  if (!bk) return;
  Fmsgtext = msg;
  // The button handlers read this member at click time, so buttons reused from an earlier message
  // call the new procedure.
  inter_btn_click_func = std::move(func);
  bk->SetSize(main_width(), main_height());
  // With the same number of buttons the old rectangles stay and just their captions change.
  if (rects.size() == captions.size()) {
    for (size_t i = 0; i < rects.size(); ++i) {
      if (TFmxText* t = btn_texts[i].get()) t->Text = captions[i];
    }
  } else {
    // The buttons of an earlier set go, so a set of another size never leaves rectangles
    // behind on the background.
    for (auto& r : rects) TFmxControl::Free(r.get());
    rects.clear();
    btn_texts.clear();
    // At most four buttons are made and further captions are dropped. Five captions therefore
    // never match the four rectangles, and the set is rebuilt at each show.
    const size_t n = std::min<size_t>(4, captions.size());
    TFmxRectangle* front = rect_front.get();
    const float w = n ? (bk->Width - front->Margins.Left - front->Margins.Right) / static_cast<float>(n) : 0;
    std::weak_ptr<TYQ_msgbox> self = self_;
    for (size_t i = 0; i < n; ++i) {
      auto r = make_on<TFmxRectangle>(bk);
      // The 16 matches the front panel's left margin, so the first button lines up with the panel.
      // Three buttons on a background 392 wide are 120 each, at x 16, 136 and 256.
      r->SetBounds(16 + static_cast<float>(i) * w, front->Y + front->Height, w, 42);
      r->XRadius = r->YRadius = 0;
      r->StrokeColor = 0xfec0c0c0;
      r->HitTest = true;
      // Tags count from 1, and button_click subtracts 1 again: the second button has tag 2 and
      // reports index 1.
      r->Tag = static_cast<int64_t>(i) + 1;
      r->FillKind = TBrushKind::Solid;
      r->FillColor = button.normal_color;
      // The handlers are stored in this same rectangle, so they take a raw pointer; a shared one
      // would make the rectangle own itself and never go away.
      TFmxRectangle* rp = r.get();
      r->OnMouseDown = [self, rp](TFmxControl*) {
        if (auto s = self.lock()) rp->FillColor = s->button.down_color;
      };
      r->OnMouseUp = [self, rp](TFmxControl*) {
        if (auto s = self.lock()) rp->FillColor = s->button.normal_color;
      };
      r->OnClick = [self](TFmxControl* sender) {
        if (auto s = self.lock()) s->button_click(sender);
      };
      auto t = make_on<TFmxText>(r.get());
      t->SetAlign(TAlignLayout::Client);
      t->HitTest = false;
      t->FontSize = 15;
      t->FontBold = true;
      t->FontColor = 0xff0000ff;
      t->Opacity = 0.8f;
      t->Text = captions[i];
      rects.push_back(r);
      btn_texts.push_back(t);
    }
  }
  if (text) text->Text = msg;
  if (rect_front) rect_front->Visible = true;
  bk->Visible = true;
  // Raised at each show, since other overlays may have been put on the form after the box was
  // made.
  bk->BringToFront();
  fmx_scene_changed();
}

void TYQ_msgbox::button_click(TFmxControl* sender) {
  // Held across the call: the procedure may let go of the box.
  std::shared_ptr<TFmxControl> keep = sender->shared_from_this();
  const int32_t index = static_cast<int32_t>(sender->Tag) - 1;
  if (inter_btn_click_func) inter_btn_click_func(index);
  close(false);
}

void TYQ_msgbox::bk_click() {
  // A click outside the buttons is reported as -1, whether or not it also closes the box.
  if (inter_btn_click_func) inter_btn_click_func(-1);
  if (FClick_BK_To_Cancel) close(false);
}

// Hides the box but keeps its controls for the next show. With clear_frame the tag goes too, and
// get_center_frame then returns null; the frame itself is not detached here.
void TYQ_msgbox::close(bool clear_frame) {
  TFmxRectangle* bk = rect_bk.get();
  if (!bk) return;
  if (clear_frame) bk->TagObject.reset();
  bk->Visible = false;
  fmx_scene_changed();
}

TFmxFrame* TYQ_msgbox::get_center_frame() const {
  TFmxRectangle* bk = rect_bk.get();
  if (!bk) return nullptr;
  // The pointer handed out does not keep the frame alive. Null means no frame is shown, or the tag
  // holds something else.
  return std::dynamic_pointer_cast<TFmxFrame>(bk->TagObject.lock()).get();
}

void TYQ_msgbox::refresh() { fmx_scene_changed(); }

// Shows a frame centred on the background in place of the message panel. frame is both input and
// output: an existing one is reused, and a null one is made by frame_class and handed back for the
// next call.
TYQ_msgbox* TYQ_msgbox::doShow_Center_Frame(const std::string& size_name, const TFrameMaker& frame_class,
                                            std::shared_ptr<TFmxFrame>& frame, const TFrameProc& after_show,
                                            const TFrameProc& before_remove) {
  TFmxRectangle* bk = rect_bk.get();
  if (!bk) return this;
  bk->SetSize(main_width(), main_height());
  if (rect_front) rect_front->Visible = false;
  if (!frame && frame_class) {
    frame = frame_class();
    // Several instances never share a component name.
    if (frame) frame->Name = frame->Name + "_" + std::string(std::string_view(rand_digits(4)));
  }
  float w = 0, h = 0;
  if (size_name == "small" || size_name == "sm") {
    w = 480, h = 360;
  } else if (size_name == "middle" || size_name == "md") {
    w = 800, h = 600;
  } else if (size_name == "large" || size_name == "lg") {
    w = 1280, h = 1024;
  } else if ((size_name == "define" || size_name == "user") && frame) {
    // The frame's own size is read here, before Client alignment below starts to determine it.
    w = std::round(frame->Width), h = std::round(frame->Height);
  }
  if (auto old = std::dynamic_pointer_cast<TFmxFrame>(bk->TagObject.lock())) {
    // The previous frame is detached only if before_remove is absent or its guarded call reports
    // success. The tag is cleared either way, so the background no longer refers to that frame.
    const bool removed_ok = !before_remove || guarded_call("TYQ_msgbox.before_remove", [&] { before_remove(old.get()); });
    if (removed_ok) guarded_call("TYQ_msgbox.detach", [&] { old->SetParent(nullptr); });
    bk->TagObject.reset();
  }
  // Without a frame the call ends here; the message panel has already been hidden and any earlier
  // frame dealt with.
  if (!frame) return this;
  const float side = std::round((bk->Width - w) / 2);
  const float vert = std::round((bk->Height - h) / 2);
  // Client alignment fills what the margins leave, so the margins set the size. For "md" on 1000
  // by 800 both side and vert are 100: the top margin is 110 and the bottom 90, which leaves 800
  // by 600 placed 10 below the centre.
  frame->Margins = {side, vert + 10, side, vert - 10};
  frame->SetParent(bk);
  frame->SetAlign(TAlignLayout::Client);
  // The tag is how get_center_frame and the next call find this frame; the frame's own tag points
  // back to the background.
  bk->TagObject = frame;
  frame->TagObject = bk->shared_from_this();
  bk->Visible = true;
  frame->BringToFront();
  if (after_show) after_show(frame.get());
  fmx_scene_changed();
  return this;
}

// ---------------------------------------------------------------- popup button list

std::shared_ptr<TYQ_Poopup_Buttons> TYQ_Poopup_Buttons::Create(const std::vector<std::string>& captions,
                                                               const std::vector<TAlphaColor>& colors) {
  auto p = std::make_shared<TYQ_Poopup_Buttons>();
  std::weak_ptr<TYQ_Poopup_Buttons> w = p;
  const int32_t n = static_cast<int32_t>(captions.size());

  auto back = std::make_shared<TFmxRectangle>();
  back->FillColor = 0xffdddddd;
  back->StrokeKind = TBrushKind::None;
  back->Opacity = 0.8f;
  back->OnClick = [w](TFmxControl*) {
    // A click beside the buttons counts as cancelling and is reported as -1.
    if (auto s = w.lock()) s->clicked(-1);
  };
  back->SetParent(fmx_main_form());
  back->SetAlign(TAlignLayout::Client);
  p->fback = back;

  auto panel = make_on<TFmxRectangle>(back.get());
  // Each button after the first adds 56, so three give 2 * 56 + 106 = 218. They take up 78 for the
  // last and 58 for each of the others, 194 in all, and the remaining 24 stay free.
  panel->SetSize(panel->Width, static_cast<float>((n - 1) * 56 + 106));
  panel->Opacity = 0.95f;
  panel->FillColor = 0xf0999999;
  panel->StrokeKind = TBrushKind::None;
  p->layout_btns_bk = panel;

  // Sized beforehand because the loop fills the slots by index, starting from the end.
  p->btns.resize(static_cast<size_t>(std::max(n, 0)));
  p->btns_rect.resize(static_cast<size_t>(std::max(n, 0)));
  // The last caption is added first and, being aligned to the bottom, takes the lowest place. Its
  // bottom margin of 20 is the gap to the panel's edge.
  for (int32_t i = n - 1; i >= 0; --i) {
    auto r = std::make_shared<TFmxRectangle>();
    r->XRadius = r->YRadius = 6;
    const bool last = i == n - 1;
    r->Margins = {12, last ? 12.0f : 0.0f, 12, last ? 20.0f : 12.0f};
    r->Height = 46;
    // Tags here count from 0 and are passed on unchanged, unlike those of the message box.
    r->Tag = i;
    r->OnClick = [w](TFmxControl* sender) {
      auto s = w.lock();
      if (s) s->clicked(static_cast<int32_t>(sender->Tag));
    };
    r->SetParent(panel.get());
    r->SetAlign(TAlignLayout::Bottom);
    // Captions beyond the end of colors get the default: with three captions and one colour, the
    // second and third use 0xffeeeeee.
    const TAlphaColor normal = static_cast<size_t>(i) < colors.size() ? colors[static_cast<size_t>(i)] : 0xffeeeeee;
    // CreateEx installs the press handlers and leaves OnClick as set above. btns has to keep the
    // result, because those handlers hold the button weakly and the press colours would stop
    // without it.
    p->btns[static_cast<size_t>(i)] = TYQ_Rect_button::CreateEx(r.get(), captions[static_cast<size_t>(i)], normal,
                                                                 0xf0aaaaaa);
    p->btns_rect[static_cast<size_t>(i)] = r;
  }
  auto anim = make_on<TFmxFloatAnimation>(panel.get());
  anim->PropertyName = "Position.Y";
  p->FloatAnimation1 = anim;
  fmx_scene_changed();
  return p;
}

TYQ_Poopup_Buttons::~TYQ_Poopup_Buttons() {
  // Taken down from the inside out: the button objects, their rectangles, the animation, the
  // panel, and last the backdrop that carries them.
  btns.clear();
  for (auto& r : btns_rect) TFmxControl::Free(r.get());
  TFmxControl::Free(FloatAnimation1.get());
  TFmxControl::Free(layout_btns_bk.get());
  TFmxControl::Free(fback.get());
}

void TYQ_Poopup_Buttons::Showit(TClickFunc func) {
  on_Click = std::move(func);
  do_showit(true);
}

void TYQ_Poopup_Buttons::animate() {
  // The animation is stepped on the main-thread list until it has run its course.
  TFmxRef<TFmxFloatAnimation> anim = FloatAnimation1;
  Proc_SetTimeout(TFMX_Timer_Task::kInterval, [anim](bool& repeat) {
    TFmxFloatAnimation* a = anim.get();
    if (!a) return;
    a->Process();
    repeat = a->Running();
  });
}

// Slides the panel up from below the backdrop or back down. With a backdrop 600 high and a panel
// of 218, showing moves Y from 620 to 382, and hiding moves it from 382 to 620.
void TYQ_Poopup_Buttons::do_showit(bool show) {
  TFmxRectangle* back = fback.get();
  TFmxRectangle* panel = layout_btns_bk.get();
  TFmxFloatAnimation* anim = FloatAnimation1.get();
  if (!back || !panel || !anim) return;
  if (show) {
    // Placed below the lower edge before it becomes visible, so that it does not flash at its old
    // position.
    panel->SetBounds(0, back->Height + 20, back->Width, panel->Height);
    panel->Visible = true;
    back->Visible = true;
    anim->Stop();
    anim->StartValue = back->Height + 20;
    anim->StopValue = back->Height - panel->Height;
    anim->Start();
    animate();
  } else if (panel->Y < back->Height) {
    anim->Stop();
    anim->StartValue = back->Height - panel->Height;
    anim->StopValue = back->Height + 20;
    anim->Start();
    animate();
    // The backdrop is hidden by a separate task, which tests the reference when it runs because
    // the popup may have gone by then.
    TFmxRef<TFmxRectangle> bref = fback;
    Proc_SetTimeout(static_cast<int32_t>(std::lround(anim->Delay * 1000 + 100)), [bref] {
      if (TFmxRectangle* b = bref.get()) {
        b->Visible = false;
        fmx_scene_changed();
      }
    });
  }
  fmx_scene_changed();
}

void TYQ_Poopup_Buttons::clicked(int32_t index) {
  // The slide out starts before the callback, so the panel is on its way even if the callback
  // takes some time.
  do_showit(false);
  if (on_Click) on_Click(index);
}

void TYQ_Poopup_Buttons::Create_And_Show_Once(const std::vector<std::string>& captions,
                                              const std::vector<TAlphaColor>& colors, TClickFunc func) {
  auto p = Create(captions, colors);
  // The caller gets no pointer back, so this hold is what keeps the popup alive until the release
  // below.
  fmx_widget_hold(p);
  // Used only to name the object to release. Capturing the shared pointer in the popup's own
  // on_Click would make it own itself.
  const TYQ_Link_Object* key = p.get();
  p->Showit([func = std::move(func), key](int32_t index) {
    if (func) func(index);
    // Releasing at once could destroy the popup while its on_Click is still running; the delay
    // also gives the slide out time to be seen.
    Proc_SetTimeout(1500, [key] { fmx_widget_release(key); });
  });
}

// ---------------------------------------------------------------- waiting popup

namespace {

// Holds the one shared popup; it is empty until the first show and again after FreeInstance.
std::shared_ptr<TYQ_Waiting_Popup>& waiting_instance() {
  static std::shared_ptr<TYQ_Waiting_Popup> p;
  return p;
}

// On the main thread: at once there, otherwise through the dispatcher, waiting for it.
void run_on_main(const std::function<void()>& f) {
  // With no dispatcher the function runs on the calling thread. Because a dispatched call is
  // waited for, callers may pass lambdas that refer to their own locals.
  TMainDispatcher* d = main_dispatcher();
  if (!d || d->is_main_thread()) {
    guarded_call("TYQ_Waiting_Popup", f);
    return;
  }
  d->sync_call([&] { guarded_call("TYQ_Waiting_Popup", f); });
}

}  // namespace

std::shared_ptr<TYQ_Waiting_Popup> TYQ_Waiting_Popup::Create(const std::string& text) {
  auto p = std::make_shared<TYQ_Waiting_Popup>();
  p->self_ = p;
  p->Waiting_Text = text;
  auto bk = std::make_shared<TFmxRectangle>();
  bk->FillKind = TBrushKind::Solid;
  bk->FillColor = 0xfbaaaaaa;
  bk->Opacity = 0.3f;
  bk->StrokeKind = TBrushKind::None;
  bk->SetParent(fmx_main_form());
  bk->SetAlign(TAlignLayout::Client);
  bk->Visible = true;
  p->BK = bk;

  auto box = std::make_shared<TFmxRectangle>();
  // Centred once, when created: on a background 390 wide, x is (390 - 210) / 2 = 90. A later
  // resize does not move it.
  box->SetBounds((bk->Width - 210) / 2, 130, 210, 130);
  // The box is put on the form and not on the background, whose opacity of 0.3 would otherwise
  // apply to it as well.
  box->SetParent(fmx_main_form());
  box->FillColor = 0xfb444444;
  box->Opacity = 0.9f;
  box->XRadius = box->YRadius = 6;
  box->StrokeKind = TBrushKind::None;
  box->Visible = true;
  p->Box = box;

  auto image = make_on<TFmxImage>(box.get());
  image->SetBounds((210 - 32) / 2, 28, 32, 32);
  image->Bitmap = fmx_spinner_bitmap();
  image->WrapMode = TWrapMode::Fit;
  image->Visible = true;
  // The image stands for the whole popup here: when it is freed, FreeNotification stops the timer
  // that turns it.
  image->AddFreeNotify(p.get());
  p->img = image;

  auto label = make_on<TFmxText>(box.get());
  label->Text = text;
  label->FontColor = 0xfefefefe;
  label->FontSize = 16;
  label->SetBounds(0, 65, 210, 30);
  label->Visible = true;
  p->text_label = label;

  p->Working_Timer_id = 0;
  // -1 means no countdown is running.
  p->Delay_Close_Count = -1;
  fmx_scene_changed();
  return p;
}

TYQ_Waiting_Popup::~TYQ_Waiting_Popup() {
  // The image outlives the popup, so the registration must go; the image would otherwise later
  // notify an object that no longer exists.
  if (TFmxImage* i = img.get()) i->RemoveFreeNotify(this);
  // The controls stay on the main form and go with it.
  stop_task();
}

void TYQ_Waiting_Popup::stop_task() {
  // Id 0 stands for no task. Setting it back lets the next Popup call start a new one.
  if (Working_Timer_id != 0) {
    if (TFMX_Timer_Task* t = fmx_timer_task()) t->Remove_Task(Working_Timer_id);
    Working_Timer_id = 0;
  }
}

void TYQ_Waiting_Popup::FreeNotification(TFmxControl* freed) {
  if (freed != img.get() && !img.released()) return;
  stop_task();
  img.reset();
}

// May be null, and the pointer does not keep the popup alive.
TYQ_Waiting_Popup* TYQ_Waiting_Popup::Instance() noexcept { return waiting_instance().get(); }

void TYQ_Waiting_Popup::FreeInstance() {
  // Moved out first, so the shared slot is already empty while the popup's destructor runs at the
  // end of this function.
  std::shared_ptr<TYQ_Waiting_Popup> p = std::move(waiting_instance());
  waiting_instance().reset();
}

void TYQ_Waiting_Popup::Popup(int32_t mode, bool show, const std::string& t) {
  if (Box) Box->Visible = show;
  if (BK) BK->Visible = show;
  if (show) {
    // An empty text gives the standard waiting message, not the text of the previous show.
    Waiting_Text = t.empty() ? "请稍候..." : t;
    if (text_label) text_label->Text = Waiting_Text;
    // The order matters: the background is raised first and the box after it, otherwise the
    // background would cover the box.
    if (BK) BK->BringToFront();
    if (Box) Box->BringToFront();
    // Mode 1 shows the spinner; ShowTextThenClose passes 2 to show the text alone.
    if (img) img->Visible = mode == 1;
  }
  // At most one task runs per popup. Repeated calls while it is running change the display and
  // leave the timer as it is.
  if (Working_Timer_id == 0) {
    // The spinner and the countdown step on the main thread: a list with a thread of its
    // own that waited for the main thread at each step could deadlock a shutdown that
    // waits for that thread.
    std::weak_ptr<TYQ_Waiting_Popup> w = self_;
    Working_Timer_id = Proc_SetTimeout(kStepMsec, [w](bool& repeat) {
      if (std::shared_ptr<TYQ_Waiting_Popup> s = w.lock()) s->step(repeat);
    });
  }
  fmx_scene_changed();
}

void TYQ_Waiting_Popup::step(bool& repeat) {
  TFmxRectangle* bk = BK.get();
  // Ends the task once the popup is hidden or its controls are gone. The id has to be cleared as
  // well, or the next Popup call would believe the task is still running.
  if (!bk || !bk->Visible || !img) {
    repeat = false;
    Working_Timer_id = 0;
    return;
  }
  repeat = true;
  if (TFmxImage* i = img.get(); i && i->Visible) {
    // 57 degrees a step, kept below 360: from 342 it goes to 399, which becomes 39.
    guarded_call("TYQ_Waiting_Popup.turn", [&] { i->RotationAngle = std::fmod(i->RotationAngle + 57, 360.0f); });
  }
  if (Delay_Close_Count >= 0) {
    --Delay_Close_Count;
    // The countdown closes on the step that takes it below 0, so a count of 2 closes on the third
    // step. The timer id is still set here, so Popup starts no second task; the next step finds
    // the background hidden and ends this one.
    if (Delay_Close_Count < 0) Popup(1, false, "");
  }
  fmx_scene_changed();
}

void TYQ_Waiting_Popup::ShowMe(bool show, const std::string& text) {
  run_on_main([&] {
    if (show) {
      // The popup is created on first use, inside the main-thread call, so two threads asking at
      // once cannot both create one.
      if (!waiting_instance()) waiting_instance() = Create(text);
      waiting_instance()->Popup(1, true, text);
    } else if (waiting_instance()) {
      waiting_instance()->Popup(1, false, "");
    }
  });
}

void TYQ_Waiting_Popup::ShowTextThenClose(bool show, const std::string& text, int32_t seconds) {
  run_on_main([&] {
    if (show) {
      if (!waiting_instance()) waiting_instance() = Create(text);
      // Turns seconds into timer steps, rounded down. The product is taken in 64 bits, because
      // 3,000,000 seconds times 1000 would already overflow 32. It is set before Popup, so the
      // first step sees the new count.
      waiting_instance()->Delay_Close_Count = static_cast<int32_t>(static_cast<int64_t>(seconds) * 1000 / kStepMsec);
      waiting_instance()->Popup(2, true, text);
    } else if (waiting_instance()) {
      waiting_instance()->Popup(1, false, "");
    }
  });
}

// ---------------------------------------------------------------- input box

std::shared_ptr<TYQ_InputBox> TYQ_InputBox::Create(int32_t mode) {
  auto b = std::make_shared<TYQ_InputBox>();
  std::weak_ptr<TYQ_InputBox> w = b;
  // Mode 1 means rows of labelled edits; any other value means a single memo. layout and ok_click
  // both branch on it.
  b->fMode = mode;
  auto bk = std::make_shared<TFmxRectangle>();
  bk->FillKind = TBrushKind::Solid;
  bk->FillColor = 0xff999999;
  bk->Opacity = 0.92f;
  bk->StrokeKind = TBrushKind::None;
  bk->SetParent(fmx_main_form());
  bk->SetAlign(TAlignLayout::Client);
  bk->Visible = true;
  // If the form frees the background first, FreeNotification drops the references and the
  // destructor has nothing left to free.
  bk->AddFreeNotify(b.get());
  b->BK = bk;

  auto box = std::make_shared<TFmxRectangle>();
  box->Margins = {8, 8, 8, 0};
  box->SetParent(bk.get());
  box->SetAlign(TAlignLayout::Top);
  box->FillColor = 0xfbeeeeee;
  box->Opacity = 1;
  box->XRadius = box->YRadius = 6;
  box->StrokeKind = TBrushKind::None;
  box->Visible = true;
  b->Box = box;

  auto t = std::make_shared<TFmxText>();
  t->Height = 30;
  t->Margins.Bottom = 16;
  t->SetParent(box.get());
  t->SetAlign(TAlignLayout::Top);
  t->Visible = true;
  t->FontSize = 16;
  b->title = t;

  auto cancel = make_on<TFmxButton>(box.get());
  cancel->SetBounds(20, cancel->Y, 100, 30);
  cancel->OnClick = [w](TFmxControl*) {
    if (auto s = w.lock()) s->cancel_click();
  };
  cancel->Visible = true;
  cancel->StyleLookup = "listitemdeletebutton";
  b->btn_cancel = cancel;
  auto ok = make_on<TFmxButton>(box.get());
  // A provisional place; layout moves this button to the right edge once the size of the box is
  // known.
  ok->SetBounds(100, ok->Y, 100, 30);
  ok->OnClick = [w](TFmxControl*) {
    if (auto s = w.lock()) s->ok_click();
  };
  ok->Visible = true;
  ok->StyleLookup = "listitembutton";
  b->btn_ok = ok;
  fmx_scene_changed();
  return b;
}

TYQ_InputBox::~TYQ_InputBox() {
  TFmxControl::Free(memo.get());
  if (TFmxRectangle* bk = BK.get()) {
    // Removed before freeing, so that the notice does not come back to this half-destroyed object.
    bk->RemoveFreeNotify(this);
    TFmxControl::Free(bk);
  }
}

void TYQ_InputBox::FreeNotification(TFmxControl* freed) {
  if (freed != BK.get() && !BK.released()) return;
  BK.reset();
  memo.reset();
}

// Creates whatever controls the mode needs, sizes the box to them and places the buttons. Controls
// that already exist are reused, so it can be called again. k is the number of rows and is ignored
// outside mode 1.
void TYQ_InputBox::layout(int32_t k) {
  TFmxRectangle* box = Box.get();
  if (!box) return;
  if (fMode == 1) {
    const size_t n = static_cast<size_t>(std::max(k, 0));
    editS.resize(n);
    TextS.resize(n);
    for (size_t i = 0; i < n; ++i) {
      // Rows are 32 apart below the title: the first is at 40, the second at 72.
      const float y = 40 + 32 * static_cast<float>(i);
      if (!TextS[i]) TextS[i] = make_on<TFmxText>(box);
      TFmxText* l = TextS[i].get();
      l->SetBounds(4, y, 90, 20);
      l->HorzAlign = TTextAlign::Trailing;
      l->Opacity = 0.8f;
      l->Visible = true;
      if (!editS[i]) editS[i] = make_on<TFmxEdit>(box);
      TFmxEdit* e = editS[i].get();
      const float x = l->Width + 10;
      // The edit fills the rest of the row: with a label of 90 and a box 360 wide it starts at x
      // 100 and is 360 - 100 - 16 = 244 wide.
      e->SetBounds(x, y, box->Width - x - 16, l->Height + 4);
      e->Visible = true;
    }
    // Two rows give 154. The second edit ends at 72 + 24 = 96 and the buttons start at 154 - 40 =
    // 114, so they do not overlap.
    box->SetSize(box->Width, 32 * static_cast<float>(n) + 90);
    if (memo) memo->Visible = false;
  } else {
    if (!memo) memo = make_on<TFmxMemo>(box);
    memo->SetBounds(20, 40, box->Width - 40, 80);
    memo->Visible = true;
    // The memo ends at 40 + 80 = 120 and the buttons start at 170 - 40 = 130.
    box->SetSize(box->Width, 170);
  }
  if (btn_ok) btn_ok->SetPosition(box->Width - 124, btn_ok->Y);
  for (TFmxButton* b : {btn_ok.get(), btn_cancel.get()}) {
    if (!b) continue;
    // Needs the final height, so it has to follow both SetSize branches.
    b->SetPosition(b->X, box->Height - 40);
    b->Visible = true;
  }
  if (btn_ok) btn_ok->Text = "确定";
  if (btn_cancel) btn_cancel->Text = "取消";
  fmx_scene_changed();
}

void TYQ_InputBox::ok_click() {
  if (!on_ret_func) return;
  std::vector<std::string> texts;
  if (fMode == 1) {
    // A missing edit still adds an empty string, so position i in the result is always row i.
    for (auto& e : editS) texts.push_back(e ? e->Text : std::string());
  } else {
    texts.push_back(memo ? memo->Text : std::string());
  }
  // Code 1 means OK and 0 means cancelled, which comes with an empty list. Neither handler closes
  // the box; that is left to the procedure installed in on_ret_func.
  on_ret_func(1, texts);
}

void TYQ_InputBox::cancel_click() {
  if (on_ret_func) on_ret_func(0, {});
}

namespace {

// Passes only OK on to the caller, then frees the box 50 ms later.
TYQ_InputBox::TRetFunc box_closer(TYQ_InputBox* box, TYQ_InputBox::TRetFunc func) {
  // box is captured as a raw pointer and used only as the key for the release; a shared pointer
  // stored in the box's own on_ret_func would keep it alive for good.
  return [box, func = std::move(func)](int32_t code, const std::vector<std::string>& texts) {
    if (code == 1 && func) guarded_call("TYQ_InputBox.on_ret_func", [&] { func(code, texts); });
    const TYQ_Link_Object* key = box;
    // Runs for cancel as well as OK. The delay lets the click handler return first, since it is
    // running inside a button of the box being released.
    Proc_SetTimeout(50, [key] { fmx_widget_release(key); });
  };
}

}  // namespace

std::shared_ptr<TYQ_InputBox> TYQ_InputBox::Show_InputBox(const std::string& caption,
                                                          const std::vector<std::string>& labels,
                                                          const std::vector<std::string>& values, TRetFunc func) {
  auto b = Create(1);
  // Keeps the box alive if the caller drops the returned pointer; box_closer gives up this hold.
  fmx_widget_hold(b);
  // Has to come before the loop, because it sizes TextS and editS to one entry per label.
  b->layout(static_cast<int32_t>(labels.size()));
  for (size_t i = 0; i < labels.size(); ++i) {
    if (b->TextS[i]) b->TextS[i]->Text = labels[i];
    // Labels without a value start with an empty edit, and values beyond the last label are
    // ignored.
    if (b->editS[i]) b->editS[i]->Text = i < values.size() ? values[i] : std::string();
  }
  if (b->title) b->title->Text = caption;
  if (!b->editS.empty() && b->editS[0]) fmx_set_focus(b->editS[0].get());
  b->on_ret_func = box_closer(b.get(), std::move(func));
  if (b->BK) {
    b->BK->Visible = true;
    b->BK->BringToFront();
  }
  return b;
}

std::shared_ptr<TYQ_InputBox> TYQ_InputBox::Show_MemoBox(const std::string& caption, const std::string& content,
                                                         TRetFunc func) {
  auto b = Create(2);
  fmx_widget_hold(b);
  // The row count plays no part in memo mode; the call is needed to create the memo and place the
  // buttons.
  b->layout(0);
  if (b->memo) {
    b->memo->Text = content;
    fmx_set_focus(b->memo.get());
  }
  if (b->title) b->title->Text = caption;
  // In this mode func receives a list with one entry, the whole text of the memo, and is not
  // called on cancel.
  b->on_ret_func = box_closer(b.get(), std::move(func));
  if (b->BK) {
    b->BK->Visible = true;
    b->BK->BringToFront();
  }
  return b;
}

}  // namespace qelt

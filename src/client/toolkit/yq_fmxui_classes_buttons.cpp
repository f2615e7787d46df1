// The toolkit's buttons and the mouse eventor.
#include "client/toolkit/yq_fmxui_classes.h"

namespace qelt {

namespace {

template <class W>
std::shared_ptr<W> tag_widget(TFmxControl* c) {
  // A null control, a tag whose object is gone and a tag of another class than W all give null, so
  // callers need a single test.
  if (!c) return nullptr;
  return std::dynamic_pointer_cast<W>(c->TagObject.lock());
}

}  // namespace

// ---------------------------------------------------------------- rectangle button

std::shared_ptr<TYQ_Rect_button> TYQ_Rect_button::Create(TFmxRectangle* r) {
  // The button is returned even for a null rectangle; rect and ftext are then unset, which is why
  // the other methods test them before use.
  auto b = std::make_shared<TYQ_Rect_button>();
  if (!r) return b;
  b->rect = std::static_pointer_cast<TFmxRectangle>(r->shared_from_this());
  // The handlers live in the rectangle, so they hold the button weakly. Nothing here keeps the
  // button alive: whoever receives the pointer has to hold it, or presses silently stop doing
  // anything.
  std::weak_ptr<TYQ_Rect_button> w = b;
  r->OnMouseDown = [w](TFmxControl*) {
    if (auto s = w.lock()) s->mouse_down();
  };
  // Entering counts as a press and leaving as a release. An enter followed by a real press calls
  // mouse_down twice, and is_Pushing_down lets just the first reach on_button_down.
  r->OnMouseEnter = r->OnMouseDown;
  r->OnMouseUp = [w](TFmxControl*) {
    if (auto s = w.lock()) s->mouse_up();
  };
  r->OnMouseLeave = r->OnMouseUp;
  r->FillKind = TBrushKind::Solid;
  r->StrokeKind = TBrushKind::None;
  auto t = std::make_shared<TFmxText>();
  t->SetParent(r);
  t->SetAlign(TAlignLayout::Client);
  t->FontSize = 18;
  // With HitTest off the caption lets the mouse through; otherwise it would cover the whole
  // rectangle and take the presses meant for it.
  t->HitTest = false;
  b->ftext = t;
  b->is_Pushing_down = false;
  return b;
}

std::shared_ptr<TYQ_Rect_button> TYQ_Rect_button::CreateEx(TFmxRectangle* r, const std::string& text,
                                                           TAlphaColor normal_color, TAlphaColor down_color) {
  auto b = Create(r);
  b->button = {normal_color, down_color};
  b->SetText(text);
  if (r) {
    r->FillColor = normal_color;
    // The tag is a weak reference that lets Get_link find the button from its rectangle. It is set
    // here, so Get_link also works for a button that was never registered through Create_Link.
    r->TagObject = b;
  }
  return b;
}

// Differs from CreateEx in entering the button under the rectangle's key, the same key Remove_Link
// later uses to take it out.
std::shared_ptr<TYQ_Rect_button> TYQ_Rect_button::Create_Link(TFmxRectangle* r, const std::string& text,
                                                              TAlphaColor normal_color, TAlphaColor down_color) {
  auto b = CreateEx(r, text, normal_color, down_color);
  link_register(link_key(r), b);
  return b;
}

void TYQ_Rect_button::Remove_Link(TFmxRectangle* r) {
  if (!r) return;
  link_unregister(link_key(r));
  // Clearing the tag as well makes Get_link return null at once, even while someone still holds
  // the button.
  r->TagObject.reset();
}

std::shared_ptr<TYQ_Rect_button> TYQ_Rect_button::Get_link(TFmxRectangle* r) {
  return tag_widget<TYQ_Rect_button>(r);
}

std::string TYQ_Rect_button::Text() const { return ftext ? ftext->Text : std::string(); }

void TYQ_Rect_button::SetText(const std::string& t) {
  if (ftext) ftext->Text = t;
  fmx_scene_changed();
}

void TYQ_Rect_button::mouse_down() {
  if (rect) rect->FillColor = button.down_color;
  // A press counts only when someone hears of it, so an up follows only a delivered down.
  if (on_button_down && !is_Pushing_down) {
    // The flag is set before the call, so a press that arrives while on_button_down is still
    // running is not reported a second time.
    is_Pushing_down = true;
    on_button_down(this);
  }
  fmx_scene_changed();
}

void TYQ_Rect_button::mouse_up() {
  // The resting colour comes back on every release or leave, including one whose press was not
  // reported; only the callback depends on is_Pushing_down.
  if (rect) rect->FillColor = button.normal_color;
  if (on_button_up && is_Pushing_down) {
    is_Pushing_down = false;
    on_button_up(this);
  }
  fmx_scene_changed();
}

// ---------------------------------------------------------------- image buttons

void TYQ_image_button::hook_mouse() {
  TFmxRectangle* r = rect.get();
  if (!r) return;
  // self_ has to be set before this runs, which is why the Create functions assign it ahead of
  // init. With an empty self_ the handlers would be installed but could never reach the button.
  std::weak_ptr<TYQ_image_button> w = self_;
  r->OnMouseDown = [w](TFmxControl*) {
    if (auto s = w.lock()) s->mouse_down();
  };
  r->OnMouseEnter = r->OnMouseDown;
  r->OnMouseUp = [w](TFmxControl*) {
    if (auto s = w.lock()) s->mouse_up();
  };
  r->OnMouseLeave = r->OnMouseUp;
}

void TYQ_image_button::init(TFmxRectangle* r) {
  rect = r ? TFmxRef<TFmxRectangle>(std::static_pointer_cast<TFmxRectangle>(r->shared_from_this())) : nullptr;
  hook_mouse();
  if (r) {
    r->FillKind = TBrushKind::Bitmap;
    r->FillWrapMode = TWrapMode::TileStretch;
    r->StrokeKind = TBrushKind::None;
  }
  // Picture state is reset to none: -1 fails index_shown, so nothing is drawn until a list and
  // indices are supplied.
  imgindex = {-1, -1};
  imglist.reset();
  is_Pushing_down = false;
}

void TYQ_image_button::create_ex(TFmxRectangle* r, std::shared_ptr<TFmxImageList> images, int32_t normal,
                                 int32_t down) {
  // init clears the image list and the indices, so it has to come first. The list must then be in
  // place before set_imageindex, since index_shown refuses any index without one.
  init(r);
  imglist = std::move(images);
  set_imageindex(normal, down);
}

std::shared_ptr<TYQ_image_button> TYQ_image_button::Create(TFmxRectangle* r) {
  auto b = std::make_shared<TYQ_image_button>();
  b->self_ = b;
  b->init(r);
  return b;
}

std::shared_ptr<TYQ_image_button> TYQ_image_button::CreateEx(TFmxRectangle* r, std::shared_ptr<TFmxImageList> images,
                                                             int32_t normal, int32_t down) {
  auto b = std::make_shared<TYQ_image_button>();
  b->self_ = b;
  b->create_ex(r, std::move(images), normal, down);
  return b;
}

// Ties an already initialised button to its rectangle: stores the click procedure, installs the
// click handler, sets the tag and registers the button. With a null rectangle just the procedure
// and Tag are stored.
void TYQ_image_button::link(TFmxRectangle* r, TClickProc click) {
  internal_onClickFunc = std::move(click);
  Tag = 0;
  if (!r) return;
  std::shared_ptr<TYQ_image_button> self = self_.lock();
  // A handler the rectangle has already stays; the click procedure is then reached only
  // through Do_on_Click.
  if (!r->OnClick) {
    std::weak_ptr<TYQ_image_button> w = self;
    r->OnClick = [w](TFmxControl*) {
      auto s = w.lock();
      // A real click is dropped while the rectangle is hidden. Do_on_Click makes no such test and
      // runs the procedure regardless.
      if (s && s->visible() && s->internal_onClickFunc) s->internal_onClickFunc(s.get());
    };
  }
  r->TagObject = self;
  link_register(link_key(r), self);
}

std::shared_ptr<TYQ_image_button> TYQ_image_button::Create_Link(TFmxRectangle* r,
                                                                std::shared_ptr<TFmxImageList> images, int32_t normal,
                                                                int32_t down, TClickProc click) {
  auto b = CreateEx(r, std::move(images), normal, down);
  b->link(r, std::move(click));
  return b;
}

void TYQ_image_button::Remove_Link(TFmxRectangle* r) {
  if (!r) return;
  link_unregister(link_key(r));
  r->TagObject.reset();
}

std::shared_ptr<TYQ_image_button> TYQ_image_button::Get_link(TFmxRectangle* r) {
  // The tag is set by link, so an image button made with plain CreateEx is not found here.
  return tag_widget<TYQ_image_button>(r);
}

// Guards the lookups into the list: with 5 pictures, indices 0 to 4 pass, while -1 and 5 do not.
bool TYQ_image_button::index_shown(int32_t index) const {
  return imglist && index >= 0 && index < imglist->Count();
}

void TYQ_image_button::show_image(int32_t index) {
  TFmxRectangle* r = rect.get();
  if (!r || !imglist) return;
  r->FillBitmap = imglist->Bitmap(index, 64, 64);
  fmx_scene_changed();
}

void TYQ_image_button::set_imageindex(int32_t normal, int32_t down) {
  imgindex = {normal, down};
  // Shows the normal picture whatever FisDown says. If that index is not in the list, the picture
  // already on the rectangle stays.
  if (index_shown(normal)) show_image(normal);
}

void TYQ_image_button::SetisDown(bool on) {
  FisDown = on;
  // The state is stored in any case, but the picture follows only when both indices are set. With
  // indices 3 and -1, switching on leaves picture 3 in place.
  if (imgindex.normal >= 0 && imgindex.down >= 0) {
    const int32_t i = on ? imgindex.down : imgindex.normal;
    if (index_shown(i)) show_image(i);
  }
}

bool TYQ_image_button::visible() const {
  TFmxRectangle* r = rect.get();
  return r && r->Visible;
}

void TYQ_image_button::Do_on_Click() {
  if (internal_onClickFunc) internal_onClickFunc(this);
}

// Draws the resting picture again for the current FisDown, for use after the list or the indices
// have changed.
void TYQ_image_button::ReFresh() {
  const int32_t i = FisDown ? imgindex.down : imgindex.normal;
  if (index_shown(i)) show_image(i);
}

void TYQ_image_button::mouse_down() {
  // Without an image list a press is ignored altogether, callback included.
  if (!imglist) return;
  // While pressed the button shows the opposite of its resting picture.
  const int32_t i = FisDown ? imgindex.normal : imgindex.down;
  if (index_shown(i)) show_image(i);
  if (on_button_down && !is_Pushing_down) {
    is_Pushing_down = true;
    on_button_down(this);
  }
}

void TYQ_image_button::mouse_up() {
  if (!imglist) return;
  // Back to the resting picture. FisDown is not toggled by a press; that is left to whoever calls
  // SetisDown.
  const int32_t i = FisDown ? imgindex.down : imgindex.normal;
  if (index_shown(i)) show_image(i);
  if (on_button_up && is_Pushing_down) {
    is_Pushing_down = false;
    on_button_up(this);
  }
}

void TYQ_Tab_Image_button::init(TFmxRectangle* r) {
  rect = r ? TFmxRef<TFmxRectangle>(std::static_pointer_cast<TFmxRectangle>(r->shared_from_this())) : nullptr;
  hook_mouse();
  imgindex = {-1, -1};
  imglist.reset();
  is_Pushing_down = false;
  FisDown = false;
  FontColor = {0xf0666666, 0xf0f02222};
  if (!r) return;
  // The rectangle itself paints nothing here; the picture comes from the glyph at the top and the
  // caption from the text at the bottom.
  r->FillKind = TBrushKind::None;
  r->StrokeKind = TBrushKind::None;
  auto t = std::make_shared<TFmxText>();
  t->Height = 15;
  t->Margins.Bottom = 2;
  t->SetParent(r);
  t->SetAlign(TAlignLayout::Bottom);
  t->HitTest = false;
  t->FontSize = 13;
  t->FontColor = 0xff555555;
  text = t;
  auto g = std::make_shared<TFmxGlyph>();
  // A tenth of the width on either side, so 80 wide gives margins of 8. It is worked out once and
  // does not follow a later resize.
  const float side = r->Width / 10;
  g->Margins.Left = side;
  g->Margins.Right = side;
  g->Margins.Top = 2;
  // Like the caption, the glyph passes the mouse through to the rectangle that carries the
  // handlers.
  g->HitTest = false;
  g->Stretch = true;
  g->Width = 30;
  g->Height = 30;
  g->SetParent(r);
  g->SetAlign(TAlignLayout::Top);
  img = g;
}

std::shared_ptr<TYQ_Tab_Image_button> TYQ_Tab_Image_button::Create(TFmxRectangle* r) {
  auto b = std::make_shared<TYQ_Tab_Image_button>();
  b->self_ = b;
  b->init(r);
  return b;
}

std::shared_ptr<TYQ_Tab_Image_button> TYQ_Tab_Image_button::CreateEx(TFmxRectangle* r,
                                                                     std::shared_ptr<TFmxImageList> images,
                                                                     int32_t normal, int32_t down) {
  auto b = std::make_shared<TYQ_Tab_Image_button>();
  b->self_ = b;
  b->create_ex(r, std::move(images), normal, down);
  return b;
}

std::shared_ptr<TYQ_Tab_Image_button> TYQ_Tab_Image_button::Create_Link(TFmxRectangle* r, const std::string& caption,
                                                                        std::shared_ptr<TFmxImageList> images,
                                                                        int32_t normal, int32_t down,
                                                                        TClickProc click) {
  auto b = CreateEx(r, std::move(images), normal, down);
  // The caption text exists only if init had a rectangle to put it on.
  if (b->text) b->text->Text = caption;
  b->link(r, std::move(click));
  return b;
}

void TYQ_Tab_Image_button::show_image(int32_t index) {
  if (TFmxGlyph* g = img.get()) {
    // The list is handed over along with the index each time, so the glyph follows a change of
    // imglist.
    g->Images = imglist;
    g->ImageIndex = index;
  }
  // The colour follows the index, not FisDown. When both states use the same picture, say 5 and 5,
  // the caption keeps the Normal colour in both.
  if (TFmxText* t = text.get()) t->FontColor = index == imgindex.normal ? FontColor.Normal : FontColor.Down;
  fmx_scene_changed();
}

void TYQ_Tab_Image_button::set_imageindex(int32_t normal, int32_t down) { TYQ_image_button::set_imageindex(normal, down); }

// ---------------------------------------------------------------- mouse eventor

void TYQ_Control_MouseEventor::hook(TFmxControl* c) {
  if (!c) return;
  // One eventor can be hooked to several controls. All of them then share its is_Control_Down, and
  // the sender tells the callbacks which control was used.
  std::weak_ptr<TYQ_Control_MouseEventor> w = self_;
  c->OnMouseDown = [w](TFmxControl* sender) {
    if (auto s = w.lock()) s->mouse_down(sender);
  };
  c->OnMouseUp = [w](TFmxControl* sender) {
    if (auto s = w.lock()) s->mouse_up(sender);
  };
  // Empty handlers replace whatever was set before, so unlike the buttons above, moving in or out
  // is neither a press nor a release.
  c->OnMouseEnter = [](TFmxControl*) {};
  c->OnMouseLeave = [](TFmxControl*) {};
}

std::shared_ptr<TYQ_Control_MouseEventor> TYQ_Control_MouseEventor::Create(TFmxControl* c) {
  auto e = std::make_shared<TYQ_Control_MouseEventor>();
  e->self_ = e;
  // Just this first control is remembered; controls added through Same_Link are not.
  if (c) e->fControl = c->shared_from_this();
  e->hook(c);
  return e;
}

std::shared_ptr<TYQ_Control_MouseEventor> TYQ_Control_MouseEventor::Create_Link(TFmxControl* c, TPushProc down,
                                                                                TPushProc up) {
  auto e = Create(c);
  e->EV_PushDown = std::move(down);
  e->Ev_PushUp = std::move(up);
  // The offset of 2 keeps the eventor's entry apart from a button registered under the plain key
  // of the same control. Remove_Link and Same_Link have to use the same offset.
  if (c) link_register(link_key(c) + 2, e);
  return e;
}

void TYQ_Control_MouseEventor::Remove_Link(TFmxControl* c) {
  if (c) link_unregister(link_key(c) + 2);
}

// Lets target report to the eventor already registered for source. Returns null if source has
// none, and target's handlers are then left alone.
std::shared_ptr<TYQ_Control_MouseEventor> TYQ_Control_MouseEventor::Same_Link(TFmxControl* source,
                                                                              TFmxControl* target) {
  if (!source) return nullptr;
  auto e = std::dynamic_pointer_cast<TYQ_Control_MouseEventor>(link_lookup(link_key(source) + 2));
  if (e) e->hook(target);
  return e;
}

TYQ_Control_MouseEventor::~TYQ_Control_MouseEventor() {
  // Handlers are cleared on the first control only. Those on controls from Same_Link stay, but
  // their weak pointer no longer locks, so they do nothing.
  if (TFmxControl* c = fControl.get()) {
    c->OnMouseDown = nullptr;
    c->OnMouseUp = nullptr;
    c->OnMouseEnter = nullptr;
    c->OnMouseLeave = nullptr;
  }
  fControl.reset();
}

void TYQ_Control_MouseEventor::mouse_down(TFmxControl* sender) {
  if (is_Control_Down) return;
  // The press is recorded even when no callback is set, unlike in the buttons. Until a release
  // arrives, further presses from any hooked control are ignored.
  is_Control_Down = true;
  if (EV_PushDown && sender) EV_PushDown(sender);
}

void TYQ_Control_MouseEventor::mouse_up(TFmxControl* sender) {
  if (!is_Control_Down) return;
  // Any hooked control can end the press, not just the one it began on; Ev_PushUp gets the control
  // where the release happened.
  is_Control_Down = false;
  if (Ev_PushUp && sender) Ev_PushUp(sender);
}

}  // namespace qelt

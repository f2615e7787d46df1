/*
 * Holds a tree of controls, lays it out, finds the control under the pointer and runs simple
 * animations on it. A parent owns its children through shared_ptr, and a child points back with a
 * bare pointer. Main form, focus, change hook and generation counter sit in one static state
 * without a lock, so callers must keep to one thread. Moves, resizes and pointer events report
 * through fmx_scene_changed, which counts the generation up and calls the hook. Animations have no
 * timer of their own: Process must be called repeatedly.
 */
#include "client/toolkit/fmx_scene.h"

#include <algorithm>
#include <cmath>

#include "foundation/system/ex_funcs_time.h"
#include "foundation/threads/guarded_call.h"

namespace qelt {

// ---------------------------------------------------------------- pictures

TFmxBitmap TFmxBitmap::Scaled(int32_t w, int32_t h) const {
  TFmxBitmap out;
  if (Empty() || w <= 0 || h <= 0) return out;
  out.Width = w;
  out.Height = h;
  out.Pixels.resize(static_cast<size_t>(w) * static_cast<size_t>(h));
  for (int32_t y = 0; y < h; ++y) {
    // Nearest neighbour, rounded down: scaling a height of 4 to 2 reads rows 0 and 2. Rounding
    // down keeps sy below Height, and the 64-bit product does not overflow for large pictures.
    const int32_t sy = static_cast<int32_t>(static_cast<int64_t>(y) * Height / h);
    for (int32_t x = 0; x < w; ++x) {
      const int32_t sx = static_cast<int32_t>(static_cast<int64_t>(x) * Width / w);
      out.Pixels[static_cast<size_t>(y) * w + x] = Pixels[static_cast<size_t>(sy) * Width + sx];
    }
  }
  return out;
}

TFmxBitmap fmx_spinner_bitmap(int32_t size) {
  TFmxBitmap b;
  if (size <= 0) return b;
  b.Width = size;
  b.Height = size;
  b.Pixels.assign(static_cast<size_t>(size) * size, 0);
  const double c = (size - 1) / 2.0;
  const double inner = size * 0.22, outer = size * 0.48, half_width = size * 0.045;
  constexpr double kPi = 3.14159265358979323846;
  for (int32_t y = 0; y < size; ++y) {
    for (int32_t x = 0; x < size; ++x) {
      const double dx = x - c, dy = y - c;
      const double r = std::sqrt(dx * dx + dy * dy);
      if (r < inner || r > outer) continue;
      // Nearest of the twelve spokes, clockwise from twelve o'clock.
      double a = std::atan2(dx, -dy);
      // atan2(dx, -dy) is 0 at the top and grows clockwise, as y runs downwards. The left half
      // comes out negative and is shifted up by a full turn.
      if (a < 0) a += 2 * kPi;
      // Angles just short of a full turn round up to 12, and % 12 folds them back: 350 degrees /
      // 30 is 11.67, so 12, so spoke 0.
      const int spoke = static_cast<int>(std::lround(a / (kPi / 6))) % 12;
      const double sa = spoke * (kPi / 6);
      // Distance from the spoke's axis.
      const double off = std::fabs(dx * std::cos(sa) + dy * std::sin(sa));
      if (off > half_width) continue;
      // The spokes fade clockwise: spoke 0 has grey 90 and alpha 255, spoke 11 grey 222 and alpha
      // 90.
      const uint32_t grey = static_cast<uint32_t>(90 + spoke * 12);
      const uint32_t alpha = static_cast<uint32_t>(255 - spoke * 15);
      b.Pixels[static_cast<size_t>(y) * size + x] = (alpha << 24) | (grey << 16) | (grey << 8) | grey;
    }
  }
  return b;
}

TFmxBitmap TFmxImageList::Bitmap(int32_t index, int32_t w, int32_t h) const {
  if (index < 0 || index >= Count()) return {};
  return images_[static_cast<size_t>(index)].Scaled(w, h);
}

// ---------------------------------------------------------------- scene state

namespace {

struct SceneState {
  std::shared_ptr<TFmxControl> main_form;
  std::function<void()> changed_hook;
  uint64_t generation = 0;
  TFmxRef<TFmxControl> focused;
};

SceneState& scene() {
  static SceneState s;
  return s;
}

}  // namespace

void fmx_set_main_form(std::shared_ptr<TFmxControl> form) {
  // The old form (and the overlays on it) go after the new one is in place.
  std::shared_ptr<TFmxControl> old = std::exchange(scene().main_form, std::move(form));
  old.reset();
  fmx_scene_changed();
}

TFmxControl* fmx_main_form() noexcept { return scene().main_form.get(); }

void fmx_scene_changed() {
  SceneState& s = scene();
  // Counted up before the hook, so a hook that reads the generation sees the new number. The hook
  // runs inside the call that made the change.
  ++s.generation;
  if (s.changed_hook) s.changed_hook();
}

void fmx_set_scene_changed_hook(std::function<void()> hook) { scene().changed_hook = std::move(hook); }

uint64_t fmx_scene_generation() noexcept { return scene().generation; }

void fmx_set_focus(TFmxControl* c) {
  scene().focused = c ? TFmxRef<TFmxControl>(c->shared_from_this()) : TFmxRef<TFmxControl>();
  fmx_scene_changed();
}

TFmxControl* fmx_focused() noexcept { return scene().focused.get(); }

// ---------------------------------------------------------------- controls

TFmxControl::~TFmxControl() {
  // A watcher may stop watching others while it is told.
  const std::vector<IFreeNotification*> watchers = std::move(watchers_);
  // The list was moved into a local, so a RemoveFreeNotify made from a callback does not disturb
  // this loop.
  for (IFreeNotification* w : watchers) {
    guarded_call("TFmxControl.FreeNotification", [&] { w->FreeNotification(this); });
  }
  // Children held elsewhere outlive this parent, and their back pointer would dangle.
  for (auto& c : children_) c->parent_ = nullptr;
}

void TFmxControl::SetParent(TFmxControl* p) {
  if (p == parent_) return;
  // Kept alive across the move: the old parent may hold the only reference.
  std::shared_ptr<TFmxControl> self = weak_from_this().lock();
  if (parent_) {
    auto& kids = parent_->children_;
    kids.erase(std::remove_if(kids.begin(), kids.end(), [&](const auto& c) { return c.get() == this; }),
               kids.end());
  }
  parent_ = p;
  if (p && self) {
    p->children_.push_back(self);
    if (Align != TAlignLayout::None) p->Realign();
  }
  fmx_scene_changed();
}

// Detaching drops the parent's reference; the control is destroyed at the end of SetParent if
// nobody else holds it. A control without a parent is left as it is.
void TFmxControl::Free(TFmxControl* c) {
  if (c) c->SetParent(nullptr);
}

void TFmxControl::SetPosition(float x, float y) {
  X = x;
  Y = y;
  fmx_scene_changed();
}

void TFmxControl::SetSize(float w, float h) {
  w = std::max(w, 0.0f);
  h = std::max(h, 0.0f);
  const bool changed = w != Width || h != Height;
  Width = w;
  Height = h;
  // This return ends the recursion through Realign and place_child once sizes settle. On a real
  // change the children are laid out before OnResize, so the handler sees them in place.
  if (!changed) return;
  Realign();
  if (OnResize) OnResize(this);
  fmx_scene_changed();
}

void TFmxControl::SetBounds(float x, float y, float w, float h) {
  X = x;
  Y = y;
  SetSize(w, h);
  fmx_scene_changed();
}

void TFmxControl::SetAlign(TAlignLayout a) {
  Align = a;
  if (parent_) parent_->Realign();
}

void TFmxControl::place_child(TFmxControl& c, float x, float y, float w, float h) {
  c.X = x;
  c.Y = y;
  c.SetSize(w, h);
}

// The first pass lets edge children cut strips off the free area in child order; the second places
// the rest in what remains. In 200 x 100, a Top child of height 20 and then a Left child of width
// 50 leave a Client child at (50, 20) with 150 x 80, margins being zero.
void TFmxControl::Realign() {
  float l = 0, t = 0, r = Width, b = Height;
  // A copy: a child's OnResize may change this control's children.
  const std::vector<std::shared_ptr<TFmxControl>> kids = children_;
  for (const auto& cp : kids) {
    TFmxControl& c = *cp;
    const TFmxBounds& m = c.Margins;
    const float aw = std::max(0.0f, r - l - m.Left - m.Right);
    const float ah = std::max(0.0f, b - t - m.Top - m.Bottom);
    switch (c.Align) {
      case TAlignLayout::Top:
        place_child(c, l + m.Left, t + m.Top, aw, c.Height);
        // The height is read again after placing, so a height changed by the child's OnResize is
        // the one reserved.
        t += c.Height + m.Top + m.Bottom;
        break;
      case TAlignLayout::Bottom:
        place_child(c, l + m.Left, b - m.Bottom - c.Height, aw, c.Height);
        b -= c.Height + m.Top + m.Bottom;
        break;
      case TAlignLayout::Left:
        place_child(c, l + m.Left, t + m.Top, c.Width, ah);
        l += c.Width + m.Left + m.Right;
        break;
      case TAlignLayout::Right:
        place_child(c, r - m.Right - c.Width, t + m.Top, c.Width, ah);
        r -= c.Width + m.Left + m.Right;
        break;
      default:
        break;
    }
  }
  for (const auto& cp : kids) {
    TFmxControl& c = *cp;
    const TFmxBounds& m = c.Margins;
    const float aw = std::max(0.0f, r - l - m.Left - m.Right);
    const float ah = std::max(0.0f, b - t - m.Top - m.Bottom);
    switch (c.Align) {
      case TAlignLayout::Client:
        place_child(c, l + m.Left, t + m.Top, aw, ah);
        break;
      case TAlignLayout::VertCenter:
        // A child taller than the free area overhangs equally on both sides: with ah 80 and Height
        // 100 the offset is -10.
        place_child(c, l + m.Left, t + m.Top + (ah - c.Height) / 2, aw, c.Height);
        break;
      case TAlignLayout::HorzCenter:
        place_child(c, l + m.Left + (aw - c.Width) / 2, t + m.Top, c.Width, ah);
        break;
      case TAlignLayout::Center:
        place_child(c, l + m.Left + (aw - c.Width) / 2, t + m.Top + (ah - c.Height) / 2, c.Width, c.Height);
        break;
      default:
        break;
    }
  }
}

void TFmxControl::BringToFront() {
  if (!parent_) return;
  auto& kids = parent_->children_;
  auto it = std::find_if(kids.begin(), kids.end(), [&](const auto& c) { return c.get() == this; });
  // The last child is in front. Rotating keeps the others in order: b in [a, b, c] gives [a, c,
  // b]. The new order also decides which strip is cut first at the next Realign.
  if (it != kids.end()) std::rotate(it, it + 1, kids.end());
  fmx_scene_changed();
}

void TFmxControl::SendToBack() {
  if (!parent_) return;
  auto& kids = parent_->children_;
  auto it = std::find_if(kids.begin(), kids.end(), [&](const auto& c) { return c.get() == this; });
  if (it != kids.end()) std::rotate(kids.begin(), it, it + 1);
  fmx_scene_changed();
}

// The topmost ancestor's own position is left out: a button at (5, 5) in a panel at (10, 20) on a
// form at (100, 100) gives (15, 25).
TFmxRect TFmxControl::AbsoluteRect() const {
  TFmxRect r{X, Y, Width, Height};
  for (const TFmxControl* p = parent_; p; p = p->parent_) {
    if (!p->parent_) break;  // the topmost ancestor is the origin
    r.Left += p->X;
    r.Top += p->Y;
  }
  return r;
}

bool TFmxControl::AbsoluteVisible() const {
  for (const TFmxControl* c = this; c; c = c->parent_) {
    if (!c->Visible) return false;
  }
  return true;
}

float TFmxControl::AbsoluteOpacity() const {
  float o = 1;
  for (const TFmxControl* c = this; c; c = c->parent_) o *= c->Opacity;
  return o;
}

// x and y are relative to this control. Children are tried from the last, so the front one wins.
// Without ClipChildren they are also found outside this control's bounds, and HitTest off excludes
// only the control itself, not its children.
TFmxControl* TFmxControl::ObjectAtPoint(float x, float y) {
  if (!Visible) return nullptr;
  const bool inside = x >= 0 && y >= 0 && x < Width && y < Height;
  if (ClipChildren && !inside) return nullptr;
  for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
    TFmxControl& c = **it;
    if (TFmxControl* hit = c.ObjectAtPoint(x - c.X, y - c.Y)) return hit;
  }
  return HitTest && inside ? this : nullptr;
}

void TFmxControl::AddFreeNotify(IFreeNotification* n) {
  // Watchers are bare pointers, so one must remove itself before it is destroyed. Adding it twice
  // still tells it once.
  if (n && std::find(watchers_.begin(), watchers_.end(), n) == watchers_.end()) watchers_.push_back(n);
}

void TFmxControl::RemoveFreeNotify(IFreeNotification* n) {
  watchers_.erase(std::remove(watchers_.begin(), watchers_.end(), n), watchers_.end());
}

// ---------------------------------------------------------------- animation

void TFmxFloatAnimation::apply(float v) {
  TFmxControl* p = Parent();
  if (!p) return;
  if (PropertyName == "Position.Y") {
    p->SetPosition(p->X, v);
  } else if (PropertyName == "Position.X") {
    p->SetPosition(v, p->Y);
  } else if (PropertyName == "Opacity") {
    p->Opacity = v;
    // Opacity is a plain field, so the change is reported here; SetPosition does that itself.
    fmx_scene_changed();
  }
}

void TFmxFloatAnimation::Start() {
  running_ = true;
  started_at_ = tick_msec();
  apply(StartValue);
  // StartValue shows at once, even during Delay. With no delay and no duration this call already
  // finishes the animation.
  Process();
}

void TFmxFloatAnimation::Stop() {
  if (!running_) return;
  running_ = false;
  apply(StopValue);
}

void TFmxFloatAnimation::Process() {
  if (!running_) return;
  // Delay and Duration are in seconds. With Delay 0.5, Duration 2 and values 0 to 100, 1500 ms
  // after Start gives elapsed 1000 of 2000, so 50.
  const double elapsed = static_cast<double>(tick_msec() - started_at_) - Delay * 1000.0;
  if (elapsed < 0) return;
  const double span = Duration * 1000.0;
  if (span <= 0 || elapsed >= span) {
    running_ = false;
    apply(StopValue);
    return;
  }
  apply(static_cast<float>(StartValue + (StopValue - StartValue) * (elapsed / span)));
}

// ---------------------------------------------------------------- pointer

void TFmxPointer::Move(TFmxControl* root, float x, float y) {
  TFmxControl* now = root ? root->ObjectAtPoint(x, y) : nullptr;
  TFmxControl* was = hover_.get();
  if (now == was) return;
  // Updated before the handlers run, so a Move made from inside one compares with the new control.
  hover_ = now ? TFmxRef<TFmxControl>(now->shared_from_this()) : TFmxRef<TFmxControl>();
  // Held across the calls: a handler may free the control.
  std::shared_ptr<TFmxControl> keep_was = was ? was->shared_from_this() : nullptr;
  std::shared_ptr<TFmxControl> keep_now = now ? now->shared_from_this() : nullptr;
  if (was && was->OnMouseLeave) was->OnMouseLeave(was);
  if (now && now->OnMouseEnter) now->OnMouseEnter(now);
  fmx_scene_changed();
}

void TFmxPointer::Down(TFmxControl* root, float x, float y) {
  Move(root, x, y);
  TFmxControl* c = hover_.get();
  pressed_ = c ? TFmxRef<TFmxControl>(c->shared_from_this()) : TFmxRef<TFmxControl>();
  if (!c) return;
  std::shared_ptr<TFmxControl> keep = c->shared_from_this();
  if (c->OnMouseDown) c->OnMouseDown(c);
  fmx_scene_changed();
}

void TFmxPointer::Up(TFmxControl* root, float x, float y) {
  Move(root, x, y);
  std::shared_ptr<TFmxControl> pressed = pressed_.lock();
  // Cleared before the handlers, so an Up made from inside one does not deliver the same press
  // again. OnMouseUp goes to the pressed control wherever the pointer is now.
  pressed_.reset();
  if (!pressed) return;
  if (pressed->OnMouseUp) pressed->OnMouseUp(pressed.get());
  // A click: the button came up on the control it went down on.
  if (hover_.get() == pressed.get() && pressed->OnClick) pressed->OnClick(pressed.get());
  fmx_scene_changed();
}

void TFmxPointer::Leave() {
  std::shared_ptr<TFmxControl> was = hover_.lock();
  // pressed_ is kept, so a button released after leaving still reaches the control it went down
  // on.
  hover_.reset();
  if (was && was->OnMouseLeave) was->OnMouseLeave(was.get());
  fmx_scene_changed();
}

}  // namespace qelt

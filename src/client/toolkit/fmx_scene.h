// The retained scene model under the widget toolkit: controls with a parent, children,
// bounds, alignment, look, events and the fields the toolkit reads. No window-system
// header: the GTK layer draws the model and feeds it the pointer.
//
// A control is held by its parent (a shared reference); a control without a parent lives
// only while someone else holds it. Widgets keep the controls they dress through TFmxRef,
// a weak reference that reads null once the control is gone ("released"), so a widget
// never frees a control twice. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qelt {

class TFmxControl;

// What a control's TagObject may point to: a control or a widget.
class TFmxObject {
 public:
  virtual ~TFmxObject() = default;
};

using TAlphaColor = uint32_t;

enum class TAlignLayout { None, Client, Top, Bottom, Left, Right, VertCenter, HorzCenter, Center };
enum class TBrushKind { None, Solid, Bitmap, Gradient };
enum class TWrapMode { Tile, TileOriginal, TileStretch, Fit, Stretch, Original };
enum class TTextAlign { Center, Leading, Trailing };
enum class TCursor { Default, HandPoint };

// Sides of a rectangle's stroke.
enum TSide : uint8_t { kSideTop = 1, kSideLeft = 2, kSideBottom = 4, kSideRight = 8, kAllSides = 15 };

struct TFmxBounds {
  float Left = 0, Top = 0, Right = 0, Bottom = 0;
};

struct TFmxRect {
  float Left = 0, Top = 0, Width = 0, Height = 0;
  bool Contains(float x, float y) const { return x >= Left && y >= Top && x < Left + Width && y < Top + Height; }
};

// A picture: straight (not premultiplied) ARGB pixels, row by row.
struct TFmxBitmap {
  int32_t Width = 0;
  int32_t Height = 0;
  std::vector<uint32_t> Pixels;

  bool Empty() const noexcept { return Width <= 0 || Height <= 0; }
  // Nearest-pixel copy at w by h.
  TFmxBitmap Scaled(int32_t w, int32_t h) const;
};

// The spinner picture of the toolkit: twelve grey spokes round a centre, each a little
// lighter than the one before, on a clear square of size by size.
TFmxBitmap fmx_spinner_bitmap(int32_t size = 128);

// An image list: pictures by index, handed out at any size.
class TFmxImageList {
 public:
  int32_t Count() const noexcept { return static_cast<int32_t>(images_.size()); }
  void Add(TFmxBitmap b) { images_.push_back(std::move(b)); }
  // The picture of an index at w by h; empty for an index out of range.
  TFmxBitmap Bitmap(int32_t index, int32_t w, int32_t h) const;

 private:
  std::vector<TFmxBitmap> images_;
};

using TFmxNotifyEvent = std::function<void(TFmxControl* sender)>;

// Told when a control it watches is freed (FMX's free notification).
class IFreeNotification {
 public:
  virtual ~IFreeNotification() = default;
  virtual void FreeNotification(TFmxControl* freed) = 0;
};

// A weak reference to a control: null once it is gone.
template <class T>
class TFmxRef {
 public:
  TFmxRef() = default;
  TFmxRef(std::nullptr_t) {}
  TFmxRef(const std::shared_ptr<T>& p) : p_(p), raw_(p.get()) {}
  template <class U>
  TFmxRef(const TFmxRef<U>& o) : p_(o.weak()), raw_(o.get()) {}

  T* get() const noexcept { return p_.expired() ? nullptr : raw_; }
  T* operator->() const noexcept { return get(); }
  explicit operator bool() const noexcept { return get() != nullptr; }
  bool released() const noexcept { return raw_ != nullptr && p_.expired(); }
  std::weak_ptr<T> weak() const { return p_; }
  std::shared_ptr<T> lock() const { return p_.lock(); }
  void reset() noexcept {
    p_.reset();
    raw_ = nullptr;
  }

 private:
  std::weak_ptr<T> p_;
  T* raw_ = nullptr;
};

// A control. Its parent holds it (a shared reference), so a widget that is a control may
// also be held by the link table and by its creator.
class TFmxControl : public virtual TFmxObject, public std::enable_shared_from_this<TFmxControl> {
 public:
  TFmxControl() = default;
  TFmxControl(const TFmxControl&) = delete;
  TFmxControl& operator=(const TFmxControl&) = delete;
  // Tells the watchers; children that others still hold are left without a parent.
  virtual ~TFmxControl();

  // Moves the control under p (null: detached, and so freed unless someone holds it). The
  // old parent lets go of it; the new one lays it out when it is aligned.
  void SetParent(TFmxControl* p);
  TFmxControl* Parent() const noexcept { return parent_; }
  const std::vector<std::shared_ptr<TFmxControl>>& Children() const noexcept { return children_; }
  // Detaches the control from its parent: gone unless someone else holds it.
  static void Free(TFmxControl* c);

  // Geometry. SetSize calls OnResize when the size changed and lays out the children.
  void SetPosition(float x, float y);
  void SetSize(float w, float h);
  void SetBounds(float x, float y, float w, float h);
  void SetAlign(TAlignLayout a);
  // Lays out the aligned children in their order: Top, Bottom, Left and Right take their
  // side of what is left, then Client, VertCenter, HorzCenter and Center share the rest.
  void Realign();
  void BringToFront();
  void SendToBack();

  // The rectangle in the coordinates of the topmost ancestor.
  TFmxRect AbsoluteRect() const;
  // Visible, and every ancestor too.
  bool AbsoluteVisible() const;
  float AbsoluteOpacity() const;
  // The topmost visible control under (x, y) (this control's coordinates) that takes the
  // pointer, this one included; null when none.
  TFmxControl* ObjectAtPoint(float x, float y);

  void AddFreeNotify(IFreeNotification* n);
  void RemoveFreeNotify(IFreeNotification* n);

  std::string Name;
  float X = 0, Y = 0, Width = 0, Height = 0;
  bool Visible = true;
  bool HitTest = true;
  bool ClipChildren = false;
  float Opacity = 1;
  float RotationAngle = 0;
  TAlignLayout Align = TAlignLayout::None;
  TFmxBounds Margins;
  TCursor Cursor = TCursor::Default;
  int64_t Tag = 0;
  std::weak_ptr<TFmxObject> TagObject;

  TFmxNotifyEvent OnMouseDown, OnMouseUp, OnMouseEnter, OnMouseLeave, OnClick, OnResize;

 private:
  void place_child(TFmxControl& c, float x, float y, float w, float h);

  TFmxControl* parent_ = nullptr;
  std::vector<std::shared_ptr<TFmxControl>> children_;
  std::vector<IFreeNotification*> watchers_;
};

class TFmxShape : public TFmxControl {
 public:
  TBrushKind FillKind = TBrushKind::Solid;
  TAlphaColor FillColor = 0xffe0e0e0;
  TAlphaColor FillColor1 = 0xffffffff;  // the gradient's second colour (top to bottom)
  TFmxBitmap FillBitmap;
  TWrapMode FillWrapMode = TWrapMode::Tile;
  TBrushKind StrokeKind = TBrushKind::Solid;
  TAlphaColor StrokeColor = 0xff000000;
  float StrokeThickness = 1;
};

class TFmxRectangle : public TFmxShape {
 public:
  float XRadius = 0, YRadius = 0;
  uint8_t Sides = kAllSides;
};

class TFmxCircle : public TFmxShape {};

// A sector from StartAngle to EndAngle, in degrees clockwise from three o'clock.
class TFmxPie : public TFmxShape {
 public:
  float StartAngle = 0;
  float EndAngle = -90;
};

class TFmxText : public TFmxControl {
 public:
  TFmxText() { HitTest = false; }
  std::string Text;
  float FontSize = 12;
  bool FontBold = false;
  TAlphaColor FontColor = 0xff000000;
  TTextAlign HorzAlign = TTextAlign::Center;
  TTextAlign VertAlign = TTextAlign::Center;
};

class TFmxImage : public TFmxControl {
 public:
  TFmxBitmap Bitmap;
  TWrapMode WrapMode = TWrapMode::Fit;
};

// An icon of an image list.
class TFmxGlyph : public TFmxControl {
 public:
  std::shared_ptr<TFmxImageList> Images;
  int32_t ImageIndex = -1;
  bool Stretch = true;
};

// Edits, memos and buttons are the window system's own widgets, placed where the model
// says; their text flows both ways.
class TFmxEdit : public TFmxControl {
 public:
  std::string Text;
};

class TFmxMemo : public TFmxControl {
 public:
  std::string Text;
};

class TFmxButton : public TFmxControl {
 public:
  std::string Text;
  std::string StyleLookup;
};

// A frame: a control made from a class, hosted by a widget.
class TFmxFrame : public TFmxControl {};

// Moves a float property of its parent ("Position.Y" or "Position.X") from StartValue to
// StopValue over Duration seconds, after Delay seconds, on the toolkit's clock. Process
// steps it; the owner of the animation calls it until it stops running.
class TFmxFloatAnimation : public TFmxControl {
 public:
  TFmxFloatAnimation() {
    Visible = false;
    HitTest = false;
  }
  std::string PropertyName;
  float StartValue = 0, StopValue = 0;
  float Duration = 0.2f;
  float Delay = 0;
  bool Running() const noexcept { return running_; }
  void Start();
  // Ends at StopValue.
  void Stop();
  void Process();

 private:
  void apply(float v);
  bool running_ = false;
  int64_t started_at_ = 0;
};

// The application's main form: the parent of every overlay. Set by the window layer (or a
// test); null while there is none.
void fmx_set_main_form(std::shared_ptr<TFmxControl> form);
TFmxControl* fmx_main_form() noexcept;

// The scene changed: the window layer repaints at its next chance. Controls call it when
// their tree or bounds change; widgets after their public operations.
void fmx_scene_changed();
void fmx_set_scene_changed_hook(std::function<void()> hook);
uint64_t fmx_scene_generation() noexcept;

// The control that has the keyboard (an edit or memo); null when none.
void fmx_set_focus(TFmxControl* c);
TFmxControl* fmx_focused() noexcept;

// The pointer over a tree of controls: enter and leave as it moves, down and up on the
// control under it, a click when the button comes up on the control it went down on.
class TFmxPointer {
 public:
  void Move(TFmxControl* root, float x, float y);
  void Down(TFmxControl* root, float x, float y);
  void Up(TFmxControl* root, float x, float y);
  // Leaves the control it is over (the pointer left the window).
  void Leave();
  TFmxControl* Hover() const noexcept { return hover_.get(); }

 private:
  TFmxRef<TFmxControl> hover_;
  TFmxRef<TFmxControl> pressed_;
};

}  // namespace qelt

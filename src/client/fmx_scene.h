// The retained scene model under the widget toolkit: controls with a parent, children,
// bounds, look and the fields the toolkit reads. No window-system header: the GTK layer
// draws the model.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qelt {

class TYQ_Link_Object;

using TAlphaColor = uint32_t;

enum class TAlignLayout { None, Client, Top, Bottom, Left, Right };
enum class TBrushKind { None, Solid, Bitmap };

struct TFmxBounds {
  float Left = 0, Top = 0, Right = 0, Bottom = 0;
};

// A control. Its parent holds it (a shared reference), so a widget that is a control may
// also be held by the link table and by its creator.
class TFmxControl : public std::enable_shared_from_this<TFmxControl> {
 public:
  TFmxControl() = default;
  TFmxControl(const TFmxControl&) = delete;
  TFmxControl& operator=(const TFmxControl&) = delete;
  // Children that others still hold are left without a parent.
  virtual ~TFmxControl();

  // Moves the control under p (null: detached). The old parent lets go of it.
  void SetParent(TFmxControl* p);
  TFmxControl* Parent() const noexcept { return parent_; }
  const std::vector<std::shared_ptr<TFmxControl>>& Children() const noexcept { return children_; }

  float X = 0, Y = 0, Width = 0, Height = 0;
  bool Visible = true;
  bool HitTest = true;
  float Opacity = 1;
  TAlignLayout Align = TAlignLayout::None;
  TFmxBounds Margins;
  int64_t Tag = 0;
  std::weak_ptr<TYQ_Link_Object> TagObject;

 private:
  TFmxControl* parent_ = nullptr;
  std::vector<std::shared_ptr<TFmxControl>> children_;
};

class TFmxShape : public TFmxControl {
 public:
  TBrushKind FillKind = TBrushKind::Solid;
  TAlphaColor FillColor = 0xffe0e0e0;
  TBrushKind StrokeKind = TBrushKind::Solid;
  TAlphaColor StrokeColor = 0xff000000;
};

class TFmxCircle : public TFmxShape {};
class TFmxRectangle : public TFmxShape {};

class TFmxText : public TFmxControl {
 public:
  std::string Text;
  float FontSize = 12;
  TAlphaColor FontColor = 0xff000000;
};

}  // namespace qelt

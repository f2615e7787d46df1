/*
 * Draws a tree of TFmxControl objects with cairo over a GTK window's content and turns GTK input
 * back into events on that tree. A change in the model reaches schedule(), which queues one idle
 * run of sync(). That run matches the real entry, text view and button widgets to the model, lays
 * input-only catchers over the controls that take the pointer, and asks for a redraw. Painting
 * walks the tree from the form downwards, while catcher events go through pointer_ and widget
 * signals write into the controls. Widgets, catchers and form live on the main thread, and
 * natives_ is keyed by raw control pointers backed by weak ones.
 */
#include "client/gtk/gtk_fmx_scene.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "client/window/main_dispatcher.h"
#include "foundation/threads/guarded_call.h"

namespace qelt {

namespace {

constexpr double kPi = 3.14159265358979323846;

// The colour is packed with alpha in the top byte, then red, green and blue: 0x80FF0000 becomes
// red 1.0 with alpha 128/255, about 0.5. Cairo does the premultiplying for a plain colour, so none
// is done here.
void set_colour(cairo_t* cr, TAlphaColor c) {
  cairo_set_source_rgba(cr, ((c >> 16) & 0xff) / 255.0, ((c >> 8) & 0xff) / 255.0, (c & 0xff) / 255.0,
                        ((c >> 24) & 0xff) / 255.0);
}

// A cairo surface of a picture (cairo wants premultiplied pixels).
cairo_surface_t* bitmap_surface(const TFmxBitmap& b) {
  // The caller owns the surface and must destroy it.
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, b.Width, b.Height);
  // Cairo needs a flush before its pixels are touched directly and mark_dirty afterwards, or it
  // may go on using stale copies of them.
  cairo_surface_flush(s);
  unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  for (int32_t y = 0; y < b.Height; ++y) {
    // The stride is in bytes and may exceed Width * 4, so rows are found through the byte pointer
    // and not by counting pixels.
    auto* row = reinterpret_cast<uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride);
    for (int32_t x = 0; x < b.Width; ++x) {
      const uint32_t p = b.Pixels[static_cast<size_t>(y) * b.Width + x];
      const uint32_t a = p >> 24;
      // Adding 127 rounds to the nearest value: channel 200 at alpha 128 gives (25600 + 127) / 255
      // = 100. Alpha 255 leaves a channel unchanged and alpha 0 clears it.
      auto mul = [a](uint32_t ch) { return (ch * a + 127) / 255; };
      row[x] = (a << 24) | (mul((p >> 16) & 0xff) << 16) | (mul((p >> 8) & 0xff) << 8) | mul(p & 0xff);
    }
  }
  cairo_surface_mark_dirty(s);
  return s;
}

// The picture over (0, 0, w, h): stretched, or fitted keeping its shape and centred.
void paint_bitmap(cairo_t* cr, const TFmxBitmap& b, double w, double h, bool fit) {
  // Leaving here also keeps the divisions by the picture's size below away from zero.
  if (b.Empty() || w <= 0 || h <= 0) return;
  cairo_surface_t* s = bitmap_surface(b);
  cairo_save(cr);
  double sx = w / b.Width, sy = h / b.Height;
  // The smaller factor makes the whole picture fit. A 200x100 picture in a 100x100 box has factors
  // 0.5 and 1, so it is drawn 100x50 and moved down by 25.
  if (fit) {
    const double k = std::min(sx, sy);
    cairo_translate(cr, (w - b.Width * k) / 2, (h - b.Height * k) / 2);
    sx = sy = k;
  }
  cairo_scale(cr, sx, sy);
  cairo_set_source_surface(cr, s, 0, 0);
  // The filter belongs to the source pattern, so it can only be set once the surface has become
  // the source.
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  cairo_paint(cr);
  cairo_restore(cr);
  cairo_surface_destroy(s);
}

// Only adds the outline to the path; filling and stroking are left to the caller. The corners are
// unit circles under a scale of (rx, ry), which makes them elliptical when the radii differ.
void rounded_rect(cairo_t* cr, double x, double y, double w, double h, double rx, double ry) {
  if (rx <= 0 || ry <= 0) {
    cairo_rectangle(cr, x, y, w, h);
    return;
  }
  // Beyond half the side, opposite corners would overlap: a radius of 20 on a width of 30 becomes
  // 15.
  rx = std::min(rx, w / 2);
  ry = std::min(ry, h / 2);
  cairo_save(cr);
  // Without a new sub-path, cairo_arc would first draw a line from whatever current point is left
  // over.
  cairo_new_sub_path(cr);
  cairo_translate(cr, x, y);
  cairo_scale(cr, rx, ry);
  // Width and height measured in radii: w = 100 with rx = 10 gives W = 10, so the right-hand
  // corners are centred at 9, which is 90 in the caller's units.
  const double W = w / rx, H = h / ry;
  cairo_arc(cr, W - 1, 1, 1, -kPi / 2, 0);
  cairo_arc(cr, W - 1, H - 1, 1, 0, kPi / 2);
  cairo_arc(cr, 1, H - 1, 1, kPi / 2, kPi);
  cairo_arc(cr, 1, 1, 1, kPi, 3 * kPi / 2);
  cairo_close_path(cr);
  // Cairo keeps path points already transformed, so the outline stays where it is, while a later
  // stroke gets an even pen instead of one stretched by the scale.
  cairo_restore(cr);
}

// Fills the current path and leaves it in place in every case, because stroke_shape needs the same
// outline afterwards.
void fill_shape(cairo_t* cr, const TFmxShape& s, double w, double h) {
  switch (s.FillKind) {
    case TBrushKind::Solid:
      set_colour(cr, s.FillColor);
      cairo_fill_preserve(cr);
      break;
    case TBrushKind::Gradient: {
      // The gradient runs down the control's box, from FillColor at the top to FillColor1 at the
      // bottom, whatever outline is being filled.
      cairo_pattern_t* g = cairo_pattern_create_linear(0, 0, 0, h);
      auto stop = [g](double at, TAlphaColor c) {
        cairo_pattern_add_color_stop_rgba(g, at, ((c >> 16) & 0xff) / 255.0, ((c >> 8) & 0xff) / 255.0,
                                          (c & 0xff) / 255.0, ((c >> 24) & 0xff) / 255.0);
      };
      stop(0, s.FillColor);
      stop(1, s.FillColor1);
      cairo_set_source(cr, g);
      cairo_fill_preserve(cr);
      // The context holds its own reference to the pattern, so this releases only ours.
      cairo_pattern_destroy(g);
      break;
    }
    case TBrushKind::Bitmap:
      cairo_save(cr);
      // The outline becomes the clip for the picture. The restore below lifts the clip but not the
      // path, which cairo_save does not cover.
      cairo_clip_preserve(cr);
      paint_bitmap(cr, s.FillBitmap, w, h, s.FillWrapMode == TWrapMode::Fit);
      cairo_restore(cr);
      break;
    case TBrushKind::None:
      break;
  }
}

// Ends the work on the current path: either the stroke consumes it or, with no stroke, it is
// dropped, so that it cannot leak into the next shape's outline.
void stroke_shape(cairo_t* cr, const TFmxShape& s) {
  if (s.StrokeKind == TBrushKind::None) {
    cairo_new_path(cr);
    return;
  }
  set_colour(cr, s.StrokeColor);
  cairo_set_line_width(cr, s.StrokeThickness);
  cairo_stroke(cr);
}

void paint_text(cairo_t* cr, const TFmxText& t) {
  if (t.Text.empty() || t.Width <= 0 || t.Height <= 0) return;
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* font = pango_font_description_from_string("Sans");
  // An absolute size is in Pango units of the drawing and ignores the screen's resolution:
  // FontSize 12 becomes 12 * 1024. That keeps text in proportion to the scene's coordinates.
  pango_font_description_set_absolute_size(font, t.FontSize * PANGO_SCALE);
  if (t.FontBold) pango_font_description_set_weight(font, PANGO_WEIGHT_BOLD);
  pango_layout_set_font_description(layout, font);
  // The layout has taken its own copy of the description.
  pango_font_description_free(font);
  pango_layout_set_width(layout, static_cast<int>(t.Width * PANGO_SCALE));
  // Lines break between words, and inside a word only when it is too wide for a line by itself.
  pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  pango_layout_set_alignment(layout, t.HorzAlign == TTextAlign::Center     ? PANGO_ALIGN_CENTER
                                     : t.HorzAlign == TTextAlign::Trailing ? PANGO_ALIGN_RIGHT
                                                                           : PANGO_ALIGN_LEFT);
  pango_layout_set_text(layout, t.Text.c_str(), -1);
  int lw = 0, lh = 0;
  pango_layout_get_pixel_size(layout, &lw, &lh);
  double y = 0;
  // Text taller than its box gets a negative y: a height of 20 with 50 pixels of text starts at
  // -15 when centred. The clip below cuts off what sticks out.
  if (t.VertAlign == TTextAlign::Center) y = (t.Height - lh) / 2;
  if (t.VertAlign == TTextAlign::Trailing) y = t.Height - lh;
  cairo_save(cr);
  cairo_rectangle(cr, 0, 0, t.Width, t.Height);
  cairo_clip(cr);
  set_colour(cr, t.FontColor);
  cairo_move_to(cr, 0, y);
  pango_cairo_show_layout(cr, layout);
  cairo_restore(cr);
  g_object_unref(layout);
}

// Draws one control without its children, with the origin already moved to its top left corner. A
// plain TFmxControl such as the form matches no branch and draws nothing.
void paint_self(cairo_t* cr, TFmxControl& c) {
  const double w = c.Width, h = c.Height;
  if (auto* r = dynamic_cast<TFmxRectangle*>(&c)) {
    rounded_rect(cr, 0, 0, w, h, r->XRadius, r->YRadius);
    fill_shape(cr, *r, w, h);
    // Here the filled outline is stroked as it is, with the line centred on the edge. Partial
    // sides take the path below.
    if (r->Sides == kAllSides || r->StrokeKind == TBrushKind::None) {
      stroke_shape(cr, *r);
      return;
    }
    // The filled outline must go first, or stroking would draw all four sides.
    cairo_new_path(cr);
    const double k = r->StrokeThickness / 2;
    if (r->Sides & kSideTop) cairo_move_to(cr, 0, k), cairo_line_to(cr, w, k);
    if (r->Sides & kSideBottom) cairo_move_to(cr, 0, h - k), cairo_line_to(cr, w, h - k);
    if (r->Sides & kSideLeft) cairo_move_to(cr, k, 0), cairo_line_to(cr, k, h);
    if (r->Sides & kSideRight) cairo_move_to(cr, w - k, 0), cairo_line_to(cr, w - k, h);
    stroke_shape(cr, *r);
  } else if (auto* pie = dynamic_cast<TFmxPie*>(&c)) {
    const double sweep = pie->EndAngle - pie->StartAngle;
    // Angles are in degrees; a sweep below a thousandth of one draws neither fill nor outline.
    if (std::fabs(sweep) < 1e-3) return;
    cairo_save(cr);
    cairo_translate(cr, w / 2, h / 2);
    // The wedge is cut from a unit circle stretched to the box, so an oblong box gives a piece of
    // an ellipse. The scale is undone before stroking to keep the line even.
    cairo_scale(cr, w / 2, h / 2);
    cairo_move_to(cr, 0, 0);
    const double a0 = pie->StartAngle * kPi / 180, a1 = pie->EndAngle * kPi / 180;
    // Cairo_arc raises the end angle until it passes the start, so 0 to -90 degrees would come out
    // as a 270 degree wedge. Negative sweeps need the other function.
    if (sweep > 0) {
      cairo_arc(cr, 0, 0, 1, a0, a1);
    } else {
      cairo_arc_negative(cr, 0, 0, 1, a0, a1);
    }
    cairo_close_path(cr);
    cairo_restore(cr);
    fill_shape(cr, *pie, w, h);
    stroke_shape(cr, *pie);
  } else if (auto* circle = dynamic_cast<TFmxCircle*>(&c)) {
    // The circle takes the shorter side: a 100x60 box gives radius 30 around (50, 30). Gradient
    // and picture fills still span the whole box.
    const double d = std::min(w, h);
    cairo_new_path(cr);
    cairo_arc(cr, w / 2, h / 2, d / 2, 0, 2 * kPi);
    fill_shape(cr, *circle, w, h);
    stroke_shape(cr, *circle);
  } else if (auto* text = dynamic_cast<TFmxText*>(&c)) {
    paint_text(cr, *text);
  } else if (auto* image = dynamic_cast<TFmxImage*>(&c)) {
    paint_bitmap(cr, image->Bitmap, w, h, image->WrapMode == TWrapMode::Fit);
  } else if (auto* glyph = dynamic_cast<TFmxGlyph*>(&c)) {
    if (glyph->Images) {
      paint_bitmap(cr, glyph->Images->Bitmap(glyph->ImageIndex, static_cast<int32_t>(w), static_cast<int32_t>(h)), w,
                   h, !glyph->Stretch);
    }
  }
}

// Draws a control and then its children over it, later children on top. The transform, clip and
// opacity set here apply to the whole subtree, and the save and restore pair keeps them from
// siblings.
void paint_control(cairo_t* cr, TFmxControl& c, bool is_root) {
  if (!c.Visible) return;
  cairo_save(cr);
  // The root's own X and Y are ignored, as in hit_rects, so drawing and pointer areas share the
  // overlay's origin.
  if (!is_root) cairo_translate(cr, c.X, c.Y);
  if (c.RotationAngle != 0) {
    // Moves the origin to the centre, turns, and moves it back, so the control rotates about its
    // middle and not its corner.
    cairo_translate(cr, c.Width / 2, c.Height / 2);
    cairo_rotate(cr, c.RotationAngle * kPi / 180);
    cairo_translate(cr, -c.Width / 2, -c.Height / 2);
  }
  if (c.ClipChildren) {
    cairo_rectangle(cr, 0, 0, c.Width, c.Height);
    cairo_clip(cr);
  }
  // A faded control is drawn with its children into a group and blended once. Fading each part
  // separately would let the parent show through its children. Nested opacities multiply.
  const bool faded = c.Opacity < 1;
  if (faded) cairo_push_group(cr);
  paint_self(cr, c);
  for (const auto& child : c.Children()) paint_control(cr, *child, false);
  if (faded) {
    cairo_pop_group_to_source(cr);
    cairo_paint_with_alpha(cr, std::max(0.0f, c.Opacity));
  }
  cairo_restore(cr);
}

// Rectangles of the visible controls that take the pointer, in root coordinates.
void hit_rects(TFmxControl& c, double ox, double oy, bool is_root, cairo_region_t* region) {
  // A hidden control takes its whole subtree out, just as in painting.
  if (!c.Visible) return;
  const double x = is_root ? 0 : ox + c.X, y = is_root ? 0 : oy + c.Y;
  if (c.HitTest) {
    cairo_rectangle_int_t r{static_cast<int>(std::floor(x)), static_cast<int>(std::floor(y)),
                            static_cast<int>(std::ceil(c.Width)), static_cast<int>(std::ceil(c.Height))};
    // The union merges overlapping controls, so the resulting rectangles never overlap and each
    // point falls to at most one catcher.
    cairo_region_union_rectangle(region, &r);
  }
  // Children are visited even when the control itself takes no pointer; the form relies on this.
  for (const auto& child : c.Children()) hit_rects(*child, x, y, false, region);
}

gboolean on_draw_cb(GtkWidget*, cairo_t* cr, gpointer self) {
  guarded_call("TGtkFmxScene.draw", [&] { static_cast<TGtkFmxScene*>(self)->on_draw(cr); });
  return FALSE;
}

void on_size_cb(GtkWidget*, GdkRectangle* a, gpointer self) {
  guarded_call("TGtkFmxScene.size", [&] { static_cast<TGtkFmxScene*>(self)->on_size(a->width, a->height); });
}




// The input shape of area_ can only be set once its GDK window exists, so a sync is needed again
// at this point.
void on_realize_cb(GtkWidget*, gpointer self) {
  guarded_call("TGtkFmxScene.realize", [&] { static_cast<TGtkFmxScene*>(self)->sync(); });
}

// GLib removes the source on this return value, which agrees with on_idle clearing idle_.
gboolean on_idle_cb(gpointer self) {
  guarded_call("TGtkFmxScene.idle", [&] { static_cast<TGtkFmxScene*>(self)->on_idle(); });
  return G_SOURCE_REMOVE;
}

void on_text_changed_cb(GtkWidget* w, gpointer self) {
  guarded_call("TGtkFmxScene.text", [&] { static_cast<TGtkFmxScene*>(self)->native_text_changed(w); });
}

// The signal names only the buffer, while native_of searches by widget, so the text view travels
// along in the pair.
void on_buffer_changed_cb(GtkTextBuffer*, gpointer view_and_self) {
  auto* pair = static_cast<std::pair<GtkWidget*, TGtkFmxScene*>*>(view_and_self);
  guarded_call("TGtkFmxScene.memo", [&] { pair->second->native_text_changed(pair->first); });
}

// Runs when the signal's closure is released, which makes the connection the owner of the pair.
void free_pair(gpointer p, GClosure*) { delete static_cast<std::pair<GtkWidget*, TGtkFmxScene*>*>(p); }

void on_clicked_cb(GtkWidget* w, gpointer self) {
  guarded_call("TGtkFmxScene.clicked", [&] { static_cast<TGtkFmxScene*>(self)->native_clicked(w); });
}

// The place of an overlay child, in the overlay's coordinates; the overlay asks for it.
struct Place {
  int x = 0, y = 0, w = 1, h = 1;
};
const char* const kPlaceKey = "qelt-fmx-place";

// Records where the overlay should put a child. The record hangs on the widget and is deleted with
// it.
void place(GtkWidget* w, int x, int y, int width, int height) {
  auto* p = static_cast<Place*>(g_object_get_data(G_OBJECT(w), kPlaceKey));
  if (!p) {
    p = new Place;
    g_object_set_data_full(G_OBJECT(w), kPlaceKey, p, [](gpointer d) { delete static_cast<Place*>(d); });
  }
  // At least one pixel each way, so a control of zero size still gets a valid allocation.
  const Place now{x, y, std::max(1, width), std::max(1, height)};
  // Each sync places every widget again; stopping here avoids a new layout when nothing moved.
  if (p->x == now.x && p->y == now.y && p->w == now.w && p->h == now.h) return;
  *p = now;
  gtk_widget_queue_resize(w);
}

// TRUE means the rectangle is set and keeps GTK from working out its own position from the child's
// alignment.
gboolean on_child_position_cb(GtkOverlay*, GtkWidget* w, GdkRectangle* out, gpointer) {
  auto* p = static_cast<Place*>(g_object_get_data(G_OBJECT(w), kPlaceKey));

  if (!p) return FALSE;  // the drawing area: the whole overlay
  *out = GdkRectangle{p->x, p->y, p->w, p->h};
  return TRUE;
}

// Event positions are relative to the catcher, so its corner is added: a press at (5, 3) in a
// catcher at (100, 40) is (105, 43) in the scene. GTK's extra double-click events are dropped,
// since the plain presses arrive as well.
gboolean on_catcher_button_cb(GtkWidget* w, GdkEventButton* ev, gpointer self) {
  if (ev->button != 1 || (ev->type != GDK_BUTTON_PRESS && ev->type != GDK_BUTTON_RELEASE)) return FALSE;
  const Place* p = static_cast<Place*>(g_object_get_data(G_OBJECT(w), kPlaceKey));
  const double x = ev->x + (p ? p->x : 0), y = ev->y + (p ? p->y : 0);
  guarded_call("TGtkFmxScene.button",
               [&] { static_cast<TGtkFmxScene*>(self)->on_button(ev->type == GDK_BUTTON_PRESS, x, y); });
  return TRUE;
}

// While a button is held, motion keeps coming to the catcher that was pressed, so ev->x can be
// negative or beyond its width. Adding the corner still yields the right scene point.
gboolean on_catcher_motion_cb(GtkWidget* w, GdkEventMotion* ev, gpointer self) {
  const Place* p = static_cast<Place*>(g_object_get_data(G_OBJECT(w), kPlaceKey));
  const double x = ev->x + (p ? p->x : 0), y = ev->y + (p ? p->y : 0);
  guarded_call("TGtkFmxScene.motion", [&] { static_cast<TGtkFmxScene*>(self)->on_motion(x, y); });
  return TRUE;
}

// Entering a catcher is a move onto its control (a warped pointer brings no motion).
gboolean on_catcher_enter_cb(GtkWidget* w, GdkEventCrossing* ev, gpointer self) {
  const Place* p = static_cast<Place*>(g_object_get_data(G_OBJECT(w), kPlaceKey));
  const double x = ev->x + (p ? p->x : 0), y = ev->y + (p ? p->y : 0);
  guarded_call("TGtkFmxScene.enter", [&] { static_cast<TGtkFmxScene*>(self)->on_motion(x, y); });
  return FALSE;
}

gboolean on_catcher_leave_cb(GtkWidget* w, GdkEventCrossing* ev, gpointer self) {
  // Onto the next catcher of the same control is no leaving: its motion follows.
  if (ev->detail == GDK_NOTIFY_INFERIOR) return FALSE;
  const Place* p = static_cast<Place*>(g_object_get_data(G_OBJECT(w), kPlaceKey));
  const double x = ev->x + (p ? p->x : 0), y = ev->y + (p ? p->y : 0);
  guarded_call("TGtkFmxScene.leave", [&] { static_cast<TGtkFmxScene*>(self)->on_leave_at(x, y); });
  return FALSE;
}

std::string memo_text(GtkWidget* view) {
  GtkTextBuffer* buf = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
  GtkTextIter a, b;
  gtk_text_buffer_get_bounds(buf, &a, &b);
  gchar* t = gtk_text_buffer_get_text(buf, &a, &b, FALSE);
  std::string out = t ? t : "";
  g_free(t);
  return out;
}

}  // namespace

TGtkFmxScene::TGtkFmxScene(GtkWidget* window) : window_(window) {
  require_main_thread("TGtkFmxScene");
  // Held until the destructor, so window_ stays a valid object for the scene's whole life.
  g_object_ref(window_);
  // The window's content goes under an overlay.
  GtkWidget* content = gtk_bin_get_child(GTK_BIN(window_));
  overlay_ = gtk_overlay_new();
  if (content) {
    // The window may hold the only reference to its content, so removing it without this one could
    // destroy it. The removal must come before the overlay is added, as a GtkBin takes a single
    // child.
    g_object_ref(content);
    gtk_container_remove(GTK_CONTAINER(window_), content);
    gtk_container_add(GTK_CONTAINER(overlay_), content);
    g_object_unref(content);
  }
  gtk_container_add(GTK_CONTAINER(window_), overlay_);

  // The drawing takes no input; the pointer reaches the scene only through input-only
  // catchers over the controls that take it, so elsewhere the page below gets it.
  area_ = gtk_drawing_area_new();
  gtk_widget_set_app_paintable(area_, TRUE);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), area_);
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay_), area_, TRUE);
  g_signal_connect(area_, "draw", G_CALLBACK(on_draw_cb), this);
  g_signal_connect(overlay_, "size-allocate", G_CALLBACK(on_size_cb), this);
  // Connected without the scene as data, since the places are stored on the widgets; it may
  // therefore outlive the scene, unlike the other handlers.
  g_signal_connect(overlay_, "get-child-position", G_CALLBACK(on_child_position_cb), nullptr);
  g_signal_connect_after(area_, "realize", G_CALLBACK(on_realize_cb), this);
  gtk_widget_show(area_);
  gtk_widget_show(overlay_);

  form_ = std::make_shared<TFmxControl>();
  form_->Name = "MainForm";
  form_->HitTest = false;  // only the controls on it take the pointer
  fmx_set_main_form(form_);
  fmx_set_scene_changed_hook([this] { schedule(); });
}

TGtkFmxScene::~TGtkFmxScene() {
  require_main_thread("~TGtkFmxScene");
  // The hook captures this, so it goes first; nothing done below can then schedule another run.
  fmx_set_scene_changed_hook(nullptr);
  // A pending idle run holds a bare pointer to the scene.
  if (idle_) g_source_remove(idle_);
  idle_ = 0;
  // The iterator is advanced before the call, because drop_native erases the entry it was given.
  for (auto it = natives_.begin(); it != natives_.end();) drop_native(it++);
  for (GtkWidget* c : catchers_) {
    g_signal_handlers_disconnect_by_data(c, this);
    gtk_widget_destroy(c);
    g_object_unref(c);
  }
  catchers_.clear();
  // Cleared only if the main form is still ours, so that a form set by someone else stays.
  if (fmx_main_form() == form_.get()) fmx_set_main_form(nullptr);
  form_.reset();
  // Both widgets remain in the window after the scene is gone, so handlers that carry this must be
  // cut off.
  g_signal_handlers_disconnect_by_data(area_, this);
  g_signal_handlers_disconnect_by_data(overlay_, this);
  g_object_unref(window_);
}

void TGtkFmxScene::schedule() {
  // Any number of changes before the idle run lead to a single sync.
  if (idle_) return;
  // After the model has settled (the rest of this turn of the loop), before the repaint.
  idle_ = g_idle_add_full(G_PRIORITY_HIGH_IDLE, on_idle_cb, this, nullptr);
}

void TGtkFmxScene::on_idle() {
  // Cleared before the work, so a change made during sync can queue another run.
  idle_ = 0;
  sync();
}

// Creates or updates widgets for the controls found in the tree, then drops those whose control
// was not seen or no longer exists. The catchers follow last, because they are stacked under the
// surviving widgets.
void TGtkFmxScene::sync() {
  std::map<TFmxControl*, bool> seen;
  sync_native(form_.get(), seen);
  for (auto it = natives_.begin(); it != natives_.end();) {
    if (seen.count(it->first) && !it->second.control.expired()) {
      ++it;
    } else {
      drop_native(it++);
    }
  }
  update_input_shape();
  gtk_widget_queue_draw(area_);
}

// Walks the children depth first and marks each control that has a widget in seen, which sync uses
// to find the leftovers.
void TGtkFmxScene::sync_native(TFmxControl* c, std::map<TFmxControl*, bool>& seen) {
  for (const auto& child : c->Children()) {
    TFmxControl* k = child.get();
    auto* edit = dynamic_cast<TFmxEdit*>(k);
    auto* memo = dynamic_cast<TFmxMemo*>(k);
    auto* button = dynamic_cast<TFmxButton*>(k);
    if (edit || memo || button) {
      seen[k] = true;
      auto it = natives_.find(k);
      // A new control can be given the address of a freed one. The expired weak pointer tells them
      // apart, and the old widget is dropped instead of being taken over.
      if (it != natives_.end() && it->second.control.expired()) {
        drop_native(it);
        it = natives_.end();
      }
      if (it == natives_.end()) {
        Native n;
        n.control = child;
        if (edit) {
          n.widget = gtk_entry_new();
          g_signal_connect(n.widget, "changed", G_CALLBACK(on_text_changed_cb), this);
        } else if (memo) {
          n.widget = gtk_scrolled_window_new(nullptr, nullptr);
          n.text_view = gtk_text_view_new();
          gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(n.text_view), GTK_WRAP_WORD_CHAR);
          gtk_container_add(GTK_CONTAINER(n.widget), n.text_view);
          gtk_widget_show(n.text_view);
          g_signal_connect_data(gtk_text_view_get_buffer(GTK_TEXT_VIEW(n.text_view)), "changed",
                                G_CALLBACK(on_buffer_changed_cb), new std::pair<GtkWidget*, TGtkFmxScene*>(n.text_view, this),
                                free_pair, GConnectFlags(0));
        } else {
          n.widget = gtk_button_new();
          g_signal_connect(n.widget, "clicked", G_CALLBACK(on_clicked_cb), this);
        }
        // A new widget's reference is floating. Taking it over keeps the widget valid for
        // drop_native even after the overlay has let go of it.
        g_object_ref_sink(n.widget);
        gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), n.widget);
        n.shown_text = std::string(1, '\x01');  // never a model's text: set below
        it = natives_.emplace(k, std::move(n)).first;
      }
      Native& n = it->second;
      const TFmxRect r = k->AbsoluteRect();
      place(n.widget, static_cast<int>(r.Left), static_cast<int>(r.Top), static_cast<int>(r.Width),
            static_cast<int>(r.Height));
      gtk_widget_set_opacity(n.widget, k->AbsoluteOpacity());
      gtk_widget_set_visible(n.widget, k->AbsoluteVisible());
      const std::string& text = edit ? edit->Text : memo ? memo->Text : button->Text;
      // Text typed by the user is already in both the model and shown_text, so it is not pushed
      // back into the widget, which would disturb the cursor.
      if (text != n.shown_text) {
        n.shown_text = text;
        if (edit) {
          gtk_entry_set_text(GTK_ENTRY(n.widget), text.c_str());
        } else if (memo) {
          gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(n.text_view)), text.c_str(), -1);
        } else {
          gtk_button_set_label(GTK_BUTTON(n.widget), text.c_str());
        }
      }
    }
    sync_native(k, seen);
  }
  TFmxControl* focus = fmx_focused();
  // Only the outermost call handles focus, once all widgets exist, and only when the model's focus
  // has changed; otherwise each sync would pull the keyboard back.
  if (c == form_.get() && focus != focused_) {
    focused_ = focus;
    auto it = natives_.find(focus);
    // A memo's outer widget is just the scrolled window, so the focus must go to the text view
    // inside.
    if (it != natives_.end()) gtk_widget_grab_focus(it->second.text_view ? it->second.text_view : it->second.widget);
  }
}

void TGtkFmxScene::drop_native(std::map<TFmxControl*, Native>::iterator it) {
  GtkWidget* w = it->second.widget;
  // Forgetting the focus lets the next sync grab it again if the control gets a new widget.
  if (focused_ == it->first) focused_ = nullptr;
  // Erased before the widget is destroyed, so a signal sent during destruction finds no record
  // through native_of and is ignored.
  natives_.erase(it);
  g_signal_handlers_disconnect_by_data(w, this);
  gtk_widget_destroy(w);
  g_object_unref(w);
}

// The result points into natives_ and is valid only until its entry is erased. A memo is found by
// either of its two widgets.
TGtkFmxScene::Native* TGtkFmxScene::native_of(GtkWidget* w) {
  for (auto& [k, n] : natives_) {
    if (n.widget == w || n.text_view == w) return &n;
  }
  return nullptr;
}

void TGtkFmxScene::native_text_changed(GtkWidget* w) {
  Native* n = native_of(w);
  if (!n) return;
  std::shared_ptr<TFmxControl> c = n->control.lock();
  if (!c) return;
  if (auto* edit = dynamic_cast<TFmxEdit*>(c.get())) {
    edit->Text = gtk_entry_get_text(GTK_ENTRY(n->widget));
    // Keeping shown_text equal to the model marks this text as already displayed.
    n->shown_text = edit->Text;
  } else if (auto* memo = dynamic_cast<TFmxMemo*>(c.get())) {
    memo->Text = memo_text(n->text_view);
    n->shown_text = memo->Text;
  }
}

void TGtkFmxScene::native_clicked(GtkWidget* w) {
  Native* n = native_of(w);
  if (!n) return;
  // The locked pointer keeps the control alive while OnClick runs, even if the handler takes it
  // out of the scene.
  std::shared_ptr<TFmxControl> c = n->control.lock();
  if (c && c->OnClick) c->OnClick(c.get());
}

void TGtkFmxScene::update_input_shape() {
  // The drawing takes no input. Its windows may be native X windows (above the web view's
  // own, the toolkit makes them so), which the X server would hand the pointer whatever
  // GDK's pass-through says: an empty input shape lets it through there too.
  if (gtk_widget_get_realized(area_)) {
    cairo_region_t* none = cairo_region_create();
    gdk_window_input_shape_combine_region(gtk_widget_get_window(area_), none, 0, 0);
    GdkWindow* holder = gtk_widget_get_parent_window(area_);
    // The parent window is emptied only when it is a separate one. Doing the same to the overlay's
    // or the main window would cut off input to the content below.
    if (holder && holder != gtk_widget_get_window(overlay_) && holder != gtk_widget_get_window(window_)) {
      gdk_window_input_shape_combine_region(holder, none, 0, 0);
    }
    cairo_region_destroy(none);
  }
  cairo_region_t* region = cairo_region_create();
  hit_rects(*form_, 0, 0, true, region);
  // A region is split into horizontal bands: squares covering 0 to 10 and 5 to 15 on both axes
  // give three rectangles. One control may thus lie under several catchers, which is why
  // on_leave_at checks the position.
  const int n = cairo_region_num_rectangles(region);
  // Catchers are reused and their number never shrinks here: going from five rectangles to three
  // hides two of them for later.
  while (static_cast<int>(catchers_.size()) < n) {
    GtkWidget* c = gtk_event_box_new();
    // Without a visible window the event box has an input-only one, so it receives events and
    // paints nothing over the scene.
    gtk_event_box_set_visible_window(GTK_EVENT_BOX(c), FALSE);
    gtk_widget_add_events(c, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                 GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK);
    g_signal_connect(c, "button-press-event", G_CALLBACK(on_catcher_button_cb), this);
    g_signal_connect(c, "button-release-event", G_CALLBACK(on_catcher_button_cb), this);
    g_signal_connect(c, "motion-notify-event", G_CALLBACK(on_catcher_motion_cb), this);
    g_signal_connect(c, "enter-notify-event", G_CALLBACK(on_catcher_enter_cb), this);
    g_signal_connect(c, "leave-notify-event", G_CALLBACK(on_catcher_leave_cb), this);
    // This reference is given back in the destructor.
    g_object_ref_sink(c);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), c);
    catchers_.push_back(c);
  }
  for (int i = 0; i < static_cast<int>(catchers_.size()); ++i) {
    GtkWidget* c = catchers_[static_cast<size_t>(i)];
    if (i < n) {
      cairo_rectangle_int_t r;
      cairo_region_get_rectangle(region, i, &r);
      place(c, r.x, r.y, r.width, r.height);
      gtk_widget_show(c);
    } else {
      gtk_widget_hide(c);
    }
  }
  cairo_region_destroy(region);
  // The window system's own widgets lie above the catchers.
  for (auto& [k, native] : natives_) gtk_overlay_reorder_overlay(GTK_OVERLAY(overlay_), native.widget, -1);
}

void TGtkFmxScene::on_size(int width, int height) {
  // Size-allocate also comes for layouts that leave the size alone, including those place() asks
  // for; they need no new sync.
  if (form_->Width == width && form_->Height == height) return;
  form_->SetSize(static_cast<float>(width), static_cast<float>(height));
  schedule();
}

bool TGtkFmxScene::on_draw(cairo_t* cr) {
  paint(cr, form_.get());
  return false;
}

// A null root paints nothing. The root is drawn at the context's origin, whatever its X and Y.
void TGtkFmxScene::paint(cairo_t* cr, TFmxControl* root) {
  if (root) paint_control(cr, *root, true);
}

void TGtkFmxScene::on_button(bool press, double x, double y) {
  if (press) {
    pointer_.Down(form_.get(), static_cast<float>(x), static_cast<float>(y));
  } else {
    pointer_.Up(form_.get(), static_cast<float>(x), static_cast<float>(y));
  }
}

void TGtkFmxScene::on_motion(double x, double y) { pointer_.Move(form_.get(), static_cast<float>(x), static_cast<float>(y)); }

void TGtkFmxScene::on_leave_at(double x, double y) {
  // Still over a control (another catcher's band of it): the motion there decides.
  if (form_->ObjectAtPoint(static_cast<float>(x), static_cast<float>(y))) return;
  // No control lies at the point, so the pointer has really left them.
  pointer_.Leave();
}

}  // namespace qelt

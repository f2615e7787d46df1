// The toolkit's scene on GTK: the main form of the scene model laid over a window's
// content. The window's child moves into a GtkOverlay; above it lie a drawing area that
// paints the model with cairo and lets the pointer through, input-only catchers over the
// controls that take the pointer (so elsewhere the page below gets it), and the edits,
// memos and buttons of the model as GTK widgets at their places. Main thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/toolkit/fmx_scene.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _cairo cairo_t;

namespace qelt {

class TGtkFmxScene {
 public:
  // Makes the main form (fmx_main_form) and lays the layer over the window's content.
  explicit TGtkFmxScene(GtkWidget* window);
  ~TGtkFmxScene();
  TGtkFmxScene(const TGtkFmxScene&) = delete;
  TGtkFmxScene& operator=(const TGtkFmxScene&) = delete;

  TFmxControl* form() const noexcept { return form_.get(); }
  GtkWidget* drawing_area() const noexcept { return area_; }
  // Brings the GTK widgets and the input shape in line with the model now (otherwise done
  // at the main loop's next idle moment after a change).
  void sync();

  // Paints a tree of controls (the root's own place ignored).
  static void paint(cairo_t* cr, TFmxControl* root);

  // Signal handlers (C linkage callbacks reach them).
  void on_size(int width, int height);
  bool on_draw(cairo_t* cr);
  void on_button(bool press, double x, double y);
  void on_motion(double x, double y);
  void on_leave_at(double x, double y);
  void on_idle();
  void native_text_changed(GtkWidget* w);
  void native_clicked(GtkWidget* w);

 private:
  struct Native {
    std::weak_ptr<TFmxControl> control;
    GtkWidget* widget = nullptr;
    GtkWidget* text_view = nullptr;  // a memo's view inside its scrolled window
    std::string shown_text;
  };

  void schedule();
  void update_input_shape();
  void sync_native(TFmxControl* c, std::map<TFmxControl*, bool>& seen);
  void drop_native(std::map<TFmxControl*, Native>::iterator it);
  Native* native_of(GtkWidget* w);

  GtkWidget* window_;
  GtkWidget* overlay_ = nullptr;
  GtkWidget* area_ = nullptr;
  std::vector<GtkWidget*> catchers_;
  std::shared_ptr<TFmxControl> form_;
  TFmxPointer pointer_;
  std::map<TFmxControl*, Native> natives_;
  TFmxControl* focused_ = nullptr;
  unsigned idle_ = 0;
};

}  // namespace qelt

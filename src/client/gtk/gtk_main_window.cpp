/*
 * Joins GTK's signals on the top-level window and its content area to the state kept here and to
 * the owner's events. The C callbacks enter the object through guarded_call. Place and size come
 * from set_bounds or from configure events while the window is visible and not maximised, and
 * get_bounds falls back on those kept values. A content allocation passes through one idle source
 * before it reaches the resized event. Closing, whether asked by the program or by the user, ends
 * in on_delete, which asks close_query and then reports closed.
 */
#include "client/gtk/gtk_main_window.h"

#include <gtk/gtk.h>

#include "client/window/main_dispatcher.h"
#include "foundation/threads/guarded_call.h"

namespace qelt {

namespace {

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer self) {
  // Starts as true, so a call that ends without an answer leaves the window in place. TRUE stops
  // the signal before GTK's default handling would destroy the window.
  bool stop = true;
  guarded_call("TGtkMainWindow.delete", [&] { stop = static_cast<TGtkMainWindow*>(self)->on_delete(); });
  return stop ? TRUE : FALSE;
}

gboolean on_configure_event(GtkWidget*, GdkEvent*, gpointer self) {
  guarded_call("TGtkMainWindow.configure", [&] { static_cast<TGtkMainWindow*>(self)->on_configure(); });
  // FALSE lets GTK's own handling of the event go on.
  return FALSE;
}

gboolean on_state_event(GtkWidget*, GdkEventWindowState* ev, gpointer self) {
  const bool max = (ev->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  guarded_call("TGtkMainWindow.state", [&] { static_cast<TGtkMainWindow*>(self)->on_state(max); });
  return FALSE;
}

void on_size_allocate(GtkWidget*, GdkRectangle* a, gpointer self) {
  guarded_call("TGtkMainWindow.size", [&] { static_cast<TGtkMainWindow*>(self)->on_content_allocated(a->width, a->height); });
}

gboolean on_resize_idle_cb(gpointer self) {
  guarded_call("TGtkMainWindow.resize", [&] { static_cast<TGtkMainWindow*>(self)->on_resize_idle(); });
  return G_SOURCE_REMOVE;
}

}  // namespace

// The form stream's caption and client size, until the configuration's apply.
TGtkMainWindow::TGtkMainWindow() : form_(std::make_unique<TGtkForm>(719, 557, "Form4")) {
  require_main_thread("TGtkMainWindow");
  GtkWindow* w = GTK_WINDOW(form_->window());
  gtk_window_set_gravity(w, GDK_GRAVITY_NORTH_WEST);
  g_signal_connect(form_->window(), "delete-event", G_CALLBACK(on_delete_event), this);
  g_signal_connect(form_->window(), "configure-event", G_CALLBACK(on_configure_event), this);
  g_signal_connect(form_->window(), "window-state-event", G_CALLBACK(on_state_event), this);
  g_signal_connect(form_->content(), "size-allocate", G_CALLBACK(on_size_allocate), this);
}

TGtkMainWindow::~TGtkMainWindow() {
  require_main_thread("~TGtkMainWindow");
  // The idle source holds a bare pointer to this object, so it must not outlive it. The handlers
  // below go for the same reason, before form_ is destroyed with the members.
  if (resize_idle_ != 0) g_source_remove(resize_idle_);
  g_signal_handlers_disconnect_by_data(form_->window(), this);
  g_signal_handlers_disconnect_by_data(form_->content(), this);
}

TRectF TGtkMainWindow::client_rect() const {
  // No size has come through the idle pass yet while either value is 0; the form's own bounds
  // stand in until then.
  if (content_w_ > 0 && content_h_ > 0) return TRectF{0, 0, double(content_w_), double(content_h_)};
  return form_->bounds();
}

void TGtkMainWindow::set_bounds(int32_t left, int32_t top, int32_t width, int32_t height) {
  require_main_thread("TGtkMainWindow.set_bounds");
  left_ = left;
  top_ = top;
  width_ = width;
  height_ = height;
  GtkWindow* w = GTK_WINDOW(form_->window());
  // The default size counts for a window not yet shown, the resize for one already on screen.
  gtk_window_set_default_size(w, width, height);
  gtk_window_resize(w, width, height);
  gtk_window_move(w, left, top);
}

void TGtkMainWindow::get_bounds(int32_t& left, int32_t& top, int32_t& width, int32_t& height) const {
  require_main_thread("TGtkMainWindow.get_bounds");
  // A maximised or hidden window gives the kept values: one restored at (100, 80) with 900 x 600
  // still reports that while it fills the screen. The same holds in the closed event, since
  // on_delete has hidden the window by then.
  if (!maximized_ && gtk_widget_get_visible(form_->window())) {
    GtkWindow* w = GTK_WINDOW(form_->window());
    int x = 0, y = 0, cw = 0, ch = 0;
    gtk_window_get_position(w, &x, &y);
    gtk_window_get_size(w, &cw, &ch);
    left = x;
    top = y;
    width = cw;
    height = ch;
    return;
  }
  left = left_;
  top = top_;
  width = width_;
  height = height_;
}

void TGtkMainWindow::set_maximized(bool on) {
  require_main_thread("TGtkMainWindow.set_maximized");
  // This is only a request to the window manager. maximized_ changes when the state event arrives
  // in on_state, so get_bounds follows the old state until then.
  if (on) {
    gtk_window_maximize(GTK_WINDOW(form_->window()));
  } else {
    gtk_window_unmaximize(GTK_WINDOW(form_->window()));
  }
}

void TGtkMainWindow::set_caption(const std::string& text) {
  require_main_thread("TGtkMainWindow.set_caption");
  gtk_window_set_title(GTK_WINDOW(form_->window()), text.c_str());
}

void TGtkMainWindow::set_application_title(const std::string& text) {
  require_main_thread("TGtkMainWindow.set_application_title");
  g_set_application_name(text.c_str());
}

void TGtkMainWindow::show() {
  require_main_thread("TGtkMainWindow.show");
  form_->show();
}

void TGtkMainWindow::request_close() {
  require_main_thread("TGtkMainWindow.request_close");
  if (closed_) return;
  // GTK raises delete-event for this as for the frame's close button, so close_query can still
  // refuse.
  gtk_window_close(GTK_WINDOW(form_->window()));
}

bool TGtkMainWindow::on_delete() {
  if (closed_) return true;
  if (events_.close_query && !events_.close_query()) return true;
  // Set before the window is hidden and closed runs, so a close asked for from inside either one
  // does nothing and the event is given once.
  closed_ = true;
  gtk_widget_hide(form_->window());
  if (events_.closed) events_.closed();
  return true;  // the owner destroys the window
}

void TGtkMainWindow::on_configure() {
  // Without this test the maximised size would overwrite the restored one that get_bounds has to
  // return.
  if (maximized_ || !gtk_widget_get_visible(form_->window())) return;
  GtkWindow* w = GTK_WINDOW(form_->window());
  gtk_window_get_position(w, &left_, &top_);
  gtk_window_get_size(w, &width_, &height_);
}

void TGtkMainWindow::on_state(bool maximized) { maximized_ = maximized; }

// The web view is fitted to the content by its size request; a request changed inside the
// content's allocation is not acted on until something else asks for a new layout, so the
// view would keep its old size in a larger window. The size goes on from the next idle
// pass instead, once for a burst of allocations.
void TGtkMainWindow::on_content_allocated(int width, int height) {
  // The latest allocation wins: 800 x 600 followed by 1000 x 700 before the idle pass gives one
  // resized event, with 1000 x 700.
  allocated_w_ = width;
  allocated_h_ = height;
  if (resize_idle_ == 0) resize_idle_ = g_idle_add(on_resize_idle_cb, this);
}

void TGtkMainWindow::on_resize_idle() {
  // Cleared before the event: the source ends after this call, and an allocation caused by the
  // resized handler must be able to queue a new one.
  resize_idle_ = 0;
  on_content_size(allocated_w_, allocated_h_);
}

void TGtkMainWindow::on_content_size(int width, int height) {
  // An allocation that repeats the size stops here, so the layout that follows a resize does not
  // raise the event again.
  if (width == content_w_ && height == content_h_) return;
  content_w_ = width;
  content_h_ = height;
  if (events_.resized) events_.resized(TRectF{0, 0, double(width), double(height)});
}

}  // namespace qelt

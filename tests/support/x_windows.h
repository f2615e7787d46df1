// What window tests ask the X display about its windows (is a window with this title or
// class shown, where is it and how large, which states does it carry), answered over one
// connection that the test program keeps, instead of a new xdotool, xwininfo or xprop
// process for each look: a window wait asks every 100 ms, and each of those processes cost
// 7 to 20 ms of processor on a loaded machine, more than the look itself.
//
// The answers are the ones those tools give: a window is "visible" when it is mapped and
// viewable (xdotool's --onlyvisible), its name is _NET_WM_NAME or else WM_NAME, a window's
// place is its upper-left corner (outside its border) in root coordinates and its size is
// without the border (xwininfo's "Absolute upper-left" and "Width"/"Height"), and ids are
// decimal, as xdotool prints them and every X tool takes them. Errors come back as values
// (a window that went away between two looks is simply not there): XCB has no process-wide
// error handler to share with the toolkit's. Use after xvfb_session() has set DISPLAY.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qelt::testing {

struct XWindowGeometry {
  int x = -1, y = -1, w = -1, h = -1;
  bool operator==(const XWindowGeometry&) const = default;
};

class XWindows {
 public:
  XWindows() {
    int screen = 0;
    conn_ = xcb_connect(nullptr, &screen);
    if (xcb_connection_has_error(conn_)) return;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
    for (int i = 0; i < screen && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem > 0) root_ = it.data->root;
  }
  ~XWindows() { xcb_disconnect(conn_); }
  XWindows(const XWindows&) = delete;
  XWindows& operator=(const XWindows&) = delete;

  bool connected() const { return root_ != 0 && !xcb_connection_has_error(conn_); }

  // The first visible window, in the tree's order, whose name is exactly title; "" when none.
  std::string visible_named(const std::string& title) {
    for (xcb_window_t w : all_windows()) {
      if (name_of(w) == title && viewable(w)) return std::to_string(w);
    }
    return std::string();
  }
  // The first visible window whose WM_CLASS class (its second half) is exactly cls.
  std::string visible_of_class(const std::string& cls) {
    for (xcb_window_t w : all_windows()) {
      if (wm_class(std::to_string(w)).second == cls && viewable(w)) return std::to_string(w);
    }
    return std::string();
  }
  // The root's children that are mapped and viewable.
  int viewable_top_levels() {
    int n = 0;
    for (xcb_window_t w : children(root_)) n += viewable(w) ? 1 : 0;
    return n;
  }
  // The window's place and size; all -1 when there is no such window.
  XWindowGeometry geometry(const std::string& id) {
    XWindowGeometry g;
    const xcb_window_t w = window(id);
    if (w == 0) return g;
    Reply<xcb_get_geometry_reply_t> geo(xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, w), nullptr));
    if (!geo) return g;
    const int16_t border = static_cast<int16_t>(geo->border_width);
    Reply<xcb_translate_coordinates_reply_t> at(xcb_translate_coordinates_reply(
        conn_, xcb_translate_coordinates(conn_, w, root_, static_cast<int16_t>(-border), static_cast<int16_t>(-border)),
        nullptr));
    if (!at) return g;
    g.x = at->dst_x;
    g.y = at->dst_y;
    g.w = geo->width;
    g.h = geo->height;
    return g;
  }
  // The names of the atoms in an ATOM-list property of the window ("_NET_WM_STATE").
  std::vector<std::string> atom_names(const std::string& id, const std::string& property) {
    std::vector<std::string> names;
    const xcb_window_t w = window(id);
    const xcb_atom_t prop = atom(property);
    if (w == 0 || prop == XCB_ATOM_NONE) return names;
    Reply<xcb_get_property_reply_t> r(
        xcb_get_property_reply(conn_, xcb_get_property(conn_, 0, w, prop, XCB_ATOM_ATOM, 0, 1024), nullptr));
    if (!r || r->format != 32) return names;
    const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(r.get()));
    const int count = xcb_get_property_value_length(r.get()) / 4;
    for (int i = 0; i < count; ++i) names.push_back(atom_name(atoms[i]));
    return names;
  }
  // WM_CLASS's two halves (instance, class).
  std::pair<std::string, std::string> wm_class(const std::string& id) {
    const std::string v = property_text(window(id), XCB_ATOM_WM_CLASS);
    const size_t nul = v.find('\0');
    if (nul == std::string::npos) return {v, std::string()};
    std::string cls = v.substr(nul + 1);
    if (!cls.empty() && cls.back() == '\0') cls.pop_back();
    return {v.substr(0, nul), cls};
  }
  // Whether the root window carries the property (a window manager's
  // _NET_SUPPORTING_WM_CHECK).
  bool root_has(const std::string& property) {
    const xcb_atom_t prop = atom(property);
    if (prop == XCB_ATOM_NONE) return false;
    Reply<xcb_get_property_reply_t> r(
        xcb_get_property_reply(conn_, xcb_get_property(conn_, 0, root_, prop, XCB_ATOM_ANY, 0, 1), nullptr));
    return r && r->type != XCB_ATOM_NONE && xcb_get_property_value_length(r.get()) > 0;
  }

 private:
  template <class T>
  struct Free {
    void operator()(T* p) const { std::free(p); }
  };
  template <class T>
  using Reply = std::unique_ptr<T, Free<T>>;

  static xcb_window_t window(const std::string& id) {
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) return 0;
    return static_cast<xcb_window_t>(std::strtoul(id.c_str(), nullptr, 10));
  }

  std::vector<xcb_window_t> children(xcb_window_t w) {
    std::vector<xcb_window_t> out;
    Reply<xcb_query_tree_reply_t> r(xcb_query_tree_reply(conn_, xcb_query_tree(conn_, w), nullptr));
    if (!r) return out;
    const xcb_window_t* c = xcb_query_tree_children(r.get());
    out.assign(c, c + xcb_query_tree_children_length(r.get()));
    return out;
  }
  // Every window under the root, each before its children, siblings bottom to top.
  std::vector<xcb_window_t> all_windows() {
    std::vector<xcb_window_t> out;
    add_subtree(root_, out);
    return out;
  }
  void add_subtree(xcb_window_t w, std::vector<xcb_window_t>& out) {
    for (xcb_window_t c : children(w)) {
      out.push_back(c);
      add_subtree(c, out);
    }
  }
  bool viewable(xcb_window_t w) {
    Reply<xcb_get_window_attributes_reply_t> r(
        xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, w), nullptr));
    return r && r->map_state == XCB_MAP_STATE_VIEWABLE;
  }
  std::string name_of(xcb_window_t w) {
    const xcb_atom_t net_name = atom("_NET_WM_NAME");
    if (net_name != XCB_ATOM_NONE) {
      std::string n = property_text(w, net_name);
      if (!n.empty()) return n;
    }
    return property_text(w, XCB_ATOM_WM_NAME);
  }
  std::string property_text(xcb_window_t w, xcb_atom_t prop) {
    if (w == 0) return std::string();
    Reply<xcb_get_property_reply_t> r(
        xcb_get_property_reply(conn_, xcb_get_property(conn_, 0, w, prop, XCB_ATOM_ANY, 0, 4096), nullptr));
    if (!r || r->format != 8) return std::string();
    return std::string(static_cast<const char*>(xcb_get_property_value(r.get())),
                       static_cast<size_t>(xcb_get_property_value_length(r.get())));
  }
  xcb_atom_t atom(const std::string& name) {
    const std::lock_guard<std::mutex> hold(atoms_m_);
    for (const auto& [n, a] : atoms_) {
      if (n == name) return a;
    }
    Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(
        conn_, xcb_intern_atom(conn_, 1, static_cast<uint16_t>(name.size()), name.c_str()), nullptr));
    const xcb_atom_t a = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    if (a != XCB_ATOM_NONE) atoms_.emplace_back(name, a);
    return a;
  }
  std::string atom_name(xcb_atom_t a) {
    Reply<xcb_get_atom_name_reply_t> r(xcb_get_atom_name_reply(conn_, xcb_get_atom_name(conn_, a), nullptr));
    if (!r) return std::string();
    return std::string(xcb_get_atom_name_name(r.get()), static_cast<size_t>(xcb_get_atom_name_name_length(r.get())));
  }

  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
  std::mutex atoms_m_;  // the connection itself may be used from any thread
  std::vector<std::pair<std::string, xcb_atom_t>> atoms_;
};

// The test program's one connection to its display, made on first use.
inline XWindows& x_windows() {
  static XWindows windows;
  return windows;
}

}  // namespace qelt::testing

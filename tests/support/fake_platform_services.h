// The screen, the clipboard and the file dialogs without a window system: set what they
// answer, read what they were asked.
#pragma once

#include <string>
#include <vector>

#include "client/window/client_platform.h"

namespace qelt::testing {

class FakeWorkArea : public IWorkArea {
 public:
  TRectF work_area() const override { return area; }
  double scale() const override { return scale_factor; }
  bool keyboard_visible() const override { return keyboard; }
  TRectF area{0, 0, 1280, 800};
  double scale_factor = 1;
  bool keyboard = false;
};

class FakeClipboard : public IClipboard {
 public:
  bool has_text() const override { return holds_text; }
  std::string text() const override { return holds_text ? content : std::string(); }
  void set_text(std::string_view t) override {
    content = std::string(t);
    holds_text = true;
  }
  std::string content;
  bool holds_text = false;
};

// Answers each dialog with the next prepared answer (empty: cancelled) and keeps the titles.
class FakeDialogs : public IDialogs {
 public:
  std::vector<std::string> open_files(const std::string& title, const std::vector<TFileFilter>& filters,
                                      bool multiple) override {
    titles.push_back(title);
    last_filters = filters;
    last_multiple = multiple;
    return next_files;
  }
  std::string select_folder(const std::string& title) override {
    titles.push_back(title);
    return next_folder;
  }
  std::string save_file(const std::string& title, const std::string& suggested_name,
                        const std::vector<TFileFilter>& filters) override {
    titles.push_back(title);
    last_suggested = suggested_name;
    last_filters = filters;
    return next_save;
  }
  std::vector<std::string> next_files;
  std::string next_folder;
  std::string next_save;
  std::vector<std::string> titles;
  std::vector<TFileFilter> last_filters;
  std::string last_suggested;
  bool last_multiple = false;
};

}  // namespace qelt::testing

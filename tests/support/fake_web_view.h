// A web view and a form without a window system: the view records what the logic asked
// of it, and a test plays the page's side by calling the events the view would report.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/window/client_platform.h"

namespace qelt::testing {

class FakeForm : public INativeForm {
 public:
  explicit FakeForm(TRectF b = {0, 0, 800, 600}) : bounds_(b) {}
  TRectF bounds() const override { return bounds_; }
  TRectF bounds_;
};

class FakeWebView : public IWebView {
 public:
  explicit FakeWebView(TWebViewConfig config) : config(std::move(config)) {}

  void set_events(IWebViewEvents* e) override { events = e; }
  void load_url(const std::string& u, uint32_t cache_policy) override {
    loads.emplace_back(u, cache_policy);
    current_url = u;
  }
  void load_html(const std::string& content, const std::string& base_url) override {
    html_loads.emplace_back(content, base_url);
    current_url = base_url;
  }
  void evaluate_script(const char* script, size_t length) override { scripts.emplace_back(script, length); }
  void reload() override { ++reloads; }
  void stop() override { ++stops; }
  bool is_loading() const override { return loading; }
  bool can_go_back() const override { return back_ok; }
  bool can_go_forward() const override { return forward_ok; }
  void go_back() override { ++backs; }
  void go_forward() override { ++forwards; }
  std::string url() const override { return current_url; }
  bool is_hidden() const override { return hidden; }
  void show() override {
    hidden = false;
    ++shows;
  }
  void hide() override {
    hidden = true;
    ++hides;
  }
  void attach(INativeForm* f) override { form_ = f; }
  INativeForm* form() const override { return form_; }
  void set_frame(const TRectF& r) override {
    frame_ = r;
    frames.push_back(r);
  }
  TRectF frame() const override { return frame_; }
  std::optional<TBitmapData> snapshot() override { return picture; }

  // The page's side: a navigation that commits uri and finishes there.
  void navigate_and_commit(const std::string& uri) {
    current_url = uri;
    if (!events) return;
    events->decide_navigation(uri);
    events->load_started();
    events->load_committed(uri);
    events->load_finished();
  }
  // A prompt of the page; its answer.
  std::string prompt(const std::string& message, const std::string& default_text) {
    std::string answer = "<untouched>";
    if (events) events->script_dialog(TScriptDialogKind::kPrompt, message, default_text, answer);
    return answer;
  }

  TWebViewConfig config;
  IWebViewEvents* events = nullptr;
  std::vector<std::pair<std::string, uint32_t>> loads;
  std::vector<std::pair<std::string, std::string>> html_loads;
  std::vector<std::string> scripts;
  std::vector<TRectF> frames;
  std::string current_url;
  std::optional<TBitmapData> picture;
  int reloads = 0, stops = 0, backs = 0, forwards = 0, shows = 0, hides = 0;
  bool loading = false, back_ok = false, forward_ok = false, hidden = true;

 private:
  INativeForm* form_ = nullptr;
  TRectF frame_;
};

// Hands out FakeWebViews and keeps a pointer to the last one (owned by the caller).
class FakeWebViewFactory : public IWebViewFactory {
 public:
  std::unique_ptr<IWebView> create(const TWebViewConfig& config) override {
    auto v = std::make_unique<FakeWebView>(config);
    last = v.get();
    ++made;
    return v;
  }
  FakeWebView* last = nullptr;
  int made = 0;
};

}  // namespace qelt::testing

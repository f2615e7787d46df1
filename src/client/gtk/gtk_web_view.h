// The web view of the seam on WebKitGTK, and the form it sits on (a GTK window whose
// content is a fixed-position container). Main thread only: every operation checks it.
#pragma once

#include <memory>
#include <string>

#include "client/window/client_platform.h"

// GTK's types, without its headers in ours.
typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace qelt {

// A top-level window with a fixed-position content area, the native form of a browser
// control.
class TGtkForm : public INativeForm {
 public:
  TGtkForm(int width, int height, const std::string& title);
  ~TGtkForm() override;
  TGtkForm(const TGtkForm&) = delete;
  TGtkForm& operator=(const TGtkForm&) = delete;

  TRectF bounds() const override;
  void show();
  GtkWidget* window() const noexcept { return window_; }
  GtkWidget* content() const noexcept { return fixed_; }

 private:
  GtkWidget* window_;
  GtkWidget* fixed_;
};

class TGtkWebView : public IWebView {
 public:
  explicit TGtkWebView(const TWebViewConfig& config);
  ~TGtkWebView() override;
  TGtkWebView(const TGtkWebView&) = delete;
  TGtkWebView& operator=(const TGtkWebView&) = delete;

  void set_events(IWebViewEvents* events) override;
  void load_url(const std::string& url, uint32_t cache_policy) override;
  void load_html(const std::string& content, const std::string& base_url) override;
  void evaluate_script(const char* script, size_t length) override;
  void reload() override;
  void stop() override;
  bool is_loading() const override;
  bool can_go_back() const override;
  bool can_go_forward() const override;
  void go_back() override;
  void go_forward() override;
  std::string url() const override;
  bool is_hidden() const override;
  void show() override;
  void hide() override;
  void attach(INativeForm* form) override;
  INativeForm* form() const override { return form_; }
  void set_frame(const TRectF& r) override;
  TRectF frame() const override { return frame_; }
  std::optional<TBitmapData> snapshot() override;

  WebKitWebView* native() const noexcept { return view_; }
  IWebViewEvents* events() const noexcept { return events_; }

 private:
  WebKitWebView* view_;
  IWebViewEvents* events_ = nullptr;
  INativeForm* form_ = nullptr;
  TRectF frame_;
};

class TGtkWebViewFactory : public IWebViewFactory {
 public:
  std::unique_ptr<IWebView> create(const TWebViewConfig& config) override;
};

}  // namespace qelt

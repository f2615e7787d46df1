#include "client/gtk/gtk_web_view.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <vector>

#include "client/gtk/gtk_sandbox.h"
#include "client/window/main_dispatcher.h"
#include "foundation/threads/guarded_call.h"

namespace qelt {

namespace {

TGtkWebView* owner_of(gpointer data) { return static_cast<TGtkWebView*>(data); }

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  require_main_thread("TGtkWebView.decide-policy");
  IWebViewEvents* events = owner_of(data)->events();
  guarded_call("TGtkWebView.decide-policy", [&] {
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (!events || events->decide_navigation(uri ? uri : "")) {
          webkit_policy_decision_use(decision);
        } else {
          webkit_policy_decision_ignore(decision);
        }
        return;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
        // No second view: the request is refused here and, when the events say so,
        // loaded in this one.
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        std::string target = uri ? uri : "";
        webkit_policy_decision_ignore(decision);
        if (events) events->new_window_requested(target, false);
        return;
      }
      case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
        webkit_policy_decision_use(decision);
        return;
    }
    webkit_policy_decision_use(decision);
  });
  (void)view;
  return TRUE;
}

// Should a new-window request still reach "create", no view is made either.
GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
  require_main_thread("TGtkWebView.create");
  IWebViewEvents* events = owner_of(data)->events();
  guarded_call("TGtkWebView.create", [&] {
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (events) events->new_window_requested(uri ? uri : "", false);
  });
  (void)view;
  return nullptr;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  require_main_thread("TGtkWebView.load-changed");
  IWebViewEvents* events = owner_of(data)->events();
  if (!events) return;
  guarded_call("TGtkWebView.load-changed", [&] {
    switch (event) {
      case WEBKIT_LOAD_STARTED:
        events->load_started();
        break;
      case WEBKIT_LOAD_REDIRECTED:
        events->load_redirected();
        break;
      case WEBKIT_LOAD_COMMITTED: {
        const char* uri = webkit_web_view_get_uri(view);
        events->load_committed(uri ? uri : "");
        break;
      }
      case WEBKIT_LOAD_FINISHED:
        events->load_finished();
        break;
    }
  });
}

gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent event, gchar* uri, GError* error, gpointer data) {
  require_main_thread("TGtkWebView.load-failed");
  IWebViewEvents* events = owner_of(data)->events();
  if (events) {
    guarded_call("TGtkWebView.load-failed", [&] {
      events->load_failed(error ? error->code : -1, error && error->message ? error->message : "");
    });
  }
  (void)view;
  (void)event;
  (void)uri;
  // No error page of the view's own: the page that was there stays.
  return TRUE;
}

gboolean on_authenticate(WebKitWebView* view, WebKitAuthenticationRequest* request, gpointer data) {
  require_main_thread("TGtkWebView.authenticate");
  IWebViewEvents* events = owner_of(data)->events();
  TAuthScheme scheme = TAuthScheme::kOther;
  switch (webkit_authentication_request_get_scheme(request)) {
    case WEBKIT_AUTHENTICATION_SCHEME_DEFAULT:
      scheme = TAuthScheme::kDefault;
      break;
    case WEBKIT_AUTHENTICATION_SCHEME_HTTP_BASIC:
      scheme = TAuthScheme::kHttpBasic;
      break;
    case WEBKIT_AUTHENTICATION_SCHEME_HTTP_DIGEST:
      scheme = TAuthScheme::kHttpDigest;
      break;
    case WEBKIT_AUTHENTICATION_SCHEME_SERVER_TRUST_EVALUATION_REQUESTED:
      scheme = TAuthScheme::kServerTrust;
      break;
    default:
      break;
  }
  TAuthAnswer answer = TAuthAnswer::kCancel;
  if (events) guarded_call("TGtkWebView.authenticate", [&] { answer = events->authenticate(scheme); });
  if (answer == TAuthAnswer::kContinueWithoutCredential) {
    webkit_authentication_request_authenticate(request, nullptr);
  } else {
    webkit_authentication_request_cancel(request);
  }
  (void)view;
  return TRUE;  // answered: no dialog
}

gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer data) {
  require_main_thread("TGtkWebView.script-dialog");
  IWebViewEvents* events = owner_of(data)->events();
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  const char* message = webkit_script_dialog_get_message(dialog);
  std::string answer;
  bool yes = true;
  TScriptDialogKind kind = TScriptDialogKind::kAlert;
  std::string default_text;
  switch (type) {
    case WEBKIT_SCRIPT_DIALOG_ALERT:
      kind = TScriptDialogKind::kAlert;
      break;
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      kind = TScriptDialogKind::kConfirm;
      break;
    case WEBKIT_SCRIPT_DIALOG_PROMPT: {
      kind = TScriptDialogKind::kPrompt;
      const char* d = webkit_script_dialog_prompt_get_default_text(dialog);
      default_text = d ? d : "";
      break;
    }
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      kind = TScriptDialogKind::kBeforeUnload;
      break;
  }
  if (events) {
    if (!guarded_call("TGtkWebView.script-dialog", [&] {
          yes = events->script_dialog(kind, message ? message : "", default_text, answer);
        })) {
      answer.clear();
    }
  }
  if (kind == TScriptDialogKind::kPrompt) {
    // Always a text, never null: the page's prompt gets "" rather than null.
    webkit_script_dialog_prompt_set_text(dialog, answer.c_str());
  } else if (kind == TScriptDialogKind::kConfirm || kind == TScriptDialogKind::kBeforeUnload) {
    webkit_script_dialog_confirm_set_confirmed(dialog, yes ? TRUE : FALSE);
  }
  (void)view;
  return TRUE;  // answered: no dialog
}

struct SnapshotWait {
  bool done = false;
  cairo_surface_t* surface = nullptr;
};

void on_snapshot_ready(GObject* source, GAsyncResult* result, gpointer data) {
  auto* wait = static_cast<SnapshotWait*>(data);
  GError* error = nullptr;
  wait->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (error) g_error_free(error);
  wait->done = true;
}

}  // namespace

// --- the form ---

TGtkForm::TGtkForm(int width, int height, const std::string& title) {
  require_main_thread("TGtkForm");
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref_sink(window_);
  gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
  fixed_ = gtk_fixed_new();
  gtk_container_add(GTK_CONTAINER(window_), fixed_);
  gtk_widget_show(fixed_);
}

TGtkForm::~TGtkForm() {
  require_main_thread("~TGtkForm");
  gtk_widget_destroy(window_);
  g_object_unref(window_);
}

TRectF TGtkForm::bounds() const {
  require_main_thread("TGtkForm.bounds");
  int w = 0;
  int h = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
  return TRectF{0, 0, static_cast<double>(w), static_cast<double>(h)};
}

void TGtkForm::show() {
  require_main_thread("TGtkForm.show");
  gtk_widget_show(window_);
}

// --- the web view ---

TGtkWebView::TGtkWebView(const TWebViewConfig& config) {
  require_main_thread("TGtkWebView");
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (!config.user_script.empty()) {
    std::vector<const char*> allow;
    for (const std::string& p : config.user_script_allow_list) allow.push_back(p.c_str());
    allow.push_back(nullptr);
    WebKitUserScript* script = webkit_user_script_new(
        config.user_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        config.user_script_allow_list.empty() ? nullptr : allow.data(), nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, config.javascript_enabled ? TRUE : FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings,
                                                                config.javascript_can_open_windows ? TRUE : FALSE);
  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", qelt_web_context(), "user-content-manager", content,
                   "settings", settings, nullptr));
  g_object_ref_sink(view_);
  g_object_unref(content);
  g_object_unref(settings);
  // A certificate the system does not trust fails the load.
  webkit_website_data_manager_set_tls_errors_policy(webkit_web_view_get_website_data_manager(view_),
                                                    WEBKIT_TLS_ERRORS_POLICY_FAIL);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
  g_signal_connect(view_, "authenticate", G_CALLBACK(on_authenticate), this);
  g_signal_connect(view_, "script-dialog", G_CALLBACK(on_script_dialog), this);
}

TGtkWebView::~TGtkWebView() {
  require_main_thread("~TGtkWebView");
  g_signal_handlers_disconnect_by_data(view_, this);
  events_ = nullptr;
  GtkWidget* w = GTK_WIDGET(view_);
  if (GtkWidget* parent = gtk_widget_get_parent(w)) gtk_container_remove(GTK_CONTAINER(parent), w);
  gtk_widget_destroy(w);
  g_object_unref(view_);
}

void TGtkWebView::set_events(IWebViewEvents* events) {
  require_main_thread("TGtkWebView.set_events");
  events_ = events;
}

void TGtkWebView::load_url(const std::string& url, uint32_t cache_policy) {
  require_main_thread("TGtkWebView.load_url");
  // WebKitGTK has no cache policy per request; with caching off the context keeps none.
  webkit_web_context_set_cache_model(webkit_web_view_get_context(view_), cache_policy == 1
                                                                             ? WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER
                                                                             : WEBKIT_CACHE_MODEL_WEB_BROWSER);
  webkit_web_view_load_uri(view_, url.c_str());
}

void TGtkWebView::load_html(const std::string& content, const std::string& base_url) {
  require_main_thread("TGtkWebView.load_html");
  webkit_web_view_load_html(view_, content.c_str(), base_url.empty() ? nullptr : base_url.c_str());
}

void TGtkWebView::evaluate_script(const char* script, size_t length) {
  require_main_thread("TGtkWebView.evaluate_script");
  webkit_web_view_evaluate_javascript(view_, script, static_cast<gssize>(length), nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

void TGtkWebView::reload() {
  require_main_thread("TGtkWebView.reload");
  webkit_web_view_reload(view_);
}

void TGtkWebView::stop() {
  require_main_thread("TGtkWebView.stop");
  webkit_web_view_stop_loading(view_);
}

bool TGtkWebView::is_loading() const {
  require_main_thread("TGtkWebView.is_loading");
  return webkit_web_view_is_loading(view_);
}

bool TGtkWebView::can_go_back() const {
  require_main_thread("TGtkWebView.can_go_back");
  return webkit_web_view_can_go_back(view_);
}

bool TGtkWebView::can_go_forward() const {
  require_main_thread("TGtkWebView.can_go_forward");
  return webkit_web_view_can_go_forward(view_);
}

void TGtkWebView::go_back() {
  require_main_thread("TGtkWebView.go_back");
  webkit_web_view_go_back(view_);
}

void TGtkWebView::go_forward() {
  require_main_thread("TGtkWebView.go_forward");
  webkit_web_view_go_forward(view_);
}

std::string TGtkWebView::url() const {
  require_main_thread("TGtkWebView.url");
  const char* uri = webkit_web_view_get_uri(view_);
  return uri ? uri : "";
}

bool TGtkWebView::is_hidden() const {
  require_main_thread("TGtkWebView.is_hidden");
  return !gtk_widget_get_visible(GTK_WIDGET(view_));
}

void TGtkWebView::show() {
  require_main_thread("TGtkWebView.show");
  gtk_widget_show(GTK_WIDGET(view_));
}

void TGtkWebView::hide() {
  require_main_thread("TGtkWebView.hide");
  gtk_widget_hide(GTK_WIDGET(view_));
}

void TGtkWebView::attach(INativeForm* form) {
  require_main_thread("TGtkWebView.attach");
  if (form == form_) return;
  GtkWidget* w = GTK_WIDGET(view_);
  if (GtkWidget* parent = gtk_widget_get_parent(w)) gtk_container_remove(GTK_CONTAINER(parent), w);
  form_ = nullptr;
  auto* gtk_form = dynamic_cast<TGtkForm*>(form);
  if (gtk_form == nullptr) return;
  gtk_fixed_put(GTK_FIXED(gtk_form->content()), w, static_cast<int>(frame_.Left), static_cast<int>(frame_.Top));
  form_ = form;
}

void TGtkWebView::set_frame(const TRectF& r) {
  require_main_thread("TGtkWebView.set_frame");
  frame_ = r;
  GtkWidget* w = GTK_WIDGET(view_);
  gtk_widget_set_size_request(w, static_cast<int>(r.Width()), static_cast<int>(r.Height()));
  if (GtkWidget* parent = gtk_widget_get_parent(w); parent && GTK_IS_FIXED(parent)) {
    gtk_fixed_move(GTK_FIXED(parent), w, static_cast<int>(r.Left), static_cast<int>(r.Top));
  }
}

std::optional<TBitmapData> TGtkWebView::snapshot() {
  require_main_thread("TGtkWebView.snapshot");
  SnapshotWait wait;
  webkit_web_view_get_snapshot(view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               on_snapshot_ready, &wait);
  {
    // The picture comes through the main loop; queued calls wait until it is here.
    std::optional<TMainDispatcher::TModalHold> hold;
    if (TMainDispatcher* d = main_dispatcher()) hold.emplace(*d);
    while (!wait.done) g_main_context_iteration(nullptr, TRUE);
  }
  if (wait.surface == nullptr) return std::nullopt;
  const int w = cairo_image_surface_get_width(wait.surface);
  const int h = cairo_image_surface_get_height(wait.surface);
  std::optional<TBitmapData> out;
  if (cairo_surface_get_type(wait.surface) == CAIRO_SURFACE_TYPE_IMAGE && w > 0 && h > 0) {
    cairo_surface_flush(wait.surface);
    TBitmapData b;
    b.width = w;
    b.height = h;
    b.stride = w * 4;
    double sx = 1;
    double sy = 1;
    cairo_surface_get_device_scale(wait.surface, &sx, &sy);
    b.scale = sx;
    const int src_stride = cairo_image_surface_get_stride(wait.surface);
    const unsigned char* src = cairo_image_surface_get_data(wait.surface);
    b.pixels.resize(static_cast<size_t>(b.stride) * static_cast<size_t>(h));
    for (int y = 0; y < h; ++y) {
      std::memcpy(b.pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(b.stride),
                  src + static_cast<size_t>(y) * static_cast<size_t>(src_stride), static_cast<size_t>(b.stride));
    }
    out = std::move(b);
  }
  cairo_surface_destroy(wait.surface);
  return out;
}

std::unique_ptr<IWebView> TGtkWebViewFactory::create(const TWebViewConfig& config) {
  return std::make_unique<TGtkWebView>(config);
}

}  // namespace qelt

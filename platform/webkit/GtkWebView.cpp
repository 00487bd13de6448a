// The real web view: WebKitGTK 4.1 on GTK 3.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/Json.h"
#include "platform/webkit/Backend.h"
#include "platform/webkit/WKWebView.h"

namespace platform::webkit::gtk {
namespace {

namespace pf = platform::foundation;
// Names the slot on the WebKit widget that holds a pointer back to its GtkWebView. build() fills
// it, the destructor clears it, and onSchemeRequest reads it to find the view a request came from.
constexpr const char* kWrapperKey = "tessaly-wkwebview";

// GTK is started on the first call, and the answer is kept: after a failure no later call tries
// again.
bool gtkReady() {
  static const bool ready = gtk_init_check(nullptr, nullptr);
  return ready;
}

// Cancelled loads get the URL error domain and its cancelled code, whatever the fallbacks. A
// script error keeps both fallbacks; any other error keeps the fallback domain but carries the
// engine's code. A null error yields the fallbacks with no description set.
pf::Error errorFrom(const GError* error, const char* fallbackDomain, std::int64_t fallbackCode) {
  pf::Error out;
  out.domain = fallbackDomain;
  out.code = fallbackCode;
  if (error) {
    if (error->domain == WEBKIT_NETWORK_ERROR && error->code == WEBKIT_NETWORK_ERROR_CANCELLED) {
      out.domain = pf::NSURLErrorDomain;
      out.code = pf::NSURLErrorCancelled;
    } else if (error->domain != WEBKIT_JAVASCRIPT_ERROR) {
      out.code = error->code;
    }
    out.description = error->message ? error->message : "";
  }
  return out;
}

// A JavaScript value as JSON carries it; absent for undefined and for what JSON cannot hold.
std::optional<pf::Value> valueOf(JSCValue* value) {
  if (!value || jsc_value_is_undefined(value)) return std::nullopt;
  char* json = jsc_value_to_json(value, 0);
  if (!json) return std::nullopt;
  auto parsed = pf::parseJSON(json);
  g_free(json);
  return parsed;
}

// Answers one request for a custom scheme. The response head and the data chunks are gathered
// here, and the engine gets them in one piece at didFinish. done_ is set by the first finish or
// failure, and later calls then do nothing, since a request may be answered only once.
class GtkSchemeTask : public WKURLSchemeTask {
 public:
  // The extra reference keeps the request alive after the engine's callback returns, so a handler
  // may hold the task and answer later.
  explicit GtkSchemeTask(WebKitURISchemeRequest* request)
      : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    url_ = uri ? uri : "";
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    method_ = method ? method : "GET";
  }
  ~GtkSchemeTask() override {
    // WebKit waits for every request it handed out; one its handler dropped fails here.
    if (!done_) {
      GError* error = g_error_new_literal(WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED, "cancelled");
      webkit_uri_scheme_request_finish_error(request_, error);
      g_error_free(error);
    }
    g_object_unref(request_);
  }
  const std::string& requestURL() const override { return url_; }
  const std::string& httpMethod() const override { return method_; }
  void didReceiveResponse(const HTTPURLResponse& response) override {
    if (!done_) response_ = response;
  }
  void didReceiveData(std::string data) override {
    if (!done_) body_ += data;
  }
  void didFinish() override {
    if (done_) return;
    done_ = true;
    // A handler that finishes without having sent a response gets status 200 and no header fields.
    HTTPURLResponse head = response_.value_or(HTTPURLResponse{url_, 200, "HTTP/1.1", {}});
    // The body moves into a heap string that the bytes object deletes when its last user is done,
    // so the data is not copied again and can outlive this task.
    auto* holder = new std::string(std::move(body_));
    GBytes* bytes = g_bytes_new_with_free_func(
        holder->data(), holder->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, holder);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* answer =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(answer, static_cast<guint>(head.statusCode), nullptr);
    std::string type = head.value("Content-Type");
    if (!type.empty()) webkit_uri_scheme_response_set_content_type(answer, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : head.headerFields)
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(answer, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request_, answer);
    g_object_unref(answer);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }
  void didFailWithError(const pf::Error& error) override {
    if (done_) return;
    done_ = true;
    GError* failure =
        g_error_new_literal(WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_FAILED, error.description.c_str());
    webkit_uri_scheme_request_finish_error(request_, failure);
    g_error_free(failure);
  }

 private:
  WebKitURISchemeRequest* request_;
  std::string url_;
  std::string method_;
  std::optional<HTTPURLResponse> response_;
  std::string body_;
  bool done_ = false;
};

class GtkWebView;

// Data of one script-message signal. The signal keeps the raw pointer, so a route must stay at its
// address until the destructor has disconnected it.
struct MessageRoute {
  GtkWebView* owner;
  std::string name;
};

// A web view is made in two steps: the constructor stores frame and configuration, and build()
// makes the widget. The methods that pass view_ to the engine need build() to have run. Signals
// from the widget arrive at loadChanged, loadFailed, processTerminated and decidePolicy, which
// tell the navigation delegate; script messages and scheme requests go to the handlers of the
// configuration.
class GtkWebView : public WKWebView {
 public:
  GtkWebView(pf::CGRect frame, std::shared_ptr<WKWebViewConfiguration> configuration);
  ~GtkWebView() override;

  void build();
  void load(const URLRequest& request) override {
    WebKitURIRequest* uri = webkit_uri_request_new(request.url.c_str());
    webkit_web_view_load_request(view_, uri);
    g_object_unref(uri);
  }
  void reload() override { webkit_web_view_reload(view_); }
  void stopLoading() override { webkit_web_view_stop_loading(view_); }
  void evaluateJavaScript(const std::string& script, JavaScriptCompletion completion) override;
  std::string url() const override {
    const char* uri = webkit_web_view_get_uri(view_);
    return uri ? uri : "";
  }
  bool isLoading() const override { return webkit_web_view_is_loading(view_); }
  void setInspectable(bool inspectable) override {
    inspectable_ = inspectable;
    // build() gives each view its own settings object, so this changes no other view.
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, inspectable);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, inspectable);
  }
  bool isInspectable() const override { return inspectable_; }
  void terminateWebContentProcess() override { webkit_web_view_terminate_web_process(view_); }
  void* nativeWidget() const override { return view_; }
  void setFrame(pf::CGRect frame) override {
    WKWebView::setFrame(frame);
    // This sets the widget's least size, with fractions cut off: 300.7 asks for 300. The origin is
    // not used here.
    gtk_widget_set_size_request(GTK_WIDGET(view_), static_cast<int>(frame.size.width),
                                static_cast<int>(frame.size.height));
  }

  void scriptMessage(const std::string& name, JSCValue* value) {
    auto body = valueOf(value);
    dispatchScriptMessage(name, body ? std::move(*body) : pf::Value());
  }
  void schemeRequest(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    auto handler = schemeHandlerFor(uri ? uri : "");
    auto task = std::make_shared<GtkSchemeTask>(request);
    if (!handler) {
      task->didFailWithError(pf::Error::url(pf::NSURLErrorUnsupportedURL, "unsupported URL"));
      return;
    }
    // The handler must keep the task if it answers later. When nobody holds it, its destructor
    // fails the request as soon as this method returns.
    handler->startURLSchemeTask(this, task);
  }
  // The engine reports a finished load after a failed one too, so failed_ holds back
  // didFinishNavigation until the next load starts. A start also clears processEnded_, because a
  // load in a view whose process died brings up a new process.
  void loadChanged(WebKitLoadEvent event) {
    if (event == WEBKIT_LOAD_STARTED) failed_ = false, processEnded_ = false;
    if (event != WEBKIT_LOAD_FINISHED || failed_) return;
    if (auto delegate = navigationDelegate()) delegate->didFinishNavigation(*this);
  }
  void loadFailed(WebKitLoadEvent event, const GError* error) {
    failed_ = true;
    auto delegate = navigationDelegate();
    if (!delegate) return;
    auto e = errorFrom(error, pf::NSURLErrorDomain, pf::NSURLErrorUnknown);
    // An error while the load is still in its started state came before any page was committed,
    // which makes it provisional.
    if (event == WEBKIT_LOAD_STARTED)
      delegate->didFailProvisionalNavigation(*this, e);
    else
      delegate->didFailNavigation(*this, e);
  }
  void processTerminated() {
    // Marked before the delegate hears of it, so processAnchor passes this view over if the
    // delegate makes a new one in response.
    processEnded_ = true;
    if (auto delegate = navigationDelegate()) delegate->webContentProcessDidTerminate(*this);
  }
  bool decidePolicy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  bool hasLiveProcess() const { return view_ && !processEnded_; }

 private:
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* manager_ = nullptr;
  std::vector<std::unique_ptr<MessageRoute>> routes_;
  bool inspectable_ = false;
  bool failed_ = false;
  // True from the loss of the web process until the next load starts.
  bool processEnded_ = false;
};

// Every view of the application, made and not yet destroyed, in the order made.
std::vector<GtkWebView*>& liveViews() {
  // Plain pointers: build() adds a view and its destructor removes it before anything else, so no
  // entry outlives its view.
  static std::vector<GtkWebView*> views;
  return views;
}

// The views of the application are all its own pages, and one web-content process serves them
// all: each new view is made related to a view whose process still runs. (A process that
// ended takes every view with it; each of them is reloaded, and the engine then gives each
// reloaded view a process of its own until the views are made anew.)
GtkWebView* processAnchor() {
  for (GtkWebView* view : liveViews())
    if (view->hasLiveProcess()) return view;
  return nullptr;
}

WKNavigationType navigationTypeOf(WebKitNavigationType type) {
  switch (type) {
    case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED:
      return WKNavigationType::linkActivated;
    case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED:
      return WKNavigationType::formSubmitted;
    case WEBKIT_NAVIGATION_TYPE_BACK_FORWARD:
      return WKNavigationType::backForward;
    case WEBKIT_NAVIGATION_TYPE_RELOAD:
      return WKNavigationType::reload;
    case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED:
      return WKNavigationType::formResubmitted;
    default:
      return WKNavigationType::other;
  }
}

// Asks the delegate about navigations and new windows, and settles the decision before returning.
// True tells the engine that the decision was handled here; false leaves it to the engine. Without
// a delegate an ordinary navigation goes ahead.
bool GtkWebView::decidePolicy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return false;  // answers: the engine's own rules
  WebKitNavigationAction* navigation =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WKNavigationAction action;
  WebKitURIRequest* request = navigation ? webkit_navigation_action_get_request(navigation) : nullptr;
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  action.request.url = uri ? uri : "";
  if (navigation)
    action.navigationType = navigationTypeOf(webkit_navigation_action_get_navigation_type(navigation));
  action.targetsNewWindow = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  auto policy = WKNavigationActionPolicy::allow;
  // The delegate is asked about new windows too, though its answer cannot open one: a link that
  // wants its own window is ignored even when the policy is allow.
  if (auto delegate = navigationDelegate()) policy = delegate->decidePolicyForNavigationAction(*this, action);
  // No view here makes windows for its pages.
  if (policy == WKNavigationActionPolicy::cancel || action.targetsNewWindow)
    webkit_policy_decision_ignore(decision);
  else
    webkit_policy_decision_use(decision);
  return true;
}

// Entry for every registered scheme. The context is shared, so the view comes from the request,
// and its wrapper from the slot that build() filled.
void onSchemeRequest(WebKitURISchemeRequest* request, gpointer) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  auto* owner = view ? static_cast<GtkWebView*>(g_object_get_data(G_OBJECT(view), kWrapperKey)) : nullptr;
  // There is no view, or its wrapper is gone. The request still needs an answer, or its load would
  // stay open.
  if (!owner) {
    GError* error = g_error_new_literal(WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_FAILED, "no view");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  owner->schemeRequest(request);
}

// A scheme is registered once per web context; every view of the application shares the
// default context and answers through the handler its own configuration names.
WebKitWebContext* contextFor(const WKWebViewConfiguration& configuration) {
  static std::set<std::string> registered;
  WebKitWebContext* context = webkit_web_context_get_default();
  static const bool cacheSet = [context] {
    // The application's pages come from its own files and are never revisited: the smallest
    // caches serve them.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    return true;
  }();
  (void)cacheSet;
  for (const auto& [scheme, handler] : configuration.urlSchemeHandlers()) {
    // insert reports whether the scheme is new. A later view with another handler for the same
    // scheme needs no registration, since onSchemeRequest reaches the handler through the view.
    if (!registered.insert(scheme).second) continue;
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), onSchemeRequest, nullptr, nullptr);
    // Extension pages fetch their own files and talk to the loopback servers; both need the
    // scheme to be a secure, CORS-enabled origin.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  }
  return context;
}

GtkWebView::GtkWebView(pf::CGRect frame, std::shared_ptr<WKWebViewConfiguration> configuration)
    : WKWebView(frame, std::move(configuration)) {}

// Makes the manager with its scripts and message handlers first, then the view, because the
// manager can only be given to a view at construction. The view's signals are connected last, once
// wrapper pointer, size and allowlist are in place.
void GtkWebView::build() {
  const WKWebViewConfiguration& config = configuration();
  manager_ = webkit_user_content_manager_new();
  if (auto controller = config.userContentController) {
    for (const auto& script : controller->userScripts()) {
      WebKitUserScript* user =
          webkit_user_script_new(script.source.c_str(),
                                 script.forMainFrameOnly ? WEBKIT_USER_CONTENT_INJECT_TOP_FRAME
                                                         : WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                 script.injectionTime == WKUserScriptInjectionTime::atDocumentStart
                                     ? WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START
                                     : WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END,
                                 nullptr, nullptr);
      webkit_user_content_manager_add_script(manager_, user);
      webkit_user_script_unref(user);
    }
    for (const auto& handler : controller->scriptMessageHandlers()) {
      webkit_user_content_manager_register_script_message_handler(manager_, handler.name.c_str());
      auto route = std::make_unique<MessageRoute>(MessageRoute{this, handler.name});
      std::string signal = "script-message-received::" + handler.name;
      g_signal_connect(
          manager_, signal.c_str(),
          G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
            // The 4.1 interface hands a result wrapper; the value is inside.
            auto* r = static_cast<MessageRoute*>(data);
            G_GNUC_BEGIN_IGNORE_DEPRECATIONS
            JSCValue* value = result ? webkit_javascript_result_get_js_value(result) : nullptr;
            G_GNUC_END_IGNORE_DEPRECATIONS
            r->owner->scriptMessage(r->name, value);
          }),
          route.get());
      // Moving the unique_ptr leaves the route where it is, so the pointer given to the signal
      // stays good as the vector grows.
      routes_.push_back(std::move(route));
    }
  }
  // Called even when an anchor exists, because this view's configuration may name schemes not yet
  // registered.
  WebKitWebContext* context = contextFor(config);
  WebKitSettings* settings = webkit_settings_new();
  // The pages never go back: no page is kept for a return.
  webkit_settings_set_enable_page_cache(settings, FALSE);
  // Every view is drawn by software, the same way: the views share one web-content process, and
  // while some of its pages were drawn with acceleration and some without, a panel's page never
  // reached the screen. The pages are small, most are never shown, and the panels over a
  // transparent background need no compositing window manager when drawn this way.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // A related view takes its context from the anchor, so the context is passed only when there is
  // none.
  if (GtkWebView* anchor = processAnchor())
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", anchor->view_, "settings",
                                         settings, "user-content-manager", manager_, nullptr));
  else
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                                         "user-content-manager", manager_, nullptr));
  g_object_unref(settings);
  // A new widget has a floating reference; sinking it makes it ours, to be released by the
  // destructor's g_object_unref.
  g_object_ref_sink(view_);
  // Listed only after processAnchor has run and view_ is set, so a view is not its own anchor.
  liveViews().push_back(this);
  g_object_set_data(G_OBJECT(view_), kWrapperKey, this);
  setFrame(frame());
  if (!config.corsDisablingPatterns.empty()) {
    // The engine expects a list ended by null. The entries point into the configuration's strings,
    // which outlast the call.
    std::vector<const gchar*> patterns;
    for (const auto& pattern : config.corsDisablingPatterns) patterns.push_back(pattern.c_str());
    patterns.push_back(nullptr);
    webkit_web_view_set_cors_allowlist(view_, patterns.data());
  }

  g_signal_connect(view_, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                     static_cast<GtkWebView*>(self)->loadChanged(event);
                   }),
                   this);
  g_signal_connect(view_, "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gchar*, GError* error,
                                  gpointer self) -> gboolean {
                     static_cast<GtkWebView*>(self)->loadFailed(event, error);
                     return TRUE;  // no error page: a hidden page has nobody to read it
                   }),
                   this);
  g_signal_connect(view_, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer self) -> gboolean {
                     return static_cast<GtkWebView*>(self)->decidePolicy(decision, type);
                   }),
                   this);
  g_signal_connect(view_, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
                     static_cast<GtkWebView*>(self)->processTerminated();
                   }),
                   this);
}

// Order matters. The view leaves the list and its signals are disconnected before loading stops,
// so the cancelled load does not call back into an object being destroyed, and a late scheme
// request finds an empty slot. The widget then leaves its parent, is destroyed and loses our
// reference; the manager goes last.
GtkWebView::~GtkWebView() {
  std::erase(liveViews(), this);
  if (manager_) {
    for (const auto& route : routes_) g_signal_handlers_disconnect_by_data(manager_, route.get());
  }
  if (view_) {
    g_signal_handlers_disconnect_by_data(view_, this);
    g_object_set_data(G_OBJECT(view_), kWrapperKey, nullptr);
    webkit_web_view_stop_loading(view_);
    if (GtkWidget* parent = gtk_widget_get_parent(GTK_WIDGET(view_)))
      gtk_container_remove(GTK_CONTAINER(parent), GTK_WIDGET(view_));
    gtk_widget_destroy(GTK_WIDGET(view_));
    g_object_unref(view_);
  }
  if (manager_) g_object_unref(manager_);
}

// Carries the completion across the asynchronous call; evaluateJavaScript makes it and the
// callback deletes it.
struct EvaluationData {
  JavaScriptCompletion completion;
};

// Returns without waiting for the script; the completion runs later from the main loop. The
// callback uses only its own data and the source object, not this wrapper, so it does not need the
// wrapper to be alive.
void GtkWebView::evaluateJavaScript(const std::string& script, JavaScriptCompletion completion) {
  auto* data = new EvaluationData{std::move(completion)};
  webkit_web_view_evaluate_javascript(
      view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer user) {
        std::unique_ptr<EvaluationData> data(static_cast<EvaluationData*>(user));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        // Without a completion the call must still be finished and whatever it returned released.
        if (!data->completion) {
          if (value) g_object_unref(value);
          if (error) g_error_free(error);
          return;
        }
        if (error) {
          auto e = errorFrom(error, WKErrorDomain, WKErrorJavaScriptExceptionOccurred);
          g_error_free(error);
          data->completion(std::nullopt, e);
          return;
        }
        // Converted while the engine's value is still held. A script that gives undefined
        // completes with neither value nor error.
        auto converted = valueOf(value);
        if (value) g_object_unref(value);
        data->completion(std::move(converted), std::nullopt);
      },
      data);
}

}  // namespace

std::shared_ptr<WKWebView> makeWebView(pf::CGRect frame,
                                       std::shared_ptr<WKWebViewConfiguration> configuration) {
  if (!gtkReady()) return nullptr;
  auto view = std::make_shared<GtkWebView>(frame, std::move(configuration));
  view->build();
  return view;
}

}  // namespace platform::webkit::gtk

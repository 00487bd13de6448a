#pragma once
// A web view: loads pages, runs scripts in them, reports navigation and the end of its
// web-content process to its navigation delegate. Main thread only.
//
// WKWebView::make builds the real one (WebKitGTK) unless a test installed another factory
// (RecordingWebView.h). The real one needs a display; without one make() gives nothing.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/foundation/Geometry.h"
#include "platform/foundation/Json.h"
#include "platform/webkit/WKWebViewConfiguration.h"

namespace platform::webkit {

class WKWebView;

inline constexpr const char* WKErrorDomain = "WKErrorDomain";
inline constexpr std::int64_t WKErrorUnknown = 1;
inline constexpr std::int64_t WKErrorWebContentProcessTerminated = 2;
inline constexpr std::int64_t WKErrorJavaScriptExceptionOccurred = 4;
inline constexpr std::int64_t WKErrorJavaScriptResultTypeIsUnsupported = 5;

enum class NSURLRequestCachePolicy { useProtocolCachePolicy, reloadIgnoringLocalCacheData };

struct URLRequest {
  std::string url;
  NSURLRequestCachePolicy cachePolicy = NSURLRequestCachePolicy::useProtocolCachePolicy;
  double timeoutInterval = 60.0;
};

enum class WKNavigationType { linkActivated, formSubmitted, backForward, reload, formResubmitted, other };

// A navigation a page or the application asked for, of the main frame, of a frame inside the
// page, or into a new window.
struct WKNavigationAction {
  URLRequest request;
  WKNavigationType navigationType = WKNavigationType::other;
  // The page asked for a new window (a link with a target, window.open). No view here ever
  // opens one, whatever the delegate answers.
  bool targetsNewWindow = false;
};

enum class WKNavigationActionPolicy { cancel, allow };

// Every call is on the main thread; the view is passed so one delegate can serve several views.
class WKNavigationDelegate {
 public:
  virtual ~WKNavigationDelegate() = default;
  // webView(_:decidePolicyFor:decisionHandler:), answered at once. Asked before any request of
  // the navigation leaves the view, for every frame of the page: this engine doesn't say which
  // frame is navigating.
  virtual WKNavigationActionPolicy decidePolicyForNavigationAction(WKWebView& webView,
                                                                   const WKNavigationAction& action) {
    return WKNavigationActionPolicy::allow;
  }
  // webView(_:didFinish:)
  virtual void didFinishNavigation(WKWebView& webView) {}
  // webView(_:didFail:withError:): the load failed after it had begun (committed).
  virtual void didFailNavigation(WKWebView& webView, const foundation::Error& error) {}
  // webView(_:didFailProvisionalNavigation:withError:): the load failed before it began.
  virtual void didFailProvisionalNavigation(WKWebView& webView, const foundation::Error& error) {}
  // webViewWebContentProcessDidTerminate(_:)
  virtual void webContentProcessDidTerminate(WKWebView& webView) {}
};

// The result of an evaluation: the script's completion value as JSON carries it (absent for
// undefined or a value JSON cannot hold), or the error it threw.
using JavaScriptCompletion =
    std::function<void(std::optional<foundation::Value> result, std::optional<foundation::Error> error)>;

class WKWebView : public std::enable_shared_from_this<WKWebView> {
 public:
  using Factory = std::function<std::shared_ptr<WKWebView>(foundation::CGRect frame,
                                                           std::shared_ptr<WKWebViewConfiguration>)>;

  // init(frame:configuration:). Absent only when no web view can be made here (no display).
  static std::shared_ptr<WKWebView> make(foundation::CGRect frame,
                                         std::shared_ptr<WKWebViewConfiguration> configuration);
  // Tests install a factory of fakes; an empty one puts the real backend back.
  static void setFactory(Factory factory);

  virtual ~WKWebView() = default;

  const WKWebViewConfiguration& configuration() const { return *configuration_; }
  const std::shared_ptr<WKWebViewConfiguration>& sharedConfiguration() const { return configuration_; }
  foundation::CGRect frame() const { return frame_; }
  virtual void setFrame(foundation::CGRect frame) { frame_ = frame; }

  // Held weakly, as the platform does.
  void setNavigationDelegate(std::weak_ptr<WKNavigationDelegate> delegate) {
    navigationDelegate_ = std::move(delegate);
  }
  std::shared_ptr<WKNavigationDelegate> navigationDelegate() const { return navigationDelegate_.lock(); }

  virtual void load(const URLRequest& request) = 0;
  virtual void reload() = 0;
  virtual void stopLoading() = 0;
  // evaluateJavaScript(_:completionHandler:). Evaluations start in call order. The completion
  // (may be empty) runs later on the main thread.
  virtual void evaluateJavaScript(const std::string& script, JavaScriptCompletion completion = nullptr) = 0;
  // The URL of the page shown or being loaded; empty before the first load.
  virtual std::string url() const = 0;
  virtual bool isLoading() const = 0;
  virtual void setInspectable(bool inspectable) = 0;
  virtual bool isInspectable() const = 0;
  // Ends the view's web-content process; the navigation delegate hears of it as of any other
  // end. For tests and diagnosis.
  virtual void terminateWebContentProcess() = 0;
  // The toolkit widget that shows the view (GtkWidget*), or null for a view that draws nothing.
  virtual void* nativeWidget() const { return nullptr; }

 protected:
  WKWebView(foundation::CGRect frame, std::shared_ptr<WKWebViewConfiguration> configuration)
      : configuration_(std::move(configuration)), frame_(frame) {}

  // For backends: hands a posted script message to the configured handler of that name; the
  // document that posted is the view's page unless the backend knows better.
  void dispatchScriptMessage(const std::string& name, foundation::Value body);
  void dispatchScriptMessage(const std::string& name, foundation::Value body, std::string documentURL);
  // For backends: the configured handler of the URL's scheme, or null.
  std::shared_ptr<WKURLSchemeHandler> schemeHandlerFor(const std::string& url) const;

 private:
  std::shared_ptr<WKWebViewConfiguration> configuration_;
  foundation::CGRect frame_;
  std::weak_ptr<WKNavigationDelegate> navigationDelegate_;
};

// The scheme of a URL text in lower case ("qiv-ext" of "QIV-EXT://x/y"); empty without one.
std::string schemeOf(const std::string& url);

}  // namespace platform::webkit

#pragma once
// A web view that records what it is asked to do and lets a test play the page's side: post
// script messages, finish or fail navigations, end its process, request scheme URLs. No
// display, no page: nothing runs unless the test says so.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/webkit/WKWebView.h"

namespace platform::webkit {

class RecordingWebView : public WKWebView {
 public:
  RecordingWebView(foundation::CGRect frame, std::shared_ptr<WKWebViewConfiguration> configuration);

  struct Evaluation {
    std::string script;
    JavaScriptCompletion completion;
  };
  // What a scheme handler answered to requestScheme().
  struct SchemeAnswer {
    std::optional<HTTPURLResponse> response;
    std::string data;
    bool finished = false;
    std::optional<foundation::Error> error;
  };

  // WKWebView. A load asks the navigation delegate first, as the engine does; a cancelled one
  // is recorded and changes nothing else.
  void load(const URLRequest& request) override;
  void reload() override;
  void stopLoading() override;
  void evaluateJavaScript(const std::string& script, JavaScriptCompletion completion = nullptr) override;
  std::string url() const override { return url_; }
  bool isLoading() const override { return loading_; }
  void setInspectable(bool inspectable) override { inspectable_ = inspectable; }
  bool isInspectable() const override { return inspectable_; }
  void terminateWebContentProcess() override;

  // What was asked of the view.
  const std::vector<URLRequest>& loads() const { return loads_; }
  int reloadCount() const { return reloads_; }
  int stopLoadingCount() const { return stops_; }
  // Every script evaluated, in call order.
  std::vector<std::string> evaluatedScripts() const;
  // Evaluations whose completion has not been run yet.
  std::size_t pendingEvaluations() const { return pending_.size(); }
  // Runs the waiting completions, in order, with this outcome.
  void completeEvaluations(std::optional<foundation::Value> result = std::nullopt,
                           std::optional<foundation::Error> error = std::nullopt);
  // Runs the oldest waiting completion alone, with this outcome.
  void completeFirstEvaluation(std::optional<foundation::Value> result = std::nullopt,
                               std::optional<foundation::Error> error = std::nullopt);
  void clearRecord();

  // The page's side.
  void postMessage(const std::string& handlerName, foundation::Value body) {
    dispatchScriptMessage(handlerName, std::move(body));
  }
  // A message from another document than the view's page (a frame of another origin).
  void postMessageFrom(const std::string& documentURL, const std::string& handlerName,
                       foundation::Value body) {
    dispatchScriptMessage(handlerName, std::move(body), documentURL);
  }
  // A navigation the page starts (a link, a location change, a frame, a new window): the
  // delegate decides; an allowed one in the main frame makes the URL the view's.
  WKNavigationActionPolicy navigate(const std::string& url,
                                    WKNavigationType type = WKNavigationType::linkActivated,
                                    bool newWindow = false);
  void finishNavigation();
  void failNavigation(const foundation::Error& error);
  void failProvisionalNavigation(const foundation::Error& error);
  // Requests a URL of a configured scheme, as a page would; a scheme without a handler fails
  // with an unsupported-URL error.
  SchemeAnswer requestScheme(const std::string& url);

 private:
  std::string url_;
  bool loading_ = false;
  bool inspectable_ = false;
  int reloads_ = 0;
  int stops_ = 0;
  std::vector<URLRequest> loads_;
  std::vector<std::string> scripts_;
  std::vector<Evaluation> pending_;
};

// Installs a factory of RecordingWebViews for its life and keeps every view it made.
class RecordingWebKit {
 public:
  RecordingWebKit();
  ~RecordingWebKit();
  RecordingWebKit(const RecordingWebKit&) = delete;
  RecordingWebKit& operator=(const RecordingWebKit&) = delete;

  const std::vector<std::weak_ptr<RecordingWebView>>& views() const { return views_; }
  // The last view made that still exists.
  std::shared_ptr<RecordingWebView> last() const;
  std::size_t madeCount() const { return views_.size(); }
  // While set, make() gives nothing (as without a display).
  bool refuse = false;

 private:
  std::vector<std::weak_ptr<RecordingWebView>> views_;
};

}  // namespace platform::webkit

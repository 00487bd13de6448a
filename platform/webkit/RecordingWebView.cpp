/*
 * Stands in for a browser engine with plain member state: calls from the application are appended
 * to vectors or counted, and the page's side happens when a test calls the matching method. Loads
 * and page navigations pass through the navigation delegate before they change the URL and the
 * loading flag, which stays set until a finish, failure, stop or process end clears it. Scripts go
 * both into a lasting record and into a queue of completions that the test runs later.
 * RecordingWebKit routes WKWebView's factory here, so it has to exist before the code under test
 * makes its views.
 */
#include "platform/webkit/RecordingWebView.h"

#include <utility>

namespace platform::webkit {
namespace {

// Writes a handler's answers straight into the SchemeAnswer of the requestScheme() call that made
// it. Handlers can share ownership of the task, so it may outlive that answer; each callback
// therefore checks the pointer first.
class RecordingSchemeTask : public WKURLSchemeTask {
 public:
  RecordingSchemeTask(std::string url, RecordingWebView::SchemeAnswer* answer)
      : url_(std::move(url)), answer_(answer) {}
  const std::string& requestURL() const override { return url_; }
  const std::string& httpMethod() const override { return method_; }
  void didReceiveResponse(const HTTPURLResponse& response) override {
    if (answer_) answer_->response = response;
  }
  void didReceiveData(std::string data) override {
    // Pieces are joined in arrival order: "ab" then "c" gives "abc".
    if (answer_) answer_->data += data;
  }
  void didFinish() override {
    if (answer_) answer_->finished = true;
  }
  void didFailWithError(const foundation::Error& error) override {
    if (answer_) answer_->error = error;
  }
  // The answer lives on the caller's stack; a handler that keeps the task beyond its call
  // writes nowhere.
  void forget() { answer_ = nullptr; }

 private:
  std::string url_;
  std::string method_ = "GET";
  RecordingWebView::SchemeAnswer* answer_;
};

}  // namespace

RecordingWebView::RecordingWebView(foundation::CGRect frame,
                                   std::shared_ptr<WKWebViewConfiguration> configuration)
    : WKWebView(frame, std::move(configuration)) {}

void RecordingWebView::load(const URLRequest& request) {
  // Recorded before the delegate is asked, so loads() also counts refused requests.
  loads_.push_back(request);
  if (auto delegate = navigationDelegate();
      delegate && delegate->decidePolicyForNavigationAction(
                      *this, {request, WKNavigationType::other, false}) == WKNavigationActionPolicy::cancel)
    return;
  url_ = request.url;
  loading_ = true;
}

WKNavigationActionPolicy RecordingWebView::navigate(const std::string& url, WKNavigationType type,
                                                    bool newWindow) {
  auto policy = WKNavigationActionPolicy::allow;
  if (auto delegate = navigationDelegate())
    policy = delegate->decidePolicyForNavigationAction(*this, {URLRequest{url}, type, newWindow});
  // An allowed new-window navigation still returns allow, but this view keeps its URL and loading
  // state.
  if (policy == WKNavigationActionPolicy::allow && !newWindow) {
    url_ = url;
    loading_ = true;
  }
  return policy;
}

void RecordingWebView::reload() {
  ++reloads_;
  // Before a first load there is nothing to reload: the call is counted, yet the view doesn't
  // start loading.
  loading_ = !url_.empty();
}

void RecordingWebView::stopLoading() {
  ++stops_;
  loading_ = false;
}

void RecordingWebView::evaluateJavaScript(const std::string& script, JavaScriptCompletion completion) {
  scripts_.push_back(script);
  pending_.push_back({script, std::move(completion)});
}

void RecordingWebView::terminateWebContentProcess() {
  loading_ = false;
  // A page that is gone never completes its evaluations.
  pending_.clear();
  if (auto delegate = navigationDelegate()) delegate->webContentProcessDidTerminate(*this);
}

std::vector<std::string> RecordingWebView::evaluatedScripts() const { return scripts_; }

void RecordingWebView::completeEvaluations(std::optional<foundation::Value> result,
                                           std::optional<foundation::Error> error) {
  // The queue is emptied before any completion runs. A completion may evaluate another script,
  // which would otherwise grow the vector being iterated; the new one waits for the next call
  // instead.
  auto waiting = std::exchange(pending_, {});
  for (auto& evaluation : waiting)
    if (evaluation.completion) evaluation.completion(result, error);
}

void RecordingWebView::completeFirstEvaluation(std::optional<foundation::Value> result,
                                               std::optional<foundation::Error> error) {
  if (pending_.empty()) return;
  // Taken out of the queue before it is called, so a completion that evaluates again or completes
  // others finds the queue consistent.
  auto first = std::move(pending_.front());
  pending_.erase(pending_.begin());
  if (first.completion) first.completion(result, error);
}

// Resets the history only: waiting completions, the URL and the loading flag stay as they are.
void RecordingWebView::clearRecord() {
  loads_.clear();
  scripts_.clear();
  reloads_ = 0;
  stops_ = 0;
}

void RecordingWebView::finishNavigation() {
  loading_ = false;
  if (auto delegate = navigationDelegate()) delegate->didFinishNavigation(*this);
}

void RecordingWebView::failNavigation(const foundation::Error& error) {
  loading_ = false;
  if (auto delegate = navigationDelegate()) delegate->didFailNavigation(*this, error);
}

void RecordingWebView::failProvisionalNavigation(const foundation::Error& error) {
  loading_ = false;
  if (auto delegate = navigationDelegate()) delegate->didFailProvisionalNavigation(*this, error);
}

RecordingWebView::SchemeAnswer RecordingWebView::requestScheme(const std::string& url) {
  SchemeAnswer answer;
  auto handler = schemeHandlerFor(url);
  if (!handler) {
    answer.error = foundation::Error::url(foundation::NSURLErrorUnsupportedURL, "unsupported URL");
    return answer;
  }
  auto task = std::make_shared<RecordingSchemeTask>(url, &answer);
  // The answer holds just what the handler delivers during this call; one that replies later
  // leaves finished false here.
  handler->startURLSchemeTask(this, task);
  task->forget();
  return answer;
}

RecordingWebKit::RecordingWebKit() {
  // The factory captures this object, so the destructor has to uninstall it.
  WKWebView::setFactory(
      [this](foundation::CGRect frame,
             std::shared_ptr<WKWebViewConfiguration> configuration) -> std::shared_ptr<WKWebView> {
        if (refuse) return nullptr;
        auto view = std::make_shared<RecordingWebView>(frame, std::move(configuration));
        // Kept weakly, so a view still dies with its users; its entry remains and madeCount()
        // doesn't drop.
        views_.push_back(view);
        return view;
      });
}

RecordingWebKit::~RecordingWebKit() { WKWebView::setFactory(nullptr); }

std::shared_ptr<RecordingWebView> RecordingWebKit::last() const {
  // Searches from the newest back: with three views made and the third released, the second is
  // returned.
  for (auto it = views_.rbegin(); it != views_.rend(); ++it)
    if (auto view = it->lock()) return view;
  return nullptr;
}

}  // namespace platform::webkit

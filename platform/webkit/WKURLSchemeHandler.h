#pragma once
// Custom URL schemes: a web view hands every request of a scheme it was configured for to the
// handler installed for that scheme, as one task to answer.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/Error.h"

namespace platform::webkit {

class WKWebView;

// The head of an answer to a scheme task.
struct HTTPURLResponse {
  std::string url;
  int statusCode = 200;
  std::string httpVersion = "HTTP/1.1";
  // Header fields in the order given; the backend sends them as they stand.
  std::vector<std::pair<std::string, std::string>> headerFields;

  // The first field of that name (names compare without regard to case), else empty.
  std::string value(const std::string& name) const;
};

// One request of a custom scheme. The handler answers with a response, then the body in one or
// more pieces, then didFinish(); or with didFailWithError(). Main thread only.
class WKURLSchemeTask {
 public:
  virtual ~WKURLSchemeTask() = default;
  // The request's URL as the web view gives it (percent-encoded, with query and fragment).
  virtual const std::string& requestURL() const = 0;
  virtual const std::string& httpMethod() const = 0;
  virtual void didReceiveResponse(const HTTPURLResponse& response) = 0;
  virtual void didReceiveData(std::string data) = 0;
  virtual void didFinish() = 0;
  virtual void didFailWithError(const foundation::Error& error) = 0;
};

class WKURLSchemeHandler {
 public:
  virtual ~WKURLSchemeHandler() = default;
  // webView(_:start:). `webView` is the view that asked; it may be null for a task that
  // belongs to no view (a worker, or a test).
  virtual void startURLSchemeTask(WKWebView* webView, const std::shared_ptr<WKURLSchemeTask>& task) = 0;
  // webView(_:stop:): the view no longer wants the answer.
  virtual void stopURLSchemeTask(WKWebView* webView, const std::shared_ptr<WKURLSchemeTask>& task) = 0;
};

}  // namespace platform::webkit

#pragma once
// How a web view is set up: its scheme handlers, its user content and its preferences.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/webkit/WKURLSchemeHandler.h"
#include "platform/webkit/WKUserContentController.h"

namespace platform::webkit {

// What a page may do while its view is hidden.
enum class WKInactiveSchedulingPolicy { suspend, throttle, none };

struct WKPreferences {
  WKInactiveSchedulingPolicy inactiveSchedulingPolicy = WKInactiveSchedulingPolicy::throttle;
};

class WKWebViewConfiguration {
 public:
  WKWebViewConfiguration() : userContentController(std::make_shared<WKUserContentController>()) {}

  // setURLSchemeHandler(_:forURLScheme:). The scheme is compared in lower case.
  void setURLSchemeHandler(std::shared_ptr<WKURLSchemeHandler> handler, const std::string& scheme);
  std::shared_ptr<WKURLSchemeHandler> urlSchemeHandler(const std::string& scheme) const;
  const std::map<std::string, std::shared_ptr<WKURLSchemeHandler>>& urlSchemeHandlers() const {
    return schemes_;
  }

  std::shared_ptr<WKUserContentController> userContentController;
  WKPreferences preferences;
  // _corsDisablingPatterns: URL patterns ("http://127.0.0.1/*") whose answers the view's pages
  // may read without the server's cross-origin consent, as an extension with host permissions
  // may. Ports play no part in a pattern.
  std::vector<std::string> corsDisablingPatterns;

 private:
  std::map<std::string, std::shared_ptr<WKURLSchemeHandler>> schemes_;
};

}  // namespace platform::webkit

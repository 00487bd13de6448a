#pragma once
// What a web view's pages get from the application: user scripts injected into every page,
// and named script-message handlers the pages post to with
// window.webkit.messageHandlers.<name>.postMessage(body).
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Json.h"

namespace platform::webkit {

class WKWebView;
class WKUserContentController;

enum class WKUserScriptInjectionTime { atDocumentStart, atDocumentEnd };

struct WKUserScript {
  std::string source;
  WKUserScriptInjectionTime injectionTime = WKUserScriptInjectionTime::atDocumentStart;
  bool forMainFrameOnly = true;
};

// One message a page posted. The body is the posted value as JSON would carry it (an object,
// an array, a text, a number, a Boolean or null; undefined arrives as null).
struct WKScriptMessage {
  std::string name;
  foundation::Value body;
  // The view whose page posted; empty when it has gone.
  std::weak_ptr<WKWebView> webView;
  // The URL of the document that posted, as far as the engine can tell: this one names no
  // frame, so it is the URL of the view's main document when the message arrives. A handler
  // that only serves its own pages checks it (and refuses navigations to other pages, so that
  // no frame of another origin can be inside one of them).
  std::string documentURL;
};

class WKScriptMessageHandler {
 public:
  virtual ~WKScriptMessageHandler() = default;
  // userContentController(_:didReceive:). Main thread.
  virtual void didReceiveScriptMessage(WKUserContentController& controller,
                                       const WKScriptMessage& message) = 0;
};

// Holds its scripts and handlers strongly (a handler that refers back to its owner holds it
// weakly). A web view takes what the controller holds when it is made.
class WKUserContentController {
 public:
  struct Handler {
    std::string name;
    std::shared_ptr<WKScriptMessageHandler> handler;
  };

  void addUserScript(WKUserScript script) { userScripts_.push_back(std::move(script)); }
  void removeAllUserScripts() { userScripts_.clear(); }
  // add(_:name:). A second handler under the same name replaces the first.
  void addScriptMessageHandler(std::shared_ptr<WKScriptMessageHandler> handler, const std::string& name);
  void removeScriptMessageHandler(const std::string& name);
  void removeAllScriptMessageHandlers() { handlers_.clear(); }

  const std::vector<WKUserScript>& userScripts() const { return userScripts_; }
  const std::vector<Handler>& scriptMessageHandlers() const { return handlers_; }
  std::shared_ptr<WKScriptMessageHandler> handler(const std::string& name) const;

 private:
  std::vector<WKUserScript> userScripts_;
  std::vector<Handler> handlers_;
};

}  // namespace platform::webkit

/*
 * Makes web views and routes what their pages send. A view comes from the factory given to
 * setFactory when one is installed, else from the GTK backend. It then works from its
 * configuration: script messages go by name to the handlers in the user content controller, and a
 * URL's scheme picks a handler from the scheme table. Scheme names are lowered on storing and on
 * lookup, so both sides agree.
 */
#include <algorithm>
#include <cctype>
#include <utility>

#include "platform/webkit/Backend.h"
#include "platform/webkit/WKWebView.h"

namespace platform::webkit {
namespace {

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Built on first call, so setFactory works even while other files' statics are still being
// initialised. An empty function means no override.
WKWebView::Factory& factory() {
  static WKWebView::Factory installed;
  return installed;
}

}  // namespace

// Absent and empty fields both give an empty string, so a caller can't tell them apart here.
std::string HTTPURLResponse::value(const std::string& name) const {
  const std::string wanted = lower(name);
  for (const auto& [field, value] : headerFields)
    if (lower(field) == wanted) return value;
  return {};
}

void WKUserContentController::addScriptMessageHandler(std::shared_ptr<WKScriptMessageHandler> handler,
                                                      const std::string& name) {
  // Removing first keeps one handler per name, so the lookup can stop at its first match.
  removeScriptMessageHandler(name);
  handlers_.push_back({name, std::move(handler)});
}

void WKUserContentController::removeScriptMessageHandler(const std::string& name) {
  std::erase_if(handlers_, [&](const Handler& h) { return h.name == name; });
}

std::shared_ptr<WKScriptMessageHandler> WKUserContentController::handler(const std::string& name) const {
  for (const auto& h : handlers_)
    if (h.name == name) return h.handler;
  return nullptr;
}

void WKWebViewConfiguration::setURLSchemeHandler(std::shared_ptr<WKURLSchemeHandler> handler,
                                                 const std::string& scheme) {
  // A null handler unregisters the scheme, so the table holds no null entries.
  if (handler)
    schemes_[lower(scheme)] = std::move(handler);
  else
    schemes_.erase(lower(scheme));
}

std::shared_ptr<WKURLSchemeHandler> WKWebViewConfiguration::urlSchemeHandler(
    const std::string& scheme) const {
  auto it = schemes_.find(lower(scheme));
  return it == schemes_.end() ? nullptr : it->second;
}

std::shared_ptr<WKWebView> WKWebView::make(foundation::CGRect frame,
                                           std::shared_ptr<WKWebViewConfiguration> configuration) {
  if (!configuration) configuration = std::make_shared<WKWebViewConfiguration>();
  if (factory()) return factory()(frame, std::move(configuration));
  return gtk::makeWebView(frame, std::move(configuration));
}

void WKWebView::setFactory(Factory f) { factory() = std::move(f); }

void WKWebView::dispatchScriptMessage(const std::string& name, foundation::Value body) {
  dispatchScriptMessage(name, std::move(body), url());
}

void WKWebView::dispatchScriptMessage(const std::string& name, foundation::Value body,
                                      std::string documentURL) {
  auto controller = configuration_->userContentController;
  if (!controller) return;
  // The local shared pointers keep controller and handler alive through the call, even if the
  // handler unregisters itself meanwhile.
  auto handler = controller->handler(name);
  if (!handler) return;
  WKScriptMessage message{name, std::move(body), weak_from_this(), std::move(documentURL)};
  handler->didReceiveScriptMessage(*controller, message);
}

std::shared_ptr<WKURLSchemeHandler> WKWebView::schemeHandlerFor(const std::string& url) const {
  return configuration_->urlSchemeHandler(schemeOf(url));
}

std::string schemeOf(const std::string& url) {
  auto colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return {};
  // RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
  if (!std::isalpha(static_cast<unsigned char>(url[0]))) return {};
  for (std::size_t i = 0; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return {};
  }
  return lower(url.substr(0, colon));
}

}  // namespace platform::webkit

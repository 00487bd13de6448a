/*
 * One URL prefix test decides both which navigations may proceed and which script messages are
 * accepted.
 */
#include "extension-runtime/ExtensionPages.h"

#include <string_view>

namespace tessaly {
namespace pw = platform::webkit;

bool isExtensionPage(const std::string& url) {
  constexpr std::string_view scheme = "qiv-ext";
  constexpr std::string_view rest = "://extension/";
  if (pw::schemeOf(url) != scheme) return false;
  // Needs the scheme check first: compare throws if its offset lies past the end, as with an empty
  // url.
  return url.compare(scheme.size(), rest.size(), rest) == 0;
}

pw::WKNavigationActionPolicy extensionPagesOnly(const pw::WKNavigationAction& action) {
  // A new window is refused even for an extension page.
  if (action.targetsNewWindow || !isExtensionPage(action.request.url))
    return pw::WKNavigationActionPolicy::cancel;
  return pw::WKNavigationActionPolicy::allow;
}

bool fromExtensionPage(const pw::WKScriptMessage& message) { return isExtensionPage(message.documentURL); }

}  // namespace tessaly

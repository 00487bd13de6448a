#pragma once
// The web views that show the extension's pages show nothing else: a navigation to any other
// page, of the main frame or of a frame inside it, is cancelled before its request leaves the
// view, and a script message from any other document is dropped. Another page would otherwise
// receive the boot object with the whole storage, and could write it through the bridge.
#include <string>

#include "platform/webkit/WKUserContentController.h"
#include "platform/webkit/WKWebView.h"

namespace tessaly {

// "qiv-ext://extension/" and a path (a query or fragment may follow). The scheme is compared
// without regard to case, as URLs keep it; the host as written: the engine keeps the host of
// this scheme as it stands, and any other spelling is another origin.
bool isExtensionPage(const std::string& url);

// The navigation policy of a view that shows extension pages only.
platform::webkit::WKNavigationActionPolicy extensionPagesOnly(
    const platform::webkit::WKNavigationAction& action);

// Whether a script message came from an extension page.
bool fromExtensionPage(const platform::webkit::WKScriptMessage& message);

}  // namespace tessaly

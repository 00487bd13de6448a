#pragma once
// Internal to the layer: the real backend's constructors.
#include <memory>

#include "platform/foundation/Geometry.h"

namespace platform::webkit {
class WKWebView;
class WKWebViewConfiguration;

namespace gtk {
// A WebKitGTK view, or null when GTK cannot start (no display).
std::shared_ptr<WKWebView> makeWebView(foundation::CGRect frame,
                                       std::shared_ptr<WKWebViewConfiguration> configuration);
}  // namespace gtk
}  // namespace platform::webkit

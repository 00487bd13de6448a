// The status menu opened for the extension's scripts, and why the views of every-app mode could
// not be made. (The overlay controller's steps are in Overlays.cpp, the quick-actions
// controller's in QuickActions.cpp.)
#include "AppDelegate.h"
#include "every-app-mode/EveryAppModeObjects.h"
#include "extension-runtime/ExtensionRuntime.h"
#include "platform/appkit/StatusItem.h"
#include "platform/webkit/WKWebView.h"

namespace tessaly {

void openStatusMenu(AppDelegate& delegate) {
  if (delegate.statusItem && delegate.statusItem->button()) delegate.statusItem->button()->performClick();
}

std::string everyAppViewsUnavailableCause() {
  if (!ExtensionRuntime::extensionRoot() || !ExtensionRuntime::files())
    return "the extension's files are missing from the app";
  // A web view can be made wherever a display is; asked only after a view could not be made.
  if (!platform::webkit::WKWebView::make(platform::foundation::CGRectMake(0, 0, 1, 1), nullptr))
    return "there is no display to show them on";
  return "they could not be set up";
}

}  // namespace tessaly

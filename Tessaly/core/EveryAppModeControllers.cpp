// The overlay and quick-actions controllers of every-app mode, and the status menu opened for
// the extension's scripts.
#include "AppDelegate.h"
#include "core/EveryAppMode.h"
#include "platform/appkit/StatusItem.h"

namespace tessaly {

// The quick-actions controller is not part of this application yet: every-app mode checks and
// writes without it, and its steps have nothing to make or stop. (The overlay controller's
// steps are in EveryAppModeOverlays.cpp.)
FieldForwarder makeEveryAppQuickActions(AppDelegate&, const std::shared_ptr<ExtensionRuntime>&,
                                        const std::shared_ptr<EveryAppEngine>&,
                                        const std::shared_ptr<EveryAppChecker>&, const LogCallback&) {
  return nullptr;
}

void stopEveryAppQuickActions(AppDelegate& delegate) { delegate.quickActions.reset(); }

void openStatusMenu(AppDelegate& delegate) {
  if (delegate.statusItem && delegate.statusItem->button()) delegate.statusItem->button()->performClick();
}

}  // namespace tessaly

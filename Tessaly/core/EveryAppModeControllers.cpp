// The overlay and quick-actions controllers of every-app mode, and the status menu opened for
// the extension's scripts.
#include "AppDelegate.h"
#include "core/EveryAppMode.h"

namespace tessaly {

// The overlay controller and the quick-actions controller are not part of this application
// yet: every-app mode checks and writes without them, and their steps have nothing to make or
// stop.
void makeEveryAppOverlays(AppDelegate&, const std::shared_ptr<EveryAppChecker>&,
                          const std::shared_ptr<EveryAppEngine>&, const LogCallback&) {}

FieldForwarder makeEveryAppQuickActions(AppDelegate&, const std::shared_ptr<ExtensionRuntime>&,
                                        const std::shared_ptr<EveryAppEngine>&,
                                        const std::shared_ptr<EveryAppChecker>&, const LogCallback&) {
  return nullptr;
}

void stopEveryAppQuickActions(AppDelegate& delegate) { delegate.quickActions.reset(); }

void stopEveryAppOverlays(AppDelegate&) {}

// The status item is not part of this application yet; there is no menu to open.
void openStatusMenu(AppDelegate&) {}

}  // namespace tessaly

// The status menu opened for the extension's scripts. (The overlay controller's steps are in
// EveryAppModeOverlays.cpp, the quick-actions controller's in
// EveryAppModeQuickActionsController.cpp.)
#include "AppDelegate.h"
#include "core/EveryAppMode.h"
#include "platform/appkit/StatusItem.h"

namespace tessaly {

void openStatusMenu(AppDelegate& delegate) {
  if (delegate.statusItem && delegate.statusItem->button()) delegate.statusItem->button()->performClick();
}

}  // namespace tessaly

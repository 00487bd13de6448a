// The every-app rows of the status menu ask these of every-app mode. Until the mode itself is
// part of the application they answer as a build without it would: checking counts as on
// when its setting says so, and the actions change nothing.
#include "AppDelegate.h"
#include "platform/foundation/UserDefaults.h"

namespace tessaly {

bool AppDelegate::everyAppOn() const {
  auto& defaults = platform::foundation::UserDefaults::standard();
  if (defaults.boolForKey("everyApp")) return true;
  return defaults.boolForKey("everyAppCheck");
}

void AppDelegate::toggleEveryApp() {}
void AppDelegate::allowAccessibilityFromMenu() {}
void AppDelegate::toggleQuickActions() {}
void AppDelegate::refreshQuickActionsItems(platform::appkit::Menu&) {
  if (quickActionsItem) quickActionsItem->hidden = true;
}

}  // namespace tessaly

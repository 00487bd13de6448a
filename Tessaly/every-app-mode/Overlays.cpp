// The overlay controller of every-app mode: made on the checker and the engine when every-app
// mode starts with checking on, stopped when it stops.
#include "AppDelegate.h"
#include "every-app-mode/EveryAppModeObjects.h"
#include "overlays/OverlayController.h"

namespace tessaly {

void makeEveryAppOverlays(AppDelegate& delegate, const std::shared_ptr<EveryAppChecker>& checker,
                          const std::shared_ptr<EveryAppEngine>& engine, const LogCallback& log) {
  delegate.overlays = OverlayController::make(checker, engine, log);
  // Without a display the controller is made but its badge and popup are not.
  if (log && (!delegate.overlays || !delegate.overlays->badge || !delegate.overlays->popup))
    log("[every-app] overlays unavailable: " + everyAppViewsUnavailableCause());
}

void stopEveryAppOverlays(AppDelegate& delegate) {
  if (delegate.overlays) delegate.overlays->stop();
}

}  // namespace tessaly

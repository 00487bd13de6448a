// The overlay controller of every-app mode: made on the checker and the engine when every-app
// mode starts with checking on, stopped when it stops.
#include "AppDelegate.h"
#include "core/EveryAppMode.h"
#include "overlays/OverlayController.h"

namespace tessaly {

void makeEveryAppOverlays(AppDelegate& delegate, const std::shared_ptr<EveryAppChecker>& checker,
                          const std::shared_ptr<EveryAppEngine>& engine, const LogCallback& log) {
  delegate.overlays = OverlayController::make(checker, engine, log);
  if (!delegate.overlays && log)
    log("[every-app] overlays unavailable: the extension's files are missing from the app");
}

void stopEveryAppOverlays(AppDelegate& delegate) {
  if (delegate.overlays) delegate.overlays->stop();
}

}  // namespace tessaly

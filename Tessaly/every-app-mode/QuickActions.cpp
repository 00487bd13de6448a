// The quick-actions controller of every-app mode: made on the runtime, the engine and the
// checker once the runtime has started, told every field change after the checker, and stopped
// and let go when the mode stops or the application ends.
#include "AppDelegate.h"
#include "every-app-mode/EveryAppModeObjects.h"
#include "overlays/OverlayController.h"
#include "quick-actions/QuickActionsController.h"

namespace tessaly {

FieldForwarder makeEveryAppQuickActions(AppDelegate& delegate,
                                        const std::shared_ptr<ExtensionRuntime>& runtime,
                                        const std::shared_ptr<EveryAppEngine>& engine,
                                        const std::shared_ptr<EveryAppChecker>& checker,
                                        const LogCallback& log) {
  auto made = QuickActionsController::make(runtime, engine, checker, log);
  delegate.quickActions = made;
  if (!made) {
    if (log) log("[every-app] quick actions unavailable: " + everyAppViewsUnavailableCause());
    return nullptr;
  }
  std::weak_ptr<AppDelegate> weak = delegate.weak_from_this();
  // The pill and an open suggestion card never show together.
  made->onPillUp = [weak](bool up) {
    auto self = weak.lock();
    if (!self || !self->overlays) return;
    self->overlays->pillUp = up;
    if (up && self->overlays->popupView == "card") self->overlays->closePopup();
  };
  made->onFlash = [weak](const std::shared_ptr<FocusedField>& field, const std::vector<CFRange>& ranges) {
    auto self = weak.lock();
    if (self && self->overlays) self->overlays->flash(field, ranges);
  };
  std::weak_ptr<QuickActionsController> controller = made;
  return [controller](const std::shared_ptr<FocusedField>& field) {
    if (auto quickActions = controller.lock()) quickActions->fieldChanged(field);
  };
}

void stopEveryAppQuickActions(AppDelegate& delegate) {
  if (delegate.quickActions) delegate.quickActions->stop();
  delegate.quickActions.reset();
}

}  // namespace tessaly

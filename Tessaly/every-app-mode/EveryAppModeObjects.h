#pragma once
// The objects of every-app mode and how they are wired: the engine, the runtime, the checker,
// the overlay controller and quick actions, made in their order when the mode starts and
// stopped when it stops. These steps sit above the subsystems they join, so the application
// core never reaches up into them.
#include <functional>
#include <memory>
#include <string>

#include "core/ErrorReports.h"

namespace tessaly {

class AppDelegate;
class EveryAppChecker;
class EveryAppEngine;
class ExtensionRuntime;
class FocusedField;

// The overlay controller, made on the checker and the engine; nothing when the extension's
// files are missing from the bundle. A log line through `log` gives the cause when there are no
// overlays or no web views for them.
void makeEveryAppOverlays(AppDelegate& delegate, const std::shared_ptr<EveryAppChecker>& checker,
                          const std::shared_ptr<EveryAppEngine>& engine, const LogCallback& log);
// The quick-actions controller with its pill and flash callbacks, stored in the delegate;
// nothing when the extension's files are missing or there is no display (a log line says which). Gives what
// hands a field change to the controller (nothing without one); it holds the controller weakly.
using FieldForwarder = std::function<void(const std::shared_ptr<FocusedField>&)>;
FieldForwarder makeEveryAppQuickActions(AppDelegate& delegate,
                                        const std::shared_ptr<ExtensionRuntime>& runtime,
                                        const std::shared_ptr<EveryAppEngine>& engine,
                                        const std::shared_ptr<EveryAppChecker>& checker,
                                        const LogCallback& log);
// Stops quick actions and lets them go; stops the overlays (they are released by the caller).
void stopEveryAppQuickActions(AppDelegate& delegate);
void stopEveryAppOverlays(AppDelegate& delegate);
// Opens the status menu, as a click on the status item does.
void openStatusMenu(AppDelegate& delegate);
// Why the overlays or quick actions could not be made, for their log line: the extension's
// files missing from the app, or no display to make their web views on.
std::string everyAppViewsUnavailableCause();

}  // namespace tessaly

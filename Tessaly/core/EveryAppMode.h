#pragma once
// Pieces of every-app mode control beside the delegate's own methods: the every-app log's line
// writer, the system calls the mode makes that tests watch instead of carrying out, and the
// steps that make and stop the overlay and quick-actions controllers.
#include <filesystem>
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

// The every-app log file: "Tessaly-every-app.log" in the folder of the model log.
inline constexpr const char* EVERY_APP_LOG = "Tessaly-every-app.log";

// A line writer for the every-app log at `file`: each line goes to the system log, then is
// appended to the file after the local time ("yyyy-MM-dd HH:mm:ss") and a space. The file is
// opened and closed for every line; a file that cannot be written loses the line silently.
LogCallback everyAppLogWriter(std::filesystem::path file);
// The local time of `seconds` since 1970 as "yyyy-MM-dd HH:mm:ss", in the system's locale,
// calendar and time zone.
std::string everyAppTimestamp(double seconds);

// What every-app mode asks of the system beyond Accessibility.
struct EveryAppSystem {
  // Opens a URL of the system's settings.
  std::function<void(const std::string& url)> openURL;
};
// The table in use; the system's own unless a test replaced entries.
EveryAppSystem& everyAppSystem();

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

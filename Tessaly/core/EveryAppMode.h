#pragma once
// Pieces of every-app mode control beside the delegate's own methods: the every-app log's line
// writer and its start line, and the system calls the mode makes that tests watch instead of
// carrying out. The mode's objects are made above the core (every-app-mode/).
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/ErrorReports.h"

namespace tessaly {

// The every-app log file: "Tessaly-every-app.log" in the folder of the model log.
inline constexpr const char* EVERY_APP_LOG = "Tessaly-every-app.log";

// A line writer for the every-app log at `file`: each line goes to the system log, then is
// appended to the file after the local time ("yyyy-MM-dd HH:mm:ss") and a space. The file is
// opened and closed for every line; a file that cannot be written loses the line silently.
LogCallback everyAppLogWriter(std::filesystem::path file);
// The writer of the every-app log beside the model log at `modelLog` (the user's Logs folder
// when absent); the file is made, empty, when it is missing.
LogCallback everyAppLog(const std::optional<std::filesystem::path>& modelLog);
// The local time of `seconds` since 1970 as "yyyy-MM-dd HH:mm:ss", in the system's locale,
// calendar and time zone.
std::string everyAppTimestamp(double seconds);

// What every-app mode asks of the system beyond Accessibility.
struct EveryAppSystem {
  // Starts the desktop's accessibility settings; false when none is installed here.
  std::function<bool()> openAccessibilitySettings;
};
// The table in use; the system's own unless a test replaced entries.
EveryAppSystem& everyAppSystem();

// A desktop's accessibility settings: the program (looked up on PATH) and its arguments.
struct AccessibilitySettingsProgram {
  const char* program;
  std::vector<std::string> arguments;
};
// The desktops' settings programs, in the order they are tried.
const std::vector<AccessibilitySettingsProgram>& accessibilitySettingsPrograms();

// The first line of every run of the mode: version, system, processor, permission, checking.
std::string everyAppStartLine(bool trusted, bool checking);

}  // namespace tessaly

#pragma once
// The user's domain folders, resolved in one place from HOME and the XDG variables, read anew
// at every call so tests can point them at a temporary folder.
#include <filesystem>
#include <optional>
#include <string>

namespace platform::foundation {

std::filesystem::path homeDirectory();             // $HOME
std::filesystem::path userLogsDirectory();         // $XDG_STATE_HOME/Tessaly (~/.local/state/Tessaly)
std::filesystem::path applicationSupportDirectory();  // $XDG_DATA_HOME (~/.local/share)
std::filesystem::path cachesDirectory();           // $XDG_CACHE_HOME (~/.cache)
std::filesystem::path configDirectory();           // $XDG_CONFIG_HOME (~/.config)
std::filesystem::path preferencesFile();           // configDirectory()/Tessaly/preferences.json
// The shared container of an application group: $XDG_DATA_HOME/<group>. Absent for an empty
// group or one that would leave the data folder (a "/" or "..").
std::optional<std::filesystem::path> containerForApplicationGroup(const std::string& group);
// The environment, read through one function so nothing calls getenv elsewhere.
std::optional<std::string> environment(const char* name);

}  // namespace platform::foundation

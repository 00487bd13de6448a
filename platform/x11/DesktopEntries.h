#pragma once
// Installed applications as the desktop lists them (.desktop files under the XDG data folders),
// and which of them a running process is. An application's identifier here is its desktop-file
// id ("org.xfce.mousepad" for .../applications/org.xfce.mousepad.desktop).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::x11 {

struct DesktopEntry {
  std::string id;
  std::filesystem::path file;
  std::string name;            // Name, in the user's language
  std::string startupWMClass;  // StartupWMClass
  std::string program;         // the program Exec starts (first word, past "env" settings)
  std::string tryExec;         // TryExec
  bool noDisplay = false;
};

// $XDG_DATA_HOME (default ~/.local/share), then $XDG_DATA_DIRS (default /usr/local/share,
// /usr/share), each with its applications folder.
std::vector<std::filesystem::path> applicationFolders();
// Every application entry of the folders; for one id the earlier folder wins. Hidden entries
// and those of other types are left out.
std::vector<DesktopEntry> readDesktopEntries(const std::vector<std::filesystem::path>& folders);
// The entries of applicationFolders(), read again when any of the folders changed.
std::vector<DesktopEntry> installedEntries();

// What a running process tells of itself.
struct ApplicationClues {
  std::string flatpakID;            // FLATPAK_ID of its environment
  std::string launchedDesktopFile;  // GIO_LAUNCHED_DESKTOP_FILE, when it was meant for this process
  std::string windowInstance;       // WM_CLASS of its windows
  std::string windowClass;
  std::vector<std::string> programs;  // basenames of its executable and its first argument
};

// The entry the clues point at, strongest clue first: the sandbox's id, the desktop file it was
// launched from, StartupWMClass, the window class as (the end of) an id, the program.
const DesktopEntry* matchEntry(const ApplicationClues& clues, const std::vector<DesktopEntry>& entries);
// Its id: the sandbox's, else the matched entry's, else the program's name.
std::optional<std::string> desktopIdFor(const ApplicationClues& clues,
                                        const std::vector<DesktopEntry>& entries);

// The id a .desktop file has under one of the folders (subfolders join with "-").
std::optional<std::string> desktopIdOfFile(const std::filesystem::path& file,
                                           const std::vector<std::filesystem::path>& folders);

}  // namespace platform::x11

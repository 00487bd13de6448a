#pragma once
// Where the move to Applications looks and what it leaves behind, on this system.
//
// The design's disk image is an opened disk image: a loop device backed by a file, mounted
// under the volumes folder, where the desktop mounts it (udisks: /media/<user>/<label>) beside
// removable media, which never count. Its
// "/Applications" is the user's install folder, ~/Applications. Both are settings, so tests
// use folders of their own. A translocated copy (a path holding "/AppTranslocation/") does not
// occur on this system; the rule for it is kept for a copy that was put in such a place.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tessaly {

inline constexpr std::string_view kTranslocatedPathPart = "/AppTranslocation/";

// The volumes folder as a path prefix, ending in "/": setting "volumesFolder", "/media".
std::string volumesPrefix();
// The install folder: setting "applicationsFolder", ~/Applications.
std::filesystem::path applicationsFolder();
// The tool that clears the download quarantine: setting "quarantineTool", "/usr/bin/xattr".
std::filesystem::path quarantineTool();

// The finishing script for /bin/sh -c: waits for process `pid` to end, detaches the volume
// given as $1 (when not empty) and starts the copy given as $2. Paths reach it only as
// positional parameters, never inside its text.
std::string moveFinishingScript(pid_t pid);

// The hidden folder in which a move by process `pid` makes the new copy of the bundle `name`
// before it takes its place: "<folder>/.<name>.moving-<pid>".
std::filesystem::path moveWorkFolder(const std::filesystem::path& folder, const std::string& name, pid_t pid);
// Removes what moves of the bundle `name` into `folder` left behind when their process ended
// midway (their working folders), and leaves those of moves still running.
void clearEarlierMoves(const std::filesystem::path& folder, const std::string& name);
// For tests that end a move at a given point: called with "copied" once the new copy is
// complete, and "swapped" once it is in place with the older copy beside it.
void setMoveStepObserver(std::function<void(std::string_view step)> observer);

// The mount point of the disk image that holds `path`: the volume under the volumes folder on
// which `path` lies, when that volume's device is a loop device backed by a file.
std::optional<std::filesystem::path> diskImageMountHolding(const std::filesystem::path& path);

}  // namespace tessaly

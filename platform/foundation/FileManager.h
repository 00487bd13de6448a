#pragma once
// File-manager calls beyond those of FileHandle.h: the mounted volumes, copying an item with
// everything inside it, and moving an item to the Trash.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"

namespace platform::foundation::files {

// The mount points of the system (/proc/self/mountinfo), in its order. Hidden volumes are the
// kernel's own file systems (proc, sysfs, cgroups and the like) and mount points inside a
// hidden folder (a name beginning with "."); they are skipped when asked. Empty when the table
// cannot be read.
std::vector<std::filesystem::path> mountedVolumeURLs(bool skipHiddenVolumes = true);

// A mounted volume with what is mounted there.
struct MountedVolume {
  std::filesystem::path mountPoint;
  std::string source;  // the device or what the file system calls its source ("/dev/loop3")
  // When the source is a loop device backed by a file (a disk image): that file.
  std::optional<std::filesystem::path> backingFile;
};
// The mounted volumes as above, with their sources.
std::vector<MountedVolume> mountedVolumes(bool skipHiddenVolumes = true);
// The mount that holds `path`: the one with the longest mount point above it. Hidden volumes
// count, so a path is never put on a volume below the one it really is on.
std::optional<MountedVolume> volumeHolding(const std::filesystem::path& path);
// Tests: a mount table (mountinfo format) and a /sys tree read in place of the system's;
// empty paths go back to /proc/self/mountinfo and /sys, or, for a program a test launched, to
// TESSALY_MOUNT_TABLE and TESSALY_SYS_ROOT.
void setMountTableForTesting(std::filesystem::path mountinfo, std::filesystem::path sysRoot);

// Whether anything is at `path`, a link that leads nowhere included.
bool itemExists(const std::filesystem::path& path);

// Copies `from` to `to`: a folder with everything inside it, links as links, modes kept.
// `to` must not exist (fails with EEXIST). On failure a partial copy may remain.
bool copyItem(const std::filesystem::path& from, const std::filesystem::path& to, Error* error = nullptr);

// Moves the item into the user's Trash ($XDG_DATA_HOME/Trash, the freedesktop.org layout: the
// item under files/, a .trashinfo record of its old place and the time under info/). A name
// already in the Trash gets a number appended. The item must be on the Trash's file system
// (fails with EXDEV otherwise). `resultingItem`, when given, gets its place in the Trash.
bool trashItem(const std::filesystem::path& item, std::filesystem::path* resultingItem = nullptr,
               Error* error = nullptr);

}  // namespace platform::foundation::files

#pragma once
// File-manager calls beyond those of FileHandle.h: the mounted volumes, copying an item with
// everything inside it, and moving an item to the Trash.
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/foundation/Error.h"

namespace platform::foundation::files {

// The mount points of the system (/proc/self/mountinfo), in its order. Hidden volumes are the
// kernel's own file systems (proc, sysfs, cgroups and the like) and mount points inside a
// hidden folder (a name beginning with "."); they are skipped when asked. Empty when the table
// cannot be read.
std::vector<std::filesystem::path> mountedVolumeURLs(bool skipHiddenVolumes = true);
// Tests: a fixed list answers in place of the system's table; nullopt goes back to the table.
void setMountedVolumesForTesting(std::optional<std::vector<std::filesystem::path>> volumes);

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

/*
 * Lists the mounted volumes from a mountinfo table, finds the one that holds a path, copies items
 * and moves them to the Trash. mountedVolumes() does the parsing; mountedVolumeURLs() and
 * volumeHolding() work on its result, so the table is read afresh on each call. Where it reads
 * from can be replaced through two shared paths behind a mutex. copyItem() and trashItem() look at
 * links themselves rather than their targets, and hand their own failures to fail(), which fills
 * the caller's Error if there is one.
 */
#include "platform/foundation/FileManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <system_error>

#include "platform/foundation/Clock.h"
#include "platform/foundation/FileHandle.h"
#include "platform/foundation/Paths.h"

namespace platform::foundation::files {
namespace fs = std::filesystem;

namespace {

// Guards both paths below, which are set and copied as a pair, so a reader never gets a new mount
// table with an old sys tree.
std::mutex gVolumesMutex;
fs::path gMountTable, gSysRoot;  // empty: the system's, or what a launched test names

// A variable that is set but empty counts as unset and gives the fallback.
fs::path fromEnvironment(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value && *value ? fs::path(value) : fs::path(fallback);
}

// The kernel's own file systems, which no person thinks of as a volume.
const std::set<std::string> kHiddenTypes = {
    "autofs", "binfmt_misc", "bpf",        "cgroup",     "cgroup2",   "configfs", "debugfs",
    "devpts", "devtmpfs",    "efivarfs",   "fusectl",    "hugetlbfs", "mqueue",   "nsfs",
    "proc",   "pstore",      "rpc_pipefs", "securityfs", "selinuxfs", "sysfs",    "tracefs",
};

// mountinfo writes space, tab, newline and backslash in paths as three octal digits.
std::string unescapeMountPath(const std::string& field) {
  auto octal = [&](std::size_t at) { return field[at] >= '0' && field[at] <= '7'; };
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // The bound on i + 3 keeps the digit tests inside the field. "\040" gives 0<<6 | 4<<3 | 0 =
    // 32, a space; a backslash without three octal digits after it is kept as it stands.
    if (field[i] == '\\' && i + 3 < field.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out +=
          static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += field[i];
  }
  return out;
}

bool insideHiddenFolder(const fs::path& path) {
  for (const auto& part : path) {
    std::string name = part.string();
    // The size test lets "." pass and the last test "..", neither of which is a hidden name. The
    // mount point's own name counts as well as the folders above it.
    if (name.size() > 1 && name[0] == '.' && name != "..") return true;
  }
  return false;
}

// Returns false in every case, so a caller can report and leave in one statement; a null `error`
// just drops the details.
bool fail(Error* error, int errnum, const std::string& description = {}) {
  if (error) *error = Error::posix(errnum, description);
  return false;
}

// The .trashinfo form of a path: percent-encoded bytes, "/" kept.
std::string trashInfoPath(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: a signed byte above 0x7F would make a negative index into `hex`. A
  // space (0x20) becomes "%20", and a two-byte UTF-8 letter becomes two such groups.
  for (unsigned char c : path) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
                 c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string localTimeStamp() {
  // The cast drops any fraction of a second. The text is local time without a zone offset.
  std::time_t now = static_cast<std::time_t>(clock().now());
  std::tm parts{};
  localtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  return text;
}

}  // namespace

std::vector<MountedVolume> mountedVolumes(bool skipHiddenVolumes) {
  fs::path tablePath, sysRoot;
  {
    // Held only while the paths are copied; the files are read after the lock is released.
    std::lock_guard lock(gVolumesMutex);
    tablePath =
        gMountTable.empty() ? fromEnvironment("TESSALY_MOUNT_TABLE", "/proc/self/mountinfo") : gMountTable;
    sysRoot = gSysRoot.empty() ? fromEnvironment("TESSALY_SYS_ROOT", "/sys") : gSysRoot;
  }
  std::vector<MountedVolume> out;
  auto table = read(tablePath);
  if (!table) return out;
  std::istringstream lines(*table);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::vector<std::string> parts;
    std::string field;
    while (fields >> field) parts.push_back(field);
    // id parent major:minor root mount-point options [optional…] - type source super-options
    if (parts.size() < 7) continue;
    std::string type, source;
    // The number of optional fields varies, so the type is found by the "-" and not by a fixed
    // index. With no optional field the "-" is parts[6] and the type parts[7]; with one, such as
    // "shared:1", both move up by one. Without a "-" the type and source stay empty.
    for (std::size_t i = 6; i + 1 < parts.size(); ++i) {
      if (parts[i] == "-") {
        type = parts[i + 1];
        if (i + 2 < parts.size()) source = unescapeMountPath(parts[i + 2]);
        break;
      }
    }
    // Unescaping has to wait until the line is split at blanks, or a mount point with a space in
    // it would fall into two fields.
    MountedVolume volume{unescapeMountPath(parts[4]), source, std::nullopt};
    if (skipHiddenVolumes && (kHiddenTypes.count(type) || insideHiddenFolder(volume.mountPoint))) continue;
    // A loop device names the file behind it in sysfs; a loop device without one (detached,
    // or backed by a block device's partition scan) is no disk image.
    const std::string loopPrefix = "/dev/loop";
    // Accepts "/dev/loop3" but neither the bare prefix nor a name with a further slash, such as
    // "/dev/loop/3". The substr(5) below drops "/dev/" and leaves "loop3", the folder name under
    // block/.
    if (source.rfind(loopPrefix, 0) == 0 && source.size() > loopPrefix.size() &&
        source.find('/', loopPrefix.size()) == std::string::npos) {
      const std::string device = source.substr(5);
      if (auto backing = read(sysRoot / "block" / device / "loop" / "backing_file")) {
        while (!backing->empty() && (backing->back() == '\n' || backing->back() == ' ')) backing->pop_back();
        if (!backing->empty() && backing->front() == '/') volume.backingFile = fs::path(*backing);
      }
    }
    out.push_back(std::move(volume));
  }
  return out;
}

std::vector<fs::path> mountedVolumeURLs(bool skipHiddenVolumes) {
  std::vector<fs::path> out;
  for (auto& volume : mountedVolumes(skipHiddenVolumes)) out.push_back(std::move(volume.mountPoint));
  return out;
}

std::optional<MountedVolume> volumeHolding(const fs::path& path) {
  std::error_code ec;
  // Links are resolved first, since a path may lead through one onto another volume. The weak form
  // also accepts a path whose last parts do not exist yet.
  fs::path target = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) target = path.lexically_normal();
  std::optional<MountedVolume> best;
  std::size_t bestDepth = 0;
  for (auto& volume : mountedVolumes(false)) {
    const fs::path point = volume.mountPoint.lexically_normal();
    // Compares whole path parts, not characters, so "/mnt/a" is not taken to be above "/mnt/ab".
    auto [pointEnd, targetAt] = std::mismatch(point.begin(), point.end(), target.begin(), target.end());
    // "/" ends in an empty part after the root; both forms count as above everything.
    bool above = pointEnd == point.end() || (std::next(pointEnd) == point.end() && pointEnd->empty());
    if (!above) continue;
    std::size_t depth = static_cast<std::size_t>(std::distance(point.begin(), point.end()));
    // The later of two mounts on one point is the one in effect.
    if (!best || depth >= bestDepth) {
      best = std::move(volume);
      bestDepth = depth;
    }
  }
  return best;
}

void setMountTableForTesting(fs::path mountinfo, fs::path sysRoot) {
  std::lock_guard lock(gVolumesMutex);
  gMountTable = std::move(mountinfo);
  gSysRoot = std::move(sysRoot);
}

bool itemExists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

bool copyItem(const fs::path& from, const fs::path& to, Error* error) {
  std::error_code ec;
  if (itemExists(to)) return fail(error, EEXIST, "“" + to.filename().string() + "” already exists.");
  // The status is that of the link itself, so a link to a folder is no directory here and is
  // copied as a link by the second branch, not walked into.
  auto status = fs::symlink_status(from, ec);
  if (ec)
    return fail(error, ec.value(), "“" + from.filename().string() + "” couldn’t be copied: " + ec.message());
  auto options = fs::copy_options::recursive | fs::copy_options::copy_symlinks;
  if (fs::is_directory(status)) {
    fs::copy(from, to, options, ec);
  } else {
    fs::copy(from, to, fs::copy_options::copy_symlinks, ec);
  }
  if (ec)
    return fail(error, ec.value(), "“" + from.filename().string() + "” couldn’t be copied: " + ec.message());
  return true;
}

bool trashItem(const fs::path& item, fs::path* resultingItem, Error* error) {
  std::error_code ec;
  if (!itemExists(item))
    return fail(error, ENOENT, "“" + item.filename().string() + "” couldn’t be moved to the Trash.");
  const fs::path trash = applicationSupportDirectory() / "Trash";
  if (!createDirectory(trash / "files", true, error) || !createDirectory(trash / "info", true, error))
    return false;

  // Made absolute for the record, which must name the old place whatever the working folder is
  // later. Links are not resolved, so trashing a link moves the link and not its target.
  const fs::path absolute = fs::absolute(item, ec).lexically_normal();
  const std::string stem = absolute.filename().string();
  // The info record is made first and exclusively: it claims the name against other trashers.
  for (int n = 1; n < 10000; ++n) {
    // The first try uses the plain name, later ones a number: "a.txt", then "a.txt 2", "a.txt 3".
    std::string name = n == 1 ? stem : stem + " " + std::to_string(n);
    fs::path info = trash / "info" / (name + ".trashinfo");
    fs::path target = trash / "files" / name;
    int fd = ::open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return fail(error, errno, "“" + stem + "” couldn’t be moved to the Trash.");
    }
    std::string record = "[Trash Info]\nPath=" + trashInfoPath(absolute.string()) +
                         "\nDeletionDate=" + localTimeStamp() + "\n";
    bool written = ::write(fd, record.data(), record.size()) == static_cast<ssize_t>(record.size());
    ::close(fd);
    // An item can lie in files/ without a record, and rename() would silently replace a file
    // there. The claim is then given up and the next number tried, even if the record was not
    // fully written.
    bool taken = itemExists(target);
    if (!written || taken) {
      ::unlink(info.c_str());
      if (taken) continue;
      return fail(error, EIO, "“" + stem + "” couldn’t be moved to the Trash.");
    }
    if (::rename(absolute.c_str(), target.c_str()) != 0) {
      // Saved before unlink(), which may change errno. Without the unlink a record would stay
      // behind for an item that never reached the Trash.
      int errnum = errno;
      ::unlink(info.c_str());
      return fail(
          error, errnum,
          "“" + stem + "” couldn’t be moved to the Trash: " + std::generic_category().message(errnum));
    }
    if (resultingItem) *resultingItem = target;
    return true;
  }
  return fail(error, EEXIST, "“" + stem + "” couldn’t be moved to the Trash.");
}

}  // namespace platform::foundation::files

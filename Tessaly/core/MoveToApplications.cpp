// The offer to move the application out of its disk image into the install folder.
#include "core/MoveToApplications.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <functional>
#include <system_error>
#include <vector>

#include "AppDelegate.h"
#include "core/Localization.h"
#include "core/Settings.h"
#include "core/UsageEvents.h"
#include "platform/appkit/Alert.h"
#include "platform/appkit/Application.h"
#include "platform/appkit/RunningInstance.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/FileHandle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/Process.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/Text.h"

namespace tessaly {
namespace fs = std::filesystem;
namespace pf = platform::foundation;
namespace appkit = platform::appkit;

namespace {

constexpr const char* kProductName = "Tessaly";

bool beginsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// The last path component of a bundle's location, also when the location ends in "/".
std::string folderName(const fs::path& bundle) {
  fs::path name = bundle.filename();
  if (name.empty()) name = bundle.parent_path().filename();
  return name.string();
}

std::function<void(std::string_view)>& moveStepObserver() {
  static std::function<void(std::string_view)> observer;
  return observer;
}

void moveStep(std::string_view step) {
  if (auto& observe = moveStepObserver()) observe(step);
}

// Puts `from` at `to` and what was at `to` at `from`, in one step of the file system.
// A file system that can't swap (some network and FUSE ones) gets two renames in a row instead,
// the older copy put back when the second fails.
bool swapItems(const fs::path& from, const fs::path& to, pf::Error* error) {
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0)
    return true;
  int failed = errno;
  if (failed == EINVAL || failed == ENOSYS || failed == EOPNOTSUPP) {
    const fs::path aside = from.parent_path() / (from.filename().string() + ".older");
    if (::rename(to.c_str(), aside.c_str()) == 0) {
      if (::rename(from.c_str(), to.c_str()) == 0) {
        // The older copy goes where the caller retires it from; left aside, it goes with the
        // working folder.
        ::rename(aside.c_str(), from.c_str());
        return true;
      }
      failed = errno;
      if (!pf::files::itemExists(to)) ::rename(aside.c_str(), to.c_str());
    } else {
      failed = errno;
    }
  }
  if (error) *error = pf::Error::posix(failed, "“" + to.filename().string() + "” couldn’t be put in place.");
  return false;
}

}  // namespace

void setMoveStepObserver(std::function<void(std::string_view step)> observer) {
  moveStepObserver() = std::move(observer);
}

fs::path moveWorkFolder(const fs::path& folder, const std::string& name, pid_t pid) {
  return folder / ("." + name + ".moving-" + pf::formatInt(pid));
}

void clearEarlierMoves(const fs::path& folder, const std::string& name) {
  const std::string prefix = "." + name + ".moving-";
  auto entries = pf::files::contents(folder);
  if (!entries) return;
  for (const auto& entry : *entries) {
    const std::string file = entry.filename().string();
    if (!file.starts_with(prefix)) continue;
    const std::string digits = file.substr(prefix.size());
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) continue;
    // A move still under way (its process lives) is left to finish.
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    std::error_code removed;
    fs::remove_all(entry, removed);
  }
}

std::string volumesPrefix() {
  std::string folder = settings::text("volumesFolder", "/media");
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  return folder + "/";
}

fs::path applicationsFolder() {
  return settings::text("applicationsFolder", (pf::homeDirectory() / "Applications").string());
}

fs::path quarantineTool() { return settings::text("quarantineTool", "/usr/bin/xattr"); }

std::string moveFinishingScript(pid_t pid) {
  // gio unmounts what the desktop mounted, and the image's loop device goes with it; the
  // copy's program is started in place of the shell, so it outlives nothing of ours.
  return "while kill -0 " + pf::formatInt(pid) + " 2>/dev/null; do sleep 0.2; done\n" +
         "[ -n \"$1\" ] && gio mount -u \"$1\" >/dev/null 2>&1 || true\n" + "exec \"$2/Contents/MacOS/" +
         kProductName + "\"";
}

std::optional<fs::path> diskImageMountHolding(const fs::path& path) {
  // The volumes folder is also where every USB stick and data partition is mounted, so only a
  // mount whose device is a loop device backed by a file (an opened disk image) counts.
  auto volume = pf::files::volumeHolding(path);
  if (!volume || !volume->backingFile) return std::nullopt;
  if (!beginsWith(volume->mountPoint.string(), volumesPrefix())) return std::nullopt;
  return volume->mountPoint;
}

bool AppDelegate::runsFromDiskImage() {
  const std::string path = pf::Bundle::main().bundlePath().string();
  if (beginsWith(path, volumesPrefix())) return diskImageMountHolding(path).has_value();
  if (path.find(kTranslocatedPathPart) != std::string::npos) return diskImageVolume().has_value();
  return false;
}

std::optional<fs::path> AppDelegate::diskImageVolume() {
  const auto& bundle = pf::Bundle::main();
  // Detaching takes the image's own mount point, never a folder that merely holds the bundle.
  if (auto mount = diskImageMountHolding(bundle.bundlePath())) return mount;
  const std::string name = folderName(bundle.bundlePath());
  const std::optional<std::string> identifier = bundle.bundleIdentifier();
  const std::string prefix = volumesPrefix();
  for (const auto& volume : pf::files::mountedVolumes(true)) {
    if (!volume.backingFile || !beginsWith(volume.mountPoint.string(), prefix)) continue;
    fs::path candidate = volume.mountPoint / name;
    if (name.empty() || !pf::files::exists(candidate / "Contents")) continue;
    if (pf::Bundle(candidate).bundleIdentifier() == identifier) return volume.mountPoint;
  }
  return std::nullopt;
}

void AppDelegate::offerMove() {
  auto& application = appkit::Application::shared();
  application.activate();
  appkit::Alert alert;
  alert.messageText = L("safari_app_move_title");
  alert.informativeText = L("safari_app_move_text", {kProductName});
  alert.addButton(L("safari_app_move_button"));
  alert.addButton(L("safari_app_move_quit"));
  // Nobody asked, nothing moves.
  alert.responseWithoutDisplay = appkit::NSAlertSecondButtonReturn;
  if (alert.runModal() == appkit::NSAlertFirstButtonReturn) {
    const bool ok = moveToApplications();
    record("app_move_prompt_answered", {{"choice", "move"}, {"ok", ok}});
    if (!ok) {
      appkit::Alert failed;
      failed.alertStyle = appkit::AlertStyle::warning;
      failed.messageText = L("safari_app_move_failed", {kProductName});
      failed.addButton(L("safari_app_move_quit"));
      failed.runModal();
    }
  } else {
    record("app_move_prompt_answered", {{"choice", "quit"}});
  }
  application.terminate();
}

bool AppDelegate::moveToApplications() {
  const auto& bundle = pf::Bundle::main();
  const fs::path running = bundle.bundlePath();
  const fs::path folder = applicationsFolder();
  const fs::path copy = folder / folderName(running);
  const pid_t me = pf::ProcessInfo::processInfo().processIdentifier();

  // An older copy that is still running holds its files; it is asked to quit, then made to.
  for (const auto& other :
       appkit::RunningInstance::runningInstances(bundle.bundleIdentifier().value_or(""))) {
    if (other.processIdentifier() == me) continue;
    other.terminate();
    for (int check = 0; check < 50 && !other.isTerminated(); ++check) pf::clock().sleep(0.1);
    if (!other.isTerminated()) other.forceTerminate();
  }

  auto failure = [](const pf::Error& error) {
    pf::systemLog("Couldn't move to Applications: " + error.localizedDescription());
    return false;
  };
  pf::Error error;
  // Unlike the system's Applications folder, the user's install folder may not exist yet.
  if (!pf::files::createDirectory(folder, true, &error)) return failure(error);
  clearEarlierMoves(folder, folderName(running));
  // The new copy is made in a hidden working folder beside the old one, and takes the old
  // one's place only once complete, in one step that swaps the two: at every moment a whole
  // copy lies at the copy's location, whatever ends this process.
  const fs::path work = moveWorkFolder(folder, folderName(running), me);
  const fs::path partial = work / folderName(running);
  std::error_code ec;
  fs::remove_all(work, ec);
  if (!pf::files::createDirectory(work, false, &error)) return failure(error);
  auto clear = [&] { fs::remove_all(work, ec); };
  if (!pf::files::copyItem(running, partial, &error)) {
    clear();
    return failure(error);
  }
  moveStep("copied");
  if (pf::files::itemExists(copy)) {
    if (!swapItems(partial, copy, &error)) {
      clear();
      return failure(error);
    }
    moveStep("swapped");
    // The older copy, now in the working folder under its own name, goes to the Trash; where
    // it can't, it is removed with the working folder.
    pf::Error ignored;
    pf::files::trashItem(partial, nullptr, &ignored);
  } else if (::rename(partial.c_str(), copy.c_str()) != 0) {
    error = pf::Error::posix(errno, "“" + copy.filename().string() + "” couldn’t be put in place.");
    clear();
    return failure(error);
  }
  clear();

  auto quarantine = pf::Process::make();
  quarantine->executableURL = quarantineTool();
  quarantine->arguments = {"-dr", "com.apple.quarantine", copy.string()};
  if (quarantine->run()) quarantine->waitUntilExit();

  const auto volume = diskImageVolume();
  auto shell = pf::Process::make();
  shell->executableURL = "/bin/sh";
  shell->arguments = {"-c", moveFinishingScript(me), "sh", volume ? volume->string() : std::string(),
                      copy.string()};
  return shell->run();
}

}  // namespace tessaly

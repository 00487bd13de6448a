// The every-app log: one time-stamped line per call, appended to a file that is never emptied,
// and every line also in the system log.
#include <unicode/udat.h>
#include <unicode/ustring.h>

#include <unistd.h>

#include <optional>
#include <utility>

#include "core/EveryAppMode.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/FileHandle.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/Process.h"
#include "platform/foundation/Text.h"

namespace tessaly {
namespace pf = platform::foundation;

std::string everyAppTimestamp(double seconds) {
  static const std::u16string pattern = u"yyyy-MM-dd HH:mm:ss";
  UErrorCode status = U_ZERO_ERROR;
  // The default locale and time zone are the system's; the locale brings its calendar.
  UDateFormat* format = udat_open(UDAT_PATTERN, UDAT_PATTERN, nullptr, nullptr, 0,
                                  reinterpret_cast<const UChar*>(pattern.data()),
                                  static_cast<int32_t>(pattern.size()), &status);
  if (U_FAILURE(status) || !format) {
    if (format) udat_close(format);
    return "????-??-?? ??:??:??";
  }
  UChar buffer[64];
  status = U_ZERO_ERROR;
  int32_t length = udat_format(format, seconds * 1000.0, buffer, 64, nullptr, &status);
  udat_close(format);
  if (U_FAILURE(status) || length < 0 || length > 64) return "????-??-?? ??:??:??";
  return pf::fromUTF16(std::u16string_view(reinterpret_cast<const char16_t*>(buffer), length));
}

LogCallback everyAppLogWriter(std::filesystem::path file) {
  return [file = std::move(file)](const std::string& line) {
    pf::systemLog(line);
    auto handle = pf::FileHandle::forWriting(file, /*append=*/true);
    if (!handle) return;
    handle->seekToEnd();
    // One entry is one line of the file, whatever another application put into a name.
    handle->write(everyAppTimestamp(pf::clock().now()) + " " + pf::escapeControl(line) + "\n");
    handle->closeCompat();
  };
}

LogCallback everyAppLog(const std::optional<std::filesystem::path>& modelLog) {
  // The every-app log lives beside the model log and, unlike it, keeps growing across launches.
  std::filesystem::path folder = modelLog ? modelLog->parent_path() : pf::userLogsDirectory();
  std::filesystem::path file = folder / EVERY_APP_LOG;
  if (!pf::files::exists(file)) {
    pf::files::createDirectory(folder, true);
    pf::files::writeAtomically(file, "");
  }
  return everyAppLogWriter(file);
}

const std::vector<AccessibilitySettingsProgram>& accessibilitySettingsPrograms() {
  static const std::vector<AccessibilitySettingsProgram> programs = {
      {"gnome-control-center", {"universal-access"}},
      {"cinnamon-settings", {"universal-access"}},
      {"xfce4-accessibility-settings", {}},
      {"systemsettings", {"kcm_access"}},
  };
  return programs;
}

namespace {

// The first folder of PATH that holds `program` as something we may run.
std::optional<std::filesystem::path> onPath(const std::string& program) {
  auto path = pf::environment("PATH");
  if (!path) return std::nullopt;
  std::size_t from = 0;
  while (from <= path->size()) {
    std::size_t to = path->find(':', from);
    if (to == std::string::npos) to = path->size();
    std::string folder = path->substr(from, to - from);
    from = to + 1;
    if (folder.empty() || folder.front() != '/') continue;  // never the current folder
    std::filesystem::path candidate = std::filesystem::path(folder) / program;
    if (::access(candidate.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(candidate))
      return candidate;
  }
  return std::nullopt;
}

bool startAccessibilitySettings() {
  for (const auto& entry : accessibilitySettingsPrograms()) {
    auto program = onPath(entry.program);
    if (!program) continue;
    auto process = pf::Process::make();
    process->executableURL = *program;
    process->arguments = entry.arguments;
    process->standardInput = pf::StandardIO::nullDevice();
    process->standardOutput = pf::StandardIO::nullDevice();
    process->standardError = pf::StandardIO::nullDevice();
    // The settings window is the user's, and stays when we quit.
    process->startsNewSession = true;
    if (process->run()) return true;
  }
  return false;
}

}  // namespace

EveryAppSystem& everyAppSystem() {
  static EveryAppSystem system{startAccessibilitySettings};
  return system;
}

}  // namespace tessaly

#include "platform/foundation/Paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace platform::foundation {

namespace fs = std::filesystem;

namespace {
// An XDG variable counts only when set to an absolute path; the base-directory rules say a
// relative one is to be ignored, and an empty one means "use the default".
std::optional<fs::path> xdg(const char* name) {
  auto value = environment(name);
  if (!value || value->empty() || (*value)[0] != '/') return std::nullopt;
  return fs::path(*value);
}
}  // namespace

std::optional<std::string> environment(const char* name) {
  if (!name) return std::nullopt;
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

fs::path homeDirectory() {
  if (auto home = environment("HOME"); home && !home->empty()) return fs::path(*home);
  // Without HOME (a bare service environment) the password database still knows it.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
    return fs::path(found->pw_dir);
  return fs::path("/");
}

fs::path userLogsDirectory() {
  return xdg("XDG_STATE_HOME").value_or(homeDirectory() / ".local/state") / "Tessaly";
}

fs::path applicationSupportDirectory() {
  return xdg("XDG_DATA_HOME").value_or(homeDirectory() / ".local/share");
}

fs::path cachesDirectory() { return xdg("XDG_CACHE_HOME").value_or(homeDirectory() / ".cache"); }

fs::path configDirectory() { return xdg("XDG_CONFIG_HOME").value_or(homeDirectory() / ".config"); }

fs::path preferencesFile() { return configDirectory() / "Tessaly" / "preferences.json"; }

std::optional<fs::path> containerForApplicationGroup(const std::string& group) {
  // A group is one folder name inside the data folder: nothing that names the folder itself, a
  // parent or a sub-folder.
  if (group.empty() || group == "." || group.find('/') != std::string::npos ||
      group.find("..") != std::string::npos || group.find('\0') != std::string::npos)
    return std::nullopt;
  return applicationSupportDirectory() / group;
}

}  // namespace platform::foundation

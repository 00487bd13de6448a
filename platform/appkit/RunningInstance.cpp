/*
 * Finds this user's processes that run from a given application bundle by scanning /proc, and
 * later signals them or tells whether they have ended. statOf() supplies the start time both when
 * a handle is made and before each signal or check, so the two values compare directly and a
 * reused pid shows up as a mismatch.
 */
#include "platform/appkit/RunningInstance.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileHandle.h"

namespace platform::appkit {
namespace fs = std::filesystem;
namespace pf = platform::foundation;

namespace {

struct ProcessStat {
  char state = '?';
  unsigned long long startTime = 0;
};

// /proc/<pid>/stat: "pid (comm) state ppid …", the start time the 22nd field. The command name
// may hold spaces and parentheses, so the fields are counted from its last ")".
std::optional<ProcessStat> statOf(pid_t pid) {
  auto text = pf::files::read("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  std::size_t close = text->rfind(')');
  // Skips the ")" and the space after it, and makes sure at least one character is left for the
  // state. In "7 (a b) c) S 1" the last ")" is at 9, so the rest starts at 11 with "S".
  if (close == std::string::npos || close + 2 >= text->size()) return std::nullopt;
  std::string_view rest(*text);
  rest.remove_prefix(close + 2);
  ProcessStat stat;
  stat.state = rest.front();
  // After the command name: state is field 3, start time field 22.
  int field = 3;
  std::size_t at = 0;
  // Each turn moves past one space, 19 in all from field 3 to field 22; a line with fewer fields
  // gives nothing.
  while (field < 22) {
    at = rest.find(' ', at);
    if (at == std::string_view::npos) return std::nullopt;
    ++at;
    ++field;
  }
  std::string_view value = rest.substr(at, rest.find(' ', at) - at);
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), stat.startTime);
  if (ec != std::errc()) return std::nullopt;
  return stat;
}

}  // namespace

std::vector<RunningInstance> RunningInstance::runningInstances(const std::string& bundleIdentifier) {
  std::vector<RunningInstance> out;
  if (bundleIdentifier.empty()) return out;
  auto entries = pf::files::contents("/proc");
  if (!entries) return out;
  const uid_t me = ::getuid();
  for (const auto& entry : *entries) {
    const std::string name = entry.filename().string();
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // Only names that are a positive number throughout are processes: "1234" passes, while "self",
    // "12a" and "0" do not.
    if (ec != std::errc() || end != name.data() + name.size() || pid <= 0) continue;
    struct stat info {};
    // A process can end between any two of these steps, so a failed lookup skips that entry
    // instead of ending the scan.
    if (::stat(entry.c_str(), &info) != 0 || info.st_uid != me) continue;
    std::error_code error;
    fs::path exe = fs::read_symlink(entry / "exe", error);
    if (error) continue;
    // A program replaced or removed while running still counts as what it was.
    std::string text = exe.string();
    if (const std::string deleted = " (deleted)"; text.ends_with(deleted))
      exe = text.substr(0, text.size() - deleted.size());
    fs::path macOS = exe.parent_path();
    fs::path contents = macOS.parent_path();
    // The folder names are compared before the bundle is opened, so most unrelated programs cost
    // no Info.plist read. For /opt/X.app/Contents/MacOS/x the bundle is /opt/X.app.
    if (macOS.filename() != "MacOS" || contents.filename() != "Contents") continue;
    fs::path bundle = contents.parent_path();
    if (pf::Bundle(bundle).bundleIdentifier() != bundleIdentifier) continue;
    auto stat = statOf(pid);
    if (!stat) continue;
    out.push_back(RunningInstance(pid, stat->startTime, bundle, exe));
  }
  return out;
}

bool RunningInstance::signal(int number) const {
  auto stat = statOf(pid_);
  // A zombie keeps its pid and start time, and kill() would report success for it although nothing
  // can act on the signal, so it counts as not sent.
  if (!stat || stat->startTime != startTime_ || stat->state == 'Z') return false;
  return ::kill(pid_, number) == 0;
}

bool RunningInstance::terminate() const { return signal(SIGTERM); }
bool RunningInstance::forceTerminate() const { return signal(SIGKILL); }

bool RunningInstance::isTerminated() const {
  auto stat = statOf(pid_);
  // A missing or unreadable stat entry counts as ended, as does a pid that now belongs to a
  // process with another start time.
  return !stat || stat->startTime != startTime_ || stat->state == 'Z' || stat->state == 'X';
}

}  // namespace platform::appkit

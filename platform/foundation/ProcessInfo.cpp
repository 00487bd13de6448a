// The process's view of the system: the configured macOS version, memory and processors.
#include "platform/foundation/ProcessInfo.h"

#include <sched.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <tuple>

namespace platform::foundation {

namespace {

std::mutex& versionMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

std::optional<OperatingSystemVersion>& versionOverride() {
  static auto* version = new std::optional<OperatingSystemVersion>;
  return *version;
}

// "major.minor[.patch]", each part a plain decimal number; anything else is no version.
std::optional<OperatingSystemVersion> parseVersion(std::string_view text) {
  int parts[3] = {0, 0, 0};
  int count = 0;
  while (count < 3) {
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || value < 0 || end == text.data()) return std::nullopt;
    parts[count++] = value;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    if (text.empty()) break;
    if (text.front() != '.' || count == 3) return std::nullopt;
    text.remove_prefix(1);
  }
  if (count < 2) return std::nullopt;
  return OperatingSystemVersion{parts[0], parts[1], parts[2]};
}

}  // namespace

ProcessInfo& ProcessInfo::processInfo() {
  static auto* info = new ProcessInfo;
  return *info;
}

OperatingSystemVersion ProcessInfo::operatingSystemVersion() const {
  {
    std::lock_guard lock(versionMutex());
    if (versionOverride()) return *versionOverride();
  }
  // Read at each call, so a test that sets the variable sees it at once. A malformed value
  // falls back to the default, which enables every feature.
  if (const char* text = std::getenv("TESSALY_MACOS_VERSION")) {
    if (auto version = parseVersion(text)) return *version;
  }
  return OperatingSystemVersion{};
}

bool ProcessInfo::isOperatingSystemAtLeast(OperatingSystemVersion version) const {
  OperatingSystemVersion current = operatingSystemVersion();
  return std::tie(current.majorVersion, current.minorVersion, current.patchVersion) >=
         std::tie(version.majorVersion, version.minorVersion, version.patchVersion);
}

void ProcessInfo::setOperatingSystemVersion(OperatingSystemVersion version) {
  std::lock_guard lock(versionMutex());
  versionOverride() = version;
}

void ProcessInfo::resetOperatingSystemVersion() {
  std::lock_guard lock(versionMutex());
  versionOverride().reset();
}

std::uint64_t ProcessInfo::physicalMemory() const {
  struct sysinfo info;
  if (::sysinfo(&info) != 0) return 0;
  return static_cast<std::uint64_t>(info.totalram) * static_cast<std::uint64_t>(info.mem_unit);
}

int ProcessInfo::processIdentifier() const { return static_cast<int>(::getpid()); }

int ProcessInfo::activeProcessorCount() const {
  // The processors this process may run on, which a container or taskset can narrow.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

}  // namespace platform::foundation

// The process's view of the system: the configured macOS version, memory and processors.
#include "platform/foundation/ProcessInfo.h"

#include <sched.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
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
  std::uint64_t managed = 0;
  struct sysinfo info;
  if (::sysinfo(&info) == 0)
    managed = static_cast<std::uint64_t>(info.totalram) * static_cast<std::uint64_t>(info.mem_unit);
  return installedMemory("/sys/devices/system/memory", managed);
}

namespace {

// The first line of a small sysfs file, without its line end; absent when it cannot be read.
std::optional<std::string> firstLine(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

std::optional<std::uint64_t> parseHex(std::string_view text) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool isBlockName(const std::string& name) {
  if (name.size() <= 6 || name.compare(0, 6, "memory") != 0) return false;
  for (std::size_t i = 6; i < name.size(); ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  return true;
}

bool isOnline(const std::filesystem::path& block) {
  if (auto online = firstLine(block / "online")) return *online == "1";
  auto state = firstLine(block / "state");
  return state && *state == "online";
}

}  // namespace

std::uint64_t installedMemory(const std::filesystem::path& memoryBlocks, std::uint64_t managed) {
  auto text = firstLine(memoryBlocks / "block_size_bytes");
  auto blockSize = text ? parseHex(*text) : std::nullopt;
  if (!blockSize || *blockSize == 0) return managed;
  std::uint64_t online = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(memoryBlocks, ec), end;
  for (; !ec && it != end; it.increment(ec))
    if (isBlockName(it->path().filename().string()) && isOnline(it->path())) ++online;
  if (ec || online == 0 || online > UINT64_MAX / *blockSize) return managed;
  // Whatever the blocks show, the machine has at least the memory the kernel manages.
  return std::max(online * *blockSize, managed);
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

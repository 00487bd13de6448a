#pragma once
// The process's view of the system. The macOS version is a setting (environment variable
// TESSALY_MACOS_VERSION, "15.0" by default, or set by tests), so every version check in product
// code goes through isOperatingSystemAtLeast and tests can vary it.
#include <cstdint>
#include <filesystem>
#include <string>

namespace platform::foundation {

struct OperatingSystemVersion {
  int majorVersion = 15;
  int minorVersion = 0;
  int patchVersion = 0;
};

class ProcessInfo {
 public:
  static ProcessInfo& processInfo();
  OperatingSystemVersion operatingSystemVersion() const;
  bool isOperatingSystemAtLeast(OperatingSystemVersion version) const;
  void setOperatingSystemVersion(OperatingSystemVersion version);  // tests
  void resetOperatingSystemVersion();  // tests: back to the environment's (or the default) version
  // Installed memory in bytes: the online memory blocks of the kernel, which counts what firmware
  // and integrated graphics take as well, or the memory the kernel manages (sysinfo) when the
  // blocks cannot be read.
  std::uint64_t physicalMemory() const;
  int processIdentifier() const;
  int activeProcessorCount() const;
};

// The rule behind physicalMemory, on a folder laid out as /sys/devices/system/memory: the
// blocks memoryN whose "online" holds 1 (or, without that file, whose "state" is "online")
// times "block_size_bytes" (hexadecimal). `managed` when that gives nothing, or less.
std::uint64_t installedMemory(const std::filesystem::path& memoryBlocks, std::uint64_t managed);

}  // namespace platform::foundation

#pragma once
// The process's view of the system. The macOS version is a setting (environment variable
// TESSALY_MACOS_VERSION, "15.0" by default, or set by tests), so every version check in product
// code goes through isOperatingSystemAtLeast and tests can vary it.
#include <cstdint>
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
  std::uint64_t physicalMemory() const;  // bytes, from the system (sysinfo)
  int processIdentifier() const;
  int activeProcessorCount() const;
};

}  // namespace platform::foundation

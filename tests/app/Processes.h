#pragma once
// Processes of this machine by their program, for tests that start the application and must
// find the copies it started in turn (the moved copy, which the finishing script starts).
#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

namespace tessaly::testing {

// Processes whose program is `exe`.
inline std::vector<pid_t> processesRunning(const std::filesystem::path& exe) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    pid_t pid = std::atoi(entry.path().filename().c_str());
    if (pid <= 0) continue;
    std::error_code gone;
    if (std::filesystem::read_symlink(entry.path() / "exe", gone) == exe && !gone) out.push_back(pid);
  }
  return out;
}

}  // namespace tessaly::testing

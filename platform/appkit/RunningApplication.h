#pragma once
// A running application as the workspace describes it: process id, bundle identifier, bundle
// location and whether it has ended. Copies describe the same process. Answered by the
// workspace's backend (WorkspaceBackend.h): the simulated desktop in unit tests, the real one
// in the application, where the identifier is the desktop-file id and the location the folder
// of the program.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace platform::appkit {

class NSRunningApplication {
 public:
  // runningApplication(withProcessIdentifier:): absent when no application has that id.
  static std::optional<NSRunningApplication> withProcessIdentifier(std::int32_t pid);

  std::int32_t processIdentifier() const { return pid_; }
  // Absent for an application without one.
  std::optional<std::string> bundleIdentifier() const;
  // The application's bundle folder, when known.
  std::optional<std::filesystem::path> bundleURL() const;
  std::string localizedName() const;
  // True once the process has ended (asked anew on each call).
  bool isTerminated() const;

  friend bool operator==(const NSRunningApplication& a, const NSRunningApplication& b) {
    return a.pid_ == b.pid_;
  }

 private:
  explicit NSRunningApplication(std::int32_t pid) : pid_(pid) {}
  std::int32_t pid_ = 0;
};

}  // namespace platform::appkit

#pragma once
// Who answers the workspace's questions about other applications: the simulated desktop (the
// default, for unit tests) or the real one (SystemDesktop.h). Process ids name applications.
// Any thread.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::appkit {

class WorkspaceBackend {
 public:
  virtual ~WorkspaceBackend() = default;
  // False once the process has ended (or never was).
  virtual bool isRunning(std::int32_t pid) = 0;
  virtual std::optional<std::string> bundleIdentifier(std::int32_t pid) = 0;
  virtual std::optional<std::filesystem::path> bundleURL(std::int32_t pid) = 0;
  virtual std::string localizedName(std::int32_t pid) = 0;
  virtual std::optional<std::int32_t> frontmost() = 0;
  virtual std::vector<std::int32_t> running() = 0;
  // An installed application's location, whether it runs or not.
  virtual std::optional<std::filesystem::path> installed(std::string_view bundleIdentifier) = 0;
};

// Null puts the simulated desktop back.
void setWorkspaceBackend(std::shared_ptr<WorkspaceBackend> backend);

// The backend's report that the application with the process id became frontmost. Callable from
// any thread; the workspace's notification is posted on the main thread.
void announceActivation(std::int32_t pid);

}  // namespace platform::appkit

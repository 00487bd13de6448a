#pragma once
// The workspace: opening URLs with a given application.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/foundation/Error.h"

namespace platform::appkit {

struct OpenConfiguration {};

class NSWorkspace {
 public:
  static NSWorkspace& shared();
  // Opens the URL with the application bundle at `application` (its Contents/MacOS program is
  // started with the URL; a running instance takes it over). Returns at once; the completion
  // runs later on another thread with an error when the start failed.
  void open(const std::string& url, const std::filesystem::path& application, OpenConfiguration configuration,
            std::function<void(std::optional<foundation::Error>)> completion);
};

}  // namespace platform::appkit

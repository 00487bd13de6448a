#pragma once
// The login item of the main application, as an XDG autostart entry
// ($XDG_CONFIG_HOME/autostart/<bundle id>.desktop). A start through that entry carries
// TESSALY_LAUNCHED_AT_LOGIN=1, which the application reads as a start at login.
#include <filesystem>

#include "platform/foundation/Error.h"

namespace platform::services {

class SMAppService {
 public:
  enum class Status { notRegistered, enabled, requiresApproval, notFound };
  static SMAppService mainApp();

  Status status() const;
  bool registerService(foundation::Error* error = nullptr);
  bool unregisterService(foundation::Error* error = nullptr);
  std::filesystem::path entryPath() const;

 private:
  SMAppService() = default;
};

}  // namespace platform::services

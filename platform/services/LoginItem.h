#pragma once
// The login item of the main application, as an XDG autostart entry
// ($XDG_CONFIG_HOME/autostart/<bundle id>.desktop). A start through that entry carries
// TESSALY_LAUNCHED_AT_LOGIN=1, which the application reads as a start at login. The entry
// starts one copy of the application; it counts as this copy's login item only while it
// starts this copy (another copy, an older one moved away for instance, has its own).
#include <filesystem>

#include "platform/foundation/Error.h"

namespace platform::services {

class SMAppService {
 public:
  enum class Status { notRegistered, enabled, requiresApproval, notFound };
  static SMAppService mainApp();

  // enabled only while the entry is on and starts this copy.
  Status status() const;
  // The entry is on, but starts another copy of the application.
  bool startsAnotherCopy() const;
  // Writes the entry for this copy, replacing one for another copy.
  bool registerService(foundation::Error* error = nullptr);
  bool unregisterService(foundation::Error* error = nullptr);
  std::filesystem::path entryPath() const;

 private:
  SMAppService() = default;
};

}  // namespace platform::services

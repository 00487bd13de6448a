#pragma once
// The browser's services for its extensions, as the application sees them: the enabled state
// of an extension and the browser's preferences window for it. No such browser runs on this
// system, so by default the state cannot be read and the preferences cannot be shown (both
// answer with an error); tests and demos install a provider that plays the browser.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Error.h"

namespace platform::services {

inline constexpr const char* SFErrorDomain = "SFErrorDomain";
inline constexpr std::int64_t SFErrorNoExtensionFound = 1;

struct SFSafariExtensionState {
  bool isEnabled = false;
};

class SafariServicesProvider {
 public:
  virtual ~SafariServicesProvider() = default;
  virtual void stateOfExtension(
      const std::string& identifier,
      std::function<void(std::optional<SFSafariExtensionState>, std::optional<foundation::Error>)>
          completion) = 0;
  virtual void showPreferencesForExtension(
      const std::string& identifier, std::function<void(std::optional<foundation::Error>)> completion) = 0;
};
// Empty: the default provider, which has no browser.
void setSafariServicesProvider(std::shared_ptr<SafariServicesProvider> provider);

struct SFSafariExtensionManager {
  // getStateOfSafariExtension(withIdentifier:completionHandler:). The completion runs on
  // another thread, as the browser's answer does.
  static void getStateOfSafariExtension(
      const std::string& identifier,
      std::function<void(std::optional<SFSafariExtensionState>, std::optional<foundation::Error>)>
          completion);
};

struct SFSafariApplication {
  // showPreferencesForExtension(withIdentifier:completionHandler:); the completion (may be
  // empty) runs on another thread.
  static void showPreferencesForExtension(const std::string& identifier,
                                          std::function<void(std::optional<foundation::Error>)> completion);
};

}  // namespace platform::services

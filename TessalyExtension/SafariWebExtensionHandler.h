#pragma once
// The native side of the browser extension: answers "take-app-events" and "open-app".
#include "platform/services/ExtensionContext.h"

namespace tessaly {

class SafariWebExtensionHandler {
 public:
  SafariWebExtensionHandler() = default;
  void beginRequest(platform::services::NSExtensionContext& context);
  bool openApp();
};

}  // namespace tessaly

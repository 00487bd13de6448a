#pragma once
// The rules of the usage-statistics relay, apart from sending: which "telemetry" messages of
// the scripts become a request, and what the request carries.
#include <optional>
#include <string>

#include "platform/foundation/Json.h"
#include "platform/net/URLRequest.h"

namespace tessaly {

struct UsageRelayContext {
  // The maker's telemetry endpoint; empty leaves the relay out.
  std::string endpoint;
  bool noticeShown = false;
  bool statsEnabled = true;
  std::optional<std::string> frontmostBundleIdentifier;
  std::optional<std::string> ownBundleIdentifier;
  int osMajorVersion = 0;
};

// ^([a-z][a-z0-9_]{0,63}|\$exception)$
bool wellFormedUsageEvent(const std::string& event);

// The POST to make for one "telemetry" message, or absent when it must not leave the machine.
std::optional<platform::net::URLRequest> usageReportRequest(const platform::foundation::Object& message,
                                                            const UsageRelayContext& context);

}  // namespace tessaly

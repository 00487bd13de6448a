#pragma once
// Crashes and hangs of the application itself, turned into ordinary error reports: the system's
// diagnostic payloads on newer systems, and below them a marker in the user defaults that only
// a run which did not end through normal termination leaves behind.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/services/MetricKit.h"

namespace tessaly {

class CrashReports : public platform::services::MXMetricManagerSubscriber {
 public:
  // The one subscriber, made on first use and kept for the life of the process.
  static const std::shared_ptr<CrashReports>& shared();

  // Each crash and each hang of every payload becomes one "app_runtime" report. Called on a
  // thread of the metric manager's; touches nothing but reportError, which any thread may call.
  void didReceive(const std::vector<platform::services::MXDiagnosticPayload>& payloads) override;

  // The offset into the executable's text segment of the first frame of our own code, following
  // the first frame at each level of the picked call stack. Absent when the chain never enters
  // our executable or the tree is not what the system writes.
  static std::optional<std::int64_t> ownOffset(const platform::services::MXCallStackTree& tree);
};

// The check for older systems, which have no diagnostic payloads.
struct UncleanExit {
  UncleanExit() = delete;
  // Reports a marker left by the previous run ("appRunning", the build it was), then marks this
  // run with `version`. Normal termination removes the marker.
  static void check(const std::string& version);
};

}  // namespace tessaly

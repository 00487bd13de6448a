#pragma once
// Crash and hang diagnostics of the application's earlier runs, handed to subscribers of the
// metric manager as diagnostic payloads.
//
// No system reporter gathers them on this machine, so the manager is a source that can be fed:
// deliverDiagnosticPayloads() hands payloads to the subscribers (tests and demos), and payload
// files left in the diagnostic-reports folder are handed to a subscriber when it is added, each
// removed once read so it is delivered once. A payload file is one JSON object:
//
//   {"crashDiagnostics": [{"metaData": {"applicationBuildVersion": "42"},
//                          "exceptionType": 1, "exceptionCode": 0, "signal": 11,
//                          "terminationReason": "…", "callStackTree": {…}}],
//    "hangDiagnostics":  [{"metaData": {"applicationBuildVersion": "42"},
//                          "hangDuration": 2.35, "callStackTree": {…}}]}
//
// with the hang duration in seconds and every member optional. Subscribers are called on a
// thread of the manager's own, never on the main thread, as the system does.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::services {

struct MXMetaData {
  std::string applicationBuildVersion;
};

// A diagnostic's call stacks; the system offers them only as their JSON representation.
class MXCallStackTree {
 public:
  explicit MXCallStackTree(std::string json = "{}") : json_(std::move(json)) {}
  const std::string& JSONRepresentation() const { return json_; }

 private:
  std::string json_;
};

// A length of time with its unit, convertible like a measurement.
struct MXDuration {
  enum class Unit { seconds, milliseconds };
  double value = 0;
  Unit unit = Unit::seconds;
  MXDuration converted(Unit to) const;
};

struct MXCrashDiagnostic {
  MXMetaData metaData;
  std::optional<std::int64_t> exceptionType;
  std::optional<std::int64_t> exceptionCode;
  std::optional<std::int64_t> signal;
  std::optional<std::string> terminationReason;
  MXCallStackTree callStackTree;
};

struct MXHangDiagnostic {
  MXMetaData metaData;
  MXDuration hangDuration;
  MXCallStackTree callStackTree;
};

struct MXDiagnosticPayload {
  // Absent: the payload has none of that kind.
  std::optional<std::vector<MXCrashDiagnostic>> crashDiagnostics;
  std::optional<std::vector<MXHangDiagnostic>> hangDiagnostics;

  // The file form above; absent when the bytes are not a JSON object. Members of the wrong
  // type are left out, as if missing.
  static std::optional<MXDiagnosticPayload> fromJSON(std::string_view bytes);
};

class MXMetricManagerSubscriber {
 public:
  virtual ~MXMetricManagerSubscriber() = default;
  // "didReceiveDiagnosticPayloads:"; on the manager's thread.
  virtual void didReceive(const std::vector<MXDiagnosticPayload>& payloads) {}
};

class MXMetricManager {
 public:
  static MXMetricManager& shared();

  // Subscribers are held weakly; adding one twice keeps one entry. The subscriber then receives
  // the payload files waiting in the diagnostic-reports folder, before add returns.
  void add(const std::shared_ptr<MXMetricManagerSubscriber>& subscriber);
  void remove(const std::shared_ptr<MXMetricManagerSubscriber>& subscriber);
  // Hands the payloads to every subscriber on a thread of the manager's; returns once they have
  // all taken them. Deliveries do not overlap.
  void deliverDiagnosticPayloads(const std::vector<MXDiagnosticPayload>& payloads);
  // Forgets the subscribers (tests).
  void removeAllSubscribers();

  // Where payload files wait: the Logs folder's "DiagnosticReports".
  static std::filesystem::path diagnosticReportsFolder();

 private:
  MXMetricManager() = default;
  std::vector<std::shared_ptr<MXMetricManagerSubscriber>> liveSubscribers();
  std::vector<MXDiagnosticPayload> takeWaitingPayloads();

  std::mutex mutex_;
  std::mutex deliveryMutex_;
  std::vector<std::weak_ptr<MXMetricManagerSubscriber>> subscribers_;
};

}  // namespace platform::services

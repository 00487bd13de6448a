/*
 * Parses JSON crash and hang diagnostics into payload objects and hands them to weakly held
 * subscribers. Payloads arrive in two ways: add() takes the files waiting in the reports folder
 * and gives them to the newly added subscriber alone, while deliverDiagnosticPayloads() gives the
 * caller's payloads to the subscribers still alive. In both cases the callback runs on a
 * short-lived thread that the caller joins while holding deliveryMutex_. The subscriber list has a
 * lock of its own, mutex_, which is released before a subscriber is called.
 */
#include "platform/services/MetricKit.h"

#include <algorithm>
#include <thread>

#include "platform/foundation/FileHandle.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/Paths.h"

namespace platform::services {
namespace pf = platform::foundation;

namespace {

// A payload file larger than this is no payload of ours; it is removed unread.
constexpr std::uintmax_t kLargestPayloadFile = 4u << 20;

MXMetaData metaDataOf(const pf::Value& diagnostic) {
  MXMetaData meta;
  if (const pf::Value* m = diagnostic.find("metaData"))
    meta.applicationBuildVersion = m->string("applicationBuildVersion").value_or("");
  return meta;
}

MXCallStackTree treeOf(const pf::Value& diagnostic) {
  const pf::Value* tree = diagnostic.find("callStackTree");
  if (!tree) return MXCallStackTree();
  // The tree stays JSON text and is not decoded; one that cannot be serialized becomes an empty
  // object.
  return MXCallStackTree(pf::serializeJSON(*tree).value_or("{}"));
}

// The result points into `payload`, which must outlive it. A missing key or a value that is not an
// array gives nullopt, while an array without objects gives an empty list, and fromJSON() carries
// that difference into the payload.
std::optional<std::vector<const pf::Value*>> objectsUnder(const pf::Value& payload, std::string_view key) {
  const pf::Value* list = payload.find(key);
  if (!list || !list->asArray()) return std::nullopt;
  std::vector<const pf::Value*> out;
  for (const auto& item : *list->asArray())
    if (item.isObject()) out.push_back(&item);
  return out;
}

}  // namespace

MXDuration MXDuration::converted(Unit to) const {
  if (to == unit) return *this;
  // Seconds are the common step between units: 1500 milliseconds become 1.5 seconds, and 2.5
  // seconds become 2500 milliseconds.
  double seconds = unit == Unit::seconds ? value : value / 1000.0;
  return MXDuration{to == Unit::seconds ? seconds : seconds * 1000.0, to};
}

std::optional<MXDiagnosticPayload> MXDiagnosticPayload::fromJSON(std::string_view bytes) {
  auto parsed = pf::parseJSON(bytes);
  if (!parsed || !parsed->isObject()) return std::nullopt;
  MXDiagnosticPayload payload;
  if (auto crashes = objectsUnder(*parsed, "crashDiagnostics")) {
    payload.crashDiagnostics.emplace();
    for (const pf::Value* c : *crashes) {
      MXCrashDiagnostic crash;
      crash.metaData = metaDataOf(*c);
      crash.exceptionType = c->integer("exceptionType");
      crash.exceptionCode = c->integer("exceptionCode");
      crash.signal = c->integer("signal");
      crash.terminationReason = c->string("terminationReason");
      crash.callStackTree = treeOf(*c);
      payload.crashDiagnostics->push_back(std::move(crash));
    }
  }
  if (auto hangs = objectsUnder(*parsed, "hangDiagnostics")) {
    payload.hangDiagnostics.emplace();
    for (const pf::Value* h : *hangs) {
      MXHangDiagnostic hang;
      hang.metaData = metaDataOf(*h);
      // A missing duration reads as zero seconds, unlike the numeric crash members, which stay
      // absent.
      hang.hangDuration = MXDuration{h->number("hangDuration").value_or(0), MXDuration::Unit::seconds};
      hang.callStackTree = treeOf(*h);
      payload.hangDiagnostics->push_back(std::move(hang));
    }
  }
  return payload;
}

MXMetricManager& MXMetricManager::shared() {
  // Never deleted, so no destructor runs at exit while other threads or static objects may still
  // use the manager.
  static auto* manager = new MXMetricManager;  // used until the very end
  return *manager;
}

std::filesystem::path MXMetricManager::diagnosticReportsFolder() {
  return pf::userLogsDirectory() / "DiagnosticReports";
}

void MXMetricManager::add(const std::shared_ptr<MXMetricManagerSubscriber>& subscriber) {
  if (!subscriber) return;
  {
    std::lock_guard lock(mutex_);
    // An expired entry locks to null and so cannot match the subscriber, which is not null here.
    bool known = std::any_of(subscribers_.begin(), subscribers_.end(),
                             [&](const auto& weak) { return weak.lock() == subscriber; });
    if (!known) subscribers_.push_back(subscriber);
  }
  // Taking the files also removes them, so a subscriber added later gets only files that have
  // arrived since.
  auto waiting = takeWaitingPayloads();
  if (waiting.empty()) return;
  std::lock_guard delivery(deliveryMutex_);
  // Capturing `waiting` by reference works because join() keeps this frame alive until the
  // callback returns. The delivery lock is held all that time, so didReceive() must not call
  // deliverDiagnosticPayloads() itself.
  std::thread([subscriber, &waiting] { subscriber->didReceive(waiting); }).join();
}

void MXMetricManager::remove(const std::shared_ptr<MXMetricManagerSubscriber>& subscriber) {
  std::lock_guard lock(mutex_);
  std::erase_if(subscribers_, [&](const auto& weak) {
    auto live = weak.lock();
    // Entries whose subscriber is gone are swept out on the way.
    return !live || live == subscriber;
  });
}

void MXMetricManager::removeAllSubscribers() {
  std::lock_guard lock(mutex_);
  subscribers_.clear();
}

std::vector<std::shared_ptr<MXMetricManagerSubscriber>> MXMetricManager::liveSubscribers() {
  std::lock_guard lock(mutex_);
  // The strong references keep each subscriber alive through a delivery, even when its owner lets
  // go meanwhile.
  std::vector<std::shared_ptr<MXMetricManagerSubscriber>> out;
  for (const auto& weak : subscribers_)
    if (auto live = weak.lock()) out.push_back(std::move(live));
  return out;
}

void MXMetricManager::deliverDiagnosticPayloads(const std::vector<MXDiagnosticPayload>& payloads) {
  auto subscribers = liveSubscribers();
  if (subscribers.empty()) return;
  std::lock_guard delivery(deliveryMutex_);
  std::thread([&] {
    for (const auto& subscriber : subscribers) subscriber->didReceive(payloads);
  }).join();
}

// Files are taken in name order and removed whether or not they hold a payload, so a broken
// file is not offered again at every launch.
std::vector<MXDiagnosticPayload> MXMetricManager::takeWaitingPayloads() {
  std::vector<MXDiagnosticPayload> out;
  auto entries = pf::files::contents(diagnosticReportsFolder());
  if (!entries) return out;
  std::sort(entries->begin(), entries->end());
  for (const auto& path : *entries) {
    if (path.extension() != ".json") continue;
    std::error_code ec;
    // The error_code form makes a failed lookup count as not a regular file instead of throwing.
    if (!std::filesystem::is_regular_file(path, ec)) continue;
    auto size = pf::files::size(path);
    std::optional<std::string> bytes;
    if (size && *size <= kLargestPayloadFile) bytes = pf::files::read(path);
    pf::files::remove(path);
    if (!bytes) continue;
    if (auto payload = MXDiagnosticPayload::fromJSON(*bytes)) out.push_back(std::move(*payload));
  }
  return out;
}

}  // namespace platform::services

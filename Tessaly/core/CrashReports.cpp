/*
 * Turns crashes and hangs of the application into reportError calls by one of two routes, which
 * startCrashReports picks by system version. On newer systems didReceive gets the diagnostic
 * payloads and uses ownOffset to find a place in the application's own code. On older ones
 * UncleanExit::check looks for a marker in the user defaults and then writes its own.
 */
#include "core/CrashReports.h"

#include <cmath>

#include "AppDelegate.h"
#include "core/ErrorReports.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/UserDefaults.h"

namespace tessaly {
namespace pf = platform::foundation;
namespace ps = platform::services;

namespace {

// The objects of an array member; absent when the member is missing or not an array of objects.
std::optional<std::vector<const pf::Value*>> objectArray(const pf::Value& holder, std::string_view key) {
  // The result points into `holder`, so it must not outlive the parsed value. A single item that
  // isn't an object rejects the whole list.
  const pf::Value* list = holder.find(key);
  if (!list || !list->asArray()) return std::nullopt;
  std::vector<const pf::Value*> out;
  for (const auto& item : *list->asArray()) {
    if (!item.isObject()) return std::nullopt;
    out.push_back(&item);
  }
  return out;
}

// Rounded to whole hundreds of milliseconds, halves away from zero, so the reports of one
// kind of hang do not scatter over every millisecond.
std::int64_t hundredsOfMilliseconds(double milliseconds) {
  // 1249 ms becomes 12.49, then 12, then 1200; 1250 ms becomes 1300. The caller keeps the value
  // finite and below 9e18 in size, so the cast fits.
  return static_cast<std::int64_t>(std::round(milliseconds / 100.0)) * 100;
}

}  // namespace

const std::shared_ptr<CrashReports>& CrashReports::shared() {
  // The pointer is never deleted, so the subscriber is still there if a payload arrives on another
  // thread while the process exits.
  static auto* instance = new std::shared_ptr<CrashReports>(std::make_shared<CrashReports>());
  return *instance;
}

void CrashReports::didReceive(const std::vector<ps::MXDiagnosticPayload>& payloads) {
  for (const auto& payload : payloads) {
    if (payload.crashDiagnostics) {
      for (const auto& crash : *payload.crashDiagnostics) {
        pf::Object context{{"build", crash.metaData.applicationBuildVersion}};
        if (crash.exceptionType) context["exception_type"] = *crash.exceptionType;
        if (crash.exceptionCode) context["exception_code"] = *crash.exceptionCode;
        if (auto offset = ownOffset(crash.callStackTree)) context["offset"] = *offset;
        // Signal 11 gives the code "signal_11".
        std::string code = crash.signal ? "signal_" + pf::formatInt(*crash.signal) : "crashed";
        reportError("app_runtime", "crash", code, context, crash.terminationReason.value_or(""), nullptr);
      }
    }
    if (payload.hangDiagnostics) {
      for (const auto& hang : *payload.hangDiagnostics) {
        double ms = hang.hangDuration.converted(ps::MXDuration::Unit::milliseconds).value;
        pf::Object context{{"build", hang.metaData.applicationBuildVersion}};
        // A duration no integer can hold (a broken measurement) is left out, not wrapped.
        if (std::isfinite(ms) && std::fabs(ms) < 9e18) context["hang_ms"] = hundredsOfMilliseconds(ms);
        if (auto offset = ownOffset(hang.callStackTree)) context["offset"] = *offset;
        reportError("app_runtime", "hang", "timeout", context, "", nullptr);
      }
    }
  }
}

std::optional<std::int64_t> CrashReports::ownOffset(const ps::MXCallStackTree& tree) {
  const std::string ownName = pf::Bundle::main().executablePath().filename().string();
  // An empty name could match a frame with an empty binary name, so the search stops here.
  if (ownName.empty()) return std::nullopt;

  auto parsed = pf::parseJSON(tree.JSONRepresentation());
  if (!parsed || !parsed->isObject()) return std::nullopt;
  auto stacks = objectArray(*parsed, "callStacks");
  if (!stacks || stacks->empty()) return std::nullopt;
  // The first stack stands in when none is marked as the thread at fault.
  const pf::Value* picked = stacks->front();
  for (const pf::Value* stack : *stacks) {
    // A missing flag, or one that isn't a Boolean, counts as not attributed.
    if (stack->boolean("threadAttributed") == std::optional<bool>(true)) {
      picked = stack;
      break;
    }
  }

  auto frames = objectArray(*picked, "callStackRootFrames");
  if (!frames) return std::nullopt;
  // Only the chain of first frames is followed; the tree's depth bounds the walk, and the
  // parser already refuses trees nested deeper than it can hold.
  std::vector<const pf::Value*> current = std::move(*frames);
  while (!current.empty()) {
    const pf::Value* frame = current.front();
    const pf::Value* offset = frame->find("offsetIntoBinaryTextSegment");
    // A frame of ours without an integer offset is passed over and the walk goes on below it. With
    // a system frame, then ours at 4096, then ours at 8192, the result is 4096.
    if (frame->string("binaryName") == ownName && offset && offset->asInt()) return *offset->asInt();
    // Missing or malformed subframes give an empty list, which ends the walk. The frames
    // themselves live in `parsed`, so replacing the list leaves them valid.
    current = objectArray(*frame, "subFrames").value_or(std::vector<const pf::Value*>{});
  }
  return std::nullopt;
}

void AppDelegate::startCrashReports() {
  if (pf::ProcessInfo::processInfo().isOperatingSystemAtLeast({12, 0, 0})) {
    ps::MXMetricManager::shared().add(CrashReports::shared());
    return;
  }
  const pf::Value* build = pf::Bundle::main().objectForInfoDictionaryKey("CFBundleVersion");
  // "?" stands for a build that is missing or not text; two such runs in a row count as the same
  // version.
  UncleanExit::check(build && build->asString() ? *build->asString() : "?");
}

void UncleanExit::check(const std::string& version) {
  auto& defaults = pf::UserDefaults::standard();
  // The old marker is read before the new one overwrites it. A marker of "41" found by build "42"
  // reports same_version as false.
  if (auto marker = defaults.stringForKey("appRunning")) {
    reportError("app_runtime", "previous_run", "unclean_exit", {{"same_version", *marker == version}}, "",
                nullptr);
  }
  defaults.set("appRunning", version);
}

}  // namespace tessaly

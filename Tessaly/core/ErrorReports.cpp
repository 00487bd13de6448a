/*
 * Turns failures into log lines and usage events without letting a repeating one flood either. A
 * report is keyed by area, stage, code and hostname, and one lock guards the tables that decide
 * whether its line and its event are due. Both are sent only after that lock is released. The code
 * helpers reduce system errors and exit states to short strings that can serve as the code, and
 * write results are summed up into a report of their own.
 */
#include "core/ErrorReports.h"

#include <cmath>
#include <mutex>
#include <optional>

#include "core/UsageEvents.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"

namespace tessaly {
namespace pf = platform::foundation;

namespace {
constexpr double kLineWindow = 60;
constexpr double kEventWindow = 3600;
constexpr std::size_t kTableBound = 200;

struct LineEntry {
  double at = 0;
  // Reports swallowed since the line printed at `at`; the next printed line mentions them.
  std::int64_t held = 0;
};

// The reporter's process-wide tables, guarded by one lock (the "ai.lumora.error-report" queue
// of the design, entered synchronously from any thread and never from within itself).
struct Tables {
  std::mutex errorQueue;
  std::map<std::string, LineEntry> errorLines;
  std::map<std::string, double> errorEvents;
  // Separate from errorQueue, so swapping the sink never waits for the rate-limit tables.
  std::mutex sinkLock;
  LogCallback errorLogSink;
};

Tables& tables() {
  static Tables* t = new Tables;  // lives for the process; reports may come during exit
  return *t;
}

std::string plain(const pf::Value& value) {
  switch (value.type()) {
    case pf::Value::Type::String:
      return pf::escapeControl(*value.asString());
    case pf::Value::Type::Int:
      return pf::formatInt(*value.asInt());
    case pf::Value::Type::Double:
      return pf::formatDouble(*value.asDouble());
    case pf::Value::Type::Bool:
      return *value.asBool() ? "true" : "false";
    case pf::Value::Type::Null:
      return "null";
    default:
      return pf::escapeControl(pf::serializeJSON(value).value_or(""));
  }
}

// Null when the hostname is missing or isn't a string; such reports share the key with an empty
// last part.
const std::string* hostname(const pf::Object& context) {
  auto it = context.find("hostname");
  if (it == context.end()) return nullptr;
  return it->second.asString();
}
}  // namespace

std::string errorLine(const std::string& area, const std::string& stage, const std::string& code,
                      const pf::Object& context, const std::string& detail) {
  std::string line = "[error] " + area + "/" + stage + " " + code;
  for (const auto& [key, value] : context) {  // a std::map: ascending key order
    // Left out here because a string hostname goes at the end as " on host"; one of another type
    // is not printed at all.
    if (key == "hostname") continue;
    line += " " + pf::escapeControl(key) + "=" + plain(value);
  }
  if (const std::string* host = hostname(context)) line += " on " + pf::escapeControl(*host);
  if (!detail.empty()) line += " | " + pf::escapeControl(detail);
  return line;
}

void reportError(const std::string& area, const std::string& stage, const std::string& code,
                 const pf::Object& context, const std::string& detail, const LogCallback& log) {
  const std::string* host = hostname(context);
  std::string key = area + "/" + stage + "/" + code + "/" + (host ? *host : std::string());
  double now = pf::clock().now();

  std::optional<std::string> line;
  bool recordEvent = false;
  Tables& t = tables();
  {
    std::lock_guard lock(t.errorQueue);
    auto found = t.errorLines.find(key);
    // The window runs from the last printed line and held reports don't extend it, so a constant
    // failure still prints about once a minute.
    if (found != t.errorLines.end() && now < found->second.at + kLineWindow) {
      found->second.held += 1;
    } else {
      std::string repeat;
      if (found != t.errorLines.end() && found->second.held > 0) {
        auto seconds = static_cast<std::int64_t>(std::trunc(now - found->second.at));
        // Counts the held reports plus this one: a line at 0 s, three held, then a report at 75 s
        // gives "×4 in the last 75 s".
        repeat = " (\u00d7" + pf::formatInt(found->second.held + 1) + " in the last " +
                 pf::formatInt(seconds) + " s)";
      }
      t.errorLines[key] = LineEntry{now, 0};
      // The detail is left out of this call and added afterwards, so that the repeat note stands
      // before it.
      line = errorLine(area, stage, code, context, "") + repeat;
      if (!detail.empty()) *line += " | " + pf::escapeControl(detail);
    }
    auto event = t.errorEvents.find(key);
    // Decided apart from the line: with an event at 0 s and a line at 3590 s, a report at 3600 s
    // holds its line but records an event.
    if (event == t.errorEvents.end() || now >= event->second + kEventWindow) {
      t.errorEvents[key] = now;
      recordEvent = true;
    }
    // Only expired entries go, so the table can stay above the bound while its keys are recent;
    // the entry just written survives.
    if (t.errorLines.size() > kTableBound)
      std::erase_if(t.errorLines, [now](const auto& e) { return !(e.second.at > now - kLineWindow); });
    if (t.errorEvents.size() > kTableBound)
      std::erase_if(t.errorEvents, [now](const auto& e) { return !(e.second > now - kEventWindow); });
  }

  if (line) {
    if (log) {
      log(*line);
    } else {
      LogCallback sink;
      {
        std::lock_guard lock(t.sinkLock);
        // Copied so that the sink runs without the lock and may itself call setErrorLogSink.
        sink = t.errorLogSink;
      }
      if (sink)
        sink(*line);
      else
        pf::systemLog(*line);
    }
  }
  if (recordEvent) {
    pf::Object props = context;
    // Set after the context is copied, so these three win over context entries of the same name.
    // The detail stays out of the event.
    props["area"] = area;
    props["stage"] = stage;
    props["code"] = code;
    record("error_occurred", props);
  }
}

void setErrorLogSink(LogCallback sink) {
  std::lock_guard lock(tables().sinkLock);
  tables().errorLogSink = std::move(sink);
}

void resetErrorReports() {
  std::lock_guard lock(tables().errorQueue);
  tables().errorLines.clear();
  tables().errorEvents.clear();
}

std::string fileErrorCode(const pf::Error& error) {
  if (error.domain == pf::NSCocoaErrorDomain && error.code == pf::NSFileWriteOutOfSpaceError)
    return "disk_full";
  if (error.domain == pf::NSPOSIXErrorDomain && error.code == 28) return "disk_full";
  // Looks one level down, for an error that wraps the POSIX one.
  if (error.underlying && error.underlying->domain == pf::NSPOSIXErrorDomain && error.underlying->code == 28)
    return "disk_full";
  return "disk_write";
}

std::string urlErrorCode(const pf::Error& error) {
  if (error.domain != pf::NSURLErrorDomain) return "unknown";
  switch (error.code) {
    case pf::NSURLErrorNotConnectedToInternet:
    case pf::NSURLErrorNetworkConnectionLost:
    case pf::NSURLErrorDataNotAllowed:
    case pf::NSURLErrorInternationalRoamingOff:
    case pf::NSURLErrorCannotFindHost:
    case pf::NSURLErrorCannotConnectToHost:
    case pf::NSURLErrorDNSLookupFailed:
      return "offline";
    case pf::NSURLErrorTimedOut:
      return "timeout";
    default:
      return "unknown";
  }
}

std::string exitCode(bool uncaughtSignal, int terminationStatus) {
  return (uncaughtSignal ? "signal_" : "exit_") + pf::formatInt(terminationStatus);
}

void reportWriteResults(const std::string& stage, const std::map<std::string, std::int64_t>& counts,
                        const std::string& app, const LogCallback& log) {
  auto count = [&](const char* key) {
    auto it = counts.find(key);
    return it == counts.end() ? std::int64_t{0} : it->second;
  };
  // Runs that only wrote or stopped are not reported; a missing count reads as zero.
  if (counts.empty() || (count("failed") <= 0 && count("changed") <= 0)) return;
  std::string host;
  // Lowers ASCII letters only. As the hostname, the app becomes part of the key, so each app is
  // limited separately.
  for (char c : app) host += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  pf::Object context{{"hostname", host},
                     {"written", count("direct") + count("paste")},
                     {"failed", count("failed")},
                     {"changed", count("changed")},
                     {"stopped", count("stopped")}};
  // Failures outrank changes: failed 1 and changed 2 gives "exec_failed", with both counts in the
  // context.
  reportError("app_write", stage, count("failed") > 0 ? "exec_failed" : "text_changed", context, "", log);
}

}  // namespace tessaly

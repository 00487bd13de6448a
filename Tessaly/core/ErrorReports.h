#pragma once
// Rate-limited error reports: one line per error key per minute, one "error_occurred" event
// per key per hour.
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/foundation/Json.h"

namespace platform::foundation {
class Process;
}

namespace tessaly {

using LogCallback = std::function<void(const std::string&)>;

// Any thread. `log` absent: the line goes to errorLogSink, else to the system log.
void reportError(const std::string& area, const std::string& stage, const std::string& code,
                 const platform::foundation::Object& context, const std::string& detail = {},
                 const LogCallback& log = nullptr);
std::string errorLine(const std::string& area, const std::string& stage, const std::string& code,
                      const platform::foundation::Object& context, const std::string& detail);
std::string fileErrorCode(const platform::foundation::Error& error);
std::string urlErrorCode(const platform::foundation::Error& error);
// "signal_<n>" or "exit_<n>" of a finished child process.
std::string exitCode(const platform::foundation::Process& process);
std::string exitCode(bool uncaughtSignal, int terminationStatus);
void reportWriteResults(const std::string& stage, const std::map<std::string, std::int64_t>& counts,
                        const std::string& app, const LogCallback& log);

// Where error lines go when the caller passes no log callback. Set once at launch.
void setErrorLogSink(LogCallback sink);
// Empties the rate-limit tables, as a new launch finds them (tests).
void resetErrorReports();

}  // namespace tessaly

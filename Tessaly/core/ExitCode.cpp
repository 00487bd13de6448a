// The error code of a finished child process: how it ended and with what.
#include "core/ErrorReports.h"
#include "platform/foundation/Process.h"

namespace tessaly {

std::string exitCode(const platform::foundation::Process& process) {
  return exitCode(
      process.terminationReason() == platform::foundation::Process::TerminationReason::uncaughtSignal,
      process.terminationStatus());
}

}  // namespace tessaly

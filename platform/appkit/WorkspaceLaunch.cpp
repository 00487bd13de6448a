#include "platform/appkit/WorkspaceLaunch.h"

#include <cerrno>

#include "platform/foundation/Error.h"
#include "platform/foundation/Process.h"

namespace platform::appkit {

int launchDetached(const std::string& program, const std::vector<std::string>& arguments) {
  auto process = foundation::Process::make();
  process->executableURL = program;
  process->arguments = arguments;
  process->standardInput = foundation::StandardIO::nullDevice();
  process->standardOutput = foundation::StandardIO::nullDevice();
  process->standardError = foundation::StandardIO::nullDevice();
  process->startsNewSession = true;
  foundation::Error error;
  // The process reaps the child on a thread of its own, which keeps it alive until then.
  if (!process->run(&error)) return error.code ? static_cast<int>(error.code) : EIO;
  return 0;
}

}  // namespace platform::appkit
